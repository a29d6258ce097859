// One running application per desktop session, against a session bus of the test's own: the first
// start owns the name and hears what later starts hand over; a start whose bus, or whose running
// instance, does not answer is told so instead of waiting for it.
#include "platform/services/SingleInstance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/testing/Watchdog.h"
#include "tests/support/notifications/NotificationStandIn.h"

namespace platform::services {
namespace {

using ::testing::HasSubstr;

constexpr const char* kName = "org.harbek.SingleInstanceTest";

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!notificationstest::NotificationStandIn::available()) GTEST_SKIP() << "no D-Bus";
        dispatch::setMainThread();
        ASSERT_TRUE(bus_.start(dir_, /*click=*/false));
    }
    void TearDown() override {
        bus_.stop();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("single-instance-" + std::to_string(::getpid()));
    notificationstest::NotificationStandIn bus_;
};

// The first claim owns the name. A later start is refused, and hands its addresses over: they
// reach the first's handler on the main queue, in order, an empty one too (a start without an
// address). One too long is neither sent nor taken from a caller that sends it anyway.
TEST_F(SingleInstanceTest, ALaterStartHandsItsAddressesToTheFirst) {
    SingleInstance first(kName);
    std::vector<std::string> heard;
    std::string why;
    ASSERT_TRUE(first.claim([&](const std::string& url) { heard.push_back(url); }, &why)) << why;
    EXPECT_TRUE(first.isOwner());

    SingleInstance second(kName);
    EXPECT_FALSE(second.claim([](const std::string&) { ADD_FAILURE() << "heard as the owner"; },
                              &why));
    EXPECT_FALSE(second.isOwner());
    EXPECT_TRUE(second.anotherOwns());
    EXPECT_THAT(why, HasSubstr("another instance owns"));
    EXPECT_TRUE(second.handOver("harbek://house/1001", &why)) << why;
    EXPECT_TRUE(second.handOver("", &why)) << why;
    const std::string tooLong = "harbek://" + std::string(SingleInstance::kMaxURLBytes, 'a');
    EXPECT_FALSE(second.handOver(tooLong, &why));
    EXPECT_EQ(why, "address too long");

    // Sent by another program all the same.
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_LT(sd_bus_call_method(raw, kName, SingleInstance::kPath, SingleInstance::kInterface,
                                 SingleInstance::kMethod, &error, nullptr, "s", tooLong.c_str()),
              0);
    EXPECT_TRUE(sd_bus_error_has_name(&error, SD_BUS_ERROR_INVALID_ARGS)) << error.name;
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(raw);

    dispatch::drainMainQueue();
    EXPECT_EQ(heard, (std::vector<std::string>{"harbek://house/1001", ""}));
}

// The name is owned by a program that never reads its connection (a running instance that
// hangs): the hand-over ends with an error saying so, and the instance's end does not wait for the
// call still unanswered.
TEST_F(SingleInstanceTest, AHandOverToARunningInstanceThatHangsEndsWithAnError) {
    sd_bus* hung = nullptr;
    ASSERT_GE(sd_bus_open_user(&hung), 0);
    ASSERT_GE(sd_bus_request_name(hung, kName, 0), 0);
    auto later = std::make_unique<SingleInstance>(kName);
    std::string why;
    EXPECT_FALSE(later->claim([](const std::string&) {}, &why));
    ASSERT_TRUE(later->anotherOwns()) << why;
    EXPECT_FALSE(later->handOver("harbek://house/1001", &why));
    EXPECT_EQ(why, "the running application did not answer within 3 s");
    // Only the end of the hung program answers the call; the watchdog ends it if the instance's
    // end waits for that.
    dispatch::testing::Watchdog guard([&] { sd_bus_close(hung); });
    later.reset();
    EXPECT_FALSE(guard.finish()) << "the instance's end waited for the running instance";
    sd_bus_close_unref(hung);
}

// Where the session bus stands when a start claims the name: missing (nothing listens at its
// address), or taking the connection and never answering. The claim is refused, saying why, and
// not as owned by another instance: there is nobody to hand the address to.
TEST(SingleInstanceWithoutABus, TheClaimIsRefusedSayingWhy) {
    struct Case {
        const char* bus;
        bool listening;
        const char* why;
    };
    const Case cases[] = {
        {"missing", false, "no session bus"},
        {"never answering", true, "the session bus did not answer within 3 s"},
    };
    const auto dir = std::filesystem::temp_directory_path() /
                     ("single-instance-nobus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = given ? given : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bus);
        const auto path = dir / (c.listening ? "listening" : "none");
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (c.listening) {
            ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(socket, 4), 0);
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
        SingleInstance start(kName);
        std::string why;
        EXPECT_FALSE(start.claim([](const std::string&) {}, &why));
        EXPECT_FALSE(start.isOwner());
        EXPECT_FALSE(start.anotherOwns());
        EXPECT_THAT(why, HasSubstr(c.why));
        ::close(socket);
    }
    if (given) {
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::services

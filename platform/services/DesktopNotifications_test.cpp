// The desktop's notifications against a stand-in notification service on a session bus of the
// test's own, which the test makes hang: nothing waits for it, and nothing it could not show in
// time, or that was withdrawn, stays on the desktop. The application's end ends the connection
// whatever the bus does.
#include "platform/services/DesktopNotifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/testing/Watchdog.h"
#include "tests/support/notifications/NotificationStandIn.h"

namespace platform::services {
namespace {

using namespace std::chrono_literals;

// The test's own application: its end, in TearDown, ends the bus connection.
class DesktopNotificationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!notificationstest::NotificationStandIn::available()) GTEST_SKIP() << "no D-Bus";
        dispatch::setMainThread();
        ASSERT_EQ(QCoreApplication::instance(), nullptr);
        app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
    void TearDown() override {
        app_.reset();
        bus_.stop();
        std::filesystem::remove_all(dir_);
    }
    // Before the application's first notification, which connects to the bus.
    void startBus(bool click) { ASSERT_TRUE(bus_.start(dir_, click)); }

    // Runs the main queue and Qt's events (the service's answers) until `done`, or `guard`.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = 10s) {
        return dispatch::runMainQueueUntil(
            [&] {
                QCoreApplication::processEvents();
                return done();
            },
            guard);
    }
    DesktopNotifications::Ticket notify(const std::string& body) {
        return DesktopNotifications::shared().notify("Harbek", "Harbek", body, "打开", [] {});
    }
    std::vector<std::string> shownBodies() const {
        std::vector<std::string> bodies;
        for (const auto& n : bus_.notifications()) bodies.push_back(n["body"]);
        return bodies;
    }
    unsigned idOf(const std::string& body) const {
        for (const auto& n : bus_.notifications()) {
            if (n["body"] == body) return n["id"].get<unsigned>();
        }
        return 0;
    }

    static inline int argc_ = 1;
    static inline char name_[] = "desktop-notifications-test";
    static inline char* argv_[] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
    dispatch::ScopedVirtualClock clock_;
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("desktop-notifications-" + std::to_string(::getpid()));
    notificationstest::NotificationStandIn bus_;
};

// While the service hangs, every request returns without its answer and the service is asked for
// one notification only. Of those asked for then: one withdrawn while waiting is never sent, nor
// are the ones whose time passed; the one the service was asked for shows once it answers and is
// taken off at once, withdrawn or late. A notification shown in time stays until withdrawn.
TEST_F(DesktopNotificationsTest, AHangingServiceHoldsNothingUpAndShowsNothingLate) {
    ASSERT_NO_FATAL_FAILURE(startBus(/*click=*/false));
    auto& desktop = DesktopNotifications::shared();
    const auto kept = notify("在时");
    ASSERT_NE(kept, 0u);
    // Answered: the service waits on nothing when it is made to hang.
    ASSERT_TRUE(runUntil([&] { return desktop.isShowing(kept); }));

    struct Round {
        const char* asked;   // what the service is asked for, then hangs on
        bool withdrawAsked;  // else it is late
    };
    const Round rounds[] = {{"撤回", true}, {"迟到", false}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.asked);
        bus_.hang();
        // The service answers nothing until it is let go, which only the guard does before the
        // requests have returned: a request that waits for the service returns only then.
        dispatch::testing::Watchdog guard([this] { bus_.resume(); });
        const auto asked = notify(round.asked);
        const auto withdrawn = notify("等待中撤回");
        for (int i = 0; i < 5; ++i) notify("过时");
        ASSERT_FALSE(guard.finish()) << "a request waited for the service";
        desktop.withdraw(withdrawn);
        if (round.withdrawAsked) desktop.withdraw(asked);
        clock_->advance(DesktopNotifications::kShowWithin + 1ms);
        dispatch::drainMainQueue();
        bus_.resume();
        ASSERT_TRUE(runUntil([&] {
            const auto closed = bus_.closed();
            return idOf(round.asked) != 0 &&
                   std::count(closed.begin(), closed.end(), idOf(round.asked)) == 1;
        })) << "not taken off";
        EXPECT_FALSE(desktop.isShowing(asked));
    }
    // Nothing else was sent: the next one shows right after them, and only it.
    const auto after = notify("之后");
    ASSERT_TRUE(runUntil([&] { return desktop.isShowing(after); }));
    EXPECT_EQ(shownBodies(), (std::vector<std::string>{"在时", "撤回", "迟到", "之后"}));
    EXPECT_EQ(bus_.closed(), (std::vector<unsigned>{idOf("撤回"), idOf("迟到")}));

    // Shown in time, withdrawn later: taken off then.
    desktop.withdraw(kept);
    ASSERT_TRUE(runUntil([&] { return bus_.closed().size() == 3; }));
    EXPECT_EQ(bus_.closed().back(), idOf("在时"));
    EXPECT_FALSE(desktop.isShowing(kept));
}

// A click on the desktop runs the notification's handler once and takes it off; the service's
// signals reach the application only through its own connection.
TEST_F(DesktopNotificationsTest, AClickRunsItsHandlerOnce) {
    ASSERT_NO_FATAL_FAILURE(startBus(/*click=*/true));
    auto& desktop = DesktopNotifications::shared();
    std::vector<std::string> clicked;
    const auto first = desktop.notify("Harbek", "Harbek", "甲", "打开", [&] { clicked.push_back("甲"); });
    const auto second = desktop.notify("Harbek", "Harbek", "乙", "打开", [&] { clicked.push_back("乙"); });
    ASSERT_TRUE(runUntil([&] { return clicked.size() == 2; }));
    EXPECT_EQ(clicked, (std::vector<std::string>{"甲", "乙"}));
    EXPECT_FALSE(desktop.isShowing(first));
    EXPECT_FALSE(desktop.isShowing(second));
    const auto shown = bus_.notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["app"], "Harbek");
    EXPECT_EQ(shown[0]["summary"], "Harbek");
    EXPECT_EQ(shown[0]["actions"], (nlohmann::json{"default", "打开"}));
}

// Where the bus stands when the application ends.
enum class AtTheEnd {
    NoBus,               // nothing listens at the bus's address
    BusNeverAnswers,     // the bus takes the connection and never answers it
    ServiceNeverAnswers, // the service was asked for a notification and hangs
    ServiceAnswered,     // the notification shows
};

// In a process of its own: the application asks for a notification (its first request connects
// to the bus in the background) and ends at once, or once the bus or the service stands as
// `at` says, then the process ends.
[[noreturn]] void endTheApplication(AtTheEnd at) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("desktop-end-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "bus";
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool listening = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(socket, 4) == 0;
    if (!listening) std::exit(2);
    notificationstest::NotificationStandIn service;
    const bool standIn = at == AtTheEnd::ServiceNeverAnswers || at == AtTheEnd::ServiceAnswered;
    if (standIn) {
        if (!service.start(dir / "service", /*click=*/false)) std::exit(3);
    } else {
        const auto bound = at == AtTheEnd::BusNeverAnswers ? path.string() : path.string() + "-none";
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bound).c_str(), 1);
    }
    dispatch::setMainThread();
    int argc = 1;
    char name[] = "desktop-notifications-end";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    auto& desktop = DesktopNotifications::shared();
    const auto first = desktop.notify("Harbek", "Harbek", "新消息", "打开", [] {});
    const auto until = [](const std::function<bool()>& done) {
        if (!dispatch::runMainQueueUntil(done, std::chrono::seconds(20))) std::exit(4);
    };
    if (at == AtTheEnd::BusNeverAnswers) {
        // The connection reached the bus, which holds it unanswered.
        pollfd waiting{socket, POLLIN, 0};
        if (::poll(&waiting, 1, -1) != 1) std::exit(5);
    } else if (standIn) {
        until([&] { return desktop.isShowing(first); });
        if (at == AtTheEnd::ServiceNeverAnswers) {
            service.hang();
            desktop.notify("Harbek", "Harbek", "又一条", "打开", [] {});
            if (!desktop.isAsking()) std::exit(6);
        }
    }
    app.reset();  // the application's end
    service.stop();
    std::filesystem::remove_all(dir);
    std::exit(7);
}

// What a child that ended cleanly never printed: Qt's complaint about a mutex destroyed while
// held, a sanitizer's report.
auto cleanEnd() {
    using ::testing::HasSubstr;
    using ::testing::Not;
    return ::testing::AllOf(Not(HasSubstr("QMutex")), Not(HasSubstr("Sanitizer")));
}

class DesktopNotificationsEndTest : public ::testing::TestWithParam<AtTheEnd> {};

std::string nameOf(const ::testing::TestParamInfo<AtTheEnd>& info) {
    const char* names[] = {"NoBus", "BusNeverAnswers", "ServiceNeverAnswers", "ServiceAnswered"};
    return names[int(info.param)];
}

// The application's end meets the bus connection wherever it is (not begun, under way, held for
// good by a bus or a service that never answers, idle): the process neither waits for it nor
// crashes, and keeps the status it was given.
TEST_P(DesktopNotificationsEndTest, TheProcessEndsWhateverTheBusConnectionIsDoing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!notificationstest::NotificationStandIn::available()) GTEST_SKIP() << "no D-Bus";
    // Without a bus the end races the connection's start and failure: a few tries meet it at
    // different points.
    const int tries = GetParam() == AtTheEnd::NoBus ? 5 : 1;
    for (int i = 0; i < tries; ++i)
        EXPECT_EXIT(endTheApplication(GetParam()), ::testing::ExitedWithCode(7), cleanEnd());
}

INSTANTIATE_TEST_SUITE_P(Bus, DesktopNotificationsEndTest,
                         ::testing::Values(AtTheEnd::NoBus, AtTheEnd::BusNeverAnswers,
                                           AtTheEnd::ServiceNeverAnswers,
                                           AtTheEnd::ServiceAnswered),
                         nameOf);

}  // namespace
}  // namespace platform::services

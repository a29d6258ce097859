// The desktop's notifications against a stand-in notification service on a session bus of the
// test's own, which the test makes hang: nothing waits for it, and nothing it could not show in
// time, or that was withdrawn, stays on the desktop.
#include "platform/services/DesktopNotifications.h"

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

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/testing/Watchdog.h"
#include "tests/support/notifications/NotificationStandIn.h"

namespace platform::services {
namespace {

using namespace std::chrono_literals;

class DesktopNotificationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!notificationstest::NotificationStandIn::available()) GTEST_SKIP() << "no D-Bus";
        dispatch::setMainThread();
        // Before anything in this process uses the session bus.
        ASSERT_TRUE(bus_.start(dir_, /*click=*/false));
        static int argc = 1;
        static char name[] = "desktop-notifications-test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    void TearDown() override {
        bus_.stop();
        std::filesystem::remove_all(dir_);
    }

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

// In a process of its own: a notification asked for (its first request connects to the bus in
// the background) and the process's end, at once, or once the connection reached a bus that
// takes it and never answers.
[[noreturn]] void endAfterAsking(bool onceTheBusHolds) {
    const auto path =
        std::filesystem::temp_directory_path() / ("hanging-bus-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    const int bus = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(bus, 4) != 0)
        std::_Exit(2);
    // Without the bus held, one that is not there: the connection's work ends as soon as it runs.
    const std::string bound = onceTheBusHolds ? path.string() : path.string() + "-none";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bound).c_str(), 1);
    dispatch::setMainThread();
    static int argc = 1;
    static char name[] = "desktop-notifications-end";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    DesktopNotifications::shared().notify("Harbek", "Harbek", "新消息", "打开", [] {});
    if (onceTheBusHolds) {
        pollfd waiting{bus, POLLIN, 0};
        if (::poll(&waiting, 1, -1) != 1) std::_Exit(3);
    }
    std::filesystem::remove(path);
    std::exit(7);
}

// The process's end meets the bus connection's work wherever it is (not begun, under way, held
// for good by a bus that never answers): it neither waits for it nor crashes, and keeps the status
// it was given.
TEST(DesktopNotificationsEndTest, TheProcessEndsWhateverTheBusConnectionIsDoing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endAfterAsking(true), ::testing::ExitedWithCode(7), "");
    // The end races the work's start and run: a few tries meet it at different points.
    for (int i = 0; i < 20; ++i)
        EXPECT_EXIT(endAfterAsking(false), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace platform::services

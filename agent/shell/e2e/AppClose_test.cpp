// Closing the application's window against the devstack: the window closed as a person closes it
// ends the application, and by then nothing the session asked of the servers is still waited for,
// so the process's end waits for no job.
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "agent/shell/e2e/AppDevstackTest.h"

namespace appe2e {
namespace {

using AppCloseTest = AppDevstackTest;

// The server never answers the room list the login asks for: closing the window ends that wait
// with the session, where it used to keep a worker (and the process's exit, up to its limit)
// waiting for the answer's time-out.
TEST_F(AppCloseTest, ClosingTheWindowLeavesNoJobWaitingForTheServers) {
    const auto control = devstack_ / "prosody" / "test-control";
    fs::create_directories(control);
    std::ofstream(control / "room-list") << "hold\n";
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    auto& app = *platform::ui::Application::shared();
    app.setDelegate(app_);
    // Settled, the login's room-list fetch waits for its answer; once whatever else the login
    // asked has been answered, that wait is the only one left.
    ASSERT_TRUE(runUntil([&] {
        clock_->settle();
        return clock_->blockedWaiters() == 1;
    }));

    QWindow* handle = window()->windowHandle();
    ASSERT_TRUE(handle);
    QTimer::singleShot(0, handle, [handle] { handle->close(); });
    // Guard only: the close ends the event loop at once.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(kGuard);
    ASSERT_EQ(app.exec(), 0) << "closing the window did not end the application";
    clock_->settle();
    EXPECT_EQ(clock_->blockedWaiters(), 0) << "a job still waits for the servers at the exit";
}

}  // namespace
}  // namespace appe2e

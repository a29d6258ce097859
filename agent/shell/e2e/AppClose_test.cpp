// Closing the application's window against the devstack: the window closed as a person closes it
// ends the application, and by then nothing the session asked of the servers is still waited for,
// so the process's end waits for no job; the session's connection ends in order.
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLRoomsMachine.h"

namespace appe2e {
namespace {

class AppCloseTest : public AppDevstackTest {};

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
    // Settled, the session's rooms wait for the list's answer, holding no thread; once whatever
    // else the login asked has been answered, nothing else is waited for.
    const auto rooms = TLChatManager::sharedInstance();
    const auto listAsked = [&] {
        return rooms->roomsMachine().snapshot().list == TLRoomsMachine::ListStep::Asking;
    };
    ASSERT_TRUE(runUntil([&] {
        clock_->settle();
        return listAsked() && clock_->blockedWaiters() == 0;
    }));

    ASSERT_TRUE(closeTheWindow()) << "closing the window did not end the application";
    clock_->settle();
    EXPECT_EQ(clock_->blockedWaiters(), 0) << "a job still waits for the servers at the exit";
    EXPECT_FALSE(listAsked()) << "the ended session's rooms still wait for the list";
    // The stream's closing tag and the secured connection's own end went first: the server
    // tells an orderly end (its own close after the tag, or the connection's), not a cut.
    const auto end = lastConnectionsEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end == "closed" || *end == "connection closed") << *end;
}

// The window is closed while the messaging login waits for a server that takes the connection
// and says nothing: the login ends with the application, so that no job of it is left for the
// process's end to wait for.
TEST_F(AppCloseTest, ClosingTheWindowDuringAnUnansweredLoginEndsIt) {
    test_support::PausedProcess paused(prosody_->pid());
    ASSERT_TRUE(paused.paused());
    ASSERT_NO_FATAL_FAILURE(launch());
    platform::ui::Application::shared()->setDelegate(app_);
    ASSERT_TRUE(runUntil(
        [] { return XMPPManager::sharedInstance().loginState() == XMPPLoginStateLoggingIn; }));
    ASSERT_TRUE(runUntil([&] {
        clock_->settle();
        return clock_->blockedWaiters() >= 1;
    }));
    ASSERT_TRUE(closeTheWindow()) << "closing the window did not end the application";
    clock_->settle();
    EXPECT_EQ(clock_->blockedWaiters(), 0) << "the login still waits at the exit";
    EXPECT_FALSE(agent::talvane::isLoggedIn());
}

}  // namespace
}  // namespace appe2e

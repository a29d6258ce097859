// The application's life cycle from the window's and Qt's state changes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/EventLoop.h"
#include "tests/support/process/OwnProcess.h"

namespace platform::ui {
namespace {

class Recorder : public ApplicationDelegate {
  public:
    std::vector<std::string> events;
    void applicationWillResignActive() override { events.push_back("willResignActive"); }
    void applicationDidEnterBackground() override { events.push_back("didEnterBackground"); }
    void applicationWillEnterForeground() override { events.push_back("willEnterForeground"); }
    void applicationDidBecomeActive() override { events.push_back("didBecomeActive"); }
    void applicationWillTerminate() override { events.push_back("willTerminate"); }
};

class ApplicationLifeCycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app().setState(ApplicationState::Active);
        Window::keyWindow().makeKeyAndVisible();
        widget()->showNormal();
        QCoreApplication::processEvents();
        app().setDelegate(recorder_);
    }
    void TearDown() override {
        app().setDelegate({});
        widget()->showNormal();
        // Hiding the window took its activation away, and the offscreen platform, whose focus
        // never left the window, tells of no new one: give it back for the tests that follow.
        QApplication::setActiveWindow(widget());
        app().setState(ApplicationState::Active);
    }
    static Application& app() { return Application::ensure(); }
    static QWidget* widget() { return Window::keyWindow().widget(); }
    static void qtState(Qt::ApplicationState s) {
        emit static_cast<QGuiApplication*>(QCoreApplication::instance())->applicationStateChanged(s);
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(ApplicationLifeCycleTest, WindowAndQtStateChangesDriveTheLifeCycle) {
    using V = std::vector<std::string>;
    struct Step {
        const char* what;
        std::function<void()> change;
        ApplicationState state;
        V events;
    };
    const Step steps[] = {
        {"minimised", [] { widget()->showMinimized(); }, ApplicationState::Background,
         V{"willResignActive", "didEnterBackground"}},
        {"minimised again", [] { widget()->showMinimized(); }, ApplicationState::Background, V{}},
        {"focus while minimised", [] { qtState(Qt::ApplicationActive); },
         ApplicationState::Background, V{}},
        {"restored", [] { widget()->showNormal(); }, ApplicationState::Active,
         V{"willEnterForeground", "didBecomeActive"}},
        {"focus lost", [] { qtState(Qt::ApplicationInactive); }, ApplicationState::Inactive,
         V{"willResignActive"}},
        {"focus back", [] { qtState(Qt::ApplicationActive); }, ApplicationState::Active,
         V{"didBecomeActive"}},
        {"hidden", [] { widget()->hide(); }, ApplicationState::Background,
         V{"willResignActive", "didEnterBackground"}},
        {"shown", [] { widget()->show(); }, ApplicationState::Active,
         V{"willEnterForeground", "didBecomeActive"}},
        {"focus lost, then hidden by Qt",
         [] {
             qtState(Qt::ApplicationInactive);
             qtState(Qt::ApplicationHidden);
         },
         ApplicationState::Background, V{"willResignActive", "didEnterBackground"}},
        {"a notification clicked", [] { app().activate(); }, ApplicationState::Active,
         V{"willEnterForeground", "didBecomeActive"}},
    };
    for (const auto& step : steps) {
        recorder_->events.clear();
        step.change();
        QCoreApplication::processEvents();
        EXPECT_EQ(recorder_->events, step.events) << step.what;
        EXPECT_EQ(app().state(), step.state) << step.what;
    }
}

TEST_F(ApplicationLifeCycleTest, QuittingTellsTheDelegateOnce) {
    // The application ends here for the rest of its process.
    HB_RUN_IN_OWN_PROCESS();
    QTimer::singleShot(0, [] { app().quit(3); });
    EXPECT_EQ(app().exec(), 3);
    EXPECT_EQ(recorder_->events, std::vector<std::string>{"willTerminate"});
    // Nothing follows the end.
    QTimer::singleShot(0, [] { app().quit(0); });
    app().exec();
    widget()->showMinimized();
    EXPECT_EQ(recorder_->events, std::vector<std::string>{"willTerminate"});
}

// Work the first screen can do without runs once a window has been painted, never before.
TEST(ApplicationFirstScreenTest, WorkWaitsForTheFirstPaint) {
    auto& app = Application::ensure();
    // Other tests of this process may have painted the window already.
    const bool fresh = !app.firstScreenPainted();
    std::vector<std::string> ran;
    app.afterFirstScreen([&] { ran.push_back("first"); });
    QCoreApplication::processEvents();
    if (fresh) {
        EXPECT_TRUE(ran.empty()) << "ran before any window was painted";
    }
    Window::keyWindow().makeKeyAndVisible();
    testing::runEventsUntil([&] { return ran.size() >= 1; });
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    // Asked once the first screen is up: at the next turn of the loop.
    app.afterFirstScreen([&] { ran.push_back("later"); });
    EXPECT_EQ(ran.size(), 1u);
    testing::runEventsUntil([&] { return ran.size() >= 2; });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "later"}));
}

// A window painted before any work was asked for: the work still runs, at the next turn.
TEST(ApplicationFirstScreenTest, WorkAskedAfterAnUnwatchedPaintRuns) {
    auto& app = Application::ensure();
    Window::keyWindow().makeKeyAndVisible();
    Window::keyWindow().widget()->update();
    testing::runEventsUntil([&] { return app.firstScreenPainted(); });
    ASSERT_TRUE(app.firstScreenPainted());
    bool ran = false;
    app.afterFirstScreen([&] { ran = true; });
    testing::runEventsUntil([&] { return ran; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform::ui

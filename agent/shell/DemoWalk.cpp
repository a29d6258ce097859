/*
 * Drives the running application through login and a fixed list of screens, taking a picture of
 * each. Every step runs on the main queue and schedules the next one with a delay, so the event
 * loop is free to draw and handle replies in between. Waiting is done by polling with a countdown:
 * first for the tab bar, then for any screen that has a readiness test. The closures hold a shared
 * pointer to the walk, which keeps it alive between steps, so it must be owned by a shared_ptr
 * before it is started. The result is reported once, as 0 after the last screen or 1 at the first
 * wait that runs out.
 */
#include "agent/shell/DemoWalk.h"

#include <QWidget>
#include <chrono>

#include "agent/shell/AppDelegate.h"
#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/DemoShots.h"
#include "agent/shell/FeedbackViewController.h"
#include "agent/shell/HomePageViewController.h"
#include "agent/shell/SettingViewController.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;
using platform::ui::ControlEvent;

namespace {

// The pause after an action before the next look at the window.
constexpr auto kSettle = 400ms;
constexpr auto kPoll = 100ms;
// 300 waits of 100 ms give each polled step about 30 seconds.
constexpr int kPollAttempts = 300;

auto log() {
    return platform::foundation::logger("demo");
}

// The window as on a 1366 x 768 laptop screen: its height what a 28-pixel panel and a 30-pixel
// title bar leave, in points of the window scale; the phone layout's width.
void resizeToLaptop(platform::ui::Window& window) {
    // With a scale of 2, for example, the 710 pixels left become a height of 355 points.
    const double scale = platform::ui::Application::ensure().settings().scale;
    window.widget()->resize(320, int((768 - 28 - 30) / scale));
}

void popToRoot(platform::ui::ViewController* screen) {
    if (auto* nav = screen ? screen->navigationController() : nullptr) {
        nav->popToRootViewController(false);
    }
}

}  // namespace

DemoWalk::DemoWalk(std::shared_ptr<AppDelegate> app, Options options)
    : app_(std::move(app)), options_(std::move(options)) {}

void DemoWalk::start() {
    // A recorder passed in by the caller is kept, so several walks can share one run of numbers;
    // otherwise this walk makes its own from the folder.
    if (!options_.shots) options_.shots = std::make_shared<DemoShots>(options_.folder);
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(kSettle, [self] {
        self->snapshot("login");
        self->typeAndLogin();
    });
}

void DemoWalk::snapshot(const std::string& name) {
    options_.shots->take(name);
}

void DemoWalk::typeAndLogin() {
    auto login =
        std::dynamic_pointer_cast<BBLoginViewController>(app_->window().rootViewController());
    if (!login) {
        // Already logged in (a stored token): the tab bar is up.
        waitForTabBar(kPollAttempts);
        return;
    }
    login->userNameField()->setText(options_.workerNo);
    login->passWordField()->setText(options_.password);
    snapshot("login-filled");
    login->loginBtn()->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(kPoll, [self] { self->waitForTabBar(kPollAttempts); });
}

void DemoWalk::waitForTabBar(int attemptsLeft) {
    if (app_->mainViewController()) {
        // Built only now because the list captures the tab bar and its controllers, which it needs
        // to exist.
        screens_ = tabBarScreens();
        auto self = shared_from_this();
        platform::dispatch::Queue::main().after(kSettle, [self] { self->walk(0); });
        return;
    }
    // Checked after the test above, so a tab bar that appears on the last attempt still counts.
    if (attemptsLeft <= 0) {
        snapshot("error");
        log()->error("the login did not reach the tab bar");
        finish(1);
        return;
    }
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(
        kPoll, [self, attemptsLeft] { self->waitForTabBar(attemptsLeft - 1); });
}

std::vector<DemoWalk::Screen> DemoWalk::tabBarScreens() {
    auto tabs = app_->tabBarController();
    auto home = app_->firstViewController();
    auto settings = app_->thirdViewController();
    auto tab = [tabs](int index) { return [tabs, index] { tabs->setSelectedIndex(index); }; };
    // Takes a way to find the button, not the button, so the lookup happens when the step runs.
    // The inner closure keeps its own copy of the function, as the argument is gone by then. If
    // nothing is found the step does nothing and the picture is still taken.
    auto button = [](const std::function<platform::ui::Control*()>& find) {
        return [find] {
            if (auto* b = find()) b->sendActionsForControlEvent(ControlEvent::TouchUpInside);
        };
    };
    auto row = [settings](int section, int item) {
        return [settings, section, item] {
            settings->didSelectRowAtIndexPath(*settings->settingTableView(), {section, item});
        };
    };
    auto backHome = [home] { popToRoot(home.get()); };
    auto backToSettings = [settings] { popToRoot(settings.get()); };
    // Looks at the top of the settings stack on each call, since the screen is there only after
    // its row has been selected. Null means another screen is on top.
    auto feedback = [settings]() -> std::shared_ptr<FeedbackViewController> {
        auto* nav = settings->navigationController();
        return nav && !nav->viewControllers().empty()
                   ? std::dynamic_pointer_cast<FeedbackViewController>(nav->viewControllers().back())
                   : nullptr;
    };
    auto homeEntry = [home](int tag) {
        return [home, tag]() -> platform::ui::Control* { return home->entryButton(tag); };
    };
    // Each entry gives the picture's name, how to open the screen, an optional test that it is
    // ready and an optional way to leave it. The order matters: the feedback entry has no way to
    // leave, so that the next entry finds its screen still open, and the smaller window set near
    // the start stays for the entries after it. The resize step captures a plain this, because a
    // shared pointer stored in the walk's own list would keep the walk alive forever.
    return {
        {"home", tab(0), nullptr, nullptr},
        {"home-laptop-window", [this] { resizeToLaptop(app_->window()); }, nullptr, nullptr},
        {"feature-introduction", button([home] { return home->helpButton().get(); }), nullptr,
         backHome},
        {"my-houses", button(homeEntry(HomePageViewController::kHouseTag)), nullptr, backHome},
        {"my-customers", button(homeEntry(HomePageViewController::kCustomerTag)), nullptr,
         backHome},
        {"data-analysis", button(homeEntry(HomePageViewController::kDataTag)), nullptr, backHome},
        {"grab-leads", button([home] { return home->startButton().get(); }), nullptr, backHome},
        {"messages", tab(1), nullptr, nullptr},
        {"settings", tab(2), nullptr, nullptr},
        {"agent-information", row(0, 0), nullptr, backToSettings},
        {"push-settings", row(1, 0), nullptr, backToSettings},
        // The feedback conversation: a message written and sent, and the service's answer.
        {"feedback", row(2, 0), [feedback] { return feedback() && !feedback()->isLoading(); },
         nullptr},
        {"feedback-answered",
         [feedback] {
             if (auto screen = feedback()) {
                 screen->field()->setText("客户列表能否按抢单时间排序？");
                 screen->sendButton()->sendActionsForControlEvent(ControlEvent::TouchUpInside);
             }
         },
         [feedback] {
             auto screen = feedback();
             // One message is the question just sent, so a second is needed before an answer can
             // be in the picture.
             return screen && !screen->isSending() && screen->messages().size() >= 2;
         },
         backToSettings},
        // The update check answers with an alert once the update server has replied.
        {"update-check", row(2, 1),
         [] { return !platform::ui::AlertView::visibleAlerts().empty(); },
         [] {
             for (auto& a : platform::ui::AlertView::visibleAlerts()) {
                 a->dismissWithClickedButtonIndex(0, false);
             }
         }},
    };
}

void DemoWalk::walk(std::size_t index) {
    if (index >= screens_.size()) {
        // Returns to the first tab before reporting, so the application is left on its home
        // screen.
        app_->tabBarController()->setSelectedIndex(0);
        finish(0);
        return;
    }
    screens_[index].open();
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(
        kSettle, [self, index] { self->waitAndShoot(index, kPollAttempts); });
}

void DemoWalk::waitAndShoot(std::size_t index, int attemptsLeft) {
    const Screen& screen = screens_[index];
    // An entry without a test counts as ready after the settling pause alone.
    if (screen.ready && !screen.ready()) {
        if (attemptsLeft <= 0) {
            // The picture shows what was on screen when time ran out, under a name such as
            // "error-feedback". The walk ends here and the remaining screens are not visited.
            snapshot("error-" + screen.name);
            log()->error("the screen {} did not show", screen.name);
            finish(1);
            return;
        }
        auto self = shared_from_this();
        platform::dispatch::Queue::main().after(
            kPoll, [self, index, attemptsLeft] { self->waitAndShoot(index, attemptsLeft - 1); });
        return;
    }
    app_->window().layoutIfNeeded();
    snapshot(screen.name);
    // Leaving comes after the picture and before the next screen opens, so that each entry starts
    // from its expected place. The call below only opens the next screen and schedules its check,
    // so the stack doesn't grow with the list.
    if (screen.leave) screen.leave();
    walk(index + 1);
}

void DemoWalk::finish(int code) {
    // The callback is optional; without it the walk simply ends.
    if (options_.finished) options_.finished(code);
}

#include "agent/shell/DemoWalk.h"

#include <chrono>

#include "agent/shell/AppDelegate.h"
#include "agent/shell/BBLoginViewController.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kSettle = 400ms;
constexpr auto kPoll = 100ms;
constexpr int kPollAttempts = 300;

auto log() {
    return platform::foundation::logger("demo");
}

}  // namespace

DemoWalk::DemoWalk(std::shared_ptr<AppDelegate> app, Options options)
    : app_(std::move(app)), options_(std::move(options)) {}

void DemoWalk::start() {
    std::filesystem::create_directories(options_.folder);
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(kSettle, [self] {
        self->snapshot("01-login.png");
        self->typeAndLogin();
    });
}

void DemoWalk::snapshot(const std::string& name) {
    auto file = options_.folder / name;
    if (platform::ui::saveSnapshot(app_->window(), file)) {
        log()->info("screenshot {}", file.string());
    } else {
        log()->warn("could not write {}", file.string());
    }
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
    snapshot("02-login-filled.png");
    login->loginBtn()->sendActionsForControlEvent(platform::ui::ControlEvent::TouchUpInside);
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(kPoll, [self] { self->waitForTabBar(kPollAttempts); });
}

void DemoWalk::waitForTabBar(int attemptsLeft) {
    if (app_->mainViewController()) {
        auto self = shared_from_this();
        platform::dispatch::Queue::main().after(kSettle, [self] { self->walkTabs(); });
        return;
    }
    if (attemptsLeft <= 0) {
        snapshot("error.png");
        log()->error("the login did not reach the tab bar");
        finish(1);
        return;
    }
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(
        kPoll, [self, attemptsLeft] { self->waitForTabBar(attemptsLeft - 1); });
}

void DemoWalk::walkTabs() {
    static const char* kNames[] = {"03-tabbar-home.png", "04-tabbar-messages.png",
                                   "05-tabbar-settings.png"};
    auto tabs = app_->tabBarController();
    for (size_t i = 0; i < std::size(kNames); ++i) {
        tabs->setSelectedIndex(i);
        app_->window().layoutIfNeeded();
        snapshot(kNames[i]);
    }
    tabs->setSelectedIndex(0);
    finish(0);
}

void DemoWalk::finish(int code) {
    if (options_.finished) options_.finished(code);
}

#pragma once
// Fixture of the shell's screen and messaging tests: a temporary home with a fresh store and
// user defaults, the virtual clock on UTC wall time, the offscreen application and a stand-in
// messaging client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "agent/shell/fakes/FakeMessagingClient.h"
#include "agent/shell/fakes/TestMessageList.h"
#include "im/store/StoreTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/services/DeviceAlerts.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Hud.h"
#include "platform/ui/Window.h"

class ShellScreenTest : public StoreTest {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        StoreTest::SetUp();
        platform::foundation::UserDefaults::resetStandard();
        platform::ui::Application::ensure();
        TestMessageList::install();
        app().setState(platform::ui::ApplicationState::Active);
        app().setIconBadgeNumber(0);
        platform::ui::Window::keyWindow().makeKeyAndVisible();
        platform::services::DeviceAlerts::shared().resetForTesting();
        client_ = std::make_shared<FakeMessagingClient>();
        setMessagingClient(client_);
    }
    void TearDown() override {
        for (auto& a : platform::ui::AlertView::visibleAlerts()) {
            a->dismissWithClickedButtonIndex(0, false);
        }
        platform::ui::Window::keyWindow().setRootViewController(nullptr);
        // Hints on the window outlive their screen; the next test starts without them.
        for (auto& sub : std::vector(platform::ui::Window::keyWindow().subviews())) {
            if (std::dynamic_pointer_cast<platform::ui::Hud>(sub)) sub->removeFromSuperview();
        }
        platform::dispatch::drainMainQueue();
        for (auto& t : observers_) {
            platform::foundation::NotificationCenter::defaultCenter().removeObserver(t);
        }
        // The stand-in stays installed until the next test's: screens a test keeps in its
        // fixture go after TearDown and still leave its delegates.
        StoreTest::TearDown();
        platform::foundation::UserDefaults::resetStandard();
    }

    static platform::ui::Application& app() { return *platform::ui::Application::shared(); }
    FakeChatManager& chat() { return client_->chatManager(); }
    static platform::foundation::UserDefaults& defaults() {
        return platform::foundation::UserDefaults::standard();
    }
    // Counts the posts of `name` from now on.
    std::shared_ptr<std::vector<const void*>> observe(const std::string& name) {
        auto posts = std::make_shared<std::vector<const void*>>();
        observers_.push_back(platform::foundation::NotificationCenter::defaultCenter().addObserver(
            name, nullptr,
            [posts](const platform::foundation::Notification& n) { posts->push_back(n.object); }));
        return posts;
    }
    static void post(const std::string& name) {
        platform::foundation::NotificationCenter::defaultCenter().postNotification(name);
    }
    static std::shared_ptr<platform::ui::AlertView> topAlert() {
        auto alerts = platform::ui::AlertView::visibleAlerts();
        return alerts.empty() ? nullptr : alerts.back();
    }
    // A wall time on 2021-03-01 at hh:mm UTC.
    static platform::dispatch::WallTime at(int hour, int minute) {
        std::tm tm{};
        tm.tm_year = 121;
        tm.tm_mon = 2;
        tm.tm_mday = 1;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        return std::chrono::system_clock::from_time_t(timegm(&tm));
    }

    platform::dispatch::ScopedVirtualClock clock_;
    std::shared_ptr<FakeMessagingClient> client_;
    std::vector<platform::foundation::ObserverToken> observers_;
};

#pragma once
// Test fixture of the shell's screens: the offscreen application and window, a fresh home, the
// virtual clock, a fresh stand-in messaging client, and a devserver on free loopback ports whose
// addresses reach the settings the way the devstack's services.json does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/shell/AgentSettings.h"
#include "agent/shell/fakes/FakeMessagingClient.h"
#include "agent/shell/fakes/TestMessageList.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Hud.h"
#include "platform/ui/Window.h"

namespace shelltest {

// The texts of the text-only hints showing in `view`, oldest first.
inline std::vector<std::string> hints(platform::ui::View& view) {
    std::vector<std::string> out;
    for (const auto& sub : view.subviews()) {
        auto hud = std::dynamic_pointer_cast<platform::ui::Hud>(sub);
        if (hud && hud->isShowing() && hud->mode() == platform::ui::HudMode::Text) {
            out.push_back(hud->labelText());
        }
    }
    return out;
}

// A key as a person presses it: at the widget that holds the keyboard, else at the window.
inline void pressKey(Qt::Key key) {
    QWidget* at = QApplication::focusWidget();
    QTest::keyClick(at != nullptr ? at : platform::ui::Window::keyWindow().widget(), key);
}

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::ui::Application::ensure();
        TestMessageList::install();
        messaging_ = std::make_shared<FakeMessagingClient>();
        setMessagingClient(messaging_);
        platform::ui::Window::keyWindow().makeKeyAndVisible();
    }
    void TearDown() override {
        for (auto& a : platform::ui::AlertView::visibleAlerts()) {
            a->dismissWithClickedButtonIndex(0, false);
        }
        platform::ui::Window::keyWindow().setRootViewController(nullptr);
        for (auto& sub : std::vector(platform::ui::Window::keyWindow().subviews())) {
            if (std::dynamic_pointer_cast<platform::ui::Hud>(sub)) sub->removeFromSuperview();
        }
        platform::dispatch::drainMainQueue();
        // The stand-in stays installed until the next test's: screens a test keeps in its
        // fixture go after TearDown and still leave its delegates.
        if (server_) server_->stop();
        AgentSettings::resetServicesFile();
        platform::foundation::Bundle::main().setInfoOverridesFile(std::nullopt);
    }

    void startServer() {
        devserver::Options o;
        o.dataDir = home_.path() / "devserver";
        o.seedFile = DEVSERVER_SEED_FILE;
        server_ = std::make_unique<devserver::DevServer>(o);
        server_->start();
        useServices(server_->servicesDescription());
    }
    // Points the settings at `services` as a services.json would.
    void useServices(const nlohmann::ordered_json& services) {
        auto file = home_.path() / "services.json";
        std::ofstream(file) << services.dump();
        AgentSettings::setServicesFile(file);
    }
    // Overrides keys of the information dictionary.
    void useInfo(const nlohmann::ordered_json& info) {
        auto file = home_.path() / "settings.json";
        std::ofstream(file) << info.dump();
        platform::foundation::Bundle::main().setInfoOverridesFile(file);
    }
    // Runs the main queue until `pred` holds, with no bound; answers true.
    static bool runUntil(const std::function<bool()>& pred) {
        return platform::dispatch::runMainQueueUntil(pred);
    }

    platform::foundation::ScopedTemporaryHome home_;
    platform::dispatch::ScopedVirtualClock clock_;
    std::shared_ptr<FakeMessagingClient> messaging_;
    std::unique_ptr<devserver::DevServer> server_;
};

}  // namespace shelltest

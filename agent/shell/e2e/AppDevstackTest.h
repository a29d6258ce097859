#pragma once
// Fixture of the application against the devstack: Prosody as a process, the devserver in this
// process, the devstack's settings files, the real messaging client, and devpeer runs for the
// customers and the system account.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/shell/AgentSettings.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/RealMessagingClient.h"
#include "agent/shell/TalvaneClient.h"
#include "agent/shell/fakes/TestMessageList.h"
#include "devserver/DevServer.h"
#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Window.h"
#include "tests/support/process/OwnProcess.h"
#include "tests/support/process/PausedProcess.h"

namespace appe2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kAgent = "100232";
inline constexpr const char* kAppKey = "pelor#ducat";
inline constexpr const char* kCustomer = "fcwtl13813800100";
inline constexpr auto kGuard = 30s;

// Runs the main queue and Qt's events (D-Bus replies, window events) until `pred` holds, with
// no bound; answers true.
inline bool runUntil(const std::function<bool()>& pred) {
    return platform::dispatch::runMainQueueUntil([&] {
        QCoreApplication::processEvents();
        return pred();
    });
}

// The button with this title in `view` or below it, or null.
inline platform::ui::Button* buttonTitled(platform::ui::View& view, const std::string& title) {
    if (auto* b = dynamic_cast<platform::ui::Button*>(&view); b && b->currentTitle() == title)
        return b;
    for (auto& sub : view.subviews()) {
        if (auto* b = buttonTitled(*sub, title)) return b;
    }
    return nullptr;
}

// The visible alert with this tag, or null.
inline std::shared_ptr<platform::ui::AlertView> visibleAlert(int tag) {
    for (auto& a : platform::ui::AlertView::visibleAlerts()) {
        if (a->tag() == tag) return a;
    }
    return nullptr;
}

// Runs devpeer with its output in `log` and answers its exit status (-1 when it did not end in
// time or could not start). The main queue keeps running meanwhile so that the application
// hears the peer.
inline int runDevPeer(std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), DEVPEER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, DEVPEER_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    bool ended = runUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AppDevstackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application's messaging client is the process's, as in one launch of the program.
        HB_RUN_IN_OWN_PROCESS();
        TestMessageList::install();
        if (!xmppmanager_testing::ProsodyStack::available()) GTEST_SKIP() << "no prosody";
        platform::foundation::Bundle::main().setResourceRoot(AGENT_SHELL_RESOURCES);
        platform::ui::Application::ensure();

        devstack_ = home_.path() / "devstack";
        fs::create_directories(devstack_);
        prosody_ = std::make_unique<xmppmanager_testing::ProsodyStack>(PROSODY_STACK_SCRIPT,
                                                                       devstack_ / "prosody");
        ASSERT_TRUE(prosody_->start());
        devserver::Options o;
        o.dataDir = devstack_ / "devserver";
        o.seedFile = DEVSERVER_SEED_FILE;
        adjustServer(o);
        server_ = std::make_unique<devserver::DevServer>(o);
        server_->start();
        // As scripts/devstack lays them out: services.json and the client's settings.json.
        std::ofstream(devstack_ / "services.json") << server_->servicesDescription().dump();
        std::ofstream(devstack_ / "settings.json") << prosody_->settings().dump();
        AgentSettings::setServicesFile(devstack_ / "services.json");
    }
    void TearDown() override {
        // A test may have made the application delegate the one its window's changes reach.
        if (auto* app = platform::ui::Application::shared()) app->setDelegate({});
        for (auto& a : platform::ui::AlertView::visibleAlerts()) {
            a->dismissWithClickedButtonIndex(0, false);
        }
        app_.reset();
        platform::ui::Window::keyWindow().setRootViewController(nullptr);
        platform::dispatch::drainMainQueue();
        setMessagingClient(nullptr);
        if (server_) server_->stop();
        AgentSettings::resetServicesFile();
    }

    // Launches the application (over `client`, or a new real client) with a stored agent-server
    // session for kAgent, as after an earlier login; its messaging login is under way.
    void launch(std::shared_ptr<RealMessagingClient> client = nullptr) {
        auto& defaults = platform::foundation::UserDefaults::standard();
        defaults.set("token", "session-token");
        defaults.set("workerNo", kAgent);
        setMessagingClient(client ? client : std::make_shared<RealMessagingClient>());
        app_ = std::make_shared<AppDelegate>();
        app_->setServicesAfterFirstScreen(true);  // as the application launches
        ASSERT_TRUE(app_->didFinishLaunchingWithOptions(nlohmann::ordered_json::object()));
        // The tab bar comes once the messaging client's store has opened on its own queue.
        ASSERT_TRUE(runUntil([this] { return app_->secondViewController() != nullptr; }))
            << "the tab bar did not come";
    }
    // As launch(), and waits until the messaging login has reached the chat list.
    void launchLoggedIn(std::shared_ptr<RealMessagingClient> client = nullptr) {
        ASSERT_NO_FATAL_FAILURE(launch(std::move(client)));
        ASSERT_TRUE(runUntil([] { return agent::talvane::isLoggedIn(); }))
            << "the agent did not log into the XMPP server";
        // The login's completion has run on the main queue: it sends the agent's nickname with
        // the push options, and the service's answer has come back.
        ASSERT_TRUE(runUntil([] {
            auto o = agent::talvane::pushNotificationOptions();
            return o && o->nickname == std::string(kAgent);
        }));
        ASSERT_FALSE(app_->secondViewController()->isShowingNetworkState());
    }

    // Lets a fixture change the devserver's options before it starts.
    virtual void adjustServer(devserver::Options&) {}

    static QWidget* window() { return platform::ui::Window::keyWindow().widget(); }

    // Closes the window as a person does; true once that has ended the application.
    static bool closeTheWindow() {
        QWindow* handle = window()->windowHandle();
        if (!handle) return false;
        QTimer::singleShot(0, handle, [handle] { handle->close(); });
        return platform::ui::Application::shared()->exec() == 0;
    }

    // How Prosody said the last connection it took ended ("closed" for an orderly end), once it
    // has: waited for with no bound.
    std::optional<std::string> lastConnectionsEnd() {
        const std::regex connected(R"re((c2s[0-9a-f]+)\s+info\s+Client connected)re");
        for (;;) {
            std::ifstream in(devstack_ / "prosody" / "prosody.log");
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            std::string session;
            for (std::sregex_iterator it(text.begin(), text.end(), connected), end; it != end;
                 ++it) {
                session = (*it)[1];
            }
            std::smatch ended;
            if (!session.empty() &&
                std::regex_search(
                    text, ended,
                    std::regex(session + R"re(\s+info\s+Client disconnected: ([^\n]*))re"))) {
                return ended[1].str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Qt's application state as the platform reports it changing (the focus going to another
    // application's window and back).
    static void qtState(Qt::ApplicationState s) {
        emit static_cast<QGuiApplication*>(QCoreApplication::instance())
            ->applicationStateChanged(s);
    }

    std::vector<std::string> peerArgs(std::vector<std::string> args) {
        const std::vector<std::string> common = {
            "--settings", (devstack_ / "settings.json").string(),
            "--services", (devstack_ / "services.json").string(),
            "--devstack", devstack_.string(),
            "--appkey",   kAppKey,
            "--timeout",  "20"};
        args.insert(args.end(), common.begin(), common.end());
        return args;
    }

    platform::foundation::ScopedTemporaryHome home_;
    platform::dispatch::ScopedVirtualClock clock_;
    fs::path devstack_;
    std::unique_ptr<xmppmanager_testing::ProsodyStack> prosody_;
    std::unique_ptr<devserver::DevServer> server_;
    std::shared_ptr<AppDelegate> app_;
};

}  // namespace appe2e

// The application against the devstack: with a stored token the launch logs the agent into the
// XMPP server, a customer's message raises the messages tab's badge, and a lead from the system
// account posts "require" without counting as unread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/shell/AgentSettings.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/RealMessagingClient.h"
#include "agent/shell/TalvaneClient.h"
#include "agent/shell/fakes/ChatListViewController.h"
#include "devserver/DevServer.h"
#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kAgent = "100232";
constexpr const char* kAppKey = "pelor#ducat";
constexpr const char* kCustomer = "fcwtl13813800100";
constexpr auto kGuard = 30s;

// Runs devpeer with its output in `log` and answers its exit status (-1 when it did not end in
// time or could not start).
int runDevPeer(std::vector<std::string> args, const fs::path& log) {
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
    // The peer ends by itself once the server acknowledged its message; the main queue keeps
    // running meanwhile so that the application hears it.
    int status = 0;
    bool ended = platform::dispatch::runMainQueueUntil(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; }, kGuard);
    if (!ended) {
        ::kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AppChatLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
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
        server_ = std::make_unique<devserver::DevServer>(o);
        server_->start();
        // As scripts/devstack lays them out: services.json and the client's settings.json.
        std::ofstream(devstack_ / "services.json") << server_->servicesDescription().dump();
        std::ofstream(devstack_ / "settings.json") << prosody_->settings().dump();
        AgentSettings::setServicesFile(devstack_ / "services.json");
    }
    void TearDown() override {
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
    std::string messagesBadge() const {
        auto* item = app_->secondViewController()->tabBarItem();
        return item ? item->badgeValue() : std::string("?");
    }

    platform::foundation::ScopedTemporaryHome home_;
    platform::dispatch::ScopedVirtualClock clock_;
    fs::path devstack_;
    std::unique_ptr<xmppmanager_testing::ProsodyStack> prosody_;
    std::unique_ptr<devserver::DevServer> server_;
    std::shared_ptr<AppDelegate> app_;
};

TEST_F(AppChatLoginTest, StoredTokenLogsInAndMessagesReachTheBadgeAndTheLeadSignal) {
    // The devstack's settings reach the client's configuration.
    const Json settings = AgentSettings::messagingSettings();
    EXPECT_EQ(settings.value("TALVANE_APPKEY", ""), kAppKey);
    EXPECT_EQ(settings.value("TALVANE_CHAT_PORT", 0), prosody_->port());
    EXPECT_EQ(settings.value("TALVANE_USING_HTTPS", true), false);

    auto& defaults = platform::foundation::UserDefaults::standard();
    defaults.set("token", "session-token");
    defaults.set("workerNo", kAgent);
    setMessagingClient(std::make_shared<RealMessagingClient>());
    app_ = std::make_shared<AppDelegate>();
    ASSERT_TRUE(app_->didFinishLaunchingWithOptions(Json::object()));
    ASSERT_TRUE(app_->secondViewController());

    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([] { return agent::talvane::isLoggedIn(); }, kGuard))
        << "the agent did not log into the XMPP server";
    // The login's completion reached the chat list on the main queue.
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return !app_->secondViewController()->isShowingNetworkState(); }, kGuard));
    EXPECT_EQ(messagesBadge(), "");

    // The peers address accounts as "<appkey>_<user>", as the client does.
    ASSERT_EQ(runDevPeer(peerArgs({"customer", "--as", kCustomer, "--to", kAgent, "--say", "您好"}),
                         home_.path() / "customer.log"),
              0);
    EXPECT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return messagesBadge() == "1"; }, kGuard))
        << "badge: " << messagesBadge();

    int leadSignals = 0;
    auto token = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        AppDelegateMessaging::kRequireNotification, nullptr,
        [&](const platform::foundation::Notification&) { ++leadSignals; });
    ASSERT_EQ(
        runDevPeer(peerArgs({"lead", "--to", kAgent, "--lead", "5004"}), home_.path() / "lead.log"),
        0);
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return leadSignals > 0; }, kGuard));
    platform::foundation::NotificationCenter::defaultCenter().removeObserver(token);
    // The lead does not count as unread.
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(messagesBadge(), "1");
    EXPECT_EQ(platform::foundation::UserDefaults::standard().string("isRead"), "no");
}

}  // namespace

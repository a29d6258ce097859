// A start with a stored session while the chat server is down (refusing connections, or taking
// them and saying nothing): the messages tab lists the stored chats with their unread counts and
// its badge at once, and a stored chat opens with its history on a click. What the customers
// wrote meanwhile comes in with the log-in that gets through once the server is back, into the
// same rows, counted once: into the chat left open, where it is read, and into the other row.
// After a log-out, a typed log-in whose token request the messaging service leaves unanswered
// shows the same at once, says so within a few seconds, and is tried again until it gets in; the
// agent's wheel and pulls meanwhile give up nothing under way. A pull while the chat server
// holds the log-in's connection connects anew at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QTest>

#include "agent/app/AppWiring.h"
#include "agent/app/e2e/ChatListClicks.h"
#include "agent/app/e2e/HoldingRelay.h"
#include "agent/app/e2e/TypedLogIn.h"
#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/chat/TLChatManager.h"
#include "im/store/TLChatText.h"
#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PullToRefreshView.h"
#include "platform/ui/TabBarController.h"

namespace appe2e {
namespace {

namespace ui = platform::ui;

constexpr const char* kOther = "fcwtl13813800174";

enum class Down { Refusing, Silent };
void PrintTo(Down d, std::ostream* os) {
    *os << (d == Down::Refusing ? "refusing" : "silent");
}

// Takes TCP connections on the port and never answers them.
class SilentServer {
  public:
    explicit SilentServer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    }
    ~SilentServer() { ::close(fd_); }
    bool listening() const { return listening_; }

  private:
    int fd_ = -1;
    bool listening_ = false;
};

class StoredChatsFixture : public AppDevstackTest {
  protected:
    // Earlier chats of the agent's account in its store, as a run before left them: `read`
    // messages read, then `unread` not.
    static void storeChat(const std::string& customer, int read, int unread) {
        auto store = TLDBManager::sharedInstance();
        std::vector<std::shared_ptr<TLMessage>> messages;
        const int64_t start = QDateTime::currentMSecsSinceEpoch() - int64_t(3600) * 1000;
        for (int i = 0; i < read + unread; ++i) {
            auto m = TLMessage::initWithReceiver(
                kAgent, {TLTextMessageBody::initWithChatObject(
                            TLChatText::initWithText("以前说的 " + std::to_string(i)))});
            m->setFrom(customer);
            m->setTimestamp(start + int64_t(i) * 1000 + (customer == kCustomer ? 500 : 0));
            m->setMessageId(customer + "-" + std::to_string(i));
            m->setIsRead(i < read);
            messages.push_back(m);
        }
        ASSERT_EQ(store->saveMessages(messages, kAgent), read + unread);
        auto c = TLConversation::create();
        c->setInternal(TLConversationInternal::initWithChatter(customer, false));
        ASSERT_TRUE(store->saveConversation(c, kAgent));
    }
    std::string badge() const {
        auto* item = app_->secondViewController()->tabBarItem();
        return item ? item->badgeValue() : std::string("?");
    }
    // The list's row of `chatter`: its unread count, or -1 when it has none.
    static int64_t rowUnread(const ChatListViewController& list, const std::string& chatter) {
        for (const auto& c : list.dataSource()) {
            if (c->chatter() == chatter)
                return ChatListViewController::unreadMessageCountByConversation(*c);
        }
        return -1;
    }
    // Starts the application with a stored session (the agent server's keys kept), as a person
    // finds it at a start: the messages tab opened by a click. Its chat list, or null.
    std::shared_ptr<ChatListViewController> launchWithStoredSession() {
        auto& defaults = platform::foundation::UserDefaults::standard();
        defaults.set("token", "session-token");
        defaults.set("workerNo", kAgent);
        setMessagingClient(std::make_shared<RealMessagingClient>());
        app_ = std::make_shared<AppDelegate>();
        app_->setServicesAfterFirstScreen(true);
        if (!app_->didFinishLaunchingWithOptions(nlohmann::ordered_json::object())) return nullptr;
        // The tab bar comes once the messaging client's store has opened on its own queue.
        if (!runUntil([&] { return app_->secondViewController() != nullptr; })) return nullptr;
        ui::Application::shared()->setState(ui::ApplicationState::Active);
        return std::dynamic_pointer_cast<ChatListViewController>(app_->secondViewController());
    }
    void openMessagesTab() {
        auto& tabs = *app_->tabBarController();
        QTest::mouseClick(tabs.tabBar().items()[1]->widget(), Qt::LeftButton);
        ASSERT_EQ(tabs.selectedIndex(), 1u);
    }
    // The list pulled down by a drag, past the distance that asks for a refresh.
    static void pullDown(ChatListViewController& list) {
        auto& table = *list.tableView();
        const double x = table.frame().width() / 2;
        ui::simulateDrag(table, {x, 80},
                         {x, 80 + 2 * ui::PullToRefreshView::kTriggerDistance + 40}, 10);
    }
    static int32_t failedAttempts() {
        return TLChatManager::sharedInstance()->retryLoginCount();
    }
    void customerSays(const std::string& customer, const std::string& text) {
        ASSERT_EQ(
            runDevPeer(peerArgs({"customer", "--as", customer, "--to", kAgent, "--say", text}),
                       home_.path() / "customer.log"),
            0);
    }
};

class AppStoredChatsTest : public StoredChatsFixture, public ::testing::WithParamInterface<Down> {};

TEST_P(AppStoredChatsTest, TheStoredListShowsAtOnceAndWhatCameMeanwhileMergesInOnce) {
    installApplicationScreens();
    ASSERT_NO_FATAL_FAILURE(storeChat(kCustomer, 6, 2));
    ASSERT_NO_FATAL_FAILURE(storeChat(kOther, 3, 2));
    prosody_->stop();
    std::optional<SilentServer> silent;
    if (GetParam() == Down::Silent) {
        silent.emplace(prosody_->port());
        ASSERT_TRUE(silent->listening());
    }

    auto list = launchWithStoredSession();
    ASSERT_TRUE(list);

    // The tab's badge, then the rows, with nothing from the server.
    EXPECT_TRUE(runUntil([&] { return badge() == "4"; }))
        << "badge: " << badge();
    ASSERT_NO_FATAL_FAILURE(openMessagesTab());
    ASSERT_TRUE(runUntil([&] { return list->dataSource().size() == 2; }));
    EXPECT_EQ(list->dataSource()[0]->chatter(), kCustomer);
    EXPECT_EQ(rowUnread(*list, kCustomer), 2);
    EXPECT_EQ(rowUnread(*list, kOther), 2);
    EXPECT_FALSE(agent::talvane::isLoggedIn());

    // A click opens the stored chat with its history; it is read.
    list->tableView()->layoutIfNeeded();
    auto* chat = clickChat(*list, 0, [](const auto& c) { return c.messageCount() == 8; });
    ASSERT_NE(chat, nullptr) << "the stored chat did not open with its history";
    EXPECT_EQ(chat->chatter(), kCustomer);
    ASSERT_TRUE(runUntil([&] { return badge() == "2"; })) << "badge: " << badge();

    // The server comes back; both customers write before the agent is in again.
    silent.reset();
    ASSERT_TRUE(prosody_->start());
    ASSERT_NO_FATAL_FAILURE(customerSays(kCustomer, "我到了"));
    ASSERT_NO_FATAL_FAILURE(customerSays(kOther, "还在吗"));
    // The retries wait on the dispatch clock: a second of it every tenth of a real one, so that a
    // log-in under way is not timed out by it.
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] {
        if (std::chrono::steady_clock::now() >= next) {
            clock_->advance(std::chrono::seconds(1));
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
        return agent::talvane::isLoggedIn();
    })) << "the log-in never got through";
    ASSERT_TRUE(runUntil([&] { return chat->messageCount() == 9 && badge() == "3"; }))
        << "open chat: " << chat->messageCount() << " messages, badge " << badge();

    // Back on the list: the same two rows, each message counted once.
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(
        runUntil([&] { return list->navigationController()->topViewController() == list.get(); }));
    platform::dispatch::drainMainQueue();
    TLDBManager::finishQueuedWork();
    // A row reads its conversation's count as it is; the badge follows the manager's notice of
    // the change, on the main queue after it.
    ASSERT_TRUE(runUntil([&] { return rowUnread(*list, kOther) == 3 && badge() == "3"; }))
        << "badge: " << badge();
    EXPECT_EQ(list->dataSource().size(), 2u);
    EXPECT_EQ(rowUnread(*list, kCustomer), 0);
    auto store = TLDBManager::sharedInstance();
    EXPECT_EQ(store->loadMessagesOfChatter(kCustomer, kAgent)->size(), 9u);
    EXPECT_EQ(store->loadMessagesOfChatter(kOther, kAgent)->size(), 6u);
    EXPECT_EQ(store->totalUnreadMessagesCountForAccount(kAgent), 3u);
}

INSTANTIATE_TEST_SUITE_P(ChatServer, AppStoredChatsTest,
                         ::testing::Values(Down::Refusing, Down::Silent), [](const auto& info) {
                             return info.param == Down::Refusing ? "Refusing" : "Silent";
                         });

// The messaging service's REST interface and its chat server, each behind a relay that the test
// makes hold what comes to it.
class AppServiceSilentTest : public StoredChatsFixture {
  protected:
    void SetUp() override {
        StoredChatsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto services = server_->servicesDescription();
        auto& messaging = services["messaging"];
        const std::string api = messaging["api"];
        relay_ =
            std::make_unique<HoldingRelay>(uint16_t(std::stoi(api.substr(api.rfind(':') + 1))));
        chatRelay_ = std::make_unique<HoldingRelay>(uint16_t(prosody_->port()));
        ASSERT_NE(relay_->port(), 0);
        ASSERT_NE(chatRelay_->port(), 0);
        const std::string relayed = "127.0.0.1:" + std::to_string(relay_->port());
        messaging["api"] = relayed;
        messaging["rest"] = "http://" + relayed;
        std::ofstream(devstack_ / "services.json") << services.dump();
        auto settings = prosody_->settings();
        settings["TALVANE_CHAT_PORT"] = chatRelay_->port();
        std::ofstream(devstack_ / "settings.json") << settings.dump();
    }
    void TearDown() override {
        StoredChatsFixture::TearDown();
        relay_.reset();
        chatRelay_.reset();
    }
    std::shared_ptr<ChatListViewController> list() const {
        return std::dynamic_pointer_cast<ChatListViewController>(app_->secondViewController());
    }
    // The token requests the relay has held, once there are `n`.
    bool tokenRequestsHeld(int n) const { return relay_->awaitHeld("token", n); }
    // The clock taken to the deadline of the token request under way, asked `elapsed` ago: the
    // attempt has failed and waits to be tried again.
    bool failsAtItsDeadline(platform::dispatch::Duration elapsed = {}) {
        clock_->advance(TLChatManager::kTokenRequestDeadline - elapsed);
        return runUntil([] { return TLChatManager::sharedInstance()->isLoginRetryPending(); });
    }

    std::unique_ptr<HoldingRelay> relay_;      // the token service's
    std::unique_ptr<HoldingRelay> chatRelay_;  // the chat server's
};

// The agent logs out, the messaging service then takes the token request and says nothing, and
// the agent logs in again with the keys. The messages tab lists the stored chats with their counts
// and its badge before the token service answers; within a few seconds of the dispatch clock it
// says the connection failed. The agent turns the wheel over the list notch by notch and pulls it
// down: the request under way goes on, and none of it counts toward the back-off. Unanswered by
// its deadline, the log-in fails for now, its first failure, and the back-off asks again after its
// first step. Once the service answers, a turn of the wheel while a retry waits gets the agent in
// at once.
TEST_F(AppServiceSilentTest, TheWheelKeepsTheTokenRequestUnderWayAndTheBackOffItsPace) {
    installApplicationScreens();
    ASSERT_NO_FATAL_FAILURE(storeChat(kCustomer, 6, 2));
    ASSERT_NO_FATAL_FAILURE(storeChat(kOther, 3, 2));
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    ASSERT_TRUE(logOutFromTheSettings(*app_, *clock_)) << "the log-out did not end at the login";

    relay_->hold();
    ASSERT_TRUE(typeTheLogIn(*app_, kAgent, "654321"))
        << "the agent server did not let the agent in";
    ASSERT_TRUE(tokenRequestsHeld(1)) << "the log-in asked for no token";
    ASSERT_NO_FATAL_FAILURE(openMessagesTab());
    auto chats = list();
    ASSERT_TRUE(chats);
    EXPECT_TRUE(runUntil([&] { return chats->dataSource().size() == 2 && badge() == "4"; }))
        << chats->dataSource().size() << " rows, badge " << badge();
    EXPECT_EQ(rowUnread(*chats, kCustomer), 2);
    EXPECT_EQ(rowUnread(*chats, kOther), 2);
    EXPECT_FALSE(chats->isShowingNetworkState());

    clock_->advance(TLChatManager::kLoginUnansweredNotice);
    EXPECT_TRUE(runUntil([&] { return chats->isShowingNetworkState(); }))
        << "the messages tab says nothing of the unanswered token request";

    // Five notches of the wheel, each pulling the list further past its top, then a drag.
    auto& table = *chats->tableView();
    for (int notch = 0; notch < 5; ++notch) ui::simulateWheel(table, -1);
    pullDown(*chats);
    // Unanswered by its deadline, the log-in fails for now: the first failure, of the one
    // request.
    ASSERT_TRUE(failsAtItsDeadline(TLChatManager::kLoginUnansweredNotice))
        << "the unanswered log-in is not tried again";
    EXPECT_EQ(relay_->held("token"), 1) << "the wheel gave up the token request under way";
    EXPECT_EQ(failedAttempts(), 1);
    EXPECT_EQ(chats->dataSource().size(), 2u);
    EXPECT_EQ(badge(), "4");
    EXPECT_TRUE(chats->isShowingNetworkState());
    clock_->advance(TLChatManager::kLoginRetryFirstDelay);
    EXPECT_TRUE(tokenRequestsHeld(2)) << "the back-off did not ask again after its first step";
    ASSERT_TRUE(failsAtItsDeadline());
    EXPECT_EQ(failedAttempts(), 2);

    // The service answers again, not the requests it holds: a turn of the wheel asks anew at
    // once, and the agent is in.
    relay_->pass();
    ui::simulateWheel(table, -4);
    ASSERT_TRUE(runUntil([] { return agent::talvane::isLoggedIn(); }))
        << "the wheel did not bring the messaging log-in back";
    EXPECT_TRUE(runUntil([&] { return !chats->isShowingNetworkState(); }));
    EXPECT_EQ(chats->dataSource().size(), 2u);
    EXPECT_EQ(badge(), "4");
    EXPECT_EQ(relay_->held("token"), 2);
}

// A start with a stored session while the chat server takes the log-in's connection and says
// nothing. The server answers again, and the agent pulls the list down: the log-in connects anew
// at once, without waiting for the held connection's time-out, and the agent is in, with no
// failure counted toward the back-off.
TEST_F(AppServiceSilentTest, APullWhileTheChatServersConnectHangsConnectsAnewAtOnce) {
    installApplicationScreens();
    ASSERT_NO_FATAL_FAILURE(storeChat(kCustomer, 6, 2));
    chatRelay_->hold();
    auto chats = launchWithStoredSession();
    ASSERT_TRUE(chats);
    ASSERT_NO_FATAL_FAILURE(openMessagesTab());
    ASSERT_TRUE(runUntil([&] { return chats->dataSource().size() == 1; }));
    ASSERT_TRUE(chatRelay_->awaitHeldConnections(1)) << "the log-in did not connect";
    EXPECT_FALSE(agent::talvane::isLoggedIn());

    chatRelay_->pass();
    pullDown(*chats);
    ASSERT_TRUE(runUntil([] { return agent::talvane::isLoggedIn(); }))
        << "the pull did not connect anew while the server held the log-in's connection";
    EXPECT_EQ(chatRelay_->heldConnections(), 1);
    EXPECT_EQ(failedAttempts(), 0);
    EXPECT_EQ(rowUnread(*chats, kCustomer), 2);
}

}  // namespace
}  // namespace appe2e

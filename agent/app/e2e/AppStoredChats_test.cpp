// A start with a stored session while the chat server is down (refusing connections, or taking
// them and saying nothing): the messages tab lists the stored chats with their unread counts and
// its badge at once, and a stored chat opens with its history on a click. What the customers
// wrote meanwhile comes in with the log-in that gets through once the server is back, into the
// same rows, counted once: into the chat left open, where it is read, and into the other row.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QTest>

#include "agent/app/AppWiring.h"
#include "agent/app/e2e/ChatListClicks.h"
#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/store/TLChatText.h"
#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/ui/NavigationController.h"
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

class AppStoredChatsTest : public AppDevstackTest, public ::testing::WithParamInterface<Down> {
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
    void customerSays(const std::string& customer, const std::string& text) {
        ASSERT_EQ(
            runDevPeer(peerArgs({"customer", "--as", customer, "--to", kAgent, "--say", text}),
                       home_.path() / "customer.log"),
            0);
    }
};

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

    auto& defaults = platform::foundation::UserDefaults::standard();
    defaults.set("token", "session-token");
    defaults.set("workerNo", kAgent);
    setMessagingClient(std::make_shared<RealMessagingClient>());
    app_ = std::make_shared<AppDelegate>();
    app_->setServicesAfterFirstScreen(true);
    ASSERT_TRUE(app_->didFinishLaunchingWithOptions(nlohmann::ordered_json::object()));
    // The tab bar comes once the messaging client's store has opened on its own queue.
    ASSERT_TRUE(runUntil([&] { return app_->secondViewController() != nullptr; }));
    auto list = std::dynamic_pointer_cast<ChatListViewController>(app_->secondViewController());
    ASSERT_TRUE(list);
    ui::Application::shared()->setState(ui::ApplicationState::Active);

    // The tab's badge, then the rows, with nothing from the server.
    EXPECT_TRUE(runUntil([&] { return badge() == "4"; }, std::chrono::seconds(5)))
        << "badge: " << badge();
    auto& tabs = *app_->tabBarController();
    QTest::mouseClick(tabs.tabBar().items()[1]->widget(), Qt::LeftButton);
    ASSERT_EQ(tabs.selectedIndex(), 1u);
    ASSERT_TRUE(runUntil([&] { return list->dataSource().size() == 2; }, std::chrono::seconds(5)));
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
    ASSERT_TRUE(runUntil([&] { return rowUnread(*list, kOther) == 3; }));
    EXPECT_EQ(list->dataSource().size(), 2u);
    EXPECT_EQ(rowUnread(*list, kCustomer), 0);
    EXPECT_EQ(badge(), "3");
    auto store = TLDBManager::sharedInstance();
    EXPECT_EQ(store->loadMessagesOfChatter(kCustomer, kAgent)->size(), 9u);
    EXPECT_EQ(store->loadMessagesOfChatter(kOther, kAgent)->size(), 6u);
    EXPECT_EQ(store->totalUnreadMessagesCountForAccount(kAgent), 3u);
}

INSTANTIATE_TEST_SUITE_P(ChatServer, AppStoredChatsTest,
                         ::testing::Values(Down::Refusing, Down::Silent), [](const auto& info) {
                             return info.param == Down::Refusing ? "Refusing" : "Silent";
                         });

}  // namespace
}  // namespace appe2e

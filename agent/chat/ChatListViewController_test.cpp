// The conversation list on the real chat manager (fake session): rows and their texts, badges,
// the connection header, deleting, and opening a chat.
#include "agent/chat/ChatListViewController.h"

#include <QApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "agent/chat/ChatTestSupport.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/DataBaseSimple.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/services/DeviceAlerts.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"

namespace chattest {
namespace {

namespace ui = platform::ui;

// Notes what the chat on top of `nav` showed at the first paint of its table: its message rows
// and whether the newest one was in sight.
class PaintWatch : public QObject {
  public:
    explicit PaintWatch(const ui::NavigationController& nav) : nav_(nav) {
        qApp->installEventFilter(this);
    }
    ~PaintWatch() override { qApp->removeEventFilter(this); }

    std::optional<std::size_t> firstChatPaint;  // the chat's message rows at its first paint
    bool newestInSight = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::Paint) return false;
        auto* chat = dynamic_cast<ChatViewController*>(nav_.topViewController());
        if (firstChatPaint || !chat || !chat->tableView() || watched != chat->tableView()->widget())
            return false;
        const auto& table = *chat->tableView();
        firstChatPaint = chat->messageCount();
        const auto rows = table.indexPathsForVisibleRows();
        newestInSight = std::any_of(rows.begin(), rows.end(), [&](const ui::IndexPath& ip) {
            return ip.row == table.numberOfRowsInSection(0) - 1;
        });
        return false;
    }

  private:
    const ui::NavigationController& nav_;
};

// Runs the window's event loop, as the application does, until `done` holds, with no bound;
// answers true.
bool runUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return true;
}

class ChatListTest : public ChatScreenTest {
  protected:
    // Whether the chatter's conversation comes to have nothing unread: an opened chat's read
    // mark is written after it opened.
    bool markedRead(const std::string& chatter) {
        return platform::dispatch::runMainQueueUntil(
            [&] { return manager_->conversationForChatter(chatter)->unreadMessagesCount() == 0; });
    }
    void TearDown() override {
        nav_.reset();
        list_.reset();
        ChatScreenTest::TearDown();
    }
    // A conversation with `chatter` whose latest message is `message` (stored, at `ms`).
    void conversationWith(const std::string& chatter, const std::shared_ptr<TLMessage>& message,
                          int64_t ms, int unread = 0) {
        auto c = manager_->conversationForChatter(chatter, false);
        message->setTimestamp(ms);
        message->setIsRead(true);
        allowedOnMain(manager_)->importMessage(message, true);
        for (int i = 0; i < unread; ++i) {
            auto m = text(chatter, kMe, "unread");
            m->setTimestamp(ms - 1000 - i);
            allowedOnMain(manager_)->importMessage(m, true);
        }
    }
    ChatListViewController& open() {
        list_ = std::make_shared<ChatListViewController>();
        nav_ = std::make_shared<ui::NavigationController>(list_);
        ui::Window::keyWindow().setRootViewController(nav_);
        settle();
        platform::dispatch::drainMainQueue();
        list_->tableView()->layoutIfNeeded();
        return *list_;
    }
    std::shared_ptr<ChatListCell> row(int i) {
        auto cell = std::dynamic_pointer_cast<ChatListCell>(
            list_->tableView()->cellForRowAtIndexPath({0, i}));
        if (cell) cell->layoutSubviews();
        return cell;
    }
    // Swipes row `i` open and clicks the delete button it reveals, as the agent does.
    void deleteRow(int i) {
        auto cell = row(i);
        ASSERT_TRUE(cell);
        const double w = cell->bounds().width();
        ui::simulateDrag(*cell, {w - 70, 30}, {w - 170, 32});
        ASSERT_EQ(cell->cellState(), ui::SwipeCellState::Right);
        const std::string title = cell->rightUtilityButtons().front().title;
        std::function<ui::Button*(ui::View&)> find = [&](ui::View& v) -> ui::Button* {
            if (auto* b = dynamic_cast<ui::Button*>(&v); b && b->currentTitle() == title) return b;
            for (const auto& sub : v.subviews()) {
                if (auto* b = find(*sub)) return b;
            }
            return nullptr;
        };
        ui::Button* button = find(*cell);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button->widget(), Qt::LeftButton);
    }
    // A desktop notification of a message from each chatter, as a message that comes shows it.
    static void notifyMessagesFrom(std::initializer_list<const char*> chatters) {
        for (const char* chatter : chatters) {
            platform::services::LocalNotification n;
            n.alertBody = std::string(chatter) + "：文字";
            n.userInfo = {{"chatter", chatter}, {"isGroup", false}};
            platform::services::DeviceAlerts::shared().scheduleLocalNotification(n);
        }
    }
    // The customer's chat (first row, two notifications) and another (one), and a lead's
    // notification, which belongs to no chat.
    void twoChatsWithNotificationsAndALead() {
        auto& alerts = platform::services::DeviceAlerts::shared();
        alerts.resetForTesting();
        conversationWith(kCustomer, text(kCustomer, kMe, "hi"), 1'500'000'000'000, 2);
        conversationWith("other", text("other", kMe, "x"), 1'400'000'000'000, 1);
        notifyMessagesFrom({kCustomer, "other", kCustomer});
        platform::services::LocalNotification lead;
        lead.alertBody = "有新的客户线索";
        alerts.scheduleLocalNotification(lead);
    }
    static std::vector<std::string> shownNotifications() {
        std::vector<std::string> shown;
        for (const auto& n :
             platform::services::DeviceAlerts::shared().deliveredLocalNotifications())
            shown.push_back(n.alertBody);
        return shown;
    }

    std::shared_ptr<ChatListViewController> list_;
    std::shared_ptr<ui::NavigationController> nav_;
};

TEST_F(ChatListTest, RowsNewestFirstWithTheirTitlesTagsAndTexts) {
    auto house = text(kCustomer, kMe, R"({"title":"阳光花园 3室","houseId":"12"})");
    house->setExt({{"isHouse", true}});
    auto requirement = text("fcwtl13800000002", kMe, R"({"typeStr":"二手房","room":3})");
    requirement->setExt({{"server", 1}});
    auto picture =
        messageOf(TLImageMessageBody::initWithImage(std::make_shared<TLChatImage>(), nullptr),
                  "13800000003", kMe);
    auto admin = text("admin", kMe, R"({"typeStr":"x","room":1})");
    admin->setExt({{"server", 1}});
    conversationWith(kCustomer, house, 1'500'000'005'000);
    conversationWith("fcwtl13800000002", requirement, 1'500'000'004'000);
    conversationWith("13800000003", picture, 1'500'000'003'000);
    conversationWith("admin", admin, 1'500'000'002'000);
    conversationWith("hbkmsg", text("hbkmsg", kMe, "lead"), 1'500'000'009'000);
    manager_->conversationForChatter("empty", false);
    DataBaseSimple::sharedDataBaseWith(workerName_)->creatTableWithNickName("NickNameTable");
    DataBaseSimple::insertNickName("(null)", "fcwtl13800000002", "NickNameTable", workerName_);

    auto& list = open();
    std::vector<std::string> chatters;
    for (auto& c : list.dataSource()) chatters.push_back(c->chatter());
    EXPECT_EQ(chatters, (std::vector<std::string>{kCustomer, "fcwtl13800000002", "13800000003",
                                                  "admin", "empty"}));
    struct Expect {
        std::string title, tag, last;
    };
    const std::vector<Expect> rows = {
        {"潜客13800000001", "[房源]", "阳光花园 3室"},
        {"潜客13800000002", "", "我需要二手房一套房源【3居】"},
        {"13800000003", "[图片]", ""},
        {"系统消息", "", R"({"typeStr":"x","room":1})"},
        {"empty", "", ""},
    };
    for (int i = 0; i < int(rows.size()); ++i) {
        auto cell = row(i);
        ASSERT_TRUE(cell) << i;
        EXPECT_EQ(cell->textLabel()->text(), rows[size_t(i)].title) << i;
        EXPECT_EQ(cell->detailLabel()->text(), rows[size_t(i)].tag) << i;
        EXPECT_EQ(cell->lastLabel()->text(), rows[size_t(i)].last) << i;
        EXPECT_EQ(cell->lastLabel()->frame().x(), rows[size_t(i)].tag.empty() ? 70 : 120) << i;
    }
    EXPECT_EQ(row(3)->reuseIdentifier(), "chatAdminCell");
    EXPECT_EQ(row(0)->reuseIdentifier(), "chatListCell");
    EXPECT_EQ(row(4)->time, "");
}

// Group rows before any fetch of the group list (as after an automatic login): the stored groups,
// read on the store's queue, give the titles once read, and the picture tells public from private
// groups.
TEST_F(ChatListTest, GroupRowsShowTheStoredGroupsSubjectAndKind) {
    std::vector<std::shared_ptr<TLGroup>> stored;
    for (auto [id, subject, style] : {std::tuple{"1001", "看房团", TLGroupStylePublicFreeJoin},
                                      std::tuple{"1002", "业主群", TLGroupStyleOwnerInvitesOnly}}) {
        auto g = TLGroup::initWithGroupId(id);
        g->internal()->setGroupSubject(subject);
        g->internal()->setGroupSetting(TLGroupStyleSetting::withStyle(style));
        stored.push_back(g);
    }
    ASSERT_EQ(ownStore()->saveGroups(stored, kMe), 2);
    int64_t t = 1'500'000'000'000;
    for (const char* id : {"1001", "1002", "1003"}) {
        auto m = text(id, kMe, "x");
        m->setIsGroup(true);
        manager_->conversationForChatter(id, true);
        m->setTimestamp(t -= 1000);
        allowedOnMain(manager_)->importMessage(m, true);
    }
    open();
    const auto publicPicture = ui::Image::named("groupPublicHeader");
    const auto privatePicture = ui::Image::named("groupPrivateHeader");
    ASSERT_FALSE(publicPicture == privatePicture);
    struct Expect {
        std::string title;
        ui::Image picture;
    };
    const std::vector<Expect> rows = {
        {"看房团", publicPicture}, {"业主群", privatePicture}, {"1003", publicPicture}};
    ASSERT_TRUE(runUntil([&] {
        list_->tableView()->layoutIfNeeded();
        return row(0) && row(0)->textLabel()->text() == "看房团";
    }));
    for (int i = 0; i < int(rows.size()); ++i) {
        auto cell = row(i);
        ASSERT_TRUE(cell) << i;
        EXPECT_EQ(cell->textLabel()->text(), rows[size_t(i)].title) << i;
        EXPECT_TRUE(cell->placeholderImage == rows[size_t(i)].picture) << i;
    }
    const auto file = std::filesystem::current_path() / "chat-list-groups.png";
    ASSERT_TRUE(ui::saveSnapshot(*list_->view(), file));
    std::cout << "group rows: " << file.string() << "\n";
}

TEST_F(ChatListTest, UnreadBadges) {
    struct Case {
        int unread;
        bool shown;
        std::string text;
        double fontSize;
    };
    const std::vector<Case> cases = {
        {0, false, "", 0}, {5, true, "5", 13}, {12, true, "12", 12}, {120, true, "120", 10}};
    int64_t t = 1'500'000'100'000;
    for (const auto& c : cases) {
        conversationWith("c" + std::to_string(c.unread),
                         text("c" + std::to_string(c.unread), kMe, "x"), t, c.unread);
        t -= 1'000'000;
    }
    open();
    for (size_t i = 0; i < cases.size(); ++i) {
        auto cell = row(int(i));
        EXPECT_EQ(ChatListViewController::unreadMessageCountByConversation(*list_->dataSource()[i]),
                  cases[i].unread);
        EXPECT_EQ(cell->unreadCount, cases[i].unread);
        EXPECT_EQ(!cell->unreadLabel()->isHidden(), cases[i].shown) << cases[i].unread;
        if (!cases[i].shown) continue;
        EXPECT_EQ(cell->unreadLabel()->text(), cases[i].text);
        EXPECT_EQ(cell->unreadLabel()->font().size, cases[i].fontSize);
        EXPECT_EQ(cell->unreadLabel()->frame(), (ui::Rect{55, 0, 20, 20}));
    }
    EXPECT_EQ(ChatListCell::badgeFontSize(9), 13);
    EXPECT_EQ(ChatListCell::badgeFontSize(99), 10);
}

TEST_F(ChatListTest, ConnectionHeaderFollowsTheStateAndALoginIsStartedWhenItReturns) {
    auto settings = home_->path() / "settings.json";
    std::ofstream(settings) << Json{{"MessagingPassword", "secret"}}.dump();
    platform::foundation::Bundle::main().setInfoOverridesFile(settings);
    auto& list = open();
    EXPECT_EQ(list.tableView()->tableHeaderView(), nullptr);
    list.networkChanged(1);
    EXPECT_EQ(list.tableView()->tableHeaderView(), list.networkStateView());
    EXPECT_TRUE(list.isShowingNetworkState());
    auto logins = session_->loginCount();
    list.networkChanged(0);
    EXPECT_EQ(list.tableView()->tableHeaderView(), nullptr);
    settle();
    EXPECT_EQ(session_->loginCount(), logins + 1);
    list.isConnect(false);
    EXPECT_EQ(list.tableView()->tableHeaderView(), list.networkStateView());
    // Told it is connected, the list asks for a log-in too: the session that is up answers it,
    // with no session of its own.
    const int resumes = session_->resumes;
    list.isConnect(true);
    EXPECT_FALSE(list.isShowingNetworkState());
    settle();
    EXPECT_EQ(session_->resumes, resumes + 1);
    EXPECT_EQ(session_->loginCount(), logins + 1);
    platform::foundation::Bundle::main().setInfoOverridesFile(std::nullopt);
}

// The messaging login failed with the chat server out of reach: pulling the list down tries it
// at once, and once it is in the header goes.
TEST_F(ChatListTest, PullingTheListDownTriesAFailedMessagingLoginAtOnce) {
    auto& list = open();
    {
        std::lock_guard lock(session_->mutex);
        session_->loginResult = TLError::errorWithCode(uint64_t{1003}, std::string("down"));
    }
    TLErrorPtr error;
    ASSERT_FALSE(allowedOnMain(manager_)->loginWithUsername(kMe, "secret", &error));
    settle();
    list.isConnect(false);  // as the application shows a failed login
    ASSERT_TRUE(list.isShowingNetworkState());
    {
        std::lock_guard lock(session_->mutex);
        session_->loginResult = nullptr;
    }
    const auto logins = session_->loginCount();
    auto& table = *list.tableView();
    const double x = table.frame().width() / 2;
    ui::simulateDrag(table, {x, 80}, {x, 80 + 2 * ui::PullToRefreshView::kTriggerDistance + 40},
                     10);
    settle();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(session_->loginCount(), logins + 1);
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_FALSE(list.isShowingNetworkState());
    EXPECT_EQ(table.tableHeaderView(), nullptr);
    // Logged in, a pull only reloads.
    ui::simulateDrag(table, {x, 80}, {x, 80 + 2 * ui::PullToRefreshView::kTriggerDistance + 40},
                     10);
    settle();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(session_->loginCount(), logins + 1);

    // A retry that gets in while another tab shows takes the notice away too (a log-in with
    // another password: one with the session's own would be answered by the session).
    {
        std::lock_guard lock(session_->mutex);
        session_->loginResult = TLError::errorWithCode(uint64_t{1003}, std::string("down"));
    }
    ASSERT_FALSE(allowedOnMain(manager_)->loginWithUsername(kMe, "changed", &error));
    list.isConnect(false);
    list.viewWillDisappear(false);
    {
        std::lock_guard lock(session_->mutex);
        session_->loginResult = nullptr;
    }
    advance(TLChatManager::kLoginRetryFirstDelay);
    settle();
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_FALSE(list.isShowingNetworkState());
}

TEST_F(ChatListTest, DeletingARowRemovesTheConversationAndKeepsItsMessages) {
    auto m = text(kCustomer, kMe, "hi");
    conversationWith(kCustomer, m, 1'500'000'000'000, 2);
    conversationWith("other", text("other", kMe, "x"), 1'400'000'000'000);
    auto& list = open();
    ASSERT_EQ(list.dataSource().size(), 2u);
    auto cell = row(0);
    cell->showRightUtilityButtons();
    cell->triggerRightUtilityButton(0);
    ASSERT_EQ(list.dataSource().size(), 1u);
    EXPECT_EQ(list.dataSource()[0]->chatter(), "other");
    EXPECT_EQ(manager_->conversationForChatter(kCustomer), nullptr);
    auto stored = storedRow(m->messageId());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isRead);
    // A refresh after deleting brings nothing back.
    list.refreshDataSource();
    EXPECT_EQ(list.dataSource().size(), 1u);
}

// A row swiped open closes again on Escape, which then does nothing more: the row and the list
// stay where they are.
TEST_F(ChatListTest, EscapeClosesARevealedDeleteButton) {
    conversationWith(kCustomer, text(kCustomer, kMe, "hi"), 1'500'000'000'000);
    conversationWith("other", text("other", kMe, "x"), 1'400'000'000'000);
    auto below = std::make_shared<ui::ViewController>();
    nav_ = std::make_shared<ui::NavigationController>(below);
    ui::Window::keyWindow().setRootViewController(nav_);
    list_ = std::make_shared<ChatListViewController>();
    nav_->pushViewController(list_, false);
    settle();
    platform::dispatch::drainMainQueue();
    list_->tableView()->layoutIfNeeded();
    auto cell = row(0);
    ASSERT_TRUE(cell);
    const double w = cell->bounds().width();
    ui::simulateDrag(*cell, {w - 70, 30}, {w - 170, 32});
    ASSERT_EQ(cell->cellState(), ui::SwipeCellState::Right);
    QWidget* window = ui::Window::keyWindow().widget();
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(cell->cellState(), ui::SwipeCellState::Center);
    EXPECT_EQ(nav_->topViewController(), list_.get());
    EXPECT_EQ(list_->dataSource().size(), 2u);
    // Nothing open: Escape goes back as anywhere else.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(nav_->topViewController(), below.get());
}

TEST_F(ChatListTest, TappingARowOpensItsChatAndMarksItRead) {
    conversationWith(kCustomer, text(kCustomer, kMe, "hi"), 1'500'000'000'000, 3);
    auto& list = open();
    list.didSelectRowAtIndexPath(*list.tableView(), {0, 0});
    auto* chat = dynamic_cast<ChatViewController*>(nav_->topViewController());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->chatter(), kCustomer);
    EXPECT_TRUE(markedRead(kCustomer));
}

// A chat opened from the list withdraws its desktop notifications, and only its own.
TEST_F(ChatListTest, OpeningAChatWithdrawsItsNotifications) {
    auto& alerts = platform::services::DeviceAlerts::shared();
    twoChatsWithNotificationsAndALead();
    auto& list = open();
    ASSERT_EQ(list.dataSource()[0]->chatter(), kCustomer);
    ASSERT_TRUE(ui::simulateTap(*row(0)));
    settle();
    platform::dispatch::drainMainQueue();
    ASSERT_NE(dynamic_cast<ChatViewController*>(nav_->topViewController()), nullptr);
    EXPECT_EQ(shownNotifications(), (std::vector<std::string>{"other：文字", "有新的客户线索"}));
    alerts.resetForTesting();
}

// A chat deleted from the list (swiped open, its delete button clicked) withdraws its desktop
// notifications, and only its own.
TEST_F(ChatListTest, DeletingAChatWithdrawsItsNotifications) {
    auto& alerts = platform::services::DeviceAlerts::shared();
    twoChatsWithNotificationsAndALead();
    auto& list = open();
    ASSERT_EQ(list.dataSource()[0]->chatter(), kCustomer);
    ASSERT_NO_FATAL_FAILURE(deleteRow(0));
    ASSERT_EQ(list.dataSource().size(), 1u);
    EXPECT_EQ(shownNotifications(), (std::vector<std::string>{"other：文字", "有新的客户线索"}));
    alerts.resetForTesting();
}

// A chat deleted (swiped open, its delete button clicked) while the store is busy (held here, as a
// slice of another chat's clear holds it) leaves the list without the window waiting for the
// store (the store checks fail the test on such a wait). When the store goes on, what
// the row showed is read, and a message from that customer that was not shown when the agent
// clicked stays unread and lists the chat again: one received after the click, or one received
// before it and stored after it.
TEST_F(ChatListTest, DeletingAChatWhileTheStoreIsBusyWaitsForNoStoreAndKeepsWhatCameAfter) {
    for (const bool receivedFirst : {false, true}) {
        SCOPED_TRACE(receivedFirst ? "received before the click" : "received after the click");
        TearDown();
        SetUp();
        conversationWith(kCustomer, text(kCustomer, kMe, "hi"), 1'500'000'000'000, 2);
        conversationWith("other", text("other", kMe, "x"), 1'400'000'000'000, 1);
        auto& list = open();
        ASSERT_EQ(list.dataSource()[0]->chatter(), kCustomer);
        auto store = TLDBManager::sharedInstance();
        std::thread arrival;
        const auto receiving = [&] {
            ASSERT_TRUE(platform::dispatch::testing::startBehind(store->queue(), arrival, [&] {
                receive(incoming(kCustomer, "late-1", "迟到的"));
            }));
        };
        {
            platform::dispatch::testing::QueueHeld busy(store->queue());
            if (receivedFirst) receiving();
            deleteRow(0);
            EXPECT_EQ(list.dataSource().size(), 1u);
            if (!receivedFirst) receiving();
        }
        arrival.join();
        ASSERT_TRUE(runUntil([&] {
            const auto& rows = list.dataSource();
            return rows.size() == 2 && std::any_of(rows.begin(), rows.end(), [](const auto& c) {
                       return c->chatter() == kCustomer &&
                              ChatListViewController::unreadMessageCountByConversation(*c) == 1;
                   });
        }));
        auto stored = allowedOnMain(store)->loadMessagesOfChatter(kCustomer, kMe);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->size(), 4u);
        for (const auto& m : *stored) EXPECT_EQ(m.isRead, m.messageId != "late-1") << m.messageId;
        EXPECT_EQ(manager_->totalUnreadMessagesCount(), 2u);
        EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter(kCustomer, kMe));
    }
}

// A chat opened from a customer's card, nothing said yet, is left (Escape) while that customer's
// first message is in a batch behind another customer's first message, the store busy: the
// window waits for nothing (the store checks fail the test on a wait for the store), and once
// the store goes on both chats are listed, the message unread, their rows stored.
TEST_F(ChatListTest, LeavingAnEmptyChatAsItsFirstMessageIsStoredKeepsTheChatListed) {
    auto& list = open();
    auto chat = ChatViewController::create(kCustomer, false);
    nav_->pushViewController(chat, false);
    settle();
    platform::dispatch::drainMainQueue();
    ASSERT_EQ(nav_->topViewController(), chat.get());
    auto store = TLDBManager::sharedInstance();
    std::thread arrival;
    {
        platform::dispatch::testing::QueueHeld busy(store->queue());
        ASSERT_TRUE(platform::dispatch::testing::startBehind(store->queue(), arrival, [&] {
            manager_->chatQueue().sync([&] {
                manager_->handleReceiveMessage(incoming("fcwtl13800000002", "first-2", "您好"));
                manager_->handleReceiveMessage(incoming(kCustomer, "first-1", "在吗"));
            });
            manager_->chatQueue().sync([] {});
        }));
        QWidget* window = ui::Window::keyWindow().widget();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                        Qt::Key_Escape);
        EXPECT_EQ(nav_->topViewController(), &list);
        // The screen goes with its way out, as the application lets it.
        std::weak_ptr<ChatViewController> left = chat;
        chat.reset();
        EXPECT_TRUE(runUntil([&] { return left.expired(); }));
    }
    arrival.join();
    ASSERT_TRUE(runUntil([&] {
        const auto& rows = list.dataSource();
        return rows.size() == 2 && std::all_of(rows.begin(), rows.end(), [](const auto& c) {
                   return ChatListViewController::unreadMessageCountByConversation(*c) == 1;
               });
    }));
    EXPECT_FALSE(storedRow("first-1")->isRead);
    EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter(kCustomer, kMe));
}

// A message that came while its chat was open is read once the agent leaves the chat (Escape):
// its notification goes with it, another chat's stays.
TEST_F(ChatListTest, LeavingAChatWithdrawsNotificationsThatCameWhileItWasOpen) {
    auto& alerts = platform::services::DeviceAlerts::shared();
    alerts.resetForTesting();
    conversationWith(kCustomer, text(kCustomer, kMe, "hi"), 1'500'000'000'000, 1);
    conversationWith("other", text("other", kMe, "x"), 1'400'000'000'000, 1);
    auto& list = open();
    ASSERT_EQ(list.dataSource()[0]->chatter(), kCustomer);
    ASSERT_TRUE(ui::simulateTap(*row(0)));
    settle();
    platform::dispatch::drainMainQueue();
    ASSERT_NE(dynamic_cast<ChatViewController*>(nav_->topViewController()), nullptr);
    notifyMessagesFrom({kCustomer, "other"});
    QTest::keyClick(ui::Window::keyWindow().widget(), Qt::Key_Escape);
    settle();
    platform::dispatch::drainMainQueue();
    ASSERT_EQ(nav_->topViewController(), &list);
    EXPECT_EQ(shownNotifications(), (std::vector<std::string>{"other：文字"}));
    alerts.resetForTesting();
}

// What a clicked message notification asks for: that customer's chat in front of the list, read.
TEST_F(ChatListTest, OpeningAConversationByItsChatterPutsItsChatInFront) {
    conversationWith(kCustomer, text(kCustomer, kMe, "hi"), 1'500'000'000'000, 3);
    conversationWith("fcwtl13800000002", text("fcwtl13800000002", kMe, "hi"), 1'500'000'001'000, 2);
    auto& list = open();
    auto front = [&] { return dynamic_cast<ChatViewController*>(nav_->topViewController()); };
    list.openConversation(kCustomer, false);
    ASSERT_NE(front(), nullptr);
    auto* first = front();
    EXPECT_EQ(first->chatter(), kCustomer);
    EXPECT_TRUE(markedRead(kCustomer));
    // The same chat again stays as it is; another replaces it above the list.
    list.openConversation(kCustomer, false);
    EXPECT_EQ(front(), first);
    EXPECT_EQ(nav_->viewControllers().size(), 2u);
    list.openConversation("fcwtl13800000002", false);
    ASSERT_NE(front(), nullptr);
    EXPECT_EQ(front()->chatter(), "fcwtl13800000002");
    EXPECT_EQ(nav_->viewControllers().size(), 2u);
    EXPECT_TRUE(markedRead("fcwtl13800000002"));
}

TEST_F(ChatListTest, WhileTheHouseFlagIsOnTheChatOpenedNextSendsTheCard) {
    conversationWith(kCustomer, text(kCustomer, kMe, "hi"), 1'500'000'000'000);
    auto& list = open();
    const Json card = {{"houseId", "1001"}, {"title", "海上世界花园"}, {"houseType", "2"}};
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        ChatListViewController::kHouseMessageSend, nullptr, card);
    EXPECT_EQ(list.houseDic(), card);
    list.setHouseMessageDic(card);
    list.setIsHouseMessage(true);
    list.didSelectRowAtIndexPath(*list.tableView(), {0, 0});
    auto* chat = dynamic_cast<ChatViewController*>(nav_->topViewController());
    ASSERT_NE(chat, nullptr);
    for (int i = 0; i < 5; ++i) {
        settle();
        platform::dispatch::drainMainQueue();
    }
    ASSERT_EQ(chat->messageCount(), 2u);
    auto last = std::get<MessageModelPtr>(chat->dataSource().back());
    EXPECT_TRUE(last->isSender);
    EXPECT_EQ(Json::parse(last->content), card);
    EXPECT_TRUE(last->message->ext().value("isHouse", false));
}

// The chat opens on the click and its page comes from the store's queue afterwards: until the
// page is in, the list stays on view (the next frame cannot show the chat without it), and the
// chat's first paint shows the page with its newest message in sight.
TEST_F(ChatListTest, AClickedChatIsFirstPaintedWithItsPage) {
    manager_->conversationForChatter(kCustomer, false);
    for (int i = 0; i < 30; ++i)
        conversationWith(kCustomer, text(kCustomer, kMe, "第" + std::to_string(i) + "条"),
                         1'500'000'000'000 + i * 1000);
    open();
    PaintWatch watch(*nav_);
    auto cell = row(0);
    ASSERT_TRUE(cell);
    QWidget* window = ui::Window::keyWindow().widget();
    const QPoint at = cell->widget()->mapTo(window, cell->widget()->rect().center());
    QTest::mouseClick(window->childAt(at), Qt::LeftButton, Qt::NoModifier,
                      window->childAt(at)->mapFrom(window, at));
    auto* chat = dynamic_cast<ChatViewController*>(nav_->topViewController());
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->chatter(), kCustomer);
    // No event has run since the click: the page cannot be in yet.
    const bool chatOnView = chat->view()->superview() == nav_->view().get();
    EXPECT_FALSE(chatOnView && chat->messageCount() == 0) << "the chat is on view without its page";
    ASSERT_TRUE(runUntil([&] { return watch.firstChatPaint.has_value(); }));
    EXPECT_EQ(*watch.firstChatPaint, std::size_t(ChatViewController::kPageSize));
    EXPECT_TRUE(watch.newestInSight);
    EXPECT_EQ(list_->view()->superview(), nullptr);
}

// The list stays on view while the chat it opened waits for its page, and a second click on the
// row then (a double-click, or the agent clicking again) opens no second chat: one chat screen
// above the list, which Escape leaves for the list.
TEST_F(ChatListTest, ADoubleClickOnARowOpensOneChat) {
    // Each at a point of the window.
    const std::pair<const char*, std::function<void(QWidget*, QPoint)>> inputs[] = {
        // Through the window system's way in, which makes the second press a double-click.
        {"double-click",
         [](QWidget* window, QPoint at) {
             QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
         }},
        {"two clicks",
         [](QWidget* window, QPoint at) {
             QWidget* target = window->childAt(at);
             QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->mapFrom(window, at));
             QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->mapFrom(window, at));
         }},
    };
    for (int i = 0; i < 30; ++i)
        conversationWith(kCustomer, text(kCustomer, kMe, "第" + std::to_string(i) + "条"),
                         1'500'000'000'000 + i * 1000);
    for (const auto& [how, input] : inputs) {
        SCOPED_TRACE(how);
        open();
        auto cell = row(0);
        ASSERT_TRUE(cell);
        QWidget* window = ui::Window::keyWindow().widget();
        input(window, cell->widget()->mapTo(window, cell->widget()->rect().center()));
        auto* chat = dynamic_cast<ChatViewController*>(nav_->topViewController());
        ASSERT_NE(chat, nullptr);
        ASSERT_TRUE(runUntil([&] { return list_->view()->superview() == nullptr; }))
            << "the chat never came on view";
        EXPECT_EQ(nav_->viewControllers().size(), 2u);
        EXPECT_EQ(chat->messageCount(), std::size_t(ChatViewController::kPageSize));
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(runUntil([&] { return nav_->topViewController() == list_.get(); }));
    }
}

// An empty list says so in a lasting line of its own (never the leads screen's text).
TEST_F(ChatListTest, AnEmptyListSaysSoAndAListWithRowsDoesNot) {
    EXPECT_TRUE(open().tableView()->isShowingEmptyText());
    conversationWith(kCustomer, text(kCustomer, kMe, "您好"), 1'500'000'000'000);
    auto& list = open();
    ASSERT_EQ(list.tableView()->numberOfRowsInSection(0), 1);
    EXPECT_FALSE(list.tableView()->isShowingEmptyText());
}

}  // namespace
}  // namespace chattest

// Clearing a long chat on the real chat screen, driven by the agent's clicks and keys: the store
// removes the messages in slices, and the test holds the removal between two slices for as long
// as it needs, so that what the agent does meanwhile is seen against a removal under way.
#include <QTest>
#include <SQLiteCpp/SQLiteCpp.h>
#include <QWidget>
#include <atomic>
#include <future>
#include <thread>

#include "agent/chat/ChatTestSupport.h"
#include "agent/chat/ChatViewController.h"
#include "im/store/HeldRemoval.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/NavigationController.h"

namespace chattest {
namespace {

namespace ui = platform::ui;

class ChatClearingTest : public ChatScreenTest {
  protected:
    void TearDown() override {
        TLDBManager::setClearSliceObserverForTesting(nullptr);
        nav_.reset();
        root_.reset();
        ChatScreenTest::TearDown();
    }
    static int64_t rowsInFile(const std::string& chatter) {
        auto store = TLDBManager::sharedInstance();
        int64_t n = 0;
        allowedOnMain(store)->run([&] {
            SQLite::Statement s(store->database(),
                                "SELECT count(*) FROM TLMessage WHERE \"from\" = ?1 OR \"to\" = ?1");
            s.bind(1, chatter);
            s.executeStep();
            n = s.getColumn(0).getInt64();
        });
        return n;
    }
    // Clicks the button of the open alert that has this title.
    static void clickAlertButton(const std::string& title) {
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        ui::Button* found = chattest::alertButton(*alerts[0], title);
        ASSERT_NE(found, nullptr);
        QTest::mouseClick(found->widget(), Qt::LeftButton);
    }
    // `n` read messages of the customer's, a second apart, the newest at 1,500,000,400 s.
    void storeHistory(int n) {
        TLMessageList list;
        for (int i = 0; i < n; ++i) {
            auto m = text(kCustomer, kMe, "m" + std::to_string(i));
            m->setTimestamp(1'500'000'000'000 + i * 1000);
            m->setMessageId("id-" + std::to_string(i));
            m->setIsRead(true);
            list.push_back(m);
        }
        manager_->conversationForChatter(kCustomer, false);
        storeMessages(list);
    }
    // The chat screen over an empty root, with its first page in.
    std::shared_ptr<ChatViewController> openChat() {
        root_ = std::make_shared<ui::ViewController>();
        nav_ = std::make_shared<ui::NavigationController>(root_);
        ui::Window::keyWindow().setRootViewController(nav_);
        auto screen = ChatViewController::create(kCustomer, false);
        nav_->pushViewController(screen, false);
        EXPECT_TRUE(runMainUntil([&] { return screen->messageCount() == 20; }));
        return screen;
    }
    // Logged in, the long chat open and its clear confirmed, held by `removal` after its first
    // slice, the screen emptied.
    std::shared_ptr<ChatViewController> openAndClear(const HeldRemoval& removal) {
        login();
        storeHistory(400);
        auto screen = openChat();
        screen->removeAllMessages();
        clickAlertButton(ChatViewController::kClearAlertConfirm);
        EXPECT_TRUE(runMainUntil([&] { return removal.isHeld() && screen->dataSource().empty(); }));
        return screen;
    }
    std::vector<std::string> shownIds(const ChatViewController& screen) const {
        std::vector<std::string> ids;
        for (const auto& row : screen.dataSource())
            if (auto* m = std::get_if<MessageModelPtr>(&row)) ids.push_back((*m)->messageId);
        return ids;
    }
    static std::vector<int> timeRowPositions(const ChatViewController& screen) {
        std::vector<int> at;
        for (size_t i = 0; i < screen.dataSource().size(); ++i)
            if (std::holds_alternative<std::string>(screen.dataSource()[i])) at.push_back(int(i));
        return at;
    }
    // The agent clears a long chat and, while the removal is under way and the store is in the
    // middle of a long slice (held), leaves the chat with `leave`, which must return at once. A customer's message
    // that comes after the agent left waits behind the chat's read mark and stays unread, its
    // conversation listed with it.
    void leaveDuringASliceOfAClear(const std::function<void(ChatViewController&)>& leave) {
        HeldRemoval removal;
        auto screen = openAndClear(removal);
        ASSERT_TRUE(removal.isHeld());
        auto store = TLDBManager::sharedInstance();
        std::thread arrival;
        {
            platform::dispatch::testing::QueueHeld slice(store->queue());
            leave(*screen);
            EXPECT_EQ(nav_->topViewController(), root_.get());
            // The screen goes with its way out, as the application lets it.
            std::weak_ptr<ChatViewController> left = screen;
            screen.reset();
            EXPECT_TRUE(runMainUntil([&] { return left.expired(); }));
            // The message waits behind the mark.
            EXPECT_TRUE(platform::dispatch::testing::startBehind(
                store->queue(), arrival,
                [&] { receive(incoming(kCustomer, "after-1", "走后到的")); }));
        }
        arrival.join();
        removal.release();
        ASSERT_TRUE(runMainUntil([&] { return rowsInFile(kCustomer) == 1; }));
        auto row = storedRow("after-1");
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->isRead);
        EXPECT_TRUE(runMainUntil([&] {
            auto c = manager_->conversationForChatter(kCustomer);
            return c && c->unreadMessagesCount() == 1 && c->latestMessage() &&
                   c->latestMessage()->messageId() == "after-1";
        }));
        EXPECT_EQ(manager_->totalUnreadMessagesCount(), 1u);
    }

    std::shared_ptr<ui::ViewController> root_;
    std::shared_ptr<ui::NavigationController> nav_;

    static bool runMainUntil(const std::function<bool()>& done) {
        return platform::dispatch::runMainQueueUntil(
            [&] {
                QCoreApplication::processEvents();
                return done();
            });
    }
};

// The agent confirms the clear of a long chat and presses Escape at once, while the removal is
// held between two slices: the screen empties and is left without the main thread waiting for
// the removal, the chat opened again shows nothing of what was cleared, and once the removal
// goes on every row is gone. (The store checks fail the test on a main-thread wait for the
// store.)
TEST_F(ChatClearingTest, EscapeRightAfterTheConfirmedClearLeavesAtOnceAndNothingHalfRemovedShows) {
    TLMessageList list;
    for (int i = 0; i < 400; ++i) {
        auto m = text(kCustomer, kMe, "m" + std::to_string(i));
        m->setTimestamp(1'500'000'000'000 + i * 1000);
        m->setMessageId("id-" + std::to_string(i));
        m->setIsRead(i < 390);
        list.push_back(m);
    }
    manager_->conversationForChatter(kCustomer, false);
    storeMessages(list);

    HeldRemoval removal;

    auto root = std::make_shared<ui::ViewController>();
    auto nav = std::make_shared<ui::NavigationController>(root);
    ui::Window::keyWindow().setRootViewController(nav);
    auto screen = ChatViewController::create(kCustomer, false);
    nav->pushViewController(screen, false);
    ASSERT_TRUE(runMainUntil([&] { return screen->messageCount() == 20; }));

    screen->removeAllMessages();
    clickAlertButton(ChatViewController::kClearAlertConfirm);
    ASSERT_TRUE(runMainUntil([&] { return removal.isHeld(); }));
    QWidget* window = ui::Window::keyWindow().widget();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                    Qt::Key_Escape);
    EXPECT_EQ(nav->topViewController(), root.get());
    EXPECT_GT(rowsInFile(kCustomer), 200);  // the removal is still under way

    // Meanwhile: the list and the chat opened again show nothing of what was cleared.
    EXPECT_EQ(manager_->conversationForChatter(kCustomer, false)->latestMessage(), nullptr);
    EXPECT_EQ(manager_->conversationForChatter(kCustomer, false)->unreadMessagesCount(), 0u);
    auto again = ChatViewController::create(kCustomer, false);
    nav->pushViewController(again, false);
    ASSERT_TRUE(runMainUntil([&] { return !again->isLoadingOlder(); }));
    EXPECT_EQ(again->messageCount(), 0u);
    // The screen left starts its rows afresh on its row queue, in its own time.
    EXPECT_TRUE(runMainUntil([&] { return screen->dataSource().empty(); }));

    removal.release();
    ASSERT_TRUE(runMainUntil([&] { return rowsInFile(kCustomer) == 0; }));
}

// Held between two slices of a clear, the store answers the screen's reads: a customer's message
// that arrives meanwhile shows in the open chat at once, opening with its time, and is read; and
// while the store is busy with other work, a message shown in the open chat keeps the main thread
// from waiting for it (the store checks fail the test on such a wait).
TEST_F(ChatClearingTest, AMessageArrivingDuringAClearShowsAtOnceAndNeverHoldsTheMainThread) {
    HeldRemoval removal;
    auto screen = openAndClear(removal);
    ASSERT_TRUE(removal.isHeld());

    receive(incoming(kCustomer, "live-1", "清空时到的"));
    ASSERT_TRUE(runMainUntil([&] { return shownIds(*screen) == std::vector<std::string>{"live-1"}; }));
    EXPECT_EQ(timeRowPositions(*screen), std::vector<int>{0});
    EXPECT_GT(rowsInFile(kCustomer), 200);  // the removal is still under way
    ASSERT_TRUE(runMainUntil([&] {
        auto row = ownStore()->loadMessage("live-1", kMe);
        return row && row->isRead;
    }));

    // Other store work under way (one long slice of it): a message shown meanwhile.
    auto late = text(kCustomer, kMe, "忙时到的");
    late->setMessageId("live-2");
    late->setTimestamp(2000);
    allowedOnMain(manager_->conversationForChatter(kCustomer, false)->internal())->addMessage(late);
    {
        platform::dispatch::testing::QueueHeld store(TLDBManager::sharedInstance()->queue());
        screen->didReceiveMessage(late);
    }
    ASSERT_TRUE(runMainUntil([&] { return screen->messageCount() == 2; }));
    EXPECT_EQ(shownIds(*screen), (std::vector<std::string>{"live-1", "live-2"}));

    removal.release();
    ASSERT_TRUE(runMainUntil([&] { return rowsInFile(kCustomer) == 2; }));
    EXPECT_EQ(shownIds(*screen), (std::vector<std::string>{"live-1", "live-2"}));
}

// The first message after a clear opens with its time row, whichever runs first: the clear's
// fresh start of the rows or the building of that message's rows. Here the message comes to the
// screen right after the clear is confirmed, and the main thread runs nothing of the screen's
// until the removal is over.
TEST_F(ChatClearingTest, TheFirstMessageAfterAClearOpensWithItsTime) {
    storeHistory(400);
    auto screen = openChat();
    screen->removeAllMessages();
    clickAlertButton(ChatViewController::kClearAlertConfirm);
    // Within a minute of the last message shown, which had the last time row.
    auto next = text(kCustomer, kMe, "下一条");
    next->setMessageId("next-1");
    next->setTimestamp(1'500'000'000'000 + 410'000);
    while (rowsInFile(kCustomer) != 0) std::this_thread::yield();
    allowedOnMain(manager_->conversationForChatter(kCustomer, false)->internal())->addMessage(next);
    screen->didReceiveMessage(next);
    ASSERT_TRUE(runMainUntil([&] { return shownIds(*screen) == std::vector<std::string>{"next-1"}; }));
    EXPECT_EQ(timeRowPositions(*screen), std::vector<int>{0});
}

// Escape: the chat stays listed, emptied, and gets the message.
TEST_F(ChatClearingTest, EscapeDuringASliceOfAClearWaitsForNoStoreAndWhatComesAfterStaysUnread) {
    leaveDuringASliceOfAClear([](ChatViewController&) {
        QWidget* window = ui::Window::keyWindow().widget();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                        Qt::Key_Escape);
    });
}

// The screen's back, which also lets go of the conversation left empty: the message lists the
// chatter anew.
TEST_F(ChatClearingTest, BackDuringASliceOfAClearWaitsForNoStoreAndWhatComesAfterStaysUnread) {
    leaveDuringASliceOfAClear([](ChatViewController& screen) { screen.back(); });
}

}  // namespace
}  // namespace chattest

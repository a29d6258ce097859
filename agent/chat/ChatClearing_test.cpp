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
        ChatScreenTest::TearDown();
    }
    static int64_t rowsInFile(const std::string& chatter) {
        auto store = TLDBManager::sharedInstance();
        int64_t n = 0;
        store->run([&] {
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
    static bool runMainUntil(const std::function<bool()>& done) {
        return platform::dispatch::runMainQueueUntil(
            [&] {
                QCoreApplication::processEvents();
                return done();
            },
            std::chrono::seconds(20));
    }
};

// The agent confirms the clear of a long chat and presses Escape at once, while the removal is
// held between two slices: the screen empties and is left without the main thread waiting for
// the removal, the chat opened again shows nothing of what was cleared, and once the removal
// goes on every row is gone. (If the main thread waited for the store, a watchdog frees the
// removal after 10 s and the test fails instead of hanging.)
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
    manager_->saveMessages(list);

    std::promise<void> held, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> slices{0};
    std::atomic<bool> released{false};
    TLDBManager::setClearSliceObserverForTesting([&, releaseFuture] {
        if (++slices != 1) return;
        held.set_value();
        releaseFuture.wait();
    });
    std::atomic<bool> left{false}, mainBlocked{false};
    auto freeRemoval = [&] {
        if (!released.exchange(true)) release.set_value();
    };

    auto root = std::make_shared<ui::ViewController>();
    auto nav = std::make_shared<ui::NavigationController>(root);
    ui::Window::keyWindow().setRootViewController(nav);
    auto screen = ChatViewController::create(kCustomer, false);
    nav->pushViewController(screen, false);
    ASSERT_TRUE(runMainUntil([&] { return screen->messageCount() == 20; }));

    screen->removeAllMessages();
    clickAlertButton(ChatViewController::kClearAlertConfirm);
    auto heldFuture = held.get_future();
    ASSERT_TRUE(runMainUntil([&] {
        return heldFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !left.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (left.load()) return;
        mainBlocked = true;
        freeRemoval();
    });
    QWidget* window = ui::Window::keyWindow().widget();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                    Qt::Key_Escape);
    left = true;
    watchdog.join();
    EXPECT_FALSE(mainBlocked.load());
    EXPECT_EQ(nav->topViewController(), root.get());
    EXPECT_GT(rowsInFile(kCustomer), 200);  // the removal is still under way

    // Meanwhile: the list and the chat opened again show nothing of what was cleared.
    EXPECT_EQ(manager_->conversationForChatter(kCustomer, false)->latestMessage(), nullptr);
    EXPECT_EQ(manager_->conversationForChatter(kCustomer, false)->unreadMessagesCount(), 0u);
    auto again = ChatViewController::create(kCustomer, false);
    nav->pushViewController(again, false);
    ASSERT_TRUE(runMainUntil([&] { return !again->isLoadingOlder(); }));
    EXPECT_EQ(again->messageCount(), 0u);
    EXPECT_TRUE(screen->dataSource().empty());

    freeRemoval();
    ASSERT_TRUE(runMainUntil([&] { return rowsInFile(kCustomer) == 0; }));
}

}  // namespace
}  // namespace chattest

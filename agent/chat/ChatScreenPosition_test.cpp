// Where the chat screen stands after the agent's gestures, driven by the pointer, the wheel, the
// keyboard and the window's size: older history pulled in above keeps the row the agent was
// reading in view, the gestures that fall short of a pull load nothing and leave the list where it
// was, the page keys move it, and a history read to its end stays there when the window shrinks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTextEdit>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

#include "agent/chat/ChatTestSupport.h"
#include "agent/chat/ChatViewController.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PullToRefreshView.h"
#include "platform/ui/Window.h"

namespace chattest {
namespace {

namespace ui = platform::ui;

class ChatScreenPosition : public ChatScreenTest {
  protected:
    void SetUp() override {
        ChatScreenTest::SetUp();
        // 30 messages ten seconds apart: one time row above the first, a page of 20 on opening.
        TLMessageList list;
        for (int i = 0; i < 30; ++i) {
            auto m = text(kCustomer, kMe, "消息 " + std::to_string(i));
            m->setTimestamp(1'500'000'000'000 + i * 10'000);
            m->setMessageId("pos-" + std::to_string(i));
            m->setIsRead(true);
            list.push_back(m);
        }
        storeMessages(list);
        reopen();
    }
    // The chat opened afresh, on its first page at the bottom.
    void reopen() {
        screen_ = ChatViewController::create(kCustomer, false);
        nav_ = std::make_shared<ui::NavigationController>(screen_);
        ui::Window::keyWindow().setRootViewController(nav_);
        settleMain();
        ASSERT_EQ(screen_->messageCount(), 20u);
    }
    void TearDown() override {
        nav_.reset();
        screen_.reset();
        ChatScreenTest::TearDown();
    }
    void settleMain() {
        for (int i = 0; i < 5; ++i) {
            settle();
            platform::dispatch::drainMainQueue();
        }
    }
    ui::TableView& table() { return *screen_->tableView(); }
    double top() { return -table().contentInset().top; }
    // The row of message `id`, and how far its top edge stands below the table's visible top.
    int rowOf(const std::string& id) {
        const auto& rows = screen_->dataSource();
        for (size_t i = 0; i < rows.size(); ++i)
            if (auto* m = std::get_if<MessageModelPtr>(&rows[i]); m && (*m)->messageId == id)
                return int(i);
        return -1;
    }
    double shownAt(int row) {
        return table().rectForRowAtIndexPath({0, row}).y() - table().contentOffset().y;
    }
    // Turns the wheel up over the history until its top shows, and lets the list come to rest.
    void wheelToTop() {
        for (int i = 0; i < 200 && table().contentOffset().y > top(); ++i)
            ui::simulateWheel(table(), -1);
        advance(std::chrono::seconds(1));
        settleMain();
        ASSERT_EQ(table().contentOffset().y, top());
    }
    // Pulls the list down with the pointer moving `distance` points (past the top the content
    // follows at half speed), and lets it go.
    void pull(double distance) {
        const double x = table().frame().width() / 2;
        ui::simulateDrag(table(), {x, 80}, {x, 80 + distance}, 10);
        settleMain();
    }

    std::shared_ptr<ChatViewController> screen_;
    std::shared_ptr<ui::NavigationController> nav_;
};

// By a pull or by the wheel turned on past the top, alike.
TEST_F(ChatScreenPosition, OlderHistoryComesInAboveAndTheRowBeingReadStaysInView) {
    const std::vector<std::pair<const char*, std::function<void()>>> gestures = {
        {"wheel", [&] {
             ui::simulateWheel(table(), -3);  // against the top
             settleMain();
         }},
        {"pull", [&] { pull(2 * ui::PullToRefreshView::kTriggerDistance + 40); }},
    };
    for (const auto& [name, gesture] : gestures) {
        SCOPED_TRACE(name);
        reopen();
        wheelToTop();
        const int readRow = rowOf("pos-10");
        ASSERT_EQ(readRow, 1);  // under the time row
        const double visibleTop = shownAt(0);
        const double readAt = shownAt(readRow);

        gesture();
        ASSERT_EQ(screen_->messageCount(), 30u);
        EXPECT_FALSE(screen_->slimeView()->isRefreshing());
        // The older messages (with their time rows) stand above the row being read; the last of
        // them is at the top of the list, so the row being read has moved down by that row alone.
        const int nowAt = rowOf("pos-10");
        const int added = nowAt - readRow;
        ASSERT_GE(added, 10);
        EXPECT_EQ(shownAt(added - 1), visibleTop);
        EXPECT_EQ(shownAt(nowAt), readAt + table().rectForRowAtIndexPath({0, added - 1}).height());

        // With the whole history in, the same gesture at the top brings nothing and the list
        // stays at its top.
        wheelToTop();
        const double oldestAt = shownAt(rowOf("pos-0"));
        gesture();
        advance(std::chrono::seconds(1));
        settleMain();
        EXPECT_EQ(screen_->messageCount(), 30u);
        EXPECT_EQ(table().contentOffset().y, top());
        EXPECT_EQ(shownAt(rowOf("pos-0")), oldestAt);
    }
}

// A pull that stops short of the trigger springs back to the top and loads nothing; so does a
// turn of the wheel that does not reach the top.
TEST_F(ChatScreenPosition, ShortPullsLoadNothingAndLeaveTheListInPlace) {
    const double bottom = table().contentOffset().y;
    ASSERT_GT(bottom, top());
    ui::simulateWheel(table(), -2);
    settleMain();
    const double partWay = table().contentOffset().y;
    EXPECT_LT(partWay, bottom);
    EXPECT_GT(partWay, top());
    EXPECT_EQ(screen_->messageCount(), 20u);

    wheelToTop();
    const double firstAt = shownAt(rowOf("pos-10"));
    pull(ui::PullToRefreshView::kTriggerDistance);
    advance(std::chrono::seconds(1));
    settleMain();
    EXPECT_EQ(screen_->messageCount(), 20u);
    EXPECT_FALSE(screen_->slimeView()->isRefreshing());
    EXPECT_EQ(table().contentOffset().y, top());
    EXPECT_EQ(shownAt(rowOf("pos-10")), firstAt);
}

// Page Up and Page Down move the history while the input line has the keyboard; after a click
// on the messages, Home and End do too (before it, they stay the input line's own).
TEST_F(ChatScreenPosition, PageKeysMoveTheHistoryHomeAndEndAfterAClickOnIt) {
    QWidget* window = ui::Window::keyWindow().widget();
    window->activateWindow();
    QApplication::processEvents();
    QTextEdit* edit = screen_->chatToolBar()->inputTextView()->textEdit();
    edit->setFocus();
    ASSERT_EQ(window->focusWidget(), edit);
    const double bottom = table().contentOffset().y;
    ASSERT_GT(bottom, top());
    auto key = [&](Qt::Key k) {
        QTest::keyClick(window->focusWidget(), k);
        return table().contentOffset().y;
    };
    EXPECT_LT(key(Qt::Key_PageUp), bottom);
    EXPECT_EQ(key(Qt::Key_PageDown), bottom);
    QTest::keyClicks(edit, "ab");
    EXPECT_EQ(key(Qt::Key_Home), bottom);
    EXPECT_EQ(edit->textCursor().position(), 0);  // in the input line

    // A click as the window system delivers it (focus moves only with such a click).
    QTest::mouseClick(table().widget(), Qt::LeftButton, {},
                      QPoint(int(table().frame().width() / 2), int(table().frame().height() / 2)));
    EXPECT_NE(window->focusWidget(), edit);
    EXPECT_EQ(key(Qt::Key_Home), top());
    EXPECT_EQ(key(Qt::Key_End), bottom);
    EXPECT_LT(key(Qt::Key_PageUp), bottom);
    EXPECT_EQ(key(Qt::Key_PageDown), bottom);
    EXPECT_EQ(screen_->chatToolBar()->inputTextView()->text(), "ab");
}

// Read to its end, the history keeps its newest message in view as the window shrinks and grows;
// read part way, it keeps its place.
TEST_F(ChatScreenPosition, AHistoryReadToItsEndStaysAtItsEndWhenTheWindowShrinks) {
    QWidget* window = ui::Window::keyWindow().widget();
    const QSize size = window->size();
    auto resize = [&](int height) {
        window->resize(size.width(), height);
        settleMain();
        screen_->view()->layoutIfNeeded();
    };
    const auto atEnd = [&] { return table().maximumContentOffset().y; };
    ASSERT_EQ(table().contentOffset().y, atEnd());
    for (int height : {size.height() - 150, size.height() - 60, size.height() - 200}) {
        resize(height);
        EXPECT_EQ(table().contentOffset().y, atEnd()) << height;
    }
    ui::simulateWheel(table(), -2);
    settleMain();
    const double partWay = table().contentOffset().y;
    ASSERT_LT(partWay, atEnd());
    resize(size.height() - 250);
    EXPECT_EQ(table().contentOffset().y, partWay);
    resize(size.height());
}

}  // namespace
}  // namespace chattest

/*
 * Drives the feedback screen as a user would, with mouse clicks, key presses and input method
 * text, against a local server. Each test opens the conversation from its row in the settings,
 * then waits with runUntil until the screen's loading or sending flag drops before it looks at
 * messages, rows and hints. One test follows a successful exchange and reads it back on a new
 * screen; the other stops the server to see a send fail.
 */
#include "agent/shell/FeedbackViewController.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QtTest/QTest>

#include "agent/shell/SettingViewController.h"
#include "agent/shell/testsupport/ShellTestSupport.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/NavigationController.h"

namespace {

using platform::services::FeedbackClient;
using platform::ui::IndexPath;

// A press and release at the middle of `view`, as the mouse gives them.
void click(platform::ui::View& view) {
    QTest::mouseClick(view.widget(), Qt::LeftButton, Qt::NoModifier,
                      view.widget()->rect().center());
}

// The platform's text field wraps a Qt line editor; key and input method events have to go to that
// inner widget.
QLineEdit* editor(platform::ui::TextField& field) {
    return field.widget()->findChild<QLineEdit*>();
}

// Chinese text arrives from the input method as one committed string.
void typeChinese(platform::ui::TextField& field, const char* text) {
    QInputMethodEvent event;
    event.setCommitString(QString::fromUtf8(text));
    QCoreApplication::sendEvent(editor(field), &event);
}

// The feedback conversation of the settings, against the devserver's feedback service.
class Feedback : public shelltest::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        startServer();
        auto& defaults = platform::foundation::UserDefaults::standard();
        // The screen reads this as the conversation's owner, so it must be stored before a
        // conversation is opened.
        defaults.set("workerNo", "100231");
        settings = std::make_shared<SettingViewController>();
        settings->setTitle("设置");
        nav = std::make_shared<platform::ui::NavigationController>(settings);
        platform::ui::Window::keyWindow().setRootViewController(nav);
        // Asking for the view loads the screen, and the layout creates the table's rows; without
        // both, open would find no row to click.
        settings->view();
        settings->settingTableView()->layoutIfNeeded();
    }
    // Opens the conversation with a click on its row of the settings.
    std::shared_ptr<FeedbackViewController> open() {
        // Section 2, row 0 of the settings.
        auto row = settings->settingTableView()->cellForRowAtIndexPath(IndexPath{2, 0});
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded and null is returned.
        EXPECT_TRUE(row);
        if (!row) return nullptr;
        click(*row);
        // Runs what the click left on the main queue before the top of the navigation stack is
        // read.
        platform::dispatch::drainMainQueue();
        auto screen = std::dynamic_pointer_cast<FeedbackViewController>(
            nav->viewControllers().back());
        EXPECT_TRUE(screen);
        return screen;
    }
    // Reduces each message to sender and text, so that whole conversations can be compared in one
    // expectation.
    static std::vector<std::pair<bool, std::string>> conversation(
        const FeedbackViewController& screen) {
        std::vector<std::pair<bool, std::string>> out;
        for (const auto& m : screen.messages()) out.emplace_back(m.fromUser, m.content);
        return out;
    }
    std::shared_ptr<SettingViewController> settings;
    std::shared_ptr<platform::ui::NavigationController> nav;
};

TEST_F(Feedback, TheAgentWritesSendsAndReadsTheServicesAnswers) {
    auto screen = open();
    ASSERT_TRUE(screen);
    EXPECT_EQ(FeedbackClient::sharedInstance().appkey(), "b3513d95b9a5598f8050207e");
    // A fresh conversation shows the greeting alone.
    ASSERT_TRUE(runUntil([&] { return !screen->isLoading(); }));
    EXPECT_EQ(screen->table()->numberOfRowsInSection(0), 1);

    // Typed and sent with the button; the answer follows the message.
    typeChinese(*screen->field(), "客户列表翻页太慢");
    click(*screen->sendButton());
    // The answer can only arrive once the event loop runs again, so the flag is still set right
    // after the click.
    EXPECT_TRUE(screen->isSending());
    ASSERT_TRUE(runUntil([&] { return !screen->isSending(); }));
    // One send brings two entries in a single callback: the agent's message and the service's
    // answer.
    ASSERT_EQ(screen->messages().size(), 2u);
    EXPECT_EQ(conversation(*screen)[0], (std::pair<bool, std::string>{true, "客户列表翻页太慢"}));
    EXPECT_FALSE(screen->messages()[1].fromUser);
    const std::string answer = screen->messages()[1].content;
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(screen->field()->text(), "");
    // The greeting and the two messages.
    EXPECT_EQ(screen->table()->numberOfRowsInSection(0), 3);

    // White space alone is not sent.
    QTest::keyClicks(editor(*screen->field()), "   ");
    click(*screen->sendButton());
    EXPECT_FALSE(screen->isSending());
    // Exactly one hint also shows that the load and the send before it raised none.
    EXPECT_EQ(shelltest::hints(*screen->view()),
              std::vector<std::string>{FeedbackViewController::kEmptyText});

    // Back and in again: the conversation is read from the service.
    nav->popViewController(false);
    screen = open();
    ASSERT_TRUE(runUntil([&] { return !screen->isLoading(); }));
    EXPECT_EQ(conversation(*screen),
              (std::vector<std::pair<bool, std::string>>{{true, "客户列表翻页太慢"},
                                                         {false, answer}}));
}

TEST_F(Feedback, AFailedSendKeepsTheTextAndSaysWhy) {
    auto screen = open();
    ASSERT_TRUE(screen);
    ASSERT_TRUE(runUntil([&] { return !screen->isLoading(); }));
    // Stopped only after the load has ended, so that the send alone fails. A failed load would
    // show a hint of its own and break the count of one below.
    server_->stop();
    QTest::keyClicks(editor(*screen->field()), "hello");
    click(*screen->sendButton());
    ASSERT_TRUE(runUntil([&] { return !screen->isSending(); }));
    // A message that failed is not shown as if it had been sent.
    EXPECT_TRUE(screen->messages().empty());
    EXPECT_EQ(screen->field()->text(), "hello");
    EXPECT_TRUE(screen->sendButton()->isEnabled());
    const auto shown = shelltest::hints(*screen->view());
    ASSERT_EQ(shown.size(), 1u);
    // The hint is the screen's prefix followed by the client's own error text.
    EXPECT_EQ(shown[0], std::string(FeedbackViewController::kSendFailed) + "网络连接失败，请稍后重试");
}

}  // namespace

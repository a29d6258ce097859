// The placeholder text view: the placeholder in its colour while empty and not edited, typed text
// in the text colour once editing begins, and the placeholder back when editing ends empty.
#include "agent/chat/TLTextView.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace {

namespace ui = platform::ui;

TEST(TLTextViewTest, PlaceholderGivesWayToTypingAndComesBackWhenLeftEmpty) {
    ui::Application::ensure();
    ui::Window::keyWindow().makeKeyAndVisible();
    ui::Window::keyWindow().widget()->activateWindow();
    QCoreApplication::processEvents();
    auto view = std::make_shared<TLTextView>(ui::Rect(10, 10, 200, 60));
    ui::Window::keyWindow().addSubview(view);
    view->setPlaceholder("请输入备注");
    QTextEdit* edit = view->textEdit();
    EXPECT_TRUE(view->isShowingPlaceholder());
    EXPECT_EQ(edit->toPlainText().toStdString(), "请输入备注");
    EXPECT_EQ(view->textColor(), ui::Color::lightGray());
    EXPECT_EQ(view->text(), "");

    view->becomeFirstResponder();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->isShowingPlaceholder());
    EXPECT_EQ(edit->toPlainText().toStdString(), "");
    EXPECT_EQ(view->textColor(), ui::Color::black());
    QTest::keyClicks(edit, "abc");
    EXPECT_EQ(view->text(), "abc");
    view->resignFirstResponder();
    QCoreApplication::processEvents();
    EXPECT_EQ(view->text(), "abc");  // typed text stays when editing ends

    view->setText("");
    EXPECT_TRUE(view->isShowingPlaceholder());
    EXPECT_EQ(view->text(), "");
    view->removeFromSuperview();
}

}  // namespace

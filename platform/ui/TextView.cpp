/*
 * Wraps a plain-text QTextEdit in a view that asks its delegate before typed text goes in.
 * Printable keys and the return key become insertText calls, which check editable_, then the
 * delegate, then edit the document; the editor's textChanged signal then runs textDidChange and,
 * unless setText is the cause, tells the delegate. Font, colour and alignment are kept in fields
 * and pushed to the editor together by applyStyle. sizeThatFits measures a separate document with
 * the same font, options and text, so asking for a height leaves the one on screen alone.
 */
#include "platform/ui/TextView.h"

#include <QAbstractTextDocumentLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <cmath>

#include "platform/ui/QtBridge.h"

namespace platform::ui {

// The editor reports focus, typed text and the return key to its view.
class TextView::Edit : public QTextEdit {
  public:
    Edit(TextView* owner, QWidget* parent) : QTextEdit(parent), owner_(owner) {
        setAcceptRichText(false);
        setFrameStyle(QFrame::NoFrame);
        // Drawn over the view's own background (a palette: see TextField's editor).
        QPalette pal = palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        setPalette(pal);
        viewport()->setAutoFillBackground(false);
        document()->setDocumentMargin(0);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QObject::connect(this, &QTextEdit::textChanged, [this] {
            if (owner_ == nullptr) return;
            owner_->textDidChange();
            if (!owner_->settingText_ && owner_->delegate_)
                owner_->delegate_->textViewDidChange(*owner_);
        });
    }
    // The editor is deleted by View's destructor, after the TextView part is gone; with a null
    // owner its late signals and focus events reach nobody.
    void detach() { owner_ = nullptr; }

  protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (owner_ == nullptr) return QTextEdit::keyPressEvent(e);
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            owner_->insertText("\n");
            return;
        }
        QString typed = e->text();
        // Backspace carries a control character and the arrow keys carry no text, so both fall
        // through to QTextEdit's own handling.
        bool printable = !typed.isEmpty() && typed.at(0).isPrint();
        if (printable) {
            owner_->insertText(typed.toStdString());
            return;
        }
        QTextEdit::keyPressEvent(e);
    }
    void focusInEvent(QFocusEvent* e) override {
        if (owner_ && owner_->delegate_ && !owner_->delegate_->textViewShouldBeginEditing(*owner_)) {
            clearFocus();
            return;
        }
        QTextEdit::focusInEvent(e);
        if (owner_ && owner_->delegate_) owner_->delegate_->textViewDidBeginEditing(*owner_);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QTextEdit::focusOutEvent(e);
        if (owner_ && owner_->delegate_) owner_->delegate_->textViewDidEndEditing(*owner_);
    }

  private:
    TextView* owner_;
};

TextView::TextView(const Rect& frame) : View(frame), edit_(new Edit(this, widget())) {
    applyStyle();
    edit_->show();
    layoutSubviews();
}

TextView::~TextView() {
    edit_->detach();
}

QTextEdit* TextView::textEdit() const {
    return edit_;
}

std::string TextView::text() const {
    return fromQString(edit_->toPlainText());
}

void TextView::setText(const std::string& text) {
    // setPlainText emits textChanged before it returns, so the flag must be up around it:
    // textDidChange still runs, but the delegate is not told. The cursor goes to the end so that
    // the next insertText appends.
    settingText_ = true;
    edit_->setPlainText(toQString(text));
    edit_->moveCursor(QTextCursor::End);
    settingText_ = false;
}

void TextView::setFont(Font font) {
    font_ = std::move(font);
    applyStyle();
}
void TextView::setTextColor(const Color& c) {
    textColor_ = c;
    applyStyle();
}
void TextView::setTextAlignment(TextAlignment a) {
    alignment_ = a;
    applyStyle();
}
void TextView::setScrollEnabled(bool enabled) {
    scrollEnabled_ = enabled;
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}
void TextView::setEditable(bool editable) {
    editable_ = editable;
    edit_->setReadOnly(!editable);
}
void TextView::setTextContainerInset(EdgeInsets inset) {
    inset_ = inset;
    setNeedsLayout();
}

void TextView::applyStyle() {
    edit_->setFont(toQFont(font_));
    edit_->document()->setDefaultFont(toQFont(font_));
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::Text, toQColor(textColor_));
    edit_->setPalette(pal);
    Qt::Alignment align = alignment_ == TextAlignment::Center  ? Qt::AlignHCenter
                          : alignment_ == TextAlignment::Right ? Qt::AlignRight
                                                               : Qt::AlignLeft;
    QTextOption option = edit_->document()->defaultTextOption();
    option.setAlignment(align);
    // A word wider than the line breaks anywhere, as there is no sideways scroll bar to reach the
    // rest of it.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    edit_->document()->setDefaultTextOption(option);
}

void TextView::layoutSubviews() {
    Rect b = bounds();
    edit_->setGeometry(toWidgetRect(b.inset(inset_)));
}

void TextView::insertText(const std::string& text) {
    if (!editable_) return;
    if (text == "\n" && autoReturn_ && edit_->toPlainText().isEmpty()) return;
    QTextCursor cursor = edit_->textCursor();
    // Without a selection the length is 0: a cursor after "ab" gives {2, 0}, a pure insertion.
    TextRange range{cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
    // Holds the view through the delegate's calls, which may release the last other reference; the
    // lock is null if no shared_ptr owns the view.
    auto keep = weak_from_this().lock();
    if (delegate_ && !delegate_->shouldChangeTextInRange(*this, range, text)) return;
    cursor.insertText(toQString(text));
    // textCursor() returned a copy, so its new position has to be handed back to the editor.
    edit_->setTextCursor(cursor);
}

bool TextView::becomeFirstResponder() {
    edit_->setFocus(Qt::OtherFocusReason);
    return true;
}

bool TextView::resignFirstResponder() {
    if (edit_->hasFocus()) edit_->clearFocus();
    return true;
}

bool TextView::isFirstResponder() const {
    return edit_->hasFocus();
}

Size TextView::sizeThatFits(Size size) const {
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(toQFont(font_));
    doc.setDefaultTextOption(edit_->document()->defaultTextOption());
    doc.setPlainText(edit_->toPlainText());
    // Only the width between the insets holds text: 200 less 4 and 4 leaves 192. The floor of 1
    // keeps a narrow view from passing -1, which Qt takes as no wrapping.
    double width = std::max(1.0, size.width - inset_.left - inset_.right);
    doc.setTextWidth(width);
    double h = doc.size().height();
    return {size.width, std::ceil(h + inset_.top + inset_.bottom)};
}

}  // namespace platform::ui

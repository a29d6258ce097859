/*
 * Paints the placeholder while the text is empty instead of storing it as text, so text() holds
 * only real content. The setters that affect the painting ask for a redraw, as does textDidChange.
 * Two event filters on the editor take Shift+Return and the plain page keys before it handles
 * them; other keys pass through both.
 */
#include "agent/chat/XHMessageTextView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QTextEdit>

#include "platform/ui/AttributedText.h"
#include "platform/ui/QtBridge.h"

namespace ui = platform::ui;

namespace {

// Return sends the text (the bar hears it as a typed line break); Shift+Return only breaks the
// line, so it goes into the text here, before the text view sees the key.
class LineBreakKey : public QObject {
  public:
    explicit LineBreakKey(QTextEdit* edit) : QObject(edit), edit_(edit) {}

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(e);
        const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!isReturn || !(key->modifiers() & Qt::ShiftModifier)) return false;
        // A read-only editor gets no line break, but the key is still consumed.
        if (edit_->isReadOnly()) return true;
        // insertText replaces a selection if there is one; textCursor() gives a copy, so it is set
        // back to put the caret after the break.
        QTextCursor cursor = edit_->textCursor();
        cursor.insertText(QStringLiteral("\n"));
        edit_->setTextCursor(cursor);
        return true;
    }

  private:
    QTextEdit* edit_;
};

// The input line has no pages of its own to turn: Page Up and Page Down go on to the window, which
// moves the history with them.
class PageKeysPassOn : public QObject {
  public:
    explicit PageKeysPassOn(QTextEdit* edit) : QObject(edit), edit_(edit) {}

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() != Qt::Key_PageUp && key->key() != Qt::Key_PageDown) return false;
        // Page keys with Shift, Ctrl or another modifier stay with the editor; the keypad flag
        // alone does not count as one.
        if ((key->modifiers() & ~Qt::KeypadModifier) != 0) return false;
        // sendEvent does not take ownership, so the copy can live on the stack; returning true
        // afterwards keeps the editor from handling the key as well.
        QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                       ushort(key->count()));
        QApplication::sendEvent(edit_->window(), &copy);
        return true;
    }

  private:
    QTextEdit* edit_;
};

}  // namespace

XHMessageTextView::XHMessageTextView(const ui::Rect& frame) : TextView(frame) {
    setScrollEnabled(true);
    setFont(ui::Font::systemFont(16));
    setTextColor(ui::Color::black());
    setBackgroundColor(ui::Color::white());
    setTextAlignment(ui::TextAlignment::Left);
    textEdit()->installEventFilter(new LineBreakKey(textEdit()));
    textEdit()->installEventFilter(new PageKeysPassOn(textEdit()));
}

void XHMessageTextView::setPlaceHolder(const std::string& placeHolder) {
    std::string p = placeHolder;
    QString q = QString::fromStdString(p);
    if (q.size() > maxCharactersPerLine()) {
        // A placeholder of 40 UTF-16 units keeps its first 25, trimmed, and with the dots comes to
        // at most 28; one of exactly 33 stays whole.
        q = q.left(maxCharactersPerLine() - 8).trimmed() + "...";
        p = q.toStdString();
    }
    // Compared after shortening, since placeHolder_ holds the shortened form.
    if (p == placeHolder_) return;
    placeHolder_ = p;
    setNeedsDisplay();
}

void XHMessageTextView::setPlaceHolderTextColor(const ui::Color& color) {
    if (color == placeHolderTextColor_) return;
    placeHolderTextColor_ = color;
    setNeedsDisplay();
}

void XHMessageTextView::setText(const std::string& text) {
    TextView::setText(text);
    setNeedsDisplay();
}

void XHMessageTextView::setFont(ui::Font font) {
    TextView::setFont(std::move(font));
    setNeedsDisplay();
}

void XHMessageTextView::setTextAlignment(ui::TextAlignment a) {
    TextView::setTextAlignment(a);
    setNeedsDisplay();
}

int XHMessageTextView::numberOfLinesForMessage(const std::string& text) {
    // Empty text and 32 units both give 1, while 33 already give 2; a line break counts only as a
    // character.
    return ui::utf16Length(text) / maxCharactersPerLine() + 1;
}

void XHMessageTextView::draw(QPainter& painter, const ui::Rect& bounds) {
    if (!text().empty() || placeHolder_.empty()) return;
    QFont f = ui::toQFont(font());
    // At a width of 200 the text has 190 to fill; elidedText cuts what is wider, in addition to
    // the limit by character count.
    QRectF r(10, 7, bounds.width() - 10, bounds.height() - 7);
    QString s = QFontMetricsF(f).elidedText(QString::fromStdString(placeHolder_), Qt::ElideRight,
                                            r.width());
    painter.setFont(f);
    painter.setPen(ui::toQColor(placeHolderTextColor_));
    int align = textAlignment() == ui::TextAlignment::Center  ? Qt::AlignHCenter
                : textAlignment() == ui::TextAlignment::Right ? Qt::AlignRight
                                                              : Qt::AlignLeft;
    painter.drawText(r, align | Qt::AlignTop, s);
}

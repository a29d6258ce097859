/*
 * Keeps the placeholder in the editor as ordinary text, with showingPlaceholder_ telling it apart
 * from typed text. Focus events from the editor drive beginEditing and endEditing, while setText
 * and setPlaceholder bring the placeholder up themselves when the view is not first responder.
 * Internal changes of the content go through TextView::setText, because the override here clears
 * the flag.
 */
#include "agent/chat/TLTextView.h"

#include <QEvent>
#include <QTextEdit>

namespace ui = platform::ui;

namespace {

// Tells the view when its editor gains and loses the focus.
class EditingWatch : public QObject {
  public:
    EditingWatch(QTextEdit* edit, TLTextView* view) : QObject(edit), view_(view) {}

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::FocusIn) view_->beginEditing();
        if (e->type() == QEvent::FocusOut) view_->endEditing();
        // The editor still needs the focus event itself, so it is not consumed.
        return false;
    }

  private:
    TLTextView* view_;
};

}  // namespace

TLTextView::TLTextView(const ui::Rect& frame) : TextView(frame) {
    setTextColor(realTextColor_);
    // The editor is the filter's QObject parent and deletes it.
    textEdit()->installEventFilter(new EditingWatch(textEdit(), this));
}

void TLTextView::setPlaceholder(const std::string& placeholder) {
    placeholder_ = placeholder;
    if (showingPlaceholder_) TextView::setText(placeholder_);
    if (!isFirstResponder()) showPlaceholderIfEmpty();
}

void TLTextView::setRealTextColor(const ui::Color& color) {
    realTextColor_ = color;
    if (!showingPlaceholder_) setTextColor(color);
}

void TLTextView::setPlaceholderColor(const ui::Color& color) {
    placeholderColor_ = color;
    if (showingPlaceholder_) setTextColor(color);
}

std::string TLTextView::text() const {
    return showingPlaceholder_ ? std::string() : TextView::text();
}

void TLTextView::setText(const std::string& text) {
    showingPlaceholder_ = false;
    setTextColor(realTextColor_);
    TextView::setText(text);
    if (!isFirstResponder()) showPlaceholderIfEmpty();
}

void TLTextView::beginEditing() {
    if (!showingPlaceholder_) return;
    showingPlaceholder_ = false;
    TextView::setText("");
    setTextColor(realTextColor_);
}

void TLTextView::endEditing() {
    showPlaceholderIfEmpty();
}

void TLTextView::showPlaceholderIfEmpty() {
    // While the flag is set the base text is the placeholder itself, so its being non-empty says
    // nothing about typing.
    if (showingPlaceholder_ || placeholder_.empty() || !TextView::text().empty()) return;
    showingPlaceholder_ = true;
    setTextColor(placeholderColor_);
    TextView::setText(placeholder_);
}

/*
 * Wraps a Qt line edit as an editable field inside a control's widget, adding a border, a left
 * view, a clear button and delegate callbacks. Typing, the return key and focus changes start in
 * the line edit, which passes them to the field; the field asks or tells its delegate and sends
 * control events. Text and focus live in the line edit and are read back from it, while style and
 * view modes are kept by the field. Changes to those run shared helpers that restyle the edit,
 * place the parts or update the clear button.
 */
#include "platform/ui/TextField.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include "platform/ui/QtBridge.h"

namespace platform::ui {

// The line edit reports focus and the return key to its field.
class TextField::Edit : public QLineEdit {
  public:
    Edit(TextField* field, QWidget* parent) : QLineEdit(parent), field_(field) {
        setFrame(false);
        setAttribute(Qt::WA_MacShowFocusRect, false);
        // Drawn over the field's own background. A palette, not a style sheet: a style sheet
        // gives each field a style of its own to build and polish, a cost every screen with a
        // field paid when it was built.
        QPalette pal = palette();
        pal.setColor(QPalette::Base, Qt::transparent);
        setPalette(pal);
        // The clear button shows only over text; its picture loads with the first text.
        QObject::connect(this, &QLineEdit::textChanged, [this](const QString&) {
            if (field_) field_->applyClearButton();
        });
        QObject::connect(this, &QLineEdit::textEdited, [this](const QString&) {
            if (field_) field_->sendActionsForControlEvent(ControlEvent::EditingChanged);
        });
        QObject::connect(this, &QLineEdit::returnPressed, [this] {
            if (field_) field_->triggerReturn();
        });
    }
    void detach() { field_ = nullptr; }

  protected:
    void focusInEvent(QFocusEvent* e) override {
        // A refusal returns before the base handler runs, so no begin notice or event goes out.
        if (field_ && field_->delegate_ &&
            !field_->delegate_->textFieldShouldBeginEditing(*field_)) {
            clearFocus();
            return;
        }
        QLineEdit::focusInEvent(e);
        if (!field_) return;
        // hasFocus() is already true here, so modes that depend on editing are worked out afresh.
        field_->applyClearButton();
        field_->placeParts();
        if (field_->delegate_) field_->delegate_->textFieldDidBeginEditing(*field_);
        field_->sendActionsForControlEvent(ControlEvent::EditingDidBegin);
    }
    void focusOutEvent(QFocusEvent* e) override {
        QLineEdit::focusOutEvent(e);
        if (!field_) return;
        field_->applyClearButton();
        field_->placeParts();
        if (field_->delegate_) field_->delegate_->textFieldDidEndEditing(*field_);
        field_->sendActionsForControlEvent(ControlEvent::EditingDidEnd);
    }

  private:
    TextField* field_;
};

// edit_ is the first member declared, so font_, delegate_ and the rest are not yet built while
// Edit's constructor runs; it may store the field pointer but not use it.
TextField::TextField(const Rect& frame) : Control(frame), edit_(new Edit(this, widget())) {
    // The keyboard goes to the line edit, which Tab reaches on its own.
    widget()->setFocusPolicy(Qt::NoFocus);
    applyStyle();
    placeParts();
}

TextField::~TextField() {
    // Qt deletes the line edit with its parent widget, not here; an event reaching it after this
    // point must not touch the field.
    edit_->detach();
}

QLineEdit* TextField::lineEdit() const {
    return edit_;
}

std::string TextField::text() const {
    return fromQString(edit_->text());
}
void TextField::setText(const std::string& text) {
    // Emits textChanged but not textEdited, so the clear button updates while EditingChanged stays
    // reserved for the user's own edits.
    edit_->setText(toQString(text));
}
std::string TextField::placeholder() const {
    return fromQString(edit_->placeholderText());
}
void TextField::setPlaceholder(const std::string& p) {
    edit_->setPlaceholderText(toQString(p));
}

void TextField::setFont(Font font) {
    font_ = std::move(font);
    applyStyle();
}
void TextField::setTextColor(const Color& c) {
    textColor_ = c;
    applyStyle();
}
void TextField::setSecureTextEntry(bool secure) {
    secure_ = secure;
    edit_->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
}
void TextField::setBorderStyle(BorderStyle s) {
    borderStyle_ = s;
    // The text inset depends on the style: 0 for None, 7 for the others.
    placeParts();
    setNeedsDisplay();
}
void TextField::setClearButtonMode(ViewMode m) {
    clearMode_ = m;
    applyClearButton();
}

void TextField::applyClearButton() {
    bool editing = edit_->hasFocus();
    bool on = clearMode_ == ViewMode::Always || (clearMode_ == ViewMode::WhileEditing && editing) ||
              (clearMode_ == ViewMode::UnlessEditing && !editing);
    // An empty field shows no clear button either way; turning it on builds the button and loads
    // the style's picture for it (with every image plugin Qt has, to find its format), a cost
    // left to the first typed character.
    on = on && !edit_->text().isEmpty();
    if (on != edit_->isClearButtonEnabled()) edit_->setClearButtonEnabled(on);
}

void TextField::applyStyle() {
    edit_->setFont(toQFont(font_));
    // Starting from the edit's current palette keeps the transparent base set in its constructor.
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::Text, toQColor(textColor_));
    QColor placeholder(179, 179, 179);
    pal.setColor(QPalette::PlaceholderText, placeholder);
    edit_->setPalette(pal);
}

// Null just removes the old view. A new one stays hidden until the mode allows it, as the mode
// starts at Never.
void TextField::setLeftView(std::shared_ptr<View> view) {
    if (leftView_) leftView_->removeFromSuperview();
    leftView_ = std::move(view);
    if (leftView_) addSubview(leftView_);
    placeParts();
}

void TextField::setLeftViewMode(ViewMode m) {
    leftViewMode_ = m;
    placeParts();
}

Rect TextField::leftViewRectForBounds(const Rect& bounds) const {
    if (!leftView_) return {};
    Size s = leftView_->frame().size;
    return {0, (bounds.height() - s.height) / 2, s.width, s.height};
}

// With a border, a shown left view 20 wide and bounds 200 wide, left is max(7, 20 + 7) = 27 and
// the width 200 - 27 - 7 = 166. The width stops at 0 in narrow bounds.
Rect TextField::textRectForBounds(const Rect& bounds) const {
    double left = borderStyle_ == BorderStyle::None ? 0 : 7;
    double right = borderStyle_ == BorderStyle::None ? 0 : 7;
    bool editing = edit_->hasFocus();
    // Must match the test in placeParts, or the text would leave a gap for a hidden view or run
    // under a shown one.
    bool showLeft = leftView_ && (leftViewMode_ == ViewMode::Always ||
                                  (leftViewMode_ == ViewMode::WhileEditing && editing) ||
                                  (leftViewMode_ == ViewMode::UnlessEditing && !editing));
    if (showLeft) left = std::max(left, leftViewRectForBounds(bounds).maxX() + 7);
    return {left, 0, std::max(0.0, bounds.width() - left - right), bounds.height()};
}

void TextField::placeParts() {
    Rect b = bounds();
    bool editing = edit_->hasFocus();
    if (leftView_) {
        bool show = leftViewMode_ == ViewMode::Always ||
                    (leftViewMode_ == ViewMode::WhileEditing && editing) ||
                    (leftViewMode_ == ViewMode::UnlessEditing && !editing);
        leftView_->setHidden(!show);
        leftView_->setFrame(leftViewRectForBounds(b));
    }
    edit_->setGeometry(toWidgetRect(textRectForBounds(b)));
    edit_->show();
}

void TextField::layoutSubviews() {
    placeParts();
}

bool TextField::becomeFirstResponder() {
    edit_->setFocus(Qt::OtherFocusReason);
    return true;
}

bool TextField::resignFirstResponder() {
    // The end notices follow from focusOutEvent.
    if (edit_->hasFocus()) edit_->clearFocus();
    return true;
}

bool TextField::isEditing() const {
    return edit_->hasFocus();
}

void TextField::triggerReturn() {
    // Keeps a field owned by a shared_ptr alive if the delegate drops its last owner, since it is
    // used again below.
    auto keep = weak_from_this().lock();
    bool act = delegate_ == nullptr || delegate_->textFieldShouldReturn(*this);
    if (act) sendActionsForControlEvent(ControlEvent::EditingDidEndOnExit);
}

void TextField::draw(QPainter& p, const Rect& b) {
    if (borderStyle_ == BorderStyle::RoundedRect) {
        if (backgroundColor().isClear()) p.fillRect(toQRectF(b), Qt::white);
        if (borderWidth() <= 0) {
            p.setPen(QPen(QColor(204, 204, 204), 0.5));
            // Insetting by half the 0.5 pen keeps the whole stroke within the bounds.
            p.drawRoundedRect(toQRectF(b).adjusted(0.25, 0.25, -0.25, -0.25), 5, 5);
        }
    } else if (borderStyle_ == BorderStyle::Line) {
        p.setPen(QPen(Qt::black, 1));
        p.drawRect(toQRectF(b).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

}  // namespace platform::ui

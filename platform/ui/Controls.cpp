// Label, image view, control, button, switch and activity indicator.
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <QtMath>
#include <cmath>

#include "platform/dispatch/TimerSource.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/QtBridge.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TextLayout.h"

namespace platform::ui {

// --- Label --------------------------------------------------------------------------------------

Label::Label(const Rect& frame) : View(frame) {
    setUserInteractionEnabled(false);
}

void Label::setText(std::string text) {
    text_ = std::move(text);
    setNeedsDisplay();
}
void Label::setFont(Font font) {
    font_ = std::move(font);
    setNeedsDisplay();
}
void Label::setTextColor(const Color& c) {
    textColor_ = c;
    setNeedsDisplay();
}
void Label::setTextAlignment(TextAlignment a) {
    alignment_ = a;
    setNeedsDisplay();
}
void Label::setNumberOfLines(int n) {
    // A negative count becomes 0, for which sizeThatFits passes a height of 0 instead of a number
    // of lines.
    numberOfLines_ = std::max(0, n);
    setNeedsDisplay();
}
void Label::setLineBreakMode(LineBreak m) {
    lineBreak_ = m;
    setNeedsDisplay();
}

// A one-line label ignores the size offered, so the answer may be wider than it. Otherwise the
// width bounds the wrapping and the line count the height: 3 lines of 18 points give 54. Modes
// other than CharWrap are measured as word wrap, as draw lays them out.
Size Label::sizeThatFits(Size size) const {
    double maxH = numberOfLines_ > 0 ? numberOfLines_ * font_.lineHeight() : 0;
    if (numberOfLines_ == 1) return measureText(text_, font_, {0, 0}, LineBreak::Clip);
    return measureText(
        text_, font_, {size.width, maxH},
        lineBreak_ == LineBreak::CharWrap ? LineBreak::CharWrap : LineBreak::WordWrap);
}

static int horizontalFlag(TextAlignment a) {
    switch (a) {
        case TextAlignment::Center:
            return Qt::AlignHCenter;
        case TextAlignment::Right:
            return Qt::AlignRight;
        default:
            return Qt::AlignLeft;
    }
}

void Label::draw(QPainter& p, const Rect& bounds) {
    if (text_.empty()) return;
    Rect r = textRectForBounds(bounds);
    QFont f = toQFont(font_);
    p.setFont(f);
    p.setPen(toQColor(textColor_));
    QString s = toQString(text_);
    QFontMetricsF fm(f);
    if (numberOfLines_ == 1) {
        // Only TruncateTail shortens the text with an ellipsis; for the other modes the whole
        // string goes to the painter.
        if (lineBreak_ == LineBreak::TruncateTail) s = fm.elidedText(s, Qt::ElideRight, r.width());
        p.drawText(toQRectF(r), horizontalFlag(alignment_) | Qt::AlignVCenter | Qt::TextSingleLine,
                   s);
        return;
    }
    // Laid out as measureText measures it (sizeThatFits), so the lines fit the size asked for.
    const LineBreak wrap = lineBreak_ == LineBreak::CharWrap ? LineBreak::CharWrap : LineBreak::WordWrap;
    TextLayout layout(AttributedText(text_), font_, r.width(), wrap, numberOfLines_);
    layout.alignLines(alignment_, r.width());
    // The block is centred vertically: 40 points of text in a height of 100 start 30 down. Text
    // taller than the rectangle starts at its top and is clipped at the bottom, and the save and
    // restore around the clip keep it from later drawing.
    double h = std::min(layout.size().height, r.height());
    QRectF box(r.x(), r.y() + (r.height() - h) / 2, r.width(), h);
    p.save();
    p.setClipRect(box);
    layout.draw(p, {box.x(), box.y()}, textColor_);
    p.restore();
}

// --- ImageView ----------------------------------------------------------------------------------

ImageView::ImageView(const Rect& frame) : View(frame) {
    setUserInteractionEnabled(false);
}

// The base is built before image_, so image.size() is read while the parameter still holds the
// image; the move comes after.
ImageView::ImageView(Image image) : View({{0, 0}, image.size()}), image_(std::move(image)) {
    setUserInteractionEnabled(false);
}

void ImageView::setImage(Image image) {
    image_ = std::move(image);
    setNeedsDisplay();
}
void ImageView::setContentMode(ContentMode m) {
    contentMode_ = m;
    setNeedsDisplay();
}
Size ImageView::sizeThatFits(Size) const {
    return image_.size();
}

// Shared by ImageView and Button. An image with cap insets goes to the stretching routine whatever
// the mode, and a null image or empty rectangle draws nothing, which also keeps the scale factors
// below from being worked out for them.
void drawImage(QPainter& p, const Image& image, const Rect& rect, ContentMode mode) {
    if (image.isNull() || rect.isEmpty()) return;
    if (image.capInsets()) return drawStretchableImage(p, image, rect);
    Size s = image.size();
    QRectF target = toQRectF(rect);
    // The source is in the bitmap's own pixels while the target comes from image.size(), so the
    // whole bitmap is drawn even where the two differ.
    QRectF source(0, 0, image.qImage().width(), image.qImage().height());
    switch (mode) {
        case ContentMode::ScaleToFill:
            break;
        case ContentMode::ScaleAspectFit: {
            // The smaller ratio wins, so the whole image fits: 200 x 100 in 100 x 100 gives k =
            // 0.5 and a centred 100 x 50.
            double k = std::min(rect.width() / s.width, rect.height() / s.height);
            target = toQRectF(Rect(0, 0, s.width * k, s.height * k).centeredAt(rect.center()));
            break;
        }
        case ContentMode::ScaleAspectFill: {
            // The larger ratio wins, so no gap is left: 200 x 100 in 100 x 100 gives k = 1 and
            // overhangs by 50 on each side. The clip cuts that off, and intersecting respects a
            // clip the painter already has.
            double k = std::max(rect.width() / s.width, rect.height() / s.height);
            target = toQRectF(Rect(0, 0, s.width * k, s.height * k).centeredAt(rect.center()));
            p.setClipRect(toQRectF(rect), Qt::IntersectClip);
            break;
        }
        case ContentMode::Center:
            target = toQRectF(Rect(0, 0, s.width, s.height).centeredAt(rect.center()));
            break;
    }
    p.drawImage(target, image.qImage(), source);
}

void ImageView::draw(QPainter& p, const Rect& bounds) {
    drawImage(p, image_, bounds, contentMode_);
}

// --- Control ------------------------------------------------------------------------------------

Control::Control(const Rect& frame) : View(frame) {
    // Tab reaches every control; Space or Return then presses it (see keyPressed).
    widget()->setFocusPolicy(Qt::TabFocus);
}

// Returns true when the key was used as a press and false when it was not. A disabled control
// still uses up the key: touchBegan returns true for it and touchEnded then does nothing.
bool Control::keyPressed(QKeyEvent& event) {
    const int key = event.key();
    if (key != Qt::Key_Space && key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    // Enter on the numeric keypad carries the keypad modifier, so that one is let through; with
    // Shift, Ctrl or another modifier the key is not a press.
    if ((event.modifiers() & ~Qt::KeypadModifier) != 0) return false;
    // Only when the keyboard is at the control itself, not at an editor inside it.
    if (!isUserInteractionEnabled() || !widget()->hasFocus()) return false;
    // The same road as a click at the centre: highlight, then the actions of a release inside.
    const Point c = bounds().center();
    // Both calls are virtual, so a subclass's own release handling runs too: Space flips a Switch.
    if (touchBegan(c)) touchEnded(c, true);
    return true;
}

// Registrations are not checked for duplicates; the same action added twice runs twice.
void Control::addTarget(const void* target, Action action, ControlEvent event) {
    actions_.push_back({target, std::move(action), event});
}

// Only registrations for this event go; the same target's actions for other events stay.
void Control::removeTarget(const void* target, ControlEvent event) {
    std::erase_if(actions_, [&](const Registration& r) {
        return (target == nullptr || r.target == target) && r.event == event;
    });
}

void Control::sendActionsForControlEvent(ControlEvent event) {
    // Holds the control through the loop in case an action drops its last owner. It is null, and
    // holds nothing, when no shared pointer owns the control.
    auto keep = weak_from_this().lock();
    // Because the loop runs over a copy, an action removed during the send still runs this time,
    // and one added waits for the next send.
    auto regs = actions_;  // an action may change the registrations
    for (auto& r : regs) {
        if (r.event == event) r.action(*this);
    }
}

void Control::setEnabled(bool e) {
    enabled_ = e;
    setNeedsDisplay();
}
void Control::setSelected(bool s) {
    selected_ = s;
    setNeedsDisplay();
}
void Control::setHighlighted(bool h) {
    highlighted_ = h;
    setNeedsDisplay();
}

// Answers one state, not a combination of bits: disabled beats highlighted, which beats selected.
// A selected control under a finger is therefore Highlighted until the release.
ControlState Control::state() const {
    if (!enabled_) return ControlState::Disabled;
    if (highlighted_) return ControlState::Highlighted;
    if (selected_) return ControlState::Selected;
    return ControlState::Normal;
}

bool Control::touchBegan(Point p) {
    if (!enabled_) return true;  // a disabled control swallows the touch
    // Highlight and touchInside_ are set before the actions run, so a TouchDown action already
    // sees the pressed state, and touchMoved starts from "inside".
    setHighlighted(true);
    touchInside_ = true;
    View::touchBegan(p);
    sendActionsForControlEvent(ControlEvent::TouchDown);
    return true;
}

void Control::touchMoved(Point p) {
    if (!enabled_) return;
    bool inside = bounds().contains(p);
    // Only crossings of the edge send events. Moves that go inside, outside, outside, inside send
    // one TouchDragExit and one TouchDragEnter.
    if (inside == touchInside_) return;
    touchInside_ = inside;
    setHighlighted(inside);
    sendActionsForControlEvent(inside ? ControlEvent::TouchDragEnter : ControlEvent::TouchDragExit);
}

void Control::touchEnded(Point p, bool inside) {
    if (!enabled_) return;
    // The highlight is cleared first, so the release actions see the control's resting state.
    // Whether the release was inside is the caller's answer, not touchInside_.
    setHighlighted(false);
    sendActionsForControlEvent(inside ? ControlEvent::TouchUpInside : ControlEvent::TouchUpOutside);
    View::touchEnded(p, inside);
}

// --- Button -------------------------------------------------------------------------------------

Button::Button(const Rect& frame) : Control(frame) {
    titleColors_[ControlState::Normal] = Color::white();
}

// Looks for the state's own entry, then the normal one, then gives null. An entry counts even if
// its value is empty, so an empty title set for Selected hides the normal title. The pointer leads
// into the map, and the getters copy from it at once.
template <class T>
const T* Button::lookup(const std::map<ControlState, T>& m, ControlState s) {
    auto it = m.find(s);
    if (it != m.end()) return &it->second;
    it = m.find(ControlState::Normal);
    return it != m.end() ? &it->second : nullptr;
}

void Button::setTitle(const std::string& title, ControlState state) {
    titles_[state] = title;
    setNeedsDisplay();
}
void Button::setTitleColor(const Color& color, ControlState state) {
    titleColors_[state] = color;
    setNeedsDisplay();
}
void Button::setImage(const Image& image, ControlState state) {
    images_[state] = image;
    setNeedsDisplay();
}
void Button::setBackgroundImage(const Image& image, ControlState state) {
    backgrounds_[state] = image;
    setNeedsDisplay();
}
void Button::setTitleFont(Font font) {
    font_ = std::move(font);
    setNeedsDisplay();
}

std::string Button::titleForState(ControlState s) const {
    auto* v = lookup(titles_, s);
    return v ? *v : std::string();
}
Color Button::titleColorForState(ControlState s) const {
    auto* v = lookup(titleColors_, s);
    return v ? *v : Color::white();
}
Image Button::imageForState(ControlState s) const {
    auto* v = lookup(images_, s);
    return v ? *v : Image();
}
Image Button::backgroundImageForState(ControlState s) const {
    auto* v = lookup(backgrounds_, s);
    return v ? *v : Image();
}

// Measures what the current state shows, side by side and without padding: a 20 x 24 image and a
// 60 x 18 title give 80 x 24. The size offered is ignored.
Size Button::sizeThatFits(Size) const {
    Size t = measureText(currentTitle(), font_, {}, LineBreak::Clip);
    Size i = currentImage().size();
    return {t.width + i.width, std::max(t.height, i.height)};
}

// Paints the background, then image and title as one centred group, then perhaps the press shade.
// Everything is looked up for one state, read once at the start.
void Button::draw(QPainter& p, const Rect& bounds) {
    ControlState s = state();
    drawImage(p, backgroundImageForState(s), bounds, ContentMode::ScaleToFill);
    Image image = imageForState(s);
    std::string title = titleForState(s);
    Size is = image.isNull() ? Size{} : image.size();
    Size ts = title.empty() ? Size{} : measureText(title, font_, {}, LineBreak::Clip);
    // The image keeps its size unless the button is smaller.
    if (is.width > bounds.width() || is.height > bounds.height()) {
        // At least one ratio is below 1 here, so this only shrinks, and both sides keep their
        // proportion: a 40 x 40 image in a 100 x 20 button gets k = 0.5 and becomes 20 x 20.
        double k = std::min(bounds.width() / is.width, bounds.height() / is.height);
        is = {is.width * k, is.height * k};
    }
    double total = is.width + ts.width;
    // In a button 100 wide, a 20 wide image and a 40 wide title total 60, so the image starts at
    // 20 and the title at 40.
    double x = bounds.midX() - total / 2;
    if (!image.isNull()) {
        drawImage(p, image, {x, bounds.midY() - is.height / 2, is.width, is.height},
                  ContentMode::ScaleToFill);
    }
    if (!title.empty()) {
        p.setFont(toQFont(font_));
        p.setPen(toQColor(titleColorForState(s)));
        // A title too wide for the button would start left of it. It is moved to the left edge and
        // its box cut at the right: 140 wide in 100 gives x = -20, then tx = 0 and a width of 100.
        double tx = std::max(bounds.minX(), x + is.width);
        QRectF r(tx, bounds.minY(), std::min(ts.width, bounds.maxX() - tx), bounds.height());
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, toQString(title));
    }
    // The background lookup falls back to the normal state, so the shade needs a button with no
    // background for either state. Two missing images compare as the same image.
    if (s == ControlState::Highlighted && backgroundImageForState(s).isNull() &&
        imageForState(s) == imageForState(ControlState::Normal)) {
        // No highlighted artwork: dim the content a little, so a press shows.
        p.fillRect(toQRectF(bounds), QColor(0, 0, 0, 40));
    }
}

// --- Switch -------------------------------------------------------------------------------------

Switch::Switch(const Rect& frame) : Control({frame.origin, {51, 31}}) {}

// The second argument is ignored: the knob jumps at the next paint. No ValueChanged is sent for a
// change made in code, only for one made through touchEnded.
void Switch::setOn(bool on, bool) {
    on_ = on;
    setNeedsDisplay();
}
void Switch::setOnTintColor(const Color& c) {
    onTint_ = c;
    setNeedsDisplay();
}

void Switch::touchEnded(Point p, bool inside) {
    // The enabled check is needed here because the one in Control::touchEnded comes only after the
    // flip. The value changes before the actions run, so they read the new one, and ValueChanged
    // goes out before TouchUpInside.
    if (inside && isEnabled()) {
        on_ = !on_;
        setNeedsDisplay();
        sendActionsForControlEvent(ControlEvent::ValueChanged);
    }
    Control::touchEnded(p, inside);
}

void Switch::draw(QPainter& p, const Rect& b) {
    // The half-point inset keeps the 1 wide outline inside the bounds. At 51 x 31 the track is 50
    // x 30 and the knob 28 across, with its left edge at 1.5 when off and 21.5 when on.
    QRectF track(b.x() + 0.5, b.y() + 0.5, b.width() - 1, b.height() - 1);
    double r = track.height() / 2;
    p.setPen(QPen(QColor(229, 229, 229), 1));
    p.setBrush(on_ ? toQColor(onTint_) : QColor(Qt::white));
    p.drawRoundedRect(track, r, r);
    double d = track.height() - 2;
    double x = on_ ? track.right() - d - 1 : track.left() + 1;
    p.setPen(QPen(QColor(200, 200, 200), 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 1, d, d));
}

// --- ActivityIndicator --------------------------------------------------------------------------

struct ActivityIndicator::Ticker {
    // Lives from startAnimating to stopAnimating; ticker_ is null while the indicator is at rest.
    std::shared_ptr<dispatch::TimerSource> timer;
};

ActivityIndicator::ActivityIndicator(ActivityIndicatorStyle style)
    : View(Rect(0, 0, style == ActivityIndicatorStyle::WhiteLarge ? 37 : 20,
                style == ActivityIndicatorStyle::WhiteLarge ? 37 : 20)),
      style_(style),
      color_(style == ActivityIndicatorStyle::Gray ? Color::gray() : Color::white()) {
    setUserInteractionEnabled(false);
    // Starts hidden whatever hidesWhenStopped_ says; startAnimating shows it.
    setHidden(true);
}

ActivityIndicator::~ActivityIndicator() {
    if (ticker_) ticker_->timer->cancel();
}

Size ActivityIndicator::sizeThatFits(Size) const {
    double s = style_ == ActivityIndicatorStyle::WhiteLarge ? 37 : 20;
    return {s, s};
}

void ActivityIndicator::startAnimating() {
    // A second start is ignored, so there is one timer at a time and stopAnimating can cancel it.
    if (animating_) return;
    animating_ = true;
    setHidden(false);
    auto timer = dispatch::TimerSource::create(dispatch::Queue::main());
    // The handler holds the view weakly, as a strong pointer would let the view's own timer keep
    // it alive. The view must already be owned by a shared pointer here, or the ticks find nothing
    // to turn.
    std::weak_ptr<View> weak = weak_from_this();
    // Twelve steps of 83 ms make one turn in 996 ms, about a second.
    timer->setTimer(std::chrono::milliseconds(83), std::chrono::milliseconds(83));
    timer->setEventHandler([weak] {
        if (auto v = std::static_pointer_cast<ActivityIndicator>(weak.lock())) {
            v->step_ = (v->step_ + 1) % 12;
            v->setNeedsDisplay();
        }
    });
    timer->resume();
    ticker_ = std::make_shared<Ticker>(Ticker{timer});
}

void ActivityIndicator::stopAnimating() {
    if (!animating_) return;
    animating_ = false;
    if (ticker_) ticker_->timer->cancel();
    ticker_.reset();
    if (hidesWhenStopped_) setHidden(true);
}

// Turning this on hides an indicator at rest at once; turning it off does not bring a hidden one
// back.
void ActivityIndicator::setHidesWhenStopped(bool h) {
    hidesWhenStopped_ = h;
    if (h && !animating_) setHidden(true);
}

void ActivityIndicator::setColor(const Color& c) {
    color_ = c;
    setNeedsDisplay();
}

// Draws twelve spokes around the centre, sized from the shorter side: at 20 points they run from
// 4.5 to 9 out, about 1.8 thick.
void ActivityIndicator::draw(QPainter& p, const Rect& b) {
    double side = std::min(b.width(), b.height());
    double outer = side / 2;
    double inner = outer * 0.45;
    QPen pen(toQColor(color_));
    pen.setCapStyle(Qt::RoundCap);
    pen.setWidthF(std::max(1.5, side / 11));
    p.translate(b.midX(), b.midY());
    for (int i = 0; i < 12; ++i) {
        QColor c = toQColor(color_);
        // Adding 12 keeps the remainder from going negative. With step_ at 3, spoke 3 gets 0.25
        // and spoke 2, at remainder 11, gets 1, so the brightest spoke moves on by one each tick.
        // This replaces any alpha color_ had.
        c.setAlphaF(float(0.25 + 0.75 * ((12 + i - step_) % 12) / 11.0));
        pen.setColor(c);
        p.setPen(pen);
        // With y pointing down, sine and minus cosine put spoke 0 at twelve o'clock and go
        // clockwise, 30 degrees a spoke.
        double a = qDegreesToRadians(i * 30.0);
        p.drawLine(QPointF(std::sin(a) * inner, -std::cos(a) * inner),
                   QPointF(std::sin(a) * (outer - 1), -std::cos(a) * (outer - 1)));
    }
}

}  // namespace platform::ui

/*
 * Draws attributed text and maps points back to characters through one cached TextLayout. Setters
 * that affect line breaking drop the cache, as does a size change; the next draw or hit test
 * rebuilds it, so both work from the same lines.
 */
#include "platform/ui/RichTextLabel.h"

#include <QPainter>

namespace platform::ui {

RichTextLabel::RichTextLabel(const Rect& frame) : View(frame) {
    setUserInteractionEnabled(false);
}

void RichTextLabel::setAttributedText(AttributedText text) {
    text_ = std::move(text);
    layout_.reset();
    setNeedsDisplay();
}
void RichTextLabel::setFont(Font font) {
    font_ = std::move(font);
    layout_.reset();
    setNeedsDisplay();
}
// Colour is passed in at draw time and is no input to the layout, so the cache stays.
void RichTextLabel::setTextColor(const Color& c) {
    textColor_ = c;
    setNeedsDisplay();
}
void RichTextLabel::setNumberOfLines(int n) {
    numberOfLines_ = n;
    layout_.reset();
    setNeedsDisplay();
}
void RichTextLabel::setLineBreakMode(LineBreak m) {
    lineBreak_ = m;
    layout_.reset();
    setNeedsDisplay();
}

void RichTextLabel::setLineHeight(double h) {
    lineHeight_ = h;
    layout_.reset();
    setNeedsDisplay();
}

// The returned reference lasts only until a setter or size change resets the cache.
const TextLayout& RichTextLabel::layout() const {
    if (!layout_)
        layout_.emplace(text_, font_, bounds().width(), lineBreak_, numberOfLines_, lineHeight_);
    return *layout_;
}

// Bounds 100 high with 40 of text give 30; taller text gives 0, so its first line stays visible.
double RichTextLabel::topInset() const {
    return std::max(0.0, (bounds().height() - layout().size().height) / 2);
}

std::optional<int> RichTextLabel::characterIndexAtPoint(Point p) const {
    if (!bounds().contains(p)) return std::nullopt;
    // Undoes the drawing offset: with an inset of 30, y 35 becomes 5.
    return layout().characterIndexAtPoint({p.x, p.y - topInset()});
}

Size RichTextLabel::sizeThatFits(Size size) const {
    // A temporary layout, because the proposed width may differ from the bounds the cache was
    // built for.
    TextLayout l(text_, font_, size.width, lineBreak_, numberOfLines_, lineHeight_);
    return l.size();
}

void RichTextLabel::draw(QPainter& painter, const Rect& bounds) {
    if (text_.empty()) return;
    painter.save();
    painter.setClipRect(QRectF(0, 0, bounds.width(), bounds.height()));
    layout().draw(painter, {0, topInset()}, textColor_);
    painter.restore();
}

}  // namespace platform::ui

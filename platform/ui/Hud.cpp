/*
 * Shows a dark box with a spinner and texts in the middle of a view, and hides it at once or after
 * a delay. Setters store a value and ask for layout; layoutSubviews() measures the texts, places
 * the children and leaves the box's frame in box_, which draw() then paints. Each show and each
 * effective hide raises generation_, and a delayed hide acts only if the number it noted still
 * stands. The indicator should be in its superview before show(), which takes its frame from
 * there.
 */
#include "platform/ui/Hud.h"

#include <QPainter>
#include <chrono>

#include "platform/dispatch/Queue.h"
#include "platform/ui/QtBridge.h"

namespace platform::ui {

namespace {
constexpr double kPadding = 4;
constexpr double kBoxOpacity = 0.8;
}  // namespace

Hud::Hud(View& view) : View(view.bounds()) {
    // Over the whole view it is shown in, at whatever size that has.
    setFillsSuperview(true);
    spinner_ = std::make_shared<ActivityIndicator>(ActivityIndicatorStyle::WhiteLarge);
    label_ = std::make_shared<Label>();
    label_->setFont(Font::boldSystemFont(16));
    label_->setTextColor(Color::white());
    label_->setTextAlignment(TextAlignment::Center);
    details_ = std::make_shared<Label>();
    details_->setFont(Font::boldSystemFont(12));
    details_->setTextColor(Color::white());
    details_->setTextAlignment(TextAlignment::Center);
    details_->setNumberOfLines(0);
    View::setHidden(true);
}

std::shared_ptr<Hud> Hud::showHUDAddedTo(View& view, bool animated) {
    auto hud = std::make_shared<Hud>(view);
    hud->setRemoveFromSuperViewOnHide(true);
    view.addSubview(hud);
    hud->show(animated);
    return hud;
}

std::shared_ptr<Hud> Hud::hudForView(View& view) {
    const auto& subs = view.subviews();
    // Walks from the last subview back, so when several indicators are present the one added or
    // raised last is found.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        if (auto hud = std::dynamic_pointer_cast<Hud>(*it)) return hud;
    }
    return nullptr;
}

bool Hud::hideHUDForView(View& view, bool animated) {
    auto hud = hudForView(view);
    if (!hud) return false;
    hud->setRemoveFromSuperViewOnHide(true);
    hud->hide(animated);
    return true;
}

void Hud::setMode(HudMode m) {
    mode_ = m;
    setNeedsLayout();
}
void Hud::setLabelText(const std::string& text) {
    label_->setText(text);
    setNeedsLayout();
}
void Hud::setDetailsLabelText(const std::string& text) {
    details_->setText(text);
    setNeedsLayout();
}
void Hud::setLabelFont(const Font& font) {
    label_->setFont(font);
    setNeedsLayout();
}
void Hud::setMargin(double m) {
    margin_ = m;
    setNeedsLayout();
}
void Hud::setXOffset(double x) {
    xOffset_ = x;
    setNeedsLayout();
}
void Hud::setYOffset(double y) {
    yOffset_ = y;
    setNeedsLayout();
}

void Hud::show(bool) {
    ++generation_;
    showing_ = true;
    // The superview may have changed size since the constructor copied its bounds.
    if (superview() != nullptr) setFrame(superview()->bounds());
    // The spinner stands for all three children: they are added together on the first show and
    // stay for later ones.
    if (spinner_->superview() == nullptr) {
        addSubview(spinner_);
        addSubview(label_);
        addSubview(details_);
    }
    // Lays out directly instead of waiting for a layout pass, so the box and children have their
    // frames before the view becomes visible.
    layoutSubviews();
    View::setHidden(false);
    if (superview() != nullptr) superview()->bringSubviewToFront(this);
}

void Hud::hide(bool) {
    // A repeated hide ends here, so the delegate and the completion block run once for each time
    // shown.
    if (!showing_) return;
    ++generation_;
    showing_ = false;
    // Removal from the superview may drop the last other reference; this one keeps the object
    // alive until the delegate and block have run.
    auto keep = shared_from_this();
    spinner_->stopAnimating();
    View::setHidden(true);
    if (removeOnHide_) removeFromSuperview();
    if (delegate_ != nullptr) delegate_->hudWasHidden(*this);
    if (completionBlock) {
        // Runs a copy, so the block may replace or clear completionBlock while it is running.
        auto block = completionBlock;
        block();
    }
}

// The timer holds a weak pointer, so waiting doesn't keep the indicator alive. With generation 1
// noted, a show() before the time is up makes it 2 and the timer does nothing.
void Hud::hide(bool animated, double seconds) {
    std::weak_ptr<View> weak = weak_from_this();
    uint64_t gen = generation_;
    auto delay =
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
    dispatch::Queue::main().after(delay, [weak, gen, animated] {
        auto hud = std::static_pointer_cast<Hud>(weak.lock());
        if (hud && hud->generation_ == gen) hud->hide(animated);
    });
}

void Hud::layoutSubviews() {
    Rect b = bounds();
    // Four margins: one inside and one outside the box on either side. A view 320 wide with margin
    // 20 leaves 240 for text, so a box that wide measures 280 and keeps 20 free at each side.
    double maxWidth = std::max(0.0, b.width() - 4 * margin_);
    bool spin = mode_ == HudMode::Indeterminate;
    Size spinSize = spin ? Size{37, 37} : Size{};
    Size labelSize = measureText(label_->text(), label_->font(), {}, LineBreak::Clip);
    labelSize.width = std::min(labelSize.width, maxWidth);
    Size detailSize = measureText(details_->text(), details_->font(), {maxWidth, 0});
    double w = std::max({spinSize.width, labelSize.width, detailSize.width});
    double h = spinSize.height;
    // Padding goes in only when something stands above, so an absent part leaves no gap.
    if (labelSize.height > 0) h += (h > 0 ? kPadding : 0) + labelSize.height;
    if (detailSize.height > 0) h += (h > 0 ? kPadding : 0) + detailSize.height;
    // With the spinner alone and margin 20 the box is 37 + 40 = 77 square; in a 320 by 480 view
    // without offsets it starts at (121.5, 201.5).
    box_ = Rect(0, 0, w + 2 * margin_, h + 2 * margin_)
               .centeredAt({b.midX() + xOffset_, b.midY() + yOffset_});
    double y = box_.y() + margin_;
    if (spin) {
        spinner_->setFrame(
            Rect({0, 0}, spinSize).centeredAt({box_.midX(), y + spinSize.height / 2}));
        spinner_->startAnimating();
        y += spinSize.height + kPadding;
    } else {
        spinner_->stopAnimating();
    }
    label_->setHidden(labelSize.height <= 0);
    label_->setFrame({box_.midX() - labelSize.width / 2, y, labelSize.width, labelSize.height});
    if (labelSize.height > 0) y += labelSize.height + kPadding;
    details_->setHidden(detailSize.height <= 0);
    details_->setFrame(
        {box_.midX() - detailSize.width / 2, y, detailSize.width, detailSize.height});
    // The box is painted by draw(), not by a child, so moving it needs a repaint.
    setNeedsDisplay();
}

void Hud::draw(QPainter& p, const Rect&) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(0, 0, 0, float(kBoxOpacity)));
    p.drawRoundedRect(toQRectF(box_), 10, 10);
}

std::shared_ptr<Hud> Toast::show(View& view, const std::string& text, double seconds,
                                 double yOffset) {
    auto hud = std::make_shared<Hud>(view);
    hud->setMode(HudMode::Text);
    hud->setLabelText(text);
    hud->setMargin(10);
    hud->setYOffset(yOffset);
    hud->setRemoveFromSuperViewOnHide(true);
    hud->setUserInteractionEnabled(false);
    view.addSubview(hud);
    hud->show(true);
    // Must follow show(), which raises the generation and would cancel a hide scheduled earlier.
    hud->hide(true, seconds);
    return hud;
}

}  // namespace platform::ui

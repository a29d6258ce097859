/*
 * Supplies what the message bubbles share: the background for the sender's or receiver's side, the
 * content rectangle, an optional progress bar and the handling of taps. setModel stores the
 * message and picks the background, and layout places the rest from the bounds. A touch that ends
 * inside goes to the virtual bubbleViewPressed, which reports through sendEvent with the stored
 * model attached.
 */
#include "agent/chat/TLChatBaseBubbleView.h"

#include <algorithm>

#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"

namespace ui = platform::ui;

namespace {

ui::Image background(const char* name, bool sender) {
    // The left cap differs by side, so `sender` has to agree with the image that `name` stands
    // for.
    return ui::Image::named(name).stretchableImage(sender ? 5 : 35, 35);
}

}  // namespace

TLChatProgressView::TLChatProgressView(const ui::Rect& frame)
    : View(frame), fill_(std::make_shared<ui::View>()) {
    setBackgroundColor(ui::Color::white(0.85));
    setUserInteractionEnabled(false);
    fill_->setBackgroundColor(ui::Color::rgb(0, 122, 255));
    fill_->setUserInteractionEnabled(false);
    addSubview(fill_);
    fill_->setFrame(fillFrame());
}

void TLChatProgressView::setValue(double value, bool animated) {
    value = std::clamp(value, 0.0, 1.0);
    // Compared after clamping, so 1.5 on a full bar changes nothing and starts no animation.
    if (value == value_) return;
    value_ = value;
    if (animated) {
        ui::animate(kAnimationSeconds, [this] { fill_->setFrame(fillFrame()); });
    } else {
        fill_->setFrame(fillFrame());
    }
}

ui::Rect TLChatProgressView::fillFrame() const {
    return {0, 0, bounds().width() * value_, bounds().height()};
}

void TLChatProgressView::layoutSubviews() {
    // The fill's width is a share of the bar's, so it has to be worked out again whenever the bar
    // is resized.
    fill_->setFrame(fillFrame());
}

double TLChatBaseBubbleView::widthLimit(double phoneWidth) {
    constexpr double kWindowShare = 0.6;
    // `phoneWidth` is the lower bound: for 260, a 320-point window gives max(260, 192) = 260 and a
    // 1000-point one gives 600.
    return std::max(phoneWidth, kWindowShare * ui::mainScreenBounds().width());
}

TLChatBaseBubbleView::TLChatBaseBubbleView(const ui::Rect& frame)
    : View(frame), backImageView_(std::make_shared<ui::ImageView>(bounds())) {
    backImageView_->setUserInteractionEnabled(true);
    addSubview(backImageView_);
    setBackgroundColor(ui::Color::clear());
}

void TLChatBaseBubbleView::setModel(const MessageModelPtr& model) {
    model_ = model;
    // A null model is drawn as a received message.
    bool sender = model_ && model_->isSender;
    backImageView_->setImage(background(sender ? kSenderBackground : kReceiverBackground, sender));
    setNeedsLayout();
}

void TLChatBaseBubbleView::setProgressView(std::shared_ptr<TLChatProgressView> view) {
    // The old bar leaves the view tree first, so at most one bar is shown; passing null just
    // removes it.
    if (progressView_) progressView_->removeFromSuperview();
    progressView_ = std::move(view);
    if (progressView_) addSubview(progressView_);
    setNeedsLayout();
}

void TLChatBaseBubbleView::progress(double fraction) {
    if (progressView_) progressView_->setValue(fraction, true);
}

void TLChatBaseBubbleView::layoutSubviews() {
    backImageView_->setFrame(bounds());
    if (progressView_) {
        const ui::Rect c = contentRect();
        progressView_->setFrame({c.x(), c.maxY() - TLChatProgressView::kHeight, c.width(),
                                 TLChatProgressView::kHeight});
    }
}

ui::Rect TLChatBaseBubbleView::contentRect() const {
    ui::Rect b = bounds();
    ui::Rect r{0, 0, b.width() - kArrowWidth, b.height()};
    r = r.inset({kPadding, kPadding, kPadding, kPadding});
    // Only the origin depends on the side. At 72 by 41 the content is 51 by 25, starting at x = 8
    // for the sender and 13 for the receiver, whose arrow is on the left.
    r.origin = {model_ && model_->isSender ? kPadding : kPadding + kArrowWidth, kPadding};
    return r;
}

void TLChatBaseBubbleView::sendEvent(const char* name, std::string url) {
    routerEventWithName(*this, name, {model_, std::move(url), nullptr});
}

void TLChatBaseBubbleView::bubbleViewPressed(ui::Point) {
    sendEvent(kRouterEventChatCellBubbleTapEventName);
    bool sender = model_ && model_->isSender;
    backImageView_->setImage(
        background(sender ? kSenderBackgroundPressed : kReceiverBackgroundPressed, sender));
}

bool TLChatBaseBubbleView::touchBegan(ui::Point) {
    return true;
}

void TLChatBaseBubbleView::touchEnded(ui::Point p, bool inside) {
    if (!inside) return;
    // The event's handler may remove this bubble from its row, and bubbleViewPressed still uses
    // members after sending it.
    auto keep = sharedFromThis();
    bubbleViewPressed(p);
}

/*
 * Shows a message's picture scaled so that its longer side is kMaxSize, and puts a play button
 * over it for videos. setModel picks the picture, sizeThatFits and heightForBubbleWithObject
 * derive the bubble's size from the model's size, and taps leave as router events.
 */
#include "agent/chat/TLChatImageBubbleView.h"

namespace ui = platform::ui;

TLChatImageBubbleView::TLChatImageBubbleView() : imageView_(std::make_shared<ui::ImageView>()) {
    addSubview(imageView_);
}

void TLChatImageBubbleView::setModel(const MessageModelPtr& model) {
    TLChatBaseBubbleView::setModel(model);
    ui::Image picture;
    if (model) picture = model->isSender ? model->image : model->thumbnailImage;
    // A received message without a thumbnail falls back to the full picture; with neither, or with
    // no model, the placeholder is shown.
    if (picture.isNull() && model) picture = model->image;
    if (picture.isNull()) picture = ui::Image::named(kDownloadFailImage);
    imageView_->setImage(picture);
}

ui::Size TLChatImageBubbleView::sizeThatFits(ui::Size) const {
    ui::Size s = model() ? model()->size : ui::Size{};
    if (s.width == 0 || s.height == 0) s = {kMaxSize, kMaxSize};
    const double extraW = 2 * kPadding + kArrowWidth, extraH = 2 * kPadding;
    // A 400 by 300 picture becomes 120 by 90 before the extras; a 300 by 400 one takes the next
    // line and becomes 90 by 120.
    if (s.width > s.height) return {kMaxSize + extraW, s.height * kMaxSize / s.width + extraH};
    return {s.width * kMaxSize / s.height + extraW, kMaxSize + extraH};
}

// Must give the same height as sizeThatFits, or the row and its bubble disagree; an unknown size
// counts as kMaxSize high in both.
double TLChatImageBubbleView::heightForBubbleWithObject(const MessageModel& model) {
    const ui::Size& s = model.size;
    if (s.width != 0 && s.height != 0 && s.width > s.height)
        return s.height * kMaxSize / s.width + 2 * kPadding;
    return kMaxSize + 2 * kPadding;
}

void TLChatImageBubbleView::bubbleViewPressed(ui::Point) {
    sendEvent(kRouterEventImageBubbleTapEventName);
}

void TLChatImageBubbleView::layoutSubviews() {
    TLChatBaseBubbleView::layoutSubviews();
    imageView_->setFrame(contentRect());
}

TLChatVideoBubbleView::TLChatVideoBubbleView()
    : videoPlayButton_(std::make_shared<ui::Button>(ui::Rect(0, 0, kPlaySize, kPlaySize))) {
    videoPlayButton_->setBackgroundImage(ui::Image::named(kPlayImage));
    videoPlayButton_->addTarget(this, &TLChatVideoBubbleView::playVideoAction,
                                ui::ControlEvent::TouchUpInside);
    addSubview(videoPlayButton_);
}

void TLChatVideoBubbleView::playVideoAction(ui::Button*) {
    sendEvent(kRouterEventChatCellVideoTapEventName);
}

void TLChatVideoBubbleView::layoutSubviews() {
    TLChatImageBubbleView::layoutSubviews();
    ui::Rect b = bounds();
    // Centred in the whole bubble, arrow side included, not in the picture's rectangle.
    videoPlayButton_->setFrame(
        {b.width() / 2 - kPlaySize / 2, b.height() / 2 - kPlaySize / 2, kPlaySize, kPlaySize});
}

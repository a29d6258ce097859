/*
 * Draws a location message as a preview image with the address on its lower edge. The label is a
 * child of the image view, so it moves with it, and the bubble's width follows the measured
 * address while its height is fixed.
 */
#include "agent/chat/TLChatLocationBubbleView.h"

namespace ui = platform::ui;

TLChatLocationBubbleView::TLChatLocationBubbleView()
    : locationImageView_(std::make_shared<ui::ImageView>(ui::Rect(0, 0, 95, 95))),
      addressLabel_(std::make_shared<ui::RichTextLabel>()) {
    addSubview(locationImageView_);
    addressLabel_->setFont(ui::Font::systemFont(10));
    addressLabel_->setTextColor(ui::Color::white());
    addressLabel_->setNumberOfLines(0);
    addressLabel_->setLineBreakMode(ui::LineBreak::CharWrap);
    addressLabel_->setBackgroundColor(ui::Color::clear());
    // Two lines of 12 points take 24 of the label's 25 points.
    addressLabel_->setLineHeight(12);
    locationImageView_->addSubview(addressLabel_);
}

void TLChatLocationBubbleView::setModel(const MessageModelPtr& model) {
    TLChatBaseBubbleView::setModel(model);
    locationImageView_->setImage(ui::Image::named(kPreviewImage).stretchableImage(10, 10));
    addressLabel_->setText(model ? model->address : std::string());
}

ui::Size TLChatLocationBubbleView::sizeThatFits(ui::Size) const {
    ui::Size text = ui::measureText(model() ? model()->address : std::string(),
                                    addressLabel_->font(), {130, 25}, ui::LineBreak::CharWrap);
    // An address 60 points wide gives the minimum of 116; one of 120 gives 120 plus the padding
    // and the arrow.
    double width = text.width < 95 ? 116 : text.width + 2 * kPadding + kArrowWidth;
    return {width, kHeight};
}

void TLChatLocationBubbleView::bubbleViewPressed(ui::Point) {
    sendEvent(kRouterEventLocationBubbleTapEventName);
}

void TLChatLocationBubbleView::layoutSubviews() {
    TLChatBaseBubbleView::layoutSubviews();
    locationImageView_->setFrame(contentRect());
    ui::Rect p = locationImageView_->bounds();
    // Coordinates are the image view's own: in one 95 points high the label runs from 65 to 90,
    // leaving 5 below.
    addressLabel_->setFrame({5, p.height() - 30, p.width() - 10, 25});
}

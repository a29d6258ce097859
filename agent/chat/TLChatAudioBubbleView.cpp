/*
 * Shows a voice message as an icon, a length and an unplayed dot, mirrored by side. The
 * constructor loads both sides' frames once; setModel picks the side's images, restarts or stops
 * the animation and asks for layout. layoutSubviews then places the icon first and the label
 * relative to it. The dot is attached to the superview only during layout, so a received bubble
 * must be in a view before its dot can appear.
 */
#include "agent/chat/TLChatAudioBubbleView.h"

#include <cstdio>

namespace ui = platform::ui;

TLChatAudioBubbleView::TLChatAudioBubbleView()
    : animationImageView_(std::make_shared<ui::AnimatedImageView>(ui::Rect(0, 0, 11, 16))),
      timeLabel_(std::make_shared<ui::Label>(ui::Rect(0, 0, 30, 15))),
      isReadView_(std::make_shared<ui::View>(ui::Rect(0, 0, 10, 10))) {
    animationImageView_->setAnimationDuration(1);
    addSubview(animationImageView_);
    timeLabel_->setFont(ui::Font::boldSystemFont(14));
    timeLabel_->setTextAlignment(ui::TextAlignment::Center);
    timeLabel_->setTextColor(ui::Color::gray());
    timeLabel_->setBackgroundColor(ui::Color::clear());
    addSubview(timeLabel_);
    isReadView_->setBackgroundColor(ui::Color::red());
    // Half of the dot's 10-point side, which makes the square a circle.
    isReadView_->setCornerRadius(5);
    isReadView_->setClipsToBounds(true);
    for (const char* name : {"chat_sender_audio_playing_000", "chat_sender_audio_playing_001",
                             "chat_sender_audio_playing_002", "chat_sender_audio_playing_003"})
        senderAnimationImages_.push_back(ui::Image::named(name));
    for (const char* name : {"chat_receiver_audio_playing000", "chat_receiver_audio_playing001",
                             "chat_receiver_audio_playing002", "chat_receiver_audio_playing003"})
        recevierAnimationImages_.push_back(ui::Image::named(name));
}

void TLChatAudioBubbleView::setModel(const MessageModelPtr& model) {
    TLChatBaseBubbleView::setModel(model);
    char time[32];
    // A null model reads as 0 seconds. A 32-bit int takes at most 11 characters, so with the quote
    // and the terminator the buffer is ample.
    std::snprintf(time, sizeof time, kTimeFormat, int(model ? model->time : 0));
    timeLabel_->setText(time);
    bool sender = model && model->isSender;
    animationImageView_->setImage(ui::Image::named(sender ? kSenderStill : kReceiverStill));
    animationImageView_->setAnimationImages(sender ? senderAnimationImages_
                                                   : recevierAnimationImages_);
    isReadView_->setHidden(sender || (model && model->isPlayed));
    // The dot is a child of the superview, not of this bubble, so a bubble reused for a sent
    // message has to take it out itself.
    if (sender) isReadView_->removeFromSuperview();
    // Stops first, so a bubble reused for another message doesn't keep the animation of the last
    // one.
    stopAudioAnimation();
    if (model && model->isPlaying) startAudioAnimation();
    setNeedsLayout();
}

void TLChatAudioBubbleView::startAudioAnimation() {
    animationImageView_->startAnimating();
}

void TLChatAudioBubbleView::stopAudioAnimation() {
    animationImageView_->stopAnimating();
}

// Replaces the base behaviour entirely: no general bubble event is sent and the background doesn't
// change to its pressed image.
void TLChatAudioBubbleView::bubbleViewPressed(ui::Point) {
    sendEvent(kRouterEventAudioBubbleTapEventName);
}

void TLChatAudioBubbleView::layoutSubviews() {
    TLChatBaseBubbleView::layoutSubviews();
    ui::Rect b = bounds();
    ui::Size icon = animationImageView_->frame().size;
    ui::Size time = timeLabel_->frame().size;
    if (model() && model()->isSender) {
        // Laid out from the right edge: at width 72 with an 11-point icon, x is 72 - 5 - 11 - 8 =
        // 48, and the 30-point label starts at 48 - 5 - 30 = 13.
        double x = b.width() - kArrowWidth - icon.width - kPadding;
        animationImageView_->setFrame({x, (b.height() - icon.height) / 2, icon.width, icon.height});
        timeLabel_->setFrame({x - 5 - time.width,
                              animationImageView_->frame().midY() - time.height / 2, time.width,
                              time.height});
        return;
    }
    animationImageView_->setFrame(
        {kPadding + kArrowWidth, (b.height() - icon.height) / 2, icon.width, icon.height});
    const ui::Rect& a = animationImageView_->frame();
    timeLabel_->setFrame({a.maxX() + 10, a.midY() - time.height / 2, time.width, time.height});
    const ui::Rect& t = timeLabel_->frame();
    ui::Size dot = isReadView_->frame().size;
    // The dot stands outside the bubble's top right corner, so it lives in the bubble's superview
    // (a view draws nothing outside its bounds).
    if (superview() == nullptr) return;
    // Also moves the dot along when the bubble has been put into another superview.
    if (isReadView_->superview() != superview()) superview()->addSubview(isReadView_);
    // Uses frame(), as the dot is placed in the superview's points. With the label ending at 64
    // and a 10-point dot, it starts 64 - 5 + 16 = 75 points from the bubble's left edge, 3 past a
    // 72-point bubble.
    isReadView_->setFrame({frame().x() + t.maxX() - dot.width / 2 + 16,
                           frame().y() - dot.height / 2, dot.width, dot.height});
}

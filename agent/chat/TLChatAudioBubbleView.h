#pragma once
// The bubble of a voice message: a speaker that animates while it plays, the length in seconds,
// and for a received message not yet played a red dot above the bubble's corner. A tap sends the
// voice event.
#include "agent/chat/TLChatBaseBubbleView.h"
#include "platform/ui/AnimatedImageView.h"
#include "platform/ui/Label.h"

class TLChatAudioBubbleView : public TLChatBaseBubbleView {
  public:
    static constexpr double kWidth = 72;
    static constexpr double kHeight = 41;
    static constexpr const char* kSenderStill = "chat_sender_audio_playing_full";
    static constexpr const char* kReceiverStill = "chat_receiver_audio_playing_full";
    static constexpr const char* kTimeFormat = "%d'";

    TLChatAudioBubbleView();
    void setModel(const MessageModelPtr& model) override;
    platform::ui::Size sizeThatFits(platform::ui::Size) const override { return {kWidth, kHeight}; }
    static double heightForBubbleWithObject(const MessageModel&) { return kHeight; }
    void bubbleViewPressed(platform::ui::Point p) override;
    // The voice icon's frame animation.
    void startAudioAnimation();
    void stopAudioAnimation();
    void layoutSubviews() override;

    const std::shared_ptr<platform::ui::AnimatedImageView>& animationImageView() const {
        return animationImageView_;
    }
    const std::shared_ptr<platform::ui::Label>& timeLabel() const { return timeLabel_; }
    // The unplayed mark; placed in the bubble's superview, around the bubble's corner.
    const std::shared_ptr<platform::ui::View>& isReadView() const { return isReadView_; }
    // The frames of the playing animation on the sender's and on the receiver's side.
    const std::vector<platform::ui::Image>& senderAnimationImages() const {
        return senderAnimationImages_;
    }
    const std::vector<platform::ui::Image>& recevierAnimationImages() const {
        return recevierAnimationImages_;
    }

  private:
    std::shared_ptr<platform::ui::AnimatedImageView> animationImageView_;
    std::shared_ptr<platform::ui::Label> timeLabel_;
    std::shared_ptr<platform::ui::View> isReadView_;
    std::vector<platform::ui::Image> senderAnimationImages_;
    std::vector<platform::ui::Image> recevierAnimationImages_;
};

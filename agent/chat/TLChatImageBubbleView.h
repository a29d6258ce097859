#pragma once
// The bubble of a picture (and, below, of a video): the picture with its longer side 120 points
// long; a tap sends the picture event.
#include "agent/chat/TLChatBaseBubbleView.h"
#include "platform/ui/Button.h"

class TLChatImageBubbleView : public TLChatBaseBubbleView {
  public:
    static constexpr const char* kDownloadFailImage = "imageDownloadFail.png";

    TLChatImageBubbleView();
    void setModel(const MessageModelPtr& model) override;
    platform::ui::Size sizeThatFits(platform::ui::Size size) const override;
    static double heightForBubbleWithObject(const MessageModel& model);
    void bubbleViewPressed(platform::ui::Point p) override;
    void layoutSubviews() override;

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return imageView_; }

  private:
    std::shared_ptr<platform::ui::ImageView> imageView_;
};

// A picture bubble with a play button in its middle; the button sends the video event, a tap
// elsewhere the picture event.
class TLChatVideoBubbleView : public TLChatImageBubbleView {
  public:
    static constexpr const char* kPlayImage = "chat_video_play.png";
    static constexpr double kPlaySize = 50;

    TLChatVideoBubbleView();
    void playVideoAction(platform::ui::Button* button);
    void layoutSubviews() override;

    const std::shared_ptr<platform::ui::Button>& videoPlayButton() const { return videoPlayButton_; }

  private:
    std::shared_ptr<platform::ui::Button> videoPlayButton_;
};

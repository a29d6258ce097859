#pragma once
// The bubble of a location: a map preview with the address written inside it; a tap sends the
// location event.
#include "agent/chat/TLChatBaseBubbleView.h"
#include "platform/ui/RichTextLabel.h"

class TLChatLocationBubbleView : public TLChatBaseBubbleView {
  public:
    static constexpr const char* kPreviewImage = "chat_location_preview";
    static constexpr double kHeight = 111;

    TLChatLocationBubbleView();
    void setModel(const MessageModelPtr& model) override;
    platform::ui::Size sizeThatFits(platform::ui::Size size) const override;
    static double heightForBubbleWithObject(const MessageModel&) { return kHeight; }
    void bubbleViewPressed(platform::ui::Point p) override;
    void layoutSubviews() override;

    const std::shared_ptr<platform::ui::ImageView>& locationImageView() const {
        return locationImageView_;
    }
    // Two lines of the address fit its 25 points with phone line spacing.
    const std::shared_ptr<platform::ui::RichTextLabel>& addressLabel() const {
        return addressLabel_;
    }

  private:
    std::shared_ptr<platform::ui::ImageView> locationImageView_;
    std::shared_ptr<platform::ui::RichTextLabel> addressLabel_;
};

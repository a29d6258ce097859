#pragma once
// The view inside a message row that draws one message: a stretchable background on the sender's
// side and the message's content. A tap sends a router event with the model; the chat screen
// decides what it means. The other bubbles derive from this one.
#include <memory>

#include "agent/chat/MessageModel.h"
#include "agent/chat/RouterEvents.h"
#include "platform/ui/ImageView.h"

// A thin bar filled from the left to its value (0 to 1).
class TLChatProgressView : public platform::ui::View {
  public:
    static constexpr double kHeight = 2;
    static constexpr double kAnimationSeconds = 0.3;
    explicit TLChatProgressView(const platform::ui::Rect& frame = {});
    // The value set last; with `animated` the fill glides there from where it is.
    double value() const { return value_; }
    void setValue(double value, bool animated = false);
    const std::shared_ptr<platform::ui::View>& fillView() const { return fill_; }

    void layoutSubviews() override;

  private:
    platform::ui::Rect fillFrame() const;

    double value_ = 0;
    std::shared_ptr<platform::ui::View> fill_;
};

class TLChatBaseBubbleView : public platform::ui::View {
  public:
    static constexpr double kArrowWidth = 5;
    static constexpr double kPadding = 8;
    static constexpr double kMaxSize = 120;
    static constexpr const char* kSenderBackground = "chat_sender_bg";
    static constexpr const char* kReceiverBackground = "chat_receiver_bg";
    static constexpr const char* kSenderBackgroundPressed = "chat_sender_bg_press";
    static constexpr const char* kReceiverBackgroundPressed = "chat_receiver_bg_press";

    explicit TLChatBaseBubbleView(const platform::ui::Rect& frame = {});

    // How wide a bubble's content may be that is `phoneWidth` wide on the phone's 320-point
    // screen: that, or on a wider window a share of the window's width, as desktop chats do.
    static double widthLimit(double phoneWidth);

    const MessageModelPtr& model() const { return model_; }
    // Stores the model and shows it.
    virtual void setModel(const MessageModelPtr& model);
    // The row height part of this kind of bubble.
    static double heightForBubbleWithObject(const MessageModel&) { return 30; }

    const std::shared_ptr<platform::ui::ImageView>& backImageView() const { return backImageView_; }
    // An optional slot for a progress bar, shown along the bubble's foot once filled.
    const std::shared_ptr<TLChatProgressView>& progressView() const { return progressView_; }
    void setProgressView(std::shared_ptr<TLChatProgressView> view);
    // Moves the progress bar, when there is one, to `fraction` (0 to 1), animated.
    void progress(double fraction);

    // What a tap at `p` (the bubble's points) does: the bubble event and the pressed background.
    virtual void bubbleViewPressed(platform::ui::Point p);

    void layoutSubviews() override;

  protected:
    // The content's rectangle: the bounds less the arrow, inset by the padding, on the side away
    // from the arrow.
    platform::ui::Rect contentRect() const;
    void sendEvent(const char* name, std::string url = {});
    bool touchBegan(platform::ui::Point p) override;
    void touchEnded(platform::ui::Point p, bool inside) override;

  private:
    MessageModelPtr model_;
    std::shared_ptr<platform::ui::ImageView> backImageView_;
    std::shared_ptr<TLChatProgressView> progressView_;
};

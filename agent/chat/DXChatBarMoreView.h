#pragma once
// The more panel below the input bar: picture, location, camera and house buttons, each
// reported to the delegate (the chat screen).
#include <memory>

#include <utility>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

class DXChatBarMoreView;

class DXChatBarMoreViewDelegate {
  public:
    virtual ~DXChatBarMoreViewDelegate() = default;
    virtual void moreViewPhotoAction(DXChatBarMoreView&) {}
    virtual void moreViewLocationAction(DXChatBarMoreView&) {}
    virtual void moreViewTakePicAction(DXChatBarMoreView&) {}
    // The house button.
    virtual void moreViewVideoAction(DXChatBarMoreView&) {}
    virtual void moreViewAudioCallAction(DXChatBarMoreView&) {}
};

class DXChatBarMoreView : public platform::ui::View {
  public:
    static constexpr double kButtonSize = 50;
    // The panel's height under the chat's input bar.
    static constexpr double kPanelHeight = 80;

    // Type 0 makes the panel 150 high, type 1 80; any other type keeps the frame's height.
    DXChatBarMoreView(const platform::ui::Rect& frame, int typw);

    // Not owned; cleared by the owner before it goes away.
    void setDelegate(DXChatBarMoreViewDelegate* d) { delegate_ = d; }
    DXChatBarMoreViewDelegate* delegate() const { return delegate_; }

    void photoAction();
    void locationAction();
    void takePicAction();
    void takeVideoAction();
    void takeAudioCallAction();

    const std::shared_ptr<platform::ui::Button>& photoButton() const { return photoButton_; }
    const std::shared_ptr<platform::ui::Button>& locationButton() const { return locationButton_; }
    const std::shared_ptr<platform::ui::Button>& takePicButton() const { return takePicButton_; }
    const std::shared_ptr<platform::ui::Button>& videoButton() const { return videoButton_; }
    // The panel offers no voice call: this button is never made.
    const std::shared_ptr<platform::ui::Button>& audioCallButton() const {
        return audioCallButton_;
    }

  protected:
    void layoutSubviews() override;

  private:
    std::vector<
        std::pair<std::shared_ptr<platform::ui::Button>, std::shared_ptr<platform::ui::Label>>>
        items_;
    std::shared_ptr<platform::ui::Button> addButton(int index, const char* image,
                                                    const char* title, void (DXChatBarMoreView::*action)());

    DXChatBarMoreViewDelegate* delegate_ = nullptr;
    std::shared_ptr<platform::ui::Button> photoButton_, locationButton_, takePicButton_,
        videoButton_;
    std::shared_ptr<platform::ui::Button> audioCallButton_;
};

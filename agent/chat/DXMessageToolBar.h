#pragma once
// The input bar at the bottom of the chat screen. Its 46-point top row holds the style button
// (typing or hold-to-talk), the growing text view or the hold-to-talk button, the face button and
// the more button; below it the bar shows at most one bottom view (the face panel or the more
// panel). The bar grows upward as its text grows and as bottom views open, keeping its bottom
// edge, and tells its delegate every new height, every text to send and every touch of the
// hold-to-talk button, which it also shows on the recording overlay.
//
// A desktop has no on-screen keyboard: beginning to type only closes an open bottom view.
#include <memory>
#include <string>

#include "agent/chat/DXChatBarMoreView.h"
#include "agent/chat/DXFaceView.h"
#include "agent/chat/DXRecordView.h"
#include "agent/chat/XHMessageTextView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"

class DXMessageToolBarDelegate {
  public:
    virtual ~DXMessageToolBarDelegate() = default;
    virtual void didChangeFrameToHeight(double height) = 0;
    virtual void didStyleChangeToRecord(bool /*changedToRecord*/) {}
    virtual void inputTextViewWillBeginEditing(XHMessageTextView&) {}
    virtual void inputTextViewDidBeginEditing(XHMessageTextView&) {}
    virtual void didSendText(const std::string& /*text*/) {}
    virtual void didSendFace(const std::string& /*face*/) {}
    virtual void didStartRecordingVoiceAction(platform::ui::View& /*recordView*/) {}
    virtual void didCancelRecordingVoiceAction(platform::ui::View& /*recordView*/) {}
    virtual void didFinishRecoingVoiceAction(platform::ui::View& /*recordView*/) {}
    virtual void didDragOutsideAction(platform::ui::View& /*recordView*/) {}
    virtual void didDragInsideAction(platform::ui::View& /*recordView*/) {}
};

class DXMessageToolBar : public platform::ui::View,
                         public platform::ui::TextViewDelegate,
                         public DXFaceDelegate {
  public:
    static constexpr double kDefaultHeight = 46;
    static constexpr double kMaxTextHeight = 200;
    static constexpr double kMinTextHeight = 36;
    static constexpr const char* kPlaceholder = "输入新消息";
    static constexpr const char* kHoldTitle = "按住说话";
    static constexpr const char* kReleaseTitle = "松开发送";
    enum ButtonTag { kStyleTag = 0, kFaceTag = 1, kMoreTag = 2 };

    static double defaultHeight() { return kDefaultHeight; }

    // A height below 46 becomes 46.
    explicit DXMessageToolBar(const platform::ui::Rect& frame);
    ~DXMessageToolBar() override;
    void setFrame(platform::ui::Rect frame);
    void layoutSubviews() override;

    // Not owned; cleared by the owner before it goes away.
    void setDelegate(DXMessageToolBarDelegate* d) { delegate_ = d; }
    DXMessageToolBarDelegate* delegate() const { return delegate_; }

    // The pictures behind the whole bar and behind its top row; setting one shows it.
    const platform::ui::Image& backgroundImage() const { return backgroundImage_; }
    void setBackgroundImage(const platform::ui::Image& image);
    const platform::ui::Image& toolbarBackgroundImage() const { return toolbarBackgroundImage_; }
    void setToolbarBackgroundImage(const platform::ui::Image& image);
    // The views that show those two images: the whole bar, and the bar behind the controls.
    const std::shared_ptr<platform::ui::ImageView>& backgroundImageView() const {
        return backgroundImageView_;
    }
    const std::shared_ptr<platform::ui::ImageView>& toolbarBackgroundImageView() const {
        return toolbarBackgroundImageView_;
    }
    // The system's version number (its leading number), read when the bar was made.
    double version() const { return version_; }

    double maxTextInputViewHeight() const { return maxTextInputViewHeight_; }
    // Values above 200 store 200.
    void setMaxTextInputViewHeight(double h);

    // The panels and the overlay; made on first use unless set before.
    const std::shared_ptr<platform::ui::View>& moreView();
    void setMoreView(std::shared_ptr<platform::ui::View> v) { moreView_ = std::move(v); }
    const std::shared_ptr<DXFaceView>& faceView();
    const std::shared_ptr<platform::ui::View>& recordView();

    const std::shared_ptr<platform::ui::View>& toolbarView() const { return toolbarView_; }
    const std::shared_ptr<XHMessageTextView>& inputTextView() const { return inputTextView_; }
    const std::shared_ptr<platform::ui::Button>& styleChangeButton() const { return styleButton_; }
    const std::shared_ptr<platform::ui::Button>& faceButton() const { return faceButton_; }
    const std::shared_ptr<platform::ui::Button>& moreButton() const { return moreButton_; }
    const std::shared_ptr<platform::ui::Button>& recordButton() const { return recordButton_; }
    const std::shared_ptr<platform::ui::View>& activityButtomView() const { return activeBottom_; }
    bool isShowButtomView() const { return isShowButtomView_; }
    double previousTextViewContentHeight() const { return previousTextHeight_; }

    void buttonAction(platform::ui::Button* button);
    // Ends text editing, deselects the face and more buttons and hides the bottom view.
    bool endEditing(bool force);
    // Stops the overlay and takes it away without telling the delegate.
    void cancelTouchRecord();
    // Applies the text's height to the bar (after every change).
    void textViewDidChange(platform::ui::TextView& textView) override;

    // DXFaceDelegate
    void selectedFacialView(const std::optional<std::string>& face, bool isDelete) override;
    void sendFace() override;

    // TextViewDelegate
    bool textViewShouldBeginEditing(platform::ui::TextView&) override;
    void textViewDidBeginEditing(platform::ui::TextView&) override;
    bool shouldChangeTextInRange(platform::ui::TextView&, platform::ui::TextRange range,
                                 const std::string& replacement) override;

    // Text as the user types it (through the text view's delegate).
    void typeText(const std::string& text) { inputTextView_->insertText(text); }

  private:
    void setupSubviews();
    void willShowBottomHeight(double height);
    void willShowBottomView(const std::shared_ptr<platform::ui::View>& view);
    void willShowInputTextViewToHeight(double height);
    void showTextOrRecord(bool record);
    void sendCurrentText();
    void recordTouch(platform::ui::ControlEvent event);

    DXMessageToolBarDelegate* delegate_ = nullptr;
    double maxTextInputViewHeight_ = kMaxTextHeight;
    double previousTextHeight_ = kMinTextHeight;
    bool isShowButtomView_ = false;
    double version_ = 0;
    platform::ui::Image backgroundImage_, toolbarBackgroundImage_;
    std::shared_ptr<platform::ui::ImageView> backgroundImageView_;
    std::shared_ptr<platform::ui::View> toolbarView_;
    std::shared_ptr<platform::ui::ImageView> toolbarBackgroundImageView_;
    std::shared_ptr<platform::ui::Button> styleButton_, faceButton_, moreButton_, recordButton_;
    std::shared_ptr<XHMessageTextView> inputTextView_;
    std::shared_ptr<platform::ui::View> moreView_;
    std::shared_ptr<DXFaceView> faceView_;
    std::shared_ptr<platform::ui::View> recordView_;
    std::shared_ptr<platform::ui::View> activeBottom_;
};

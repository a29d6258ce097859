#pragma once
// The overlay shown while the agent holds the hold-to-talk button: the recording level, polled
// twenty times a second, and a hint that says how to cancel.
#include <memory>
#include <string>

#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

class DXRecordView : public platform::ui::View {
  public:
    static constexpr const char* kSlideUpHint = " 手指上滑，取消发送 ";
    static constexpr const char* kReleaseHint = " 松开手指，取消发送 ";
    static constexpr double kMeterInterval = 0.05;

    explicit DXRecordView(const platform::ui::Rect& frame);
    ~DXRecordView() override;

    void recordButtonTouchDown();
    void recordButtonTouchUpInside();
    void recordButtonTouchUpOutside();
    void recordButtonDragOutside();
    void recordButtonDragInside();
    // Shows the picture for the recorder's level now.
    void setVoiceImage();

    // "VoiceSearchFeedback001" for a level of 0 or less, up to "…020" above 0.9.
    static std::string imageNameForLevel(double level);

    const std::shared_ptr<platform::ui::ImageView>& recordAnimationView() const {
        return recordAnimationView_;
    }
    const std::shared_ptr<platform::ui::Label>& textLabel() const { return textLabel_; }
    const std::string& shownImageName() const { return shownImage_; }
    bool isMetering() const { return metering_; }

  private:
    void show(const std::string& name);
    void tick(uint64_t generation);
    void stopTimer();

    std::shared_ptr<platform::ui::ImageView> recordAnimationView_;
    std::shared_ptr<platform::ui::Label> textLabel_;
    std::string shownImage_;
    bool metering_ = false;
    uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

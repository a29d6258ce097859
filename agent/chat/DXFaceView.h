#pragma once
// The face panel: a grid of the 35 picker emoji with a delete and a send button, shown by the
// input bar in place of the keyboard.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Button.h"

class FacialViewDelegate {
  public:
    virtual ~FacialViewDelegate() = default;
    virtual void selectedFacialView(const std::string& /*face*/) {}
    // The text is always none.
    virtual void deleteSelected(const std::optional<std::string>& /*text*/) {}
    virtual void sendFace() {}
};

// The grid: 8 columns and 5 rows of buttons.
class FacialView : public platform::ui::View {
  public:
    static constexpr int kDeleteTag = 10000;
    static constexpr const char* kSendTitle = "发送";
    static constexpr const char* kDeleteImage = "faceDelete";
    static constexpr const char* kFaceFont = "AppleColorEmoji";

    explicit FacialView(const platform::ui::Rect& frame);

    const std::vector<std::string>& faces() const { return faces_; }
    // Not owned; cleared by the owner before it goes away.
    void setDelegate(FacialViewDelegate* d) { delegate_ = d; }
    // Builds the buttons; both arguments are kept for callers and unused (one page).
    void loadFacialView(int page, platform::ui::Size size);
    void selected(platform::ui::Button* button);
    void sendAction(platform::ui::Button* button);

  private:
    std::vector<std::string> faces_;
    FacialViewDelegate* delegate_ = nullptr;
};

class DXFaceDelegate : public FacialViewDelegate {
  public:
    // `face` is none when deleting.
    virtual void selectedFacialView(const std::optional<std::string>& face, bool isDelete) = 0;
    void sendFace() override = 0;
    using FacialViewDelegate::selectedFacialView;
};

class DXFaceView : public platform::ui::View, public FacialViewDelegate {
  public:
    explicit DXFaceView(const platform::ui::Rect& frame);
    ~DXFaceView() override;

    // Not owned; cleared by the owner before it goes away.
    void setDelegate(DXFaceDelegate* d) { delegate_ = d; }
    const std::shared_ptr<FacialView>& facialView() const { return facialView_; }

    void selectedFacialView(const std::string& face) override;
    void deleteSelected(const std::optional<std::string>& text) override;
    void sendFace() override;

    // Whether `text` is exactly one of the 35 picker emoji.
    static bool stringIsFace(const std::string& text);

  private:
    std::shared_ptr<FacialView> facialView_;
    DXFaceDelegate* delegate_ = nullptr;
};

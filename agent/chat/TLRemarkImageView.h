#pragma once
// A picture with a caption strip: the picture inset by a sixth of the view's height with rounded
// corners, and over its lower third a centred white caption on a half-transparent dark strip.
#include <memory>
#include <string>

#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

class TLRemarkImageView : public platform::ui::View {
  public:
    static constexpr double kCornerRadius = 5;
    static constexpr double kCaptionFontSize = 10;

    explicit TLRemarkImageView(const platform::ui::Rect& frame = {});

    int index() const { return index_; }
    void setIndex(int index) { index_ = index; }
    bool isEditing() const { return editing_; }
    void setEditing(bool editing) { editing_ = editing; }
    const std::string& remark() const { return remarkLabel_->text(); }
    void setRemark(const std::string& remark);
    const platform::ui::Image& image() const { return imageView_->image(); }
    void setImage(platform::ui::Image image);

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return imageView_; }
    const std::shared_ptr<platform::ui::Label>& remarkLabel() const { return remarkLabel_; }

    void layoutSubviews() override;

  private:
    int index_ = 0;
    bool editing_ = false;
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::Label> remarkLabel_;
};

#pragma once
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace platform::ui {

enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Center };

class ImageView : public View {
  public:
    explicit ImageView(const Rect& frame = {});
    explicit ImageView(Image image);

    const Image& image() const { return image_; }
    void setImage(Image image);
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode m);
    Size sizeThatFits(Size size) const override;

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    Image image_;
    ContentMode contentMode_ = ContentMode::ScaleToFill;
};

// Draws `image` into `rect` as `mode` asks (shared by image views and buttons). A stretchable
// picture always fills the rectangle, its caps unscaled.
void drawImage(QPainter& painter, const Image& image, const Rect& rect, ContentMode mode);
void drawStretchableImage(QPainter& painter, const Image& image, const Rect& rect);

}  // namespace platform::ui

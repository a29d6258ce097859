#pragma once
// An image view that can also play a list of pictures in a loop, each shown for an equal share of
// the animation's duration (on the dispatch clock); it shows its still picture when stopped.
#include <memory>
#include <vector>

#include "platform/ui/ImageView.h"

namespace platform::ui {

class AnimatedImageView : public ImageView {
  public:
    using ImageView::ImageView;
    ~AnimatedImageView() override;

    const std::vector<Image>& animationImages() const { return frames_; }
    void setAnimationImages(std::vector<Image> frames) { frames_ = std::move(frames); }
    double animationDuration() const { return duration_; }
    void setAnimationDuration(double seconds) { duration_ = seconds; }

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    // The index of the frame shown while animating.
    std::size_t currentFrame() const { return frame_; }

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    void tick(uint64_t generation);

    std::vector<Image> frames_;
    double duration_ = 1;
    bool animating_ = false;
    std::size_t frame_ = 0;
    uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::ui

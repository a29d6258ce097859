/*
 * Declares two views that do their own painting and report their own preferred size by overriding
 * draw and sizeThatFits. The switch keeps its on/off flag and tint, while the spinner keeps its
 * style, colour, animation flag, step and ticker.
 */
#pragma once
#include "platform/ui/Button.h"

namespace platform::ui {

// An on/off switch, 51 by 31 points; a tap flips it and sends ValueChanged.
class Switch : public Control {
  public:
    explicit Switch(const Rect& frame = {});
    bool isOn() const { return on_; }
    void setOn(bool on, bool animated = false);
    void setOnTintColor(const Color& c);
    // The offered size is ignored, so a caller gets the same answer however little room it has.
    Size sizeThatFits(Size) const override { return {51, 31}; }

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;
    void touchEnded(Point p, bool inside) override;

  private:
    bool on_ = false;
    Color onTint_ = Color::rgb(76, 217, 100);
};

enum class ActivityIndicatorStyle { WhiteLarge, White, Gray };

// A spinner; its spokes turn on the dispatch clock while it animates.
class ActivityIndicator : public View {
  public:
    explicit ActivityIndicator(ActivityIndicatorStyle style = ActivityIndicatorStyle::White);
    ~ActivityIndicator() override;
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool h);
    void setColor(const Color& c);
    const Color& color() const { return color_; }
    Size sizeThatFits(Size) const override;

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    // Declared without a body, which keeps its details out of this header; a shared_ptr member may
    // point to such an incomplete type.
    struct Ticker;
    ActivityIndicatorStyle style_;
    Color color_;
    bool animating_ = false;
    bool hidesWhenStopped_ = true;
    int step_ = 0;
    std::shared_ptr<Ticker> ticker_;
};

}  // namespace platform::ui

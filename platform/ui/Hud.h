#pragma once
// The progress indicator over a view: a dark rounded box with a spinner and a label, or with the
// label alone; and the toast, a short text that hides itself.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"
#include "platform/ui/View.h"

namespace platform::ui {

class Hud;

class HudDelegate {
  public:
    virtual ~HudDelegate() = default;
    virtual void hudWasHidden(Hud&) {}
};

enum class HudMode { Indeterminate, Text };

class Hud : public View {
  public:
    // Covers `view`'s bounds; not added to it (see showHUDAddedTo).
    explicit Hud(View& view);

    // A new spinner indicator added to `view` and shown.
    static std::shared_ptr<Hud> showHUDAddedTo(View& view, bool animated);
    // Hides the topmost indicator in `view`; answers whether there was one.
    static bool hideHUDForView(View& view, bool animated);
    // The topmost indicator in `view`, if any.
    static std::shared_ptr<Hud> hudForView(View& view);

    HudMode mode() const { return mode_; }
    void setMode(HudMode m);
    const std::string& labelText() const { return label_->text(); }
    void setLabelText(const std::string& text);
    const std::string& detailsLabelText() const { return details_->text(); }
    void setDetailsLabelText(const std::string& text);
    void setLabelFont(const Font& font);
    const Font& labelFont() const { return label_->font(); }
    double margin() const { return margin_; }
    void setMargin(double m);
    double xOffset() const { return xOffset_; }
    void setXOffset(double x);
    double yOffset() const { return yOffset_; }
    void setYOffset(double y);
    bool removeFromSuperViewOnHide() const { return removeOnHide_; }
    void setRemoveFromSuperViewOnHide(bool r) { removeOnHide_ = r; }

    // Not owned; cleared by the owner before it goes away.
    void setDelegate(HudDelegate* d) { delegate_ = d; }
    HudDelegate* delegate() const { return delegate_; }
    // Runs after the delegate once the indicator has been hidden.
    std::function<void()> completionBlock;

    void show(bool animated);
    void hide(bool animated);
    // Hides after `seconds` on the main queue (dispatch clock). A later show() cancels it.
    void hide(bool animated, double seconds);
    bool isShowing() const { return showing_; }
    // The dark box, in the indicator's coordinates.
    Rect boxFrame() const { return box_; }

    void layoutSubviews() override;

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    HudMode mode_ = HudMode::Indeterminate;
    std::shared_ptr<ActivityIndicator> spinner_;
    std::shared_ptr<Label> label_;
    std::shared_ptr<Label> details_;
    double margin_ = 20;
    double xOffset_ = 0;
    double yOffset_ = 0;
    bool removeOnHide_ = false;
    bool showing_ = false;
    uint64_t generation_ = 0;
    HudDelegate* delegate_ = nullptr;
    Rect box_;
};

struct Toast {
    // A text-only indicator over `view` with margin 10, hidden and removed after `seconds`;
    // touches pass through it.
    static std::shared_ptr<Hud> show(View& view, const std::string& text, double seconds = 1.5,
                                     double yOffset = 0);
};

}  // namespace platform::ui

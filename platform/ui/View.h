#pragma once
// The base of every on-screen element: a rectangle in its superview's points with a background,
// corner radius, border, alpha and hidden flag, owning the Qt widget that draws it.
//
// Views are shared: a superview holds its subviews, so a subview lives at least as long as it is
// in the tree. The widget tree mirrors the view tree.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

class QWidget;
class QPainter;
class QKeyEvent;

namespace platform::ui {

class ViewWidget;
class ViewController;

// Corners of a rectangle, to be combined.
enum RectCorner : int {
    RectCornerTopLeft = 1,
    RectCornerTopRight = 2,
    RectCornerBottomLeft = 4,
    RectCornerBottomRight = 8,
    RectCornerAllCorners = 15,
};

class View : public std::enable_shared_from_this<View> {
  public:
    explicit View(const Rect& frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // --- geometry (points, in the superview's coordinates) ---
    const Rect& frame() const { return frame_; }
    void setFrame(const Rect& frame);
    Rect bounds() const { return {0, 0, frame_.width(), frame_.height()}; }
    Point center() const { return frame_.center(); }
    void setCenter(Point c) { setFrame(frame_.centeredAt(c)); }
    // The point `p` of this view in the coordinates of `other` (the window's when null).
    Point convertPoint(Point p, const View* other) const;

    // --- appearance ---
    const Color& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const Color& c);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double r);
    // Clips this view's own drawing to its (rounded) bounds. Qt always clips subviews to the
    // bounds rectangle.
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool clip);
    // Shows this view, its drawing and its subviews, only inside its bounds with `corners`
    // rounded by `radii` (each at most half the bounds); the mask follows size changes.
    void setRoundedCornersMask(int corners, Size radii);
    void removeMask();
    // Whether the point (in this view's points) lies inside the mask; true without one.
    bool maskContains(Point p) const;
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w);
    const Color& borderColor() const { return borderColor_; }
    void setBorderColor(const Color& c);
    double alpha() const { return alpha_; }
    void setAlpha(double a);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool isUserInteractionEnabled() const { return interactive_; }
    void setUserInteractionEnabled(bool enabled);
    // A view over the window that holds the keyboard while it shows (an alert, an action sheet):
    // Tab goes round its own controls only, and no key reaches the controls under it.
    bool isKeyboardModal() const { return keyboardModal_; }
    void setKeyboardModal(bool modal) { keyboardModal_ = modal; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    // This view or the first descendant (depth first) with the tag.
    View* viewWithTag(int tag);

    // --- hierarchy ---
    void addSubview(std::shared_ptr<View> view);
    void insertSubview(std::shared_ptr<View> view, std::size_t index);
    void removeFromSuperview();
    void bringSubviewToFront(View* view);
    void sendSubviewToBack(View* view);
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    bool isDescendantOf(const View* view) const;
    std::shared_ptr<View> sharedFromThis() { return shared_from_this(); }

    // --- layout ---
    // Layout is a function of the current size: whenever a view's size changes, its
    // layoutSubviews runs (and the screen's viewWillLayoutSubviews, for a screen's root view), and
    // every subview that fills its superview takes the new bounds. Nothing is derived from the
    // size a view had before.
    // A view that fills its superview (overlays, dimmed backgrounds, presented screens) takes its
    // bounds when added and whenever they change.
    bool fillsSuperview() const { return fillsSuperview_; }
    void setFillsSuperview(bool fill);
    // The screen whose root view this is (set by the screen; not owned).
    ViewController* viewController() const { return viewController_; }
    void setViewController(ViewController* vc) { viewController_ = vc; }
    // Subclasses place their subviews here. Called when the size changes and by layoutIfNeeded.
    virtual void layoutSubviews() {}
    // Asks for layoutSubviews on the main queue (or at the next layoutIfNeeded, if sooner).
    void setNeedsLayout();
    // Runs a pending layout of this view and its subviews now.
    void layoutIfNeeded();
    virtual Size sizeThatFits(Size size) const {
        return frame_.size.width > 0 ? frame_.size : size;
    }
    void sizeToFit();
    void setNeedsDisplay();

    // --- input ---
    // Ends text editing in this view and its subviews. Answers whether an editor was stopped.
    bool endEditing(bool force);
    // A tap on this view (press and release inside) runs every action added, in order.
    void addTapAction(std::function<void()> action);

    QWidget* widget() const;

  protected:
    // For subclasses that draw their content: the background is filled and the border drawn
    // around this call; the painter is clipped to the rounded bounds when clipsToBounds is set.
    virtual void draw(QPainter& painter, const Rect& bounds);
    // The widget that the subviews' widgets are put in (a scroll view's moving content).
    virtual QWidget* containerWidget() const;
    // Touches, in this view's points. Answer false to let the superview have the touch.
    virtual bool touchBegan(Point p);
    virtual void touchMoved(Point p);
    virtual void touchEnded(Point p, bool inside);
    virtual bool wheelScrolled(double dx, double dy);
    // A key press the focused widget left alone; answer false to let the superview have it.
    virtual bool keyPressed(QKeyEvent& event);
    virtual void didChangeSize() {}
    // The widget's parent; the window uses it to host the root view.
    void reparentWidget(QWidget* parent);

  private:
    friend class ViewWidget;
    void attach(std::shared_ptr<View> view, std::size_t index);
    void applyGeometry();
    void applyVisibility();
    void paint(QPainter& painter);

    struct CornerMask {
        int corners;
        Size radii;
    };
    void applyMask();

    Rect frame_;
    std::optional<CornerMask> mask_;
    Color backgroundColor_ = Color::clear();
    double cornerRadius_ = 0;
    bool clipsToBounds_ = false;
    double borderWidth_ = 0;
    Color borderColor_ = Color::black();
    double alpha_ = 1;
    bool hidden_ = false;
    bool interactive_ = true;
    bool keyboardModal_ = false;
    bool fillsSuperview_ = false;
    ViewController* viewController_ = nullptr;
    int tag_ = 0;
    bool needsLayout_ = false;
    bool layoutQueued_ = false;
    View* superview_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::vector<std::function<void()>> tapActions_;
    bool tapArmed_ = false;
    ViewWidget* widget_;
};

}  // namespace platform::ui

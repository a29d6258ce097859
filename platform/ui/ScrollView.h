#pragma once
// A view whose content is larger than its bounds and moves under a drag or the wheel; and the
// paging scroll view built on it.
#include <QPointer>
#include <QVariantAnimation>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

class QScrollBar;
class QWidget;

namespace platform::ui {

class ScrollView;

class ScrollViewDelegate {
  public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView&) {}
    virtual void scrollViewWillBeginDragging(ScrollView&) {}
    virtual void scrollViewDidEndDragging(ScrollView&, bool /*willDecelerate*/) {}
};

class ScrollView : public View {
  public:
    explicit ScrollView(const Rect& frame = {});
    ~ScrollView() override;

    const Size& contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    const Point& contentOffset() const { return offset_; }
    // Moves the content; the offset is kept within the content (plus insets). Animation is not
    // drawn: the content moves at once.
    // Animated, the content glides there over kScrollSeconds (at once on the virtual clock); a
    // press, the wheel, a key or another move stops the glide where it is.
    void setContentOffset(Point offset, bool animated = false);
    static constexpr double kScrollSeconds = 0.3;
    const EdgeInsets& contentInset() const { return inset_; }
    void setContentInset(EdgeInsets inset);
    bool isPagingEnabled() const { return paging_; }
    void setPagingEnabled(bool paging) {
        paging_ = paging;
        placeScrollBar();
    }
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool e) {
        scrollEnabled_ = e;
        placeScrollBar();
    }
    bool isDragging() const { return dragging_; }
    // Lets a drag pull the content down past its top (it springs back when released), so a
    // pull-to-refresh view above the content can be revealed. Off by default.
    bool alwaysBounceVertical() const { return bounceVertical_; }
    void setAlwaysBounceVertical(bool bounce) { bounceVertical_ = bounce; }

    // Not owned; the owner clears it before going away.
    ScrollViewDelegate* scrollDelegate() const { return scrollDelegate_; }
    void setScrollDelegate(ScrollViewDelegate* d) { scrollDelegate_ = d; }

    // The largest offset the content can take.
    Point maximumContentOffset() const;

    // Page Up / Page Down, Home / End and the up and down arrows move the content as a drag to
    // there would (the delegate hears the drag begin and end); at the top of a view that bounces,
    // going further up pulls past the top as a drag would. Answers whether the key is one of
    // these and the view scrolls.
    bool scrollForKey(int qtKey);

    // The desktop scroll bar at the right edge, shown while the content is taller than the view.
    // Holding its handle is a drag (the delegate hears it begin when the handle is pressed and
    // end when it is released); a click beside the handle, an arrow or the wheel over it moves
    // the content as a short drag. Held at the top of a view that bounces, the handle pulls the
    // content past the top as far as the pointer goes on up (up to a limit).
    QScrollBar* verticalScrollBar() const { return bar_; }

  protected:
    QWidget* containerWidget() const override;
    bool touchBegan(Point p) override;
    void touchMoved(Point p) override;
    void touchEnded(Point p, bool inside) override;
    // A turn of the wheel (or a touchpad's two-finger move) is a short drag: the delegate hears
    // it begin and end, so what a drag's end triggers (loading the next page) follows the wheel.
    bool wheelScrolled(double dx, double dy) override;
    bool keyPressed(QKeyEvent& event) override;
    void didChangeSize() override;
    // After the offset changed (before the delegate hears of it).
    virtual void didScroll() {}
    // A press and release without a drag, at `p` in content coordinates.
    virtual void didTap(Point /*contentPoint*/) {}
    virtual void didPress(Point /*contentPoint*/, bool /*down*/) {}
    Point clampOffset(Point p) const;

  private:
    void placeContent();
    void placeScrollBar();
    void scrollBarActed(int action);
    void scrollBarHeld(bool down);
    void scrollBarPulled(double by);
    void moveContent(Point offset);
    // Moves to `target` as a whole drag; past the top only when the view bounces (up to a
    // limit), and then springs back once the wheel or keys have rested a moment.
    void dragTo(Point target);
    // The nearest enclosing scroll view that scrolls sideways, for a sideways drag this view
    // cannot follow (a swipe between pages that starts over a list).
    ScrollView* sidewaysOuter() const;

    QWidget* content_;
    QScrollBar* bar_;
    Size contentSize_;
    Point offset_;
    EdgeInsets inset_;
    bool paging_ = false;
    bool scrollEnabled_ = true;
    bool dragging_ = false;
    bool bounceVertical_ = false;
    bool pressed_ = false;
    Point pressPoint_;
    Point pressOffset_;
    // The enclosing scroll view a drag was handed to, and where this view's points lie in it.
    std::weak_ptr<View> handedTo_;
    // The animated move under way, if any (owned by the content widget).
    QPointer<QVariantAnimation> glide_;
    Point handedShift_;
    ScrollViewDelegate* scrollDelegate_ = nullptr;
    uint64_t springGeneration_ = 0;
};

// Pages side by side, each the width of the view; a drag or setCurrentPage moves page by page.
class PagingScrollView : public ScrollView {
  public:
    explicit PagingScrollView(const Rect& frame = {});

    void setPages(std::vector<std::shared_ptr<View>> pages);
    const std::vector<std::shared_ptr<View>>& pages() const { return pages_; }
    std::size_t currentPage() const { return current_; }
    void setCurrentPage(std::size_t page, bool animated = false);
    // Runs whenever the current page changes.
    std::function<void(std::size_t page)> onPageChanged;

  protected:
    void layoutSubviews() override;
    void didScroll() override;

  private:
    std::vector<std::shared_ptr<View>> pages_;
    std::size_t current_ = 0;
};

}  // namespace platform::ui

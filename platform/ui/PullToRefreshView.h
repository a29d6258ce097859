#pragma once
// Pull-to-refresh for a scroll view: a drop that stretches out above the content as the content
// is pulled down past its top; released far enough, it starts refreshing and tells its delegate.
// The owner forwards the scroll view's scroll and end-of-drag events to it.
#include <memory>

#include "platform/ui/ScrollView.h"

namespace platform::ui {

class PullToRefreshView;

class PullToRefreshDelegate {
  public:
    virtual ~PullToRefreshDelegate() = default;
    virtual void pullToRefreshDidStartRefreshing(PullToRefreshView&) = 0;
};

class PullToRefreshView : public View {
  public:
    // How far the content must be pulled down for a release to refresh.
    static constexpr double kTriggerDistance = 60;

    PullToRefreshView();

    // Puts the view above `scrollView`'s content (behind it, revealed by a pull) and lets the
    // scroll view be pulled past its top.
    void attachToScrollView(ScrollView& scrollView);

    // Not owned; cleared by the owner before it goes away.
    void setDelegate(PullToRefreshDelegate* d) { delegate_ = d; }
    PullToRefreshDelegate* delegate() const { return delegate_; }

    // The events the owner forwards.
    void scrollViewDidScroll(ScrollView& scrollView);
    void scrollViewDidEndDragging(ScrollView& scrollView);

    bool isRefreshing() const { return refreshing_; }
    void endRefresh();
    // How far the content is pulled past its top now, in points.
    double pullDistance() const { return pull_; }

    // The look: a top inset above the drop, whether the drop hides once the content springs
    // back, and the drop's colours, outline width and shadow blur.
    double upInset() const { return upInset_; }
    void setUpInset(double inset) { upInset_ = inset; }
    bool missWhenApplying() const { return missWhenApplying_; }
    void setMissWhenApplying(bool miss) { missWhenApplying_ = miss; }
    void setBodyColor(const Color& c) { bodyColor_ = c; }
    void setSkinColor(const Color& c) { skinColor_ = c; }
    void setShadowColor(const Color& c) { shadowColor_ = c; }
    void setLineWidth(double w) { lineWidth_ = w; }
    void setShadowBlur(double b) { shadowBlur_ = b; }

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;

  private:
    void place(ScrollView& scrollView);

    PullToRefreshDelegate* delegate_ = nullptr;
    bool refreshing_ = false;
    double pull_ = 0;
    double upInset_ = 0;
    bool missWhenApplying_ = false;
    Color bodyColor_ = Color::gray();
    Color skinColor_ = Color::gray();
    Color shadowColor_ = Color::gray();
    double lineWidth_ = 1;
    double shadowBlur_ = 4;
};

}  // namespace platform::ui

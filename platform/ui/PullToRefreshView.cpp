/*
 * Turns a scroll view's overscroll into a stretching drop and a refresh request. Each forwarded
 * event goes through place, which derives the pull distance, frame and visibility from the scroll
 * offset; draw then shapes the drop from the frame's height alone. The end of a drag may also set
 * refreshing_, which holds until endRefresh.
 */
#include "platform/ui/PullToRefreshView.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>

#include "platform/ui/QtBridge.h"

namespace platform::ui {

PullToRefreshView::PullToRefreshView() : View(Rect(0, 0, 0, 0)) {
    setUserInteractionEnabled(false);
}

void PullToRefreshView::attachToScrollView(ScrollView& scrollView) {
    // shared_from_this requires that a shared_ptr already owns this view.
    scrollView.addSubview(std::static_pointer_cast<View>(shared_from_this()));
    // Drawn in the scroll view itself, under its moving content.
    reparentWidget(scrollView.widget());
    widget()->lower();
    scrollView.setAlwaysBounceVertical(true);
    place(scrollView);
}

void PullToRefreshView::place(ScrollView& scrollView) {
    double top = -scrollView.contentInset().top;
    // The resting offset is minus the top inset: with an inset of 20 and an offset of -50 the pull
    // is 30. Scrolling down into the content gives 0.
    pull_ = std::max(0.0, top - scrollView.contentOffset().y);
    setFrame({0, upInset_, scrollView.frame().width(), std::max(pull_ - upInset_, 0.0)});
    setHidden(pull_ <= 0 && (missWhenApplying_ || !refreshing_));
    setNeedsDisplay();
}

void PullToRefreshView::scrollViewDidScroll(ScrollView& scrollView) {
    place(scrollView);
}

void PullToRefreshView::scrollViewDidEndDragging(ScrollView& scrollView) {
    place(scrollView);
    // place has just updated pull_, so the release is judged by the current offset. A pull of
    // exactly 60 counts, and releases during a refresh are ignored.
    if (refreshing_ || pull_ < kTriggerDistance) return;
    refreshing_ = true;
    // Keeps this view alive through the call, even if the delegate drops it. refreshing_ is set
    // beforehand, so a delegate may call endRefresh at once.
    auto keep = shared_from_this();
    if (delegate_ != nullptr) delegate_->pullToRefreshDidStartRefreshing(*this);
}

void PullToRefreshView::endRefresh() {
    refreshing_ = false;
    setNeedsDisplay();
}

void PullToRefreshView::draw(QPainter& p, const Rect& b) {
    if (b.height() <= 0) return;
    // A drop hanging from the top that thins as it is pulled; a full circle once far enough.
    double r = std::clamp(16 - b.height() / 12, 8.0, 16.0);
    // At height 60 the radius r is 16 - 5 = 11, the circle's top is at 10 and the lower radius is
    // 11 * 0.5 = 5.5. At small heights top is negative, so the circle slides in from above.
    double cx = b.midX();
    double top = std::min(b.height() - 2 * r - 4, 10.0);
    double bottomR = std::max(3.0, r * (1 - std::min(1.0, b.height() / (2 * kTriggerDistance))));
    QPainterPath drop;
    drop.addEllipse(QPointF(cx, top + r), r, r);
    if (!refreshing_ && b.height() > 2 * r + 12) {
        double by = b.height() - bottomR - 4;
        drop.addEllipse(QPointF(cx, by), bottomR, bottomR);
        QPainterPath neck;
        neck.moveTo(cx - r, top + r);
        neck.lineTo(cx - bottomR, by);
        neck.lineTo(cx + bottomR, by);
        neck.lineTo(cx + r, top + r);
        neck.closeSubpath();
        // Uniting the shapes lets the pen trace one outline without lines where circles and neck
        // overlap.
        drop = drop.united(neck);
    }
    p.save();
    QColor shadow = toQColor(shadowColor_);
    shadow.setAlphaF(0.35f);
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    // The shadow goes first so the body covers it, leaving only the part shifted down by half the
    // blur.
    p.drawPath(drop.translated(0, shadowBlur_ / 2));
    p.setBrush(toQColor(bodyColor_));
    QPen pen(toQColor(skinColor_));
    pen.setWidthF(lineWidth_);
    p.setPen(pen);
    p.drawPath(drop);
    p.restore();
}

}  // namespace platform::ui

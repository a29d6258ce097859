#include "platform/ui/ScrollView.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

#include "platform/ui/QtBridge.h"

namespace platform::ui {

namespace {
// A press that moves less than this is a tap, not a drag.
constexpr double kDragThreshold = 8;
}  // namespace

ScrollView::ScrollView(const Rect& frame) : View(frame), content_(new QWidget(widget())) {
    setClipsToBounds(true);
    content_->show();
    placeContent();
}

ScrollView::~ScrollView() = default;

QWidget* ScrollView::containerWidget() const {
    return content_;
}

void ScrollView::setContentSize(Size size) {
    contentSize_ = size;
    placeContent();
}

void ScrollView::setContentInset(EdgeInsets inset) {
    inset_ = inset;
    setContentOffset(offset_);
}

Point ScrollView::maximumContentOffset() const {
    return {std::max(-inset_.left, contentSize_.width + inset_.right - frame().width()),
            std::max(-inset_.top, contentSize_.height + inset_.bottom - frame().height())};
}

Point ScrollView::clampOffset(Point p) const {
    Point max = maximumContentOffset();
    return {std::clamp(p.x, -inset_.left, max.x), std::clamp(p.y, -inset_.top, max.y)};
}

void ScrollView::setContentOffset(Point offset, bool) {
    moveContent(clampOffset(offset));
}

void ScrollView::moveContent(Point offset) {
    if (offset == offset_) return;
    offset_ = offset;
    placeContent();
    auto keep = weak_from_this().lock();
    didScroll();
    if (scrollDelegate_ != nullptr) scrollDelegate_->scrollViewDidScroll(*this);
}

void ScrollView::didChangeSize() {
    placeContent();
    Point clamped = clampOffset(offset_);
    if (clamped != offset_) setContentOffset(clamped);
}

void ScrollView::placeContent() {
    double w = std::max(contentSize_.width, frame().width());
    double h = std::max(contentSize_.height, frame().height());
    content_->setGeometry(int(std::lround(-offset_.x)), int(std::lround(-offset_.y)),
                          int(std::ceil(w)), int(std::ceil(h)));
}

bool ScrollView::touchBegan(Point p) {
    pressed_ = true;
    dragging_ = false;
    pressPoint_ = p;
    pressOffset_ = offset_;
    didPress({p.x + offset_.x, p.y + offset_.y}, true);
    return true;
}

void ScrollView::touchMoved(Point p) {
    if (!pressed_ || !scrollEnabled_) return;
    double dx = p.x - pressPoint_.x;
    double dy = p.y - pressPoint_.y;
    if (!dragging_ && std::hypot(dx, dy) < kDragThreshold) return;
    if (!dragging_) {
        dragging_ = true;
        didPress({pressPoint_.x + pressOffset_.x, pressPoint_.y + pressOffset_.y}, false);
        if (scrollDelegate_ != nullptr) scrollDelegate_->scrollViewWillBeginDragging(*this);
    }
    bool horizontal = contentSize_.width > frame().width();
    bool vertical = contentSize_.height > frame().height() || !horizontal;
    Point target{horizontal ? pressOffset_.x - dx : offset_.x,
                 vertical ? pressOffset_.y - dy : offset_.y};
    Point clamped = clampOffset(target);
    // Past the top the content follows the pointer at half speed.
    if (bounceVertical_ && target.y < clamped.y) clamped.y -= (clamped.y - target.y) / 2;
    moveContent(clamped);
}

void ScrollView::touchEnded(Point p, bool) {
    if (!pressed_) return;
    pressed_ = false;
    auto keep = weak_from_this().lock();
    if (!dragging_) {
        Point c{p.x + offset_.x, p.y + offset_.y};
        didPress(c, false);
        didTap(c);
        return;
    }
    dragging_ = false;
    if (paging_ && frame().width() > 0) {
        double w = frame().width();
        double page = pressOffset_.x / w;
        double moved = offset_.x - pressOffset_.x;
        // A quarter page drag is enough to turn the page.
        double target = std::round(page) + (moved > w / 4 ? 1 : moved < -w / 4 ? -1 : 0);
        setContentOffset({target * w, offset_.y});
    }
    if (scrollDelegate_ != nullptr) scrollDelegate_->scrollViewDidEndDragging(*this, false);
    setContentOffset(offset_);  // springs back from a pull past the top
}

bool ScrollView::wheelScrolled(double dx, double dy) {
    if (!scrollEnabled_) return false;
    if (paging_) {
        double w = frame().width();
        double d = std::abs(dx) > std::abs(dy) ? dx : dy;
        if (w <= 0 || d == 0) return true;
        setContentOffset({(std::round(offset_.x / w) + (d > 0 ? 1 : -1)) * w, offset_.y});
        return true;
    }
    setContentOffset({offset_.x + dx, offset_.y + dy});
    return true;
}

// --- PagingScrollView ---------------------------------------------------------------------------

PagingScrollView::PagingScrollView(const Rect& frame) : ScrollView(frame) {
    setPagingEnabled(true);
}

void PagingScrollView::setPages(std::vector<std::shared_ptr<View>> pages) {
    for (auto& p : pages_) p->removeFromSuperview();
    pages_ = std::move(pages);
    for (auto& p : pages_) addSubview(p);
    current_ = 0;
    layoutSubviews();
    setContentOffset({0, 0});
}

void PagingScrollView::layoutSubviews() {
    double w = frame().width();
    double h = frame().height();
    for (std::size_t i = 0; i < pages_.size(); ++i) pages_[i]->setFrame({w * double(i), 0, w, h});
    setContentSize({w * double(pages_.size()), h});
    setContentOffset({w * double(current_), 0});
}

void PagingScrollView::setCurrentPage(std::size_t page, bool animated) {
    if (pages_.empty()) return;
    page = std::min(page, pages_.size() - 1);
    setContentOffset({frame().width() * double(page), 0}, animated);
}

void PagingScrollView::didScroll() {
    double w = frame().width();
    if (w <= 0 || pages_.empty()) return;
    auto page =
        std::size_t(std::clamp(std::round(contentOffset().x / w), 0.0, double(pages_.size() - 1)));
    if (page != current_ && std::abs(contentOffset().x - double(page) * w) < 0.5) {
        current_ = page;
        if (onPageChanged) onPageChanged(page);
    }
}

}  // namespace platform::ui

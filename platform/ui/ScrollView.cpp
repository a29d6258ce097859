#include "platform/ui/ScrollView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/QtBridge.h"

namespace platform::ui {

namespace {
// A press that moves less than this is a tap, not a drag.
constexpr double kDragThreshold = 8;
// How far the wheel or a key may pull the content past the top of a bouncing view.
constexpr double kMaximumPull = 100;
// An arrow key's step.
constexpr double kLineStep = 40;
// The wheel's rest after which content pulled past the top springs back.
constexpr auto kSpringBackDelay = std::chrono::milliseconds(300);
// The scroll bar: a thin handle over the content's right edge.
constexpr int kBarWidth = 8;
constexpr const char* kBarStyle =
    "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
    "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 80); border-radius: 3px;"
    "  min-height: 24px; margin: 1px; }"
    "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed {"
    "  background: rgba(0, 0, 0, 130); }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }";

// The wheel over the bar moves the content as it does over the content: the bar leaves it to
// the scroll view. While the handle is held at the top, it tells how far the pointer has gone
// above where the handle would follow it, in pixels (0 once it comes back).
class DesktopScrollBar : public QScrollBar {
  public:
    explicit DesktopScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

    std::function<void(double)> onPastTop;

  protected:
    void wheelEvent(QWheelEvent* e) override { e->ignore(); }
    void mousePressEvent(QMouseEvent* e) override {
        QScrollBar::mousePressEvent(e);
        if (isSliderDown()) grip_ = e->position().y() - handleTop(sliderPosition());
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        QScrollBar::mouseMoveEvent(e);
        if (!isSliderDown() || !onPastTop) return;
        onPastTop(std::max(0.0, handleTop(minimum()) - (e->position().y() - grip_)));
    }

  private:
    // Where the style draws the handle's top with the handle at `position`.
    double handleTop(int position) const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        option.sliderPosition = position;
        return style()
            ->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this)
            .top();
    }

    double grip_ = 0;
};
}  // namespace

ScrollView::ScrollView(const Rect& frame)
    : View(frame), content_(new QWidget(widget())), bar_(new DesktopScrollBar(widget())) {
    setClipsToBounds(true);
    content_->show();
    bar_->setStyleSheet(kBarStyle);
    bar_->setFocusPolicy(Qt::NoFocus);
    bar_->setSingleStep(int(kLineStep));
    bar_->hide();
    QObject::connect(bar_, &QScrollBar::actionTriggered, [this](int a) { scrollBarActed(a); });
    QObject::connect(bar_, &QScrollBar::sliderPressed, [this] { scrollBarHeld(true); });
    QObject::connect(bar_, &QScrollBar::sliderReleased, [this] { scrollBarHeld(false); });
    static_cast<DesktopScrollBar*>(bar_)->onPastTop = [this](double by) { scrollBarPulled(by); };
    placeContent();
}

ScrollView::~ScrollView() {
    // The bar goes with the view's widget, after this object: it may call nothing here meanwhile.
    // Only this view's connections go: the bar's other receivers keep theirs (the style sheet's
    // caches forget the bar when told it is destroyed, and keep its rules for ever otherwise).
    QObject::disconnect(bar_, &QScrollBar::actionTriggered, nullptr, nullptr);
    QObject::disconnect(bar_, &QScrollBar::sliderPressed, nullptr, nullptr);
    QObject::disconnect(bar_, &QScrollBar::sliderReleased, nullptr, nullptr);
    static_cast<DesktopScrollBar*>(bar_)->onPastTop = nullptr;
}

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

void ScrollView::setContentOffset(Point offset, bool animated) {
    if (glide_) glide_->stop();
    const Point target = clampOffset(offset);
    const bool atOnce = dynamic_cast<dispatch::VirtualClock*>(&dispatch::clock()) != nullptr;
    if (!animated || atOnce || target == offset_) {
        moveContent(target);
        return;
    }
    auto* glide = new QVariantAnimation(content_);
    glide->setDuration(static_cast<int>(kScrollSeconds * 1000));
    glide->setEasingCurve(QEasingCurve::InOutQuad);
    glide->setStartValue(QPointF(offset_.x, offset_.y));
    glide->setEndValue(QPointF(target.x, target.y));
    QObject::connect(glide, &QVariantAnimation::valueChanged, [this](const QVariant& v) {
        const QPointF p = v.toPointF();
        moveContent({p.x(), p.y()});
    });
    glide_ = glide;
    glide->start(QAbstractAnimation::DeleteWhenStopped);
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
    placeScrollBar();
}

void ScrollView::placeScrollBar() {
    const double height = frame().height();
    const double top = -inset_.top;
    const double bottom = maximumContentOffset().y;
    const bool shown = scrollEnabled_ && !paging_ && bottom - top >= 1 && height > 0;
    if (!shown) {
        bar_->hide();
        return;
    }
    const QSignalBlocker quiet(bar_);
    bar_->setRange(int(std::floor(top)), int(std::ceil(bottom)));
    bar_->setPageStep(int(std::max(kLineStep, height - kLineStep)));
    // Pulled past the top the handle stays at the top.
    if (!bar_->isSliderDown()) bar_->setValue(int(std::lround(offset_.y)));
    bar_->setGeometry(int(std::lround(frame().width())) - kBarWidth, 0, kBarWidth,
                      int(std::lround(height)));
    bar_->raise();
    bar_->show();
}

void ScrollView::scrollBarHeld(bool down) {
    auto keep = weak_from_this().lock();
    dragging_ = down;
    if (down) {
        if (scrollDelegate_ != nullptr) scrollDelegate_->scrollViewWillBeginDragging(*this);
        return;
    }
    if (scrollDelegate_ != nullptr) scrollDelegate_->scrollViewDidEndDragging(*this, false);
    setContentOffset(offset_);  // springs back from a pull past the top
}

void ScrollView::scrollBarPulled(double by) {
    const double top = -inset_.top;
    if (!bounceVertical_ || !dragging_ || (by <= 0 && offset_.y >= top)) return;
    moveContent({offset_.x, top - std::min(by, kMaximumPull)});
}

void ScrollView::scrollBarActed(int) {
    // The bar has already moved its handle; the content follows it.
    const Point target{offset_.x, double(bar_->sliderPosition())};
    if (bar_->isSliderDown()) {
        moveContent(clampOffset(target));
    } else {
        dragTo(target);
    }
}

bool ScrollView::touchBegan(Point p) {
    if (glide_) glide_->stop();
    handedTo_.reset();
    pressed_ = true;
    dragging_ = false;
    pressPoint_ = p;
    pressOffset_ = offset_;
    didPress({p.x + offset_.x, p.y + offset_.y}, true);
    return true;
}

ScrollView* ScrollView::sidewaysOuter() const {
    if (contentSize_.width > frame().width()) return nullptr;
    for (View* v = superview(); v != nullptr; v = v->superview()) {
        auto* outer = dynamic_cast<ScrollView*>(v);
        if (outer && outer->scrollEnabled_ && outer->contentSize_.width > outer->frame().width())
            return outer;
    }
    return nullptr;
}

void ScrollView::touchMoved(Point p) {
    if (auto outer = std::static_pointer_cast<ScrollView>(handedTo_.lock())) {
        outer->touchMoved({p.x + handedShift_.x, p.y + handedShift_.y});
        return;
    }
    if (!pressed_ || !scrollEnabled_) return;
    double dx = p.x - pressPoint_.x;
    double dy = p.y - pressPoint_.y;
    if (!dragging_ && std::hypot(dx, dy) < kDragThreshold) return;
    if (!dragging_ && std::abs(dx) > std::abs(dy)) {
        if (ScrollView* outer = sidewaysOuter()) {
            // The enclosing view takes the drag from the press on; this one lets go of it.
            didPress({pressPoint_.x + pressOffset_.x, pressPoint_.y + pressOffset_.y}, false);
            pressed_ = false;
            handedShift_ = convertPoint({0, 0}, outer);
            handedTo_ = outer->weak_from_this();
            outer->touchBegan({pressPoint_.x + handedShift_.x, pressPoint_.y + handedShift_.y});
            outer->touchMoved({p.x + handedShift_.x, p.y + handedShift_.y});
            return;
        }
    }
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

void ScrollView::touchEnded(Point p, bool inside) {
    if (auto outer = std::static_pointer_cast<ScrollView>(handedTo_.lock())) {
        handedTo_.reset();
        outer->touchEnded({p.x + handedShift_.x, p.y + handedShift_.y}, inside);
        return;
    }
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
    if (pressed_) return true;  // the pressed pointer holds the content
    if (paging_) {
        double w = frame().width();
        double d = std::abs(dx) > std::abs(dy) ? dx : dy;
        if (w <= 0 || d == 0) return true;
        dragTo({(std::round(offset_.x / w) + (d > 0 ? 1 : -1)) * w, offset_.y});
        return true;
    }
    dragTo({offset_.x + dx, offset_.y + dy});
    return true;
}

bool ScrollView::keyPressed(QKeyEvent& event) {
    if (event.modifiers() & ~Qt::KeypadModifier) return false;
    return scrollForKey(event.key());
}

bool ScrollView::scrollForKey(int qtKey) {
    if (!scrollEnabled_ || pressed_) return false;
    const double page = std::max(kLineStep, frame().height() - kLineStep);
    const double top = -inset_.top;
    // Upward keys at the top of a bouncing view pull past it as far as a drag may.
    const bool pull = bounceVertical_ && offset_.y <= top;
    Point target = offset_;
    switch (qtKey) {
        case Qt::Key_PageDown: target.y += page; break;
        case Qt::Key_PageUp: target.y = pull ? top - kMaximumPull : target.y - page; break;
        case Qt::Key_Down: target.y += kLineStep; break;
        case Qt::Key_Up: target.y = pull ? top - kMaximumPull : target.y - kLineStep; break;
        case Qt::Key_End: target.y = maximumContentOffset().y; break;
        case Qt::Key_Home: target.y = pull ? top - kMaximumPull : top; break;
        default: return false;
    }
    dragTo(target);
    return true;
}

void ScrollView::dragTo(Point target) {
    if (glide_) glide_->stop();
    auto keep = weak_from_this().lock();
    Point clamped = clampOffset(target);
    // Content already pulled past the top (by an earlier turn of the wheel) may go further.
    const double top = -inset_.top;
    if (bounceVertical_ && target.y < top) clamped.y = std::max(target.y, top - kMaximumPull);
    if (scrollDelegate_ != nullptr) scrollDelegate_->scrollViewWillBeginDragging(*this);
    dragging_ = true;
    moveContent(clamped);
    dragging_ = false;
    if (scrollDelegate_ != nullptr) scrollDelegate_->scrollViewDidEndDragging(*this, false);
    if (offset_.y >= top) return;
    uint64_t generation = ++springGeneration_;
    std::weak_ptr<View> weak = weak_from_this();
    dispatch::Queue::main().after(kSpringBackDelay, [this, weak, generation] {
        if (weak.expired() || generation != springGeneration_ || pressed_) return;
        setContentOffset(offset_);
    });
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

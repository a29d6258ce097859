#include "platform/ui/View.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/ui/AnimationRecorder.h"
#include "platform/ui/QtBridge.h"
#include "platform/ui/ViewWidget.h"

namespace platform::ui {

// --- ViewWidget ---------------------------------------------------------------------------------

ViewWidget::ViewWidget(View* view) : view_(view) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void ViewWidget::paintEvent(QPaintEvent*) {
    if (view_ == nullptr) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    view_->paint(p);
}

void ViewWidget::mousePressEvent(QMouseEvent* e) {
    pressed_ = view_ != nullptr && e->button() == Qt::LeftButton &&
               view_->touchBegan({e->position().x(), e->position().y()});
    if (pressed_)
        e->accept();
    else
        e->ignore();
}

void ViewWidget::mouseMoveEvent(QMouseEvent* e) {
    if (!pressed_ || view_ == nullptr) return e->ignore();
    view_->touchMoved({e->position().x(), e->position().y()});
}

void ViewWidget::mouseReleaseEvent(QMouseEvent* e) {
    if (!pressed_ || view_ == nullptr) return e->ignore();
    pressed_ = false;
    Point p{e->position().x(), e->position().y()};
    // The view may go away from inside its own action (a screen popped by a tap).
    auto keep = view_->shared_from_this();
    view_->touchEnded(p, rect().contains(e->position().toPoint()));
}

void ViewWidget::wheelEvent(QWheelEvent* e) {
    QPointF d =
        e->pixelDelta().isNull() ? QPointF(e->angleDelta()) / 8.0 * 2 : QPointF(e->pixelDelta());
    if (view_ != nullptr && view_->wheelScrolled(-d.x(), -d.y()))
        e->accept();
    else
        e->ignore();
}

void ViewWidget::keyPressEvent(QKeyEvent* e) {
    if (view_ == nullptr) return e->ignore();
    auto keep = view_->shared_from_this();
    if (view_->keyPressed(*e))
        e->accept();
    else
        e->ignore();
}

void ViewWidget::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The person resized the window: the view tree follows.
    if (view_ == nullptr || !isWindow()) return;
    Rect f = view_->frame();
    Size now{double(e->size().width()), double(e->size().height())};
    if (toWidgetRect(f).size() == e->size()) return;
    auto keep = view_->shared_from_this();
    View::WindowResize resizing;
    view_->setFrame({f.origin, now});
}

// --- View ---------------------------------------------------------------------------------------

View::View(const Rect& frame) : frame_(frame), widget_(new ViewWidget(this)) {
    widget_->hide();
    widget_->setGeometry(toWidgetRect(frame_));
}

View::~View() {
    for (auto& sub : subviews_) {
        sub->superview_ = nullptr;
        sub->widget_->hide();
        sub->widget_->setParent(nullptr);
    }
    widget_->detach();
    delete widget_;
}

QWidget* View::widget() const {
    return widget_;
}
QWidget* View::containerWidget() const {
    return widget_;
}

void View::setFrame(const Rect& frame) {
    if (auto* recorder = AnimationRecorder::current(); recorder && frame != frame_) {
        recorder->frameChanged(*this, frame_);
    }
    bool resized = frame.size != frame_.size;
    Size old = frame_.size;
    frame_ = frame;
    applyGeometry();
    if (resized) {
        if (followsWindowResize_ && windowResizeDepth() > 0) resizeSubviewsByEdges(old);
        didChangeSize();
        needsLayout_ = true;
        layoutIfNeeded();
    }
}

void View::applyGeometry() {
    QRect r = toWidgetRect(frame_);
    // A window keeps its place on the screen: only its size follows the frame.
    if (widget_->isWindow())
        widget_->resize(r.size());
    else
        widget_->setGeometry(r);
    applyMask();
}

namespace {

// The bounds with the chosen corners rounded, each radius at most half the bounds.
QPainterPath roundedCornersPath(const QRectF& r, int corners, Size radii) {
    const double rx = std::clamp(radii.width, 0.0, r.width() / 2);
    const double ry = std::clamp(radii.height, 0.0, r.height() / 2);
    auto rounded = [&](int corner) { return (corners & corner) != 0 && rx > 0 && ry > 0; };
    QPainterPath path;
    if (rounded(RectCornerTopLeft)) {
        path.moveTo(r.left(), r.top() + ry);
        path.arcTo(r.left(), r.top(), 2 * rx, 2 * ry, 180, -90);
    } else {
        path.moveTo(r.topLeft());
    }
    if (rounded(RectCornerTopRight)) {
        path.lineTo(r.right() - rx, r.top());
        path.arcTo(r.right() - 2 * rx, r.top(), 2 * rx, 2 * ry, 90, -90);
    } else {
        path.lineTo(r.topRight());
    }
    if (rounded(RectCornerBottomRight)) {
        path.lineTo(r.right(), r.bottom() - ry);
        path.arcTo(r.right() - 2 * rx, r.bottom() - 2 * ry, 2 * rx, 2 * ry, 0, -90);
    } else {
        path.lineTo(r.bottomRight());
    }
    if (rounded(RectCornerBottomLeft)) {
        path.lineTo(r.left() + rx, r.bottom());
        path.arcTo(r.left(), r.bottom() - 2 * ry, 2 * rx, 2 * ry, 270, -90);
    } else {
        path.lineTo(r.bottomLeft());
    }
    path.closeSubpath();
    return path;
}

}  // namespace

void View::setRoundedCornersMask(int corners, Size radii) {
    mask_ = CornerMask{corners, radii};
    applyMask();
}

void View::removeMask() {
    mask_.reset();
    applyMask();
}

bool View::maskContains(Point p) const {
    if (!mask_) return true;
    return roundedCornersPath(toQRectF(bounds()), mask_->corners, mask_->radii)
        .contains(QPointF(p.x, p.y));
}

void View::applyMask() {
    if (!mask_) {
        widget_->clearMask();
    } else {
        // The region masks the subviews' widgets too; the painter's clip keeps the edge smooth.
        const QPainterPath path =
            roundedCornersPath(toQRectF(bounds()), mask_->corners, mask_->radii);
        widget_->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    widget_->update();
}

Point View::convertPoint(Point p, const View* other) const {
    QPoint global = widget_->mapTo(widget_->window(), QPoint(0, 0));
    Point win{p.x + global.x(), p.y + global.y()};
    if (other == nullptr) return win;
    QPoint o = other->widget_->mapTo(other->widget_->window(), QPoint(0, 0));
    return {win.x - o.x(), win.y - o.y()};
}

void View::setBackgroundColor(const Color& c) {
    backgroundColor_ = c;
    widget_->update();
}
void View::setCornerRadius(double r) {
    cornerRadius_ = r;
    widget_->update();
}
void View::setClipsToBounds(bool clip) {
    clipsToBounds_ = clip;
    widget_->update();
}
void View::setBorderWidth(double w) {
    borderWidth_ = w;
    widget_->update();
}
void View::setBorderColor(const Color& c) {
    borderColor_ = c;
    widget_->update();
}

void View::setAlpha(double a) {
    if (auto* recorder = AnimationRecorder::current(); recorder && a != alpha_) {
        recorder->alphaChanged(*this, alpha_);
    }
    alpha_ = std::clamp(a, 0.0, 1.0);
    if (alpha_ >= 1.0) {
        widget_->setGraphicsEffect(nullptr);
    } else {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget_->graphicsEffect());
        if (effect == nullptr) {
            effect = new QGraphicsOpacityEffect(widget_);
            widget_->setGraphicsEffect(effect);
        }
        effect->setOpacity(alpha_);
    }
}

void View::setHidden(bool hidden) {
    hidden_ = hidden;
    applyVisibility();
}

void View::applyVisibility() {
    // A widget without a parent would become a top-level window when shown.
    if (widget_->parentWidget() != nullptr) widget_->setVisible(!hidden_);
}

void View::setUserInteractionEnabled(bool enabled) {
    interactive_ = enabled;
    widget_->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
}

View* View::viewWithTag(int tag) {
    if (tag_ == tag) return this;
    for (auto& sub : subviews_) {
        if (View* v = sub->viewWithTag(tag)) return v;
    }
    return nullptr;
}

void View::addSubview(std::shared_ptr<View> view) {
    attach(std::move(view), subviews_.size());
}

void View::insertSubview(std::shared_ptr<View> view, std::size_t index) {
    attach(std::move(view), index);
}

void View::attach(std::shared_ptr<View> view, std::size_t index) {
    if (!view || view.get() == this) return;
    if (view->superview_ != nullptr) {
        auto keep = view;
        view->removeFromSuperview();
    }
    index = std::min(index, subviews_.size());
    view->superview_ = this;
    view->widget_->setParent(containerWidget());
    subviews_.insert(subviews_.begin() + long(index), view);
    // Keep the widget stacking order equal to the subview order.
    for (std::size_t i = index + 1; i < subviews_.size(); ++i) subviews_[i]->widget_->raise();
    if (index + 1 == subviews_.size()) view->widget_->raise();
    view->applyGeometry();
    view->applyVisibility();
    if (view->needsLayout_ || !view->subviews_.empty()) view->setNeedsLayout();
}

void View::removeFromSuperview() {
    if (superview_ == nullptr) return;
    auto keep = shared_from_this();
    auto& siblings = superview_->subviews_;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [this](const auto& v) { return v.get() == this; }),
                   siblings.end());
    superview_ = nullptr;
    widget_->hide();
    widget_->setParent(nullptr);
}

void View::reparentWidget(QWidget* parent) {
    widget_->setParent(parent);
    applyGeometry();
    applyVisibility();
}

void View::bringSubviewToFront(View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [view](const auto& v) { return v.get() == view; });
    if (it == subviews_.end()) return;
    auto v = *it;
    subviews_.erase(it);
    subviews_.push_back(v);
    v->widget_->raise();
}

void View::sendSubviewToBack(View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [view](const auto& v) { return v.get() == view; });
    if (it == subviews_.end()) return;
    auto v = *it;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), v);
    v->widget_->lower();
}

bool View::isDescendantOf(const View* view) const {
    for (const View* v = this; v != nullptr; v = v->superview_) {
        if (v == view) return true;
    }
    return false;
}

void View::setNeedsLayout() {
    needsLayout_ = true;
    if (layoutQueued_) return;
    layoutQueued_ = true;
    std::weak_ptr<View> weak = weak_from_this();
    if (weak.expired()) {  // not owned by a shared_ptr yet (still being built)
        layoutQueued_ = false;
        return;
    }
    dispatch::Queue::main().async([weak] {
        if (auto v = weak.lock()) {
            v->layoutQueued_ = false;
            v->layoutIfNeeded();
        }
    });
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        needsLayout_ = false;
        auto keep = weak_from_this().lock();
        layoutSubviews();
    }
    auto subs = subviews_;
    for (auto& sub : subs) sub->layoutIfNeeded();
}

void View::sizeToFit() {
    Size s = sizeThatFits({0, 0});
    setFrame({frame_.origin, s});
}

void View::setNeedsDisplay() {
    widget_->update();
}

bool View::endEditing(bool) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) return false;
    if (focus != widget_ && !widget_->isAncestorOf(focus)) return false;
    focus->clearFocus();
    return true;
}

void View::addTapAction(std::function<void()> action) {
    tapActions_.push_back(std::move(action));
}

bool View::touchBegan(Point) {
    tapArmed_ = !tapActions_.empty();
    return tapArmed_;
}
void View::touchMoved(Point) {}
void View::touchEnded(Point, bool inside) {
    if (!tapArmed_) return;
    tapArmed_ = false;
    if (!inside) return;
    auto actions = tapActions_;
    for (auto& a : actions) a();
}
int& View::windowResizeDepth() {
    static int depth = 0;
    return depth;
}

void View::resizeSubviewsByEdges(Size old) {
    const double dw = frame_.width() - old.width, dh = frame_.height() - old.height;
    constexpr double kSlack = 1;
    enum class Vertical { Stay, Stretch, Move };
    const auto subs = subviews_;
    std::vector<Vertical> vertical;
    // Vertically: what reaches from the upper half down to the bottom quarter (a list, a page)
    // takes the height left; what sits in the bottom quarter (a bar, a button under a form)
    // keeps its distance to the bottom edge; what stays but would no longer lie whole above a
    // nearer bottom edge (a big button below the middle) moves up until it does. What overlaps
    // a view that moves (a badge on it) moves with it.
    std::vector<double> shift;
    for (auto& sub : subs) {
        const Rect& r = sub->frame();
        const bool stretch = r.y() < old.height / 2 && r.maxY() > old.height * 3 / 4;
        vertical.push_back(stretch ? Vertical::Stretch
                           : r.midY() > old.height * 3 / 4 ? Vertical::Move
                                                           : Vertical::Stay);
        double dy = vertical.back() == Vertical::Move ? dh : 0;
        if (vertical.back() == Vertical::Stay && r.maxY() <= old.height + kSlack &&
            r.maxY() > frame_.height() + kSlack)
            dy = std::max(-r.y(), frame_.height() - r.maxY());
        shift.push_back(dy);
    }
    const auto overlaps = [](const Rect& a, const Rect& b) {
        return a.x() < b.maxX() && b.x() < a.maxX() && a.y() < b.maxY() && b.y() < a.maxY();
    };
    const std::vector<double> own = shift;
    for (std::size_t i = 0; i < subs.size(); ++i) {
        for (std::size_t j = 0; j < subs.size() && vertical[i] == Vertical::Stay && own[i] == 0;
             ++j) {
            if (own[j] != 0 && vertical[j] != Vertical::Stretch &&
                overlaps(subs[i]->frame(), subs[j]->frame())) {
                shift[i] = own[j];
                break;
            }
        }
    }
    for (std::size_t i = 0; i < subs.size(); ++i) {
        Rect r = subs[i]->frame();
        if (vertical[i] == Vertical::Stretch) r.size.height = std::max(0.0, r.height() + dh);
        r.origin.y += shift[i];
        // Horizontally: full width stretches, the right edge's views move, centred stay centred.
        const bool atLeft = r.x() <= kSlack, atRight = std::abs(r.maxX() - old.width) <= kSlack;
        if (atLeft && atRight)
            r.size.width = std::max(0.0, r.width() + dw);
        else if (atRight)
            r.origin.x += dw;
        else if (std::abs(r.midX() - old.width / 2) <= kSlack)
            r.origin.x += dw / 2;
        if (r != subs[i]->frame()) subs[i]->setFrame(r);
    }
}

bool View::keyPressed(QKeyEvent&) {
    return false;
}
bool View::wheelScrolled(double, double) {
    return false;
}

void View::draw(QPainter&, const Rect&) {}

void View::paint(QPainter& p) {
    Rect b = bounds();
    QRectF r = toQRectF(b);
    if (mask_) p.setClipPath(roundedCornersPath(r, mask_->corners, mask_->radii));
    QPainterPath shape;
    if (cornerRadius_ > 0) {
        shape.addRoundedRect(r, cornerRadius_, cornerRadius_);
    } else {
        shape.addRect(r);
    }
    if (!backgroundColor_.isClear()) p.fillPath(shape, toQColor(backgroundColor_));
    p.save();
    if (clipsToBounds_) p.setClipPath(shape, mask_ ? Qt::IntersectClip : Qt::ReplaceClip);
    draw(p, b);
    p.restore();
    if (borderWidth_ > 0 && !borderColor_.isClear()) {
        // The border lies inside the bounds, as the phone draws it.
        double half = borderWidth_ / 2;
        QRectF br = r.adjusted(half, half, -half, -half);
        QPen pen(toQColor(borderColor_));
        pen.setWidthF(borderWidth_);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        double rad = std::max(0.0, cornerRadius_ - half);
        if (rad > 0)
            p.drawRoundedRect(br, rad, rad);
        else
            p.drawRect(br);
    }
}

AnimationRecorder*& AnimationRecorder::current() {
    static AnimationRecorder* recorder = nullptr;
    return recorder;
}

void AnimationRecorder::frameChanged(View& view, const Rect& before) {
    for (const auto& c : changes) {
        if (c.view.lock().get() == &view && c.isFrame) return;  // the first value is the start
    }
    changes.push_back({view.weak_from_this(), true, before, 0});
}

void AnimationRecorder::alphaChanged(View& view, double before) {
    for (const auto& c : changes) {
        if (c.view.lock().get() == &view && !c.isFrame) return;
    }
    changes.push_back({view.weak_from_this(), false, {}, before});
}

}  // namespace platform::ui

/*
 * Keeps a tree of views in step with a tree of Qt widgets, one ViewWidget to each View. Qt events
 * enter through the ViewWidget, which hands them to its view and ignores what the view declines,
 * so that Qt offers them to the parent widget. Changes go the other way: setters store the value
 * in the view and then apply it to the widget or ask for a repaint. Superviews share ownership of
 * their subviews, while each view deletes its own widget, so widgets are unparented before a
 * superview's widget goes. Layout is marked by setNeedsLayout and run once from the main queue, or
 * at once when a size changes.
 */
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
#include "platform/ui/ViewController.h"
#include "platform/ui/ViewWidget.h"

namespace platform::ui {

// --- ViewWidget ---------------------------------------------------------------------------------

namespace {

// Whether the keyboard is being used to move between controls: from a Tab until the next click.
// The focused control shows its ring only then, as desktop toolkits do.
class FocusVisibility : public QObject {
  public:
    static bool visible() { return visible_; }
    static void install() {
        // Each ViewWidget calls this, but the local static installs the filter just once; qApp
        // owns it.
        static bool installed = [] {
            qApp->installEventFilter(new FocusVisibility(qApp));
            return true;
        }();
        (void)installed;
    }

    static void show() {
        if (visible_) return;
        visible_ = true;
        if (QWidget* focus = QApplication::focusWidget()) focus->update();
    }

  protected:
    // Sees the events of the whole application and returns false, so that it only watches and each
    // event still reaches its receiver.
    bool eventFilter(QObject*, QEvent* e) override {
        bool now = visible_;
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            if (key == Qt::Key_Tab || key == Qt::Key_Backtab) now = true;
        } else if (e->type() == QEvent::MouseButtonPress) {
            now = false;
        }
        if (now != visible_) {
            visible_ = now;
            if (QWidget* focus = QApplication::focusWidget()) focus->update();
        }
        return false;
    }

  private:
    using QObject::QObject;
    static inline bool visible_ = false;
};

}  // namespace

void showKeyboardFocus() {
    FocusVisibility::show();
}

ViewWidget::ViewWidget(View* view) : view_(view) {
    // Qt paints no background of its own, so what the view leaves unpainted shows the widget
    // behind it.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    FocusVisibility::install();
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
    // An ignored press goes on to the parent widget, so a view without tap actions lets an
    // enclosing view take the tap. pressed_ remembers the answer, and moves and the release follow
    // it.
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
    // Cleared before the action runs, so that a move arriving while it runs is ignored.
    pressed_ = false;
    Point p{e->position().x(), e->position().y()};
    // The view may go away from inside its own action (a screen popped by a tap).
    auto keep = view_->shared_from_this();
    view_->touchEnded(p, rect().contains(e->position().toPoint()));
}

void ViewWidget::wheelEvent(QWheelEvent* e) {
    // A wheel's angle comes in eighths of a degree: one notch of 120 is 15 degrees, doubled to 30
    // points. The signs are flipped below because Qt counts a turn up as positive, while scrolling
    // up lowers the content offset.
    QPointF d =
        e->pixelDelta().isNull() ? QPointF(e->angleDelta()) / 8.0 * 2 : QPointF(e->pixelDelta());
    if (view_ != nullptr && view_->wheelScrolled(-d.x(), -d.y()))
        e->accept();
    else
        e->ignore();
}

void ViewWidget::keyPressEvent(QKeyEvent* e) {
    if (view_ == nullptr) return e->ignore();
    // Holds the view while its key action runs. shared_from_this throws unless a shared_ptr owns
    // the view.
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
    // setFrame resizes the window itself, which leads back here; the sizes then agree and the
    // round ends.
    if (toWidgetRect(f).size() == e->size()) return;
    auto keep = view_->shared_from_this();
    view_->setFrame({f.origin, now});
}

// --- View ---------------------------------------------------------------------------------------

View::View(const Rect& frame) : frame_(frame), widget_(new ViewWidget(this)) {
    // Stays hidden until the view is attached, since a parentless widget that is shown becomes a
    // window.
    widget_->hide();
    widget_->setGeometry(toWidgetRect(frame_));
}

View::~View() {
    // Subviews may outlive this view through other references. Their widgets must leave this one
    // first: Qt deletes child widgets with their parent, and each subview would then delete its
    // widget again.
    for (auto& sub : subviews_) {
        sub->superview_ = nullptr;
        sub->widget_->hide();
        sub->widget_->setParent(nullptr);
    }
    // Events sent while the widget is being deleted then find a null view.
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
    // Told before frame_ is overwritten, since the recorder needs the value the animation starts
    // from.
    if (auto* recorder = AnimationRecorder::current(); recorder && frame != frame_) {
        recorder->frameChanged(*this, frame_);
    }
    bool resized = frame.size != frame_.size;
    frame_ = frame;
    applyGeometry();
    if (resized) {
        // Works on a copy, as a subview's resize may change the list. Filling subviews get their
        // new size before this view's own layout runs; a mere move lays out nothing.
        const auto subs = subviews_;
        for (auto& sub : subs) {
            if (sub->fillsSuperview_) sub->setFrame(bounds());
        }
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
    // The mask is cut from the bounds, so it has to be rebuilt whenever they change.
    applyMask();
}

namespace {

// The bounds with the chosen corners rounded, each radius at most half the bounds.
QPainterPath roundedCornersPath(const QRectF& r, int corners, Size radii) {
    // For bounds of 100 by 40, radii of 30 by 30 become 30 by 20, so that opposite corners meet at
    // most halfway.
    const double rx = std::clamp(radii.width, 0.0, r.width() / 2);
    const double ry = std::clamp(radii.height, 0.0, r.height() / 2);
    auto rounded = [&](int corner) { return (corners & corner) != 0 && rx > 0 && ry > 0; };
    QPainterPath path;
    if (rounded(RectCornerTopLeft)) {
        // The path runs clockwise from the left edge. Qt measures angles counterclockwise from
        // three o'clock, so this arc starts at 180 and sweeps -90 to reach the top edge.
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
    // Draws the left edge back up to the starting point.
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
        // The polygon is rounded to whole pixels, so the region's own edge is stepped.
        widget_->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    widget_->update();
}

Point View::convertPoint(Point p, const View* other) const {
    // Goes through window coordinates, so both views must be in the same window for the result to
    // mean anything. With a null `other` the window point is the answer. A button at {10, 10} in
    // its superview turns its {5, 5} into {15, 15} there.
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
    // The recorder gets the old value before it is replaced, as in setFrame.
    if (auto* recorder = AnimationRecorder::current(); recorder && a != alpha_) {
        recorder->alphaChanged(*this, alpha_);
    }
    alpha_ = std::clamp(a, 0.0, 1.0);
    if (alpha_ >= 1.0) {
        // At full opacity the effect is removed, and Qt deletes it, so the widget paints directly
        // again.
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
    // Mouse events then pass this widget and its children and reach what lies behind them;
    // keyboard focus is unaffected.
    widget_->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
}

View* View::viewWithTag(int tag) {
    // Searches depth first, the view itself before its subviews, and the first match wins.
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
    // Clamped only after the removal above, which shortens this list if the view was already here:
    // moving one of three subviews to index 3 leaves two, so the index becomes 2.
    index = std::min(index, subviews_.size());
    view->superview_ = this;
    view->widget_->setParent(containerWidget());
    subviews_.insert(subviews_.begin() + long(index), view);
    // Keep the widget stacking order equal to the subview order.
    for (std::size_t i = index + 1; i < subviews_.size(); ++i) subviews_[i]->widget_->raise();
    // The last subview has no later siblings to raise, so it is raised itself.
    if (index + 1 == subviews_.size()) view->widget_->raise();
    // Changing the parent moved the widget to its corner and hid it, so place and visibility are
    // applied again.
    view->applyGeometry();
    view->applyVisibility();
    if (view->fillsSuperview_) view->setFrame(bounds());
    // A layout requested before any shared_ptr owned the view was only marked, not queued; it is
    // queued now.
    if (view->needsLayout_ || !view->subviews_.empty()) view->setNeedsLayout();
}

void View::removeFromSuperview() {
    if (superview_ == nullptr) return;
    // The superview's list may hold the last reference; without this one the erase would destroy
    // the view in the middle of the method.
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
    // Moves only the widget: superview_ and the subview lists stay as they are. With a null parent
    // the widget stays hidden.
    widget_->setParent(parent);
    applyGeometry();
    applyVisibility();
}

void View::bringSubviewToFront(View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [view](const auto& v) { return v.get() == view; });
    if (it == subviews_.end()) return;
    // This copy keeps the view alive between the erase and the insertion. A view that is not a
    // subview changes nothing.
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
    // A view counts as its own descendant; null matches nothing.
    for (const View* v = this; v != nullptr; v = v->superview_) {
        if (v == view) return true;
    }
    return false;
}

void View::setNeedsLayout() {
    needsLayout_ = true;
    // Further requests before the queued block runs share its single pass.
    if (layoutQueued_) return;
    layoutQueued_ = true;
    std::weak_ptr<View> weak = weak_from_this();
    if (weak.expired()) {  // not owned by a shared_ptr yet (still being built)
        // needsLayout_ stays set, so attach can queue the layout later.
        layoutQueued_ = false;
        return;
    }
    dispatch::Queue::main().async([weak] {
        if (auto v = weak.lock()) {
            // Cleared before the layout, so that a request made during it queues a new pass. The
            // weak pointer lets a view go away while its block waits.
            v->layoutQueued_ = false;
            v->layoutIfNeeded();
        }
    });
}

void View::setFillsSuperview(bool fill) {
    fillsSuperview_ = fill;
    if (fill && superview_ != nullptr) setFrame(superview_->bounds());
}

void View::layoutIfNeeded() {
    if (needsLayout_) {
        // Cleared first, so that setNeedsLayout called from within the layout is not lost.
        needsLayout_ = false;
        auto keep = weak_from_this().lock();
        // The screen places its views first; what the view itself places (a container's
        // children) comes after, then the screen hears that the layout is done.
        auto screen = viewController_ ? viewController_->weak_from_this().lock() : nullptr;
        if (screen) screen->layoutRootView();
        layoutSubviews();
        if (screen) screen->viewDidLayoutSubviews();
    }
    // Goes down even if this view needed nothing, since a view deeper in the tree may. The copy
    // allows for layouts that add or remove subviews.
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
    // Only focus held by this view's widget or one inside it is given up; the result tells whether
    // there was any.
    if (focus != widget_ && !widget_->isAncestorOf(focus)) return false;
    focus->clearFocus();
    return true;
}

void View::addTapAction(std::function<void()> action) {
    tapActions_.push_back(std::move(action));
}

bool View::touchBegan(Point) {
    // Without actions the press is declined and goes on to the superview's widget.
    tapArmed_ = !tapActions_.empty();
    return tapArmed_;
}
void View::touchMoved(Point) {}
void View::touchEnded(Point, bool inside) {
    if (!tapArmed_) return;
    tapArmed_ = false;
    // A release outside the view disarms the tap without running it.
    if (!inside) return;
    // An action may add further actions; the copy keeps the loop valid, and new ones wait for the
    // next tap.
    auto actions = tapActions_;
    for (auto& a : actions) a();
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
    // Set outside the save below, so this clip covers the background, content and border alike.
    if (mask_) p.setClipPath(roundedCornersPath(r, mask_->corners, mask_->radii));
    QPainterPath shape;
    if (cornerRadius_ > 0) {
        shape.addRoundedRect(r, cornerRadius_, cornerRadius_);
    } else {
        shape.addRect(r);
    }
    if (!backgroundColor_.isClear()) p.fillPath(shape, toQColor(backgroundColor_));
    p.save();
    // With a mask the shape must narrow the existing clip, since replacing it would let content
    // into the cut corners. restore() then lifts the shape's clip before the border is drawn.
    if (clipsToBounds_) p.setClipPath(shape, mask_ ? Qt::IntersectClip : Qt::ReplaceClip);
    draw(p, b);
    p.restore();
    if (borderWidth_ > 0 && !borderColor_.isClear()) {
        // The border lies inside the bounds, as the phone draws it.
        double half = borderWidth_ / 2;
        // The pen is centred on its path: a width of 4 on a path 2 inside the edge covers 0 to 4.
        // The radius shrinks by the same half, from 10 to 8, to stay parallel to the outer corner.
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
    // The control the keyboard is at shows a ring inside its edge while Tab moves between them.
    if (FocusVisibility::visible() && widget_->hasFocus() &&
        (widget_->focusPolicy() & Qt::TabFocus) != 0) {
        QPen pen(QColor(0, 122, 255));
        pen.setWidthF(2);
        // The ring is drawn last and without the painter's clip, over content and border.
        p.setClipping(false);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QRectF fr = r.adjusted(1, 1, -1, -1);
        const double rad = std::max(0.0, cornerRadius_ - 1);
        if (rad > 0)
            p.drawRoundedRect(fr, rad, rad);
        else
            p.drawRect(fr);
    }
}

AnimationRecorder*& AnimationRecorder::current() {
    // One recorder for the whole program, returned by reference so that a caller can set or clear
    // it. While it is null the setters record nothing.
    static AnimationRecorder* recorder = nullptr;
    return recorder;
}

void AnimationRecorder::frameChanged(View& view, const Rect& before) {
    for (const auto& c : changes) {
        // If a frame goes from A to B to C while recording, only A is kept. A view that is gone
        // locks to null and matches nothing.
        if (c.view.lock().get() == &view && c.isFrame) return;  // the first value is the start
    }
    changes.push_back({view.weak_from_this(), true, before, 0});
}

void AnimationRecorder::alphaChanged(View& view, double before) {
    // Frame and alpha are matched separately, so one view can have an entry of each kind.
    for (const auto& c : changes) {
        if (c.view.lock().get() == &view && !c.isFrame) return;
    }
    changes.push_back({view.weak_from_this(), false, {}, before});
}

}  // namespace platform::ui

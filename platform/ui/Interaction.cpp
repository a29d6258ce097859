/*
 * Turns points of a view into Qt mouse and wheel events, and answers which controls a person could
 * see or click. Points are first mapped to the window, where Qt's own child lookup finds the
 * widget to receive the event, so a covering widget gets it instead of the view named. Events are
 * sent synchronously, so their handlers have run when a call returns. Presses, moves and releases
 * made one at a time share a single remembered widget, so they must come in that order, one press
 * at a time.
 */
#include "platform/ui/Interaction.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <QWidget>

#include "platform/ui/Button.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"

namespace platform::ui {

bool simulateTap(View& view, std::optional<Point> at) {
    Point p = at ? *at : view.bounds().center();
    QWidget* top = view.widget()->window();
    QPointF inTop = view.widget()->mapTo(top, QPointF(p.x, p.y));
    QWidget* target = top->childAt(inTop.toPoint());
    if (target == nullptr) target = top;
    // Handling the press may destroy the widget; the guard then turns null and no release is sent
    // to it.
    QPointer<QWidget> guard(target);
    QPointF local = target->mapFrom(top, inTop);
    QPointF global = top->mapToGlobal(inTop);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    if (guard.isNull()) return true;
    // Qt's second button argument is the state after the event: left is still down after a press,
    // and nothing is held after a release.
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
    return true;
}

namespace {

// The widget that took the last simulated press; moves and the release go to it.
QPointer<QWidget>& pressedWidget() {
    // The pointer clears itself when the widget is destroyed, so later moves and the release do
    // nothing.
    static QPointer<QWidget> widget;
    return widget;
}

// A press picks the target; for moves and the release `view` merely gives the coordinates. Its
// place in the window is read anew for every event, so if a move shifts the view, the next point
// shifts with it.
void send(View& view, Point at, QEvent::Type type) {
    QWidget* top = view.widget()->window();
    QPointF inTop = view.widget()->mapTo(top, QPointF(at.x, at.y));
    if (type == QEvent::MouseButtonPress) {
        QWidget* target = top->childAt(inTop.toPoint());
        pressedWidget() = target != nullptr ? target : top;
    }
    QWidget* target = pressedWidget();
    if (target == nullptr) return;
    QPointF local = target->mapFrom(top, inTop);
    QPointF global = top->mapToGlobal(inTop);
    // No button causes a move, though the left one is reported as held.
    Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, local, global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    if (type == QEvent::MouseButtonRelease) pressedWidget() = nullptr;
}

}  // namespace

void simulatePress(View& view, Point at) {
    send(view, at, QEvent::MouseButtonPress);
}
void simulateMove(View& view, Point to) {
    send(view, to, QEvent::MouseMove);
}
void simulateRelease(View& view, Point at) {
    send(view, at, QEvent::MouseButtonRelease);
}

void simulateDrag(View& view, Point from, Point to, int steps) {
    simulatePress(view, from);
    // Counting from 1 makes the last move land exactly on `to`: from 0 to 10 in 5 steps gives 2,
    // 4, 6, 8, 10. With no steps, the press is followed directly by the release.
    for (int i = 1; i <= steps; ++i) {
        double t = double(i) / steps;
        simulateMove(view, {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
    }
    simulateRelease(view, to);
}

void simulateWheel(View& view, int notches, std::optional<Point> at) {
    Point p = at ? *at : view.bounds().center();
    QWidget* top = view.widget()->window();
    QPointF inTop = view.widget()->mapTo(top, QPointF(p.x, p.y));
    const int step = notches < 0 ? 1 : -1;  // a turn toward the user has a negative angle
    // `step` has the opposite sign to `notches`, so subtracting it walks `i` toward the count: 3
    // gives three events of -120, -2 gives two of +120, and 0 gives none.
    for (int i = 0; i != notches; i -= step) {
        // Looked up again for every notch, since the previous one may have scrolled another widget
        // under the point.
        QWidget* target = top->childAt(inTop.toPoint());
        if (target == nullptr) target = top;
        // Up the widgets until one takes it, as Qt passes on a wheel event from the system.
        for (QWidget* w = target; w != nullptr; w = w->isWindow() ? nullptr : w->parentWidget()) {
            // A new event for every widget, because the position is local to the receiver and an
            // earlier refusal must not carry over.
            QWheelEvent event(w->mapFrom(top, inTop), top->mapToGlobal(inTop), QPoint(),
                              QPoint(0, 120 * step), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(w, &event);
            if (event.isAccepted()) break;
        }
    }
}

bool simulateScrollBarDrag(ScrollView& view, double by) {
    QScrollBar* bar = view.verticalScrollBar();
    if (!bar->isVisible()) return false;
    // Where the bar's style draws the handle now, as the bar itself finds it.
    QStyleOptionSlider option;
    // The style works out the handle's place and length from these values, so they have to mirror
    // the bar's current state.
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    const QRect handle =
        bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    const QPointF centre = bar->mapTo(view.widget(), QPointF(handle.center()));
    // `by` is travel of the handle, not of the content: 30 gives moves to 6, 12, 18, 24 and 30
    // points below its centre.
    simulateDrag(view, {centre.x(), centre.y()}, {centre.x(), centre.y() + by});
    return true;
}

namespace {

// The rectangle of `view` the window shows, in window points; empty when it or one above it is
// hidden, or it lies off the window.
QRect shownRectInWindow(const View& view) {
    QWidget* w = view.widget();
    QWidget* top = w->window();
    // Visibility is asked relative to the window, so this also works while the window itself is
    // not on screen. A view that is its own window yields an empty rectangle.
    if (!w->isVisibleTo(top) || top == w) return {};
    QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
    // Every parent clips in turn: a control at y 90, 40 high, in a parent 100 high keeps 10 rows,
    // and one scrolled out entirely becomes empty.
    for (QWidget* p = w->parentWidget(); p != nullptr && p != top; p = p->parentWidget())
        r &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
    return r & top->rect();
}

void collectControls(View& v, std::vector<Control*>& out) {
    // A hidden view drops its whole subtree, while one that is merely off the window is still
    // searched. Parents come before their subviews in the result.
    if (v.isHidden()) return;
    if (auto* c = dynamic_cast<Control*>(&v); c && !shownRectInWindow(*c).isEmpty())
        out.push_back(c);
    for (const auto& sub : v.subviews()) collectControls(*sub, out);
}

}  // namespace

std::vector<Control*> shownControls(View& root) {
    // The pointers are borrowed from the view tree and hold only as long as those views live.
    std::vector<Control*> out;
    collectControls(root, out);
    return out;
}

std::vector<std::pair<Control*, Control*>> overlappingControls(View& root) {
    const auto controls = shownControls(root);
    std::vector<std::pair<Control*, Control*>> out;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // Starting after `i` reports a pair once, with the control found earlier in the tree
        // first.
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            Control* a = controls[i];
            Control* b = controls[j];
            if (a->isDescendantOf(b) || b->isDescendantOf(a)) continue;
            // Touching edges (a rule shared by neighbours) is no cover.
            const QRect both = shownRectInWindow(*a) & shownRectInWindow(*b);
            // A shared strip one pixel wide or high passes as a touching edge; the overlap must be
            // at least 2 by 2 to count.
            if (both.width() > 1 && both.height() > 1) out.emplace_back(a, b);
        }
    }
    return out;
}

bool reachableAtCenter(View& view) {
    QWidget* w = view.widget();
    QWidget* top = w->window();
    const Point c = view.bounds().center();
    const QPoint at = w->mapTo(top, QPointF(c.x, c.y)).toPoint();
    if (!top->rect().contains(at)) return false;
    QWidget* hit = top->childAt(at);
    // A child counts as well, such as a label inside a button. The lookup finds no child for a
    // hidden view or one clipped away there, so the answer is then false unless a widget inside
    // the view is hit.
    return hit != nullptr && (hit == w || w->isAncestorOf(hit));
}

}  // namespace platform::ui

#include "platform/ui/Interaction.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

#include "platform/ui/View.h"

namespace platform::ui {

bool simulateTap(View& view, std::optional<Point> at) {
    Point p = at ? *at : view.bounds().center();
    QWidget* top = view.widget()->window();
    QPointF inTop = view.widget()->mapTo(top, QPointF(p.x, p.y));
    QWidget* target = top->childAt(inTop.toPoint());
    if (target == nullptr) target = top;
    QPointer<QWidget> guard(target);
    QPointF local = target->mapFrom(top, inTop);
    QPointF global = top->mapToGlobal(inTop);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    if (guard.isNull()) return true;
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
    return true;
}

}  // namespace platform::ui

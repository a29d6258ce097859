#include "platform/ui/PointerWatcher.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include "platform/ui/View.h"

namespace platform::ui {

// Sees every mouse event of the application before its widget does.
class PointerWatcher::Filter : public QObject {
  public:
    Filter(std::weak_ptr<View> view, std::function<void(Phase, Point)> handler)
        : view_(std::move(view)), handler_(std::move(handler)) {
        QApplication::instance()->installEventFilter(this);
    }
    ~Filter() override {
        if (QApplication::instance()) QApplication::instance()->removeEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
            type != QEvent::MouseButtonRelease) {
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(watched);
        auto view = view_.lock();
        if (widget == nullptr || !view) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        QWidget* top = view->widget()->window();
        // The event may belong to another window (or a widget outside the view's window), which
        // mapTo cannot reach: go through the screen.
        QPointF inTop = top == widget || top->isAncestorOf(widget)
                            ? widget->mapTo(top, mouse->position())
                            : top->mapFromGlobal(widget->mapToGlobal(mouse->position()));
        Point p{inTop.x(), inTop.y()};
        if (type == QEvent::MouseButtonPress) {
            // A press that no widget inside takes goes on to the widgets around: those are not
            // new presses, so only presses inside start (or restart) the tracking.
            bool inside = widget == view->widget() || view->widget()->isAncestorOf(widget);
            if (inside && mouse->button() == Qt::LeftButton) {
                tracking_ = true;
                handler_(Phase::Pressed, p);
            } else if (inside && mouse->button() == Qt::RightButton &&
                       !(mouse->timestamp() == lastContextTime_ &&
                         mouse->globalPosition() == lastContextAt_)) {
                // The same press comes again as it goes on to the widgets around.
                lastContextTime_ = mouse->timestamp();
                lastContextAt_ = mouse->globalPosition();
                handler_(Phase::ContextPressed, p);
            }
        } else if (tracking_) {
            if (type == QEvent::MouseButtonRelease) tracking_ = false;
            handler_(type == QEvent::MouseMove ? Phase::Moved : Phase::Released, p);
        }
        return false;
    }

  private:
    std::weak_ptr<View> view_;
    std::function<void(Phase, Point)> handler_;
    bool tracking_ = false;
    quint64 lastContextTime_ = 0;
    QPointF lastContextAt_{-1e9, -1e9};
};

PointerWatcher::PointerWatcher(const std::shared_ptr<View>& view,
                               std::function<void(Phase, Point)> handler)
    : filter_(std::make_unique<Filter>(view, std::move(handler))) {}

PointerWatcher::~PointerWatcher() = default;

}  // namespace platform::ui

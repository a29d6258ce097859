#include "platform/ui/ModalKeyboard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <vector>

#include "platform/ui/ViewWidget.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

bool inside(QWidget* w, QWidget* area) {
    return w == area || area->isAncestorOf(w);
}

// The widgets of `area` Tab stops at, in the window's Tab order.
std::vector<QWidget*> tabStops(QWidget* area) {
    std::vector<QWidget*> stops;
    QWidget* w = area;
    do {
        if (w != area && area->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) != 0 &&
            w->isVisibleTo(area->window()) && w->isEnabled())
            stops.push_back(w);
        w = w->nextInFocusChain();
    } while (w != nullptr && w != area);
    return stops;
}

// Moves the keyboard to the next (or previous) stop of `area`, round from its last to its first.
void cycle(QWidget* area, bool forward) {
    const auto stops = tabStops(area);
    if (stops.empty()) return;
    QWidget* focus = area->window()->focusWidget();
    const auto n = std::ptrdiff_t(stops.size());
    std::ptrdiff_t at = -1;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (stops[std::size_t(i)] == focus) at = i;
    }
    std::ptrdiff_t next;
    if (at < 0) {
        next = forward ? 0 : n - 1;
    } else {
        next = ((at + (forward ? 1 : -1)) % n + n) % n;
    }
    showKeyboardFocus();
    stops[std::size_t(next)]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

class ModalKeyboard : public QObject {
  public:
    ModalKeyboard(Window& window, QObject* parent) : QObject(parent), window_(window) {}

  protected:
    bool eventFilter(QObject* object, QEvent* e) override {
        if (e->type() != QEvent::KeyPress || !object->isWidgetType()) return false;
        auto* receiver = static_cast<QWidget*>(object);
        QWidget* top = window_.widget();
        if (receiver->window() != top) return false;
        View* modal = window_.keyboardModalView();
        if (modal == nullptr) return false;
        QWidget* area = modal->widget();
        auto* key = static_cast<QKeyEvent*>(e);
        const bool ctrlOrAlt = (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0;
        if (!ctrlOrAlt && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
            // Whether it comes to the modal view or to what lies under it.
            const bool back =
                key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier) != 0;
            cycle(area, !back);
            return true;
        }
        // Keys at the modal view's own controls, and on their way up from them, go their way.
        if (inside(receiver, area) || receiver->isAncestorOf(area)) return false;
        // A key at a control under it is the window's (Escape, Return): it presses nothing there.
        QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                       ushort(key->count()));
        QApplication::sendEvent(top, &copy);
        return true;
    }

  private:
    Window& window_;
};

}  // namespace

void installModalKeyboard(Window& window) {
    qApp->installEventFilter(new ModalKeyboard(window, window.widget()));
}

}  // namespace platform::ui

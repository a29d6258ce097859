#pragma once
// Start-up timing: once the first top-level window has been painted, prints
// "first-screen WIDTHxHEIGHT" on stdout and quits the application. The start-up benchmark runs
// the application and an empty window with it and times each from launch to that line.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace platform::ui {

class StartupProbe : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* target, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(target);
        if (!done_ && event->type() == QEvent::Paint && widget && widget->window()->isVisible()) {
            done_ = true;
            const auto size = widget->window()->size();
            std::printf("first-screen %dx%d\n", size.width(), size.height());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
        }
        return false;
    }

  private:
    bool done_ = false;
};

inline void installStartupProbe() {
    qApp->installEventFilter(new StartupProbe(qApp));
}

}  // namespace platform::ui

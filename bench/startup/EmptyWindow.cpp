// The start-up baseline: an empty Qt window of the given size, shown and painted once.
//   startup_empty_window WIDTH HEIGHT
#include <QApplication>
#include <QWidget>

#include <cstdlib>

#include "platform/ui/StartupProbe.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    platform::ui::installStartupProbe();
    QWidget window;
    window.resize(argc > 2 ? std::atoi(argv[1]) : 320, argc > 2 ? std::atoi(argv[2]) : 568);
    window.show();
    return app.exec();
}

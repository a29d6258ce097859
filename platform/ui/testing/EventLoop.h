#pragma once
// For tests of the window's code: runs Qt's event loop on the main thread until a condition holds,
// in place of Qt's own polling waits, which give up after a span of real time. Main-queue work
// runs through the loop as in the application. A condition that never comes is a hang, which the
// test runner reports by the test's name.
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace platform::ui::testing {

inline void runEventsUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Timers and other threads bring the rest in their time: leave the processor to them.
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace platform::ui::testing

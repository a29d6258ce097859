#pragma once
// Drives views as a pointer would: a press and release delivered through Qt to whatever widget
// is under the point, so hit testing, hidden views and pass-through views behave as on screen.
#include <optional>
#include <utility>
#include <vector>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class Control;
class ScrollView;
class View;

// Taps `view` at `at` (its own points; the centre by default). Answers false when no widget is
// under the point.
bool simulateTap(View& view, std::optional<Point> at = std::nullopt);

// The parts of a tap or drag one at a time, at points of `view`: a press, moves of the pressed
// pointer, and its release. Each goes to the widget under the press, as Qt sends them.
void simulatePress(View& view, Point at);
void simulateMove(View& view, Point to);
void simulateRelease(View& view, Point at);
// A press at `from`, `steps` moves to `to`, and the release there.
void simulateDrag(View& view, Point from, Point to, int steps = 5);

// Turns the mouse wheel over `at` (its own points; the centre by default) by `notches` notches
// (positive turns toward the user, scrolling down), one wheel event per notch, each to the widget
// under the point as Qt sends them.
void simulateWheel(View& view, int notches, std::optional<Point> at = std::nullopt);

// Takes the handle of the view's scroll bar at its middle, moves it `by` points down (up when
// negative) and lets go. Answers false when the view shows no scroll bar.
bool simulateScrollBarDrag(ScrollView& view, double by);

// What a person sees of a screen, for tests of its layout at a size.
// The controls under `root` that show: not hidden (nor anything above them), with part of them
// on the window.
std::vector<Control*> shownControls(View& root);
// The shown controls under `root` that cover part of another one (neither inside the other).
std::vector<std::pair<Control*, Control*>> overlappingControls(View& root);
// Whether a click at the centre of `view` lands on it (or on something inside it): nothing covers
// it there and the point is on the window.
bool reachableAtCenter(View& view);

}  // namespace platform::ui

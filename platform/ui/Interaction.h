#pragma once
// Drives views as a pointer would: a press and release delivered through Qt to whatever widget
// is under the point, so hit testing, hidden views and pass-through views behave as on screen.
#include <optional>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class View;

// Taps `view` at `at` (its own points; the centre by default). Answers false when no widget is
// under the point.
bool simulateTap(View& view, std::optional<Point> at = std::nullopt);

}  // namespace platform::ui

#pragma once
// Watches the pointer presses that start on a view or anything inside it, without taking them
// from the views that handle them: for gestures that sit over buttons and scroll views.
#include <functional>
#include <memory>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class View;

class PointerWatcher {
  public:
    // ContextPressed: a right-button press inside the view (no moves or release follow).
    enum class Phase { Pressed, Moved, Released, ContextPressed };
    // `handler` hears a press inside the view and then that press's moves and release, with the
    // point in window coordinates; and right-button presses inside. The view is held weakly.
    PointerWatcher(const std::shared_ptr<View>& view,
                   std::function<void(Phase, Point windowPoint)> handler);
    ~PointerWatcher();
    PointerWatcher(const PointerWatcher&) = delete;
    PointerWatcher& operator=(const PointerWatcher&) = delete;

  private:
    class Filter;
    std::unique_ptr<Filter> filter_;
};

}  // namespace platform::ui

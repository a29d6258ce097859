#pragma once
// Recognises a press held still on a view or anything inside it: after the minimum duration (on
// the dispatch clock) the action runs with the state Began, and again with Ended when the press
// is released. A press that moves further than the allowable movement, or ends sooner, is no long
// press. The view's own touch handling goes on as usual. A right-click inside the view is a long
// press at once (Began, then Ended).
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ui/Geometry.h"
#include "platform/ui/PointerWatcher.h"

namespace platform::ui {

class View;

class LongPressGestureRecognizer {
  public:
    enum class State { Possible, Began, Ended, Cancelled };
    using Action = std::function<void(LongPressGestureRecognizer&)>;

    // Watches presses in `view`; the view is held weakly.
    LongPressGestureRecognizer(const std::shared_ptr<View>& view, Action action);
    ~LongPressGestureRecognizer();
    LongPressGestureRecognizer(const LongPressGestureRecognizer&) = delete;
    LongPressGestureRecognizer& operator=(const LongPressGestureRecognizer&) = delete;

    double minimumPressDuration() const { return minimumDuration_; }
    void setMinimumPressDuration(double seconds) { minimumDuration_ = seconds; }
    double allowableMovement() const { return allowableMovement_; }
    void setAllowableMovement(double points) { allowableMovement_ = points; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    State state() const { return state_; }
    // Where the press is, in `view`'s points (the window's when null).
    Point locationInView(const View* view) const;

  private:
    void pressed(Point windowPoint);
    void moved(Point windowPoint);
    void released();
    void contextPressed(Point windowPoint);
    void fire(uint64_t generation);

    std::weak_ptr<View> view_;
    Action action_;
    double minimumDuration_ = 0.5;
    double allowableMovement_ = 10;
    bool enabled_ = true;
    State state_ = State::Possible;
    bool tracking_ = false;
    Point start_;
    Point location_;
    uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<PointerWatcher> watcher_;
};

}  // namespace platform::ui

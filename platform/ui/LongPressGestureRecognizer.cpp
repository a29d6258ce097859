/*
 * Turns pointer phases into the Began and Ended calls of one action. A press schedules fire() on
 * the main queue with a number from generation_; a release, too much movement or a right-click
 * raises that number, so a pending call is not cancelled but finds itself out of date and does
 * nothing. The state returns to Possible only after the action has seen Ended.
 */
#include "platform/ui/LongPressGestureRecognizer.h"

#include <chrono>
#include <cmath>

#include "platform/dispatch/Queue.h"
#include "platform/ui/View.h"

namespace platform::ui {

LongPressGestureRecognizer::LongPressGestureRecognizer(const std::shared_ptr<View>& view,
                                                       Action action)
    : view_(view), action_(std::move(action)) {
    // Moved and Released depend on tracking_ rather than enabled_, so a press under way when the
    // recognizer is disabled still gets its Ended.
    watcher_ = std::make_unique<PointerWatcher>(view, [this](PointerWatcher::Phase phase, Point p) {
        switch (phase) {
            case PointerWatcher::Phase::Pressed:
                if (enabled_) pressed(p);
                break;
            case PointerWatcher::Phase::Moved:
                if (tracking_) moved(p);
                break;
            case PointerWatcher::Phase::Released:
                if (tracking_) released();
                break;
            case PointerWatcher::Phase::ContextPressed:
                if (enabled_) contextPressed(p);
                break;
        }
    });
}

LongPressGestureRecognizer::~LongPressGestureRecognizer() {
    *alive_ = false;
}

Point LongPressGestureRecognizer::locationInView(const View* view) const {
    if (view == nullptr) return location_;
    // A press at (120, 80) in a view whose window origin is (100, 50) gives (20, 30).
    Point origin = view->convertPoint({0, 0}, nullptr);
    return {location_.x - origin.x, location_.y - origin.y};
}

void LongPressGestureRecognizer::pressed(Point windowPoint) {
    tracking_ = true;
    state_ = State::Possible;
    start_ = location_ = windowPoint;
    uint64_t generation = ++generation_;
    std::weak_ptr<bool> alive = alive_;
    auto delay = std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double>(minimumDuration_));
    dispatch::Queue::main().after(delay, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) fire(generation);
    });
}

void LongPressGestureRecognizer::moved(Point windowPoint) {
    location_ = windowPoint;
    // Only a press still waiting is lost by moving: at the default 10 points a shift of (6, 8)
    // still counts, (8, 8) does not.
    if (state_ == State::Possible &&
        std::hypot(windowPoint.x - start_.x, windowPoint.y - start_.y) > allowableMovement_) {
        tracking_ = false;
        ++generation_;
    }
}

void LongPressGestureRecognizer::released() {
    tracking_ = false;
    ++generation_;
    if (state_ == State::Began) {
        state_ = State::Ended;
        if (action_) action_(*this);
    }
    state_ = State::Possible;
}

void LongPressGestureRecognizer::contextPressed(Point windowPoint) {
    // A right-click is a whole long press at once.
    tracking_ = false;
    ++generation_;
    start_ = location_ = windowPoint;
    state_ = State::Began;
    if (action_) action_(*this);
    state_ = State::Ended;
    if (action_) action_(*this);
    state_ = State::Possible;
}

void LongPressGestureRecognizer::fire(uint64_t generation) {
    if (!tracking_ || generation != generation_) return;
    state_ = State::Began;
    if (action_) action_(*this);
}

}  // namespace platform::ui

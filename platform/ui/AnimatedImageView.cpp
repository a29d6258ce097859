/*
 * Plays pictures in a loop through a chain of delayed main-queue steps, each scheduling the next.
 */
#include "platform/ui/AnimatedImageView.h"

#include <chrono>

#include "platform/dispatch/Queue.h"

namespace platform::ui {

AnimatedImageView::~AnimatedImageView() {
    *alive_ = false;
}

void AnimatedImageView::startAnimating() {
    if (animating_ || frames_.empty()) return;
    animating_ = true;
    frame_ = 0;
    setNeedsDisplay();
    tick(++generation_);
}

void AnimatedImageView::stopAnimating() {
    if (!animating_) return;
    animating_ = false;
    // A step already queued carries the old number and drops out when it fires.
    ++generation_;
    setNeedsDisplay();
}

void AnimatedImageView::tick(uint64_t generation) {
    // Four frames over 1 second give 0.25 seconds a step.
    auto step = std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double>(duration_ / double(frames_.size())));
    // The view may be gone when the step fires, so this flag is checked before any member is read.
    std::weak_ptr<bool> alive = alive_;
    dispatch::Queue::main().after(step, [this, alive, generation] {
        auto a = alive.lock();
        if (!a || !*a || generation != generation_ || frames_.empty()) return;
        frame_ = (frame_ + 1) % frames_.size();
        setNeedsDisplay();
        tick(generation);
    });
}

void AnimatedImageView::draw(QPainter& painter, const Rect& bounds) {
    if (animating_ && frame_ < frames_.size()) {
        drawImage(painter, frames_[frame_], bounds, contentMode());
        return;
    }
    ImageView::draw(painter, bounds);
}

}  // namespace platform::ui

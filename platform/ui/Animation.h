#pragma once
// Animated changes of views: the frames and alphas that `changes` sets move to their new values
// over `seconds` with Qt's property animations, then `completion` runs (finished true; false when
// a later animation of the same view took over). With the dispatch clock virtual (the tests) or
// no duration, the changes take effect at once and the completion runs before this returns.
#include <functional>

namespace platform::ui {

enum class AnimationCurve { EaseInOut, EaseIn, EaseOut, Linear };

void animate(double seconds, const std::function<void()>& changes,
             std::function<void(bool finished)> completion = {},
             AnimationCurve curve = AnimationCurve::EaseInOut);

// Animations still running (0 on the virtual clock).
int runningAnimations();

// Tests: while one lives, animations run over their duration on Qt's timer even on the virtual
// clock, so a test can watch a view move.
class ScopedRealTimeAnimations {
  public:
    ScopedRealTimeAnimations();
    ~ScopedRealTimeAnimations();
    // The longest run, on the animations' own clock, of those that ended at their end since it was
    // made or last asked: how long a view was moved over, whatever the machine's load.
    double takeLongestRunSeconds();
    ScopedRealTimeAnimations(const ScopedRealTimeAnimations&) = delete;
    ScopedRealTimeAnimations& operator=(const ScopedRealTimeAnimations&) = delete;
};

}  // namespace platform::ui

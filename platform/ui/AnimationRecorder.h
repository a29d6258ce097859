#pragma once
// While an animation's changes run, the views note the frames and alphas they had before.
#include <memory>
#include <vector>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class View;

struct AnimationRecorder {
    struct Change {
        std::weak_ptr<View> view;
        bool isFrame = true;
        Rect frame;
        double alpha = 1;
    };
    std::vector<Change> changes;

    void frameChanged(View& view, const Rect& before);
    void alphaChanged(View& view, double before);
    // The recorder of the changes running now, if any.
    static AnimationRecorder*& current();
};

}  // namespace platform::ui

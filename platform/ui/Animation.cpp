/*
 * Runs a block of view changes and turns them into moves over time. The changes are made for real
 * while a recorder notes the earlier values; each changed view is then put back and driven to its
 * new value by a Qt animation. A shared table keeps one animation per view and value, and a
 * counter shared by the animations of one call decides when its completion runs.
 */
#include "platform/ui/Animation.h"

#include <QEasingCurve>
#include <QRectF>
#include <QVariantAnimation>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/ui/AnimationRecorder.h"
#include "platform/ui/View.h"

namespace platform::ui {

namespace {

int gRunning = 0;
// A count rather than a flag, so scopes may nest.
int gRealTime = 0;
int gLongestRunMs = 0;  // for ScopedRealTimeAnimations

QEasingCurve easing(AnimationCurve curve) {
    switch (curve) {
        case AnimationCurve::EaseIn: return QEasingCurve::InQuad;
        case AnimationCurve::EaseOut: return QEasingCurve::OutQuad;
        case AnimationCurve::Linear: return QEasingCurve::Linear;
        case AnimationCurve::EaseInOut: break;
    }
    return QEasingCurve::InOutQuad;
}

QRectF toQt(const Rect& r) {
    return QRectF(r.x(), r.y(), r.width(), r.height());
}

// The animation of one view's frame or alpha; a newer one on the same view and value stops it.
struct Running {
    QVariantAnimation* animation = nullptr;
};
// The key is the view's address with 0 for its frame or 1 for its alpha, so the two can move
// independently. The address is only compared, not followed.
std::map<std::pair<const View*, int>, Running>& running() {
    static std::map<std::pair<const View*, int>, Running> r;
    return r;
}

}  // namespace

void animate(double seconds, const std::function<void()>& changes,
             std::function<void(bool finished)> completion, AnimationCurve curve) {
    const bool atOnce =
        seconds <= 0 ||
        (gRealTime == 0 && dynamic_cast<dispatch::VirtualClock*>(&dispatch::clock()) != nullptr);
    // A call made inside another animation's changes also lands here: its changes go to the outer
    // recorder and move with the outer duration and curve, while its own completion runs at once.
    if (atOnce || AnimationRecorder::current() != nullptr) {
        if (changes) changes();
        if (completion) completion(true);
        return;
    }
    AnimationRecorder recorder;
    AnimationRecorder::current() = &recorder;
    if (changes) changes();
    // Cleared before the views are put back below, or those writes would be recorded too.
    AnimationRecorder::current() = nullptr;

    // Every changed value goes back to where it was and moves to where `changes` put it.
    struct Shared {
        // Animations of this call not yet stopped; the one that brings it to 0 runs the
        // completion.
        int left = 0;
        bool finished = true;
        std::function<void(bool)> completion;
    };
    auto shared = std::make_shared<Shared>();
    shared->completion = std::move(completion);
    for (const auto& change : recorder.changes) {
        auto view = change.view.lock();
        if (!view) continue;
        auto* animation = new QVariantAnimation();
        animation->setDuration(static_cast<int>(seconds * 1000));
        animation->setEasingCurve(easing(curve));
        std::weak_ptr<View> weak = view;
        if (change.isFrame) {
            // The view now holds the new value and the record the old one; if they are equal there
            // is nothing to move.
            const Rect target = view->frame();
            if (target == change.frame) {
                delete animation;
                continue;
            }
            animation->setStartValue(toQt(change.frame));
            animation->setEndValue(toQt(target));
            QObject::connect(animation, &QVariantAnimation::valueChanged,
                             [weak](const QVariant& v) {
                                 const QRectF r = v.toRectF();
                                 if (auto live = weak.lock()) {
                                     live->setFrame(Rect(r.x(), r.y(), r.width(), r.height()));
                                 }
                             });
            // Back to the start, so the view does not jump to its target before the first step.
            view->setFrame(change.frame);
        } else {
            const double target = view->alpha();
            if (target == change.alpha) {
                delete animation;
                continue;
            }
            animation->setStartValue(change.alpha);
            animation->setEndValue(target);
            QObject::connect(animation, &QVariantAnimation::valueChanged,
                             [weak](const QVariant& v) {
                                 if (auto live = weak.lock()) live->setAlpha(v.toDouble());
                             });
            view->setAlpha(change.alpha);
        }
        const auto key = std::make_pair(view.get(), change.isFrame ? 0 : 1);
        if (auto old = running().find(key); old != running().end()) {
            // The newer animation takes over; the older one ends unfinished.
            old->second.animation->setProperty("hbTakenOver", true);
            // Stopping calls the older animation's handler right here, so the mark must be set
            // first. That handler removes its table entry and may run the older completion before
            // this call returns.
            old->second.animation->stop();
        }
        running()[key] = {animation};
        ++shared->left;
        ++gRunning;
        // Stopped at its end, or by a newer animation of the same value.
        QObject::connect(animation, &QAbstractAnimation::stateChanged,
                         [animation, key, shared](QAbstractAnimation::State now,
                                                  QAbstractAnimation::State) {
            if (now != QAbstractAnimation::Stopped) return;
            --gRunning;
            if (animation->property("hbTakenOver").toBool()) {
                shared->finished = false;
            } else {
                // Only animations that ran to their end count towards the longest run.
                gLongestRunMs = std::max(gLongestRunMs, animation->currentTime());
            }
            // Removes the entry only if it is still this animation's own.
            if (auto it = running().find(key); it != running().end() &&
                                               it->second.animation == animation) {
                running().erase(it);
            }
            // The animation is still sending this signal, so it cannot be deleted on the spot.
            animation->deleteLater();
            // If a call moves a frame and an alpha, left starts at 2; should the frame be taken
            // over, the completion still waits for the alpha and then gets false.
            if (--shared->left == 0 && shared->completion) shared->completion(shared->finished);
        });
        animation->start();
    }
    // When no value changed, no animation exists to run the completion, so it runs here.
    if (shared->left == 0 && shared->completion) shared->completion(true);
}

int runningAnimations() {
    return gRunning;
}

ScopedRealTimeAnimations::ScopedRealTimeAnimations() {
    ++gRealTime;
    gLongestRunMs = 0;
}

double ScopedRealTimeAnimations::takeLongestRunSeconds() {
    // Reading also resets the record: 50 ms comes back as 0.05, and asking again at once gives 0.
    return std::exchange(gLongestRunMs, 0) / 1000.0;
}

ScopedRealTimeAnimations::~ScopedRealTimeAnimations() {
    --gRealTime;
}

}  // namespace platform::ui

/*
 * Draws a recording overlay whose picture follows the voice level while a press lasts. Touch down
 * starts a loop on the main queue: each turn waits kMeterInterval, reads the level, shows the
 * matching picture and queues the next turn. Either touch up ends the loop, while dragging changes
 * only the hint. The loop is kept in check by metering_, generation_ and alive_, which a queued
 * turn tests before it touches the view.
 */
#include "agent/chat/DXRecordView.h"

#include <chrono>
#include <cstdio>

#include "agent/chat/ChatServices.h"
#include "platform/dispatch/Queue.h"

namespace ui = platform::ui;

namespace {
// The level's upper bounds of pictures 002 to 019, as decimals.
constexpr double kThresholds[] = {0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40, 0.45,
                                  0.50, 0.55, 0.60, 0.65, 0.70, 0.75, 0.80, 0.85, 0.90};
}  // namespace

DXRecordView::DXRecordView(const ui::Rect& frame) : View(frame) {
    const double w = frame.width(), h = frame.height();
    // The transparency sits on a separate backdrop, so the picture and the hint added after it
    // keep full opacity.
    auto background = std::make_shared<ui::View>(bounds());
    background->setBackgroundColor(ui::Color::gray());
    background->setCornerRadius(5);
    background->setClipsToBounds(true);
    background->setAlpha(0.6);
    addSubview(background);
    recordAnimationView_ = std::make_shared<ui::ImageView>(ui::Rect(10, 0, w - 20, h - 10));
    recordAnimationView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    addSubview(recordAnimationView_);
    // Must follow the creation of recordAnimationView_, which show() dereferences.
    show(imageNameForLevel(0));
    textLabel_ = std::make_shared<ui::Label>(ui::Rect(5, h - 30, w - 10, 25));
    textLabel_->setTextAlignment(ui::TextAlignment::Center);
    textLabel_->setFont(ui::Font::systemFont(13));
    textLabel_->setTextColor(ui::Color::white());
    textLabel_->setBackgroundColor(ui::Color::clear());
    textLabel_->setCornerRadius(5);
    textLabel_->setClipsToBounds(true);
    textLabel_->setText(kSlideUpHint);
    addSubview(textLabel_);
}

DXRecordView::~DXRecordView() {
    *alive_ = false;
}

// Upper bounds are inclusive: 0.05 gives 002, 0.12 passes two bounds and stops at 0.15 (k = 2),
// giving 004. A NaN fails the first test and gives 001.
std::string DXRecordView::imageNameForLevel(double level) {
    int n = 1;
    if (level > 0) {
        // Stays 20 when the level is above every bound, such as 0.95.
        n = 20;
        for (int k = 0; k < int(std::size(kThresholds)); ++k) {
            if (!(level > kThresholds[k])) {
                n = k + 2;
                break;
            }
        }
    }
    char name[32];
    std::snprintf(name, sizeof name, "VoiceSearchFeedback%03d", n);
    return name;
}

void DXRecordView::show(const std::string& name) {
    shownImage_ = name;
    recordAnimationView_->setImage(ui::Image::named(name));
}

void DXRecordView::setVoiceImage() {
    show(imageNameForLevel(0));
    show(imageNameForLevel(ChatMedia::shared()->peekRecorderVoiceMeter()));
}

void DXRecordView::recordButtonTouchDown() {
    // An earlier press may have ended outside the button and left the red release hint.
    textLabel_->setText(kSlideUpHint);
    textLabel_->setBackgroundColor(ui::Color::clear());
    // Retires any loop still queued, so that two never run side by side.
    stopTimer();
    metering_ = true;
    tick(generation_);
}

void DXRecordView::tick(uint64_t generation) {
    auto interval = std::chrono::duration_cast<platform::dispatch::Duration>(
        std::chrono::duration<double>(kMeterInterval));
    std::weak_ptr<bool> alive = alive_;
    platform::dispatch::Queue::main().after(interval, [this, alive, generation] {
        auto a = alive.lock();
        // The alive test comes first because `this` may be gone; reading a member before it would
        // touch freed memory.
        if (!a || !*a || !metering_ || generation != generation_) return;
        setVoiceImage();
        tick(generation);
    });
}

void DXRecordView::stopTimer() {
    metering_ = false;
    // A queued turn cannot be withdrawn, so it is outdated instead. Without this, a quick release
    // and new press would set metering_ again and revive the old turn.
    ++generation_;
}

void DXRecordView::recordButtonTouchUpInside() {
    stopTimer();
}

void DXRecordView::recordButtonTouchUpOutside() {
    stopTimer();
}

void DXRecordView::recordButtonDragOutside() {
    textLabel_->setText(kReleaseHint);
    textLabel_->setBackgroundColor(ui::Color::red());
}

void DXRecordView::recordButtonDragInside() {
    textLabel_->setText(kSlideUpHint);
    textLabel_->setBackgroundColor(ui::Color::clear());
}

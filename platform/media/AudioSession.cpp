/*
 * Keeps the process-wide audio settings in one object and passes interruptions on to registered
 * handlers. Setters and getters work on plain fields under mutex_ and touch no audio device. Where
 * callers' functions are invoked, the needed values are copied under the lock and the calls made
 * after its release, so a callback may use the session again without deadlock.
 */
#include "platform/media/AudioSession.h"

#include <vector>

namespace platform::media {

AudioSession& AudioSession::shared() {
    static AudioSession session;
    return session;
}

std::error_code AudioSession::setCategory(AudioCategory category) {
    std::lock_guard l(mutex_);
    // A configured error leaves the category as it was.
    if (categoryError_) return categoryError_;
    category_ = category;
    return {};
}

AudioCategory AudioSession::category() const {
    std::lock_guard l(mutex_);
    return category_;
}

std::error_code AudioSession::setActive(bool active) {
    std::lock_guard l(mutex_);
    active_ = active;
    return {};
}

bool AudioSession::isActive() const {
    std::lock_guard l(mutex_);
    return active_;
}

void AudioSession::overrideOutputRoute(AudioRoute route) {
    std::lock_guard l(mutex_);
    route_ = route;
}

AudioRoute AudioSession::outputRoute() const {
    std::lock_guard l(mutex_);
    return route_;
}

void AudioSession::requestRecordPermission(const std::function<void(bool)>& answer) {
    std::optional<bool> granted;
    {
        std::lock_guard l(mutex_);
        granted = recordPermission_;
    }
    // With no configured answer the callback is not called at all.
    if (granted && answer) answer(*granted);
}

uint64_t AudioSession::addInterruptionHandler(InterruptionHandler handler) {
    std::lock_guard l(mutex_);
    // Tokens count up from 1 and are not reused, so a holder can let 0 stand for no handler.
    const uint64_t token = nextToken_++;
    handlers_[token] = std::move(handler);
    return token;
}

void AudioSession::removeInterruptionHandler(uint64_t token) {
    std::lock_guard l(mutex_);
    handlers_.erase(token);
}

void AudioSession::beginInterruption() {
    interrupt(true);
}

void AudioSession::endInterruption() {
    interrupt(false);
}

void AudioSession::interrupt(bool began) {
    std::vector<InterruptionHandler> handlers;
    {
        std::lock_guard l(mutex_);
        // The map is ordered by token, so handlers run in the order they were added.
        for (const auto& [token, h] : handlers_) handlers.push_back(h);
    }
    for (const auto& h : handlers) h(began);
}

void AudioSession::setCategoryError(std::error_code error) {
    std::lock_guard l(mutex_);
    categoryError_ = error;
}

void AudioSession::setRecordPermissionAnswer(std::optional<bool> answer) {
    std::lock_guard l(mutex_);
    recordPermission_ = answer;
}

// Handlers and the token counter are kept, so tokens held by live recorders stay valid.
void AudioSession::resetForTesting() {
    std::lock_guard l(mutex_);
    category_ = AudioCategory::SoloAmbient;
    active_ = false;
    route_ = AudioRoute::Speaker;
    categoryError_ = {};
    recordPermission_ = true;
}

}  // namespace platform::media

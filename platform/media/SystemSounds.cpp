/*
 * Keeps decoded sounds and their completions by id and plays them through the audio back-end. A
 * play is recorded, its stream started, and its end leads to completed(), which runs the id's
 * callback. One mutex guards all the state and is released before the back-end or a callback is
 * called, so a callback may use this object again.
 */
#include "platform/media/SystemSounds.h"

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace platform::media {

SystemSounds& SystemSounds::shared() {
    static SystemSounds sounds;
    return sounds;
}

uint32_t SystemSounds::createSystemSound(const std::filesystem::path& file, std::string* why) {
    auto audio = decodeAudioFile(file, why);
    if (!audio) return 0;
    std::lock_guard l(mutex_);
    // Ids count up from 1, which leaves 0 free to mean failure.
    const uint32_t id = nextId_++;
    sounds_[id] = std::make_shared<const PcmAudio>(std::move(*audio));
    return id;
}

void SystemSounds::disposeSystemSound(uint32_t soundId) {
    std::lock_guard l(mutex_);
    sounds_.erase(soundId);
}

void SystemSounds::addCompletion(uint32_t soundId, Completion completion) {
    std::lock_guard l(mutex_);
    completions_[soundId] = std::move(completion);
}

void SystemSounds::removeCompletion(uint32_t soundId) {
    std::lock_guard l(mutex_);
    completions_.erase(soundId);
}

void SystemSounds::completed(uint32_t soundId) {
    Completion completion;
    {
        std::lock_guard l(mutex_);
        auto it = completions_.find(soundId);
        // Copied, not moved, so the callback stays registered for later plays and can remove
        // itself while running.
        if (it != completions_.end()) completion = it->second;
    }
    if (completion) completion(soundId);
}

void SystemSounds::play(uint32_t soundId) {
    auto log = foundation::logger("audio");
    if (soundId == kVibrate) {
        {
            std::lock_guard l(mutex_);
            played_.push_back(soundId);
        }
        log->info("audio: vibrate");
        dispatch::Queue::global().after(kVibrationLength, [soundId] {
            SystemSounds::shared().completed(soundId);
        });
        return;
    }
    std::shared_ptr<const PcmAudio> audio;
    {
        std::lock_guard l(mutex_);
        auto it = sounds_.find(soundId);
        if (it == sounds_.end()) return;
        // Sharing the samples lets the sound be disposed of while it is being started.
        audio = it->second;
        played_.push_back(soundId);
    }
    std::string why;
    auto stream = audioBackend()->startPlayback(
        audio, [soundId](bool) { SystemSounds::shared().completed(soundId); }, &why);
    if (!stream) {
        log->info("audio: system sound {} not played ({})", soundId, why);
        // A sound that fails to start still completes, here on the caller's thread before play()
        // returns, so nobody waits in vain.
        completed(soundId);
        return;
    }
    std::lock_guard l(mutex_);
    // Kept until the process ends or the list is reset: a stream dropped early would stop the
    // sound, and sounds are few and short.
    streams_.push_back(std::move(stream));
    // The seventeenth stream pushes out the oldest.
    if (streams_.size() > 16) streams_.erase(streams_.begin());
}

std::vector<uint32_t> SystemSounds::played() const {
    std::lock_guard l(mutex_);
    return played_;
}

bool SystemSounds::exists(uint32_t soundId) const {
    std::lock_guard l(mutex_);
    return sounds_.count(soundId) != 0;
}

void SystemSounds::resetForTesting() {
    // Streams are destroyed after the lock is released, since ending one may lead to completed(),
    // which takes the same mutex. nextId_ is not reset, so old ids never name new sounds.
    std::vector<std::unique_ptr<AudioStream>> streams;
    {
        std::lock_guard l(mutex_);
        streams = std::move(streams_);
        sounds_.clear();
        completions_.clear();
        played_.clear();
    }
}

}  // namespace platform::media

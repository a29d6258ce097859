#pragma once
// Short system sounds by id, with a completion once a sound has played. A sound plays through the
// audio back-end; the vibration (id 4095), which a desktop cannot do, is written to the log and
// takes a fixed time on the dispatch clock. Every play is also kept in a list for tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/media/Audio.h"

namespace platform::media {

class SystemSounds {
  public:
    static constexpr uint32_t kVibrate = 4095;
    static constexpr dispatch::Duration kVibrationLength = std::chrono::milliseconds(400);
    using Completion = std::function<void(uint32_t soundId)>;

    static SystemSounds& shared();

    // A new sound id for the file; 0, with the reason, when it cannot be read as sound.
    uint32_t createSystemSound(const std::filesystem::path& file, std::string* why);
    void disposeSystemSound(uint32_t soundId);
    // Runs once after each play of the id ends (on a back-end thread), until removed.
    void addCompletion(uint32_t soundId, Completion completion);
    void removeCompletion(uint32_t soundId);
    // Plays the sound; an unknown id plays nothing and completes nothing.
    void play(uint32_t soundId);

    // Every id played, in order.
    std::vector<uint32_t> played() const;
    bool exists(uint32_t soundId) const;
    void resetForTesting();

  private:
    SystemSounds() = default;
    void completed(uint32_t soundId);

    mutable std::mutex mutex_;
    uint32_t nextId_ = 1;
    std::map<uint32_t, std::shared_ptr<const PcmAudio>> sounds_;
    std::map<uint32_t, Completion> completions_;
    std::vector<uint32_t> played_;
    std::vector<std::unique_ptr<AudioStream>> streams_;
};

}  // namespace platform::media

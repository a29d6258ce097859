#pragma once
// The process's audio session: what the process means to do with sound (its category), whether it
// is active, the output route, the record permission, and interruptions.
//
// A desktop has no other application taking the audio away and no earpiece: the session keeps what
// it is told, grants the record permission at once, and interrupts only when beginInterruption()
// is called (tests and tools). Tests can make category changes fail.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace platform::media {

enum class AudioCategory { Ambient, SoloAmbient, Playback, Record, PlayAndRecord };
enum class AudioRoute { Receiver, Speaker };

class AudioSession {
  public:
    using InterruptionHandler = std::function<void(bool began)>;

    static AudioSession& shared();

    // Fails with the error set by setCategoryError(), else succeeds.
    std::error_code setCategory(AudioCategory category);
    AudioCategory category() const;
    std::error_code setActive(bool active);
    bool isActive() const;
    void overrideOutputRoute(AudioRoute route);
    AudioRoute outputRoute() const;

    // The desktop answers at once with the configured answer (granted unless a test said other).
    bool offersRecordPermission() const { return true; }
    void requestRecordPermission(const std::function<void(bool granted)>& answer);

    // Interruptions reach every handler on the calling thread. Answers a token for removal.
    uint64_t addInterruptionHandler(InterruptionHandler handler);
    void removeInterruptionHandler(uint64_t token);
    void beginInterruption();
    void endInterruption();

    // Tests: category changes fail with `error` until it is cleared (an empty code). The record
    // permission answer: granted, denied, or none (the answer comes later, that is never).
    void setCategoryError(std::error_code error);
    void setRecordPermissionAnswer(std::optional<bool> answer);
    // Back to the state of a new process.
    void resetForTesting();

  private:
    AudioSession() = default;
    void interrupt(bool began);

    mutable std::mutex mutex_;
    AudioCategory category_ = AudioCategory::SoloAmbient;
    bool active_ = false;
    AudioRoute route_ = AudioRoute::Speaker;
    std::error_code categoryError_;
    std::optional<bool> recordPermission_ = true;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, InterruptionHandler> handlers_;
};

}  // namespace platform::media

// Voice messages, the new-message sound and the vibration for the chat screens, over the device
// manager: the recording file's name, voices made of finished recordings, and the chat manager's
// delegates told of the outcome.
#include <cmath>
#include <cstdio>

#include "im/chat/TLChatManager.h"
#include "im/core/DirectoryUtils.h"
#include "im/media/TLDeviceManager.h"
#include "im/store/TLChatVoice.h"
#include "platform/dispatch/Clock.h"

namespace dispatch = platform::dispatch;

namespace {
constexpr const char* kAudioFileNameFormat = "%s_%lld";
constexpr const char* kAudioFileExtension = ".amr";
}  // namespace

// The device manager's events that concern the chat screens, passed on to the delegates.
class TLChatManager::DeviceListener : public TLDeviceManagerDelegate {
  public:
    // Each callback locks the weak pointer first, so an event that arrives after the chat manager
    // has gone is dropped without a word.
    explicit DeviceListener(std::weak_ptr<TLChatManager> manager) : manager_(std::move(manager)) {}
    void didPlaySystemSound(uint32_t soundId) override {
        if (auto m = manager_.lock())
            m->raise([soundId](TLChatManagerDelegate& d) { d.didPlaySystemSound(soundId); });
    }
    void didInterruptionRecordAudio() override {
        if (auto m = manager_.lock())
            m->raise([](TLChatManagerDelegate& d) { d.didInterruptionRecordAudio(); });
    }

  private:
    // Weak because the chat manager holds this listener in deviceListener_; a strong pointer back
    // would be a cycle that keeps both alive.
    std::weak_ptr<TLChatManager> manager_;
};

// Looked up afresh on each call: the environment's provider wins when one is set, otherwise the
// shared instance serves.
std::shared_ptr<TLDeviceManager> TLChatManager::deviceManager() const {
    return env_.deviceManager ? env_.deviceManager() : TLDeviceManager::sharedInstance();
}

// The manager must already be owned by a shared_ptr. Before that, as in a constructor,
// weak_from_this() is empty and the listener would drop every event.
void TLChatManager::registerDeviceNotifications() {
    auto listener = std::make_shared<DeviceListener>(weak_from_this());
    deviceManager()->addDelegate(listener, chatQueue_);
    // Taken only after addDelegate has returned, so the device manager's code does not run under
    // this lock, which guards just the pointer.
    std::lock_guard l(deviceListenerLock_);
    deviceListener_ = std::move(listener);
}

// Moves the listener out under the lock and removes it outside. The move leaves the field null, so
// a repeated call finds nothing to do, and the local pointer keeps the listener alive until
// removeDelegate returns.
void TLChatManager::unregisterDeviceNotifications() {
    std::shared_ptr<DeviceListener> listener;
    {
        std::lock_guard l(deviceListenerLock_);
        listener = std::move(deviceListener_);
    }
    if (listener) deviceManager()->removeDelegate(listener.get());
}

// Joins the buffer directory, a trimmed UUID, the wall time in milliseconds and the extension. A
// UUID text of "ab12" at 1700000000000 ms gives "ab12_1700000000000.amr" in that directory.
std::string TLChatManager::_generateAudioChatFilename() {
    const auto sinceEpoch = dispatch::clock().wallNow().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(sinceEpoch).count();
    // Rounds to the nearest millisecond: 1499.6 becomes floor(1500.1) = 1500, while 1499.4 becomes
    // floor(1499.9) = 1499.
    const auto rounded = static_cast<long long>(std::floor(ms + 0.5));
    char name[96];
    // Writes at most 95 characters and the terminator. The extension is appended to the finished
    // string later, so cutting a long name could not lose it.
    std::snprintf(name, sizeof name, kAudioFileNameFormat,
                  DirectoryUtils::generateTrimmedUUID().c_str(), rounded);
    const std::string dir = DirectoryUtils::chatBufferDir();
    // Asked for before the path is handed out, because startRecordingAudioWithError passes that
    // path straight to the recorder.
    DirectoryUtils::_createDir(dir);
    return (std::filesystem::path(dir) / (std::string(name) + kAudioFileExtension)).string();
}

// ---- sounds ----

void TLChatManager::playNewMessageSound() {
    deviceManager()->playNewMessageSound();
}

void TLChatManager::asyncPlayNewMessageSound() {
    deviceManager()->asyncPlayNewMessageSound();
}

void TLChatManager::asyncPlayNewMessageWithCompletion(SoundCompletion completion, QueueOpt queue) {
    deviceManager()->asyncPlayNewMessageWithCompletion(std::move(completion), std::move(queue));
}

void TLChatManager::playVibration() {
    deviceManager()->playVibration();
}

// Vibrates on a global queue, then tells the delegates from the same block, so the event follows
// the call to playVibration. Nothing happens if the manager is gone by the time the block runs.
void TLChatManager::asyncPlayVibration() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->playVibration();
        self->raise([](TLChatManagerDelegate& d) {
            d.didPlaySystemSound(TLDeviceManager::kVibrateSoundId);
        });
    });
}

void TLChatManager::asyncPlayVibrationWithCompletion(SoundCompletion completion, QueueOpt queue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, completion = std::move(completion), queue] {
        auto self = weak.lock();
        if (!self) return;
        self->playVibration();
        // This variant answers through the completion alone and raises no delegate event. Without
        // a queue the completion runs on the main one.
        if (completion)
            queue.value_or(dispatch::Queue::main()).async([completion] {
                completion(TLDeviceManager::kVibrateSoundId);
            });
    });
}

// ---- playback ----

bool TLChatManager::isPlayingAudioChat(const std::shared_ptr<TLChatVoice>& voice) {
    // A null voice counts as not playing, and the device manager is not asked.
    return voice && deviceManager()->isPlayingAudioPath(voice->localPath());
}

bool TLChatManager::isPlayingAudio() {
    return deviceManager()->isPlaying();
}

// A null voice does not return early: it goes on as an empty path, and the outcome is reported
// with that same null voice. The callback holds the voice, so delegates receive the very object
// the caller passed.
void TLChatManager::asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    deviceManager()->asynPlayingAudioWithPath(
        voice ? voice->localPath() : std::string(),
        [weak, voice](const TLErrorPtr& error) {
            if (auto self = weak.lock())
                self->raise([voice, error](TLChatManagerDelegate& d) { d.didPlayAudio(voice, error); });
        },
        dispatch::Queue::main());
}

// The completion goes directly to the device manager, so this overload raises no didPlayAudio
// itself.
void TLChatManager::asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice,
                                   ErrorCompletion completion, QueueOpt queue) {
    deviceManager()->asynPlayingAudioWithPath(voice ? voice->localPath() : std::string(),
                                              std::move(completion), std::move(queue));
}

// The result is true in every case and does not tell whether anything was playing.
bool TLChatManager::stopPlayingAudio() {
    deviceManager()->stopAudioPlaying();
    return true;
}

// ---- recording ----

bool TLChatManager::startRecordingAudioWithError(TLErrorPtr* error) {
    TLErrorPtr e = deviceManager()->startRecordingWithPreparePath(_generateAudioChatFilename());
    // The caller's error is written only on failure. After a success it keeps its earlier value,
    // so go by the returned bool.
    if (e) TLSetError(error, e);
    return e == nullptr;
}

namespace {

// Shared by both ways of stopping, so delegates and completions get the same voice for the same
// outcome.
std::shared_ptr<TLChatVoice> recordedVoice(const std::optional<std::string>& path,
                                           int64_t duration, const TLErrorPtr& error) {
    // A missing path yields a null voice even without an error, so receivers must test the voice
    // as well as the error.
    if (error || !path) return nullptr;
    auto voice = TLChatVoice::initWithFile(*path, TLChatManager::kRecordedVoiceName);
    voice->setDuration(duration);
    return voice;
}

}  // namespace

void TLChatManager::asyncStopRecordingAudio() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    deviceManager()->asynStopRecordingWithCompletion(
        [weak](const std::optional<std::string>& path, int64_t duration, const TLErrorPtr& error) {
            auto self = weak.lock();
            if (!self) return;
            auto voice = recordedVoice(path, duration, error);
            self->raise([voice, error](TLChatManagerDelegate& d) { d.didRecordAudio(voice, error); });
        },
        dispatch::Queue::main());
}

// The callback holds only the completion, not the chat manager, so the answer does not depend on
// this object still being alive.
void TLChatManager::asyncStopRecordingAudioWithCompletion(VoiceCompletion completion,
                                                          QueueOpt queue) {
    deviceManager()->asynStopRecordingWithCompletion(
        [completion = std::move(completion)](const std::optional<std::string>& path,
                                             int64_t duration, const TLErrorPtr& error) {
            if (completion) completion(recordedVoice(path, duration, error), error);
        },
        std::move(queue));
}

void TLChatManager::asyncCancelRecordingAudio() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    deviceManager()->asynCancelRecordingWithCompletion(
        [weak](const std::optional<std::string>& path, const TLErrorPtr& error) {
            auto self = weak.lock();
            if (!self) return;
            // Built even when an error came, with an empty path if none was given, so here the
            // error alone tells delegates whether cancelling worked.
            auto voice = TLChatVoice::initWithFile(path.value_or(""), kCancelledVoiceName);
            self->raise(
                [voice, error](TLChatManagerDelegate& d) { d.didCancelRecordAudio(voice, error); });
        },
        dispatch::Queue::main());
}

void TLChatManager::asyncCancelRecordingAudioWithCompletion(VoiceCompletion completion,
                                                            QueueOpt queue) {
    deviceManager()->asynCancelRecordingWithCompletion(
        [completion = std::move(completion)](const std::optional<std::string>& path,
                                             const TLErrorPtr& error) {
            if (!completion) return;
            // Differs from the delegate variant above: on error the completion gets a null voice.
            auto voice = error ? nullptr
                               : TLChatVoice::initWithFile(path.value_or(""), kCancelledVoiceName);
            completion(voice, error);
        },
        std::move(queue));
}

double TLChatManager::peekRecorderVoiceMeter() {
    return deviceManager()->peekRecorderVoiceMeter();
}

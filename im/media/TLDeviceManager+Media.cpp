// Voice recording and playback with AMR conversion, the new-message sound and the vibration.
#include <cmath>
#include <filesystem>

#include "im/media/TLDeviceManager.h"
#include "im/media/TLMediaErrors.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/media/AudioSession.h"
#include "platform/media/SystemSounds.h"

namespace dispatch = platform::dispatch;
namespace media = platform::media;
namespace fs = std::filesystem;
using namespace TLMediaErrors;

namespace {

constexpr const char* kResourceBundle = "Talvane";
constexpr const char* kResourceBundleType = "bundle";
constexpr const char* kNewMessageSound = "in.caf";

// Only the last extension is replaced, and the dot is supplied: voice/a.wav with amr becomes
// voice/a.amr. A name without an extension gains one.
std::string withExtension(const std::string& path, const char* extension) {
    return fs::path(path).replace_extension(extension).string();
}

// Removes just the last extension, so a.b.wav becomes a.b.
std::string withoutExtension(const std::string& path) {
    return fs::path(path).replace_extension().string();
}

// The error_code overload keeps a file system error from throwing; such an error reads as a
// missing file.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

}  // namespace

// Recorder and call centre are created together on first use, and call_once makes concurrent first
// callers wait until both are ready. The manager must already be owned by a shared_ptr, or the
// delegate set here would be an empty weak pointer.
std::shared_ptr<TLAudioRecorder> TLDeviceManager::audioRecorder() {
    std::call_once(recorderOnce_, [this] {
        audioRecorder_ = TLAudioRecorder::create();
        audioRecorder_->setDelegate(weak_from_this());
        // Incoming calls interrupt a recording from the first use of the recorder on.
        callCenter_ = std::make_unique<media::CallCenter>();
        // The manager owns the call centre, which keeps this handler. A strong pointer in the
        // handler would close a cycle and the manager would not be destroyed.
        std::weak_ptr<TLDeviceManager> weak = weak_from_this();
        // A call takes the audio session: the recorder hears the interruption and drops the
        // recording, and the delegates are told.
        callCenter_->setCallEventHandler([weak](media::CallState state) {
            if (state != media::CallState::Incoming) return;
            auto self = weak.lock();
            if (!self) return;
            media::AudioSession::shared().beginInterruption();
            self->raise([](TLDeviceManagerDelegate& d) { d.didInterruptionRecordAudio(); });
        });
    });
    return audioRecorder_;
}

media::CallCenter& TLDeviceManager::callCenter() {
    // Called for its side effect: callCenter_ is created inside audioRecorder(), so without this
    // line the dereference below could hit a null pointer.
    audioRecorder();
    return *callCenter_;
}

std::shared_ptr<TLAudioPlayer> TLDeviceManager::audioPlayer() {
    std::call_once(playerOnce_, [this] { audioPlayer_ = TLAudioPlayer::create(); });
    return audioPlayer_;
}

// The queue is serial, so queued sounds start in the order they were asked for.
// playNewMessageSoundForId relies on this to read back its own id.
dispatch::Queue TLDeviceManager::soundQueue() {
    std::call_once(soundQueueOnce_, [this] { soundQueue_ = dispatch::Queue::serial(kSoundQueueName); });
    return *soundQueue_;
}

dispatch::Queue TLDeviceManager::vibrateQueue() {
    std::call_once(vibrateQueueOnce_,
                   [this] { vibrateQueue_ = dispatch::Queue::serial(kVibrateQueueName); });
    return *vibrateQueue_;
}

void TLDeviceManager::audioRecorderBeginInterruption(TLAudioRecorder&) {
    raise([](TLDeviceManagerDelegate& d) { d.didInterruptionRecordAudio(); });
}

// An encoding error ends the recording only through the stop result.
void TLDeviceManager::audioRecorderEncodeErrorDidOccur(TLAudioRecorder&, const TLErrorPtr&) {}

// ---- recording ----

TLErrorPtr TLDeviceManager::startRecordingWithPreparePath(const std::string& path) {
    // Playback stops before the recorder starts, so that the two do not compete for the audio
    // session. The opposite case is handled in playingAudioWithPath, which refuses to play during
    // a recording.
    audioPlayer()->stopPlaying();
    return audioRecorder()->startRecordingWithPreparePath(path);
}

// Stops the recorder, which yields a WAV, then converts that to an AMR file beside it and returns
// the AMR path. A recorder failure passes on the recorder's own error, while a failed conversion
// reports kConversionFailed.
std::optional<std::string> TLDeviceManager::stopRecordingForDuration(int64_t* duration,
                                                                     TLErrorPtr* error) {
    TLErrorPtr stopError;
    auto wav = audioRecorder()->stopRecordingForDuration(duration, &stopError);
    if (!wav) {
        TLSetError(error, stopError);
        return std::nullopt;
    }
    // The shared stem matters: a.wav gives a.amr, and playback later looks for the WAV under that
    // same stem. The WAV is left in place here, so playing the message can skip the conversion
    // back.
    const std::string amr = withExtension(*wav, "amr");
    // A recording that did not become a voice file is a failure, not a message without sound.
    if (!convertWAVToAMR(*wav, amr)) {
        TLSetError(error, make(kBusyCode, kConversionFailed));
        return std::nullopt;
    }
    return amr;
}

// Stopping includes the file conversion, so it is moved off the calling thread. The duration
// starts at 0 so that the completion has a defined value when stopping fails.
void TLDeviceManager::asynStopRecordingWithCompletion(RecordCompletion completion,
                                                      CompletionQueue queue) {
    later(dispatch::Queue::global(), [completion = std::move(completion), queue](TLDeviceManager& m) {
        int64_t duration = 0;
        TLErrorPtr error;
        auto path = m.stopRecordingForDuration(&duration, &error);
        if (completion)
            complete(queue, [completion, path, duration, error] { completion(path, duration, error); });
    });
}

void TLDeviceManager::asynStopRecording() {
    later(dispatch::Queue::global(), [](TLDeviceManager& m) {
        int64_t duration = 0;
        TLErrorPtr error;
        auto path = m.stopRecordingForDuration(&duration, &error);
        m.raise([path, duration, error](TLDeviceManagerDelegate& d) {
            d.didRecordAudio(path, duration, error);
        });
    });
}

// The completion's error argument is always null here; what the cancel yields is the path returned
// by the recorder.
void TLDeviceManager::asynCancelRecordingWithCompletion(PathCompletion completion,
                                                        CompletionQueue queue) {
    later(dispatch::Queue::global(), [completion = std::move(completion), queue](TLDeviceManager& m) {
        int64_t duration = 0;
        auto path = m.audioRecorder()->cancelRecordingForDuration(&duration);
        if (completion) complete(queue, [completion, path] { completion(path, nullptr); });
    });
}

void TLDeviceManager::asynCancelRecording() {
    later(dispatch::Queue::global(), [](TLDeviceManager& m) {
        int64_t duration = 0;
        auto path = m.audioRecorder()->cancelRecordingForDuration(&duration);
        m.raise([path](TLDeviceManagerDelegate& d) { d.didCancelRecordAudio(path, nullptr); });
    });
}

void TLDeviceManager::cancelRecording() {
    audioRecorder()->cancelRecording();
}

// Converts decibels to linear amplitude, 10 to the power of dB / 20: 0 dB gives 1, -20 dB gives
// 0.1 and -40 dB gives 0.01.
double TLDeviceManager::voiceMeterFromPeakPower(double decibels) {
    return std::pow(10.0, 0.05 * decibels);
}

double TLDeviceManager::peekRecorderVoiceMeter() {
    auto recorder = audioRecorder()->recorder();
    if (!recorder || !recorder->isRecording()) return 0;
    // The meters are refreshed before the peak is read, or the value would date from an earlier
    // poll.
    recorder->updateMeters();
    return voiceMeterFromPeakPower(recorder->peakPowerForChannel(0));
}

// ---- playback ----

bool TLDeviceManager::isPlaying() const {
    // The cast is needed because audioPlayer() creates the player on first use and so is not
    // const. It is valid because create() makes the manager as a non-const object.
    return const_cast<TLDeviceManager*>(this)->audioPlayer()->isPlaying();
}

bool TLDeviceManager::isPlayingAudioPath(const std::string& path) const {
    // A path whose file is gone is reported as not playing, even if a file with the same stem is
    // being played.
    if (!fileExists(path)) return false;
    auto playing = const_cast<TLDeviceManager*>(this)->audioPlayer()->playingFilePath();
    // Both sides lose their extension: a voice message plays as the WAV file beside its AMR.
    return playing && withoutExtension(*playing) == withoutExtension(path);
}

TLErrorPtr TLDeviceManager::playingAudioWithPath(const std::string& path) {
    if (audioRecorder()->isRecording()) return make(kBusyCode, kRecording);
    auto player = audioPlayer();
    // The current playback is cancelled before the new path is checked, so a request for a missing
    // file still silences what was playing.
    if (player->isPlaying()) player->cancelCurrentPlaying();
    if (!fileExists(path)) return make(kNoPathCode, kNoFile);
    std::string toPlay;
    if (isAMRAudio(path)) {
        toPlay = withExtension(path, "wav");
        // A WAV that already exists under this name is reused, so a voice message is converted at
        // most once while that file remains.
        if (!fileExists(toPlay) && !convertAMRToWAV(path, toPlay))
            return make(kBusyCode, kConversionFailed);
    } else if (isMP3Audio(path)) {
        toPlay = withExtension(path, "mp3");
        // A path that already ends in .mp3 maps to itself and needs no copy. MP3 data under
        // another name is copied to a file with that extension, and a failed copy is left for the
        // player to report.
        if (!fileExists(toPlay)) {
            std::error_code ec;
            fs::copy_file(path, toPlay, ec);
        }
    }
    return player->playingWithPath(toPlay);
}

void TLDeviceManager::asynPlayingAudioWithPath(const std::string& path, ErrorCompletion completion,
                                               CompletionQueue queue) {
    later(dispatch::Queue::global(),
          [path, completion = std::move(completion), queue](TLDeviceManager& m) {
              TLErrorPtr error = m.playingAudioWithPath(path);
              if (completion) complete(queue, [completion, error] { completion(error); });
          });
}

void TLDeviceManager::asynPlayingAudioWithPath(const std::string& path) {
    later(dispatch::Queue::global(), [path](TLDeviceManager& m) {
        TLErrorPtr error = m.playingAudioWithPath(path);
        m.raise([path, error](TLDeviceManagerDelegate& d) { d.didPlayAudio(path, error); });
    });
}

bool TLDeviceManager::stopAudioPlaying() {
    audioPlayer()->stopPlaying();
    return false;
}

// ---- sounds ----

void TLDeviceManager::playNewMessageSound() {
    auto& sounds = media::SystemSounds::shared();
    auto bundle = platform::foundation::Bundle::main().resourcePath(kResourceBundle,
                                                                    kResourceBundleType);
    // This default is logged when there is no bundle, in which case createSystemSound does not run
    // and cannot supply a reason.
    std::string why = "no resource bundle";
    uint32_t id = 0;
    if (bundle) id = sounds.createSystemSound(*bundle / kNewMessageSound, &why);
    {
        std::lock_guard l(mutex_);
        // Stored even when it is 0, so that playNewMessageSoundForId reports the failure instead
        // of the id of an earlier sound.
        newMessageSoundId_ = id;
    }
    if (id == 0) {
        platform::foundation::logger("device")->warn("device: no new-message sound ({})", why);
        return;
    }
    // Each sound is disposed of once it has played.
    sounds.addCompletion(id, [](uint32_t played) {
        auto& s = media::SystemSounds::shared();
        s.removeCompletion(played);
        s.disposeSystemSound(played);
    });
    sounds.play(id);
}

void TLDeviceManager::playVibration() {
    auto& sounds = media::SystemSounds::shared();
    sounds.addCompletion(kVibrateSoundId, [](uint32_t id) {
        auto& s = media::SystemSounds::shared();
        s.removeCompletion(id);
        s.disposeSystemSound(id);
    });
    sounds.play(kVibrateSoundId);
}

uint32_t TLDeviceManager::playNewMessageSoundForId() {
    playNewMessageSound();
    // The lock is taken only after playNewMessageSound has returned, because that method locks
    // mutex_ itself. Between the two steps another caller could replace the id; the asynchronous
    // variants avoid this among themselves by running on the serial sound queue.
    std::lock_guard l(mutex_);
    return newMessageSoundId_;
}

// Delegates are told even when no sound could be created; the id they receive is then 0.
void TLDeviceManager::asyncPlayNewMessageSound() {
    later(soundQueue(), [](TLDeviceManager& m) {
        const uint32_t id = m.playNewMessageSoundForId();
        m.raise([id](TLDeviceManagerDelegate& d) { d.didPlaySystemSound(id); });
    });
}

void TLDeviceManager::asyncPlayNewMessageWithCompletion(SoundCompletion completion,
                                                        CompletionQueue queue) {
    later(soundQueue(), [completion = std::move(completion), queue](TLDeviceManager& m) {
        const uint32_t id = m.playNewMessageSoundForId();
        if (completion) complete(queue, [completion, id] { completion(id); });
    });
}

// Vibrations have their own serial queue, so they keep their order without waiting for queued
// message sounds.
void TLDeviceManager::asyncPlayVibration() {
    later(vibrateQueue(), [](TLDeviceManager& m) {
        m.playVibration();
        m.raise([](TLDeviceManagerDelegate& d) { d.didPlaySystemSound(kVibrateSoundId); });
    });
}

// Reports through the completion alone; delegates get no didPlaySystemSound from this variant.
void TLDeviceManager::asyncPlayVibrationWithCompletion(SoundCompletion completion,
                                                       CompletionQueue queue) {
    later(vibrateQueue(), [completion = std::move(completion), queue](TLDeviceManager& m) {
        m.playVibration();
        if (completion) complete(queue, [completion] { completion(kVibrateSoundId); });
    });
}

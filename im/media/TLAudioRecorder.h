#pragma once
// Records a voice message into a WAV file, as blocking calls with plain error results. Stopping
// and cancelling block their thread until the platform has finished the file (at most 1200
// seconds on the dispatch clock); call them from a background queue. One recording at a time.
//
// Rules: a new recording starts no sooner than `recordInterval` (1.0 s) after the last stop, and a
// recording shorter than `recordMinDuration` (0.5 s) is refused (the WAV file stays). Durations
// are whole seconds, rounded half up.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "im/core/TLError.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/media/AudioRecorder.h"

class TLAudioRecorder;

class TLAudioRecorderDelegate {
  public:
    virtual ~TLAudioRecorderDelegate() = default;
    virtual void audioRecorderBeginInterruption(TLAudioRecorder& recorder) = 0;
    virtual void audioRecorderEncodeErrorDidOccur(TLAudioRecorder& recorder,
                                                  const TLErrorPtr& error) = 0;
};

class TLAudioRecorder : public platform::media::AudioRecorderDelegate,
                        public std::enable_shared_from_this<TLAudioRecorder> {
  public:
    static constexpr platform::dispatch::Duration kPlatformWait = std::chrono::seconds(1200);

    static std::shared_ptr<TLAudioRecorder> create();

    // Records into `path` with its extension replaced by "wav"; null when recording started.
    TLErrorPtr startRecordingWithPreparePath(const std::string& path);
    // The WAV path, with the duration; null with the error otherwise.
    std::optional<std::string> stopRecordingForDuration(int64_t* duration, TLErrorPtr* error);
    // The WAV path of a recording that stopped well (any length), or null; never an error.
    std::optional<std::string> cancelRecordingForDuration(int64_t* duration);
    // Stops and deletes the current recording.
    void cancelRecording();
    // Abandons the current recorder without waiting; it stops on a background queue.
    void cancelCurrentRecording();

    bool isRecording() const;
    bool isCanRecording() const;
    bool isRecordStoping() const;
    std::shared_ptr<platform::media::AudioRecorder> recorder() const;
    std::optional<platform::dispatch::TimePoint> startDate() const;
    std::optional<platform::dispatch::TimePoint> endDate() const;

    double recordInterval() const;
    void setRecordInterval(double seconds);
    double recordMinDuration() const;
    void setRecordMinDuration(double seconds);
    // Built on first use: 8000 Hz, linear PCM, 16 bits, one channel.
    platform::media::AudioRecorderSettings recordSetting();
    void setRecordSetting(platform::media::AudioRecorderSettings settings);

    void setDelegate(std::weak_ptr<TLAudioRecorderDelegate> delegate);
    std::shared_ptr<TLAudioRecorderDelegate> delegate() const;
    // What the platform reported for the last stop: true when it recorded well.
    bool recordFinishFlag() const;

    // Platform callbacks.
    void audioRecorderDidFinishRecording(platform::media::AudioRecorder& recorder,
                                         bool successfully) override;
    void audioRecorderEncodeErrorDidOccur(platform::media::AudioRecorder& recorder,
                                          const std::string& error) override;
    void audioRecorderBeginInterruption(platform::media::AudioRecorder& recorder) override;

  private:
    TLAudioRecorder() = default;
    // Stops the current recorder and waits for the platform; answers it and whether it went well,
    // or nothing when no recorder records.
    std::optional<std::pair<std::shared_ptr<platform::media::AudioRecorder>, bool>> stopAndWait();

    mutable std::mutex mutex_;
    std::shared_ptr<platform::media::AudioRecorder> recorder_;
    bool recordFinishFlag_ = false;
    std::optional<platform::dispatch::TimePoint> startDate_;
    std::optional<platform::dispatch::TimePoint> endDate_;
    bool stopping_ = false;
    int abandoned_ = 0;  // abandoned recorders still stopping in the background
    std::shared_ptr<platform::dispatch::Semaphore> recordStopSem_;
    std::weak_ptr<TLAudioRecorderDelegate> delegate_;
    double recordInterval_ = 1.0;
    double recordMinDuration_ = 0.5;
    std::optional<platform::media::AudioRecorderSettings> recordSetting_;
};

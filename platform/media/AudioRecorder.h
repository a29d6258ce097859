#pragma once
// Records from the audio back-end's microphone into a 16-bit linear-PCM WAV file, with level
// meters. Its delegate hears, on the recorder's callback queue, when a stop has finished the file,
// when writing failed, and when an interruption (AudioSession) paused the recording.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/media/Audio.h"

namespace platform::media {

// The four-character code "lpcm".
inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;

struct AudioRecorderSettings {
    double sampleRate = 44100;
    uint32_t formatId = kAudioFormatLinearPCM;
    int bitDepth = 16;
    int channels = 2;
};

class AudioRecorder;

class AudioRecorderDelegate {
  public:
    virtual ~AudioRecorderDelegate() = default;
    virtual void audioRecorderDidFinishRecording(AudioRecorder&, bool /*successfully*/) {}
    virtual void audioRecorderEncodeErrorDidOccur(AudioRecorder&, const std::string& /*error*/) {}
    virtual void audioRecorderBeginInterruption(AudioRecorder&) {}
    virtual void audioRecorderEndInterruption(AudioRecorder&) {}
};

class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
  public:
    // Null, with the reason, when the settings are not 16-bit linear PCM of 1 or 2 channels at a
    // positive rate.
    static std::shared_ptr<AudioRecorder> create(const std::filesystem::path& file,
                                                 const AudioRecorderSettings& settings,
                                                 std::string* why);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Starts (or resumes after an interruption) capturing; false when the file or the back-end
    // cannot start.
    bool record();
    // Finishes the file; the delegate then hears audioRecorderDidFinishRecording. Nothing when not
    // recorded since the last stop.
    void stop();
    bool isRecording() const;
    // Removes the file; only while not recording.
    bool deleteRecording();

    void setMeteringEnabled(bool enabled);
    bool isMeteringEnabled() const;
    // Takes the levels of the samples captured since the last update.
    void updateMeters();
    // Decibels relative to full scale: 0 is the loudest, -160 silence.
    float peakPowerForChannel(int channel) const;
    float averagePowerForChannel(int channel) const;

    void setDelegate(std::weak_ptr<AudioRecorderDelegate> delegate);
    const std::filesystem::path& url() const { return file_; }
    const AudioRecorderSettings& settings() const { return settings_; }

    // The queue on which every recorder's delegate is called.
    static dispatch::Queue callbackQueue();

  private:
    AudioRecorder(std::filesystem::path file, AudioRecorderSettings settings);
    void take(const int16_t* samples, size_t count);
    void finish(bool notify);
    void interrupted(bool began);
    template <class F>
    void tellDelegate(F f);

    const std::filesystem::path file_;
    const AudioRecorderSettings settings_;
    mutable std::mutex mutex_;
    std::unique_ptr<AudioStream> capture_;
    std::FILE* out_ = nullptr;
    uint64_t dataBytes_ = 0;
    bool writeFailed_ = false;
    bool open_ = false;  // a file is being written (recording or paused)
    bool metering_ = false;
    int peak_ = 0;
    double sumSquares_ = 0;
    size_t meterCount_ = 0;
    float peakDb_ = -160;
    float averageDb_ = -160;
    uint64_t interruptionToken_ = 0;
    std::weak_ptr<AudioRecorderDelegate> delegate_;
};

}  // namespace platform::media

#pragma once
// The audio back-end without a device. Its microphone plays back a WAV file (then silence) at the
// pace of the dispatch clock; its speaker takes as long as the sound lasts on that clock and
// keeps a list of what it played. With the virtual clock, tests record and play in virtual time.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/Audio.h"

namespace platform::media {

class FileAudioBackend : public AudioBackend,
                         public std::enable_shared_from_this<FileAudioBackend> {
  public:
    // How often captured samples are handed over while a capture runs.
    static constexpr dispatch::Duration kCaptureTick = std::chrono::milliseconds(100);

    struct Played {
        std::shared_ptr<const PcmAudio> audio;
        bool completed = false;  // played to its end (false: stopped, or still playing)
    };

    static std::shared_ptr<FileAudioBackend> create();

    std::string name() const override { return "file"; }
    // The microphone's sound: this WAV file's samples (mixed down to one channel), taken as they
    // are whatever rate the capture asks for, then silence. None (the default): silence.
    bool setInputFile(const std::filesystem::path& wav);
    void setInputAudio(std::shared_ptr<const PcmAudio> audio);
    // The next capture or playback fails to start with `why` (once).
    void failNextStart(std::string why);

    std::unique_ptr<AudioStream> startCapture(int sampleRate, int channels, Samples samples,
                                              std::string* why) override;
    std::unique_ptr<AudioStream> startPlayback(std::shared_ptr<const PcmAudio> audio,
                                               Finished finished, std::string* why) override;

    std::vector<Played> played() const;

  private:
    FileAudioBackend() = default;
    class Capture;
    class Playback;
    bool takeFailure(std::string* why);

    mutable std::mutex mutex_;
    std::shared_ptr<const PcmAudio> input_;
    std::optional<std::string> failure_;
    struct PlaybackState;
    std::vector<std::shared_ptr<PlaybackState>> played_;
    dispatch::Queue queue_ = dispatch::Queue::serial("platform.audio.file");
};

}  // namespace platform::media

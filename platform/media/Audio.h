#pragma once
// Sound in memory, WAV files, and the audio back-end that records from a microphone and plays to
// a speaker.
//
// Two back-ends exist: PortAudio for a real device, and a file-backed one whose "microphone" is a
// WAV file and whose "speaker" only takes the time the sound lasts, both on the dispatch clock (so
// tests record and play in virtual time). The process picks PortAudio when a device opens and the
// file back-end otherwise, and logs which.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {

// Interleaved signed 16-bit samples.
struct PcmAudio {
    int sampleRate = 8000;
    int channels = 1;
    std::vector<int16_t> samples;

    size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
    double duration() const { return sampleRate > 0 ? double(frames()) / sampleRate : 0; }
};

// Reads a linear-PCM WAV file (8 or 16 bits, any rate and channel count). Nothing, with the reason,
// for anything else.
std::optional<PcmAudio> readWavFile(const std::filesystem::path& path, std::string* why = nullptr);
// Writes `audio` as a 16-bit linear-PCM WAV file with the usual 44-byte header.
bool writeWavFile(const std::filesystem::path& path, const PcmAudio& audio);
// Decodes any sound file the process can read: WAV directly, other formats (MP3, CAF, ...) with
// FFmpeg, into 16-bit samples at the file's own rate and channel count.
std::optional<PcmAudio> decodeAudioFile(const std::filesystem::path& path,
                                        std::string* why = nullptr);

// A running capture or playback; stop() ends it (no finish callback follows a stop).
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    virtual void stop() = 0;
};

class AudioBackend {
  public:
    // Receives captured samples (interleaved, `count` of them), on a back-end thread or inside
    // stop(). Never called after stop() has returned.
    using Samples = std::function<void(const int16_t* samples, size_t count)>;
    // The playback ended: true when every sample played, false when the device failed.
    using Finished = std::function<void(bool ok)>;

    virtual ~AudioBackend() = default;
    virtual std::string name() const = 0;
    // Null, with the reason, when no capture can start.
    virtual std::unique_ptr<AudioStream> startCapture(int sampleRate, int channels, Samples samples,
                                                      std::string* why) = 0;
    // Null, with the reason, when no playback can start. `finished` runs once, on a back-end
    // thread, unless the stream is stopped first.
    virtual std::unique_ptr<AudioStream> startPlayback(std::shared_ptr<const PcmAudio> audio,
                                                       Finished finished, std::string* why) = 0;
};

// The process's back-end: the one set with setAudioBackend, else PortAudio when its default
// device opens, else a FileAudioBackend.
std::shared_ptr<AudioBackend> audioBackend();
void setAudioBackend(std::shared_ptr<AudioBackend> backend);

// PortAudio on the default devices, or null (with the reason) when none opens.
std::shared_ptr<AudioBackend> makePortAudioBackend(std::string* why);

}  // namespace platform::media

/*
 * Writes captured samples to a WAV file, beginning with a header of data size zero that is
 * rewritten once the size is known. record() opens the file and starts a capture whose callback,
 * take(), appends samples and gathers levels; stop() ends the capture and completes the file in
 * finish(). An open_ file with a capture_ means recording, and one without means paused. mutex_
 * guards this state but is released before a capture's stop(), because take() locks it. Delegate
 * calls go through one serial queue.
 */
#include "platform/media/AudioRecorder.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/media/AudioSession.h"

namespace platform::media {

namespace {

constexpr float kSilenceDb = -160;

// Full scale, 32768, gives 0 dB and half of it, 16384, about -6.02 dB. Zero is answered first
// because its logarithm is minus infinity.
float decibels(double level) {
    if (level <= 0) return kSilenceDb;
    return std::max(kSilenceDb, static_cast<float>(20 * std::log10(level / 32768.0)));
}

// Writes at the current file position, so a rewrite must seek to the start first. For 40000 data
// bytes the RIFF size is 40036: the data plus the 36 header bytes that follow that field. At 44100
// Hz in stereo the byte rate is 176400 and a frame takes 4 bytes.
void writeHeader(std::FILE* f, const AudioRecorderSettings& s, uint64_t dataBytes) {
    const uint32_t rate = static_cast<uint32_t>(s.sampleRate);
    const uint16_t channels = static_cast<uint16_t>(s.channels);
    const uint32_t data = static_cast<uint32_t>(dataBytes);
    uint8_t h[44];
    auto put32 = [&](int at, uint32_t v) {
        // Lowest byte first on every host: 40000 is 0x9C40 and is stored as 40 9C 00 00.
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](int at, uint16_t v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    put32(4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * channels * 2);
    put16(32, static_cast<uint16_t>(channels * 2));
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, data);
    std::fwrite(h, 1, sizeof h, f);
}

}  // namespace

dispatch::Queue AudioRecorder::callbackQueue() {
    static const dispatch::Queue queue = dispatch::Queue::serial("platform.audio.recorder");
    return queue;
}

std::shared_ptr<AudioRecorder> AudioRecorder::create(const std::filesystem::path& file,
                                                     const AudioRecorderSettings& settings,
                                                     std::string* why) {
    // The negated comparison also rejects a NaN rate, and a rate below 1 would become 0 in the
    // integer casts.
    if (settings.formatId != kAudioFormatLinearPCM || settings.bitDepth != 16 ||
        settings.channels < 1 || settings.channels > 2 || !(settings.sampleRate >= 1)) {
        if (why) *why = "only 16-bit linear PCM of one or two channels is recorded";
        return nullptr;
    }
    if (file.empty()) {
        if (why) *why = "no file to record into";
        return nullptr;
    }
    return std::shared_ptr<AudioRecorder>(new AudioRecorder(file, settings));
}

AudioRecorder::AudioRecorder(std::filesystem::path file, AudioRecorderSettings settings)
    : file_(std::move(file)), settings_(settings) {}

AudioRecorder::~AudioRecorder() {
    // The weak pointers in the callbacks no longer lock at this point, so no new take() can reach
    // the file while it is being closed.
    std::unique_ptr<AudioStream> capture;
    {
        std::lock_guard l(mutex_);
        capture = std::move(capture_);
    }
    capture.reset();
    // Zero means that no handler was added; the session's tokens start at 1.
    if (interruptionToken_) AudioSession::shared().removeInterruptionHandler(interruptionToken_);
    if (out_) std::fclose(out_);
}

template <class F>
void AudioRecorder::tellDelegate(F f) {
    // The strong reference keeps the recorder alive until the queued call has run. The delegate is
    // looked up at that time and called without mutex_, so it may call record() or stop() itself.
    callbackQueue().async([self = shared_from_this(), f] {
        std::shared_ptr<AudioRecorderDelegate> d;
        {
            std::lock_guard l(self->mutex_);
            d = self->delegate_.lock();
        }
        if (d) f(*d, *self);
    });
}

bool AudioRecorder::record() {
    std::unique_lock l(mutex_);
    if (capture_) return true;
    // A paused recording skips this block and goes on in the same file with its byte count.
    // Otherwise "wb" empties whatever file is there.
    if (!open_) {
        out_ = std::fopen(file_.c_str(), "wb");
        if (!out_) return false;
        // Reserves the first 44 bytes, so that samples start right behind the header.
        writeHeader(out_, settings_, 0);
        dataBytes_ = 0;
        writeFailed_ = false;
        open_ = true;
    }
    std::string why;
    std::weak_ptr<AudioRecorder> weak = weak_from_this();
    capture_ = audioBackend()->startCapture(
        static_cast<int>(settings_.sampleRate), settings_.channels,
        [weak](const int16_t* s, size_t n) {
            if (auto self = weak.lock()) self->take(s, n);
        },
        &why);
    // After a failed start the file stays open: a later record() continues in it, and stop() still
    // completes it.
    if (!capture_) return false;
    // Registered once and kept across stops until the destructor, so interrupted() must cope with
    // a recorder that is idle.
    if (!interruptionToken_) {
        interruptionToken_ = AudioSession::shared().addInterruptionHandler([weak](bool began) {
            if (auto self = weak.lock()) self->interrupted(began);
        });
    }
    return true;
}

// Runs on a back-end thread or inside the capture's stop(), never with mutex_ held by this thread
// except from stop paths, which release it first.
void AudioRecorder::take(const int16_t* samples, size_t count) {
    bool failedNow = false;
    {
        std::lock_guard l(mutex_);
        // After a failed write further samples are dropped, so the error is reported once per file
        // and dataBytes_ counts only blocks written whole.
        if (!out_ || writeFailed_) return;
        std::vector<uint8_t> bytes(count * 2);
        for (size_t i = 0; i < count; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xff);
            bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xff);
            // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
            const int magnitude = std::abs(int(samples[i]));
            // The samples of both channels go into one peak and one sum, so a stereo recording
            // shows the same level for either channel.
            peak_ = std::max(peak_, magnitude);
            sumSquares_ += double(samples[i]) * samples[i];
        }
        meterCount_ += count;
        if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
            writeFailed_ = true;
            failedNow = true;
        } else {
            dataBytes_ += bytes.size();
        }
    }
    if (failedNow) {
        tellDelegate([](AudioRecorderDelegate& d, AudioRecorder& r) {
            d.audioRecorderEncodeErrorDidOccur(r, "the recording could not be written");
        });
    }
}

void AudioRecorder::stop() {
    finish(true);
}

// The order matters: the capture is stopped while out_ is still open, so its last samples are
// written and counted before the header is rewritten with dataBytes_. Without an open file nothing
// happens and the delegate is not told. deleteRecording() passes false to close the file silently.
void AudioRecorder::finish(bool notify) {
    std::unique_ptr<AudioStream> capture;
    {
        std::lock_guard l(mutex_);
        if (!open_) return;
        capture = std::move(capture_);
    }
    if (capture) capture->stop();  // hands over the last samples through take()
    capture.reset();
    bool ok;
    {
        std::lock_guard l(mutex_);
        std::fflush(out_);
        std::fseek(out_, 0, SEEK_SET);
        writeHeader(out_, settings_, dataBytes_);
        ok = !writeFailed_ && std::fflush(out_) == 0;
        // fclose stands left of && so that it runs even when ok is already false.
        ok = std::fclose(out_) == 0 && ok;
        out_ = nullptr;
        open_ = false;
    }
    if (notify) {
        tellDelegate([ok](AudioRecorderDelegate& d, AudioRecorder& r) {
            d.audioRecorderDidFinishRecording(r, ok);
        });
    }
}

// A beginning interruption drops the capture but leaves the file open, which is the paused state.
// The end is only announced; capturing resumes when someone calls record() again.
void AudioRecorder::interrupted(bool began) {
    if (began) {
        std::unique_ptr<AudioStream> capture;
        {
            std::lock_guard l(mutex_);
            capture = std::move(capture_);
        }
        if (!capture) return;  // not recording: nothing is paused
        capture->stop();
        tellDelegate([](AudioRecorderDelegate& d, AudioRecorder& r) {
            d.audioRecorderBeginInterruption(r);
        });
    } else {
        bool paused;
        {
            std::lock_guard l(mutex_);
            paused = open_ && !capture_;
        }
        if (paused) {
            tellDelegate([](AudioRecorderDelegate& d, AudioRecorder& r) {
                d.audioRecorderEndInterruption(r);
            });
        }
    }
}

bool AudioRecorder::isRecording() const {
    std::lock_guard l(mutex_);
    return capture_ != nullptr;
}

bool AudioRecorder::deleteRecording() {
    {
        // A paused recording passes this check, and finish() then closes its file before the
        // removal. The result is also false when there was no file to remove.
        std::lock_guard l(mutex_);
        if (capture_) return false;
    }
    finish(false);
    std::error_code ec;
    return std::filesystem::remove(file_, ec);
}

void AudioRecorder::setMeteringEnabled(bool enabled) {
    std::lock_guard l(mutex_);
    metering_ = enabled;
}

bool AudioRecorder::isMeteringEnabled() const {
    std::lock_guard l(mutex_);
    return metering_;
}

// Each call turns what was gathered since the previous one into readings, then starts a new
// window. Readings stay unchanged between calls.
void AudioRecorder::updateMeters() {
    std::lock_guard l(mutex_);
    if (!metering_) return;
    peakDb_ = decibels(peak_);
    // The average is the root mean square. One full-scale sample among 1600, the rest zero, gives
    // 32768 / 40 = 819.2, about -32 dB. With no samples the division is avoided and silence is
    // reported.
    averageDb_ = meterCount_ ? decibels(std::sqrt(sumSquares_ / double(meterCount_))) : kSilenceDb;
    peak_ = 0;
    sumSquares_ = 0;
    meterCount_ = 0;
}

float AudioRecorder::peakPowerForChannel(int channel) const {
    std::lock_guard l(mutex_);
    return metering_ && channel >= 0 && channel < settings_.channels ? peakDb_ : kSilenceDb;
}

float AudioRecorder::averagePowerForChannel(int channel) const {
    std::lock_guard l(mutex_);
    return metering_ && channel >= 0 && channel < settings_.channels ? averageDb_ : kSilenceDb;
}

void AudioRecorder::setDelegate(std::weak_ptr<AudioRecorderDelegate> delegate) {
    std::lock_guard l(mutex_);
    delegate_ = std::move(delegate);
}

}  // namespace platform::media

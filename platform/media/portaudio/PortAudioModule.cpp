// The audio back-end on a real device, through PortAudio's default input and output; loaded by
// platform/media (PortAudioBackend.cpp) the first time the process asks for its audio back-end.
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/media/Audio.h"
#include "platform/media/LibraryLog.h"

namespace platform::media {

namespace {

constexpr unsigned long kFramesPerBuffer = 256;

// Where the sound systems' lines go (see hb_portaudio_set_log); they call in on their own threads.
std::atomic<LibraryLog> logSink{nullptr};

void forward(int level, const std::string& line) {
    if (const LibraryLog sink = logSink.load()) sink(level, line.c_str());
}

// ALSA and JACK complain of every device they probe and cannot open, which on a machine without
// them is every start: what they say is detail, logged below the log's ordinary level.
void alsaError(const char* file, int line, const char* function, int err, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string out =
        std::string("ALSA: ") + file + ":" + std::to_string(line) + " (" + function + ") " + text;
    char reason[128];
    if (err) out += std::string(": ") + strerror_r(err < 0 ? -err : err, reason, sizeof reason);
    forward(kLibraryDebug, out);
}
void jackError(const char* text) {
    forward(kLibraryDebug, std::string("JACK: ") + text);
}
void jackInfo(const char* text) {
    forward(kLibraryTrace, std::string("JACK: ") + text);
}

// Sets ALSA's and JACK's error outputs when PortAudio brought them into the process: looked up
// among this module's own dependencies, so nothing new is loaded.
void routeLibraryOutput() {
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&routeLibraryOutput), &self) || !self.dli_fname) return;
    void* scope = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!scope) return;
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using JackHandler = void (*)(const char*);
    if (auto set =
            reinterpret_cast<int (*)(AlsaHandler)>(dlsym(scope, "snd_lib_error_set_handler")))
        set(&alsaError);
    if (auto set = reinterpret_cast<void (*)(JackHandler)>(dlsym(scope, "jack_set_error_function")))
        set(&jackError);
    if (auto set = reinterpret_cast<void (*)(JackHandler)>(dlsym(scope, "jack_set_info_function")))
        set(&jackInfo);
    dlclose(scope);
}

// PortAudio is set up once and kept for the process.
bool initialise(std::string* why) {
    static const PaError status = Pa_Initialize();
    if (status != paNoError && why) *why = Pa_GetErrorText(status);
    return status == paNoError;
}

// Opens and starts a stream on the default device of its direction; false with the reason.
bool openDefault(PaStream** stream, bool input, int channels, double rate,
                 PaStreamCallback* callback, PaStreamFinishedCallback* finished, void* user,
                 std::string* why) {
    PaStreamParameters p{};
    p.device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (p.device == paNoDevice) {
        if (why) *why = input ? "no input device" : "no output device";
        return false;
    }
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(p.device);
    p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    PaError e = Pa_OpenStream(stream, input ? &p : nullptr, input ? nullptr : &p, rate,
                              kFramesPerBuffer, paNoFlag, callback, user);
    if (e == paNoError && finished) e = Pa_SetStreamFinishedCallback(*stream, finished);
    if (e == paNoError) e = Pa_StartStream(*stream);
    if (e != paNoError) {
        if (*stream) Pa_CloseStream(*stream);
        *stream = nullptr;
        if (why) *why = Pa_GetErrorText(e);
        return false;
    }
    return true;
}

class PaStreamHandle : public AudioStream {
  public:
    ~PaStreamHandle() override { stop(); }
    void stop() override {
        std::lock_guard l(mutex_);
        if (!stream_) return;
        stopped_ = true;
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

  protected:
    std::mutex mutex_;
    PaStream* stream_ = nullptr;
    std::atomic<bool> stopped_{false};
};

class Capture : public PaStreamHandle {
  public:
    explicit Capture(AudioBackend::Samples sink, int channels)
        : sink_(std::move(sink)), channels_(channels) {}

    bool open(int rate, std::string* why) {
        return openDefault(&stream_, true, channels_, rate, &Capture::callback, nullptr, this, why);
    }

  private:
    static int callback(const void* input, void*, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<Capture*>(user);
        if (input && !self->stopped_)
            self->sink_(static_cast<const int16_t*>(input), frames * self->channels_);
        return paContinue;
    }

    AudioBackend::Samples sink_;
    int channels_;
};

class Playback : public PaStreamHandle {
  public:
    Playback(std::shared_ptr<const PcmAudio> audio, AudioBackend::Finished finished)
        : audio_(std::move(audio)), finished_(std::move(finished)) {}

    bool open(std::string* why) {
        return openDefault(&stream_, false, audio_->channels, audio_->sampleRate,
                           &Playback::callback, &Playback::done, this, why);
    }

  private:
    static int callback(const void*, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<Playback*>(user);
        auto* out = static_cast<int16_t*>(output);
        const size_t want = frames * self->audio_->channels;
        const size_t left = self->audio_->samples.size() - self->position_;
        const size_t n = std::min(want, left);
        std::copy_n(self->audio_->samples.data() + self->position_, n, out);
        std::fill(out + n, out + want, int16_t{0});
        self->position_ += n;
        return self->position_ >= self->audio_->samples.size() ? paComplete : paContinue;
    }
    static void done(void* user) {
        auto* self = static_cast<Playback*>(user);
        if (!self->stopped_ && self->finished_) self->finished_(true);
    }

    std::shared_ptr<const PcmAudio> audio_;
    AudioBackend::Finished finished_;
    size_t position_ = 0;
};

class PortAudioBackend : public AudioBackend {
  public:
    std::string name() const override { return "PortAudio"; }
    std::unique_ptr<AudioStream> startCapture(int sampleRate, int channels, Samples samples,
                                              std::string* why) override {
        auto capture = std::make_unique<Capture>(std::move(samples), channels);
        if (!capture->open(sampleRate, why)) return nullptr;
        return capture;
    }
    std::unique_ptr<AudioStream> startPlayback(std::shared_ptr<const PcmAudio> audio,
                                               Finished finished, std::string* why) override {
        if (!audio || audio->channels <= 0 || audio->sampleRate <= 0) {
            if (why) *why = "no sound to play";
            return nullptr;
        }
        auto playback = std::make_unique<Playback>(std::move(audio), std::move(finished));
        if (!playback->open(why)) return nullptr;
        return playback;
    }
};

// A back-end on the default devices, or null (with the reason) when none opens.
AudioBackend* makeBackend(std::string* why) {
    if (!initialise(why)) return nullptr;
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) {
        if (why) *why = "PortAudio finds no output device";
        return nullptr;
    }
    // The device counts only when a stream on it really opens.
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = 1;
    out.sampleFormat = paInt16;
    out.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
    PaStream* probe = nullptr;
    const PaError e =
        Pa_OpenStream(&probe, nullptr, &out, 8000, kFramesPerBuffer, paNoFlag, nullptr, nullptr);
    if (e != paNoError) {
        if (why) *why = std::string("PortAudio cannot open its device: ") + Pa_GetErrorText(e);
        return nullptr;
    }
    Pa_CloseStream(probe);
    if (why) *why = Pa_GetDeviceInfo(device)->name;
    return new PortAudioBackend();
}

}  // namespace
}  // namespace platform::media

// Sends what ALSA and JACK say to `sink` in place of standard error; called before any back-end.
extern "C" __attribute__((visibility("default"))) void hb_portaudio_set_log(
    platform::media::LibraryLog sink) {
    platform::media::logSink = sink;
    platform::media::routeLibraryOutput();
}

extern "C" __attribute__((visibility("default"))) platform::media::AudioBackend*
hb_portaudio_backend(std::string* why) {
    return platform::media::makeBackend(why);
}

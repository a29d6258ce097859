/*
 * Simulates a microphone and a speaker with delayed tasks timed by the dispatch clock. A capture
 * ticks repeatedly, works out how many frames are due since its start and hands over those not yet
 * delivered; a playback is one task set for the sound's length. Streams and tasks share a state
 * object, whose stopped flag turns a task that fires later into a no-op. The back-end's own mutex
 * guards the input, the pending failure and the playback list.
 */
#include "platform/media/FileAudioBackend.h"

#include <algorithm>

namespace platform::media {

namespace {

using dispatch::TimePoint;

// Whole frames due at `now` for a capture started at `start`.
size_t framesDue(TimePoint start, TimePoint now, int rate) {
    if (now <= start) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    constexpr int64_t kSecond = 1'000'000'000;
    // Whole seconds and the remainder are scaled separately, because nanoseconds times 48,000
    // would overflow 64 bits after about 53 hours. At 8000 Hz, 250 ms gives 0 + 250,000,000 * 8000
    // / 1,000,000,000 = 2000 frames.
    return static_cast<size_t>((ns / kSecond) * rate + (ns % kSecond) * rate / kSecond);
}

// The input's frame `i` as one sample (mixed down), or silence past its end.
int16_t monoSample(const PcmAudio* input, size_t i) {
    if (!input || input->channels <= 0 || i >= input->frames()) return 0;
    long sum = 0;
    // Samples are interleaved: frame 5 of a stereo sound is samples 10 and 11. The wider sum lets
    // 30000 and 30000 average to 30000 without overflow.
    for (int c = 0; c < input->channels; ++c) sum += input->samples[i * input->channels + c];
    return static_cast<int16_t>(sum / input->channels);
}

}  // namespace

// Shared by the stream, the delayed task and the back-end's list, so played() can still report a
// sound after its stream is gone.
struct FileAudioBackend::PlaybackState {
    std::mutex mutex;
    std::shared_ptr<const PcmAudio> audio;
    bool stopped = false;
    bool completed = false;
};

class FileAudioBackend::Capture : public AudioStream {
  public:
    struct State {
        std::mutex mutex;
        bool stopped = false;
        TimePoint start;
        size_t delivered = 0;
        int rate = 8000;
        int channels = 1;
        std::shared_ptr<const PcmAudio> input;
        Samples sink;

        // Hands over every frame due by now. Called with `mutex` held.
        void deliver() {
            // Counted from the start and not from the last tick, so a late tick catches up and
            // rounding does not build up. At 8000 Hz, calls at 100 ms and 250 ms deliver 800 and
            // then 1200 frames.
            const size_t due = framesDue(start, dispatch::clock().now(), rate);
            if (due <= delivered) return;
            std::vector<int16_t> block;
            block.reserve((due - delivered) * channels);
            for (size_t i = delivered; i < due; ++i) {
                const int16_t s = monoSample(input.get(), i);
                for (int c = 0; c < channels; ++c) block.push_back(s);
            }
            delivered = due;
            // The sink runs with the mutex held, so it must not stop its own stream: stop() takes
            // the same mutex.
            sink(block.data(), block.size());
        }
    };

    Capture(std::shared_ptr<State> state, dispatch::Queue queue)
        : state_(std::move(state)), queue_(std::move(queue)) {
        schedule(state_, queue_);
    }
    ~Capture() override { stop(); }

    void stop() override {
        std::lock_guard l(state_->mutex);
        if (state_->stopped) return;
        // Hands over what came due after the last tick, so a stop at 250 ms keeps the final 50 ms.
        // Once the flag is set under this mutex, the sink is not called again.
        state_->deliver();
        state_->stopped = true;
    }

  private:
    // Each tick queues the next. The weak reference keeps a waiting tick from holding the state of
    // a destroyed capture alive.
    static void schedule(const std::weak_ptr<State>& weak, dispatch::Queue queue) {
        queue.after(kCaptureTick, [weak, queue] {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard l(state->mutex);
                if (state->stopped) return;
                state->deliver();
            }
            schedule(state, queue);
        });
    }

    std::shared_ptr<State> state_;
    dispatch::Queue queue_;
};

class FileAudioBackend::Playback : public AudioStream {
  public:
    explicit Playback(std::shared_ptr<PlaybackState> state) : state_(std::move(state)) {}
    ~Playback() override { stop(); }
    void stop() override {
        std::lock_guard l(state_->mutex);
        // The delayed task still fires, but sees the flag and skips the finished callback.
        // Stopping after the end leaves completed true.
        state_->stopped = true;
    }

  private:
    std::shared_ptr<PlaybackState> state_;
};

std::shared_ptr<FileAudioBackend> FileAudioBackend::create() {
    return std::shared_ptr<FileAudioBackend>(new FileAudioBackend());
}

bool FileAudioBackend::setInputFile(const std::filesystem::path& wav) {
    auto audio = readWavFile(wav);
    // An unreadable file leaves the previous input in place.
    if (!audio) return false;
    setInputAudio(std::make_shared<const PcmAudio>(std::move(*audio)));
    return true;
}

void FileAudioBackend::setInputAudio(std::shared_ptr<const PcmAudio> audio) {
    std::lock_guard l(mutex_);
    input_ = std::move(audio);
}

void FileAudioBackend::failNextStart(std::string why) {
    std::lock_guard l(mutex_);
    failure_ = std::move(why);
}

bool FileAudioBackend::takeFailure(std::string* why) {
    std::lock_guard l(mutex_);
    if (!failure_) return false;
    if (why) *why = *failure_;
    failure_.reset();
    return true;
}

std::unique_ptr<AudioStream> FileAudioBackend::startCapture(int sampleRate, int channels,
                                                            Samples samples, std::string* why) {
    // Checked before the arguments, so a pending failure is used up even by a request with a bad
    // format.
    if (takeFailure(why)) return nullptr;
    if (sampleRate <= 0 || channels <= 0 || !samples) {
        if (why) *why = "unsupported capture format";
        return nullptr;
    }
    auto state = std::make_shared<Capture::State>();
    state->start = dispatch::clock().now();
    state->rate = sampleRate;
    state->channels = channels;
    state->sink = std::move(samples);
    {
        std::lock_guard l(mutex_);
        // Taken once at the start: a later setInputAudio affects only captures started after it.
        state->input = input_;
    }
    return std::make_unique<Capture>(std::move(state), queue_);
}

std::unique_ptr<AudioStream> FileAudioBackend::startPlayback(std::shared_ptr<const PcmAudio> audio,
                                                             Finished finished, std::string* why) {
    if (takeFailure(why)) return nullptr;
    if (!audio || audio->sampleRate <= 0 || audio->channels <= 0) {
        if (why) *why = "no sound to play";
        return nullptr;
    }
    auto state = std::make_shared<PlaybackState>();
    state->audio = audio;
    {
        std::lock_guard l(mutex_);
        played_.push_back(state);
    }
    const auto length = std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double>(audio->duration()));
    queue_.after(length, [state, finished = std::move(finished)] {
        {
            std::lock_guard l(state->mutex);
            if (state->stopped) return;
            state->completed = true;
        }
        // Called after completed is set and the mutex released, so the callback may call played()
        // or stop the stream.
        if (finished) finished(true);
    });
    return std::make_unique<Playback>(std::move(state));
}

std::vector<FileAudioBackend::Played> FileAudioBackend::played() const {
    std::lock_guard l(mutex_);
    std::vector<Played> out;
    for (const auto& p : played_) {
        // Lock order is the back-end's mutex, then the playback's; the other methods here do not
        // hold both.
        std::lock_guard pl(p->mutex);
        out.push_back({p->audio, p->completed});
    }
    return out;
}

}  // namespace platform::media

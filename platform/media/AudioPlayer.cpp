/*
 * Decodes a sound once and plays it from the start on each play(), keeping at most one stream.
 * Both play() and stop() raise playback_ under mutex_, and a stream's callback carries the number
 * it was started with, so finished() can tell a current finish from a superseded one. A finish
 * that counts clears playing_ and goes to the delegate through the serial callback queue.
 */
#include "platform/media/AudioPlayer.h"

namespace platform::media {

dispatch::Queue AudioPlayer::callbackQueue() {
    static const dispatch::Queue queue = dispatch::Queue::serial("platform.audio.player");
    return queue;
}

std::shared_ptr<AudioPlayer> AudioPlayer::create(const std::filesystem::path& file,
                                                 std::string* why) {
    auto audio = decodeAudioFile(file, why);
    if (!audio) return nullptr;
    return std::shared_ptr<AudioPlayer>(
        new AudioPlayer(file, std::make_shared<const PcmAudio>(std::move(*audio))));
}

AudioPlayer::AudioPlayer(std::filesystem::path file, std::shared_ptr<const PcmAudio> audio)
    : file_(std::move(file)), audio_(std::move(audio)) {}

AudioPlayer::~AudioPlayer() {
    // Declared outside the locked block, so the stream is destroyed after mutex_ is released.
    std::unique_ptr<AudioStream> stream;
    {
        std::lock_guard l(mutex_);
        stream = std::move(stream_);
    }
}

bool AudioPlayer::play() {
    std::unique_ptr<AudioStream> old;
    uint64_t playback;
    {
        std::lock_guard l(mutex_);
        old = std::move(stream_);
        playback = ++playback_;
        playing_ = true;  // before the start: a short sound may finish at once
    }
    if (old) old->stop();
    std::weak_ptr<AudioPlayer> weak = weak_from_this();
    std::string why;
    auto stream = audioBackend()->startPlayback(
        audio_,
        [weak, playback](bool ok) {
            // Holding the player weakly avoids a cycle, since the player owns the stream that runs
            // this callback.
            if (auto self = weak.lock()) self->finished(playback, ok);
        },
        &why);
    std::lock_guard l(mutex_);
    if (!stream) {
        // A newer play() has set playing_ for itself, so only the current playback may clear it.
        if (playback_ == playback) playing_ = false;
        return false;
    }
    if (playback_ != playback) {
        stream->stop();  // a stop or another play came in between
        return false;
    }
    stream_ = std::move(stream);
    return true;
}

void AudioPlayer::stop() {
    std::unique_ptr<AudioStream> stream;
    {
        std::lock_guard l(mutex_);
        stream = std::move(stream_);
        ++playback_;
        playing_ = false;
    }
    if (stream) stream->stop();
}

bool AudioPlayer::isPlaying() const {
    std::lock_guard l(mutex_);
    return playing_;
}

void AudioPlayer::finished(uint64_t playback, bool ok) {
    {
        std::lock_guard l(mutex_);
        // If playback_ is 3, a report from playback 2 ends here.
        if (playback != playback_ || !playing_) return;
        playing_ = false;
    }
    callbackQueue().async([self = shared_from_this(), ok] {
        std::shared_ptr<AudioPlayerDelegate> d;
        {
            std::lock_guard l(self->mutex_);
            // Looked up when the queue runs this, so a delegate replaced meanwhile is not called.
            d = self->delegate_.lock();
        }
        if (d) d->audioPlayerDidFinishPlaying(*self, ok);
    });
}

void AudioPlayer::setDelegate(std::weak_ptr<AudioPlayerDelegate> delegate) {
    std::lock_guard l(mutex_);
    delegate_ = std::move(delegate);
}

}  // namespace platform::media

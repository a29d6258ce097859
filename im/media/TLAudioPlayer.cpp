/*
 * Plays a sound file as one blocking call. playingWithPath publishes a Playback in current_,
 * starts the player and waits on the playback's semaphore. The platform's report, a stop or a
 * cancel ends it through end(), which sets the outcome and wakes that caller. mutex_ guards
 * current_ and the outcome flag and is not held during the wait, because the calls that end a
 * playback need it.
 */
#include "im/media/TLAudioPlayer.h"

#include "im/media/TLMediaErrors.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/AudioSession.h"

namespace media = platform::media;
using namespace TLMediaErrors;

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, or weak_from_this() would give the player an empty delegate.
std::shared_ptr<TLAudioPlayer> TLAudioPlayer::create() {
    return std::shared_ptr<TLAudioPlayer>(new TLAudioPlayer());
}

// Callers hold mutex_. The flag is set before the signal, so that the woken caller reads the final
// outcome.
void TLAudioPlayer::end(Playback& playback, bool finished) {
    playback.audioFinishFlag = finished;
    playback.audioStopSem.signal();
}

TLErrorPtr TLAudioPlayer::playingWithPath(const std::string& path) {
    cancelCurrentPlaying();
    if (path.empty()) return make(kNoPathCode, kNoPlayPath);
    auto player = media::AudioPlayer::create(path, nullptr);
    if (!player) return make(kInitFailedCode, kPlayerInitFailed);
    auto& session = media::AudioSession::shared();
    if (auto ec = session.setCategory(media::AudioCategory::Playback))
        return TLError::errorWithNSError(ec);
    (void)session.setActive(true);
    auto playback = std::make_shared<Playback>();
    playback->player = player;
    {
        std::lock_guard l(mutex_);
        // Published before play(), so that a stop from another thread can find the playback as
        // soon as it sounds.
        current_ = playback;
    }
    player->setDelegate(weak_from_this());
    player->prepareToPlay();
    TLErrorPtr error;
    // The player counts as playing from the start of play(): a stop that comes in before the
    // sound is under way makes play() fail, but it ended the playback as a stop, not a failure.
    if (player->play()) playback->audioStopSem.waitFor(kPlatformWait);
    {
        std::lock_guard l(mutex_);
        // The flag is still false after a refused play() or a time-out, and a decode error sets it
        // to false, so all three give the same error.
        if (!playback->audioFinishFlag) error = make(kFailedCode, kPlayFailed);
    }
    player->setDelegate({});
    {
        std::lock_guard l(mutex_);
        // A newer playback may have taken the slot meanwhile and must stay there.
        if (current_ == playback) current_.reset();
    }
    (void)session.setActive(false);
    return error;
}

TLErrorPtr TLAudioPlayer::stopPlaying() {
    std::shared_ptr<Playback> playback;
    {
        std::lock_guard l(mutex_);
        if (!current_ || !current_->player->isPlaying()) return nullptr;
        playback = current_;
        playback->player->stop();
        end(*playback, true);
    }
    (void)media::AudioSession::shared().setActive(false);
    return nullptr;
}

void TLAudioPlayer::cancelCurrentPlaying() {
    std::shared_ptr<Playback> playback;
    {
        std::lock_guard l(mutex_);
        if (!current_ || !current_->player->isPlaying()) return;
        // Emptying the slot makes a late report from this player match nothing in the delegate
        // methods.
        playback = std::move(current_);
        playback->player->setDelegate({});
        // The abandoned caller returns as after a stop, rather than waiting out its time-out.
        end(*playback, true);
    }
    auto player = playback->player;
    platform::dispatch::Queue::global().async([player] { player->stop(); });
    (void)media::AudioSession::shared().setActive(false);
}

bool TLAudioPlayer::isPlaying() const {
    std::lock_guard l(mutex_);
    return current_ && current_->player->isPlaying();
}

std::optional<std::string> TLAudioPlayer::playingFilePath() const {
    std::lock_guard l(mutex_);
    if (!current_ || !current_->player->isPlaying()) return std::nullopt;
    return current_->player->url().string();
}

// Unlike playingFilePath, this also hands out a player that is held but not playing.
std::shared_ptr<media::AudioPlayer> TLAudioPlayer::player() const {
    std::lock_guard l(mutex_);
    return current_ ? current_->player : nullptr;
}

void TLAudioPlayer::audioPlayerDidFinishPlaying(media::AudioPlayer& player, bool successfully) {
    std::lock_guard l(mutex_);
    // Comparing addresses drops a report from a player that has already been replaced.
    if (current_ && current_->player.get() == &player) end(*current_, successfully);
}

void TLAudioPlayer::audioPlayerDecodeErrorDidOccur(media::AudioPlayer& player,
                                                   const std::string&) {
    std::lock_guard l(mutex_);
    if (current_ && current_->player.get() == &player) end(*current_, false);
}

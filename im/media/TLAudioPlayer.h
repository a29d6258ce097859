#pragma once
// Plays a sound file to its end as one blocking call with a plain error result (at most 1200
// seconds on the dispatch clock); call it from a background queue. One playback at a time: a new
// one, a stop or a cancel ends the one before, whose caller then returns.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "im/core/TLError.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/media/AudioPlayer.h"

class TLAudioPlayer : public platform::media::AudioPlayerDelegate,
                      public std::enable_shared_from_this<TLAudioPlayer> {
  public:
    static constexpr platform::dispatch::Duration kPlatformWait = std::chrono::seconds(1200);

    static std::shared_ptr<TLAudioPlayer> create();

    // Null once the sound has played to its end or was stopped; the error otherwise.
    TLErrorPtr playingWithPath(const std::string& path);
    // Stops the current playback; its caller returns without error. Always null.
    TLErrorPtr stopPlaying();
    // Abandons the current playback (stopped on a background queue); its caller returns without
    // error.
    void cancelCurrentPlaying();

    bool isPlaying() const;
    std::optional<std::string> playingFilePath() const;
    std::shared_ptr<platform::media::AudioPlayer> player() const;

    void audioPlayerDidFinishPlaying(platform::media::AudioPlayer& player,
                                     bool successfully) override;
    void audioPlayerDecodeErrorDidOccur(platform::media::AudioPlayer& player,
                                        const std::string& error) override;

  private:
    TLAudioPlayer() = default;
    struct Playback {
        std::shared_ptr<platform::media::AudioPlayer> player;
        platform::dispatch::Semaphore audioStopSem{0};
        bool audioFinishFlag = false;
    };
    // Ends `playback` with the given outcome and wakes its caller.
    static void end(Playback& playback, bool finished);

    mutable std::mutex mutex_;
    std::shared_ptr<Playback> current_;
};

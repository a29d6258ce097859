#pragma once
// Plays one sound file through the audio back-end. The file is decoded when the player is made
// (WAV directly, other formats with FFmpeg); its delegate hears, on the player's callback queue,
// that playback reached the end. stop() ends playback without telling the delegate.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/media/Audio.h"

namespace platform::media {

class AudioPlayer;

class AudioPlayerDelegate {
  public:
    virtual ~AudioPlayerDelegate() = default;
    virtual void audioPlayerDidFinishPlaying(AudioPlayer&, bool /*successfully*/) {}
    virtual void audioPlayerDecodeErrorDidOccur(AudioPlayer&, const std::string& /*error*/) {}
};

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
  public:
    // Null, with the reason, when the file cannot be read as sound.
    static std::shared_ptr<AudioPlayer> create(const std::filesystem::path& file, std::string* why);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    bool prepareToPlay() { return true; }
    // Starts from the beginning; false when the back-end cannot play.
    bool play();
    void stop();
    bool isPlaying() const;
    double duration() const { return audio_->duration(); }
    const std::filesystem::path& url() const { return file_; }

    void setDelegate(std::weak_ptr<AudioPlayerDelegate> delegate);
    static dispatch::Queue callbackQueue();

  private:
    AudioPlayer(std::filesystem::path file, std::shared_ptr<const PcmAudio> audio);
    void finished(uint64_t playback, bool ok);

    const std::filesystem::path file_;
    const std::shared_ptr<const PcmAudio> audio_;
    mutable std::mutex mutex_;
    std::unique_ptr<AudioStream> stream_;
    uint64_t playback_ = 0;  // counts plays, so a late finish of an earlier one is ignored
    bool playing_ = false;
    std::weak_ptr<AudioPlayerDelegate> delegate_;
};

}  // namespace platform::media

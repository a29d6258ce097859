#pragma once
// What the chat screens use of the messaging client: the chat manager, and the voice and device
// operations of its media layer. Both are the process's own unless a test installs others.
#include <functional>
#include <memory>
#include <string>

#include "im/chat/TLChatManager.h"
#include "im/store/TLChatVoice.h"

class ChatServices {
  public:
    ChatServices() = delete;
    // The process's chat manager, or the one installed with setChatManager.
    static std::shared_ptr<TLChatManager> chatManager();
    static void setChatManager(std::shared_ptr<TLChatManager> manager);
};

// A device-layer failure: its message text and number, as the device layer reports them.
struct ChatMediaError {
    std::string domain;
    int code = 0;
};
using ChatMediaErrorPtr = std::shared_ptr<ChatMediaError>;

// Recording, playback and the devices that go with them. Every completion runs on the main queue.
class ChatMedia {
  public:
    using VoiceCompletion =
        std::function<void(const std::shared_ptr<TLChatVoice>&, const ChatMediaErrorPtr&)>;

    virtual ~ChatMedia() = default;
    static std::shared_ptr<ChatMedia> shared();
    // Installs the media layer (the application's, or a test's); null restores the default, which
    // records and plays nothing.
    static void setShared(std::shared_ptr<ChatMedia> media);

    // Starts recording; false (and the error) when it could not start.
    virtual bool startRecordingAudio(ChatMediaErrorPtr* error);
    virtual void asyncStopRecordingAudio(VoiceCompletion completion);
    virtual void asyncCancelRecordingAudio();
    // The recording level from 0 to 1; 0 when nothing records.
    virtual double peekRecorderVoiceMeter() { return 0; }
    // Plays the voice; the completion runs when playback ended for any reason.
    virtual void asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice,
                                VoiceCompletion completion);
    virtual void stopPlayingAudio() {}
    virtual void enableProximitySensor() {}
    virtual void disableProximitySensor() {}
    // 0 the earpiece, 1 the speaker.
    virtual void switchAudioOutputDevice(int /*device*/) {}
};

#pragma once
// What the chat screens use of the messaging client: the chat manager with its device manager,
// and the voice operations of the chat manager's media layer. Each is the process's own unless a
// test installs another.
#include <functional>
#include <memory>
#include <string>

#include "im/chat/TLChatManager.h"
#include "im/media/TLDeviceManager.h"
#include "im/store/TLChatVoice.h"

class ChatServices {
  public:
    ChatServices() = delete;
    // The process's chat manager, or the one installed with setChatManager.
    static std::shared_ptr<TLChatManager> chatManager();
    static void setChatManager(std::shared_ptr<TLChatManager> manager);
    // The device manager the chat manager records and plays through: the screens hear its
    // proximity and interruption events and switch its sensor and route.
    static std::shared_ptr<TLDeviceManager> deviceManager();
};

// A device-layer failure: its message text and number, as the device layer reports them.
struct ChatMediaError {
    std::string domain;
    int code = 0;
};
using ChatMediaErrorPtr = std::shared_ptr<ChatMediaError>;

// Recording, playback and the devices that go with them: by default the chat manager's media
// operations and the device manager's sensor and route. Every completion runs on the main queue.
class ChatMedia {
  public:
    using VoiceCompletion =
        std::function<void(const std::shared_ptr<TLChatVoice>&, const ChatMediaErrorPtr&)>;

    virtual ~ChatMedia() = default;
    static std::shared_ptr<ChatMedia> shared();
    // Installs another media layer (a test's); null restores the chat manager's.
    static void setShared(std::shared_ptr<ChatMedia> media);

    // Starts recording; false (and the error) when it could not start.
    virtual bool startRecordingAudio(ChatMediaErrorPtr* error);
    virtual void asyncStopRecordingAudio(VoiceCompletion completion);
    virtual void asyncCancelRecordingAudio();
    // The recording level from 0 to 1; 0 when nothing records.
    virtual double peekRecorderVoiceMeter();
    // Plays the voice; the completion runs when playback ended for any reason.
    virtual void asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice,
                                VoiceCompletion completion);
    virtual void stopPlayingAudio();
    virtual void enableProximitySensor();
    virtual void disableProximitySensor();
    // 0 the earpiece, 1 the speaker.
    virtual void switchAudioOutputDevice(int device);
};

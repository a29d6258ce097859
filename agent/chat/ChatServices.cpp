/*
 * Gives the chat screens one place to reach the chat manager and the media layer, and forwards the
 * media calls to them. Two process-wide slots hold the installed objects, and one mutex guards
 * both. The manager slot is empty by default and falls back to the shared manager, whereas the
 * media slot starts filled. The media calls look the manager up anew at every call, so a manager
 * installed later takes effect at once.
 */
#include "agent/chat/ChatServices.h"

#include <mutex>

#include "platform/dispatch/Queue.h"

namespace {

// Function-local statics are built on first use, so these slots work whatever order other static
// objects are initialized in.
std::mutex& lock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TLChatManager>& installedManager() {
    static std::shared_ptr<TLChatManager> manager;
    return manager;
}
std::shared_ptr<ChatMedia>& installedMedia() {
    static std::shared_ptr<ChatMedia> media = std::make_shared<ChatMedia>();
    return media;
}

// Null stays null, which lets callers test the pointer for success. The description lands in
// domain, the text the screens show as a hint.
ChatMediaErrorPtr mediaError(const TLErrorPtr& error) {
    if (!error) return nullptr;
    return std::make_shared<ChatMediaError>(
        ChatMediaError{error->description(), static_cast<int>(error->signedErrorCode())});
}

}  // namespace

std::shared_ptr<TLChatManager> ChatServices::chatManager() {
    std::lock_guard guard(lock());
    if (auto m = installedManager()) return m;
    return TLChatManager::sharedInstance();
}

void ChatServices::setChatManager(std::shared_ptr<TLChatManager> manager) {
    std::lock_guard guard(lock());
    installedManager() = std::move(manager);
}

std::shared_ptr<TLDeviceManager> ChatServices::deviceManager() {
    // Takes no lock itself: chatManager() locks the same mutex, which is not recursive, so holding
    // it here would deadlock.
    return chatManager()->deviceManager();
}

std::shared_ptr<ChatMedia> ChatMedia::shared() {
    std::lock_guard guard(lock());
    return installedMedia();
}

void ChatMedia::setShared(std::shared_ptr<ChatMedia> media) {
    std::lock_guard guard(lock());
    installedMedia() = media ? std::move(media) : std::make_shared<ChatMedia>();
}

bool ChatMedia::startRecordingAudio(ChatMediaErrorPtr* error) {
    TLErrorPtr e;
    bool started = ChatServices::chatManager()->startRecordingAudioWithError(&e);
    // Written after a successful start too, so an old error in the caller's variable is replaced
    // by null.
    if (error) *error = mediaError(e);
    return started;
}

void ChatMedia::asyncStopRecordingAudio(VoiceCompletion completion) {
    ChatServices::chatManager()->asyncStopRecordingAudioWithCompletion(
        [completion = std::move(completion)](const std::shared_ptr<TLChatVoice>& voice,
                                             const TLErrorPtr& error) {
            if (completion) completion(voice, mediaError(error));
        },
        platform::dispatch::Queue::main());
}

void ChatMedia::asyncCancelRecordingAudio() {
    ChatServices::chatManager()->asyncCancelRecordingAudioWithCompletion(nullptr, std::nullopt);
}

double ChatMedia::peekRecorderVoiceMeter() {
    return ChatServices::chatManager()->peekRecorderVoiceMeter();
}

void ChatMedia::asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice,
                               VoiceCompletion completion) {
    ChatServices::chatManager()->asyncPlayAudio(
        voice,
        [voice, completion = std::move(completion)](const TLErrorPtr& error) {
            if (completion) completion(voice, mediaError(error));
        },
        platform::dispatch::Queue::main());
}

void ChatMedia::stopPlayingAudio() {
    ChatServices::chatManager()->stopPlayingAudio();
}

void ChatMedia::enableProximitySensor() {
    ChatServices::deviceManager()->enableProximitySensor();
}

void ChatMedia::disableProximitySensor() {
    ChatServices::deviceManager()->disableProximitySensor();
}

void ChatMedia::switchAudioOutputDevice(int device) {
    ChatServices::deviceManager()->switchAudioOutputDevice(device);
}

#include "agent/chat/ChatServices.h"

#include <mutex>

#include "platform/dispatch/Queue.h"

namespace {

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

// Reported by the default media layer, which has no device.
constexpr const char* kNoDevice = "录音设备不可用";
constexpr int kNoDeviceCode = 1012;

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

std::shared_ptr<ChatMedia> ChatMedia::shared() {
    std::lock_guard guard(lock());
    return installedMedia();
}

void ChatMedia::setShared(std::shared_ptr<ChatMedia> media) {
    std::lock_guard guard(lock());
    installedMedia() = media ? std::move(media) : std::make_shared<ChatMedia>();
}

bool ChatMedia::startRecordingAudio(ChatMediaErrorPtr* error) {
    if (error) *error = std::make_shared<ChatMediaError>(ChatMediaError{kNoDevice, kNoDeviceCode});
    return false;
}

void ChatMedia::asyncStopRecordingAudio(VoiceCompletion completion) {
    if (!completion) return;
    platform::dispatch::Queue::main().async([completion] {
        completion(nullptr,
                   std::make_shared<ChatMediaError>(ChatMediaError{kNoDevice, kNoDeviceCode}));
    });
}

void ChatMedia::asyncCancelRecordingAudio() {}

void ChatMedia::asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice,
                               VoiceCompletion completion) {
    if (!completion) return;
    platform::dispatch::Queue::main().async([voice, completion] { completion(voice, nullptr); });
}

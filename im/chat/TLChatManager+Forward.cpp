// Forwarding: a copy of a message's bodies, with files of their own, sent to another chatter
// as a new message.
#include <fstream>

#include "im/chat/TLChatManager.h"
#include "im/store/TLChatCommand.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLCommandMessageBody.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"

namespace dispatch = platform::dispatch;
using Json = nlohmann::ordered_json;

namespace {

TLBytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TLBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The forwarded copy, addressed: with `ext` (null: none), to `to`.
std::shared_ptr<TLMessage> addressed(std::shared_ptr<TLMessage> copy, const Json& ext,
                                     const std::string& to, bool isGroup) {
    if (!copy) return copy;
    copy->setExt(ext);
    copy->setTo(to);
    copy->setIsGroup(isGroup);
    return copy;
}

}  // namespace

std::shared_ptr<TLMessage> TLChatManager::_preForwardMessage(
    const std::shared_ptr<TLMessage>& message) {
    auto copy = _duplicateMessageToBufferDir(message);
    if (!copy) return copy;
    copy->setFrom(accountName());
    copy->setDeliveryState(TLMessageDeliveryStateDelivering);
    copy->setTimestamp(dispatch::wallNowMilliseconds());
    copy->setIsRead(true);
    return copy;
}

std::shared_ptr<TLMessage> TLChatManager::_duplicateMessageToBufferDir(
    const std::shared_ptr<TLMessage>& message) {
    if (!message) return nullptr;
    TLMessageBodyList bodies;
    for (const auto& body : message->messageBodies()) {
        if (auto copy = _duplicateMessageBodyToBufferDir(body)) bodies.push_back(copy);
    }
    return TLMessage::initWithReceiver("", bodies);
}

std::shared_ptr<ITLMessageBody> TLChatManager::_duplicateMessageBodyToBufferDir(
    const std::shared_ptr<ITLMessageBody>& body) {
    if (!body) return body;
    switch (body->messageBodyType()) {
        case TLMessageBodyTypeText: {
            auto text = std::dynamic_pointer_cast<TLChatText>(body->chatObject());
            return TLTextMessageBody::initWithChatObject(
                TLChatText::initWithText(text ? text->text() : std::string()));
        }
        case TLMessageBodyTypeImage: {
            auto old = std::static_pointer_cast<TLImageMessageBody>(body);
            auto copyImage =
                [](const std::shared_ptr<TLChatImage>& image) -> std::shared_ptr<TLChatImage> {
                if (!image) return nullptr;
                return TLChatImage::initWithData(readFile(image->localPath()),
                                                 image->displayName());
            };
            return TLImageMessageBody::initWithImage(copyImage(old->image()),
                                                     copyImage(old->thumbnailImage()));
        }
        case TLMessageBodyTypeVideo: {
            auto old = std::dynamic_pointer_cast<TLChatVideo>(body->chatObject());
            if (!old) return body;
            auto video = TLChatVideo::initWithData(readFile(old->localPath()), old->displayName());
            video->setDuration(old->duration());
            return TLVideoMessageBody::initWithChatObject(video);
        }
        case TLMessageBodyTypeLocation: {
            auto old = std::dynamic_pointer_cast<TLChatLocation>(body->chatObject());
            if (!old) return body;
            return TLLocationMessageBody::initWithChatObject(TLChatLocation::initWithLatitude(
                old->latitude(), old->longitude(), old->address()));
        }
        case TLMessageBodyTypeVoice: {
            auto old = std::dynamic_pointer_cast<TLChatVoice>(body->chatObject());
            if (!old) return body;
            auto voice = TLChatVoice::initWithData(readFile(old->localPath()), old->displayName());
            voice->setDuration(old->duration());
            return TLVoiceMessageBody::initWithChatObject(voice);
        }
        case TLMessageBodyTypeFile: {
            auto old = std::dynamic_pointer_cast<TLChatFile>(body->chatObject());
            if (!old) return body;
            return TLFileMessageBody::initWithChatObject(
                TLChatFile::initWithData(readFile(old->localPath()), old->displayName()));
        }
        case TLMessageBodyTypeCommand: {
            auto old = std::dynamic_pointer_cast<TLChatCommand>(body->chatObject());
            auto command = TLChatCommand::create();
            if (old) command->setCmd(old->cmd());
            return TLCommandMessageBody::initWithChatObject(command);
        }
        default:
            return body;
    }
}

std::shared_ptr<TLMessage> TLChatManager::forwardMessage(const std::shared_ptr<TLMessage>& message,
                                                         const std::string& to, bool isGroup,
                                                         const Progress& progress,
                                                         TLErrorPtr* error) {
    return forwardMessage(message, Json(), to, isGroup, progress, error);
}

std::shared_ptr<TLMessage> TLChatManager::asyncForwardMessage(
    const std::shared_ptr<TLMessage>& message, const std::string& to, bool isGroup,
    const Progress& progress) {
    return asyncForwardMessage(message, Json(), to, isGroup, progress);
}

std::shared_ptr<TLMessage> TLChatManager::asyncForwardMessage(
    const std::shared_ptr<TLMessage>& message, const std::string& to, bool isGroup,
    const Progress& progress, Completion prepare, QueueOpt prepareQueue, Completion completion,
    QueueOpt completionQueue) {
    return asyncForwardMessage(message, Json(), to, isGroup, progress, std::move(prepare),
                               prepareQueue, std::move(completion), completionQueue);
}

std::shared_ptr<TLMessage> TLChatManager::forwardMessage(const std::shared_ptr<TLMessage>& message,
                                                         const Json& ext, const std::string& to,
                                                         bool isGroup, const Progress& progress,
                                                         TLErrorPtr* error) {
    // A message that cannot be copied sends nothing: none is answered.
    return sendMessage(addressed(_preForwardMessage(message), ext, to, isGroup), progress, error);
}

std::shared_ptr<TLMessage> TLChatManager::asyncForwardMessage(
    const std::shared_ptr<TLMessage>& message, const Json& ext, const std::string& to, bool isGroup,
    const Progress& progress) {
    return asyncSendMessage(addressed(_preForwardMessage(message), ext, to, isGroup), progress);
}

std::shared_ptr<TLMessage> TLChatManager::asyncForwardMessage(
    const std::shared_ptr<TLMessage>& message, const Json& ext, const std::string& to, bool isGroup,
    const Progress& progress, Completion prepare, QueueOpt prepareQueue, Completion completion,
    QueueOpt completionQueue) {
    auto copy = addressed(_preForwardMessage(message), ext, to, isGroup);
    if (!copy) return copy;
    TLMessagePool::addMessageToPool(copy);
    return asyncSendMessage(copy, progress, prepare, prepareQueue, completion, completionQueue);
}

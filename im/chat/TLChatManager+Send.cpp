// Sending, resending and forwarding, and the server's acknowledgements.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "im/chat/TLChatManager.h"
#include "platform/foundation/Ascii.h"
#include "im/core/DirectoryUtils.h"
#include "im/core/TLErrorCodes.h"
#include "im/store/TLChatCommand.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLCommandMessageBody.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/foundation/Log.h"

namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

TLBytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TLBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Moves one chat file into `dir`. On a failed move the file and the path stay as they were.
TLErrorPtr adjustChatFile(const std::shared_ptr<ITLChatFile>& file, const std::string& dir) {
    if (!file) return nullptr;
    auto localPath = file->localPath();
    if (localPath.empty() || localPath.find(dir) != std::string::npos) return nullptr;
    std::error_code ec;
    if (!fs::exists(localPath, ec)) return nullptr;
    fs::path destination = fs::path(dir) / fs::path(localPath).filename();
    fs::remove(destination, ec);
    fs::rename(localPath, destination, ec);
    if (ec) {
        // Across file systems a rename fails; copy and remove instead.
        std::error_code copyError;
        fs::copy_file(localPath, destination, fs::copy_options::overwrite_existing, copyError);
        if (copyError) return TLError::errorWithNSError(copyError);
        fs::remove(localPath, copyError);
    }
    file->setLocalPath(destination.string());
    return nullptr;
}

}  // namespace

// ---- preparing ----

std::shared_ptr<TLMessage> TLChatManager::_preSendMessage(
    const std::shared_ptr<TLMessage>& message) {
    if (!message) return message;
    message->setFrom(accountName());
    message->setDeliveryState(TLMessageDeliveryStateDelivering);
    message->setTimestamp(dispatch::wallNowMilliseconds());
    message->setIsRead(true);
    bool made = false;
    auto conversation = listedOrNewConversation(message->to(), message->isGroup(), &made);
    if (message->isGroup()) message->setGroupSenderName(platform::foundation::asciiLower(accountName()));
    if (auto error = _adjustMessageDirectoryForSendMessage(message)) {
        platform::foundation::logger("chat")->warn("a file of message {} stays in place: {}",
                                                   message->messageId(), error->description());
    }
    conversation->internal()->addMessage(message);
    if (made) raiseConversationListUpdate();
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::_preResendMessage(
    const std::shared_ptr<TLMessage>& message) {
    if (!message) return message;
    message->setFrom(accountName());
    message->setDeliveryState(TLMessageDeliveryStateDelivering);
    message->setIsRead(true);
    if (auto error = _adjustMessageDirectoryForSendMessage(message)) {
        platform::foundation::logger("chat")->warn("a file of message {} stays in place: {}",
                                                   message->messageId(), error->description());
    }
    return message;
}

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

TLErrorPtr TLChatManager::_adjustMessageDirectoryForSendMessage(
    const std::shared_ptr<TLMessage>& message) {
    TLErrorPtr first;
    auto keep = [&first](TLErrorPtr e) {
        if (e && !first) first = std::move(e);
    };
    const auto& chatter = message->to();
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage: {
                auto image = std::static_pointer_cast<TLImageMessageBody>(body);
                auto dir = DirectoryUtils::chatImageDirForChatter(chatter);
                keep(adjustChatFile(image->image(), dir));
                keep(adjustChatFile(image->thumbnailImage(), dir));
                break;
            }
            case TLMessageBodyTypeVideo:
                keep(adjustChatFile(std::dynamic_pointer_cast<ITLChatFile>(body->chatObject()),
                                    DirectoryUtils::chatVideoDirForChatter(chatter)));
                break;
            case TLMessageBodyTypeVoice:
                keep(adjustChatFile(std::dynamic_pointer_cast<ITLChatFile>(body->chatObject()),
                                    DirectoryUtils::chatAudioDirForChatter(chatter)));
                break;
            case TLMessageBodyTypeFile:
                keep(adjustChatFile(std::dynamic_pointer_cast<ITLChatFile>(body->chatObject()),
                                    DirectoryUtils::chatFileDirForChatter(chatter)));
                break;
            default:
                break;
        }
    }
    return first;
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

// ---- the send ----

bool TLChatManager::_sendMessage(const std::shared_ptr<TLMessage>& message,
                                 const Progress& progress, TLErrorPtr* error) {
    TLMessagePool::addMessageToPool(message);
    auto account = accountName();
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage:
                std::static_pointer_cast<TLImageMessageBody>(body)->setThumbnailDownloadStatus(
                    TLAttachmentDownloadStatusSucceeded);
                [[fallthrough]];
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                std::static_pointer_cast<ITLFileMessageBody>(body)->setAttachmentDownloadStatus(
                    TLAttachmentDownloadStatusSucceeded);
                break;
            case TLMessageBodyTypeVideo: {
                auto video = std::static_pointer_cast<TLVideoMessageBody>(body);
                video->setAttachmentDownloadStatus(TLAttachmentDownloadStatusSucceeded);
                video->setThumbnailDownloadStatus(TLAttachmentDownloadStatusSucceeded);
                break;
            }
            default:
                break;
        }
    }

    TLErrorPtr failure;
    do {
        bool pending = settings_->isAutoLoginEnabled() && !isLoggedIn();
        bool connected = env_.session->isConnected();
        if (connected ? pending : (isLoggedIn() || pending)) {
            sendBuffer_->addMessageToBuffer(message, kConnectionWaitSeconds);
        }
        if (!env_.session->isConnected()) {
            failure = TLErrors::sendNetworkFailure();
            break;
        }
        if (env_.uploadMessage && !env_.uploadMessage(message, progress, &failure)) {
            if (!failure) failure = TLErrors::sendTimeout();
            break;
        }
        auto chat = serializer_->serializeChat(message);
        message->setDeliveryState(TLMessageDeliveryStateDelivering);
        auto messageId = chat ? chat->chatId() : message->messageId();
        // Registered before the stanza goes out, so an early acknowledgement finds its waker.
        auto waker = std::make_shared<dispatch::Semaphore>(0);
        {
            std::lock_guard lock(chatSemaphoreLock_);
            chatSemaphoreDictionary_[messageId] = waker;
        }
        if (!env_.session->isConnected() && isLoggedIn()) {
            sendBuffer_->addMessageToBuffer(message, kConnectionWaitSeconds);
        }
        bool sent = chat && env_.session->sendMessage(chat);
        bool acknowledged = sent && waker->waitFor(std::chrono::seconds(kAckTimeoutSeconds));
        {
            std::lock_guard lock(chatSemaphoreLock_);
            auto it = chatSemaphoreDictionary_.find(messageId);
            if (it != chatSemaphoreDictionary_.end() && it->second == waker) {
                chatSemaphoreDictionary_.erase(it);
            }
        }
        if (!acknowledged) {
            failure = TLErrors::sendTimeout();
            break;
        }
        message->setDeliveryState(TLMessageDeliveryStateDelivered);
    } while (false);
    if (failure) {
        message->setDeliveryState(TLMessageDeliveryStateFailed);
        TLSetError(error, failure);
    }
    return TLDBManager::sharedInstance()->saveMessage(message, account);
}

void TLChatManager::handleMessageSendSuccess(const XMPPReceiptResp& receipt) {
    std::shared_ptr<dispatch::Semaphore> waker;
    {
        std::lock_guard lock(chatSemaphoreLock_);
        auto it = chatSemaphoreDictionary_.find(receipt.chatId());
        if (it == chatSemaphoreDictionary_.end()) return;
        waker = it->second;
        chatSemaphoreDictionary_.erase(it);
    }
    waker->signal();
}

size_t TLChatManager::pendingAcknowledgements() const {
    std::lock_guard lock(chatSemaphoreLock_);
    return chatSemaphoreDictionary_.size();
}

// ---- the three forms ----

void TLChatManager::runAsyncSend(const std::shared_ptr<TLMessage>& message,
                                 const Progress& progress, bool delegateCallbacks,
                                 Completion completion, QueueOpt completionQueue) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    sendMessageQueue_.async([weak, message, progress, delegateCallbacks, completion,
                             completionQueue] {
        auto m = weak.lock();
        if (!m) return;
        TLErrorPtr error;
        m->_sendMessage(message, progress, &error);
        if (delegateCallbacks) {
            m->raise(
                [message, error](TLChatManagerDelegate& d) { d.didSendMessage(message, error); });
        }
        if (completion) {
            completionQueue.value_or(dispatch::Queue::main()).async([completion, message, error] {
                completion(message, error);
            });
        }
    });
}

std::shared_ptr<TLMessage> TLChatManager::sendMessage(const std::shared_ptr<TLMessage>& message,
                                                      const Progress& progress, TLErrorPtr* error) {
    if (!message) return message;
    _preSendMessage(message);
    _sendMessage(message, progress, error);
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncSendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress) {
    if (!message) return message;
    _preSendMessage(message);
    raise([message](TLChatManagerDelegate& d) { d.willSendMessage(message, nullptr); });
    runAsyncSend(message, progress, true, nullptr, std::nullopt);
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncSendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress, Completion prepare,
    QueueOpt prepareQueue, Completion completion, QueueOpt completionQueue) {
    if (!message) return message;
    _preSendMessage(message);
    if (prepare) {
        std::weak_ptr<TLChatManager> weak = weak_from_this();
        prepareQueue.value_or(dispatch::Queue::main())
            .async([weak, message, progress, prepare, completion, completionQueue] {
                prepare(message, nullptr);
                if (auto m = weak.lock()) {
                    m->runAsyncSend(message, progress, false, completion, completionQueue);
                }
            });
    } else {
        runAsyncSend(message, progress, false, completion, completionQueue);
    }
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::resendMessage(const std::shared_ptr<TLMessage>& message,
                                                        const Progress& progress,
                                                        TLErrorPtr* error) {
    if (!message) return message;
    _preResendMessage(message);
    _sendMessage(message, progress, error);
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncResendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress) {
    if (!message) return message;
    _preResendMessage(message);
    raise([message](TLChatManagerDelegate& d) { d.willSendMessage(message, nullptr); });
    runAsyncSend(message, progress, true, nullptr, std::nullopt);
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncResendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress, Completion prepare,
    QueueOpt prepareQueue, Completion completion, QueueOpt completionQueue) {
    if (!message) return message;
    _preResendMessage(message);
    if (prepare) {
        prepareQueue.value_or(dispatch::Queue::main()).async([prepare, message] {
            prepare(message, nullptr);
        });
    }
    runAsyncSend(message, progress, false, completion, completionQueue);
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::forwardMessage(const std::shared_ptr<TLMessage>& message,
                                                         const Json& ext, const std::string& to,
                                                         bool isGroup, const Progress& progress,
                                                         TLErrorPtr* error) {
    auto copy = _preForwardMessage(message);
    if (!copy) return copy;
    copy->setExt(ext);
    copy->setTo(to);
    copy->setIsGroup(isGroup);
    return sendMessage(copy, progress, error);
}

std::shared_ptr<TLMessage> TLChatManager::asyncForwardMessage(
    const std::shared_ptr<TLMessage>& message, const Json& ext, const std::string& to, bool isGroup,
    const Progress& progress) {
    auto copy = _preForwardMessage(message);
    if (!copy) return copy;
    copy->setExt(ext);
    copy->setTo(to);
    copy->setIsGroup(isGroup);
    return asyncSendMessage(copy, progress);
}

std::shared_ptr<TLMessage> TLChatManager::asyncForwardMessage(
    const std::shared_ptr<TLMessage>& message, const Json& ext, const std::string& to, bool isGroup,
    const Progress& progress, Completion prepare, QueueOpt prepareQueue, Completion completion,
    QueueOpt completionQueue) {
    auto copy = _preForwardMessage(message);
    if (!copy) return copy;
    copy->setExt(ext);
    copy->setTo(to);
    copy->setIsGroup(isGroup);
    TLMessagePool::addMessageToPool(copy);
    return asyncSendMessage(copy, progress, prepare, prepareQueue, completion, completionQueue);
}

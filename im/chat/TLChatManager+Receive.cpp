// Receiving messages, and receipts both ways.
#include "im/chat/TLAnonymousHelper.h"
#include "im/chat/TLChatManager.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Log.h"

using Json = nlohmann::ordered_json;

void TLChatManager::handleReceiveMessage(const std::shared_ptr<XMPPChatdata>& chat) {
    if (!chat) return;
    if (chat->isGroup() && !hasFetchedGroupList_.load()) {
        std::lock_guard lock(groupMessageBufferLock_);
        groupMessageBuffer_.push_back(chat);
        return;
    }
    // The sender comes from the stanza's address; a body naming someone else yields nothing.
    TLChatDecodeStatus status = TLChatDecodeStatus::Decoded;
    auto message = serializer_->deserializeChat(*chat, std::nullopt, &status);
    if (!message) {
        if (status == TLChatDecodeStatus::ForgedSender) {
            platform::foundation::logger("chat")->warn(
                "dropped message {}: its body names "
                "another sender",
                chat->chatId());
        }
        return;
    }
    {
        std::lock_guard lock(conversationsLock_);
        auto listed = conversationForChatter(message->from());
        if (listed && !listed->enableReceiveMessage()) return;
    }
    auto account = accountName();
    if (message->isGroup() && !account.empty() && account == message->groupSenderName()) return;

    if (!didContainsCommandInMessage(message)) {
        bool made = false;
        auto conversation = listedOrNewConversation(message->from(), message->isGroup(), &made);
        if (chat->isOfflineMessage()) offlineBuffer_->startReceiveOfflineMessage();
        message->setDeliveryState(TLMessageDeliveryStateDelivered);
        conversation->internal()->addMessage(message);
        if (offlineBuffer_->offlineMessageStatus() == TLOfflineMessageBuffer::Receiving) {
            if (chat->isOfflineMessage()) {
                offlineBuffer_->addMessageToBuffer(message);
            } else {
                offlineBuffer_->manualFinishedReceiveOfflineMessage();
            }
        }
        if (made) raiseConversationListUpdate();
        if (settings_->shouldSendDeliveryNotification() && !message->isGroup()) {
            sendHasDeliveredResponseForMessage(message);
        }
    }
    raise([message](TLChatManagerDelegate& d) { d.didReceiveMessage(message); });
    if (needDownloadForMessage(message) && env_.addMessageToDownloadQueue) {
        env_.addMessageToDownloadQueue(message);
    }
}

bool TLChatManager::didContainsCommandInMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return false;
    for (const auto& body : message->messageBodies()) {
        if (body && body->messageBodyType() == TLMessageBodyTypeCommand) return true;
    }
    return false;
}

bool TLChatManager::needDownloadForMessage(const std::shared_ptr<TLMessage>& message) {
    bool need = false;
    if (!message) return need;
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage:
            case TLMessageBodyTypeVideo:
            case TLMessageBodyTypeVoice:
                need = true;
                break;
            case TLMessageBodyTypeFile:
                need = false;
                break;
            default:
                break;
        }
    }
    return need;
}

void TLChatManager::sendHasDeliveredResponseForMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return;
    auto receipt = TLReceiptResp::createFromMessage(message);
    if (env_.session->isConnected()) {
        sendDelivered(*receipt);
        message->setIsDelivered(true);
    }
    TLDBManager::sharedInstance()->saveMessage(message, accountName());
}

void TLChatManager::sendHasReadResponseForMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return;
    auto receipt = TLReceiptResp::createFromMessage(message);
    auto account = accountName();
    if (env_.session->isConnected()) {
        sendAck(*receipt);
        message->setIsAcked(true);
    } else {
        // Sent after the next reconnection.
        TLDBManager::sharedInstance()->saveReceiptResp(receipt, account);
    }
    TLDBManager::sharedInstance()->saveMessage(message, account);
}

XMPPReceiptResp TLChatManager::receiptRecord(const TLReceiptResp& receipt) {
    std::string toJid;
    if (receipt.isGroup()) {
        toJid = converter_->groupId2Key(receipt.to(), Json());
    } else if (receipt.isAnonymous()) {
        std::optional<std::string> groupId;
        std::string nick;
        TLAnonymousHelper::parseAnonymousChatter(receipt.to(), &groupId, &nick);
        toJid = converter_->groupId2Key(groupId.value_or(""), nick, Json());
    } else {
        toJid = converter_->username2Key(receipt.to(), Json());
    }
    XMPPReceiptResp record;
    record.setToJid(toJid);
    record.setFromJid(converter_->username2Key(receipt.from(), Json()));
    record.setChatId(receipt.chatId());
    record.setIsAnonymous(receipt.isAnonymous());
    return record;
}

void TLChatManager::sendDelivered(const TLReceiptResp& receipt) {
    env_.session->sendDelivered(receiptRecord(receipt));
}

void TLChatManager::sendAck(const TLReceiptResp& receipt) {
    env_.session->sendAck(receiptRecord(receipt));
}

static std::shared_ptr<TLReceiptResp> receiptFromRecord(IUsernameConverter& converter,
                                                        const XMPPReceiptResp& r) {
    auto receipt = std::make_shared<TLReceiptResp>();
    receipt->setTo(r.isGroup() ? converter.key2GroupId(r.toJid(), Json())
                               : converter.key2Username(r.toJid(), Json()));
    if (r.isAnonymous()) {
        receipt->setFrom(TLAnonymousHelper::generateChatterWithGroupID(
            converter.key2GroupId(r.fromJid(), Json()), r.anonymousNick()));
    } else {
        receipt->setFrom(converter.key2Username(r.fromJid(), Json()));
    }
    receipt->setChatId(r.chatId());
    receipt->setIsAnonymous(r.isAnonymous());
    return receipt;
}

void TLChatManager::handleReceiveHasReadResponse(const XMPPReceiptResp& r) {
    auto receipt = receiptFromRecord(*converter_, r);
    std::shared_ptr<TLConversation> conversation;
    {
        std::lock_guard lock(conversationsLock_);
        conversation = conversationForChatter(receipt->from());
    }
    if (conversation) {
        for (const auto& message : conversation->messages()) {
            if (message && message->messageId() == receipt->chatId()) {
                message->setIsAcked(true);
                break;
            }
        }
    }
    TLDBManager::sharedInstance()->markMessageIsReadByReceiver(receipt->chatId(), true,
                                                               accountName());
    raise([receipt](TLChatManagerDelegate& d) { d.didReceiveHasReadResponse(receipt); });
}

void TLChatManager::handleReceiveHasDeliveredResponse(const XMPPReceiptResp& r) {
    auto receipt = receiptFromRecord(*converter_, r);
    std::shared_ptr<TLConversation> conversation;
    {
        std::lock_guard lock(conversationsLock_);
        conversation = conversationForChatter(receipt->from());
    }
    if (conversation) {
        for (const auto& message : conversation->messages()) {
            if (message && message->messageId() == receipt->chatId()) {
                message->setIsDelivered(true);
                break;
            }
        }
    }
    TLDBManager::sharedInstance()->markMessageIsReceivedByReceiver(receipt->chatId(), true,
                                                                   accountName());
    raise([receipt](TLChatManagerDelegate& d) { d.didReceiveHasDeliveredResponse(receipt); });
}

// ---- stored receipts ----

namespace {

template <class R>
std::vector<std::string> chatIdsOf(const std::vector<std::shared_ptr<R>>& receipts) {
    std::vector<std::string> ids;
    for (const auto& r : receipts) {
        if (r) ids.push_back(r->chatId());
    }
    return ids;
}

}  // namespace

bool TLChatManager::saveReceiptReq(const std::shared_ptr<TLReceiptReq>& r) {
    return TLDBManager::sharedInstance()->saveReceiptReq(r, accountName());
}
uint64_t TLChatManager::saveReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs) {
    return TLDBManager::sharedInstance()->saveReceiptReqs(rs, accountName());
}
bool TLChatManager::removeReceiptReq(const std::shared_ptr<TLReceiptReq>& r) {
    return r && TLDBManager::sharedInstance()->removeReceiptReq(r->chatId(), accountName());
}
uint64_t TLChatManager::removeReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs) {
    return TLDBManager::sharedInstance()->removeReceiptReqs(chatIdsOf(rs), accountName());
}
uint64_t TLChatManager::removeReceiptReqs() {
    return TLDBManager::sharedInstance()->removeReceiptReqsForAccount(accountName());
}
std::shared_ptr<TLReceiptReq> TLChatManager::loadReceiptReq(const std::string& messageId) {
    return TLDBManager::sharedInstance()->loadReceiptReq(messageId, accountName());
}
std::vector<std::shared_ptr<TLReceiptReq>> TLChatManager::loadReceiptReqs(
    const std::vector<std::string>& messageIds) {
    return TLDBManager::sharedInstance()
        ->loadReceiptReqs(messageIds, accountName())
        .value_or(std::vector<std::shared_ptr<TLReceiptReq>>{});
}
std::vector<std::shared_ptr<TLReceiptReq>> TLChatManager::loadReceiptReqs() {
    return TLDBManager::sharedInstance()
        ->loadReceiptReqsForAccount(accountName())
        .value_or(std::vector<std::shared_ptr<TLReceiptReq>>{});
}
bool TLChatManager::saveReceiptResp(const std::shared_ptr<TLReceiptResp>& r) {
    return TLDBManager::sharedInstance()->saveReceiptResp(r, accountName());
}
uint64_t TLChatManager::saveReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs) {
    return TLDBManager::sharedInstance()->saveReceiptResps(rs, accountName());
}
bool TLChatManager::removeReceiptResp(const std::shared_ptr<TLReceiptResp>& r) {
    return r && TLDBManager::sharedInstance()->removeReceiptResp(r->chatId(), accountName());
}
uint64_t TLChatManager::removeReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs) {
    return TLDBManager::sharedInstance()->removeReceiptResps(chatIdsOf(rs), accountName());
}
uint64_t TLChatManager::removeReceiptResps() {
    return TLDBManager::sharedInstance()->removeReceiptRespsForAccount(accountName());
}
std::shared_ptr<TLReceiptResp> TLChatManager::loadReceiptResp(const std::string& messageId) {
    return TLDBManager::sharedInstance()->loadReceiptResp(messageId, accountName());
}
std::vector<std::shared_ptr<TLReceiptResp>> TLChatManager::loadReceiptResps(
    const std::vector<std::string>& messageIds) {
    return TLDBManager::sharedInstance()->loadReceiptResps(messageIds, accountName());
}
std::vector<std::shared_ptr<TLReceiptResp>> TLChatManager::loadReceiptResps() {
    return TLDBManager::sharedInstance()
        ->loadReceiptRespsForAccount(accountName())
        .value_or(std::vector<std::shared_ptr<TLReceiptResp>>{});
}

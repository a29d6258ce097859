/*
 * Forwards conversation calls to the attached internal and gives a neutral answer while none is
 * attached: an empty list, false, 0, null or no value. setInternal() therefore has to run before
 * the calls can have an effect. loadAllMessages() and loadNumbersOfMessages() share
 * isMessageLoading_, so either refuses to start while the other runs through the same record; the
 * remaining loads do not look at it.
 */
#include "im/store/TLConversation.h"

void TLConversation::setInternal(const std::shared_ptr<TLConversationInternal>& internal) {
    internal_ = internal;
    // shared_from_this() needs a record already owned by a shared_ptr, as create() makes it; on a
    // stack object it throws std::bad_weak_ptr.
    if (internal_) internal_->setConversation(shared_from_this());
}

std::vector<std::shared_ptr<TLMessage>> TLConversation::messages() const {
    return internal_ ? internal_->messages() : std::vector<std::shared_ptr<TLMessage>>{};
}

void TLConversation::setEnableReceiveMessage(bool v) {
    if (internal_) internal_->setEnableReceiveMessage(v);
}

void TLConversation::setEnableUnreadMessagesCountEvent(bool v) {
    if (internal_) internal_->setEnableUnreadMessagesCountEvent(v);
}

bool TLConversation::removeMessage(const std::string& messageId) {
    return internal_ && internal_->removeMessage(messageId);
}

uint64_t TLConversation::removeMessages(const std::vector<std::string>& messageIds) {
    return internal_ ? internal_->removeMessages(messageIds) : 0;
}

uint64_t TLConversation::removeAllMessages(TLErrorPtr* error, const std::function<void()>& hidden,
                                           std::optional<int64_t> upTo) {
    // Without an internal, error is left untouched and hidden does not run, so a caller must not
    // wait for it.
    return internal_ ? internal_->removeAllMessages(error, hidden, upTo) : 0;
}

std::shared_ptr<TLMessage> TLConversation::loadMessage(const std::string& messageId) {
    return internal_ ? internal_->loadMessage(messageId) : nullptr;
}

std::optional<std::vector<std::shared_ptr<TLMessage>>> TLConversation::loadMessages(
    const std::optional<std::vector<std::string>>& messageIds) {
    // No value means there was no internal to ask, which a caller can tell from an empty list.
    if (!internal_) return std::nullopt;
    return internal_->loadMessages(messageIds);
}

std::optional<std::vector<std::shared_ptr<TLMessage>>> TLConversation::loadAllMessages() {
    // A refused call leaves the flag as it is, so the load that set it is the one that clears it.
    if (isMessageLoading_ || !internal_) return std::nullopt;
    isMessageLoading_ = true;
    auto result = internal_->loadAllMessages();
    isMessageLoading_ = false;
    return result;
}

std::optional<std::vector<std::shared_ptr<TLMessage>>> TLConversation::loadNumbersOfMessages(
    uint64_t count, int64_t before) {
    if (isMessageLoading_ || !internal_) return std::nullopt;
    isMessageLoading_ = true;
    auto result = internal_->loadNumbersOfMessages(count, before);
    isMessageLoading_ = false;
    return result;
}

std::shared_ptr<TLMessage> TLConversation::latestMessage() const {
    return internal_ ? internal_->latestMessage() : nullptr;
}

std::shared_ptr<TLMessage> TLConversation::latestMessageFromOthers() {
    return internal_ ? internal_->latestMessageFromOthers() : nullptr;
}

uint64_t TLConversation::markMessagesAsRead(bool asRead, TLErrorPtr* error) {
    return internal_ ? internal_->markMessagesAsRead(asRead, error) : 0;
}

void TLConversation::markMessagesAsReadLater() {
    if (internal_) internal_->markMessagesAsReadLater();
}

bool TLConversation::markMessage(const std::shared_ptr<TLMessage>& message, bool asRead) {
    // The null check must come before messageId() is read; && stops at the first false operand.
    return internal_ && message && internal_->markMessage(message->messageId(), asRead);
}

uint64_t TLConversation::unreadMessagesCount() const {
    return internal_ ? internal_->unreadMessagesCount() : 0;
}

bool TLConversation::isEqual(const TLConversation& other) const {
    const std::string mine = chatter();
    // Two records without a chatter both give empty strings, and the first test keeps them from
    // comparing equal; such a record does not even equal itself.
    return !mine.empty() && mine == other.chatter();
}

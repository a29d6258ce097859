#pragma once
// The messages exchanged with one chatter (a user, or a group). The public record forwards to its
// internal twin and refuses a second load while one runs through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "im/store/ITLConversation.h"
#include "im/store/TLConversationInternal.h"

class TLConversation : public ITLConversation, public std::enable_shared_from_this<TLConversation> {
  public:
    static std::shared_ptr<TLConversation> create() { return std::make_shared<TLConversation>(); }

    const std::shared_ptr<TLConversationInternal>& internal() const override { return internal_; }
    // Keeps the internal and links it (and its held messages) back to this record.
    void setInternal(const std::shared_ptr<TLConversationInternal>& internal) override;

    std::string chatter() const { return internal_ ? internal_->chatter() : std::string(); }
    bool isGroup() const { return internal_ && internal_->isGroup(); }
    std::vector<std::shared_ptr<TLMessage>> messages() const;
    bool enableReceiveMessage() const { return internal_ && internal_->enableReceiveMessage(); }
    void setEnableReceiveMessage(bool v);
    bool enableUnreadMessagesCountEvent() const {
        return internal_ && internal_->enableUnreadMessagesCountEvent();
    }
    void setEnableUnreadMessagesCountEvent(bool v);

    bool removeMessage(const std::string& messageId);
    uint64_t removeMessages(const std::vector<std::string>& messageIds);
    // Every stored message of the chatter, with their files. With nobody logged in, or when the
    // store could not remove them, 0 and nothing changes (the error tells which). A long history
    // is hidden at once and removed meanwhile: `hidden` runs (on the calling thread) as soon as
    // nobody sees the messages any more, and the call answers when they are gone. With `upTo`
    // (TLDBManager::shownUpTo() when the agent asked), a message stored after, or not shown by
    // then, stays.
    uint64_t removeAllMessages(TLErrorPtr* error = nullptr,
                               const std::function<void()>& hidden = {},
                               std::optional<int64_t> upTo = std::nullopt);
    std::shared_ptr<TLMessage> loadMessage(const std::string& messageId);
    std::optional<std::vector<std::shared_ptr<TLMessage>>> loadMessages(
        const std::optional<std::vector<std::string>>& messageIds);
    // None while another load runs through this record.
    std::optional<std::vector<std::shared_ptr<TLMessage>>> loadAllMessages();
    std::optional<std::vector<std::shared_ptr<TLMessage>>> loadNumbersOfMessages(uint64_t count,
                                                                                 int64_t before);
    std::shared_ptr<TLMessage> latestMessage() const;
    std::shared_ptr<TLMessage> latestMessageFromOthers();
    uint64_t markMessagesAsRead(bool asRead, TLErrorPtr* error = nullptr);
    // Marks read, without waiting for the store, the messages that may have been shown by the
    // call (see TLConversationInternal::markMessagesAsReadLater).
    void markMessagesAsReadLater();
    bool markMessage(const std::shared_ptr<TLMessage>& message, bool asRead);
    uint64_t unreadMessagesCount() const;

    bool isMessageLoading() const { return isMessageLoading_; }

    // Equal chatters make equal conversations; the group flag is not compared, and a record
    // without a chatter equals nothing.
    bool isEqual(const TLConversation& other) const;

  private:
    std::shared_ptr<TLConversationInternal> internal_;
    // A plain flag: loads through one record come from one thread at a time.
    bool isMessageLoading_ = false;
};

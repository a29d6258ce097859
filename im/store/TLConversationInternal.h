#pragma once
// The state behind a conversation: the messages held in memory, the unread count and the two
// switches, kept in step with the message pool and the store.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "im/core/TLError.h"
#include "platform/dispatch/StoreChecks.h"

#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLMessage.h"

class TLConversation;
class TLDBManager;
class TLConversationInternal;
struct TLRemovedMessages;
struct TLRowRemoval;

// Told when a conversation's unread count changed (the chat manager passes it on).
class ConversationDelegate {
  public:
    virtual ~ConversationDelegate() = default;
    virtual void didUnreadMessagesChanged() {}
    // A removal of the conversation's messages hid them in the store, on the store's queue in
    // that step: another conversation listed for the same chatter now (one a log-off and log-in
    // made since the removal was asked) follows the store too (TLConversationInternal::
    // followStore).
    virtual void didHideMessagesOf(const TLConversationInternal& /*removing*/) {}
    // The server's clock now (milliseconds since 1970), when the session knows it.
    virtual std::optional<int64_t> serverNowMilliseconds() { return std::nullopt; }
};

class TLConversationInternal : public std::enable_shared_from_this<TLConversationInternal> {
  public:
    // The unread count is seeded from the store for the logged-in account.
    TLConversationInternal(std::string chatter, bool isGroup,
                           const std::shared_ptr<TLConversation>& conversation = nullptr,
                           std::optional<uint64_t> unreadCount = std::nullopt);
    static std::shared_ptr<TLConversationInternal> initWithChatter(
        const std::string& chatter, bool isGroup,
        const std::shared_ptr<TLConversation>& conversation = nullptr) {
        return std::make_shared<TLConversationInternal>(chatter, isGroup, conversation);
    }
    // With the unread count known already (read with the conversation list).
    static std::shared_ptr<TLConversationInternal> initWithChatter(const std::string& chatter,
                                                                   bool isGroup,
                                                                   uint64_t unreadCount) {
        return std::make_shared<TLConversationInternal>(chatter, isGroup, nullptr, unreadCount);
    }

    // The logged-in account's user name (empty when nobody is logged in). Installed by the info
    // center at start-up.
    static void setAccountNameProvider(std::function<std::string()> provider);
    static std::string accountName();
    // The delegate new conversations get (the chat manager), held weakly.
    static void setDefaultDelegate(const std::shared_ptr<ConversationDelegate>& delegate);

    const std::string& chatter() const { return chatter_; }
    void setChatter(const std::string& chatter) { chatter_ = chatter; }
    bool isGroup() const;
    void setIsGroup(bool isGroup);
    bool enableReceiveMessage() const;
    void setEnableReceiveMessage(bool enable);
    bool enableUnreadMessagesCountEvent() const;
    void setEnableUnreadMessagesCountEvent(bool enable);

    std::shared_ptr<TLConversation> conversation() const;
    // Links the public record, and every held message to it.
    void setConversation(const std::shared_ptr<TLConversation>& conversation);
    std::shared_ptr<ConversationDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<ConversationDelegate>& delegate);

    // A copy of the held list.
    std::vector<std::shared_ptr<TLMessage>> messages() const;
    void setMessages(const std::vector<std::shared_ptr<TLMessage>>& messages);
    uint64_t unreadMessagesCount() const;
    // The store's count for the logged-in account; 0 when nobody is logged in.
    uint64_t _unreadMessagesCount() const;

    // The newest messages held in memory at most; older ones are loaded from the store.
    static constexpr size_t kHeldMessagesWindow = 200;

    // The unread count follows the store: it changes on the store's queue, in the step that
    // changed the rows it counts, so that it matches them whatever runs between two steps.

    // With `store` NO the message is only held (its sender stores it, together with others).
    bool addMessage(const std::shared_ptr<TLMessage>& message, bool store = true);
    // Holds messages that the caller has stored already (received ones): each joins the held
    // list once; one unread-count event at the end. `unread` is the chatter's unread count read
    // in the same step of the store's queue as the messages were stored; without it each new
    // held message counts when it is unread.
    void appendStoredMessages(const std::vector<std::shared_ptr<TLMessage>>& messages,
                              std::optional<uint64_t> unread = std::nullopt);
    // What the store holds of the chatter, read on the store's queue (a conversation made before
    // the store was asked): the unread count and the newest message, which joins the held ones.
    void takeStoredState(uint64_t unread, const std::optional<TLMessageRow>& newest);
    // The stored row's switches, taken without storing them again, unless one was set on this
    // record meanwhile.
    void takeStoredSwitches(bool enableReceiveMessage, bool enableUnreadMessagesCountEvent);
    uint64_t addMessages(const std::vector<std::shared_ptr<TLMessage>>& messages);
    // Merges loaded messages: held ones with the same id are replaced, then sorted by time.
    void addNewMessagesToMemory(const std::vector<std::shared_ptr<TLMessage>>& messages);

    std::shared_ptr<TLMessage> loadMessage(const std::string& messageId);
    std::optional<std::vector<std::shared_ptr<TLMessage>>> loadMessages(
        const std::optional<std::vector<std::string>>& messageIds);
    std::optional<std::vector<std::shared_ptr<TLMessage>>> loadAllMessages();
    std::vector<std::shared_ptr<TLMessage>> loadNumbersOfMessages(uint64_t count, int64_t before);
    std::shared_ptr<TLMessage> latestMessage() const;
    std::shared_ptr<TLMessage> latestMessageFromOthers();
    // Appends the message; with none and nothing held, loads the chatter's newest one.
    void setLatestMessage(const std::shared_ptr<TLMessage>& message);

    // With nobody logged in: 0 and the error, nothing changed.
    uint64_t markMessagesAsRead(bool asRead, TLErrorPtr* error = nullptr);
    // Marks read the messages that may have been shown when it is called (stored up to
    // TLDBManager::shownUpTo()), without waiting for the store: the mark is queued on the store's
    // queue, and a message stored after the call, or stored but not yet shown, stays unread. The
    // held records, the count and its event follow when the mark is written. With nobody logged
    // in, nothing.
    void markMessagesAsReadLater();
    // The same for `account`'s messages stored up to `upTo`, then `then` on the store's queue
    // with whether the count changed. The conversation's own unread event stays silent: the
    // caller announces the change.
    void markMessagesAsReadLater(const std::string& account, int64_t upTo,
                                 std::function<void(bool changed)> then);
    bool markMessage(const std::string& messageId, bool asRead);

    // Files, memory, the pool and the count follow only a removal the store made.
    bool removeMessage(const std::string& messageId);
    uint64_t removeMessages(const std::vector<std::string>& messageIds);
    // Every message stored now (with `upTo`, up to that row: what was shown when the agent
    // asked), hidden at once and removed in slices (see TLDBManager::removeAllMessagesOfChatter);
    // the held list, the pool and the count follow in the step that hides them (with an unread
    // event when `announce`), and then `hidden` runs. With nobody logged in, a failed removal
    // or, for a group, a clear time that cannot be kept, 0, the error, and nothing changed.
    uint64_t removeAllMessages(TLErrorPtr* error = nullptr,
                               const std::function<void()>& hidden = {},
                               std::optional<int64_t> upTo = std::nullopt, bool announce = true);
    // Every message stored now and the conversation's stored row with them (a group's end, a
    // chat deleted with its messages; see TLRowRemoval), without an unread event. None when the
    // removal failed (nothing changed).
    std::optional<TLRemovedMessages> removeAllMessagesAndRow(const TLRowRemoval& row);

    // The held list and the count become what the store holds for the chatter now (with an
    // unread event when `announce` and the count changed). The store's queue only.
    void followStore(TLDBManager& db, const std::string& account, bool announce);

    static bool _removeMessageFiles(const std::shared_ptr<TLMessage>& message);
    static bool _removeMessageBodyFile(const std::shared_ptr<ITLMessageBody>& body);

  private:
    std::optional<TLRemovedMessages> removeAll(TLErrorPtr* error,
                                               const std::function<void()>& hidden,
                                               std::optional<int64_t> upTo, bool announce,
                                               const TLRowRemoval* row);
    // Marks the account's messages of the chatter in `db` (up to `upTo`); the held records and
    // the count follow a mark that was written, in the same step, and the unread event when
    // `announce`.
    uint64_t markAll(TLDBManager& db, const std::string& account, bool asRead, TLErrorPtr* error,
                     bool announce = true, std::optional<int64_t> upTo = std::nullopt);
    std::vector<std::shared_ptr<TLMessage>> pooled(const std::vector<TLMessageRow>& rows);
    void link(const std::shared_ptr<TLMessage>& message);
    void notifyIfChanged(uint64_t before);
    // Under messageLock_: appends a message not yet held; trims the held list to the window.
    bool holdLocked(const std::shared_ptr<TLMessage>& message,
                    const std::shared_ptr<TLConversation>& owner);
    void trimLocked();
    void rebuildHeldLocked();

    mutable platform::dispatch::storecheck::RecursiveMutex messageLock_{"conversation"};
    std::vector<std::shared_ptr<TLMessage>> messages_;
    std::unordered_set<const TLMessage*> held_;  // the records in messages_, for O(1) look-ups
    std::weak_ptr<ConversationDelegate> delegate_;
    uint64_t unreadMessageCount_ = 0;
    bool isGroup_ = false;
    bool enableReceiveMessage_ = true;
    bool enableUnreadMessagesCountEvent_ = true;
    bool switchesSet_ = false;
    std::string chatter_;
    std::weak_ptr<TLConversation> conversation_;
};

#pragma once
// The messaging client's object store: one SQLite file ("talvane.sqlite" in Documents) shared by
// every account, owned by one manager that runs all store work on the serial "sdkdb_queue".
//
// Each public operation is one transaction on that queue; an operation called while already on
// the queue runs inline and joins the caller's transaction, so operations nest freely. Values are
// always bound, never spliced into SQL. No operation throws: failures answer the empty result
// (NO, 0, none) and are logged.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/store/TLMessage+TLCategory.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/StoreChecks.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

class TLBuddy;
class TLDBStatement;
class TLConversation;
class TLGroup;
class TLReceiptReq;
class TLReceiptResp;
class XMPPChatdata;

// A stored conversation row read into plain values.
struct TLConversationRow {
    int64_t rowId = 0;
    std::string account;
    std::string chatter;
    bool isGroup = false;
    bool enableReceiveMessage = false;
    bool enableUnreadMessagesCountEvent = false;
    // The newest message row linked to this conversation, when there is one.
    std::optional<TLMessageRow> latestMessage;
    // Filled by the list's load: the unread count (the store's, kept), and that `latestMessage`
    // is the chatter's newest message (none when it is absent), so nothing needs reading again.
    std::optional<uint64_t> unreadCount;
    bool latestIsNewest = false;
};

// What removing a chatter's messages took away: the number of rows, and whether the chatter's
// conversation row went with them.
struct TLRemovedMessages {
    int64_t count = 0;
    bool rowRemoved = false;
};

// A removal of a chatter's messages that takes the chatter's conversation row too (a group's end,
// a chat deleted with its messages): the row goes in the removal's last step, unless a message of
// the chatter was stored since the removal began, the row was written again since (the chat was
// listed anew), or `keep` answers true then (on the store's queue). The removal's record says so,
// so that a removal a process did not finish takes the row when it is finished.
struct TLRowRemoval {
    std::function<bool()> keep;
};

class TLDBManager : public std::enable_shared_from_this<TLDBManager> {
  public:
    // Schema version kept in PRAGMA user_version.
    static constexpr int kSchemaVersion = 8;
    // Posted (on the store queue, the manager as object) each time a change cannot be written:
    // a full disk, a read-only or unopenable file. userInfo: "operation" and "reason".
    static constexpr const char* kWriteFailedNotification = "TLDBManagerWriteFailedNotification";
    // Posted (on the store queue, the manager as object) when, after failed writes, a change is
    // written again: the end of the failure that kWriteFailedNotification announced.
    static constexpr const char* kWriteRecoveredNotification =
        "TLDBManagerWriteRecoveredNotification";

    // The one manager of the process, opening "talvane.sqlite" in the Documents folder on first
    // use.
    static std::shared_ptr<TLDBManager> sharedInstance();
    // Tests and tools: drops the shared manager (its queue is drained first) so that the next
    // sharedInstance() opens the store under the then current home.
    static void resetSharedInstance();
    // The process's end: waits for the work queued on the shared manager, when there is one (a
    // chat's read mark asked on leaving it), so that it is written before the process goes.
    static void finishQueuedWork();
    // A manager over the store file at `file` (the benchmark and tests use their own files).
    static std::shared_ptr<TLDBManager> openAt(const std::filesystem::path& file);

    ~TLDBManager();
    TLDBManager(const TLDBManager&) = delete;
    TLDBManager& operator=(const TLDBManager&) = delete;

    const platform::dispatch::Queue& queue() const { return queue_; }
    // Starts opening the store on its queue; the caller waits for none of it. `versionRead` runs
    // once the file's version is read (on the store's queue; at once when it was read already):
    // true when an older file is being brought up to date, which on years of history takes a
    // while (the next store call waits for it); false otherwise.
    void startOpening(std::function<void(bool upgrading)> versionRead);
    // Runs `done` on the store queue once the store is open (or could not be opened).
    void whenOpen(std::function<void()> done);
    // False when the store could not be opened; every operation then answers its empty result.
    bool isOpen();
    const std::filesystem::path& filePath() const { return file_; }
    // Whether a change reaches the file now (false on a full disk). After failed writes, a
    // success posts kWriteRecoveredNotification.
    bool checkWritable();

    // Forgets prepared statements and per-family state. Runs on the store queue. Everything that
    // was answered YES is already committed, so nothing is lost.
    void clearDBContext();

    // ---- What the window was told ----
    // Every message row up to this id was stored by a step of the store's queue that has ended,
    // and the window was told of it: a received batch's rows are held back (holdUntilTold) until
    // the main thread has taken delivery of the batch's events; a sent message is shown before it
    // is stored. Read from any thread without waiting. What the agent asks to take away (a read
    // mark, a chat deleted from the list, a clear) takes the chatter's rows up to the id read
    // when asking: a message stored after, or stored but not yet told, stays. Ids only grow while
    // the store is open (none is given twice, even after the largest rows went), so a row stored
    // later is always above it. A store opened again has told everything it holds.
    int64_t shownUpTo(const std::string& chatter) const;
    // The same for every chatter at once.
    int64_t shownUpTo() const;
    // Runs `work` on the store queue, where the rows it stores count as shown only once it has
    // returned.
    template <class F>
    auto storeThenShow(F&& work) -> decltype(work()) {
        return run([&]() -> decltype(work()) {
            ++showingHeld_;
            stepBase_ = highestRowId_;
            struct Shown {
                TLDBManager* db;
                ~Shown() {
                    if (--db->showingHeld_ == 0) db->shownUpTo_.store(db->highestRowId_);
                }
            } shown{this};
            return work();
        });
    }
    // Inside a storeThenShow step: the rows it stored for these chatters stay unshown until
    // told(answer) (from any thread, once the window has been told of them).
    uint64_t holdUntilTold(const std::vector<std::string>& chatters);
    void told(uint64_t hold);

    // ---- Unread counts, kept in memory ----
    // The store's counts of unread message rows, as TLConversation counts them (a row counts for
    // its sender, and for its receiver when that is another; rows a removal under way hides left
    // out): the account's, and a chatter's. They change at the commit of the step that changed
    // the rows they count. Read from any thread without waiting.
    uint64_t unreadTotalNow(const std::string& account) const;
    uint64_t unreadCountNow(const std::string& chatter, const std::string& account) const;
    // The store file keeps the unread rows' counts by account, sender and receiver (TLUnreadCount),
    // written in the transactions that change the rows, so that opening reads them and counts
    // nothing. This statement fills the emptied table from the rows: how a file of a version
    // before them gets them, and how a benchmark's file written on SQLite alone does.
    static const char* const kCountUnreadRowsStatement;
    // The unread rows of one account (?1), sender (?2) and receiver (?3): how a kept count found
    // wrong is counted again.
    static const char* const kCountUnreadPairQuery;
    // The kept counts as opening reads them, each with whether its pair has an unread row at all.
    static const char* const kKeptUnreadQuery;

    // ---- Message family ----
    bool saveMessage(const std::shared_ptr<TLMessage>& message, const std::string& account);
    int64_t saveMessages(const std::vector<std::shared_ptr<TLMessage>>& messages,
                         const std::string& account);
    // saveMessage after the store work queued now, without waiting for it (the window's sends):
    // the saves asked before that step runs go in it together, in one transaction for each
    // account, so that a burst of sends costs the store one commit and not one each. `written`,
    // when given, is set once the message's row is committed. `onlyStored`: the message's row is
    // changed if it is still stored, never written anew (a resend of a message removed since).
    void saveMessageLater(const std::shared_ptr<TLMessage>& message, const std::string& account,
                          std::shared_ptr<std::atomic<bool>> written = nullptr,
                          bool onlyStored = false);
    // Saves again, in one transaction, messages that are stored (a download's state, a send's
    // outcome, a screen's mark): a message no longer stored (removed meanwhile, by itself or with
    // its chat) is left out, never stored anew. Answers how many were saved; none when the
    // transaction failed.
    std::optional<int64_t> saveStoredMessages(
        const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account);
    // Stores received messages in one transaction: a message whose conversation, sender and id
    // are stored already is left as it is (a redelivery). Answers, per message, whether it was
    // added; none when the transaction failed (nothing was written). The commit is durable (on
    // the disk, not only handed to the system) before it answers: the answer releases the
    // server's copies.
    std::optional<std::vector<bool>> saveNewMessages(
        const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account);
    // saveNewMessages for received messages, with their conversations' rows in the same
    // transaction: each chatter a message was added for has its row (made when missing, with
    // the message's group flag); a row made for a chatter whose messages were all stored already
    // (copies) goes again before the commit.
    std::optional<std::vector<bool>> saveReceivedMessages(
        const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account);
    std::optional<std::vector<TLMessageRow>> loadMessagesForAccount(const std::string& account);
    std::optional<std::vector<TLMessageRow>> loadMessagesOfChatter(const std::string& chatter,
                                                                   const std::string& account);
    std::optional<TLMessageRow> loadMessage(const std::string& messageId,
                                            const std::string& account);
    std::vector<TLMessageRow> loadMessages(const std::vector<std::string>& messageIds,
                                           const std::string& account);
    // The newest `count` rows of the chatter older than `before`, oldest first; 0 means no limit.
    std::optional<std::vector<TLMessageRow>> loadNumbersOfMessages(uint64_t count, int64_t before,
                                                                   const std::string& chatter,
                                                                   const std::string& account);
    // With `notAfter`, only rows dated at or before it.
    std::optional<TLMessageRow> latestMessageForChatter(
        const std::string& chatter, bool fromOthers, const std::string& account,
        std::optional<int64_t> notAfter = std::nullopt);
    // The newest of the chatter's rows that were received, or sent and taken by the server: a
    // row of this account still to go out, or failed, is dated on this computer's clock when it
    // was written, which says nothing of where it stands among what the server kept meanwhile.
    std::optional<TLMessageRow> latestReceivedOrSentForChatter(const std::string& chatter,
                                                               const std::string& account);
    // A peer's receipt: marks the message with that id that this account sent to `peer`; a
    // received message, or one sent to someone else, is never marked.
    bool markMessageIsReadByReceiver(const std::string& messageId, bool flag,
                                     const std::string& peer, const std::string& account);
    bool markMessageIsReceivedByReceiver(const std::string& messageId, bool flag,
                                         const std::string& peer, const std::string& account);
    // Messages this account sent whose delivery was never settled (neither delivered nor
    // failed: the process ended while they were being sent), in the order first stored.
    std::optional<std::vector<TLMessageRow>> loadUnsettledSends(const std::string& account);
    // Received messages with a download begun and never ended (stored as downloading).
    std::optional<std::vector<TLMessageRow>> loadUnfinishedDownloads(const std::string& account);
    // The two queries above (?1 is the account), each on a small index of only the rows in
    // flight, for benchmarks and for checking their query plans.
    static const char* const kUnsettledSendsQuery;
    static const char* const kUnfinishedDownloadsQuery;
    // Sets the delivery state of the message with that id this account sent (with `groupId`,
    // to that group only); true when a row changed.
    bool markSentMessageDeliveryState(const std::string& messageId, int32_t state,
                                      const std::string& account,
                                      const std::optional<std::string>& groupId = std::nullopt);
    bool removeMessage(const std::shared_ptr<TLMessage>& message, const std::string& account);
    // The number of rows removed, in one transaction; none when it failed (nothing was removed).
    std::optional<int64_t> removeMessages(const std::vector<std::shared_ptr<TLMessage>>& messages,
                                          const std::string& account);
    int64_t removeAllMessagesForAccount(const std::string& account);
    int64_t removeMessagesOfChatter(const std::string& chatter, const std::string& account);
    int64_t removeMessagesOfChatters(const std::vector<std::string>& chatters,
                                     const std::string& account);
    // Every message of the chatter stored now, with the files they name. A history of years
    // takes a while to remove, so the removal goes in slices of a few milliseconds, and other
    // operations run between them (the slices after the first share a transaction, which any
    // other operation that writes commits first); from the first slice on, every read
    // leaves out the chatter's messages stored before the removal began (those stored since stay),
    // so nobody sees a chat half removed. `hidden` runs on the calling thread once they are
    // hidden; the call answers when the last one is gone. A removal the process did not finish
    // (it ended, or the disk filled up after the first slice) stays hidden and is finished after
    // the store is next opened. None when the first slice failed (nothing was removed or
    // hidden). Not on the store queue.
    // With `upTo`, only rows up to that id (what was shown when the agent asked) go. `hiding`
    // runs on the store queue in the step that hides them (also when there was nothing to
    // remove), before anything else reads the store. With `row`, the chatter's conversation row
    // goes too (see TLRowRemoval); while it is going, the conversation reads leave it out.
    std::optional<TLRemovedMessages> removeAllMessagesOfChatter(
        const std::string& chatter, const std::string& account,
        const std::function<void()>& hidden = {}, std::optional<int64_t> upTo = std::nullopt,
        const std::function<void()>& hiding = {}, const TLRowRemoval* row = nullptr);
    // Tests: runs on the removing thread after each slice but the last, between two slices (no
    // store work is under way for the removal then).
    static void setClearSliceObserverForTesting(std::function<void()> observer);
    // Waits until the removals left unfinished by an earlier process, which opening the store
    // resumes, are done (tests and tools).
    void waitForResumedClears();
    // When the account last cleared a group's conversation, or first entered it (milliseconds
    // since 1970 on this computer's clock), kept with the user's settings: what the room said
    // before then is not asked for again. `cleared` names (sender, message id) the newest messages
    // the clear took: the room's copies of them, which a join asking from a little before the clear
    // brings, are dropped on arrival.
    // `serverTime` is the server's clock at the clear (see GroupServerTimes); unknown, the latest
    // of the group's times on that clock stands for it, and with none kept the group has none.
    bool setGroupClearedTime(const std::string& groupId, const std::string& account, int64_t time,
                             const std::set<std::pair<std::string, std::string>>& cleared = {},
                             std::optional<int64_t> serverTime = std::nullopt);
    // A group's times on the server's clock (milliseconds since 1970), which a correction of
    // this computer's clock does not move: up to when the room was heard (its newest message
    // received) and when the agent last cleared the conversation or first entered the group.
    struct GroupServerTimes {
        std::optional<int64_t> heard;
        std::optional<int64_t> cleared;
    };
    std::optional<GroupServerTimes> groupServerTimes(const std::string& groupId,
                                                     const std::string& account);
    // Keeps the later of the stored time heard and `serverTime`. False when it cannot be kept.
    bool noteGroupHeardOnServer(const std::string& groupId, const std::string& account,
                                int64_t serverTime);
    std::optional<int64_t> groupClearedTime(const std::string& groupId, const std::string& account);
    std::set<std::pair<std::string, std::string>> groupClearedMessages(const std::string& groupId,
                                                                       const std::string& account);
    // Text bodies whose text, and location bodies whose address, contain `criteria` (letter case
    // ignored for ASCII letters); the text is matched literally. Oldest first. From this many
    // characters on, a trigram index finds the candidates; shorter texts scan the account.
    static constexpr size_t kIndexedSearchLength = 3;
    std::optional<std::vector<std::shared_ptr<TLMessage>>> searchMessagesWithCriteria(
        const std::string& criteria, const std::string& account, const std::string& chatter = "");
    // Whether any body of the message holds the text (text, display names, address).
    static bool _isMatchedMessage(const TLMessage& message, const std::string& criteria);

    // ---- Conversation family ----
    // The one query behind loadAllConversationsForAccount (?1 is the account), for benchmarks:
    // each conversation's row with its newest message; the unread counts come from those kept.
    static const char* const kConversationListQuery;
    // Marking a conversation read (?1 account, ?2 chatter, ?3 the newest row being removed, 0
    // when none, ?4 the newest row the mark takes) and its unread count, for benchmarks and for
    // checking their query plans.
    static const char* const kMarkAllReadQuery;
    static const char* const kUnreadCountQuery;
    // The unread rows of a chatter (?2) of the account (?1) up to a removal's bound (?3).
    static const char* const kUnreadHiddenQuery;
    std::optional<TLConversationRow> conversationForChatter(const std::string& chatter,
                                                            const std::string& account);
    std::optional<std::vector<std::shared_ptr<TLConversation>>> loadAllConversationsForAccount(
        const std::string& account);
    std::shared_ptr<TLConversation> loadConversationForChatter(const std::string& chatter,
                                                               const std::string& account);
    std::vector<std::shared_ptr<TLConversation>> loadConversationsForChatters(
        const std::vector<std::string>& chatters, const std::string& account);
    bool saveConversation(const std::shared_ptr<TLConversation>& conversation,
                          const std::string& account);
    int64_t saveConversations(const std::vector<std::shared_ptr<TLConversation>>& conversations,
                              const std::string& account);
    // Stores the conversation's row unless the chatter has one; answers the stored row (none
    // when it could not be written).
    std::optional<TLConversationRow> addConversationUnlessStored(
        const std::shared_ptr<TLConversation>& conversation, const std::string& account);
    bool removeConversation(const std::string& chatter, const std::string& account);
    uint64_t removeConversations(const std::vector<std::string>& chatters,
                                 const std::string& account);
    uint64_t totalUnreadMessagesCountForAccount(const std::string& account);
    // With `after`, only rows above that id count.
    uint64_t unreadMessagesCountForConversation(const std::string& chatter,
                                                const std::string& account,
                                                std::optional<int64_t> after = std::nullopt);
    // A message a mark changed, as the conversation's held records tell messages apart.
    struct MarkedMessage {
        std::string messageId;
        std::string from;
        std::string groupSenderName;
    };
    // The number of messages whose flag changed; none when the write failed. With `upTo`, only
    // rows up to that id are marked. `marked`, when given, gets the messages changed.
    std::optional<uint64_t> markAllMessagesInConversation(
        const std::string& chatter, bool asRead, const std::string& account,
        std::optional<int64_t> upTo = std::nullopt, std::vector<MarkedMessage>* marked = nullptr);
    // True when the chatter's stored message with that id has the flag now (set, or already
    // so); false when there is none or the write failed.
    bool markMessageInConversation(const std::string& messageId, const std::string& chatter,
                                   bool asRead, const std::string& account);

    // ---- Outbox (XMPPChatdata) family ----
    bool saveXMPPChatdata(const std::shared_ptr<XMPPChatdata>& chat, const std::string& account);
    uint64_t saveXMPPChatdatas(const std::vector<std::shared_ptr<XMPPChatdata>>& chats,
                               const std::string& account);
    bool removeXMPPChatdata(const std::string& chatId, const std::string& account);
    uint64_t removeXMPPChatdatas(const std::vector<std::string>& chatIds,
                                 const std::string& account);
    std::shared_ptr<XMPPChatdata> loadXMPPChatdata(const std::string& chatId,
                                                   const std::string& account);
    std::vector<std::shared_ptr<XMPPChatdata>> loadXMPPChatdatas(
        const std::vector<std::string>& chatIds, const std::string& account);
    std::optional<std::vector<std::shared_ptr<XMPPChatdata>>> loadXMPPChatdatasForAccount(
        const std::string& account);

    // ---- Settings and login information (Misc) family ----
    std::optional<nlohmann::ordered_json> loadLoginInfo();
    bool saveLoginInfo(const std::optional<nlohmann::ordered_json>& info);
    bool clearLoginInfo();
    std::optional<nlohmann::ordered_json> loadConfigInfo();
    bool saveConfigInfo(const std::optional<nlohmann::ordered_json>& info);

    // ---- Receipt family ----
    bool saveReceiptReq(const std::shared_ptr<TLReceiptReq>& r, const std::string& account);
    uint64_t saveReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs,
                             const std::string& account);
    bool removeReceiptReq(const std::string& chatId, const std::string& account);
    uint64_t removeReceiptReqs(const std::vector<std::string>& chatIds, const std::string& account);
    uint64_t removeReceiptReqsForAccount(const std::string& account);
    std::shared_ptr<TLReceiptReq> loadReceiptReq(const std::string& chatId,
                                                 const std::string& account);
    std::optional<std::vector<std::shared_ptr<TLReceiptReq>>> loadReceiptReqs(
        const std::optional<std::vector<std::string>>& chatIds, const std::string& account);
    std::optional<std::vector<std::shared_ptr<TLReceiptReq>>> loadReceiptReqsForAccount(
        const std::string& account);

    bool saveReceiptResp(const std::shared_ptr<TLReceiptResp>& r, const std::string& account);
    uint64_t saveReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs,
                              const std::string& account);
    bool removeReceiptResp(const std::string& chatId, const std::string& account);
    uint64_t removeReceiptResps(const std::vector<std::string>& chatIds,
                                const std::string& account);
    // Removes the rows of the replies that were sent: a row goes only while it still holds the
    // sent reply's values, so replies stored meanwhile stay for the next replay.
    uint64_t removeSentReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& sent,
                                    const std::string& account);
    uint64_t removeReceiptRespsForAccount(const std::string& account);
    std::shared_ptr<TLReceiptResp> loadReceiptResp(const std::string& chatId,
                                                   const std::string& account);
    std::vector<std::shared_ptr<TLReceiptResp>> loadReceiptResps(
        const std::optional<std::vector<std::string>>& chatIds, const std::string& account);
    std::optional<std::vector<std::shared_ptr<TLReceiptResp>>> loadReceiptRespsForAccount(
        const std::string& account);

    // ---- Buddy family ----
    std::vector<std::shared_ptr<TLBuddy>> loadBuddysForAccount(const std::string& account);
    std::vector<std::shared_ptr<TLBuddy>> loadBlacklistFromDBForAccount(const std::string& account);
    bool saveWhiteBuddy(const std::shared_ptr<TLBuddy>& buddy, const std::string& account);
    int64_t saveWhiteBuddys(const std::vector<std::shared_ptr<TLBuddy>>& buddys,
                            const std::string& account);
    bool saveBlackBuddyUsername(const std::string& username, const std::string& account);
    int64_t saveBlackBuddysUsername(const std::vector<std::string>& usernames,
                                    const std::string& account);
    bool removeBuddy(const std::string& username, const std::string& account);
    int64_t removeBuddys(const std::vector<std::shared_ptr<TLBuddy>>& buddys,
                         const std::string& account);
    int64_t removeBuddyUsernames(const std::vector<std::string>& usernames,
                                 const std::string& account);
    int64_t removeAllBuddysForAccount(const std::string& account);
    int64_t removeAllWhiteBuddysForAccount(const std::string& account);
    int64_t removeAllBlackBuddysForAccount(const std::string& account);
    // Makes the account's buddy list `buddys` and, when given, its block list `blocked`, in one
    // transaction (a name in both ends in the block list); answers the rows written.
    int64_t replaceBuddysForAccount(const std::vector<std::shared_ptr<TLBuddy>>& buddys,
                                    const std::optional<std::vector<std::string>>& blocked,
                                    const std::string& account);

    // ---- Group family ----
    std::optional<std::vector<std::shared_ptr<TLGroup>>> loadGroupsForAccount(
        const std::string& account);
    std::shared_ptr<TLGroup> loadGroup(const std::string& groupId, const std::string& account);
    bool saveGroup(const std::shared_ptr<TLGroup>& group, const std::string& account);
    int64_t saveGroups(const std::vector<std::shared_ptr<TLGroup>>& groups,
                       const std::string& account);
    bool removeGroup(const std::string& groupId, const std::string& account);
    int64_t removeGroups(const std::vector<std::string>& groupIds, const std::string& account);
    int64_t removeAllGroupsForAccount(const std::string& account);
    // Makes `groups` the account's stored groups in one transaction: on a failure the stored
    // groups stay as they were.
    [[nodiscard]] bool replaceGroupsForAccount(const std::vector<std::shared_ptr<TLGroup>>& groups,
                                               const std::string& account);
    std::optional<nlohmann::ordered_json> loadIgnoredGroupIdsForAccount(const std::string& account);
    bool saveIgnoredGroupIds(const nlohmann::ordered_json& groupIds, const std::string& account);

    // Runs `work` on the store queue (inline when already there) and answers its result.
    template <class F>
    auto run(F&& work) -> decltype(work()) {
        using R = decltype(work());
        const bool onQueue = queue_.isCurrent();
        platform::dispatch::storecheck::storeWorkBegins(onQueue, "the store's queue");
        if (onQueue) return work();
        openOnQueue();
        if constexpr (std::is_void_v<R>) {
            queue_.sync([&] { work(); });
        } else {
            std::optional<R> result;
            queue_.sync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // One transaction on the store queue: `work` answers the operation's result; when it throws
    // or the commit fails the changes are rolled back, logged, and `failed` is answered. Nested
    // calls become savepoints of the caller's transaction. A `durable` transaction is on the
    // disk when it answers (synchronous FULL for its commit); nested, the outermost one decides.
    template <class R, class F>
    R transact(const char* operation, R failed, F&& work, bool durable = false) {
        return run([&]() -> R {
            if (!begin(operation, durable)) return failed;
            R result = failed;
            try {
                result = work();
            } catch (const std::exception& e) {
                rollback(operation, e.what());
                return failed;
            }
            return commit(operation) ? result : failed;
        });
    }
    // A read on the store queue without a transaction; a failure answers `failed`.
    template <class R, class F>
    R read(const char* operation, R failed, F&& work) {
        return run([&]() -> R {
            if (!ensureOpen()) return failed;
            try {
                return work();
            } catch (const std::exception& e) {
                logFailure(operation, e.what());
                return failed;
            }
        });
    }

    // A cached prepared statement with no values bound; it is reset when the handle goes.
    // Store queue only.
    TLDBStatement prepared(const char* sql);
    SQLite::Database& database() { return *db_; }

  private:
    explicit TLDBManager(std::filesystem::path file);

    bool ensureOpen();
    // Before the first call that waits for the queue: opening (which may bring an older file up
    // to date, seconds on years of history) goes to the queue's own thread. A wait on an idle
    // queue runs the work on the waiting thread, and that may be the main thread.
    void openOnQueue();
    void open();
    void createSchema();
    void migrateSchema(int from);
    // The kept unread counts made anew from the rows, in the transaction under way: a file of a
    // version before them, or one whose table of them is gone.
    void countUnreadRowsAnew();
    // A file of this version whose table of kept counts is gone (damaged outside the store, its
    // messages intact) gets it back, counted from the rows; when the disk refuses that,
    // `keptCountsLost_` stays set and the store opens without it.
    void restoreKeptUnreadCounts();

    // A removal of a chatter's messages under way: its rows up to `upTo` are hidden; with
    // `withRow`, the chatter's conversation row goes at its end too (TLRowRemoval). Two removals
    // of one chat may have one bound (a clear and a group's end): each is its record in the
    // store file (`record`, its id there), so each finds, ends and answers only itself.
    struct Clearing {
        std::string account;
        std::string chatter;
        int64_t upTo = 0;
        bool withRow = false;
        int64_t record = 0;
        // Store queue only, in `clearings_`: rows removed in the removals' open transaction
        // (and the messages among them naming files), and rows whose removal is committed
        // (with the files that may go now).
        int64_t uncommitted = 0;
        int64_t committed = 0;
        std::vector<std::shared_ptr<TLMessage>> uncommittedFiles;
        std::vector<std::shared_ptr<TLMessage>> committedFiles;
        bool same(const Clearing& other) const { return record == other.record; }
    };
    // Writes the removal's record in the transaction under way; answers its id.
    int64_t recordClearing(const Clearing& clearing);
    // Store queue only: the removal under way that hides this chatter's rows, if any.
    const Clearing* clearingOf(const std::string& chatter, const std::string& account) const;
    // Store queue only: the entry of `clearings_` for that removal, if it is under way.
    Clearing* liveClearing(const Clearing& clearing);
    // Store queue only: the largest bound of the removals under way, 0 when none.
    int64_t clearingBound() const;
    // The account's unread rows that two removals under way both hide (sent from one removed
    // chatter to another): each removal's count has them, the account's total must not twice.
    int64_t hiddenTwice(const std::string& account);
    // Store queue only: whether a removal under way hides the row.
    bool isHidden(const TLMessageRow& row) const;
    void dropHidden(std::vector<TLMessageRow>& rows) const;
    // What one slice of a removal did (store queue): rows removed (none when it failed), the
    // messages naming files whose rows are gone for good since the last slice, and whether the
    // conversation row went (the last slice).
    struct ClearedSlice {
        std::optional<int64_t> rows;
        std::vector<std::shared_ptr<TLMessage>> files;
        bool rowRemoved = false;
    };
    // Removes up to `limit` rows of the removal. The first slice is a transaction of its own
    // (with the hiding), the slices after it go into the removals' open transaction, and the
    // last one, which takes the newest row, is a durable transaction of its own. Store queue.
    enum class SliceKind { First, Middle, Last };
    ClearedSlice clearSlice(Clearing& clearing, int64_t limit, SliceKind kind,
                            const TLRowRemoval* row = nullptr);
    // Deletes up to `limit` of the removal's rows in the current transaction; adds the
    // messages naming files to `files`. Store queue.
    int64_t deleteSlice(const Clearing& clearing, int64_t limit, bool last,
                        std::vector<std::shared_ptr<TLMessage>>& files);
    // The removals' open transaction: slices after the first go into it, so that their pages
    // are written once and not at every slice's commit. Reads run inside it; any other
    // transaction commits it first (so that what it answers is committed as before). Store
    // queue only.
    void openClears();
    bool commitClears();
    // Merges a few pages of the search index's segments in the removals' open transaction;
    // false when nothing was left to merge (or the step failed). Store queue.
    bool mergeSearchIndexStep();
    void rollbackClears();
    // A removal's statement failed: said, announced, and the open transaction rolled back.
    void failClears(const char* operation, const char* what);
    bool clearsOpen_ = false;
    // The search index merges nothing by itself while removals run. Store queue only.
    bool mergingPaused_ = false;
    // The removals under way are kept in the store (TLClearing), so that those an ended process
    // left are finished after the next open. Version 5 kept them in a file beside the store,
    // named with this suffix: opening such a store takes them in (migration, store queue).
    static constexpr const char* kLegacyClearingNoteSuffix = "-clearing";
    void importLegacyClearingNote();
    void resumeClearings();
    // Runs the removal's slices from the calling thread; answers the rows removed, and whether
    // the conversation row went.
    TLRemovedMessages runClearing(const Clearing& clearing, int64_t removed,
                                  const TLRowRemoval* row = nullptr);
    // In the last step of a removal that takes the row (or of one that found nothing to remove):
    // the chatter's row goes unless kept (TLRowRemoval); true when it went.
    bool removeRowUnlessKept(const Clearing& clearing, const TLRowRemoval* row);
    // Whether the chatter's conversation row is going with a removal under way, nothing stored
    // since: the conversation reads leave it out.
    bool rowIsGoing(const std::string& chatter, const std::string& account);
    // The chatter's row is written again (the chat listed anew): no removal under way takes it.
    void keepRowOf(const std::string& chatter, const std::string& account);
    void endClearing(const Clearing& clearing);
    // While removals run the store connection does not checkpoint by itself. Store queue.
    void pauseCheckpoints(bool paused);
    // A checkpoint on the removing thread's own connection (made on first use).
    void checkpointAside(std::unique_ptr<SQLite::Database>& aside);
    bool begin(const char* operation, bool durable);
    // The largest id the table holds, or a removal under way took: the next row's id is above.
    void noteHighestRowId();
    // After the outermost transaction: commits go back to the store's usual durability.
    void endDurability();
    bool commit(const char* operation);
    void rollback(const char* operation, const char* what);
    void logFailure(const char* operation, const char* what);
    void writeFailed(const char* operation, const char* what);
    // A change was written: announces it when writes had been failing.
    void writeRecovered();

    // A new message only (a received one already stored is left as it is), a stored message
    // only, or either.
    enum class SaveKind { New, Stored, Any };
    bool saveMessageInTransaction(const TLMessage& message, const std::string& account,
                                  SaveKind kind);
    // Deletes the message's row, if stored; true when it did.
    bool deleteMessageInTransaction(const TLMessage& message, const std::string& account);
    // The message rows that `sql` selects for the account (its ?1), in the statement's order;
    // none for no account or when the read fails.
    std::optional<std::vector<TLMessageRow>> loadAccountRows(const char* operation, const char* sql,
                                                             const std::string& account);
    std::shared_ptr<TLConversation> createConversationFromObject(const TLConversationRow& row,
                                                                 const std::string& account);
    std::optional<std::string> encipheredInfo(const nlohmann::ordered_json& info);
    std::optional<nlohmann::ordered_json> decipheredInfo(const std::optional<std::string>& text);
    bool saveInfo(const char* operation, const char* sql,
                  const std::optional<nlohmann::ordered_json>& info);
    std::optional<nlohmann::ordered_json> loadInfo(const char* operation, const char* sql);

    bool saveBuddy(const TLBuddy& buddy, const char* groupName, const std::string& account);
    int64_t removeBuddysWithGroup(const char* operation, const char* groupName,
                                  const std::string& account);
    bool saveGroupRow(const TLGroup& group, const std::string& account);

    std::filesystem::path file_;
    platform::dispatch::Queue queue_;
    std::unique_ptr<SQLite::Database> db_;
    bool openTried_ = false;
    std::atomic<bool> openQueued_{false};
    // Whether opening found an older file to bring up to date; none until the version is read.
    std::mutex versionMutex_;
    std::optional<bool> upgrading_;                          // under versionMutex_
    std::vector<std::function<void(bool)>> versionReaders_;  // under versionMutex_, until read
    void setUpgrading(bool upgrading);
    int depth_ = 0;
    // Since the last write failure no change has been written. Store queue only.
    bool writeFailing_ = false;
    // The connection's count of changed rows when the outermost transaction began.
    int changesAtBegin_ = 0;
    // The outermost transaction commits with synchronous FULL.
    bool durable_ = false;
    std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
    // Store queue only.
    std::vector<Clearing> clearings_;
    // The largest message row id given while the store is open (store queue only), and the rows
    // counted as shown (see shownUpTo): set at each outermost commit unless a storeThenShow step
    // runs, and at that step's end.
    int64_t highestRowId_ = 0;
    int showingHeld_ = 0;
    int64_t stepBase_ = 0;  // highestRowId_ as the storeThenShow step began
    std::atomic<int64_t> shownUpTo_{0};
    // Rows stored and not yet told, by hold: a chatter's rows above `below`.
    struct TellHold {
        int64_t below = 0;
        std::vector<std::string> chatters;
    };
    // The unread counts. Each statement that changes message rows notes where it runs what it
    // changed of the unread rows, by account, sender and receiver, of those the removals under
    // way hide too (by account and chatter), and the removals that begin or end, in the changes
    // of the transaction under way: a savepoint's join its parent's when it is released and go
    // when it is rolled back. The outermost commit (or the removals' open transaction's) writes
    // them to the counts kept in the store file (TLUnreadCount) in the transaction itself, just
    // before it commits, then hands them to the counts in memory. What the removals hide of a
    // chatter is counted again, on its hidden rows only, when its removal begins or ends or rows
    // not told apart changed. Store queue only, but for the counts themselves (under
    // unreadLock_).
    using UnreadKey = std::pair<std::string, std::string>;              // (account, chatter)
    using UnreadPair = std::tuple<std::string, std::string, std::string>;  // (account, from, to)
    __extension__ typedef __int128 UnreadSum;
    struct UnreadChanges {
        std::map<UnreadPair, int64_t> pairs;
        std::map<std::string, int64_t> hiddenTotals;
        std::map<UnreadKey, int64_t> hiddenChatters;
        std::set<UnreadKey> recount;  // changed by rows not told apart
        std::set<UnreadKey> hiding;   // removals begun or ended
        // Pairs whose kept count is set from their rows as the transaction leaves them, not moved:
        // those a read mark or a removal's end took, so that a count kept too high (the file
        // changed outside the store) is right again once its chat has nothing unread.
        std::set<UnreadPair> countAgain;
        void merge(UnreadChanges&& inner);
    };
    // Reads the counts kept in the store file into memory (opening); a pair's count the rows
    // cannot have (below zero, of a pair with no unread row, above the rows the file holds) is
    // counted again from its rows and kept so. Without the table (keptCountsLost_), every pair
    // is counted from the rows.
    void trackUnreadCounts();
    // The first write that changes unread rows after opening without the table makes it again,
    // counted from the rows as that transaction leaves them, and sets `changes` to what moves
    // the counts in memory there. Store queue only.
    void keepUnreadCountsAnew(UnreadChanges& changes);
    // Writes what `changes` moved to the counts kept in the store file, in the transaction under
    // way (throws when a write fails). A pair whose count would fall below zero is counted again
    // from its rows as the transaction leaves them, and its change in `changes` made what moves
    // the kept count there. Store queue only.
    void keepUnreadCounts(UnreadChanges& changes);
    // The pair's unread rows, as the transaction under way sees them.
    int64_t countUnreadRows(const UnreadPair& pair);
    // Writes the pair's kept count (no row for none).
    void writeKeptUnread(const UnreadPair& pair, int64_t n);
    // A row of the account from `from` to `to` became unread (n = 1) or stopped being unread
    // (n = -1: read, or removed) in the transaction under way; `n` rows at once, none of them
    // told apart when `id` is none. With `countAgain`, the pair's kept count is counted from
    // its rows at the commit (UnreadChanges::countAgain).
    void noteUnread(const std::string& account, const std::string& from, const std::string& to,
                    int64_t n, std::optional<int64_t> id, bool countAgain = false);
    // The chatter's pairs kept in memory are counted again at the commit of the transaction
    // under way (a removal's last slice: it took the chat's unread rows).
    void countChatterAgain(const std::string& account, const std::string& chatter);
    // The unread rows that `pairs` counts, grouped by sender and receiver ("from", "to",
    // count(*)), go with the statement run next.
    void noteUnreadGoing(const std::string& account, const TLDBStatement& pairs);
    // A removal of the chatter's rows begins or ends in the transaction under way.
    void noteHiding(const std::string& account, const std::string& chatter);
    UnreadChanges* unreadChangesUnderWay();
    // Once the transaction that made them is committed.
    void applyUnreadChanges(const UnreadChanges& changes);
    // One for each savepoint open (depth_ of them), and the removals' open transaction's.
    std::vector<UnreadChanges> unreadLevels_;
    UnreadChanges clearsUnread_;
    bool unreadTracked_ = false;
    // Opening could not make the table of kept counts again (see restoreKeptUnreadCounts).
    bool keptCountsLost_ = false;
    mutable platform::dispatch::storecheck::Mutex unreadLock_{"unread counts"};
    // What TLUnreadCount holds as committed (store queue only); the counts below follow from it.
    std::map<UnreadPair, int64_t> unreadPairs_;
    // Every row's count, and what the removals under way hide of it: sums of the pairs' counts,
    // wider than any of them, so that no sum of counts read from a changed file overflows.
    std::map<std::string, UnreadSum> unreadTotals_;
    std::map<std::pair<std::string, std::string>, UnreadSum> unreadOf_;  // (account, chatter)
    std::map<std::string, int64_t> hiddenTotals_;
    std::map<std::pair<std::string, std::string>, int64_t> hiddenOf_;
    // The saves asked with saveMessageLater whose step has not run yet; a step is queued with
    // the first of them.
    void saveMessagesAskedLater();
    platform::dispatch::storecheck::Mutex laterLock_{"saves asked for later"};
    struct SaveLater {
        std::shared_ptr<TLMessage> message;
        std::string account;
        std::shared_ptr<std::atomic<bool>> written;
        bool onlyStored = false;
    };
    std::vector<SaveLater> savesLater_;  // laterLock_
    mutable platform::dispatch::storecheck::Mutex holdsLock_{"rows not yet told"};
    std::map<uint64_t, TellHold> holds_;
    uint64_t nextHold_ = 0;
    // Where removals left by an earlier process are finished.
    platform::dispatch::Queue clearQueue_;
};

// The Message family: stored messages of every account.
#include <algorithm>
#include <limits>
#include <map>

#include <sqlite3.h>

#include "im/store/TLDBManager+Internal.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"

using tldb::readMessageRow;

namespace {

// One message row; conflicts go by the row's identity (conversation, sender and id). A new row
// takes the id ?18, or SQLite's next one when it is null.
#define TLDB_INSERT_MESSAGE                                                                \
    "INSERT INTO TLMessage (id, account, \"from\", \"to\", messageId, timestamp, "         \
    "groupSenderName, ext, bodies, isRead, isAcked, isDelivered, isEncryptedOnServer, "    \
    "isAnonymousChat, isGroup, requireEncryption, deliveryState, conversation, "           \
    "hasSetConversation) "                                                                 \
    "VALUES (?18, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, " \
    "(SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17), "               \
    "(SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17) IS NOT NULL) "   \
    "ON CONFLICT (account, \"from\", \"to\", groupSenderName, messageId) DO "

// A message read stays read: a save of a copy taken before its read mark (a download's state, a
// receipt) must not undo the mark. Marks go through their own statements, and so does a copy
// saved as read (kMarkSavedRead), which the unread counts must hear of.
constexpr const char* kUpsertMessage = TLDB_INSERT_MESSAGE R"(UPDATE SET
    timestamp = excluded.timestamp, ext = coalesce(excluded.ext, ext),
    bodies = excluded.bodies, isAcked = excluded.isAcked,
    isDelivered = excluded.isDelivered, isEncryptedOnServer = excluded.isEncryptedOnServer,
    isAnonymousChat = excluded.isAnonymousChat, isGroup = excluded.isGroup,
    requireEncryption = excluded.requireEncryption,
    deliveryState = coalesce(excluded.deliveryState, deliveryState),
    conversation = CASE WHEN hasSetConversation THEN conversation ELSE excluded.conversation END,
    hasSetConversation = hasSetConversation OR excluded.hasSetConversation)";

// A received stanza only ever adds a row: one already stored keeps its text.
constexpr const char* kInsertNewMessage = TLDB_INSERT_MESSAGE "NOTHING";

// The row an upsert updated, by its identity, and whether it is read. (A RETURNING clause would
// say it too, but it makes SQLite build and drop a table in memory for every statement.)
constexpr const char* kRowIdOf =
    "SELECT id, isRead FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND \"to\" = ?3 AND "
    "groupSenderName = ?4 AND messageId = ?5";
// Kept apart from the upsert, which leaves isRead out of its SET list, so that the caller can
// lower the unread count exactly when a row goes from unread to read.
constexpr const char* kMarkSavedRead = "UPDATE TLMessage SET isRead = 1 WHERE id = ?1";

// The search index's entry of a row: written with a new row; of an updated row read, and
// replaced when the message's text changed.
constexpr const char* kIndexNew = "INSERT INTO TLMessageText (rowid, text) VALUES (?1, ?2)";
// No row here means the stored message had no searchable text, which is different from an entry
// holding an empty string.
constexpr const char* kIndexEntry = "SELECT text FROM TLMessageText WHERE rowid = ?1";
constexpr const char* kIndexDrop = "DELETE FROM TLMessageText WHERE rowid = ?1";

constexpr const char* kForAccount =
    "SELECT " TLDB_MESSAGE_COLUMNS " FROM TLMessage WHERE account = ?1 ORDER BY timestamp, id";

// UNION rather than UNION ALL: a row whose sender and receiver are both the chatter comes out of
// both halves and must appear once. The id column keeps two different messages from being merged.
// The ORDER BY applies to the united result.
constexpr const char* kOfChatter = "SELECT " TLDB_MESSAGE_COLUMNS
                                   " FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 "
                                   "UNION SELECT " TLDB_MESSAGE_COLUMNS
                                   " FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 "
                                   "ORDER BY timestamp, id";

// A messageId alone is not unique, since a row's identity also includes sender, receiver and group
// sender name. The oldest match is taken, with the id deciding between equal timestamps.
constexpr const char* kById = "SELECT " TLDB_MESSAGE_COLUMNS
                              " FROM TLMessage WHERE account = ?1 AND messageId = ?2 "
                              "ORDER BY timestamp, id LIMIT 1";

// The ids travel as one JSON array, so the statement text stays the same for any number of them.
// An id listed twice still gives its row once, unknown ids give nothing, and the result follows
// time, not the order asked for.
constexpr const char* kByIds = "SELECT " TLDB_MESSAGE_COLUMNS
                               " FROM TLMessage WHERE account = ?1 AND messageId IN "
                               "(SELECT value FROM json_each(?2)) ORDER BY timestamp, id";

// The newest of the chatter's messages (a page before a time, or the latest one): each side
// walks its own index newest first and stops at the count; the union is cut again. While the
// chatter's messages are being removed, only rows stored since (after ?5, or ?3) are read.
#define TLDB_NEWEST_OF_BOTH_SIDES(where, limit)                            \
    "SELECT * FROM ("                                                      \
    "SELECT * FROM (SELECT " TLDB_MESSAGE_COLUMNS                          \
    " FROM TLMessage WHERE account = ?1 AND "                              \
    "\"from\" = ?2" where " ORDER BY timestamp DESC, id DESC LIMIT " limit \
    ") "                                                                   \
    "UNION "                                                               \
    "SELECT * FROM (SELECT " TLDB_MESSAGE_COLUMNS                          \
    " FROM TLMessage WHERE account = ?1 AND "                              \
    "\"to\" = ?2" where " ORDER BY timestamp DESC, id DESC LIMIT " limit   \
    ")"                                                                    \
    ") ORDER BY timestamp DESC, id DESC LIMIT " limit
// The time bound is exclusive. With a count of 2, a sent side of 10, 8 and a received side of 9, 7
// each give two rows, and the outer cut leaves 10 and 9. A negative ?4 means no limit in SQLite.
constexpr const char* kPage = TLDB_NEWEST_OF_BOTH_SIDES(" AND timestamp < ?3", "?4");
// The removal bound is ?5 here because ?3 and ?4 are taken by the time and the count. It has to
// sit inside each side's query: filtering after the LIMIT would return short pages.
constexpr const char* kPageAfter =
    TLDB_NEWEST_OF_BOTH_SIDES(" AND timestamp < ?3 AND id > ?5", "?4");
constexpr const char* kLatest = TLDB_NEWEST_OF_BOTH_SIDES("", "1");
// With no time bound in this form, the removal bound is ?3, unlike in the paging statement.
constexpr const char* kLatestAfter = TLDB_NEWEST_OF_BOTH_SIDES(" AND id > ?3", "1");
// Received (not from the account), or sent and taken by the server (?3, delivered).
#define TLDB_RECEIVED_OR_SENT " AND (\"from\" != ?1 OR deliveryState = ?3)"
// A row the account sent with a NULL delivery state fails the comparison with ?3 and is passed
// over, so an older settled or received message can be the answer. Received rows match whatever
// their state.
constexpr const char* kLatestReceivedOrSent = TLDB_NEWEST_OF_BOTH_SIDES(TLDB_RECEIVED_OR_SENT, "1");
constexpr const char* kLatestReceivedOrSentAfter =
    TLDB_NEWEST_OF_BOTH_SIDES(TLDB_RECEIVED_OR_SENT " AND id > ?4", "1");

// Only one direction is wanted, so a single ordered walk is enough and no union is needed. The
// time bound is inclusive here, while the paging statements exclude theirs.
#define TLDB_LATEST_FROM_OTHERS(after)                          \
    "SELECT " TLDB_MESSAGE_COLUMNS                              \
    " FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND " \
    "\"to\" = ?1 AND timestamp <= ?3" after " ORDER BY timestamp DESC, id DESC LIMIT 1"
constexpr const char* kLatestFromOthers = TLDB_LATEST_FROM_OTHERS("");
constexpr const char* kLatestFromOthersAfter = TLDB_LATEST_FROM_OTHERS(" AND id > ?4");

// Only a message this account sent to that peer takes the peer's receipt.
constexpr const char* kMarkAcked =
    "UPDATE TLMessage SET isAcked = ?3 WHERE id = (SELECT id FROM TLMessage WHERE account = ?1 "
    "AND messageId = ?2 AND \"from\" = ?1 AND \"to\" = ?4 ORDER BY id DESC LIMIT 1)";
// Should several rows share the messageId for this peer, the one written last takes the mark, and
// only that one.
constexpr const char* kMarkDelivered =
    "UPDATE TLMessage SET isDelivered = ?3 WHERE id = (SELECT id FROM TLMessage WHERE "
    "account = ?1 AND messageId = ?2 AND \"from\" = ?1 AND \"to\" = ?4 ORDER BY id DESC "
    "LIMIT 1)";

// A message of this account whose delivery state was never settled (stored as none): being sent.
// Each walks its index of the rows in flight only (their condition is that index's own). Sends
// come in the order their rows were first written (ids only grow): a send's timestamp is the
// computer's clock, which may have been set back between two sends.
constexpr const char* kUnsettledSends =
    "SELECT " TLDB_MESSAGE_COLUMNS
    " FROM TLMessage INDEXED BY TLMessage_unsettled WHERE account = ?1 AND \"from\" = ?1 "
    "AND deliveryState IS NULL ORDER BY id";
// A received message with an attachment or thumbnail whose download had begun.
constexpr const char* kUnfinishedDownloads =
    "SELECT " TLDB_MESSAGE_COLUMNS
    " FROM TLMessage INDEXED BY TLMessage_downloading WHERE account = ?1 AND \"from\" != ?1 "
    "AND (instr(bodies, '\"attachmentDownloadStatus\":0') > 0 "
    "OR instr(bodies, '\"thumbnailDownloadStatus\":0') > 0) ORDER BY timestamp, id";
// IS NOT compares NULL as a value. With != a row whose state is still NULL would never match, and
// the first settling of a send would change nothing. Rows already in the state are left out, so
// they do not count as changes.
#define TLDB_MARK_SENT(more)                                                            \
    "UPDATE TLMessage SET deliveryState = ?3 WHERE account = ?1 AND \"from\" = ?1 AND " \
    "messageId = ?2 AND deliveryState IS NOT ?3" more
constexpr const char* kMarkSent = TLDB_MARK_SENT("");
// Narrows the mark to one group's row, where the plain form settles any row the account sent under
// that messageId.
constexpr const char* kMarkSentToGroup = TLDB_MARK_SENT(" AND isGroup = 1 AND \"to\" = ?4");

// RETURNING hands back what the unread count needs, in the order deleteMessageInTransaction reads
// it: column 0 is isRead, column 1 is the id. SQLite finishes the deletion during the first step,
// before it returns the row.
constexpr const char* kDeleteOne =
    "DELETE FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND \"to\" = ?3 AND "
    "groupSenderName = ?4 AND messageId = ?5 RETURNING isRead, id";
constexpr const char* kDeleteAccount = "DELETE FROM TLMessage WHERE account = ?1";
// A row with the chatter on both sides satisfies the OR once, so it is deleted and counted once.
constexpr const char* kDeleteChatter =
    "DELETE FROM TLMessage WHERE account = ?1 AND (\"from\" = ?2 OR \"to\" = ?2)";
// The unread rows the two statements above remove, by sender and receiver.
constexpr const char* kUnreadOfAccount =
    "SELECT \"from\", \"to\", count(*) FROM TLMessage WHERE account = ?1 AND isRead = 0 "
    "GROUP BY \"from\", \"to\"";
// Its condition must stay the same as kDeleteChatter's apart from the isRead test. If the two
// drift apart, the kept unread counts no longer match the rows that remain.
constexpr const char* kUnreadOfChatter =
    "SELECT \"from\", \"to\", count(*) FROM TLMessage WHERE account = ?1 AND isRead = 0 AND "
    "(\"from\" = ?2 OR \"to\" = ?2) GROUP BY \"from\", \"to\"";
// The caller binds the parameters first, and the SELECT must begin with TLDB_MESSAGE_COLUMNS,
// because readMessageRow goes by position. Rows keep the statement's order.
std::vector<TLMessageRow> readRows(const TLDBStatement& s) {
    std::vector<TLMessageRow> rows;
    while (s->executeStep()) rows.push_back(readMessageRow(*s));
    return rows;
}

// The other side of the conversation as the account sees it. For account "a", both a message from
// "a" to "b" and one from "b" to "a" give "b". A message the account sent to itself gives the
// account.
const std::string& chatterOf(const TLMessage& m, const std::string& account) {
    return m.from() == account ? m.to() : m.from();
}

// What the search index holds of a message: the text of each text body and the address of each
// location body, one a line, in the bodies' order; none without such a body.
std::optional<std::string> searchableText(const TLMessage& m) {
    // Unset means that no text or location body was found. A text body with an empty string still
    // sets it, so such a message does get an index entry.
    std::optional<std::string> text;
    for (const auto& body : m.messageBodies()) {
        if (!body) continue;
        std::string part;
        if (body->messageBodyType() == TLMessageBodyTypeText)
            part = static_cast<const TLTextMessageBody&>(*body).text();
        else if (body->messageBodyType() == TLMessageBodyTypeLocation)
            part = static_cast<const TLLocationMessageBody&>(*body).address();
        else
            continue;
        // The test is whether a part came before, not whether the text is empty. Bodies "hi", an
        // image and a location "Main St" give "hi\nMain St"; an empty text followed by "x" gives
        // "\nx".
        if (text)
            *text += '\n';
        else
            text.emplace();
        *text += part;
    }
    return text;
}

}  // namespace

// Writes the message row, the unread count and the search entry as separate steps, so the caller
// must hold a transaction to keep them in agreement. The kind decides about conflicts: New only
// adds and gives false for a row already stored, Stored only updates and gives false when there is
// none, and Any does either. A message that cannot be converted also gives false and leaves the
// rest of a batch to go on.
bool TLDBManager::saveMessageInTransaction(const TLMessage& message, const std::string& account,
                                           SaveKind kind) {
    auto row = TLMessageCategory::toManagedObject(message, account, std::nullopt);
    if (!row) {
        logFailure("saveMessage", "the bodies cannot be written as JSON");
        return false;
    }
    // The row stored for this message, if there is one.
    struct Stored {
        int64_t id;
        bool isRead;
    };
    // Looks the row up by the same five columns as the upsert's conflict target, so both always
    // mean the same row. It runs before the write for Stored, and after it for an update under
    // Any. The statement is reset on return.
    const auto stored = [&]() -> std::optional<Stored> {
        auto find = prepared(kRowIdOf);
        find->bind(1, row->account);
        find->bind(2, row->from);
        find->bind(3, row->to);
        find->bind(4, row->groupSenderName);
        find->bind(5, row->messageId);
        if (!find->executeStep()) return std::nullopt;
        return Stored{find->getColumn(0).getInt64(), find->getColumn(1).getInt64() != 0};
    };
    std::optional<Stored> known;
    // Stored must check first, because the upsert would otherwise insert the absent message, for
    // instance one deleted since the save was asked for.
    if (kind == SaveKind::Stored && !(known = stored())) return false;
    auto s = prepared(kind == SaveKind::New ? kInsertNewMessage : kUpsertMessage);
    // The indexes are the ?N numbers of TLDB_INSERT_MESSAGE, which both statements share, and not
    // the position of the columns in its list. A change to the numbering has to be made here too.
    s->bind(1, row->account);
    s->bind(2, row->from);
    s->bind(3, row->to);
    s->bind(4, row->messageId);
    s->bind(5, row->timestamp);
    s->bind(6, row->groupSenderName);
    tldb::bindOptional(*s, 7, row->ext);
    s->bind(8, row->bodies);
    s->bind(9, row->isRead);
    s->bind(10, row->isAcked);
    s->bind(11, row->isDelivered);
    s->bind(12, row->isEncryptedOnServer);
    s->bind(13, row->isAnonymousChat);
    s->bind(14, row->isGroup);
    s->bind(15, row->requireEncryption);
    // An unset state is bound as NULL. In a new row that is what kUnsettledSends looks for; in an
    // update, coalesce keeps the state already stored.
    if (row->deliveryState)
        s->bind(16, *row->deliveryState);
    else
        s->bind(16);
    // Serves only to find the conversation row. If the chatter has none, the message is stored
    // with a NULL conversation and hasSetConversation as 0, and a later save can still link it.
    s->bind(17, chatterOf(message, account));
    // A new row's id is above every id given before, even when the largest rows have gone
    // meanwhile (SQLite would give theirs again): a removal or mark takes only rows up to a
    // bound, and a row stored after it began is never below that bound.
    s->bind(18, highestRowId_ + 1);
    // The last inserted row id tells a new row from an updated one.
    sqlite3* handle = db_->getHandle();
    // SQLite keeps the last insert id for the whole connection, and an upsert that ends in an
    // update leaves it as it was. Without the zero, the id of an earlier insert, such as the
    // previous message's search entry, would make an update look like a new row.
    sqlite3_set_last_insert_rowid(handle, 0);
    if (s->exec() == 0) return false;  // a stored message that only new ones may not change
    int64_t id = sqlite3_last_insert_rowid(handle);
    const bool inserted = id != 0;
    // With 41 as the highest id so far, the row was bound to 42, and 42 is now the mark from which
    // the next one is counted.
    if (inserted) highestRowId_ = id;
    // Only a new row can raise the unread count. An update never turns a read row back to unread,
    // so it needs no counterpart.
    if (inserted && !row->isRead) noteUnread(row->account, row->from, row->to, 1, id);
    auto text = searchableText(message);
    if (!inserted) {
        // Reading after the upsert still gives the earlier read state, since the upsert does not
        // touch isRead. A row found before the write is used again and saves a query.
        const auto found = known ? known : stored();
        if (!found) return true;
        // The id is still 0 after an update; the mark and the index statements below need the
        // row's real one.
        id = found->id;
        // Only the step from unread to read lowers the count. Saving the same read message again
        // finds isRead set and does not subtract twice.
        if (row->isRead && !found->isRead) {
            auto mark = prepared(kMarkSavedRead);
            mark->bind(1, id);
            mark->exec();
            noteUnread(row->account, row->from, row->to, -1, id);
        }
        // Saved again: the entry stays while the text is the same (a read mark, a receipt, a
        // download), else it is replaced.
        std::optional<std::string> entryText;
        {
            // The inner block resets this SELECT before the entry is deleted or written below.
            auto entry = prepared(kIndexEntry);
            entry->bind(1, id);
            if (entry->executeStep()) entryText = entry->getColumn(0).getString();
        }
        // Two unset values are equal as well, so a message that had no entry and still has no text
        // ends here. An unset entry and an empty text differ, and the entry is then written.
        if (entryText == text) return true;
        if (entryText) {
            auto drop = prepared(kIndexDrop);
            drop->bind(1, id);
            drop->exec();
        }
    }
    // Reached by a new message without text, and by an updated one that lost its text: its old
    // entry has just been dropped and nothing takes its place.
    if (!text) return true;
    auto index = prepared(kIndexNew);
    index->bind(1, id);
    index->bind(2, *text);
    index->exec();
    return true;
}

bool TLDBManager::saveMessage(const std::shared_ptr<TLMessage>& message,
                              const std::string& account) {
    if (!message || account.empty()) return false;
    return transact("saveMessage", false,
                    [&] { return saveMessageInTransaction(*message, account, SaveKind::Any); });
}

// The batch shares one transaction. Null messages and those that could not be written are left out
// of the count without stopping the others. A result of 0 can mean an empty input, nothing written
// or a failed transaction.
int64_t TLDBManager::saveMessages(const std::vector<std::shared_ptr<TLMessage>>& messages,
                                  const std::string& account) {
    if (account.empty() || messages.empty()) return 0;
    return transact("saveMessages", int64_t{0}, [&] {
        int64_t count = 0;
        for (const auto& m : messages)
            if (m && saveMessageInTransaction(*m, account, SaveKind::Any)) ++count;
        return count;
    });
}

// Queues the save and returns without waiting for the database. The message object itself is kept,
// not a copy, so what gets stored is its content when the queued step runs. The written flag,
// which may be null, turns true only after the commit and stays as it was when the save fails or
// finds no stored row to update.
void TLDBManager::saveMessageLater(const std::shared_ptr<TLMessage>& message,
                                   const std::string& account,
                                   std::shared_ptr<std::atomic<bool>> written, bool onlyStored) {
    if (!message || account.empty()) return;
    {
        std::lock_guard lock(laterLock_);
        savesLater_.push_back({message, account, std::move(written), onlyStored});
        // The first save of a group queues the step, and later ones ride along with it. Once
        // saveMessagesAskedLater has swapped the list out under the same lock, the next save finds
        // it empty, brings the size to 1 and queues a new step.
        if (savesLater_.size() > 1) return;  // their step is queued already
    }
    // A waiting step does not keep the manager alive. If the manager is gone by then, the step
    // does nothing.
    std::weak_ptr<TLDBManager> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) self->saveMessagesAskedLater();
    });
}

void TLDBManager::saveMessagesAskedLater() {
    std::vector<SaveLater> asked;
    {
        // The lock covers only the swap, so that callers of saveMessageLater do not wait for the
        // database writes.
        std::lock_guard lock(laterLock_);
        asked.swap(savesLater_);
    }
    // The pointers lead into the asked list, which must not grow or shrink from here on. Within an
    // account the order of asking is kept, so of two saves of one message the later one is written
    // last.
    std::map<std::string, std::vector<const SaveLater*>> byAccount;
    for (const auto& save : asked) byAccount[save.account].push_back(&save);
    for (const auto& entry : byAccount) {
        const std::string& account = entry.first;
        const std::vector<const SaveLater*>& saves = entry.second;
        // Told written only once their transaction is committed.
        std::vector<const SaveLater*> saved;
        const bool committed = transact("saveMessages", false, [&] {
            // Starts the list afresh with the transaction's body, so that a body run again would
            // not list a save twice.
            saved.clear();
            for (const auto* save : saves)
                if (saveMessageInTransaction(*save->message, account,
                                             save->onlyStored ? SaveKind::Stored : SaveKind::Any))
                    saved.push_back(save);
            return true;
        });
        // A failed account leaves its flags untouched and does not hold back the other accounts.
        // Its saves are not put back on the list.
        if (!committed) continue;
        for (const auto* save : saved)
            if (save->written) save->written->store(true);
    }
}

// Updates only messages that still have a row, so a message removed meanwhile does not come back.
// Unset means an empty account or a failed transaction, while 0 means that nothing in the list was
// stored.
std::optional<int64_t> TLDBManager::saveStoredMessages(
    const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account) {
    if (account.empty()) return std::nullopt;
    if (messages.empty()) return 0;
    return transact("saveStoredMessages", std::optional<int64_t>{}, [&] {
        int64_t count = 0;
        for (const auto& m : messages)
            if (m && saveMessageInTransaction(*m, account, SaveKind::Stored)) ++count;
        return std::optional<int64_t>{count};
    });
}

// The answer has one entry for each input message, at the same index. False stands for a null
// message, one already stored or one that could not be converted. If the same message appears
// twice in the list, the first gets true and the second false.
std::optional<std::vector<bool>> TLDBManager::saveNewMessages(
    const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account) {
    if (account.empty()) return std::nullopt;
    if (messages.empty()) return std::vector<bool>{};
    return transact(
        "saveNewMessages", std::optional<std::vector<bool>>{},
        [&]() -> std::optional<std::vector<bool>> {
            std::vector<bool> added;
            added.reserve(messages.size());
            for (const auto& m : messages)
                added.push_back(m && saveMessageInTransaction(*m, account, SaveKind::New));
            return added;
        },
        true);
}

namespace {

// The silent conflict makes the change count the answer: 1 when the row was made now, 0 when the
// chatter had one.
constexpr const char* kAddConversationRow =
    "INSERT INTO TLConversation (account, chatter, isGroup) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (account, chatter) DO NOTHING";
constexpr const char* kDropConversationRow =
    "DELETE FROM TLConversation WHERE account = ?1 AND chatter = ?2";

}  // namespace

// Makes missing conversation rows, stores the messages, then takes back the rows that gained no
// message. If a chatter without a row sends only messages that are already stored, its row is
// made, stays marked false and is dropped again, so a repeated delivery does not bring back an
// empty conversation.
std::optional<std::vector<bool>> TLDBManager::saveReceivedMessages(
    const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account) {
    if (account.empty()) return std::nullopt;
    if (messages.empty()) return std::vector<bool>{};
    return transact(
        "saveReceivedMessages", std::optional<std::vector<bool>>{},
        [&]() -> std::optional<std::vector<bool>> {
            // Each chatter's row first, so that the messages are linked to it as they are
            // written; the rows made here, by chatter, with whether a message was added.
            std::map<std::string, bool> made;
            for (const auto& m : messages) {
                if (!m) continue;
                const std::string& chatter = chatterOf(*m, account);
                // Skips only chatters whose row was made in this call. For one that had a row
                // before, the insert is tried again with each message and changes nothing.
                if (made.contains(chatter)) continue;
                auto add = prepared(kAddConversationRow);
                add->bind(1, account);
                add->bind(2, chatter);
                // When several messages share a chatter, the first one in the list decides whether
                // its new row is a group.
                add->bind(3, m->isGroup());
                // No change: the chatter has its row already.
                if (add->exec() == 1) made.emplace(chatter, false);
            }
            std::vector<bool> added;
            added.reserve(messages.size());
            for (const auto& m : messages) {
                added.push_back(m && saveMessageInTransaction(*m, account, SaveKind::New));
                if (!added.back()) continue;
                // Chatters that had a row before the call are not in the map, so the clean-up
                // below cannot touch their conversations.
                if (auto it = made.find(chatterOf(*m, account)); it != made.end())
                    it->second = true;
            }
            for (const auto& [chatter, used] : made) {
                if (used) continue;
                auto drop = prepared(kDropConversationRow);
                drop->bind(1, account);
                drop->bind(2, chatter);
                drop->exec();
            }
            return added;
        },
        true);
}

// The SQL given must take the account as its only parameter, ?1, and select TLDB_MESSAGE_COLUMNS.
// An unset result means an empty account or a failed read; an account without matching rows gives
// an empty list.
std::optional<std::vector<TLMessageRow>> TLDBManager::loadAccountRows(const char* operation,
                                                                      const char* sql,
                                                                      const std::string& account) {
    using R = std::optional<std::vector<TLMessageRow>>;
    if (account.empty()) return std::nullopt;
    return read(operation, R{}, [&]() -> R {
        auto s = prepared(sql);
        s->bind(1, account);
        auto rows = readRows(s);
        // Filtering after the read works here because the statement has no LIMIT. The limited
        // queries put their bound into the SQL instead.
        dropHidden(rows);
        return rows;
    });
}

std::optional<std::vector<TLMessageRow>> TLDBManager::loadMessagesForAccount(
    const std::string& account) {
    return loadAccountRows("loadMessagesForAccount", kForAccount, account);
}

std::optional<std::vector<TLMessageRow>> TLDBManager::loadMessagesOfChatter(
    const std::string& chatter, const std::string& account) {
    using R = std::optional<std::vector<TLMessageRow>>;
    if (account.empty() || chatter.empty()) return std::nullopt;
    return read("loadMessagesOfChatter", R{}, [&]() -> R {
        auto s = prepared(kOfChatter);
        s->bind(1, account);
        s->bind(2, chatter);
        auto rows = readRows(s);
        dropHidden(rows);
        return rows;
    });
}

// Unset covers empty arguments, an unknown id, a hidden row and a failed read alike; the caller
// cannot tell them apart.
std::optional<TLMessageRow> TLDBManager::loadMessage(const std::string& messageId,
                                                     const std::string& account) {
    using R = std::optional<TLMessageRow>;
    if (account.empty() || messageId.empty()) return std::nullopt;
    return read("loadMessage", R{}, [&]() -> R {
        auto s = prepared(kById);
        s->bind(1, account);
        s->bind(2, messageId);
        if (!s->executeStep()) return std::nullopt;
        auto row = readMessageRow(*s);
        if (isHidden(row)) return std::nullopt;
        return row;
    });
}

std::vector<TLMessageRow> TLDBManager::loadMessages(const std::vector<std::string>& messageIds,
                                                    const std::string& account) {
    if (account.empty() || messageIds.empty()) return {};
    return read("loadMessages", std::vector<TLMessageRow>{}, [&] {
        auto s = prepared(kByIds);
        s->bind(1, account);
        // By default dump throws on a string that is not valid UTF-8. With replace, the bad bytes
        // become the replacement character and the other ids in the list are still looked up.
        s->bind(2, nlohmann::json(messageIds)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        auto rows = readRows(s);
        dropHidden(rows);
        return rows;
    });
}

// Gives the messages strictly older than the bound, oldest first, although the query picks them
// from the newest end. A count of 0 asks for all of them.
std::optional<std::vector<TLMessageRow>> TLDBManager::loadNumbersOfMessages(
    uint64_t count, int64_t before, const std::string& chatter, const std::string& account) {
    using R = std::optional<std::vector<TLMessageRow>>;
    if (account.empty() || chatter.empty()) return std::nullopt;
    return read("loadNumbersOfMessages", R{}, [&]() -> R {
        const Clearing* clearing = clearingOf(chatter, account);
        // The statement and the binding of ?5 below depend on the same pointer: kPage has no ?5 to
        // bind, and kPageAfter would match no row with it left NULL.
        auto s = prepared(clearing ? kPageAfter : kPage);
        s->bind(1, account);
        s->bind(2, chatter);
        s->bind(3, before);
        if (clearing) s->bind(5, clearing->upTo);
        // A count above INT64_MAX would not fit SQLite's signed limit, so it is treated like 0 and
        // becomes -1, which SQLite takes as no limit.
        const bool unlimited = count == 0 || count > uint64_t(INT64_MAX);
        s->bind(4, unlimited ? int64_t{-1} : static_cast<int64_t>(count));
        auto rows = readRows(s);
        // Turns the query's order round: rows at 10, 9, 8 are returned as 8, 9, 10.
        std::reverse(rows.begin(), rows.end());
        return rows;
    });
}

// The time bound notAfter counts only together with fromOthers; without it the newest message of
// either direction is returned and notAfter is ignored.
std::optional<TLMessageRow> TLDBManager::latestMessageForChatter(const std::string& chatter,
                                                                 bool fromOthers,
                                                                 const std::string& account,
                                                                 std::optional<int64_t> notAfter) {
    using R = std::optional<TLMessageRow>;
    if (account.empty() || chatter.empty()) return std::nullopt;
    return read("latestMessageForChatter", R{}, [&]() -> R {
        const Clearing* clearing = clearingOf(chatter, account);
        auto s = prepared(fromOthers ? (clearing ? kLatestFromOthersAfter : kLatestFromOthers)
                                     : (clearing ? kLatestAfter : kLatest));
        s->bind(1, account);
        s->bind(2, chatter);
        if (fromOthers) {
            // Without a bound the largest 64-bit value is used. As the comparison is <=, it lets
            // every timestamp through, and one statement serves both cases.
            s->bind(3,
                    static_cast<int64_t>(notAfter.value_or(std::numeric_limits<int64_t>::max())));
        }
        // The removal bound follows the last parameter of the chosen statement: ?4 after the time
        // bound of the fromOthers form, ?3 in the other form, which has none.
        if (clearing) s->bind(fromOthers ? 4 : 3, clearing->upTo);
        if (!s->executeStep()) return std::nullopt;
        return readMessageRow(*s);
    });
}

std::optional<TLMessageRow> TLDBManager::latestReceivedOrSentForChatter(
    const std::string& chatter, const std::string& account) {
    using R = std::optional<TLMessageRow>;
    if (account.empty() || chatter.empty()) return std::nullopt;
    return read("latestReceivedOrSentForChatter", R{}, [&]() -> R {
        const Clearing* clearing = clearingOf(chatter, account);
        auto s = prepared(clearing ? kLatestReceivedOrSentAfter : kLatestReceivedOrSent);
        s->bind(1, account);
        s->bind(2, chatter);
        s->bind(3, static_cast<int32_t>(TLMessageDeliveryStateDelivered));
        if (clearing) s->bind(4, clearing->upTo);
        if (!s->executeStep()) return std::nullopt;
        return readMessageRow(*s);
    });
}

// Sets the acknowledged mark to the given flag, so false takes it back. False is returned when the
// account sent no such message to this peer, or when the transaction fails.
bool TLDBManager::markMessageIsReadByReceiver(const std::string& messageId, bool flag,
                                              const std::string& peer, const std::string& account) {
    return transact("markMessageIsReadByReceiver", false, [&] {
        auto s = prepared(kMarkAcked);
        s->bind(1, account);
        s->bind(2, messageId);
        s->bind(3, flag);
        s->bind(4, peer);
        // SQLite counts a matched row as changed even if the value was the same, so a repeated
        // receipt also returns true.
        return s->exec() > 0;
    });
}

bool TLDBManager::markMessageIsReceivedByReceiver(const std::string& messageId, bool flag,
                                                  const std::string& peer,
                                                  const std::string& account) {
    return transact("markMessageIsReceivedByReceiver", false, [&] {
        auto s = prepared(kMarkDelivered);
        s->bind(1, account);
        s->bind(2, messageId);
        s->bind(3, flag);
        s->bind(4, peer);
        return s->exec() > 0;
    });
}

std::optional<std::vector<TLMessageRow>> TLDBManager::loadUnsettledSends(
    const std::string& account) {
    return loadAccountRows("loadUnsettledSends", kUnsettledSends, account);
}

std::optional<std::vector<TLMessageRow>> TLDBManager::loadUnfinishedDownloads(
    const std::string& account) {
    return loadAccountRows("loadUnfinishedDownloads", kUnfinishedDownloads, account);
}

bool TLDBManager::markSentMessageDeliveryState(const std::string& messageId, int32_t state,
                                               const std::string& account,
                                               const std::optional<std::string>& groupId) {
    // An absent group means any message sent under the id, while an empty group name is refused
    // rather than taken as absent.
    if (account.empty() || messageId.empty() || (groupId && groupId->empty())) return false;
    return transact("markSentMessageDeliveryState", false, [&] {
        auto s = prepared(groupId ? kMarkSentToGroup : kMarkSent);
        s->bind(1, account);
        s->bind(2, messageId);
        s->bind(3, state);
        if (groupId) s->bind(4, *groupId);
        // False also when the row already has this state, because the statement skips such rows.
        // It therefore does not prove that the message is missing.
        return s->exec() > 0;
    });
}

// Needs the caller's transaction, since the row and the unread count change in separate steps. The
// message serves only as an identity: whether it was unread is taken from the deleted row, not
// from the object, which may be out of date.
bool TLDBManager::deleteMessageInTransaction(const TLMessage& m, const std::string& account) {
    auto s = prepared(kDeleteOne);
    s->bind(1, account);
    s->bind(2, m.from());
    s->bind(3, m.to());
    s->bind(4, m.groupSenderName());
    s->bind(5, m.messageId());
    // One row at most: the identity is unique.
    if (!s->executeStep()) return false;
    // Only a row stored as unread was part of the count, so deleting a read one must not lower it.
    if (s->getColumn(0).getInt64() == 0)
        noteUnread(account, m.from(), m.to(), -1, s->getColumn(1).getInt64());
    return true;
}

bool TLDBManager::removeMessage(const std::shared_ptr<TLMessage>& message,
                                const std::string& account) {
    if (!message || account.empty()) return false;
    return transact("removeMessage", false,
                    [&] { return deleteMessageInTransaction(*message, account); });
}

// Counts the rows that were really deleted. Null entries, unknown messages and the second mention
// of one message add nothing.
std::optional<int64_t> TLDBManager::removeMessages(
    const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account) {
    if (account.empty()) return std::nullopt;
    if (messages.empty()) return 0;
    return transact("removeMessages", std::optional<int64_t>{}, [&]() -> std::optional<int64_t> {
        int64_t count = 0;
        for (const auto& m : messages)
            if (m && deleteMessageInTransaction(*m, account)) ++count;
        return count;
    });
}

int64_t TLDBManager::removeAllMessagesForAccount(const std::string& account) {
    if (account.empty()) return 0;
    return transact("removeAllMessagesForAccount", int64_t{0}, [&] {
        {
            // The unread rows must be tallied before the DELETE, as nothing is left to count
            // afterwards. The block resets the SELECT before the deletion starts.
            auto going = prepared(kUnreadOfAccount);
            going->bind(1, account);
            noteUnreadGoing(account, going);
        }
        auto s = prepared(kDeleteAccount);
        s->bind(1, account);
        s->exec();
        // Reports success as 1, not the number of rows removed, and does so even if the account
        // had no messages.
        return int64_t{1};
    });
}

int64_t TLDBManager::removeMessagesOfChatter(const std::string& chatter,
                                             const std::string& account) {
    return removeMessagesOfChatters({chatter}, account);
}

int64_t TLDBManager::removeMessagesOfChatters(const std::vector<std::string>& chatters,
                                              const std::string& account) {
    if (account.empty()) return 0;
    return transact("removeMessagesOfChatters", int64_t{0}, [&] {
        int64_t count = 0;
        for (const auto& chatter : chatters) {
            if (chatter.empty()) continue;
            {
                // Tally and deletion take turns, one chatter at a time. An unread row between two
                // listed chatters goes with the first and is gone when the second is tallied;
                // tallying all chatters up front would subtract it twice.
                auto going = prepared(kUnreadOfChatter);
                going->bind(1, account);
                going->bind(2, chatter);
                noteUnreadGoing(account, going);
            }
            auto s = prepared(kDeleteChatter);
            s->bind(1, account);
            s->bind(2, chatter);
            count += s->exec();
        }
        return count;
    });
}

// Makes the query texts reachable through the class, as the constants themselves are local to this
// source. They are the very strings the two loaders prepare, so the two uses cannot differ.
const char* const TLDBManager::kUnsettledSendsQuery = kUnsettledSends;
const char* const TLDBManager::kUnfinishedDownloadsQuery = kUnfinishedDownloads;

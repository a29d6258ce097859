// The Message family: stored messages of every account.
#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include <sqlite3.h>

#include "im/store/TLDBManager+Internal.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Ascii.h"

using tldb::readMessageRow;

namespace {

// One message row; conflicts go by the row's identity (conversation, sender and id). A new row
// takes the id ?18, or SQLite's next one when it is null.
#define TLDB_INSERT_MESSAGE                                                                      \
    "INSERT INTO TLMessage (id, account, \"from\", \"to\", messageId, timestamp, "               \
    "groupSenderName, ext, bodies, isRead, isAcked, isDelivered, isEncryptedOnServer, "          \
    "isAnonymousChat, isGroup, requireEncryption, deliveryState, conversation, "                 \
    "hasSetConversation) "                                                                       \
    "VALUES (?18, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "       \
    "(SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17), "                     \
    "(SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17) IS NOT NULL) "         \
    "ON CONFLICT (account, \"from\", \"to\", groupSenderName, messageId) DO "

// A message read stays read: a save of a copy taken before its read mark (a download's state, a
// receipt) must not undo the mark. Marks go through their own statements.
constexpr const char* kUpsertMessage = TLDB_INSERT_MESSAGE R"(UPDATE SET
    timestamp = excluded.timestamp, ext = coalesce(excluded.ext, ext),
    bodies = excluded.bodies, isRead = isRead OR excluded.isRead, isAcked = excluded.isAcked,
    isDelivered = excluded.isDelivered, isEncryptedOnServer = excluded.isEncryptedOnServer,
    isAnonymousChat = excluded.isAnonymousChat, isGroup = excluded.isGroup,
    requireEncryption = excluded.requireEncryption,
    deliveryState = coalesce(excluded.deliveryState, deliveryState),
    conversation = CASE WHEN hasSetConversation THEN conversation ELSE excluded.conversation END,
    hasSetConversation = hasSetConversation OR excluded.hasSetConversation)";

// A received stanza only ever adds a row: one already stored keeps its text.
constexpr const char* kInsertNewMessage = TLDB_INSERT_MESSAGE "NOTHING";

// The row an upsert updated, by its identity. (A RETURNING clause would say it too, but it makes
// SQLite build and drop a table in memory for every statement.)
constexpr const char* kRowIdOf =
    "SELECT id FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND \"to\" = ?3 AND "
    "groupSenderName = ?4 AND messageId = ?5";

// The search index's entry of a row: written with a new row; of an updated row read, and
// replaced when the message's text changed.
constexpr const char* kIndexNew = "INSERT INTO TLMessageText (rowid, text) VALUES (?1, ?2)";
constexpr const char* kIndexEntry = "SELECT text FROM TLMessageText WHERE rowid = ?1";
constexpr const char* kIndexDrop = "DELETE FROM TLMessageText WHERE rowid = ?1";

constexpr const char* kForAccount =
    "SELECT " TLDB_MESSAGE_COLUMNS " FROM TLMessage WHERE account = ?1 ORDER BY timestamp, id";

constexpr const char* kOfChatter = "SELECT " TLDB_MESSAGE_COLUMNS
                                   " FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 "
                                   "UNION SELECT " TLDB_MESSAGE_COLUMNS
                                   " FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 "
                                   "ORDER BY timestamp, id";

constexpr const char* kById = "SELECT " TLDB_MESSAGE_COLUMNS
                              " FROM TLMessage WHERE account = ?1 AND messageId = ?2 "
                              "ORDER BY timestamp, id LIMIT 1";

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
constexpr const char* kPage = TLDB_NEWEST_OF_BOTH_SIDES(" AND timestamp < ?3", "?4");
constexpr const char* kPageAfter =
    TLDB_NEWEST_OF_BOTH_SIDES(" AND timestamp < ?3 AND id > ?5", "?4");
constexpr const char* kLatest = TLDB_NEWEST_OF_BOTH_SIDES("", "1");
constexpr const char* kLatestAfter = TLDB_NEWEST_OF_BOTH_SIDES(" AND id > ?3", "1");
// Received (not from the account), or sent and taken by the server (?3, delivered).
#define TLDB_RECEIVED_OR_SENT " AND (\"from\" != ?1 OR deliveryState = ?3)"
constexpr const char* kLatestReceivedOrSent = TLDB_NEWEST_OF_BOTH_SIDES(TLDB_RECEIVED_OR_SENT, "1");
constexpr const char* kLatestReceivedOrSentAfter =
    TLDB_NEWEST_OF_BOTH_SIDES(TLDB_RECEIVED_OR_SENT " AND id > ?4", "1");

#define TLDB_LATEST_FROM_OTHERS(after)                                   \
    "SELECT " TLDB_MESSAGE_COLUMNS                                       \
    " FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND "          \
    "\"to\" = ?1 AND timestamp <= ?3" after                             \
    " ORDER BY timestamp DESC, id DESC LIMIT 1"
constexpr const char* kLatestFromOthers = TLDB_LATEST_FROM_OTHERS("");
constexpr const char* kLatestFromOthersAfter = TLDB_LATEST_FROM_OTHERS(" AND id > ?4");

// Only a message this account sent to that peer takes the peer's receipt.
constexpr const char* kMarkAcked =
    "UPDATE TLMessage SET isAcked = ?3 WHERE id = (SELECT id FROM TLMessage WHERE account = ?1 "
    "AND messageId = ?2 AND \"from\" = ?1 AND \"to\" = ?4 ORDER BY id DESC LIMIT 1)";
constexpr const char* kMarkDelivered =
    "UPDATE TLMessage SET isDelivered = ?3 WHERE id = (SELECT id FROM TLMessage WHERE "
    "account = ?1 AND messageId = ?2 AND \"from\" = ?1 AND \"to\" = ?4 ORDER BY id DESC "
    "LIMIT 1)";

// A message of this account whose delivery state was never settled (stored as none): being sent.
// Each walks its index of the rows in flight only (their condition is that index's own).
constexpr const char* kUnsettledSends =
    "SELECT " TLDB_MESSAGE_COLUMNS
    " FROM TLMessage INDEXED BY TLMessage_unsettled WHERE account = ?1 AND \"from\" = ?1 "
    "AND deliveryState IS NULL ORDER BY timestamp, id";
// A received message with an attachment or thumbnail whose download had begun.
constexpr const char* kUnfinishedDownloads =
    "SELECT " TLDB_MESSAGE_COLUMNS
    " FROM TLMessage INDEXED BY TLMessage_downloading WHERE account = ?1 AND \"from\" != ?1 "
    "AND (instr(bodies, '\"attachmentDownloadStatus\":0') > 0 "
    "OR instr(bodies, '\"thumbnailDownloadStatus\":0') > 0) ORDER BY timestamp, id";
#define TLDB_MARK_SENT(more)                                                            \
    "UPDATE TLMessage SET deliveryState = ?3 WHERE account = ?1 AND \"from\" = ?1 AND " \
    "messageId = ?2 AND deliveryState IS NOT ?3" more
constexpr const char* kMarkSent = TLDB_MARK_SENT("");
constexpr const char* kMarkSentToGroup = TLDB_MARK_SENT(" AND isGroup = 1 AND \"to\" = ?4");

constexpr const char* kDeleteOne =
    "DELETE FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND \"to\" = ?3 AND "
    "groupSenderName = ?4 AND messageId = ?5";
constexpr const char* kDeleteAccount = "DELETE FROM TLMessage WHERE account = ?1";
constexpr const char* kDeleteChatter =
    "DELETE FROM TLMessage WHERE account = ?1 AND (\"from\" = ?2 OR \"to\" = ?2)";
// A scan: the cheap substring test on the stored text narrows the rows; the bodies, once read
// into the message, then decide (foundLiterally). The order is made in memory too: the sorter
// would carry every column of every row.
#define TLDB_SEARCH_BODIES " AND instr(lower(bodies), ?2) > 0"

// Three characters or more: the trigram index names the candidates (it folds more letters than
// the literal match, so it never misses one); the literal match on the bodies alone then decides.
// Nearly every candidate holds the text, so a substring test in SQL would only repeat it. The
// candidates come in row id order and each row is read by its id as it comes: no list of them is
// built first, and the account's indexes stay out.
#define TLDB_SEARCH_INDEXED                                                           \
    "SELECT " TLDB_MESSAGE_COLUMNS                                                    \
    " FROM TLMessageText CROSS JOIN TLMessage ON TLMessage.id = TLMessageText.rowid " \
    "WHERE TLMessageText MATCH ?5 AND +account = ?1"

constexpr const char* kSearchIndexed = TLDB_SEARCH_INDEXED;
constexpr const char* kSearchIndexedChatter =
    TLDB_SEARCH_INDEXED " AND (+\"from\" = ?4 OR +\"to\" = ?4)";

constexpr const char* kSearch =
    "SELECT " TLDB_MESSAGE_COLUMNS " FROM TLMessage WHERE account = ?1" TLDB_SEARCH_BODIES;
constexpr const char* kSearchChatter = "SELECT " TLDB_MESSAGE_COLUMNS
                                       " FROM TLMessage WHERE account = ?1 AND (\"from\" = ?4 OR "
                                       "\"to\" = ?4)" TLDB_SEARCH_BODIES;

// The search's own test: the text of a text body or the address of a location body holds
// `needle` (lower case), letters compared in ASCII lower case as SQLite's lower() does.
bool foundLiterally(const TLMessage& message, const std::string& needle) {
    const auto holds = [&](const std::string& text) {
        return platform::foundation::asciiLower(text).find(needle) != std::string::npos;
    };
    for (const auto& body : message.messageBodies()) {
        if (!body) continue;
        if (body->messageBodyType() == TLMessageBodyTypeText &&
            holds(static_cast<const TLTextMessageBody&>(*body).text()))
            return true;
        if (body->messageBodyType() == TLMessageBodyTypeLocation &&
            holds(static_cast<const TLLocationMessageBody&>(*body).address()))
            return true;
    }
    return false;
}

// Characters (not bytes) of a UTF-8 text.
size_t characters(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The index's query for the criteria: its three-character pieces, each quoted, all required. A
// row holding the criteria holds each piece; the literal check then drops rows that hold the
// pieces apart. Up to 16 pieces spread over a long criteria are enough to narrow the rows.
std::string trigramQuery(const std::string& s) {
    std::vector<size_t> starts;  // byte offset of each character
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(s.size());
    const size_t pieces = starts.size() - 3;  // characters - 2
    const size_t step = pieces > 16 ? (pieces + 15) / 16 : 1;
    std::string query;
    for (size_t p = 0; p < pieces; p += step) {
        if (!query.empty()) query += " AND ";
        query += '"';
        for (size_t i = starts[p]; i < starts[p + 3]; ++i) {
            if (s[i] == '"') query += '"';
            query += s[i];
        }
        query += '"';
    }
    return query;
}

std::vector<TLMessageRow> readRows(const TLDBStatement& s) {
    std::vector<TLMessageRow> rows;
    while (s->executeStep()) rows.push_back(readMessageRow(*s));
    return rows;
}

const std::string& chatterOf(const TLMessage& m, const std::string& account) {
    return m.from() == account ? m.to() : m.from();
}

// What the search index holds of a message: the text of each text body and the address of each
// location body, one a line, in the bodies' order; none without such a body.
std::optional<std::string> searchableText(const TLMessage& m) {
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
        if (text)
            *text += '\n';
        else
            text.emplace();
        *text += part;
    }
    return text;
}

}  // namespace

bool TLDBManager::saveMessageInTransaction(const TLMessage& message, const std::string& account,
                                           SaveKind kind) {
    auto row = TLMessageCategory::toManagedObject(message, account, std::nullopt);
    if (!row) {
        logFailure("saveMessage", "the bodies cannot be written as JSON");
        return false;
    }
    // The id of the row stored for this message, if there is one.
    const auto storedId = [&]() -> std::optional<int64_t> {
        auto find = prepared(kRowIdOf);
        find->bind(1, row->account);
        find->bind(2, row->from);
        find->bind(3, row->to);
        find->bind(4, row->groupSenderName);
        find->bind(5, row->messageId);
        if (!find->executeStep()) return std::nullopt;
        return find->getColumn(0).getInt64();
    };
    std::optional<int64_t> known;
    if (kind == SaveKind::Stored && !(known = storedId())) return false;
    auto s = prepared(kind == SaveKind::New ? kInsertNewMessage : kUpsertMessage);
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
    if (row->deliveryState)
        s->bind(16, *row->deliveryState);
    else
        s->bind(16);
    s->bind(17, chatterOf(message, account));
    // A new row's id is above every id given before, even when the largest rows have gone
    // meanwhile (SQLite would give theirs again): a removal or mark takes only rows up to a
    // bound, and a row stored after it began is never below that bound.
    s->bind(18, highestRowId_ + 1);
    // The last inserted row id tells a new row from an updated one.
    sqlite3* handle = db_->getHandle();
    sqlite3_set_last_insert_rowid(handle, 0);
    if (s->exec() == 0) return false;  // a stored message that only new ones may not change
    int64_t id = sqlite3_last_insert_rowid(handle);
    const bool inserted = id != 0;
    if (inserted) highestRowId_ = id;
    auto text = searchableText(message);
    if (!inserted) {
        const auto found = known ? known : storedId();
        if (!found) return true;
        id = *found;
        // Saved again: the entry stays while the text is the same (a read mark, a receipt, a
        // download), else it is replaced.
        std::optional<std::string> stored;
        {
            auto entry = prepared(kIndexEntry);
            entry->bind(1, id);
            if (entry->executeStep()) stored = entry->getColumn(0).getString();
        }
        if (stored == text) return true;
        if (stored) {
            auto drop = prepared(kIndexDrop);
            drop->bind(1, id);
            drop->exec();
        }
    }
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

constexpr const char* kAddConversationRow =
    "INSERT INTO TLConversation (account, chatter, isGroup) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (account, chatter) DO NOTHING";
constexpr const char* kDropConversationRow =
    "DELETE FROM TLConversation WHERE account = ?1 AND chatter = ?2";

}  // namespace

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
                if (made.contains(chatter)) continue;
                auto add = prepared(kAddConversationRow);
                add->bind(1, account);
                add->bind(2, chatter);
                add->bind(3, m->isGroup());
                // No change: the chatter has its row already.
                if (add->exec() == 1) made.emplace(chatter, false);
            }
            std::vector<bool> added;
            added.reserve(messages.size());
            for (const auto& m : messages) {
                added.push_back(m && saveMessageInTransaction(*m, account, SaveKind::New));
                if (!added.back()) continue;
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

std::optional<std::vector<TLMessageRow>> TLDBManager::loadAccountRows(const char* operation,
                                                                      const char* sql,
                                                                      const std::string& account) {
    using R = std::optional<std::vector<TLMessageRow>>;
    if (account.empty()) return std::nullopt;
    return read(operation, R{}, [&]() -> R {
        auto s = prepared(sql);
        s->bind(1, account);
        auto rows = readRows(s);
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
        s->bind(2, nlohmann::json(messageIds)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        auto rows = readRows(s);
        dropHidden(rows);
        return rows;
    });
}

std::optional<std::vector<TLMessageRow>> TLDBManager::loadNumbersOfMessages(
    uint64_t count, int64_t before, const std::string& chatter, const std::string& account) {
    using R = std::optional<std::vector<TLMessageRow>>;
    if (account.empty() || chatter.empty()) return std::nullopt;
    return read("loadNumbersOfMessages", R{}, [&]() -> R {
        const Clearing* clearing = clearingOf(chatter, account);
        auto s = prepared(clearing ? kPageAfter : kPage);
        s->bind(1, account);
        s->bind(2, chatter);
        s->bind(3, before);
        if (clearing) s->bind(5, clearing->upTo);
        const bool unlimited = count == 0 || count > uint64_t(INT64_MAX);
        s->bind(4, unlimited ? int64_t{-1} : static_cast<int64_t>(count));
        auto rows = readRows(s);
        std::reverse(rows.begin(), rows.end());
        return rows;
    });
}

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
            s->bind(3,
                    static_cast<int64_t>(notAfter.value_or(std::numeric_limits<int64_t>::max())));
        }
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

bool TLDBManager::markMessageIsReadByReceiver(const std::string& messageId, bool flag,
                                              const std::string& peer, const std::string& account) {
    return transact("markMessageIsReadByReceiver", false, [&] {
        auto s = prepared(kMarkAcked);
        s->bind(1, account);
        s->bind(2, messageId);
        s->bind(3, flag);
        s->bind(4, peer);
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
    if (account.empty() || messageId.empty() || (groupId && groupId->empty())) return false;
    return transact("markSentMessageDeliveryState", false, [&] {
        auto s = prepared(groupId ? kMarkSentToGroup : kMarkSent);
        s->bind(1, account);
        s->bind(2, messageId);
        s->bind(3, state);
        if (groupId) s->bind(4, *groupId);
        return s->exec() > 0;
    });
}

namespace {
bool deleteMessage(TLDBManager& db, const TLMessage& m, const std::string& account) {
    auto s = db.prepared(kDeleteOne);
    s->bind(1, account);
    s->bind(2, m.from());
    s->bind(3, m.to());
    s->bind(4, m.groupSenderName());
    s->bind(5, m.messageId());
    return s->exec() > 0;
}
}  // namespace

bool TLDBManager::removeMessage(const std::shared_ptr<TLMessage>& message,
                                const std::string& account) {
    if (!message || account.empty()) return false;
    return transact("removeMessage", false,
                    [&] { return deleteMessage(*this, *message, account); });
}

std::optional<int64_t> TLDBManager::removeMessages(
    const std::vector<std::shared_ptr<TLMessage>>& messages, const std::string& account) {
    if (account.empty()) return std::nullopt;
    if (messages.empty()) return 0;
    return transact("removeMessages", std::optional<int64_t>{}, [&]() -> std::optional<int64_t> {
        int64_t count = 0;
        for (const auto& m : messages)
            if (m && deleteMessage(*this, *m, account)) ++count;
        return count;
    });
}

int64_t TLDBManager::removeAllMessagesForAccount(const std::string& account) {
    if (account.empty()) return 0;
    return transact("removeAllMessagesForAccount", int64_t{0}, [&] {
        auto s = prepared(kDeleteAccount);
        s->bind(1, account);
        s->exec();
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
            auto s = prepared(kDeleteChatter);
            s->bind(1, account);
            s->bind(2, chatter);
            count += s->exec();
        }
        return count;
    });
}

std::optional<std::vector<std::shared_ptr<TLMessage>>> TLDBManager::searchMessagesWithCriteria(
    const std::string& criteria, const std::string& account, const std::string& chatter) {
    using R = std::optional<std::vector<std::shared_ptr<TLMessage>>>;
    if (criteria.empty() || account.empty()) return std::nullopt;
    std::string escaped;
    try {
        escaped = nlohmann::json(criteria).dump();
    } catch (const nlohmann::json::exception&) {
        return std::vector<std::shared_ptr<TLMessage>>{};  // not UTF-8: no stored text holds it
    }
    escaped = platform::foundation::asciiLower(escaped.substr(1, escaped.size() - 2));
    const std::string needle = platform::foundation::asciiLower(criteria);
    // One pass: each row read into the same buffer becomes its message at once, and only a
    // message that holds the text is kept; the order is made on the kept ones.
    struct Found {
        int64_t timestamp;
        int64_t rowId;
        std::shared_ptr<TLMessage> message;
    };
    auto found = read(
        "searchMessagesWithCriteria", std::optional<std::vector<Found>>{},
        [&]() -> std::optional<std::vector<Found>> {
            const bool indexed = characters(criteria) >= kIndexedSearchLength;
            const char* sql = indexed ? (chatter.empty() ? kSearchIndexed : kSearchIndexedChatter)
                                      : (chatter.empty() ? kSearch : kSearchChatter);
            // Stepped with SQLite's own calls, which read thousands of rows at a fraction of
            // the cost of column handles; made for each search, a small cost beside its rows.
            sqlite3* handle = db_->getHandle();
            sqlite3_stmt* raw = nullptr;
            if (const int rc = sqlite3_prepare_v2(handle, sql, -1, &raw, nullptr); rc != SQLITE_OK)
                throw SQLite::Exception(handle, rc);
            const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, &sqlite3_finalize);
            const auto bind = [&](int index, const std::string& value) {
                if (const int rc = sqlite3_bind_text(raw, index, value.data(),
                                                     static_cast<int>(value.size()), SQLITE_STATIC);
                    rc != SQLITE_OK)
                    throw SQLite::Exception(handle, rc);
            };
            bind(1, account);
            if (!chatter.empty()) bind(4, chatter);
            const std::string query = indexed ? trigramQuery(criteria) : std::string();
            if (indexed)
                bind(5, query);
            else
                bind(2, escaped);
            std::vector<Found> kept;
            TLMessageRow row;
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                tldb::readMessageRowInto(raw, 0, row);
                if (!clearings_.empty() && isHidden(row)) continue;
                // A lone text body is tested in its stored text; the message made for a kept
                // row builds its bodies only when its reader asks for them.
                std::shared_ptr<TLMessage> m;
                if (const auto text = TLMessageCategory::loneTextOfStoredBodies(row.bodies)) {
                    if (platform::foundation::asciiLower(*text).find(needle) == std::string::npos)
                        continue;
                    m = TLMessageCategory::createMessageFromReadableObject(row);
                } else {
                    m = TLMessageCategory::createMessageFromObject(row);
                    if (m && !foundLiterally(*m, needle)) continue;
                }
                if (m) kept.push_back({row.timestamp, row.rowId, std::move(m)});
            }
            if (step != SQLITE_DONE) throw SQLite::Exception(handle, step);
            return kept;
        });
    if (!found) return std::nullopt;
    // Rows come in row id order, which is mostly the order of their times already.
    const auto earlier = [](const Found& a, const Found& b) {
        return std::tie(a.timestamp, a.rowId) < std::tie(b.timestamp, b.rowId);
    };
    if (!std::is_sorted(found->begin(), found->end(), earlier))
        std::sort(found->begin(), found->end(), earlier);
    R::value_type result;
    result.reserve(found->size());
    for (auto& f : *found) result.push_back(std::move(f.message));
    return result;
}

const char* const TLDBManager::kUnsettledSendsQuery = kUnsettledSends;
const char* const TLDBManager::kUnfinishedDownloadsQuery = kUnfinishedDownloads;

bool TLDBManager::_isMatchedMessage(const TLMessage& message, const std::string& criteria) {
    const std::string needle = platform::foundation::asciiLower(criteria);
    auto holds = [&](const std::string& text) {
        return platform::foundation::asciiLower(text).find(needle) != std::string::npos;
    };
    for (const auto& body : message.messageBodies()) {
        if (!body) continue;
        switch (body->messageBodyType()) {
            case TLMessageBodyTypeText:
                if (holds(static_cast<const TLTextMessageBody&>(*body).text())) return true;
                break;
            case TLMessageBodyTypeImage: {
                const auto& image = static_cast<const TLImageMessageBody&>(*body);
                if (holds(image.displayName()) || holds(image.thumbnailDisplayName())) return true;
                break;
            }
            case TLMessageBodyTypeVideo:
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                if (auto file = std::dynamic_pointer_cast<ITLFileMessageBody>(body);
                    file && holds(file->displayName()))
                    return true;
                break;
            case TLMessageBodyTypeLocation:
                if (holds(static_cast<const TLLocationMessageBody&>(*body).address())) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

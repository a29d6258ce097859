// The Conversation family: one row per conversation of each account, and the read marks and
// unread counts over the stored messages.
#include <algorithm>
#include <limits>

#include "im/store/TLConversation.h"
#include "im/store/TLDBManager+Internal.h"
#include "im/store/TLMessagePool.h"

namespace {

constexpr const char* kFind =
    "SELECT id, account, chatter, isGroup, enableReceiveMessage, enableUnreadMessagesCountEvent "
    "FROM TLConversation WHERE account = ?1 AND chatter = ?2";
constexpr const char* kAll =
    "SELECT id, account, chatter, isGroup, enableReceiveMessage, enableUnreadMessagesCountEvent "
    "FROM TLConversation WHERE account = ?1 ORDER BY id";
// The whole list in one query: each conversation with its chatter's newest message (each side of
// "from or to" walks its own index and stops at one row). The unread counts are the ones kept.
constexpr const char* kAllWithLatest =
    "SELECT c.id, c.account, c.chatter, c.isGroup, c.enableReceiveMessage, "
    "c.enableUnreadMessagesCountEvent, "
    "m.id, m.account, m.\"from\", m.\"to\", m.messageId, m.timestamp, m.groupSenderName, m.ext, "
    "m.bodies, m.isRead, m.isAcked, m.isDelivered, m.isEncryptedOnServer, m.isAnonymousChat, "
    "m.isGroup, m.requireEncryption, m.deliveryState, m.hasSetConversation "
    "FROM TLConversation c LEFT JOIN TLMessage m ON m.id = (SELECT id FROM ("
    "SELECT * FROM (SELECT id, timestamp FROM TLMessage WHERE account = c.account AND "
    "\"from\" = c.chatter ORDER BY timestamp DESC, id DESC LIMIT 1) UNION ALL "
    "SELECT * FROM (SELECT id, timestamp FROM TLMessage WHERE account = c.account AND "
    "\"to\" = c.chatter ORDER BY timestamp DESC, id DESC LIMIT 1)) "
    "ORDER BY timestamp DESC, id DESC LIMIT 1) "
    "WHERE c.account = ?1 ORDER BY c.id";
constexpr const char* kLatestLinked = "SELECT " TLDB_MESSAGE_COLUMNS
                                      " FROM TLMessage WHERE conversation = ?1 "
                                      "ORDER BY timestamp DESC, id DESC LIMIT 1";
// While the chatter's messages are being removed: only rows stored since (after ?2).
constexpr const char* kLatestLinkedAfter = "SELECT " TLDB_MESSAGE_COLUMNS
                                           " FROM TLMessage WHERE conversation = ?1 AND id > ?2 "
                                           "ORDER BY timestamp DESC, id DESC LIMIT 1";
constexpr const char* kUpsert =
    "INSERT INTO TLConversation (account, chatter, isGroup, enableReceiveMessage, "
    "enableUnreadMessagesCountEvent) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account, chatter) "
    "DO UPDATE SET isGroup = excluded.isGroup, enableReceiveMessage = "
    "excluded.enableReceiveMessage, enableUnreadMessagesCountEvent = "
    "excluded.enableUnreadMessagesCountEvent";
constexpr const char* kAddUnlessStored =
    "INSERT INTO TLConversation (account, chatter, isGroup, enableReceiveMessage, "
    "enableUnreadMessagesCountEvent) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account, chatter) "
    "DO NOTHING";
constexpr const char* kDelete =
    "DELETE FROM TLConversation WHERE account = ?1 AND chatter = ?2 RETURNING id";
// Rows up to ?2 are being removed already: they are left as they are.
constexpr const char* kUnlink =
    "UPDATE TLMessage SET conversation = NULL WHERE conversation = ?1 AND id > ?2";
constexpr const char* kTotalUnread =
    "SELECT count(*) FROM TLMessage WHERE account = ?1 AND isRead = 0";
// Two counts, each on its own unread index; a message to oneself is counted on the "from" side.
// While the chatter's messages are being removed, the rows stored before (up to ?3) are hidden.
#define TLDB_UNREAD(rows)                                                                     \
    "SELECT (SELECT count(*) FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND isRead = 0" \
    rows ") + (SELECT count(*) FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 AND "          \
         "\"from\" <> ?2 AND isRead = 0" rows ")"
constexpr const char* kUnread = TLDB_UNREAD("");
constexpr const char* kUnreadAfter = TLDB_UNREAD(" AND id > ?3");
constexpr const char* kUnreadHidden = TLDB_UNREAD(" AND id <= ?3");
// Marking read takes only the unread rows, from the unread indexes (nothing to walk when nothing
// is unread); marking unread walks the conversation's own rows. Each side of "from or to" has its
// own index: a plain OR over both would walk every message of the account.
// Rows up to ?3 are being removed: they are left as they are (0 when nothing is); rows above ?4
// were stored after the mark was asked, and are left too. Each changed message is answered, for
// the held records and the unread counts.
#define TLDB_MARK_ALL(set, unmarked)                                     \
    "UPDATE TLMessage SET isRead = " set                                 \
    " WHERE id IN (SELECT id FROM TLMessage WHERE "                      \
    "account = ?1 AND \"from\" = ?2 AND " unmarked                       \
    " AND id > ?3 AND +id <= ?4 UNION ALL SELECT "                       \
    "id FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 AND " unmarked \
    " AND id > ?3 AND +id <= ?4) RETURNING messageId, \"from\", groupSenderName, \"to\", id"
constexpr const char* kMarkAllRead = TLDB_MARK_ALL("1", "isRead = 0");
constexpr const char* kMarkAllUnread = TLDB_MARK_ALL("0", "isRead <> 0");
// The message marked on its own, and the mark, written also when the flag is already so: the
// answer then says the message is stored.
constexpr const char* kFindOne =
    "SELECT id, \"from\", \"to\", isRead FROM TLMessage WHERE account = ?1 AND messageId = ?2 "
    "AND (\"from\" = ?3 OR \"to\" = ?3) ORDER BY id DESC LIMIT 1";
constexpr const char* kMarkOne = "UPDATE TLMessage SET isRead = ?2 WHERE id = ?1";

void readConversationInto(const SQLite::Statement& s, TLConversationRow& r) {
    r.rowId = s.getColumn(0).getInt64();
    r.account = s.getColumn(1).getString();
    r.chatter = s.getColumn(2).getString();
    r.isGroup = tldb::flag(s.getColumn(3));
    r.enableReceiveMessage = tldb::flag(s.getColumn(4));
    r.enableUnreadMessagesCountEvent = tldb::flag(s.getColumn(5));
}

TLConversationRow readConversation(const SQLite::Statement& s) {
    TLConversationRow r;
    readConversationInto(s, r);
    return r;
}

// Writes the conversation's row with `s` (kUpsert or kAddUnlessStored).
void writeConversation(TLDBStatement s, const TLConversation& c, const std::string& account) {
    s->bind(1, account);
    s->bind(2, c.chatter());
    s->bind(3, c.isGroup());
    s->bind(4, c.enableReceiveMessage());
    s->bind(5, c.enableUnreadMessagesCountEvent());
    s->exec();
}

}  // namespace

const char* const TLDBManager::kConversationListQuery = kAllWithLatest;
const char* const TLDBManager::kMarkAllReadQuery = kMarkAllRead;
const char* const TLDBManager::kUnreadCountQuery = kUnread;
const char* const TLDBManager::kUnreadHiddenQuery = kUnreadHidden;

std::optional<TLConversationRow> TLDBManager::conversationForChatter(const std::string& chatter,
                                                                     const std::string& account) {
    using R = std::optional<TLConversationRow>;
    if (chatter.empty() || account.empty()) return std::nullopt;
    return read("conversationForChatter", R{}, [&]() -> R {
        R row;
        {
            auto s = prepared(kFind);
            s->bind(1, account);
            s->bind(2, chatter);
            if (!s->executeStep()) return std::nullopt;
            row = readConversation(*s);
        }
        if (rowIsGoing(chatter, account)) return std::nullopt;
        const Clearing* clearing = clearingOf(chatter, account);
        auto latest = prepared(clearing ? kLatestLinkedAfter : kLatestLinked);
        latest->bind(1, row->rowId);
        if (clearing) latest->bind(2, clearing->upTo);
        if (latest->executeStep()) row->latestMessage = tldb::readMessageRow(*latest);
        return row;
    });
}

std::shared_ptr<TLConversation> TLDBManager::createConversationFromObject(
    const TLConversationRow& row, const std::string&) {
    auto internal =
        row.unreadCount
            ? TLConversationInternal::initWithChatter(row.chatter, row.isGroup, *row.unreadCount)
            : TLConversationInternal::initWithChatter(row.chatter, row.isGroup);
    auto latest = TLMessagePool::addDBObjectToPool(row.latestMessage);
    // Without a message there is nothing newer to look for when the list's query said so.
    if (latest || !row.latestIsNewest) internal->setLatestMessage(latest);
    auto conversation = TLConversation::create();
    conversation->setInternal(internal);
    conversation->setEnableUnreadMessagesCountEvent(row.enableUnreadMessagesCountEvent);
    conversation->setEnableReceiveMessage(row.enableReceiveMessage);
    return conversation;
}

std::optional<std::vector<std::shared_ptr<TLConversation>>>
TLDBManager::loadAllConversationsForAccount(const std::string& account) {
    using R = std::optional<std::vector<std::shared_ptr<TLConversation>>>;
    if (account.empty()) return std::nullopt;
    // Each row becomes its conversation as it is stepped; one row's buffers serve them all.
    return read("loadAllConversationsForAccount", R{}, [&]() -> R {
        R::value_type result;
        TLConversationRow row;
        row.latestIsNewest = true;
        auto s = prepared(kAllWithLatest);
        s->bind(1, account);
        while (s->executeStep()) {
            readConversationInto(*s, row);
            // As committed, less what removals under way hide.
            row.unreadCount = unreadCountNow(row.chatter, account);
            if (s->getColumn(6).isNull()) {
                row.latestMessage.reset();
            } else {
                if (!row.latestMessage) row.latestMessage.emplace();
                tldb::readMessageRowInto(*s, 6, *row.latestMessage);
            }
            // A chat whose messages are being removed shows only those stored since, and none
            // when its row goes with them.
            if (!clearings_.empty() && clearingOf(row.chatter, account)) {
                if (rowIsGoing(row.chatter, account)) continue;
                row.unreadCount = unreadMessagesCountForConversation(row.chatter, account);
                row.latestMessage = latestMessageForChatter(row.chatter, false, account);
            }
            if (auto c = createConversationFromObject(row, account)) result.push_back(std::move(c));
        }
        return result;
    });
}

std::shared_ptr<TLConversation> TLDBManager::loadConversationForChatter(
    const std::string& chatter, const std::string& account) {
    return run([&]() -> std::shared_ptr<TLConversation> {
        auto row = conversationForChatter(chatter, account);
        return row ? createConversationFromObject(*row, account) : nullptr;
    });
}

std::vector<std::shared_ptr<TLConversation>> TLDBManager::loadConversationsForChatters(
    const std::vector<std::string>& chatters, const std::string& account) {
    std::vector<std::shared_ptr<TLConversation>> result;
    for (const auto& chatter : chatters)
        if (auto c = loadConversationForChatter(chatter, account)) result.push_back(c);
    return result;
}

int64_t TLDBManager::saveConversations(
    const std::vector<std::shared_ptr<TLConversation>>& conversations, const std::string& account) {
    if (account.empty()) return 0;
    return transact("saveConversations", int64_t{0}, [&] {
        int64_t count = 0;
        for (const auto& c : conversations) {
            if (!c) continue;
            writeConversation(prepared(kUpsert), *c, account);
            keepRowOf(c->chatter(), account);
            ++count;
        }
        return count;
    });
}

bool TLDBManager::saveConversation(const std::shared_ptr<TLConversation>& conversation,
                                   const std::string& account) {
    if (!conversation || account.empty()) return false;
    return saveConversations({conversation}, account) == 1;
}

uint64_t TLDBManager::removeConversations(const std::vector<std::string>& chatters,
                                          const std::string& account) {
    if (account.empty()) return 0;
    return transact("removeConversations", uint64_t{0}, [&] {
        uint64_t count = 0;
        for (const auto& chatter : chatters) {
            if (chatter.empty()) continue;
            std::optional<int64_t> id;
            {
                auto s = prepared(kDelete);
                s->bind(1, account);
                s->bind(2, chatter);
                if (s->executeStep()) id = s->getColumn(0).getInt64();
            }
            if (!id) continue;
            // Messages keep their hasSetConversation flag: they are not linked again.
            const Clearing* clearing = clearingOf(chatter, account);
            auto unlink = prepared(kUnlink);
            unlink->bind(1, *id);
            unlink->bind(2, clearing ? clearing->upTo : int64_t{0});
            unlink->exec();
            ++count;
        }
        return count;
    });
}

std::optional<TLConversationRow> TLDBManager::addConversationUnlessStored(
    const std::shared_ptr<TLConversation>& conversation, const std::string& account) {
    using R = std::optional<TLConversationRow>;
    if (!conversation || conversation->chatter().empty() || account.empty()) return std::nullopt;
    return transact("addConversationUnlessStored", R{}, [&]() -> R {
        writeConversation(prepared(kAddUnlessStored), *conversation, account);
        // Listed anew: a removal under way leaves the row.
        keepRowOf(conversation->chatter(), account);
        auto s = prepared(kFind);
        s->bind(1, account);
        s->bind(2, conversation->chatter());
        if (!s->executeStep()) return std::nullopt;
        return readConversation(*s);
    });
}

bool TLDBManager::removeConversation(const std::string& chatter, const std::string& account) {
    if (chatter.empty() || account.empty()) return false;
    return removeConversations({chatter}, account) == 1;
}

uint64_t TLDBManager::totalUnreadMessagesCountForAccount(const std::string& account) {
    if (account.empty()) return 0;
    return read("totalUnreadMessagesCountForAccount", uint64_t{0}, [&] {
        int64_t total = 0;
        {
            auto s = prepared(kTotalUnread);
            s->bind(1, account);
            s->executeStep();
            total = s->getColumn(0).getInt64();
        }
        for (const auto& c : clearings_) {
            if (c.account != account || clearingOf(c.chatter, account) != &c) continue;
            auto s = prepared(kUnreadHidden);
            s->bind(1, account);
            s->bind(2, c.chatter);
            s->bind(3, c.upTo);
            s->executeStep();
            total -= s->getColumn(0).getInt64();
        }
        if (!clearings_.empty()) total += hiddenTwice(account);
        return static_cast<uint64_t>(std::max<int64_t>(total, 0));
    });
}

uint64_t TLDBManager::unreadMessagesCountForConversation(const std::string& chatter,
                                                         const std::string& account,
                                                         std::optional<int64_t> after) {
    if (chatter.empty() || account.empty()) return 0;
    return read("unreadMessagesCountForConversation", uint64_t{0}, [&] {
        // A removal under way hides the rows up to its bound.
        if (const Clearing* clearing = clearingOf(chatter, account))
            after = std::max(after.value_or(0), clearing->upTo);
        auto s = prepared(after ? kUnreadAfter : kUnread);
        s->bind(1, account);
        s->bind(2, chatter);
        if (after) s->bind(3, *after);
        s->executeStep();
        return static_cast<uint64_t>(s->getColumn(0).getInt64());
    });
}

std::optional<uint64_t> TLDBManager::markAllMessagesInConversation(
    const std::string& chatter, bool asRead, const std::string& account,
    std::optional<int64_t> upTo, std::vector<MarkedMessage>* marked) {
    using R = std::optional<uint64_t>;
    if (chatter.empty() || account.empty()) return uint64_t{0};
    return transact("markAllMessagesInConversation", R{}, [&]() -> R {
        const Clearing* clearing = clearingOf(chatter, account);
        auto s = prepared(asRead ? kMarkAllRead : kMarkAllUnread);
        s->bind(1, account);
        s->bind(2, chatter);
        s->bind(3, clearing ? clearing->upTo : int64_t{0});
        s->bind(4, upTo.value_or(std::numeric_limits<int64_t>::max()));
        uint64_t changed = 0;
        while (s->executeStep()) {
            ++changed;
            // A chat marked read keeps, for each pair the mark took, what is left unread of it.
            noteUnread(account, s->getColumn(1).getString(), s->getColumn(3).getString(),
                       asRead ? -1 : 1, s->getColumn(4).getInt64(), asRead);
            if (marked)
                marked->push_back({s->getColumn(0).getString(), s->getColumn(1).getString(),
                                   s->getColumn(2).getString()});
        }
        return changed;
    });
}

bool TLDBManager::markMessageInConversation(const std::string& messageId,
                                            const std::string& chatter, bool asRead,
                                            const std::string& account) {
    if (messageId.empty() || chatter.empty() || account.empty()) return false;
    return transact("markMessageInConversation", false, [&] {
        int64_t id = 0;
        std::string from, to;
        bool wasRead = false;
        {
            auto find = prepared(kFindOne);
            find->bind(1, account);
            find->bind(2, messageId);
            find->bind(3, chatter);
            if (!find->executeStep()) return false;
            id = find->getColumn(0).getInt64();
            from = find->getColumn(1).getString();
            to = find->getColumn(2).getString();
            wasRead = find->getColumn(3).getInt64() != 0;
        }
        auto mark = prepared(kMarkOne);
        mark->bind(1, id);
        mark->bind(2, asRead);
        mark->exec();
        if (wasRead != asRead) noteUnread(account, from, to, asRead ? -1 : 1, id);
        return true;
    });
}

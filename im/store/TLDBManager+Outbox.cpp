// The outbox (XMPPChatdata) family: chat stanzas kept while the stream is down.
#include "im/store/TLDBManager+Internal.h"
#include "im/store/XMPPChatdata.h"

namespace {

// Writes, deletes and reads XMPPChatdata rows, each identified by account and chatId together. The
// batch save and batch delete loop inside one transact call, and their single-item forms pass a
// one-element list and test for a count of 1. The load of one row and the load of a whole account
// build their objects through the same row reader. An empty account gives 0, false, null, no value
// or, for the load by ids, an empty list.
constexpr const char* kUpsert =
    "INSERT INTO XMPPChatdata (account, chatId, fromJid, toJid, rawMessage, groupSenderJid, "
    "timestamp, isEncrypted, isGroup) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (account, chatId) DO UPDATE SET fromJid = excluded.fromJid, toJid = "
    "excluded.toJid, rawMessage = excluded.rawMessage, groupSenderJid = excluded.groupSenderJid, "
    "timestamp = excluded.timestamp, isEncrypted = excluded.isEncrypted, isGroup = "
    "excluded.isGroup";
constexpr const char* kDelete = "DELETE FROM XMPPChatdata WHERE account = ?1 AND chatId = ?2";
// The order is a contract with readChatdata, which fetches by position: chatId is column 0 and
// isGroup is column 7. A column inserted in the middle shifts the indexes after it.
#define TLDB_CHATDATA_COLUMNS \
    "chatId, fromJid, toJid, rawMessage, groupSenderJid, timestamp, isEncrypted, isGroup"
constexpr const char* kLoadOne =
    "SELECT " TLDB_CHATDATA_COLUMNS " FROM XMPPChatdata WHERE account = ?1 AND chatId = ?2";
// The id settles equal timestamps. An upsert rewrites the timestamp but not the id, so with A at
// 100 and B at 200, saving A again at 300 makes the order B, A.
constexpr const char* kLoadAll =
    "SELECT " TLDB_CHATDATA_COLUMNS " FROM XMPPChatdata WHERE account = ?1 ORDER BY timestamp, id";

std::shared_ptr<XMPPChatdata> readChatdata(const SQLite::Statement& s) {
    auto c = std::make_shared<XMPPChatdata>();
    c->setChatId(s.getColumn(0).getString());
    c->setFromJid(s.getColumn(1).getString());
    c->setToJid(s.getColumn(2).getString());
    c->setRawMessage(s.getColumn(3).getString());
    c->setGroupSenderJid(s.getColumn(4).getString());
    c->setTimestamp(s.getColumn(5).getInt64());
    c->setIsEncrypted(tldb::flag(s.getColumn(6)));
    c->setIsGroup(tldb::flag(s.getColumn(7)));
    return c;
}

}  // namespace

// The count is of non-null entries written, whether inserted or updated: two entries with the same
// chatId count as 2 but leave one row, holding the later one's values.
uint64_t TLDBManager::saveXMPPChatdatas(const std::vector<std::shared_ptr<XMPPChatdata>>& chats,
                                        const std::string& account) {
    if (account.empty()) return 0;
    return transact("saveXMPPChatdatas", uint64_t{0}, [&] {
        uint64_t count = 0;
        for (const auto& c : chats) {
            if (!c) continue;
            auto s = prepared(kUpsert);
            s->bind(1, account);
            s->bind(2, c->chatId());
            s->bind(3, c->fromJid());
            s->bind(4, c->toJid());
            s->bind(5, c->rawMessage());
            s->bind(6, c->groupSenderJid());
            s->bind(7, c->timestamp());
            s->bind(8, c->isEncrypted());
            s->bind(9, c->isGroup());
            s->exec();
            ++count;
        }
        return count;
    });
}

// True also when the stanza replaced a row already stored under its chatId, because the batch
// counts an update like an insert.
bool TLDBManager::saveXMPPChatdata(const std::shared_ptr<XMPPChatdata>& chat,
                                   const std::string& account) {
    if (!chat || account.empty()) return false;
    return saveXMPPChatdatas({chat}, account) == 1;
}

uint64_t TLDBManager::removeXMPPChatdatas(const std::vector<std::string>& chatIds,
                                          const std::string& account) {
    if (account.empty()) return 0;
    return transact("removeXMPPChatdatas", uint64_t{0}, [&] {
        uint64_t count = 0;
        for (const auto& id : chatIds) {
            if (id.empty()) continue;
            auto s = prepared(kDelete);
            s->bind(1, account);
            s->bind(2, id);
            // For a DELETE, exec() returns the number of rows removed, so an id that is not
            // stored, or is listed a second time, adds 0.
            count += static_cast<uint64_t>(s->exec());
        }
        return count;
    });
}

// False can simply mean that no such row was stored.
bool TLDBManager::removeXMPPChatdata(const std::string& chatId, const std::string& account) {
    if (chatId.empty() || account.empty()) return false;
    return removeXMPPChatdatas({chatId}, account) == 1;
}

std::shared_ptr<XMPPChatdata> TLDBManager::loadXMPPChatdata(const std::string& chatId,
                                                            const std::string& account) {
    if (chatId.empty() || account.empty()) return nullptr;
    return read("loadXMPPChatdata", std::shared_ptr<XMPPChatdata>{},
                [&]() -> std::shared_ptr<XMPPChatdata> {
                    auto s = prepared(kLoadOne);
                    s->bind(1, account);
                    s->bind(2, chatId);
                    return s->executeStep() ? readChatdata(*s) : nullptr;
                });
}

// Results follow the order of chatIds, not the timestamps. Ids without a row are left out, so
// positions need not line up with the input: asking for a, b, c with b absent gives two entries.
std::vector<std::shared_ptr<XMPPChatdata>> TLDBManager::loadXMPPChatdatas(
    const std::vector<std::string>& chatIds, const std::string& account) {
    std::vector<std::shared_ptr<XMPPChatdata>> result;
    result.reserve(chatIds.size());
    run([&] {
        for (const auto& id : chatIds)
            if (auto c = loadXMPPChatdata(id, account)) result.push_back(c);
    });
    return result;
}

// An empty account gives nullopt, while an account with no stored rows gives an engaged, empty
// list; callers can tell the two apart.
std::optional<std::vector<std::shared_ptr<XMPPChatdata>>> TLDBManager::loadXMPPChatdatasForAccount(
    const std::string& account) {
    using R = std::optional<std::vector<std::shared_ptr<XMPPChatdata>>>;
    if (account.empty()) return std::nullopt;
    return read("loadXMPPChatdatasForAccount", R{}, [&]() -> R {
        R::value_type list;
        auto s = prepared(kLoadAll);
        s->bind(1, account);
        while (s->executeStep()) list.push_back(readChatdata(*s));
        return list;
    });
}

// The Receipt family: receipt requests and replies kept per account while they cannot be sent.
#include "im/store/TLDBManager+Internal.h"
#include "im/store/TLReceipt.h"

namespace {

// Keeps receipt requests and receipt replies in two tables of the same shape, with one set of
// function templates serving both. This template maps a receipt type to its SQL; it has no general
// definition, so using a type without a specialization fails to compile. The public methods pick
// the type and an operation name, and the templates do the checks, binding and counting. Deleting
// sent replies stands apart: it compares whole rows and exists for TLReceiptResp alone.
template <class Receipt>
struct Sql;

// The columns "from" and "to" are quoted throughout because both words are SQL keywords; unquoted,
// the statements would not parse.
template <>
struct Sql<TLReceiptReq> {
    // Parameters 1 to 6 are bound by position in saveAll, so both specializations must keep the
    // same order. The conflict clause needs a unique constraint on (account, chatId), and it
    // updates the row in place, leaving its id as it was.
    static constexpr const char* upsert =
        "INSERT INTO TLReceiptReq (account, chatId, \"from\", \"to\", timestamp, isGroup) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account, chatId) DO UPDATE SET "
        "\"from\" = excluded.\"from\", \"to\" = excluded.\"to\", timestamp = excluded.timestamp, "
        "isGroup = excluded.isGroup";
    static constexpr const char* remove =
        "DELETE FROM TLReceiptReq WHERE account = ?1 AND chatId = ?2";
    static constexpr const char* removeAll = "DELETE FROM TLReceiptReq WHERE account = ?1";
    static constexpr const char* loadOne =
        "SELECT chatId, \"from\", \"to\", timestamp, isGroup FROM TLReceiptReq "
        "WHERE account = ?1 AND chatId = ?2";
    // Ordering by id gives the order of first insertion, not of timestamps: if A is saved, then B,
    // then A again with a newer timestamp, the result is still A, B.
    static constexpr const char* loadAll =
        "SELECT chatId, \"from\", \"to\", timestamp, isGroup FROM TLReceiptReq "
        "WHERE account = ?1 ORDER BY id";
};

template <>
struct Sql<TLReceiptResp> {
    static constexpr const char* upsert =
        "INSERT INTO TLReceiptResp (account, chatId, \"from\", \"to\", timestamp, isGroup) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account, chatId) DO UPDATE SET "
        "\"from\" = excluded.\"from\", \"to\" = excluded.\"to\", timestamp = excluded.timestamp, "
        "isGroup = excluded.isGroup";
    static constexpr const char* remove =
        "DELETE FROM TLReceiptResp WHERE account = ?1 AND chatId = ?2";
    // Unlike remove, this matches every column that an upsert can change, so a reply replaced by a
    // different one under the same chatId is not deleted in its place.
    static constexpr const char* removeSent =
        "DELETE FROM TLReceiptResp WHERE account = ?1 AND chatId = ?2 AND \"from\" = ?3 AND "
        "\"to\" = ?4 AND timestamp = ?5 AND isGroup = ?6";
    static constexpr const char* removeAll = "DELETE FROM TLReceiptResp WHERE account = ?1";
    static constexpr const char* loadOne =
        "SELECT chatId, \"from\", \"to\", timestamp, isGroup FROM TLReceiptResp "
        "WHERE account = ?1 AND chatId = ?2";
    static constexpr const char* loadAll =
        "SELECT chatId, \"from\", \"to\", timestamp, isGroup FROM TLReceiptResp "
        "WHERE account = ?1 ORDER BY id";
};

// Reads by position, so the SELECT lists of both specializations must stay in the order chatId,
// from, to, timestamp, isGroup.
template <class Receipt>
std::shared_ptr<Receipt> readReceipt(const SQLite::Statement& s) {
    auto r = std::make_shared<Receipt>();
    r->setChatId(s.getColumn(0).getString());
    r->setFrom(s.getColumn(1).getString());
    r->setTo(s.getColumn(2).getString());
    r->setTimestamp(s.getColumn(3).getInt64());
    r->setIsGroup(tldb::flag(s.getColumn(4)));
    return r;
}

// Null entries are skipped and not counted. Each other entry adds 1 whether its row was new or
// overwritten, so the result can exceed the number of distinct rows when the list repeats a
// chatId.
template <class Receipt>
uint64_t saveAll(TLDBManager& db, const char* op, const std::vector<std::shared_ptr<Receipt>>& rs,
                 const std::string& account) {
    if (account.empty()) return 0;
    return db.transact(op, uint64_t{0}, [&] {
        uint64_t count = 0;
        for (const auto& r : rs) {
            if (!r) continue;
            auto s = db.prepared(Sql<Receipt>::upsert);
            s->bind(1, account);
            s->bind(2, r->chatId());
            s->bind(3, r->from());
            s->bind(4, r->to());
            s->bind(5, r->timestamp());
            s->bind(6, r->isGroup());
            s->exec();
            ++count;
        }
        return count;
    });
}

// Empty ids are skipped. The result adds up the rows really deleted, so with ids a, a, b and only
// a stored it is 1.
template <class Receipt>
uint64_t removeIds(TLDBManager& db, const char* op, const std::vector<std::string>& ids,
                   const std::string& account) {
    if (account.empty()) return 0;
    return db.transact(op, uint64_t{0}, [&] {
        uint64_t count = 0;
        for (const auto& id : ids) {
            if (id.empty()) continue;
            auto s = db.prepared(Sql<Receipt>::remove);
            s->bind(1, account);
            s->bind(2, id);
            count += static_cast<uint64_t>(s->exec());
        }
        return count;
    });
}

// The result is the number of rows deleted, so 0 is also what an account without stored receipts
// gives.
template <class Receipt>
uint64_t removeAccount(TLDBManager& db, const char* op, const std::string& account) {
    if (account.empty()) return 0;
    return db.transact(op, uint64_t{0}, [&] {
        auto s = db.prepared(Sql<Receipt>::removeAll);
        s->bind(1, account);
        return static_cast<uint64_t>(s->exec());
    });
}

// Null stands both for an empty argument and for a row that does not exist. Since Receipt cannot
// be deduced from the parameters, callers must name it explicitly.
template <class Receipt>
std::shared_ptr<Receipt> loadOne(TLDBManager& db, const char* op, const std::string& chatId,
                                 const std::string& account) {
    if (chatId.empty() || account.empty()) return nullptr;
    return db.read(op, std::shared_ptr<Receipt>{}, [&]() -> std::shared_ptr<Receipt> {
        auto s = db.prepared(Sql<Receipt>::loadOne);
        s->bind(1, account);
        s->bind(2, chatId);
        return s->executeStep() ? readReceipt<Receipt>(*s) : nullptr;
    });
}

// Nullopt for an empty account, but an engaged, empty list when the account has no rows.
template <class Receipt>
std::optional<std::vector<std::shared_ptr<Receipt>>> loadAccount(TLDBManager& db, const char* op,
                                                                 const std::string& account) {
    using R = std::optional<std::vector<std::shared_ptr<Receipt>>>;
    if (account.empty()) return std::nullopt;
    return db.read(op, R{}, [&]() -> R {
        typename R::value_type list;
        auto s = db.prepared(Sql<Receipt>::loadAll);
        s->bind(1, account);
        while (s->executeStep()) list.push_back(readReceipt<Receipt>(*s));
        return list;
    });
}

// Looks the ids up one at a time inside one run call, with the same op name for each lookup. The
// list follows the order of ids, omits those not found and holds a separate object for each repeat
// of an id. An empty account finds nothing and gives an empty list.
template <class Receipt>
std::vector<std::shared_ptr<Receipt>> loadIds(TLDBManager& db, const char* op,
                                              const std::vector<std::string>& ids,
                                              const std::string& account) {
    std::vector<std::shared_ptr<Receipt>> list;
    db.run([&] {
        for (const auto& id : ids)
            if (auto r = loadOne<Receipt>(db, op, id, account)) list.push_back(r);
    });
    return list;
}

}  // namespace

bool TLDBManager::saveReceiptReq(const std::shared_ptr<TLReceiptReq>& r,
                                 const std::string& account) {
    // The type argument has to be spelled out: a braced list gives the compiler nothing to deduce
    // Receipt from. The null test comes first, so a null receipt never starts a transaction.
    return r && saveAll<TLReceiptReq>(*this, "saveReceiptReq", {r}, account) == 1;
}
uint64_t TLDBManager::saveReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs,
                                      const std::string& account) {
    return saveAll<TLReceiptReq>(*this, "saveReceiptReqs", rs, account);
}
// True only if a row was deleted; a request that is not stored gives false, as an empty chatId or
// account does.
bool TLDBManager::removeReceiptReq(const std::string& chatId, const std::string& account) {
    return !chatId.empty() &&
           removeIds<TLReceiptReq>(*this, "removeReceiptReq", {chatId}, account) == 1;
}
uint64_t TLDBManager::removeReceiptReqs(const std::vector<std::string>& ids,
                                        const std::string& account) {
    return removeIds<TLReceiptReq>(*this, "removeReceiptReqs", ids, account);
}
uint64_t TLDBManager::removeReceiptReqsForAccount(const std::string& account) {
    return removeAccount<TLReceiptReq>(*this, "removeReceiptReqsForAccount", account);
}
std::shared_ptr<TLReceiptReq> TLDBManager::loadReceiptReq(const std::string& chatId,
                                                          const std::string& account) {
    return loadOne<TLReceiptReq>(*this, "loadReceiptReq", chatId, account);
}
// An absent id list or an empty account gives nullopt. A list that is present but empty, or whose
// ids are all unknown, gives an engaged, empty vector.
std::optional<std::vector<std::shared_ptr<TLReceiptReq>>> TLDBManager::loadReceiptReqs(
    const std::optional<std::vector<std::string>>& ids, const std::string& account) {
    if (account.empty() || !ids) return std::nullopt;
    return loadIds<TLReceiptReq>(*this, "loadReceiptReqs", *ids, account);
}
std::optional<std::vector<std::shared_ptr<TLReceiptReq>>> TLDBManager::loadReceiptReqsForAccount(
    const std::string& account) {
    return loadAccount<TLReceiptReq>(*this, "loadReceiptReqsForAccount", account);
}

bool TLDBManager::saveReceiptResp(const std::shared_ptr<TLReceiptResp>& r,
                                  const std::string& account) {
    // True for an overwritten reply as well as a new one, since saveAll counts both as 1.
    return r && saveAll<TLReceiptResp>(*this, "saveReceiptResp", {r}, account) == 1;
}
uint64_t TLDBManager::saveReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs,
                                       const std::string& account) {
    return saveAll<TLReceiptResp>(*this, "saveReceiptResps", rs, account);
}
bool TLDBManager::removeReceiptResp(const std::string& chatId, const std::string& account) {
    return !chatId.empty() &&
           removeIds<TLReceiptResp>(*this, "removeReceiptResp", {chatId}, account) == 1;
}
uint64_t TLDBManager::removeReceiptResps(const std::vector<std::string>& ids,
                                         const std::string& account) {
    return removeIds<TLReceiptResp>(*this, "removeReceiptResps", ids, account);
}
// Deletes the replies in sent only where the stored row still equals them in every bound field.
// Say a reply was loaded with timestamp 100 and, before this call, another was saved under the
// same chatId with timestamp 200: the DELETE looks for 100, removes nothing, adds 0 to the count,
// and the newer reply stays to be sent. Removing by chatId alone would lose it.
uint64_t TLDBManager::removeSentReceiptResps(
    const std::vector<std::shared_ptr<TLReceiptResp>>& sent, const std::string& account) {
    if (account.empty()) return 0;
    return transact("removeSentReceiptResps", uint64_t{0}, [&] {
        uint64_t count = 0;
        for (const auto& r : sent) {
            if (!r) continue;
            auto s = prepared(Sql<TLReceiptResp>::removeSent);
            s->bind(1, account);
            s->bind(2, r->chatId());
            s->bind(3, r->from());
            s->bind(4, r->to());
            s->bind(5, r->timestamp());
            s->bind(6, r->isGroup());
            count += static_cast<uint64_t>(s->exec());
        }
        return count;
    });
}
uint64_t TLDBManager::removeReceiptRespsForAccount(const std::string& account) {
    return removeAccount<TLReceiptResp>(*this, "removeReceiptRespsForAccount", account);
}
std::shared_ptr<TLReceiptResp> TLDBManager::loadReceiptResp(const std::string& chatId,
                                                            const std::string& account) {
    return loadOne<TLReceiptResp>(*this, "loadReceiptResp", chatId, account);
}
// Unlike loadReceiptReqs, this has no separate answer for missing input: an absent id list, an
// empty account and ids without rows all come back as an empty vector.
std::vector<std::shared_ptr<TLReceiptResp>> TLDBManager::loadReceiptResps(
    const std::optional<std::vector<std::string>>& ids, const std::string& account) {
    if (!ids) return {};
    return loadIds<TLReceiptResp>(*this, "loadReceiptResps", *ids, account);
}
// Replies come in order of first insertion. Their fields are what removeSentReceiptResps compares,
// so they should be handed back to it unchanged.
std::optional<std::vector<std::shared_ptr<TLReceiptResp>>> TLDBManager::loadReceiptRespsForAccount(
    const std::string& account) {
    return loadAccount<TLReceiptResp>(*this, "loadReceiptRespsForAccount", account);
}

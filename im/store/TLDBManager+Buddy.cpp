// The Buddy family: each account's buddy list ("default") and block list ("black list").
#include "im/store/TLBuddy.h"
#include "im/store/TLDBManager+Internal.h"

namespace {

// Both lists live in the one TLBuddy table and only groupName tells them apart. The strings are
// stored in the rows, so after a change to either one, rows saved earlier would no longer match
// the load or the group removal.
constexpr const char* kWhiteList = "default";
constexpr const char* kBlackList = "black list";

// The conflict key is account and username without the group, so a name has one row per account
// and is in one list at a time: saving a blocked name under "default" moves it there. The update
// leaves id alone, so a moved or saved-again buddy keeps its old place in the load order.
constexpr const char* kUpsert =
    "INSERT INTO TLBuddy (account, username, groupName, followState, isPendingApproval) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account, username) DO UPDATE SET groupName = "
    "excluded.groupName, followState = excluded.followState, isPendingApproval = "
    "excluded.isPendingApproval";
constexpr const char* kRemove = "DELETE FROM TLBuddy WHERE account = ?1 AND username = ?2";
constexpr const char* kRemoveGroup = "DELETE FROM TLBuddy WHERE account = ?1 AND groupName = ?2";
constexpr const char* kRemoveAll = "DELETE FROM TLBuddy WHERE account = ?1";
constexpr const char* kLoadGroup =
    "SELECT username, followState, isPendingApproval FROM TLBuddy WHERE account = ?1 AND "
    "groupName = ?2 AND username <> '' ORDER BY id";

}  // namespace

// Opens no transaction and checks no account: the callers in this file do both first. The answer
// is true whatever exec returns, so a failed write shows only as an exception passing through the
// caller's transact.
bool TLDBManager::saveBuddy(const TLBuddy& buddy, const char* groupName,
                            const std::string& account) {
    auto s = prepared(kUpsert);
    s->bind(1, account);
    s->bind(2, buddy.username());
    s->bind(3, groupName);
    s->bind(4, buddy.followState());
    s->bind(5, buddy.isPendingApproval());
    s->exec();
    return true;
}

namespace {
// An empty list can mean an empty account, a group without rows, or a read that fell back to the
// L{} given here.
std::vector<std::shared_ptr<TLBuddy>> loadList(TLDBManager& db, const char* op,
                                               const char* groupName, const std::string& account) {
    using L = std::vector<std::shared_ptr<TLBuddy>>;
    if (account.empty()) return {};
    return db.read(op, L{}, [&] {
        L list;
        auto s = db.prepared(kLoadGroup);
        s->bind(1, account);
        s->bind(2, groupName);
        while (s->executeStep()) {
            auto b = TLBuddy::buddyWithUsername(s->getColumn(0).getString());
            b->setFollowState(s->getColumn(1).getInt64());
            b->setIsPendingApproval(tldb::flag(s->getColumn(2)));
            list.push_back(std::move(b));
        }
        return list;
    });
}

// Each name has at most one row per account, so it adds 0 or 1. With "a" stored, {"a", "", "a"}
// gives 1: the first deletes, the empty one is skipped, the repeat finds nothing.
int64_t removeNames(TLDBManager& db, const char* op, const std::vector<std::string>& names,
                    const std::string& account) {
    if (account.empty()) return 0;
    return db.transact(op, int64_t{0}, [&] {
        int64_t count = 0;
        for (const auto& name : names) {
            if (name.empty()) continue;
            auto s = db.prepared(kRemove);
            s->bind(1, account);
            s->bind(2, name);
            count += s->exec();
        }
        return count;
    });
}
}  // namespace

std::vector<std::shared_ptr<TLBuddy>> TLDBManager::loadBuddysForAccount(
    const std::string& account) {
    return loadList(*this, "loadBuddysForAccount", kWhiteList, account);
}

std::vector<std::shared_ptr<TLBuddy>> TLDBManager::loadBlacklistFromDBForAccount(
    const std::string& account) {
    return loadList(*this, "loadBlacklistFromDBForAccount", kBlackList, account);
}

// Counts saves, not new rows: the same buddy passed twice counts 2 and leaves one row. Null
// entries are skipped.
int64_t TLDBManager::saveWhiteBuddys(const std::vector<std::shared_ptr<TLBuddy>>& buddys,
                                     const std::string& account) {
    if (account.empty()) return 0;
    return transact("saveWhiteBuddys", int64_t{0}, [&] {
        int64_t count = 0;
        for (const auto& b : buddys)
            if (b && saveBuddy(*b, kWhiteList, account)) ++count;
        return count;
    });
}

bool TLDBManager::saveWhiteBuddy(const std::shared_ptr<TLBuddy>& buddy,
                                 const std::string& account) {
    return buddy && saveWhiteBuddys({buddy}, account) == 1;
}

int64_t TLDBManager::saveBlackBuddysUsername(const std::vector<std::string>& usernames,
                                             const std::string& account) {
    if (account.empty()) return 0;
    return transact("saveBlackBuddysUsername", int64_t{0}, [&] {
        int64_t count = 0;
        // The upsert takes followState and isPendingApproval from the object made here, so what an
        // existing row held in those columns is replaced.
        for (const auto& name : usernames)
            if (saveBuddy(*TLBuddy::buddyWithUsername(name), kBlackList, account)) ++count;
        return count;
    });
}

bool TLDBManager::saveBlackBuddyUsername(const std::string& username, const std::string& account) {
    return saveBlackBuddysUsername({username}, account) == 1;
}

// The delete names no group, so this takes the name out of whichever list holds it; false also
// when it was in neither.
bool TLDBManager::removeBuddy(const std::string& username, const std::string& account) {
    return !username.empty() && removeNames(*this, "removeBuddy", {username}, account) == 1;
}

int64_t TLDBManager::removeBuddys(const std::vector<std::shared_ptr<TLBuddy>>& buddys,
                                  const std::string& account) {
    std::vector<std::string> names;
    for (const auto& b : buddys)
        if (b) names.push_back(b->username());
    return removeNames(*this, "removeBuddys", names, account);
}

int64_t TLDBManager::removeBuddyUsernames(const std::vector<std::string>& usernames,
                                          const std::string& account) {
    return removeNames(*this, "removeBuddyUsernames", usernames, account);
}

int64_t TLDBManager::removeBuddysWithGroup(const char* operation, const char* groupName,
                                           const std::string& account) {
    if (account.empty()) return 0;
    return transact(operation, int64_t{0}, [&] {
        auto s = prepared(groupName ? kRemoveGroup : kRemoveAll);
        s->bind(1, account);
        // kRemoveAll has no second parameter, so the group is bound only for the statement that
        // uses it.
        if (groupName) s->bind(2, groupName);
        return static_cast<int64_t>(s->exec());
    });
}

int64_t TLDBManager::removeAllBuddysForAccount(const std::string& account) {
    return removeBuddysWithGroup("removeAllBuddysForAccount", nullptr, account);
}
int64_t TLDBManager::removeAllWhiteBuddysForAccount(const std::string& account) {
    return removeBuddysWithGroup("removeAllWhiteBuddysForAccount", kWhiteList, account);
}
int64_t TLDBManager::removeAllBlackBuddysForAccount(const std::string& account) {
    return removeBuddysWithGroup("removeAllBlackBuddysForAccount", kBlackList, account);
}

// An absent `blocked` leaves the block list as it is, except for names that `buddys` moves out of
// it; an empty vector clears it.
int64_t TLDBManager::replaceBuddysForAccount(const std::vector<std::shared_ptr<TLBuddy>>& buddys,
                                             const std::optional<std::vector<std::string>>& blocked,
                                             const std::string& account) {
    if (account.empty()) return 0;
    return transact("replaceBuddysForAccount", int64_t{0}, [&] {
        // The upsert never deletes, so without this buddies missing from the new list would stay.
        removeAllWhiteBuddysForAccount(account);
        int64_t count = saveWhiteBuddys(buddys, account);
        if (blocked) {
            removeAllBlackBuddysForAccount(account);
            // Saved after the buddies, so a name in both lists ends up blocked. Buddies a and b
            // with b blocked answer 2 + 1 = 3, though two rows remain.
            count += saveBlackBuddysUsername(*blocked, account);
        }
        return count;
    });
}

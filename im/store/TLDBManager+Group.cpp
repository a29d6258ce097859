// The Group family: each account's groups and the ids of the groups whose pushes it ignores.
#include "im/store/TLDBManager+Internal.h"
#include "im/store/TLGroup+TLCategory.h"

namespace {

constexpr const char* kUpsert =
    "INSERT INTO TLGroup (account, groupId, groupSubject, groupDescription, maxUsers, groupStyle, "
    "groupOccupantsCount, occupants, occupantsMap) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (account, groupId) DO UPDATE SET groupSubject = excluded.groupSubject, "
    "groupDescription = excluded.groupDescription, maxUsers = excluded.maxUsers, groupStyle = "
    "excluded.groupStyle, groupOccupantsCount = excluded.groupOccupantsCount, occupants = "
    "excluded.occupants, occupantsMap = coalesce(excluded.occupantsMap, occupantsMap)";
#define TLDB_GROUP_COLUMNS                                                               \
    "account, groupId, groupSubject, groupDescription, password, maxUsers, groupStyle, " \
    "groupOccupantsCount, occupants, occupantsMap"
constexpr const char* kLoadAll =
    "SELECT " TLDB_GROUP_COLUMNS " FROM TLGroup WHERE account = ?1 ORDER BY id";
constexpr const char* kLoadOne =
    "SELECT " TLDB_GROUP_COLUMNS " FROM TLGroup WHERE account = ?1 AND groupId = ?2";
constexpr const char* kRemove = "DELETE FROM TLGroup WHERE account = ?1 AND groupId = ?2";
constexpr const char* kRemoveAll = "DELETE FROM TLGroup WHERE account = ?1";
constexpr const char* kLoadIgnored = "SELECT groupIds FROM TLIgnoredGroupIds WHERE account = ?1";
constexpr const char* kSaveIgnored =
    "INSERT INTO TLIgnoredGroupIds (account, groupIds) VALUES (?1, ?2) "
    "ON CONFLICT (account) DO UPDATE SET groupIds = excluded.groupIds";

std::optional<int64_t> optionalInt(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getInt64();
}

TLGroupRow readGroup(const SQLite::Statement& s) {
    TLGroupRow r;
    r.account = s.getColumn(0).getString();
    r.groupId = s.getColumn(1).getString();
    r.groupSubject = tldb::optionalText(s.getColumn(2));
    r.groupDescription = tldb::optionalText(s.getColumn(3));
    r.password = tldb::optionalText(s.getColumn(4));
    r.maxUsers = optionalInt(s.getColumn(5));
    r.groupStyle = optionalInt(s.getColumn(6));
    r.groupOccupantsCount = s.getColumn(7).getInt64();
    r.occupants = tldb::optionalText(s.getColumn(8));
    r.occupantsMap = tldb::optionalText(s.getColumn(9));
    return r;
}

}  // namespace

bool TLDBManager::saveGroupRow(const TLGroup& group, const std::string& account) {
    auto row = TLGroupCategory::toManagedObject(group, account);
    if (!row) return false;
    auto s = prepared(kUpsert);
    s->bind(1, row->account);
    s->bind(2, row->groupId);
    tldb::bindOptional(*s, 3, row->groupSubject);
    tldb::bindOptional(*s, 4, row->groupDescription);
    s->bind(5, row->maxUsers.value_or(0));
    s->bind(6, row->groupStyle.value_or(0));
    s->bind(7, row->groupOccupantsCount);
    tldb::bindOptional(*s, 8, row->occupants);
    tldb::bindOptional(*s, 9, row->occupantsMap);
    s->exec();
    return true;
}

std::optional<std::vector<std::shared_ptr<TLGroup>>> TLDBManager::loadGroupsForAccount(
    const std::string& account) {
    using R = std::optional<std::vector<std::shared_ptr<TLGroup>>>;
    if (account.empty()) return std::nullopt;
    auto rows = read("loadGroupsForAccount", std::optional<std::vector<TLGroupRow>>{},
                     [&]() -> std::optional<std::vector<TLGroupRow>> {
                         std::vector<TLGroupRow> list;
                         auto s = prepared(kLoadAll);
                         s->bind(1, account);
                         while (s->executeStep()) list.push_back(readGroup(*s));
                         return list;
                     });
    if (!rows) return std::nullopt;
    R::value_type groups;
    for (const auto& row : *rows) groups.push_back(TLGroupCategory::groupWithManagedObject(row));
    return groups;
}

std::shared_ptr<TLGroup> TLDBManager::loadGroup(const std::string& groupId,
                                                const std::string& account) {
    if (groupId.empty() || account.empty()) return nullptr;
    auto row = read("loadGroup", std::optional<TLGroupRow>{}, [&]() -> std::optional<TLGroupRow> {
        auto s = prepared(kLoadOne);
        s->bind(1, account);
        s->bind(2, groupId);
        if (!s->executeStep()) return std::nullopt;
        return readGroup(*s);
    });
    return row ? TLGroupCategory::groupWithManagedObject(*row) : nullptr;
}

int64_t TLDBManager::saveGroups(const std::vector<std::shared_ptr<TLGroup>>& groups,
                                const std::string& account) {
    if (account.empty() || groups.empty()) return 0;
    return transact("saveGroups", int64_t{0}, [&] {
        int64_t count = 0;
        for (const auto& g : groups)
            if (g && saveGroupRow(*g, account)) ++count;
        return count;
    });
}

bool TLDBManager::saveGroup(const std::shared_ptr<TLGroup>& group, const std::string& account) {
    return group && saveGroups({group}, account) == 1;
}

int64_t TLDBManager::removeGroups(const std::vector<std::string>& groupIds,
                                  const std::string& account) {
    if (account.empty() || groupIds.empty()) return 0;
    return transact("removeGroups", int64_t{0}, [&] {
        int64_t count = 0;
        for (const auto& id : groupIds) {
            if (id.empty()) continue;
            auto s = prepared(kRemove);
            s->bind(1, account);
            s->bind(2, id);
            count += s->exec();
        }
        return count;
    });
}

bool TLDBManager::removeGroup(const std::string& groupId, const std::string& account) {
    return !groupId.empty() && removeGroups({groupId}, account) == 1;
}

int64_t TLDBManager::removeAllGroupsForAccount(const std::string& account) {
    if (account.empty()) return 0;
    return transact("removeAllGroupsForAccount", int64_t{0}, [&] {
        auto s = prepared(kRemoveAll);
        s->bind(1, account);
        return static_cast<int64_t>(s->exec());
    });
}

bool TLDBManager::replaceGroupsForAccount(const std::vector<std::shared_ptr<TLGroup>>& groups,
                                          const std::string& account) {
    if (account.empty()) return false;
    return transact("replaceGroupsForAccount", false, [&] {
        auto s = prepared(kRemoveAll);
        s->bind(1, account);
        s->exec();
        for (const auto& g : groups) {
            if (g) saveGroupRow(*g, account);
        }
        return true;
    });
}

std::optional<nlohmann::ordered_json> TLDBManager::loadIgnoredGroupIdsForAccount(
    const std::string& account) {
    using R = std::optional<nlohmann::ordered_json>;
    if (account.empty()) return std::nullopt;
    return read("loadIgnoredGroupIdsForAccount", R{}, [&]() -> R {
        auto s = prepared(kLoadIgnored);
        s->bind(1, account);
        if (!s->executeStep()) return std::nullopt;
        auto ids = nlohmann::ordered_json::parse(s->getColumn(0).getString(), nullptr, false);
        if (!ids.is_array()) return std::nullopt;
        return ids;
    });
}

bool TLDBManager::saveIgnoredGroupIds(const nlohmann::ordered_json& groupIds,
                                      const std::string& account) {
    if (account.empty()) return false;
    const nlohmann::ordered_json list =
        groupIds.is_null() ? nlohmann::ordered_json::array() : groupIds;
    if (!list.is_array()) return false;
    std::string text;
    try {
        text = list.dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return transact("saveIgnoredGroupIds", false, [&] {
        auto s = prepared(kSaveIgnored);
        s->bind(1, account);
        s->bind(2, text);
        s->exec();
        return true;
    });
}

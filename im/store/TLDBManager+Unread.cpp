// The unread counts kept in memory: counted once when the store opens, then moved by what each
// committed transaction changed, so that a commit costs the rows it changed and not a count of
// the account's unread rows.
#include <algorithm>

#include "im/store/TLDBManager+Internal.h"

namespace {

// Per connection (TEMP): what the transaction under way changed of the unread rows. A row counts
// for the account, for its sender, and for its receiver when that is another (as the
// conversation's count reads them); a removal under way hides (and, ended, shows again) a
// chatter's rows.
#define TLDB_ADD(table, key, values, when)                                     \
    "INSERT INTO " table " SELECT " values " WHERE " when " ON CONFLICT (" key \
    ") DO UPDATE SET n = n + excluded.n;"
#define TLDB_COUNT_ROW(row, sign, when)                                                         \
    TLDB_ADD("unread_total_delta", "account", row ".account, " sign, when)                      \
    TLDB_ADD("unread_delta", "account, chatter", row ".account, " row ".\"from\", " sign, when) \
    TLDB_ADD("unread_delta", "account, chatter", row ".account, " row ".\"to\", " sign,         \
             when " AND " row ".\"to\" <> " row ".\"from\"")
const char* const kUnreadTracking[] = {
    R"(CREATE TEMP TABLE IF NOT EXISTS unread_total_delta (account TEXT NOT NULL PRIMARY KEY,
        n INTEGER NOT NULL) WITHOUT ROWID)",
    R"(CREATE TEMP TABLE IF NOT EXISTS unread_delta (account TEXT NOT NULL,
        chatter TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (account, chatter)) WITHOUT ROWID)",
    R"(CREATE TEMP TABLE IF NOT EXISTS unread_hiding (account TEXT NOT NULL,
        chatter TEXT NOT NULL, PRIMARY KEY (account, chatter)) WITHOUT ROWID)",
    "CREATE TEMP TRIGGER IF NOT EXISTS unread_inserted AFTER INSERT ON main.TLMessage "
    "WHEN NEW.isRead = 0 BEGIN " TLDB_COUNT_ROW("NEW", "1", "1") " END",
    "CREATE TEMP TRIGGER IF NOT EXISTS unread_deleted AFTER DELETE ON main.TLMessage "
    "WHEN OLD.isRead = 0 BEGIN " TLDB_COUNT_ROW("OLD", "-1", "1") " END",
    "CREATE TEMP TRIGGER IF NOT EXISTS unread_updated AFTER UPDATE OF isRead, account, \"from\", "
    "\"to\" ON main.TLMessage WHEN OLD.isRead = 0 OR NEW.isRead = 0 BEGIN " TLDB_COUNT_ROW(
        "OLD", "-1", "OLD.isRead = 0") TLDB_COUNT_ROW("NEW", "1", "NEW.isRead = 0") " END",
    R"(CREATE TEMP TRIGGER IF NOT EXISTS unread_hidden AFTER INSERT ON main.TLClearing
        BEGIN INSERT OR IGNORE INTO unread_hiding VALUES (NEW.account, NEW.chatter); END)",
    R"(CREATE TEMP TRIGGER IF NOT EXISTS unread_shown AFTER DELETE ON main.TLClearing
        BEGIN INSERT OR IGNORE INTO unread_hiding VALUES (OLD.account, OLD.chatter); END)",
};
#undef TLDB_COUNT_ROW
#undef TLDB_ADD

constexpr const char* kCountTotals =
    "SELECT account, count(*) FROM TLMessage WHERE isRead = 0 GROUP BY account";
constexpr const char* kCountSenders =
    "SELECT account, \"from\", count(*) FROM TLMessage WHERE isRead = 0 GROUP BY account, \"from\"";
constexpr const char* kCountReceivers =
    "SELECT account, \"to\", count(*) FROM TLMessage WHERE isRead = 0 AND \"to\" <> \"from\" "
    "GROUP BY account, \"to\"";

template <class Map, class Key>
int64_t valueIn(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

template <class Map, class Key>
void addTo(Map& map, const Key& key, int64_t n) {
    if (n == 0) return;
    if ((map[key] += n) == 0) map.erase(key);
}

}  // namespace

uint64_t TLDBManager::unreadTotalNow(const std::string& account) const {
    std::lock_guard lock(unreadLock_);
    return static_cast<uint64_t>(
        std::max<int64_t>(valueIn(unreadTotals_, account) - valueIn(hiddenTotals_, account), 0));
}

uint64_t TLDBManager::unreadCountNow(const std::string& chatter, const std::string& account) const {
    if (chatter == account) return 0;
    const std::pair key{account, chatter};
    std::lock_guard lock(unreadLock_);
    return static_cast<uint64_t>(
        std::max<int64_t>(valueIn(unreadOf_, key) - valueIn(hiddenOf_, key), 0));
}

void TLDBManager::trackUnreadCounts() {
    for (const char* sql : kUnreadTracking) db_->exec(sql);
    for (const char* table : {"unread_total_delta", "unread_delta", "unread_hiding"})
        db_->exec(std::string("DELETE FROM ") + table);
    UnreadChanges all;
    {
        SQLite::Statement s(*db_, kCountTotals);
        while (s.executeStep())
            all.totals.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getInt64());
    }
    for (const char* sql : {kCountSenders, kCountReceivers}) {
        SQLite::Statement s(*db_, sql);
        while (s.executeStep())
            all.chatters.push_back({{s.getColumn(0).getString(), s.getColumn(1).getString()},
                                    s.getColumn(2).getInt64()});
    }
    for (const auto& c : clearings_) all.hiding.emplace_back(c.account, c.chatter);
    {
        std::lock_guard lock(unreadLock_);
        unreadTotals_.clear();
        unreadOf_.clear();
        hiddenTotals_.clear();
        hiddenOf_.clear();
    }
    unreadTracked_ = true;
    applyUnreadChanges(all);
}

std::optional<TLDBManager::UnreadChanges> TLDBManager::takeUnreadChanges() {
    if (!unreadTracked_) return std::nullopt;
    UnreadChanges changes;
    {
        auto s = prepared("SELECT account, n FROM unread_total_delta");
        while (s->executeStep())
            changes.totals.emplace_back(s->getColumn(0).getString(), s->getColumn(1).getInt64());
    }
    {
        auto s = prepared("SELECT account, chatter, n FROM unread_delta");
        while (s->executeStep())
            changes.chatters.push_back({{s->getColumn(0).getString(), s->getColumn(1).getString()},
                                        s->getColumn(2).getInt64()});
    }
    {
        auto s = prepared("SELECT account, chatter FROM unread_hiding");
        while (s->executeStep())
            changes.hiding.emplace_back(s->getColumn(0).getString(), s->getColumn(1).getString());
    }
    if (!changes.totals.empty()) prepared("DELETE FROM unread_total_delta")->exec();
    if (!changes.chatters.empty()) prepared("DELETE FROM unread_delta")->exec();
    if (!changes.hiding.empty()) prepared("DELETE FROM unread_hiding")->exec();
    return changes;
}

void TLDBManager::applyUnreadChanges(const UnreadChanges& changes) {
    // What the removals under way hide of the chatters whose rows changed, or whose removal began
    // or ended: counted again, on the hidden rows only.
    std::vector<std::pair<std::pair<std::string, std::string>, int64_t>> hidden;
    auto countHidden = [&](const std::string& account, const std::string& chatter) {
        const Clearing* clearing = clearingOf(chatter, account);
        int64_t n = 0;
        if (clearing) {
            try {
                auto s = prepared(kUnreadHiddenQuery);
                s->bind(1, account);
                s->bind(2, chatter);
                s->bind(3, clearing->upTo);
                s->executeStep();
                n = s->getColumn(0).getInt64();
            } catch (const std::exception& e) {
                logFailure("counting hidden unread messages", e.what());
            }
        }
        hidden.push_back({{account, chatter}, n});
    };
    if (!clearings_.empty()) {
        for (const auto& [key, n] : changes.chatters) countHidden(key.first, key.second);
    }
    for (const auto& [account, chatter] : changes.hiding) countHidden(account, chatter);
    // The accounts whose hidden rows were counted again: their total hides each row once.
    std::map<std::string, int64_t> twice;
    for (const auto& [key, n] : hidden) {
        if (twice.contains(key.first)) continue;
        try {
            twice[key.first] = hiddenTwice(key.first);
        } catch (const std::exception& e) {
            logFailure("counting hidden unread messages", e.what());
            twice[key.first] = 0;
        }
    }
    std::lock_guard lock(unreadLock_);
    for (const auto& [account, n] : changes.totals) addTo(unreadTotals_, account, n);
    for (const auto& [key, n] : changes.chatters) addTo(unreadOf_, key, n);
    for (const auto& [key, n] : hidden) addTo(hiddenOf_, key, n - valueIn(hiddenOf_, key));
    for (const auto& [account, n] : twice) {
        int64_t sum = -n;
        for (auto it = hiddenOf_.lower_bound({account, ""});
             it != hiddenOf_.end() && it->first.first == account; ++it)
            sum += it->second;
        addTo(hiddenTotals_, account, sum - valueIn(hiddenTotals_, account));
    }
}

// The unread counts. The store file keeps them by account, sender and receiver (TLUnreadCount),
// written in each transaction that changes unread rows, just before its commit: opening reads
// them (a few rows a chat) and counts no message row. In memory they are moved by what each
// committed transaction changed. The statements that change message rows note what they changed
// where they run (the rows a statement writes are known there, or it answers them), so that a
// write costs a few additions in memory and a row of the kept counts for each sender and
// receiver whose unread rows it changed, never a count of the account's unread rows. A kept count
// the rows cannot have was never the store's (the file changed outside it): that sender and
// receiver's rows are counted again, theirs alone. Each pair's count fits the file's integer;
// their sums, in memory, are wider.
#include <algorithm>
#include <limits>
#include <vector>

#include "im/store/TLDBManager+Internal.h"
#include "platform/foundation/Log.h"

namespace {

// Each kept count with whether its pair has an unread row at all (on the sender's unread index:
// one step for a pair that has).
constexpr const char* kReadKept =
    "SELECT account, \"from\", \"to\", n, EXISTS (SELECT 1 FROM TLMessage m WHERE m.account = "
    "k.account AND m.\"from\" = k.\"from\" AND +m.\"to\" = k.\"to\" AND m.isRead = 0) FROM "
    "TLUnreadCount k";
constexpr const char* kCountRows = TLDB_UNREAD_ROWS_BY_PAIR;
constexpr const char* kLowestRowId = "SELECT min(id) FROM TLMessage";
constexpr const char* kHighestRowId = "SELECT max(id) FROM TLMessage";
constexpr const char* kKeep =
    "INSERT INTO TLUnreadCount (account, \"from\", \"to\", n) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (account, \"from\", \"to\") DO UPDATE SET n = excluded.n";
constexpr const char* kDropKept =
    "DELETE FROM TLUnreadCount WHERE account = ?1 AND \"from\" = ?2 AND \"to\" = ?3";
// On the sender's unread index: the unique index on account, sender and receiver would walk the
// pair's read rows too.
constexpr const char* kCountPair =
    "SELECT count(*) FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND +\"to\" = ?3 AND "
    "isRead = 0";

template <class Map, class Key>
typename Map::mapped_type valueIn(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

template <class Map, class Key, class N>
void addTo(Map& map, const Key& key, N n) {
    if (n == 0) return;
    if ((map[key] += n) == 0) map.erase(key);
}

// A count answered: what is kept less what is hidden, within what the answer holds.
template <class Sum>
uint64_t answered(Sum n) {
    if (n <= 0) return 0;
    return n >= std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(n);
}

}  // namespace

const char* const TLDBManager::kCountUnreadPairQuery = kCountPair;
const char* const TLDBManager::kKeptUnreadQuery = kReadKept;

uint64_t TLDBManager::unreadTotalNow(const std::string& account) const {
    std::lock_guard lock(unreadLock_);
    return answered(valueIn(unreadTotals_, account) - valueIn(hiddenTotals_, account));
}

uint64_t TLDBManager::unreadCountNow(const std::string& chatter, const std::string& account) const {
    // The account's own name counts as the store's query counts it: every unread row it sent or
    // that was sent to it.
    const std::pair key{account, chatter};
    std::lock_guard lock(unreadLock_);
    return answered(valueIn(unreadOf_, key) - valueIn(hiddenOf_, key));
}

void TLDBManager::UnreadChanges::merge(UnreadChanges&& inner) {
    for (auto& [pair, n] : inner.pairs) pairs[pair] += n;
    for (auto& [account, n] : inner.hiddenTotals) hiddenTotals[account] += n;
    for (auto& [key, n] : inner.hiddenChatters) hiddenChatters[key] += n;
    recount.merge(inner.recount);
    hiding.merge(inner.hiding);
    countAgain.merge(inner.countAgain);
}

void TLDBManager::trackUnreadCounts() {
    // The kept counts as they are, and the counts that follow from them (as applyUnreadChanges
    // makes them), read in one pass; without the table, the rows counted.
    std::map<UnreadPair, int64_t> pairs;
    std::vector<UnreadPair> wrong;
    {
        // No pair has more unread rows than there are row ids from the file's lowest to its
        // highest.
        const UnreadSum most = UnreadSum{db_->execAndGet(kHighestRowId).getInt64()} -
                               db_->execAndGet(kLowestRowId).getInt64() + 1;
        SQLite::Statement s(*db_, keptCountsLost_ ? kCountRows : kReadKept);
        while (s.executeStep()) {
            const int64_t n = s.getColumn(3).getInt64();
            UnreadPair pair{s.getColumn(0).getString(), s.getColumn(1).getString(),
                            s.getColumn(2).getString()};
            if (!keptCountsLost_ &&
                (n < 0 || n > most || (n > 0 && s.getColumn(4).getInt64() == 0))) {
                wrong.push_back(std::move(pair));
            } else if (n != 0) {
                pairs.emplace(std::move(pair), n);
            }
        }
    }
    // The store never keeps a count the rows cannot have: the file was changed outside it. Those
    // pairs' rows are counted again (theirs only: opening counts no other row) and kept so;
    // should the write fail, the next change of the pair writes the count, or the next opening
    // counts again.
    if (!wrong.empty()) {
        platform::foundation::logger("TLDBManager")
            ->warn("{} unread count(s) kept wrong: counted again", wrong.size());
        for (const auto& pair : wrong)
            if (const int64_t n = countUnreadRows(pair)) pairs.emplace(pair, n);
        try {
            SQLite::Transaction tx(*db_);
            for (const auto& pair : wrong) writeKeptUnread(pair, valueIn(pairs, pair));
            tx.commit();
        } catch (const std::exception& e) {
            logFailure("keeping the unread counts counted again", e.what());
        }
    }
    std::map<std::string, UnreadSum> totals;
    std::map<UnreadKey, UnreadSum> of;
    for (const auto& [pair, n] : pairs) {
        const auto& [account, from, to] = pair;
        addTo(totals, account, n);
        addTo(of, UnreadKey{account, from}, n);
        if (to != from) addTo(of, UnreadKey{account, to}, n);
    }
    unreadPairs_ = std::move(pairs);
    {
        std::lock_guard lock(unreadLock_);
        unreadTotals_ = std::move(totals);
        unreadOf_ = std::move(of);
        hiddenTotals_.clear();
        hiddenOf_.clear();
    }
    unreadLevels_.assign(static_cast<size_t>(depth_), UnreadChanges{});
    clearsUnread_ = {};
    unreadTracked_ = true;
    // What the removals left unfinished hide.
    UnreadChanges hiding;
    for (const auto& c : clearings_) hiding.hiding.emplace(c.account, c.chatter);
    if (!hiding.hiding.empty()) applyUnreadChanges(hiding);
}

int64_t TLDBManager::countUnreadRows(const UnreadPair& pair) {
    auto s = prepared(kCountPair);
    s->bind(1, std::get<0>(pair));
    s->bind(2, std::get<1>(pair));
    s->bind(3, std::get<2>(pair));
    s->executeStep();
    return s->getColumn(0).getInt64();
}

void TLDBManager::writeKeptUnread(const UnreadPair& pair, int64_t n) {
    auto s = prepared(n == 0 ? kDropKept : kKeep);
    s->bind(1, std::get<0>(pair));
    s->bind(2, std::get<1>(pair));
    s->bind(3, std::get<2>(pair));
    if (n != 0) s->bind(4, n);
    s->exec();
}

void TLDBManager::keepUnreadCounts(UnreadChanges& changes) {
    const bool changed =
        !changes.countAgain.empty() || std::any_of(changes.pairs.begin(), changes.pairs.end(),
                                                   [](const auto& p) { return p.second != 0; });
    if (!changed) return;
    if (keptCountsLost_) {
        // Made again by a transaction committed since.
        if (!db_->tableExists("TLUnreadCount")) return keepUnreadCountsAnew(changes);
        keptCountsLost_ = false;
    }
    for (const auto& pair : changes.countAgain) changes.pairs.try_emplace(pair, 0);
    for (auto& [pair, n] : changes.pairs) {
        const bool again = changes.countAgain.contains(pair);
        if (n == 0 && !again) continue;
        const int64_t kept = valueIn(unreadPairs_, pair);
        int64_t now = 0;
        if (__builtin_add_overflow(kept, n, &now) || now < 0 || again) {
            // More unread rows stopped being so than were kept (or more became so than a count
            // holds): the kept count was wrong (the file changed outside the store, its row
            // lost). The pair's rows, as this transaction leaves them, say what it is; the counts
            // in memory move to it with the commit.
            if (!again)
                platform::foundation::logger("TLDBManager")
                    ->warn("an unread count would leave what its rows can be: counted again");
            now = countUnreadRows(pair);
            n = now - kept;
        }
        writeKeptUnread(pair, now);
    }
}

void TLDBManager::keepUnreadCountsAnew(UnreadChanges& changes) {
    countUnreadRowsAnew();
    std::map<UnreadPair, int64_t> now;
    {
        SQLite::Statement s(*db_, "SELECT account, \"from\", \"to\", n FROM TLUnreadCount");
        while (s.executeStep())
            now.emplace(UnreadPair{s.getColumn(0).getString(), s.getColumn(1).getString(),
                                   s.getColumn(2).getString()},
                        s.getColumn(3).getInt64());
    }
    changes.pairs.clear();
    for (const auto& [pair, n] : now) changes.pairs[pair] = n - valueIn(unreadPairs_, pair);
    for (const auto& [pair, n] : unreadPairs_)
        if (!now.contains(pair)) changes.pairs[pair] = -n;
}

TLDBManager::UnreadChanges* TLDBManager::unreadChangesUnderWay() {
    // After a failure SQLite may have rolled the whole transaction back: what runs until the
    // caller finds out is committed statement by statement.
    if (sqlite3_get_autocommit(db_->getHandle())) return nullptr;
    if (depth_ > 0 && !unreadLevels_.empty()) return &unreadLevels_.back();
    if (clearsOpen_) return &clearsUnread_;
    return nullptr;
}

void TLDBManager::noteUnread(const std::string& account, const std::string& from,
                             const std::string& to, int64_t n, std::optional<int64_t> id,
                             bool countAgain) {
    if (!unreadTracked_ || n == 0) return;
    UnreadChanges now;
    UnreadChanges* changes = unreadChangesUnderWay();
    if (!changes) changes = &now;
    changes->pairs[{account, from, to}] += n;
    if (countAgain) changes->countAgain.emplace(account, from, to);
    // Hidden for a side whose chatter's removal under way reaches its id; from the account's
    // total once, whichever hides it.
    if (!clearings_.empty()) {
        bool hidden = false;
        for (const std::string* side : {&from, &to}) {
            if (side == &to && to == from) break;
            if (!id) {
                changes->recount.emplace(account, *side);
                continue;
            }
            const Clearing* clearing = clearingOf(*side, account);
            if (!clearing || *id > clearing->upTo) continue;
            changes->hiddenChatters[{account, *side}] += n;
            hidden = true;
        }
        if (hidden) changes->hiddenTotals[account] += n;
    }
    if (changes != &now) return;
    // No transaction holds the row's change (opened transactions refuse to go on once SQLite
    // rolled theirs back, so this is not expected): it is kept at once.
    try {
        keepUnreadCounts(now);
    } catch (const std::exception& e) {
        logFailure("keeping the unread counts", e.what());
    }
    applyUnreadChanges(now);
}

void TLDBManager::noteUnreadGoing(const std::string& account, const TLDBStatement& pairs) {
    while (pairs->executeStep())
        noteUnread(account, pairs->getColumn(0).getString(), pairs->getColumn(1).getString(),
                   -pairs->getColumn(2).getInt64(), std::nullopt);
}

void TLDBManager::countChatterAgain(const std::string& account, const std::string& chatter) {
    UnreadChanges* changes = unreadTracked_ ? unreadChangesUnderWay() : nullptr;
    if (!changes) return;
    for (auto it = unreadPairs_.lower_bound({account, "", ""});
         it != unreadPairs_.end() && std::get<0>(it->first) == account; ++it) {
        const auto& [a, from, to] = it->first;
        if (from == chatter || to == chatter) changes->countAgain.insert(it->first);
    }
}

void TLDBManager::noteHiding(const std::string& account, const std::string& chatter) {
    if (!unreadTracked_) return;
    if (UnreadChanges* changes = unreadChangesUnderWay()) {
        changes->hiding.emplace(account, chatter);
        return;
    }
    applyUnreadChanges(UnreadChanges{.hiding = {{account, chatter}}});
}

void TLDBManager::applyUnreadChanges(const UnreadChanges& changes) {
    // What the removals under way hide of the chatters whose removal began or ended, or whose
    // rows changed without being told apart: counted again, on the hidden rows only; the other
    // changes of hidden rows were noted with them.
    std::map<UnreadKey, int64_t> hidden;
    const auto countHidden = [&](const UnreadKey& key) {
        if (hidden.contains(key)) return;
        const Clearing* clearing = clearingOf(key.second, key.first);
        int64_t n = 0;
        if (clearing) {
            try {
                auto s = prepared(kUnreadHiddenQuery);
                s->bind(1, key.first);
                s->bind(2, key.second);
                s->bind(3, clearing->upTo);
                s->executeStep();
                n = s->getColumn(0).getInt64();
            } catch (const std::exception& e) {
                logFailure("counting hidden unread messages", e.what());
            }
        }
        hidden.emplace(key, n);
    };
    for (const auto& key : changes.recount) countHidden(key);
    for (const auto& key : changes.hiding) countHidden(key);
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
    for (const auto& [pair, n] : changes.pairs) addTo(unreadPairs_, pair, n);
    std::lock_guard lock(unreadLock_);
    // A row counts for the account, for its sender, and for its receiver when that is another
    // (as a conversation's count reads them).
    for (const auto& [pair, n] : changes.pairs) {
        const auto& [account, from, to] = pair;
        addTo(unreadTotals_, account, n);
        addTo(unreadOf_, UnreadKey{account, from}, n);
        if (to != from) addTo(unreadOf_, UnreadKey{account, to}, n);
    }
    for (const auto& [key, n] : changes.hiddenChatters)
        if (!hidden.contains(key)) addTo(hiddenOf_, key, n);
    for (const auto& [key, n] : hidden) addTo(hiddenOf_, key, n - valueIn(hiddenOf_, key));
    for (const auto& [account, n] : changes.hiddenTotals)
        if (!twice.contains(account)) addTo(hiddenTotals_, account, n);
    for (const auto& [account, n] : twice) {
        int64_t sum = -n;
        for (auto it = hiddenOf_.lower_bound({account, ""});
             it != hiddenOf_.end() && it->first.first == account; ++it)
            sum += it->second;
        addTo(hiddenTotals_, account, sum - valueIn(hiddenTotals_, account));
    }
}

// Removing all of a chatter's messages in slices: hidden from every read at once, removed a few
// milliseconds at a time so that the store's other work (and the main thread waiting on it) goes
// in between, and finished after a restart when the process ended first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager+Internal.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;

namespace {

// A slice takes about this long; the main thread waits at most about one slice for the store.
// (Each slice's commit writes the pages it touched again: smaller slices cost more in all.)
constexpr std::chrono::microseconds kSliceBudget{8000};
constexpr int64_t kFirstSlice = 128;
constexpr int64_t kSmallestSlice = 64;
constexpr int64_t kLargestSlice = 4096;
// While a removal runs the store connection checkpoints nothing by itself: a checkpoint inside a
// slice would keep the store queue (and the main thread behind it) for a long while, and would
// copy the pages every few slices rewrite again and again. The removing thread checkpoints on a
// connection of its own after this many rows, and once before the last slice.
constexpr int64_t kRowsBetweenCheckpoints = 16384;
// The search index's segments are merged less while a removal runs (each slice's commit adds a
// small one; merging them step by step, or every 16 at once, kept single slices for 50 to 200
// ms): none step by step, and 64 at once when they pile up. The usual merging (SQLite's
// defaults) comes back with the last slice.
constexpr const char* kPauseMerging[] = {
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('automerge', 0)",
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('crisismerge', 64)",
};
constexpr const char* kResumeMerging[] = {
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('automerge', 4)",
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('crisismerge', 16)",
};

// The chatter's rows stored before the removal began, one side of "from or to" at a time, each
// on its own index; the newest of them (`upTo`) goes last, so that rows stored meanwhile get
// larger ids. Each names whether the row holds a file of its own.
constexpr const char* kSliceFrom =
    "SELECT id, instr(bodies, '\"localPath\"') > 0 OR instr(bodies, '\"thumbLocalPath\"') > 0 "
    "FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND id < ?3 LIMIT ?4";
constexpr const char* kSliceTo =
    "SELECT id, instr(bodies, '\"localPath\"') > 0 OR instr(bodies, '\"thumbLocalPath\"') > 0 "
    "FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 AND id < ?3 LIMIT ?4";
constexpr const char* kLastRow =
    "SELECT id, instr(bodies, '\"localPath\"') > 0 OR instr(bodies, '\"thumbLocalPath\"') > 0 "
    "FROM TLMessage WHERE id = ?3 AND account = ?1 AND (\"from\" = ?2 OR \"to\" = ?2)";
constexpr const char* kNewest =
    "SELECT max(id) FROM (SELECT max(id) AS id FROM TLMessage WHERE account = ?1 AND "
    "\"from\" = ?2 UNION ALL SELECT max(id) FROM TLMessage WHERE account = ?1 AND \"to\" = ?2)";
constexpr const char* kRowById = "SELECT " TLDB_MESSAGE_COLUMNS " FROM TLMessage WHERE id = ?1";
constexpr const char* kDeleteById = "DELETE FROM TLMessage WHERE id = ?1";

std::mutex& observerMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& sliceObserver() {
    static std::function<void()> o;
    return o;
}

void notifySliceObserver() {
    std::function<void()> o;
    {
        std::lock_guard lock(observerMutex());
        o = sliceObserver();
    }
    if (o) o();
}

// Writes `text` to `file` through a new file beside it, on the disk before it takes the name.
bool writeDurably(const fs::path& file, const std::string& text) {
    const fs::path tmp = file.string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

void TLDBManager::setClearSliceObserverForTesting(std::function<void()> observer) {
    std::lock_guard lock(observerMutex());
    sliceObserver() = std::move(observer);
}

const TLDBManager::Clearing* TLDBManager::clearingOf(const std::string& chatter,
                                                     const std::string& account) const {
    const Clearing* found = nullptr;
    for (const auto& c : clearings_)
        if (c.chatter == chatter && c.account == account && (!found || c.upTo > found->upTo))
            found = &c;
    return found;
}

bool TLDBManager::isHidden(const TLMessageRow& row) const {
    for (const auto& c : clearings_)
        if (row.rowId <= c.upTo && row.account == c.account &&
            (row.from == c.chatter || row.to == c.chatter))
            return true;
    return false;
}

void TLDBManager::dropHidden(std::vector<TLMessageRow>& rows) const {
    if (!clearings_.empty()) std::erase_if(rows, [this](const auto& r) { return isHidden(r); });
}

std::optional<int64_t> TLDBManager::clearSlice(const Clearing& clearing, int64_t limit,
                                               bool last) {
    std::vector<std::shared_ptr<TLMessage>> withFiles;
    const auto removed =
        transact("removeAllMessagesOfChatter", std::optional<int64_t>{}, [&]() -> std::optional<int64_t> {
            // The first removal under way pauses the merging, the last one's last slice resumes it.
            if (clearings_.empty() || (last && clearings_.size() == 1))
                for (const char* sql : last ? kResumeMerging : kPauseMerging) prepared(sql)->exec();
            std::vector<std::pair<int64_t, bool>> ids;
            for (const char* sql : {kSliceFrom, kSliceTo, kLastRow}) {
                if (sql == kLastRow && !last) break;
                auto s = prepared(sql);
                s->bind(1, clearing.account);
                s->bind(2, clearing.chatter);
                s->bind(3, clearing.upTo);
                if (sql != kLastRow) s->bind(4, limit - static_cast<int64_t>(ids.size()));
                while (s->executeStep())
                    ids.emplace_back(s->getColumn(0).getInt64(), s->getColumn(1).getInt() != 0);
                if (sql != kLastRow && static_cast<int64_t>(ids.size()) >= limit) break;
            }
            int64_t count = 0;
            for (const auto& [id, hasFile] : ids) {
                if (hasFile) {
                    auto row = prepared(kRowById);
                    row->bind(1, id);
                    if (row->executeStep())
                        if (auto m = TLMessageCategory::createMessageFromObject(
                                tldb::readMessageRow(*row)))
                            withFiles.push_back(std::move(m));
                }
                auto d = prepared(kDeleteById);
                d->bind(1, id);
                count += d->exec();
            }
            return count;
        }, last);
    // The files go once the rows naming them are gone.
    if (removed)
        for (const auto& m : withFiles) TLConversationInternal::_removeMessageFiles(m);
    return removed;
}

bool TLDBManager::changeClearingNote(const Clearing& clearing, bool add) {
    std::lock_guard lock(noteMutex_);
    const auto same = [&](const Clearing& c) {
        return c.account == clearing.account && c.chatter == clearing.chatter &&
               c.upTo == clearing.upTo;
    };
    if (add) {
        noted_.push_back(clearing);
    } else {
        auto it = std::find_if(noted_.begin(), noted_.end(), same);
        if (it == noted_.end()) return true;
        noted_.erase(it);
    }
    const fs::path note = file_.string() + "-clearing";
    if (noted_.empty()) {
        std::error_code ec;
        fs::remove(note, ec);
        return !ec;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : noted_)
        list.push_back({{"account", c.account}, {"chatter", c.chatter}, {"upTo", c.upTo}});
    if (writeDurably(note, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
        return true;
    if (add) noted_.pop_back();
    return false;
}

void TLDBManager::resumeClearings() {
    std::ifstream in(file_.string() + "-clearing");
    if (!in) return;
    const auto list = nlohmann::json::parse(in, nullptr, false);
    if (!list.is_array()) return;
    for (const auto& c : list) {
        if (!c.is_object() || !c.contains("account") || !c.contains("chatter") ||
            !c.contains("upTo") || !c["account"].is_string() || !c["chatter"].is_string() ||
            !c["upTo"].is_number_integer())
            continue;
        clearings_.push_back({c["account"].get<std::string>(), c["chatter"].get<std::string>(),
                              c["upTo"].get<int64_t>()});
    }
    if (clearings_.empty()) return;
    pauseCheckpoints(true);
    {
        std::lock_guard lock(noteMutex_);
        noted_ = clearings_;
    }
    platform::foundation::logger("TLDBManager")
        ->info("finishing {} removal(s) an earlier run left", clearings_.size());
    std::weak_ptr<TLDBManager> weak = weak_from_this();
    for (const auto& c : clearings_)
        clearQueue_.async([weak, c] {
            if (auto self = weak.lock()) self->runClearing(c, 0);
        });
}

void TLDBManager::waitForResumedClears() {
    clearQueue_.sync([] {});
}

void TLDBManager::endClearing(const Clearing& clearing) {
    auto it = std::find_if(clearings_.begin(), clearings_.end(), [&](const Clearing& c) {
        return c.account == clearing.account && c.chatter == clearing.chatter &&
               c.upTo == clearing.upTo;
    });
    if (it == clearings_.end()) return;
    clearings_.erase(it);
    if (clearings_.empty()) pauseCheckpoints(false);
    changeClearingNote(clearing, false);
}

void TLDBManager::pauseCheckpoints(bool paused) {
    // SQLite's own default when the store connection checkpoints by itself.
    sqlite3_wal_autocheckpoint(db_->getHandle(), paused ? 0 : 1000);
}

void TLDBManager::checkpointAside(std::unique_ptr<SQLite::Database>& aside) {
    // A passive checkpoint waits for no lock: the store connection reads and writes meanwhile.
    try {
        if (!aside)
            aside = std::make_unique<SQLite::Database>(
                file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
        aside->exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (const std::exception& e) {
        logFailure("checkpoint", e.what());
    }
}

int64_t TLDBManager::runClearing(const Clearing& clearing, int64_t removed) {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<SQLite::Database> aside;
    int64_t limit = kFirstSlice;
    int64_t checkpointed = 0;
    bool onlyNewestLeft = false;
    while (true) {
        notifySliceObserver();
        // The last slice takes the newest row (and what it finds besides), ends the removal on
        // the store queue before any other work sees it, and is durable: what the slices before
        // wrote is checkpointed first, so that its commit has only its own pages to sync.
        if (onlyNewestLeft) {
            const auto tail = run([&]() -> std::optional<int64_t> {
                auto t = clearSlice(clearing, kLargestSlice, true);
                if (t) endClearing(clearing);
                return t;
            });
            // A slice the store refused: the rows stay hidden and the removal is finished after
            // the store is next opened.
            return tail ? removed + *tail : removed;
        }
        const auto start = Clock::now();
        const auto slice = run([&] { return clearSlice(clearing, limit, false); });
        if (!slice) return removed;
        removed += *slice;
        // The slice that finds fewer rows than it may take leaves only the newest.
        onlyNewestLeft = *slice < limit;
        if (removed - checkpointed >= kRowsBetweenCheckpoints ||
            (onlyNewestLeft && removed - checkpointed >= kSmallestSlice)) {
            checkpointAside(aside);
            checkpointed = removed;
        }
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        const double scale = double(kSliceBudget.count()) / double(std::max<int64_t>(took.count(), 1));
        limit = std::clamp<int64_t>(int64_t(double(limit) * std::clamp(scale, 0.5, 2.0)),
                                    kSmallestSlice, kLargestSlice);
    }
}

std::optional<TLRemovedMessages> TLDBManager::removeAllMessagesOfChatter(
    const std::string& chatter, const std::string& account, const std::function<void()>& hidden) {
    if (account.empty() || chatter.empty()) return std::nullopt;
    const auto failed = [&](const char* why) -> std::optional<TLRemovedMessages> {
        run([&] { writeFailed("removeAllMessagesOfChatter", why); });
        return std::nullopt;
    };
    // The newest row of the chatter: it and every older one go; rows stored meanwhile get
    // larger ids and stay.
    const auto newest = read("removeAllMessagesOfChatter", std::optional<int64_t>{},
                             [&]() -> std::optional<int64_t> {
                                 auto s = prepared(kNewest);
                                 s->bind(1, account);
                                 s->bind(2, chatter);
                                 if (!s->executeStep() || s->getColumn(0).isNull()) return 0;
                                 return s->getColumn(0).getInt64();
                             });
    if (!newest) return failed("the store is not readable");
    if (*newest == 0) {
        if (hidden) hidden();
        return TLRemovedMessages{0};
    }
    // The note beside the store is on the disk before the first row goes (written here, off
    // the store queue: its wait for the disk keeps nobody else waiting).
    const Clearing clearing{account, chatter, *newest};
    if (!changeClearingNote(clearing, true)) return failed("the removal cannot be recorded");
    // The first slice and the hiding go together: a first slice the store refuses changes
    // nothing.
    const auto first = run([&]() -> std::optional<int64_t> {
        auto removed = clearSlice(clearing, kFirstSlice, false);
        if (!removed) return removed;
        if (clearings_.empty()) pauseCheckpoints(true);
        clearings_.push_back(clearing);
        return removed;
    });
    if (!first) {
        changeClearingNote(clearing, false);
        return std::nullopt;
    }
    if (hidden) hidden();
    return TLRemovedMessages{runClearing(clearing, *first)};
}

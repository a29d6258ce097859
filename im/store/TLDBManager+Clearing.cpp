// Removing all of a chatter's messages in slices: hidden from every read at once, removed a few
// milliseconds at a time so that the store's other work (and the main thread waiting on it) goes
// in between, and finished after a restart when the process ended first.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager+Internal.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;

namespace {

// A slice (a few hundred rows) takes about this long; the main thread waits at most about one
// slice (or one commit, or one merge step of the search index) for the store.
constexpr std::chrono::microseconds kSliceBudget{4000};
constexpr int64_t kFirstSlice = 128;
constexpr int64_t kSmallestSlice = 64;
constexpr int64_t kLargestSlice = 4096;
// While a removal runs the store connection checkpoints nothing by itself: a checkpoint inside a
// slice would keep the store queue (and the main thread behind it) for a long while. The
// removing thread checkpoints on a connection of its own after this many rows, and once before
// the last slice.
constexpr int64_t kRowsBetweenCheckpoints = 16384;
// The slices after the first go into one open transaction, so that the pages that many slices
// touch are written once, not at each slice's commit. It is committed, a step of its own, after
// this many rows (a commit's time grows with what the transaction wrote: SQLite reads back the
// log frames of the pages it spilled mid-transaction to checksum them again), and whenever
// another operation writes, whose answer still comes after its own commit.
constexpr int64_t kRowsPerTransaction = 1024;
// Each slice's statement adds a small segment to the search index. Merging them as they come
// (SQLite's automerge), or many at once when they pile up (its crisis merge), would keep single
// slices for 30 to 100 ms: while removals run the index merges nothing by itself, and the
// removing thread merges the segments a few pages at a time, each step between two others,
// after this many slices and before the last one, so the index is left as merged as it was.
// The usual merging (SQLite's defaults) comes back with the last slice.
constexpr int kSlicesBetweenMerges = 512;
constexpr const char* kPauseMerging[] = {
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('automerge', 0)",
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('crisismerge', 1999)",
};
constexpr const char* kResumeMerging[] = {
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('automerge', 4)",
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('crisismerge', 16)",
};
// One step of merging the search index's segments: about this many pages written.
constexpr const char* kMergeStep =
    "INSERT INTO TLMessageText (TLMessageText, rank) VALUES ('merge', 8)";

// The chatter's rows stored before the removal began, one side of "from or to" at a time, each
// on its own index; the newest of them (`upTo`) goes last, so that rows stored meanwhile get
// larger ids. A slice is one statement: the search index's entries of the rows go with them in
// one step (a statement for each row would write the index anew for each), in the order of the
// rows' ids. Each removed row answers its bodies when they name a file of its own, and its sender,
// receiver and id when it was unread (for the unread counts).
#define TLDB_CLEAR_SLICE(rows)                                                                    \
    "DELETE FROM TLMessage WHERE id IN (" rows                                                    \
    ") RETURNING CASE WHEN instr(bodies, "                                                        \
    "'\"localPath\"') > 0 OR instr(bodies, '\"thumbLocalPath\"') > 0 THEN bodies END, CASE WHEN " \
    "isRead = 0 THEN \"from\" END, \"to\", id"
constexpr const char* kSliceFrom = TLDB_CLEAR_SLICE(
    "SELECT id FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND id < ?3 LIMIT ?4");
constexpr const char* kSliceTo = TLDB_CLEAR_SLICE(
    "SELECT id FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 AND id < ?3 LIMIT ?4");
constexpr const char* kLastRow = TLDB_CLEAR_SLICE(
    "SELECT id FROM TLMessage WHERE id = ?3 AND account = ?1 AND (\"from\" = ?2 OR \"to\" = ?2)");
// A removal's record: written with its first slice, its id the removal's own, and dropped with
// its last, answering whether the row goes still (written again since, it stays). Two removals
// of one chat with one bound (a clear and a group's end) each drop their own.
constexpr const char* kRecordClearing =
    "INSERT INTO TLClearing (account, chatter, upTo, withRow) VALUES (?1, ?2, ?3, ?4) "
    "RETURNING id";
constexpr const char* kDropClearing = "DELETE FROM TLClearing WHERE id = ?1 RETURNING withRow";
// The newest bound of the removals under way that take the chatter's row.
constexpr const char* kRowGoesAfter =
    "SELECT max(upTo) FROM TLClearing WHERE account = ?1 AND chatter = ?2 AND withRow";
constexpr const char* kKeepRow =
    "UPDATE TLClearing SET withRow = 0 WHERE account = ?1 AND chatter = ?2 AND withRow";
// A message of the chatter stored since the removal began (above its bound ?3).
constexpr const char* kStoredSince =
    "SELECT 1 FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND id > ?3 UNION ALL "
    "SELECT 1 FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 AND id > ?3 LIMIT 1";
constexpr const char* kDropRow = "DELETE FROM TLConversation WHERE account = ?1 AND chatter = ?2";
constexpr const char* kUnreadBetween =
    "SELECT count(*) FROM TLMessage WHERE account = ?1 AND \"from\" = ?2 AND \"to\" = ?3 AND "
    "isRead = 0 AND id <= ?4";
constexpr const char* kClearingsLeft =
    "SELECT account, chatter, upTo, withRow, id FROM TLClearing ORDER BY id";
constexpr const char* kNewest =
    "SELECT max(id) FROM (SELECT max(id) AS id FROM TLMessage WHERE account = ?1 AND "
    "\"from\" = ?2 AND id <= ?3 UNION ALL SELECT max(id) FROM TLMessage WHERE account = ?1 AND "
    "\"to\" = ?2 AND id <= ?3)";

std::mutex& observerMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& sliceObserver() {
    static std::function<void()> o;
    return o;
}

void notifySliceObserver() {
    platform::dispatch::storecheck::handover(platform::dispatch::storecheck::kClearSliceEnded);
    std::function<void()> o;
    {
        std::lock_guard lock(observerMutex());
        o = sliceObserver();
    }
    if (o) o();
}

// Whether the store file was moved aside as damaged after `note` was last written: the note was
// then made for that file, not for the one in its place now.
bool damagedSince(const fs::path& file, const fs::path& note) {
    struct stat noted {};
    if (::stat(note.c_str(), &noted) != 0) return false;
    const std::string prefix = file.filename().string() + ".damaged-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
        if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
        // A rename sets the moved file's change time.
        struct stat moved {};
        if (::stat(e.path().c_str(), &moved) != 0) continue;
        if (std::tie(moved.st_ctim.tv_sec, moved.st_ctim.tv_nsec) >=
            std::tie(noted.st_mtim.tv_sec, noted.st_mtim.tv_nsec))
            return true;
    }
    return false;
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

int64_t TLDBManager::hiddenTwice(const std::string& account) {
    std::vector<const Clearing*> hiding;
    for (const auto& c : clearings_)
        if (c.account == account && clearingOf(c.chatter, account) == &c) hiding.push_back(&c);
    int64_t twice = 0;
    for (const Clearing* from : hiding) {
        for (const Clearing* to : hiding) {
            if (from == to) continue;
            auto s = prepared(kUnreadBetween);
            s->bind(1, account);
            s->bind(2, from->chatter);
            s->bind(3, to->chatter);
            s->bind(4, std::min(from->upTo, to->upTo));
            s->executeStep();
            twice += s->getColumn(0).getInt64();
        }
    }
    return twice;
}

int64_t TLDBManager::clearingBound() const {
    int64_t bound = 0;
    for (const auto& c : clearings_) bound = std::max(bound, c.upTo);
    return bound;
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

TLDBManager::Clearing* TLDBManager::liveClearing(const Clearing& clearing) {
    for (auto& c : clearings_)
        if (c.same(clearing)) return &c;
    return nullptr;
}

int64_t TLDBManager::recordClearing(const Clearing& clearing) {
    auto record = prepared(kRecordClearing);
    record->bind(1, clearing.account);
    record->bind(2, clearing.chatter);
    record->bind(3, clearing.upTo);
    record->bind(4, clearing.withRow);
    if (!record->executeStep()) throw std::runtime_error("a removal's record was not written");
    return record->getColumn(0).getInt64();
}

int64_t TLDBManager::deleteSlice(const Clearing& clearing, int64_t limit, bool last,
                                 std::vector<std::shared_ptr<TLMessage>>& files) {
    int64_t count = 0;
    for (const char* sql : {kSliceFrom, kSliceTo, kLastRow}) {
        if (sql == kLastRow && !last) break;
        auto s = prepared(sql);
        s->bind(1, clearing.account);
        s->bind(2, clearing.chatter);
        s->bind(3, clearing.upTo);
        if (sql != kLastRow) s->bind(4, limit - count);
        while (s->executeStep()) {
            ++count;
            if (!s->getColumn(1).isNull())
                noteUnread(clearing.account, s->getColumn(1).getString(),
                           s->getColumn(2).getString(), -1, s->getColumn(3).getInt64());
            if (s->getColumn(0).isNull()) continue;
            TLMessageRow row;
            row.bodies = s->getColumn(0).getString();
            if (auto m = TLMessageCategory::createMessageFromObject(row))
                files.push_back(std::move(m));
        }
        if (sql != kLastRow && count >= limit) break;
    }
    return count;
}

TLDBManager::ClearedSlice TLDBManager::clearSlice(Clearing& clearing, int64_t limit, SliceKind kind,
                                                  const TLRowRemoval* row) {
    ClearedSlice slice;
    if (kind == SliceKind::Middle) {
        try {
            if (!ensureOpen()) throw std::runtime_error("the store is not open");
            openClears();
            // A removal resumed after a restart has had no first slice.
            if (!mergingPaused_) {
                for (const char* sql : kPauseMerging) prepared(sql)->exec();
                mergingPaused_ = true;
            }
            const int64_t rows = deleteSlice(clearing, limit, false, clearing.uncommittedFiles);
            clearing.uncommitted += rows;
            slice.rows = rows;
        } catch (const std::exception& e) {
            failClears("removeAllMessagesOfChatter", e.what());
        }
        return slice;
    }
    // The first and the last slice are transactions of their own; the open one is committed
    // first.
    if (!commitClears()) return slice;
    const bool last = kind == SliceKind::Last;
    std::vector<std::shared_ptr<TLMessage>> files;
    slice.rows = transact(
        "removeAllMessagesOfChatter", std::optional<int64_t>{},
        [&]() -> std::optional<int64_t> {
            // The first removal under way pauses the merging, the last one's last slice resumes
            // it.
            const bool pause = !last && !mergingPaused_;
            const bool resume = last && clearings_.size() == 1;
            if (pause || resume)
                for (const char* sql : resume ? kResumeMerging : kPauseMerging)
                    prepared(sql)->exec();
            const int64_t rows = deleteSlice(clearing, limit, last, files);
            // The record goes with the first rows and is dropped with the last ones (and the
            // conversation row it takes): a removal is never half done without it.
            bool withRow = false;
            if (last) {
                auto drop = prepared(kDropClearing);
                drop->bind(1, clearing.record);
                if (drop->executeStep()) withRow = drop->getColumn(0).getInt64() != 0;
            } else {
                clearing.record = recordClearing(clearing);
            }
            noteHiding(clearing.account, clearing.chatter);
            // The chat's unread rows are gone: its kept counts are what is left of them.
            if (last) countChatterAgain(clearing.account, clearing.chatter);
            if (withRow) slice.rowRemoved = removeRowUnlessKept(clearing, row);
            if (pause || resume) mergingPaused_ = pause;
            return rows;
        },
        last);
    // The files go once the rows naming them are gone.
    if (slice.rows) {
        slice.files = std::move(files);
    } else {
        slice.rowRemoved = false;
    }
    return slice;
}

bool TLDBManager::removeRowUnlessKept(const Clearing& clearing, const TLRowRemoval* row) {
    if (row && row->keep && row->keep()) return false;
    {
        auto since = prepared(kStoredSince);
        since->bind(1, clearing.account);
        since->bind(2, clearing.chatter);
        since->bind(3, clearing.upTo);
        if (since->executeStep()) return false;
    }
    auto drop = prepared(kDropRow);
    drop->bind(1, clearing.account);
    drop->bind(2, clearing.chatter);
    return drop->exec() > 0;
}

bool TLDBManager::rowIsGoing(const std::string& chatter, const std::string& account) {
    if (clearings_.empty() || !clearingOf(chatter, account)) return false;
    int64_t after = 0;
    {
        auto going = prepared(kRowGoesAfter);
        going->bind(1, account);
        going->bind(2, chatter);
        if (!going->executeStep() || going->getColumn(0).isNull()) return false;
        after = going->getColumn(0).getInt64();
    }
    auto since = prepared(kStoredSince);
    since->bind(1, account);
    since->bind(2, chatter);
    since->bind(3, after);
    return !since->executeStep();
}

void TLDBManager::keepRowOf(const std::string& chatter, const std::string& account) {
    if (clearings_.empty()) return;
    auto keep = prepared(kKeepRow);
    keep->bind(1, account);
    keep->bind(2, chatter);
    keep->exec();
}

bool TLDBManager::mergeSearchIndexStep() {
    try {
        if (!ensureOpen()) return false;
        openClears();
        const int64_t before = sqlite3_total_changes64(db_->getHandle());
        prepared(kMergeStep)->exec();
        // Fewer than two changes: nothing was left to merge.
        return sqlite3_total_changes64(db_->getHandle()) - before >= 2;
    } catch (const std::exception& e) {
        failClears("mergeSearchIndex", e.what());
        return false;
    }
}

void TLDBManager::openClears() {
    if (clearsOpen_) return;
    prepared("BEGIN")->exec();
    clearsOpen_ = true;
}

bool TLDBManager::commitClears() {
    if (!clearsOpen_) return true;
    clearsOpen_ = false;
    try {
        // Rolled back by SQLite after a failure: nothing of it may be kept.
        if (sqlite3_get_autocommit(db_->getHandle()))
            throw std::runtime_error("the removals' transaction was rolled back");
        // The counts kept in the file change in the transaction that removed the rows.
        if (unreadTracked_) keepUnreadCounts(clearsUnread_);
        prepared("COMMIT")->exec();
    } catch (const std::exception& e) {
        clearsOpen_ = true;
        failClears("removeAllMessagesOfChatter", e.what());
        return false;
    }
    for (auto& c : clearings_) {
        c.committed += std::exchange(c.uncommitted, 0);
        c.committedFiles.insert(c.committedFiles.end(), c.uncommittedFiles.begin(),
                                c.uncommittedFiles.end());
        c.uncommittedFiles.clear();
    }
    writeRecovered();
    const UnreadChanges unread = std::exchange(clearsUnread_, {});
    if (unreadTracked_) applyUnreadChanges(unread);
    return true;
}

void TLDBManager::failClears(const char* operation, const char* what) {
    logFailure(operation, what);
    writeFailed(operation, what);
    rollbackClears();
}

void TLDBManager::rollbackClears() {
    if (!clearsOpen_) return;
    clearsOpen_ = false;
    // A failed statement may have ended the transaction already.
    try {
        if (!sqlite3_get_autocommit(db_->getHandle())) db_->exec("ROLLBACK");
    } catch (const std::exception& e) {
        logFailure("removeAllMessagesOfChatter", e.what());
    }
    // The rows are there again, still hidden: later slices take them. (The merging's pause may
    // have gone with the transaction.)
    mergingPaused_ = false;
    clearsUnread_ = {};
    for (auto& c : clearings_) {
        c.uncommitted = 0;
        c.uncommittedFiles.clear();
    }
}

void TLDBManager::importLegacyClearingNote() {
    const fs::path note = file_.string() + kLegacyClearingNoteSuffix;
    std::ifstream in(note);
    if (!in) return;
    // A note older than a damaged file moved aside was made for that file.
    if (damagedSince(file_, note)) {
        platform::foundation::logger("TLDBManager")
            ->warn("the note of unfinished removals belongs to a store moved aside; not applied");
        return;
    }
    const auto list = nlohmann::json::parse(in, nullptr, false);
    if (!list.is_array()) return;
    for (const auto& c : list) {
        if (!c.is_object() || !c.contains("account") || !c.contains("chatter") ||
            !c.contains("upTo") || !c["account"].is_string() || !c["chatter"].is_string() ||
            !c["upTo"].is_number_integer())
            continue;
        recordClearing(Clearing{c["account"].get<std::string>(), c["chatter"].get<std::string>(),
                                c["upTo"].get<int64_t>()});
    }
}

void TLDBManager::resumeClearings() {
    // Taken in when the store was brought up to date (or left by a process that ended right
    // after): the store holds what it said.
    std::error_code ec;
    fs::remove(file_.string() + kLegacyClearingNoteSuffix, ec);
    {
        auto s = prepared(kClearingsLeft);
        while (s->executeStep())
            clearings_.push_back({s->getColumn(0).getString(), s->getColumn(1).getString(),
                                  s->getColumn(2).getInt64(), s->getColumn(3).getInt64() != 0,
                                  s->getColumn(4).getInt64()});
    }
    if (clearings_.empty()) return;
    pauseCheckpoints(true);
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
    auto it = std::find_if(clearings_.begin(), clearings_.end(),
                           [&](const Clearing& c) { return c.same(clearing); });
    if (it == clearings_.end()) return;
    const std::pair<std::string, std::string> ended{it->account, it->chatter};
    clearings_.erase(it);
    if (clearings_.empty()) pauseCheckpoints(false);
    // What it hid is counted again: nothing, unless it ended with rows left.
    if (unreadTracked_) applyUnreadChanges(UnreadChanges{.hiding = {ended}});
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

TLRemovedMessages TLDBManager::runClearing(const Clearing& clearing, int64_t removed,
                                           const TLRowRemoval* row) {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<SQLite::Database> aside;
    int64_t limit = kFirstSlice;
    int64_t checkpointed = 0;
    // Rows of this removal committed since its first slice.
    int64_t committed = 0;
    // One step on the store queue: it also takes the files of the rows whose removal was
    // committed meanwhile (by this step or another operation's commit), which go here, off the
    // store queue. The last step ends the removal.
    bool rowRemoved = false;
    const auto step = [&](const std::function<ClearedSlice(Clearing&)>& work, bool ends = false) {
        auto [done, files] =
            run([&]() -> std::pair<ClearedSlice, std::vector<std::shared_ptr<TLMessage>>> {
                Clearing* live = liveClearing(clearing);
                if (!live) return {};
                auto s = work(*live);
                auto files = std::move(live->committedFiles);
                live->committedFiles.clear();
                committed = live->committed;
                if (s.rows && ends) endClearing(clearing);
                return {std::move(s), std::move(files)};
            });
        for (const auto* list : {&files, &done.files})
            for (const auto& m : *list) TLConversationInternal::_removeMessageFiles(m);
        rowRemoved = rowRemoved || done.rowRemoved;
        return done.rows;
    };
    const auto answer = [&](int64_t rows) { return TLRemovedMessages{rows, rowRemoved}; };
    const auto commitStep = [&] {
        return step([this](Clearing&) {
            ClearedSlice s;
            if (commitClears()) s.rows = 0;
            return s;
        });
    };
    const auto mergeSteps = [&] {
        while (run([this] { return mergeSearchIndexStep(); })) {
        }
    };
    int64_t uncommitted = 0;
    for (int slices = 1;; ++slices) {
        notifySliceObserver();
        const auto start = Clock::now();
        const auto rows =
            step([&](Clearing& live) { return clearSlice(live, limit, SliceKind::Middle); });
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        // A slice the store refused: the rows stay hidden and the removal is finished after the
        // store is next opened.
        if (!rows) return answer(removed + committed);
        uncommitted += *rows;
        // The slice that finds fewer rows than it may take leaves only the newest.
        if (*rows < limit) break;
        if (uncommitted >= kRowsPerTransaction) {
            uncommitted = 0;
            if (!commitStep()) return answer(removed + committed);
        }
        if (slices % kSlicesBetweenMerges == 0) mergeSteps();
        if (removed + committed - checkpointed >= kRowsBetweenCheckpoints) {
            checkpointAside(aside);
            checkpointed = removed + committed;
        }
        const double scale =
            double(kSliceBudget.count()) / double(std::max<int64_t>(took.count(), 1));
        limit = std::clamp<int64_t>(int64_t(double(limit) * std::clamp(scale, 0.5, 2.0)),
                                    kSmallestSlice, kLargestSlice);
    }
    // The last slice takes the newest row (and what it finds besides), ends the removal on the
    // store queue before any other work sees it, and is durable: the search index's segments
    // are merged and the open transaction committed and checkpointed first, so that its commit
    // has only its own pages to sync.
    notifySliceObserver();
    mergeSteps();
    if (!commitStep()) return answer(removed + committed);
    if (removed + committed - checkpointed >= kSmallestSlice) checkpointAside(aside);
    const int64_t before = committed;
    const auto tail =
        step([&](Clearing& live) { return clearSlice(live, kLargestSlice, SliceKind::Last, row); },
             true);
    return answer(removed + before + tail.value_or(0));
}

std::optional<TLRemovedMessages> TLDBManager::removeAllMessagesOfChatter(
    const std::string& chatter, const std::string& account, const std::function<void()>& hidden,
    std::optional<int64_t> upTo, const std::function<void()>& hiding, const TLRowRemoval* row) {
    if (account.empty() || chatter.empty()) return std::nullopt;
    const auto failed = [&](const char* why) -> std::optional<TLRemovedMessages> {
        run([&] { writeFailed("removeAllMessagesOfChatter", why); });
        return std::nullopt;
    };
    // The newest row of the chatter (up to the bound): it and every older one go; rows stored
    // meanwhile get larger ids and stay.
    const auto newest = read("removeAllMessagesOfChatter", std::optional<int64_t>{},
                             [&]() -> std::optional<int64_t> {
                                 auto s = prepared(kNewest);
                                 s->bind(1, account);
                                 s->bind(2, chatter);
                                 s->bind(3, upTo.value_or(std::numeric_limits<int64_t>::max()));
                                 if (!s->executeStep() || s->getColumn(0).isNull()) return 0;
                                 return s->getColumn(0).getInt64();
                             });
    if (!newest) return failed("the store is not readable");
    if (*newest == 0) {
        // Nothing to remove: the row goes (or stays) in one step.
        bool rowRemoved = false;
        run([&] {
            if (hiding) hiding();
            if (!row) return;
            rowRemoved = transact("removeAllMessagesOfChatter", false, [&] {
                return removeRowUnlessKept(Clearing{account, chatter, 0, true}, row);
            });
        });
        if (hidden) hidden();
        return TLRemovedMessages{0, rowRemoved};
    }
    Clearing clearing{account, chatter, *newest, row != nullptr};
    // The first slice, the removal's record and the hiding go together: a first slice the store
    // refuses changes nothing.
    const auto first = run([&]() -> ClearedSlice {
        if (clearings_.empty()) pauseCheckpoints(true);
        clearings_.push_back(clearing);
        auto removed = clearSlice(clearings_.back(), kFirstSlice, SliceKind::First);
        if (!removed.rows) {
            clearings_.pop_back();
            if (clearings_.empty()) pauseCheckpoints(false);
            return removed;
        }
        // From here on the removal is its record.
        clearing.record = clearings_.back().record;
        if (hiding) hiding();
        return removed;
    });
    for (const auto& m : first.files) TLConversationInternal::_removeMessageFiles(m);
    if (!first.rows) return std::nullopt;
    if (hidden) hidden();
    return runClearing(clearing, *first.rows, row);
}

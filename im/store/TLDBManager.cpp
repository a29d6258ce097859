#include "im/store/TLDBManager.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "im/store/TLDBManager+Internal.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kQueueLabel = "sdkdb_queue";
constexpr const char* kStoreFileName = "talvane.sqlite";
constexpr const char* kLoggerName = "TLDBManager";

std::shared_ptr<spdlog::logger> storeLog() {
    return platform::foundation::logger(kLoggerName);
}

std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<TLDBManager>& instance() {
    static std::shared_ptr<TLDBManager> i;
    return i;
}

// Thrown for a store written by a newer version of the client: kept as it is, never deleted.
struct NewerSchema : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "talvane.sqlite" becomes "talvane.sqlite.damaged-20240131-235959".
std::string damagedName(const fs::path& file) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string name = file.string() + ".damaged-" + stamp;
    std::error_code ec;
    for (int n = 2; fs::exists(name, ec); ++n)
        name = file.string() + ".damaged-" + stamp + "-" + std::to_string(n);
    return name;
}

bool isCorruption(const SQLite::Exception& e) {
    const int primary = e.getErrorCode() & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A message is one row per conversation, sender and id: a redelivered stanza finds its row.
const char* const kMessageSchema[] = {
    R"(CREATE TABLE TLMessage (
        id INTEGER PRIMARY KEY,
        account TEXT NOT NULL, "from" TEXT NOT NULL, "to" TEXT NOT NULL,
        messageId TEXT NOT NULL, timestamp INTEGER NOT NULL,
        groupSenderName TEXT NOT NULL DEFAULT '', ext TEXT, bodies TEXT NOT NULL DEFAULT '[]',
        isRead INTEGER NOT NULL DEFAULT 0, isAcked INTEGER NOT NULL DEFAULT 0,
        isDelivered INTEGER NOT NULL DEFAULT 0, isEncryptedOnServer INTEGER NOT NULL DEFAULT 0,
        isAnonymousChat INTEGER NOT NULL DEFAULT 0, isGroup INTEGER NOT NULL DEFAULT 0,
        requireEncryption INTEGER NOT NULL DEFAULT 0, deliveryState INTEGER,
        hasSetConversation INTEGER NOT NULL DEFAULT 0, conversation INTEGER,
        UNIQUE (account, "from", "to", groupSenderName, messageId)))",
    R"(CREATE INDEX TLMessage_from ON TLMessage (account, "from", timestamp))",
    R"(CREATE INDEX TLMessage_to ON TLMessage (account, "to", timestamp))",
    R"(CREATE INDEX TLMessage_id ON TLMessage (account, messageId))",
    R"(CREATE INDEX TLMessage_unread_from ON TLMessage (account, "from") WHERE isRead = 0)",
    R"(CREATE INDEX TLMessage_unread_to ON TLMessage (account, "to") WHERE isRead = 0)",
    R"(CREATE INDEX TLMessage_conversation ON TLMessage (conversation, timestamp)
        WHERE conversation IS NOT NULL)",
};

// What is in flight, found at each log-in without walking the account's messages: sends never
// settled (stored while being sent, no state yet) and downloads begun (stored as downloading).
// Each index holds only those rows; a log-in settles them, so they stay few.
const char* const kInFlightSchema[] = {
    R"(CREATE INDEX IF NOT EXISTS TLMessage_unsettled ON TLMessage (account, "from")
        WHERE deliveryState IS NULL)",
    R"(CREATE INDEX IF NOT EXISTS TLMessage_downloading ON TLMessage (account)
        WHERE instr(bodies, '"attachmentDownloadStatus":0') > 0
           OR instr(bodies, '"thumbnailDownloadStatus":0') > 0)",
};

// Search: the text of text bodies and the address of location bodies of every message, in a
// trigram index; a search reads candidates from it and then checks the literal match on the
// message itself. In SQL, only to fill the index of a store made before it existed.
#define TLDB_SEARCHABLE_TEXT(bodies)                                                          \
    "(SELECT group_concat(v, char(10)) FROM (SELECT CASE json_extract(b.value, "              \
    "'$.messageBodyType') WHEN 1 THEN json_extract(b.value, '$.text') WHEN 4 THEN "           \
    "json_extract(b.value, '$.address') END AS v FROM json_each(CASE WHEN json_valid(" bodies \
    ") THEN " bodies " ELSE '[]' END) AS b) WHERE v IS NOT NULL)"

// The store writes and replaces each message's entry itself (searchableText) as it saves the
// message; a removed message's entry goes with it here.
const char* const kSearchSchema[] = {
    // Without positions: a candidate that merely holds the query's trigrams is dropped by the
    // literal check, and the index stays small and cheap to write.
    "CREATE VIRTUAL TABLE TLMessageText USING fts5(text, tokenize = 'trigram', detail = none)",
    "CREATE TRIGGER TLMessageText_delete AFTER DELETE ON TLMessage BEGIN "
    "DELETE FROM TLMessageText WHERE rowid = old.id; END",
};

const char* const kSchema[] = {
    R"(CREATE TABLE TLConversation (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL, chatter TEXT NOT NULL,
        isGroup INTEGER NOT NULL DEFAULT 0, enableReceiveMessage INTEGER NOT NULL DEFAULT 1,
        enableUnreadMessagesCountEvent INTEGER NOT NULL DEFAULT 1,
        UNIQUE (account, chatter)))",
    R"(CREATE TABLE TLGroup (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL, groupId TEXT NOT NULL,
        groupSubject TEXT, groupDescription TEXT, password TEXT, maxUsers INTEGER,
        groupStyle INTEGER, groupOccupantsCount INTEGER, occupants TEXT, occupantsMap TEXT,
        UNIQUE (account, groupId)))",
    R"(CREATE TABLE TLIgnoredGroupIds (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL UNIQUE, groupIds TEXT))",
    R"(CREATE TABLE TLBuddy (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL, username TEXT NOT NULL,
        groupName TEXT NOT NULL, followState INTEGER NOT NULL DEFAULT 0,
        isPendingApproval INTEGER NOT NULL DEFAULT 0,
        UNIQUE (account, username)))",
    R"(CREATE INDEX TLBuddy_group ON TLBuddy (account, groupName))",
    R"(CREATE TABLE TLReceiptReq (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL, chatId TEXT NOT NULL,
        "from" TEXT NOT NULL, "to" TEXT NOT NULL, timestamp INTEGER NOT NULL DEFAULT 0,
        isGroup INTEGER NOT NULL DEFAULT 0, UNIQUE (account, chatId)))",
    R"(CREATE TABLE TLReceiptResp (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL, chatId TEXT NOT NULL,
        "from" TEXT NOT NULL, "to" TEXT NOT NULL, timestamp INTEGER NOT NULL DEFAULT 0,
        isGroup INTEGER NOT NULL DEFAULT 0, UNIQUE (account, chatId)))",
    R"(CREATE TABLE TLInfoCenter (
        id INTEGER PRIMARY KEY CHECK (id = 1), loginInfo TEXT, configInfo TEXT))",
    R"(CREATE TABLE XMPPChatdata (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL, chatId TEXT NOT NULL,
        fromJid TEXT NOT NULL DEFAULT '', toJid TEXT NOT NULL DEFAULT '',
        rawMessage TEXT NOT NULL DEFAULT '', groupSenderJid TEXT NOT NULL DEFAULT '',
        timestamp INTEGER NOT NULL DEFAULT 0, isEncrypted INTEGER NOT NULL DEFAULT 0,
        isGroup INTEGER NOT NULL DEFAULT 0, UNIQUE (account, chatId)))",
    R"(CREATE INDEX XMPPChatdata_time ON XMPPChatdata (account, timestamp))",
};

// The removals of a chatter's messages under way (its rows up to `upTo`, and with `withRow` its
// conversation row): kept in the store they remove from, written with a removal's first slice and
// dropped with its last, so that one a process did not finish is finished after the next open,
// and only in that store.
const char* const kClearingSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS TLClearing (
        id INTEGER PRIMARY KEY, account TEXT NOT NULL, chatter TEXT NOT NULL,
        upTo INTEGER NOT NULL, withRow INTEGER NOT NULL DEFAULT 0))",
};

// The unread message rows of each account by sender and receiver, kept by the transactions that
// change them (see TLDBManager+Unread.cpp): opening reads them instead of counting the rows. A
// pair with no unread row has none.
constexpr const char* kUnreadCountTable = "TLUnreadCount";
const char* const kUnreadSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS TLUnreadCount (
        account TEXT NOT NULL, "from" TEXT NOT NULL, "to" TEXT NOT NULL, n INTEGER NOT NULL,
        PRIMARY KEY (account, "from", "to")) WITHOUT ROWID)",
};

}  // namespace

const char* const TLDBManager::kCountUnreadRowsStatement =
    "INSERT INTO TLUnreadCount (account, \"from\", \"to\", n) " TLDB_UNREAD_ROWS_BY_PAIR;

namespace tldb {

namespace {

// The message columns from `cells` (text, integer and null tests by column), the row's strings
// assigned so that they keep their buffers when one row is read into many times.
template <class Cells>
void readMessageColumns(const Cells& c, TLMessageRow& r) {
    r.rowId = c.integer(0);
    c.text(1, r.account);
    c.text(2, r.from);
    c.text(3, r.to);
    c.text(4, r.messageId);
    r.timestamp = c.integer(5);
    c.text(6, r.groupSenderName);
    if (c.isNull(7)) {
        r.ext.reset();
    } else {
        if (!r.ext) r.ext.emplace();
        c.text(7, *r.ext);
    }
    c.text(8, r.bodies);
    // NULL reads as 0.
    r.isRead = c.integer(9) != 0;
    r.isAcked = c.integer(10) != 0;
    r.isDelivered = c.integer(11) != 0;
    r.isEncryptedOnServer = c.integer(12) != 0;
    r.isAnonymousChat = c.integer(13) != 0;
    r.isGroup = c.integer(14) != 0;
    r.requireEncryption = c.integer(15) != 0;
    if (c.isNull(16))
        r.deliveryState.reset();
    else
        r.deliveryState = static_cast<int32_t>(c.integer(16));
    r.hasSetConversation = c.integer(17) != 0;
}

void assignBytes(const void* bytes, int size, std::string& into) {
    if (bytes)
        into.assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
    else
        into.clear();
}

struct StatementCells {
    const SQLite::Statement& s;
    int first;
    void text(int column, std::string& into) const {
        const SQLite::Column c = s.getColumn(first + column);
        assignBytes(c.getBlob(), c.getBytes(), into);
    }
    int64_t integer(int column) const { return s.getColumn(first + column).getInt64(); }
    bool isNull(int column) const { return s.getColumn(first + column).isNull(); }
};

struct RawCells {
    sqlite3_stmt* s;
    int first;
    void text(int column, std::string& into) const {
        const void* bytes = sqlite3_column_blob(s, first + column);
        assignBytes(bytes, sqlite3_column_bytes(s, first + column), into);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(s, first + column); }
    bool isNull(int column) const { return sqlite3_column_type(s, first + column) == SQLITE_NULL; }
};

}  // namespace

void readMessageRowInto(const SQLite::Statement& s, int first, TLMessageRow& r) {
    readMessageColumns(StatementCells{s, first}, r);
}

void readMessageRowInto(sqlite3_stmt* s, int first, TLMessageRow& r) {
    readMessageColumns(RawCells{s, first}, r);
}

TLMessageRow readMessageRow(const SQLite::Statement& s, int first) {
    TLMessageRow r;
    readMessageRowInto(s, first, r);
    return r;
}

}  // namespace tldb

std::shared_ptr<TLDBManager> TLDBManager::sharedInstance() {
    std::lock_guard lock(instanceMutex());
    auto& i = instance();
    if (!i) i = openAt(platform::foundation::documentsDir() / kStoreFileName);
    return i;
}

void TLDBManager::resetSharedInstance() {
    std::shared_ptr<TLDBManager> old;
    {
        std::lock_guard lock(instanceMutex());
        old.swap(instance());
    }
    if (old) old->run([] {});  // let queued work finish before the file is closed
}

void TLDBManager::finishQueuedWork() {
    std::shared_ptr<TLDBManager> current;
    {
        std::lock_guard lock(instanceMutex());
        current = instance();
    }
    if (current) current->queue_.sync([] {});
}

std::shared_ptr<TLDBManager> TLDBManager::openAt(const fs::path& file) {
    return std::shared_ptr<TLDBManager>(new TLDBManager(file));
}

TLDBManager::TLDBManager(fs::path file)
    : file_(std::move(file)),
      queue_(platform::dispatch::Queue::serial(kQueueLabel)),
      clearQueue_(platform::dispatch::Queue::serial("sdkdb_clear_queue")) {}

TLDBManager::~TLDBManager() {
    run([this] {
        statements_.clear();
        db_.reset();
    });
}

bool TLDBManager::isOpen() {
    return run([this] { return ensureOpen(); });
}

bool TLDBManager::ensureOpen() {
    if (!openTried_) open();
    return db_ != nullptr;
}

void TLDBManager::setUpgrading(bool upgrading) {
    std::vector<std::function<void(bool)>> readers;
    {
        std::lock_guard lock(versionMutex_);
        if (upgrading_) return;
        upgrading_ = upgrading;
        readers.swap(versionReaders_);
    }
    for (auto& read : readers) read(upgrading);
}

void TLDBManager::startOpening(std::function<void(bool upgrading)> versionRead) {
    std::optional<bool> known;
    {
        std::lock_guard lock(versionMutex_);
        known = upgrading_;
        if (!known && versionRead) versionReaders_.push_back(std::move(versionRead));
    }
    if (known) {
        if (versionRead) versionRead(*known);
        return;
    }
    openOnQueue();
}

void TLDBManager::openOnQueue() {
    if (openQueued_.load(std::memory_order_acquire) || openQueued_.exchange(true)) return;
    std::weak_ptr<TLDBManager> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) self->ensureOpen();
    });
}

void TLDBManager::whenOpen(std::function<void()> done) {
    std::weak_ptr<TLDBManager> weak = weak_from_this();
    queue_.async([weak, done = std::move(done)] {
        if (auto self = weak.lock()) self->ensureOpen();
        done();
    });
}

void TLDBManager::open() {
    openTried_ = true;
    // Whatever happens below, nobody waits for the version any longer once opening ends.
    struct VersionKnown {
        TLDBManager* m;
        ~VersionKnown() { m->setUpgrading(false); }
    } versionKnown{this};
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    auto attempt = [this] {
        keptCountsLost_ = false;
        // Only the store queue uses the connection, one step at a time: SQLite's own lock
        // around every call (a pair of mutex operations per column read) is not needed.
        db_ = std::make_unique<SQLite::Database>(
            file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
        // Login information lives here too: the file is the owner's alone.
        ::chmod(file_.c_str(), S_IRUSR | S_IWUSR);
        db_->setBusyTimeout(5000);
        db_->exec("PRAGMA journal_mode = WAL");
        db_->exec("PRAGMA synchronous = NORMAL");
        // Not memory-mapped: that would spare a read call for each page a search reads, but put
        // the touched file in the application's resident memory.
        const int version = db_->execAndGet("PRAGMA user_version").getInt();
        if (version > kSchemaVersion)
            throw NewerSchema("store schema " + std::to_string(version) + " is newer than " +
                              std::to_string(kSchemaVersion));
        // Reading the schema table makes a damaged header or schema show itself now.
        db_->execAndGet("SELECT count(*) FROM sqlite_master");
        setUpgrading(version > 0 && version < kSchemaVersion);
        if (version > 0 && version < kSchemaVersion)
            storeLog()->info("bringing the store from version {} up to date", version);
        if (version == 0) createSchema();
        if (version > 0 && version < kSchemaVersion) migrateSchema(version);
        if (version == kSchemaVersion) restoreKeptUnreadCounts();
    };
    try {
        attempt();
        resumeClearings();
        noteHighestRowId();
        trackUnreadCounts();
        return;
    } catch (const SQLite::Exception& e) {
        statements_.clear();
        db_.reset();
        if (!isCorruption(e)) {
            storeLog()->error("Unresolved error {}, {}", e.what(), e.getErrorCode());
            return;
        }
    } catch (const std::exception& e) {
        statements_.clear();
        db_.reset();
        storeLog()->error("Unresolved error {}, {}", e.what(), file_.string());
        return;
    }
    // A damaged file is kept aside under a dated name, never deleted: it may still be rescued.
    // A note of removals an earlier version kept beside it goes with it.
    const std::string aside = damagedName(file_);
    for (const char* suffix : {"", "-wal", "-shm", "-journal", kLegacyClearingNoteSuffix}) {
        if (fs::exists(file_.string() + suffix, ec))
            fs::rename(file_.string() + suffix, aside + suffix, ec);
    }
    storeLog()->error("store file is damaged; moved to {}, starting an empty store", aside);
    try {
        attempt();
        noteHighestRowId();
        trackUnreadCounts();
    } catch (const std::exception& e) {
        statements_.clear();
        db_.reset();
        storeLog()->error("Unresolved error {}, {}", e.what(), file_.string());
    }
}

void TLDBManager::noteHighestRowId() {
    const int64_t largest =
        db_->execAndGet("SELECT coalesce(max(id), 0) FROM TLMessage").getInt64();
    highestRowId_ = std::max(largest, clearingBound());
    shownUpTo_.store(highestRowId_);
}

int64_t TLDBManager::shownUpTo() const {
    int64_t shown = shownUpTo_.load();
    std::lock_guard lock(holdsLock_);
    for (const auto& [id, hold] : holds_) shown = std::min(shown, hold.below);
    return shown;
}

int64_t TLDBManager::shownUpTo(const std::string& chatter) const {
    int64_t shown = shownUpTo_.load();
    std::lock_guard lock(holdsLock_);
    for (const auto& [id, hold] : holds_) {
        if (std::find(hold.chatters.begin(), hold.chatters.end(), chatter) != hold.chatters.end())
            shown = std::min(shown, hold.below);
    }
    return shown;
}

uint64_t TLDBManager::holdUntilTold(const std::vector<std::string>& chatters) {
    if (chatters.empty() || highestRowId_ == stepBase_) return 0;
    std::lock_guard lock(holdsLock_);
    holds_.emplace(++nextHold_, TellHold{stepBase_, chatters});
    return nextHold_;
}

void TLDBManager::told(uint64_t hold) {
    if (hold == 0) return;
    std::lock_guard lock(holdsLock_);
    holds_.erase(hold);
}

void TLDBManager::createSchema() {
    SQLite::Transaction tx(*db_);
    for (const char* sql : kMessageSchema) db_->exec(sql);
    for (const char* sql : kInFlightSchema) db_->exec(sql);
    for (const char* sql : kSearchSchema) db_->exec(sql);
    for (const char* sql : kSchema) db_->exec(sql);
    for (const char* sql : kClearingSchema) db_->exec(sql);
    for (const char* sql : kUnreadSchema) db_->exec(sql);
    db_->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    tx.commit();
}

void TLDBManager::migrateSchema(int from) {
    SQLite::Transaction tx(*db_);
    if (from < 2) {
        // Version 1 told messages apart by their timestamp too; the first row of each message
        // stays, later copies of it go.
        db_->exec("ALTER TABLE TLMessage RENAME TO TLMessage_v1");
        for (const char* index : {"TLMessage_to", "TLMessage_id", "TLMessage_unread_from",
                                  "TLMessage_unread_to", "TLMessage_conversation"})
            db_->exec(std::string("DROP INDEX IF EXISTS ") + index);
        for (const char* sql : kMessageSchema) db_->exec(sql);
        db_->exec("INSERT OR IGNORE INTO TLMessage SELECT * FROM TLMessage_v1 ORDER BY id");
        db_->exec("DROP TABLE TLMessage_v1");
    }
    if (from < 3) {
        for (const char* sql : kSearchSchema) db_->exec(sql);
        db_->exec(
            "INSERT INTO TLMessageText (rowid, text) SELECT id, t FROM (SELECT "
            "id, " TLDB_SEARCHABLE_TEXT("bodies") " AS t FROM TLMessage) WHERE t IS NOT NULL");
    }
    // Versions 3 and 4 kept the index with triggers (version 3's read the bodies with SQL's
    // JSON functions); the entries they made hold the same text, so they stay. The store now
    // writes and replaces them itself.
    db_->exec("DROP TRIGGER IF EXISTS TLMessageText_insert");
    db_->exec("DROP TRIGGER IF EXISTS TLMessageText_update");
    db_->exec("DROP TRIGGER IF EXISTS TLMessageText_delete");
    db_->exec(kSearchSchema[1]);
    for (const char* sql : kInFlightSchema) db_->exec(sql);
    if (from < 6) {
        // Version 5 noted removals under way in a file beside the store.
        for (const char* sql : kClearingSchema) db_->exec(sql);
        importLegacyClearingNote();
    } else if (from == 6) {
        // Version 6's removals took the messages only.
        db_->exec("ALTER TABLE TLClearing ADD COLUMN withRow INTEGER NOT NULL DEFAULT 0");
    }
    // Versions up to 7 counted the unread rows at each opening: counted once more, then kept.
    countUnreadRowsAnew();
    db_->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    tx.commit();
}

void TLDBManager::countUnreadRowsAnew() {
    for (const char* sql : kUnreadSchema) db_->exec(sql);
    db_->exec("DELETE FROM TLUnreadCount");
    db_->exec(kCountUnreadRowsStatement);
}

void TLDBManager::restoreKeptUnreadCounts() {
    // Without the table nothing could be read or written: every write keeps its counts there.
    // Counted once, as an upgrade counts them, before anything reads them.
    keptCountsLost_ = !db_->tableExists(kUnreadCountTable);
    if (!keptCountsLost_) return;
    storeLog()->warn("the store file has lost its unread counts: counting them from its messages");
    try {
        SQLite::Transaction tx(*db_);
        countUnreadRowsAnew();
        tx.commit();
        keptCountsLost_ = false;
    } catch (const SQLite::Exception& e) {
        if (isCorruption(e)) throw;
        // A full disk or a read-only file: the store opens all the same, with its history and
        // the counts read from its rows; the first write that changes unread rows (when the
        // disk takes it), or the next opening, makes the table again.
        storeLog()->warn("the unread counts could not be kept again ({}): counted from the rows",
                         e.what());
    }
}

TLDBStatement TLDBManager::prepared(const char* sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
        it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(*db_, sql)).first;
    it->second->tryReset();
    it->second->clearBindings();
    return TLDBStatement(*it->second);
}

bool TLDBManager::begin(const char* operation, bool durable) {
    if (!ensureOpen()) {
        writeFailed(operation, "the store is not open");
        return false;
    }
    // What the removals did meanwhile is committed before this transaction, whose answer says
    // that its own changes are.
    if (depth_ == 0 && clearsOpen_) commitClears();
    // SQLite rolled the transaction under way back after a failure: a savepoint now would begin
    // a transaction of its own, committed whatever the caller's answer.
    if (depth_ > 0 && sqlite3_get_autocommit(db_->getHandle())) {
        logFailure(operation, "the transaction under way was rolled back");
        writeFailed(operation, "the transaction under way was rolled back");
        return false;
    }
    try {
        // The level can change only between transactions.
        if (depth_ == 0 && durable) {
            prepared("PRAGMA synchronous = FULL")->exec();
            durable_ = true;
        }
        prepared("SAVEPOINT tl")->exec();
        if (depth_++ == 0) changesAtBegin_ = db_->getTotalChanges();
        unreadLevels_.emplace_back();
        return true;
    } catch (const std::exception& e) {
        logFailure(operation, e.what());
        writeFailed(operation, e.what());
        if (depth_ == 0) endDurability();
        return false;
    }
}

void TLDBManager::endDurability() {
    if (!durable_) return;
    durable_ = false;
    try {
        prepared("PRAGMA synchronous = NORMAL")->exec();
    } catch (const std::exception& e) {
        logFailure("synchronous = NORMAL", e.what());
    }
}

bool TLDBManager::commit(const char* operation) {
    try {
        // Rolled back by SQLite after a failure: nothing of it may be kept.
        if (sqlite3_get_autocommit(db_->getHandle()))
            throw std::runtime_error("the transaction was rolled back");
        // The counts kept in the file change in the transaction that changed the rows.
        if (depth_ == 1 && unreadTracked_) keepUnreadCounts(unreadLevels_.back());
        prepared("RELEASE tl")->exec();
    } catch (const std::exception& e) {
        rollback(operation, e.what());
        return false;
    }
    UnreadChanges unread = std::move(unreadLevels_.back());
    unreadLevels_.pop_back();
    if (--depth_ > 0) {
        unreadLevels_.back().merge(std::move(unread));
        return true;
    }
    // A transaction that changed no row wrote nothing, so it cannot tell the disk took writes
    // again.
    if (db_->getTotalChanges() != changesAtBegin_) writeRecovered();
    endDurability();
    if (showingHeld_ == 0) shownUpTo_.store(highestRowId_);
    if (unreadTracked_) applyUnreadChanges(unread);
    return true;
}

bool TLDBManager::checkWritable() {
    return run([this] {
        // Setting the schema version again rewrites the file's first page: a write that a full
        // disk refuses, though it changes no row.
        const bool written = transact("write check", false, [this] {
            db_->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
            return true;
        });
        if (written && depth_ == 0) writeRecovered();
        return written;
    });
}

void TLDBManager::rollback(const char* operation, const char* what) {
    logFailure(operation, what);
    writeFailed(operation, what);
    try {
        prepared("ROLLBACK TO tl")->exec();
        prepared("RELEASE tl")->exec();
    } catch (const std::exception& e) {
        logFailure(operation, e.what());
        if (depth_ == 1) {
            try {
                db_->exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
    }
    unreadLevels_.pop_back();
    // Rolled back whole (SQLite does so after some failures): the outer levels' changes too.
    if (sqlite3_get_autocommit(db_->getHandle()))
        for (auto& level : unreadLevels_) level = {};
    if (--depth_ == 0) endDurability();
}

void TLDBManager::logFailure(const char* operation, const char* what) {
    storeLog()->error("{} failed: {}", operation, what);
}

void TLDBManager::writeFailed(const char* operation, const char* what) {
    writeFailing_ = true;
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        kWriteFailedNotification, this, {{"operation", operation}, {"reason", what}});
}

void TLDBManager::writeRecovered() {
    if (!std::exchange(writeFailing_, false)) return;
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        kWriteRecoveredNotification, this);
}

void TLDBManager::clearDBContext() {
    run([this] {
        // Only between operations: inside one, its statements are still in use.
        if (depth_ == 0) statements_.clear();
    });
}

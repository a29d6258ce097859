/*
 * Opens the SQLite database, creates the tables it lacks and fills them once from a JSON seed. The
 * constructor leaves a usable but possibly empty database; seedIfEmpty() then loads the seed under
 * the mutex in one transaction, which also writes a 'seeded' row to meta, the mark that later
 * starts look for. Agents, communities, houses and requirements are kept as whole JSON text, with
 * some of their fields copied into columns. The sections load in an order that matters: houses
 * look up communities, and agent customers update requirements.
 */
#include "devserver/Store.h"

#include <stdexcept>

namespace devserver {

namespace {

// Run at each start, hence IF NOT EXISTS throughout. A table already in the file is left as it is,
// so a column added here does not reach an existing database. Most of the inserts below name no
// columns and bind by position: a change of column order or count must be made there too.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agents(
  worker_id INTEGER PRIMARY KEY, worker_no TEXT UNIQUE NOT NULL, password_md5 TEXT NOT NULL,
  profile TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token TEXT PRIMARY KEY, worker_no TEXT NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS communities(id TEXT PRIMARY KEY, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS houses(
  id INTEGER PRIMARY KEY, kind TEXT NOT NULL, worker_id INTEGER NOT NULL,
  withdrawn INTEGER NOT NULL, area_code TEXT, place_code TEXT, room INTEGER, price REAL,
  data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS houses_by_agent ON houses(worker_id, kind, id);
CREATE TABLE IF NOT EXISTS images(path TEXT PRIMARY KEY, style TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS customers(cu_tl_id TEXT PRIMARY KEY, nickname TEXT);
CREATE TABLE IF NOT EXISTS requirements(
  id TEXT PRIMARY KEY, cu_tl_id TEXT NOT NULL, create_time INTEGER NOT NULL, data TEXT NOT NULL,
  taken_by TEXT, taken_ms INTEGER, first_response_by TEXT, first_response_ms INTEGER);
CREATE TABLE IF NOT EXISTS agent_customers(
  worker_no TEXT NOT NULL, cu_tl_id TEXT NOT NULL, name TEXT, last_rob_time INTEGER NOT NULL,
  PRIMARY KEY(worker_no, cu_tl_id));
CREATE TABLE IF NOT EXISTS im_accounts(
  username TEXT PRIMARY KEY, salt TEXT NOT NULL, iterations INTEGER NOT NULL,
  stored_key TEXT NOT NULL, server_key TEXT NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS im_tokens(
  token TEXT PRIMARY KEY, username TEXT NOT NULL, expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS im_files(
  uuid TEXT PRIMARY KEY, collection TEXT NOT NULL, owner TEXT, secret TEXT NOT NULL,
  restricted INTEGER NOT NULL, file_name TEXT, content_type TEXT, size INTEGER NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS im_devices(name TEXT PRIMARY KEY, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS device_logs(uuid TEXT PRIMARY KEY, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS feedback(
  id INTEGER PRIMARY KEY AUTOINCREMENT, app_key TEXT NOT NULL, user TEXT NOT NULL,
  from_user INTEGER NOT NULL, content TEXT NOT NULL, created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS feedback_by_user ON feedback(app_key, user, id);
)SQL";

// A missing key and an explicit null both give nullopt; an empty string stays a value.
std::optional<std::string> optText(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return textOf(*it);
}

// bind() with an index alone binds NULL. Indexes count from 1.
void bindOpt(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
    if (v) {
        st.bind(i, *v);
    } else {
        st.bind(i);
    }
}

}  // namespace

// Strings come without quotes, which dump() would add; null gives an empty string, and other
// values their JSON text, such as 42 as "42".
std::string textOf(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

Store::Store(const std::filesystem::path& dbFile)
    : db_(dbFile.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    // The mode is kept in the database file. Recent commits may sit in the -wal file beside it, so
    // the main file copied alone can lack them.
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec("PRAGMA foreign_keys=ON");
    createSchema();
}

void Store::createSchema() {
    db_.exec(kSchema);
}

// Locks the mutex itself, so it must not be called from within locked(): std::mutex is not
// recursive.
void Store::seedIfEmpty(const Json& seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    SQLite::Statement seeded(db_, "SELECT value FROM meta WHERE key='seeded'");
    if (seeded.executeStep()) return;

    // A missing key, a wrong type or a duplicate key in a plain INSERT throws, and the destructor
    // then rolls back all that was loaded.
    SQLite::Transaction tx(db_);
    for (const auto& a : seed.at("agents")) {
        SQLite::Statement st(db_, "INSERT INTO agents VALUES(?,?,?,?)");
        st.bind(1, a.at("workerId").get<int64_t>());
        st.bind(2, a.at("workerNo").get<std::string>());
        st.bind(3, a.at("passwordMd5").get<std::string>());
        st.bind(4, a.dump());
        st.exec();
        for (const char* key : {"headPic", "shopHeadPic"}) {
            auto pic = optText(a, key);
            // Only paths on this server are listed as images; a full URL does not begin with '/'
            // and is passed over.
            if (pic && !pic->empty() && pic->front() == '/') {
                SQLite::Statement img(db_, "INSERT OR IGNORE INTO images VALUES(?, 'head')");
                img.bind(1, *pic);
                img.exec();
            }
        }
    }
    // Kept for the houses below, which take their area and place from their community.
    std::map<std::string, Json> communities;
    for (const auto& c : seed.at("communities")) {
        SQLite::Statement st(db_, "INSERT INTO communities VALUES(?,?)");
        st.bind(1, c.at("id").get<std::string>());
        st.bind(2, c.dump());
        st.exec();
        communities[c.at("id").get<std::string>()] = c;
    }
    for (const auto& h : seed.at("houses")) {
        const std::string kind = h.at("kind").get<std::string>();
        std::optional<std::string> area, place;
        // A house that names a community gets that community's codes, even if it has its own; an
        // unknown id makes at() throw and ends the seeding.
        if (h.contains("communityId")) {
            const auto& c = communities.at(h.at("communityId").get<std::string>());
            area = optText(c, "areaCode");
            place = optText(c, "placeCode");
        } else {
            area = optText(h, "areaCode");
            place = optText(h, "placeCode");
        }
        SQLite::Statement st(db_, "INSERT INTO houses VALUES(?,?,?,?,?,?,?,?,?)");
        st.bind(1, h.at("id").get<int64_t>());
        st.bind(2, kind);
        st.bind(3, h.at("workerId").get<int64_t>());
        st.bind(4, h.value("withdrawn", false) ? 1 : 0);
        bindOpt(st, 5, area);
        bindOpt(st, 6, place);
        st.bind(7, h.value("room", 0));
        // A "ysl" house with avgPrice 9000 and salePrice 100 is stored at 9000, any other kind
        // with the same fields at 100. A missing price counts as 0, but an explicit null throws.
        st.bind(8, kind == "ysl" ? h.value("avgPrice", 0.0) : h.value("salePrice", 0.0));
        st.bind(9, h.dump());
        st.exec();
        for (const auto& img : h.value("images", Json::array())) {
            if (!img.is_string()) continue;
            // A path already listed keeps its first style, be it 'head' or the kind of an earlier
            // house.
            SQLite::Statement ist(db_, "INSERT OR IGNORE INTO images VALUES(?, ?)");
            ist.bind(1, img.get<std::string>());
            ist.bind(2, kind);
            ist.exec();
        }
    }
    for (const auto& c : seed.at("customers")) {
        SQLite::Statement st(db_, "INSERT INTO customers VALUES(?,?)");
        st.bind(1, c.at("cuTlId").get<std::string>());
        bindOpt(st, 2, optText(c, "nickname"));
        st.exec();
    }
    for (const auto& r : seed.at("requirements")) {
        // The columns not named, taken_by and the like, start as NULL; the agent customers below
        // may set the first two.
        SQLite::Statement st(
            db_, "INSERT INTO requirements(id, cu_tl_id, create_time, data) VALUES(?,?,?,?)");
        st.bind(1, r.at("id").get<std::string>());
        st.bind(2, r.at("cuTlId").get<std::string>());
        st.bind(3, r.at("createTime").get<int64_t>());
        st.bind(4, r.dump());
        st.exec();
    }
    for (const auto& ac : seed.at("agentCustomers")) {
        // For the same agent and customer the later entry wins, name and time alike.
        SQLite::Statement st(db_, "INSERT OR REPLACE INTO agent_customers VALUES(?,?,?,?)");
        st.bind(1, ac.at("workerNo").get<std::string>());
        st.bind(2, ac.at("cuTlId").get<std::string>());
        bindOpt(st, 3, optText(ac, "name"));
        st.bind(4, ac.at("lastRobTime").get<int64_t>());
        st.exec();
        // Marks the requirement as taken by this agent. An id that matches no row changes nothing
        // and raises no error. textOf() lets a numeric id such as 17 match the text "17".
        if (ac.contains("requireId")) {
            SQLite::Statement take(db_,
                                   "UPDATE requirements SET taken_by=?, taken_ms=? WHERE id=?");
            take.bind(1, ac.at("workerNo").get<std::string>());
            take.bind(2, ac.at("lastRobTime").get<int64_t>());
            take.bind(3, textOf(ac.at("requireId")));
            take.exec();
        }
    }
    for (const auto& acc : seed.at("messaging").at("accounts")) {
        const auto& scram = acc.at("scram");
        // The account as JSON, without salt or keys, which go only into their own columns.
        Json record = {{"type", "user"},
                       {"username", acc.at("username")},
                       {"nickname", acc.value("nickname", "")},
                       {"activated", true}};
        SQLite::Statement st(db_, "INSERT INTO im_accounts VALUES(?,?,?,?,?,?)");
        st.bind(1, acc.at("username").get<std::string>());
        st.bind(2, scram.at("salt").get<std::string>());
        st.bind(3, scram.at("iterations").get<int>());
        st.bind(4, scram.at("storedKey").get<std::string>());
        st.bind(5, scram.at("serverKey").get<std::string>());
        st.bind(6, record.dump());
        st.exec();
    }
    // Only the presence of this row is tested, not its value.
    db_.exec("INSERT INTO meta VALUES('seeded', '1')");
    tx.commit();
}

}  // namespace devserver

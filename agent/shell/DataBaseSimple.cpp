/*
 * Keeps small text pairs in one SQLite file per agent. The static operations check the table name,
 * build their SQL and pass it to the free withStatement, which uses the shared store's connection
 * if that store has the same file, else a connection opened for the call. Values are bound, while
 * table names are pasted in after the check. gSharedMutex guards which store is shared; each
 * store's mutex_ guards its connection and prepared statements. Tables are made only by a store
 * object's methods, so those must have run on a file before the static operations can find them.
 */
#include "agent/shell/DataBaseSimple.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <map>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace {

// The unique key column makes a second insert with the same key fail instead of adding a row; an
// update then sets the new value.
constexpr const char* kRobColumns = "(messageId text unique,robcustomer text)";
constexpr const char* kNickNameColumns = "(username text unique,nickname text)";
constexpr const char* kOpenedLine = "打开成功 数据库";
constexpr const char* kCreatedLine = "建表成功 {}";
constexpr const char* kNickNameWrittenLine = "插入/更新数据成功 {}";
constexpr const char* kUpdatedLine = "更新success";
constexpr const char* kDeletedLine = "delete success";

auto log() {
    return platform::foundation::logger("DataBaseSimple");
}

// Table names cannot be bound, so only plain identifiers are let into the statement.
bool isPlainIdentifier(const std::string& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        // A digit is refused only in first place: "robTable2" passes, while "2rob" and "bad name"
        // do not.
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// A missing file is no error, since OPEN_CREATE makes it; a statement on such a file then fails
// for want of its table. Null means that both attempts failed, so callers must check for it.
std::unique_ptr<SQLite::Database> openFile(const std::filesystem::path& path) {
    // A failed first open is tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return std::make_unique<SQLite::Database>(path.string(),
                                                      SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        } catch (const std::exception& e) {
            log()->warn("open {} failed: {}", path.filename().string(), e.what());
        }
    }
    return nullptr;
}

std::mutex gSharedMutex;
std::shared_ptr<DataBaseSimple> gShared;

// Runs one statement on the named agent's file: on the shared store's connection, prepared once,
// when it holds that file (the chat screens read a nickname at every open, and opening the file,
// reading its schema and preparing cost more than the read), else on a connection opened for it.
// Answers false when the file cannot be opened or the statement fails.
bool withStatement(const std::string& db, const std::string& sql,
                   const std::function<void(SQLite::Statement&)>& work) {
    const auto path = DataBaseSimple::getFilePath(DataBaseSimple::databaseFileName(db));
    std::shared_ptr<DataBaseSimple> shared;
    {
        // Only the pointer is copied under this lock, so a slow statement does not keep others
        // from finding the store. The copy also keeps the store alive if sharedDataBaseWith
        // replaces it meanwhile.
        std::lock_guard lock(gSharedMutex);
        if (gShared && gShared->file() == path) shared = gShared;
    }
    // Turns an exception into false, so that on the shared connection the member withStatement
    // still reaches its reset after a failed step.
    auto run = [&](SQLite::Statement& st) {
        try {
            work(st);
            return true;
        } catch (const std::exception& e) {
            log()->info("statement failed: {}", e.what());
            return false;
        }
    };
    if (shared) {
        std::optional<bool> done = shared->withStatement(sql, run);
        // No value means that the store has no open connection, and the file is opened below.
        // False is a real failure and is not tried again.
        if (done) return *done;
    }
    auto database = openFile(path);
    if (!database) return false;
    // Preparing against a missing table throws before run is reached, hence a catch of its own.
    // The statement goes out of scope before the connection, the order SQLite needs for closing.
    try {
        SQLite::Statement st(*database, sql);
        return run(st);
    } catch (const std::exception& e) {
        log()->info("statement failed: {}", e.what());
        return false;
    }
}

bool execute(const std::string& sql, const std::vector<std::string>& values,
             const std::string& db) {
    return withStatement(db, sql, [&](SQLite::Statement& st) {
        // SQLite counts parameters from 1, so values[0] fills the first question mark.
        for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
        st.exec();
    });
}

// Answers no value for a refused table name, a failed statement, a missing row and a NULL column
// alike. One step is enough because the key columns are declared unique. The column names go into
// the SQL as they are, so they must stay constants from this file.
std::optional<std::string> selectOne(const std::string& table, const char* keyColumn,
                                     const char* valueColumn, const std::string& key,
                                     const std::string& db) {
    if (!isPlainIdentifier(table)) return std::nullopt;
    std::optional<std::string> out;
    withStatement(db, "select * from \"" + table + "\" WHERE " + keyColumn + "=?",
                  [&](SQLite::Statement& st) {
                      st.bind(1, key);
                      if (st.executeStep()) {
                          auto column = st.getColumn(valueColumn);
                          if (!column.isNull()) out = column.getString();
                      }
                  });
    return out;
}

// The result of withStatement is not passed on: an empty list can mean no rows or a failure, and a
// failure midway leaves the rows read so far.
std::vector<AgentModelPtr> selectAll(
    const std::string& table, const std::string& db,
    const std::function<void(AgentModel&, SQLite::Statement&)>& fill) {
    std::vector<AgentModelPtr> rows;
    if (!isPlainIdentifier(table)) return rows;
    withStatement(db, "select * from \"" + table + "\"", [&](SQLite::Statement& st) {
        while (st.executeStep()) {
            auto model = std::make_shared<AgentModel>();
            fill(*model, st);
            rows.push_back(std::move(model));
        }
    });
    return rows;
}

// Turns NULL into an empty text, where selectOne answers no value.
std::string columnText(SQLite::Statement& st, const char* name) {
    auto column = st.getColumn(name);
    return column.isNull() ? std::string() : column.getString();
}

}  // namespace

std::shared_ptr<DataBaseSimple> DataBaseSimple::sharedDataBaseWith(const std::string& workerName) {
    std::lock_guard lock(gSharedMutex);
    // Compares files rather than worker names, so a moved Documents folder also brings a new
    // store. The lock stays held while the new store opens, which keeps two callers from opening
    // one each; the constructor must therefore never call back here. Whoever still holds the old
    // store keeps it alive.
    if (!gShared || gShared->file() != getFilePath(databaseFileName(workerName))) {
        gShared = std::make_shared<DataBaseSimple>(workerName);
    }
    return gShared;
}

DataBaseSimple::DataBaseSimple(const std::string& workerName)
    : workerName_(workerName), file_(getFilePath(databaseFileName(workerName))) {
    // A failed open does not throw: dataBase_ stays null, isOpen_ stays false and the object's
    // methods answer that they have no connection. The nickname table can be made only after this
    // assignment, since createTable needs the connection.
    dataBase_ = openFile(file_);
    if (dataBase_) {
        log()->info(kOpenedLine);
        isOpen_ = true;
        creatTableWithNickName(kNickNameTable);
    }
}

// Defined here because the header only declares the SQLite classes, and destroying the unique_ptr
// members needs their full definitions.
DataBaseSimple::~DataBaseSimple() = default;

std::optional<bool> DataBaseSimple::withStatement(
    const std::string& sql, const std::function<bool(SQLite::Statement&)>& work) {
    std::lock_guard lock(mutex_);
    if (!dataBase_) return std::nullopt;
    // The key is the SQL text with its question marks, so calls that differ only in their values
    // share one prepared statement.
    auto& cached = statements_[sql];
    if (!cached) {
        try {
            cached = std::make_unique<SQLite::Statement>(*dataBase_, sql);
        } catch (const std::exception& e) {
            // Drops the empty entry made above; a later call prepares afresh and can succeed once
            // the table exists.
            statements_.erase(sql);
            log()->info("statement failed: {}", e.what());
            return false;
        }
    }
    // Runs with mutex_ held, so `work` must not use this store again. It must also report failure
    // by false rather than throw, or the reset below would be skipped.
    bool ok = work(*cached);
    // Reset at once: a statement left stepping would keep the file's read lock.
    cached->tryReset();  // answers the failed step's error again, which `work` has logged
    // SQLite keeps bound values across a reset, so they are cleared to keep them out of the next
    // call.
    cached->clearBindings();
    return ok;
}

bool DataBaseSimple::createTable(const std::string& table, const char* columns) {
    std::lock_guard lock(mutex_);
    if (!dataBase_ || !isPlainIdentifier(table)) return false;
    try {
        // A table that is already there keeps its rows and columns, and the answer is still true.
        dataBase_->exec("create table if not exists \"" + table + "\"" + columns + ";");
    } catch (const std::exception& e) {
        log()->info("create {} failed: {}", table, e.what());
        return false;
    }
    log()->info(kCreatedLine, table);
    return true;
}

bool DataBaseSimple::creatTableWithRob(const std::string& table) {
    return createTable(table, kRobColumns);
}

bool DataBaseSimple::creatTableWithNickName(const std::string& table) {
    return createTable(table, kNickNameColumns);
}

bool DataBaseSimple::closeData() {
    std::lock_guard lock(mutex_);
    if (!dataBase_) return false;
    // Statements go first, because SQLite does not fully close a connection that still has some.
    // Afterwards withStatement answers no value, and the static operations open the file
    // themselves.
    statements_.clear();
    dataBase_.reset();
    isOpen_ = false;
    return true;
}

bool DataBaseSimple::insertMessage(const std::string& robCustomer, const std::string& messageId,
                                   const std::string& table, const std::string& db) {
    if (!isPlainIdentifier(table)) return false;
    // The values follow the column order, key first, which is the reverse of the parameters. A
    // messageId already stored makes this answer false.
    return execute("insert into \"" + table + "\"(messageId,robcustomer) values(?,?)",
                   {messageId, robCustomer}, db);
}

bool DataBaseSimple::updataRob(const std::string& robCustomer, const std::string& messageId,
                               const std::string& table, const std::string& db) {
    if (!isPlainIdentifier(table)) return false;
    // True says that the statement ran, not that a row changed: an unknown messageId also gives
    // true. Here the new value is bound first and the key second.
    bool ok = execute("update \"" + table + "\" set robcustomer=? where messageId=?",
                      {robCustomer, messageId}, db);
    if (ok) log()->info(kUpdatedLine);
    return ok;
}

std::optional<std::string> DataBaseSimple::selectMessageId(const std::string& messageId,
                                                           const std::string& table,
                                                           const std::string& db) {
    return selectOne(table, "messageId", "robcustomer", messageId, db);
}

std::vector<AgentModelPtr> DataBaseSimple::selectFromDataBase(const std::string& table,
                                                              const std::string& db) {
    return selectAll(table, db, [](AgentModel& m, SQLite::Statement& st) {
        m.messageId = columnText(st, "messageId");
        m.robCustomer = columnText(st, "robcustomer");
    });
}

void DataBaseSimple::deleteWithCondition(const std::string& messageId, const std::string& table,
                                         const std::string& db) {
    if (!isPlainIdentifier(table)) return;
    // Deleting a messageId that is not stored also counts as success and is logged as such.
    if (execute("delete from \"" + table + "\" WHERE messageId=?", {messageId}, db)) {
        log()->info(kDeletedLine);
    }
}

bool DataBaseSimple::insertNickName(const std::string& nickName, const std::string& userName,
                                    const std::string& table, const std::string& db) {
    if (!isPlainIdentifier(table)) return false;
    // Fails for a userName that already has a row, even one with the same nickname; updataNickName
    // is the way to change it.
    bool ok = execute("insert into \"" + table + "\"(username,nickname) values(?,?)",
                      {userName, nickName}, db);
    if (ok) log()->info(kNickNameWrittenLine, table);
    return ok;
}

bool DataBaseSimple::updataNickName(const std::string& nickName, const std::string& userName,
                                    const std::string& table, const std::string& db) {
    if (!isPlainIdentifier(table)) return false;
    // As with updataRob, a userName without a row gives true and stores nothing.
    bool ok = execute("update \"" + table + "\" set nickname=? where username=?",
                      {nickName, userName}, db);
    if (ok) log()->info(kUpdatedLine);
    return ok;
}

std::optional<std::string> DataBaseSimple::selectUserName(const std::string& userName,
                                                          const std::string& table,
                                                          const std::string& db) {
    return selectOne(table, "username", "nickname", userName, db);
}

std::vector<AgentModelPtr> DataBaseSimple::selectFromNickName(const std::string& table,
                                                              const std::string& db) {
    return selectAll(table, db, [](AgentModel& m, SQLite::Statement& st) {
        m.userName = columnText(st, "username");
        m.nickName = columnText(st, "nickname");
    });
}

std::filesystem::path DataBaseSimple::getFilePath(const std::string& fileName) {
    return platform::foundation::documentsDir() / fileName;
}

std::string DataBaseSimple::databaseFileName(const std::string& workerName) {
    std::string name;
    name.reserve(workerName.size());
    // Works byte by byte, which leaves Chinese names whole: in UTF-8 the bytes of such characters
    // never equal a separator or NUL.
    for (char c : workerName) name.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
    // Each turn replaces the first dot of a pair and searches again, so longer runs are broken up
    // too: "..." becomes "_.." and then "__.". With the separators already replaced, "../escape"
    // goes through ".._escape" to "_._escape".
    for (auto at = name.find(".."); at != std::string::npos; at = name.find("..")) name[at] = '_';
    return name + ".db";
}

#pragma once
// The logged-in agent's own small SQLite file ("<workerName>.db" in Documents): the grab state of
// each lead message ("robTable") and the customers' nicknames ("NickNameTable").
//
// The per-call operations run on the shared store's connection when their last argument names
// its file, and otherwise open the named file for that one statement. Any thread may call them:
// the shared connection runs one statement at a time.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/shell/AgentModel.h"

namespace SQLite {
class Database;
class Statement;
}

class DataBaseSimple {
  public:
    // The process's store for `workerName`; a call with another name, or after the Documents
    // folder moved (another home), replaces it, so tables are always created in the file the
    // other operations open: that agent's file in the current Documents folder.
    static std::shared_ptr<DataBaseSimple> sharedDataBaseWith(const std::string& workerName);

    // The nickname table the chat screens read; the store makes it when it opens the file, so a
    // reader never meets an agent file without it (only the customer list and a renamed customer
    // write to it).
    static constexpr const char* kNickNameTable = "NickNameTable";

    // Opens "<workerName>.db" and makes the nickname table if the file has none yet.
    explicit DataBaseSimple(const std::string& workerName);
    ~DataBaseSimple();
    DataBaseSimple(const DataBaseSimple&) = delete;
    DataBaseSimple& operator=(const DataBaseSimple&) = delete;

    bool isOpen() const { return isOpen_.load(); }
    const std::string& workerName() const { return workerName_; }
    // The file the store opened.
    const std::filesystem::path& file() const { return file_; }

    bool creatTableWithRob(const std::string& table);
    bool creatTableWithNickName(const std::string& table);
    bool closeData();

    // Grab states of lead messages.
    static bool insertMessage(const std::string& robCustomer, const std::string& messageId,
                              const std::string& table, const std::string& db);
    static bool updataRob(const std::string& robCustomer, const std::string& messageId,
                          const std::string& table, const std::string& db);
    static std::optional<std::string> selectMessageId(const std::string& messageId,
                                                      const std::string& table,
                                                      const std::string& db);
    static std::vector<AgentModelPtr> selectFromDataBase(const std::string& table,
                                                         const std::string& db);
    static void deleteWithCondition(const std::string& messageId, const std::string& table,
                                    const std::string& db);

    // Customers' nicknames.
    static bool insertNickName(const std::string& nickName, const std::string& userName,
                               const std::string& table, const std::string& db);
    static bool updataNickName(const std::string& nickName, const std::string& userName,
                               const std::string& table, const std::string& db);
    static std::optional<std::string> selectUserName(const std::string& userName,
                                                     const std::string& table,
                                                     const std::string& db);
    static std::vector<AgentModelPtr> selectFromNickName(const std::string& table,
                                                         const std::string& db);

    // Documents/<fileName>.
    static std::filesystem::path getFilePath(const std::string& fileName);
    // "<name>.db" with every path separator and NUL turned into "_" and no ".." left, so a name
    // from the server never leaves the Documents folder.
    static std::string databaseFileName(const std::string& workerName);

    // Runs `work` on the statement `sql`, prepared once on the store's connection, one caller
    // at a time; nothing when the store is closed.
    std::optional<bool> withStatement(const std::string& sql,
                                      const std::function<bool(SQLite::Statement&)>& work);

  private:
    bool createTable(const std::string& table, const char* columns);

    std::string workerName_;
    std::filesystem::path file_;
    std::mutex mutex_;  // guards dataBase_ and statements_
    std::unique_ptr<SQLite::Database> dataBase_;
    // Declared after the connection, so they are finalized before it closes.
    std::map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
    std::atomic<bool> isOpen_ = false;
};

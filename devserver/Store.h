#pragma once
// The devserver's state: one SQLite file, filled from the seed on first start and changed by the
// services afterwards (sessions, grabbed leads, tokens, uploaded files, devices, push settings).
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

namespace devserver {

using Json = nlohmann::ordered_json;

class Store {
  public:
    explicit Store(const std::filesystem::path& dbFile);

    // Loads `seed` when the database is new; a database that was seeded before is left as it is.
    void seedIfEmpty(const Json& seed);

    // Runs `f(db)` under the store's lock; every access goes through here.
    template <class F>
    auto locked(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(db_);
    }

  private:
    void createSchema();
    std::mutex mutex_;
    SQLite::Database db_;
};

// Small readers for JSON values of the seed and of requests.
std::string textOf(const Json& v);

}  // namespace devserver

#pragma once
// Small typed key-value settings kept in one JSON file.
//
// Every change is written through at once (temporary file, then rename), so a crash never leaves
// a half-written file nor loses a change that set() already accepted. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace platform::foundation {

class UserDefaults {
  public:
    // Opens (or starts) the settings kept in `file`. A file that is not a JSON object is moved
    // aside as "<file>.bad" and the settings start empty.
    explicit UserDefaults(std::filesystem::path file);

    // The settings of the current home: <home>/Library/Preferences/defaults.json.
    static UserDefaults& standard();
    // Drops the standard settings so the next standard() opens them under the current home.
    // References from earlier standard() calls stay valid but no longer the standard ones.
    static void resetStandard();

    // Typed reads answer nothing when the key is missing or holds another type; doubleValue also
    // reads integers.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<nlohmann::ordered_json> json(const std::string& key) const;
    bool contains(const std::string& key) const;

    // Stores any JSON value: text, int64, bool, double, object or list. A null value removes the
    // key. Answers false when the file could not be written (the value is kept in memory and
    // written by the next successful write).
    bool set(const std::string& key, nlohmann::ordered_json value);
    bool remove(const std::string& key);
    // Writes pending changes. Answers false when the file could not be written.
    bool synchronize();

    const std::filesystem::path& filePath() const { return file_; }

  private:
    void load();
    bool writeLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
    bool dirty_ = false;
};

}  // namespace platform::foundation

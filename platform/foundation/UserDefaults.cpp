/*
 * Holds a JSON object in memory and rewrites its whole file on every change. The constructor loads
 * the file without locking, as nobody else can see the object yet; later reads and changes take
 * mutex_. A dirty flag marks changes the disk lacks, which the next set, remove or synchronize
 * writes. The standard instance sits in a process-wide slot, is built on demand and is retired
 * when the home changes.
 */
#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace platform::foundation {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStandardFileName = "defaults.json";

// The mutex guards both `current` and `retired`.
struct StandardSlot {
    std::mutex mutex;
    std::unique_ptr<UserDefaults> current;
    // Retired instances stay alive: callers may still hold references to them.
    std::vector<std::unique_ptr<UserDefaults>> retired;
};

StandardSlot& standardSlot() {
    static StandardSlot slot;
    return slot;
}

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
    load();
}

UserDefaults& UserDefaults::standard() {
    auto& slot = standardSlot();
    // Held while the instance is built, so concurrent first callers share one. The home's lock is
    // taken inside this one; calling here with the home's lock held would reverse that order.
    std::lock_guard lock(slot.mutex);
    if (!slot.current)
        slot.current = std::make_unique<UserDefaults>(preferencesDir() / kStandardFileName);
    return *slot.current;
}

void UserDefaults::resetStandard() {
    auto& slot = standardSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.current) slot.retired.push_back(std::move(slot.current));
}

void UserDefaults::load() {
    std::error_code ec;
    // With no file yet, values_ stays the empty object it was initialised to.
    if (!fs::exists(file_, ec)) return;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A parse error gives a discarded value, which is no object, so broken text, an empty file and
    // a list all take the path below.
    auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Keep the unreadable file for inspection instead of overwriting it with the next change.
    fs::path aside = file_;
    aside += ".bad";
    fs::rename(file_, aside, ec);
    logger("foundation")
        ->warn("settings file {} is unreadable; moved to {}", file_.string(), aside.string());
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Judged by the stored kind, not the value: 2.0 is no integer here.
    if (it == values_.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<nlohmann::ordered_json> UserDefaults::json(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // A copy, because a reference would be used after the lock is gone.
    return *it;
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

bool UserDefaults::set(const std::string& key, nlohmann::ordered_json value) {
    // Must come before the lock: remove() takes the same non-recursive mutex.
    if (value.is_null()) return remove(key);
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    // Set before writing, so a failed write leaves the change pending.
    dirty_ = true;
    return writeLocked();
}

bool UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Even when the key is missing, an earlier failed change is retried: after a failed set of
    // "a", removing an unknown "b" writes "a".
    if (values_.erase(key) == 0) return !dirty_ || writeLocked();
    dirty_ = true;
    return writeLocked();
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return !dirty_ || writeLocked();
}

// The caller must hold mutex_.
bool UserDefaults::writeLocked() {
    // Replace invalid UTF-8 rather than throw: a bad byte must not lose every other setting.
    const std::string data =
        values_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!writeOwnerOnlyFile(file_, data)) {
        logger("foundation")->warn("cannot write settings file {}", file_.string());
        return false;
    }
    dirty_ = false;
    return true;
}

}  // namespace platform::foundation

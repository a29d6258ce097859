// The Misc family: the one row holding the last login information and the client's settings,
// each a JSON dictionary enciphered with the installation's key.
#include <algorithm>
#include <mutex>

#include "im/core/TLEncryption.h"
#include "im/store/TLDBManager+Internal.h"
#include "im/store/TLInfoCenterKey.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kSaveLogin =
    "INSERT INTO TLInfoCenter (id, loginInfo) VALUES (1, ?1) "
    "ON CONFLICT (id) DO UPDATE SET loginInfo = excluded.loginInfo";
constexpr const char* kSaveConfig =
    "INSERT INTO TLInfoCenter (id, configInfo) VALUES (1, ?1) "
    "ON CONFLICT (id) DO UPDATE SET configInfo = excluded.configInfo";
constexpr const char* kLoadLogin = "SELECT loginInfo FROM TLInfoCenter WHERE id = 1";
constexpr const char* kLoadConfig = "SELECT configInfo FROM TLInfoCenter WHERE id = 1";
constexpr const char* kClear = "DELETE FROM TLInfoCenter";

// The account's cleared groups: {group id: time}, one settings key per account.
std::string clearedGroupsKey(const std::string& account) {
    return "TLGroupClearedTimes." + account;
}

// The messages each clear took last: {group id: [[sender, message id], ...]}.
std::string clearedGroupMessagesKey(const std::string& account) {
    return "TLGroupClearedMessages." + account;
}

// The groups' times on the server's clock: {group id: {"heard": time, "cleared": time}}.
std::string groupServerTimesKey(const std::string& account) {
    return "TLGroupServerTimes." + account;
}

// The group's entry in the per-account object kept under `key`, if there is one.
std::optional<nlohmann::ordered_json> groupEntry(const std::string& key,
                                                 const std::string& groupId) {
    auto all = platform::foundation::UserDefaults::standard().json(key);
    if (!all || !all->is_object()) return std::nullopt;
    auto it = all->find(groupId);
    if (it == all->end()) return std::nullopt;
    return *it;
}

// The whole number under `name` in a group's entry, if there is one.
std::optional<int64_t> integerAt(const nlohmann::ordered_json& entry, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

// Held over each change of a group's entry, read and written back whole.
std::recursive_mutex& groupEntriesLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Sets (or, with null, removes) the group's entry in the per-account object under `key`.
bool setGroupEntry(const std::string& key, const std::string& groupId,
                   nlohmann::ordered_json value) {
    std::lock_guard lock(groupEntriesLock());
    auto& defaults = platform::foundation::UserDefaults::standard();
    auto all = defaults.json(key).value_or(nlohmann::ordered_json::object());
    if (!all.is_object()) all = nlohmann::ordered_json::object();
    if (value.is_null()) {
        if (!all.contains(groupId)) return true;
        all.erase(groupId);
    } else {
        all[groupId] = std::move(value);
    }
    return defaults.set(key, std::move(all));
}

}  // namespace

std::optional<std::string> TLDBManager::encipheredInfo(const nlohmann::ordered_json& info) {
    std::string text;
    try {
        text = info.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    auto key = TLInfoCenterKey::key();
    if (!key) return std::nullopt;
    std::string enciphered = TLAES256Base64EncryptWithKey(text, *key);
    if (enciphered.empty()) return std::nullopt;
    return enciphered;
}

std::optional<nlohmann::ordered_json> TLDBManager::decipheredInfo(
    const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto key = TLInfoCenterKey::key();
    if (!key) return std::nullopt;
    auto plain = TLAES256Base64DecryptWithKey(*text, *key);
    if (!plain || plain->empty()) return std::nullopt;
    auto info = nlohmann::ordered_json::parse(*plain, nullptr, false);
    if (!info.is_object()) return std::nullopt;
    return info;
}

bool TLDBManager::saveInfo(const char* operation, const char* sql,
                           const std::optional<nlohmann::ordered_json>& info) {
    if (!info) return false;
    auto enciphered = encipheredInfo(*info);
    if (!enciphered) {
        logFailure(operation, "the dictionary cannot be enciphered");
        return false;
    }
    return transact(operation, false, [&] {
        auto s = prepared(sql);
        s->bind(1, *enciphered);
        s->exec();
        return true;
    });
}

std::optional<nlohmann::ordered_json> TLDBManager::loadInfo(const char* operation,
                                                            const char* sql) {
    auto text = read(operation, std::optional<std::string>{}, [&]() -> std::optional<std::string> {
        auto s = prepared(sql);
        if (!s->executeStep()) return std::nullopt;
        return tldb::optionalText(s->getColumn(0));
    });
    return decipheredInfo(text);
}

std::optional<nlohmann::ordered_json> TLDBManager::loadLoginInfo() {
    return loadInfo("loadLoginInfo", kLoadLogin);
}

bool TLDBManager::saveLoginInfo(const std::optional<nlohmann::ordered_json>& info) {
    return saveInfo("saveLoginInfo", kSaveLogin, info);
}

std::optional<nlohmann::ordered_json> TLDBManager::loadConfigInfo() {
    return loadInfo("loadConfigInfo", kLoadConfig);
}

bool TLDBManager::saveConfigInfo(const std::optional<nlohmann::ordered_json>& info) {
    return saveInfo("saveConfigInfo", kSaveConfig, info);
}

bool TLDBManager::clearLoginInfo() {
    return transact("clearLoginInfo", false, [&] { return prepared(kClear)->exec() > 0; });
}

bool TLDBManager::setGroupClearedTime(
    const std::string& groupId, const std::string& account, int64_t time,
    const std::set<std::pair<std::string, std::string>>& cleared,
    std::optional<int64_t> serverTime) {
    if (groupId.empty() || account.empty()) return false;
    auto setIn = [&](const std::string& key, nlohmann::ordered_json value) {
        return setGroupEntry(key, groupId, std::move(value));
    };
    auto messages = nlohmann::ordered_json::array();
    for (const auto& [sender, id] : cleared) messages.push_back({sender, id});
    std::lock_guard lock(groupEntriesLock());
    // Without the server's time, the latest the group's times on its clock tell (the room's
    // stamps) stands for the clear's: what came after it and was taken too is dropped by id.
    if (!serverTime) {
        if (auto times = groupServerTimes(groupId, account)) {
            serverTime = std::max(times->heard.value_or(INT64_MIN),
                                  times->cleared.value_or(INT64_MIN));
        }
    }
    // What the room was heard up to is asked again; the clear starts its count anew.
    nlohmann::ordered_json onServer;
    if (serverTime) onServer = {{"heard", *serverTime}, {"cleared", *serverTime}};
    // The messages first: a time without them would let the room's copies back in; and the
    // server's times before this computer's, which a join would otherwise ask from.
    if (setIn(clearedGroupMessagesKey(account), std::move(messages)) &&
        setIn(groupServerTimesKey(account), std::move(onServer)) &&
        setIn(clearedGroupsKey(account), time))
        return true;
    // Announced as the store's own failures are: after a restart the room would send again
    // what came before.
    run([this] {
        logFailure("setGroupClearedTime", "the settings cannot be written");
        writeFailed("setGroupClearedTime", "the settings cannot be written");
    });
    return false;
}

std::set<std::pair<std::string, std::string>> TLDBManager::groupClearedMessages(
    const std::string& groupId, const std::string& account) {
    std::set<std::pair<std::string, std::string>> cleared;
    if (groupId.empty() || account.empty()) return cleared;
    auto entry = groupEntry(clearedGroupMessagesKey(account), groupId);
    if (!entry || !entry->is_array()) return cleared;
    for (const auto& m : *entry) {
        if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            cleared.emplace(m[0].get<std::string>(), m[1].get<std::string>());
        }
    }
    return cleared;
}

std::optional<int64_t> TLDBManager::groupClearedTime(const std::string& groupId,
                                                     const std::string& account) {
    if (groupId.empty() || account.empty()) return std::nullopt;
    auto entry = groupEntry(clearedGroupsKey(account), groupId);
    if (!entry || !entry->is_number_integer()) return std::nullopt;
    return entry->get<int64_t>();
}

std::optional<TLDBManager::GroupServerTimes> TLDBManager::groupServerTimes(
    const std::string& groupId, const std::string& account) {
    if (groupId.empty() || account.empty()) return std::nullopt;
    auto entry = groupEntry(groupServerTimesKey(account), groupId);
    if (!entry || !entry->is_object()) return std::nullopt;
    GroupServerTimes times;
    times.heard = integerAt(*entry, "heard");
    times.cleared = integerAt(*entry, "cleared");
    if (!times.heard && !times.cleared) return std::nullopt;
    return times;
}

bool TLDBManager::noteGroupHeardOnServer(const std::string& groupId, const std::string& account,
                                         int64_t serverTime) {
    if (groupId.empty() || account.empty()) return false;
    std::lock_guard lock(groupEntriesLock());
    auto entry = groupEntry(groupServerTimesKey(account), groupId)
                     .value_or(nlohmann::ordered_json::object());
    if (!entry.is_object()) entry = nlohmann::ordered_json::object();
    if (auto heard = integerAt(entry, "heard"); heard && *heard >= serverTime) return true;
    entry["heard"] = serverTime;
    return setGroupEntry(groupServerTimesKey(account), groupId, std::move(entry));
}

// The Misc family: the one row holding the last login information and the client's settings,
// each a JSON dictionary enciphered with the installation's key.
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

bool TLDBManager::setGroupClearedTime(const std::string& groupId, const std::string& account,
                                      int64_t time) {
    if (groupId.empty() || account.empty()) return false;
    auto& defaults = platform::foundation::UserDefaults::standard();
    const auto key = clearedGroupsKey(account);
    auto times = defaults.json(key).value_or(nlohmann::ordered_json::object());
    if (!times.is_object()) times = nlohmann::ordered_json::object();
    times[groupId] = time;
    return defaults.set(key, std::move(times));
}

std::optional<int64_t> TLDBManager::groupClearedTime(const std::string& groupId,
                                                     const std::string& account) {
    if (groupId.empty() || account.empty()) return std::nullopt;
    auto times = platform::foundation::UserDefaults::standard().json(clearedGroupsKey(account));
    if (!times || !times->is_object()) return std::nullopt;
    auto it = times->find(groupId);
    if (it == times->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

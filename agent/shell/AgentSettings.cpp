/*
 * Resolves the application's settings from the information dictionary, the devstack's JSON files
 * and localhost defaults. Service addresses go through service(), which tries those three sources
 * in that order and reads services.json again whenever the dictionary has no value. Messaging
 * settings are gathered from the devstack first and then overlaid by the dictionary, and
 * installMessagingSettings writes the merged result to a file that the dictionary reads as its
 * overrides. A mutex guards the replaceable path of services.json.
 */
#include "agent/shell/AgentSettings.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kVersionKey = "CFBundleShortVersionString";
constexpr const char* kServicesFileName = "services.json";
constexpr const char* kDevstackFolder = ".devstack";
constexpr const char* kLocalhost = "http://127.0.0.1";
constexpr const char* kClientSettingsFileName = "settings.json";
constexpr const char* kInstalledSettingsFileName = "MessagingSettings.json";
constexpr const char* kClientPrefix = "TALVANE_";

bool isClientKey(const std::string& key) {
    return key.rfind(kClientPrefix, 0) == 0;
}

// A file that is absent or malformed, or whose top level is not an object, gives an empty object.
// The false argument stops parse from throwing, so callers can look up keys without further
// checks.
Json readObject(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return Json::object();
    Json j = Json::parse(in, nullptr, false);
    return j.is_object() ? j : Json::object();
}

std::mutex gMutex;
// Tells "overridden with no file" from "not overridden", which an empty gServicesFile alone could
// not. gMutex guards both.
bool gOverridden = false;
std::optional<std::filesystem::path> gServicesFile;

// Looks in dir and up to seven parents, nearest first: from /a/b it tries /a/b, /a and /. The root
// is its own parent, which ends the walk early.
std::optional<std::filesystem::path> findIn(std::filesystem::path dir) {
    std::error_code ec;
    for (int i = 0; i < 8 && !dir.empty(); ++i) {
        auto candidate = dir / kDevstackFolder / kServicesFileName;
        if (std::filesystem::exists(candidate, ec)) return candidate;
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

Json readServices() {
    auto file = AgentSettings::servicesFile();
    return file ? readObject(*file) : Json::object();
}

// Takes off every trailing slash, so "a//" becomes "a"; AgentServerRequest adds its path straight
// after the address.
std::string trimSlash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::optional<std::filesystem::path> AgentSettings::servicesFile() {
    {
        std::lock_guard lock(gMutex);
        if (gOverridden) return gServicesFile;
    }
    // A set variable is final: if its folder has no services.json the answer is none, with no
    // search of the working folder. An empty value counts as unset.
    if (const char* env = std::getenv("HARBEK_DEVSTACK_DIR"); env && *env) {
        auto candidate = std::filesystem::path(env) / kServicesFileName;
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate;
        return std::nullopt;
    }
    std::error_code ec;
    if (auto found = findIn(std::filesystem::current_path(ec))) return found;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return findIn(exe.parent_path());
    return std::nullopt;
}

// An empty optional is a real answer here: it makes servicesFile report none without searching.
// resetServicesFile brings the search back.
void AgentSettings::setServicesFile(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(gMutex);
    gOverridden = true;
    gServicesFile = std::move(file);
}

void AgentSettings::resetServicesFile() {
    std::lock_guard lock(gMutex);
    gOverridden = false;
    gServicesFile.reset();
}

std::string AgentSettings::text(const std::string& key, const std::string& fallback) {
    auto value = platform::foundation::Bundle::main().objectForInfoDictionaryKey(key);
    // The type test must come before get_ref, which throws on a value that is not a string. Empty
    // text counts as not set.
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
        return value->get<std::string>();
    }
    return fallback;
}

std::string AgentSettings::service(const char* infoKey, const char* servicesKey,
                                   const std::string& localDefault) {
    // An explicit setting wins; then the running devstack; then localhost.
    std::string explicitValue = text(infoKey, "");
    if (!explicitValue.empty()) return trimSlash(explicitValue);
    Json services = readServices();
    if (auto it = services.find(servicesKey); it != services.end() && it->is_string()) {
        return trimSlash(it->get<std::string>());
    }
    return localDefault;
}

std::string AgentSettings::agentServer() {
    return service("AgentServer", "agentServer", std::string(kLocalhost) + ":8081");
}
std::string AgentSettings::mapServer() {
    return service("MapServer", "staticMap", std::string(kLocalhost) + ":8085");
}

std::string AgentSettings::imageServer() {
    return service("ImageServer", "imageServer", std::string(kLocalhost) + ":8082");
}
std::string AgentSettings::staticMapServer() {
    return service("StaticMapServer", "staticMap", std::string(kLocalhost) + ":8084");
}
std::string AgentSettings::shareLink() {
    return downloadPage();
}
std::string AgentSettings::updateServer() {
    return service("UpdateServer", "updateServer", std::string(kLocalhost) + ":8083");
}
std::string AgentSettings::downloadPage() {
    return service("DownloadPage", "downloadPage", std::string(kLocalhost) + ":8083/m.htm");
}
std::string AgentSettings::feedbackServer() {
    return service("FeedbackServer", "feedback", std::string(kLocalhost) + ":8083/feedback/v1");
}
std::string AgentSettings::sinaRedirect() {
    return service("SinaRedirectURL", "sinaRedirect", std::string(kLocalhost) + ":8083/");
}
std::string AgentSettings::tencentRedirect() {
    return service("TencentRedirectURL", "tencentRedirect", std::string(kLocalhost) + ":8083/");
}

std::string AgentSettings::appVersion() {
    return text(kVersionKey, "");
}

Json AgentSettings::devstackMessagingSettings() {
    Json out = Json::object();
    auto file = servicesFile();
    if (!file) return out;
    const Json client = readObject(file->parent_path() / kClientSettingsFileName);
    for (const auto& [key, value] : client.items()) {
        if (isClientKey(key)) out[key] = value;
    }
    // Runs after the copy above so that the "messaging" entry wins over the same keys in
    // settings.json. A value is taken only if it is text; otherwise the one from settings.json
    // stays.
    Json services = readObject(*file);
    auto messaging = services.find("messaging");
    if (messaging == services.end() || !messaging->is_object()) return out;
    if (auto key = messaging->find("appKey"); key != messaging->end() && key->is_string()) {
        out["TALVANE_APPKEY"] = *key;
    }
    if (auto api = messaging->find("api"); api != messaging->end() && api->is_string()) {
        out["TALVANE_API_URL"] = *api;
    }
    if (auto rest = messaging->find("rest"); rest != messaging->end() && rest->is_string()) {
        out["TALVANE_USING_HTTPS"] = rest->get_ref<const std::string&>().rfind("https://", 0) == 0;
    }
    return out;
}

Json AgentSettings::messagingSettings() {
    Json out = devstackMessagingSettings();
    for (const auto& [key, value] : platform::foundation::Bundle::main().infoDictionary().items()) {
        if (isClientKey(key)) out[key] = value;
    }
    return out;
}

Json AgentSettings::installMessagingSettings() {
    const Json devstack = devstackMessagingSettings();
    auto& bundle = platform::foundation::Bundle::main();
    Json info = bundle.infoDictionary();
    bool added = false;
    for (const auto& [key, value] : devstack.items()) {
        // Existing entries are left alone, so the dictionary's own value wins even when it differs
        // from the devstack's. If nothing is lacking, added stays false and no file is written.
        if (!info.contains(key)) {
            info[key] = value;
            added = true;
        }
    }
    if (added) {
        // The information dictionary reads one overrides file: this one holds every entry, the
        // messaging password among them.
        // A copy that holds them already is used as it is: written again on a full disk, it
        // would be refused and the client would start without its server's settings.
        auto file = platform::foundation::libraryDir() / kInstalledSettingsFileName;
        if (readObject(file) == info ||
            platform::foundation::writeOwnerOnlyFile(file, info.dump(2))) {
            // Reached only when the file is known to hold the merged dictionary; after a failed
            // write the bundle is not pointed at it.
            bundle.setInfoOverridesFile(file);
        }
    }
    return devstack;
}

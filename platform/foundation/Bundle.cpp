/*
 * Finds files below a resource root and serves a settings dictionary merged from the root's info
 * file and an optional overrides file. The dictionary is built on first request and cached until a
 * setter changes either location. One mutex guards both locations and the cache. A replaced
 * dictionary is set aside rather than dropped, because callers may still hold references to it.
 */
#include "platform/foundation/Bundle.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/foundation/Log.h"

namespace platform::foundation {
namespace fs = std::filesystem;

namespace {

constexpr const char* kResourcesEnv = "HARBEK_RESOURCES";
constexpr const char* kSettingsEnv = "HARBEK_SETTINGS";
constexpr const char* kResourcesFolder = "Resources";
constexpr const char* kInfoFileName = "Info.json";

std::optional<fs::path> envPath(const char* name) {
    // A variable set to an empty string counts as unset.
    if (const char* v = std::getenv(name); v && *v) return fs::path(v);
    return std::nullopt;
}

fs::path defaultResourceRoot() {
    if (auto env = envPath(kResourcesEnv)) return *env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link to the executable, the folder is sought in the working directory.
    if (ec) return fs::current_path(ec) / kResourcesFolder;
    return exe.parent_path() / kResourcesFolder;
}

// A JSON object from `path`; an empty object when the file is missing or is not an object.
nlohmann::ordered_json readObject(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return nlohmann::ordered_json::object();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed text parses to a discarded value, so it ends up here too.
    if (!parsed.is_object()) {
        logger("foundation")->warn("settings file {} is not a JSON object; ignored", path.string());
        return nlohmann::ordered_json::object();
    }
    return parsed;
}

// True when `name` is a plain relative path that stays inside its root.
bool staysInside(const fs::path& name) {
    if (name.empty() || name.is_absolute() || name.has_root_name()) return false;
    // Compares whole path components: "a..b" passes, "a/../b" does not.
    for (const auto& part : name)
        if (part == "..") return false;
    return true;
}

}  // namespace

Bundle::Bundle(fs::path resourceRoot, std::optional<fs::path> infoOverridesFile)
    : root_(std::move(resourceRoot)), overridesFile_(std::move(infoOverridesFile)) {}

Bundle& Bundle::main() {
    // The environment is read once, at the first call; later changes to it have no effect here.
    static Bundle bundle(defaultResourceRoot(), envPath(kSettingsEnv));
    return bundle;
}

fs::path Bundle::resourceRoot() const {
    std::lock_guard lock(mutex_);
    return root_;
}

void Bundle::setResourceRoot(fs::path root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
    // Moving the pointer out also leaves info_ null, which makes the next infoDictionary() call
    // read the files again.
    if (info_) retired_.push_back(std::move(info_));
}

void Bundle::setInfoOverridesFile(std::optional<fs::path> file) {
    std::lock_guard lock(mutex_);
    overridesFile_ = std::move(file);
    if (info_) retired_.push_back(std::move(info_));
}

std::optional<fs::path> Bundle::resourcePath(const std::string& name,
                                             const std::string& ext) const {
    std::string fileName = name;
    // "png" and ".png" both turn "logo" into "logo.png".
    if (!ext.empty()) fileName += ext.front() == '.' ? ext : "." + ext;
    const fs::path relative(fileName);
    if (name.empty() || fileName.find('\0') != std::string::npos || !staysInside(relative))
        return std::nullopt;
    // resourceRoot() takes the lock itself and returns a copy, so the disk is checked without
    // holding it.
    fs::path candidate = resourceRoot() / relative;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) return std::nullopt;
    return candidate;
}

const nlohmann::ordered_json& Bundle::infoDictionary() {
    std::lock_guard lock(mutex_);
    if (!info_) {
        auto info = readObject(root_ / kInfoFileName);
        if (overridesFile_) {
            const auto overrides = readObject(*overridesFile_);
            // Overrides replace top-level values whole: {"a":{"x":3}} over {"a":{"x":1,"y":2}}
            // leaves no "y".
            for (const auto& [key, value] : overrides.items()) info[key] = value;
        }
        info_ = std::make_shared<const nlohmann::ordered_json>(std::move(info));
    }
    return *info_;
}

std::optional<nlohmann::ordered_json> Bundle::objectForInfoDictionaryKey(const std::string& key) {
    const auto& info = infoDictionary();
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    // Returns a copy; a key stored as JSON null gives a null value, not nullopt.
    return *it;
}

}  // namespace platform::foundation

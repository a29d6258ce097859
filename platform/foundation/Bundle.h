#pragma once
// The application's read-only resources and its information dictionary (settings).
//
// Resources live in one folder: $HARBEK_RESOURCES, else "<executable dir>/Resources". The
// information dictionary is "Info.json" there, overridden key by key by the JSON file named in
// $HARBEK_SETTINGS (or set with setInfoOverridesFile). Missing or unreadable files count as empty.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform::foundation {

class Bundle {
  public:
    explicit Bundle(std::filesystem::path resourceRoot,
                    std::optional<std::filesystem::path> infoOverridesFile = std::nullopt);

    static Bundle& main();

    std::filesystem::path resourceRoot() const;
    // Both setters drop the loaded dictionary; the next infoDictionary() reads the files again.
    void setResourceRoot(std::filesystem::path root);
    void setInfoOverridesFile(std::optional<std::filesystem::path> file);

    // "<root>/<name>.<ext>" (or "<root>/<name>" for an empty ext) when it exists. `ext` may start
    // with a dot. A name that would leave the resource folder finds nothing.
    std::optional<std::filesystem::path> resourcePath(const std::string& name,
                                                      const std::string& ext) const;

    // Always a JSON object. The reference stays valid for the life of the process.
    const nlohmann::ordered_json& infoDictionary();
    // One entry of the information dictionary, or nothing.
    std::optional<nlohmann::ordered_json> objectForInfoDictionaryKey(const std::string& key);

  private:
    mutable std::mutex mutex_;
    std::filesystem::path root_;
    std::optional<std::filesystem::path> overridesFile_;
    std::shared_ptr<const nlohmann::ordered_json> info_;
    // Dictionaries replaced by a setter; kept so that earlier references stay valid.
    std::vector<std::shared_ptr<const nlohmann::ordered_json>> retired_;
};

}  // namespace platform::foundation

#pragma once
// The application's folders, all under one home chosen at start-up.
//
// Without setHome the home is $HARBEK_HOME, else ~/.local/share/harbek-agent. Every folder is
// created the first time it is asked for.
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::foundation {

void setHome(const std::filesystem::path& home);
std::filesystem::path home();
std::filesystem::path documentsDir();    // <home>/Documents
std::filesystem::path libraryDir();      // <home>/Library
std::filesystem::path cachesDir();       // <home>/Library/Caches
std::filesystem::path preferencesDir();  // <home>/Library/Preferences
std::filesystem::path temporaryDir();    // <home>/tmp

// Replaces `path` with `data` at once (a temporary file synced to disk, then renamed into place),
// readable and writable by the owner only: for files that hold secrets. False on failure, when
// the old file, if any, is left as it was. A file that is only read back at once and removed
// need not wait for the disk (Durability::Transient).
enum class Durability { Synced, Transient };
bool writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view data,
                        Durability durability = Durability::Synced);

// Tests: makes a fresh empty home in the system's temporary folder for the guard's lifetime, then
// deletes it and restores the previous home. The standard user defaults follow the home.
class ScopedTemporaryHome {
  public:
    ScopedTemporaryHome();
    ~ScopedTemporaryHome();
    ScopedTemporaryHome(const ScopedTemporaryHome&) = delete;
    ScopedTemporaryHome& operator=(const ScopedTemporaryHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<std::filesystem::path> previous_;
};

}  // namespace platform::foundation

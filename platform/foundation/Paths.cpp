/*
 * Resolves the application's folders under one home and replaces files whole through a temporary
 * sibling. Folder functions ask home() afresh on each call, so a changed home takes effect at
 * once. The explicitly set home is one process-wide slot, touched only under its mutex. The scoped
 * home saves that slot, points it at a new folder and resets the standard settings, then does the
 * reverse when it ends.
 */
#include "platform/foundation/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/UserDefaults.h"

namespace platform::foundation {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHomeEnv = "HARBEK_HOME";
constexpr const char* kDefaultHomeUnderUser = ".local/share/harbek-agent";

std::mutex& homeMutex() {
    static std::mutex m;
    return m;
}

// The explicitly set home; empty optional means "use the default".
std::optional<fs::path>& explicitHome() {
    static std::optional<fs::path> h;
    return h;
}

// An empty HOME counts as unset; the password database comes next and the temporary folder last.
fs::path userHome() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    // A user without an entry gives 0 with a null `out`, so both are checked. The folder's text
    // lies in `buf` and is copied into the returned path before `buf` goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
        return out->pw_dir;
    return fs::temp_directory_path();
}

fs::path defaultHome() {
    if (const char* h = std::getenv(kHomeEnv); h && *h) return h;
    return userHome() / kDefaultHomeUnderUser;
}

// Creation failures are not fatal here: the caller's own file operation reports them.
fs::path ensure(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::optional<fs::path> currentExplicitHome() {
    std::lock_guard lock(homeMutex());
    return explicitHome();
}

void restoreHome(const std::optional<fs::path>& h) {
    std::lock_guard lock(homeMutex());
    explicitHome() = h;
}

}  // namespace

void setHome(const fs::path& home) {
    std::lock_guard lock(homeMutex());
    // Made absolute so that a later change of working directory does not move the home.
    explicitHome() = fs::absolute(home);
}

fs::path home() {
    fs::path h;
    {
        // The lock covers only the choice of path; the folder is created after it is released.
        std::lock_guard lock(homeMutex());
        h = explicitHome() ? *explicitHome() : defaultHome();
    }
    return ensure(h);
}

fs::path documentsDir() {
    return ensure(home() / "Documents");
}
fs::path libraryDir() {
    return ensure(home() / "Library");
}
fs::path cachesDir() {
    return ensure(libraryDir() / "Caches");
}
fs::path preferencesDir() {
    return ensure(libraryDir() / "Preferences");
}
fs::path temporaryDir() {
    return ensure(home() / "tmp");
}

ScopedTemporaryHome::ScopedTemporaryHome() : previous_(currentExplicitHome()) {
    // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "harbek-home-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
    setHome(path_);
    UserDefaults::resetStandard();
}

ScopedTemporaryHome::~ScopedTemporaryHome() {
    restoreHome(previous_);
    UserDefaults::resetStandard();
    // A destructor must not throw, so a failed deletion is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Writes all of `data` to a new owner-only file at `path`, flushed to the disk when `durable`.
bool writeOwnerOnly(const fs::path& path, std::string_view data, bool durable) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::fchmod(fd, 0600) != 0) {  // a stale file of the same name keeps its own mode otherwise
        ::close(fd);
        return false;
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // One write may take only part: with 10 bytes left and 4 taken, `p` moves on by 4 and 6
        // remain.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    bool ok = !durable || ::fsync(fd) == 0;
    // close runs first so the descriptor is released even when fsync failed.
    return ::close(fd) == 0 && ok;
}

}  // namespace

bool writeOwnerOnlyFile(const fs::path& path, std::string_view data, Durability durability) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    static std::atomic<uint64_t> serial{0};
    // A sibling of the target keeps the rename within one file system; process id and serial keep
    // concurrent writers apart, as in "defaults.json.tmp-812-3".
    fs::path temp = path;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    if (!writeOwnerOnly(temp, data, durability == Durability::Synced)) {
        fs::remove(temp, ec);
        return false;
    }
    fs::rename(temp, path, ec);
    if (!ec) return true;
    // The rename's failure is the answer, whatever becomes of the temporary file.
    std::error_code left;
    fs::remove(temp, left);
    return false;
}

}  // namespace platform::foundation

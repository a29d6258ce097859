#include "im/store/TLInfoCenterKey.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace TLInfoCenterKey {
namespace {

constexpr const char* kKeySetting = "TALVANE_LOGININFO_KEY";
constexpr const char* kKeyFileName = "talvane.key";
constexpr size_t kKeySize = 32;

std::optional<TLBytes> readKey(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    TLBytes key(kKeySize);
    ssize_t got = ::read(fd, key.data(), key.size());
    struct stat st {};
    const bool ownerOnly = ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
    if (!ownerOnly) ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    if (got != static_cast<ssize_t>(kKeySize)) return std::nullopt;
    return key;
}

std::optional<TLBytes> makeKey(const std::filesystem::path& path) {
    TLBytes key(kKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    // Written under a temporary name and linked into place, so a reader never sees half a key
    // and two first runs agree on one key.
    const std::filesystem::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    S_IRUSR | S_IWUSR);
    if (fd < 0) return std::nullopt;
    const bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    ::unlink(tmp.c_str());
    return readKey(path);
}

}  // namespace

std::filesystem::path keyFile() {
    return platform::foundation::libraryDir() / kKeyFileName;
}

std::optional<TLBytes> key() {
    if (auto setting = platform::foundation::Bundle::main().objectForInfoDictionaryKey(kKeySetting);
        setting && setting->is_string() && !setting->get<std::string>().empty()) {
        const std::string text = setting->get<std::string>();
        TLBytes k(text.begin(), text.end());
        k.resize(kKeySize, 0);
        return k;
    }
    const auto path = keyFile();
    if (auto k = readKey(path)) return k;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        // A key file that cannot be read as a key is replaced: what it enciphered is lost, which
        // only asks the user to log in again.
        platform::foundation::logger("TLDBManager")->warn("replacing unusable key file");
        std::filesystem::remove(path, ec);
    }
    return makeKey(path);
}

}  // namespace TLInfoCenterKey

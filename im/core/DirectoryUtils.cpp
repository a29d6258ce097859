/*
 * Builds the folder paths for chat files, creating the chat folders on demand, and makes
 * identifiers and names fit for use as path components. The per-chatter calls all end in
 * chatFileDirForChatter, which extends _chatRootDir, which in turn asks the installed provider for
 * the user name. That provider is process-wide state guarded by a mutex. A returned path does not
 * prove that its folder exists, because creation errors are dropped.
 */
#include "im/core/DirectoryUtils.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "im/core/TLDateCategory.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Uuid.h"

namespace fs = std::filesystem;
namespace foundation = platform::foundation;

namespace {
constexpr const char* kChatBufferPath = "appdata/chatbuffer";
constexpr const char* kAppDataDir = "appdata";
constexpr const char* kChatDir = "chat";
constexpr const char* kMessagesDir = "messages";

// chatDirForChatter switches on a plain unsigned, so renumbering these changes which caller values
// get a folder.
enum BodyType : unsigned { kImage = 2, kVideo = 3, kVoice = 5, kFile = 6 };

// A function-local static is built on first use, so a provider can be installed even while other
// globals are still being initialised.
std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}
std::function<std::string()>& provider() {
    static std::function<std::string()> p;
    return p;
}
std::string currentUserName() {
    // The provider is copied under the lock and called after its release. Called inside, a
    // provider that itself used setUserNameProvider would lock the same mutex twice. The price is
    // that a call already under way may still use a provider that has just been replaced.
    std::function<std::string()> p;
    {
        std::lock_guard guard(providerMutex());
        p = provider();
    }
    return p ? p() : std::string();
}

}  // namespace

std::string DirectoryUtils::applicationHomeDirectory() {
    return foundation::home().string();
}
std::string DirectoryUtils::applicationDocumentsDirectory() {
    return foundation::documentsDir().string();
}
std::string DirectoryUtils::applicationLibraryDirectory() {
    return foundation::libraryDir().string();
}
std::string DirectoryUtils::applicationTemporaryDirectory() {
    return foundation::temporaryDir().string();
}
std::string DirectoryUtils::applicationLogDirectory() {
    return applicationLibraryDirectory();
}

std::string DirectoryUtils::chatBufferDir() {
    auto path = (fs::path(applicationLibraryDirectory()) / kChatBufferPath).string();
    _createDir(path);
    return path;
}

std::string DirectoryUtils::_chatRootDir() {
    // The user name becomes exactly one folder level: "../../.." turns into "..%2F..%2F..", and an
    // empty name, as when no provider is set, into "%00".
    auto path = (fs::path(applicationLibraryDirectory()) / kAppDataDir /
                 sanitizedPathComponent(currentUserName()) / kChatDir)
                    .string();
    _createDir(path);
    return path;
}

std::string DirectoryUtils::chatFileDirForChatter(const std::string& chatter) {
    auto path =
        (fs::path(_chatRootDir()) / sanitizedPathComponent(chatter) / kMessagesDir).string();
    _createDir(path);
    return path;
}
std::string DirectoryUtils::chatImageDirForChatter(const std::string& chatter) {
    return chatFileDirForChatter(chatter);
}
std::string DirectoryUtils::chatAudioDirForChatter(const std::string& chatter) {
    return chatFileDirForChatter(chatter);
}
std::string DirectoryUtils::chatVideoDirForChatter(const std::string& chatter) {
    return chatFileDirForChatter(chatter);
}

std::optional<std::string> DirectoryUtils::chatDirForChatter(const std::string& chatter,
                                                             unsigned type) {
    switch (type) {
        case kImage:
            return chatImageDirForChatter(chatter);
        case kVideo:
            return chatVideoDirForChatter(chatter);
        case kVoice:
            return chatAudioDirForChatter(chatter);
        case kFile:
            return chatFileDirForChatter(chatter);
        default:
            return std::nullopt;
    }
}

void DirectoryUtils::_createDir(const std::string& path) {
    std::error_code ec;
    // The error-code overloads keep filesystem failures from throwing. A missing path is neither a
    // directory nor existing, so it goes straight to create_directories, which also makes absent
    // parents.
    auto status = fs::status(path, ec);
    if (fs::is_directory(status)) return;
    if (fs::exists(status)) {
        // This removes a file or an empty folder, not a tree. If the obstacle stays, there is no
        // point in trying to create the folder.
        if (!fs::remove(path, ec) || ec) return;
    }
    fs::create_directories(path, ec);
}

std::string DirectoryUtils::generateUUID() {
    return foundation::makeUuid();
}

std::string DirectoryUtils::generateTrimmedUUID() {
    auto uuid = generateUUID();
    std::erase(uuid, '-');
    return uuid;
}

std::string DirectoryUtils::generateTimeBasedStringForString(const std::string& text) {
    return text + std::to_string(platform::dispatch::wallNowMilliseconds());
}

std::string DirectoryUtils::generateTimeBasedFileNameForUser(const std::string& user,
                                                             const std::string& fileName) {
    auto ext = fs::path(fileName).extension().string();
    // extension() includes its dot, which is dropped here because the return line adds one:
    // "voice.amr" gives ".amr", then "amr".
    if (!ext.empty()) ext.erase(0, 1);
    return user + std::to_string(platform::dispatch::wallNowMilliseconds()) + "." + ext;
}

int64_t DirectoryUtils::randomNumber() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       platform::dispatch::clock().wallNow().time_since_epoch())
                       .count();
    std::srand(static_cast<unsigned>(seconds));
    return std::rand();
}

std::function<std::string()> DirectoryUtils::setUserNameProvider(std::function<std::string()> p) {
    std::lock_guard guard(providerMutex());
    // After the swap `p` holds the old provider, which is handed back to the caller. An empty
    // function is accepted and leaves the user name empty.
    std::swap(provider(), p);
    return p;
}

bool DirectoryUtils::isSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it. "%" is allowed, so encoded names pass this check.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string DirectoryUtils::sanitizedPathComponent(const std::string& name) {
    auto encode = [](char c) {
        // Room for "%", two hex digits and the terminator. The unsigned cast stops a negative char
        // from widening into more digits.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        return std::string(buf);
    };
    // Dots are only special as the whole name.
    if (name.empty()) return "%00";
    // ".." becomes "%2E%2E", while a longer name such as "a.b" keeps its dots in the loop below.
    if (name == "." || name == "..") {
        std::string out;
        for (char c : name) out += encode(c);
        return out;
    }
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // "%" itself is encoded so that a literal "%2F" becomes "%252F" and cannot meet the
        // encoding of "/". Bytes above ASCII pass through, which leaves UTF-8 names readable.
        if (c == '%' || c == '/' || c == '\\' || c == '\0') {
            out += encode(c);
        } else {
            out += c;
        }
    }
    return out;
}

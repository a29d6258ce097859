/*
 * Brings bytes or an existing file into the chat buffer folder under a new name and keeps the
 * path, display name and length. Path changes go through the virtual setLocalPath, where derived
 * classes add their own refresh, except for the first path stored by setUpWithData. Reading the
 * path also re-roots and stores it, so pathMutex_ must be free whenever localPath() is called.
 * File system failures are taken as error codes and leave a new object with length 0.
 */
#include "im/store/TLChatFileInternal.h"
#include "platform/foundation/Ascii.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "im/core/DirectoryUtils.h"
#include "im/core/TLDateCategory.h"
#include "platform/media/Image.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibrarySegment = "/library/";
constexpr const char* kVoiceExtension = "amr";

// A folder, or a path that cannot be examined, counts as missing.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// Leading slashes are stripped because fs::path's "/" operator drops the left side when the right
// one is absolute: "/a" joined with "/b" would give "/b" instead of "/a/b".
std::string joinPath(const std::string& dir, std::string part) {
    while (!part.empty() && part.front() == '/') part.erase(part.begin());
    if (part.empty()) return dir;
    return (fs::path(dir) / part).string();
}

// Compares the parent folders with symbolic links resolved, so two spellings of one folder match.
// The weak form accepts a target that does not exist yet; if resolving fails, the paths are
// compared as written.
bool sameFolder(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    const fs::path ca = fs::weakly_canonical(a.parent_path(), ec1);
    const fs::path cb = fs::weakly_canonical(b.parent_path(), ec2);
    if (ec1 || ec2) return a.parent_path() == b.parent_path();
    return ca == cb;
}

}  // namespace

std::shared_ptr<TLChatFileInternal> TLChatFileInternal::initWithData(
    TLBytesView data, const std::string& displayName) {
    auto p = std::make_shared<TLChatFileInternal>();
    p->setUpWithData(data, displayName);
    return p;
}

std::shared_ptr<TLChatFileInternal> TLChatFileInternal::initWithFile(
    const std::string& path, const std::string& displayName) {
    auto p = std::make_shared<TLChatFileInternal>();
    p->setUpWithFile(path, displayName);
    return p;
}

void TLChatFileInternal::setUpWithData(TLBytesView data, const std::string& displayName) {
    displayName_ = displayName;
    const std::string target = generateName();
    // Written beside the target and renamed, so no reader ever sees half a file.
    const std::string partial = target + ".partial";
    std::error_code ec;
    if (platform::media::writeFile(partial, data)) {
        fs::rename(partial, target, ec);
        if (ec) fs::remove(partial, ec);
    } else {
        fs::remove(partial, ec);
    }
    {
        std::lock_guard lock(pathMutex_);
        // Stored even when the write or the rename failed; the object then names a missing file
        // and has length 0. The assignment bypasses setLocalPath, so no derived refresh runs here.
        localPath_ = target;
    }
    updateFile();
}

void TLChatFileInternal::setUpWithFile(const std::string& path, const std::string& displayName) {
    displayName_ = displayName;
    // Only the display name is set in this case; the path stays as it was, empty for a new object.
    if (!fileExists(path)) return;
    const fs::path source(path);
    fs::path target(generateName());
    // Appends to the name without a separator, and the extension brings its own dot: "photo.png"
    // becomes "<uuid>_<ms>.png".
    target += source.extension();
    std::error_code ec;
    // A source already in the buffer folder is renamed, so its old path stops existing; a source
    // elsewhere is copied and left in place.
    if (sameFolder(source, target)) {
        fs::rename(source, target, ec);
    } else {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    }
    if (!ec) setLocalPath(target.string());
}

// The new path is taken only after the rename worked, so a failure leaves the object on its old
// file. With "amr", "ab_5" becomes "ab_5.amr".
void TLChatFileInternal::moveToExtension(const std::string& ext) {
    const std::string current = storedLocalPath();
    if (current.empty()) return;
    const std::string renamed = fs::path(current).replace_extension(ext).string();
    if (renamed == current || !fileExists(current)) return;
    std::error_code ec;
    fs::rename(current, renamed, ec);
    if (!ec) setLocalPath(renamed);
}

std::string TLChatFileInternal::localPath() const {
    std::lock_guard lock(pathMutex_);
    if (localPath_.empty()) return {};
    localPath_ = adjustLocalPath(localPath_);
    return localPath_;
}

std::string TLChatFileInternal::storedLocalPath() const {
    std::lock_guard lock(pathMutex_);
    return localPath_;
}

// The lock ends before updateFile(), which locks the same non-recursive mutex through localPath().
// That call also stores the re-rooted path, so the path as given does not outlast this method.
void TLChatFileInternal::setLocalPath(const std::string& path) {
    {
        std::lock_guard lock(pathMutex_);
        localPath_ = path;
    }
    updateFile();
}

std::string TLChatFileInternal::adjustLocalPath(const std::string& path) {
    if (path.empty()) return {};
    const std::string lower = platform::foundation::asciiLower(path);
    const std::string segment = kLibrarySegment;
    // The offset found in the lowered copy is used on the original, so lowering must keep every
    // byte in place. For "/old/Library/Caches/a.amr" the match is at 4, the segment has 9
    // characters, and "Caches/a.amr" remains from 13.
    const auto pos = lower.rfind(segment);
    const std::string part = pos == std::string::npos ? path : path.substr(pos + segment.size());
    return joinPath(DirectoryUtils::applicationLibraryDirectory(), part);
}

bool TLChatFileInternal::updateFile() {
    // Tested at the re-rooted path: a path stored by an earlier installation names the file's
    // current place only after re-rooting.
    if (fileExists(localPath())) {
        fileLength_ = lengthOfFile(localPath());
        return true;
    }
    fileLength_ = 0;
    return false;
}

int64_t TLChatFileInternal::lengthOfFile(const std::string&) const {
    std::error_code ec;
    const auto size = fs::file_size(localPath(), ec);
    // On failure file_size returns the largest unsigned value, which the cast would turn into -1;
    // the error test gives 0 instead.
    return ec ? 0 : static_cast<int64_t>(size);
}

std::string TLChatFileInternal::generateName() {
    // Adding 0.5 before the cast rounds to the nearest millisecond: 1000.6 gives 1001.
    const auto ms = static_cast<long long>(tl_timeIntervalSince1970InMilliSecond() + 0.5);
    return joinPath(DirectoryUtils::chatBufferDir(),
                    DirectoryUtils::generateTrimmedUUID() + "_" + std::to_string(ms));
}

nlohmann::ordered_json TLChatFileInternal::descriptionObject() const {
    auto j = TLChatObjectInternal::descriptionObject();
    j["type"] = className();
    if (!displayName_.empty()) j["filename"] = displayName_;
    // Read without re-rooting, so writing the description does not change the stored path.
    const std::string stored = storedLocalPath();
    if (!stored.empty()) j["local"] = stored;
    j["file_length"] = fileLength_;
    return j;
}

std::shared_ptr<TLChatVoiceInternal> TLChatVoiceInternal::initWithData(
    TLBytesView data, const std::string& displayName) {
    auto p = std::make_shared<TLChatVoiceInternal>();
    p->setUpWithData(data, displayName);
    // The move ends in the virtual setLocalPath, so the voice refresh runs here. If the bytes were
    // not written, nothing moves and the path keeps no extension.
    p->moveToExtension(kVoiceExtension);
    return p;
}

std::shared_ptr<TLChatVoiceInternal> TLChatVoiceInternal::initWithFile(
    const std::string& path, const std::string& displayName) {
    auto p = std::make_shared<TLChatVoiceInternal>();
    // Unlike initWithData, this keeps the source's extension.
    p->setUpWithFile(path, displayName);
    return p;
}

void TLChatVoiceInternal::setLocalPath(const std::string& path) {
    // The base call comes first, because updateVoice() looks at the path it stores.
    TLChatFileInternal::setLocalPath(path);
    updateVoice();
}

bool TLChatVoiceInternal::updateVoice() const {
    return fileExists(localPath());
}

double TLChatVoiceInternal::durationOfVoice(TLBytesView) const {
    return static_cast<double>(duration_);
}

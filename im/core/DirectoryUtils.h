#pragma once
// Where the messaging client keeps its files, and the names and identifiers it makes for them.
//
// Chat attachments live under the Library folder: "appdata/chatbuffer" while a file is being
// prepared for sending, then "appdata/<user>/chat/<chatter>/messages". User and chatter names come
// from peers, so they pass through sanitizedPathComponent() before they become folder names.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class DirectoryUtils {
  public:
    DirectoryUtils() = delete;

    static std::string applicationHomeDirectory();
    static std::string applicationDocumentsDirectory();
    static std::string applicationLibraryDirectory();
    static std::string applicationTemporaryDirectory();
    static std::string applicationLogDirectory();

    static std::string chatBufferDir();
    // The logged-in account's chat root; the user name is asked anew on every call.
    static std::string _chatRootDir();
    static std::string chatFileDirForChatter(const std::string& chatter);
    static std::string chatImageDirForChatter(const std::string& chatter);
    static std::string chatAudioDirForChatter(const std::string& chatter);
    static std::string chatVideoDirForChatter(const std::string& chatter);
    // Image (2), video (3), voice (5) and file (6) bodies have a folder; other types none.
    static std::optional<std::string> chatDirForChatter(const std::string& chatter, unsigned type);

    // Makes sure a folder exists at `path`, replacing a regular file that stands in its way.
    // Failures are not reported; later writes fail in their own place.
    static void _createDir(const std::string& path);

    // A new UUID in its text form (8-4-4-4-12 hexadecimal digits); empty when none can be made.
    static std::string generateUUID();
    static std::string generateTrimmedUUID();
    static std::string generateTimeBasedStringForString(const std::string& text);
    static std::string generateTimeBasedFileNameForUser(const std::string& user,
                                                        const std::string& fileName);
    static int64_t randomNumber();

    // The source of the logged-in user name (the info center installs it at start-up). Answers
    // the one it replaces, for a caller that puts it back.
    static std::function<std::string()> setUserNameProvider(std::function<std::string()> provider);

    // Makes a name from a peer (a chatter, a file name taken from an address) safe as one path
    // component: "%", "/", "\" and NUL are percent-encoded, and "", "." and ".." are encoded
    // whole, so the result never leaves its folder. Ordinary names pass unchanged, and distinct
    // names stay distinct.
    static std::string sanitizedPathComponent(const std::string& name);
    // True when `name` can be used as one path component as it stands.
    static bool isSafePathComponent(const std::string& name);
};

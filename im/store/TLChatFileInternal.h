#pragma once
// File content of chat objects: adopts files into the chat buffer folder and gives their paths
// back re-rooted under the current Library folder.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "im/store/TLChatObjectInternal.h"

using TLBytesView = std::span<const uint8_t>;

class TLChatFileInternal : public TLChatObjectInternal {
  public:
    TLChatFileInternal() = default;

    // Writes the bytes to a new chat buffer file and keeps its path.
    static std::shared_ptr<TLChatFileInternal> initWithData(TLBytesView data,
                                                            const std::string& displayName);
    // Adopts a copy of the file at `path` (moved when it already lies in the chat buffer folder).
    // A missing source adopts nothing.
    static std::shared_ptr<TLChatFileInternal> initWithFile(const std::string& path,
                                                            const std::string& displayName);

    // The stored path re-rooted under the current Library folder; the re-rooted path is kept.
    std::string localPath() const;
    // Keeps the path as given, then reads the file's length.
    virtual void setLocalPath(const std::string& path);
    // The stored path as it is, not re-rooted.
    std::string storedLocalPath() const;

    const std::string& displayName() const { return displayName_; }
    void setDisplayName(const std::string& name) { displayName_ = name; }
    int64_t fileLength() const { return fileLength_; }
    void setFileLength(int64_t length) { fileLength_ = length; }

    // The part after the last "/Library/" (any letter case) joined to the current Library folder;
    // a path without that segment is joined whole. Empty stays empty.
    static std::string adjustLocalPath(const std::string& path);
    // Re-reads the length of the file at the (re-rooted) path; false and 0 when it is missing.
    bool updateFile();
    // The size of the file at localPath(); the argument is not used.
    int64_t lengthOfFile(const std::string& path) const;
    // A new name in the chat buffer folder: "<uuid without dashes>_<milliseconds>".
    static std::string generateName();

    nlohmann::ordered_json descriptionObject() const override;
    const char* className() const override { return "TLChatFileInternal"; }

  protected:
    void setUpWithData(TLBytesView data, const std::string& displayName);
    void setUpWithFile(const std::string& path, const std::string& displayName);
    // Moves the file to the same name with extension `ext` (no dot) and takes the new path when
    // the move succeeds.
    void moveToExtension(const std::string& ext);

  private:
    // Guards the path: every read re-roots and stores it, from whatever thread reads it.
    mutable std::mutex pathMutex_;
    mutable std::string localPath_;
    std::string displayName_;
    int64_t fileLength_ = 0;
};

class TLChatVoiceInternal : public TLChatFileInternal {
  public:
    // Writes the bytes and gives the file the extension "amr".
    static std::shared_ptr<TLChatVoiceInternal> initWithData(TLBytesView data,
                                                             const std::string& displayName);
    static std::shared_ptr<TLChatVoiceInternal> initWithFile(const std::string& path,
                                                             const std::string& displayName);

    void setLocalPath(const std::string& path) override;
    bool updateVoice() const;
    // The held duration; the data is not examined.
    double durationOfVoice(TLBytesView data) const;

    int64_t duration() const { return duration_; }
    void setDuration(int64_t seconds) { duration_ = seconds; }

    const char* className() const override { return "TLChatVoiceInternal"; }

  private:
    int64_t duration_ = 0;
};

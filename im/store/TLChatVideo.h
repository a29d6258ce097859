/*
 * Adds video data to the shared file facade: the factories have TLChatVideoInternal take in bytes
 * or a file, then wrap the result through the inherited constructors. Duration, size and thumbnail
 * flag are forwarded to the internal, so facades over the same internal share them.
 */
#pragma once
// A video as chat content.
#include "im/store/TLChatFileFacade.h"
#include "im/store/TLChatImageInternal.h"

class TLChatVideo : public TLChatFileFacade<TLChatVideoInternal> {
  public:
    using TLChatFileFacade::TLChatFileFacade;
    static std::shared_ptr<TLChatVideo> initWithData(TLBytesView data,
                                                     const std::string& displayName) {
        return std::make_shared<TLChatVideo>(TLChatVideoInternal::initWithData(data, displayName));
    }
    static std::shared_ptr<TLChatVideo> initWithFile(const std::string& path,
                                                     const std::string& displayName) {
        return std::make_shared<TLChatVideo>(TLChatVideoInternal::initWithFile(path, displayName));
    }

    int64_t duration() const { return internal_->duration(); }
    void setDuration(int64_t seconds) { internal_->setDuration(seconds); }
    TLSize size() const { return internal_->size(); }
    void setSize(const TLSize& size) { internal_->setSize(size); }
    bool shouldGenerateThumbnail() const { return internal_->shouldGenerateThumbnail(); }
    void setShouldGenerateThumbnail(bool v) { internal_->setShouldGenerateThumbnail(v); }

    // The facade's own field, not forwarded.
    const std::string& thumbnailPath() const { return thumbnailPath_; }
    void setThumbnailPath(const std::string& path) { thumbnailPath_ = path; }

  private:
    // Lives in this facade alone: another facade over the same internal starts with an empty path.
    std::string thumbnailPath_;
};

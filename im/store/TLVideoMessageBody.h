#pragma once
#include "im/store/TLMessageBodyFacade.h"

class TLVideoMessageBody : public TLFileMessageBodyFacade<TLVideoMessageBodyInternal> {
  public:
    using TLFileMessageBodyFacade::TLFileMessageBodyFacade;
    static std::shared_ptr<TLVideoMessageBody> create() {
        return std::make_shared<TLVideoMessageBody>();
    }
    // Prepares the cover picture from the video's first frame when the chat video asks for it.
    static std::shared_ptr<TLVideoMessageBody> initWithChatObject(
        std::shared_ptr<ITLChatObject> chat) {
        return std::make_shared<TLVideoMessageBody>(
            std::make_shared<TLVideoMessageBodyInternal>(chat));
    }

    int64_t duration() const { return internal_->duration(); }
    void setDuration(int64_t seconds) { internal_->setDuration(seconds); }
    TLSize size() const { return internal_->size(); }
    void setSize(const TLSize& s) { internal_->setSize(s); }
    std::string thumbnailLocalPath() const { return internal_->thumbnailLocalPath(); }
    void setThumbnailLocalPath(const std::string& p) { internal_->setThumbnailLocalPath(p); }
    std::string thumbnailRemotePath() const { return internal_->thumbnailRemotePath(); }
    void setThumbnailRemotePath(const std::string& p) { internal_->setThumbnailRemotePath(p); }
    std::string thumbnailSecretKey() const { return internal_->thumbnailSecretKey(); }
    void setThumbnailSecretKey(const std::string& k) { internal_->setThumbnailSecretKey(k); }
    TLAttachmentDownloadStatus thumbnailDownloadStatus() const {
        return internal_->thumbnailDownloadStatus();
    }
    void setThumbnailDownloadStatus(TLAttachmentDownloadStatus s) {
        internal_->setThumbnailDownloadStatus(s);
    }
};

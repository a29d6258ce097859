/*
 * Gives an image message body its typed interface. The factories wrap a chat object, or a picture
 * with its thumbnail, in a TLImageMessageBodyInternal, and the accessors forward to that object,
 * so this class adds no fields of its own. Properties of the picture and of the thumbnail are set
 * separately.
 */
#pragma once
#include "im/store/TLMessageBodyFacade.h"

class TLImageMessageBody : public TLFileMessageBodyFacade<TLImageMessageBodyInternal> {
  public:
    using TLFileMessageBodyFacade::TLFileMessageBodyFacade;
    static std::shared_ptr<TLImageMessageBody> create() {
        return std::make_shared<TLImageMessageBody>();
    }
    static std::shared_ptr<TLImageMessageBody> initWithChatObject(
        std::shared_ptr<ITLChatObject> chat) {
        return std::make_shared<TLImageMessageBody>(
            std::make_shared<TLImageMessageBodyInternal>(chat));
    }
    // `thumbnailImage` may be null (or the picture itself): a thumbnail is then generated.
    static std::shared_ptr<TLImageMessageBody> initWithImage(
        const std::shared_ptr<TLChatImage>& image,
        const std::shared_ptr<TLChatImage>& thumbnailImage) {
        // When a stored message is rebuilt, imageFrom sets paths, lengths and sizes on both
        // pictures before this call and calls setMessageBody on them afterwards, since the body
        // does not exist until here.
        return std::make_shared<TLImageMessageBody>(
            std::make_shared<TLImageMessageBodyInternal>(image, thumbnailImage));
    }

    std::shared_ptr<TLChatImage> image() const { return internal_->image(); }
    std::shared_ptr<TLChatImage> thumbnailImage() const { return internal_->thumbnailImage(); }
    // Returned by value: changing the copy has no effect until it is passed to setSize.
    TLSize size() const { return internal_->size(); }
    void setSize(const TLSize& s) { internal_->setSize(s); }
    std::string thumbnailDisplayName() const { return internal_->thumbnailDisplayName(); }
    void setThumbnailDisplayName(const std::string& n) { internal_->setThumbnailDisplayName(n); }
    std::string thumbnailLocalPath() const { return internal_->thumbnailLocalPath(); }
    void setThumbnailLocalPath(const std::string& p) { internal_->setThumbnailLocalPath(p); }
    TLSize thumbnailSize() const { return internal_->thumbnailSize(); }
    void setThumbnailSize(const TLSize& s) { internal_->setThumbnailSize(s); }
    int64_t thumbnailFileLength() const { return internal_->thumbnailFileLength(); }
    void setThumbnailFileLength(int64_t l) { internal_->setThumbnailFileLength(l); }
    // Stored as "thumbUrl", separate from the picture's own remote path.
    std::string thumbnailRemotePath() const { return internal_->thumbnailRemotePath(); }
    void setThumbnailRemotePath(const std::string& p) { internal_->setThumbnailRemotePath(p); }
    std::string thumbnailSecretKey() const { return internal_->thumbnailSecretKey(); }
    void setThumbnailSecretKey(const std::string& k) { internal_->setThumbnailSecretKey(k); }
    // Tracked apart from the picture's own status, so the two downloads can stand at different
    // stages.
    TLAttachmentDownloadStatus thumbnailDownloadStatus() const {
        return internal_->thumbnailDownloadStatus();
    }
    void setThumbnailDownloadStatus(TLAttachmentDownloadStatus s) {
        internal_->setThumbnailDownloadStatus(s);
    }
};

#pragma once
// Body internals of file-carrying kinds: file, voice, image and video. File fields live in the
// chat object; transfer fields (remote path, secret, download state) live here.
#include <optional>

#include "im/store/TLMessageBodyInternal.h"
#include "im/store/UIImageData.h"

class TLChatImage;

class TLFileMessageBodyInternal : public TLMessageBodyInternal {
  public:
    using TLMessageBodyInternal::TLMessageBodyInternal;
    TLMessageBodyType messageBodyType() const override { return TLMessageBodyTypeFile; }

    std::string displayName() const;
    void setDisplayName(const std::string& name);
    std::string localPath() const;
    void setLocalPath(const std::string& path);
    int64_t fileLength() const;
    void setFileLength(int64_t length);

    const std::string& remotePath() const { return remotePath_; }
    void setRemotePath(const std::string& p) { remotePath_ = p; }
    const std::string& secretKey() const { return secretKey_; }
    void setSecretKey(const std::string& k) { secretKey_ = k; }
    TLAttachmentDownloadStatus attachmentDownloadStatus() const {
        return attachmentDownloadStatus_;
    }
    void setAttachmentDownloadStatus(TLAttachmentDownloadStatus s) {
        attachmentDownloadStatus_ = s;
    }

    nlohmann::ordered_json descriptionObject() const override;

  protected:
    std::shared_ptr<ITLChatFile> chatFile() const;

  private:
    std::string remotePath_;
    std::string secretKey_;
    TLAttachmentDownloadStatus attachmentDownloadStatus_ = TLAttachmentDownloadStatusDownloading;
};

class TLVoiceMessageBodyInternal : public TLFileMessageBodyInternal {
  public:
    using TLFileMessageBodyInternal::TLFileMessageBodyInternal;
    TLMessageBodyType messageBodyType() const override { return TLMessageBodyTypeVoice; }
    // Whole seconds, of the chat voice or chat video.
    int64_t duration() const;
    void setDuration(int64_t seconds);
    nlohmann::ordered_json descriptionObject() const override;
};

class TLImageMessageBodyInternal : public TLFileMessageBodyInternal {
  public:
    TLImageMessageBodyInternal() = default;
    // A chat object that is no chat image gives a body without picture.
    explicit TLImageMessageBodyInternal(const std::shared_ptr<ITLChatObject>& chatObject);
    // Without a thumbnail, or with the picture itself as thumbnail, one is generated.
    TLImageMessageBodyInternal(const std::shared_ptr<TLChatImage>& image,
                               const std::shared_ptr<TLChatImage>& thumbnailImage);
    TLMessageBodyType messageBodyType() const override { return TLMessageBodyTypeImage; }

    std::shared_ptr<TLChatImage> image() const;
    const std::shared_ptr<TLChatImage>& thumbnailImage() const { return thumbnailImage_; }

    // A thumbnail that fits into 160 x 270, or nothing when the picture cannot be read.
    static std::shared_ptr<TLChatImage> generateThumbnailImage(
        const std::shared_ptr<TLChatImage>& image);
    static constexpr TLSize kThumbnailSize{160, 270};

    TLSize size() const;
    void setSize(const TLSize& size);
    std::string thumbnailDisplayName() const;
    void setThumbnailDisplayName(const std::string& name);
    std::string thumbnailLocalPath() const;
    void setThumbnailLocalPath(const std::string& path);
    TLSize thumbnailSize() const;
    void setThumbnailSize(const TLSize& size);
    int64_t thumbnailFileLength() const;
    void setThumbnailFileLength(int64_t length);

    const std::string& thumbnailRemotePath() const { return thumbnailRemotePath_; }
    void setThumbnailRemotePath(const std::string& p) { thumbnailRemotePath_ = p; }
    const std::string& thumbnailSecretKey() const { return thumbnailSecretKey_; }
    void setThumbnailSecretKey(const std::string& k) { thumbnailSecretKey_ = k; }
    TLAttachmentDownloadStatus thumbnailDownloadStatus() const { return thumbnailDownloadStatus_; }
    void setThumbnailDownloadStatus(TLAttachmentDownloadStatus s) { thumbnailDownloadStatus_ = s; }

    nlohmann::ordered_json descriptionObject() const override;

  private:
    std::shared_ptr<TLChatImage> thumbnailImage_;
    std::string thumbnailRemotePath_;
    std::string thumbnailSecretKey_;
    TLAttachmentDownloadStatus thumbnailDownloadStatus_ = TLAttachmentDownloadStatusDownloading;
};

class TLVideoMessageBodyInternal : public TLVoiceMessageBodyInternal {
  public:
    TLVideoMessageBodyInternal();
    // Makes the empty cover picture and, when the chat video asks for a thumbnail and its file
    // exists, grabs the first frame, shrinks it into 120 x 90, takes size and duration and saves
    // the cover as "thumbnail_<video name>.jpg" beside the video.
    explicit TLVideoMessageBodyInternal(const std::shared_ptr<ITLChatObject>& chatObject);
    TLMessageBodyType messageBodyType() const override { return TLMessageBodyTypeVideo; }

    static constexpr TLSize kThumbnailSize{120, 90};
    static std::optional<TLImage> generateThumbnailImageWithVideoFile(const std::string& path);
    static TLImage optimizeImage(const TLImage& image);
    // Seconds; 0 when the video cannot be opened.
    static double fetchDurationWithVideoFile(const std::string& path);
    // Writes the cover beside the video; nothing when it was not written.
    std::optional<std::string> saveImageToDisk(const TLImage& image) const;

    TLSize size() const;
    void setSize(const TLSize& size);
    std::string thumbnailLocalPath() const;
    void setThumbnailLocalPath(const std::string& path);

    const std::string& thumbnailRemotePath() const { return thumbnailRemotePath_; }
    void setThumbnailRemotePath(const std::string& p) { thumbnailRemotePath_ = p; }
    const std::string& thumbnailSecretKey() const { return thumbnailSecretKey_; }
    void setThumbnailSecretKey(const std::string& k) { thumbnailSecretKey_ = k; }
    TLAttachmentDownloadStatus thumbnailDownloadStatus() const { return thumbnailDownloadStatus_; }
    void setThumbnailDownloadStatus(TLAttachmentDownloadStatus s) { thumbnailDownloadStatus_ = s; }

    nlohmann::ordered_json descriptionObject() const override;

  private:
    std::shared_ptr<TLChatImage> coverImage_;
    std::string thumbnailRemotePath_;
    std::string thumbnailSecretKey_;
    TLAttachmentDownloadStatus thumbnailDownloadStatus_ = TLAttachmentDownloadStatusDownloading;
};

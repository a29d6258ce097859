#pragma once
// Picture content: a chat file whose size is read from the picture, with the re-save before
// upload.
#include "im/store/TLChatFileInternal.h"
#include "im/store/UIImageData.h"

class TLChatImageInternal : public TLChatFileInternal {
  public:
    // Writes the picture as a full-quality JPEG to a temporary file of its own and adopts it.
    static std::shared_ptr<TLChatImageInternal> initWithUIImage(const TLImage& image,
                                                                const std::string& displayName);
    // Decodes the bytes as a picture and continues as initWithUIImage; undecodable bytes give an
    // object without a file.
    static std::shared_ptr<TLChatImageInternal> initWithData(TLBytesView data,
                                                             const std::string& displayName);
    static std::shared_ptr<TLChatImageInternal> initWithFile(const std::string& path,
                                                             const std::string& displayName);

    void setLocalPath(const std::string& path) override;
    // Reads the picture's size from the file; 0 x 0 when it cannot be decoded. False when there
    // is no file.
    bool updateImage();

    const std::shared_ptr<IChatImageOptions>& imageOptions() const { return imageOptions_; }
    void setImageOptions(const std::shared_ptr<IChatImageOptions>& options);
    const TLSize& size() const { return size_; }
    void setSize(const TLSize& size) { size_ = size; }

    // Re-saves the picture over its own file before upload, at the options' quality (0 or no
    // options: the optimised save). Size and length are not read again. False when nothing was
    // written.
    bool saveOptimizedImageToDisk();

    nlohmann::ordered_json descriptionObject() const override;
    const char* className() const override { return "TLChatImageInternal"; }

  private:
    std::shared_ptr<IChatImageOptions> imageOptions_;
    TLSize size_;
};

class TLChatVideoInternal : public TLChatFileInternal {
  public:
    // Adopts the file and asks for a thumbnail.
    static std::shared_ptr<TLChatVideoInternal> initWithFile(const std::string& path,
                                                             const std::string& displayName);
    // Writes the bytes as an ".mp4" chat buffer file; asks for no thumbnail.
    static std::shared_ptr<TLChatVideoInternal> initWithData(TLBytesView data,
                                                             const std::string& displayName);

    void setLocalPath(const std::string& path) override;
    bool updateVideo() const;

    bool shouldGenerateThumbnail() const { return shouldGenerateThumbnail_; }
    void setShouldGenerateThumbnail(bool v) { shouldGenerateThumbnail_ = v; }
    int64_t duration() const { return duration_; }
    void setDuration(int64_t seconds) { duration_ = seconds; }
    const std::string& thumbnailPath() const { return thumbnailPath_; }
    void setThumbnailPath(const std::string& path) { thumbnailPath_ = path; }
    const TLSize& size() const { return size_; }
    void setSize(const TLSize& size) { size_ = size; }

    nlohmann::ordered_json descriptionObject() const override;
    const char* className() const override { return "TLChatVideoInternal"; }

  private:
    bool shouldGenerateThumbnail_ = false;
    int64_t duration_ = 0;
    std::string thumbnailPath_;
    TLSize size_;
};

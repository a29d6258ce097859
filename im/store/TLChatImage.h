/*
 * Offers the picture's factories and its size and upload options on top of the shared file
 * forwarding. The state sits in the internal object, which setInternal can exchange for another.
 */
#pragma once
// A picture as chat content.
#include "im/store/TLChatFileFacade.h"
#include "im/store/TLChatImageInternal.h"

class TLChatImage : public TLChatFileFacade<TLChatImageInternal> {
  public:
    using TLChatFileFacade::TLChatFileFacade;
    static std::shared_ptr<TLChatImage> initWithUIImage(const TLImage& image,
                                                        const std::string& displayName) {
        return std::make_shared<TLChatImage>(
            TLChatImageInternal::initWithUIImage(image, displayName));
    }
    // The bytes are decoded and saved again as a JPEG, so the stored file need not equal the
    // input; initWithFile takes the file over unchanged.
    static std::shared_ptr<TLChatImage> initWithData(TLBytesView data,
                                                     const std::string& displayName) {
        return std::make_shared<TLChatImage>(TLChatImageInternal::initWithData(data, displayName));
    }
    static std::shared_ptr<TLChatImage> initWithFile(const std::string& path,
                                                     const std::string& displayName) {
        return std::make_shared<TLChatImage>(TLChatImageInternal::initWithFile(path, displayName));
    }

    // Path, name, length, size, options and body link all switch to those of the new object;
    // nothing is carried over from the old one. It must not be null, since the forwards do not
    // test it.
    void setInternal(std::shared_ptr<TLChatImageInternal> internal) {
        internal_ = std::move(internal);
    }

    TLSize size() const { return internal_->size(); }
    // Changes the held numbers only, not the file; a later setLocalPath to an existing file
    // overwrites them.
    void setSize(const TLSize& size) { internal_->setSize(size); }
    std::shared_ptr<IChatImageOptions> imageOptions() const { return internal_->imageOptions(); }
    void setImageOptions(const std::shared_ptr<IChatImageOptions>& options) {
        internal_->setImageOptions(options);
    }
    // Re-saves the picture file before upload; false when nothing was written.
    bool saveOptimizedImageToDisk() { return internal_->saveOptimizedImageToDisk(); }
};

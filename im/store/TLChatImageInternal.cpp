/*
 * Adds picture and video handling to the adopted chat file. Pictures given in memory are first
 * saved as a temporary JPEG and then adopted like any other file; adoption ends in the virtual
 * setLocalPath, which for a picture decodes the file to learn its size. Videos are only checked
 * for presence: their size and duration come from the setters.
 */
#include "im/store/TLChatImageInternal.h"

#include <filesystem>
#include <system_error>

#include "im/core/DirectoryUtils.h"

namespace fs = std::filesystem;

namespace {

// The picture being adopted is written under this stem plus a unique part, so adoptions on
// different threads never share a file.
constexpr const char* kTempImageStem = "tempImage";
constexpr const char* kTempImageExtension = ".jpg";
constexpr const char* kVideoFromDataExtension = "mp4";

}  // namespace

std::shared_ptr<TLChatImageInternal> TLChatImageInternal::initWithUIImage(
    const TLImage& image, const std::string& displayName) {
    const std::string temp = (fs::path(DirectoryUtils::applicationTemporaryDirectory()) /
                              (std::string(kTempImageStem) + "-" +
                               DirectoryUtils::generateTrimmedUUID() + kTempImageExtension))
                                 .string();
    auto p = std::make_shared<TLChatImageInternal>();
    if (UIImageData::saveImageWithJPGNameOptimize(image, temp, false)) {
        p->setUpWithFile(temp, displayName);
    } else {
        // A failed save gives an object with a name but no path, and length 0.
        p->setDisplayName(displayName);
    }
    // The adopted copy lives in the chat buffer folder; the temporary file is ours to remove.
    std::error_code ec;
    // Runs after a failed save too, clearing any partly written file; the error code keeps a
    // missing file from throwing.
    fs::remove(temp, ec);
    return p;
}

std::shared_ptr<TLChatImageInternal> TLChatImageInternal::initWithData(
    TLBytesView data, const std::string& displayName) {
    if (auto image = TLImage::fromData(data)) return initWithUIImage(*image, displayName);
    auto p = std::make_shared<TLChatImageInternal>();
    p->setDisplayName(displayName);
    return p;
}

std::shared_ptr<TLChatImageInternal> TLChatImageInternal::initWithFile(
    const std::string& path, const std::string& displayName) {
    auto p = std::make_shared<TLChatImageInternal>();
    p->setUpWithFile(path, displayName);
    return p;
}

void TLChatImageInternal::setLocalPath(const std::string& path) {
    // The base must store the path first, since updateImage() reads it back through localPath().
    TLChatFileInternal::setLocalPath(path);
    updateImage();
}

bool TLChatImageInternal::updateImage() {
    const std::string path = localPath();
    std::error_code ec;
    // Without a file the size held so far stays. A file that does not decode resets the size, yet
    // the result is true.
    if (path.empty() || !fs::is_regular_file(path, ec)) return false;
    auto image = TLImage::fromFile(path);
    size_ = image ? image->size() : TLSize{};
    return true;
}

void TLChatImageInternal::setImageOptions(const std::shared_ptr<IChatImageOptions>& options) {
    // The options are shared, not copied, so a quality changed on that object later still applies
    // to the next save.
    if (options != imageOptions_) imageOptions_ = options;
}

bool TLChatImageInternal::saveOptimizedImageToDisk() {
    const double quality = imageOptions_ ? imageOptions_->compressionQuality() : 0.0;
    const std::string path = localPath();
    // The picture is fully loaded before the save writes to the same path.
    auto image = path.empty() ? std::nullopt : TLImage::fromFile(path);
    if (!image) return false;
    // A quality of 0.7 saves at 0.7; exactly 0 falls through to the optimised save.
    if (quality != 0.0) return UIImageData::saveImageWithJPGName(*image, path, quality).has_value();
    return UIImageData::saveImageWithJPGNameOptimize(*image, path, true).has_value();
}

nlohmann::ordered_json TLChatImageInternal::descriptionObject() const {
    auto j = TLChatFileInternal::descriptionObject();
    // The base already wrote this value, as className() is virtual; the assignment leaves it the
    // same.
    j["type"] = className();
    j["image_size_width"] = size_.width;
    j["image_size_height"] = size_.height;
    return j;
}

std::shared_ptr<TLChatVideoInternal> TLChatVideoInternal::initWithFile(
    const std::string& path, const std::string& displayName) {
    auto p = std::make_shared<TLChatVideoInternal>();
    p->setUpWithFile(path, displayName);
    p->updateVideo();
    // Set even when the source was missing and no path was adopted, so the flag does not prove
    // there is a file.
    p->shouldGenerateThumbnail_ = true;
    return p;
}

std::shared_ptr<TLChatVideoInternal> TLChatVideoInternal::initWithData(
    TLBytesView data, const std::string& displayName) {
    auto p = std::make_shared<TLChatVideoInternal>();
    p->setUpWithData(data, displayName);
    // The bytes are first written without an extension; the rename then goes through setLocalPath.
    // The thumbnail flag keeps its default, false.
    p->moveToExtension(kVideoFromDataExtension);
    return p;
}

void TLChatVideoInternal::setLocalPath(const std::string& path) {
    TLChatFileInternal::setLocalPath(path);
    updateVideo();
}

bool TLChatVideoInternal::updateVideo() const {
    const std::string path = localPath();
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// The thumbnail's path and flag are not written out.
nlohmann::ordered_json TLChatVideoInternal::descriptionObject() const {
    auto j = TLChatFileInternal::descriptionObject();
    j["type"] = className();
    j["video_size_width"] = size_.width;
    j["video_size_height"] = size_.height;
    j["duration"] = duration_;
    return j;
}

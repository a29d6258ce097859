/*
 * Reads and writes the attachment data of file, voice, image and video bodies by casting the held
 * chat object to the kind needed. When the cast fails, getters return an empty default and setters
 * do nothing. Image and video bodies also keep a small preview picture, made during construction
 * from the local file. The descriptionObject methods form a chain in which each kind first takes
 * its base's JSON and then appends its own keys.
 */
#include "im/store/TLFileMessageBodyInternal.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "im/store/TLChatImage.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "platform/media/VideoInfo.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kThumbnailNamePrefix = "thumbnail_";
constexpr const char* kCoverImageName = "coverImage";
constexpr const char* kCoverExtension = ".jpg";

// The caller names the keys, so the same helper serves "width"/"height" and the longer thumbnail
// keys. The ordered JSON type keeps w ahead of h.
nlohmann::ordered_json sizeObject(const TLSize& s, const char* w, const char* h) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j[w] = s.width;
    j[h] = s.height;
    return j;
}

}  // namespace

// --- file ---------------------------------------------------------------------------------------

std::shared_ptr<ITLChatFile> TLFileMessageBodyInternal::chatFile() const {
    // Gives null both for a missing chat object and for one that is no ITLChatFile, so callers
    // must test the result before use.
    return std::dynamic_pointer_cast<ITLChatFile>(chatObject());
}

std::string TLFileMessageBodyInternal::displayName() const {
    auto f = chatFile();
    return f ? f->displayName() : std::string();
}
void TLFileMessageBodyInternal::setDisplayName(const std::string& name) {
    if (auto f = chatFile()) f->setDisplayName(name);
}
std::string TLFileMessageBodyInternal::localPath() const {
    auto f = chatFile();
    return f ? f->localPath() : std::string();
}
void TLFileMessageBodyInternal::setLocalPath(const std::string& path) {
    if (auto f = chatFile()) f->setLocalPath(path);
}
int64_t TLFileMessageBodyInternal::fileLength() const {
    auto f = chatFile();
    // A length of 0 can therefore mean an empty file or no chat file at all.
    return f ? f->fileLength() : 0;
}
void TLFileMessageBodyInternal::setFileLength(int64_t length) {
    if (auto f = chatFile()) f->setFileLength(length);
}

// Empty strings leave their key out, while "file_length" is written even when it is 0. Keys appear
// in the order they are assigned here, so moving a line changes the output.
nlohmann::ordered_json TLFileMessageBodyInternal::descriptionObject() const {
    auto j = TLMessageBodyInternal::descriptionObject();
    if (auto v = displayName(); !v.empty()) j["filename"] = v;
    if (auto v = localPath(); !v.empty()) j["local"] = v;
    if (!remotePath_.empty()) j["url"] = remotePath_;
    if (!secretKey_.empty()) j["secret"] = secretKey_;
    j["file_length"] = fileLength();
    return j;
}

// --- voice --------------------------------------------------------------------------------------

int64_t TLVoiceMessageBodyInternal::duration() const {
    if (auto v = std::dynamic_pointer_cast<TLChatVoice>(chatObject())) return v->duration();
    // Needed because the video body inherits this method and holds a TLChatVideo, which the voice
    // cast above does not match.
    if (auto v = std::dynamic_pointer_cast<TLChatVideo>(chatObject())) return v->duration();
    return 0;
}

void TLVoiceMessageBodyInternal::setDuration(int64_t seconds) {
    if (auto v = std::dynamic_pointer_cast<TLChatVoice>(chatObject())) v->setDuration(seconds);
    if (auto v = std::dynamic_pointer_cast<TLChatVideo>(chatObject())) v->setDuration(seconds);
}

nlohmann::ordered_json TLVoiceMessageBodyInternal::descriptionObject() const {
    auto j = TLFileMessageBodyInternal::descriptionObject();
    j["length"] = duration();
    return j;
}

// --- image --------------------------------------------------------------------------------------

TLImageMessageBodyInternal::TLImageMessageBodyInternal(
    const std::shared_ptr<ITLChatObject>& chatObject)
    : TLImageMessageBodyInternal(std::dynamic_pointer_cast<TLChatImage>(chatObject), nullptr) {}

TLImageMessageBodyInternal::TLImageMessageBodyInternal(
    const std::shared_ptr<TLChatImage>& image, const std::shared_ptr<TLChatImage>& thumbnailImage)
    : TLFileMessageBodyInternal(image), thumbnailImage_(thumbnailImage) {
    // Comparing pointers catches a caller that passes the full picture as its own thumbnail; a
    // separate object with the same content is kept as given. With a null image the generator
    // returns null and the body has no thumbnail.
    if (!thumbnailImage_ || thumbnailImage_ == image)
        thumbnailImage_ = generateThumbnailImage(image);
    // Still null here when the picture had no path or could not be loaded.
    if (thumbnailImage_) thumbnailImage_->setMessageBody(messageBody());
}

std::shared_ptr<TLChatImage> TLImageMessageBodyInternal::image() const {
    return std::dynamic_pointer_cast<TLChatImage>(chatObject());
}

// Loads the picture from its local path, scales it by the factor computed for this class's 160 x
// 270 bounds and wraps the result in a new chat image. A picture named "cat.png" gets a thumbnail
// named "thumbnail_cat.png".
std::shared_ptr<TLChatImage> TLImageMessageBodyInternal::generateThumbnailImage(
    const std::shared_ptr<TLChatImage>& image) {
    if (!image) return nullptr;
    const std::string path = image->localPath();
    auto picture = path.empty() ? std::nullopt : TLImage::fromFile(path);
    if (!picture) return nullptr;
    const double factor = UIImageData::_calculateInSampleSize(kThumbnailSize, *picture);
    return TLChatImage::initWithUIImage(UIImageData::scaledImage(*picture, factor),
                                        kThumbnailNamePrefix + image->displayName());
}

TLSize TLImageMessageBodyInternal::size() const {
    auto i = image();
    return i ? i->size() : TLSize{};
}
void TLImageMessageBodyInternal::setSize(const TLSize& size) {
    if (auto i = image()) i->setSize(size);
}
std::string TLImageMessageBodyInternal::thumbnailDisplayName() const {
    // The thumbnail accessors from here on tolerate a missing thumbnail, which is a normal state
    // after failed generation.
    return thumbnailImage_ ? thumbnailImage_->displayName() : std::string();
}
void TLImageMessageBodyInternal::setThumbnailDisplayName(const std::string& name) {
    if (thumbnailImage_) thumbnailImage_->setDisplayName(name);
}
std::string TLImageMessageBodyInternal::thumbnailLocalPath() const {
    return thumbnailImage_ ? thumbnailImage_->localPath() : std::string();
}
void TLImageMessageBodyInternal::setThumbnailLocalPath(const std::string& path) {
    if (thumbnailImage_) thumbnailImage_->setLocalPath(path);
}
TLSize TLImageMessageBodyInternal::thumbnailSize() const {
    return thumbnailImage_ ? thumbnailImage_->size() : TLSize{};
}
void TLImageMessageBodyInternal::setThumbnailSize(const TLSize& size) {
    if (thumbnailImage_) thumbnailImage_->setSize(size);
}
int64_t TLImageMessageBodyInternal::thumbnailFileLength() const {
    return thumbnailImage_ ? thumbnailImage_->fileLength() : 0;
}
void TLImageMessageBodyInternal::setThumbnailFileLength(int64_t length) {
    if (thumbnailImage_) thumbnailImage_->setFileLength(length);
}

// Both sizes and the thumbnail length are written unconditionally, so a body without a picture
// still carries those keys with default values.
nlohmann::ordered_json TLImageMessageBodyInternal::descriptionObject() const {
    auto j = TLFileMessageBodyInternal::descriptionObject();
    if (auto v = thumbnailDisplayName(); !v.empty()) j["thumbnail_displayname"] = v;
    if (auto v = thumbnailLocalPath(); !v.empty()) j["thumbnail_local"] = v;
    if (!thumbnailRemotePath_.empty()) j["thumb"] = thumbnailRemotePath_;
    if (!thumbnailSecretKey_.empty()) j["thumb_secret"] = thumbnailSecretKey_;
    j["thumbnail_size"] =
        sizeObject(thumbnailSize(), "thumbnail_size_width", "thumbnail_size_height");
    j["thumbnail_file_length"] = thumbnailFileLength();
    j["size"] = sizeObject(size(), "width", "height");
    return j;
}

// --- video --------------------------------------------------------------------------------------

TLVideoMessageBodyInternal::TLVideoMessageBodyInternal()
    : coverImage_(TLChatImage::initWithFile("", kCoverImageName)) {}

// The base is constructed first, so chatObject() is already set when saveImageToDisk asks for it
// below. On each early return the video keeps its own size and duration, and the cover keeps its
// empty path.
TLVideoMessageBodyInternal::TLVideoMessageBodyInternal(
    const std::shared_ptr<ITLChatObject>& chatObject)
    : TLVoiceMessageBodyInternal(chatObject),
      coverImage_(TLChatImage::initWithFile("", kCoverImageName)) {
    auto video = std::dynamic_pointer_cast<TLChatVideo>(chatObject);
    if (!video || !video->shouldGenerateThumbnail()) return;
    const std::string path = video->localPath();
    // The error_code overload reports a file system failure as false instead of throwing out of
    // the constructor.
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return;

    std::optional<TLImage> cover;
    if (auto frame = generateThumbnailImageWithVideoFile(path)) {
        cover = optimizeImage(*frame);
        // The video takes the dimensions of the scaled cover, not those of the full frame.
        video->setSize(cover->size());
    }
    // Runs even when no frame was found. Fractions are cut, not rounded: 12.9 seconds become 12,
    // and an unreadable duration stores 0.
    video->setDuration(static_cast<int64_t>(std::trunc(fetchDurationWithVideoFile(path))));
    if (cover) {
        // The path is set only after a successful save, so the cover does not point to a file that
        // was never written.
        if (auto saved = saveImageToDisk(*cover)) setThumbnailLocalPath(*saved);
    }
}

std::optional<TLImage> TLVideoMessageBodyInternal::generateThumbnailImageWithVideoFile(
    const std::string& path) {
    return platform::media::VideoInfo::firstFrame(path);
}

// kThumbnailSize is this class's 120 x 90 here, not the larger bounds of the image body.
TLImage TLVideoMessageBodyInternal::optimizeImage(const TLImage& image) {
    return UIImageData::scaledImage(image,
                                    UIImageData::_calculateInSampleSize(kThumbnailSize, image));
}

double TLVideoMessageBodyInternal::fetchDurationWithVideoFile(const std::string& path) {
    return platform::media::VideoInfo::duration(path).value_or(0.0);
}

// Builds the target from the video's folder and its name without the extension: "/media/clip.mp4"
// gives "/media/thumbnail_clip.jpg". Without a chat video there is no folder to write to, so
// nothing is saved.
std::optional<std::string> TLVideoMessageBodyInternal::saveImageToDisk(const TLImage& image) const {
    auto video = std::dynamic_pointer_cast<TLChatVideo>(chatObject());
    if (!video) return std::nullopt;
    const fs::path videoPath(video->localPath());
    const fs::path target = videoPath.parent_path() /
                            (kThumbnailNamePrefix + videoPath.stem().string() + kCoverExtension);
    return UIImageData::saveImageWithJPGNameOptimize(image, target.string(), false);
}

TLSize TLVideoMessageBodyInternal::size() const {
    auto v = std::dynamic_pointer_cast<TLChatVideo>(chatObject());
    return v ? v->size() : TLSize{};
}
void TLVideoMessageBodyInternal::setSize(const TLSize& size) {
    if (auto v = std::dynamic_pointer_cast<TLChatVideo>(chatObject())) v->setSize(size);
}
std::string TLVideoMessageBodyInternal::thumbnailLocalPath() const {
    // No null test as in the image body, because both constructors create coverImage_ up front.
    return coverImage_->localPath();
}
void TLVideoMessageBodyInternal::setThumbnailLocalPath(const std::string& path) {
    coverImage_->setLocalPath(path);
}

// "length" comes from the voice level of the chain; only the size is added here.
nlohmann::ordered_json TLVideoMessageBodyInternal::descriptionObject() const {
    auto j = TLVoiceMessageBodyInternal::descriptionObject();
    j["size"] = sizeObject(size(), "width", "height");
    return j;
}

#include "im/store/UIImageData.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kImageCacheSubdir = "appdata/imageCache";
constexpr const char* kCreateDirFailed = "failed to get {}.";

std::optional<std::string> writeOrNothing(const std::optional<std::vector<uint8_t>>& data,
                                          const std::string& path) {
    // A picture that cannot be encoded, or a file that cannot be written, is a failed save.
    if (!data || data->empty()) return std::nullopt;
    if (!platform::media::writeFile(path, *data)) return std::nullopt;
    return path;
}

}  // namespace

double UIImageData::_calculateInSampleSize(const TLSize& largest, const TLSize& imageSize) {
    const float w = static_cast<float>(imageSize.width);
    const float h = static_cast<float>(imageSize.height);
    if (h > largest.height || w > largest.width) {
        const float byHeight = static_cast<float>(largest.height / static_cast<double>(h));
        const float byWidth = static_cast<float>(largest.width / static_cast<double>(w));
        return std::min(byHeight, byWidth);
    }
    return 1.0;
}

double UIImageData::_calculateInSampleSize(const TLSize& largest, const TLImage& image) {
    return _calculateInSampleSize(largest, image.size());
}

TLImage UIImageData::scaledImage(const TLImage& image, double factor) {
    if (factor == 1.0 || image.empty()) return image;
    const int w = std::max(1, static_cast<int>(std::lround(image.width() * factor)));
    const int h = std::max(1, static_cast<int>(std::lround(image.height() * factor)));
    return image.resizedToFill(w, h);
}

TLImage UIImageData::optimizeImageForJPEG(const TLImage& image) {
    return scaledImage(image, _calculateInSampleSize(kLargestPictureSize, image));
}

TLImage UIImageData::optimizeImageForPNG(const TLImage& image) {
    const TLImage scaled = optimizeImageForJPEG(image);
    auto png = scaled.pngData();
    if (!png) return scaled;
    auto back = TLImage::fromData(*png);
    return back ? *back : scaled;
}

std::optional<std::string> UIImageData::saveImageWithJPGName(const TLImage& image,
                                                             const std::string& path,
                                                             double compressionQuality) {
    if (compressionQuality < 1.0)
        return writeOrNothing(optimizeImageForJPEG(image).jpegData(compressionQuality), path);
    return writeOrNothing(image.jpegData(kFullQuality), path);
}

std::optional<std::string> UIImageData::saveImageWithPNGName(const TLImage& image,
                                                             const std::string& path,
                                                             double compressionQuality) {
    if (compressionQuality < 1.0) return writeOrNothing(optimizeImageForPNG(image).pngData(), path);
    return writeOrNothing(image.pngData(), path);
}

std::optional<std::string> UIImageData::saveImageWithJPGNameOptimize(const TLImage& image,
                                                                     const std::string& path,
                                                                     bool optimize) {
    return saveImageWithJPGName(image, path, optimize ? kOptimizedQuality : kFullQuality);
}

std::optional<std::string> UIImageData::saveImageWithPNGNameOptimize(const TLImage& image,
                                                                     const std::string& path,
                                                                     bool optimize) {
    return saveImageWithPNGName(image, path, optimize ? kOptimizedQuality : kFullQuality);
}

std::optional<std::string> UIImageData::saveImageToDisk(const TLImage& image,
                                                        const std::string& fileName) {
    const std::string path = (fs::path(cacheDirectory()) / fileName).string();
    return saveImageWithJPGNameOptimize(image, path, true);
}

std::string UIImageData::cacheDirectory() {
    // Looked up on every call so the folder follows the home the process runs under.
    const std::string dir = (platform::foundation::cachesDir() / kImageCacheSubdir).string();
    createDir(dir);
    return dir;
}

void UIImageData::createDir(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    if (fs::exists(fs::symlink_status(path, ec))) {
        if (!fs::remove(path, ec) || ec) {
            platform::foundation::logger("im")->error(kCreateDirFailed, path);
            return;
        }
    }
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path))
        platform::foundation::logger("im")->error(kCreateDirFailed, path);
}

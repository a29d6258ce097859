#pragma once
// How message pictures are scaled and saved: the scale rule for thumbnails and uploads, and the
// JPEG and PNG writers. Class operations without state.
#include <optional>
#include <string>

#include "platform/media/Image.h"

using TLImage = platform::media::Image;
using TLSize = platform::media::Size;

class UIImageData {
  public:
    UIImageData() = delete;

    static constexpr TLSize kLargestPictureSize{960, 720};
    static constexpr double kOptimizedQuality = 0.6;
    static constexpr double kFullQuality = 1.0;

    // The factor that fits `imageSize` into `largest`, worked in single precision; 1 when it
    // already fits (pictures are never enlarged).
    static double _calculateInSampleSize(const TLSize& largest, const TLSize& imageSize);
    static double _calculateInSampleSize(const TLSize& largest, const TLImage& image);
    // The picture resized by `factor`, keeping its aspect ratio, trimmed to fit.
    static TLImage scaledImage(const TLImage& image, double factor);

    // Fitted into 960 x 720.
    static TLImage optimizeImageForJPEG(const TLImage& image);
    // Fitted into 960 x 720, then passed through PNG data.
    static TLImage optimizeImageForPNG(const TLImage& image);

    // Below quality 1 the picture is fitted into 960 x 720 and written at that quality; at 1 or
    // above it is written unscaled at full quality. Answers the path, or nothing when no file was
    // written.
    static std::optional<std::string> saveImageWithJPGName(const TLImage& image,
                                                           const std::string& path,
                                                           double compressionQuality);
    static std::optional<std::string> saveImageWithPNGName(const TLImage& image,
                                                           const std::string& path,
                                                           double compressionQuality);
    // Quality 0.6 when optimising, else 1.0.
    static std::optional<std::string> saveImageWithJPGNameOptimize(const TLImage& image,
                                                                   const std::string& path,
                                                                   bool optimize);
    static std::optional<std::string> saveImageWithPNGNameOptimize(const TLImage& image,
                                                                   const std::string& path,
                                                                   bool optimize);

    // Saves optimised into the image cache folder under `fileName`.
    static std::optional<std::string> saveImageToDisk(const TLImage& image,
                                                      const std::string& fileName);
    // Caches folder + "appdata/imageCache", created when missing.
    static std::string cacheDirectory();
    // Makes sure a folder is at `path`, removing a file in the way.
    static void createDir(const std::string& path);
};

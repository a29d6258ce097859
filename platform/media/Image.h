#pragma once
// A decoded picture in memory: 8-bit RGB or RGBA pixels, with JPEG and PNG codecs and resizing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace platform::media {

// Width and height of a picture, in pixels.
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

class Image {
  public:
    enum class Filter { Bilinear, Box };

    Image() = default;
    // `pixels` holds width * height * channels bytes, rows top to bottom; channels is 3 or 4.
    Image(int width, int height, int channels, std::vector<uint8_t> pixels);

    // Pictures that declare more pixels than this are refused before their pixels are
    // allocated: a few bytes of header could otherwise ask for gigabytes.
    static constexpr int64_t kMaxPixels = int64_t{1} << 26;

    // Decodes JPEG or PNG data (told apart by their signatures). Nothing for anything else,
    // nor for pictures above kMaxPixels.
    static std::optional<Image> fromData(std::span<const uint8_t> data);
    static std::optional<Image> fromFile(const std::filesystem::path& path);

    bool empty() const { return width_ == 0 || height_ == 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }
    Size size() const { return {double(width_), double(height_)}; }
    const std::vector<uint8_t>& pixels() const { return pixels_; }

    // The picture stretched to exactly `width` x `height` (each at least 1).
    Image resized(int width, int height, Filter filter = Filter::Bilinear) const;
    // The picture scaled by `factor` on both axes, rounded to whole pixels.
    Image scaled(double factor) const;
    // Scales to cover `width` x `height` keeping the aspect ratio, then crops the overflow evenly.
    Image resizedToFill(int width, int height) const;
    // Rotated clockwise by a multiple of 90 degrees.
    Image rotated(int quarterTurns) const;

    // JPEG bytes at `quality` 0..1 (clamped); alpha is dropped. Nothing when encoding fails.
    std::optional<std::vector<uint8_t>> jpegData(double quality) const;
    std::optional<std::vector<uint8_t>> pngData() const;

  private:
    int width_ = 0;
    int height_ = 0;
    int channels_ = 3;
    std::vector<uint8_t> pixels_;
};

// Writes `data` to `path`, replacing a file there. Answers whether every byte was written.
bool writeFile(const std::filesystem::path& path, std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> readFile(const std::filesystem::path& path);

}  // namespace platform::media

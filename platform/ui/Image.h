#pragma once
// A picture for views: decoded pixels with the scale they were drawn for ("@2x" files are 2).
#include <QImage>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace platform::ui {

class Image {
  public:
    Image() = default;
    explicit Image(QImage image, double scale = 1.0);

    // A resource picture by name from the main bundle: "name" may carry an extension; otherwise
    // "name@2x.png", "name.png", "name@2x.jpg" and "name.jpg" are tried in that order. Empty when
    // none exists.
    static Image named(const std::string& name);
    static Image fromFile(const std::filesystem::path& path);
    static Image fromData(std::span<const uint8_t> data, double scale = 1.0);
    // A plain picture of one colour, for placeholders and tests.
    static Image filled(Size pointSize, uint32_t argb, double scale = 1.0);

    bool isNull() const { return image_.isNull(); }
    explicit operator bool() const { return !isNull(); }
    // Size in points (pixels divided by the scale).
    Size size() const;
    Size pixelSize() const { return {double(image_.width()), double(image_.height())}; }
    double scale() const { return scale_; }
    const QImage& qImage() const { return image_; }

    // The same picture drawn stretchable: the left `leftCap` and top `topCap` points (and as many
    // at the right and bottom, less one) keep their size; the one row and column between them
    // stretch. A cap of 0 stretches that direction whole.
    Image stretchableImage(double leftCap, double topCap) const;
    // The fixed borders in points when the picture is stretchable.
    const std::optional<EdgeInsets>& capInsets() const { return caps_; }

    // The part of the picture inside `pixelRect`, clipped to the picture.
    Image cropped(const Rect& pixelRect) const;
    std::optional<std::vector<uint8_t>> pngData() const;
    std::optional<std::vector<uint8_t>> jpegData(double quality) const;

    bool operator==(const Image& o) const {
        return image_ == o.image_ && scale_ == o.scale_ && caps_ == o.caps_;
    }

  private:
    static Image load(const std::string& name);

    QImage image_;
    double scale_ = 1.0;
    std::optional<EdgeInsets> caps_;
};

}  // namespace platform::ui

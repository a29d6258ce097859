#pragma once
// A small RGB raster: the drawing, scaling and JPEG/PNG coding the picture services need.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

class Raster {
  public:
    Raster() = default;
    Raster(int width, int height, Rgb fill = {});

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    Rgb pixel(int x, int y) const;
    void setPixel(int x, int y, Rgb c);

    // Shapes are clipped to the raster.
    void fillRect(int x, int y, int w, int h, Rgb c);
    void fillCircle(double cx, double cy, double radius, Rgb c);
    // A triangle given by its corners (used for roofs and the map pin's point).
    void fillTriangle(double x0, double y0, double x1, double y1, double x2, double y2, Rgb c);
    void verticalGradient(Rgb top, Rgb bottom);

    // Area-averaged scaling to exactly w x h.
    Raster scaled(int w, int h) const;
    // Scales to cover w x h keeping the aspect ratio, then crops the centre.
    Raster covering(int w, int h) const;
    // Scales to fit inside w x h keeping the aspect ratio (never enlarges).
    Raster fitting(int w, int h) const;

    std::string encodeJpeg(int quality = 85) const;
    std::string encodePng() const;
    // Decodes JPEG or PNG bytes; nullopt for anything else or a damaged file.
    static std::optional<Raster> decode(std::string_view bytes);

  private:
    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> rgb_;
};

}  // namespace devserver

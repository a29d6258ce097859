/*
 * Draws on an 8-bit RGB pixel grid, resamples it, and converts it to and from JPEG and PNG bytes.
 * The pixels lie in one vector, row after row, three bytes each without padding; drawing and
 * scaling reach them through pixel() and setPixel(), which check the bounds. covering() and
 * fitting() choose a size and leave the resampling to scaled(). Decoding picks a libjpeg or libpng
 * reader by the leading bytes, and both readers leave a library error by longjmp and answer
 * nullopt.
 */
#include "devserver/Raster.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/media/Image.h"

namespace devserver {

Raster::Raster(int width, int height, Rgb fill)
    : width_(std::max(0, width)), height_(std::max(0, height)) {
    rgb_.resize(static_cast<size_t>(width_) * height_ * 3);
    for (size_t i = 0; i < rgb_.size(); i += 3) {
        rgb_[i] = fill.r;
        rgb_[i + 1] = fill.g;
        rgb_[i + 2] = fill.b;
    }
}

Rgb Raster::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    size_t i = (static_cast<size_t>(y) * width_ + x) * 3;
    return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

void Raster::setPixel(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    size_t i = (static_cast<size_t>(y) * width_ + x) * 3;
    rgb_[i] = c.r;
    rgb_[i + 1] = c.g;
    rgb_[i + 2] = c.b;
}

void Raster::fillRect(int x, int y, int w, int h, Rgb c) {
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(width_, x + w), y1 = std::min(height_, y + h);
    for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx) setPixel(xx, yy, c);
}

void Raster::fillCircle(double cx, double cy, double radius, Rgb c) {
    int y0 = std::max(0, static_cast<int>(std::floor(cy - radius)));
    int y1 = std::min(height_ - 1, static_cast<int>(std::ceil(cy + radius)));
    int x0 = std::max(0, static_cast<int>(std::floor(cx - radius)));
    int x1 = std::min(width_ - 1, static_cast<int>(std::ceil(cx + radius)));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy <= radius * radius) setPixel(x, y, c);
        }
}

void Raster::fillTriangle(double x0, double y0, double x1, double y1, double x2, double y2, Rgb c) {
    // Twice the signed area of the triangle a, b, p: its sign tells on which side of the line from
    // a to b the point p lies.
    auto edge = [](double ax, double ay, double bx, double by, double px, double py) {
        return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    };
    int minX = std::max(0, static_cast<int>(std::floor(std::min({x0, x1, x2}))));
    int maxX = std::min(width_ - 1, static_cast<int>(std::ceil(std::max({x0, x1, x2}))));
    int minY = std::max(0, static_cast<int>(std::floor(std::min({y0, y1, y2}))));
    int maxY = std::min(height_ - 1, static_cast<int>(std::ceil(std::max({y0, y1, y2}))));
    double area = edge(x0, y0, x1, y1, x2, y2);
    if (area == 0) return;
    for (int y = minY; y <= maxY; ++y)
        for (int x = minX; x <= maxX; ++x) {
            double px = x + 0.5, py = y + 0.5;
            double w0 = edge(x1, y1, x2, y2, px, py), w1 = edge(x2, y2, x0, y0, px, py),
                   w2 = edge(x0, y0, x1, y1, px, py);
            // The sign of the area follows the order of the corners, so either order is accepted.
            // Points exactly on an edge count as inside.
            bool inside =
                area > 0 ? (w0 >= 0 && w1 >= 0 && w2 >= 0) : (w0 <= 0 && w1 <= 0 && w2 <= 0);
            if (inside) setPixel(x, y, c);
        }
}

void Raster::verticalGradient(Rgb top, Rgb bottom) {
    for (int y = 0; y < height_; ++y) {
        // A single row takes the top colour instead of dividing by zero. From 0 to 255 over three
        // rows a channel is 0, 127 and 255, as fractions are cut off.
        double t = height_ > 1 ? static_cast<double>(y) / (height_ - 1) : 0;
        Rgb c{static_cast<uint8_t>(top.r + (bottom.r - top.r) * t),
              static_cast<uint8_t>(top.g + (bottom.g - top.g) * t),
              static_cast<uint8_t>(top.b + (bottom.b - top.b) * t)};
        for (int x = 0; x < width_; ++x) setPixel(x, y, c);
    }
}

Raster Raster::scaled(int w, int h) const {
    Raster out(w, h);
    if (empty() || out.empty()) return out;
    double sx = static_cast<double>(width_) / w, sy = static_cast<double>(height_) / h;
    for (int y = 0; y < h; ++y) {
        // Each target row averages the source rows from ya up to yb, at least one. Shrinking 5
        // rows to 2 averages rows 0-1 and 2-4; enlarging 2 rows to 4 repeats them as 0, 0, 1, 1.
        int ya = static_cast<int>(y * sy), yb = std::max(ya + 1, static_cast<int>((y + 1) * sy));
        yb = std::min(yb, height_);
        for (int x = 0; x < w; ++x) {
            int xa = static_cast<int>(x * sx),
                xb = std::max(xa + 1, static_cast<int>((x + 1) * sx));
            xb = std::min(xb, width_);
            unsigned long r = 0, g = 0, b = 0, n = 0;
            for (int yy = ya; yy < yb; ++yy)
                for (int xx = xa; xx < xb; ++xx) {
                    Rgb p = pixel(xx, yy);
                    r += p.r;
                    g += p.g;
                    b += p.b;
                    ++n;
                }
            if (n == 0) n = 1;
            out.setPixel(x, y,
                         {static_cast<uint8_t>(r / n), static_cast<uint8_t>(g / n),
                          static_cast<uint8_t>(b / n)});
        }
    }
    return out;
}

Raster Raster::covering(int w, int h) const {
    if (empty() || w <= 0 || h <= 0) return Raster(w, h);
    // The larger ratio fills both sides. For 400 x 300 into 100 x 100 it is 1/3, so the picture
    // becomes 133 x 100 and the crop starts at column 16.
    double scale = std::max(static_cast<double>(w) / width_, static_cast<double>(h) / height_);
    // Rounding must not leave a side short of the target, or the crop would copy black from beyond
    // the edge.
    int sw = std::max(w, static_cast<int>(std::lround(width_ * scale)));
    int sh = std::max(h, static_cast<int>(std::lround(height_ * scale)));
    Raster big = scaled(sw, sh);
    Raster out(w, h);
    int ox = (sw - w) / 2, oy = (sh - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.setPixel(x, y, big.pixel(x + ox, y + oy));
    return out;
}

Raster Raster::fitting(int w, int h) const {
    if (empty()) return *this;
    // The smallest ratio keeps both sides within the box: 400 x 300 into 100 x 100 gives 100 x 75.
    double scale =
        std::min({1.0, static_cast<double>(w) / width_, static_cast<double>(h) / height_});
    // A very thin picture keeps at least one pixel: 1000 x 2 into 100 x 100 would round to a
    // height of 0.
    int sw = std::max(1, static_cast<int>(std::lround(width_ * scale)));
    int sh = std::max(1, static_cast<int>(std::lround(height_ * scale)));
    return scale >= 1.0 ? *this : scaled(sw, sh);
}

namespace {

// mgr has to stay the first member: libjpeg hands back a pointer to it, and jpegErrorExit() casts
// that to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg expects error_exit not to return, and its default ends the process. This one jumps back
// to the setjmp in decodeJpeg().
void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    longjmp(err->jump, 1);
}

std::string bytesOf(const std::optional<std::vector<uint8_t>>& data) {
    return data ? std::string(data->begin(), data->end()) : std::string();
}

struct PngReader {
    std::string_view bytes;
    size_t pos = 0;
};

void pngRead(png_structp png, png_bytep data, png_size_t len) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    // png_error() does not return, so the copy below runs only when all `len` bytes are there.
    if (r->pos + len > r->bytes.size()) png_error(png, "truncated");
    std::memcpy(data, r->bytes.data() + r->pos, len);
    r->pos += len;
}

std::optional<Raster> decodeJpeg(std::string_view bytes) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    // Objects with destructors are made before setjmp so that a longjmp never skips one.
    std::optional<Raster> result;
    std::vector<unsigned char> row;
    // Gives 0 on the first pass and nonzero when jpegErrorExit() jumps here. cinfo starts zeroed,
    // so destroying it also works if creating it failed.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Set after the header is read, which fills in the defaults, and before decompression starts.
    // The row buffer and the loop below count on three bytes a pixel.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width > 8192 || cinfo.output_height > 8192) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    result.emplace(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
    row.resize(cinfo.output_width * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        unsigned char* rp = row.data();
        int y = static_cast<int>(cinfo.output_scanline);
        jpeg_read_scanlines(&cinfo, &rp, 1);
        for (unsigned x = 0; x < cinfo.output_width; ++x)
            result->setPixel(static_cast<int>(x), y, {row[x * 3], row[x * 3 + 1], row[x * 3 + 2]});
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return result;
}

std::optional<Raster> decodePng(std::string_view bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    PngReader reader{bytes, 0};
    // Made before setjmp so that a longjmp never skips a destructor.
    std::vector<unsigned char> all;
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &reader, pngRead);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (w > 8192 || h > 8192) png_error(png, "too large");
    // Together these bring palette, grey, 16-bit and transparent files to three 8-bit samples a
    // pixel; alpha is dropped, not blended. png_read_update_info() has to follow them, so that the
    // row size reported is that of the converted layout.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The rows below are laid out w * 3 bytes apart, so a longer row would write past its place.
    if (png_get_rowbytes(png, info) != w * 3) png_error(png, "unexpected layout");
    // Interlaced files need the whole image in memory before rows are final.
    all.resize(static_cast<size_t>(w) * h * 3);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = all.data() + static_cast<size_t>(y) * w * 3;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    // Made after the last libpng call, so no jump can pass over its destructor. The rows outlive
    // the destroyed reader because their bytes are in `all`.
    Raster out(static_cast<int>(w), static_cast<int>(h));
    for (png_uint_32 y = 0; y < h; ++y)
        for (png_uint_32 x = 0; x < w; ++x) {
            const unsigned char* p = rows[y] + x * 3;
            out.setPixel(static_cast<int>(x), static_cast<int>(y), {p[0], p[1], p[2]});
        }
    return out;
}

}  // namespace

// Encoding is the media library's; the raster's rows are already its 8-bit RGB layout.
std::string Raster::encodeJpeg(int quality) const {
    return bytesOf(platform::media::Image(width_, height_, 3, rgb_).jpegData(quality / 100.0));
}

std::string Raster::encodePng() const {
    return bytesOf(platform::media::Image(width_, height_, 3, rgb_).pngData());
}

// Decoding stays here rather than in the media library: uploads past 8192 pixels a side are
// refused before their pixels are allocated, and PNG samples are taken as stored, without gamma.
std::optional<Raster> Raster::decode(std::string_view bytes) {
    if (bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xD8)
        return decodeJpeg(bytes);
    if (bytes.size() > 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0)
        return decodePng(bytes);
    return std::nullopt;
}

}  // namespace devserver

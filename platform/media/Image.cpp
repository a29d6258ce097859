/*
 * Decodes, transforms and encodes images held as tightly packed 8-bit RGB or RGBA rows. Decoding
 * picks libjpeg or libpng by the leading bytes and refuses images above the pixel limit before
 * allocating their pixels. The transforms leave the source unchanged and build a new image, whose
 * constructor checks that the buffer matches the dimensions. Failures come back as an empty
 * optional, an empty image or false.
 */
#include "platform/media/Image.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform::media {

namespace {

// libjpeg reports fatal errors through error_exit; we jump back to the calling codec function.
// Those functions keep no objects with destructors in their own frames, so the jump is safe.
struct JpegError {
    // Must stay the first member: jpegErrorExit casts the pointer to it back to the whole
    // JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Drops libjpeg's warnings and trace messages, so a damaged file that can still be decoded counts
// as a success.
void jpegSilence(j_common_ptr, int) {}

bool decodeJpeg(const uint8_t* data, size_t size, std::vector<uint8_t>& out, int& width,
                int& height) {
    jpeg_decompress_struct info;
    JpegError err;
    // Installed before the decompressor is created, because creation can itself report an error.
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegSilence;
    // setjmp returns 0 at first; a fatal error in a later libjpeg call comes back here with 1, and
    // the decompressor is released.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        int64_t{info.image_width} * info.image_height > Image::kMaxPixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Greyscale and YCbCr sources are converted to RGB. One that libjpeg cannot convert, such as
    // CMYK, ends in the error exit.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output dimensions are final only after jpeg_start_decompress, so the buffer is sized
    // from here on.
    width = static_cast<int>(info.output_width);
    height = static_cast<int>(info.output_height);
    out.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.data() + static_cast<size_t>(info.output_scanline) * width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// `rgb` holds 3-byte pixels. On success `*outData`/`*outSize` hold a malloc'ed buffer.
bool encodeJpeg(const uint8_t* rgb, int width, int height, int quality, unsigned char** outData,
                unsigned long* outSize) {
    jpeg_compress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegSilence;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    // libjpeg allocates the output itself because the caller passes a null buffer; the caller then
    // frees it.
    jpeg_mem_dest(&info, outData, outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, but compression only reads the rows.
        JSAMPROW row =
            const_cast<uint8_t*>(rgb) + static_cast<size_t>(info.next_scanline) * width * 3;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

bool isJpeg(std::span<const uint8_t> d) {
    return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}

bool isPng(std::span<const uint8_t> d) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return d.size() >= 8 && std::memcmp(d.data(), sig, 8) == 0;
}

std::optional<Image> decodePng(std::span<const uint8_t> data) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
    // Widened first because the product can exceed 32 bits: 100,000 by 100,000 is 10,000,000,000
    // pixels.
    if (int64_t{image.width} * image.height > Image::kMaxPixels) {
        png_image_free(&image);
        return std::nullopt;
    }
    const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // libpng converts palette, grey and 16-bit sources to this format. It has to be set before
    // PNG_IMAGE_SIZE, which derives the byte count from it: 10 by 10 RGBA needs 400.
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return Image(static_cast<int>(image.width), static_cast<int>(image.height), alpha ? 4 : 3,
                 std::move(pixels));
}

}  // namespace

Image::Image(int width, int height, int channels, std::vector<uint8_t> pixels)
    : width_(width), height_(height), channels_(channels), pixels_(std::move(pixels)) {
    // A mismatch gives a 0 by 0 image instead of an error. A 2 by 2 RGB image needs exactly 12
    // bytes; 11 or 13 make it empty.
    if (width_ <= 0 || height_ <= 0 || (channels_ != 3 && channels_ != 4) ||
        pixels_.size() != static_cast<size_t>(width_) * height_ * channels_) {
        width_ = height_ = 0;
        channels_ = 3;
        pixels_.clear();
    }
}

std::optional<Image> Image::fromData(std::span<const uint8_t> data) {
    if (isJpeg(data)) {
        std::vector<uint8_t> pixels;
        int w = 0, h = 0;
        if (!decodeJpeg(data.data(), data.size(), pixels, w, h) || w <= 0 || h <= 0)
            return std::nullopt;
        return Image(w, h, 3, std::move(pixels));
    }
    if (isPng(data)) return decodePng(data);
    return std::nullopt;
}

std::optional<Image> Image::fromFile(const std::filesystem::path& path) {
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return fromData(*bytes);
}

Image Image::resized(int width, int height, Filter filter) const {
    // Targets below 1 are raised to 1, so the scale divisions cannot divide by zero.
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (empty()) return {};
    if (width == width_ && height == height_) return *this;
    const int ch = channels_;
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * ch);
    // Source pixels per target pixel: 100 wide to 25 wide gives 4.
    const double sx = double(width_) / width;
    const double sy = double(height_) / height;
    auto src = [&](int x, int y, int c) {
        return double(pixels_[(static_cast<size_t>(y) * width_ + x) * ch + c]);
    };
    // A box filter only helps when shrinking; enlarging falls back to bilinear.
    const bool box = filter == Filter::Box && sx >= 1.0 && sy >= 1.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < ch; ++c) {
                double v = 0;
                if (box) {
                    // Averages the block of source pixels under the target pixel. From 5 wide to 2
                    // the scale is 2.5, so target 0 takes columns 0 and 1, and target 1 takes
                    // columns 2 to 4. The outer max keeps at least one column in the block, so the
                    // area below is not zero.
                    const int x0 = int(x * sx),
                              x1 = std::max(x0 + 1, std::min(width_, int((x + 1) * sx)));
                    const int y0 = int(y * sy),
                              y1 = std::max(y0 + 1, std::min(height_, int((y + 1) * sy)));
                    double sum = 0;
                    for (int yy = y0; yy < y1; ++yy)
                        for (int xx = x0; xx < x1; ++xx) sum += src(xx, yy, c);
                    v = sum / ((x1 - x0) * (y1 - y0));
                } else {
                    // Maps pixel centres onto each other. From 2 wide to 4, target 1 lands at 1.5
                    // * 0.5 - 0.5 = 0.25, which mixes 75% of column 0 with 25% of column 1. Target
                    // 0 would land at -0.25 and is clamped to 0.
                    const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(width_ - 1));
                    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(height_ - 1));
                    const int x0 = int(fx), y0 = int(fy);
                    // In the last row or column the neighbour is the pixel itself, which avoids
                    // reading past the edge.
                    const int x1 = std::min(x0 + 1, width_ - 1), y1 = std::min(y0 + 1, height_ - 1);
                    const double ax = fx - x0, ay = fy - y0;
                    const double top = src(x0, y0, c) * (1 - ax) + src(x1, y0, c) * ax;
                    const double bottom = src(x0, y1, c) * (1 - ax) + src(x1, y1, c) * ax;
                    v = top * (1 - ay) + bottom * ay;
                }
                out[(static_cast<size_t>(y) * width + x) * ch + c] =
                    static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    return Image(width, height, ch, std::move(out));
}

Image Image::scaled(double factor) const {
    // Rounds each side on its own, so 101 wide at 0.5 becomes 51; a side that rounds to 0 is
    // raised to 1 by resized.
    return resized(static_cast<int>(std::lround(width_ * factor)),
                   static_cast<int>(std::lround(height_ * factor)), Filter::Box);
}

Image Image::resizedToFill(int width, int height) const {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (empty()) return {};
    // The larger ratio makes both sides reach the target, and the excess is cropped evenly. For
    // 400 by 300 into 100 by 100 it is 0.333: the image becomes 133 by 100, and 16 columns go on
    // the left and 17 on the right.
    const double cover = std::max(double(width) / width_, double(height) / height_);
    // Rounding must not leave a side shorter than the target, or the crop would reach outside the
    // resized image.
    const int sw = std::max(width, static_cast<int>(std::lround(width_ * cover)));
    const int sh = std::max(height, static_cast<int>(std::lround(height_ * cover)));
    Image big = resized(sw, sh, Filter::Box);
    if (sw == width && sh == height) return big;
    const int ox = (sw - width) / 2, oy = (sh - height) / 2;
    const int ch = channels_;
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * ch);
    for (int y = 0; y < height; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * width * ch],
                    &big.pixels_[(static_cast<size_t>(y + oy) * sw + ox) * ch],
                    static_cast<size_t>(width) * ch);
    return Image(width, height, ch, std::move(out));
}

Image Image::rotated(int quarterTurns) const {
    // Brings negative counts into 0 to 3, as % keeps the sign in C++: -1 becomes 3.
    const int turns = ((quarterTurns % 4) + 4) % 4;
    if (turns == 0 || empty()) return *this;
    const int ch = channels_;
    const int w = (turns % 2) ? height_ : width_;
    const int h = (turns % 2) ? width_ : height_;
    std::vector<uint8_t> out(pixels_.size());
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            int nx = x, ny = y;
            // Clockwise: in a 3 by 2 image the top-left pixel moves to (1, 0), the top-right
            // corner of the 2 by 3 result.
            if (turns == 1) nx = height_ - 1 - y, ny = x;
            if (turns == 2) nx = width_ - 1 - x, ny = height_ - 1 - y;
            if (turns == 3) nx = y, ny = width_ - 1 - x;
            std::memcpy(&out[(static_cast<size_t>(ny) * w + nx) * ch],
                        &pixels_[(static_cast<size_t>(y) * width_ + x) * ch], ch);
        }
    }
    return Image(w, h, ch, std::move(out));
}

std::optional<std::vector<uint8_t>> Image::jpegData(double quality) const {
    if (empty()) return std::nullopt;
    // Maps 0 to 1 onto libjpeg's percentage, so 0.85 becomes 85. Values outside the range are
    // clamped, and a result of 0 is raised to 1 for the encoder.
    const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
    std::vector<uint8_t> rgb;
    const uint8_t* src = pixels_.data();
    // JPEG has no alpha channel. The fourth byte is dropped without blending, so a transparent
    // pixel appears in its stored colour.
    if (channels_ == 4) {
        rgb.resize(static_cast<size_t>(width_) * height_ * 3);
        for (size_t i = 0, n = static_cast<size_t>(width_) * height_; i < n; ++i)
            std::memcpy(&rgb[i * 3], &pixels_[i * 4], 3);
        src = rgb.data();
    }
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    const bool ok = encodeJpeg(src, width_, height_, std::max(q, 1), &mem, &memSize);
    std::optional<std::vector<uint8_t>> result;
    if (ok && mem && memSize > 0) result.emplace(mem, mem + memSize);
    // The buffer comes from malloc inside libjpeg, and result already holds a copy. Freeing null
    // is harmless when nothing was allocated.
    std::free(mem);
    return result;
}

std::optional<std::vector<uint8_t>> Image::pngData() const {
    if (empty()) return std::nullopt;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width_);
    image.height = static_cast<png_uint_32>(height_);
    image.format = channels_ == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // This pass only measures the encoded size; the next one writes into a buffer of that size. A
    // row stride of 0 tells libpng that the rows are tightly packed.
    if (!png_image_write_get_memory_size(image, size, 0, pixels_.data(), 0, nullptr))
        return std::nullopt;
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels_.data(), 0, nullptr))
        return std::nullopt;
    out.resize(size);
    return out;
}

bool writeFile(const std::filesystem::path& path, std::span<const uint8_t> data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffered bytes, so the check after it also catches a write that fails
    // late, as on a full disk.
    f.close();
    return static_cast<bool>(f);
}

std::optional<std::vector<uint8_t>> readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    // The extra parentheses keep this from being parsed as a function declaration. An empty file
    // gives an empty vector, not nullopt.
    std::vector<uint8_t> out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return out;
}

}  // namespace platform::media

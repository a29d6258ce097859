/*
 * Loads pictures by name, file or bytes, and makes, crops and encodes them. An image pairs its
 * pixels with a scale, the number of pixels per point, which for files is read from the name's
 * ending. named() answers from a cache and falls back to load(), which finds the file in the
 * bundle and hands it to fromFile(). Failure gives a null image, or no bytes when encoding.
 */
#include "platform/ui/Image.h"

#include <QBuffer>
#include <QImageReader>
#include <mutex>
#include <unordered_map>
#include <QByteArray>
#include <algorithm>
#include <cmath>

#include "platform/foundation/Bundle.h"

namespace platform::ui {

// A scale of zero or less becomes 1, because size() divides by it.
Image::Image(QImage image, double scale)
    : image_(std::move(image)), scale_(scale > 0 ? scale : 1) {}

// "icon@2x" gives 2, "icon@3x" gives 3 and plain "icon" gives 1; the file extension must be gone
// already.
static double scaleFromName(const std::string& stem) {
    return stem.size() > 3 && stem.ends_with("@2x") ? 2.0 : stem.ends_with("@3x") ? 3.0 : 1.0;
}

namespace {

// Pictures by name, decoded once: screens ask for the same few pictures again and again.
struct NamedCache {
    std::mutex mutex;
    std::filesystem::path root;
    std::unordered_map<std::string, Image> images;
};

NamedCache& namedCache() {
    static NamedCache cache;
    return cache;
}

}  // namespace

Image Image::named(const std::string& name) {
    if (name.empty()) return {};
    auto& cache = namedCache();
    const auto root = foundation::Bundle::main().resourceRoot();
    {
        std::lock_guard lock(cache.mutex);
        // The same name can mean another file under another resource root, so a change of root
        // empties the cache.
        if (cache.root != root) {
            cache.images.clear();
            cache.root = root;
        }
        if (auto it = cache.images.find(name); it != cache.images.end()) return it->second;
    }
    // Decoding runs without the lock, so other threads can still fetch cached pictures. Two
    // threads may decode the same name at once; emplace keeps the first.
    Image image = load(name);
    std::lock_guard lock(cache.mutex);
    // The root is compared again because it may have changed during decoding. Null images aren't
    // stored, so a missing picture is looked for again next time.
    if (cache.root == root && !image.isNull()) cache.images.emplace(name, image);
    return image;
}

Image Image::load(const std::string& name) {
    auto& bundle = foundation::Bundle::main();
    std::filesystem::path p(name);
    // A name with an extension is looked up as written, without trying an @2x variant first.
    if (p.has_extension()) {
        auto found = bundle.resourcePath(name, "");
        if (!found) return {};
        Image img = fromFile(*found);
        img.scale_ = scaleFromName(p.stem().string());
        return img;
    }
    // The order is @2x png, plain png, @2x jpg, plain jpg; a file that is found but can't be
    // decoded passes the turn to the next.
    for (const char* ext : {"png", "jpg"}) {
        if (auto found = bundle.resourcePath(name + "@2x", ext)) {
            Image img = fromFile(*found);
            if (!img.isNull()) {
                img.scale_ = 2.0;
                return img;
            }
        }
        if (auto found = bundle.resourcePath(name, ext)) {
            Image img = fromFile(*found);
            if (!img.isNull()) return img;
        }
    }
    return {};
}

Image Image::fromFile(const std::filesystem::path& path) {
    QImage q;
    const QString file = QString::fromStdString(path.string());
    // The extension names the format, so only its reader loads: asked to guess, Qt loads every
    // image plugin to ask each whether it can read the file. A file whose extension lies is
    // read by guessing.
    std::string format = path.extension().string();
    // extension() keeps the dot, while the reader wants the bare format: ".png" becomes "png".
    if (!format.empty()) format.erase(0, 1);
    QImageReader reader(file, QByteArray::fromStdString(format));
    reader.setAutoDetectImageFormat(false);
    if (format.empty() || !reader.read(&q)) {
        if (!q.load(file)) return {};
    }
    return Image(std::move(q), scaleFromName(path.stem().string()));
}

Image Image::fromData(std::span<const uint8_t> data, double scale) {
    QImage q;
    if (data.empty() ||
        !q.loadFromData(reinterpret_cast<const uchar*>(data.data()), int(data.size()))) {
        return {};
    }
    return Image(std::move(q), scale);
}

Image Image::filled(Size pointSize, uint32_t argb, double scale) {
    // Rounded to whole pixels and at least one each way: 10.4 points at scale 2 is 20.8, so 21
    // pixels, and size() then reports 10.5.
    QImage q(std::max(1, int(std::lround(pointSize.width * scale))),
             std::max(1, int(std::lround(pointSize.height * scale))), QImage::Format_ARGB32);
    q.fill(QColor::fromRgba(argb));
    return Image(std::move(q), scale);
}

Size Image::size() const {
    return {image_.width() / scale_, image_.height() / scale_};
}

// The rect counts pixels, not points: cropping 20 by 20 at scale 2 gives an image of 10 by 10
// points.
Image Image::cropped(const Rect& r) const {
    QRect want(int(std::floor(r.x())), int(std::floor(r.y())), int(std::ceil(r.width())),
               int(std::ceil(r.height())));
    // QImage::copy() would fill the area beyond the picture with blank pixels, so only the overlap
    // is copied.
    QRect clipped = want.intersected(image_.rect());
    if (clipped.isEmpty()) return {};
    return Image(image_.copy(clipped), scale_);
}

static std::optional<std::vector<uint8_t>> encode(const QImage& img, const char* fmt, int q) {
    if (img.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    if (!img.save(&buf, fmt, q)) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> Image::pngData() const {
    // Quality -1 asks Qt for its default setting.
    return encode(image_, "PNG", -1);
}

std::optional<std::vector<uint8_t>> Image::jpegData(double quality) const {
    // Quality runs from 0 to 1 and is clamped, then turned into Qt's 0 to 100: 0.85 becomes 85,
    // and 1.5 becomes 100.
    return encode(image_, "JPEG", int(std::lround(std::clamp(quality, 0.0, 1.0) * 100)));
}

}  // namespace platform::ui

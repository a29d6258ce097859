/*
 * Draws the demo server's pictures in code: portraits, street scenes with buildings, and map
 * images with markers. For portraits and streets, a hash of the path seeds a small generator, and
 * each later choice of colour, size or position takes the next number from it. The order of those
 * draws is therefore part of the result: one added in the middle changes everything after it. Maps
 * use no generator; their content follows from world pixel coordinates, which marker placement
 * shares. In all of them later shapes cover earlier ones, so the drawing order matters.
 */
#include "devserver/Pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace devserver {
namespace {

// Reading the bytes as unsigned char matters: with a signed char, bytes above 127 would be
// sign-extended and change the upper bits of h as well.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// A small deterministic generator, so a picture never changes between requests or runs.
struct Dice {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Drops the low 33 bits and keeps 31. In a generator of this kind, which wraps at a power
        // of two, the low bits repeat after short cycles.
        return static_cast<uint32_t>(state >> 33);
    }
    // Both ends are included: range(0, 3) takes the remainder by 4 and gives 0 to 3. hi must not
    // be below lo.
    int range(int lo, int hi) {
        return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1));
    }
};

Rgb shade(Rgb c, int delta) {
    // The sum is an int, so it can leave 0 to 255 before the clamp brings it back; without the
    // clamp, 20 - 30 would wrap round to a bright 246.
    auto f = [delta](uint8_t v) { return static_cast<uint8_t>(std::clamp(v + delta, 0, 255)); };
    return {f(c.r), f(c.g), f(c.b)};
}

Raster headPicture(Dice& d) {
    const int w = 240, h = 320;
    static const Rgb backs[] = {{180, 210, 235}, {235, 215, 180}, {200, 230, 200}, {225, 200, 230}};
    static const Rgb suits[] = {{40, 60, 110}, {60, 60, 60}, {110, 40, 40}, {30, 90, 80}};
    Raster r(w, h, backs[d.range(0, 3)]);
    Rgb suit = suits[d.range(0, 3)];
    r.fillCircle(w / 2.0, h + 40.0, 130, suit);
    r.fillTriangle(w / 2.0 - 28, h - 120.0, w / 2.0 + 28, h - 120.0, w / 2.0, h - 40.0,
                   {245, 245, 245});
    // Values in a braced list are evaluated from left to right, so red, green and blue take their
    // draws in a fixed order.
    Rgb skin{static_cast<uint8_t>(d.range(225, 245)), static_cast<uint8_t>(d.range(190, 210)),
             static_cast<uint8_t>(d.range(160, 180))};
    r.fillRect(w / 2 - 22, 170, 44, 50, skin);
    r.fillCircle(w / 2.0, 130, 62, skin);
    Rgb hair{static_cast<uint8_t>(d.range(20, 60)), static_cast<uint8_t>(d.range(15, 40)), 20};
    // The hair is a full circle whose top is at y = 45. The next skin circle starts at y = 84 and
    // covers its lower part, leaving a cap of hair above the face.
    r.fillCircle(w / 2.0, 105, 60, hair);
    r.fillCircle(w / 2.0, 140, 56, skin);
    r.fillCircle(w / 2.0 - 20, 135, 6, {40, 30, 30});
    r.fillCircle(w / 2.0 + 20, 135, 6, {40, 30, 30});
    r.fillRect(w / 2 - 14, 165, 28, 4, {180, 90, 90});
    return r;
}

}  // namespace

// The same path and style give the same picture. "head" gives a 240x320 portrait, any other style
// a 960x640 street, where "ysl" means more and taller buildings without roofs.
Raster housePicture(const std::string& path, const std::string& style) {
    Dice d{fnv1a(path) | 1};
    if (style == "head") return headPicture(d);
    const int w = 960, h = 640;
    Raster r(w, h);
    Rgb skyTop{static_cast<uint8_t>(d.range(60, 110)), static_cast<uint8_t>(d.range(130, 170)),
               static_cast<uint8_t>(d.range(200, 240))};
    r.verticalGradient(skyTop, {225, 238, 248});
    if (d.range(0, 1)) r.fillCircle(d.range(80, 880), d.range(60, 140), 40, {255, 236, 160});
    for (int i = 0; i < 4; ++i) {
        int cx = d.range(0, w), cy = d.range(60, 220);
        // Four circles of radius 26 set 28 apart overlap into one cloud, and every second one sits
        // 8 pixels lower.
        for (int k = 0; k < 4; ++k)
            r.fillCircle(cx + k * 28, cy + (k % 2) * 8, 26, {250, 250, 252});
    }
    const int ground = h - 110;
    r.fillRect(0, ground, w, h - ground, {118, 170, 92});
    r.fillRect(0, ground + 50, w, 30, {150, 150, 150});
    static const Rgb walls[] = {{236, 226, 208}, {214, 196, 176}, {200, 210, 220},
                                {228, 206, 190}, {190, 190, 200}, {240, 236, 226}};
    bool towers = style == "ysl";
    int buildings = towers ? d.range(3, 5) : d.range(2, 4);
    // Each building gets an equal share of the width and takes 50 to 80 percent of it. With four
    // buildings a slot is 240 wide; one 160 wide starts 40 pixels in, so neighbours do not touch.
    int slot = w / buildings;
    for (int b = 0; b < buildings; ++b) {
        int bw = d.range(slot * 5 / 10, slot * 8 / 10);
        int bh = towers ? d.range(300, 470) : d.range(180, 360);
        int bx = b * slot + (slot - bw) / 2;
        int by = ground - bh;
        Rgb wall = walls[d.range(0, 5)];
        r.fillRect(bx, by, bw, bh, wall);
        r.fillRect(bx + bw - 10, by, 10, bh, shade(wall, -30));
        if (!towers && d.range(0, 1))
            r.fillTriangle(bx - 12, by, bx + bw + 12, by, bx + bw / 2.0, by - 50, {170, 80, 60});
        Rgb glass = towers ? Rgb{120, 170, 210} : Rgb{150, 190, 220};
        // The limits keep windows whole: a row is drawn only if its 26 pixels end more than 10
        // above the ground, a column only if its 22 end more than 14 before the wall's edge.
        for (int y = by + 18; y + 26 < ground - 10; y += 42)
            for (int x = bx + 14; x + 22 < bx + bw - 14; x += 36)
                r.fillRect(x, y, 22, 26, d.range(0, 9) == 0 ? Rgb{250, 230, 150} : glass);
    }
    for (int t = 0; t < 6; ++t) {
        int tx = d.range(20, w - 20);
        r.fillRect(tx - 4, ground + 10, 8, 40, {110, 80, 50});
        r.fillCircle(tx, ground + 4, 22, {70, 140, 70});
    }
    return r;
}

namespace {
constexpr double kPi = 3.14159265358979323846;

// Web Mercator projection: the world is a square of 256 * 2^zoom pixels with y growing southwards.
// At zoom 1 the side is 512, and latitude 0, longitude 0 falls on (256, 256).
std::pair<double, double> worldPixel(MapPoint p, int zoom) {
    double scale = 256.0 * std::pow(2.0, zoom);
    // The formula runs to infinity at the poles, so latitudes beyond 85 degrees are treated as 85.
    double lat = std::clamp(p.lat, -85.0, 85.0) * kPi / 180.0;
    double x = (p.lng + 180.0) / 360.0 * scale;
    double y = (1.0 - std::log(std::tan(lat) + 1.0 / std::cos(lat)) / kPi) / 2.0 * scale;
    return {x, y};
}
}  // namespace

// Position of p inside an image centred on center; the centre itself lands on (width / 2, height /
// 2). Points outside the view give coordinates outside the image.
std::pair<double, double> mapPixel(MapPoint center, int width, int height, int zoom, MapPoint p) {
    auto [cx, cy] = worldPixel(center, zoom);
    auto [px, py] = worldPixel(p, zoom);
    return {px - cx + width / 2.0, py - cy + height / 2.0};
}

Raster staticMap(MapPoint center, int width, int height, int zoom,
                 const std::vector<MapPoint>& markers) {
    Raster r(width, height, {242, 239, 233});
    auto [cx, cy] = worldPixel(center, zoom);
    double left = cx - width / 2.0, top = cy - height / 2.0;
    const int block = 64;
    // Blocks, parks and water are fixed in world coordinates, so the map moves with its centre.
    long bx0 = static_cast<long>(std::floor(left / block)),
         by0 = static_cast<long>(std::floor(top / block));
    for (long by = by0; by * block < top + height; ++by)
        for (long bx = bx0; bx * block < left + width; ++bx) {
            uint64_t hsh =
                static_cast<uint64_t>(bx * 73856093L) ^ static_cast<uint64_t>(by * 19349663L);
            int x = static_cast<int>(bx * block - left), y = static_cast<int>(by * block - top);
            // The colour depends on the block's indices alone, so a block keeps it wherever the
            // view moves at the same zoom.
            Rgb fill = hsh % 11 == 0   ? Rgb{200, 225, 190}
                       : hsh % 17 == 0 ? Rgb{170, 205, 235}
                                       : Rgb{232, 228, 220};
            r.fillRect(x + 5, y + 5, block - 10, block - 10, fill);
        }
    // Runs one block further than the fill, because a road is centred on its line and half of it
    // can reach into the image from just outside.
    for (long bx = bx0; bx * block < left + width + block; ++bx) {
        int x = static_cast<int>(bx * block - left);
        bool major = bx % 4 == 0;
        r.fillRect(x - (major ? 4 : 2), 0, major ? 8 : 4, height,
                   major ? Rgb{250, 215, 120} : Rgb{255, 255, 255});
    }
    for (long by = by0; by * block < top + height + block; ++by) {
        int y = static_cast<int>(by * block - top);
        bool major = by % 4 == 0;
        r.fillRect(0, y - (major ? 4 : 2), width, major ? 8 : 4,
                   major ? Rgb{250, 215, 120} : Rgb{255, 255, 255});
    }
    for (const auto& m : markers) {
        auto [mx, my] = mapPixel(center, width, height, zoom, m);
        // The triangle's lower tip is the exact point and the head sits above it. Markers come
        // last so that roads do not cover them.
        r.fillTriangle(mx - 8, my - 20, mx + 8, my - 20, mx, my, kMarkerRed);
        r.fillCircle(mx, my - 24, 11, kMarkerRed);
        r.fillCircle(mx, my - 24, 4, {255, 255, 255});
    }
    return r;
}

}  // namespace devserver

// The image server, the update information and download page, the static map and the geocoder.
#include <cmath>
#include <cstring>
#include <sstream>

#include "devserver/Context.h"
#include "devserver/HttpUtil.h"
#include "devserver/Pictures.h"

namespace devserver {
namespace {

// A path ending in this asks for the reduced variant of the picture named by the rest:
// "/a.jpg.480x320" is "/a.jpg" covering 480 by 320.
const char* kReducedSuffix = ".480x320";
const int kReducedWidth = 480;
const int kReducedHeight = 320;
// Bounds each side of a static map, so one request draws at most 1280 * 1280 = 1,638,400 pixels.
const int kMaxMapSide = 1280;

// Looks up the style a picture is drawn in; nullopt means that no row has this path, which
// picture() answers with 404.
std::optional<std::string> pictureStyle(Context& ctx, const std::string& path) {
    return ctx.store->locked([&](SQLite::Database& db) -> std::optional<std::string> {
        SQLite::Statement q(db, "SELECT style FROM images WHERE path=?");
        q.bind(1, path);
        if (!q.executeStep()) return std::nullopt;
        return q.getColumn(0).getString();
    });
}

void picture(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    // The strict comparison leaves at least one character for the base path. Another ending, such
    // as ".100x100", is not stripped and is looked up as part of the path.
    bool reduced = path.size() > std::strlen(kReducedSuffix) &&
                   path.compare(path.size() - std::strlen(kReducedSuffix), std::string::npos,
                                kReducedSuffix) == 0;
    std::string base = reduced ? path.substr(0, path.size() - std::strlen(kReducedSuffix)) : path;
    // The row is looked up under the base path, since both variants share it, while the cache
    // below uses the full path, so each variant has its own entry.
    auto style = pictureStyle(ctx, base);
    if (!style) return sendJson(res, 404, {{"error", "no such picture"}});
    std::string bytes;
    {
        // The lock covers just the lookup and the copy. Drawing happens without it, so a slow
        // picture does not hold up requests for cached ones; two requests may draw the same path
        // at once, and the later one overwrites the entry.
        std::lock_guard<std::mutex> lock(ctx.pictureMutex);
        auto it = ctx.pictureCache.find(path);
        if (it != ctx.pictureCache.end()) bytes = it->second;
    }
    // Empty bytes stand for a cache miss.
    if (bytes.empty()) {
        Raster full = housePicture(base, *style);
        bytes = reduced ? full.covering(kReducedWidth, kReducedHeight).encodeJpeg(80)
                        : full.encodeJpeg(85);
        std::lock_guard<std::mutex> lock(ctx.pictureMutex);
        ctx.pictureCache[path] = bytes;
    }
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(bytes, "image/jpeg");
}

// "lng,lat" as the map service takes its points.
std::optional<MapPoint> lngLat(const std::string& text) {
    // Splits at the first comma; a second one stays in the latitude text and makes parseDouble
    // refuse it. Longitude comes first here, whereas geocode takes latitude first.
    auto comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto lng = parseDouble(text.substr(0, comma));
    auto lat = parseDouble(text.substr(comma + 1));
    if (!lng || !lat || std::fabs(*lat) > 90 || std::fabs(*lng) > 180) return std::nullopt;
    return MapPoint{*lng, *lat};
}

void staticImage(const httplib::Request& req, httplib::Response& res) {
    auto bad = [&](const std::string& what) {
        sendJson(res, 400, {{"error", "invalid parameter: " + what}});
    };
    // Absence is checked for all four before any value is parsed, so a request lacking "zoom" is
    // told so even when its width is also wrong.
    for (const char* p : {"center", "width", "height", "zoom"})
        if (!req.has_param(p)) return bad(p);
    auto center = lngLat(req.get_param_value("center"));
    if (!center) return bad("center");
    auto width = parseInt(req.get_param_value("width"));
    auto height = parseInt(req.get_param_value("height"));
    auto zoom = parseInt(req.get_param_value("zoom"));
    // The range checks must come before the casts to int below, as parseInt yields 64-bit values.
    if (!width || *width < 1 || *width > kMaxMapSide) return bad("width");
    if (!height || *height < 1 || *height > kMaxMapSide) return bad("height");
    if (!zoom || *zoom < 1 || *zoom > 20) return bad("zoom");
    std::vector<MapPoint> markers;
    if (req.has_param("markers")) {
        std::stringstream list(req.get_param_value("markers"));
        std::string one;
        // An empty value gives no markers, but an empty entry between two bars is refused like any
        // other bad point, and one bad marker fails the whole request.
        while (std::getline(list, one, '|')) {
            auto m = lngLat(one);
            if (!m) return bad("markers");
            markers.push_back(*m);
        }
    }
    Raster map = staticMap(*center, static_cast<int>(*width), static_cast<int>(*height),
                           static_cast<int>(*zoom), markers);
    res.set_content(map.encodePng(), "image/png");
}

// Great-circle distance by the haversine formula, on a sphere of radius 6371 km. One degree of
// latitude comes to 6371 * pi / 180, about 111.2 km.
double distanceKm(double lat1, double lng1, double lat2, double lng2) {
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    double dLat = (lat2 - lat1) * kRad, dLng = (lng2 - lng1) * kRad;
    double a =
        std::sin(dLat / 2) * std::sin(dLat / 2) +
        std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLng / 2) * std::sin(dLng / 2);
    return 6371.0 * 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

void geocode(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    // Errors keep the shape of a normal answer, with `results` an empty array, so a client can
    // read `status` in every case.
    auto invalid = [&] {
        sendJson(res, 400, {{"results", Json::array()}, {"status", "INVALID_REQUEST"}});
    };
    if (!req.has_param("latlng")) return invalid();
    std::string text = req.get_param_value("latlng");
    auto comma = text.find(',');
    if (comma == std::string::npos) return invalid();
    auto lat = parseDouble(text.substr(0, comma));
    auto lng = parseDouble(text.substr(comma + 1));
    if (!lat || !lng || std::fabs(*lat) > 90 || std::fabs(*lng) > 180) return invalid();

    // at() throws when the seed lacks the key, so "city", "communities" and "districts" must be
    // there; value() lets single fields be absent and reads them as empty.
    const Json& city = ctx.seed.at("city");
    std::string prefix = city.value("province", "") + city.value("name", "");
    std::string address;
    // The nearest housing estate when one is close, else the nearest district of the city.
    double best = 1.5;
    for (const auto& c : ctx.seed.at("communities")) {
        double d = distanceKm(*lat, *lng, c.value("lat", 0.0), c.value("lng", 0.0));
        // `best` starts as the limit in km and shrinks with each hit. With estates at 1.2, 0.4 and
        // 0.9 km, the first two are taken in turn and the second stays; on a tie the earlier entry
        // wins.
        if (d < best) {
            best = d;
            address = prefix + c.value("addr", "") + c.value("comName", "");
        }
    }
    if (address.empty()) {
        // The limit is set anew for the coarser search: a district counts when its point lies less
        // than 30 km away.
        best = 30;
        for (const auto& d : ctx.seed.at("districts")) {
            double km = distanceKm(*lat, *lng, d.value("lat", 0.0), d.value("lng", 0.0));
            if (km < best) {
                best = km;
                address = prefix + d.value("areaName", "");
            }
        }
    }
    if (address.empty()) {
        // Finding nothing is a valid outcome, so it goes out as 200 and only `status` tells it
        // apart.
        return sendJson(res, 200, {{"results", Json::array()}, {"status", "ZERO_RESULTS"}});
    }
    // The location repeats the point asked for, not that of the estate or district found.
    Json result = {{"formatted_address", address},
                   {"geometry", {{"location", {{"lat", *lat}, {"lng", *lng}}}}},
                   {"types", {"street_address"}}};
    sendJson(res, 200, {{"results", {result}}, {"status", "OK"}});
}

// Escapes in a single pass, so the ampersands it writes are not escaped again: "a<b" and a newline
// become "a&lt;b<br>". Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "<br>";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void downloadPage(Context& ctx, const httplib::Request&, httplib::Response& res) {
    // value() returns a copy, which the const reference keeps alive to the end of the function.
    // Missing seed entries become empty objects, so the page is still produced with empty texts.
    const Json& page = ctx.seed.value("downloadPage", Json::object());
    const Json& info = ctx.seed.value("update", Json::object()).value("AGENT_IOS", Json::object());
    std::string title = htmlEscape(page.value("title", ""));
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<title>" +
        title +
        "</title></head>\n<body style=\"font-family:sans-serif;"
        "text-align:center;background:#f5f5f5;color:#333\">\n<h1>" +
        title + "</h1>\n<p>" + htmlEscape(page.value("slogan", "")) + "</p>\n<p>最新版本：" +
        htmlEscape(info.value("version_DEV", "")) + "</p>\n<p>" +
        htmlEscape(info.value("versionDesc", "")) +
        "</p>\n"
        "<p><a href=\"m.htm\" style=\"display:inline-block;padding:12px 40px;background:#3dcc3d;"
        "color:#fff;border-radius:4px;text-decoration:none\">立即下载</a></p>\n</body></html>\n";
    res.set_content(html, "text/html; charset=utf-8");
}

void updateInfo(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    const Json& all = ctx.seed.value("update", Json::object());
    // The name is the route's first capture group. `it` points into `all`, which lives as long as
    // this call.
    auto it = all.find(req.matches[1].str());
    if (it == all.end()) return sendJson(res, 404, {{"success", 0}, {"errorMsg", "未知的应用"}});
    // Copied because `all` is const; the address set next replaces any downloadUrl from the seed.
    Json data = *it;
    data["downloadUrl"] = ctx.base(ctx.webPort) + "/m.htm";
    sendJson(res, 200, {{"success", 1}, {"errorMsg", ""}, {"data", data}});
}

}  // namespace

// Spreads the handlers over three services: image, web and map. The lambdas hold `ctx` by
// reference, so it must outlive every request they answer.
void installMediaRoutes(Context& ctx) {
    // The pattern needs at least one character after the slash, so "/" does not reach picture().
    ctx.image.Get("/.+", [&ctx](const httplib::Request& req, httplib::Response& res) {
        picture(ctx, req, res);
    });
    ctx.web.Get(
        "/skb/r/common/getupdateinfo/([A-Za-z0-9_]+)",
        [&ctx](const httplib::Request& req, httplib::Response& res) { updateInfo(ctx, req, res); });
    ctx.web.Get("/m.htm", [&ctx](const httplib::Request& req, httplib::Response& res) {
        downloadPage(ctx, req, res);
    });
    ctx.map.Get("/staticimage",
                [](const httplib::Request& req, httplib::Response& res) { staticImage(req, res); });
    ctx.map.Get(
        "/maps/api/geocode/json",
        [&ctx](const httplib::Request& req, httplib::Response& res) { geocode(ctx, req, res); });
}

}  // namespace devserver

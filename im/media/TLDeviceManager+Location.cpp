// The device position, reverse geocoding over the REST client, and conversions between the
// WGS-84, GCJ-02 and BD-09 coordinate systems used on maps of China.
#include <cmath>
#include <cstdio>

#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "im/media/TLDeviceManager.h"
#include "platform/foundation/Bundle.h"

namespace dispatch = platform::dispatch;
namespace media = platform::media;
using Json = nlohmann::ordered_json;

namespace {

// kMeridianFactor is derived from the two constants above it, as kSemiMajorAxis * (1 -
// kEccentricitySquared): 6378245 * (1 - 0.0066934216) = 6335552.717. Change one and the others
// must follow, or latitude and longitude offsets are scaled for different ellipsoids.
constexpr double kPi = 3.141592653589793;
constexpr double kEccentricitySquared = 0.006693421622965943;
constexpr double kSemiMajorAxis = 6378245;
constexpr double kMeridianFactor = 6335552.717000426;
constexpr const char* kGeocoderAddressKey = "TALVANE_GEOCODER_ADDRESS";
constexpr const char* kGeocodePath = "/maps/api/geocode/json";
// Latitude comes first, and %f writes six decimals, as in latlng=39.908700,116.397500.
constexpr const char* kGeocodeQuery = "?sensor=false&language=zh-CN&latlng=%f,%f";
constexpr int32_t kNoAddressStatus = -1;

// Escapes what may not stand in an address as it is (spaces, controls, non-ASCII), as UTF-8.
std::string percentEscaped(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: as a signed char, 0xE4 would be negative, count as a control and
    // give a negative index into hex. Here it becomes %E4, and a space becomes %20. A percent sign
    // passes through unchanged, so text that is already escaped is not escaped twice.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
            c == '}' || c == '|' || c == '\\' || c == '^') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A missing, non-string or empty entry counts as no geocoder, which keeps the caller from building
// a URL without a host.
std::optional<std::string> configuredGeocoder() {
    auto value = platform::foundation::Bundle::main().objectForInfoDictionaryKey(kGeocoderAddressKey);
    if (!value || !value->is_string() || value->get<std::string>().empty()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

// ---- position ----

bool TLDeviceManager::isLocationServicesEnabled() const {
    return media::LocationManager::locationServicesEnabled();
}

// The flag is tested and set under one lock, so of two simultaneous callers one starts the updates
// and the other returns. The location manager is called after the lock is released, because its
// callbacks take mutex_ too.
void TLDeviceManager::_startUpdatingLocation() {
    {
        std::lock_guard l(mutex_);
        if (isStartUpdateLocation_) return;
        isStartUpdateLocation_ = true;
    }
    locationManager_->startUpdatingLocation();
}

void TLDeviceManager::_stopUpdatingLocation() {
    {
        std::lock_guard l(mutex_);
        if (!isStartUpdateLocation_) return;
        isStartUpdateLocation_ = false;
    }
    locationManager_->stopUpdatingLocation();
}

void TLDeviceManager::startUpdatingLocation() {
    _startUpdatingLocation();
}

// Delegates hear didStopLocation even when no update was running, since the early return in
// _stopUpdatingLocation does not reach this method.
void TLDeviceManager::stopUpdatingLocation() {
    _stopUpdatingLocation();
    raise([](TLDeviceManagerDelegate& d) { d.didStopLocation(); });
}

// The stop has to come first: it clears the flag that would otherwise make the start return at
// once. Delegates therefore get a didStopLocation with every refresh.
void TLDeviceManager::refreshLocation() {
    stopUpdatingLocation();
    startUpdatingLocation();
}

bool TLDeviceManager::isStartUpdateLocation() const {
    std::lock_guard l(mutex_);
    return isStartUpdateLocation_;
}

// Hands out a copy made under the lock, so the caller can keep it while new positions arrive.
std::optional<media::Location> TLDeviceManager::lastLocation() const {
    std::lock_guard l(mutex_);
    return checkinLocation_;
}

void TLDeviceManager::locationManagerDidUpdateToLocation(media::LocationManager&,
                                                         const media::Location& now,
                                                         const std::optional<media::Location>&) {
    {
        std::lock_guard l(mutex_);
        checkinLocation_ = now;
    }
    // The position is captured by value, because the reference belongs to the caller and delegates
    // have queues of their own.
    raise([now](TLDeviceManagerDelegate& d) { d.didUpdateLocation(now); });
}

void TLDeviceManager::locationManagerDidUpdateLocations(
    media::LocationManager&, const std::vector<media::Location>& locations) {
    // Calling back() on an empty vector is undefined, so an empty batch ends here. Of a longer
    // batch, delegates get just the last element.
    if (locations.empty()) return;
    const media::Location last = locations.back();
    raise([last](TLDeviceManagerDelegate& d) { d.didUpdateLocation(last); });
}

void TLDeviceManager::locationManagerDidFailWithError(
    media::LocationManager&, const std::optional<media::LocationError>& error) {
    if (!error) return;
    auto e = TLError::errorWithCode(error->code, error->description);
    raise([e](TLDeviceManagerDelegate& d) { d.didFailToLocateUserWithError(e); });
}

// ---- reverse geocoding ----

std::optional<std::string> TLDeviceManager::decodeAddressFromLatitude(double latitude,
                                                                      double longitude,
                                                                      TLErrorPtr* error) {
    // Cleared first, so that an error left from an earlier call is not taken for the result of
    // this one.
    if (error) *error = nullptr;
    // An environment callback replaces the bundle entry entirely: if it returns nothing, the
    // bundle is not consulted.
    auto address = env_.geocoderAddress ? env_.geocoderAddress() : configuredGeocoder();
    // Without an address no request is sent and the status stays -1, which falls outside 200 to
    // 299 and so takes the same error path as a failed request.
    int32_t status = kNoAddressStatus;
    HttpUtilsResult reply;
    if (address) {
        // Ordinary coordinates fit easily: 36 characters of fixed text plus 20 for
        // 39.908700,116.397500 make 56. For absurdly large values snprintf cuts the text instead
        // of overrunning the buffer.
        char query[128];
        std::snprintf(query, sizeof query, kGeocodeQuery, latitude, longitude);
        HttpUtils::Exchange exchange;
        exchange.method = platform::net::HttpMethod::Get;
        // The scheme follows the configuration (HTTPS when it says so), with certificate checks.
        exchange.url = percentEscaped("http://" + *address + kGeocodePath + query);
        exchange.retry = true;
        exchange.refreshTokenOn401 = false;  // no token ever goes to this service
        reply = HttpUtils::send(exchange, &status);
    }
    if (status < 200 || status > 299) {
        if (error)
            *error = TLError::errorWithCode(static_cast<int64_t>(status), kCannotDecodeLocation);
        return std::nullopt;
    }
    // From here on the request itself succeeded, so a body without a usable address returns
    // nullopt and leaves *error null. Callers must test the returned address, not just the error.
    if (!reply || !reply->is_object()) return std::nullopt;
    auto results = reply->find("results");
    if (results == reply->end() || !results->is_array() || results->empty()) return std::nullopt;
    const Json& first = results->front();
    if (!first.is_object()) return std::nullopt;
    auto text = first.find("formatted_address");
    if (text == first.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

// The lookup waits for the HTTP reply, so it runs on a global queue. The weak pointer keeps queued
// work from prolonging the manager's life; if the manager is gone, no delegate is called. The
// coordinates go back with the answer so that delegates can match it to their request.
void TLDeviceManager::asyncDecodeAddressFromLatitude(double latitude, double longitude) {
    std::weak_ptr<TLDeviceManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, latitude, longitude] {
        auto self = weak.lock();
        if (!self) return;
        TLErrorPtr error;
        auto address = self->decodeAddressFromLatitude(latitude, longitude, &error);
        self->raise([address, latitude, longitude, error](TLDeviceManagerDelegate& d) {
            d.didDecodeAddress(address, latitude, longitude, error);
        });
    });
}

// If the manager is destroyed before the work starts, the completion is not called at all. With an
// empty completion the request is still made and its result dropped.
void TLDeviceManager::asyncDecodeAddressFromLatitude(double latitude, double longitude,
                                                     AddressCompletion completion,
                                                     CompletionQueue queue) {
    std::weak_ptr<TLDeviceManager> weak = weak_from_this();
    dispatch::Queue::global().async([weak, latitude, longitude, completion = std::move(completion),
                                     queue] {
        auto self = weak.lock();
        if (!self) return;
        TLErrorPtr error;
        auto address = self->decodeAddressFromLatitude(latitude, longitude, &error);
        if (completion) complete(queue, [completion, address, error] { completion(address, error); });
    });
}

// ---- coordinate conversion ----

double TLDeviceManager::transformLat(double x, double y) {
    // x and y are degrees east of 105 and north of 35, and the result is an offset in metres. At x
    // = 0, y = 0 the sines vanish and -100 remains. The fabs keeps the root defined west of 105,
    // where x is negative.
    double r = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x));
    r += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
    r += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
    r += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0;
    return r;
}

// Works like transformLat, but the later sine terms run over x instead of y. At x = 0, y = 0 it
// gives 300 metres.
double TLDeviceManager::transformLon(double x, double y) {
    double r = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x));
    r += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
    r += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
    r += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
    return r;
}

// This is a plain rectangle, not the border, so places in neighbouring countries that lie inside
// it are shifted too. Points exactly on an edge count as inside; longitude 139.7 is outside
// because it exceeds 137.8347.
bool TLDeviceManager::outOfChina(double latitude, double longitude) {
    return longitude < 72.004 || longitude > 137.8347 || latitude < 0.8293 || latitude > 55.8271;
}

TLDeviceManager::Coordinate TLDeviceManager::gcj02Encrypt(double lat, double lon) {
    if (outOfChina(lat, lon)) return {lat, lon};
    // The transforms take longitude first, the reverse of this method's own parameter order.
    const double dLat = transformLat(lon - 105.0, lat - 35.0);
    const double dLon = transformLon(lon - 105.0, lat - 35.0);
    const double r = lat / 180.0 * kPi;
    const double s = std::sin(r);
    const double magic = 1 - kEccentricitySquared * s * s;
    const double sqrtMagic = std::sqrt(magic);
    // The metre offsets become degrees by dividing by the ellipsoid's local radii, and cos(r)
    // shrinks the circle of longitude towards the poles. For 35, 105 the offsets -100 and 300
    // metres turn into about -0.00090 and 0.00329 degrees, giving 34.99910, 105.00329.
    return {lat + dLat * 180.0 / ((kMeridianFactor / (magic * sqrtMagic)) * kPi),
            lon + dLon * 180.0 / ((kSemiMajorAxis / sqrtMagic) * std::cos(r) * kPi)};
}

// An approximate inverse: it takes the offset at the shifted point for the offset at the unknown
// original, which works because the offset changes slowly. For 35, 105 it returns about 35.00090,
// 104.99671. Outside the rectangle the offset is zero and the point comes back unchanged.
TLDeviceManager::Coordinate TLDeviceManager::gcj02Decrypt(double lat, double lon) {
    const Coordinate g = gcj02Encrypt(lat, lon);
    return {lat - (g.latitude - lat), lon - (g.longitude - lon)};
}

// Treats the point as polar coordinates, with longitude as x and latitude as y, then adds a fixed
// shift. There is no outOfChina test here, so even 0, 0 moves, to about 0.006, 0.0065.
TLDeviceManager::Coordinate TLDeviceManager::bd09Encrypt(double lat, double lon) {
    const double z = std::sqrt(lat * lat + lon * lon) + 0.00002 * std::sin(lat * kPi);
    const double theta = std::atan2(lat, lon) + 0.000003 * std::cos(lon * kPi);
    return {z * std::sin(theta) + 0.006, z * std::cos(theta) + 0.0065};
}

TLDeviceManager::Coordinate TLDeviceManager::bd09Decrypt(double lat, double lon) {
    // The fixed shift comes off before radius and angle are taken, in the reverse order of
    // bd09Encrypt. The correction terms are then evaluated at the shifted point, so a round trip
    // is close but not exact.
    const double x = lon - 0.0065;
    const double y = lat - 0.006;
    const double z = std::sqrt(y * y + x * x) - 0.00002 * std::sin(y * kPi);
    const double theta = std::atan2(y, x) - 0.000003 * std::cos(x * kPi);
    return {z * std::sin(theta), z * std::cos(theta)};
}

TLDeviceManager::Coordinate TLDeviceManager::wgs84ToGcj02(Coordinate c) {
    return gcj02Encrypt(c.latitude, c.longitude);
}

TLDeviceManager::Coordinate TLDeviceManager::gcj02ToWgs84(Coordinate c) {
    return gcj02Decrypt(c.latitude, c.longitude);
}

// The route goes through GCJ-02. Outside the rectangle that first step changes nothing, yet the
// BD-09 shift is still applied.
TLDeviceManager::Coordinate TLDeviceManager::wgs84ToBd09(Coordinate c) {
    const Coordinate g = gcj02Encrypt(c.latitude, c.longitude);
    return bd09Encrypt(g.latitude, g.longitude);
}

TLDeviceManager::Coordinate TLDeviceManager::gcj02ToBd09(Coordinate c) {
    return bd09Encrypt(c.latitude, c.longitude);
}

TLDeviceManager::Coordinate TLDeviceManager::bd09ToGcj02(Coordinate c) {
    return bd09Decrypt(c.latitude, c.longitude);
}

// Undoes BD-09 before GCJ-02, the reverse of wgs84ToBd09. Both steps are approximate, so their
// small errors add up.
TLDeviceManager::Coordinate TLDeviceManager::bd09ToWgs84(Coordinate c) {
    const Coordinate g = bd09ToGcj02(c);
    return gcj02Decrypt(g.latitude, g.longitude);
}

#pragma once
// The device's position. A desktop has no positioning hardware: the position comes from a
// configured source (configure(), else $HARBEK_POSITION as "latitude,longitude", else the
// agency's home city) and is delivered to the delegate on the main queue after
// startUpdatingLocation(). Tests configure failures and the older single-location callback.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/Location.h"

namespace platform::media {

struct LocationError {
    int64_t code = 0;
    std::string description;
};

inline constexpr double kDistanceFilterNone = -1;
inline constexpr double kLocationAccuracyBest = -1;

// Whether the application may have the position: not asked yet, refused (the position source
// is switched off), or allowed at all times.
enum class AuthorizationStatus { NotDetermined, Denied, AuthorizedAlways };
inline constexpr double kLocationAccuracyHundredMeters = 100;

class LocationManager;

class LocationManagerDelegate {
  public:
    virtual ~LocationManagerDelegate() = default;
    // The older form, with the previous location when there was one.
    virtual void locationManagerDidUpdateToLocation(LocationManager&, const Location& /*now*/,
                                                    const std::optional<Location>& /*before*/) {}
    virtual void locationManagerDidUpdateLocations(LocationManager&,
                                                   const std::vector<Location>& /*locations*/) {}
    virtual void locationManagerDidFailWithError(LocationManager&,
                                                 const std::optional<LocationError>& /*error*/) {}
    virtual void locationManagerDidChangeAuthorizationStatus(LocationManager&,
                                                             AuthorizationStatus /*status*/) {}
};

class LocationManager : public std::enable_shared_from_this<LocationManager> {
  public:
    struct PositionSource {
        bool servicesEnabled = true;
        Location position;
        std::optional<LocationError> failure;  // every update fails with it
        bool singleLocationCallback = false;   // also deliver the older callback
    };

    static std::shared_ptr<LocationManager> create();
    static bool locationServicesEnabled();
    static void configure(PositionSource source);
    static PositionSource configuration();

    void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate);
    void setDistanceFilter(double metres);
    void setDesiredAccuracy(double metres);
    double distanceFilter() const;
    double desiredAccuracy() const;
    // Asks once for the position at all times; the answer (the source's: allowed unless it is
    // switched off) reaches the delegate on the main queue.
    void requestAlwaysAuthorization();
    AuthorizationStatus authorizationStatus() const;
    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isUpdating() const;

  private:
    LocationManager() = default;
    void deliver(uint64_t run);

    mutable std::mutex mutex_;
    std::weak_ptr<LocationManagerDelegate> delegate_;
    double distanceFilter_ = kDistanceFilterNone;
    double desiredAccuracy_ = 0;
    bool updating_ = false;
    AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
    uint64_t run_ = 0;
    std::optional<Location> last_;
};

}  // namespace platform::media

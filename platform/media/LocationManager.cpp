/*
 * Hands a configured position to a delegate on the main queue. The source is shared by all
 * managers under its own mutex, while each manager guards its own state with mutex_. Each
 * effective start queues one delivery, not a continuing stream. Delegates are called with no lock
 * held, so they may call back into the manager.
 */
#include "platform/media/LocationManager.h"

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/Queue.h"

namespace platform::media {

namespace {

// Shenzhen, where the agency works.
constexpr Coordinate kHomeCity{22.5431, 114.0579};

LocationManager::PositionSource initialSource() {
    LocationManager::PositionSource source;
    source.position.coordinate = kHomeCity;
    if (const char* env = std::getenv("HARBEK_POSITION")) {
        double lat = 0, lon = 0;
        // Both numbers must parse; "22.5" alone yields one, and the home city stays.
        if (std::sscanf(env, "%lf,%lf", &lat, &lon) == 2) source.position.coordinate = {lat, lon};
    }
    return source;
}

std::mutex gSourceMutex;
// The environment is read once, on first use. Callers must hold gSourceMutex for as long as they
// use the reference.
LocationManager::PositionSource& source() {
    static LocationManager::PositionSource s = initialSource();
    return s;
}

}  // namespace

std::shared_ptr<LocationManager> LocationManager::create() {
    // make_shared could not reach the private constructor. Shared ownership is required, because
    // queued work calls shared_from_this().
    return std::shared_ptr<LocationManager>(new LocationManager());
}

bool LocationManager::locationServicesEnabled() {
    return configuration().servicesEnabled;
}

void LocationManager::configure(PositionSource s) {
    std::lock_guard l(gSourceMutex);
    source() = std::move(s);
}

LocationManager::PositionSource LocationManager::configuration() {
    std::lock_guard l(gSourceMutex);
    return source();
}

void LocationManager::setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) {
    std::lock_guard l(mutex_);
    delegate_ = std::move(delegate);
}

void LocationManager::setDistanceFilter(double metres) {
    std::lock_guard l(mutex_);
    distanceFilter_ = metres;
}

void LocationManager::setDesiredAccuracy(double metres) {
    std::lock_guard l(mutex_);
    desiredAccuracy_ = metres;
}

double LocationManager::distanceFilter() const {
    std::lock_guard l(mutex_);
    return distanceFilter_;
}

double LocationManager::desiredAccuracy() const {
    std::lock_guard l(mutex_);
    return desiredAccuracy_;
}

void LocationManager::requestAlwaysAuthorization() {
    const AuthorizationStatus status = configuration().servicesEnabled
                                           ? AuthorizationStatus::AuthorizedAlways
                                           : AuthorizationStatus::Denied;
    {
        std::lock_guard l(mutex_);
        // Only the first request is answered; later ones return here without a callback, even if
        // the source has changed since.
        if (status_ != AuthorizationStatus::NotDetermined) return;
        status_ = status;
    }
    // The block keeps the manager alive, and looks the delegate up when it runs, so one set after
    // the request is still told.
    dispatch::Queue::main().async([self = shared_from_this(), status] {
        std::shared_ptr<LocationManagerDelegate> delegate;
        {
            std::lock_guard l(self->mutex_);
            delegate = self->delegate_.lock();
        }
        if (delegate) delegate->locationManagerDidChangeAuthorizationStatus(*self, status);
    });
}

AuthorizationStatus LocationManager::authorizationStatus() const {
    std::lock_guard l(mutex_);
    return status_;
}

void LocationManager::startUpdatingLocation() {
    uint64_t run;
    {
        std::lock_guard l(mutex_);
        if (updating_) return;
        updating_ = true;
        // The number ties a queued delivery to its start. Start takes run 1, stop moves to 2 and a
        // restart to 3, so the block queued with 1 delivers nothing although updating_ is true
        // again.
        run = ++run_;
    }
    dispatch::Queue::main().async(
        [self = shared_from_this(), run] { self->deliver(run); });
}

void LocationManager::stopUpdatingLocation() {
    std::lock_guard l(mutex_);
    updating_ = false;
    ++run_;
}

bool LocationManager::isUpdating() const {
    std::lock_guard l(mutex_);
    return updating_;
}

void LocationManager::deliver(uint64_t run) {
    const PositionSource s = configuration();
    std::shared_ptr<LocationManagerDelegate> delegate;
    std::optional<Location> before;
    {
        std::lock_guard l(mutex_);
        if (run != run_ || !updating_) return;
        delegate = delegate_.lock();
        before = last_;
        // A failure leaves last_ alone, so the next success reports the last good position as the
        // previous one. The position is recorded even when no delegate is left.
        if (!s.failure) last_ = s.position;
    }
    if (!delegate) return;
    if (s.failure) {
        delegate->locationManagerDidFailWithError(*this, s.failure);
        return;
    }
    if (s.singleLocationCallback)
        delegate->locationManagerDidUpdateToLocation(*this, s.position, before);
    delegate->locationManagerDidUpdateLocations(*this, {s.position});
}

}  // namespace platform::media

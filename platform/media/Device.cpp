/*
 * Keeps the state of the one process-wide device behind a single mutex. A sensor must be present
 * before monitoring can be enabled, and monitoring must be on before setProximityState accepts a
 * change; an accepted change queues one notification. The vendor identifier is kept in the user
 * defaults, so resetForTesting does not touch it.
 */
#include "platform/media/Device.h"

#include <sys/utsname.h>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Uuid.h"
#include "platform/foundation/UserDefaults.h"

namespace platform::media {

namespace {
constexpr const char* kVendorIdKey = "platform.device.identifierForVendor";
}

Device& Device::current() {
    static Device device;
    return device;
}

void Device::setProximityMonitoringEnabled(bool enabled) {
    std::lock_guard l(mutex_);
    monitoring_ = enabled && sensorPresent_;
    // With monitoring off the state reads as not close, and this drop posts no notification.
    if (!monitoring_) close_ = false;
}

bool Device::isProximityMonitoringEnabled() const {
    std::lock_guard l(mutex_);
    return monitoring_;
}

bool Device::proximityState() const {
    std::lock_guard l(mutex_);
    return close_;
}

std::string Device::systemVersion() const {
    {
        std::lock_guard l(mutex_);
        if (versionOverride_) return *versionOverride_;
    }
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.release) : std::string();
}

std::optional<std::string> Device::identifierForVendor() const {
    // Held across both the read and the write, so two first callers cannot each make an
    // identifier.
    std::lock_guard l(mutex_);
    auto& defaults = foundation::UserDefaults::standard();
    if (auto id = defaults.string(kVendorIdKey); id && !id->empty()) return id;
    std::string id = foundation::makeUuid();
    if (id.empty()) return std::nullopt;
    defaults.set(kVendorIdKey, id);
    return id;
}

void Device::setProximitySensorPresent(bool present) {
    std::lock_guard l(mutex_);
    sensorPresent_ = present;
    if (!present) monitoring_ = close_ = false;
}

void Device::setProximityState(bool close) {
    {
        std::lock_guard l(mutex_);
        // Only transitions count: near, near, far posts twice.
        if (!monitoring_ || close_ == close) return;
        close_ = close;
    }
    // The notification carries no state, so an observer that calls proximityState() gets the value
    // at delivery.
    dispatch::Queue::main().async([] {
        foundation::NotificationCenter::defaultCenter().postNotification(
            kProximityStateDidChangeNotification);
    });
}

void Device::setSystemVersionForTesting(std::optional<std::string> version) {
    std::lock_guard l(mutex_);
    versionOverride_ = std::move(version);
}

void Device::resetForTesting() {
    std::lock_guard l(mutex_);
    sensorPresent_ = monitoring_ = close_ = false;
    versionOverride_.reset();
}

}  // namespace platform::media

#pragma once
// The device the process runs on, as far as the messaging client asks: the proximity sensor, the
// system version, a per-installation vendor identifier and whether a camera exists.
//
// A desktop has no proximity sensor and no camera. The sensor stand-in is switched on and moved
// by tests and tools (setProximitySensorPresent, setProximityState); its changes are posted as
// kProximityStateDidChangeNotification on the notification centre from the main queue.
#include <mutex>
#include <optional>
#include <string>

namespace platform::media {

inline constexpr const char* kProximityStateDidChangeNotification =
    "UIDeviceProximityStateDidChangeNotification";

class Device {
  public:
    static Device& current();

    // Monitoring turns on only when a sensor is present.
    void setProximityMonitoringEnabled(bool enabled);
    bool isProximityMonitoringEnabled() const;
    // True when something is close to the sensor.
    bool proximityState() const;

    // The kernel's release ("6.1.0-13-amd64" and the like).
    std::string systemVersion() const;
    // A random UUID made once per installation and kept in the user defaults.
    std::optional<std::string> identifierForVendor() const;
    bool hasCamera() const { return false; }

    // The sensor stand-in.
    void setProximitySensorPresent(bool present);
    // While monitoring is on, takes the state and posts the change notification on the main
    // queue; otherwise nothing.
    void setProximityState(bool close);
    void setSystemVersionForTesting(std::optional<std::string> version);
    void resetForTesting();

  private:
    Device() = default;
    mutable std::mutex mutex_;
    bool sensorPresent_ = false;
    bool monitoring_ = false;
    bool close_ = false;
    std::optional<std::string> versionOverride_;
};

}  // namespace platform::media

#pragma once
// The device's new-message sound, vibration and local notifications. Each call is recorded (tests
// read the record), written to the log, and, for a notification, shown on the desktop when a
// display exists.
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace platform::services {

struct LocalNotification {
    std::chrono::system_clock::time_point fireDate;
    std::string alertBody;
    std::string alertAction;
    std::string timeZone;
    std::string soundName;
    nlohmann::ordered_json userInfo;
};

class DeviceAlerts {
  public:
    enum class Kind { Sound, Vibration, LocalNotification };
    struct Call {
        Kind kind;
        std::string detail;  // the sound's name or the notification's text
    };

    static DeviceAlerts& shared();

    void playNewMessageSound();
    void playVibration();
    void scheduleLocalNotification(const LocalNotification& n);
    void cancelAllLocalNotifications();
    std::vector<LocalNotification> scheduledLocalNotifications() const;

    std::vector<Call> calls() const;
    std::size_t count(Kind kind) const;
    void resetForTesting();

    // Shows a desktop notification; answers false when there is no display or no service.
    static bool showDesktopNotification(const std::string& title, const std::string& body);

  private:
    void record(Kind kind, std::string detail);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<LocalNotification> scheduled_;
};

}  // namespace platform::services

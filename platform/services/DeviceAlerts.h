#pragma once
// The device's new-message sound, vibration and local notifications. Each call is recorded (tests
// read the record) and written to the log; a notification is also shown through the desktop's
// notification service when the session bus has one (without waiting for it: see
// DesktopNotifications), and a click on it reaches the tap handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    // Forgets the scheduled notifications and takes every shown one off the desktop (done as the
    // application ends: a notification of an ended run would open nothing).
    void cancelAllLocalNotifications();
    std::vector<LocalNotification> scheduledLocalNotifications() const;
    // Takes the shown notifications that `which` picks off the desktop.
    void withdrawLocalNotifications(const std::function<bool(const LocalNotification&)>& which);
    // The notifications shown and not withdrawn (nor clicked), oldest first.
    std::vector<LocalNotification> deliveredLocalNotifications() const;

    // Runs on the main thread with the notification the user clicked on the desktop.
    using TapHandler = std::function<void(const LocalNotification&)>;
    void setTapHandler(TapHandler handler);

    std::vector<Call> calls() const;
    std::size_t count(Kind kind) const;
    void resetForTesting();

  private:
    void record(Kind kind, std::string detail);
    void showOnDesktop(const LocalNotification& n, uint64_t serial);

    struct Delivered {
        uint64_t serial;
        uint64_t desktopTicket;  // 0 until (or unless) the desktop is asked to show it
        LocalNotification notification;
    };

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<LocalNotification> scheduled_;
    std::vector<Delivered> delivered_;
    uint64_t serials_ = 0;
    std::shared_ptr<TapHandler> tapHandler_;
};

}  // namespace platform::services

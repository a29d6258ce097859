#include "platform/services/DeviceAlerts.h"

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/services/DesktopNotifications.h"

namespace platform::services {

namespace {
constexpr const char* kNewMessageSound = "new-message";
constexpr const char* kAppName = "Harbek";
}  // namespace

DeviceAlerts& DeviceAlerts::shared() {
    static DeviceAlerts instance;
    return instance;
}

void DeviceAlerts::record(Kind kind, std::string detail) {
    std::lock_guard lock(mutex_);
    calls_.push_back({kind, std::move(detail)});
}

void DeviceAlerts::playNewMessageSound() {
    record(Kind::Sound, kNewMessageSound);
    foundation::logger("services")->info("play sound {}", kNewMessageSound);
}

void DeviceAlerts::playVibration() {
    record(Kind::Vibration, {});
    foundation::logger("services")->info("vibrate");
}

void DeviceAlerts::scheduleLocalNotification(const LocalNotification& n) {
    record(Kind::LocalNotification, n.alertBody);
    {
        std::lock_guard lock(mutex_);
        scheduled_.push_back(n);
    }
    foundation::logger("services")->info("local notification: {}", n.alertBody);
    // The bus connection belongs to the main thread.
    if (dispatch::isMainThread()) {
        showOnDesktop(n);
    } else {
        dispatch::Queue::main().async([this, n] { showOnDesktop(n); });
    }
}

void DeviceAlerts::showOnDesktop(const LocalNotification& n) {
    std::string why;
    const uint32_t id = DesktopNotifications::shared().notify(
        kAppName, kAppName, n.alertBody, n.alertAction, [this, n] {
            std::shared_ptr<TapHandler> tap;
            {
                std::lock_guard lock(mutex_);
                tap = tapHandler_;
            }
            if (tap && *tap) (*tap)(n);
        },
        &why);
    if (id == 0) {
        foundation::logger("services")->info("no desktop notification shown ({})", why);
    }
}

void DeviceAlerts::setTapHandler(TapHandler handler) {
    std::lock_guard lock(mutex_);
    tapHandler_ = handler ? std::make_shared<TapHandler>(std::move(handler)) : nullptr;
}

void DeviceAlerts::cancelAllLocalNotifications() {
    std::lock_guard lock(mutex_);
    scheduled_.clear();
}

std::vector<LocalNotification> DeviceAlerts::scheduledLocalNotifications() const {
    std::lock_guard lock(mutex_);
    return scheduled_;
}

std::vector<DeviceAlerts::Call> DeviceAlerts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t DeviceAlerts::count(Kind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.kind == kind ? 1 : 0;
    return n;
}

void DeviceAlerts::resetForTesting() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    scheduled_.clear();
}

}  // namespace platform::services

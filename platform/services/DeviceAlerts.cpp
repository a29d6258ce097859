#include "platform/services/DeviceAlerts.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QVariantMap>
#include <cstdlib>

#include "platform/foundation/Log.h"

namespace platform::services {

namespace {
constexpr const char* kNewMessageSound = "new-message";
constexpr const char* kAppName = "Harbek";

bool displayAvailable() {
    if (QGuiApplication::instance() == nullptr) return false;
    QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") return false;
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}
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
    showDesktopNotification(kAppName, n.alertBody);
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

bool DeviceAlerts::showDesktopNotification(const std::string& title, const std::string& body) {
    if (!displayAvailable()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusInterface notifications("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", bus);
    if (!notifications.isValid()) return false;
    QDBusReply<uint> reply = notifications.call(
        "Notify", QString(kAppName), uint(0), QString(), QString::fromStdString(title),
        QString::fromStdString(body), QStringList(), QVariantMap(), int(-1));
    return reply.isValid();
}

}  // namespace platform::services

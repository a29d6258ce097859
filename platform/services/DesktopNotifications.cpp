#include "platform/services/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace platform::services {

namespace {
constexpr int kCallTimeoutMs = 2000;
constexpr int kExpireDefault = -1;
}  // namespace

DesktopNotifications& DesktopNotifications::shared() {
    // Lives to the end of the process, past the Qt application that it uses.
    static auto* instance = new DesktopNotifications;
    return *instance;
}

bool DesktopNotifications::listen(std::string* why) {
    if (listening_) return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (why) *why = "no session bus";
        return false;
    }
    // Only the owner of the service's name may report clicks and closes.
    const bool clicks = bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                                    SLOT(actionInvoked(uint, QString)));
    const bool closes = bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                                    SLOT(notificationClosed(uint, uint)));
    listening_ = clicks && closes;
    if (!listening_ && why) *why = "cannot hear the notification service";
    return listening_;
}

uint32_t DesktopNotifications::notify(const std::string& appName, const std::string& summary,
                                      const std::string& body, const std::string& actionLabel,
                                      std::function<void()> onClick, std::string* why) {
    if (QCoreApplication::instance() == nullptr) {
        if (why) *why = "no application";
        return 0;
    }
    if (!listen(why)) return 0;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    const QStringList actions{kDefaultAction, QString::fromStdString(actionLabel)};
    call << QString::fromStdString(appName) << uint(0) << QString()
         << QString::fromStdString(summary) << QString::fromStdString(body) << actions
         << QVariantMap() << int(kExpireDefault);
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (why) *why = reply.errorMessage().isEmpty() ? "no reply" : reply.errorMessage().toStdString();
        return 0;
    }
    const uint32_t id = reply.arguments().first().toUInt();
    if (id != 0 && onClick) clickHandlers_[id] = std::move(onClick);
    return id;
}

void DesktopNotifications::close(uint32_t id) {
    clickHandlers_.erase(id);
    if (id == 0 || QCoreApplication::instance() == nullptr || !listening_) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
    call << uint(id);
    // Waits for nothing: the service answers, or the notification was gone already.
    QDBusConnection::sessionBus().send(call);
}

void DesktopNotifications::actionInvoked(uint id, const QString& actionKey) {
    auto it = clickHandlers_.find(id);
    if (it == clickHandlers_.end() || actionKey != kDefaultAction) return;
    auto handler = std::move(it->second);
    clickHandlers_.erase(it);
    handler();
}

void DesktopNotifications::notificationClosed(uint id, uint) {
    clickHandlers_.erase(id);
}

}  // namespace platform::services

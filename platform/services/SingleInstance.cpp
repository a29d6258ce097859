#include "platform/services/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>

#include "platform/services/SingleInstanceReceiver.h"

namespace platform::services {

namespace {
constexpr int kCallTimeoutMs = 3000;

QDBusConnection connection(const std::string& name) {
    return name.empty() ? QDBusConnection::sessionBus()
                        : QDBusConnection(QString::fromStdString(name));
}
}  // namespace

SingleInstance::SingleInstance(std::string name, std::string connectionName)
    : name_(std::move(name)), connectionName_(std::move(connectionName)) {}

SingleInstance::~SingleInstance() {
    if (!owner_) return;
    QDBusConnection bus = connection(connectionName_);
    bus.unregisterObject(kPath);
    bus.unregisterService(QString::fromStdString(name_));
}

bool SingleInstance::claim(URLHandler onURL, std::string* why) {
    if (owner_) return true;
    QDBusConnection bus = connection(connectionName_);
    if (!bus.isConnected()) {
        if (why) *why = "no session bus";
        return false;
    }
    // The name is not queued for: when another instance owns it, this start hands over.
    auto* iface = bus.interface();
    auto reply = iface->registerService(QString::fromStdString(name_),
                                        QDBusConnectionInterface::DontQueueService,
                                        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        if (why) *why = "another instance owns " + name_;
        return false;
    }
    auto receiver = std::make_unique<SingleInstanceReceiver>(std::move(onURL));
    if (!bus.registerObject(kPath, kInterface, receiver.get(),
                            QDBusConnection::ExportScriptableSlots)) {
        bus.unregisterService(QString::fromStdString(name_));
        if (why) *why = "cannot export the application object";
        return false;
    }
    receiver_ = std::move(receiver);
    owner_ = true;
    return true;
}

bool SingleInstance::handOver(const std::string& url, std::string* why) const {
    if (url.size() > kMaxURLBytes) {
        if (why) *why = "address too long";
        return false;
    }
    QDBusConnection bus = connection(connectionName_);
    if (!bus.isConnected()) {
        if (why) *why = "no session bus";
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromStdString(name_), kPath, kInterface, "OpenURL");
    call << QString::fromStdString(url);
    // The owner may live in this process (tests): events keep flowing while the call waits.
    QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (why) *why = reply.errorMessage().toStdString();
        return false;
    }
    return true;
}

}  // namespace platform::services

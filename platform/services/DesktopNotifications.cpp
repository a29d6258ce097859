#include "platform/services/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace platform::services {

namespace {
constexpr int kExpireDefault = -1;
// The service's answer is waited for however late it comes: a notification it shows after its
// time is known by that answer's id, and taken off.
constexpr int kNoTimeout = INT_MAX;
}  // namespace

DesktopNotifications& DesktopNotifications::shared() {
    // Lives to the end of the process, past the Qt application that it uses.
    static auto* instance = new DesktopNotifications;
    return *instance;
}

void DesktopNotifications::endIfConnecting(int status, void*) {
    auto& self = shared();
    std::lock_guard lock(self.connectingMutex_);
    if (!self.connecting_ && self.connected_) return;
    // The connection's work uses Qt's bus thread and statics, which the rest of the exit tears
    // down, and a bus that does not answer holds it for good; a connection that failed leaves
    // Qt's bus thread clearing it up, which its teardown races. The process ends here, with what
    // it wrote flushed.
    std::fflush(nullptr);
    std::_Exit(status);
}

void DesktopNotifications::startBusThread() {
    // A connection that cannot be made starts Qt's bus thread without waiting on any bus.
    const QString name = QStringLiteral("hb-bus-thread");
    QDBusConnection::connectToBus(QStringLiteral("unix:path=/dev/null/none"), name);
    QDBusConnection::disconnectFromBus(name);
    // Registered after that thread's teardown, so run before it.
    on_exit(endIfConnecting, nullptr);
}

bool DesktopNotifications::listen(std::string* why) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        *why = "no session bus";
        return false;
    }
    // Only the owner of the service's name may report clicks and closes. Heard on the main
    // thread, where this object lives.
    const bool clicks = bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                                    SLOT(actionInvoked(uint, QString)));
    const bool closes = bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                                    SLOT(notificationClosed(uint, uint)));
    if (!clicks || !closes) *why = "cannot hear the notification service";
    return clicks && closes;
}

void DesktopNotifications::connectBus() {
    bus_ = Bus::Connecting;
    // From here until the connection's work ends, the process's end ends the process at once.
    {
        std::lock_guard lock(connectingMutex_);
        connecting_ = true;
    }
    // Connecting and subscribing wait for the bus: never on the main thread.
    dispatch::Queue::global().async([this] {
        startBusThread();
        std::string why;
        const bool ready = listen(&why);
        {
            std::lock_guard lock(connectingMutex_);
            connecting_ = false;
            connected_ = ready;
        }
        dispatch::Queue::main().async([this, ready, why] {
            bus_ = ready ? Bus::Ready : Bus::Missing;
            missing_ = why;
            if (!ready) {
                foundation::logger("services")->info("no desktop notifications ({})", why);
                waiting_.clear();
            }
            askNext();
        });
    });
    // Registered after the Qt that the work uses was set up, and after the worker threads' own
    // wait at the exit, so run before either.
    on_exit(endIfConnecting, nullptr);
}

DesktopNotifications::Ticket DesktopNotifications::notify(
    const std::string& appName, const std::string& summary, const std::string& body,
    const std::string& actionLabel, std::function<void()> onClick, std::string* why) {
    if (QCoreApplication::instance() == nullptr) {
        if (why) *why = "no application";
        return 0;
    }
    if (bus_ == Bus::Missing) {
        if (why) *why = missing_;
        return 0;
    }
    Request request;
    request.ticket = ++tickets_;
    request.deadline = dispatch::clock().now() + kShowWithin;
    request.call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    const QStringList actions{kDefaultAction, QString::fromStdString(actionLabel)};
    request.call << QString::fromStdString(appName) << uint(0) << QString()
                 << QString::fromStdString(summary) << QString::fromStdString(body) << actions
                 << QVariantMap() << int(kExpireDefault);
    request.onClick = std::move(onClick);
    const Ticket ticket = request.ticket;
    waiting_.push_back(std::move(request));
    dispatch::Queue::main().after(kShowWithin, [ticket] { shared().expire(ticket); });
    if (bus_ == Bus::Unknown) connectBus();
    askNext();
    return ticket;
}

void DesktopNotifications::askNext() {
    if (bus_ != Bus::Ready || asked_) return;
    const auto now = dispatch::clock().now();
    while (!waiting_.empty() && waiting_.front().deadline <= now) waiting_.pop_front();
    if (waiting_.empty()) return;
    asked_ = std::move(waiting_.front());
    waiting_.pop_front();
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(asked_->call, kNoTimeout);
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        answered(w->reply());
    });
}

void DesktopNotifications::answered(const QDBusMessage& reply) {
    if (!asked_) return;
    Request request = std::move(*asked_);
    asked_.reset();
    const bool shown = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    if (!shown) {
        foundation::logger("services")
            ->info("no desktop notification shown ({})", reply.errorMessage().isEmpty()
                                                             ? "no reply"
                                                             : reply.errorMessage().toStdString());
    } else if (const uint32_t id = reply.arguments().first().toUInt(); id != 0) {
        if (request.withdrawn || dispatch::clock().now() > request.deadline) {
            close(id);
        } else {
            shown_[request.ticket] = id;
            if (request.onClick) clickHandlers_[id] = std::move(request.onClick);
        }
    }
    askNext();
}

void DesktopNotifications::expire(Ticket ticket) {
    // The one being asked for is settled by its answer.
    std::erase_if(waiting_, [ticket](const Request& r) { return r.ticket == ticket; });
}

void DesktopNotifications::withdraw(Ticket ticket) {
    if (ticket == 0) return;
    std::erase_if(waiting_, [ticket](const Request& r) { return r.ticket == ticket; });
    if (asked_ && asked_->ticket == ticket) asked_->withdrawn = true;
    if (auto it = shown_.find(ticket); it != shown_.end()) {
        const uint32_t id = it->second;
        shown_.erase(it);
        close(id);
    }
}

void DesktopNotifications::close(uint32_t id) {
    clickHandlers_.erase(id);
    if (id == 0 || QCoreApplication::instance() == nullptr || bus_ != Bus::Ready) return;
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
    std::erase_if(shown_, [id](const auto& entry) { return entry.second == id; });
    handler();
}

void DesktopNotifications::notificationClosed(uint id, uint) {
    clickHandlers_.erase(id);
    std::erase_if(shown_, [id](const auto& entry) { return entry.second == id; });
}

}  // namespace platform::services

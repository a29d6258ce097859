// notification-standin: a desktop notification service for tests. It owns
// org.freedesktop.Notifications on the session bus it was started on (run it under
// dbus-run-session), answers Notify with increasing ids and appends each notification to a log
// as one JSON line, and each notification a client takes off as {"closed": <its id>}. With
// --click it then reports a click on the notification's default action, as a user would, and
// closes it.
//
//   notification-standin --log FILE [--click]
//
// The log's first line is {"ready": true, "address": <the bus address>, "pid": <its pid>}.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kClickDelayMs = 50;
constexpr uint kClosedByUser = 2;

// Qt hands each call on kPath to handleMessage() from the event loop that main() runs, and the
// click timer fires on that same loop, so lastId_ needs no lock.
class Service : public QDBusVirtualObject {
  public:
    Service(std::string log, bool click) : log_(std::move(log)), click_(click) {}

    // Only describes the interface to clients that introspect; the calls themselves are decoded by
    // hand in handleMessage(). A changed signature has to be changed in both: the eight "in"
    // arguments of Notify here are the 8 checked there.
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"u\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
            "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
            "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
            "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
            "<signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false makes Qt answer the caller with a D-Bus error. A call that names no
        // interface ends here too.
        if (message.interface() != kInterface) return false;
        const QString member = message.member();
        if (member == "GetCapabilities") {
            connection.send(message.createReply(QStringList{"actions", "body"}));
            return true;
        }
        if (member == "CloseNotification") {
            if (!message.arguments().isEmpty()) {
                // The temporary stream is closed at the end of the statement, so the line is in
                // the file before the reply goes out. A caller that has its answer can read the
                // log at once.
                std::ofstream(log_, std::ios::app)
                    << nlohmann::json{{"closed", message.arguments().first().toUInt()}}.dump()
                    << "\n";
            }
            connection.send(message.createReply());
            return true;
        }
        // The count is checked before the arguments are indexed below.
        if (member != "Notify" || message.arguments().size() != 8) return false;
        const auto args = message.arguments();
        // Raised before use, so the first notification gets id 1.
        const uint id = ++lastId_;
        nlohmann::json line = {{"id", id},
                               {"app", args[0].toString().toStdString()},
                               {"summary", args[3].toString().toStdString()},
                               {"body", args[4].toString().toStdString()},
                               {"actions", nlohmann::json::array()}};
        // The list is flat, each action's key followed by its label: an action "default" labelled
        // "Open" is logged as ["default", "Open"].
        for (const QString& a : args[5].toStringList()) line["actions"].push_back(a.toStdString());
        std::ofstream(log_, std::ios::app) << line.dump() << "\n";
        // id stays a uint inside the variant, so the reply has the type "u" that introspect()
        // declares.
        connection.send(message.createReply(QVariant::fromValue(id)));
        if (click_) {
            // The timer can fire only after this call has returned to the event loop, so the reply
            // with the id is sent before any signal that names it. The click goes out ahead of the
            // close, while the client still counts the notification as open. It is sent whether or
            // not the actions included "default".
            QTimer::singleShot(kClickDelayMs, [id] {
                auto bus = QDBusConnection::sessionBus();
                QDBusMessage clicked = QDBusMessage::createSignal(kPath, kInterface, "ActionInvoked");
                clicked << id << QStringLiteral("default");
                bus.send(clicked);
                QDBusMessage closed =
                    QDBusMessage::createSignal(kPath, kInterface, "NotificationClosed");
                closed << id << kClosedByUser;
                bus.send(closed);
            });
        }
        return true;
    }

  private:
    std::string log_;
    bool click_;
    uint lastId_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string log;
    bool click = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // "--log" as the last argument has no value to take, so it falls through to the usage
        // message.
        if (a == "--log" && i + 1 < argc) {
            log = argv[++i];
        } else if (a == "--click") {
            click = true;
        } else {
            std::fprintf(stderr, "usage: notification-standin --log FILE [--click]\n");
            return 2;
        }
    }
    if (log.empty()) {
        std::fprintf(stderr, "notification-standin: --log is required\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    auto bus = QDBusConnection::sessionBus();
    Service service(log, click);
    // The object is registered before the name is claimed, so a client that sees the name appear
    // finds something at kPath. Each step runs only if the one before it succeeded.
    if (!bus.isConnected() ||
        !bus.registerVirtualObject(kPath, &service, QDBusConnection::SingleNode) ||
        !bus.registerService(kService)) {
        std::fprintf(stderr, "notification-standin: cannot serve on the session bus\n");
        return 1;
    }
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Written once the name is owned, so whoever reads "ready" can send notifications straight
    // away. Truncating here can't wipe a notification's line: no call is handled until exec() runs
    // the event loop, and from then on the service only appends.
    std::ofstream(log, std::ios::trunc)
        << nlohmann::json{{"ready", true}, {"address", address ? address : ""}, {"pid", getpid()}}
               .dump()
        << "\n";
    return app.exec();
}

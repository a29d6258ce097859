#pragma once
// The desktop's notification service: the freedesktop notifications interface
// (org.freedesktop.Notifications) on the session bus. A notification carries a default action,
// so a click on it runs the caller's handler on the main thread.
//
// Nothing here waits for the service, which may hang: the service is asked for one notification
// at a time and answers when it does; the others wait their turn. A notification the service has
// not shown within kShowWithin of being asked for is never shown: one still waiting is dropped,
// and one the service shows after that is taken off as soon as its answer comes. The same holds
// for a withdrawn one.
//
// Main thread only (the bus is connected to in the background): the bus connection delivers its
// answers and signals through Qt's event loop.
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"

namespace platform::services {

class DesktopNotifications : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kDefaultAction = "default";
    // On the dispatch clock, from the request.
    static constexpr dispatch::Duration kShowWithin = std::chrono::seconds(2);

    // Names one request to show a notification; 0 names none.
    using Ticket = uint64_t;

    static DesktopNotifications& shared();

    // Asks for a notification whose default action is labelled `actionLabel`; `onClick` runs
    // when the user clicks it. Answers at once with the request's ticket, or 0 with `why` filled
    // when there is no application, or no session bus (found out by an earlier request: the
    // first one connects to the bus in the background).
    Ticket notify(const std::string& appName, const std::string& summary, const std::string& body,
                  const std::string& actionLabel, std::function<void()> onClick,
                  std::string* why = nullptr);

    // Takes the notification off the desktop, or keeps it from being shown (its click does
    // nothing from then on).
    void withdraw(Ticket ticket);
    // Whether the desktop shows the notification: it answered in time, and it is neither
    // withdrawn nor closed.
    bool isShowing(Ticket ticket) const { return shown_.contains(ticket); }

  private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

  private:
    struct Request {
        Ticket ticket = 0;
        dispatch::TimePoint deadline;
        QDBusMessage call;
        std::function<void()> onClick;
        bool withdrawn = false;  // while the service is asked
    };

    // Where the connection to the session bus stands; requests wait for it to be ready.
    enum class Bus { Unknown, Connecting, Ready, Missing };

    DesktopNotifications() = default;
    // Connects to the bus and hears the service's signals; off the main thread.
    bool listen(std::string* why);
    void connectBus();
    // Starts Qt's bus thread, and has the process's end come before that thread's teardown.
    static void startBusThread();
    // At the process's end: ends it at once while the connection's work is asked or under way
    // (it would meet the exit's teardown, and a bus that does not answer holds it for good), or
    // once it failed (Qt's bus thread may still be clearing it up).
    static void endIfConnecting(int status, void*);
    // Asks the service for the oldest waiting notification still in time, when it is not
    // being asked for one already.
    void askNext();
    void answered(const QDBusMessage& reply);
    void expire(Ticket ticket);
    void close(uint32_t id);

    Bus bus_ = Bus::Unknown;
    // Whether the background connection is asked or runs; shared with the process's end.
    std::mutex connectingMutex_;
    bool connecting_ = false;
    bool connected_ = false;  // the bus and the service's signals are heard
    std::string missing_;  // why there is no bus
    Ticket tickets_ = 0;
    std::deque<Request> waiting_;  // oldest first
    std::optional<Request> asked_;
    std::map<Ticket, uint32_t> shown_;  // ticket -> the service's id
    std::map<uint32_t, std::function<void()>> clickHandlers_;
};

}  // namespace platform::services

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
// Main thread only. The bus connection is this object's own: the first request opens it on a
// thread of its own, where it is used and closed, and its answers and signals come back through
// the main queue. It ends with the Qt application (the application's end): the thread is woken,
// closes the connection without waiting for the bus, and is joined. A later application in the
// same process connects again.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"

namespace platform::services {

class DesktopNotifications {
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
    // Whether the service is being asked for a notification and has not answered yet.
    bool isAsking() const { return asked_.has_value(); }

    // One event of the bus connection, handed from its thread to the main thread.
    struct Event {
        enum class Kind { Connected, Failed, Answered, Clicked, Closed } kind;
        bool shown = false;  // Answered: the service answered with an id
        uint32_t id = 0;     // Answered, Clicked, Closed
        std::string text;    // Failed: why; Answered: the error; Clicked: the action
    };
    class Link;

  private:
    // What a Notify call carries.
    struct Request {
        Ticket ticket = 0;
        dispatch::TimePoint deadline;
        std::string appName, summary, body, actionLabel;
        std::function<void()> onClick;
        bool withdrawn = false;  // while the service is asked
    };

    // Where the connection to the session bus stands; requests wait for it to be ready.
    enum class Bus { Unknown, Connecting, Ready, Missing };

    DesktopNotifications();
    ~DesktopNotifications();
    void connectBus();
    // The application's end: closes the connection and forgets what it showed.
    void end();
    void handle(uint64_t link, const Event& event);
    // Asks the service for the oldest waiting notification still in time, when it is not
    // being asked for one already.
    void askNext();
    void answered(const Event& answer);
    void expire(Ticket ticket);
    void close(uint32_t id);
    void clicked(uint32_t id, const std::string& action);
    void closed(uint32_t id);

    Bus bus_ = Bus::Unknown;
    std::unique_ptr<Link> link_;
    uint64_t links_ = 0;  // names the live link; events of an ended one are dropped
    std::string missing_;  // why there is no bus
    Ticket tickets_ = 0;
    std::deque<Request> waiting_;  // oldest first
    std::optional<Request> asked_;
    std::map<Ticket, uint32_t> shown_;  // ticket -> the service's id
    std::map<uint32_t, std::function<void()>> clickHandlers_;
};

}  // namespace platform::services

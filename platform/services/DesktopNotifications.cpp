/*
 * Shows desktop notifications over sd-bus and routes the service's answers, clicks and closes back
 * to the requests they belong to. A request enters waiting_ in notify(); askNext() moves one at a
 * time into asked_ and hands its texts to the Link, whose calls run on the connection's thread.
 * What comes back is an Event posted to the main queue, where handle() drops it if its link number
 * is old and otherwise updates the state. The queue, the maps and the handlers thus stay on the
 * main thread and need no lock.
 */
#include "platform/services/DesktopNotifications.h"

#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <QObject>
#include <climits>
#include <cstring>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/services/SessionBus.h"

namespace platform::services {

namespace {
// A negative expiry leaves the display time to the service.
constexpr int32_t kExpireDefault = -1;
// The service's answer is waited for however late it comes: a notification it shows after its
// time is known by that answer's id, and taken off.
constexpr uint64_t kNoTimeout = UINT64_MAX;

// Lives as a child of the Qt application: its end is the connection's end.
class EndWithApplication : public QObject {
  public:
    using QObject::QObject;
    // Qt deletes children in the parent's destructor, so this runs during the application's
    // destruction; end_ is still alive in the destructor's body.
    ~EndWithApplication() override { end_(); }
    std::function<void()> end_;
};
}  // namespace

// The notifications' own connection to the session bus (see SessionBus): its subscriptions and
// calls, and the answers and signals it hands to the owner.
class DesktopNotifications::Link {
  public:
    using Deliver = std::function<void(Event)>;

    explicit Link(Deliver deliver)
        : deliver_(std::move(deliver)),
          bus_([this](sd_bus* bus, std::string* why) { return subscribe(bus, why); },
               [this](const std::string& why) { failed(why); }) {}

    void notify(const Request& r) {
        // The strings are copied because asked_ may be reset on the main thread before this runs.
        // The click handler and deadline stay behind in asked_.
        bus_.post([this, app = r.appName, summary = r.summary, body = r.body,
                   label = r.actionLabel](sd_bus* bus, const std::string&) {
            if (bus != nullptr) callNotify(bus, app, summary, body, label);
        });
    }
    void close(uint32_t id) {
        bus_.post([id](sd_bus* bus, const std::string&) {
            if (bus == nullptr) return;
            // Waits for nothing: the service answers, or the notification was gone already.
            sd_bus_message* call = nullptr;
            if (sd_bus_message_new_method_call(bus, &call, kService, kPath, kInterface,
                                               "CloseNotification") >= 0 &&
                sd_bus_message_append(call, "u", id) >= 0) {
                // The null cookie tells sd-bus that no reply is expected.
                sd_bus_send(bus, call, nullptr);
            }
            sd_bus_message_unref(call);
        });
    }

  private:
    void failed(const std::string& why) {
        // Either subscription or the connection itself can fail; the owner hears only the first
        // reason.
        if (failed_) return;
        failed_ = true;
        deliver_({Event::Kind::Failed, false, 0, why});
    }

    // Only the owner of the service's name may report clicks and closes.
    // The connection is ready once the bus took both subscriptions.
    bool subscribe(sd_bus* bus, std::string* why) {
        const bool asked =
            sd_bus_match_signal_async(bus, nullptr, kService, kPath, kInterface, "ActionInvoked",
                                      onClick, onHeard, this) >= 0 &&
            sd_bus_match_signal_async(bus, nullptr, kService, kPath, kInterface,
                                      "NotificationClosed", onClosed, onHeard, this) >= 0;
        if (!asked) *why = "cannot hear the notification service";
        return asked;
    }

    static int onHeard(sd_bus_message* reply, void* self, sd_bus_error*) {
        auto& link = *static_cast<Link*>(self);
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            // The connection stays open, unused: the owner hears that there is no service.
            link.failed("cannot hear the notification service");
            return 0;
        }
        // Counts accepted subscriptions only. If one is refused, heard_ reaches at most 1, so
        // Connected is never sent after a refusal, whichever reply comes first.
        if (++link.heard_ == 2 && !link.failed_) link.deliver_({Event::Kind::Connected});
        return 0;
    }
    static int onClick(sd_bus_message* signal, void* self, sd_bus_error*) {
        uint32_t id = 0;
        const char* action = nullptr;
        // The action points into the message's own memory, so the Event takes a copy before this
        // returns.
        if (sd_bus_message_read(signal, "us", &id, &action) >= 0 && action != nullptr)
            static_cast<Link*>(self)->deliver_({Event::Kind::Clicked, false, id, action});
        return 0;
    }
    static int onClosed(sd_bus_message* signal, void* self, sd_bus_error*) {
        uint32_t id = 0, reason = 0;
        // The reason is read because the signal carries two numbers, but it is not passed on.
        if (sd_bus_message_read(signal, "uu", &id, &reason) >= 0)
            static_cast<Link*>(self)->deliver_({Event::Kind::Closed, false, id, {}});
        return 0;
    }
    static int onNotifyReply(sd_bus_message* reply, void* self, sd_bus_error*) {
        auto& link = *static_cast<Link*>(self);
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            link.deliver_({Event::Kind::Answered, false, 0,
                           error->message ? error->message : (error->name ? error->name : "")});
            return 0;
        }
        uint32_t id = 0;
        // A reply without a readable id counts as not shown, since nothing could later close it or
        // match its click.
        const bool read = sd_bus_message_read(reply, "u", &id) >= 0;
        link.deliver_({Event::Kind::Answered, read, id, read ? "" : "no id"});
        return 0;
    }

    void callNotify(sd_bus* bus, const std::string& app, const std::string& summary,
                    const std::string& body, const std::string& label) {
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus, &call, kService, kPath, kInterface, "Notify");
        if (r >= 0)
            r = sd_bus_message_append(call, "susss", app.c_str(), uint32_t(0), "", summary.c_str(),
                                      body.c_str());
        // Actions go as pairs of key and label, so one action makes an array of 2 strings. The key
        // comes back in ActionInvoked.
        if (r >= 0) r = sd_bus_message_append(call, "as", 2, kDefaultAction, label.c_str());
        // The call's signature requires the hints dictionary even when it is empty.
        if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_append(call, "i", kExpireDefault);
        if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, onNotifyReply, this, kNoTimeout);
        sd_bus_message_unref(call);
        // A call that could not be sent gets no reply, so the failure is delivered as an answer.
        // Without it asked_ would stay set and the waiting requests would never be sent.
        if (r < 0) deliver_({Event::Kind::Answered, false, 0, std::strerror(-r)});
    }

    const Deliver deliver_;
    // The connection's thread's own.
    bool failed_ = false;
    int heard_ = 0;
    SessionBus bus_;  // last: its thread starts once the rest is set up, and ends first
};

// Defined here, where Link is a complete type, as unique_ptr needs to delete it.
DesktopNotifications::DesktopNotifications() = default;
DesktopNotifications::~DesktopNotifications() = default;

DesktopNotifications& DesktopNotifications::shared() {
    // The connection in it lives as long as the Qt application (see EndWithApplication).
    static auto* instance = new DesktopNotifications;
    return *instance;
}

void DesktopNotifications::connectBus() {
    // Set before the link exists, so further requests join the queue instead of opening a second
    // connection.
    bus_ = Bus::Connecting;
    const uint64_t link = ++links_;
    link_ = std::make_unique<Link>([link](Event event) {
        dispatch::Queue::main().async([link, event] { shared().handle(link, event); });
    });
    auto* watcher = new EndWithApplication(QCoreApplication::instance());
    watcher->end_ = [] { shared().end(); };
}

void DesktopNotifications::end() {
    // Joins the connection's thread, which never waits for the bus.
    link_.reset();
    // Events already queued carry the old number and are dropped: link 1 ends, links_ becomes 2,
    // and the next connection is 3. tickets_ is not reset, so an old expiry timer cannot hit a
    // later application's request.
    ++links_;
    bus_ = Bus::Unknown;
    missing_.clear();
    waiting_.clear();
    asked_.reset();
    shown_.clear();
    clickHandlers_.clear();
}

void DesktopNotifications::handle(uint64_t link, const Event& event) {
    if (link != links_) return;
    switch (event.kind) {
        case Event::Kind::Connected:
            bus_ = Bus::Ready;
            askNext();
            break;
        case Event::Kind::Failed:
            foundation::logger("services")->info("no desktop notifications ({})", event.text);
            // Stays so until end(); meanwhile notify() returns 0 with this reason.
            bus_ = Bus::Missing;
            missing_ = event.text;
            waiting_.clear();
            asked_.reset();
            shown_.clear();
            clickHandlers_.clear();
            break;
        case Event::Kind::Answered:
            answered(event);
            break;
        case Event::Kind::Clicked:
            clicked(event.id, event.text);
            break;
        case Event::Kind::Closed:
            closed(event.id);
            break;
    }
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
    request.appName = appName;
    request.summary = summary;
    request.body = body;
    request.actionLabel = actionLabel;
    request.onClick = std::move(onClick);
    const Ticket ticket = request.ticket;
    waiting_.push_back(std::move(request));
    dispatch::Queue::main().after(kShowWithin, [ticket] { shared().expire(ticket); });
    if (bus_ == Bus::Unknown) connectBus();
    // Does nothing while connecting; the Connected event asks again.
    askNext();
    return ticket;
}

void DesktopNotifications::askNext() {
    if (bus_ != Bus::Ready || asked_) return;
    // Deadlines are checked here too, as the expiry timer may not have run yet. All requests get
    // the same 2 seconds, so the front is the earliest: one made at 10 s is dropped from 12 s on.
    const auto now = dispatch::clock().now();
    while (!waiting_.empty() && waiting_.front().deadline <= now) waiting_.pop_front();
    if (waiting_.empty()) return;
    asked_ = std::move(waiting_.front());
    waiting_.pop_front();
    link_->notify(*asked_);
}

void DesktopNotifications::answered(const Event& answer) {
    if (!asked_) return;
    Request request = std::move(*asked_);
    asked_.reset();
    if (!answer.shown) {
        foundation::logger("services")
            ->info("no desktop notification shown ({})",
                   answer.text.empty() ? "no reply" : answer.text);
    } else if (answer.id != 0) {
        // A withdrawal during the call could only set a flag, because the id needed to close the
        // notification arrives with this answer.
        if (request.withdrawn || dispatch::clock().now() > request.deadline) {
            close(answer.id);
        } else {
            // Two maps serve two directions: withdraw() looks up the id by ticket, and signals
            // look up the handler by id.
            shown_[request.ticket] = answer.id;
            if (request.onClick) clickHandlers_[answer.id] = std::move(request.onClick);
        }
    }
    // Runs after a refusal as well, so one failed request does not hold up the rest.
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
    // Dropped first, so a click already on its way finds no handler.
    clickHandlers_.erase(id);
    if (id == 0 || bus_ != Bus::Ready) return;
    link_->close(id);
}

void DesktopNotifications::clicked(uint32_t id, const std::string& action) {
    auto it = clickHandlers_.find(id);
    // Another action leaves the handler in place for a later default click.
    if (it == clickHandlers_.end() || action != kDefaultAction) return;
    // Moved out and erased before it runs: a second click finds nothing, and the handler may
    // itself call notify() or withdraw(), which change these maps.
    auto handler = std::move(it->second);
    clickHandlers_.erase(it);
    std::erase_if(shown_, [id](const auto& entry) { return entry.second == id; });
    handler();
}

void DesktopNotifications::closed(uint32_t id) {
    // Also reached after our own close() or a click, when the entries are already gone and both
    // erasures do nothing.
    clickHandlers_.erase(id);
    std::erase_if(shown_, [id](const auto& entry) { return entry.second == id; });
}

}  // namespace platform::services

#pragma once
// A connection to the session bus that is its owner's alone, and the thread it lives on. sd-bus
// keeps no state outside the connection, which is opened, used and closed on this thread only.
// Nothing there waits for the bus: the thread is always back in its poll, where the owner's end
// wakes it. The owner's end (this object's destruction) closes the connection without flushing
// and joins the thread at once, whether the bus answers, hangs or is missing.
//
// The owner hands work to the thread as jobs, in order; answers come back only through what the
// jobs and the owner's callbacks do with them (post them to a queue, fulfil a promise).
#include <functional>
#include <memory>
#include <string>

struct sd_bus;

namespace platform::services {

class SessionBus {
  public:
    // Runs on the connection's thread with the open connection, or with null and why when there
    // is none (it could not be opened, or was lost).
    using Job = std::function<void(sd_bus* bus, const std::string& failure)>;
    // Runs on the connection's thread once, right after the connection is opened, before any
    // job: its subscriptions and objects. False (with `why`) closes the connection.
    using Opened = std::function<bool(sd_bus* bus, std::string* why)>;
    // Runs on the connection's thread once, when the connection cannot be opened or is lost
    // (after Opened refused, or the bus went away).
    using Failed = std::function<void(const std::string& why)>;

    // Starts the thread, which opens the user's session bus (DBUS_SESSION_BUS_ADDRESS).
    SessionBus(Opened opened, Failed failed);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Any thread.
    void post(Job job);

  private:
    class Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace platform::services

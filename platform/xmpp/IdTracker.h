#pragma once
// Matches replies to sent requests by stanza id, and calls each handler once: with the reply, or
// with nullptr when no reply came in time (on the dispatch clock).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Element.h"
#include "platform/xmpp/Jid.h"

namespace platform::xmpp {

class Stream;

class IdTracker {
public:
    using Handler = std::function<void(const ElementPtr& reply)>;
    using Duration = platform::dispatch::Duration;

    // Handlers and time-outs run on `queue`. `stream` gives the own address for checking who
    // answered a request without "to".
    explicit IdTracker(platform::dispatch::Queue queue, std::weak_ptr<Stream> stream = {});
    ~IdTracker();
    IdTracker(const IdTracker&) = delete;
    IdTracker& operator=(const IdTracker&) = delete;

    // Tracks an id; a time-out of zero or less waits for ever.
    void add(const std::string& id, Handler handler, Duration timeout);
    // Tracks a request by its id; only a reply from the request's addressee counts.
    void add(const ElementPtr& request, Handler handler, Duration timeout);
    // Hands a reply to the handler of its id. True when the id was tracked and the sender fits;
    // the id is then forgotten.
    bool invoke(const ElementPtr& reply);
    void remove(const std::string& id);
    void removeAll();
    std::size_t count() const;

private:
    struct Entry {
        Handler handler;
        std::optional<std::string> expectedFrom;  // set for add(request)
        uint64_t serial;
    };
    struct State {
        std::mutex mutex;
        std::map<std::string, Entry> entries;
        uint64_t nextSerial = 0;
    };
    bool senderFits(const Entry& e, const Element& reply) const;

    platform::dispatch::Queue queue_;
    std::weak_ptr<Stream> stream_;
    std::shared_ptr<State> state_;
};

}  // namespace platform::xmpp

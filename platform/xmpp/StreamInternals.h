#pragma once
// What the stream and its negotiation share, internal to the two: the stream's state record and
// the helpers that hop onto the stream's queue and notify its listeners.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Parser.h"
#include "platform/xmpp/Stream.h"
#include "platform/xmpp/StreamNegotiation.h"
#include "platform/xmpp/Transport.h"

namespace platform::xmpp {

struct Stream::Impl {
    explicit Impl(Stream& stream) : negotiation(stream) {}

    // Settings, under Stream::mutex_.
    Jid myJid;
    std::string hostName;
    uint16_t hostPort = 0;
    StartTlsPolicy policy = StartTlsPolicy::Preferred;
    TlsSettings tls;
    bool allowInsecureAuth = false;
    Duration keepAlive{0};
    std::shared_ptr<StreamCompression> compression;
    std::vector<std::weak_ptr<Module>> modules;

    // One connection's state, owned by the stream's queue.
    uint64_t gen = 0;
    std::shared_ptr<Transport> transport;
    std::unique_ptr<XmlStreamParser> parser;
    bool connectPending = false;
    bool compressionActive = false;
    platform::dispatch::TimePoint lastActivity{};
    uint64_t keepAliveToken = 0;
    StreamNegotiation negotiation;

    std::shared_ptr<StreamCompression> currentCompression(std::mutex& settings) const {
        std::lock_guard lock(settings);
        return compression;
    }

    // Forgets the connection's state; the transport, if any, is already closed.
    void dropConnection(std::mutex& settings) {
        transport.reset();
        parser.reset();
        negotiation.end();
        connectPending = false;
        compressionActive = false;
        if (auto c = currentCompression(settings)) c->reset();
    }
};

// A callback that hands its arguments to `f(stream, args...)` on the stream's queue, while the
// stream lives.
template <class... Args, class F>
auto onStreamQueue(std::weak_ptr<Stream> w, platform::dispatch::Queue q, F f) {
    return [w, q, f](Args... args) {
        q.async([w, f, ... args = std::move(args)]() mutable {
            if (auto s = w.lock()) f(*s, std::move(args)...);
        });
    };
}

template <class F>
void Stream::notify(F f) {
    delegates_.invoke([self = shared_from_this(), f](StreamDelegate& d) { f(d, *self); });
}

}  // namespace platform::xmpp

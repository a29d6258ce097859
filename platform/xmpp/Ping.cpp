/*
 * Answers pings from the server and runs one chain of timers per authenticated session to find out
 * whether the server still sends anything. Authentication starts the chain, and each check either
 * schedules the next one, sends a ping or drops the connection. A new token on authentication,
 * disconnect or deactivation makes timers of an older chain do nothing when they fire.
 */
#include "platform/xmpp/Ping.h"

#include <algorithm>

#include "platform/xmpp/Log.h"
#include "platform/xmpp/Stanza.h"

namespace platform::xmpp {

Ping::Ping(std::optional<platform::dispatch::Queue> queue) : Module(std::move(queue)) {}

void Ping::setInterval(Duration d) {
    std::lock_guard lock(settingsMutex_);
    interval_ = d;
}
Ping::Duration Ping::interval() const {
    std::lock_guard lock(settingsMutex_);
    return interval_;
}
void Ping::setTimeout(Duration d) {
    std::lock_guard lock(settingsMutex_);
    timeout_ = d;
}
Ping::Duration Ping::timeout() const {
    std::lock_guard lock(settingsMutex_);
    return timeout_;
}

void Ping::deactivate() {
    onQueueSync([this] { ++token_; });
    Module::deactivate();
}

bool Ping::didReceiveIq(Stream& s, const ElementPtr& iq) {
    if (!stanza::isGet(*iq) || !iq->child("ping", ns::kPing)) return false;
    s.send(stanza::makeIqResult(*iq));
    return true;
}

void Ping::didAuthenticate(Stream&) {
    // A ping may still have been out when the previous connection ended, so the waiting mark is
    // reset along with the token.
    auto token = ++token_;
    waiting_ = false;
    authenticatedAt_ = platform::dispatch::clock().now();
    if (interval() > Duration::zero()) schedule(token, interval());
}

void Ping::didDisconnect(Stream&, const std::optional<Error>&) { ++token_; }

void Ping::schedule(uint64_t token, Duration wait) {
    moduleQueue().after(wait, [w = weak_from_this(), token] {
        if (auto self = std::static_pointer_cast<Ping>(w.lock())) self->check(token);
    });
}

void Ping::check(uint64_t token) {
    auto s = stream();
    if (token != token_ || !s || !s->isAuthenticated()) return;
    if (waiting_) {
        if (s->numberOfBytesReceived() == bytesSeen_) {
            log().warn("no answer to ping: dropping the connection");
            s->disconnectWithError(Error{errors::kStreamDomain, errors::kPingTimeout,
                                         "The server did not answer a ping."});
            return;
        }
        // Any traffic, the answer to the ping included, shows the server is there.
        waiting_ = false;
    }
    // The quiet time counts from the last byte heard, even half a stanza.
    const auto now = platform::dispatch::clock().now();
    // With an interval of 240 s and the last byte heard 100 s after authentication, the check at
    // 240 s finds 340 s due and waits 100 s more.
    const auto due = std::max(s->lastReceived(), authenticatedAt_) + interval();
    if (now < due) {
        schedule(token, due - now);
        return;
    }
    waiting_ = true;
    // Taken before the ping is sent, so that any byte arriving afterwards makes the count differ.
    bytesSeen_ = s->numberOfBytesReceived();
    auto ping = stanza::makeIq("get", s->myJid().domain(), Stream::generateUuid(),
                               Element::make("ping", ns::kPing));
    s->send(ping);
    schedule(token, timeout());
}

}  // namespace platform::xmpp

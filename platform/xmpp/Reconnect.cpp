#include "platform/xmpp/Reconnect.h"

#include "platform/xmpp/Log.h"

namespace platform::xmpp {

Reconnect::Reconnect(std::optional<platform::dispatch::Queue> queue)
    : ModuleWithDelegates(std::move(queue)) {}

bool Reconnect::autoReconnect() const {
    std::lock_guard lock(settingsMutex_);
    return autoReconnect_;
}
void Reconnect::setAutoReconnect(bool on) {
    std::lock_guard lock(settingsMutex_);
    autoReconnect_ = on;
}
Reconnect::Duration Reconnect::reconnectDelay() const {
    std::lock_guard lock(settingsMutex_);
    return delay_;
}
void Reconnect::setReconnectDelay(Duration d) {
    std::lock_guard lock(settingsMutex_);
    delay_ = d;
}
Reconnect::Duration Reconnect::reconnectTimerInterval() const {
    std::lock_guard lock(settingsMutex_);
    return interval_;
}
void Reconnect::setReconnectTimerInterval(Duration d) {
    std::lock_guard lock(settingsMutex_);
    interval_ = d;
}

Reconnect::Duration Reconnect::connectTimeout() const {
    std::lock_guard lock(settingsMutex_);
    return connectTimeout_;
}
void Reconnect::setConnectTimeout(Duration d) {
    std::lock_guard lock(settingsMutex_);
    connectTimeout_ = d;
}

bool Reconnect::isReconnecting() const { return running_; }

void Reconnect::manualStart() {
    onQueueAsync([self = std::static_pointer_cast<Reconnect>(shared_from_this())] {
        auto s = self->stream();
        if (!s || !s->isDisconnected()) return;
        self->startAttempts(Duration::zero());
    });
}

void Reconnect::stop() {
    onQueueSync([this] {
        wasConnected_ = false;
        stopAttempts();
    });
}

void Reconnect::deactivate() {
    stop();
    ModuleWithDelegates::deactivate();
}

void Reconnect::didConnect(Stream&) { wasConnected_ = true; }

void Reconnect::didAuthenticate(Stream&) {
    wasConnected_ = true;
    stopAttempts();
}

void Reconnect::giveUpAttempt(uint64_t token, uint64_t connection) {
    auto s = stream();
    // Stopped (authenticated, or asked to stop), or that connection has ended already.
    if (token != token_ || !s || s->connection() != connection || s->isAuthenticated()) return;
    log().info("reconnection attempt timed out");
    s->disconnectWithError(
        Error{errors::kStreamDomain, errors::kConnectTimeout, "The connection timed out."},
        connection);
}

void Reconnect::setDeadline(uint64_t token, uint64_t connection) {
    timedConnection_ = connection;
    moduleQueue().after(connectTimeout(), [w = weak_from_this(), token, connection] {
        auto self = std::static_pointer_cast<Reconnect>(w.lock());
        if (self) self->giveUpAttempt(token, connection);
    });
}

void Reconnect::didDisconnect(Stream&, const std::optional<Error>& error) {
    if (!error) {
        // Asked for: not ours to undo.
        wasConnected_ = false;
        stopAttempts();
        return;
    }
    if (!autoReconnect()) return;
    if (running_) return;  // a failed attempt; the next one is already planned
    if (!wasConnected_) return;
    log().info("accidental disconnect: {}", error->description);
    delegates_.invoke([self = std::static_pointer_cast<Reconnect>(shared_from_this())](
                          ReconnectDelegate& d) { d.didDetectAccidentalDisconnect(*self); });
    // A connection found dead by an unanswered ping has already cost the whole wait, and one
    // dropped to be renewed should come back as soon as it can: the first attempt is at once.
    const bool atOnce =
        error->domain == errors::kStreamDomain &&
        (error->code == errors::kPingTimeout || error->code == errors::kRenewRequested);
    startAttempts(atOnce ? Duration::zero() : reconnectDelay());
}

void Reconnect::startAttempts(Duration first) {
    running_ = true;
    auto token = ++token_;
    if (first <= Duration::zero()) {
        attempt(token);
        return;
    }
    moduleQueue().after(first, [w = weak_from_this(), token] {
        if (auto s = std::static_pointer_cast<Reconnect>(w.lock())) s->attempt(token);
    });
}

void Reconnect::stopAttempts() {
    running_ = false;
    ++token_;
}

void Reconnect::attempt(uint64_t token) {
    if (token != token_ || !running_) return;
    auto s = stream();
    if (!s) {
        stopAttempts();
        return;
    }
    if (s->isDisconnected()) {
        log().info("reconnecting");
        // The stream's own time-out ends at negotiation; this one also covers authentication.
        if (s->connect(connectTimeout())) setDeadline(token, s->connection());
    } else if (!s->isAuthenticated() && s->connection() != timedConnection_) {
        // A connection on its way that this module did not start (a log-in's, a caller's) is
        // given up as the module's own are.
        setDeadline(token, s->connection());
    }
    moduleQueue().after(reconnectTimerInterval(), [w = weak_from_this(), token] {
        if (auto self = std::static_pointer_cast<Reconnect>(w.lock())) self->attempt(token);
    });
}

}  // namespace platform::xmpp

#pragma once
// Reconnects a stream after an accidental drop: a first attempt after `reconnectDelay` (at once
// after an unanswered ping, or a drop made to renew the connection), then one every
// `reconnectTimerInterval` until the stream authenticates again. Every connection on its way while
// the module reconnects has a deadline, `connectTimeout` after the module started it (or first saw
// it): one not authenticated by then is ended as timed out, whatever else happened meanwhile, and
// the next attempt comes on the interval. So no step of a reconnection (the name, the socket, TLS,
// the stream's negotiation, authentication, binding) can hold it. A disconnect the program asked
// for stops it.
#include <chrono>

#include "platform/xmpp/Module.h"

namespace platform::xmpp {

class Reconnect;

class ReconnectDelegate {
public:
    virtual ~ReconnectDelegate() = default;
    virtual void didDetectAccidentalDisconnect(Reconnect&) {}
};

class Reconnect : public ModuleWithDelegates<ReconnectDelegate> {
public:
    using Duration = platform::dispatch::Duration;
    static constexpr Duration kDefaultDelay = std::chrono::seconds(2);
    static constexpr Duration kDefaultInterval = std::chrono::seconds(20);
    static constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(30);

    explicit Reconnect(std::optional<platform::dispatch::Queue> queue = std::nullopt);

    bool autoReconnect() const;
    void setAutoReconnect(bool on);
    Duration reconnectDelay() const;
    void setReconnectDelay(Duration d);
    Duration reconnectTimerInterval() const;
    void setReconnectTimerInterval(Duration d);
    Duration connectTimeout() const;
    void setConnectTimeout(Duration d);

    // Starts reconnecting now (an attempt at once, then at the interval).
    void manualStart();
    // Stops every attempt until the next accidental drop after a new connection.
    void stop();
    bool isReconnecting() const;

    void deactivate() override;
    std::string moduleName() const override { return "Reconnect"; }

    void didConnect(Stream&) override;
    void didAuthenticate(Stream&) override;
    void didDisconnect(Stream&, const std::optional<Error>& error) override;

private:
    void startAttempts(Duration first);
    void stopAttempts();
    void attempt(uint64_t token);
    // Ends `connection` as timed out at its deadline unless it got in or ended first.
    void setDeadline(uint64_t token, uint64_t connection);
    void giveUpAttempt(uint64_t token, uint64_t connection);

    mutable std::mutex settingsMutex_;
    bool autoReconnect_ = true;
    Duration delay_ = kDefaultDelay;
    Duration interval_ = kDefaultInterval;
    Duration connectTimeout_ = kDefaultConnectTimeout;
    // Owned by the module queue.
    bool wasConnected_ = false;
    std::atomic<bool> running_{false};
    uint64_t token_ = 0;
    uint64_t timedConnection_ = 0;  // the stream's connection with a deadline set last
};

}  // namespace platform::xmpp

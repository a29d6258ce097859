#pragma once
// XMPP ping (XEP-0199): answers the server's pings, and checks that the server still answers.
// While the stream is authenticated, when nothing at all has arrived for `interval` (counted from
// the last byte, even one of an unfinished stanza), a ping goes to the server; when still nothing
// has arrived `timeout` later, the connection is dropped with
// a kPingTimeout error, which a reconnect module takes for an accidental disconnect. Catches the
// half-open connection and the server that stalls, which whitespace keep-alives never notice.
// Timers run on the dispatch clock.
#include <chrono>

#include "platform/xmpp/Module.h"

namespace platform::xmpp {

namespace ns {
inline constexpr const char* kPing = "urn:xmpp:ping";
}

class Ping : public Module {
public:
    using Duration = platform::dispatch::Duration;
    static constexpr Duration kDefaultInterval = std::chrono::seconds(240);
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

    explicit Ping(std::optional<platform::dispatch::Queue> queue = std::nullopt);

    // Zero or less: no pings are sent (the server's are still answered). A change applies from
    // the next authentication.
    void setInterval(Duration d);
    Duration interval() const;
    void setTimeout(Duration d);
    Duration timeout() const;

    void deactivate() override;
    std::string moduleName() const override { return "Ping"; }

    bool didReceiveIq(Stream&, const ElementPtr& iq) override;
    void didAuthenticate(Stream&) override;
    void didDisconnect(Stream&, const std::optional<Error>&) override;

private:
    void schedule(uint64_t token, Duration wait);
    void check(uint64_t token);

    mutable std::mutex settingsMutex_;
    Duration interval_ = kDefaultInterval;
    Duration timeout_ = kDefaultTimeout;
    // Owned by the module queue.
    uint64_t token_ = 0;
    bool waiting_ = false;        // a ping is out
    uint64_t bytesSeen_ = 0;      // received bytes when the ping went out
    platform::dispatch::TimePoint authenticatedAt_{};
};

}  // namespace platform::xmpp

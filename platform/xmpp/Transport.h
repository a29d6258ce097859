#pragma once
// The socket under one connection of a stream: TCP through asio, upgraded to TLS on request.
// Every operation runs on one shared I/O thread; results come back through the handlers, which
// are called on that thread and must only hand work on.
//
// Reading keeps pace with the reader: the transport reads no further while its reader still holds
// kChunksAhead chunks or kStanzasInHand received stanzas, or while more than kWriteBacklog bytes
// wait to be written (every stanza read may be answered). The server's TCP flow control then
// keeps the rest, so a burst of any length costs bounded memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/xmpp/Error.h"
#include "platform/xmpp/Tls.h"

namespace platform::xmpp {

class Transport {
public:
    // Alive while the reader still works on something read; see the limits below.
    using ReadHold = std::shared_ptr<const void>;
    static constexpr int kChunksAhead = 4;
    static constexpr int kStanzasInHand = 1000;
    static constexpr std::size_t kWriteBacklog = 512 * 1024;

    struct Handlers {
        // Each chunk comes with a hold, to be dropped once the chunk is parsed.
        std::function<void(std::string, ReadHold)> onData;
        // The connection ended without being asked to.
        std::function<void(Error)> onClosed;
    };
    using Target = std::pair<std::string, uint16_t>;
    using ConnectDone = std::function<void(std::optional<Error>)>;
    using TlsDone = std::function<void(std::optional<Error>, std::shared_ptr<TrustContext>)>;

    static std::shared_ptr<Transport> create(Handlers handlers);
    virtual ~Transport() = default;

    // Tries the targets in order; `done` gets the last error when none answers.
    virtual void connect(std::vector<Target> targets, ConnectDone done) = 0;
    virtual void write(std::string data) = 0;
    // A hold for one received stanza still in hand (any thread).
    virtual ReadHold holdStanza() = 0;
    // Stops reading plain bytes and runs a TLS client handshake; with manual evaluation the
    // chain comes back for checking.
    virtual void startTls(TlsSettings settings, TlsDone done) = 0;
    // Closes at once, or once every queued write went out: then a secured connection says so
    // first (TLS close_notify), and closes once the peer answered likewise or after
    // kGoodbyeWait, so that the peer sees an orderly end. No handler is called afterwards.
    virtual void close(bool afterWrites) = 0;
    static constexpr std::chrono::milliseconds kGoodbyeWait{1000};
};

// SRV records of _xmpp-client._tcp.<domain>, in the order to try; empty when there are none.
std::vector<Transport::Target> lookupXmppSrv(const std::string& domain);
// The same from a DNS answer as the resolver returned it (the server's bytes).
std::vector<Transport::Target> parseXmppSrvAnswer(const unsigned char* answer, std::size_t size);

}  // namespace platform::xmpp

#pragma once
// The XMPP client stream: connection, keep-alive, stanza traffic, and the listeners and modules
// that see it. Its negotiation (STARTTLS, compression, SASL, resource binding, in-band
// registration) lives apart, in StreamNegotiation.
//
// All of the stream's own work runs on its serial queue; the public operations may be called from
// any thread and hand their work to that queue. Listener callbacks run on each listener's queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Element.h"
#include "platform/xmpp/Error.h"
#include "platform/xmpp/Jid.h"
#include "platform/xmpp/MulticastDelegate.h"
#include "platform/xmpp/Tls.h"

namespace platform::xmpp {

class Stream;
class Module;
class Transport;

// When the stream secures itself with STARTTLS.
enum class StartTlsPolicy {
    Allowed,    // only when the server requires it
    Preferred,  // whenever the server offers it
    Required,   // always; a server without STARTTLS is refused
};

enum class StreamState {
    Disconnected,
    Resolving,
    Connecting,
    Opening,
    Negotiating,
    StartingTls,
    Securing,
    NegotiatingCompression,
    Authenticating,
    Registering,
    Binding,
    StartingSession,
    Connected,
};

// The extension point for stream compression (XEP-0138). The stream asks it at each features
// element, hands it the server's answer, and routes every write and read through it while it is
// active. A new negotiation starts at every connection.
class StreamCompression {
public:
    virtual ~StreamCompression() = default;
    // The request to send for these features, or nullptr to go on without compression.
    virtual ElementPtr requestFor(const Element& features) = 0;
    // The server's answer to the request: true when compression starts now (the stream restarts).
    virtual bool handleResponse(const Element& response) = 0;
    // None when the data cannot be processed: the stream then closes with an error, since the
    // compressed stream cannot go on after a lost or corrupt piece.
    virtual std::optional<std::string> compress(std::string_view data) = 0;
    virtual std::optional<std::string> decompress(std::string_view data) = 0;
    // The connection ended; the next one starts uncompressed.
    virtual void reset() = 0;
};

// Stream listener. Every callback has a default that does nothing.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;

    // Negotiated and ready to authenticate or register.
    virtual void didConnect(Stream&) {}
    virtual void connectDidTimeout(Stream&) {}
    virtual void didAuthenticate(Stream&) {}
    // `error` is the server's SASL failure element (or a bind error reply).
    virtual void didNotAuthenticate(Stream&, const ElementPtr& /*error*/) {}
    virtual void didRegister(Stream&) {}
    virtual void didNotRegister(Stream&, const ElementPtr& /*reply*/) {}
    // Called synchronously on the listener's queue before the TLS handshake; may change settings.
    virtual void willSecure(Stream&, TlsSettings&) {}
    // Opt in to decide on the server's certificates when manual evaluation is set. The first
    // listener that opts in gets didReceiveTrust and must call `completion` once.
    virtual bool wantsTrustEvaluation() const { return false; }
    virtual void didReceiveTrust(Stream&, std::shared_ptr<TrustContext> /*trust*/,
                                 std::function<void(bool)> completion) {
        completion(false);
    }
    virtual void didSecure(Stream&) {}
    virtual void didReceiveError(Stream&, const ElementPtr& /*streamError*/) {}

    // Answer true when the IQ was handled; a get or set nobody handles gets an error reply.
    virtual bool didReceiveIq(Stream&, const ElementPtr&) { return false; }
    // The stream reads no further while Transport::kStanzasInHand received messages are still
    // referenced: keep one only while working on it.
    virtual void didReceiveMessage(Stream&, const ElementPtr&) {}
    virtual void didReceivePresence(Stream&, const ElementPtr&) {}

    // Interceptors run synchronously on the listener's queue before a stanza is written, for
    // listeners that opt in, for the kinds they name (a mask of OutgoingKind). Return the stanza
    // (changed or not), or nullptr to drop it.
    enum OutgoingKind : unsigned { kOutgoingIq = 1, kOutgoingMessage = 2, kOutgoingPresence = 4 };
    virtual unsigned interceptedOutgoingStanzas() const { return 0; }
    virtual ElementPtr willSendIq(Stream&, ElementPtr iq) { return iq; }
    virtual ElementPtr willSendMessage(Stream&, ElementPtr message) { return message; }
    virtual ElementPtr willSendPresence(Stream&, ElementPtr presence) { return presence; }
    virtual void didSendIq(Stream&, const ElementPtr&) {}
    virtual void didSendMessage(Stream&, const ElementPtr&) {}
    virtual void didSendPresence(Stream&, const ElementPtr&) {}
    virtual void didFailToSendIq(Stream&, const ElementPtr&, const Error&) {}
    virtual void didFailToSendMessage(Stream&, const ElementPtr&, const Error&) {}
    virtual void didFailToSendPresence(Stream&, const ElementPtr&, const Error&) {}

    // `error` is empty when the disconnect was asked for.
    virtual void didDisconnect(Stream&, const std::optional<Error>& /*error*/) {}

    virtual void didRegisterModule(Stream&, const std::shared_ptr<Module>&) {}
    virtual void willUnregisterModule(Stream&, const std::shared_ptr<Module>&) {}
};

class Stream : public std::enable_shared_from_this<Stream> {
public:
    using Duration = platform::dispatch::Duration;

    static std::shared_ptr<Stream> create();
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // --- settings ---------------------------------------------------------------------------
    void setMyJid(const Jid& jid);
    Jid myJid() const;
    // An empty host name looks up the SRV records of the JID's domain (then the domain itself).
    void setHostName(std::string host);
    std::string hostName() const;
    // 0 means the default port 5222.
    void setHostPort(uint16_t port);
    uint16_t hostPort() const;
    void setStartTlsPolicy(StartTlsPolicy policy);
    StartTlsPolicy startTlsPolicy() const;
    // The defaults handed to willSecure at each handshake.
    void setTlsSettings(TlsSettings settings);
    TlsSettings tlsSettings() const;
    // Credentials never travel over a stream without TLS unless this is set.
    void setAllowsAuthenticationWithoutTls(bool allow);
    bool allowsAuthenticationWithoutTls() const;
    // One space is written when the connection has been idle this long; 0 or less: off.
    void setKeepAliveInterval(Duration interval);
    Duration keepAliveInterval() const;
    void setCompression(std::shared_ptr<StreamCompression> compression);

    // --- connection -------------------------------------------------------------------------
    // Starts connecting; the outcome follows as didConnect or didDisconnect. `timeout` bounds the
    // time until the stream is negotiated (nullopt: no bound). False (with `error`) when the
    // stream is not disconnected or has no JID.
    bool connect(std::optional<Duration> timeout, Error* error = nullptr);
    bool connectWithoutTimeout(Error* error = nullptr) { return connect(std::nullopt, error); }
    // Closes the connection at once.
    void disconnect();
    // While the server has not answered the connection under way (it has offered no features yet:
    // its time-out still runs), closes it as disconnect() does and connects anew at once with
    // `timeout`. A connection the server answered, or none, is left as it is.
    void connectAgainIfUnanswered(Duration timeout);
    // Closes the connection at once and reports `error`, as for a connection that was lost.
    void disconnectWithError(Error error);
    // As above, only while the stream is still on `connection` (connection()).
    void disconnectWithError(Error error, uint64_t connection);
    // Closes the stream once what is queued has been written.
    void disconnectAfterSending();

    // SCRAM-SHA-1 when offered, else PLAIN. False when the stream is not connected, offers no
    // known mechanism, or is not secured while authentication without TLS is not allowed.
    bool authenticate(const std::string& password, Error* error = nullptr);
    bool supportsInBandRegistration() const;
    // Registers the JID's user with this password (XEP-0077).
    bool registerWithPassword(const std::string& password, Error* error = nullptr);

    // --- state ------------------------------------------------------------------------------
    StreamState state() const { return state_.load(); }
    bool isDisconnected() const { return state() == StreamState::Disconnected; }
    bool isConnecting() const;
    bool isConnected() const { return state() == StreamState::Connected; }
    bool isAuthenticating() const;
    bool isAuthenticated() const { return authenticated_.load(); }
    bool isSecure() const { return secure_.load(); }
    // Bytes written to and read from the socket (after compression).
    uint64_t numberOfBytesSent() const { return bytesSent_.load(); }
    uint64_t numberOfBytesReceived() const { return bytesReceived_.load(); }
    // When bytes last arrived (the dispatch clock); the clock's epoch before any did.
    platform::dispatch::TimePoint lastReceived() const {
        using T = platform::dispatch::TimePoint;
        return T(T::duration(lastReceived_.load()));
    }

    // The connection the stream is on now: a new number at every connection and every end of
    // one, so that the number read while a connection is up names that connection alone.
    uint64_t connection() const { return generation_.load(); }

    // --- traffic ----------------------------------------------------------------------------
    // Sends a stanza when connected; otherwise the listeners get didFailToSend.
    void send(ElementPtr element);
    // As send(), only on `connection` (connection()): once that connection has ended the stanza
    // fails to send, so that work of an earlier connection never speaks on a later one.
    void send(ElementPtr element, uint64_t connection);
    // As send(), for a stanza that carries a secret (a new password): never written to the log.
    void sendSensitive(ElementPtr element);
    static std::string generateUuid();

    // --- listeners and modules --------------------------------------------------------------
    void addDelegate(const std::shared_ptr<StreamDelegate>& d, platform::dispatch::Queue q);
    void removeDelegate(const StreamDelegate* d);
    void removeDelegate(const StreamDelegate* d, const platform::dispatch::Queue& q);
    void registerModule(const std::shared_ptr<Module>& module);
    void unregisterModule(const Module* module);
    std::vector<std::shared_ptr<Module>> modules() const;
    template <class M>
    std::vector<std::shared_ptr<M>> modulesOfType() const {
        std::vector<std::shared_ptr<M>> out;
        for (auto& m : modules()) {
            if (auto t = std::dynamic_pointer_cast<M>(m)) out.push_back(std::move(t));
        }
        return out;
    }

    const platform::dispatch::Queue& queue() const { return queue_; }

private:
    friend class StreamNegotiation;
    friend struct StreamTestPeer;
    Stream();
    struct Impl;

    template <class F>
    void notify(F f);
    void setState(StreamState s) { state_.store(s); }

    // All below run on queue_.
    void startConnect(uint64_t gen, std::optional<Duration> timeout);
    void onTransportConnected(uint64_t gen, std::optional<Error> error);
    void onData(uint64_t gen, std::string data);
    void onClosed(uint64_t gen, Error error);
    void handleElement(const ElementPtr& e);
    void dispatchStanza(const ElementPtr& e);
    void openStream();
    void writeRaw(std::string data);
    void writeElement(const ElementPtr& e, bool sensitive = false);
    void sendNow(ElementPtr element, bool sensitive = false);
    void failToSend(const ElementPtr& element);
    void closeWithError(std::optional<Error> error, bool afterWrites);
    void endConnection(std::optional<Error> error);
    void scheduleKeepAlive();

    platform::dispatch::Queue queue_;
    MulticastDelegate<StreamDelegate> delegates_;
    std::unique_ptr<Impl> impl_;  // fields owned by queue_
    mutable std::mutex mutex_;    // settings and modules
    std::atomic<StreamState> state_{StreamState::Disconnected};
    std::atomic<bool> authenticated_{false};
    std::atomic<bool> secure_{false};
    std::atomic<uint64_t> bytesSent_{0};
    std::atomic<uint64_t> bytesReceived_{0};
    std::atomic<platform::dispatch::TimePoint::rep> lastReceived_{0};
    std::atomic<uint64_t> generation_{0};
};

}  // namespace platform::xmpp

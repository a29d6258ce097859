#pragma once
// A scripted XMPP server inside the test process. The test accepts a client connection and then
// writes, step by step, what the server answers (stream headers, features, SASL, bind, stanzas,
// stream errors, drops, split writes) and reads what the client sent. Reads wait on the real
// clock only up to a guard, so a broken client fails the test instead of hanging it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xmpp/Element.h"
#include "platform/xmpp/Parser.h"
#include "tests/support/tls/TestPki.h"

struct ssl_st;
struct ssl_ctx_st;

namespace testsupport {

using platform::xmpp::ElementPtr;

struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A read gave way to the wake descriptor (see ScriptedConnection::wakeOn).
struct ScriptWoken : ScriptError {
    ScriptWoken() : ScriptError("woken") {}
};

// What a standard negotiation offers and accepts.
struct NegotiationOptions {
    std::string domain = "localhost";
    std::string user = "alice";       // empty: any user (PLAIN only), bound as it named itself
    std::string password = "secret";  // empty: any password (PLAIN only)
    bool tls = true;              // offer STARTTLS
    bool requireTls = false;      // mark it required
    std::vector<std::string> mechanisms = {"SCRAM-SHA-1", "PLAIN"};
    bool offerRegistration = false;
    bool session = true;          // offer a (mandatory) session
};

class ScriptedConnection {
public:
    using Guard = std::chrono::milliseconds;
    static constexpr Guard kGuard = std::chrono::seconds(10);

    ScriptedConnection(int fd, ssl_ctx_st* tlsContext);
    ~ScriptedConnection();
    ScriptedConnection(const ScriptedConnection&) = delete;
    ScriptedConnection& operator=(const ScriptedConnection&) = delete;

    // --- reading ------------------------------------------------------------------------------
    // Waits for the client's stream header (after a restart the parser starts anew).
    ElementPtr readStreamHeader(Guard guard = kGuard);
    // Waits for the next complete element the client sent.
    ElementPtr readElement(Guard guard = kGuard);
    // Reads elements until one has this local name (others are kept in skipped()).
    ElementPtr readElementNamed(std::string_view localName, Guard guard = kGuard);
    // Waits until the client closed the connection; true when it did within the guard.
    bool waitForClose(Guard guard = kGuard);
    // Raw bytes received so far on the current stream (after TLS).
    const std::string& received() const { return raw_; }
    const std::vector<ElementPtr>& skipped() const { return skipped_; }

    // --- writing ------------------------------------------------------------------------------
    void send(std::string_view text);
    // Writes `text` in pieces of `chunk` bytes, each its own write.
    void sendSplit(std::string_view text, std::size_t chunk);
    void sendStreamHeader(const std::string& from = "localhost", const std::string& id = "s1");
    void sendFeatures(const std::string& inner);
    // <stream:error> with a condition and optional text, then the end of the stream.
    void sendStreamError(const std::string& condition, const std::string& text = {});
    // Drops the connection without a word.
    void drop();
    // What waits in the batch (batchWrites) goes out now, before a drop, say.
    void flush() { flushWrites(); }

    // --- negotiation steps --------------------------------------------------------------------
    // Answers <starttls/> with <proceed/> and runs the server's TLS handshake.
    void startTls();
    // Serves one SASL exchange; true when the client proved the password.
    bool serveSasl(const std::string& user, const std::string& password);
    // Answers the bind (and session) requests; the bound JID is user@domain/resource.
    std::string serveBind(const NegotiationOptions& o);
    // The whole negotiation up to an authenticated stream. Throws ScriptError on deviation;
    // answers false when authentication failed.
    bool negotiate(const NegotiationOptions& o = {});
    // Up to the features after TLS (the point where the client reports "connected").
    void negotiateUntilConnected(const NegotiationOptions& o = {});
    std::string saslFeatures(const NegotiationOptions& o) const;

    bool isSecure() const { return ssl_ != nullptr; }
    // Waits for the next bytes from the client (they also go to the parser); empty on close.
    std::string readRaw(Guard guard = kGuard);
    // Bytes written to the socket so far (before TLS).
    std::size_t bytesWritten() const { return bytesWritten_; }
    // The SASL mechanism of the last exchange.
    const std::string& lastMechanism() const { return lastMechanism_; }
    // The user and password the client proved in the last PLAIN exchange that passed.
    const std::string& lastPlainUser() const { return lastPlainUser_; }
    const std::string& lastPlainPassword() const { return lastPlainPassword_; }
    // Transforms applied to bytes read and written from now on (a stand-in for compression).
    void setTransforms(std::function<std::string(std::string)> inbound,
                       std::function<std::string(std::string)> outbound);
    // Starts parsing a new stream (after the client restarts it).
    void resetParser();
    // From now on what the server writes waits until it next reads, waits for the close or starts
    // TLS, and then goes out in one write: each turn of the server reaches the client in one
    // piece, the same in every run.
    void batchWrites() { batching_ = true; }
    // Called on the server's thread as bytes come and go (false), and as the server's TLS handshake
    // begins (true) and ends (false): a test that drives the client's threads sees the server at
    // work, the handshake included, which runs between the two sides' own threads.
    void observeActivity(std::function<void(bool handshaking)> observer) {
        observer_ = std::move(observer);
    }
    // While set, a read also gives way (ScriptWoken) when `fd` (an eventfd) becomes readable; the
    // read takes its count. -1: reads wait for the client alone.
    void wakeOn(int fd) { wakeFd_ = fd; }
    // Every read (and wait to write) gives way with a ScriptError once `fd` is readable (a test's
    // end: its count is left for the others), and no read is bounded by its guard: a test that
    // drives the client on a clock of its own waits for the client however long it takes.
    void stopOn(int fd) { stopFd_ = fd; }
    // The socket (for a test that looks at the kernel's queues of both ends).
    int fd() const { return fd_; }
    // Whether the server's thread is blocked waiting for the client's bytes (nothing it has read
    // is left unparsed, its writes are out), and how many such waits have ended: a reader on
    // another thread samples the count before and after what it looks at, so that a wait that
    // ended meanwhile shows as work.
    bool waitingForClient() const { return waiting_.load(); }
    uint64_t waitsEnded() const { return waitsEnded_.load(); }
    // From now on drop() ends the stream (FIN) and keeps the socket until this connection is
    // destroyed: the kernel's counts then tell whether the end reached the client.
    void keepSocketAfterDrop() { keepSocket_ = true; }

  private:
    std::string readSome(Guard guard);
    // Polls the socket for `events` (and the wake descriptor); the poll's result.
    int waitFor(short events, int timeoutMs);
    void writeAll(std::string_view data);
    void writeNow(std::string_view data);
    void flushWrites();

    int fd_;
    ssl_ctx_st* tlsContext_;
    ssl_st* ssl_ = nullptr;
    std::unique_ptr<platform::xmpp::XmlStreamParser> parser_;
    std::string raw_;
    std::vector<ElementPtr> skipped_;
    bool closed_ = false;
    std::size_t bytesWritten_ = 0;
    std::string lastMechanism_;
    std::string lastPlainUser_;
    std::string lastPlainPassword_;
    std::function<std::string(std::string)> inbound_, outbound_;
    bool batching_ = false;
    std::string batched_;
    std::function<void(bool)> observer_;
    int wakeFd_ = -1;
    int stopFd_ = -1;
    bool keepSocket_ = false;
    bool shut_ = false;
    std::atomic<bool> waiting_{false};
    std::atomic<uint64_t> waitsEnded_{0};
};

class ScriptedXmppServer {
public:
    // Listens on 127.0.0.1 on a free port. With a certificate folder it can serve TLS (a test CA
    // is made there); the client must trust caCert().
    explicit ScriptedXmppServer(std::optional<std::filesystem::path> pkiDir = std::nullopt);
    // Serves TLS with the given certificates (to test the refusals: wrong name, expired, ...).
    explicit ScriptedXmppServer(const TestPki& pki);
    ~ScriptedXmppServer();
    ScriptedXmppServer(const ScriptedXmppServer&) = delete;
    ScriptedXmppServer& operator=(const ScriptedXmppServer&) = delete;

    uint16_t port() const { return port_; }
    std::filesystem::path caCert() const { return caCert_; }
    // Waits for the next client connection (nullptr when none came within the guard).
    std::unique_ptr<ScriptedConnection> accept(ScriptedConnection::Guard guard =
                                                   ScriptedConnection::kGuard);
    // Whether a client connection waits to be accepted (any thread).
    bool hasPendingConnection() const;
    // Blocks until a connection waits to be accepted (true) or `wakeFd` (an eventfd) is
    // readable (false; its count is taken).
    bool waitForConnection(int wakeFd) const;

  private:
    void listen();
    void useCertificates(const TestPki& pki);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    ssl_ctx_st* tls_ = nullptr;
    std::filesystem::path caCert_;
};

// XML equality that ignores formatting (whitespace between elements, attribute order, how
// namespaces are declared).
::testing::AssertionResult XmlEquals(const platform::xmpp::Element& actual, std::string_view expected);

// The server side of SCRAM-SHA-1 for one exchange.
class ScramServer {
public:
    ScramServer(std::string password, std::string salt = "QSXCR+Q6sek8bf92", int iterations = 4096);
    // From client-first; empty when unusable.
    std::string serverFirst(std::string_view clientFirst);
    // Checks client-final; the server-final ("v=...") or nullopt when the proof is wrong.
    std::optional<std::string> serverFinal(std::string_view clientFinal);
    std::string user() const { return user_; }

private:
    std::string password_, salt_;
    int iterations_;
    std::string user_, clientFirstBare_, serverFirst_, nonce_;
};

}  // namespace testsupport

/*
 * Plays the server side of XMPP for tests, step by step on the calling thread. The listener
 * accepts a socket and hands it to a connection, whose negotiate() runs stream header, optional
 * TLS, SASL and binding in that order. Incoming bytes pass through readSome(), which waits,
 * decrypts and applies the inbound transform, and then usually into the parser that the element
 * readers take events from. Outgoing text may be batched before writeNow() transforms and sends
 * it. Each restart of the XML stream needs a fresh parser. A client that departs from the script
 * shows up as a thrown ScriptError.
 */
#include "tests/support/xmpp/ScriptedXmppServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "platform/foundation/Base64.h"
#include "platform/xmpp/Sasl.h"
#include "tests/support/tls/TestPki.h"

namespace testsupport {

namespace base64 = platform::foundation::base64;

namespace sasl = platform::xmpp::sasl;
using platform::xmpp::Element;
using platform::xmpp::XmlStreamParser;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kStreamsNs = "http://etherx.jabber.org/streams";
constexpr const char* kSaslNs = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr const char* kTlsNs = "urn:ietf:params:xml:ns:xmpp-tls";

// Never negative, because poll() takes a negative time as no limit. After the deadline it is 0, so
// poll() still looks once without waiting.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

// --- ScramServer --------------------------------------------------------------------------------

ScramServer::ScramServer(std::string password, std::string salt, int iterations)
    : password_(std::move(password)), salt_(std::move(salt)), iterations_(iterations) {}

// Accepts just the header "n,,": no channel binding and no authorization id; otherwise the result
// is empty. From "n,,n=alice,r=abc" it keeps "n=alice,r=abc", takes alice as the user and extends
// the nonce abc with random characters of its own. The kept strings go into the signed text, so
// serverFinal() must follow on the same object.
std::string ScramServer::serverFirst(std::string_view clientFirst) {
    if (clientFirst.rfind("n,,", 0) != 0) return {};
    clientFirstBare_ = std::string(clientFirst.substr(3));
    auto attrs = sasl::scramAttributes(clientFirstBare_);
    user_ = attrs['n'];
    nonce_ = attrs['r'] + sasl::randomNonce(12);
    serverFirst_ = "r=" + nonce_ + ",s=" + base64::encode(salt_) + ",i=" +
                   std::to_string(iterations_);
    return serverFirst_;
}

// Checks the client's proof without receiving the password, and answers with the server's own
// signature; nothing when a check fails.
std::optional<std::string> ScramServer::serverFinal(std::string_view clientFinal) {
    auto pos = clientFinal.find(",p=");
    if (pos == std::string_view::npos) return std::nullopt;
    std::string withoutProof(clientFinal.substr(0, pos));
    auto attrs = sasl::scramAttributes(clientFinal);
    // The client has to return the joined nonce; its own part alone, or the nonce of another
    // exchange, is refused.
    if (attrs['r'] != nonce_ || attrs['c'] != "biws") return std::nullopt;
    auto proof = base64::decode(attrs['p']);
    std::string salted = sasl::pbkdf2Sha1(password_, salt_, iterations_);
    std::string clientKey = sasl::hmacSha1(salted, "Client Key");
    std::string storedKey = sasl::sha1(clientKey);
    // Both sides sign these three messages joined by commas, so they must be the exact text that
    // was exchanged, with the proof cut off the last one.
    std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + withoutProof;
    std::string signature = sasl::hmacSha1(storedKey, authMessage);
    // The length is checked first because the loop below indexes the signature by the proof's
    // size.
    if (!proof || proof->size() != signature.size()) return std::nullopt;
    std::string recovered = *proof;
    // The proof is the client key XORed with the signature, so a second XOR gives the client key
    // back. Its hash has to equal the stored key.
    for (std::size_t i = 0; i < recovered.size(); ++i) recovered[i] ^= signature[i];
    if (sasl::sha1(recovered) != storedKey) return std::nullopt;
    // This answer can be made only from the salted password, so by it the client can tell that the
    // server knows the password as well.
    std::string serverKey = sasl::hmacSha1(salted, "Server Key");
    return "v=" + base64::encode(sasl::hmacSha1(serverKey, authMessage));
}

// --- ScriptedConnection -------------------------------------------------------------------------

ScriptedConnection::ScriptedConnection(int fd, ssl_ctx_st* tlsContext)
    : fd_(fd), tlsContext_(tlsContext), parser_(std::make_unique<XmlStreamParser>()) {
    // Without Nagle's delay, small writes such as the pieces of sendSplit() go out at once and are
    // not held back to be merged.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

ScriptedConnection::~ScriptedConnection() {
    drop();
    // With `keepSocket_` set, drop() leaves the descriptor open and it is closed here; otherwise
    // drop() has closed it already. Either way it is closed once.
    if (shut_) ::close(fd_);
}

// May be called again without effect. The TLS session is freed without a closing alert, so the
// client sees the connection break off. With `keepSocket_` the socket is shut down but its
// descriptor number stays taken, so no new file can get that number before the destructor runs.
void ScriptedConnection::drop() {
    if (closed_) return;
    closed_ = true;
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (keepSocket_)
        shut_ = true;
    else
        ::close(fd_);
}

// Waits for `events` on the client's socket and returns poll()'s result. Two more descriptors can
// end the wait by an exception: `stopFd_` with ScriptError, `wakeFd_` with ScriptWoken. An unset
// `stopFd_` is negative, which poll() ignores.
int ScriptedConnection::waitFor(short events, int timeoutMs) {
    pollfd p[3] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Only a wait for the client's bytes counts as waiting on the client: one to write waits on
    // the client's reading.
    const bool forClient = events == POLLIN;
    if (forClient) waiting_ = true;
    // Once `stopFd_` is set the time-out no longer counts: the wait lasts until the client, a wake
    // or the stop ends it.
    const int n = ::poll(p, wakeFd_ >= 0 ? 3 : 2, stopFd_ >= 0 ? -1 : timeoutMs);
    if (forClient) {
        ++waitsEnded_;
        waiting_ = false;
    }
    if (n > 0 && (p[1].revents & POLLIN)) throw ScriptError("the test ends");
    // A wake counts only when the client's socket has nothing to report. If both are ready the
    // client goes first, and the wake stays pending for a later wait.
    if (n > 0 && wakeFd_ >= 0 && (p[2].revents & POLLIN) && !(p[0].revents)) {
        eventfd_t count;
        // Reading resets the counter, so one wake ends one wait.
        eventfd_read(wakeFd_, &count);
        throw ScriptWoken();
    }
    return n;
}

// Returns the next bytes from the client, at most one buffer full. An empty result means that the
// client closed or the connection failed; a time-out throws instead.
std::string ScriptedConnection::readSome(Guard guard) {
    if (closed_) throw ScriptError("connection already closed");
    // The client may be waiting for batched text before it says anything, so the text goes out
    // before the wait.
    flushWrites();
    auto deadline = Clock::now() + guard;
    char buf[8192];
    for (;;) {
        // OpenSSL may hold decrypted bytes from a record it has already read. poll() cannot see
        // those, so waiting then could time out with data at hand.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            int n = waitFor(POLLIN, remainingMs(deadline));
            if (n == 0) throw ScriptError("timed out waiting for the client");
            if (n < 0) throw ScriptError("poll failed");
        }
        int n;
        if (ssl_) {
            n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                int err = SSL_get_error(ssl_, n);
                // Not a whole record yet: wait again, against the same deadline.
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
                return {};
            }
        } else {
            n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return {};
            }
            if (n == 0) return {};
        }
        std::string out(buf, static_cast<std::size_t>(n));
        if (observer_) observer_(false);
        // The transform should return at least one byte, because the element readers take an empty
        // result for a closed connection.
        if (inbound_) out = inbound_(out);
        return out;
    }
}

// The bytes are fed to the parser too, so element reads can follow raw ones without losing
// anything.
std::string ScriptedConnection::readRaw(Guard guard) {
    auto data = readSome(guard);
    raw_ += data;
    parser_->feed(data);
    return data;
}

void ScriptedConnection::setTransforms(std::function<std::string(std::string)> inbound,
                                       std::function<std::string(std::string)> outbound) {
    inbound_ = std::move(inbound);
    outbound_ = std::move(outbound);
}

void ScriptedConnection::resetParser() { parser_ = std::make_unique<XmlStreamParser>(); }

// Elements that arrive ahead of the header are kept in `skipped_`. Events already parsed are used
// before anything is read, and the deadline covers the whole call, not each read.
ElementPtr ScriptedConnection::readStreamHeader(Guard guard) {
    auto deadline = Clock::now() + guard;
    for (;;) {
        XmlStreamParser::Event ev;
        while (parser_->next(ev)) {
            if (ev.kind == XmlStreamParser::Event::Kind::StreamStart) return ev.element;
            if (ev.kind == XmlStreamParser::Event::Kind::Error) throw ScriptError(ev.error);
            if (ev.kind == XmlStreamParser::Event::Kind::Element) skipped_.push_back(ev.element);
        }
        auto data = readSome(std::chrono::milliseconds(remainingMs(deadline)));
        if (data.empty()) throw ScriptError("client closed before its stream header");
        raw_ += data;
        parser_->feed(data);
    }
}

ElementPtr ScriptedConnection::readElement(Guard guard) {
    auto deadline = Clock::now() + guard;
    for (;;) {
        XmlStreamParser::Event ev;
        while (parser_->next(ev)) {
            if (ev.kind == XmlStreamParser::Event::Kind::Element) return ev.element;
            if (ev.kind == XmlStreamParser::Event::Kind::Error) throw ScriptError(ev.error);
            if (ev.kind == XmlStreamParser::Event::Kind::StreamEnd) {
                throw ScriptError("client ended its stream");
            }
        }
        auto data = readSome(std::chrono::milliseconds(remainingMs(deadline)));
        if (data.empty()) throw ScriptError("client closed the connection");
        raw_ += data;
        parser_->feed(data);
    }
}

ElementPtr ScriptedConnection::readElementNamed(std::string_view localName, Guard guard) {
    auto deadline = Clock::now() + guard;
    for (;;) {
        // Each inner read gets only the time that is left, so a client that keeps sending other
        // elements cannot stretch the guard. Those elements go to `skipped_` in the order they
        // came.
        auto e = readElement(std::chrono::milliseconds(remainingMs(deadline)));
        if (e->localName() == localName) return e;
        skipped_.push_back(e);
    }
}

// Reads until the client closes. The bytes go to `raw_` but not to the parser, so they yield no
// elements later.
bool ScriptedConnection::waitForClose(Guard guard) {
    auto deadline = Clock::now() + guard;
    try {
        for (;;) {
            auto data = readSome(std::chrono::milliseconds(remainingMs(deadline)));
            if (data.empty()) return true;
            raw_ += data;
        }
    } catch (const ScriptWoken&) {
        // A wake is passed to the caller and not answered as "still open".
        throw;
    } catch (const ScriptError&) {
        // After a time-out or a stop this is false, unless this side had dropped the connection
        // before.
        return closed_;
    }
}

void ScriptedConnection::writeAll(std::string_view text) {
    if (closed_) throw ScriptError("connection already closed");
    // While batching, text is just collected; the next read or flushWrites() sends it in one
    // piece.
    if (batching_) {
        batched_ += text;
        return;
    }
    writeNow(text);
}

void ScriptedConnection::flushWrites() {
    if (batched_.empty()) return;
    const std::string text = std::move(batched_);
    // Emptied before writing, so that text is not sent twice if the write throws. A moved-from
    // string has no defined content, hence the clear().
    batched_.clear();
    writeNow(text);
}

// Sends the whole text or throws. The outbound transform sees the text once and in full, not per
// partial send, and `bytesWritten_` counts its result before encryption.
void ScriptedConnection::writeNow(std::string_view text) {
    if (observer_) observer_(false);
    std::string transformed = outbound_ ? outbound_(std::string(text)) : std::string(text);
    std::string_view data = transformed;
    bytesWritten_ += data.size();
    while (!data.empty()) {
        int n;
        if (ssl_) {
            n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            if (n <= 0) throw ScriptError("TLS write failed");
        } else {
            // MSG_NOSIGNAL turns writing to a client that hung up into an error instead of
            // SIGPIPE.
            n = static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ScriptError("write failed");
            }
        }
        // A call may take only part: of 10000 bytes with 6000 accepted, the last 4000 go in the
        // next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ScriptedConnection::send(std::string_view text) { writeAll(text); }

void ScriptedConnection::sendSplit(std::string_view text, std::size_t chunk) {
    // A step of 0 would never advance the loop. With a chunk of 3, "abcdefg" goes out as "abc",
    // "def" and "g"; while batching, the pieces are joined again.
    if (chunk == 0) chunk = 1;
    for (std::size_t i = 0; i < text.size(); i += chunk) writeAll(text.substr(i, chunk));
}

void ScriptedConnection::sendStreamHeader(const std::string& from, const std::string& id) {
    // The element is left open, as the stream lasts as long as the connection. `id` and `from` are
    // inserted unescaped, so they must not contain quotes or markup.
    send("<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='" +
         std::string(kStreamsNs) + "' id='" + id + "' from='" + from + "' version='1.0' xml:lang='en'>");
}

void ScriptedConnection::sendFeatures(const std::string& inner) {
    send("<stream:features>" + inner + "</stream:features>");
}

// `condition` becomes an element name and must be a valid one, while `text` is escaped. The
// server's stream is closed as well, but the socket stays open until drop().
void ScriptedConnection::sendStreamError(const std::string& condition, const std::string& text) {
    std::string xml = "<stream:error><" + condition +
                      " xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>";
    if (!text.empty()) {
        xml += "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" + platform::xmpp::xmlEscape(text) +
               "</text>";
    }
    xml += "</stream:error></stream:stream>";
    send(xml);
}

void ScriptedConnection::startTls() {
    auto e = readElement();
    if (e->localName() != "starttls" || e->xmlns() != kTlsNs) {
        throw ScriptError("expected <starttls/>, got " + e->compactString());
    }
    if (!tlsContext_) throw ScriptError("the server has no certificate");
    send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    // <proceed/> must leave in plain text: as soon as `ssl_` is set, writeNow() encrypts. Batched
    // text is therefore sent before the session is made.
    flushWrites();
    ssl_ = SSL_new(tlsContext_);
    SSL_set_fd(ssl_, fd_);
    if (observer_) observer_(true);
    // Without blocking, so that its waits for the client's bytes are waits like any other.
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int accepted;
    // Each round lets OpenSSL go as far as it can, then waits for the direction it asks for. A
    // time-out is treated as a failed handshake.
    for (;;) {
        accepted = SSL_accept(ssl_);
        const int err = accepted == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, accepted);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        const auto saved = wakeFd_;
        wakeFd_ = -1;  // a handshake is not interrupted
        const int n = waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kGuard.count());
        wakeFd_ = saved;
        if (n <= 0) {
            accepted = 0;
            break;
        }
    }
    // Blocking again, because writeNow() takes every SSL_write() result of 0 or less as a failure,
    // and a full buffer on a non-blocking socket would give one.
    fcntl(fd_, F_SETFL, flags);
    if (observer_) observer_(false);
    if (accepted != 1) {
        // Cleared so that later reads, writes and drop() do not use a session that never came up.
        SSL_free(ssl_);
        ssl_ = nullptr;
        throw ScriptError("TLS handshake failed");
    }
    // The client opens a new stream inside TLS, and its second header needs a parser that has not
    // seen the first.
    parser_ = std::make_unique<XmlStreamParser>();
    raw_.clear();
}

std::string ScriptedConnection::saslFeatures(const NegotiationOptions& o) const {
    std::string f = "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
    for (auto& m : o.mechanisms) f += "<mechanism>" + m + "</mechanism>";
    f += "</mechanisms>";
    if (o.offerRegistration) f += "<register xmlns='http://jabber.org/features/iq-register'/>";
    return f;
}

// Serves one login attempt. False means that the client was sent a <failure/>; true means success,
// with a fresh parser for the stream the client then opens. A wrong element or an unknown
// mechanism throws.
bool ScriptedConnection::serveSasl(const std::string& user, const std::string& password) {
    auto auth = readElement();
    if (auth->localName() != "auth" || auth->xmlns() != kSaslNs) {
        throw ScriptError("expected <auth/>, got " + auth->compactString());
    }
    auto fail = [&] {
        send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
        return false;
    };
    auto mech = auth->attributeOr("mechanism");
    lastMechanism_ = mech;
    auto initial = base64::decode(auth->text()).value_or("");
    if (mech == "PLAIN") {
        // The message is authorization id, user and password, each after a NUL.
        std::string named = user;
        // With no expected user, whatever name the client gives is taken: in NUL "alice" NUL "pw"
        // the second NUL is at 6, so 5 characters from position 1 are the name.
        if (named.empty() && initial.size() > 1 && initial[0] == '\0')
            named = initial.substr(1, initial.find('\0', 1) - 1);
        const auto prefix = sasl::plainMessage(named, "");
        // An empty `password` accepts any password. Then only the part up to the second NUL is
        // compared, and what follows it, "pw" in the example, is kept for the test to look at.
        if (password.empty() ? initial.rfind(prefix, 0) != 0
                             : initial != sasl::plainMessage(named, password))
            return fail();
        lastPlainUser_ = named;
        lastPlainPassword_ = initial.substr(prefix.size());
    } else if (mech == "SCRAM-SHA-1") {
        ScramServer scram(password);
        auto first = scram.serverFirst(initial);
        // Unlike PLAIN, an empty `user` does not stand for any name here.
        if (first.empty() || scram.user() != user) return fail();
        send("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + base64::encode(first) +
             "</challenge>");
        auto response = readElement();
        if (response->localName() != "response") return fail();
        auto final = scram.serverFinal(base64::decode(response->text()).value_or(""));
        if (!final) return fail();
        // Success carries the server's signature for the client to check, so this branch does not
        // use the plain <success/> below.
        send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + base64::encode(*final) +
             "</success>");
        parser_ = std::make_unique<XmlStreamParser>();
        return true;
    } else {
        throw ScriptError("unexpected mechanism " + mech);
    }
    send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    parser_ = std::make_unique<XmlStreamParser>();
    return true;
}

// Answers the resource binding on the stream opened after login and returns the full address given
// to the client. A client that asks for no resource gets "generated".
std::string ScriptedConnection::serveBind(const NegotiationOptions& o) {
    readStreamHeader();
    sendStreamHeader(o.domain, "s3");
    std::string features = "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";
    if (o.session) features += "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>";
    sendFeatures(features);
    auto iq = readElement();
    auto bind = iq->child("bind", "urn:ietf:params:xml:ns:xmpp-bind");
    if (!bind) throw ScriptError("expected a bind request, got " + iq->compactString());
    std::string resource = bind->childText("resource");
    if (resource.empty()) resource = "generated";
    // When the options leave the user open, the name comes from the PLAIN login, so serveSasl()
    // must have run before.
    std::string jid = (o.user.empty() ? lastPlainUser_ : o.user) + "@" + o.domain + "/" + resource;
    send("<iq type='result' id='" + iq->attributeOr("id") +
         "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" + jid + "</jid></bind></iq>");
    // Expected only if <session/> was offered above; otherwise this read would wait for a request
    // that does not come.
    if (o.session) {
        auto s = readElement();
        if (!s->child("session", "urn:ietf:params:xml:ns:xmpp-session")) {
            throw ScriptError("expected a session request, got " + s->compactString());
        }
        send("<iq type='result' id='" + s->attributeOr("id") + "'/>");
    }
    return jid;
}

// Stops once the SASL features are sent, so that a test can play the login itself. With
// `requireTls` the first features offer nothing but TLS; without it the mechanisms are listed as
// well, yet startTls() still expects the client to choose TLS.
void ScriptedConnection::negotiateUntilConnected(const NegotiationOptions& o) {
    readStreamHeader();
    sendStreamHeader(o.domain, "s1");
    if (o.tls) {
        sendFeatures("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>" +
                     std::string(o.requireTls ? "<required/>" : "") + "</starttls>" +
                     (o.requireTls ? std::string() : saslFeatures(o)));
        startTls();
        readStreamHeader();
        sendStreamHeader(o.domain, "s2");
    }
    sendFeatures(saslFeatures(o));
}

// False stands for a refused login only; other departures from the script throw.
bool ScriptedConnection::negotiate(const NegotiationOptions& o) {
    negotiateUntilConnected(o);
    if (!serveSasl(o.user, o.password)) return false;
    serveBind(o);
    return true;
}

// --- ScriptedXmppServer -------------------------------------------------------------------------

ScriptedXmppServer::ScriptedXmppServer(std::optional<std::filesystem::path> pkiDir) {
    listen();
    if (pkiDir) useCertificates(makeTestPki(*pkiDir));
}

ScriptedXmppServer::ScriptedXmppServer(const TestPki& pki) {
    listen();
    useCertificates(pki);
}

void ScriptedXmppServer::listen() {
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that hangs up during a
    // handshake it refused must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks one, which is read back below. From listen() on,
    // clients can connect before accept() is called: the kernel queues them.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        throw ScriptError("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

// Keeps the CA's path for clients to trust and loads the server's certificate and key. Without
// this call `tls_` stays null and startTls() throws.
void ScriptedXmppServer::useCertificates(const TestPki& pki) {
    caCert_ = pki.caCert;
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, pki.serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw ScriptError("cannot load the test certificate");
    }
}

ScriptedXmppServer::~ScriptedXmppServer() {
    if (listenFd_ >= 0) ::close(listenFd_);
    // Connections hold this pointer without owning it, so the server has to live until their
    // startTls(). A session already made keeps its own reference.
    if (tls_) SSL_CTX_free(tls_);
}

// Null when nobody connects within the guard or the accept fails, so callers must check the
// result.
std::unique_ptr<ScriptedConnection> ScriptedXmppServer::accept(ScriptedConnection::Guard guard) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return nullptr;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<ScriptedConnection>(fd, tls_);
}

bool ScriptedXmppServer::hasPendingConnection() const {
    pollfd p{listenFd_, POLLIN, 0};
    // A time of 0 just looks: the connection stays queued for accept().
    return ::poll(&p, 1, 0) > 0;
}

// Waits without a limit for a client or a wake. True leaves the connection for accept() to take.
// If both are ready the client wins and the wake stays pending; a wake alone is consumed, so the
// next call waits again.
bool ScriptedXmppServer::waitForConnection(int wakeFd) const {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) return false;
    if (p[0].revents & POLLIN) return true;
    eventfd_t count;
    eventfd_read(wakeFd, &count);
    return false;
}

::testing::AssertionResult XmlEquals(const platform::xmpp::Element& actual,
                                     std::string_view expected) {
    // Both sides are compared as parsed elements, so the quote style of attributes in `expected`
    // does not matter. Text that does not parse fails the assertion with a message of its own.
    auto e = Element::parse(expected);
    if (!e) return ::testing::AssertionFailure() << "expected text is not XML: " << expected;
    if (actual.equals(*e)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.compactString() << "\nwanted "
                                         << e->compactString();
}

}  // namespace testsupport

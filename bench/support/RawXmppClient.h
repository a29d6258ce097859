// The benchmarks' network baseline: the simplest client that does the same work on the same
// path — one blocking TCP socket, STARTTLS with OpenSSL, SASL PLAIN, resource binding — and
// then writes prebuilt stanzas and reads raw bytes, with no XML tree, no queues and nothing of
// the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

class RawXmppClient {
  public:
    // Connects to 127.0.0.1:`port`, secures the stream (trusting `caFile`) and logs in as
    // user@domain; throws on any failure.
    RawXmppClient(uint16_t port, const std::string& domain, const std::string& caFile,
                  const std::string& user, const std::string& password)
        : domain_(domain) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        openStream();
        readUntil("</stream:features>");
        writePlain("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        readUntil("<proceed");
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, domain.c_str());
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
        in_.clear();
        openStream();
        readUntil("</stream:features>");
        const std::string credentials = std::string(1, '\0') + user + '\0' + password;
        write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
              base64(credentials) + "</auth>");
        readUntil("<success");
        in_.clear();
        openStream();
        readUntil("</stream:features>");
        write(
            "<iq type='set' id='bind1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
            "<resource>raw</resource></bind></iq>");
        readUntil("</iq>");
        in_.clear();
    }
    ~RawXmppClient() {
        if (ssl_) {
            SSL_write(ssl_, "</stream:stream>", 16);  // the peer may be gone: no throwing here
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawXmppClient(const RawXmppClient&) = delete;
    RawXmppClient& operator=(const RawXmppClient&) = delete;

    // Sends the first (available) presence, after which the server delivers what it kept.
    void sendPresence() { write("<presence/>"); }

    void write(std::string_view data) {
        size_t done = 0;
        while (done < data.size()) {
            int n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                         : static_cast<int>(::send(fd_, data.data() + done, data.size() - done, 0));
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
    }
    // From now on a read that waits longer than `seconds` counts as the stream's end.
    void setReadTimeout(int seconds) {
        timeval t{seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    // Reads more bytes into the buffer; false when the stream ended.
    bool readMore() {
        char buf[65536];
        int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf)
                     : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Reads until `count` occurrences of `marker` have arrived (counted once each, across reads).
    void readCount(std::string_view marker, int count) {
        int seen = 0;
        size_t scanned = 0;
        while (seen < count) {
            for (size_t at; (at = in_.find(marker, scanned)) != std::string::npos;) {
                ++seen;
                scanned = at + marker.size();
            }
            if (seen >= count) break;
            // Keep the tail that may hold the start of a marker.
            if (scanned < in_.size() && in_.size() > marker.size()) {
                in_.erase(0, std::max(scanned, in_.size() - marker.size()));
                scanned = 0;
            }
            if (!readMore()) throw std::runtime_error("stream ended");
        }
        in_.clear();
    }
    std::string& buffer() { return in_; }
    const std::string& domain() const { return domain_; }

  private:
    void openStream() {
        std::string header = "<?xml version='1.0'?><stream:stream to='" + domain_ +
                             "' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
        ssl_ ? write(header) : writePlain(header);
    }
    void writePlain(std::string_view data) { write(data); }
    void readUntil(std::string_view marker) {
        while (in_.find(marker) == std::string::npos) {
            if (!readMore()) throw std::runtime_error("stream ended before " + std::string(marker));
        }
        in_.erase(0, in_.find(marker) + marker.size());
    }
    static std::string base64(const std::string& in) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        for (; i + 2 < in.size(); i += 3) {
            uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
            for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
        }
        if (i + 1 == in.size()) {
            uint32_t v = uint8_t(in[i]) << 16;
            out += t[(v >> 18) & 63];
            out += t[(v >> 12) & 63];
            out += "==";
        } else if (i + 2 == in.size()) {
            uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
            out += t[(v >> 18) & 63];
            out += t[(v >> 12) & 63];
            out += t[(v >> 6) & 63];
            out += '=';
        }
        return out;
    }

    std::string domain_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string in_;
};

// Prebuilt chat stanzas of `count` texts to `to`, as one block of bytes.
inline std::string rawChatStanzas(const std::string& to, const std::string& prefix, int count,
                                  const std::string& from) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::string id = prefix + std::to_string(i);
        out += "<message type='chat' to='" + to + "' id='" + id +
               "'><body>{&quot;from&quot;:&quot;" + from + "&quot;,&quot;to&quot;:&quot;" +
               to.substr(0, to.find('@')) +
               "&quot;,&quot;bodies&quot;:[{&quot;type&quot;:&quot;txt&quot;,&quot;msg&quot;:"
               "&quot;text " +
               std::to_string(i) + "&quot;}]}</body></message>";
    }
    return out;
}

}  // namespace bench

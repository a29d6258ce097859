#pragma once
// Tests: a loopback connection to a service spoken to by hand. Every wait on it is for an event
// (bytes, room to send, the end), with a guard of a minute that only catches a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Ascii.h"

namespace devserver::test {

inline int portOf(const std::string& base) {
    return std::stoi(base.substr(base.rfind(':') + 1));
}

class RawConnection {
  public:
    static constexpr int kGuardMs = 60000;

    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
                     (errno == EINPROGRESS && wait(POLLOUT));
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    int fd() const { return fd_; }

    // Sends all of `bytes`; false, with the reason, when the server ended the connection first.
    testing::AssertionResult send(std::string_view bytes) {
        if (!connected_) return testing::AssertionFailure() << "no connection";
        for (size_t off = 0; off < bytes.size();) {
            const size_t n = sendSome(bytes.substr(off));
            if (failed_) {
                return testing::AssertionFailure()
                       << "sent " << off << " of " << bytes.size() << ": " << std::strerror(errno);
            }
            if (n == 0 && !wait(POLLOUT)) return testing::AssertionFailure() << "no room to send";
            off += n;
        }
        return testing::AssertionSuccess();
    }

    // Sends `bytes` until the server answers or ends the connection, as a client that watches
    // for an early answer does; answers how many were sent.
    size_t sendWhileUnanswered(std::string_view bytes) {
        size_t off = 0;
        while (off < bytes.size() && !failed_) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, kGuardMs) <= 0) break;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
            off += sendSome(bytes.substr(off));
        }
        return off;
    }

    // Sends what the socket takes now, without waiting.
    size_t sendSome(std::string_view bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), std::min<size_t>(bytes.size(), 64 * 1024),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        failed_ = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return 0;
    }

    void endSending() { ::shutdown(fd_, SHUT_WR); }

    struct Answer {
        int status = 0;  // 0: the connection ended first
        std::string head;
        std::string body;
    };

    // The next answer on the connection (its body by Content-Length, as the services send).
    Answer read() {
        for (;;) {
            if (auto a = takeAnswer()) return *a;
            if (ended_ || !wait(POLLIN) || !receiveSome()) return Answer{};
        }
    }

    // Reads what has come, without waiting; false once the connection has ended.
    bool receiveSome() {
        char chunk[16 * 1024];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        ended_ = true;
        return false;
    }

    // An answer whole in what has come so far.
    std::optional<Answer> takeAnswer() {
        const size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        Answer a;
        a.head = buffer_.substr(0, end + 2);
        size_t length = 0;
        const std::string lowerHead = platform::foundation::asciiLower(a.head);
        if (size_t at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(a.head.substr(at + 17));
        if (buffer_.size() < end + 4 + length) return std::nullopt;
        a.body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        a.status = std::stoi(a.head.substr(a.head.find(' ') + 1));
        return a;
    }

    static bool saysClose(const Answer& a) {
        return platform::foundation::asciiLower(a.head).find("\r\nconnection: close\r\n") !=
               std::string::npos;
    }

  private:
    bool wait(short events) {
        pollfd p{fd_, events, 0};
        const bool ready = ::poll(&p, 1, kGuardMs) > 0;
        if (!ready) ADD_FAILURE() << "no event on the connection within the guard";
        return ready;
    }

    int fd_;
    bool connected_ = false;
    bool failed_ = false;
    bool ended_ = false;
    std::string buffer_;
};

}  // namespace devserver::test

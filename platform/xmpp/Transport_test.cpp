// The transport's reading against a plain loopback socket: it keeps pace with its reader.
#include "platform/xmpp/Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/ProcessThreads.h"

namespace platform::xmpp {
namespace {

using namespace std::chrono_literals;

// The other end of one connection, on a plain blocking socket. A write that makes no progress
// for half a second means the other side stopped reading (under load it may only be slow: the
// checks below then hold all the same); reads give up after ten seconds.
class Peer {
  public:
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        socklen_t n = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
    }
    void accept() {
        fd_ = ::accept(listener_, nullptr, nullptr);
        timeval stalled{0, 500'000}, guard{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    }
    // Writes until `limit` bytes are out or the other side stopped reading; answers the bytes out.
    size_t writeUntilBlocked(size_t limit) {
        const std::string block(64 * 1024, 'x');
        size_t out = 0;
        while (out < limit) {
            auto n = ::send(fd_, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            out += static_cast<size_t>(n);
        }
        return out;
    }
    // Reads until `n` bytes are in or nothing came for the guard; answers the bytes read.
    size_t read(size_t n) {
        std::vector<char> buf(64 * 1024);
        size_t in = 0;
        while (in < n) {
            auto got = ::recv(fd_, buf.data(), std::min(buf.size(), n - in), 0);
            if (got <= 0) break;
            in += static_cast<size_t>(got);
        }
        return in;
    }
    // Whether the other side ended the connection (rather than the read's guard passing).
    bool readsEnd() {
        char c;
        ssize_t got;
        while ((got = ::recv(fd_, &c, 1, 0)) > 0) {
        }
        return got == 0;
    }
    uint16_t port = 0;

  private:
    int listener_ = -1;
    int fd_ = -1;
};

// What the transport hands its reader: every chunk, its hold kept while `keep` is set; with
// `stanzasAtFirst`, that many stanza holds taken at the first chunk.
struct Reader {
    std::mutex m;
    std::condition_variable cv;
    size_t bytes = 0;
    int chunks = 0;
    bool keep = true;
    std::vector<Transport::ReadHold> holds;
    std::shared_ptr<Transport> transport;
    int stanzasAtFirst = 0;

    Transport::Handlers handlers() {
        Transport::Handlers h;
        h.onData = [this](std::string data, Transport::ReadHold hold) {
            std::lock_guard l(m);
            if (chunks++ == 0) {
                for (int i = 0; i < stanzasAtFirst; ++i) holds.push_back(transport->holdStanza());
            }
            bytes += data.size();
            if (keep) holds.push_back(std::move(hold));
            cv.notify_all();
        };
        h.onClosed = [](Error) {};
        return h;
    }
    void release() {
        std::lock_guard l(m);
        keep = false;
        holds.clear();
    }
    bool waitBytes(size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 30s, [&] { return bytes >= n; });
    }
    int chunkCount() {
        std::lock_guard l(m);
        return chunks;
    }
    bool waitChunks(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 30s, [&] { return chunks >= n; });
    }
};

std::shared_ptr<Transport> connected(Peer& peer, Reader& reader) {
    auto t = Transport::create(reader.handlers());
    {
        std::lock_guard l(reader.m);
        reader.transport = t;
    }
    std::promise<std::optional<Error>> done;
    t->connect({{"127.0.0.1", peer.port}}, [&](std::optional<Error> e) { done.set_value(e); });
    peer.accept();
    EXPECT_FALSE(done.get_future().get().has_value());
    return t;
}

TEST(TransportTest, ReadingWaitsWhileTheReaderHoldsChunksOrStanzas) {
    struct Case {
        const char* name;
        bool keepChunks;
        int stanzasAtFirst;
        int chunksRead;
    };
    const Case cases[] = {
        {"every chunk kept", true, 0, Transport::kChunksAhead},
        {"a window of stanzas in hand", false, Transport::kStanzasInHand, 1},
        {"one stanza short of the window", false, Transport::kStanzasInHand - 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        Reader reader;
        reader.keep = c.keepChunks;
        reader.stanzasAtFirst = c.stanzasAtFirst;
        auto t = connected(peer, reader);
        // The peer's writes stop once the kernel's buffers are full: the transport read no more.
        // (Short of the window, it reads on: everything arrives with the holds kept.)
        const size_t limit = c.chunksRead < 0 ? 8u << 20 : 256u << 20;
        const size_t out = peer.writeUntilBlocked(limit);
        if (c.chunksRead < 0) {
            EXPECT_TRUE(reader.waitBytes(out));
        } else {
            ASSERT_LT(out, limit);
            EXPECT_TRUE(reader.waitChunks(c.chunksRead));
            EXPECT_EQ(reader.chunkCount(), c.chunksRead);
        }
        // Dropping the holds lets everything through.
        reader.release();
        EXPECT_TRUE(reader.waitBytes(out));
        t->close(false);
    }
}

TEST(TransportTest, ReadingWaitsWhileTooMuchWaitsToBeWritten) {
    Peer peer;
    Reader reader;
    reader.keep = false;
    auto t = connected(peer, reader);
    // More than the kernel's buffers take while the peer does not read.
    constexpr size_t kWritten = 64u << 20;
    const std::string block(1 << 20, 'y');
    for (size_t i = 0; i < kWritten / block.size(); ++i) t->write(block);
    ASSERT_EQ(peer.read(1), 1u);  // the client's writes have begun
    const size_t out = peer.writeUntilBlocked(256u << 20);
    ASSERT_LT(out, 256u << 20);
    // The read already waiting at the start may take one chunk; no further read is made.
    EXPECT_LE(reader.chunkCount(), 1);
    // Once the peer takes what was written, reading goes on.
    EXPECT_EQ(peer.read(kWritten - 1), kWritten - 1);
    EXPECT_TRUE(reader.waitBytes(out));
    t->close(false);
}

// A transport closed while it waits for its read to stop (to secure the connection, or to say
// goodbye) still ends once nothing refers to it: the step it was to take next goes with it.
TEST(TransportTest, AClosedTransportEndsWhileItWaitedForItsReadToStop) {
    Peer peer;
    Reader reader;
    reader.keep = false;
    std::weak_ptr<Transport> gone;
    {
        auto t = connected(peer, reader);
        gone = t;
        // The read under way is cancelled for the handshake, and the close comes before the
        // cancelled read has ended.
        t->startTls(TlsSettings{}, [](std::optional<Error>, std::shared_ptr<TrustContext>) {});
        t->close(false);
        std::lock_guard l(reader.m);
        reader.transport.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(gone.expired()) << "the closed transport is still held";
}

// The end of the process's threads closes the I/O thread's connections (their peers read the end)
// and ends the thread. A transport made after it runs on an I/O thread of its own, which the next
// end ends in turn.
TEST(TransportTest, TheEndOfTheProcessThreadsClosesTheConnections) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer peer;
        Reader reader;
        reader.keep = false;
        std::shared_ptr<Transport> t;
        {
            dispatch::ProcessThreads threads;
            t = connected(peer, reader);
            t->write("<presence/>");
            EXPECT_EQ(peer.read(11), 11u);
        }
        EXPECT_TRUE(peer.readsEnd());
        std::lock_guard l(reader.m);
        reader.transport.reset();
    }
}

}  // namespace
}  // namespace platform::xmpp

#pragma once
// The scripted server of the seeded runs over the real session: an acceptor and a thread per
// connection, in the test process, and whether that side is idle, judged by what each thread
// waits on and what the kernel holds, never by how long anything was quiet.
//
// Idle means: no connection waits to be accepted or is being set up; every connection's thread
// has ended or is blocked waiting for the client's bytes with no command for it, nothing unread in
// its socket and nothing of the client's on its way to it; and (for the schedule's clock) nothing
// the server wrote is on its way to the client or unread there, and the client's I/O thread is
// blocked in its wait with no work in hand. Both ends of each connection are in this process: the
// client's socket is found by its address.
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xmpp/TransportWatch.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace chat_testing {

// One connection as the server plays it; a test's own connection derives from it.
struct ServedConnection {
    std::unique_ptr<testsupport::ScriptedConnection> c;
    std::thread thread;
    std::atomic<bool> done{false};
    // Commands wake the thread's reads while it serves them (not during its negotiation).
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> serving{false};
    std::atomic<int> queued{0};  // commands given and not yet carried out
    std::mutex mutex;            // the commands, and what a test adds
    std::deque<std::string> commands;

    virtual ~ServedConnection() { ::close(wake); }
    void give(const std::string& what) {
        ++queued;
        {
            std::lock_guard l(mutex);
            commands.push_back(what);
        }
        eventfd_write(wake, 1);
    }
    std::optional<std::string> next() {
        std::lock_guard l(mutex);
        if (commands.empty()) return std::nullopt;
        auto what = std::move(commands.front());
        commands.pop_front();
        return what;
    }
};

template <class Conn>
class ScriptedSessionServer {
  public:
    explicit ScriptedSessionServer(testsupport::ScriptedXmppServer& server) : server_(server) {
        static platform::xmpp::transportwatch::Activity activity;
        platform::xmpp::transportwatch::install(&activity);
        io_ = &activity;
    }
    ~ScriptedSessionServer() {
        stop();
        ::close(stopWake_);
        ::close(stopAll_);
    }

    // `accepted` makes a connection ready (under the lock, before its thread starts), `serve`
    // runs on its thread.
    void start(std::function<void(Conn&)> accepted, std::function<void(Conn&)> serve) {
        stop_ = false;
        eventfd_t count;
        eventfd_read(stopAll_, &count);
        serve_ = std::move(serve);
        acceptor_ = std::thread([this, accepted = std::move(accepted)] {
            while (!stop_) {
                accepting_ = false;
                if (!server_.waitForConnection(stopWake_)) continue;
                // Set before the connection leaves the queue of those waiting, and let go once it
                // is listed (and at work until its first wait): it is work under way throughout.
                accepting_ = true;
                if (stop_) break;
                auto c = server_.accept(std::chrono::milliseconds(0));
                if (!c) continue;
                auto conn = std::make_unique<Conn>();
                conn->c = std::move(c);
                // Each turn of the server comes to the client in one piece, for the replay; an end
                // is kept in the kernel's view until it reached the client.
                conn->c->batchWrites();
                conn->c->keepSocketAfterDrop();
                conn->c->stopOn(stopAll_);
                std::lock_guard lock(mutex);
                accepted(*conn);
                auto* raw = conn.get();
                conn->thread = std::thread([this, raw] {
                    serve_(*raw);
                    end(*raw);
                });
                connections.push_back(std::move(conn));
            }
            accepting_ = false;
        });
    }
    void stop() {
        stop_ = true;
        eventfd_write(stopWake_, 1);
        eventfd_write(stopAll_, 1);
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lock(mutex);
        for (auto& c : connections)
            if (c->thread.joinable()) c->thread.join();
        connections.clear();
    }
    bool stopping() const { return stop_; }

    // The thread's connection has ended (it reads no more).
    void end(Conn& conn) {
        {
            std::lock_guard l(endedMutex_);
            conn.done = true;
        }
        ended_.notify_all();
    }

    enum class Served { ByCommand, ClientLeft, Stopped };
    // Serves the session once negotiated: runs each command (`command` false: the connection
    // ended) and answers each element the client sends (`answer` false: ended), until then, the
    // client's end (its socket is closed too, so that the client's goodbye ends at once) or the
    // server's.
    Served serveSession(Conn& conn, const std::function<bool(const std::string&)>& command,
                        const std::function<bool(const platform::xmpp::ElementPtr&)>& answer) {
        auto& c = *conn.c;
        c.wakeOn(conn.wake);
        conn.serving = true;
        for (;;) {
            if (!runCommands(conn, command)) return Served::ByCommand;
            if (stop_) {
                c.drop();
                return Served::Stopped;
            }
            platform::xmpp::ElementPtr e;
            try {
                e = c.readElement();
            } catch (const testsupport::ScriptWoken&) {
                continue;
            } catch (const testsupport::ScriptError&) {
                c.drop();
                return stop_ ? Served::Stopped : Served::ClientLeft;
            }
            if (!answer(e)) return Served::ByCommand;
        }
    }
    // Waits for the client to close the connection (true), or for a "drop" (when
    // `dropOnCommand`; other commands are let go) or the test's end (false: the connection is
    // dropped then).
    bool awaitClientClose(Conn& conn, bool dropOnCommand) {
        conn.c->wakeOn(conn.wake);
        conn.serving = true;
        for (;;) {
            bool drop = false;
            while (auto what = conn.next()) {
                drop = drop || (dropOnCommand && *what == "drop");
                --conn.queued;
            }
            if (drop || stop_) {
                conn.c->drop();
                return false;
            }
            try {
                // Closed on this side too, so that the client's goodbye ends at once.
                if (conn.c->waitForClose() || !stop_) {
                    conn.c->drop();
                    return true;
                }
            } catch (const testsupport::ScriptWoken&) {
            }
        }
    }
    // Runs the commands given; false once one ended the connection.
    bool runCommands(Conn& conn, const std::function<bool(const std::string&)>& command) {
        while (auto what = conn.next()) {
            const bool goOn = command(*what);
            --conn.queued;
            if (!goOn) return false;
        }
        return true;
    }

    // The server's side has taken in everything the client set off, and is waiting for it.
    bool settled() const { return idle(false); }
    // The server's side, or the traffic between it and the client's I/O thread, is at work on
    // something the client's gated threads will hear of. Any thread (takes the list's lock).
    bool busy() const { return !idle(true); }
    // What busy() saw last, for a report.
    std::string whyBusy() const {
        std::string why;
        idle(true, &why);
        return why;
    }

    // Waits until settled() holds. The kernel's queues signal nothing: looked at again at each
    // turn, the outcome depends only on what is waited for.
    void awaitSettled() const {
        std::unique_lock l(endedMutex_);
        while (!settled()) ended_.wait_for(l, std::chrono::milliseconds(1));
    }
    // Waits until `holds` (over the connections' ends) holds, or `whileThis` no longer does.
    void awaitEnds(const std::function<bool()>& holds, const std::function<bool()>& whileThis) {
        std::unique_lock l(endedMutex_);
        while (whileThis() && !holds()) ended_.wait_for(l, std::chrono::milliseconds(1));
    }

    mutable std::mutex mutex;  // the list
    std::vector<std::unique_ptr<Conn>> connections;

  private:
    static constexpr int kEstablished = 1, kCloseWait = 8;  // the kernel's TCP states
    struct Tcp {
        bool ok = false;
        int state = 0;
        uint64_t received = 0, acked = 0;
        int inq = 0, outq = 0;
    };
    static Tcp tcp(int fd) {
        // The kernel's tcp_info, whose byte counts the C library's copy of it lacks.
        constexpr int kTcpInfo = 11, kStateAt = 0, kAckedAt = 120, kReceivedAt = 128;
        Tcp t;
        unsigned char info[256] = {};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, kTcpInfo, info, &len) != 0 || len < kReceivedAt + 8)
            return t;
        ioctl(fd, SIOCOUTQ, &t.outq);
        ioctl(fd, SIOCINQ, &t.inq);
        t.state = info[kStateAt];
        std::memcpy(&t.acked, info + kAckedAt, 8);
        std::memcpy(&t.received, info + kReceivedAt, 8);
        t.ok = true;
        return t;
    }
    static int port(int fd, bool peer) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                           : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return r == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
    }
    // The client's sockets to this server, by their own port.
    std::map<int, int> clientSockets() const {
        std::map<int, int> found;
        DIR* d = opendir("/proc/self/fd");
        if (!d) return found;
        while (auto* entry = readdir(d)) {
            const int fd = std::atoi(entry->d_name);
            if (fd <= 2 || fd == dirfd(d)) continue;
            if (port(fd, true) == server_.port()) found[port(fd, false)] = fd;
        }
        closedir(d);
        return found;
    }
    // Whether the I/O thread is blocked waiting for its sockets.
    static bool ioThreadWaits() {
        const int tid = platform::xmpp::transportwatch::ioThreadId();
        if (tid == 0) return true;  // no transport yet
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        in >> number;                                            // "running" reads as none
        return number == 232 || number == 281 || number == 441;  // the epoll waits
    }
    // Whether everything written one way reached the other end and was read there. The side
    // that opened the connection counts its SYN among the bytes acknowledged.
    static bool delivered(const Tcp& from, const Tcp& to, bool fromOpened) {
        return from.outq + from.acked - (fromOpened ? 1 : 0) == to.received && to.inq == 0;
    }

    bool idle(bool withClient, std::string* why = nullptr) const {
        const auto busy = [&](std::string what) {
            if (why) *why = std::move(what);
            return false;
        };
        // In this order: a connection taken from the queue is counted as being accepted until it
        // is listed, and a listed one as busy until its thread waits.
        if (server_.hasPendingConnection() || accepting_)
            return busy("a connection being accepted");
        const uint64_t endedBefore = io_->handlersEnded.load();
        const uint64_t begunBefore = io_->handlersBegun.load();
        if (withClient && (io_->outstanding.load() > 0 || begunBefore != endedBefore))
            return busy("the I/O thread has work in hand");
        if (!withClient && io_->outstanding.load() > 0)
            return busy("the I/O thread has work in hand");
        auto clients = clientSockets();
        std::lock_guard lock(mutex);
        for (const auto& conn : connections) {
            auto& c = *conn->c;
            const uint64_t waitsBefore = c.waitsEnded();
            const bool done = conn->done;
            if (!done && (!c.waitingForClient() || (conn->serving && conn->queued > 0)))
                return busy("a connection's thread at work");
            const int clientPort = port(c.fd(), true);
            auto it = clients.find(clientPort);
            const Tcp s = tcp(c.fd());
            if (it == clients.end()) {
                // The client closed its socket: its end is on its way while the server's
                // connection stands.
                if (!done && s.ok && s.state == kEstablished)
                    return busy("the client's end on its way");
            } else {
                // Read in this order, each count of bytes that arrived before the count of bytes
                // sent, so that traffic meanwhile shows as on its way.
                const Tcp cl = tcp(it->second);
                const Tcp s2 = tcp(c.fd());
                if (!done && (s.inq > 0 || s.state == kCloseWait || !delivered(cl, s, true)))
                    return busy("the client's bytes on their way to the server");
                // What reaches a socket whose reader has fallen behind waits on the reader.
                if (withClient && !io_->held(clientPort) &&
                    (!delivered(s2, cl, false) || cl.state == kCloseWait))
                    return busy("the server's bytes on their way to the client");
                if (port(it->second, true) != server_.port() ||
                    port(it->second, false) != clientPort)
                    return busy("a socket's number changed hands");
                clients.erase(it);
            }
            if (c.waitsEnded() != waitsBefore) return busy("a connection's thread woke");
        }
        // A client's socket the server has not listed is a connection being set up.
        if (!clients.empty()) return busy("a connection being set up");
        if (withClient && (!ioThreadWaits() || io_->handlersBegun.load() != begunBefore))
            return busy("the I/O thread is not waiting");
        return true;
    }

    testsupport::ScriptedXmppServer& server_;
    platform::xmpp::transportwatch::Activity* io_ = nullptr;
    std::function<void(Conn&)> serve_;  // on each connection's thread
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepting_{false};
    int stopWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the acceptor's
    int stopAll_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);   // every connection's reads
    mutable std::mutex endedMutex_;
    mutable std::condition_variable ended_;
};

}  // namespace chat_testing

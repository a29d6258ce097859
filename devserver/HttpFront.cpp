/*
 * Serves HTTP with one epoll thread for the sockets and a pool of workers for the routes, so a
 * slow client costs memory but no worker. The loop reads bytes into a connection's framer, queues
 * each whole request as a job, and a worker runs the service on it in memory; the answer returns
 * through a second queue and an eventfd, and the loop sends it. Connections and timers belong to
 * the loop's thread, while the two queues have a mutex each. Callers use listen(), then start(),
 * then stop(), which the destructor also calls.
 */
#include "devserver/HttpFront.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Ascii.h"

namespace devserver {

namespace {

using FrontClock = std::chrono::steady_clock;

// Also the size of the loop's one read buffer. With four reads a turn, a connection brings in at
// most 256 KiB before the others get theirs.
constexpr size_t kReadChunk = 64 * 1024;
// Reads of one connection in one turn, so that a fast sender does not hold the others up.
constexpr int kReadsPerTurn = 4;
// Connections left in the backlog are not lost: the listener is level-triggered and wakes the loop
// again.
constexpr int kAcceptsPerTurn = 64;
// Requests on one connection before it is closed (the library's figure, which its answers name).
constexpr int kKeepAliveMax = 5;
// After an answer that closes the connection, what the client still sends is read and dropped
// this long, up to four times the body limit, so that the answer reaches it rather than a reset.
constexpr std::chrono::milliseconds kLinger{2000};
// Accepting pauses this long when the process has no descriptor left.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// These two values mark the listener and the eventfd in epoll's data; connection ids start at 2 so
// that they cannot collide.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;

// The request as the library reads it: the head, then the body; what it writes is the answer.
class HandedStream final : public httplib::Stream {
  public:
    // Keeps references only, so the request and both peers must outlive the stream.
    HandedStream(const FramedRequest& request, const Service::Peer& remote,
                 const Service::Peer& local)
        : request_(request), remote_(remote), local_(local) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    // One read never spans head and body. With a head of 100 bytes and a body of 16, reads of 4096
    // return 100, then 16, then 0 for the end.
    ssize_t read(char* ptr, size_t size) override {
        const std::string& from = at_ < request_.head.size() ? request_.head : request_.body;
        const size_t offset = at_ < request_.head.size() ? at_ : at_ - request_.head.size();
        const size_t n = std::min(size, from.size() - offset);
        std::memcpy(ptr, from.data() + offset, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        written.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = remote_.ip;
        port = remote_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = local_.ip;
        port = local_.port;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string written;

  private:
    const FramedRequest& request_;
    const Service::Peer& remote_;
    const Service::Peer& local_;
    size_t at_ = 0;
};

// For a family other than IPv4 and IPv6 the address text stays empty.
Service::Peer peerOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    Service::Peer peer;
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        peer.port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        peer.port = ntohs(a.sin6_port);
    }
    peer.ip = text;
    return peer;
}

// Whether an answer's head says "Connection: close" (a route may say so, as well as the front).
bool answerCloses(const std::string& answer) {
    // The + 2 keeps the line end of the last field, so the value search below finds its end there
    // too. Without a blank line, npos + 2 wraps to 1 and the head is a single character, which
    // matches nothing.
    const std::string head = platform::foundation::asciiLower(
        std::string_view(answer).substr(0, answer.find("\r\n\r\n") + 2));
    // The leading line end ties the match to the start of a field name, so "Proxy-Connection:"
    // does not count.
    for (size_t at = head.find("\r\nconnection:"); at != std::string::npos;
         at = head.find("\r\nconnection:", at + 1)) {
        // 13 is the length of the searched text: two for the line end, eleven for "connection:".
        const size_t from = at + 13;
        const std::string_view value =
            std::string_view(head).substr(from, head.find("\r\n", from) - from);
        if (value.find("close") != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

Service::Service() {
    // A request the front refused reaches no route: the service words the refusal.
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const std::string field(kRefusalField);
        if (!req.has_header(field)) return HandlerResponse::Unhandled;
        res.status = std::stoi(req.get_header_value(field));
        return HandlerResponse::Handled;
    });
}

// Runs on several workers at once, each with its own stream. The library's closed flag goes no
// further; the loop learns of a close from the answer's head, in takeAnswers().
std::string Service::answer(const FramedRequest& request, bool close, const Peer& remote,
                            const Peer& local) {
    HandedStream stream(request, remote, local);
    bool closed = false;
    process_request(stream, close, closed, nullptr);
    return std::move(stream.written);
}

struct HttpFront::Impl {
    Service& service;
    FrontOptions options;
    Service::Peer local;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread loop;
    std::vector<std::thread> workers;
    bool started = false;

    // Owned by the loop's thread.
    struct Connection {
        // Never reused, unlike the descriptor, so a late answer or event for a closed connection
        // finds no entry instead of a stranger's.
        uint64_t id = 0;
        int fd = -1;
        Service::Peer peer;
        RequestFramer framer;
        std::string readAhead;  // bytes after the request being answered
        std::string out;        // answer bytes not yet taken
        size_t outAt = 0;
        // Reading leads to Answering when a request is whole, then to Writing; from there back to
        // Reading, or to Lingering if the connection is to close.
        enum class Phase { Reading, Answering, Writing, Lingering } phase = Phase::Reading;
        bool closeAfter = false;
        int served = 0;
        // The event mask epoll now has for the socket, which lets arm() skip a system call when
        // nothing changes.
        uint32_t armed = 0;
        // Valid only while timed is true.
        std::set<std::pair<FrontClock::time_point, uint64_t>>::iterator timer;
        bool timed = false;
        size_t inFlight = 0;  // the request with the workers
        size_t dropped = 0;   // read and dropped while lingering
        size_t counted = 0;   // its share of held
        // Set by close(), while the object itself lives on until settle(), so that callers further
        // up the stack can still look at it.
        bool dead = false;

        explicit Connection(const FramerLimits& limits) : framer(limits) {}
    };
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    // Ordered by time, then id, so that equal times stay apart; a connection has at most one
    // entry.
    std::set<std::pair<FrontClock::time_point, uint64_t>> timers;
    uint64_t nextId = 2;
    bool acceptPaused = false;
    FrontClock::time_point acceptResumes;
    std::unique_ptr<char[]> readBuffer = std::make_unique<char[]>(kReadChunk);
    std::atomic<bool> stopping{false};
    // Written by the loop alone; atomic because takePeakHeld() may read it from another thread.
    std::atomic<size_t> held{0};
    std::atomic<size_t> peak{0};

    // Between the loop and the workers.
    struct Job {
        // A job carries an id and copies of what it needs, not a pointer, because the loop may
        // close the connection while a worker is busy with it.
        uint64_t id;
        FramedRequest request;
        bool close;
        Service::Peer peer;
    };
    struct Answer {
        uint64_t id;
        std::string bytes;
    };
    std::mutex jobsLock;
    std::condition_variable jobsReady;
    std::deque<Job> jobs;
    bool workersStop = false;
    std::mutex answersLock;
    std::vector<Answer> answers;

    Impl(Service& s, FrontOptions o) : service(s), options(o) {}

    // Adds one to the eventfd's count. Several wakes may merge into one event, which is why
    // takeAnswers() takes the whole queue.
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(jobsLock);
                jobsReady.wait(lock, [&] { return workersStop || !jobs.empty(); });
                // Stopping goes before the queue: jobs still waiting are dropped unanswered.
                if (workersStop) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Called with no lock held, so that workers answer in parallel and the loop can go on
            // queueing.
            std::string bytes = service.answer(job.request, job.close, job.peer, local);
            {
                std::lock_guard lock(answersLock);
                answers.push_back({job.id, std::move(bytes)});
            }
            // Only after the push: a wake sent earlier could be consumed while the queue is still
            // empty, and the answer would wait for the next event.
            wake();
        }
    }

    void run() {
        std::vector<epoll_event> events(256);
        while (!stopping) {
            const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()),
                                       nextTimeout());
            for (int i = 0; i < n; ++i) {
                const uint64_t id = events[i].data.u64;
                if (id == kListenerId) {
                    acceptAll();
                } else if (id == kWakeId) {
                    // Looking an id up again for each event matters here, as this step may close
                    // and forget a connection that has a later event in the same batch.
                    takeAnswers();
                } else if (auto it = connections.find(id); it != connections.end()) {
                    handle(*it->second, events[i].events);
                    settle(*it->second);
                }
            }
            expireTimers();
        }
        // Stopping does not wait for answers that are not yet sent.
        for (auto& [id, c] : connections) ::close(c->fd);
        connections.clear();
    }

    int nextTimeout() const {
        std::optional<FrontClock::time_point> next;
        if (!timers.empty()) next = timers.begin()->first;
        if (acceptPaused && (!next || acceptResumes < *next)) next = acceptResumes;
        if (!next) return -1;
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the time came. A time already past gives 0, and no timer at all gives -1, a wait without
        // limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - FrontClock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    }

    void acceptAll() {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // These two concern one attempt, not the listener, so the next connection is
                // tried.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Until a descriptor is free the listener would wake the loop at once.
                    epoll_event e{};
                    // The event mask stays 0, which silences the listener until expireTimers()
                    // arms it again.
                    e.data.u64 = kListenerId;
                    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &e);
                    acceptPaused = true;
                    acceptResumes = FrontClock::now() + kAcceptPause;
                }
                return;
            }
            auto c = std::make_unique<Connection>(options.limits);
            c->id = nextId++;
            c->fd = fd;
            c->peer = peerOf(address);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = c->id;
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e) != 0) {
                ::close(fd);
                continue;
            }
            c->armed = EPOLLIN;
            // Runs from the accept, so a client that connects and sends nothing is closed as idle.
            setDeadline(*c, options.idleTimeout);
            connections.emplace(c->id, std::move(c));
        }
    }

    void handle(Connection& c, uint32_t events) {
        // epoll reports these two even for an empty mask, so a connection that breaks while a
        // worker has its request is closed here. A hangup together with input is read first, since
        // bytes may still be waiting.
        if ((events & EPOLLERR) || ((events & EPOLLHUP) && !(events & EPOLLIN))) {
            return close(c);
        }
        if (events & EPOLLOUT) flush(c);
        // Tested again because flush() may have closed the connection; it may also have changed
        // the phase, which is read afresh below.
        if (c.dead || !(events & EPOLLIN)) return;
        if (c.phase == Connection::Phase::Reading) {
            readRequest(c);
        } else if (c.phase == Connection::Phase::Lingering) {
            dropWhatComes(c);
        }
    }

    void readRequest(Connection& c) {
        // Stops as soon as a request is dispatched; what follows it stays in the kernel until the
        // answer is out.
        for (int i = 0; i < kReadsPerTurn && c.phase == Connection::Phase::Reading && !c.dead;
             ++i) {
            const ssize_t n = ::recv(c.fd, readBuffer.get(), kReadChunk, 0);
            if (n > 0) {
                feed(c, std::string_view(readBuffer.get(), static_cast<size_t>(n)));
            } else if (n == 0) {
                // The client has ended its side. If the framer then has something to answer, it is
                // dispatched as usual; otherwise nothing is owed and the connection is closed.
                c.framer.end();
                return c.framer.ready() ? dispatch(c) : close(c);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else if (errno != EINTR) {
                return close(c);
            }
        }
    }

    void feed(Connection& c, std::string_view bytes) {
        const bool started = c.framer.started();
        const size_t used = c.framer.take(bytes);
        // Set once, at the request's first bytes, and not moved by later ones, so a sender that
        // trickles a byte at a time still runs out of time.
        if (!started && c.framer.started()) setDeadline(c, options.requestDeadline);
        // A body that came with its head needs no go-ahead.
        if (c.framer.takeContinue() && !c.framer.ready()) {
            c.out += kContinue;
            flush(c);
            if (c.dead) return;
        }
        account(c);
        if (c.framer.ready()) {
            // The framer took the first used bytes; the rest belongs to later requests. If two
            // requests of 40 bytes arrive in one read, used is 40 and the other 40 wait here until
            // the first is answered.
            c.readAhead.append(bytes.substr(used));
            dispatch(c);
        }
    }

    // Hands the whole request to the workers. A connection has one request out at a time, which
    // keeps pipelined answers in order without any sorting.
    void dispatch(Connection& c) {
        FramedRequest request = c.framer.next();
        // served goes from 0 to 5 with the fifth request, which is then the last.
        c.closeAfter = request.close || ++c.served >= kKeepAliveMax;
        c.phase = Connection::Phase::Answering;
        // No deadline runs while a worker has the request; takeAnswers() sets the next.
        clearDeadline(c);
        // Measured before the move below empties the request; the bytes still count as held while
        // a worker has them.
        c.inFlight = request.head.size() + request.body.size();
        account(c);
        {
            std::lock_guard lock(jobsLock);
            jobs.push_back({c.id, std::move(request), c.closeAfter, c.peer});
        }
        jobsReady.notify_one();
        // The mask becomes empty, so a client that keeps sending fills its socket buffers and not
        // this process's memory.
        arm(c);
    }

    void takeAnswers() {
        uint64_t count = 0;
        // Resets the count, and must come before the swap. The other way round, an answer pushed
        // in between would have its wake cleared here and would lie unnoticed.
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
        std::vector<Answer> taken;
        {
            std::lock_guard lock(answersLock);
            taken.swap(answers);
        }
        for (Answer& a : taken) {
            // A connection gone meanwhile takes its answer with it.
            auto it = connections.find(a.id);
            if (it == connections.end()) continue;
            Connection& c = *it->second;
            c.inFlight = 0;
            c.closeAfter = c.closeAfter || answerCloses(a.bytes);
            // Appended, because part of a "100 Continue" may still be unsent and has to go out
            // first.
            c.out += a.bytes;
            c.phase = Connection::Phase::Writing;
            // The client has this long to take the whole answer; the time is not renewed as parts
            // go out.
            setDeadline(c, options.requestDeadline);
            account(c);
            flush(c);
            settle(c);
        }
    }

    // Sends what the socket takes and remembers the place in outAt. When all is out, a finished
    // answer leads on to the next request or to lingering, while a mere go-ahead leaves the phase
    // as it was. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
    // that would end the process.
    void flush(Connection& c) {
        while (c.outAt < c.out.size()) {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
            if (n > 0) {
                c.outAt += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return arm(c);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return close(c);
            }
        }
        // Swapped with an empty string to give the memory back, which clear() need not do.
        std::string().swap(c.out);
        c.outAt = 0;
        if (c.phase != Connection::Phase::Writing) return arm(c);
        if (c.closeAfter) return linger(c);
        nextRequest(c);
    }

    void nextRequest(Connection& c) {
        c.phase = Connection::Phase::Reading;
        setDeadline(c, options.idleTimeout);
        // These bytes have left the socket already, so epoll will not report them; they must be
        // fed now or the client would wait in vain.
        if (!c.readAhead.empty()) {
            // Moved to a local first, since feed() may append the remainder to readAhead while it
            // still reads from bytes.
            const std::string bytes = std::move(c.readAhead);
            c.readAhead.clear();
            feed(c, bytes);
            if (c.dead || c.phase != Connection::Phase::Reading) return;
        }
        arm(c);
    }

    // Ends only the sending side, so the client sees the end of the answer while its own bytes can
    // still be read. The buffers and the framer are replaced at once, because no further request
    // will be taken.
    void linger(Connection& c) {
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Connection::Phase::Lingering;
        std::string().swap(c.readAhead);
        c.framer = RequestFramer(options.limits);
        setDeadline(c, kLinger);
        arm(c);
    }

    void dropWhatComes(Connection& c) {
        for (int i = 0; i < kReadsPerTurn; ++i) {
            const ssize_t n = ::recv(c.fd, readBuffer.get(), kReadChunk, 0);
            // An interrupted read can simply return: the socket stays readable and epoll reports
            // it again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (n <= 0) return close(c);
            c.dropped += static_cast<size_t>(n);
            if (c.dropped > drainLimit(options.limits.body)) return close(c);
        }
    }

    // Derives the mask from the phase. It has to be exact, as epoll here is level-triggered:
    // EPOLLOUT left on with nothing to send would wake the loop without pause.
    void arm(Connection& c) {
        if (c.dead) return;
        uint32_t want = 0;
        switch (c.phase) {
            case Connection::Phase::Reading:
                want = EPOLLIN | (c.outAt < c.out.size() ? uint32_t(EPOLLOUT) : 0u);
                break;
            case Connection::Phase::Answering:
                break;
            case Connection::Phase::Writing:
                want = EPOLLOUT;
                break;
            case Connection::Phase::Lingering:
                want = EPOLLIN;
                break;
        }
        if (want == c.armed) return;
        epoll_event e{};
        e.events = want;
        e.data.u64 = c.id;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &e);
        c.armed = want;
    }

    void setDeadline(Connection& c, std::chrono::milliseconds after) {
        clearDeadline(c);
        // The iterator stays valid while other entries come and go, as std::set promises, so the
        // entry can later be removed without a search.
        c.timer = timers.emplace(FrontClock::now() + after, c.id).first;
        c.timed = true;
    }

    void clearDeadline(Connection& c) {
        if (c.timed) timers.erase(c.timer);
        c.timed = false;
    }

    void expireTimers() {
        const auto now = FrontClock::now();
        if (acceptPaused && acceptResumes <= now) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = kListenerId;
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &e);
            acceptPaused = false;
        }
        while (!timers.empty() && timers.begin()->first <= now) {
            // at() finds the connection because close() removes the timer before settle() forgets
            // the entry.
            Connection& c = *connections.at(timers.begin()->second);
            clearDeadline(c);
            if (c.phase == Connection::Phase::Reading && c.framer.started()) {
                // Refused 408, and the connection closed after the answer.
                c.framer.expire();
                dispatch(c);
            } else {
                // Reached by a connection idle between requests, one whose client does not take
                // its answer, and one whose lingering is over.
                close(c);
            }
            settle(c);
        }
    }

    // Replaces the connection's old share of held with its present one: with held at 500, a share
    // going from 100 to 40 gives 440. Taking the old share off first keeps the unsigned sum from
    // going below zero.
    void account(Connection& c) {
        const size_t now =
            c.dead ? 0
                   : c.readAhead.size() + c.framer.held() + c.inFlight + (c.out.size() - c.outAt);
        const size_t total = held.load() - c.counted + now;
        c.counted = now;
        held.store(total);
        if (total > peak.load()) peak.store(total);
    }

    // May be called again on a dead connection without effect, so the descriptor, which the system
    // may have given out anew, is not closed twice.
    void close(Connection& c) {
        if (c.dead) return;
        clearDeadline(c);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.dead = true;
    }

    // Brings the connection's share of held up to date, and forgets it once closed.
    void settle(Connection& c) {
        account(c);
        // c is gone after this, so settle() must be the caller's last use of it.
        if (c.dead) connections.erase(c.id);
    }
};

HttpFront::HttpFront(Service& service, FrontOptions options)
    : impl_(std::make_unique<Impl>(service, options)) {
    // The loop keeps its own count and deadlines; these settings are for the library's side. The
    // timeout is cut to whole seconds, so 200 ms becomes 0 here while the loop still uses 200.
    service.set_keep_alive_max_count(kKeepAliveMax);
    service.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(options.idleTimeout).count());
}

HttpFront::~HttpFront() {
    // The threads must have ended before the descriptors they use are closed.
    stop();
    for (int fd : {impl_->listenFd, impl_->epollFd, impl_->wakeFd})
        if (fd >= 0) ::close(fd);
}

// Takes the first resolved address that can be both bound and listened on, and throws with the
// last bind or listen error if there is none. Port 0 lets the system choose; the port returned is
// the one really bound, read back from the socket.
int HttpFront::listen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        throw std::runtime_error("cannot resolve " + host);
    std::string why = "no address";
    for (addrinfo* a = found; a && impl_->listenFd < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Lets the server bind again soon after a restart, while old connections on the port are
        // still in TIME_WAIT.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            impl_->listenFd = fd;
        } else {
            // Taken before the descriptor is closed, which could overwrite errno.
            why = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (impl_->listenFd < 0) throw std::runtime_error(why);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->local = peerOf(address);
    return impl_->local.port;
}

void HttpFront::start() {
    Impl& m = *impl_;
    // Without a listener from listen() this does nothing, and so does a second call while running.
    if (m.started || m.listenFd < 0) return;
    m.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.epollFd < 0 || m.wakeFd < 0) throw std::runtime_error("cannot make the service's loop");
    for (auto [fd, id] : {std::pair{m.listenFd, kListenerId}, std::pair{m.wakeFd, kWakeId}}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = id;
        ::epoll_ctl(m.epollFd, EPOLL_CTL_ADD, fd, &e);
    }
    m.started = true;
    for (int i = 0; i < m.options.workers; ++i) m.workers.emplace_back([&m] { m.work(); });
    m.loop = std::thread([&m] { m.run(); });
}

void HttpFront::stop() {
    Impl& m = *impl_;
    if (!m.started) return;
    {
        std::lock_guard lock(m.jobsLock);
        // Set under the lock, so that a worker between its check and its wait cannot miss the
        // notification.
        m.workersStop = true;
    }
    m.jobsReady.notify_all();
    // The flag comes before the wake, so the loop sees it when epoll_wait returns.
    m.stopping = true;
    m.wake();
    m.loop.join();
    // A worker inside a route finishes it first; its wake still finds the eventfd open, because
    // only the destructor closes it.
    for (auto& t : m.workers) t.join();
    m.workers.clear();
    m.started = false;
}

size_t HttpFront::takePeakHeld() {
    // The next period starts from what is held now, not from zero, as those bytes count towards
    // its peak too.
    return impl_->peak.exchange(impl_->held.load());
}

}  // namespace devserver

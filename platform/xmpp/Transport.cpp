#include "platform/xmpp/Transport.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/ProcessThreads.h"
#include "platform/xmpp/TransportWatch.h"

namespace platform::xmpp {

namespace {

class AsioTransport;

std::atomic<transportwatch::Activity*> watched{nullptr};
std::atomic<int> ioTid{0};

// Carried by a handler: work outstanding from the handler's making until it is destroyed (after
// it ran, or unrun).
class Outstanding {
  public:
    Outstanding() : a_(watched.load(std::memory_order_relaxed)) {
        if (a_) ++a_->outstanding;
    }
    Outstanding(const Outstanding& o) : a_(o.a_) {
        if (a_) ++a_->outstanding;
    }
    Outstanding(Outstanding&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    Outstanding& operator=(const Outstanding&) = delete;
    ~Outstanding() {
        if (a_) --a_->outstanding;
    }

  private:
    transportwatch::Activity* a_;
};

// Counts a handler's run, so that a sampler sees one that began and ended between its looks.
struct Running {
    transportwatch::Activity* a = watched.load(std::memory_order_relaxed);
    Running() {
        if (a) ++a->handlersBegun;
    }
    ~Running() {
        if (a) ++a->handlersEnded;
    }
};

template <class F>
auto observed(F f) {
    return [f = std::move(f)](auto&&... args) mutable {
        Running running;
        f(std::forward<decltype(args)>(args)...);
    };
}
template <class F>
auto counted(F f) {
    return [f = std::move(f), o = Outstanding()](auto&&... args) mutable {
        Running running;
        f(std::forward<decltype(args)>(args)...);
    };
}

// How long the end of the I/O thread leaves its connections to say goodbye to their peers.
constexpr auto kEndGoodbyeWait = std::chrono::milliseconds(200);

// The one thread that runs every transport's socket work. Its life is the process's threads'
// (dispatch::ProcessThreads): their end closes every transport, lets the handlers left run to
// their end (transports are destroyed there, with OpenSSL still whole) and joins the thread. The
// next transport after that starts a thread of its own.
struct IoThread {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
        io.get_executor()};
    std::promise<void> finished;
    std::thread thread{[this] {
        ioTid = static_cast<int>(::gettid());
        io.run();
        finished.set_value();
    }};
    std::mutex mutex;
    std::vector<std::weak_ptr<AsioTransport>> transports;
    bool owned = false;  // guarded by ioThreadsMutex

    void add(const std::shared_ptr<AsioTransport>& t) {
        std::lock_guard lock(mutex);
        std::erase_if(transports, [](const auto& w) { return w.expired(); });
        transports.push_back(t);
    }
    void stop();
};

std::mutex ioThreadsMutex;
IoThread* liveIoThread = nullptr;
// Ended threads' contexts: never destroyed, for a transport still alive may post to its context.
std::vector<IoThread*> endedIoThreads;

IoThread& ioThread() {
    std::lock_guard lock(ioThreadsMutex);
    if (liveIoThread == nullptr) liveIoThread = new IoThread;
    // While no owner lives the thread belongs to none, and would end with the process; the first
    // use in an owner's life gives it to the owner.
    if (!liveIoThread->owned) {
        liveIoThread->owned = dispatch::ProcessThreads::attach([ending = liveIoThread] {
            {
                std::lock_guard lock(ioThreadsMutex);
                if (liveIoThread == ending) liveIoThread = nullptr;
                endedIoThreads.push_back(ending);
            }
            ending->stop();
        });
    }
    return *liveIoThread;
}

Error socketError(const asio::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
        return Error{errors::kSocketDomain, errors::kClosedByPeer, "Socket closed by remote peer"};
    }
    return Error{errors::kSocketDomain, ec.value(), ec.message()};
}

Error resolverError(const asio::error_code& ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data || ec == asio::error::service_not_found) {
        return Error{errors::kResolverDomain, errors::kHostNotFound, ec.message()};
    }
    return Error{errors::kResolverDomain, ec.value(), ec.message()};
}

class AsioTransport : public Transport, public std::enable_shared_from_this<AsioTransport> {
public:
    AsioTransport(Handlers h, asio::io_context& io)
        : handlers_(std::move(h)),
          io_(io),
          ssl_(asio::ssl::context::tls_client),
          sock_(io_, ssl_),
          resolver_(io_),
          goodbyeTimer_(io_) {
        ssl_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    }

    ~AsioTransport() override { noteHeld(false); }

    void connect(std::vector<Target> targets, ConnectDone done) override {
        asio::post(io_, counted([self = shared_from_this(), targets = std::move(targets),
                                 done = std::move(done)]() mutable {
                       self->targets_ = std::move(targets);
                       self->connectDone_ = std::move(done);
                       self->tryTarget(0, std::nullopt);
                   }));
    }

    void write(std::string data) override {
        asio::post(io_, counted([self = shared_from_this(), data = std::move(data)]() mutable {
                       if (self->closed_) return;
                       self->writeBytes_ += data.size();
                       self->writes_.push_back(std::move(data));
                       self->doWrite();
                   }));
    }

    void watchHolds() { gate_->owner = weak_from_this(); }

    ReadHold holdStanza() override { return hold(gate_->stanzas, kStanzasInHand); }

    void startTls(TlsSettings settings, TlsDone done) override {
        asio::post(io_, counted([self = shared_from_this(), settings = std::move(settings),
                                 done = std::move(done)]() mutable {
                       if (self->closed_) return;
                       self->whenReadingStops(
                           [self, settings = std::move(settings), done = std::move(done)] {
                               self->handshake(settings, done);
                           });
                   }));
    }

    void close(bool afterWrites) override {
        asio::post(io_, counted([self = shared_from_this(), afterWrites] {
                       if (self->closed_) return;
                       if (!afterWrites) {
                           self->closeNow();
                       } else if (self->writing_ || !self->writes_.empty()) {
                           self->closeAfterWrites_ = true;
                       } else {
                           self->sayGoodbye();
                       }
                   }));
    }

private:
    // Stops reading (the read under way is cancelled; what it had read is still handed over) and
    // then runs `next`, which owns the socket's reading from then on.
    void whenReadingStops(std::function<void()> next) {
        paused_ = true;
        pendingTls_ = std::move(next);
        if (reading_) {
            asio::error_code ignored;
            sock_.next_layer().cancel(ignored);
        } else {
            auto f = std::move(pendingTls_);
            pendingTls_ = nullptr;
            f();
        }
    }

    // Every write is out: the end of a secured connection is said (close_notify) before its
    // socket closes.
    void sayGoodbye() {
        if (closed_ || goodbye_) return;
        if (!tls_) {
            closeNow();
            return;
        }
        goodbye_ = true;
        auto self = shared_from_this();
        whenReadingStops([self] {
            self->goodbyeTimer_.expires_after(kGoodbyeWait);
            self->goodbyeTimer_.async_wait(counted([self](const asio::error_code& ec) {
                if (!ec) self->closeNow();
            }));
            self->sock_.async_shutdown(
                counted([self](const asio::error_code&) { self->closeNow(); }));
        });
    }

    void tryTarget(std::size_t i, std::optional<Error> last) {
        if (closed_) return;
        if (i >= targets_.size()) {
            auto done = std::move(connectDone_);
            closed_ = true;
            done(last ? *last : Error{errors::kSocketDomain, 0, "no address to connect to"});
            return;
        }
        auto self = shared_from_this();
        resolver_.async_resolve(
            targets_[i].first, std::to_string(targets_[i].second),
            counted([self, i](const asio::error_code& ec,
                              asio::ip::tcp::resolver::results_type results) {
                if (self->closed_) return;
                if (ec) {
                    self->tryTarget(i + 1, resolverError(ec));
                    return;
                }
                asio::async_connect(
                    self->sock_.next_layer(), results,
                    counted([self, i](const asio::error_code& ec2, const asio::ip::tcp::endpoint&) {
                        if (self->closed_) return;
                        if (ec2) {
                            asio::error_code ignored;
                            self->sock_.next_layer().close(ignored);
                            self->tryTarget(i + 1, socketError(ec2));
                            return;
                        }
                        asio::error_code ignored;
                        self->sock_.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
                        auto done = std::move(self->connectDone_);
                        done(std::nullopt);
                        self->connected_ = true;
                        self->doRead();
                        self->doWrite();
                    }));
            }));
    }

    void handshake(const TlsSettings& settings, const TlsDone& done) {
        std::string err;
        if (!tls::configure(sock_.native_handle(), settings, &err)) {
            fail(Error{errors::kTlsDomain, errors::kHandshakeFailed, err});
            return;
        }
        auto self = shared_from_this();
        sock_.async_handshake(asio::ssl::stream_base::client,
                              counted([self, settings, done](const asio::error_code& ec) {
                                  if (self->closed_) return;
                                  if (ec) {
                                      Error e{errors::kTlsDomain, errors::kHandshakeFailed,
                                              ec.message()};
                                      self->closed_ = true;
                                      self->shutdownSocket();
                                      done(e, nullptr);
                                      return;
                                  }
                                  self->tls_ = true;
                                  self->paused_ = false;
                                  std::shared_ptr<TrustContext> trust;
                                  if (settings.manualTrustEvaluation) {
                                      trust = std::make_shared<TrustContext>(
                                          self->sock_.native_handle(), settings);
                                  }
                                  done(std::nullopt, trust);
                                  self->doRead();
                                  self->doWrite();
                              }));
    }

    // Counts the hold while it lives; the one that brings the count below `limit` again lets
    // reading go on. A hold never keeps the transport alive: it may end on any thread, even at
    // exit, while the transport ends on the I/O thread.
    ReadHold hold(std::atomic<int>& count, int limit) {
        ++count;
        return ReadHold(&count, [gate = gate_, &count, limit](const void*) {
            if (count.fetch_sub(1) != limit) return;
            asio::post(gate->io, counted([gate] {
                           if (auto self = gate->owner.lock()) self->doRead();
                       }));
        });
    }

    bool readingHeld() const {
        return gate_->chunks.load() >= kChunksAhead || gate_->stanzas.load() >= kStanzasInHand ||
               writeBytes_ > kWriteBacklog;
    }

    void doRead() {
        if (reading_ || paused_ || closed_ || !connected_) return;
        noteHeld(readingHeld());
        if (readingHeld()) return;
        reading_ = true;
        auto self = shared_from_this();
        // A read waits on the peer: its handler is watched, the wait is not work in hand.
        auto handler = observed([self](const asio::error_code& ec, std::size_t n) {
            self->reading_ = false;
            if (self->closed_) return;
            if (self->paused_ && (ec == asio::error::operation_aborted || !ec)) {
                // Bytes read before the pause belong to the plain stream.
                if (!ec && n > 0) {
                    self->handlers_.onData(std::string(self->buf_.data(), n),
                                           self->hold(self->gate_->chunks, kChunksAhead));
                }
                if (self->pendingTls_) {
                    auto f = std::move(self->pendingTls_);
                    self->pendingTls_ = nullptr;
                    f();
                }
                return;
            }
            if (ec) {
                self->fail(socketError(ec));
                return;
            }
            self->handlers_.onData(std::string(self->buf_.data(), n),
                                   self->hold(self->gate_->chunks, kChunksAhead));
            self->doRead();
        });
        if (tls_) {
            sock_.async_read_some(asio::buffer(buf_), handler);
        } else {
            sock_.next_layer().async_read_some(asio::buffer(buf_), handler);
        }
    }

    void doWrite() {
        if (writing_ || writes_.empty() || closed_ || paused_ || !sock_.next_layer().is_open()) {
            return;
        }
        writing_ = true;
        auto self = shared_from_this();
        auto handler = counted([self](const asio::error_code& ec, std::size_t) {
            self->writing_ = false;
            if (self->closed_) return;
            if (ec) {
                self->fail(socketError(ec));
                return;
            }
            self->writeBytes_ -= self->writes_.front().size();
            self->writes_.pop_front();
            if (self->writes_.empty() && self->closeAfterWrites_) {
                self->sayGoodbye();
                return;
            }
            self->doWrite();
            self->doRead();
        });
        if (tls_) {
            asio::async_write(sock_, asio::buffer(writes_.front()), handler);
        } else {
            asio::async_write(sock_.next_layer(), asio::buffer(writes_.front()), handler);
        }
    }

    // Ends the connection's work. The step waiting for the read to stop holds the transport
    // and is not taken now: it goes, or the transport would hold itself for good.
    // For a test's view of the I/O thread (TransportWatch.h): whether this socket's reading waits.
    void noteHeld(bool held) {
        auto* a = watched.load(std::memory_order_relaxed);
        if (!a || held == (heldPort_ != 0)) return;
        std::lock_guard l(a->mutex);
        if (held) {
            asio::error_code ec;
            heldPort_ = sock_.next_layer().local_endpoint(ec).port();
            if (!ec && heldPort_ != 0) a->heldPorts.insert(heldPort_);
            if (ec) heldPort_ = 0;
        } else {
            if (auto it = a->heldPorts.find(heldPort_); it != a->heldPorts.end())
                a->heldPorts.erase(it);
            heldPort_ = 0;
        }
    }

    void shutdownSocket() {
        noteHeld(false);
        pendingTls_ = nullptr;
        asio::error_code ignored;
        goodbyeTimer_.cancel();
        resolver_.cancel();
        sock_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        sock_.next_layer().close(ignored);
    }

    void closeNow() {
        if (closed_) return;
        closed_ = true;
        shutdownSocket();
    }

    void fail(const Error& e) {
        if (closed_) return;
        closed_ = true;
        shutdownSocket();
        if (handlers_.onClosed) handlers_.onClosed(e);
    }

    Handlers handlers_;
    asio::io_context& io_;
    asio::ssl::context ssl_;
    asio::ssl::stream<asio::ip::tcp::socket> sock_;
    asio::ip::tcp::resolver resolver_;
    std::vector<Target> targets_;
    ConnectDone connectDone_;
    std::function<void()> pendingTls_;
    std::deque<std::string> writes_;
    std::size_t writeBytes_ = 0;
    std::array<char, 16384> buf_{};
    // The holds' counts, taken on the I/O thread and released wherever the reader is done.
    struct Gate {
        explicit Gate(asio::io_context& c) : io(c) {}
        asio::io_context& io;
        std::weak_ptr<AsioTransport> owner;
        std::atomic<int> chunks{0}, stanzas{0};
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(io_);
    bool connected_ = false;
    bool reading_ = false, writing_ = false, paused_ = false, closed_ = false, tls_ = false;
    bool closeAfterWrites_ = false;
    bool goodbye_ = false;
    int heldPort_ = 0;
    asio::steady_timer goodbyeTimer_;
};

void IoThread::stop() {
    std::vector<std::weak_ptr<AsioTransport>> open;
    {
        std::lock_guard lock(mutex);
        open.swap(transports);
    }
    // What was written goes out, and the peers are told the end, for a moment; then every socket
    // closes at once.
    for (auto& w : open) {
        if (auto t = w.lock()) t->close(true);
    }
    asio::post(io, [this] { guard.reset(); });
    auto ended = finished.get_future();
    if (ended.wait_for(kEndGoodbyeWait) != std::future_status::ready) {
        for (auto& w : open) {
            if (auto t = w.lock()) t->close(false);
        }
        // Closed sockets end their operations at once; the bound only guards against the
        // unforeseen.
        if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
    }
    thread.join();
}

}  // namespace

void transportwatch::install(Activity* activity) {
    watched = activity;
}
int transportwatch::ioThreadId() {
    return ioTid.load();
}

std::shared_ptr<Transport> Transport::create(Handlers handlers) {
    auto& thread = ioThread();
    auto t = std::make_shared<AsioTransport>(std::move(handlers), thread.io);
    t->watchHolds();
    thread.add(t);
    return t;
}

std::vector<Transport::Target> lookupXmppSrv(const std::string& domain) {
    dispatch::netcheck::networkWaitBegins(dispatch::netcheck::Wait::Lookup, domain.c_str());
    struct __res_state state {};
    if (res_ninit(&state) != 0) return {};
    std::array<unsigned char, 4096> answer{};
    std::string name = "_xmpp-client._tcp." + domain;
    int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                       static_cast<int>(answer.size()));
    res_nclose(&state);
    if (n <= 0) return {};
    // A longer answer is cut to the buffer, yet its full length is what comes back.
    auto size = std::min(static_cast<std::size_t>(n), answer.size());
    return parseXmppSrvAnswer(answer.data(), size);
}

std::vector<Transport::Target> parseXmppSrvAnswer(const unsigned char* answer, std::size_t size) {
    std::vector<std::tuple<int, int, Transport::Target>> found;
    if (size > 65535) return {};
    ns_msg msg;
    if (ns_initparse(answer, static_cast<int>(size), &msg) < 0) return {};
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0 || ns_rr_type(rr) != ns_t_srv) continue;
        if (ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        int priority = ns_get16(rd);
        int weight = ns_get16(rd + 2);
        auto port = static_cast<uint16_t>(ns_get16(rd + 4));
        char target[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) {
            continue;
        }
        // "." announces that the service is not offered.
        if (std::string(target).empty() || std::string(target) == ".") continue;
        found.emplace_back(priority, -weight, Transport::Target{target, port});
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) {
                  return std::tie(std::get<0>(a), std::get<1>(a)) <
                         std::tie(std::get<0>(b), std::get<1>(b));
              });
    std::vector<Transport::Target> out;
    for (auto& f : found) out.push_back(std::get<2>(f));
    return out;
}

}  // namespace platform::xmpp

// The network check as the test programs that link it run it: a wait of the main thread on the
// network fails the test, once, whoever makes it; the same work elsewhere, or not waited for,
// passes.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpModule.h"
#include "platform/xmpp/Transport.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

using platform::dispatch::Queue;
using platform::net::HttpClient;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

// A loopback listener that takes connections (the kernel accepts them for it).
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("listen");
        address_ = a;
    }
    ~Listener() { ::close(fd_); }
    // A connect of a new socket (`flags` for socket()); true when it got through or started.
    bool connectOnce(int flags = 0) const {
        const int s = ::socket(AF_INET, SOCK_STREAM | flags, 0);
        const bool ok =
            ::connect(s, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 ||
            errno == EINPROGRESS;
        ::close(s);
        return ok;
    }

  private:
    int fd_ = -1;
    sockaddr_in address_{};
};

bool lookUp(const char* name) {
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, nullptr, &found);
    if (found) ::freeaddrinfo(found);
    return rc == 0;
}

class NetworkChecksTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An SRV look-up that the resolver cannot answer gives up after a second.
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 0);
    }
    void SetUp() override {
        server_.get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hi", "text/plain");
        });
        platform::dispatch::netcheck::AllowedOnMain starting;
        server_.start();
    }
    HttpResponse get() const {
        return HttpClient::perform(
            HttpRequest(platform::net::HttpMethod::Get, server_.url("/hello")));
    }

    testsupport::TestHttpServer server_;
    Listener listener_;
};

// Each wait, made on the main thread, is reported once, as what it is.
TEST_F(NetworkChecksTest, EveryWaitOnTheMainThreadFailsTheTestOnce) {
    struct Case {
        const char* what;
        std::function<void()> wait;
    };
    const Case cases[] = {
        {"a synchronous HTTP exchange", [&] { EXPECT_EQ(get().body, "hi"); }},
        {"a synchronous HTTP exchange",
         [&] {
             std::vector<uint8_t> body;
             std::string error;
             EXPECT_TRUE(platform::net::fetchURL(server_.url("/hello"), 5, 100, &body, &error));
         }},
        {"a socket connect", [&] { EXPECT_TRUE(listener_.connectOnce()); }},
        {"a DNS lookup", [] { lookUp("localhost"); }},
        {"a DNS lookup", [] { platform::xmpp::lookupXmppSrv("example.invalid"); }},
        {"the chat server's answer",
         [] { platform::dispatch::netcheck::AnswerWait waiting("a room's answer"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NONFATAL_FAILURE(c.wait(),
                                std::string("the main thread waits on the network: ") + c.what);
    }
}

// Off the main thread, asked without waiting, allowed, or not the network: nothing is reported.
TEST_F(NetworkChecksTest, WhatDoesNotHoldTheMainThreadPasses) {
    auto elsewhere = std::async(std::launch::async, [&] {
        return get().body == "hi" && listener_.connectOnce() && lookUp("localhost");
    });
    EXPECT_TRUE(elsewhere.get());

    std::promise<std::string> answered;
    HttpClient::performAsync(
        HttpRequest(platform::net::HttpMethod::Get, server_.url("/hello")),
        [&](const HttpResponse& r) { answered.set_value(r.body); }, Queue::global());
    EXPECT_EQ(answered.get_future().get(), "hi");

    EXPECT_TRUE(lookUp("127.0.0.1"));
    EXPECT_TRUE(listener_.connectOnce(SOCK_NONBLOCK));
    const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un nowhere{};
    nowhere.sun_family = AF_UNIX;
    ::connect(local, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere);
    ::close(local);
    const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(datagram, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    ::close(datagram);

    platform::dispatch::netcheck::AllowedOnMain allowed;
    EXPECT_EQ(get().body, "hi");
    EXPECT_TRUE(listener_.connectOnce());
}

// Holds a queue's work inside a wait for the chat server's answer until let go.
class HeldAnswer {
  public:
    // Work for the queue: begins the wait, says so, and stays until let go.
    void waitOnQueue() {
        platform::dispatch::netcheck::AnswerWait waiting("a room's answer");
        std::unique_lock l(m_);
        began_ = true;
        changed_.notify_all();
        changed_.wait(l, [this] { return released_; });
    }
    void awaitBegan() {
        std::unique_lock l(m_);
        changed_.wait(l, [this] { return began_; });
    }
    void release() {
        std::lock_guard l(m_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable changed_;
    bool began_ = false;
    bool released_ = false;
};

// Lets `held` go once the main thread waits for its turn on `queue` (its gate is queued behind
// the work under way).
std::thread releaseOnceWaitedFor(const Queue& queue, HeldAnswer& held, std::size_t waiting) {
    return std::thread([queue, &held, waiting] {
        while (queue.pending() < waiting) std::this_thread::yield();
        held.release();
    });
}

// Waits for its turn on `queue` behind work that waits for the chat server's answer, let go once
// this wait has begun.
void waitBehindAnAnswer(const Queue& queue) {
    HeldAnswer held;
    queue.async([&] { held.waitOnQueue(); });
    held.awaitBegan();
    auto releaser = releaseOnceWaitedFor(queue, held, 2);
    queue.sync([] {});
    releaser.join();
}

// The main thread waiting for its turn on a queue whose work waits for the chat server's answer
// fails the test, whichever began first, and so does one whose work waits for its own turn on
// another queue whose work does.
TEST_F(NetworkChecksTest, AMainThreadWaitForAQueueWaitingOnTheChatServerFails) {
    const std::string throughAQueue =
        "the main thread waits on the network: a queue waiting for the chat server's answer";
    struct Case {
        const char* name;
        std::function<void()> wait;
    };
    const Case cases[] = {
        {"the queue's work waits first",
         [] { waitBehindAnAnswer(Queue::serial("test.chat_queue")); }},
        {"the main thread waits first",
         [] {
             auto chat = Queue::serial("test.chat_queue");
             std::atomic<bool> go{false};
             HeldAnswer held;
             chat.async([&] {
                 while (!go) std::this_thread::yield();
                 held.waitOnQueue();
             });
             // The work begins its wait once the main thread waits for the queue.
             std::thread starter([&] {
                 while (chat.pending() < 2) std::this_thread::yield();
                 go = true;
                 held.awaitBegan();
                 held.release();
             });
             chat.sync([] {});
             starter.join();
         }},
        {"through a queue the queue's work waits for",
         [] {
             auto chat = Queue::serial("test.chat_queue");
             auto rooms = Queue::serial("test.rooms");
             HeldAnswer held;
             rooms.async([&] { held.waitOnQueue(); });
             held.awaitBegan();
             std::atomic<bool> syncing{false};
             chat.async([&] {
                 syncing = true;
                 rooms.sync([] {});
             });
             while (!syncing || rooms.pending() < 2) std::this_thread::yield();
             auto releaser = releaseOnceWaitedFor(chat, held, 2);
             chat.sync([] {});
             releaser.join();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(c.wait(), throughAQueue);
    }
}

// The same waits off the main thread, allowed on it, or a main thread waiting for a queue whose
// work waits for something else: nothing is reported.
TEST_F(NetworkChecksTest, WaitsThatHoldUpNoMainThreadOnTheChatServerPass) {
    auto chat = Queue::serial("test.chat_queue");
    std::async(std::launch::async, [&] { waitBehindAnAnswer(chat); }).get();
    {
        std::mutex m;
        std::condition_variable changed;
        bool began = false, released = false;
        chat.async([&] {
            std::unique_lock l(m);
            began = true;
            changed.notify_all();
            changed.wait(l, [&] { return released; });
        });
        {
            std::unique_lock l(m);
            changed.wait(l, [&] { return began; });
        }
        std::thread releaser([&] {
            while (chat.pending() < 2) std::this_thread::yield();
            std::lock_guard l(m);
            released = true;
            changed.notify_all();
        });
        chat.sync([] {});
        releaser.join();
    }
    platform::dispatch::netcheck::AllowedOnMain allowed;
    { platform::dispatch::netcheck::AnswerWait waiting("the test's own"); }
    waitBehindAnAnswer(chat);
}

}  // namespace

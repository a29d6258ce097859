// Clients that announce or send what no service should take, or take their time: each is refused
// or held without a worker, the stand-in holds no more than a head and a body at the limit for it,
// and the next client is answered.
#include <random>
#include <vector>

#include "devserver/RawConnection.h"
#include "devserver/RequestFramer.h"
#include "devserver/TestServer.h"
#include "platform/dispatch/testing/Scheduler.h"

namespace devserver::test {
namespace {

constexpr size_t kBodyLimit = 64 * 1024;
// A head at its limit, a body at its limit and what one read takes ahead, with room to spare:
// far below the mebibytes the hostile clients send.
constexpr size_t kHeldBound = kBodyLimit + 256 * 1024;
const std::string kFeedback = "/feedback/v1/b3e9a1027c6d4f8e53ab17c2/100231/messages";

std::string chunked(size_t size, bool last, char fill = 'a') {
    std::string out;
    for (size_t off = 0; off < size; off += 16 * 1024) {
        const size_t n = std::min<size_t>(16 * 1024, size - off);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + std::string(n, fill) + "\r\n";
    }
    return last ? out + "0\r\n\r\n" : out;
}

std::string post(const std::string& path, const std::string& fields) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

class HostileClients : public TestServer {
  protected:
    void adjust(Options& o) override {
        o.maxUploadBytes = kBodyLimit;
        // Nothing here waits on a deadline: under any load the connections a test holds stay.
        o.requestDeadline = std::chrono::hours(1);
        o.idleTimeout = std::chrono::hours(1);
    }
    int webPort() const { return portOf(server_->webBase()); }
};

TEST_F(HostileClients, EachIsRefusedWithinItsBoundAndTheNextClientAnswered) {
    const std::string mib4(4 << 20, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        bool closes;  // the connection ends after the answer; otherwise it takes a next request
        bool endsItsSide = false;
    };
    const Case cases[] = {
        {"a length past four times the limit", post("/nowhere", "Content-Length: 8589934592\r\n"),
         413, true},
        {"chunked past four times the limit, routed",
         post(kFeedback, "Transfer-Encoding: chunked\r\n") + chunked(mib4.size(), false), 413,
         true},
        {"chunked past four times the limit, unrouted",
         post("/nowhere", "Transfer-Encoding: chunked\r\n") + chunked(mib4.size(), false), 413,
         true},
        {"chunked over the limit, unrouted, read to its end",
         post("/nowhere", "Transfer-Encoding: chunked\r\n") + chunked(3 * kBodyLimit, true), 413,
         false},
        {"whole over the limit, unrouted, read to its end",
         post("/nowhere", "Content-Length: " + std::to_string(3 * kBodyLimit) + "\r\n") +
             std::string(3 * kBodyLimit, 'a'),
         413, false},
        {"a request line without end", "GET /" + mib4, 414, true},
        {"a header field without end", "GET /m.htm HTTP/1.1\r\nX-Long: " + mib4, 431, true},
        {"a chunk size without end",
         post("/nowhere", "Transfer-Encoding: chunked\r\n") + std::string(4 << 20, 'f'), 400, true},
        {"two lengths that differ",
         "GET /m.htm HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 41\r\n\r\n"
         "GET /m.htm HTTP/1.1\r\nHost: smuggled\r\n\r\n",
         400, true},
        {"the same length twice",
         "GET /m.htm HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 200, false},
        {"a length and chunked",
         post("/nowhere", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400,
         true},
        {"a bad chunk size",
         post("/nowhere", "Transfer-Encoding: chunked\r\n") + "zz\r\nab\r\n0\r\n\r\n", 400, true},
        {"a body that ends before its length",
         post(kFeedback, "Content-Length: 100\r\n") + R"({"content":)", 400, true, true},
        {"a compressed body",
         post(kFeedback, "Content-Encoding: gzip\r\nContent-Length: 4\r\n") + "abcd", 415, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->takePeakHeldBytes();
        RawConnection conn(webPort());
        conn.sendWhileUnanswered(c.bytes);
        if (c.endsItsSide) conn.endSending();
        auto a = conn.read();
        EXPECT_EQ(a.status, c.status) << a.head << a.body;
        EXPECT_EQ(RawConnection::saysClose(a), c.closes) << a.head;
        if (c.closes) {
            // What the client still sends, a request among it, is no request of its own (the
            // sending may end in a reset: the stand-in no longer reads it).
            static_cast<void>(conn.send("GET /m.htm HTTP/1.1\r\nHost: x\r\n\r\n" + mib4));
            auto after = conn.read();
            EXPECT_EQ(after.status, 0) << "answered after the refusal: " << after.head;
        } else {
            EXPECT_TRUE(conn.send("GET /m.htm HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(conn.read().status, 200);
        }
        httplib::Client next(server_->webBase());
        auto r = next.Get("/m.htm");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        EXPECT_LE(server_->takePeakHeldBytes(), kHeldBound);
    }
}

TEST_F(HostileClients, ConnectionsStalledAnywhereInARequestTakeNoWorker) {
    // Requests cut where a slow sender stalls: in the request line, among the header fields, in
    // a body by length and in a chunked one.
    const std::string requests[] = {
        "GET /m.htm HTTP/1.1\r\nHost: x\r\n\r\n",
        post(kFeedback, "Content-Type: application/json\r\nContent-Length: 16\r\n") +
            R"({"content":"hi"})",
        post(kFeedback, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
            "10\r\n" + R"({"content":"hi"})" + "\r\n0\r\n\r\n",
    };
    const size_t cuts[] = {5, 20, 0};  // 0: all but the last byte
    constexpr int kStalled = 64;       // far more than the workers
    std::vector<std::unique_ptr<RawConnection>> stalled;
    std::vector<std::string> rests;
    for (int i = 0; i < kStalled; ++i) {
        const std::string& request = requests[i % std::size(requests)];
        const size_t cut = cuts[(i / std::size(requests)) % std::size(cuts)];
        const size_t at = cut ? cut : request.size() - 1;
        stalled.push_back(std::make_unique<RawConnection>(webPort()));
        ASSERT_TRUE(stalled.back()->send(request.substr(0, at)));
        rests.push_back(request.substr(at));
    }

    // Another client is answered while every one of them holds its socket...
    httplib::Client other(server_->webBase());
    other.set_read_timeout(std::chrono::milliseconds(RawConnection::kGuardMs));
    auto r = other.Get("/m.htm");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);

    // ...and none of them was dropped to make room: each is answered once it sends the rest.
    for (int i = 0; i < kStalled; ++i) {
        SCOPED_TRACE("stalled connection " + std::to_string(i));
        ASSERT_TRUE(stalled[i]->send(rests[i]));
        EXPECT_EQ(stalled[i]->read().status, 200);
    }
}

class ShortDeadlines : public TestServer {
  protected:
    void adjust(Options& o) override {
        o.requestDeadline = std::chrono::milliseconds(200);
        o.idleTimeout = std::chrono::milliseconds(200);
    }
};

TEST_F(ShortDeadlines, ARequestNotWholeByItsDeadlineIsRefused408AndAnIdleConnectionClosed) {
    const int port = portOf(server_->webBase());
    for (const std::string& part :
         {std::string("GET /m.h"), post(kFeedback, "Content-Length: 16\r\n") + "{\"con"}) {
        SCOPED_TRACE(part);
        RawConnection conn(port);
        ASSERT_TRUE(conn.send(part));
        auto a = conn.read();
        EXPECT_EQ(a.status, 408) << a.head;
        EXPECT_TRUE(RawConnection::saysClose(a)) << a.head;
        EXPECT_EQ(conn.read().status, 0);
    }
    RawConnection idle(port);
    auto a = idle.read();
    EXPECT_EQ(a.status, 0) << "an idle connection was answered: " << a.head;
}

// Every connection sends its requests back to back, cut at random places and interleaved at
// random with the others; each gets its own answers, in order, and a connection refused with
// "Connection: close" gets nothing after.
TEST_F(HostileClients, InterleavedPipelinedConnectionsEachGetTheirOwnAnswersInOrder) {
    struct Kind {
        std::string bytes;
        int status;
        bool closes = false;
    };
    const std::vector<Kind> kinds = {
        {"GET /m.htm HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {post(kFeedback, "Content-Length: 16\r\n") + R"({"content":"hi"})", 200},
        {post(kFeedback, "Transfer-Encoding: chunked\r\n") + "5\r\n" + R"({"con)" +
             "\r\n6;x=y\r\n" + R"(tent":)" + "\r\n5\r\n" + R"("hi"})" + "\r\n0\r\nT: 1\r\n\r\n",
         200},
        {post("/nowhere", "Content-Length: " + std::to_string(2 * kBodyLimit) + "\r\n") +
             std::string(2 * kBodyLimit, 'b'),
         413},
        {post("/nowhere", "Transfer-Encoding: chunked\r\n") + chunked(kBodyLimit + 1, true), 413},
        {"GET /m.htm HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, true},
        {"GET /m.htm HTTP/1.1\r\nConnection: close\r\n\r\n", 200, true},
    };
    const auto seeds =
        platform::dispatch::testing::runSeeds({}, 8, "HB_FRONT_SEED", "HB_FRONT_SEEDS");
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: HB_FRONT_SEED=" + std::to_string(seed) + ")");
        std::mt19937_64 random(seed);
        auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
        struct Client {
            std::unique_ptr<RawConnection> conn;
            std::string bytes;
            size_t sent = 0;
            std::vector<int> expected;
            bool closes = false;
            std::vector<int> got;
            bool ended = false;
        };
        std::vector<Client> clients(2 + below(5));
        for (Client& c : clients) {
            c.conn = std::make_unique<RawConnection>(webPort());
            // At most four requests: a connection takes five.
            for (size_t i = 0, n = 1 + below(4); i < n && !c.closes; ++i) {
                const Kind& k = kinds[below(kinds.size())];
                c.bytes += k.bytes;
                c.expected.push_back(k.status);
                c.closes = k.closes;
            }
        }
        auto finished = [&] {
            for (const Client& c : clients)
                if (!c.ended && c.got.size() < c.expected.size()) return false;
            return true;
        };
        while (!finished()) {
            std::vector<pollfd> polls;
            for (const Client& c : clients) {
                const short events = POLLIN | (c.sent < c.bytes.size() ? POLLOUT : 0);
                polls.push_back({c.ended ? -1 : c.conn->fd(), events, 0});
            }
            ASSERT_GT(::poll(polls.data(), polls.size(), RawConnection::kGuardMs), 0)
                << "no connection moved within the guard";
            // The seed picks which ready connection sends, and how much.
            std::vector<size_t> order(clients.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), random);
            for (size_t i : order) {
                Client& c = clients[i];
                if ((polls[i].revents & POLLOUT) && c.sent < c.bytes.size()) {
                    const size_t piece = 1 + below(below(2) ? 64 : 40 * 1024);
                    c.sent += c.conn->sendSome(std::string_view(c.bytes).substr(c.sent, piece));
                }
                if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    c.ended = !c.conn->receiveSome();
                    while (auto a = c.conn->takeAnswer()) c.got.push_back(a->status);
                    // Once refused and closed, what is left unsent stays so.
                    if (c.ended) c.sent = c.bytes.size();
                }
            }
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            EXPECT_EQ(clients[i].got, clients[i].expected);
        }
    }
}

}  // namespace
}  // namespace devserver::test

// Bodies over the limit, on every route that takes one: the client that sends one, whole or
// chunked, reads the 413, and the connection it came on goes on with the next request unless the
// body was announced past four times the limit.
#include <cstdio>

#include "devserver/RawConnection.h"
#include "devserver/RequestFramer.h"
#include "devserver/TestServer.h"

namespace devserver::test {
namespace {

constexpr size_t kLimit = 64 * 1024;

struct Route {
    const char* name;
    std::string (DevServer::*base)() const;
    const char* method;
    const char* path;
    std::string type;
    // The body around its filler, so that the body is well formed at any size.
    std::string before, after;
    std::string body(size_t size) const {
        return before + std::string(size - before.size() - after.size(), 'a') + after;
    }
};

const std::string kBoundary = "b0undary";

const Route kRoutes[] = {
    {"agent login, a form", &DevServer::agentBase, "POST", "/agent/v2/login",
     "application/x-www-form-urlencoded", "workerNo=100231&password=", ""},
    {"chat file upload, multipart", &DevServer::messagingBase, "POST", "/pelor/ducat/chatfiles",
     "multipart/form-data; boundary=" + kBoundary,
     "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n",
     "\r\n--" + kBoundary + "--\r\n"},
    {"push settings, JSON by PUT", &DevServer::messagingBase, "PUT", "/pelor/ducat/users/100231",
     "application/json", R"({"nickname":")", R"("})"},
    {"feedback, JSON", &DevServer::webBase, "POST",
     "/feedback/v1/b3e9a1027c6d4f8e53ab17c2/100231/messages", "application/json", R"({"content":")",
     R"("})"},
};

std::string chunkedEncoding(const std::string& body) {
    std::string out;
    char size[32];
    for (size_t off = 0; off < body.size(); off += 16 * 1024) {
        std::string piece = body.substr(off, 16 * 1024);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

class RequestBodies : public TestServer {
  protected:
    void adjust(Options& o) override { o.maxUploadBytes = kLimit; }

    httplib::Result sendWithClient(const Route& r, const std::string& body, bool chunked) {
        httplib::Client c((server_.get()->*r.base)());
        const bool put = std::string(r.method) == "PUT";
        if (!chunked) return put ? c.Put(r.path, body, r.type) : c.Post(r.path, body, r.type);
        auto provider = [&body](size_t offset, httplib::DataSink& sink) {
            if (offset < body.size()) {
                sink.write(body.data() + offset, std::min<size_t>(16 * 1024, body.size() - offset));
            } else {
                sink.done();
            }
            return true;
        };
        return put ? c.Put(r.path, provider, r.type) : c.Post(r.path, provider, r.type);
    }
};

TEST_F(RequestBodies, OneOverTheLimitIsReadToItsEndAndAnswered413) {
    for (const Route& r : kRoutes) {
        for (bool chunked : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (chunked ? ", chunked" : ", whole"));
            const std::string body = r.body(3 * kLimit);

            auto answer = sendWithClient(r, body, chunked);
            ASSERT_TRUE(answer) << httplib::to_string(answer.error());
            EXPECT_EQ(answer->status, 413);
            // The agent service's clients show its own wording of the refusal.
            if (r.base == &DevServer::agentBase) {
                EXPECT_NE(answer->body.find("请求过大"), std::string::npos) << answer->body;
            }

            // The same body by hand, then a second request on the connection once the first is
            // answered: the second is answered as itself only when the first body was read to
            // its end, not cut off where it passed the limit.
            RawConnection conn(portOf((server_.get()->*r.base)()));
            std::string request = std::string(r.method) + " " + r.path +
                                  " HTTP/1.1\r\nHost: x\r\nContent-Type: " + r.type + "\r\n";
            request += chunked
                           ? "Transfer-Encoding: chunked\r\n\r\n" + chunkedEncoding(body)
                           : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            EXPECT_TRUE(conn.send(request));
            auto refused = conn.read();
            EXPECT_EQ(refused.status, 413) << refused.head;
            EXPECT_TRUE(conn.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto next = conn.read();
            EXPECT_EQ(next.status, 404) << next.head << next.body;

            // Under the limit, chunked or not, the body is taken (whatever the route then says).
            auto taken = sendWithClient(r, r.body(1000), chunked);
            ASSERT_TRUE(taken) << httplib::to_string(taken.error());
            EXPECT_NE(taken->status, 413);
            EXPECT_NE(taken->status, 400) << taken->body;
        }
    }
}

TEST_F(RequestBodies, OneAnnouncedPastTheDrainLimitIsRefusedUnreadAndItsConnectionClosed) {
    for (auto base : {&DevServer::agentBase, &DevServer::imageBase, &DevServer::webBase,
                      &DevServer::mapBase, &DevServer::messagingBase}) {
        RawConnection conn(portOf((server_.get()->*base)()));
        ASSERT_TRUE(conn.send("POST /agent/v2/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(drainLimit(kLimit) + 1) + "\r\n\r\n"));
        auto a = conn.read();
        EXPECT_EQ(a.status, 413) << a.head;
        EXPECT_TRUE(RawConnection::saysClose(a)) << a.head;
        EXPECT_TRUE(Json::parse(a.body, nullptr, false).is_object()) << a.body;
        // What the client sends on is the body, never a request of its own.
        static_cast<void>(conn.send("GET /m.htm HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto after = conn.read();
        EXPECT_EQ(after.status, 0) << after.head << after.body;
    }
}

}  // namespace
}  // namespace devserver::test

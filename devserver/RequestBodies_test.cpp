// Bodies over the limit, on every route that takes one: the client that sends one, whole or
// chunked, reads the 413, and the connection it came on goes on with the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "devserver/HttpUtil.h"
#include "devserver/TestServer.h"

namespace devserver::test {
namespace {

constexpr size_t kLimit = 64 * 1024;

int portOf(const std::string& base) {
    return std::stoi(base.substr(base.rfind(':') + 1));
}

// A loopback connection spoken to by hand: each request is sent whole before its answer is read,
// as HTTP clients do.
class RawConnection {
  public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False, with the reason, when the server ended the connection under the bytes.
    testing::AssertionResult send(const std::string& bytes) {
        if (!connected_) return testing::AssertionFailure() << "no connection";
        for (size_t off = 0; off < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return testing::AssertionFailure()
                       << "sent " << off << " of " << bytes.size() << ": " << std::strerror(errno);
            }
            off += static_cast<size_t>(n);
        }
        return testing::AssertionSuccess();
    }

    struct Answer {
        int status = 0;  // 0: the connection ended first
        std::string head;
        std::string body;
    };
    // The next answer on the connection (its body by Content-Length, as the devserver sends).
    Answer read() {
        Answer a;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return a;
        a.head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        size_t length = 0;
        if (size_t at = lower(a.head).find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(a.head.substr(at + 17));
        while (buffer_.size() < length)
            if (!fill()) return a;
        a.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        a.status = std::stoi(a.head.substr(a.head.find(' ') + 1));
        return a;
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

  private:
    bool fill() {
        char chunk[16 * 1024];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string buffer_;
};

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

TEST_F(RequestBodies, OneAnnouncedPastTheDrainLimitIsRefusedUnread) {
    for (auto base : {&DevServer::agentBase, &DevServer::imageBase, &DevServer::webBase,
                      &DevServer::mapBase, &DevServer::messagingBase}) {
        RawConnection conn(portOf((server_.get()->*base)()));
        ASSERT_TRUE(conn.send("POST /agent/v2/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(drainLimit(kLimit) + 1) + "\r\n\r\n"));
        auto a = conn.read();
        EXPECT_EQ(a.status, 413) << a.head;
        EXPECT_NE(RawConnection::lower(a.head).find("connection: close"), std::string::npos)
            << a.head;
        EXPECT_TRUE(Json::parse(a.body, nullptr, false).is_object()) << a.body;
    }
}

// readBody with the reader fed by hand, as the library feeds it, up to `size` bytes (or without
// end): how much it took, and what it answered.
struct Fed {
    Body body;
    size_t taken = 0;
    bool refusedMore = false;
    std::string connection;
};

Fed feed(bool multipart, size_t size) {
    httplib::Request req;
    req.set_header("Content-Type",
                   multipart ? "multipart/form-data; boundary=x" : "application/octet-stream");
    Fed fed;
    const std::string piece(4096, 'a');
    auto pour = [&](const httplib::ContentReceiver& receiver) {
        while (fed.taken < size) {
            size_t n = std::min(piece.size(), size - fed.taken);
            if (!receiver(piece.data(), n)) {
                fed.refusedMore = true;
                return false;
            }
            fed.taken += n;
        }
        return true;
    };
    httplib::ContentReader reader(pour, [&](const httplib::MultipartContentHeader& header,
                                            const httplib::ContentReceiver& receiver) {
        httplib::MultipartFormData part{"file", "", "a.bin", "application/octet-stream"};
        return header(part) && pour(receiver);
    });
    httplib::Response res;
    fed.body = readBody(req, res, reader, kLimit);
    fed.connection = res.get_header_value("Connection");
    return fed;
}

TEST(ReadBody, ReadsOnPastTheLimitUpToTheDrainLimit) {
    const size_t kEndless = std::numeric_limits<size_t>::max();
    struct Case {
        size_t size;
        Body::Outcome outcome;
        bool readToItsEnd;
    };
    const Case cases[] = {
        {kLimit - 100, Body::Outcome::Whole, true},
        {kLimit + 1, Body::Outcome::TooLarge, true},
        {drainLimit(kLimit) - 100, Body::Outcome::TooLarge, true},
        {kEndless, Body::Outcome::TooLarge, false},
    };
    for (bool multipart : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((multipart ? "multipart, " : "plain, ") + std::to_string(c.size));
            Fed fed = feed(multipart, c.size);
            EXPECT_EQ(fed.body.outcome, c.outcome);
            EXPECT_EQ(fed.refusedMore, !c.readToItsEnd);
            EXPECT_LE(fed.taken, drainLimit(kLimit));
            EXPECT_EQ(fed.connection, c.readToItsEnd ? "" : "close");
            if (c.outcome == Body::Outcome::Whole) {
                EXPECT_EQ(multipart ? fed.body.parts.find("file")->second.content.size()
                                    : fed.body.text.size(),
                          c.size);
            }
        }
    }
}

}  // namespace
}  // namespace devserver::test

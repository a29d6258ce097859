/*
 * Runs HttpClient against real servers started inside the test process, over plain HTTP and over
 * TLS. A test registers a handler, sends a request through perform or performAsync, then checks
 * the response and often also the request as the server recorded it. The plain tests share a
 * fixture with a running server, a scratch directory and a gate that can hold a reply back; the
 * download tests add fixed content to it. The TLS tests create certificates and servers of their
 * own, since each case needs different ones.
 */
#include "platform/net/HttpClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "platform/dispatch/testing/QueueHeld.h"
#include "tests/support/http/TestHttpServer.h"
#include "tests/support/tls/TestPki.h"

namespace platform::net {
namespace {

using testsupport::TestHttpServer;

// mkdtemp overwrites the X's in place and creates the directory, hence the writable string instead
// of a literal. Every call yields a new directory, so concurrent test runs do not share files.
std::filesystem::path makeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "net-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
}

// The same length and seed give the same bytes in every run, because the standard fixes the
// mt19937 sequence. The data covers arbitrary byte values, zero and line ends included, so
// handling it as text would show up as a difference.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing download fails the
// comparison with its expected content instead of throwing.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are written out before the test goes on to send them or resume from them.
void writeAll(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Holds a handler until the test lets it go; the fixture's end lets it go at the latest, so that a
// failing test does not hold the server.
class Gate {
  public:
    // The predicate lets a wait that begins after open() return at once, and sends a spurious
    // wake-up back to sleep.
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    // The gate never closes again, so a test may open it and TearDown may open it a second time.
    // All waiters are woken, as several handlers can be held at once.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// GoogleTest builds a new fixture for each test, so routes, recorded requests and the state of the
// gate do not carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
  protected:
    // The server is already running when a test adds its routes; each route has to be in place
    // before the request that uses it.
    void SetUp() override {
        dir_ = makeTempDir();
        server_.start();
    }
    // The gate opens first, because a handler still blocked in it could keep the server from
    // stopping. The directory goes last, once no server thread is left to use the test's files.
    void TearDown() override {
        gate_.open();
        server_.stop();
        std::filesystem::remove_all(dir_);
    }

    Gate gate_;  // declared before the server, so it outlives the server's threads
    TestHttpServer server_;
    std::filesystem::path dir_;
};

TEST_F(HttpClientTest, StatusesAndBodiesComeBackAsSent) {
    server_.get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // A 204 reply carries no body by definition, so the handler sets none and the check below
        // expects an empty string.
        if (res.status != 204) res.set_content("body " + std::string(req.matches[1]), "text/plain");
    });
    for (int status : {200, 201, 204, 401, 404, 500}) {
        SCOPED_TRACE(status);
        auto r = HttpClient::perform(
            HttpRequest(HttpMethod::Get, server_.url("/status/" + std::to_string(status))));
        EXPECT_EQ(r.status, status);
        // An HTTP error status is still a completed exchange: 404 or 500 comes back in `status`
        // and leaves `error` empty. Only a failed transfer fills `error`.
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.body, status == 204 ? "" : "body " + std::to_string(status));
        // Comparing with 300 is enough because the list holds no status below 200.
        EXPECT_EQ(r.isSuccess(), status < 300);
    }
}

TEST_F(HttpClientTest, MethodsReachTheServerByName) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + ":" + req.body, "text/plain");
    };
    server_.get("/m", echo);
    server_.post("/m", echo);
    server_.put("/m", echo);
    server_.del("/m", echo);
    const std::pair<HttpMethod, std::string> cases[] = {{HttpMethod::Get, "GET:"},
                                                        {HttpMethod::Post, "POST:x"},
                                                        {HttpMethod::Put, "PUT:x"},
                                                        {HttpMethod::Delete, "DELETE:x"}};
    for (const auto& [method, expected] : cases) {
        SCOPED_TRACE(expected);
        HttpRequest req(method, server_.url("/m"));
        // The body is set for GET as well, to show that it is not sent: the echo for GET ends at
        // the colon, while the other three end in "x".
        req.setBody("x", "text/plain");
        auto r = HttpClient::perform(req);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, expected);
    }
}

TEST_F(HttpClientTest, HeadersGoOutInOrderAndComeBackCaseInsensitive) {
    server_.get("/h", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Echo", req.get_header_value("X-One"));
        res.set_header("X-Twice", "a");
        // httplib adds a second header of the same name instead of replacing the first, so the
        // reply carries X-Twice two times. The client's header() is expected to give the first
        // value, "a".
        res.set_header("X-Twice", "b");
        res.status = 200;
    });
    HttpRequest req(HttpMethod::Get, server_.url("/h"));
    req.addHeader("X-One", "first value").addHeader("X-Rep", "1").addHeader("X-Rep", "2");
    // The name is written in lower case here and looked up as "Cookie" below, so the lookup on the
    // recorded request has to ignore case. The value must pass through with its ";" and "="
    // untouched.
    req.addHeader("cookie", "userName=u;loginToken=t");
    auto r = HttpClient::perform(req);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-echo"), "first value");
    EXPECT_EQ(r.header("X-TWICE"), "a");
    EXPECT_FALSE(r.header("X-Missing").has_value());

    auto seen = server_.lastRequest("/h");
    ASSERT_TRUE(seen);
    std::vector<std::string> reps;
    // header() yields a single value, so the repeated name is collected by walking the whole list,
    // which also shows the order of arrival.
    for (const auto& [k, v] : seen->headers) {
        if (k == "X-Rep") reps.push_back(v);
    }
    EXPECT_EQ(reps, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(seen->header("Cookie"), "userName=u;loginToken=t");
}

TEST_F(HttpClientTest, JsonAndFormBodiesKeepReservedAndChineseText) {
    // Mixes the characters that separate form fields, a space, and two characters that take three
    // bytes each in UTF-8.
    const std::string tricky = "&=+ 中文";
    server_.post("/b", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });

    HttpRequest json(HttpMethod::Post, server_.url("/b"));
    json.setJsonBody(nlohmann::ordered_json{{"text", tricky}, {"n", 1}});
    ASSERT_EQ(HttpClient::perform(json).status, 200);
    auto seen = server_.lastRequest("/b");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    auto parsed = nlohmann::ordered_json::parse(seen->body);
    EXPECT_EQ(parsed["text"], tricky);
    // ordered_json keeps insertion order, so "text" must still come first; a sorting JSON type
    // would have put "n" before it.
    EXPECT_EQ(parsed.begin().key(), "text");

    HttpRequest form(HttpMethod::Post, server_.url("/b"));
    form.setFormBody({{"k" + tricky, tricky}, {"b", "2"}});
    ASSERT_EQ(HttpClient::perform(form).status, 200);
    seen = server_.lastRequest("/b");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Content-Type"), "application/x-www-form-urlencoded");
    // The separators inside the data are escaped ("&" as %26, "=" as %3D, "+" as %2B) and the
    // space becomes %20, so the plain "=" and "&" left over are the real field boundaries. Each
    // Chinese character turns into three escapes, one per UTF-8 byte.
    EXPECT_EQ(seen->body, "k%26%3D%2B%20%E4%B8%AD%E6%96%87=%26%3D%2B%20%E4%B8%AD%E6%96%87&b=2");
    // The server's own decoding must give back the original key and value, which checks the
    // encoding independently of the literal above.
    ASSERT_EQ(seen->params.count("k" + tricky), 1u);
    EXPECT_EQ(seen->params.find("k" + tricky)->second, tricky);
}

TEST_F(HttpClientTest, NoAnswerGivesStatusZero) {
    server_.get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        gate_.wait();
        res.set_content("late", "text/plain");
    });
    HttpRequest slow(HttpMethod::Get, server_.url("/slow"));
    // The handler is held at the gate, so the limit of 300 ms on the whole exchange is what ends
    // the request.
    slow.timeout = std::chrono::milliseconds(300);
    auto r = HttpClient::perform(slow);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
    // A time-out and a cancel both give status 0; this flag is what tells them apart.
    EXPECT_FALSE(r.cancelled);
    gate_.open();

    // Starting and stopping a server gives a port with no listener behind it. The URL is taken
    // while the server still runs, and the request then fails to connect.
    TestHttpServer closed;
    closed.start();
    const std::string url = closed.url("/");
    closed.stop();
    r = HttpClient::perform(HttpRequest(HttpMethod::Get, url));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST_F(HttpClientTest, MultipartFilePartArrivesWhole) {
    // 1 << 20 is 1,048,576 bytes, large enough that the upload does not pass as one small write.
    const std::string file = randomBytes(1 << 20, 7);
    writeAll(dir_ / "photo.bin", file);
    server_.post("/upload",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 200; });

    HttpRequest req(HttpMethod::Post, server_.url("/upload"));
    req.addMultipartField("desc", "中文 &=+")
        .addMultipartFile("file", dir_ / "photo.bin", "photo.jpg", "image/jpeg")
        .addMultipartData("thumb", "tiny", "t.png", "image/png");
    // Starting at -1 lets a first report of 0 bytes pass the order check, and makes the checks
    // after the request fail if the callback never ran.
    int64_t lastDone = -1, lastTotal = -1;
    // Runs on the thread doing the transfer while perform blocks, so the captured locals are still
    // alive for each call.
    req.uploadProgress = [&](int64_t done, int64_t total) {
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
    };
    auto r = HttpClient::perform(req);
    ASSERT_EQ(r.status, 200) << r.error;
    // The total covers the whole multipart body, with the part headers, boundaries and the two
    // small parts, so it has to exceed the file's own size.
    EXPECT_GT(lastTotal, static_cast<int64_t>(file.size()));
    EXPECT_EQ(lastDone, lastTotal);

    auto seen = server_.lastRequest("/upload");
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->files.count("file"), 1u);
    const auto& part = seen->files.find("file")->second;
    EXPECT_EQ(part.filename, "photo.jpg");
    EXPECT_EQ(part.content_type, "image/jpeg");
    // Compared inside EXPECT_TRUE so that a failure prints a short message, not a megabyte of
    // binary data.
    EXPECT_TRUE(part.content == file) << "file part differs";
    EXPECT_EQ(seen->files.find("desc")->second.content, "中文 &=+");
    EXPECT_EQ(seen->files.find("thumb")->second.content, "tiny");
    EXPECT_EQ(seen->files.find("thumb")->second.filename, "t.png");
}

// The server is up, so a count of zero shows that the unreadable file stopped the request before
// the server saw it. The counter starts at zero because the fixture's server is new.
TEST_F(HttpClientTest, MissingMultipartFileFailsWithoutSending) {
    HttpRequest req(HttpMethod::Post, server_.url("/upload"));
    req.addMultipartFile("file", dir_ / "absent.bin");
    auto r = HttpClient::perform(req);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(server_.requestCount(), 0u);
}

// Adds a body of 300,000 repeatable bytes and a 404 page to the running server, for tests that
// write the response to a file.
class DownloadTest : public HttpClientTest {
  protected:
    void SetUp() override {
        // The base set-up has to come first: it creates the server and directory state that the
        // rest relies on. The content is filled before its route exists, so no handler can see it
        // half built.
        HttpClientTest::SetUp();
        content_ = randomBytes(300000, 11);
        // httplib answers a Range request on this handler with 206 and the asked slice.
        server_.get("/blob", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(content_, "application/octet-stream");
        });
        server_.get("/gone", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
    }
    // Handlers read this on server threads. The inherited TearDown stops the server before the
    // member is destroyed.
    std::string content_;
};

TEST_F(DownloadTest, ResumesAPartialFileWithRange) {
    const auto path = dir_ / "blob.part";
    // With the first 100,000 of 300,000 bytes on disk, the client has to ask for "bytes=100000-"
    // and append the 200,000 that come back.
    writeAll(path, content_.substr(0, 100000));
    HttpRequest req(HttpMethod::Get, server_.url("/blob"));
    req.downloadPath = path;
    int64_t lastDone = 0, lastTotal = 0;
    req.downloadProgress = [&](int64_t done, int64_t total) {
        lastDone = done;
        lastTotal = total;
    };
    auto r = HttpClient::perform(req);
    ASSERT_EQ(r.status, 206) << r.error;
    // Counts what this exchange transferred, 200,000 bytes, whereas the progress figures below
    // include the part already on disk and end at 300,000 of 300,000.
    EXPECT_EQ(r.bytesDownloaded, 200000);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(readAll(path) == content_) << "resumed file differs";
    auto seen = server_.lastRequest("/blob");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Range"), "bytes=100000-");
    EXPECT_EQ(lastDone, 300000);
    EXPECT_EQ(lastTotal, 300000);
}

TEST_F(DownloadTest, FreshDownloadAndErrorsLeaveTheRightFile) {
    const auto path = dir_ / "blob.part";
    HttpRequest req(HttpMethod::Get, server_.url("/blob"));
    req.downloadPath = path;
    auto r = HttpClient::perform(req);
    ASSERT_EQ(r.status, 200) << r.error;
    // No file exists yet, so there is nothing to resume and the request must go out without a
    // Range header.
    EXPECT_FALSE(server_.lastRequest("/blob")->header("Range").has_value());
    EXPECT_TRUE(readAll(path) == content_);

    // An error page never lands in the download file; the partial file stays for a later resume.
    writeAll(path, "partial");
    req.url = server_.url("/gone");
    r = HttpClient::perform(req);
    EXPECT_EQ(r.status, 404);
    // The error page is kept in the response even though downloadPath is set, so a caller can
    // still read the reason.
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(readAll(path), "partial");
}

TEST_F(DownloadTest, ServerIgnoringRangeRestartsTheFile) {
    // A chunked reply is never cut to a range by the test server: it plays one that ignores Range.
    server_.get("/whole", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](size_t, httplib::DataSink& sink) {
                                             // Sends the whole content in one write and then marks
                                             // the end; returning true tells httplib that the
                                             // provider did not fail.
                                             sink.write(content_.data(), content_.size());
                                             sink.done();
                                             return true;
                                         });
        res.status = 200;
    });
    const auto path = dir_ / "whole.part";
    // These 33 stale bytes make the client ask for a range. If it appended the full reply to them,
    // the file would end up with 300,033 bytes.
    writeAll(path, "stale bytes that are not the file");
    HttpRequest req(HttpMethod::Get, server_.url("/whole"));
    req.downloadPath = path;
    auto r = HttpClient::perform(req);
    ASSERT_EQ(r.status, 200) << r.error;
    // Confirms that a range really was requested, so the 200 status means the server declined it
    // and the file had to start again from empty.
    EXPECT_TRUE(server_.lastRequest("/whole")->header("Range").has_value());
    EXPECT_TRUE(readAll(path) == content_);
}

// Holds only a scratch directory; each test starts its own servers, because a server is tied to
// the certificate it was built with.
class HttpsTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override {
        // The default CA file is shared by the whole process. It is cleared before its directory
        // is removed, so later tests do not inherit a path to a deleted file.
        HttpClient::setDefaultCaFile({});
        std::filesystem::remove_all(dir_);
    }
    // Registers the one route before starting, so the server is ready for requests on return.
    static void serveOk(TestHttpServer& s) {
        s.get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        s.start();
    }
    std::filesystem::path dir_;
};

TEST_F(HttpsTest, TrustedChainAndMatchingNameSucceed) {
    auto pki = testsupport::makeTestPki(dir_ / "pki");
    TestHttpServer server(pki);
    serveOk(server);
    // A certificate lists DNS names and IP addresses as different kinds of entry, so matching is
    // checked for one of each.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        HttpRequest req(HttpMethod::Get, server.url("/", host));
        req.caFile = pki.caCert;
        auto r = HttpClient::perform(req);
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, "secure");
    }
    // The process-wide default stands in when a request names no CA file.
    HttpClient::setDefaultCaFile(pki.caCert);
    EXPECT_EQ(HttpClient::perform(HttpRequest(HttpMethod::Get, server.url("/"))).status, 200);
}

TEST_F(HttpsTest, UntrustedOrMisnamedCertificatesAreRejected) {
    // Three separate identities: an authority unrelated to the servers below, a certificate that
    // signs itself, and a proper chain issued for a host name other than the one requested.
    auto otherCa = testsupport::makeTestPki(dir_ / "other");
    auto selfSigned = testsupport::makeSelfSigned(dir_ / "self");
    auto misnamed = testsupport::makeTestPki(dir_ / "misnamed", {"elsewhere.test"}, {});

    TestHttpServer selfServer(selfSigned);
    serveOk(selfServer);
    TestHttpServer misnamedServer(misnamed);
    serveOk(misnamedServer);

    struct Case {
        const char* what;
        std::string url;
        std::filesystem::path ca;
        int status;
    };
    // The third row is the control: the same self-signed server answers 200 once its own
    // certificate is the trust anchor, so the two failures above it come from missing trust and
    // not from a broken server. In the last row the chain is trusted and only the name is wrong.
    const Case cases[] = {
        {"self-signed, system trust", selfServer.url("/", "localhost"), {}, 0},
        {"self-signed, another CA", selfServer.url("/", "localhost"), otherCa.caCert, 0},
        {"self-signed, itself trusted", selfServer.url("/", "localhost"), selfSigned.caCert, 200},
        {"wrong host name", misnamedServer.url("/", "localhost"), misnamed.caCert, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest req(HttpMethod::Get, c.url);
        // An empty path leaves the choice to the process-wide default, which is unset in this
        // test, and then to the system's trust store.
        req.caFile = c.ca;
        auto r = HttpClient::perform(req);
        EXPECT_EQ(r.status, c.status) << r.error;
        // A refused certificate counts as a failed transfer, so there is no HTTP status but there
        // must be a reason.
        if (c.status == 0) {
            EXPECT_FALSE(r.error.empty());
        }
    }
}

TEST_F(HttpClientTest, AsyncCompletionArrivesOnTheGivenQueue) {
    server_.get("/a", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("async", "text/plain");
    });
    auto queue = platform::dispatch::Queue::serial("net.test.completion");
    std::promise<std::pair<HttpResponse, bool>> done;
    // The returned task is dropped at once; letting go of it must not cancel the exchange.
    HttpClient::performAsync(
        HttpRequest(HttpMethod::Get, server_.url("/a")),
        [&](const HttpResponse& r) {
            // The pair takes a copy of the response, so the test can read it after the callback
            // has returned. The queue is asked from inside the callback, the only place where the
            // answer says which queue runs it.
            done.set_value({r, queue.isCurrent()});
        },
        queue);
    auto [r, onQueue] = done.get_future().get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "async");
    EXPECT_TRUE(onQueue);
}

// An exchange counts as unfinished from its start until its completion has run, whether the
// server is still holding it or its reply waits on the completion's queue.
TEST_F(HttpClientTest, AnExchangeIsUnfinishedUntilItsCompletionHasRun) {
    server_.get("/held", [this](const httplib::Request&, httplib::Response& res) {
        gate_.wait();
        res.set_content("held", "text/plain");
    });
    auto queue = platform::dispatch::Queue::serial("net.test.unfinished");
    // The counter covers the whole process, so the test compares against a starting value instead
    // of assuming zero.
    const size_t before = HttpClient::unfinishedExchanges();
    std::promise<void> completed;
    {
        // Keeps the queue from running anything until the end of this block, so the completion can
        // be seen waiting.
        platform::dispatch::testing::QueueHeld held(queue);
        // Read after the hold begins, so that the hold itself is not mistaken for the completion
        // in the loop below.
        const size_t queued = queue.pending();
        HttpClient::performAsync(
            HttpRequest(HttpMethod::Get, server_.url("/held")),
            [&](const HttpResponse&) { completed.set_value(); }, queue);
        EXPECT_EQ(HttpClient::unfinishedExchanges(), before + 1);
        gate_.open();
        // The reply is in once the completion is waiting behind the held queue.
        while (queue.pending() <= queued) std::this_thread::yield();
        // The reply has arrived but its completion has not run, so the exchange still counts.
        EXPECT_EQ(HttpClient::unfinishedExchanges(), before + 1);
    }
    completed.get_future().get();
    // The promise is fulfilled from within the completion, possibly before the counter drops. An
    // empty block on the same serial queue runs only after that work has finished, so the count is
    // settled by then.
    queue.sync([] {});
    EXPECT_EQ(HttpClient::unfinishedExchanges(), before);
}

TEST_F(HttpClientTest, CancelEndsAStalledRequestOnce) {
    server_.get("/stall", [this](const httplib::Request&, httplib::Response& res) {
        gate_.wait();
        res.set_content("late", "text/plain");
    });
    auto queue = platform::dispatch::Queue::serial("net.test.cancel");
    std::atomic<int> calls{0};
    std::promise<HttpResponse> done;
    HttpRequest req(HttpMethod::Get, server_.url("/stall"));
    // Zero removes the time limit, so the cancel alone can end the request while the gate is shut.
    req.timeout = std::chrono::milliseconds(0);
    auto task = HttpClient::performAsync(
        req,
        [&](const HttpResponse& r) {
            // A second set_value would throw, so just the first call sets the promise and a
            // repeated completion shows up in the counter instead.
            if (calls.fetch_add(1) == 0) done.set_value(r);
        },
        queue);
    // Comes right after the start, so it may arrive before the transfer begins or while it waits
    // for the server; the outcome must be the same.
    task->cancel();
    auto r = done.get_future().get();
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.status, 0);
    gate_.open();
    // Waits for whatever is already on the serial queue, so that a second completion queued by now
    // would be counted.
    queue.sync([] {});
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace platform::net

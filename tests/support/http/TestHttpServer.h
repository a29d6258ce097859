#pragma once
// A loopback HTTP or HTTPS server for tests: binds a free port on 127.0.0.1, serves the handlers
// a test registers on its own threads, remembers every request it routed, and stops when
// destroyed.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tls/TestPki.h"

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, with the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    httplib::Params params;               // query and URL-encoded form fields
    httplib::MultipartFormDataMap files;  // multipart parts, fields included

    // First value of header `name` (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

class TestHttpServer {
  public:
    using Handler = httplib::Server::Handler;

    TestHttpServer();                             // plain HTTP
    explicit TestHttpServer(const TestPki& pki);  // HTTPS with the PKI's server certificate
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Register before or after start(); `pattern` is a regular expression over the path.
    void get(const std::string& pattern, Handler h);
    void post(const std::string& pattern, Handler h);
    void put(const std::string& pattern, Handler h);
    void del(const std::string& pattern, Handler h);

    // Binds 127.0.0.1 on a free port and serves until stop(). Throws std::runtime_error.
    void start();
    // Stops serving; handlers still running are waited for. Safe to call twice.
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https for a TLS server); `host` replaces the address in the URL.
    std::string baseUrl(const std::string& host = "127.0.0.1") const;
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // The last request whose path equals `path`.
    std::optional<RecordedRequest> lastRequest(const std::string& path) const;
    void clearRequests();

    httplib::Server& server() { return *server_; }

  private:
    Handler recording(Handler h);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport

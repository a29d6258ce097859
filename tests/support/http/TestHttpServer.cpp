/*
 * Runs an httplib server on a background thread and keeps a copy of each request that reaches a
 * registered handler. The four registration methods pass their handler through recording(), whose
 * wrapper appends to requests_ on a server thread before calling it; a request that matches no
 * registered pattern leaves no record. start() binds the port and hands the accept loop to
 * thread_; stop() ends that loop and joins the thread. The accessors take the same mutex_ as the
 * wrapper, so a test can look while requests are still coming in.
 */
#include "tests/support/http/TestHttpServer.h"

#include <strings.h>
#include <chrono>
#include <stdexcept>

namespace testsupport {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {}

TestHttpServer::TestHttpServer(const TestPki& pki)
    : server_(std::make_unique<httplib::SSLServer>(pki.serverCert.c_str(), pki.serverKey.c_str())),
      tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("test server: bad certificate or key");
}

TestHttpServer::~TestHttpServer() {
    stop();
}

TestHttpServer::Handler TestHttpServer::recording(Handler h) {
    // Recorded before the handler runs, so a client that gave up still sees its request here.
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        r.headers.assign(req.headers.begin(), req.headers.end());
        r.body = req.body;
        r.params = req.params;
        r.files = req.files;
        {
            // The lock ends before the handler runs, so handlers can overlap and one of them may
            // call requests() without deadlocking on mutex_.
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(r));
        }
        h(req, res);
    };
}

void TestHttpServer::get(const std::string& pattern, Handler h) {
    server_->Get(pattern, recording(std::move(h)));
}
void TestHttpServer::post(const std::string& pattern, Handler h) {
    server_->Post(pattern, recording(std::move(h)));
}
void TestHttpServer::put(const std::string& pattern, Handler h) {
    server_->Put(pattern, recording(std::move(h)));
}
void TestHttpServer::del(const std::string& pattern, Handler h) {
    server_->Delete(pattern, recording(std::move(h)));
}

void TestHttpServer::start() {
    // A joinable thread_ marks a started server, so a second start() returns here and leaves port_
    // as it is.
    if (thread_.joinable()) return;
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket is already listening after the bind, so clients may connect at once; waiting for
    // the accept loop only makes stop() race-free.
    while (!server_->is_running()) std::this_thread::yield();
}

void TestHttpServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string TestHttpServer::baseUrl(const std::string& host) const {
    // port_ is 0 until start() has bound, so a URL built earlier ends in ":0".
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string TestHttpServer::url(const std::string& path, const std::string& host) const {
    return baseUrl(host) + path;
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::optional<RecordedRequest> TestHttpServer::lastRequest(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // Searches from the newest record back. The query isn't part of path, so a request for
    // "/a?x=1" is found under "/a".
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (it->path == path) return *it;
    }
    return std::nullopt;
}

void TestHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace testsupport

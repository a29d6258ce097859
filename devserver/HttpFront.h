#pragma once
// The connections of one service. One thread accepts them and reads and writes them without ever
// waiting on a client; each request is read whole within its bounds (RequestFramer.h) and its
// deadline before a worker answers it through the HTTP library's routing, and the answer is
// written back as the client takes it. A client that trickles or stalls holds its socket, never
// a worker, so others are answered while any number of them do.
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "devserver/RequestFramer.h"

namespace devserver {

// A service's routes (the library's), answering requests read whole by HttpFront.
class Service : public httplib::Server {
  public:
    Service();
    struct Peer {
        std::string ip;
        int port = 0;
    };
    // The answer to `request` as written on the wire; `close` makes it say "Connection: close".
    std::string answer(const FramedRequest& request, bool close, const Peer& remote,
                       const Peer& local);
};

struct FrontOptions {
    FramerLimits limits;
    // A request must come whole within this of its first byte, and its answer be taken within as
    // long; a connection waits this long for its first or next request before it is closed.
    std::chrono::milliseconds requestDeadline{30000};
    std::chrono::milliseconds idleTimeout{5000};
    int workers = 8;
};

class HttpFront {
  public:
    HttpFront(Service& service, FrontOptions options);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Listens on host:port (0: a free port) and answers the port; throws std::runtime_error.
    int listen(const std::string& host, int port);
    void start();
    // Closes every connection and waits for the threads (a worker finishes the request it
    // answers); safe to call twice.
    void stop();

    // The most bytes held at once for requests and answers (heads, bodies, bytes read ahead,
    // answers not yet taken) since the previous call.
    size_t takePeakHeld();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devserver

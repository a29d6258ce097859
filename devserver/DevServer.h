#pragma once
// The local stand-in of every outside HTTP service the application talks to: the agent server,
// the update information and download page, the image server, the static-map and geocoding
// services and the messaging service's REST interface. Each listens on its own loopback port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace devserver {

struct Options {
    std::filesystem::path dataDir;   // state database and uploaded files; created when missing
    std::filesystem::path seedFile;  // the seed JSON
    std::string host = "127.0.0.1";
    // 0 picks a free port.
    int agentPort = 0;
    int imagePort = 0;
    int webPort = 0;
    int mapPort = 0;
    int messagingPort = 0;
    // Lifetime of messaging access tokens; tests shorten it to reach the refresh path.
    std::chrono::seconds tokenLifetime = std::chrono::hours(24 * 7);
    // Largest accepted request body (uploads). A larger one is answered 413 once read to its end,
    // so that the client, still sending, gets the answer; past four times this, or announced
    // past it, it is refused at once and the connection closed (RequestFramer.h).
    size_t maxUploadBytes = 10 * 1024 * 1024;
    // A request must come whole within `requestDeadline` of its first byte (408 and the
    // connection closed otherwise), and its answer be taken within as long; a connection waits
    // `idleTimeout` for its next request.
    std::chrono::milliseconds requestDeadline{30000};
    std::chrono::milliseconds idleTimeout{5000};
    // Rows per page of the agent server's paged lists.
    int pageSize = 10;
    // Milliseconds since 1970; tests put a virtual clock here.
    std::function<int64_t()> nowMs;
    // Tests: runs on the request's thread before a messaging token request is answered, so that
    // a test can keep the request there (a server that takes it and says nothing). None by
    // default.
    std::function<void()> beforeTokenAnswer;
};

struct Context;

class DevServer {
  public:
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Binds every service and starts serving; throws std::runtime_error when a port cannot be
    // bound or the seed cannot be read.
    void start();
    // Stops every service and waits for its thread; safe to call twice.
    void stop();

    std::string agentBase() const;      // http://host:port, paths /agent/v2/...
    std::string imageBase() const;      // http://host:port, pictures by relative path
    std::string webBase() const;        // update information and the download page
    std::string mapBase() const;        // /staticimage and /maps/api/geocode/json
    std::string messagingHost() const;  // host:port of the messaging REST service
    std::string messagingBase() const;  // http://host:port
    // Everything a client needs to find the services (the devstack writes it to a file).
    nlohmann::ordered_json servicesDescription() const;
    // Tests: the most bytes the services held at once for requests and answers since the
    // previous call (each service's most, added up).
    size_t takePeakHeldBytes();

  private:
    std::unique_ptr<Context> ctx_;
};

}  // namespace devserver

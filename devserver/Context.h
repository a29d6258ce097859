#pragma once
// What the services of one DevServer share: options, seed, state and their HTTP servers.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/DevServer.h"
#include "devserver/HttpFront.h"
#include "devserver/Store.h"

namespace devserver {

struct Context {
    Options options;
    Json seed;
    std::unique_ptr<Store> store;
    std::filesystem::path filesDir;

    Service agent, image, web, map, messaging;
    int agentPort = 0, imagePort = 0, webPort = 0, mapPort = 0, messagingPort = 0;
    // Their connections; made after them, so gone before them.
    std::vector<std::unique_ptr<HttpFront>> fronts;
    bool running = false;

    // Generated pictures are kept once made; they never change for a path.
    std::mutex pictureMutex;
    std::map<std::string, std::string> pictureCache;

    int64_t nowMs() const;
    std::string base(int port) const {
        return "http://" + options.host + ":" + std::to_string(port);
    }

    // Seed lookups (read-only after start).
    const Json* district(const std::string& areaCode) const;
    std::optional<std::string> placeName(const std::string& placeCode) const;
};

void installAgentRoutes(Context& ctx);
void installMediaRoutes(Context& ctx);
void installMessagingRoutes(Context& ctx);
void installFeedbackRoutes(Context& ctx);
void installDevstackRoutes(Context& ctx);

}  // namespace devserver

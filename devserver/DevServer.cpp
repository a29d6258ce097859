#include "devserver/DevServer.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "devserver/Context.h"
#include "devserver/HttpUtil.h"

namespace devserver {

int64_t Context::nowMs() const {
    if (options.nowMs) return options.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const Json* Context::district(const std::string& areaCode) const {
    for (const auto& d : seed.at("districts"))
        if (d.value("areaCode", "") == areaCode) return &d;
    return nullptr;
}

std::optional<std::string> Context::placeName(const std::string& placeCode) const {
    for (const auto& d : seed.at("districts"))
        for (const auto& p : d.value("places", Json::array()))
            if (p.value("placeCode", "") == placeCode) return p.value("placeName", "");
    return std::nullopt;
}

namespace {

void guard(httplib::Server& server, bool envelope, size_t maxBody) {
    // Routes read their bodies with readBody (HttpUtil.h), which reads one over the limit to its
    // end before the 413 but stops past the drain limit; a body announced past that is refused
    // here, unread.
    server.set_pre_routing_handler([maxBody](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value<uint64_t>("Content-Length") <= drainLimit(maxBody))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 413;
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Unrouted paths and refusals worded nowhere else (oversized bodies) still answer JSON.
    server.set_error_handler([envelope](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        std::string text = res.status == 404   ? "not found"
                           : res.status == 413 ? "request too large"
                           : res.status == 405 ? "method not allowed"
                                               : "bad request";
        if (envelope) {
            sendJson(res, res.status, {{"success", 0}, {"errorMsg", text}});
        } else {
            sendJson(res, res.status, {{"error", text}});
        }
    });
    server.set_exception_handler(
        [envelope](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            // The request is answered 500; the cause goes to the console for whoever runs us.
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                std::cerr << "devserver: " << req.method << " " << req.path << ": " << e.what()
                          << std::endl;
            } catch (...) {
                std::cerr << "devserver: " << req.method << " " << req.path << ": unknown error"
                          << std::endl;
            }
            if (envelope) {
                sendJson(res, 500, {{"success", 0}, {"errorMsg", "服务器内部错误"}});
            } else {
                sendJson(res, 500, {{"error", "internal_error"}});
            }
        });
}

int bindPort(httplib::Server& server, const std::string& host, int port, const char* name) {
    if (port == 0) {
        int p = server.bind_to_any_port(host);
        if (p <= 0) throw std::runtime_error(std::string("cannot bind the ") + name + " service");
        return p;
    }
    if (!server.bind_to_port(host, port))
        throw std::runtime_error(std::string("cannot bind the ") + name + " service to port " +
                                 std::to_string(port));
    return port;
}

}  // namespace

DevServer::DevServer(Options options) : ctx_(std::make_unique<Context>()) {
    ctx_->options = std::move(options);
}

DevServer::~DevServer() {
    stop();
}

void DevServer::start() {
    Context& c = *ctx_;
    if (c.running) return;
    std::ifstream in(c.options.seedFile);
    if (!in) throw std::runtime_error("cannot read the seed " + c.options.seedFile.string());
    try {
        c.seed = Json::parse(in);
    } catch (const Json::exception& e) {
        throw std::runtime_error("the seed is not valid JSON: " + std::string(e.what()));
    }
    std::filesystem::create_directories(c.options.dataDir);
    c.filesDir = c.options.dataDir / "files";
    std::filesystem::create_directories(c.filesDir);
    c.store = std::make_unique<Store>(c.options.dataDir / "devserver.sqlite");
    c.store->seedIfEmpty(c.seed);

    guard(c.agent, true, c.options.maxUploadBytes);
    guard(c.image, false, c.options.maxUploadBytes);
    guard(c.web, false, c.options.maxUploadBytes);
    guard(c.map, false, c.options.maxUploadBytes);
    guard(c.messaging, false, c.options.maxUploadBytes);
    installAgentRoutes(c);
    installMediaRoutes(c);
    installMessagingRoutes(c);
    installFeedbackRoutes(c);
    installDevstackRoutes(c);

    c.agentPort = bindPort(c.agent, c.options.host, c.options.agentPort, "agent");
    c.imagePort = bindPort(c.image, c.options.host, c.options.imagePort, "image");
    c.webPort = bindPort(c.web, c.options.host, c.options.webPort, "web");
    c.mapPort = bindPort(c.map, c.options.host, c.options.mapPort, "map");
    c.messagingPort = bindPort(c.messaging, c.options.host, c.options.messagingPort, "messaging");
    for (httplib::Server* s : {&c.agent, &c.image, &c.web, &c.map, &c.messaging}) {
        c.threads.emplace_back([s] { s->listen_after_bind(); });
    }
    // The sockets already listen; waiting for the accept loops keeps a quick stop() from racing
    // a loop that has not started yet.
    for (httplib::Server* s : {&c.agent, &c.image, &c.web, &c.map, &c.messaging}) {
        for (int i = 0; i < 5000 && !s->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.running = true;
}

void DevServer::stop() {
    Context& c = *ctx_;
    for (httplib::Server* s : {&c.agent, &c.image, &c.web, &c.map, &c.messaging}) s->stop();
    for (auto& t : c.threads)
        if (t.joinable()) t.join();
    c.threads.clear();
    c.running = false;
}

std::string DevServer::agentBase() const {
    return ctx_->base(ctx_->agentPort);
}
std::string DevServer::imageBase() const {
    return ctx_->base(ctx_->imagePort);
}
std::string DevServer::webBase() const {
    return ctx_->base(ctx_->webPort);
}
std::string DevServer::mapBase() const {
    return ctx_->base(ctx_->mapPort);
}
std::string DevServer::messagingHost() const {
    return ctx_->options.host + ":" + std::to_string(ctx_->messagingPort);
}
std::string DevServer::messagingBase() const {
    return ctx_->base(ctx_->messagingPort);
}

nlohmann::ordered_json DevServer::servicesDescription() const {
    const Json& m = ctx_->seed.at("messaging");
    return {
        {"agentServer", agentBase()},
        {"imageServer", imageBase()},
        {"updateServer", webBase()},
        {"downloadPage", webBase() + "/m.htm"},
        {"feedback", webBase() + "/feedback/v1"},
        {"devstack", webBase() + "/devstack/v1"},
        {"staticMap", mapBase()},
        {"geocoder", mapBase()},
        {"geocoderHost", ctx_->options.host + ":" + std::to_string(ctx_->mapPort)},
        {"messaging",
         {{"api", messagingHost()},
          {"rest", messagingBase()},
          {"org", m.at("org")},
          {"app", m.at("app")},
          {"appKey", m.at("appKey")},
          {"logApi", messagingHost()},
          {"logPath", m.at("logOrg").get<std::string>() + "/" + m.at("logApp").get<std::string>()},
          {"systemAccount", m.at("systemAccount")}}},
        {"dataDir", ctx_->options.dataDir.string()},
    };
}

}  // namespace devserver

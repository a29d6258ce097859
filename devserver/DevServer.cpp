/*
 * Brings up five HTTP services over one shared Context and takes them down again. start() loads
 * the seed, opens the store, installs error handlers and routes on the servers, binds a front to
 * each and only then lets them serve. Handlers work on the Context by reference, so it has to
 * outlive the fronts. The address getters and servicesDescription() read the ports and seed that
 * start() filled in, so they are of use only after it.
 */
#include "devserver/DevServer.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "devserver/Context.h"
#include "devserver/HttpUtil.h"

namespace devserver {

int64_t Context::nowMs() const {
    // A clock given in the options wins over the system's, so times taken through the context
    // follow a test's virtual clock.
    if (options.nowMs) return options.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const Json* Context::district(const std::string& areaCode) const {
    // The result points into the seed and holds only while the seed is left unchanged. The first
    // match wins, and an entry without an areaCode counts as having an empty one.
    for (const auto& d : seed.at("districts"))
        if (d.value("areaCode", "") == areaCode) return &d;
    return nullptr;
}

std::optional<std::string> Context::placeName(const std::string& placeCode) const {
    // A place that is found but has no name gives an empty string; nullopt means that no district
    // lists the code.
    for (const auto& d : seed.at("districts"))
        for (const auto& p : d.value("places", Json::array()))
            if (p.value("placeCode", "") == placeCode) return p.value("placeName", "");
    return std::nullopt;
}

namespace {

void guard(httplib::Server& server, bool envelope) {
    // Unrouted paths and the refusals of the front (HttpFront.h) still answer JSON.
    server.set_error_handler([envelope](const httplib::Request&, httplib::Response& res) {
        // A route that wrote its own error body keeps it; only bare statuses are given a text
        // here.
        if (!res.body.empty()) return;
        std::string text = res.status == 404   ? "not found"
                           : res.status == 413 ? "request too large"
                           : res.status == 405 ? "method not allowed"
                           : res.status == 408 ? "request timeout"
                           : res.status == 414 ? "request line too long"
                           : res.status == 415 ? "content encoding not supported"
                           : res.status == 431 ? "request head too large"
                                               : "bad request";
        // The agent service words its own refusal of a body over the limit.
        if (envelope && res.status == 413) text = "请求过大";
        // Agent clients get the success and errorMsg envelope, the other services a plain error
        // field.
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
                // Rethrowing is how the exception's type and message are reached. A null pointer
                // skips this, and the request is still answered 500.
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

}  // namespace

DevServer::DevServer(Options options) : ctx_(std::make_unique<Context>()) {
    ctx_->options = std::move(options);
}

DevServer::~DevServer() {
    stop();
}

void DevServer::start() {
    Context& c = *ctx_;
    // A second call while running must not load the seed or bind the ports again.
    if (c.running) return;
    std::ifstream in(c.options.seedFile);
    if (!in) throw std::runtime_error("cannot read the seed " + c.options.seedFile.string());
    try {
        // The JSON library's exceptions are not std::runtime_error, the type callers are told to
        // expect, so a parse error is translated.
        c.seed = Json::parse(in);
    } catch (const Json::exception& e) {
        throw std::runtime_error("the seed is not valid JSON: " + std::string(e.what()));
    }
    // SQLite creates a missing database file but not its directory, so this comes before the store
    // is opened.
    std::filesystem::create_directories(c.options.dataDir);
    c.filesDir = c.options.dataDir / "files";
    std::filesystem::create_directories(c.filesDir);
    c.store = std::make_unique<Store>(c.options.dataDir / "devserver.sqlite");
    c.store->seedIfEmpty(c.seed);

    // Handlers and routes are in place before any front starts, so no request meets a
    // half-configured server. Only the agent service uses the envelope.
    guard(c.agent, true);
    for (httplib::Server* s : {&c.image, &c.web, &c.map, &c.messaging}) guard(*s, false);
    installAgentRoutes(c);
    installMediaRoutes(c);
    installMessagingRoutes(c);
    installFeedbackRoutes(c);
    installDevstackRoutes(c);

    FrontOptions front;
    front.limits.body = c.options.maxUploadBytes;
    front.requestDeadline = c.options.requestDeadline;
    front.idleTimeout = c.options.idleTimeout;
    // Each row pairs a server with the context field that receives its bound port. With a wanted
    // port of 0, the field gets the port that listen() picked, and the addresses are built from
    // that.
    for (auto [service, port, wanted, name] :
         {std::tuple{&c.agent, &c.agentPort, c.options.agentPort, "agent"},
          {&c.image, &c.imagePort, c.options.imagePort, "image"},
          {&c.web, &c.webPort, c.options.webPort, "web"},
          {&c.map, &c.mapPort, c.options.mapPort, "map"},
          {&c.messaging, &c.messagingPort, c.options.messagingPort, "messaging"}}) {
        c.fronts.push_back(std::make_unique<HttpFront>(*service, front));
        try {
            *port = c.fronts.back()->listen(c.options.host, wanted);
        } catch (const std::runtime_error& e) {
            // One failed bind gives up the whole start: the fronts bound so far are destroyed and
            // running stays false. The error names the service, and the port only if one was asked
            // for, as in "cannot bind the map service to port 8080: ...".
            c.fronts.clear();
            throw std::runtime_error(std::string("cannot bind the ") + name + " service" +
                                     (wanted ? " to port " + std::to_string(wanted) : "") + ": " +
                                     e.what());
        }
    }
    // Serving begins in a second pass, once all five ports are bound; a failure on the last one
    // therefore leaves none of the others answering requests.
    for (auto& f : c.fronts) f->start();
    c.running = true;
}

void DevServer::stop() {
    Context& c = *ctx_;
    // Before a start, or after a failed one, there are no fronts and this does nothing. Stopped
    // fronts stay in the list and the ports keep their values, so the addresses read the same
    // afterwards.
    for (auto& f : c.fronts) f->stop();
    c.running = false;
}

std::string DevServer::agentBase() const {
    // Before start() the port is still 0, so the address would end in ":0"; the same goes for the
    // getters below.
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

size_t DevServer::takePeakHeldBytes() {
    size_t sum = 0;
    // The peaks may fall at different moments, so the sum is an upper bound: 3 MB in one service
    // and later 2 MB in another add up to 5 MB, though never held together.
    for (auto& f : ctx_->fronts) sum += f->takePeakHeld();
    return sum;
}

nlohmann::ordered_json DevServer::servicesDescription() const {
    // at() throws when the key is missing, so this needs a loaded seed with a messaging section.
    const Json& m = ctx_->seed.at("messaging");
    // Several entries share a server: update information, download page, feedback and devstack sit
    // on the web port, static maps and geocoding on the map port. The ordered JSON type keeps the
    // keys in the order written here.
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

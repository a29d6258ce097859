#pragma once
// The agent server's request convention: a multipart form POST on the configured base address,
// with the session cookie from user defaults, and callbacks on the main queue.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/HttpClient.h"

namespace platform::ui {
class ViewController;
}

class AgentServerRequest {
  public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The reply's body text (whatever its status: the envelope tells success from failure).
    using Finished = std::function<void(const std::string& body)>;
    // No reply at all: network failure or time-out.
    using Failed = std::function<void()>;

    AgentServerRequest() = delete;

    // POST <agent server><path> with the fields as UTF-8 multipart text parts; with `withCookie`
    // the header "cookie: userName=<workerNo>;loginToken=<token>" from user defaults.
    static platform::net::HttpRequest formRequest(const std::string& path, const Fields& fields,
                                                  bool withCookie = true);
    static std::string cookieValue();

    // Starts the request on the HTTP client's threads; exactly one callback runs, on the main
    // queue.
    static std::shared_ptr<platform::net::HttpTask> start(platform::net::HttpRequest request,
                                                          Finished finished, Failed failed);
    // Runs the request on the calling thread; the callback is then posted to the main queue.
    static void startSynchronous(const platform::net::HttpRequest& request, Finished finished,
                                 Failed failed);

    // The usual failure branch of a screen: hides the screen's indicator and shows the hint
    // "网络不给力".
    static void showNetworkFailure(platform::ui::ViewController& screen);
    static constexpr const char* kNetworkFailureHint = "网络不给力";
};

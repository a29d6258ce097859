/*
 * Builds form requests for the agent server and runs them, either on the HTTP client's threads or
 * on the caller's. A screen makes a request with formRequest, which by default adds the cookie as
 * user defaults hold it at that moment, and hands it to start or startSynchronous. Both ways end
 * in deliver, on the main queue, which picks the callback to run.
 */
#include "agent/shell/AgentServerRequest.h"

#include "agent/shell/AgentSettings.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kCookieHeader = "cookie";
constexpr const char* kWorkerNo = "workerNo";
constexpr const char* kToken = "token";

// Status 0 stands for no reply. Any other status, a 500 as much as a 200, goes to ok with its
// body. Either callback may be empty and is then skipped.
void deliver(const platform::net::HttpResponse& response, const AgentServerRequest::Finished& ok,
             const AgentServerRequest::Failed& failed) {
    if (response.status == 0) {
        if (failed) failed();
    } else if (ok) {
        ok(response.body);
    }
}

}  // namespace

platform::net::HttpRequest AgentServerRequest::formRequest(const std::string& path,
                                                           const Fields& fields, bool withCookie) {
    platform::net::HttpRequest request(platform::net::HttpMethod::Post,
                                       AgentSettings::agentServer() + path);
    for (const auto& [name, value] : fields) request.addMultipartField(name, value);
    // A request without fields still goes out as an (empty) form.
    if (fields.empty()) request.body.kind = platform::net::HttpBody::Kind::Multipart;
    if (withCookie) request.addHeader(kCookieHeader, cookieValue());
    return request;
}

// Missing keys leave empty values, not a missing cookie: workerNo "1001" with token "abc" gives
// "userName=1001;loginToken=abc", and with neither stored the result is "userName=;loginToken=".
std::string AgentServerRequest::cookieValue() {
    auto& defaults = platform::foundation::UserDefaults::standard();
    return "userName=" + defaults.string(kWorkerNo).value_or("") +
           ";loginToken=" + defaults.string(kToken).value_or("");
}

std::shared_ptr<platform::net::HttpTask> AgentServerRequest::start(
    platform::net::HttpRequest request, Finished finished, Failed failed) {
    return platform::net::HttpClient::performAsync(
        std::move(request),
        [finished = std::move(finished), failed = std::move(failed)](
            const platform::net::HttpResponse& response) { deliver(response, finished, failed); },
        platform::dispatch::Queue::main());
}

// Blocks the caller until the request has ended. The response and callbacks are moved into the
// posted block, because this call may have returned by the time it runs.
void AgentServerRequest::startSynchronous(const platform::net::HttpRequest& request,
                                          Finished finished, Failed failed) {
    auto response = platform::net::HttpClient::perform(request);
    platform::dispatch::Queue::main().async(
        [response = std::move(response), finished = std::move(finished),
         failed = std::move(failed)] { deliver(response, finished, failed); });
}

void AgentServerRequest::showNetworkFailure(platform::ui::ViewController& screen) {
    ViewControllerHUD::hideHud(screen);
    ViewControllerHUD::showHint(screen, kNetworkFailureHint);
}

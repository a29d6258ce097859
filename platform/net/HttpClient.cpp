#include "platform/net/HttpClient.h"

#include <atomic>
#include <mutex>
#include <stop_token>

#include "platform/dispatch/NetworkChecks.h"
#include "platform/net/HttpModuleInternal.h"

namespace platform::net {
namespace {

std::mutex gCaMutex;
std::filesystem::path gDefaultCaFile;

platform::dispatch::Queue& workQueue() {
    static platform::dispatch::Queue q = platform::dispatch::Queue::concurrent("platform.net.http");
    return q;
}

}  // namespace

void HttpClient::setDefaultCaFile(const std::filesystem::path& path) {
    std::lock_guard lock(gCaMutex);
    gDefaultCaFile = path;
}

std::filesystem::path HttpClient::defaultCaFile() {
    std::lock_guard lock(gCaMutex);
    return gDefaultCaFile;
}

HttpResponse HttpClient::perform(const HttpRequest& request) {
    dispatch::netcheck::SynchronousExchange exchange(request.url.c_str());
    TransferStop stop(request.stop);
    HttpResponse response = run(request, stop.flag());
    response.cancelled = response.cancelled || stop.stopped();
    return response;
}

std::shared_ptr<HttpTask> HttpClient::performAsync(HttpRequest request, HttpCompletion completion,
                                                   const platform::dispatch::Queue& queue) {
    auto task = std::make_shared<HttpTask>();
    auto req = std::make_shared<const HttpRequest>(std::move(request));
    auto start = [task, req, completion = std::move(completion), queue] {
        workQueue().async([task, req, completion, queue] {
            TransferStop stop(task->stop_.get_token());
            HttpResponse r = run(*req, stop.flag());
            r.cancelled = r.cancelled || task->isCancelled();
            queue.async([completion, r = std::move(r)] {
                if (completion) completion(r);
            });
        });
    };
    if (!startWhenHttpModuleLoads(start)) start();
    return task;
}

HttpResponse HttpClient::run(const HttpRequest& request, const std::atomic<bool>* cancelled) {
    HttpResponse response;
    const HttpModule* m = httpModule(&response.error);
    if (!m) return response;
    const std::filesystem::path ca = request.caFile.empty() ? defaultCaFile() : request.caFile;
    m->perform(&request, ca.c_str(), cancelled, &response);
    return response;
}

}  // namespace platform::net

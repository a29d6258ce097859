/*
 * Runs HTTP exchanges through a module, either on the calling thread or on a concurrent work queue
 * that passes the completion to the caller's queue. Both ways go through run, which obtains the
 * module and picks the certificate file. The shared state is the default certificate file, guarded
 * by a mutex, and an atomic count of unfinished exchanges.
 */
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

std::atomic<size_t> gUnfinished{0};

// Counts an exchange from its start until its completion has run or was dropped unrun.
class Unfinished {
  public:
    Unfinished() { ++gUnfinished; }
    ~Unfinished() { finish(); }
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;
    // Only the first call lowers the count, so the explicit call after a completion and the later
    // destructor subtract one between them.
    void finish() {
        if (!finished_.exchange(true)) --gUnfinished;
    }

  private:
    std::atomic<bool> finished_{false};
};

}  // namespace

size_t HttpClient::unfinishedExchanges() {
    return gUnfinished.load();
}

void HttpClient::setDefaultCaFile(const std::filesystem::path& path) {
    std::lock_guard lock(gCaMutex);
    gDefaultCaFile = path;
}

// Returns a copy made under the lock, so a later setDefaultCaFile cannot change it in the caller's
// hands.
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
    auto unfinished = std::make_shared<Unfinished>();
    // Copies of this closure share one request and one Unfinished; if all are destroyed unrun, the
    // last release lowers the count.
    auto start = [task, req, completion = std::move(completion), queue, unfinished] {
        workQueue().async([task, req, completion, queue, unfinished] {
            TransferStop stop(task->stop_.get_token());
            HttpResponse r = run(*req, stop.flag());
            r.cancelled = r.cancelled || task->isCancelled();
            queue.async([completion, r = std::move(r), unfinished] {
                if (completion) completion(r);
                // Comes after the completion, so the exchange still counts as unfinished while its
                // completion runs.
                unfinished->finish();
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
    // The request's own file wins over the default. The local path keeps the pointer handed to the
    // module valid throughout the call.
    const std::filesystem::path ca = request.caFile.empty() ? defaultCaFile() : request.caFile;
    m->perform(&request, ca.c_str(), cancelled, &response);
    return response;
}

}  // namespace platform::net

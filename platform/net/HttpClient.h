#pragma once
// HTTP(S) over libcurl. Certificate chain and host name are always checked.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/dispatch/Queue.h"
#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResponse.h"

namespace platform::net {

// A running asynchronous request.
class HttpTask {
  public:
    // Stops the transfer soon (within about a second when it is idle); the completion still
    // arrives once, with `cancelled` set.
    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }

  private:
    friend class HttpClient;
    std::stop_source stop_;
};

using HttpCompletion = std::function<void(const HttpResponse&)>;

class HttpClient {
  public:
    // Blocks until the exchange ends, or a stop is requested on the request's `stop` or by the
    // end of the process's threads (dispatch::ProcessThreads). Never throws for transfer failures.
    static HttpResponse perform(const HttpRequest& request);
    // Runs the exchange on the client's worker queue and calls `completion` once on `queue`. The
    // end of the process's threads stops it as a cancel does.
    static std::shared_ptr<HttpTask> performAsync(HttpRequest request, HttpCompletion completion,
                                                  const platform::dispatch::Queue& queue);
    // Asynchronous exchanges whose completion has not yet run (or been dropped with its queue):
    // zero is the point where every reply asked for has been delivered.
    static size_t unfinishedExchanges();

    // CA file used by requests that name none (empty: the system's trust store).
    static void setDefaultCaFile(const std::filesystem::path& path);
    static std::filesystem::path defaultCaFile();

  private:
    static HttpResponse run(const HttpRequest& request, const std::atomic<bool>* cancelled);
};

}  // namespace platform::net

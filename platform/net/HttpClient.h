#pragma once
// HTTP(S) over libcurl. Certificate chain and host name are always checked.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResponse.h"

namespace platform::net {

// A running asynchronous request.
class HttpTask {
  public:
    // Stops the transfer soon (within about a second when it is idle); the completion still
    // arrives once, with `cancelled` set.
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

  private:
    friend class HttpClient;
    std::atomic<bool> cancelled_{false};
};

using HttpCompletion = std::function<void(const HttpResponse&)>;

class HttpClient {
  public:
    // Blocks until the exchange ends, or a stop is requested on the request's `stop`. Never
    // throws for transfer failures.
    static HttpResponse perform(const HttpRequest& request);
    // Runs the exchange on the client's worker queue and calls `completion` once on `queue`.
    static std::shared_ptr<HttpTask> performAsync(HttpRequest request, HttpCompletion completion,
                                                  const platform::dispatch::Queue& queue);

    // CA file used by requests that name none (empty: the system's trust store).
    static void setDefaultCaFile(const std::filesystem::path& path);
    static std::filesystem::path defaultCaFile();

  private:
    static HttpResponse run(const HttpRequest& request, const std::atomic<bool>* cancelled);
};

}  // namespace platform::net

#pragma once
// The entry points of the HTTP module, for platform/net's own use.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/dispatch/ProcessThreads.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HttpResponse.h"

namespace platform::net {

struct HttpModule {
    void (*perform)(const HttpRequest*, const char* caFile, const std::atomic<bool>* cancelled,
                    HttpResponse*) = nullptr;
    int (*fetch)(const char* url, long timeoutSeconds, std::size_t maxBytes,
                 const std::atomic<bool>* cancelled, std::vector<uint8_t>* body,
                 std::string* error) = nullptr;
};

// The module, loaded first if need be as HttpModule.h says; null, with the reason, when it cannot
// be loaded.
const HttpModule* httpModule(std::string* why);
// On the main thread, before the module has loaded: keeps `start` to run once it has, and answers
// true. Otherwise false (the caller starts at once).
bool startWhenHttpModuleLoads(dispatch::Work start);

// A transfer's stop, the flag the module looks at: set once the caller's stop is requested, or
// the end of the process's threads begins (which waits for no server).
class TransferStop {
  public:
    explicit TransferStop(std::stop_token caller)
        : byCaller_(std::move(caller), Set{this}),
          byEnd_(dispatch::ProcessThreads::stopToken(), Set{this}) {}
    const std::atomic<bool>* flag() const { return &stopped_; }
    bool stopped() const { return stopped_.load(); }

  private:
    struct Set {
        TransferStop* self;
        void operator()() const { self->stopped_.store(true); }
    };
    std::atomic<bool> stopped_{false};  // first: a stop already requested sets it at once
    std::stop_callback<Set> byCaller_;
    std::stop_callback<Set> byEnd_;
};

}  // namespace platform::net

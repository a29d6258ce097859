#pragma once
// The entry points of the HTTP module, for platform/net's own use.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace platform::net

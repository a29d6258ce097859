/*
 * Loads the HTTP module once and hands out its entry points. load() does the work under the mutex
 * and publishes the outcome through two atomics; httpModule() triggers it on demand, and
 * startWhenHttpModuleLoads() parks requests that load() then starts. fetchURL() is a blocking
 * fetch built on top.
 */
#include "platform/net/HttpModule.h"

#include <mutex>

#include "platform/dispatch/NetworkChecks.h"
#include "platform/foundation/Module.h"
#include "platform/net/HttpModuleInternal.h"

// Defined by a program that loads the module itself once its first screen shows.
extern "C" {
__attribute__((weak)) extern const bool hb_http_module_after_first_screen;
}

namespace platform::net {
namespace {

std::mutex gMutex;
std::atomic<bool> gTried{false};
std::atomic<const HttpModule*> gModule{nullptr};
HttpModule gEntries;
std::string gError;                    // why the module did not load
std::vector<dispatch::Work> gWaiting;  // asynchronous requests asked on the main thread meanwhile

// One attempt is made for the life of the process: a failure also sets gTried, and later callers
// get null with the stored reason.
void load() {
    std::vector<dispatch::Work> waiting;
    {
        std::lock_guard lock(gMutex);
        if (gTried) return;
        void* handle = foundation::loadModule(HB_HTTP_MODULE_NAME, HB_HTTP_MODULE_PATH, &gError);
        int (*globalInit)() = nullptr;
        using foundation::moduleEntry;
        if (handle && moduleEntry(handle, "hb_http_global_init", globalInit) &&
            moduleEntry(handle, "hb_http_perform", gEntries.perform) &&
            moduleEntry(handle, "hb_http_fetch", gEntries.fetch)) {
            if (globalInit() == 0) gModule = &gEntries;
            else gError = "libcurl's global set-up failed";
        } else if (handle) {
            gError = "the HTTP module lacks an entry point";
        }
        // Set after gModule, so a thread that reads true here also sees the final pointer.
        gTried = true;
        waiting.swap(gWaiting);
    }
    // Runs with the mutex released, because a started request may call back into functions that
    // lock it.
    for (auto& start : waiting) start();
}

bool loadsAfterFirstScreen() {
    // A weak symbol that no program defines has a null address, so the address is tested before
    // the value is read.
    return &hb_http_module_after_first_screen != nullptr && hb_http_module_after_first_screen;
}

// While the program loads, before any thread runs.
[[maybe_unused]] const bool gLoadedAtStart = loadsAfterFirstScreen() ? false : (load(), true);

}  // namespace

void loadHttpModule() {
    load();
}

bool isHttpModuleLoaded() {
    return gModule.load() != nullptr;
}

const HttpModule* httpModule(std::string* why) {
    // A worker blocks here until the main queue has run the load, so the main thread must not be
    // waiting for that worker.
    if (!gTried) {
        if (dispatch::isMainThread()) load();
        else dispatch::Queue::main().sync(load);
    }
    const HttpModule* m = gModule.load();
    if (!m && why) {
        std::lock_guard lock(gMutex);
        *why = "the HTTP module could not be loaded: " + gError;
    }
    return m;
}

bool startWhenHttpModuleLoads(dispatch::Work start) {
    if (!dispatch::isMainThread()) return false;
    std::lock_guard lock(gMutex);
    // Checked under the mutex that load() holds while it takes the list, so no request is added
    // after the list was emptied.
    if (gTried) return false;
    gWaiting.push_back(std::move(start));
    return true;
}

bool fetchURL(const std::string& url, long timeoutSeconds, std::size_t maxBytes,
              std::vector<uint8_t>* body, std::string* error, std::stop_token stop) {
    dispatch::netcheck::SynchronousExchange exchange(url.c_str());
    const HttpModule* m = httpModule(error);
    if (m == nullptr) return false;
    // Has to outlive the fetch, which is given a pointer to its flag.
    TransferStop stopped(std::move(stop));
    return m->fetch(url.c_str(), timeoutSeconds, maxBytes, stopped.flag(), body, error) != 0;
}

}  // namespace platform::net

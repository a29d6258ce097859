#pragma once
// libcurl lives in the module of curl/, loaded on the main thread: its global set-up (OpenSSL's
// with it) must never run on a worker, where it could race the process's exit tearing the same
// state down.
//
// Programs load it while they load, before any thread runs, unless they define
//   extern "C" const bool hb_http_module_after_first_screen = true;
// (the application does, and calls loadHttpModule() once its first screen is painted). Until then
// a request asked on the main thread loads the module at once if it is synchronous and waits for
// the load if it is asynchronous; a request on another thread has the main queue load it.
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::net {

// Loads the module (once); main thread only. Starts the asynchronous requests that waited for it.
void loadHttpModule();
bool isHttpModuleLoaded();

// Fetches `url` (http, https or file; redirects followed) into `body`, at most `maxBytes` of it.
// False, with the reason in `error`, on failure. Ends soon after a stop is requested on `stop`,
// whatever the server does (error "cancelled").
bool fetchURL(const std::string& url, long timeoutSeconds, std::size_t maxBytes,
              std::vector<uint8_t>* body, std::string* error, std::stop_token stop = {});

}  // namespace platform::net

#pragma once
// Turns asynchronous replies into blocking calls: a caller waits under an action key, the callback
// that receives the reply signals that key with a response dictionary.
//
// A reply can outrun its wait (the request goes out, the reply is signalled on another queue before
// the caller reaches wait()). Two guards keep it from being lost:
//  - prepare(key) registers the wait before the request is sent; a signal then lands in the entry
//    and the following wait() returns at once. This is the preferred form.
//  - without prepare, a signal that finds no entry is kept for a short while (kEarlySignalLifetime
//    on the process clock) and taken by the next wait on that key. A signal that follows a
//    timed-out wait on its key is a late reply: it is dropped, never handed to the next wait.
#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "im/core/TLError.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Scope.h"
#include "platform/dispatch/Semaphore.h"

// A reply: by convention the entry "error" holds a TLErrorPtr on failure, plus result entries.
using TLResponseDictionary = std::map<std::string, std::any>;
using TLResponsePtr = std::shared_ptr<const TLResponseDictionary>;
inline constexpr const char* kTLResponseErrorKey = "error";

// The "error" entry of a response, or null when absent or not an error.
TLErrorPtr TLResponseError(const TLResponseDictionary& response);

// One registered wait.
struct TLSemaphoreInfo {
    platform::dispatch::Semaphore semaphore{0};
    TLResponsePtr response;
    bool signalled = false;
    bool waiting = false;
};

class TLSemaphoreTracker {
  public:
    // How long a signal that found no wait is kept for the next wait on its key.
    static constexpr std::chrono::seconds kEarlySignalLifetime{10};

    TLSemaphoreTracker() = default;
    ~TLSemaphoreTracker();
    TLSemaphoreTracker(const TLSemaphoreTracker&) = delete;
    TLSemaphoreTracker& operator=(const TLSemaphoreTracker&) = delete;

    // Registers the wait on `key` before its request goes out. Answers false when a wait on the
    // key is already registered (the caller's wait() will then answer null at once).
    bool prepare(const std::string& key);
    // Withdraws a prepared wait that will not happen (the request could not be sent).
    void cancel(const std::string& key);

    // Blocks until `key` is signalled or `timeoutSeconds` pass on the process clock, holding
    // `lock` (may be null) for the whole call. Answers the response and sets `error` to its
    // "error" entry; on time-out answers null with 1004. A second wait on a key already being
    // waited on answers null at once and leaves `error` alone.
    TLResponsePtr wait(const std::string& key, int64_t timeoutSeconds, std::recursive_mutex* lock,
                       TLErrorPtr* error);
    // As wait(), for a request of the session work `scope` (may be null): when the scope closes,
    // or is closed already, the wait ends at once as interrupt() ends it, with `ended`.
    TLResponsePtr wait(const std::string& key, int64_t timeoutSeconds, std::recursive_mutex* lock,
                       TLErrorPtr* error, const platform::dispatch::Scope* scope,
                       TLResponsePtr ended);

    // Hands `response` to the wait registered on `key`; true when there was one. Otherwise the
    // response is kept briefly for an upcoming wait, or dropped when it is late.
    bool signal(const std::string& key, TLResponsePtr response);

    // Wakes the wait registered on `key` (prepared or already waiting) with `response`, for a
    // request whose reply can no longer come (its session ended); true when there was one.
    // Unlike signal(), nothing is kept for a later wait, and a reply that still comes is dropped.
    bool interrupt(const std::string& key, TLResponsePtr response);

    // Whether a wait on `key` is registered (prepared or waiting).
    bool hasWait(const std::string& key);

    // Forgets every entry and every kept signal. Only for tear-down, when no wait runs.
    void removeAll();

  private:
    struct EarlySignal {
        TLResponsePtr response;
        platform::dispatch::TimePoint receivedAt;
    };
    void pruneEarlySignals();

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TLSemaphoreInfo>> semaphoreDictionary_;
    std::map<std::string, EarlySignal> earlySignals_;
    std::set<std::string> timedOutKeys_;
};

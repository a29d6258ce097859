#pragma once
// Requests that wait for a server's answer without holding a thread: each is sent when its turn
// comes (one request of a kind under way at a time, since the answer names no request; the others
// of that kind wait in the order asked), and ends once, with the first of:
//  - its answer (answer(), from whatever hears it);
//  - its time running out: `timeout` waiting for its turn, then `timeout` for the answer, on the
//    dispatch clock (1004);
//  - the end of the session work it belongs to (its scope closes): `ended` answers it at once.
// It then continues on the queue it named. A caller that must block (a synchronous operation on
// its own thread) waits for that continuation with waitFor: the same requests, the same ends.
//
// No lock is held while a request is sent or continued, and none across its wait: nothing of one
// request waits for another, except a request of the same kind for its turn.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "im/core/TLSemaphoreTracker.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scope.h"

class TLRequestTurns : public std::enable_shared_from_this<TLRequestTurns> {
  public:
    // How a request ended: the answer's error (none: answered without one, or asked for nothing)
    // and the answer itself (none after a time-out).
    using Then = std::function<void(const TLErrorPtr& error, const TLResponsePtr& response)>;

    struct Request {
        std::string key;
        // Sends the request when its turn comes; false when nothing needs asking any more (what
        // it would bring about holds already): it ends at once, as answered. Never runs at the
        // same time as `then`, nor after it.
        std::function<bool()> send;
        // The session work the request belongs to (none: it only runs out).
        std::shared_ptr<const platform::dispatch::Scope> scope;
        // What the end of that work answers.
        TLResponsePtr ended;
        std::chrono::seconds timeout{40};
        Then then;
        // Where `then` runs. None: on the thread that ends the request (one answering it, the
        // dispatch clock's, or one closing the scope), for a continuation that only wakes a
        // waiting caller.
        std::optional<platform::dispatch::Queue> queue;
    };

    // `queue`: where a request is sent whose turn comes with the end of another.
    static std::shared_ptr<TLRequestTurns> create(platform::dispatch::Queue queue);
    ~TLRequestTurns();
    TLRequestTurns(const TLRequestTurns&) = delete;
    TLRequestTurns& operator=(const TLRequestTurns&) = delete;

    // Takes the request's place among those of its kind; it is sent now when its turn is now.
    void submit(Request request);
    // The answer to the request of kind `key` under way: it ends with `response` (its "error"
    // entry is the error). False when none is under way: an answer nobody waits for is dropped.
    bool answer(const std::string& key, TLResponsePtr response);
    // A request of kind `key` has been sent and waits for its answer.
    bool isUnderWay(const std::string& key) const;

    // Runs `start` with a continuation and blocks the calling thread, on the dispatch clock,
    // until that continuation has run once; answers what it was given. The continuation may run
    // on any thread: `start` hands it on without a queue. `what`: what is asked.
    static std::pair<TLErrorPtr, TLResponsePtr> waitFor(const char* what,
                                                        const std::function<void(Then)>& start);

    // Runs `then` on `queue`, or here without one.
    static void deliver(const Then& then, const TLErrorPtr& error, const TLResponsePtr& response,
                        const std::optional<platform::dispatch::Queue>& queue);

    struct Key {};
    TLRequestTurns(Key, platform::dispatch::Queue queue);

  private:
    struct Pending;
    void start(const std::shared_ptr<Pending>& pending);
    // Ends the request with its outcome unless it has ended, or its sending is no longer in
    // `phase` (none: the end of its scope, whose ending stays with the request); the next of its
    // kind then gets its turn. False when nothing ended.
    bool finish(const std::shared_ptr<Pending>& pending, TLErrorPtr error, TLResponsePtr response,
                std::optional<bool> phase);
    // Times the request out `timeout` from now; the phase it times out is `sent`.
    void arm(const std::shared_ptr<Pending>& pending, bool sent);

    platform::dispatch::Queue queue_;
    mutable std::mutex mutex_;
    // By kind: the one under way (or about to be sent) first, then the others in order.
    std::map<std::string, std::deque<std::shared_ptr<Pending>>> lines_;
};

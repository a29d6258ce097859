#include "im/core/TLRequestTurns.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "im/core/TLErrorCodes.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NetworkChecks.h"

namespace dispatch = platform::dispatch;

struct TLRequestTurns::Pending {
    explicit Pending(Request r) : request(std::move(r)) {}
    Request request;
    bool sent = false;     // its turn came: it went out, or is going out now
    bool sending = false;  // `send` runs now
    bool over = false;
    // The outcome of a request that ended while it was being sent, for once `send` has returned.
    std::optional<std::pair<TLErrorPtr, TLResponsePtr>> deferred;
    std::optional<uint64_t> timer;
    std::unique_ptr<dispatch::Scope::Ending> ending;
};

std::shared_ptr<TLRequestTurns> TLRequestTurns::create(dispatch::Queue queue) {
    return std::make_shared<TLRequestTurns>(Key{}, std::move(queue));
}

TLRequestTurns::TLRequestTurns(Key, dispatch::Queue queue) : queue_(std::move(queue)) {}

// Every request holds its table through its timer until it ends: none is left unended.
TLRequestTurns::~TLRequestTurns() = default;

void TLRequestTurns::deliver(const Then& then, const TLErrorPtr& error,
                             const TLResponsePtr& response,
                             const std::optional<dispatch::Queue>& queue) {
    if (!then) return;
    if (queue) {
        queue->async([then, error, response] { then(error, response); });
    } else {
        then(error, response);
    }
}

void TLRequestTurns::submit(Request request) {
    auto pending = std::make_shared<Pending>(std::move(request));
    const auto& r = pending->request;
    const auto endedError = r.ended ? TLResponseError(*r.ended) : TLErrorPtr();
    // Nothing of work that has ended goes out.
    if (r.scope && !r.scope->isOpen()) {
        deliver(r.then, endedError, r.ended, r.queue);
        return;
    }
    bool first;
    {
        std::lock_guard l(mutex_);
        auto& line = lines_[r.key];
        line.push_back(pending);
        first = line.size() == 1;
    }
    arm(pending, false);
    if (r.scope) {
        auto self = shared_from_this();
        std::weak_ptr<Pending> weak = pending;
        // Made outside the lock: on a scope closed meanwhile it runs here, at once.
        auto ending = std::make_unique<dispatch::Scope::Ending>(
            r.scope->token(), [self, weak, endedError] {
                auto p = weak.lock();
                if (!p) return;
                self->finish(p, endedError, p->request.ended, std::nullopt);
                // The request goes, and this ending with it, on another thread: an ending is
                // not destroyed inside its own call.
                self->queue_.async([p] {});
            });
        {
            std::lock_guard l(mutex_);
            if (!pending->over) pending->ending = std::move(ending);
        }
        // An ending not kept has run already; it goes here, outside the lock.
    }
    if (first) start(pending);
}

void TLRequestTurns::start(const std::shared_ptr<Pending>& pending) {
    {
        std::lock_guard l(mutex_);
        if (pending->over || pending->sent) return;
        pending->sent = true;
        pending->sending = true;
    }
    arm(pending, true);
    const bool asked = pending->request.send ? pending->request.send() : true;
    std::optional<std::pair<TLErrorPtr, TLResponsePtr>> deferred;
    {
        std::lock_guard l(mutex_);
        pending->sending = false;
        deferred = std::move(pending->deferred);
    }
    if (deferred) {
        deliver(pending->request.then, deferred->first, deferred->second, pending->request.queue);
    } else if (!asked) {
        finish(pending, nullptr, nullptr, true);
    }
}

void TLRequestTurns::arm(const std::shared_ptr<Pending>& pending, bool sent) {
    auto self = shared_from_this();
    const uint64_t id =
        dispatch::clock().schedule(dispatch::deadlineAfter(pending->request.timeout),
                                   [self, pending, sent] {
                                       self->finish(pending, TLErrors::serverTimeout(), nullptr,
                                                    sent);
                                   });
    std::optional<uint64_t> unneeded;
    {
        std::lock_guard l(mutex_);
        if (pending->over) {
            unneeded = id;
        } else {
            unneeded = std::exchange(pending->timer, id);
        }
    }
    if (unneeded) dispatch::clock().cancel(*unneeded);
}

bool TLRequestTurns::finish(const std::shared_ptr<Pending>& pending, TLErrorPtr error,
                            TLResponsePtr response, std::optional<bool> phase) {
    std::shared_ptr<Pending> next;
    std::unique_ptr<dispatch::Scope::Ending> ending;
    std::optional<uint64_t> timer;
    bool deferred = false;
    {
        std::lock_guard l(mutex_);
        // A timer or an answer of a phase that is over (its turn came meanwhile, or it has not
        // gone out yet) ends nothing.
        if (pending->over || (phase && pending->sent != *phase)) return false;
        pending->over = true;
        if (auto it = lines_.find(pending->request.key); it != lines_.end()) {
            auto& line = it->second;
            const bool wasFirst = !line.empty() && line.front() == pending;
            std::erase(line, pending);
            if (wasFirst && !line.empty()) next = line.front();
            if (line.empty()) lines_.erase(it);
        }
        // Its ending stays when it ended it (see submit).
        if (phase) ending = std::move(pending->ending);
        timer = std::exchange(pending->timer, std::nullopt);
        if (pending->sending) {
            deferred = true;
            pending->deferred.emplace(error, response);
        }
    }
    if (timer) dispatch::clock().cancel(*timer);
    ending.reset();
    if (!deferred) deliver(pending->request.then, error, response, pending->request.queue);
    if (next) {
        auto self = shared_from_this();
        queue_.async([self, next] { self->start(next); });
    }
    return true;
}

bool TLRequestTurns::answer(const std::string& key, TLResponsePtr response) {
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard l(mutex_);
        auto it = lines_.find(key);
        if (it == lines_.end() || it->second.empty()) return false;
        pending = it->second.front();
    }
    auto error = response ? TLResponseError(*response) : TLErrorPtr();
    return finish(pending, std::move(error), std::move(response), true);
}

bool TLRequestTurns::isUnderWay(const std::string& key) const {
    std::lock_guard l(mutex_);
    auto it = lines_.find(key);
    return it != lines_.end() && !it->second.empty() && it->second.front()->sent &&
           !it->second.front()->over;
}

std::pair<TLErrorPtr, TLResponsePtr> TLRequestTurns::waitFor(
    const char* what, const std::function<void(Then)>& start) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        bool started = false;  // `start` has returned
        // Ended by `start` itself, on the caller's thread: nothing went to another thread.
        bool endedInStart = false;
        TLErrorPtr error;
        TLResponsePtr response;
    };
    auto outcome = std::make_shared<Outcome>();
    const auto caller = std::this_thread::get_id();
    start([outcome, caller](const TLErrorPtr& error, const TLResponsePtr& response) {
        std::lock_guard l(outcome->mutex);
        outcome->error = error;
        outcome->response = response;
        outcome->done = true;
        outcome->endedInStart = !outcome->started && std::this_thread::get_id() == caller;
        outcome->changed.notify_all();
    });
    std::unique_lock l(outcome->mutex);
    outcome->started = true;
    // Ended at once (refused, or nothing to ask): no wait. One ended by another thread is a wait
    // for what that thread heard, however soon it came: the network's check sees it every time.
    if (outcome->endedInStart) return {outcome->error, outcome->response};
    l.unlock();
    dispatch::netcheck::AnswerWait answerWait(what);
    l.lock();
    // On the dispatch clock, so that a virtual one sees the caller blocked; the request's own
    // timer ends it at the latest.
    while (!dispatch::clock().waitUntil(l, outcome->changed, dispatch::TimePoint::max(),
                                        [&] { return outcome->done; })) {
    }
    return {outcome->error, outcome->response};
}

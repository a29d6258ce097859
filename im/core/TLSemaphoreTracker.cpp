/*
 * Pairs replies with blocked callers by key, using three containers under one mutex: registered
 * waits, replies that found no wait, and keys whose wait ended without its reply. A wait registers
 * an entry or takes over a prepared one, blocks on that entry's semaphore with the mutex released,
 * and afterwards removes the entry. signal() and interrupt() store the response before they raise
 * the semaphore, so a woken caller finds it in place. Stale kept replies have no timer; they go
 * when a later wait() or signal() prunes them.
 */
#include "im/core/TLSemaphoreTracker.h"

#include <optional>

#include "im/core/TLErrorCodes.h"
#include "platform/dispatch/NetworkChecks.h"

namespace dispatch = platform::dispatch;

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so an entry must
// hold exactly a TLErrorPtr to count as an error.
TLErrorPtr TLResponseError(const TLResponseDictionary& response) {
    auto it = response.find(kTLResponseErrorKey);
    if (it == response.end()) return nullptr;
    if (auto* error = std::any_cast<TLErrorPtr>(&it->second)) return *error;
    return nullptr;
}

TLSemaphoreTracker::~TLSemaphoreTracker() {
    removeAll();
}

bool TLSemaphoreTracker::prepare(const std::string& key) {
    std::lock_guard guard(mutex_);
    if (semaphoreDictionary_.count(key)) return false;
    // From here on replies land in the entry; anything kept before belongs to an older request.
    earlySignals_.erase(key);
    timedOutKeys_.erase(key);
    semaphoreDictionary_[key] = std::make_shared<TLSemaphoreInfo>();
    return true;
}

void TLSemaphoreTracker::cancel(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto it = semaphoreDictionary_.find(key);
    // A running wait keeps its entry and removes it itself. A prepared entry goes together with
    // any response that has already landed in it.
    if (it != semaphoreDictionary_.end() && !it->second->waiting) semaphoreDictionary_.erase(it);
}

TLResponsePtr TLSemaphoreTracker::wait(const std::string& key, int64_t timeoutSeconds,
                                       std::recursive_mutex* lock, TLErrorPtr* error) {
    return wait(key, timeoutSeconds, lock, error, nullptr, nullptr);
}

TLResponsePtr TLSemaphoreTracker::wait(const std::string& key, int64_t timeoutSeconds,
                                       std::recursive_mutex* lock, TLErrorPtr* error,
                                       const dispatch::Scope* scope, TLResponsePtr ended) {
    std::unique_lock<std::recursive_mutex> callerLock;
    // Taken before mutex_ and held until return. signal() and interrupt() need only mutex_, so a
    // reply can still arrive while the caller's lock is held.
    if (lock) callerLock = std::unique_lock(*lock);

    std::shared_ptr<TLSemaphoreInfo> info;
    {
        std::lock_guard guard(mutex_);
        // Pruning comes before the lookup, so a reply kept for 11 seconds is gone before this wait
        // could take it.
        pruneEarlySignals();
        auto it = semaphoreDictionary_.find(key);
        if (it != semaphoreDictionary_.end()) {
            if (it->second->waiting) return nullptr;
            info = it->second;  // registered by prepare()
        } else {
            // If the mark stayed, it would outlive this wait once answered and make signal() drop
            // an early reply meant for a later one.
            timedOutKeys_.erase(key);
            info = std::make_shared<TLSemaphoreInfo>();
            semaphoreDictionary_[key] = info;
            if (auto early = earlySignals_.find(key); early != earlySignals_.end()) {
                info->response = early->second.response;
                info->signalled = true;
                // Raised in advance, so the waitUntil below returns at once.
                info->semaphore.signal();
                earlySignals_.erase(early);
            }
        }
        // Set under the same lock as the lookup, so two callers cannot both take over one prepared
        // entry.
        info->waiting = true;
    }

    dispatch::netcheck::AnswerWait answerWait(key.c_str());
    // Registered once the entry is in place: a scope closed already ends the wait right here.
    std::optional<dispatch::Scope::Ending> ending;
    // This must stay outside the mutex_ blocks: with a closed scope interrupt() runs right here,
    // and it locks mutex_, which is not recursive.
    if (scope) ending.emplace(scope->token(), [this, key, ended] { interrupt(key, ended); });
    auto deadline = dispatch::clock().now() + std::chrono::seconds(timeoutSeconds);
    bool woken = info->semaphore.waitUntil(deadline);
    // Dropped while the entry is still registered. A scope closing after the erase below could
    // otherwise interrupt a newer wait on the same key.
    ending.reset();

    TLResponsePtr response;
    {
        std::lock_guard guard(mutex_);
        auto it = semaphoreDictionary_.find(key);
        // Compares the entry itself and not just the key, so a registration made by someone else
        // after a removeAll() is left in place.
        if (it != semaphoreDictionary_.end() && it->second == info) semaphoreDictionary_.erase(it);
        response = info->response;
        if (!woken) timedOutKeys_.insert(key);
    }

    if (!woken) {
        TLSetError(error, TLErrors::serverTimeout());
        return nullptr;
    }
    // A wake without an error entry, or with a null response, clears the caller's slot; a null
    // result with a null error is therefore not a time-out.
    if (error) *error = response ? TLResponseError(*response) : nullptr;
    return response;
}

bool TLSemaphoreTracker::signal(const std::string& key, TLResponsePtr response) {
    std::lock_guard guard(mutex_);
    auto it = semaphoreDictionary_.find(key);
    if (it != semaphoreDictionary_.end()) {
        auto& info = *it->second;
        // A second reply is refused outright and is not kept as an early signal either.
        if (info.signalled) return false;  // one reply per wait
        info.response = std::move(response);
        info.signalled = true;
        info.semaphore.signal();
        return true;
    }
    // Erasing uses up the mark, so one mark drops one reply.
    if (timedOutKeys_.erase(key)) return false;  // the reply to a wait that gave up
    pruneEarlySignals();
    earlySignals_[key] = EarlySignal{std::move(response), dispatch::clock().now()};
    return false;
}

bool TLSemaphoreTracker::interrupt(const std::string& key, TLResponsePtr response) {
    std::lock_guard guard(mutex_);
    auto it = semaphoreDictionary_.find(key);
    // The first outcome stands: an entry that already has its reply is not overwritten by the end
    // of the session.
    if (it == semaphoreDictionary_.end() || it->second->signalled) return false;
    auto& info = *it->second;
    info.response = std::move(response);
    info.signalled = true;
    info.semaphore.signal();
    // As after a time-out: the reply of the ended request is late when it comes.
    timedOutKeys_.insert(key);
    return true;
}

bool TLSemaphoreTracker::hasWait(const std::string& key) {
    std::lock_guard guard(mutex_);
    return semaphoreDictionary_.count(key) != 0;
}

void TLSemaphoreTracker::removeAll() {
    std::lock_guard guard(mutex_);
    semaphoreDictionary_.clear();
    earlySignals_.clear();
    timedOutKeys_.clear();
}

// Callers hold mutex_. The comparison is strict, so a reply aged exactly 10 seconds is still kept.
void TLSemaphoreTracker::pruneEarlySignals() {
    auto now = dispatch::clock().now();
    std::erase_if(earlySignals_, [&](const auto& kv) {
        return now - kv.second.receivedAt > kEarlySignalLifetime;
    });
}

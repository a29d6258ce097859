#pragma once
// What the window's thread may never do, beside store work (StoreChecks.h): wait on the network.
// The process's own synchronous network operations say where they begin (an HTTP exchange run on
// the calling thread, an SRV lookup, a wait for the chat server's answer); on the main thread
// that is reported. So is a main thread waiting for its turn on a serial queue (Queue::sync)
// whose work waits for the chat server's answer, directly or for its own turn on another queue
// whose work does, whichever began first. Nothing is checked until a test installs a reporter: in
// the shipped program each check reads one null pointer. Test programs also report every blocking
// TCP connect and address lookup of the C library made on the main thread, whoever calls it
// (testing/on/NetworkChecksOn.cpp).
#include <atomic>

#include "platform/dispatch/StoreChecks.h"

namespace platform::dispatch::netcheck {

// The reporter of every check (null: none is made); the store checks' kind of reporter.
using Reporter = storecheck::Reporter;
inline std::atomic<Reporter>& reporter() {
    static std::atomic<Reporter> r{nullptr};
    return r;
}
void install(Reporter r);

enum class Wait { Exchange, Connect, Lookup, Answer };

// The calling thread is about to wait on the network (`where`: the address, host or domain).
void networkWaitBeginsChecked(Wait wait, const char* where);
inline void networkWaitBegins(Wait wait, const char* where) {
    if (reporter().load(std::memory_order_relaxed)) networkWaitBeginsChecked(wait, where);
}

// What a report says of `wait`.
const char* describe(Wait wait);

// A test's own network work on the main thread (its set-up starting servers, a request made in
// place of a worker) says so while this lives.
class AllowedOnMain {
  public:
    AllowedOnMain();
    ~AllowedOnMain();
    AllowedOnMain(const AllowedOnMain&) = delete;
    AllowedOnMain& operator=(const AllowedOnMain&) = delete;
};

// A synchronous HTTP exchange runs on this thread while this lives (`where`: its address): one
// wait, reported once; the connects and look-ups it makes are its own and not reported again.
class SynchronousExchange {
  public:
    explicit SynchronousExchange(const char* where) {
        if (reporter().load(std::memory_order_relaxed)) counted_ = exchangeBegins(where);
    }
    ~SynchronousExchange() {
        if (counted_) exchangeEnded();
    }
    SynchronousExchange(const SynchronousExchange&) = delete;
    SynchronousExchange& operator=(const SynchronousExchange&) = delete;

  private:
    static bool exchangeBegins(const char* where);
    static void exchangeEnded();
    bool counted_ = false;
};

// The calling thread waits for the chat server's answer while this lives (`what`: what it asked).
class AnswerWait {
  public:
    explicit AnswerWait(const char* what) {
        if (reporter().load(std::memory_order_relaxed)) counted_ = begins(what);
    }
    ~AnswerWait() {
        if (counted_) ends();
    }
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;

  private:
    static bool begins(const char* what);
    static void ends();
    bool counted_ = false;
};

// The calling thread waits for its turn on the serial queue `queue` (named `label`) while this
// lives (Queue::sync).
class QueueTurnWait {
  public:
    QueueTurnWait(const void* queue, const char* label) {
        if (reporter().load(std::memory_order_relaxed)) counted_ = begins(queue, label);
    }
    ~QueueTurnWait() {
        if (counted_) ends();
    }
    QueueTurnWait(const QueueTurnWait&) = delete;
    QueueTurnWait& operator=(const QueueTurnWait&) = delete;

  private:
    static bool begins(const void* queue, const char* label);
    static void ends();
    bool counted_ = false;
};

}  // namespace platform::dispatch::netcheck

#include "platform/dispatch/NetworkChecks.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Queue.h"

namespace platform::dispatch::netcheck {

namespace {

thread_local int allowed = 0;
// Synchronous exchanges under way on this thread.
thread_local int exchanges = 0;

// A thread in a wait that may hold up the main thread: for the chat server's answer, or for its
// turn on a serial queue; with the queues whose work it runs meanwhile.
struct Waiting {
    bool main = false;
    bool allowedOnMain = false;
    bool reported = false;
    std::vector<const void*> running;
    const void* turnOf = nullptr;
    std::string turnLabel;
    std::string answer;  // none: it waits for no answer itself
};
std::mutex waitsMutex;
std::map<std::thread::id, Waiting> waits;  // under waitsMutex

void report(const char* what, const std::string& where) {
    if (auto r = reporter().load()) r(what, where.c_str());
}

// Under waitsMutex: whether the main thread, waiting for its turn on a queue, waits through that
// queue's work (and the queues that work waits for in turn) for the chat server's answer: then
// reported, once a wait of the main thread.
void checkMainThreadLocked() {
    auto main = std::find_if(waits.begin(), waits.end(), [](const auto& w) {
        return w.second.main && w.second.turnOf && !w.second.allowedOnMain;
    });
    if (main == waits.end() || main->second.reported) return;
    const void* queue = main->second.turnOf;
    std::string through = main->second.turnLabel;
    // A chain of queues is short; the bound only guards against a cycle.
    for (int step = 0; queue && step < 16; ++step) {
        auto holder = std::find_if(waits.begin(), waits.end(), [&](const auto& w) {
            return !w.second.main && std::find(w.second.running.begin(), w.second.running.end(),
                                               queue) != w.second.running.end();
        });
        if (holder == waits.end()) return;
        if (!holder->second.answer.empty()) {
            main->second.reported = true;
            report("the main thread waits on the network: a queue waiting for the chat server's "
                   "answer",
                   through + " (" + holder->second.answer + ")");
            return;
        }
        queue = holder->second.turnOf;
        if (queue) through += ", " + holder->second.turnLabel;
    }
}

// Notes the calling thread's wait, then looks whether the main thread is held up by it.
bool waitBegins(const void* turnOf, const char* turnLabel, const char* answer) {
    std::lock_guard l(waitsMutex);
    auto& w = waits[std::this_thread::get_id()];
    w = Waiting{};
    w.main = isMainThread();
    w.allowedOnMain = allowed > 0;
    w.running = detail::runningQueues();
    w.turnOf = turnOf;
    if (turnLabel) w.turnLabel = turnLabel;
    if (answer) w.answer = answer;
    checkMainThreadLocked();
    return true;
}

void waitEnds() {
    std::lock_guard l(waitsMutex);
    waits.erase(std::this_thread::get_id());
}

}  // namespace

void install(Reporter r) {
    reporter().store(r);
}

const char* describe(Wait wait) {
    switch (wait) {
        case Wait::Exchange:
            return "the main thread waits on the network: a synchronous HTTP exchange";
        case Wait::Connect:
            return "the main thread waits on the network: a socket connect";
        case Wait::Lookup:
            return "the main thread waits on the network: a DNS lookup";
        case Wait::Answer:
            return "the main thread waits on the network: the chat server's answer";
    }
    return "the main thread waits on the network";
}

void networkWaitBeginsChecked(Wait wait, const char* where) {
    if (allowed > 0 || !isMainThread()) return;
    if (wait != Wait::Exchange && exchanges > 0) return;
    if (auto r = reporter().load()) r(describe(wait), where ? where : "");
}

bool SynchronousExchange::exchangeBegins(const char* where) {
    networkWaitBeginsChecked(Wait::Exchange, where);
    ++exchanges;
    return true;
}

void SynchronousExchange::exchangeEnded() {
    --exchanges;
}

bool AnswerWait::begins(const char* what) {
    networkWaitBeginsChecked(Wait::Answer, what);
    return waitBegins(nullptr, nullptr, what && *what ? what : "an answer");
}

void AnswerWait::ends() {
    waitEnds();
}

bool QueueTurnWait::begins(const void* queue, const char* label) {
    return waitBegins(queue, label, nullptr);
}

void QueueTurnWait::ends() {
    waitEnds();
}

AllowedOnMain::AllowedOnMain() {
    ++allowed;
}
AllowedOnMain::~AllowedOnMain() {
    --allowed;
}

}  // namespace platform::dispatch::netcheck

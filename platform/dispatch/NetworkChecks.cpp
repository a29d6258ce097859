#include "platform/dispatch/NetworkChecks.h"

#include "platform/dispatch/Queue.h"

namespace platform::dispatch::netcheck {

namespace {

thread_local int allowed = 0;
// Synchronous exchanges under way on this thread.
thread_local int exchanges = 0;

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

AllowedOnMain::AllowedOnMain() {
    ++allowed;
}
AllowedOnMain::~AllowedOnMain() {
    --allowed;
}

}  // namespace platform::dispatch::netcheck

/*
 * Sends simulated call events to the handler of every live call centre. Each centre puts a weak
 * reference to its shared state in a process-wide list; simulateCallEvent turns those into strong
 * references under the list's lock, then queues one task per centre. The handler has its own
 * mutex, so a task uses whichever handler is set when it runs, not when the event was sent.
 */
#include "platform/media/CallCenter.h"

#include <algorithm>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::media {

struct CallCenter::Shared {
    std::mutex mutex;
    Handler handler;
};

namespace {

std::mutex gCentresMutex;
// Leaked on purpose: a centre held by a static object is destroyed at exit, after the list would be.
std::vector<std::weak_ptr<CallCenter::Shared>>& centres() {
    static auto* list = new std::vector<std::weak_ptr<CallCenter::Shared>>;
    return *list;
}

}  // namespace

CallCenter::CallCenter() : shared_(std::make_shared<Shared>()) {
    std::lock_guard l(gCentresMutex);
    centres().push_back(shared_);
}

CallCenter::~CallCenter() {
    {
        // Queued tasks hold the shared state themselves, so the handler is cleared to make those
        // still waiting do nothing.
        std::lock_guard l(shared_->mutex);
        shared_->handler = nullptr;
    }
    std::lock_guard l(gCentresMutex);
    auto& list = centres();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [this](const auto& w) {
                                  auto s = w.lock();
                                  return !s || s == shared_;
                              }),
               list.end());
}

void CallCenter::setCallEventHandler(Handler handler) {
    std::lock_guard l(shared_->mutex);
    shared_->handler = std::move(handler);
}

void CallCenter::simulateCallEvent(CallState state) {
    static const auto queue = dispatch::Queue::serial("platform.telephony");
    std::vector<std::shared_ptr<Shared>> live;
    {
        std::lock_guard l(gCentresMutex);
        for (const auto& w : centres())
            if (auto s = w.lock()) live.push_back(s);
    }
    for (auto& s : live) {
        queue.async([s, state] {
            // Copied out so that it runs without the mutex and may itself call
            // setCallEventHandler.
            Handler handler;
            {
                std::lock_guard l(s->mutex);
                handler = s->handler;
            }
            if (handler) handler(state);
        });
    }
}

}  // namespace platform::media

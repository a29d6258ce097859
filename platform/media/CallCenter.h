#pragma once
// Telephone call events. A desktop receives no calls: events come from simulateCallEvent(), which
// tests and tools use, and reach the handler of every live call centre on the call-event queue.
#include <functional>
#include <memory>
#include <mutex>

namespace platform::media {

enum class CallState { Dialing, Incoming, Connected, Disconnected };

class CallCenter {
  public:
    using Handler = std::function<void(CallState)>;
    CallCenter();
    ~CallCenter();
    CallCenter(const CallCenter&) = delete;
    CallCenter& operator=(const CallCenter&) = delete;

    void setCallEventHandler(Handler handler);

    static void simulateCallEvent(CallState state);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::media

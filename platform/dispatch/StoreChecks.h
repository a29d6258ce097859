#pragma once
// What the window's thread may never do: store work, a wait for the store's queue, or a wait on a
// lock that some thread holds across store work. The store tells where its work begins
// (storeWorkBegins), and the locks the main thread takes are CheckedMutex. Nothing is checked
// until a test installs a reporter: in the shipped program each lock and store call reads one
// null pointer.
//
// Named hand-over points: where store work passes from one thread to another (a removal's slice
// ends, a receiving step ends, the main thread takes delivery of events). A test can hold a
// thread at one of them, and each is a scheduling point (Scheduling.h) too; without a handler or
// a scheduler a point costs the same null read and one relaxed load.
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/dispatch/Scheduling.h"

namespace platform::dispatch::storecheck {

using Reporter = void (*)(const char* what, const char* name);

// The reporter of every check (null: none is made).
inline std::atomic<Reporter>& reporter() {
    static std::atomic<Reporter> r{nullptr};
    return r;
}
void install(Reporter r);

// Store work begins on the calling thread: either it runs there, or the thread waits for the
// store's queue to run it (`onStoreQueue` false). Reports the main thread, and every checked lock
// the thread holds that the main thread takes.
void storeWorkBeginsChecked(bool onStoreQueue, const char* where);
inline void storeWorkBegins(bool onStoreQueue, const char* where) {
    if (reporter().load(std::memory_order_relaxed)) storeWorkBeginsChecked(onStoreQueue, where);
}

// Test code that reads the store to check what it holds, on the main thread, says so.
class AllowedOnMain {
  public:
    AllowedOnMain();
    ~AllowedOnMain();
    AllowedOnMain(const AllowedOnMain&) = delete;
    AllowedOnMain& operator=(const AllowedOnMain&) = delete;
};

struct CheckedLockState {
    const char* name;
    std::atomic<bool> takenOnMain{false};
    std::atomic<bool> heldAcrossStore{false};
};
void lockTakenChecked(CheckedLockState& state);
void lockReleasedChecked(CheckedLockState& state);

// A lock the main thread may take: never held across store work.
template <class M>
class CheckedMutex {
  public:
    explicit CheckedMutex(const char* name) : state_{name} {}
    void lock() {
        mutex_.lock();
        if (reporter().load(std::memory_order_relaxed)) lockTakenChecked(state_);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if (reporter().load(std::memory_order_relaxed)) lockTakenChecked(state_);
        return true;
    }
    void unlock() {
        if (reporter().load(std::memory_order_relaxed)) lockReleasedChecked(state_);
        mutex_.unlock();
    }

  private:
    M mutex_;
    CheckedLockState state_;
};
using Mutex = CheckedMutex<std::mutex>;
using RecursiveMutex = CheckedMutex<std::recursive_mutex>;

// ---- hand-over points ----
// A test sets the handler (its own, alive until it sets null again and the threads it met are
// done) to run at every point reached.
using Handler = std::function<void(std::string_view point)>;
inline std::atomic<const Handler*>& handoverHandler() {
    static std::atomic<const Handler*> h{nullptr};
    return h;
}
inline void handover(std::string_view point) {
    // Under a test's seeded scheduler another thread may run here first (the points are literals).
    schedulingPoint(point.data());
    if (auto h = handoverHandler().load(std::memory_order_acquire)) (*h)(point);
}
// The points, by name.
inline constexpr std::string_view kClearSliceEnded = "store.clear.slice-ended";
inline constexpr std::string_view kReceiveStepEnded = "chat.receive.step-ended";
inline constexpr std::string_view kEventsDelivered = "chat.receive.events-delivered";

}  // namespace platform::dispatch::storecheck

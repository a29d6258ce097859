#pragma once
// What the window's thread may never do: store work, a wait for the store's queue, or a wait on a
// lock that some thread holds across store work. The store tells where its work begins
// (storeWorkBegins), and the locks the main thread takes are CheckedMutex. Nothing is checked
// until a test installs a reporter or runs its seeded scheduler: in the shipped program each lock
// and store call reads one null pointer and one flag.
//
// Under the seeded scheduler (testing/Scheduler.h) a checked lock is never held at a thread's
// turn, and the main thread that finds one taken runs the schedule until it is free: the run
// fails with its seed either way, whatever the time it would have taken.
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

// Whether the checked locks are followed: a test installed a reporter, or runs its scheduler.
inline bool checkingLocks() {
    return reporter().load(std::memory_order_relaxed) ||
           detail::g_scheduling.load(std::memory_order_relaxed);
}

struct CheckedLockState {
    const char* name;
    std::atomic<bool> takenOnMain{false};
    std::atomic<bool> heldAcrossStore{false};
};
void lockTakenChecked(CheckedLockState& state);
void lockReleasedChecked(CheckedLockState& state);
// The calling thread found the lock taken. The thread that drives a test's scheduler (the main
// thread) runs the schedule until `tryLock` takes the lock, and the wait fails the run: answers
// whether it took it. Any other thread, or none driving: false, and the caller blocks.
bool lockContended(CheckedLockState& state, const std::function<bool()>& tryLock);
// The innermost checked lock the calling thread holds while they are followed (null: none).
const char* heldLockName();

// A lock the main thread may take: never held across store work, nor at a thread's turn of a
// test's schedule.
template <class M>
class CheckedMutex {
  public:
    explicit CheckedMutex(const char* name) : state_{name} {}
    void lock() {
        if (!checkingLocks()) [[likely]] {
            mutex_.lock();
            return;
        }
        if (!mutex_.try_lock() && !lockContended(state_, [this] { return mutex_.try_lock(); }))
            mutex_.lock();
        taken();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if (checkingLocks()) taken();
        return true;
    }
    void unlock() {
        // Followed when it was taken, whether or not the checks still run.
        if (followed_ > 0) {
            --followed_;
            lockReleasedChecked(state_);
        }
        mutex_.unlock();
    }

  private:
    void taken() {
        ++followed_;
        lockTakenChecked(state_);
    }
    M mutex_;
    CheckedLockState state_;
    int followed_ = 0;  // times its holder took it while followed (the holder's alone)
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

#pragma once
// Tests in which the main thread plays the window: every store call it makes, every wait of it
// for the store's queue, and every lock it takes that some thread holds across store work (or the
// other way round) fails the test under way, within a ScopedStoreChecks.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/dispatch/StoreChecks.h"

namespace platform::dispatch::testing {

inline void failTheTest(const char* what, const char* name) {
    ADD_FAILURE() << what << " (" << name << ")";
}

class ScopedStoreChecks {
  public:
    ScopedStoreChecks() : before_(storecheck::reporter().exchange(&failTheTest)) {}
    ~ScopedStoreChecks() { storecheck::reporter().store(before_); }
    ScopedStoreChecks(const ScopedStoreChecks&) = delete;
    ScopedStoreChecks& operator=(const ScopedStoreChecks&) = delete;

  private:
    storecheck::Reporter before_;
};

// Holds the thread that reaches the named hand-over point until released (the destructor
// releases); `reached()` waits, on the real clock with a guard, until one has.
class HandoverHeld {
  public:
    explicit HandoverHeld(std::string_view point)
        : point_(point), handler_([this](std::string_view p) { hold(p); }) {
        storecheck::handoverHandler().store(&handler_);
    }
    ~HandoverHeld() {
        release();
        storecheck::handoverHandler().store(nullptr);
        // A thread inside the handler leaves it before the handler goes.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return inside_ == 0; });
    }
    HandoverHeld(const HandoverHeld&) = delete;
    HandoverHeld& operator=(const HandoverHeld&) = delete;

    bool reached(std::chrono::milliseconds guard = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, guard, [this] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    void hold(std::string_view p) {
        std::unique_lock lock(mutex_);
        if (p != point_ || released_) return;
        ++inside_;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --inside_;
        changed_.notify_all();
    }
    std::string_view point_;
    storecheck::Handler handler_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
    int inside_ = 0;
};

}  // namespace platform::dispatch::testing

#pragma once
// Test programs where the window's code runs link platform_dispatch_store_checks_on: in each of
// their tests, store work on the main thread, a wait of it for the store's queue, and a lock it
// takes that some thread holds across store work (or the other way round) fail the test. A test's
// own store work on the main thread (its set-up, its checks, or a call it makes in place of a
// thread other than the window's) says so, with AllowedOnMain or allowedOnMain.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/StoreChecks.h"

namespace platform::dispatch::testing {

inline void failTheTest(const char* what, const char* name) {
    ADD_FAILURE() << what << " (" << name << ")";
}

// `allowedOnMain(pointer)->call(...)`: the call, to the end of its expression, is the test's own,
// for the network's check (NetworkChecks.h) too.
template <class P>
class AllowedCall {
  public:
    explicit AllowedCall(P pointer) : pointer_(std::move(pointer)) {}
    AllowedCall(const AllowedCall&) = delete;
    AllowedCall& operator=(const AllowedCall&) = delete;
    auto operator->() const { return std::to_address(pointer_); }

  private:
    storecheck::AllowedOnMain allowed_;
    netcheck::AllowedOnMain network_;
    P pointer_;
};
template <class P>
AllowedCall<P> allowedOnMain(P pointer) {
    return AllowedCall<P>(std::move(pointer));
}

// Holds the thread that reaches the named hand-over point until released (the destructor
// releases); `reached()` waits until one has, and answers true.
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

    bool reached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return reached_; });
        return true;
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

#pragma once
// Tests: holds the next removal of stored messages after its first slice (or, with `atSlice`,
// after that many), on the removing thread, until `release()`, which may come more than once;
// the destructor releases it and takes the hold away.
#include <atomic>
#include <chrono>
#include <future>

#include "im/store/TLDBManager.h"

class HeldRemoval {
  public:
    explicit HeldRemoval(int atSlice = 1)
        : released_(release_.get_future().share()), heldFuture_(held_.get_future()) {
        TLDBManager::setClearSliceObserverForTesting([this, atSlice] {
            if (++slices_ != atSlice) return;
            held_.set_value();
            released_.wait();
        });
    }
    HeldRemoval(const HeldRemoval&) = delete;
    HeldRemoval& operator=(const HeldRemoval&) = delete;
    ~HeldRemoval() {
        release();
        TLDBManager::setClearSliceObserverForTesting(nullptr);
    }

    // Whether the removal is held now.
    bool isHeld() const {
        return heldFuture_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits, with no bound, until the removal is held.
    void awaitHeld() const { heldFuture_.wait(); }
    void release() {
        if (!freed_.exchange(true)) release_.set_value();
    }
    // The slices the removal has had so far, the last excepted.
    int slices() const { return slices_.load(); }

  private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::future<void> heldFuture_;
    std::atomic<int> slices_{0};
    std::atomic<bool> freed_{false};
};

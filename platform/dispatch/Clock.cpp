#include "platform/dispatch/Clock.h"

#include <time.h>

#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Internal.h"

namespace platform::dispatch {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace detail {

std::atomic<long> g_busy{0};
std::atomic<bool> g_virtualActive{false};

namespace {
struct ActivitySignal {
    std::mutex m;
    std::condition_variable cv;
    uint64_t epoch = 0;
};
// Leaked on purpose: pool threads may still touch it while statics are destroyed at exit.
ActivitySignal& activity() {
    static auto* s = new ActivitySignal;
    return *s;
}
}  // namespace

void notifyActivity() {
    if (!g_virtualActive.load(std::memory_order_relaxed)) return;
    auto& a = activity();
    {
        std::lock_guard lk(a.m);
        ++a.epoch;
    }
    a.cv.notify_all();
}

uint64_t activityEpoch() {
    auto& a = activity();
    std::lock_guard lk(a.m);
    return a.epoch;
}

void waitForActivity(uint64_t seenEpoch, std::chrono::steady_clock::duration timeout) {
    auto& a = activity();
    std::unique_lock lk(a.m);
    a.cv.wait_for(lk, timeout, [&] { return a.epoch != seenEpoch; });
}

int& countedDepth() {
    thread_local int depth = 0;
    return depth;
}

}  // namespace detail

namespace {

// Monotonic and calendar time from the system; scheduled work runs on one clock thread, which
// only hands it on (queues do the real work).
class RealClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    BootTime bootNow() const override { return BootClock::now(); }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   TimePoint deadline, const std::function<bool()>& pred) override {
        if (deadline == TimePoint::max()) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, deadline, pred);
    }

    uint64_t schedule(TimePoint deadline, std::function<void()> fn) override {
        std::lock_guard lk(m_);
        uint64_t id = ++nextId_;
        bool earliest = entries_.empty() || deadline < entries_.begin()->first.first;
        entries_.emplace(Key{deadline, id}, std::move(fn));
        byId_.emplace(id, deadline);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        } else if (earliest) {
            cv_.notify_one();
        }
        return id;
    }

    bool cancel(uint64_t id) override {
        std::lock_guard lk(m_);
        auto it = byId_.find(id);
        if (it == byId_.end()) return false;
        entries_.erase(Key{it->second, id});
        byId_.erase(it);
        return true;
    }

  private:
    using Key = std::pair<TimePoint, uint64_t>;

    void run() {
        std::unique_lock lk(m_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto first = entries_.begin();
            // A copy: wait_until reads the deadline again after waking, when a cancel may have
            // freed the entry it belongs to.
            const TimePoint deadline = first->first.first;
            if (deadline > now()) {
                cv_.wait_until(lk, deadline);
                continue;
            }
            auto fn = std::move(first->second);
            byId_.erase(first->first.second);
            entries_.erase(first);
            lk.unlock();
            fn();
            fn = nullptr;  // release captures outside the lock
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::map<Key, std::function<void()>> entries_;
    std::unordered_map<uint64_t, TimePoint> byId_;
    uint64_t nextId_ = 0;
    bool started_ = false;
};

// Leaked on purpose: the clock thread and late timers may run during static destruction.
RealClock& realClock() {
    static auto* c = new RealClock;
    return *c;
}

std::atomic<Clock*> g_clock{nullptr};

struct Installed {
    std::mutex m;
    // Every clock ever installed stays alive: a thread may still be inside its waitUntil or hold
    // a reference from clock() when it is swapped out. Only tests install clocks, so this is small.
    std::vector<std::shared_ptr<Clock>> all;
    std::shared_ptr<Clock> current;
};
Installed& installed() {
    static auto* i = new Installed;
    return *i;
}

}  // namespace

Clock& clock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : realClock();
}

TimePoint deadlineAfter(Duration d) {
    return detail::addSaturating(clock().now(), d);
}

void setClock(std::shared_ptr<Clock> c) {
    std::shared_ptr<Clock> old;
    {
        auto& in = installed();
        std::lock_guard lk(in.m);
        if (c) in.all.push_back(c);
        old = in.current;
        in.current = c;
        detail::g_virtualActive.store(dynamic_cast<VirtualClock*>(c.get()) != nullptr);
        g_clock.store(c.get(), std::memory_order_release);
    }
    if (old && old != c) {
        if (auto* v = dynamic_cast<VirtualClock*>(old.get())) v->retire();
    }
}

int64_t wallNowMilliseconds() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        clock().wallNow().time_since_epoch())
                        .count();
    return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
}

}  // namespace platform::dispatch

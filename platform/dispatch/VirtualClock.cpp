#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SchedulingHooks.h"

namespace platform::dispatch {

namespace {

using namespace std::chrono_literals;

// Far enough from zero that code subtracting intervals from now() never goes negative.
const TimePoint kOrigin{std::chrono::hours(24 * 365)};
const WallTime kDefaultWallStart{std::chrono::seconds(1577836800)};  // 2020-01-01T00:00:00Z
// Real-time bound on one settle, so a test that blocks outside the clock fails instead of hanging.
constexpr auto kSettleGuard = 20s;

// A thread blocked in waitUntil. Lives on that thread's stack while registered; the clock only
// touches it under the clock mutex, and its user mutex only through try_lock (the waiter holds
// its mutex while taking the clock mutex, so blocking on it here could deadlock).
struct Waiter {
    std::mutex* um;
    std::condition_variable* cv;
    const std::function<bool()>* pred;
    TimePoint deadline;
    uint64_t seq;
    bool counted;
    bool driven = false;       // a test's scheduler drives this thread: it looks at its own wait
    bool expired = false;      // deadline passed (written under clock mutex and user mutex)
    bool reactivated = false;  // no longer counted as blocked (clock mutex)
};

}  // namespace

struct VirtualClock::State {
    mutable std::mutex m;
    std::atomic<int64_t> nowNs{0};       // monotonic time since kOrigin
    std::atomic<int64_t> wallBaseNs{0};  // calendar time at kOrigin, ns since 1970
    std::atomic<int64_t> suspendedNs{0};  // time spent asleep, which only bootNow counts
    using Key = std::pair<TimePoint, uint64_t>;
    std::map<Key, std::function<void()>> entries;
    std::unordered_map<uint64_t, TimePoint> byId;
    std::vector<Waiter*> waiters;
    uint64_t seq = 0;
    int blocked = 0;
    bool retired = false;

    TimePoint now() const { return kOrigin + Duration(nowNs.load(std::memory_order_acquire)); }
    void setNow(TimePoint t) { nowNs.store((t - kOrigin).count(), std::memory_order_release); }

    // Caller holds m.
    void reactivate(Waiter& w) {
        if (w.reactivated) return;
        w.reactivated = true;
        --blocked;
        if (w.counted) detail::busyInc();
    }

    // Caller holds m. Answers false when the waiter's mutex is busy (try again after releasing m).
    bool tryExpire(Waiter& w) {
        if (!w.um->try_lock()) return false;
        w.expired = true;
        reactivate(w);
        w.cv->notify_all();
        w.um->unlock();
        return true;
    }

    // Caller holds m. Answers true when no waiter can proceed; `sure` turns false when a waiter's
    // mutex was busy, so the answer may change without anyone telling us.
    bool waitersStuck(bool& sure) {
        for (Waiter* w : waiters) {
            if (w->driven) continue;
            if (w->reactivated) return false;  // on its way out; its unregistering wakes settle
            if (!w->um->try_lock()) {
                sure = false;
                return false;
            }
            bool ready = (*w->pred)();
            if (ready) {
                reactivate(*w);
                w->cv->notify_all();
            }
            w->um->unlock();
            if (ready) return false;
        }
        return true;
    }
};

VirtualClock::VirtualClock() : VirtualClock(kDefaultWallStart) {}

VirtualClock::VirtualClock(WallTime wallStart) : state_(std::make_shared<State>()) {
    state_->wallBaseNs = std::chrono::duration_cast<Duration>(wallStart.time_since_epoch()).count();
}

VirtualClock::~VirtualClock() {
    retire();
}

TimePoint VirtualClock::now() const {
    return state_->now();
}

WallTime VirtualClock::wallNow() const {
    Duration d(state_->wallBaseNs.load() + state_->nowNs.load());
    return WallTime(std::chrono::duration_cast<WallTime::duration>(d));
}

BootTime VirtualClock::bootNow() const {
    return BootTime(kOrigin.time_since_epoch() +
                    Duration(state_->nowNs.load() + state_->suspendedNs.load()));
}

void VirtualClock::suspend(Duration d) {
    state_->suspendedNs += d.count();
    state_->wallBaseNs += d.count();
}

void VirtualClock::setWallNow(WallTime t) {
    auto wall = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
    state_->wallBaseNs = wall - state_->nowNs.load();
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             TimePoint deadline, const std::function<bool()>& pred) {
    auto st = state_;  // keeps the state alive even if the clock object goes away meanwhile
    // A test's scheduler runs the other threads meanwhile on the thread it drives.
    auto* hooks = detail::schedulingHooks();
    const bool drives = hooks && hooks->drives();
    for (;;) {
        if (pred()) return true;
        Waiter w{lock.mutex(), &cv, &pred, deadline, 0, detail::threadCounted(), drives};
        {
            std::lock_guard lk(st->m);
            if (st->retired || deadline <= st->now()) return false;
            w.seq = ++st->seq;
            st->waiters.push_back(&w);
            ++st->blocked;
            if (w.counted) detail::busyDec();
        }
        detail::notifyActivity();

        if (drives) {
            lock.unlock();
            hooks->driveWhileWaiting("a clock wait", [&] {
                std::lock_guard again(*w.um);
                return w.expired || pred();
            });
            lock.lock();
        }
        bool result;
        for (;;) {
            if (pred()) {
                result = true;
                break;
            }
            if (w.expired) {
                result = false;
                break;
            }
            cv.wait(lock);
        }

        {
            std::lock_guard lk(st->m);
            st->reactivate(w);
            std::erase(st->waiters, &w);
        }
        detail::notifyActivity();
        if (!hooks || drives) return result;
        // Under a test's scheduler the thread takes its turn before it goes on, without the
        // caller's lock, which the threads running meanwhile may need; what it waited for may be
        // taken back by then, and it waits again.
        lock.unlock();
        hooks->pointReached("clock wait ends");
        lock.lock();
        if (pred()) return true;
        if (!result) return false;
    }
}

uint64_t VirtualClock::schedule(TimePoint deadline, std::function<void()> fn) {
    std::function<void()> dropped;
    std::lock_guard lk(state_->m);
    uint64_t id = ++state_->seq;
    if (state_->retired) {
        dropped = std::move(fn);
        return id;
    }
    state_->entries.emplace(State::Key{deadline, id}, std::move(fn));
    state_->byId.emplace(id, deadline);
    return id;
}

bool VirtualClock::cancel(uint64_t id) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lk(state_->m);
    auto it = state_->byId.find(id);
    if (it == state_->byId.end()) return false;
    auto e = state_->entries.find(State::Key{it->second, id});
    dropped = std::move(e->second);
    state_->entries.erase(e);
    state_->byId.erase(it);
    return true;
}

void VirtualClock::advance(Duration d) {
    advanceTo(detail::addSaturating(now(), d));
}

void VirtualClock::advanceTo(TimePoint t) {
    auto& st = *state_;
    settle();
    for (;;) {
        auto next = nextDue();
        if (!next || *next > t) break;
        fireNextDue();
        settle();
    }
    std::lock_guard lk(st.m);
    if (t > st.now()) st.setNow(t);
}

std::optional<TimePoint> VirtualClock::nextDue() const {
    auto& st = *state_;
    std::lock_guard lk(st.m);
    // The earliest scheduled work or waiter deadline; a wait without one is never due.
    std::optional<TimePoint> next;
    if (!st.entries.empty()) next = st.entries.begin()->first.first;
    for (Waiter* w : st.waiters) {
        if (!w->reactivated && w->deadline != TimePoint::max() && (!next || w->deadline < *next))
            next = w->deadline;
    }
    return next;
}

bool VirtualClock::fireNextDue() {
    auto& st = *state_;
    const auto next = nextDue();
    if (!next) return false;
    std::unique_lock lk(st.m);
    if (*next > st.now()) st.setNow(*next);
    // Fire everything due by now, scheduled work and deadlines merged by (time, order).
    for (;;) {
        TimePoint now = st.now();
        Waiter* due = nullptr;
        for (Waiter* w : st.waiters) {
            if (!w->reactivated && w->deadline <= now &&
                (!due || std::pair(w->deadline, w->seq) < std::pair(due->deadline, due->seq))) {
                due = w;
            }
        }
        bool entryDue = !st.entries.empty() && st.entries.begin()->first.first <= now;
        if (entryDue && (!due || st.entries.begin()->first < State::Key{due->deadline, due->seq})) {
            auto it = st.entries.begin();
            auto fn = std::move(it->second);
            st.byId.erase(it->first.second);
            st.entries.erase(it);
            lk.unlock();
            fn();
            fn = nullptr;
            lk.lock();
        } else if (due) {
            if (!st.tryExpire(*due)) {
                lk.unlock();
                std::this_thread::yield();
                lk.lock();
            }
        } else {
            return true;
        }
    }
}

bool VirtualClock::isQuiet(bool& sure) {
    auto& st = *state_;
    std::lock_guard lk(st.m);
    return detail::g_busy.load() == 0 && st.waitersStuck(sure);
}

bool VirtualClock::settle() {
    auto& st = *state_;
    // A queue worker that settles must not wait for itself.
    bool self = detail::threadCounted();
    if (self) detail::busyDec();
    bool onMain = isMainThread();
    auto guardEnd = std::chrono::steady_clock::now() + kSettleGuard;
    bool settled = true;
    for (;;) {
        uint64_t epoch = detail::activityEpoch();
        if (onMain) drainMainQueue();
        bool sure = true;
        bool idle;
        {
            std::lock_guard lk(st.m);
            idle = detail::g_busy.load() == 0 && (!onMain || detail::mainQueueQueued() == 0) &&
                   st.waitersStuck(sure);
        }
        if (idle) break;
        if (std::chrono::steady_clock::now() > guardEnd) {
            std::string busy;
            detail::describeBusyQueues(busy);
            std::fprintf(stderr, "VirtualClock: work did not settle within %lld s; busy: %s\n",
                         static_cast<long long>(kSettleGuard.count()), busy.c_str());
            settled = false;
            break;
        }
        detail::waitForActivity(epoch, sure ? std::chrono::steady_clock::duration(20ms)
                                            : std::chrono::steady_clock::duration(100us));
    }
    if (self) detail::busyInc();
    return settled;
}

int VirtualClock::blockedWaiters() const {
    std::lock_guard lk(state_->m);
    return state_->blocked;
}

bool VirtualClock::awaitBlockedWaiters(int n, std::optional<std::chrono::milliseconds> guard) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        uint64_t epoch = detail::activityEpoch();
        if (blockedWaiters() >= n) return true;
        if (guard && std::chrono::steady_clock::now() - start >= *guard) return false;
        detail::waitForActivity(epoch, 5ms);
    }
}

void VirtualClock::retire() {
    auto& st = *state_;
    std::map<State::Key, std::function<void()>> dropped;
    std::unique_lock lk(st.m);
    st.retired = true;
    dropped.swap(st.entries);
    st.byId.clear();
    for (;;) {
        Waiter* pending = nullptr;
        for (Waiter* w : st.waiters) {
            if (!w->expired) pending = w;
        }
        if (!pending) break;
        if (!st.tryExpire(*pending)) {
            lk.unlock();
            std::this_thread::yield();
            lk.lock();
        }
    }
    lk.unlock();
}

ScopedVirtualClock::ScopedVirtualClock() : ScopedVirtualClock(kDefaultWallStart) {}

ScopedVirtualClock::ScopedVirtualClock(WallTime wallStart)
    : clock_(std::make_shared<VirtualClock>(wallStart)) {
    setClock(clock_);
}

ScopedVirtualClock::~ScopedVirtualClock() {
    setClock(nullptr);
}

}  // namespace platform::dispatch

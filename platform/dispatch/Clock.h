#pragma once
// The one clock behind every wait, delay and timer of the process.
//
// Production code uses the real clock. Tests install a VirtualClock: time then moves only when the
// test advances it, timed waits whose deadline has passed wake at once, and scheduled work runs in
// order of due time.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::dispatch {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Like steady_clock, but counting the time the computer spent suspended (CLOCK_BOOTTIME), which
// steady_clock (CLOCK_MONOTONIC) leaves out: for intervals that must span a sleep, such as another
// computer's clock carried on. Deadlines and timers stay on steady_clock, which a sleep does not
// fire. Read through Clock::bootNow, so that tests can make time pass asleep.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using BootTime = BootClock::time_point;

// `seconds` since 1970 as a calendar time, held to the span a WallTime can hold (about the years
// 1677 to 2262; NaN is 1970): a count from outside (a server's, a peer's) never overflows the
// conversion to nanoseconds.
inline WallTime wallTimeFromSeconds(double seconds) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63 nanoseconds
    if (std::isnan(seconds)) return WallTime{};
    const double ns = seconds * 1e9;
    if (ns >= kLimit) return WallTime::max();
    if (ns <= -kLimit) return WallTime::min();
    return WallTime(WallTime::duration(static_cast<int64_t>(ns)));
}

class Clock {
  public:
    virtual ~Clock() = default;

    // Monotonic time, for deadlines and intervals.
    virtual TimePoint now() const = 0;
    // Calendar time, for dates and timestamps (milliseconds since 1970 and the like).
    virtual WallTime wallNow() const = 0;
    // Monotonic time that goes on while the computer sleeps (see BootClock).
    virtual BootTime bootNow() const = 0;

    // Blocks on `cv` (with `lock` held by the caller) until `pred()` holds or `deadline` passes.
    // Answers pred() at return. Every timed wait in the project goes through here. `pred` must be
    // cheap and take no locks: the virtual clock also evaluates it (under `lock`) while settling.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           TimePoint deadline, const std::function<bool()>& pred) = 0;

    // Runs `fn` once at `deadline` (on a clock thread for the real clock; from advance() for the
    // virtual one). `fn` must be quick: it normally hands work to a queue. Answers an id for
    // cancel.
    virtual uint64_t schedule(TimePoint deadline, std::function<void()> fn) = 0;
    // Answers true when the work had not run yet and now never will.
    virtual bool cancel(uint64_t id) = 0;
};

// The process clock. The real clock until a test installs another.
Clock& clock();
// Installs `c` as the process clock (nullptr restores the real clock). Tests only; call it before
// any queue work is pending.
void setClock(std::shared_ptr<Clock> c);

// Convenience: now() + d on the process clock (saturating, so "wait forever" durations work).
TimePoint deadlineAfter(Duration d);

class VirtualClock : public Clock {
  public:
    // Wall time starts at `wallStart` (default 2020-01-01T00:00:00Z); monotonic time at an
    // arbitrary fixed origin.
    VirtualClock();
    explicit VirtualClock(WallTime wallStart);
    ~VirtualClock() override;

    TimePoint now() const override;
    WallTime wallNow() const override;
    BootTime bootNow() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   TimePoint deadline, const std::function<bool()>& pred) override;
    uint64_t schedule(TimePoint deadline, std::function<void()> fn) override;
    bool cancel(uint64_t id) override;

    // Moves time forward by `d`, stopping at every due point in order: it sets the time to that
    // point, wakes the waits whose deadline has passed and runs the scheduled work due then, then
    // lets the process settle (every queue idle or blocked in a clock wait, and the main queue
    // drained when called on the main thread) before going on.
    void advance(Duration d);
    void advanceTo(TimePoint t);
    // Lets the process settle without moving time. False when it did not within a guard of real
    // time (it says what was still busy).
    bool settle();
    // Sets the calendar time without moving the monotonic time.
    void setWallNow(WallTime t);
    // The computer sleeps for `d`: calendar time and bootNow() move on by `d`, while now() stands
    // still, so no deadline passes and no scheduled work runs.
    void suspend(Duration d);

    // For a test's scheduler (platform/dispatch/testing): whether every queue is idle or blocked
    // in a clock wait that cannot go on, as settle() waits for (without draining the main queue).
    // `sure` turns false when a waiter could not be looked at (look again soon).
    bool isQuiet(bool& sure);
    // The next point in time at which a deadline passes or scheduled work is due, if any.
    std::optional<TimePoint> nextDue() const;
    // Moves time to nextDue() and fires what is due then, without letting the process settle;
    // false when nothing is due.
    bool fireNextDue();

    // Number of threads blocked in waitUntil right now (for tests that must know a waiter is in
    // place before advancing).
    int blockedWaiters() const;
    // Blocks until at least `n` threads wait in waitUntil, and says whether they do. Given a
    // guard, stops too once it passes on the real clock.
    bool awaitBlockedWaiters(int n, std::optional<std::chrono::milliseconds> guard = std::nullopt);

    // Called by setClock() when this clock is swapped out: pending scheduled work is dropped and
    // every waiter (now and later) returns as if its deadline had passed.
    void retire();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Installs a fresh VirtualClock for the lifetime of the guard and restores the real clock after.
// The current wall time of the dispatch clock in milliseconds since 1970, rounded.
int64_t wallNowMilliseconds();

class ScopedVirtualClock {
  public:
    ScopedVirtualClock();
    explicit ScopedVirtualClock(WallTime wallStart);
    ~ScopedVirtualClock();
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
    VirtualClock& operator*() { return *clock_; }
    VirtualClock* operator->() { return clock_.get(); }

  private:
    std::shared_ptr<VirtualClock> clock_;
};

}  // namespace platform::dispatch

#include "platform/dispatch/testing/Scheduler.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SchedulingHooks.h"
#include "platform/dispatch/StoreChecks.h"

namespace platform::dispatch::testing {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A thread waiting for its turn, on its own stack.
struct Parked {
    std::string key;
    bool counted = false;  // a worker: it stops counting as busy while parked
    pid_t thread = 0;
    bool go = false;
};

// The items the calling thread runs, innermost last, and the points each has passed: a parked
// thread's key names the item and the point, in orders the schedule decides (not timing).
struct ItemFrame {
    std::string key;
    int points = 0;
};
thread_local std::vector<ItemFrame> t_items;

// Where a thread of the process stands: the processor time it has had (-1 once it has ended), and
// whether it sleeps (waits on a lock or a condition; neither runnable nor in the disk's wait).
struct ThreadState {
    long long cpu = -1;
    bool sleeping = false;
};
ThreadState threadState(pid_t thread) {
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    ThreadState state;
    std::ifstream(task + "/schedstat") >> state.cpu;
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    // "pid (name) S ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(") ");
    state.sleeping =
        close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    return state;
}

// Where a step is taken: at the top of the run (every choice), while the main thread waits for
// another thread (no main-queue item, no event), or for a main thread blocked in a call (parked
// threads only).
enum class Context { Top, Waiting, Rescue };

// One parked thread in this many is held back, for up to this many steps.
constexpr uint64_t kHoldOneIn = 3;
constexpr uint64_t kHoldStepsAtMost = 12;
// Ended: a replay ends the run here, as the recorded one did.
enum class Step { Took, Nothing, Ended, GaveUp };
// Tags of items that threads outside the queues submitted, and the mark of their keys.
constexpr uint64_t kOutside = uint64_t{1} << 63;
constexpr const char* kOutsideMark = "(outside)";
// The arrival of such an item at its queue, which the schedule picks as well.
constexpr const char* kArrivalMark = "(arrives)";
// A run that takes more steps than this never ends.
constexpr size_t kStepsAtMost = 1'000'000;

class Core final : public detail::SchedulingHooks {
  public:
    void begin(VirtualClock& clock, const Scheduler::Options& options) {
        if (!isMainThread()) {
            std::fprintf(stderr, "Scheduler: made off the main thread\n");
            std::abort();
        }
        clock.settle();
        {
            std::lock_guard lk(m_);
            if (gating_ || watchdog_.joinable()) {
                std::fprintf(stderr, "Scheduler: a second one at once\n");
                std::abort();
            }
            clock_ = &clock;
            options_ = options;
            // A stream of its own: the test draws its events from the same seed.
            random_.seed(options.seed ^ 0x9E3779B97F4A7C15ull);
            parked_.clear();
            held_.clear();
            considered_.clear();
            submitted_.clear();
            mainFrom_.clear();
            trace_.clear();
            schedule_.clear();
            failures_.clear();
            event_ = nullptr;
            eventsRun_ = eventsWanted_ = 0;
            mainRuns_ = clockMoves_ = runsEnded_ = 0;
            replayAt_ = 0;
            driverCall_.clear();
            callLine_ = 0;
            timeLimit_.reset();
            stepping_ = gaveUp_ = ending_ = false;
            driverThread_ = gettid();
            startedAt_ = clock_->now();
            running_ = {};
            driver_.store(std::this_thread::get_id());
            gating_ = true;
        }
        detail::setSchedulingHooks(this);
        watchdog_ = std::thread([this] { watch(); });
    }

    void end() {
        {
            std::lock_guard lk(m_);
            ending_ = true;
            releaseAllLocked();
        }
        watchCv_.notify_all();
        detail::setSchedulingHooks(nullptr);
        watchdog_.join();
        std::lock_guard lk(m_);
        driver_.store(std::thread::id{});
        clock_ = nullptr;
    }

    bool run(int events, const std::function<void(int)>& event) {
        {
            std::lock_guard lk(m_);
            event_ = &event;
            eventsWanted_ = eventsRun_ + events;
        }
        auto outsideSince = Steady::now();
        for (;;) {
            const auto epoch = detail::activityEpoch();
            const Step s = step(Context::Top);
            if (s == Step::Took) {
                outsideSince = Steady::now();
                continue;
            }
            if (s == Step::Nothing && outsideBusy()) {
                if (Steady::now() - outsideSince < options_.stallGuard) {
                    detail::waitForActivity(epoch, 20ms);
                    continue;
                }
                std::lock_guard lk(m_);
                giveUpLocked("stalled: the threads outside the queues stayed at work " +
                             std::to_string(options_.stallGuard.count()) +
                             " ms and nothing they submitted came");
            }
            std::lock_guard lk(m_);
            event_ = nullptr;
            if (s == Step::GaveUp) return false;
            // Where the run ended is a choice of the schedule too: threads outside the queues may
            // submit more just after it, and a replay must end the run where this one did.
            if (replayAt_ < options_.replay.size() && options_.replay[replayAt_] == endKeyLocked())
                ++replayAt_;
            schedule_.push_back(endKeyLocked());
            trace_.push_back(std::to_string(schedule_.size()) + " " + schedule_.back());
            ++runsEnded_;
            std::string busy;
            detail::describeBusyQueues(busy);
            // Work waiting for a time beyond the test's limit is unfinished, not stuck.
            if (!busy.empty() && !clock_->nextDue()) {
                giveUpLocked("deadlock: nothing can go on and work is unfinished (busy: " + busy +
                             ")");
                return false;
            }
            return failures_.empty();
        }
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
        const auto end = Steady::now() + guard;
        for (;;) {
            if (done()) return !failed();
            const auto epoch = detail::activityEpoch();
            const Step s = step(Context::Top);
            if (s == Step::GaveUp) return false;
            if (s == Step::Took) continue;
            if (Steady::now() >= end) {
                std::lock_guard lk(m_);
                giveUpLocked("what the run waited for did not come within " +
                             std::to_string(guard.count()) + " ms");
                return false;
            }
            detail::waitForActivity(epoch, 20ms);
        }
    }

    void letTimePassUntil(TimePoint until) {
        std::lock_guard lk(m_);
        timeLimit_ = until;
    }

    void giveUp(const std::string& why) {
        std::lock_guard lk(m_);
        if (gating_) giveUpLocked(why);
    }

    void note(const std::string& text) {
        std::lock_guard lk(m_);
        if (trace_.empty()) return;
        // The main thread notes on its call's line; another thread on the step that let it go.
        auto& line = drives() && !driverCall_.empty() ? trace_[callLine_] : trace_.back();
        line += " " + text;
    }

    bool failed() const {
        std::lock_guard lk(m_);
        return !failures_.empty();
    }

    std::string report() const {
        std::lock_guard lk(m_);
        return reportLocked();
    }

    std::vector<std::string> schedule() const {
        std::lock_guard lk(m_);
        return schedule_;
    }

    // ---- the hooks ----

    uint64_t itemSubmitted(const std::string& label) override {
        std::lock_guard lk(m_);
        if (!gating_) return 0;
        // The main queue's items run in the order submitted: each is named by who submitted it.
        if (label == "main") mainFrom_.push_back(drives() ? driverCall_ : submitter());
        // What threads outside the queues submit is counted apart: it comes in an order of its
        // own (a socket's), which the gated threads' submissions must not shift, nor it theirs.
        if (!drives() && !detail::threadCounted())
            return kOutside | ++submitted_[label + kOutsideMark];
        return ++submitted_[label];
    }

    bool holdArrival(const std::string& label, uint64_t tag,
                     std::function<void()> deliver) override {
        if (!(tag & kOutside)) return false;
        std::lock_guard lk(m_);
        if (!gating_) return false;
        arrivals_.emplace(label + kArrivalMark + "#" + std::to_string(tag & ~kOutside),
                          std::move(deliver));
        detail::notifyActivity();
        return true;
    }

    bool itemStarts(const std::string& label, uint64_t tag) override {
        // The driver and threads outside the queues never wait for their turn.
        if (drives() || !detail::threadCounted()) return false;
        std::string key = label + (tag & kOutside ? kOutsideMark : "") + "#";
        key += tag ? std::to_string(tag & ~kOutside) : "early";
        t_items.push_back({std::move(key)});
        park(t_items.back().key);
        return true;
    }

    void itemEnds() override {
        if (!t_items.empty()) t_items.pop_back();
    }

    void pointReached(const char* name) override {
        if (drives() || !detail::threadCounted()) return;
        std::string key = "job";
        int points = ++jobPoints_;
        if (!t_items.empty()) {
            key = t_items.back().key;
            points = ++t_items.back().points;
        }
        park(key + "/" + name + "#" + std::to_string(points));
    }

    bool drives() override { return driver_.load() == std::this_thread::get_id(); }

    static std::string submitter() {
        if (t_items.empty()) return "a thread outside the queues";
        return t_items.back().key;
    }

    bool driveWhileWaiting(const char* what, const std::function<bool()>& ready) override {
        std::string wait;
        {
            std::lock_guard lk(m_);
            if (!gating_) return false;
            wait = "the main thread waited for " + std::string(what) +
                   (driverCall_.empty() ? "" : " in " + trace_[callLine_]);
            if (options_.mainThreadMayWait) {
                if (!trace_.empty()) trace_.back() += " (" + wait + ")";
            } else {
                failLocked(wait);
            }
        }
        auto end = Steady::now() + options_.stallGuard;
        for (;;) {
            if (ready()) return true;
            const auto epoch = detail::activityEpoch();
            const Step s = step(Context::Waiting, &ready);
            if (s == Step::GaveUp) return false;
            if (s == Step::Took) {
                end = Steady::now() + options_.stallGuard;
                continue;
            }
            // Nothing can go on but threads outside the queues, if any.
            if (Steady::now() >= end) break;
            detail::waitForActivity(epoch, 20ms);
        }
        std::lock_guard lk(m_);
        giveUpLocked("deadlock: " + wait + ", and nothing else can go on");
        return false;
    }

  private:
    enum class Kind { Parked, Arrival, Main, Event, Clock };
    struct Option {
        std::string key;
        Kind kind;
        Parked* parked = nullptr;
    };

    // Waits until every gated thread is parked, idle or blocked in a clock wait that cannot go
    // on. Answers what kept it from that: nothing, the thread the latest step let go standing
    // still (blocked on something a parked thread holds), or the stall guard passing.
    std::optional<std::string> awaitQuiet() {
        const auto end = Steady::now() + options_.stallGuard;
        Running running;
        {
            std::lock_guard lk(m_);
            running = running_;
        }
        long long cpu = running.thread ? threadState(running.thread).cpu : -1;
        auto still = Steady::now();
        for (;;) {
            const auto epoch = detail::activityEpoch();
            bool sure = true;
            if (clock_->isQuiet(sure)) return std::nullopt;
            const auto now = Steady::now();
            if (now >= end) {
                std::string busy;
                detail::describeBusyQueues(busy);
                return "stalled: a thread neither took its turn nor ended within " +
                       std::to_string(options_.stallGuard.count()) +
                       " ms (a lock or a wait outside the dispatch clock?); busy: " + busy;
            }
            if (running.thread) {
                // Still: asleep with no processor time since. A thread the machine's load keeps
                // waiting for a processor is not.
                const auto [nowCpu, sleeping] = threadState(running.thread);
                if (nowCpu != cpu || nowCpu < 0 || !sleeping) {
                    cpu = nowCpu;
                    still = now;
                } else if (now - still >= options_.blockedGuard) {
                    return running.key + " stood still " +
                           std::to_string(options_.blockedGuard.count()) +
                           " ms while every other thread was parked: it waits for something a "
                           "parked thread holds";
                }
            }
            detail::waitForActivity(epoch, sure ? Steady::duration(20ms) : Steady::duration(100us));
        }
    }

    // The choices at hand. A parked thread held back is one only when nothing else is.
    bool outsideBusy() const { return options_.outsideBusy && options_.outsideBusy(); }

    // Whether the clock may move to its next due point: not while threads outside the queues are
    // at work, nor beyond the test's limit at the top of the run.
    bool clockMayMoveLocked(Context context, bool outsideBusy) const {
        if (context == Context::Rescue || outsideBusy) return false;
        const auto next = clock_->nextDue();
        if (!next) return false;
        return context != Context::Top || !timeLimit_ || *next <= *timeLimit_;
    }

    std::vector<Option> optionsLocked(Context context, bool outsideBusy) {
        std::vector<Option> options;
        for (const auto& [key, parked] : parked_)
            if (!held_.contains(key)) options.push_back({key, Kind::Parked, parked});
        // What threads outside the queues submitted arrives in the order they submitted it: of
        // each label's, the first one kept back.
        std::map<std::string, std::pair<uint64_t, std::string>> firstArrivals;
        for (const auto& [key, deliver] : arrivals_) {
            const auto at = key.rfind('#');
            const uint64_t n = std::stoull(key.substr(at + 1));
            auto [it, first] = firstArrivals.try_emplace(key.substr(0, at), n, key);
            if (!first && n < it->second.first) it->second = {n, key};
        }
        for (const auto& [label, first] : firstArrivals)
            options.push_back({first.second, Kind::Arrival});
        if (context == Context::Top) {
            if (detail::mainQueueQueued() > 0)
                options.push_back({"main#" + std::to_string(mainRuns_ + 1), Kind::Main});
            if (event_ && eventsRun_ < eventsWanted_)
                options.push_back({"event#" + std::to_string(eventsRun_ + 1), Kind::Event});
        }
        if (options.empty())
            for (const auto& [key, parked] : parked_)
                options.push_back({key, Kind::Parked, parked});
        // A replay may move the clock whenever it is due: the recorded run found nothing else then,
        // and what has come since in this one comes later there.
        const bool replaying = replayAt_ < options_.replay.size();
        if ((options.empty() || replaying) && clockMayMoveLocked(context, outsideBusy))
            options.push_back({"clock#" + std::to_string(clockMoves_ + 1), Kind::Clock});
        return options;
    }

    // By the seed, some threads are held back where they parked for a few steps, so that the
    // events and the other threads fall inside the operation under way; each parked thread is
    // given that chance once.
    void holdSomeLocked() {
        for (const auto& [key, parked] : parked_) {
            if (!considered_.insert(key).second) continue;
            if (random_() % kHoldOneIn == 0)
                held_[key] = 1 + static_cast<int>(random_() % kHoldStepsAtMost);
        }
    }
    void countHoldsDownLocked(const std::string& chosen) {
        held_.erase(chosen);
        considered_.erase(chosen);
        for (auto it = held_.begin(); it != held_.end();)
            it = --it->second > 0 ? std::next(it) : held_.erase(it);
    }

    // Threads outside the queues finish what they are at before a choice is made (while the
    // gated ones stay parked), so that what they submit is among the choices whatever their
    // timing, and the seed alone decides. Should they stay at work (on something only a gated
    // thread can end), the choice is made after the stall guard, among what has come.
    void awaitOutside() {
        if (!options_.outsideBusy) return;
        const auto end = Steady::now() + options_.stallGuard;
        while (outsideBusy()) {
            const auto epoch = detail::activityEpoch();
            detail::waitForActivity(epoch, 1ms);
            std::lock_guard lk(m_);
            if (!gating_) return;
            if (Steady::now() >= end) {
                trace_.push_back(
                    "    (the threads outside the queues stay at work: chosen among "
                    "what came)");
                return;
            }
        }
    }

    // One step: waits for the gated threads to be quiet, then makes one choice and carries it
    // out. Taken by the driver, or by the watchdog for a driver blocked in a call.
    Step step(Context context, const std::function<bool()>* waitedFor = nullptr) {
        std::unique_lock stepping(stepMutex_);
        {
            std::lock_guard lk(m_);
            if (!gating_) return Step::GaveUp;
            if (context != Context::Rescue) stepping_ = true;
        }
        const auto kept = awaitQuiet();
        // What the main thread waits for may have come while the others ran to their places (a
        // queue handed to it as its holder's item ended): then nothing is chosen for it, least of
        // all the clock.
        if (waitedFor && !kept && (*waitedFor)()) {
            std::lock_guard lk(m_);
            stepping_ = false;
            return Step::Took;
        }
        if (!kept) awaitOutside();
        const bool busyOutside = outsideBusy();
        std::unique_lock lk(m_);
        stepping_ = false;
        if (!gating_) return Step::GaveUp;
        if (kept) {
            // The run fails; parked threads go on, by the seed, until the others move again.
            failLocked(*kept);
            running_ = {};
            if (parked_.empty()) {
                giveUpLocked("stalled with no thread parked");
                return Step::GaveUp;
            }
            context = Context::Rescue;
        }
        const bool replaying = replayAt_ < options_.replay.size();
        if (replaying) {
            held_.clear();
        } else {
            holdSomeLocked();
        }
        auto options = optionsLocked(context, busyOutside);
        // A replay ends a run where the recorded one ended, and otherwise waits for its next
        // choice to arrive even when nothing is at hand yet.
        const bool replayedEnd = replaying && context == Context::Top &&
                                 options_.replay[replayAt_] == endKeyLocked();
        if (replayedEnd) return Step::Ended;
        if (options.empty() && !(replaying && context == Context::Top)) return Step::Nothing;
        std::optional<size_t> pick;
        bool extra = false;
        if (replaying) {
            // The recorded choice, once it has arrived. What threads outside the queues submit may
            // come in other pieces than in the recorded run (a socket's bytes read in one go or
            // two): such a choice is taken as the next of its queue's label whatever its number, one
            // that does not come while all is quiet is passed over, and one that came besides is
            // taken when the recorded choice does not come.
            const auto wanted = options_.replay[replayAt_];
            const auto outsideLabel = [](const std::string& key) {
                for (const char* mark : {kOutsideMark, kArrivalMark}) {
                    const auto at = key.find(mark);
                    if (at != std::string::npos) return key.substr(0, at + std::strlen(mark));
                }
                return std::string();
            };
            const auto wantedOutside = outsideLabel(wanted);
            // With outsideBusy, quiet is what it says: the choices looked at once it said so are
            // all that can come. Without it, a while with nothing happening.
            const bool judged = bool(options_.outsideBusy);
            bool quietLooked = false;
            const Steady::duration settle = 2s;
            const auto end = Steady::now() + options_.stallGuard;
            auto quietSince = Steady::now();
            // Of several alike, the one submitted first.
            const auto number = [](const std::string& key) {
                return std::strtoull(key.c_str() + key.rfind('#') + 1, nullptr, 10);
            };
            for (;;) {
                for (size_t i = 0; i < options.size(); ++i)
                    if (options[i].key == wanted ||
                        (!wantedOutside.empty() && outsideLabel(options[i].key) == wantedOutside &&
                         (!pick || number(options[i].key) < number(options[*pick].key))))
                        pick = i;
                if (pick || Steady::now() >= end) break;
                if (judged ? quietLooked : Steady::now() - quietSince >= settle && !outsideBusy()) {
                    if (!wantedOutside.empty()) {
                        trace_.push_back("    (replay: " + wanted + " did not come; passed over)");
                        ++replayAt_;
                        return Step::Took;
                    }
                    for (size_t i = 0; i < options.size() && !pick; ++i)
                        if (!outsideLabel(options[i].key).empty()) pick = i;
                    if (pick) {
                        extra = true;
                        break;
                    }
                }
                const auto epoch = detail::activityEpoch();
                lk.unlock();
                detail::waitForActivity(epoch, 20ms);
                const bool settled = !awaitQuiet();
                const bool moved = detail::activityEpoch() != epoch;
                lk.lock();
                if (!gating_) return Step::GaveUp;
                if (moved) quietSince = Steady::now();
                const bool busyNow = outsideBusy();
                if (settled) options = optionsLocked(context, busyNow);
                quietLooked = settled && !busyNow;
            }
            if (!pick) {
                std::string could;
                for (const auto& o : options) could += " " + o.key;
                giveUpLocked("the replay parts from its schedule at step " +
                             std::to_string(replayAt_ + 1) + ": it wants " + wanted +
                             ", and the choices are" + could);
                return Step::GaveUp;
            }
            if (!extra) ++replayAt_;
        } else {
            pick = static_cast<size_t>(random_() % options.size());
        }
        if (schedule_.size() >= kStepsAtMost) {
            giveUpLocked("the run did not end within " + std::to_string(kStepsAtMost) +
                         " steps (a timer that repeats?)");
            return Step::GaveUp;
        }
        const Option choice = options[*pick];
        countHoldsDownLocked(choice.key);
        schedule_.push_back(choice.key);
        trace_.push_back(std::to_string(schedule_.size()) + " " + choice.key);
        switch (choice.kind) {
            case Kind::Parked:
                resumeLocked(*choice.parked);
                return Step::Took;
            case Kind::Main:
                if (mainRuns_ < mainFrom_.size() && !mainFrom_[mainRuns_].empty())
                    trace_.back() += " (from " + mainFrom_[mainRuns_] + ")";
                ++mainRuns_;
                lk.unlock();
                stepping.unlock();
                call([] { detail::runOneMainQueueItem(); });
                return Step::Took;
            case Kind::Event: {
                const int i = eventsRun_++;
                const auto* event = event_;
                lk.unlock();
                stepping.unlock();
                call([event, i] { (*event)(i); });
                return Step::Took;
            }
            case Kind::Arrival: {
                auto deliver = std::move(arrivals_.at(choice.key));
                arrivals_.erase(choice.key);
                lk.unlock();
                stepping.unlock();
                deliver();
                return Step::Took;
            }
            case Kind::Clock:
                ++clockMoves_;
                if (const auto due = clock_->nextDue())
                    trace_.back() += " (to " + std::to_string((*due - startedAt_) / 1ms) + " ms)";
                lk.unlock();
                stepping.unlock();
                clock_->fireNextDue();
                return Step::Took;
        }
        return Step::Nothing;
    }

    // A call of the main thread (an event, a main-queue item). What it waits for meanwhile is
    // judged by what it is (driveWhileWaiting), never by how long it took.
    void call(const std::function<void()>& work) {
        {
            std::lock_guard lk(m_);
            driverCall_ = schedule_.back();
            callLine_ = trace_.size() - 1;
        }
        work();
        std::lock_guard lk(m_);
        driverCall_.clear();
    }

    void park(const std::string& key) {
        const char* lock = storecheck::heldLockName();
        std::unique_lock lk(m_);
        if (!gating_) return;
        // Held here, the lock stays held for as many steps as the schedule lets other threads
        // take, the main thread's included.
        if (lock)
            failLocked(key + " took its turn holding the lock \"" + lock +
                       "\", which the main thread may wait for");
        Parked p{key, detail::threadCounted(), gettid()};
        // Keys name one item and point each; a second alike would be a fault of this scheduler.
        while (parked_.contains(p.key)) p.key += "'";
        parked_.emplace(p.key, &p);
        if (running_.thread == p.thread) running_ = {};
        if (p.counted) detail::busyDec();
        detail::notifyActivity();
        parkedCv_.wait(lk, [&] { return p.go; });
    }

    void resumeLocked(Parked& p) {
        parked_.erase(p.key);
        running_ = {p.key, p.thread};
        // Counted again before it wakes: the next step waits for it to park or end.
        if (p.counted) detail::busyInc();
        p.go = true;
        parkedCv_.notify_all();
    }

    void releaseAllLocked() {
        gating_ = false;
        while (!parked_.empty()) resumeLocked(*parked_.begin()->second);
        // What threads outside the queues submitted arrives, in the order they submitted it.
        std::vector<std::pair<uint64_t, std::function<void()>>> arrivals;
        for (auto& [key, deliver] : arrivals_)
            arrivals.emplace_back(std::stoull(key.substr(key.rfind('#') + 1)), std::move(deliver));
        arrivals_.clear();
        std::sort(arrivals.begin(), arrivals.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [n, deliver] : arrivals) deliver();
    }

    void failLocked(const std::string& what) {
        if (std::find(failures_.begin(), failures_.end(), what) != failures_.end()) return;
        failures_.push_back(what);
        trace_.push_back("  ! " + what);
    }

    // The run cannot go on gated: it fails, and every thread goes on as it will. The report is
    // printed at once, in case the test then hangs on the stuck work.
    void giveUpLocked(const std::string& why) {
        failLocked(why);
        gaveUp_ = true;
        gaveUpAt_ = Steady::now();
        releaseAllLocked();
        std::fprintf(stderr, "Scheduler gave up: %s\n", reportLocked().c_str());
        watchCv_.notify_all();
    }

    std::string reportLocked() const {
        constexpr size_t kLines = 400;
        std::ostringstream out;
        out << "seed " << options_.seed << ":";
        for (const auto& f : failures_) out << "\n  " << f;
        const size_t from = trace_.size() > kLines ? trace_.size() - kLines : 0;
        out << "\ntrace (step, choice, what the test did), last " << trace_.size() - from << " of "
            << trace_.size() << " lines:";
        for (size_t i = from; i < trace_.size(); ++i) out << "\n  " << trace_[i];
        return out.str();
    }

    // The watchdog: finds a main-thread call blocked while every other thread is parked (its
    // thread stands still), and lets parked threads go on until it returns; after the run gave up,
    // ends a process that hangs on the stuck work.
    void watch() {
        std::unique_lock lk(m_);
        std::string call;
        long long cpu = -1;
        Steady::time_point since{};
        while (!ending_) {
            watchCv_.wait_for(lk, 50ms);
            if (ending_) break;
            if (gaveUp_) {
                if (Steady::now() - gaveUpAt_ > 3 * options_.stallGuard) {
                    std::fprintf(stderr, "Scheduler: the test still hangs after giving up; %s\n",
                                 reportLocked().c_str());
                    std::fflush(stdout);
                    std::_Exit(1);
                }
                continue;
            }
            if (driverCall_.empty() || stepping_) {
                call.clear();
                continue;
            }
            lk.unlock();
            bool sure = true;
            const bool quiet = clock_->isQuiet(sure);
            // Asleep with no processor time since: a main thread the machine's load keeps waiting
            // for a processor is not blocked.
            const auto [now, sleeping] = threadState(driverThread_);
            lk.lock();
            if (!quiet || driverCall_ != call || now != cpu || !sleeping || stepping_) {
                call = driverCall_;
                cpu = now;
                since = Steady::now();
                continue;
            }
            if (Steady::now() - since < options_.blockedGuard) continue;
            failLocked("the main thread was blocked in " + trace_[callLine_] +
                       " while every other thread was parked: it waits for something a parked "
                       "thread holds");
            lk.unlock();
            rescue(call);
            lk.lock();
            call.clear();
        }
    }

    // Lets parked threads go on, one step at a time by the seed, until the main thread moves
    // again; with none left to let go and the main thread still, it is a deadlock.
    void rescue(const std::string& call) {
        for (;;) {
            const long long before = threadState(driverThread_).cpu;
            {
                std::lock_guard lk(m_);
                if (!gating_ || ending_ || driverCall_ != call) return;
            }
            const Step s = step(Context::Rescue);
            if (s == Step::GaveUp) return;
            // Time for the main thread to take what it waited for, if that was it.
            const auto end = Steady::now() + options_.blockedGuard;
            while (Steady::now() < end) {
                {
                    std::unique_lock lk(m_);
                    if (driverCall_ != call) return;
                    watchCv_.wait_for(lk, 10ms);
                }
                if (threadState(driverThread_).cpu != before) return;
            }
            if (s == Step::Nothing) {
                std::lock_guard lk(m_);
                giveUpLocked("deadlock: the main thread is blocked in " + call +
                             " and no thread is parked");
                return;
            }
        }
    }

    mutable std::mutex m_;
    std::condition_variable parkedCv_;
    std::condition_variable watchCv_;
    std::mutex stepMutex_;  // one step at a time: the driver's, or the watchdog's
    bool gating_ = false;
    bool gaveUp_ = false;
    bool ending_ = false;
    Steady::time_point gaveUpAt_{};
    VirtualClock* clock_ = nullptr;
    Scheduler::Options options_;
    std::atomic<std::thread::id> driver_{};
    pid_t driverThread_ = 0;
    // The thread the latest step let go, until it parks again.
    struct Running {
        std::string key;
        pid_t thread = 0;
    } running_;
    std::mt19937_64 random_;
    std::map<std::string, Parked*> parked_;
    std::map<std::string, std::function<void()>> arrivals_;  // by key, kept back
    std::map<std::string, int> held_;  // parked threads held back, and for how many more steps
    std::set<std::string> considered_;
    std::map<std::string, uint64_t> submitted_;
    std::vector<std::string> mainFrom_;  // who submitted each main-queue item, in order
    std::vector<std::string> trace_;
    std::vector<std::string> schedule_;
    std::vector<std::string> failures_;
    const std::function<void(int)>* event_ = nullptr;
    int eventsRun_ = 0;
    int eventsWanted_ = 0;
    uint64_t mainRuns_ = 0;
    uint64_t clockMoves_ = 0;
    uint64_t runsEnded_ = 0;
    size_t replayAt_ = 0;  // the replay's next recorded choice
    TimePoint startedAt_{};  // the clock's time when the run began (the trace counts from it)
    std::string endKeyLocked() const { return "end#" + std::to_string(runsEnded_ + 1); }
    std::string driverCall_;  // the choice whose main-thread call is under way
    size_t callLine_ = 0;     // its line in the trace
    std::optional<TimePoint> timeLimit_;  // how far the clock moves at the top of the run
    bool stepping_ = false;   // the driver is choosing
    std::atomic<int> jobPoints_{0};
    std::thread watchdog_;
};

// Leaked on purpose: a thread may still be on its way through the hooks after a run ends.
Core& core() {
    static auto* c = new Core;
    return *c;
}

}  // namespace

Scheduler::Scheduler(VirtualClock& clock, Options options) {
    core().begin(clock, options);
}

Scheduler::~Scheduler() {
    core().end();
}

bool Scheduler::run(int events, const std::function<void(int)>& event) {
    return core().run(events, event);
}

void Scheduler::letTimePassUntil(TimePoint until) {
    core().letTimePassUntil(until);
}

bool Scheduler::runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    return core().runUntil(done, guard);
}

void Scheduler::giveUp(const std::string& why) {
    core().giveUp(why);
}

void Scheduler::note(const std::string& text) {
    core().note(text);
}

bool Scheduler::failed() const {
    return core().failed();
}

std::string Scheduler::report() const {
    return core().report();
}

std::vector<std::string> Scheduler::schedule() const {
    return core().schedule();
}

std::vector<uint64_t> runSeeds(const std::vector<uint64_t>& fixed, int fresh,
                               const char* replayVariable, const char* countVariable) {
    if (const char* one = std::getenv(replayVariable); one && *one) {
        const uint64_t seed = std::strtoull(one, nullptr, 10);
        std::cout << "seed " << seed << " (" << replayVariable << ")" << std::endl;
        return {seed};
    }
    if (const char* n = std::getenv(countVariable); n && *n) fresh = std::max(0, std::atoi(n));
    std::vector<uint64_t> seeds = fixed;
    std::random_device device;
    for (int i = 0; i < fresh; ++i) seeds.push_back((uint64_t(device()) << 32) | device());
    std::cout << "seeds, fixed:";
    for (size_t i = 0; i < seeds.size(); ++i)
        std::cout << (i == fixed.size() ? "; drawn now:" : "") << " " << seeds[i];
    std::cout << " (" << replayVariable << "=<seed> runs one alone)" << std::endl;
    return seeds;
}

}  // namespace platform::dispatch::testing

#include "platform/dispatch/WorkerPool.h"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatch/Internal.h"

namespace platform::dispatch::detail {

namespace {

using namespace std::chrono_literals;

// How long an idle worker waits for a job before it exits (real time: thread housekeeping, not
// anything a test observes).
constexpr auto kIdleRetire = 5s;
// How long the process's exit waits for jobs still running (see waitForRunningJobs).
constexpr auto kExitWait = 2s;

// Unbounded in threads on purpose: a serial queue blocked in a long wait must never keep another
// queue from getting a thread. Concurrent queues bound their own width.
class Pool {
  public:
    void post(std::function<void()> job) {
        busyInc();
        std::unique_lock lk(m_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_) {
            std::thread([this] { work(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

  private:
    void work() {
        std::unique_lock lk(m_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                cv_.wait_for(lk, kIdleRetire, [&] { return !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
            lk.unlock();
            ++countedDepth();
            job();
            job = nullptr;
            --countedDepth();
            busyDec();
            lk.lock();
            if (--running_ == 0) finished_.notify_all();
        }
    }

  public:
    // Waits, at most `limit`, until no job runs but the caller's own. Called at exit: a job still
    // freeing a parser or a TLS stream must not race the libraries' own clean-up, which runs after
    // the exit handlers.
    void waitForRunningJobs(std::chrono::steady_clock::duration limit) {
        std::unique_lock lk(m_);
        const long own = threadCounted() ? 1 : 0;
        finished_.wait_for(lk, limit, [&] { return running_ <= own; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable finished_;
    long running_ = 0;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

// Leaked on purpose: detached workers outlive static destruction.
Pool& pool() {
    static auto* p = [] {
        auto* made = new Pool;
        std::atexit([] { pool().waitForRunningJobs(kExitWait); });
        return made;
    }();
    return *p;
}

}  // namespace

void postJob(std::function<void()> job) {
    pool().post(std::move(job));
}

}  // namespace platform::dispatch::detail

#include "platform/dispatch/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Internal.h"

namespace platform::dispatch::detail {

namespace {

using namespace std::chrono_literals;

// How long an idle worker waits for a job before it exits (real time: thread housekeeping, not
// anything a test observes).
constexpr auto kIdleRetire = 5s;

// Unbounded in threads on purpose: a serial queue blocked in a long wait must never keep another
// queue from getting a thread. Concurrent queues bound their own width.
class Pool {
  public:
    void post(std::function<void()> job) {
        busyInc();
        std::unique_lock lk(m_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_) {
            start();
        } else {
            cv_.notify_one();
        }
    }

    int end(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(m_);
        ending_ = true;
        cv_.notify_all();
        // Workers started meanwhile (for jobs the running ones post) are waited for too.
        exited_.wait_until(lk, deadline, [&] {
            for (const auto& w : workers_) {
                if (!w->exited) return false;
            }
            return true;
        });
        std::vector<std::shared_ptr<Worker>> workers(workers_.begin(), workers_.end());
        workers_.clear();
        int left = 0;
        for (auto& w : workers) {
            if (!w->exited) {
                // Its job ignored the end (or, idle, it was not woken yet): the thread finishes
                // the job and exits, outside the pool.
                w->left = true;
                if (w->running) ++left;
            }
        }
        ending_ = false;
        cv_.notify_all();
        lk.unlock();
        for (auto& w : workers) {
            if (w->left) {
                w->thread.detach();
            } else {
                w->thread.join();
            }
        }
        return left;
    }

  private:
    struct Worker {
        std::thread thread;
        bool exited = false;   // guarded by the pool's mutex, as the rest
        bool running = false;  // a job
        bool left = false;     // by the pool's end: exits once its job returns
    };

    // m_ held. The thread takes the mutex first, so it sees its Worker complete.
    void start() {
        auto worker = std::make_shared<Worker>();
        workers_.push_back(worker);
        worker->thread = std::thread([this, worker] { work(*worker); });
    }

    void work(Worker& self) {
        std::unique_lock lk(m_);
        for (;;) {
            if (self.left) {
                // Detached by an end: the jobs queued meanwhile go to a thread of the pool.
                if (jobs_.size() > idle_) start();
                break;
            }
            if (jobs_.empty()) {
                if (ending_) break;
                ++idle_;
                cv_.wait_for(lk, kIdleRetire,
                             [&] { return !jobs_.empty() || ending_ || self.left; });
                --idle_;
                if (self.left) continue;
                if (jobs_.empty()) {
                    if (ending_) break;
                    // Retires: nobody joins a thread that ended outside an end of the pool.
                    workers_.remove_if([&](const auto& w) { return w.get() == &self; });
                    self.thread.detach();
                    break;
                }
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            self.running = true;
            lk.unlock();
            ++countedDepth();
            job();
            job = nullptr;
            --countedDepth();
            busyDec();
            lk.lock();
            self.running = false;
        }
        self.exited = true;
        exited_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable exited_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    bool ending_ = false;
    std::list<std::shared_ptr<Worker>> workers_;  // started, not yet retired or ended
};

// Leaked on purpose: threads that outlived the pool's last end may still use it at the exit.
Pool& pool() {
    static auto* p = new Pool;
    return *p;
}

}  // namespace

void postJob(std::function<void()> job) {
    pool().post(std::move(job));
}

int endWorkers(std::chrono::steady_clock::time_point deadline) {
    return pool().end(deadline);
}

}  // namespace platform::dispatch::detail

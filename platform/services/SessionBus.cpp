/*
 * Runs one sd-bus connection on a dedicated thread that alternates between posted jobs, bus
 * traffic and poll. The owner's side shares only the job list and the end flag with it, both under
 * the mutex, and an eventfd breaks the poll after either changes. Once the connection fails, the
 * loop goes on without it, so later jobs still run and get a null bus with the stored reason.
 */
#include "platform/services/SessionBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::services {

class SessionBus::Thread {
  public:
    Thread(Opened opened, Failed failed) : opened_(std::move(opened)), failed_(std::move(failed)) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Thread() {
        {
            // The flag is set before the wake, so the thread finds it on its next turn. Jobs not
            // yet taken are dropped, and the eventfd is closed only after the join because the
            // thread polls it until then.
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake();
        thread_.join();
        if (wake_ >= 0) ::close(wake_);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void post(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake();
    }

  private:
    void wake() {
        const uint64_t one = 1;
        if (wake_ >= 0) [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    void run() {
        sd_bus* bus = nullptr;
        if (const int r = sd_bus_open_user(&bus); r < 0) {
            bus = nullptr;
            fail(nullptr, std::string("no session bus (") + std::strerror(-r) + ")");
        } else if (std::string why; !opened_(bus, &why)) {
            fail(bus, why);
            bus = nullptr;
        }
        for (;;) {
            std::vector<Job> jobs;
            {
                std::lock_guard lock(mutex_);
                if (ending_) break;
                // Taken out under the lock but run without it, so a job may itself post. What it
                // posts waits for the next turn, which comes at once because the eventfd is
                // already signalled.
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job(bus, failure_);
            if (bus != nullptr) bus = process(bus);
            wait(bus);
        }
        // Closed without flushing: nothing is sent or waited for past the end.
        if (bus != nullptr) sd_bus_close_unref(bus);
    }

    // Handles what the bus has; answers the bus, or null once it failed.
    sd_bus* process(sd_bus* bus) {
        for (;;) {
            // A positive result means progress was made and more may be pending; only 0 makes it
            // right to poll.
            const int r = sd_bus_process(bus, nullptr);
            // Opening returns before the handshake is done, so an error can still mean that the
            // bus was never reached. Once set, this tells a lost connection from that case.
            if (sd_bus_is_ready(bus) > 0) ready_ = true;
            if (r == 0) return bus;
            if (r < 0) {
                fail(bus, ready_ ? "the session bus went away" : "no session bus");
                return nullptr;
            }
        }
    }

    // Until the bus or the owner has something for this thread.
    void wait(sd_bus* bus) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (bus != nullptr) {
            fds[1].fd = sd_bus_get_fd(bus);
            fds[1].events = static_cast<short>(sd_bus_get_events(bus));
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowUs =
                    uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
                // The bus gives an absolute monotonic time in microseconds, poll takes
                // milliseconds from now. Rounded up: 1500 us left gives 2 ms, where 1 ms would
                // wake too early and turn the loop for nothing.
                timeout = until <= nowUs
                              ? 0
                              : int(std::min<uint64_t>((until - nowUs + 999) / 1000, INT_MAX));
            }
        }
        ::poll(fds, bus != nullptr ? 2 : 1, timeout);
        uint64_t count = 0;
        // Resets the counter, so several wakes cost one turn. Non-blocking, since the bus or the
        // time-out may have ended the poll instead. Jobs are collected after this read, so no wake
        // is lost.
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    }

    void fail(sd_bus* bus, std::string why) {
        if (bus != nullptr) sd_bus_close_unref(bus);
        failure_ = std::move(why);
        failed_(failure_);
    }

    const Opened opened_;
    const Failed failed_;
    int wake_ = -1;
    std::mutex mutex_;
    bool ending_ = false;
    std::vector<Job> jobs_;
    // The thread's own.
    bool ready_ = false;
    std::string failure_;
    std::thread thread_;  // last: starts once the rest is set up
};

SessionBus::SessionBus(Opened opened, Failed failed)
    : thread_(std::make_unique<Thread>(std::move(opened), std::move(failed))) {}

// Defined here, where Thread is complete, as the unique_ptr needs to delete it.
SessionBus::~SessionBus() = default;

void SessionBus::post(Job job) {
    thread_->post(std::move(job));
}

}  // namespace platform::services

// The end of the process's shared threads: what it stops, waits for, leaves, and the pool after it.
#include "platform/dispatch/ProcessThreads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {
namespace {

// Until the end's stop is requested, as a network wait that watches it.
void waitForTheEnd() {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ProcessThreads::stopToken(), [] { return false; });
}

// The end requests its stop, runs what was attached to it, the latest first, and waits for the
// pool's jobs: one that waited for the stop, and those queued behind it, have all run when it
// returns. The pool runs jobs again after it.
TEST(ProcessThreadsTest, TheEndStopsTheJobsAndWaitsForThem) {
    std::mutex m;
    std::vector<std::string> jobs;
    std::vector<std::string> attached;  // the main thread's
    {
        // Its end waits for the jobs however long the machine's load makes them take.
        ProcessThreads threads(std::chrono::hours(1));
        std::promise<void> started;
        const auto serial = Queue::serial("process-threads.test");
        serial.async([&] {
            started.set_value();
            waitForTheEnd();
            std::lock_guard lock(m);
            jobs.push_back("stopped");
        });
        for (int i = 0; i < 3; ++i) {
            serial.async([&] {
                std::lock_guard lock(m);
                jobs.push_back("queued");
            });
        }
        started.get_future().wait();
        ASSERT_TRUE(ProcessThreads::attach([&] { attached.push_back("first"); }));
        ASSERT_TRUE(ProcessThreads::attach([&] {
            attached.push_back("last");
            EXPECT_FALSE(ProcessThreads::attach([] {})) << "attached while ending";
        }));
    }
    EXPECT_EQ(attached, (std::vector<std::string>{"last", "first"}));
    EXPECT_EQ(jobs, (std::vector<std::string>{"stopped", "queued", "queued", "queued"}));
    std::promise<void> after;
    Queue::global().async([&] { after.set_value(); });
    after.get_future().wait();
    // The program's owner is alive, and its stop is a fresh one.
    EXPECT_FALSE(ProcessThreads::stopToken().stop_requested());
}

// A job that ignores the stop (its wait is one nothing ends) does not hold the end: the end
// returns without it, says so, and the job finishes later on its own.
TEST(ProcessThreadsTest, AJobThatIgnoresTheStopIsLeftToFinishOnItsOwn) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started, finished;
    ::testing::internal::CaptureStderr();
    {
        ProcessThreads threads;
        Queue::global().async([&, released] {
            started.set_value();
            released.wait();
            finished.set_value();
        });
        started.get_future().wait();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    auto done = finished.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_THAT(said, ::testing::HasSubstr("1 job(s) of the worker pool still running"));
    release.set_value();
    done.wait();
}

}  // namespace
}  // namespace platform::dispatch

// How benchmarks time their work and sum up repeated runs.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

// Wall-clock seconds `work` takes.
inline double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor seconds that all the process's threads spend while `work` runs (the calling thread's
// and those it hands work to): the time they wait for a processor on a loaded machine is left out.
inline double processorSeconds(const std::function<void()>& work) {
    timespec start{}, end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// Seconds the calling thread has been on a processor, and waiting in the run queue for one.
inline std::pair<double, double> threadTimes() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    long long onCpu = 0, runnable = 0;
    std::ifstream("/proc/thread-self/schedstat") >> onCpu >> runnable;
    return {double(cpu.tv_sec) + double(cpu.tv_nsec) * 1e-9, double(runnable) * 1e-9};
}

// The middle value of runs (the upper one of the two middle values of an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bench

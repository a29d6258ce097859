#pragma once
// For tests of what a program keeps once per process (the application and its messaging client,
// as one launch of the shipped program has them; Qt's application after it quit; a module's
// first load). Such a test runs in a process of its own wherever it runs: alone, it runs where it
// is; beside other tests (a whole program's run), its program runs it again filtered to that one
// test, and the test takes that run's verdict. So no neighbour in the process changes it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process/ChildProcess.h"

namespace test_support {

struct OwnProcessRun {
    bool ranThere = false;  // false: this process runs this test alone; go on here
    bool passed = false;
    std::string output;  // the last lines of that run, indented
};

inline OwnProcessRun runInOwnProcess() {
    auto& unit = *::testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() <= 1) return {};
    const auto* info = unit.current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const auto log = std::filesystem::temp_directory_path() /
                     ("own-process-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log);
    pid_t pid = spawnWithLog({std::filesystem::read_symlink("/proc/self/exe").string(),
                              "--gtest_filter=" + name, "--gtest_color=no"},
                             log);
    OwnProcessRun run{true, false, {}};
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(log);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back("  " + line);
        if (last.size() > 80) last.pop_front();
    }
    for (const auto& line : last) run.output += line + "\n";
    std::filesystem::remove(log);
    return run;
}

}  // namespace test_support

// At the start of a test's body or of its fixture's SetUp (a derived fixture's SetUp then checks
// IsSkipped()): in a process with other tests to run, the test runs in a process of its own, and
// here it fails with that run's output or is marked skipped, having passed there.
#define HB_RUN_IN_OWN_PROCESS()                                                            \
    if (const auto own_ = ::test_support::runInOwnProcess(); own_.ranThere) {              \
        if (!own_.passed) FAIL() << "in a process of its own it failed:\n" << own_.output; \
        GTEST_SKIP() << "passed in a process of its own";                                  \
    }

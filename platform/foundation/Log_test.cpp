/*
 * Checks daily rolling, pruning, shared default sinks and the fall-back to standard error by
 * logging real lines and reading the files back. Each test first puts a virtual clock at local
 * noon, because a RollingFileSink takes its date from the process clock as soon as it is built.
 * Loggers and default sinks are shared by the whole process, so the fixture restores the defaults
 * afterwards and the tests use logger names of their own.
 */
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"

namespace platform::foundation {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing log shows up as text not
// found.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename().string());
    return out;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the next line replaces them; TearDown puts them back for later tests.
        saved_ = defaultSinks();
        setDefaultSinks({});  // keep the console quiet
    }
    void TearDown() override { setDefaultSinks(saved_); }

    // Noon of 2020-01-01 in local time, so that whole days never straddle a date change.
    static platform::dispatch::WallTime localNoon() {
        std::tm t{};
        // tm_year counts from 1900, so 120 is 2020, and tm_mon stays 0 for January. The -1 in
        // tm_isdst lets mktime work out daylight saving itself.
        t.tm_year = 120;
        t.tm_mday = 1;
        t.tm_hour = 12;
        t.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&t));
    }

    std::vector<spdlog::sink_ptr> saved_;
    ScopedTemporaryHome home_;
    fs::path folder_ = home_.path() / "Library" / "AppLog";
};

TEST_F(LogTest, RollsDailyOnTheProcessClockAndKeepsThree) {
    platform::dispatch::ScopedVirtualClock clock(localNoon());
    // Files of an earlier run and a stranger that must be left alone.
    fs::create_directories(folder_);
    // Has the sink's own name pattern, so it counts towards the limit of three and is later
    // pruned. "notes.log" lacks the "app_" prefix and is never considered.
    std::ofstream(folder_ / "app_2019-12-30.log") << "old\n";
    std::ofstream(folder_ / "notes.log") << "keep\n";

    auto log = logger("rolling-test");
    // The constructor opens the day's file, so 2020-01-01 is listed below before any line is
    // logged.
    auto sink = addRollingFileSink(log, folder_, "app");
    EXPECT_EQ(names(sink->logFiles()),
              (std::vector<std::string>{"app_2020-01-01.log", "app_2019-12-30.log"}));

    // Logs day 1 on January 1 and so on, leaving the clock on January 6. A new file is opened only
    // when a line arrives, so the "day 6" line is what creates the sixth file and prunes the list
    // to January 4, 5 and 6.
    for (int day = 1; day <= 5; ++day) {
        log->info("day {}", day);
        clock->advance(24h);
    }
    log->info("day 6");
    log->flush();

    EXPECT_EQ(names(sink->logFiles()),
              (std::vector<std::string>{"app_2020-01-06.log", "app_2020-01-05.log",
                                        "app_2020-01-04.log"}));
    EXPECT_EQ(sink->currentFile(), folder_ / "app_2020-01-06.log");
    EXPECT_TRUE(fs::exists(folder_ / "notes.log"));

    const auto day5 = readFile(folder_ / "app_2020-01-05.log");
    EXPECT_NE(day5.find("day 5"), std::string::npos);
    EXPECT_EQ(day5.find("day 6"), std::string::npos);
    // Line times are the virtual ones.
    EXPECT_NE(day5.find("2020-01-05 12:00:00"), std::string::npos) << day5;
}

TEST_F(LogTest, SameDayAppendsAndDefaultSinksReachEveryLogger) {
    platform::dispatch::ScopedVirtualClock clock(localNoon());
    auto shared = std::make_shared<RollingFileSink>(folder_, "all");
    setDefaultSinks({shared});
    logger("first-test")->info("one");
    // Moves from 12:00 to 13:00 on the same date, so both lines belong in one file.
    clock->advance(1h);
    logger("second-test")->info("two");
    logger("first-test")->flush();
    logger("second-test")->flush();

    ASSERT_EQ(shared->logFiles().size(), 1u);
    const auto text = readFile(shared->logFiles().front());
    EXPECT_NE(text.find("[first-test] [info] one"), std::string::npos) << text;
    EXPECT_NE(text.find("[second-test] [info] two"), std::string::npos) << text;
    EXPECT_EQ(logger("first-test"), logger("first-test"));
}

TEST_F(LogTest, LinesTheFileCannotTakeGoToStandardError) {
    platform::dispatch::ScopedVirtualClock clock(localNoon());
    // A full disk: the day's file is the device that is always full.
    fs::create_directories(folder_);
    // Named for the virtual clock's date, so the sink opens the link as its file for the day.
    // Opening /dev/full succeeds and writing fails, which the sink notices because it flushes
    // after every line.
    fs::create_symlink("/dev/full", folder_ / "full_2020-01-01.log");
    auto full = logger("full-disk-test");
    addRollingFileSink(full, folder_, "full");
    // A folder that cannot be made: a file stands where it would go.
    std::ofstream(home_.path() / "blocked") << "x";
    auto blocked = logger("no-folder-test");
    // Opening fails already in the constructor, which swallows the error; the logged line then
    // tries again and fails too.
    addRollingFileSink(blocked, home_.path() / "blocked" / "AppLog", "app");

    // SetUp removed the console from the default sinks, so the captured lines can only come from
    // the file sinks' own fall-back.
    testing::internal::CaptureStderr();
    full->info("kept despite the full disk");
    blocked->info("kept without a folder");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[full-disk-test] [info] kept despite the full disk"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[no-folder-test] [info] kept without a folder"), std::string::npos) << err;
}

}  // namespace
}  // namespace platform::foundation

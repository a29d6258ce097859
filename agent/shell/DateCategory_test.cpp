/*
 * Checks the date texts against literal strings under a fixed time zone and a virtual clock. The
 * fixture sets the zone and saves the locale before each test and puts both back afterwards, since
 * they are process-wide and would leak into other tests. The cases build their dates with the
 * fixture's local-time helper, fix "now" for as long as the expectation needs it, and then compare
 * the text.
 */
#include "agent/shell/DateCategory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/dispatch/Clock.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::system_clock;
using Secs = std::chrono::seconds;

// Local times in a fixed zone (UTC+8, no daylight saving) at a fixed now.
class DateTextsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string at once, because the pointer from getenv may stop being valid when
        // setenv changes the variable.
        if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
        setenv("TZ", "Asia/Shanghai", 1);
        // Makes the C library reread TZ; without it the local-time conversions could go on using
        // the earlier zone.
        tzset();
        savedLocale_ = tl_dateLocale();
    }
    void TearDown() override {
        if (savedTz_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", savedTz_.c_str(), 1);
        }
        tzset();
        tl_setDateLocale(savedLocale_);
    }
    // Takes ordinary numbers, with months from 1, and shifts them to what tm expects: years since
    // 1900 and months from 0. The -1 leaves the daylight saving decision to mktime, which reads
    // the current zone, so this gives the intended instant only after SetUp has run.
    static AgentDate local(int y, int mo, int d, int h, int mi, int s = 0) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return system_clock::from_time_t(std::mktime(&tm));
    }
    static void use12HourClock(bool on) {
        // Starts from the current locale so that only the clock flag changes and its other
        // settings stay.
        auto l = tl_dateLocale();
        l.uses12HourClock = on;
        tl_setDateLocale(l);
    }

    std::string savedTz_;
    TLDateLocale savedLocale_;
};

TEST_F(DateTextsTest, TimestampsAboveTheLimitAreMilliseconds) {
    const auto expected = system_clock::time_point(Secs(1400000000));
    EXPECT_EQ(DateCategory::dateWithTimeIntervalInMilliSecondSince1970(1400000000000.0), expected);
    EXPECT_EQ(DateCategory::dateWithTimeIntervalInMilliSecondSince1970(1400000000.0), expected);
    // Just above the limit is milliseconds.
    auto justAbove = DateCategory::dateWithTimeIntervalInMilliSecondSince1970(140000000001.0);
    // The fraction .001 of a second has no exact binary form, so this compares within a
    // microsecond instead of for equality.
    EXPECT_LT(std::chrono::abs(justAbove - system_clock::time_point(milliseconds(140000000001))),
              std::chrono::microseconds(1));
}

// The cases sit on the edges of each choice: the hours where the leading word changes, both clock
// settings, midnight, the turn of the year and a date in the future.
TEST_F(DateTextsTest, ChatTimeTexts) {
    struct Case {
        AgentDate now;
        AgentDate date;
        bool twelveHour;
        const char* text;
    } cases[] = {
        {local(2015, 6, 4, 16, 0), local(2015, 6, 4, 15, 5), true, "下午03:05"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 4, 6, 30), true, "凌晨06:30"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 4, 0, 30), true, "凌晨12:30"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 4, 7, 0), true, "上午07:00"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 4, 12, 10), true, "下午12:10"},
        {local(2015, 6, 4, 23, 50), local(2015, 6, 4, 18, 0), true, "晚上06:00"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 3, 21, 10), true, "昨天21:10"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 1, 9, 0), true, "2015-06-01"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 4, 9, 5), false, "09:05"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 4, 21, 5), false, "21:05"},
        {local(2015, 6, 4, 16, 0), local(2015, 6, 3, 9, 5), false, "昨天09:05"},
        // A message at 23:40 yesterday, seen just after midnight, belongs to yesterday.
        {local(2015, 6, 4, 0, 5), local(2015, 6, 3, 23, 40), true, "昨天23:40"},
        // Two days back at 23:30 is not "yesterday" even within 25 hours of midnight.
        {local(2015, 6, 4, 0, 5), local(2015, 6, 2, 23, 30), true, "2015-06-02"},
        // New year: today's message keeps its time, yesterday's reads as yesterday.
        {local(2016, 1, 1, 10, 0), local(2016, 1, 1, 8, 15), true, "上午08:15"},
        {local(2016, 1, 1, 10, 0), local(2015, 12, 31, 22, 0), true, "昨天22:00"},
        {local(2015, 12, 31, 10, 0), local(2015, 12, 31, 9, 0), false, "09:00"},
        // Tomorrow shows its date.
        {local(2015, 6, 4, 16, 0), local(2015, 6, 5, 0, 30), true, "2015-06-05"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case has its own "now", released before the next
        // one starts.
        platform::dispatch::ScopedVirtualClock clock(c.now);
        use12HourClock(c.twelveHour);
        EXPECT_EQ(DateCategory::formattedTime(c.date), c.text) << c.text;
        // These instants are about 1.4e12 in milliseconds, well above the limit, so both entry
        // points must give the same text.
        auto ms = duration_cast<milliseconds>(c.date.time_since_epoch()).count();
        EXPECT_EQ(DateCategory::formattedTimeFromTimeInterval(ms), c.text) << c.text;
    }
}

TEST_F(DateTextsTest, NumberedFormats) {
    // Single-digit month, day, minute and second show the zero padding, and hour 14 separates "hh"
    // (02) from "HH" (14). Types 0 and 20 lie just outside the range.
    const auto date = local(2015, 6, 1, 14, 7, 9);
    struct Case {
        int type;
        const char* text;
    } cases[] = {
        {1, "2015"},
        {2, "2015年06月"},
        {3, "2015-06-01"},
        {4, "02"},
        {5, "07"},
        {6, "09"},
        {8, "06"},
        {9, "01"},
        {10, "2015-06-01 14:07"},
        {11, "2015-06-01 14:07:09"},
        {12, "14:07"},
        {13, "201506011407"},
        {14, "06-01"},
        {15, "2015年06月01日 14:07"},
        {16, "20150601"},
        {17, "20150601140709"},
        {18, "06-01 14:07"},
        {19, "2015-06-01 14"},
        {0, ""},
        {20, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PTimeConverter::timeDateFormatter(date, c.type), c.text) << c.type;
    }
}

TEST_F(DateTextsTest, RelativeDescriptions) {
    const auto now = local(2015, 6, 4, 16, 0);
    // Must outlive all the expectations below, as each description reads "now" again.
    platform::dispatch::ScopedVirtualClock clock(now);
    EXPECT_EQ(DateCategory::timeIntervalDescription(now - Secs(90)), "2分钟前");  // 1.5 rounds
    EXPECT_EQ(DateCategory::timeIntervalDescription(now + Secs(600)), "1分钟内");
    EXPECT_EQ(DateCategory::timeIntervalDescription(now - hours(5)), "5小时前");
    EXPECT_EQ(DateCategory::timeIntervalDescription(now - hours(24 * 3)), "3天前");
    // About 146 days back, between the 30-day and 365-day limits, hence a date and not a count.
    EXPECT_EQ(DateCategory::timeIntervalDescription(local(2015, 1, 9, 8, 0)), "1月9日");
    EXPECT_EQ(DateCategory::timeIntervalDescription(now - hours(24 * 800)), "2年前");
    // Whole hours toward zero.
    EXPECT_EQ(DateCategory::hoursAfterDate(now - minutes(90), now), -1);
}

}  // namespace

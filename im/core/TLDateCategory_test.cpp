/*
 * Checks the date helpers against a clock held at one instant, with the zone set to UTC, so that
 * each expected text and number is fixed. Most tests run a table of cases through one or two
 * functions and attach the failing input to the message. The fixture sets the zone before each
 * test and puts the default locale back afterwards, since both are process-wide.
 */
#include "im/core/TLDateCategory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace dispatch = platform::dispatch;

// 2020-01-15 12:00:00 UTC, a Wednesday.
const TLDate kNow{std::chrono::seconds(1579089600)};

class TLDateCategoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected values are UTC clock times. tzset() makes the C library take up the new
        // zone, as localtime_r need not reread TZ itself.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // One test switches to the 24-hour clock; without this reset the switch would leak into later
    // tests.
    void TearDown() override { tl_setDateLocale(TLDateLocale{}); }
    static TLDate ago(std::chrono::seconds s) { return kNow - s; }

    // As a member it is in place before SetUp and outlasts TearDown.
    dispatch::ScopedVirtualClock clock{kNow};
};

TEST_F(TLDateCategoryTest, TimeBaseFollowsTheProcessClock) {
    // A second clock takes over from the fixture's within this test, starting 1500 ms after the
    // epoch.
    dispatch::ScopedVirtualClock early(TLDate(1500ms));
    EXPECT_DOUBLE_EQ(tl_timeIntervalSince1970InMilliSecond(), 1500.0);
    early->advance(250ms);
    EXPECT_DOUBLE_EQ(tl_timeIntervalSince1970InMilliSecond(), 1750.0);
}

TEST_F(TLDateCategoryTest, MillisecondsOrSeconds) {
    EXPECT_EQ(tl_dateWithTimeIntervalInMilliSecondSince1970(1400000000000.0),
              tl_dateWithTimeIntervalInMilliSecondSince1970(1400000000.0));
    EXPECT_EQ(tl_dateWithTimeIntervalInMilliSecondSince1970(1400000000.0),
              TLDate(std::chrono::seconds(1400000000)));
    // Times past what a date holds (a peer's or a server's absurd stamp) stop at its ends.
    struct Case {
        // Positive cases exceed the threshold and are divided by 1000 first, so 9.2e12 stands for
        // 9.2e9 seconds; the negative ones are taken as seconds.
        double value;
        TLDate date;
    } cases[] = {
        {9.3e18, TLDate::max()},
        {1e300, TLDate::max()},
        {std::numeric_limits<double>::infinity(), TLDate::max()},
        {-9.3e18, TLDate::min()},
        {-1e300, TLDate::min()},
        {std::numeric_limits<double>::quiet_NaN(), TLDate{}},
        {9.2e12, TLDate(std::chrono::seconds(9'200'000'000))},  // still inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(tl_dateWithTimeIntervalInMilliSecondSince1970(c.value), c.date) << c.value;
}

TEST_F(TLDateCategoryTest, RelativeDescriptions) {
    struct Case {
        // Counted back from kNow, so the negative entry is a future date. 960h is 40 days, past
        // the 30-day limit, hence month and day; 17520h is 730 days, two years of 365.
        std::chrono::seconds ago;
        const char* interval;   // tl_timeIntervalDescription
        const char* formatted;  // tl_formattedDateDescription
    } cases[] = {
        {-100s, "1分钟内", "1分钟内"},         {30s, "1分钟内", "1分钟内"},
        {90s, "2分钟前", "1分钟前"},  // rounded vs integer division
        {7199s, "2小时前", "1小时前"},         {7h, "7小时前", "今天 05:00"},
        {20h, "20小时前", "昨天 16:00"},       {72h, "3天前", "2020-01-12 12:00"},
        {960h, "12月6日", "2019-12-06 12:00"}, {17520h, "2年前", "2018-01-15 12:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tl_timeIntervalDescription(ago(c.ago)), c.interval) << c.ago.count();
        EXPECT_EQ(tl_formattedDateDescription(ago(c.ago)), c.formatted) << c.ago.count();
    }
}

TEST_F(TLDateCategoryTest, MinuteDescriptionAndFormattedTime) {
    EXPECT_EQ(tl_minuteDescription(ago(1h)), "上午11:00");
    EXPECT_EQ(tl_minuteDescription(ago(20h)), "昨天 下午4:00");
    // Three days before Wednesday is Sunday. Noon takes the afternoon symbol because hour 12 is
    // not below 12.
    EXPECT_EQ(tl_minuteDescription(ago(72h)), "星期日 下午12:00");
    EXPECT_EQ(tl_minuteDescription(ago(240h)), "2020-01-05 下午12:00");

    struct Case {
        // The table runs twice, once for each clock setting; only rows within today differ between
        // the two columns.
        std::chrono::seconds offset;  // from today's midnight
        const char* text12;
        const char* text24;
    } cases[] = {
        {3h, "凌晨03:00", "03:00"},      {8h + 30min, "上午08:30", "08:30"},
        {13h, "下午01:00", "13:00"},     {20h, "晚上08:00", "20:00"},
        {-2h, "昨天22:00", "昨天22:00"}, {-72h, "2020-01-12", "2020-01-12"},
    };
    auto midnight = tl_dateAtStartOfDay(kNow);
    for (const auto& c : cases) {
        EXPECT_EQ(tl_formattedTime(midnight + c.offset), c.text12) << c.offset.count();
    }
    TLDateLocale h24;
    h24.uses12HourClock = false;
    tl_setDateLocale(h24);
    for (const auto& c : cases) {
        EXPECT_EQ(tl_formattedTime(midnight + c.offset), c.text24) << c.offset.count();
    }
}

TEST_F(TLDateCategoryTest, CalendarQueries) {
    EXPECT_EQ(tl_dateAtStartOfDay(kNow), kNow - 12h);
    EXPECT_EQ(weekday(kNow), 4);
    EXPECT_EQ(nthWeekday(kNow), 3);
    EXPECT_EQ(year(kNow), 2020);
    EXPECT_EQ(month(kNow), 1);
    EXPECT_EQ(day(kNow), 15);
    // Noon plus the half hour is 12:30, still hour 12.
    EXPECT_EQ(nearestHour(), 12);
    EXPECT_TRUE(tl_isTypicallyWeekend(ago(72h)));
    // Seen from noon, 11 hours back is 01:00 today, 13 hours back is 23:00 yesterday, and 12 hours
    // on is exactly tomorrow's midnight, which already counts as tomorrow.
    EXPECT_TRUE(tl_isToday(ago(11h)));
    EXPECT_TRUE(tl_isYesterday(ago(13h)));
    EXPECT_TRUE(tl_isTomorrow(kNow + 12h));
    EXPECT_TRUE(tl_isThisWeek(ago(72h)));   // Sunday starts the week
    EXPECT_FALSE(tl_isThisWeek(ago(96h)));  // the Saturday before
    EXPECT_TRUE(tl_isLastYear(ago(960h)));
    // Partial units are dropped: 90 minutes make 1 hour, and 47 hours make 1 day.
    EXPECT_EQ(tl_hoursAfterDate(kNow, ago(90min)), 1);
    EXPECT_EQ(tl_daysBeforeDate(kNow, kNow + 47h), 1);
    EXPECT_EQ(TLDateFormatter::tl_defaultDateFormatter().stringFromDate(kNow),
              "2020-01-15 12:00:00");
    // Covers both kinds of text: the quoted h stays a letter while the bare H becomes the hour.
    EXPECT_EQ(TLDateFormatter("'at' H'h' yy").stringFromDate(kNow), "at 12h 20");
}

TEST_F(TLDateCategoryTest, ComponentsFromOneDateToAnother) {
    using C = TLDateComponents;
    const TLDate jan31 = kNow + 16 * 24h;  // 2020-01-31 12:00:00
    struct Case {
        const char* name;
        TLDate from, to;
        C expected;
    };
    // 2020 is a leap year, so 367 days from 15 January make a year and one day, and 31 January
    // plus 29 days is 29 February.
    const std::vector<Case> cases = {
        {"same instant", kNow, kNow, C{}},
        {"hours minutes seconds", kNow, kNow + 5h + 4min + 3s, C{0, 0, 0, 5, 4, 3}},
        {"across a month end", kNow, kNow + 20 * 24h + 1h, C{0, 0, 20, 1, 0, 0}},
        {"one calendar month, leap February", kNow, kNow + 31 * 24h, C{0, 1, 0, 0, 0, 0}},
        // 31 January plus a month is the last day of February.
        {"month end", jan31, jan31 + 29 * 24h, C{0, 1, 0, 0, 0, 0}},
        {"just short of a month", jan31, jan31 + 29 * 24h - 1s, C{0, 0, 28, 23, 59, 59}},
        {"a year and a day", kNow, kNow + 367 * 24h, C{1, 0, 1, 0, 0, 0}},
        {"backwards", kNow + 26h, kNow, C{0, 0, -1, -2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The later date goes first; the span runs from the second argument to the first.
        EXPECT_EQ(tl_componentsWithOffsetFromDate(c.to, c.from), c.expected);
    }
}

}  // namespace

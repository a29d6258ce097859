/*
 * Turns a point in time into the texts the application shows, and forwards date arithmetic,
 * comparisons and calendar fields to the messaging client's tl_ helpers. What is decided here is
 * the choice of wording: formattedTime picks a pattern by calendar day and hour,
 * timeIntervalDescription picks a unit by elapsed seconds, and timeDateFormatter picks a pattern
 * by number. Apart from the counted texts such as minutes ago, each chosen pattern goes through
 * one local function that runs the shared formatter. Nothing is stored between calls, but results
 * that depend on "now", the time zone or the locale can change from one call to the next.
 */
#include "agent/shell/DateCategory.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

using Secs = std::chrono::duration<double>;

// The Chinese words in these patterns are copied through as they stand; only the letters are
// replaced. With hh the hour runs from 12 to 11, so half past midnight reads "凌晨12:30" and ten
// past noon "下午12:10"; the leading word is what tells the two apart.
constexpr const char* kEarlyMorning = "凌晨hh:mm";
constexpr const char* kMorning = "上午hh:mm";
constexpr const char* kAfternoon = "下午hh:mm";
constexpr const char* kEvening = "晚上hh:mm";
constexpr const char* kTwentyFourHour = "HH:mm";
constexpr const char* kYesterday = "昨天HH:mm";
constexpr const char* kOtherDay = "yyyy-MM-dd";
constexpr const char* kMonthDay = "M月d日";
// Lengths in seconds, used both as limits and as divisors. The month and year are flat spans of 30
// and 365 days, so they don't follow the calendar.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr int64_t kMonth30 = 2592000;
constexpr int64_t kYear365 = 31536000;

// The position in this list is the public number less one, so inserting, removing or reordering an
// entry changes what callers get for the numbers after it. New formats belong at the end, with the
// size raised to match: a list shorter than the declared size still compiles and leaves null
// pointers in the last places.
constexpr std::array<const char*, 19> kNumberedFormats{"yyyy",
                                                       "yyyy年MM月",
                                                       "yyyy-MM-dd",
                                                       "hh",
                                                       "mm",
                                                       "ss",
                                                       "a",
                                                       "MM",
                                                       "dd",
                                                       "yyyy-MM-dd HH:mm",
                                                       "yyyy-MM-dd HH:mm:ss",
                                                       "HH:mm",
                                                       "yyyyMMddHHmm",
                                                       "MM-dd",
                                                       "yyyy年MM月dd日 HH:mm",
                                                       "yyyyMMdd",
                                                       "yyyyMMddHHmmss",
                                                       "MM-dd HH:mm",
                                                       "yyyy-MM-dd HH"};

// The format must hold exactly one conversion for a double. "%.f" prints no decimals and rounds to
// the nearest whole number, so 1.5 becomes 2; text beyond 63 bytes would be cut by snprintf.
std::string rounded(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// Builds a formatter for each call, so no pattern carries over from one text to the next.
std::string format(AgentDate date, const std::string& pattern) {
    return TLDateFormatter(pattern).stringFromDate(date);
}

}  // namespace

AgentDate DateCategory::dateWithTimeIntervalInMilliSecondSince1970(double value) {
    return tl_dateWithTimeIntervalInMilliSecondSince1970(value);
}

std::string DateCategory::formattedTimeFromTimeInterval(int64_t timestamp) {
    // A double holds whole numbers exactly up to 2^53, so present-day millisecond timestamps of 13
    // digits lose nothing in the cast. The value still goes through the seconds-or-milliseconds
    // test, so a timestamp in seconds is accepted here too.
    return formattedTime(
        dateWithTimeIntervalInMilliSecondSince1970(static_cast<double>(timestamp)));
}

std::string DateCategory::formattedTime(AgentDate date) {
    // Calendar days, not 24-hour spans from midnight: a time late yesterday is yesterday's.
    AgentDate now = tl_now();
    // The fallback for whatever is neither today nor yesterday, which includes tomorrow and later
    // dates.
    const char* pattern = kOtherDay;
    // Only the calendar day is compared, so a time later today also gets a clock text: 21:05 seen
    // at 16:00 on a 24-hour locale is "21:05".
    if (tl_isEqualToDateIgnoringTime(date, now)) {
        if (!tl_dateLocale().uses12HourClock) {
            pattern = kTwentyFourHour;
        } else {
            int h = ::hour(date);
            // The limits are whole hours and include their last minute: 06:30 has hour 6 and is
            // still 凌晨, 07:00 starts 上午, 12:10 is 下午 and 18:00 starts 晚上.
            pattern = h <= 6 ? kEarlyMorning : h <= 11 ? kMorning : h <= 17 ? kAfternoon : kEvening;
        }
    } else if (tl_isEqualToDateIgnoringTime(date,
                                            tl_dateAtStartOfDay(now) - std::chrono::hours(12))) {
        // Yesterday keeps the 24-hour form whatever the locale's clock setting, as in "昨天21:10".
        // The day tested against is found by stepping back 12 hours from today's midnight, which
        // lands around noon yesterday: at 00:05 on 4 June that is 12:00 on 3 June. Noon leaves
        // room on both sides, so a day lengthened or shortened by a clock change still gives the
        // right date.
        pattern = kYesterday;
    }
    return format(date, pattern);
}

std::string DateCategory::timeIntervalDescription(AgentDate date) {
    // Kept as a fraction of seconds so that the divisions below can round. A future date makes
    // this negative and so falls into the first branch.
    double s = Secs(tl_now() - date).count();
    // The limits are checked from small to large and each excludes its own value: exactly 60
    // seconds is already "1分钟前". For example, 90 seconds is 1.5 minutes and gives "2分钟前", 5 hours
    // gives "5小时前", and 800 days is about 2.19 years and gives "2年前".
    if (s < kMinute) return "1分钟内";
    if (s < kHour) return rounded("%.f分钟前", s / kMinute);
    if (s < kDay) return rounded("%.f小时前", s / kHour);
    if (s < kMonth30) return rounded("%.f天前", s / kDay);
    // From 30 days up to a year the text switches from a count to the date itself, without the
    // year: 9 January seen in June is "1月9日".
    if (s < kYear365) return format(date, kMonthDay);
    return rounded("%.f年前", s / kYear365);
}

std::string DateCategory::minuteDescription(AgentDate date) {
    return tl_minuteDescription(date);
}

std::string DateCategory::formattedDateDescription(AgentDate date) {
    return tl_formattedDateDescription(date);
}

double DateCategory::timeIntervalSince1970InMilliSecond(AgentDate date) {
    return tl_timeIntervalSince1970InMilliSecond(date);
}

AgentDate DateCategory::dateWithDaysFromNow(int64_t n) {
    return tl_dateWithDaysFromNow(n);
}
AgentDate DateCategory::dateWithDaysBeforeNow(int64_t n) {
    return tl_dateWithDaysBeforeNow(n);
}
AgentDate DateCategory::dateTomorrow() {
    return tl_dateTomorrow();
}
AgentDate DateCategory::dateYesterday() {
    return tl_dateYesterday();
}
AgentDate DateCategory::dateWithHoursFromNow(int64_t n) {
    return tl_dateWithHoursFromNow(n);
}
AgentDate DateCategory::dateWithHoursBeforeNow(int64_t n) {
    return tl_dateWithHoursBeforeNow(n);
}
AgentDate DateCategory::dateWithMinutesFromNow(int64_t n) {
    return tl_dateWithMinutesFromNow(n);
}
AgentDate DateCategory::dateWithMinutesBeforeNow(int64_t n) {
    return tl_dateWithMinutesBeforeNow(n);
}
AgentDate DateCategory::dateByAddingDays(AgentDate d, int64_t n) {
    return tl_dateByAddingDays(d, n);
}
AgentDate DateCategory::dateBySubtractingDays(AgentDate d, int64_t n) {
    return tl_dateBySubtractingDays(d, n);
}
AgentDate DateCategory::dateByAddingHours(AgentDate d, int64_t n) {
    return tl_dateByAddingHours(d, n);
}
AgentDate DateCategory::dateBySubtractingHours(AgentDate d, int64_t n) {
    return tl_dateBySubtractingHours(d, n);
}
AgentDate DateCategory::dateByAddingMinutes(AgentDate d, int64_t n) {
    return tl_dateByAddingMinutes(d, n);
}
AgentDate DateCategory::dateBySubtractingMinutes(AgentDate d, int64_t n) {
    return tl_dateBySubtractingMinutes(d, n);
}
AgentDate DateCategory::dateAtStartOfDay(AgentDate d) {
    return tl_dateAtStartOfDay(d);
}

bool DateCategory::isEqualToDateIgnoringTime(AgentDate d, AgentDate o) {
    return tl_isEqualToDateIgnoringTime(d, o);
}
bool DateCategory::isToday(AgentDate d) {
    return tl_isToday(d);
}
bool DateCategory::isTomorrow(AgentDate d) {
    return tl_isTomorrow(d);
}
bool DateCategory::isYesterday(AgentDate d) {
    return tl_isYesterday(d);
}
bool DateCategory::isSameWeekAsDate(AgentDate d, AgentDate o) {
    return tl_isSameWeekAsDate(d, o);
}
bool DateCategory::isThisWeek(AgentDate d) {
    return tl_isThisWeek(d);
}
bool DateCategory::isNextWeek(AgentDate d) {
    return tl_isNextWeek(d);
}
bool DateCategory::isLastWeek(AgentDate d) {
    return tl_isLastWeek(d);
}
bool DateCategory::isSameMonthAsDate(AgentDate d, AgentDate o) {
    return tl_isSameMonthAsDate(d, o);
}
bool DateCategory::isThisMonth(AgentDate d) {
    return tl_isThisMonth(d);
}
bool DateCategory::isSameYearAsDate(AgentDate d, AgentDate o) {
    return tl_isSameYearAsDate(d, o);
}
bool DateCategory::isThisYear(AgentDate d) {
    return tl_isThisYear(d);
}
bool DateCategory::isNextYear(AgentDate d) {
    return tl_isNextYear(d);
}
bool DateCategory::isLastYear(AgentDate d) {
    return tl_isLastYear(d);
}
bool DateCategory::isEarlierThanDate(AgentDate d, AgentDate o) {
    return tl_isEarlierThanDate(d, o);
}
bool DateCategory::isLaterThanDate(AgentDate d, AgentDate o) {
    return tl_isLaterThanDate(d, o);
}
bool DateCategory::isInFuture(AgentDate d) {
    return tl_isInFuture(d);
}
bool DateCategory::isInPast(AgentDate d) {
    return tl_isInPast(d);
}
bool DateCategory::isTypicallyWeekend(AgentDate d) {
    return tl_isTypicallyWeekend(d);
}
bool DateCategory::isTypicallyWorkday(AgentDate d) {
    return tl_isTypicallyWorkday(d);
}

int64_t DateCategory::minutesAfterDate(AgentDate d, AgentDate o) {
    return tl_minutesAfterDate(d, o);
}
int64_t DateCategory::minutesBeforeDate(AgentDate d, AgentDate o) {
    return tl_minutesBeforeDate(d, o);
}
// Dropping the fraction moves negative results up: a date 90 minutes before the other gives -1,
// not -2.
int64_t DateCategory::hoursAfterDate(AgentDate d, AgentDate o) {
    return tl_hoursAfterDate(d, o);
}
int64_t DateCategory::hoursBeforeDate(AgentDate d, AgentDate o) {
    return tl_hoursBeforeDate(d, o);
}
int64_t DateCategory::daysAfterDate(AgentDate d, AgentDate o) {
    return tl_daysAfterDate(d, o);
}
int64_t DateCategory::daysBeforeDate(AgentDate d, AgentDate o) {
    return tl_daysBeforeDate(d, o);
}
int64_t DateCategory::distanceInDaysToDate(AgentDate d, AgentDate o) {
    return tl_distanceInDaysToDate(d, o);
}

int DateCategory::nearestHour() {
    // The leading :: is required here and in the field accessors below. Without it the name would
    // resolve to this member and the call would recurse without end.
    return ::nearestHour();
}
TLDateComponents DateCategory::componentsWithOffsetFromDate(AgentDate d, AgentDate other) {
    return tl_componentsWithOffsetFromDate(d, other);
}

int DateCategory::hour(AgentDate d) {
    return ::hour(d);
}
int DateCategory::minute(AgentDate d) {
    return ::minute(d);
}
int DateCategory::seconds(AgentDate d) {
    return ::seconds(d);
}
int DateCategory::day(AgentDate d) {
    return ::day(d);
}
int DateCategory::month(AgentDate d) {
    return ::month(d);
}
int DateCategory::week(AgentDate d) {
    return ::week(d);
}
int DateCategory::weekday(AgentDate d) {
    return ::weekday(d);
}
int DateCategory::nthWeekday(AgentDate d) {
    return ::nthWeekday(d);
}
int DateCategory::year(AgentDate d) {
    return ::year(d);
}

TLDateFormatter DateFormatterCategory::dateFormatter() {
    // Each call hands out a new formatter by value, so a caller that changes its own leaves the
    // others as they were.
    return TLDateFormatter();
}
TLDateFormatter DateFormatterCategory::dateFormatterWithFormat(const std::string& f) {
    return TLDateFormatter(f);
}
TLDateFormatter DateFormatterCategory::defaultDateFormatter() {
    return TLDateFormatter("yyyy-MM-dd HH:mm:ss");
}

std::string PTimeConverter::timeDateFormatter(AgentDate date, int type) {
    // The range is checked before the subtraction and cast, because type 0 would otherwise turn
    // into a huge index. Type 3 reads entry 2, "yyyy-MM-dd".
    if (type < 1 || type > static_cast<int>(kNumberedFormats.size())) return {};
    return format(date, kNumberedFormats[static_cast<size_t>(type - 1)]);
}

/*
 * Converts instants to local calendar fields and back, moves and compares dates, and writes them
 * as text. Calendar work goes through local(), and through fromLocal() where a date must be
 * rebuilt from its fields; plain offsets go through plusSeconds() with fixed lengths. Whatever
 * depends on the present reads it through tl_now(). The text functions choose a pattern by the age
 * of the date and pass it to format(), which ends in TLDateFormatter::stringFromDate. The locale
 * is the one piece of state that changes between calls; it is copied in and out under a mutex.
 */
#include "im/core/TLDateCategory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
using Secs = std::chrono::duration<double>;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
// A fixed length, so adding kDay keeps the local clock time only where no clock change lies
// between; code that needs calendar days steps tm_mday instead.
constexpr int64_t kDay = 86400;
constexpr int64_t kWeek = 604800;

TLDate plusSeconds(TLDate d, int64_t s) {
    return d + std::chrono::seconds(s);
}
double secondsSince1970(TLDate d) {
    return Secs(d.time_since_epoch()).count();
}
double secondsBetween(TLDate later, TLDate earlier) {
    return Secs(later - earlier).count();
}

// The floor puts a fractional time before 1970 in the second that contains it: -0.5 becomes -1,
// where a plain cast would give 0. The fraction is lost here, so a date rebuilt from these fields
// is on a whole second.
std::tm local(TLDate d) {
    auto t = static_cast<std::time_t>(std::floor(secondsSince1970(d)));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// With tm_isdst at -1, mktime works out daylight saving for the new date; the flag copied from the
// source date could shift the result by an hour. Fields out of range carry over, so 32 January
// becomes 1 February, which the day search in tl_componentsWithOffsetFromDate relies on.
TLDate fromLocal(std::tm tm) {
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The format must take exactly one double. With "%.f" the value is rounded, not cut: 1.75 prints
// as 2.
std::string printf1(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
std::string printfInt(const char* fmt, long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
// Replaces the first placeholder only; a format without one comes back unchanged.
std::string fill(const std::string& fmt, const std::string& value) {
    std::string out = fmt;
    if (auto at = out.find("%@"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}
std::string format(TLDate date, const std::string& pattern) {
    return TLDateFormatter::tl_dateFormatterWithFormat(pattern).stringFromDate(date);
}

// The mutex and the locale are function-local statics, built on first use, so they also work when
// called while other globals are being initialised.
std::mutex& localeMutex() {
    static std::mutex m;
    return m;
}
TLDateLocale& localeStorage() {
    static TLDateLocale l;
    return l;
}

// Week of the year with weeks starting on Sunday and the week holding 1 January as week 1.
int weekOfYear(const std::tm& tm) {
    // Counts back from the date's weekday to that of 1 January; adding 7 is needed because % keeps
    // the sign. For 15 January 2020 (tm_wday 3, tm_yday 14), -11 % 7 is -4, which becomes 3, a
    // Wednesday; the week is then (14 + 3) / 7 + 1 = 3.
    int jan1Weekday = ((tm.tm_wday - tm.tm_yday) % 7 + 7) % 7;
    return (tm.tm_yday + jan1Weekday) / 7 + 1;
}
}  // namespace

double tl_timeIntervalSince1970InMilliSecond(TLDate date) {
    return secondsSince1970(date) * 1000.0;
}
double tl_timeIntervalSince1970InMilliSecond() {
    return tl_timeIntervalSince1970InMilliSecond(tl_now());
}

TLDate tl_now() {
    return platform::dispatch::clock().wallNow();
}

TLDate tl_dateWithTimeIntervalInMilliSecondSince1970(double value) {
    // The comparison is strict, so 140000000000 itself counts as seconds, while 1400000000000 is
    // divided down to 1400000000. Negative values and NaN fail the comparison and go on undivided.
    double secs = value > 140000000000.0 ? value / 1000.0 : value;
    return platform::dispatch::wallTimeFromSeconds(secs);
}
TLDate tl_dateWithDaysFromNow(int64_t n) {
    return plusSeconds(tl_now(), n * kDay);
}
TLDate tl_dateWithDaysBeforeNow(int64_t n) {
    return plusSeconds(tl_now(), -n * kDay);
}
// The same clock time 24 hours on, not the midnight that begins tomorrow.
TLDate tl_dateTomorrow() {
    return tl_dateWithDaysFromNow(1);
}
TLDate tl_dateYesterday() {
    return tl_dateWithDaysBeforeNow(1);
}
TLDate tl_dateWithHoursFromNow(int64_t n) {
    return plusSeconds(tl_now(), n * kHour);
}
TLDate tl_dateWithHoursBeforeNow(int64_t n) {
    return plusSeconds(tl_now(), -n * kHour);
}
TLDate tl_dateWithMinutesFromNow(int64_t n) {
    return plusSeconds(tl_now(), n * kMinute);
}
TLDate tl_dateWithMinutesBeforeNow(int64_t n) {
    return plusSeconds(tl_now(), -n * kMinute);
}

TLDate tl_dateByAddingDays(TLDate d, int64_t n) {
    return plusSeconds(d, n * kDay);
}
TLDate tl_dateBySubtractingDays(TLDate d, int64_t n) {
    return plusSeconds(d, -n * kDay);
}
TLDate tl_dateByAddingHours(TLDate d, int64_t n) {
    return plusSeconds(d, n * kHour);
}
TLDate tl_dateBySubtractingHours(TLDate d, int64_t n) {
    return plusSeconds(d, -n * kHour);
}
TLDate tl_dateByAddingMinutes(TLDate d, int64_t n) {
    return plusSeconds(d, n * kMinute);
}
TLDate tl_dateBySubtractingMinutes(TLDate d, int64_t n) {
    return plusSeconds(d, -n * kMinute);
}

// Rebuilds midnight from the calendar fields rather than subtracting the hours elapsed, so it
// stays right on a day when the clocks change.
TLDate tl_dateAtStartOfDay(TLDate d) {
    auto tm = local(d);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return fromLocal(tm);
}

// The cast cuts toward zero in this whole group: 90 minutes is 1 hour, -90 minutes is -1, and a
// gap shorter than one unit is 0 in either direction.
int64_t tl_minutesAfterDate(TLDate d, TLDate o) {
    return int64_t(secondsBetween(d, o) / kMinute);
}
int64_t tl_minutesBeforeDate(TLDate d, TLDate o) {
    return int64_t(secondsBetween(o, d) / kMinute);
}
int64_t tl_hoursAfterDate(TLDate d, TLDate o) {
    return int64_t(secondsBetween(d, o) / kHour);
}
int64_t tl_hoursBeforeDate(TLDate d, TLDate o) {
    return int64_t(secondsBetween(o, d) / kHour);
}
int64_t tl_daysAfterDate(TLDate d, TLDate o) {
    return int64_t(secondsBetween(d, o) / kDay);
}
int64_t tl_daysBeforeDate(TLDate d, TLDate o) {
    return int64_t(secondsBetween(o, d) / kDay);
}
int64_t tl_distanceInDaysToDate(TLDate d, TLDate o) {
    return tl_daysBeforeDate(d, o);
}

namespace {

// The month counts from 0 as in std::tm and must lie in 0 to 11, since it indexes the table
// directly. 2000 is a leap year, 1900 is not.
int daysInMonth(int yearSince1900, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int y = yearSince1900 + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return month == 1 && leap ? 29 : kDays[month];
}

// `start` moved on by whole calendar months, keeping its time of day; a day past the end of the
// month becomes its last day.
TLDate addMonths(const std::tm& start, int64_t months) {
    std::tm t = start;
    // Months counted from January of the start year. The division below rounds down, so a negative
    // total lands in an earlier year: January less one month gives -1, hence year -1 and month 11,
    // December.
    const int64_t total = int64_t{t.tm_mon} + months;
    t.tm_year += static_cast<int>(total >= 0 ? total / 12 : -((-total + 11) / 12));
    t.tm_mon = static_cast<int>(((total % 12) + 12) % 12);
    // Must follow the year and month updates, as the length depends on both. 31 January 2020 plus
    // one month becomes 29 February; unclamped, mktime would carry it to 2 March.
    t.tm_mday = std::min(t.tm_mday, daysInMonth(t.tm_year, t.tm_mon));
    return fromLocal(t);
}

}  // namespace

TLDateComponents tl_componentsWithOffsetFromDate(TLDate d, TLDate o) {
    // Swapping the dates lets the rest assume that d is not before o. The recursion goes one level
    // deep, because the swapped pair fails this test.
    if (d < o) {
        auto c = tl_componentsWithOffsetFromDate(o, d);
        return {-c.year, -c.month, -c.day, -c.hour, -c.minute, -c.second};
    }
    const std::tm from = local(o), to = local(d);
    // A first estimate from year and month numbers alone, which can be too high by one when the
    // day or time is not yet reached; the loop then takes it back. From 31 January 12:00 to 29
    // February 11:59:59 the estimate is 1, but one month on is 12:00, so it drops to 0.
    int64_t months = (int64_t{to.tm_year} - from.tm_year) * 12 + (to.tm_mon - from.tm_mon);
    while (months > 0 && addMonths(from, months) > d) --months;
    TLDate base = addMonths(from, months);
    // Whole days by the calendar (a day across a clock change is still one day).
    std::tm baseTm = local(base);
    int64_t days = 0;
    // Tries one more day until that would pass d. Each try starts again from baseTm, so neither
    // carried fields nor a clock change in one try affects the next.
    while (true) {
        std::tm next = baseTm;
        next.tm_mday += static_cast<int>(days + 1);
        if (fromLocal(next) > d) break;
        ++days;
    }
    std::tm dayTm = baseTm;
    dayTm.tm_mday += static_cast<int>(days);
    // What is left after the whole days is elapsed time, split below: 86399 seconds give 23 hours,
    // 59 minutes and 59 seconds.
    const auto rest = static_cast<int64_t>(std::floor(secondsBetween(d, fromLocal(dayTm))));
    TLDateComponents c;
    c.year = months / 12;
    c.month = months % 12;
    c.day = days;
    c.hour = rest / kHour;
    c.minute = rest % kHour / kMinute;
    c.second = rest % kMinute;
    return c;
}

// Compares local calendar days, so 23:59 and 00:01 differ although two minutes apart.
bool tl_isEqualToDateIgnoringTime(TLDate d, TLDate o) {
    auto a = local(d), b = local(o);
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}
bool tl_isToday(TLDate d) {
    return tl_isEqualToDateIgnoringTime(d, tl_now());
}
bool tl_isTomorrow(TLDate d) {
    return tl_isEqualToDateIgnoringTime(d, tl_dateTomorrow());
}
bool tl_isYesterday(TLDate d) {
    return tl_isEqualToDateIgnoringTime(d, tl_dateYesterday());
}

bool tl_isSameWeekAsDate(TLDate d, TLDate o) {
    if (weekOfYear(local(d)) != weekOfYear(local(o))) return false;
    // Equal week numbers also occur in other years; the distance rules those out, as week 3 of
    // 2019 and week 3 of 2020 lie far more than seven days apart.
    auto apart = std::llabs(static_cast<long long>(secondsBetween(d, o)));
    return apart < kWeek;
}
bool tl_isThisWeek(TLDate d) {
    return tl_isSameWeekAsDate(d, tl_now());
}
bool tl_isNextWeek(TLDate d) {
    return tl_isSameWeekAsDate(d, plusSeconds(tl_now(), kWeek));
}
bool tl_isLastWeek(TLDate d) {
    return tl_isSameWeekAsDate(d, plusSeconds(tl_now(), -kWeek));
}

bool tl_isSameMonthAsDate(TLDate d, TLDate o) {
    auto a = local(d), b = local(o);
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon;
}
bool tl_isThisMonth(TLDate d) {
    return tl_isSameMonthAsDate(d, tl_now());
}
bool tl_isSameYearAsDate(TLDate d, TLDate o) {
    return local(d).tm_year == local(o).tm_year;
}
bool tl_isThisYear(TLDate d) {
    return tl_isSameYearAsDate(d, tl_now());
}
bool tl_isNextYear(TLDate d) {
    return local(d).tm_year == local(tl_now()).tm_year + 1;
}
bool tl_isLastYear(TLDate d) {
    return local(d).tm_year == local(tl_now()).tm_year - 1;
}
bool tl_isEarlierThanDate(TLDate d, TLDate o) {
    return d < o;
}
bool tl_isLaterThanDate(TLDate d, TLDate o) {
    return d > o;
}
bool tl_isInPast(TLDate d) {
    return d < tl_now();
}
bool tl_isInFuture(TLDate d) {
    return d > tl_now();
}
bool tl_isTypicallyWeekend(TLDate d) {
    int w = weekday(d);
    return w == 1 || w == 7;
}
bool tl_isTypicallyWorkday(TLDate d) {
    return !tl_isTypicallyWeekend(d);
}

// Half an hour is added before the hour is read, so 12:29 gives 12, 12:30 gives 13 and 23:30 wraps
// to 0.
int nearestHour() {
    return hour(plusSeconds(tl_now(), 1800));
}
int hour(TLDate d) {
    return local(d).tm_hour;
}
int minute(TLDate d) {
    return local(d).tm_min;
}
int seconds(TLDate d) {
    return local(d).tm_sec;
}
int day(TLDate d) {
    return local(d).tm_mday;
}
int month(TLDate d) {
    return local(d).tm_mon + 1;
}
int week(TLDate d) {
    return weekOfYear(local(d));
}
int weekday(TLDate d) {
    return local(d).tm_wday + 1;
}
// Which occurrence of its weekday the date is within the month: days 1 to 7 give 1, the 15th gives
// 14 / 7 + 1 = 3, and the 29th onward gives 5.
int nthWeekday(TLDate d) {
    return (local(d).tm_mday - 1) / 7 + 1;
}
int year(TLDate d) {
    return local(d).tm_year + 1900;
}

std::string tl_timeIntervalDescription(TLDate date) {
    // Negative for the past, so the limits below run downward and a future date takes the first
    // text. The last two limits are 30 and 365 days. Counts are rounded: 5400 seconds ago reads as
    // 2 hours.
    double d = secondsBetween(date, tl_now());
    if (d > -60) return "1分钟内";
    if (d > -3600) return printf1("%.f分钟前", -d / 60);
    if (d > -86400) return printf1("%.f小时前", -d / 3600);
    if (d > -2592000) return printf1("%.f天前", -d / 86400);
    if (d > -31536000) return format(date, "M月d日");
    return printf1("%.f年前", -d / 31536000);
}

std::string tl_minuteDescription(TLDate date) {
    constexpr const char* kClock = "ah:mm";
    // Read once, so that the same-day test and the gap below refer to the same instant.
    auto now = tl_now();
    if (tl_isEqualToDateIgnoringTime(date, now)) return format(date, kClock);
    // Measured between the two midnights, not the two times: at noon, 16:00 of the day before is
    // only 20 hours back but a full day by this gap.
    auto gap = static_cast<int64_t>(
        std::llround(secondsBetween(tl_dateAtStartOfDay(now), tl_dateAtStartOfDay(date))));
    if (gap == kDay) return fill("昨天 %@", format(date, kClock));
    if (gap < kWeek) return format(date, "EEEE ah:mm");
    return format(date, "yyyy-MM-dd ah:mm");
}

std::string tl_formattedTime(TLDate date) {
    // Midnight of today's calendar day (the calendar year, not the week-based one, so the last
    // days of December keep this year's midnight).
    auto midnight = tl_dateAtStartOfDay(tl_now());
    int64_t h = tl_hoursAfterDate(date, midnight);
    std::string pattern;
    if (h >= 0 && h <= 24) {
        // The Chinese prefixes in these patterns stand unquoted because the formatter treats only
        // ASCII letters as fields. The locale switch affects only this branch; the patterns for
        // yesterday and for older dates are fixed.
        if (tl_dateLocale().uses12HourClock) {
            if (h <= 6) {
                pattern = "凌晨hh:mm";
            } else if (h <= 11) {
                pattern = "上午hh:mm";
            } else if (h <= 17) {
                pattern = "下午hh:mm";
            } else {
                pattern = "晚上hh:mm";
            }
        } else {
            pattern = "HH:mm";
        }
    } else if (h >= -24 && h <= -1) {
        pattern = "昨天HH:mm";
    } else {
        pattern = "yyyy-MM-dd";
    }
    return format(date, pattern);
}

std::string tl_formattedDateDescription(TLDate date) {
    // Whole seconds, divided as integers below, so 119 seconds ago reads as 1 minute. The checks
    // up to six hours come before the calendar ones: at 01:00, a date of 23:00 reads as 2 hours
    // ago, not as yesterday. Future dates are negative and take the first text.
    auto s = static_cast<long long>(secondsBetween(tl_now(), date));
    if (s <= 59) return "1分钟内";
    if (s < 3600) return printfInt("%lld分钟前", s / 60);
    if (s < 21600) return printfInt("%lld小时前", s / 3600);
    constexpr const char* kClock = "HH:mm";
    auto now = tl_now();
    if (tl_isEqualToDateIgnoringTime(date, now)) return fill("今天 %@", format(date, kClock));
    auto gap = std::llround(secondsBetween(tl_dateAtStartOfDay(now), tl_dateAtStartOfDay(date)));
    if (gap == kDay) return fill("昨天 %@", format(date, kClock));
    return format(date, "yyyy-MM-dd HH:mm");
}

// Returns a copy made under the lock, so a caller keeps a consistent set of symbols even if the
// locale is replaced meanwhile.
TLDateLocale tl_dateLocale() {
    std::lock_guard guard(localeMutex());
    return localeStorage();
}
void tl_setDateLocale(TLDateLocale locale) {
    std::lock_guard guard(localeMutex());
    localeStorage() = std::move(locale);
}

TLDateFormatter TLDateFormatter::tl_dateFormatter() {
    return TLDateFormatter("yyyy-MM-dd HH:mm");
}
TLDateFormatter TLDateFormatter::tl_dateFormatterWithFormat(const std::string& format) {
    return TLDateFormatter(format);
}
TLDateFormatter TLDateFormatter::tl_defaultDateFormatter() {
    return TLDateFormatter("yyyy-MM-dd HH:mm:ss");
}

// Walks the pattern once: a run of one letter is a single field whose length sets the minimum
// width, quoted text is copied, and other characters pass through. The locale is fetched once, so
// one string never mixes symbols of two locales.
std::string TLDateFormatter::stringFromDate(TLDate date) const {
    const auto tm = local(date);
    const auto loc = tl_dateLocale();
    // Pads with zeros but never cuts: 5 at width 2 is "05", 2020 at width 1 stays "2020".
    auto num = [](int v, size_t width) {
        std::string s = std::to_string(v);
        if (s.size() < width) s.insert(0, width - s.size(), '0');
        return s;
    };
    std::string out;
    const std::string& f = format_;
    for (size_t i = 0; i < f.size();) {
        char c = f[i];
        if (c == '\'') {
            // Quoted literal; '' is a single quote.
            size_t end = f.find('\'', i + 1);
            if (end == i + 1) {
                out += '\'';
                i += 2;
                continue;
            }
            // An unclosed quote runs to the end of the pattern; i then lands past the end, which
            // the loop condition accepts.
            if (end == std::string::npos) end = f.size();
            out += f.substr(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        // Works byte by byte, yet keeps UTF-8 characters whole, since none of the bytes of a
        // multi-byte character falls in the ASCII letter ranges.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            out += c;
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < f.size() && f[i + n] == c) ++n;
        switch (c) {
            case 'y':
            case 'Y':
                // Both letters give the calendar year. Exactly two of them print its last two
                // digits, so 2020 becomes "20".
                out += n == 2 ? num((tm.tm_year + 1900) % 100, 2) : num(tm.tm_year + 1900, n);
                break;
            case 'M':
                out += num(tm.tm_mon + 1, n);
                break;
            case 'd':
                out += num(tm.tm_mday, n);
                break;
            case 'H':
                out += num(tm.tm_hour, n);
                break;
            case 'h':
                // Hours 0 and 12 both print as 12, and 13 prints as 1.
                out += num(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n);
                break;
            case 'm':
                out += num(tm.tm_min, n);
                break;
            case 's':
                out += num(tm.tm_sec, n);
                break;
            case 'a':
                out += tm.tm_hour < 12 ? loc.amSymbol : loc.pmSymbol;
                break;
            case 'E':
                // Four or more letters choose the long name. Both tables start with Sunday,
                // matching tm_wday.
                out += n >= 4 ? loc.weekdayNames[tm.tm_wday] : loc.shortWeekdayNames[tm.tm_wday];
                break;
            default:
                break;  // unsupported fields print nothing
        }
        i += n;
    }
    return out;
}

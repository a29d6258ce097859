#pragma once
// Date helpers of the messaging client. Dates are calendar time points; "now" is the process
// clock's wall time, so tests move it with the virtual clock. Calendar operations use the local
// time zone.
#include <cstdint>
#include <string>

#include "platform/dispatch/Clock.h"

using TLDate = platform::dispatch::WallTime;

// The client's time base: milliseconds since 1970, with the fraction.
double tl_timeIntervalSince1970InMilliSecond();
double tl_timeIntervalSince1970InMilliSecond(TLDate date);

TLDate tl_now();
// Values above 140000000000 are milliseconds, others seconds.
TLDate tl_dateWithTimeIntervalInMilliSecondSince1970(double value);
TLDate tl_dateWithDaysFromNow(int64_t days);
TLDate tl_dateWithDaysBeforeNow(int64_t days);
TLDate tl_dateTomorrow();
TLDate tl_dateYesterday();
TLDate tl_dateWithHoursFromNow(int64_t hours);
TLDate tl_dateWithHoursBeforeNow(int64_t hours);
TLDate tl_dateWithMinutesFromNow(int64_t minutes);
TLDate tl_dateWithMinutesBeforeNow(int64_t minutes);

// Fixed lengths (86400, 3600, 60 s), not calendar days.
TLDate tl_dateByAddingDays(TLDate date, int64_t days);
TLDate tl_dateBySubtractingDays(TLDate date, int64_t days);
TLDate tl_dateByAddingHours(TLDate date, int64_t hours);
TLDate tl_dateBySubtractingHours(TLDate date, int64_t hours);
TLDate tl_dateByAddingMinutes(TLDate date, int64_t minutes);
TLDate tl_dateBySubtractingMinutes(TLDate date, int64_t minutes);
TLDate tl_dateAtStartOfDay(TLDate date);

int64_t tl_minutesAfterDate(TLDate date, TLDate other);
int64_t tl_minutesBeforeDate(TLDate date, TLDate other);
int64_t tl_hoursAfterDate(TLDate date, TLDate other);
int64_t tl_hoursBeforeDate(TLDate date, TLDate other);
int64_t tl_daysAfterDate(TLDate date, TLDate other);
int64_t tl_daysBeforeDate(TLDate date, TLDate other);
int64_t tl_distanceInDaysToDate(TLDate date, TLDate other);

// The calendar span from `other` to `date` in local time: adding the years and months (a day
// past the month's end is its last day), then the days, hours, minutes and seconds to `other`
// gives `date` (to the whole second). Every field is negative when `date` is earlier.
struct TLDateComponents {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    bool operator==(const TLDateComponents&) const = default;
};
TLDateComponents tl_componentsWithOffsetFromDate(TLDate date, TLDate other);

bool tl_isEqualToDateIgnoringTime(TLDate date, TLDate other);
bool tl_isToday(TLDate date);
bool tl_isTomorrow(TLDate date);
bool tl_isYesterday(TLDate date);
bool tl_isSameWeekAsDate(TLDate date, TLDate other);
bool tl_isThisWeek(TLDate date);
bool tl_isNextWeek(TLDate date);
bool tl_isLastWeek(TLDate date);
bool tl_isSameMonthAsDate(TLDate date, TLDate other);
bool tl_isThisMonth(TLDate date);
bool tl_isSameYearAsDate(TLDate date, TLDate other);
bool tl_isThisYear(TLDate date);
bool tl_isNextYear(TLDate date);
bool tl_isLastYear(TLDate date);
bool tl_isEarlierThanDate(TLDate date, TLDate other);
bool tl_isLaterThanDate(TLDate date, TLDate other);
bool tl_isInPast(TLDate date);
bool tl_isInFuture(TLDate date);
bool tl_isTypicallyWeekend(TLDate date);
bool tl_isTypicallyWorkday(TLDate date);

// Calendar components in local time. Weekday: 1 Sunday ... 7 Saturday.
int nearestHour();
int hour(TLDate date);
int minute(TLDate date);
int seconds(TLDate date);
int day(TLDate date);
int month(TLDate date);
int week(TLDate date);
int weekday(TLDate date);
int nthWeekday(TLDate date);
int year(TLDate date);

// Relative-time texts.
std::string tl_timeIntervalDescription(TLDate date);
std::string tl_minuteDescription(TLDate date);
std::string tl_formattedTime(TLDate date);
std::string tl_formattedDateDescription(TLDate date);

// The locale's symbols used in formatting.
struct TLDateLocale {
    std::string amSymbol = "上午";
    std::string pmSymbol = "下午";
    std::string weekdayNames[7] = {"星期日", "星期一", "星期二", "星期三",
                                   "星期四", "星期五", "星期六"};
    std::string shortWeekdayNames[7] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
    bool uses12HourClock = true;
};
TLDateLocale tl_dateLocale();
void tl_setDateLocale(TLDateLocale locale);

// A formatter for date-format patterns (y, M, d, H, h, m, s, a, E and quoted literals).
class TLDateFormatter {
  public:
    explicit TLDateFormatter(std::string format = {}) : format_(std::move(format)) {}
    const std::string& dateFormat() const { return format_; }
    void setDateFormat(std::string format) { format_ = std::move(format); }
    std::string stringFromDate(TLDate date) const;

    static TLDateFormatter tl_dateFormatter();
    static TLDateFormatter tl_dateFormatterWithFormat(const std::string& format);
    static TLDateFormatter tl_defaultDateFormatter();

  private:
    std::string format_;
};

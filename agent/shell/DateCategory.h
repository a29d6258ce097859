#pragma once
// The application's date texts: the chat time text and its millisecond entry points, date
// arithmetic and relative texts, formatter makers, and numbered formats. Dates are calendar time
// points; "now" is the process clock's wall time; calendar work uses the local time zone and the
// device locale of the messaging client's date helpers (tl_dateLocale), whose formatter this
// shares.
#include <cstdint>
#include <string>

#include "im/core/TLDateCategory.h"

using AgentDate = platform::dispatch::WallTime;

struct DateCategory {
    DateCategory() = delete;

    // Values above 140000000000 are milliseconds, others seconds.
    static AgentDate dateWithTimeIntervalInMilliSecondSince1970(double value);
    static std::string formattedTimeFromTimeInterval(int64_t timestamp);
    // "凌晨hh:mm" ... "晚上hh:mm" (or "HH:mm" on a 24-hour locale) for today's calendar day,
    // "昨天HH:mm" for yesterday's, the date "yyyy-MM-dd" otherwise.
    static std::string formattedTime(AgentDate date);

    static std::string timeIntervalDescription(AgentDate date);
    static std::string minuteDescription(AgentDate date);
    static std::string formattedDateDescription(AgentDate date);
    static double timeIntervalSince1970InMilliSecond(AgentDate date);

    static AgentDate dateWithDaysFromNow(int64_t days);
    static AgentDate dateWithDaysBeforeNow(int64_t days);
    static AgentDate dateTomorrow();
    static AgentDate dateYesterday();
    static AgentDate dateWithHoursFromNow(int64_t hours);
    static AgentDate dateWithHoursBeforeNow(int64_t hours);
    static AgentDate dateWithMinutesFromNow(int64_t minutes);
    static AgentDate dateWithMinutesBeforeNow(int64_t minutes);
    static AgentDate dateByAddingDays(AgentDate date, int64_t days);
    static AgentDate dateBySubtractingDays(AgentDate date, int64_t days);
    static AgentDate dateByAddingHours(AgentDate date, int64_t hours);
    static AgentDate dateBySubtractingHours(AgentDate date, int64_t hours);
    static AgentDate dateByAddingMinutes(AgentDate date, int64_t minutes);
    static AgentDate dateBySubtractingMinutes(AgentDate date, int64_t minutes);
    static AgentDate dateAtStartOfDay(AgentDate date);

    static bool isEqualToDateIgnoringTime(AgentDate date, AgentDate other);
    static bool isToday(AgentDate date);
    static bool isTomorrow(AgentDate date);
    static bool isYesterday(AgentDate date);
    static bool isSameWeekAsDate(AgentDate date, AgentDate other);
    static bool isThisWeek(AgentDate date);
    static bool isNextWeek(AgentDate date);
    static bool isLastWeek(AgentDate date);
    static bool isSameMonthAsDate(AgentDate date, AgentDate other);
    static bool isThisMonth(AgentDate date);
    static bool isSameYearAsDate(AgentDate date, AgentDate other);
    static bool isThisYear(AgentDate date);
    static bool isNextYear(AgentDate date);
    static bool isLastYear(AgentDate date);
    static bool isEarlierThanDate(AgentDate date, AgentDate other);
    static bool isLaterThanDate(AgentDate date, AgentDate other);
    static bool isInFuture(AgentDate date);
    static bool isInPast(AgentDate date);
    static bool isTypicallyWeekend(AgentDate date);
    static bool isTypicallyWorkday(AgentDate date);

    // Whole units from `other` to `date`, truncated toward zero.
    static int64_t minutesAfterDate(AgentDate date, AgentDate other);
    static int64_t minutesBeforeDate(AgentDate date, AgentDate other);
    static int64_t hoursAfterDate(AgentDate date, AgentDate other);
    static int64_t hoursBeforeDate(AgentDate date, AgentDate other);
    static int64_t daysAfterDate(AgentDate date, AgentDate other);
    static int64_t daysBeforeDate(AgentDate date, AgentDate other);
    static int64_t distanceInDaysToDate(AgentDate date, AgentDate other);
    // The calendar span from `other` to `date` (see TLDateComponents).
    static TLDateComponents componentsWithOffsetFromDate(AgentDate date, AgentDate other);

    static int nearestHour();
    static int hour(AgentDate date);
    static int minute(AgentDate date);
    static int seconds(AgentDate date);
    static int day(AgentDate date);
    static int month(AgentDate date);
    static int week(AgentDate date);
    static int weekday(AgentDate date);
    static int nthWeekday(AgentDate date);
    static int year(AgentDate date);
};

struct DateFormatterCategory {
    DateFormatterCategory() = delete;
    static TLDateFormatter dateFormatter();
    static TLDateFormatter dateFormatterWithFormat(const std::string& format);
    // "yyyy-MM-dd HH:mm:ss".
    static TLDateFormatter defaultDateFormatter();
};

class PTimeConverter {
  public:
    PTimeConverter() = delete;
    // The date in the numbered format 1 to 19; empty for any other type.
    static std::string timeDateFormatter(AgentDate date, int type);
};

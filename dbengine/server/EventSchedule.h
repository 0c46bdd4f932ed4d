// When a scheduled event is due: the date differences and the due rule the
// server manager's event check applies to an event read from the
// configuration. Pure functions of their arguments; the caller brings the
// local time.
//
// Rules kept:
// - Date-times are split once into a day number and the milliseconds of the
//   day (SplitDateTime); every difference is computed on those integers:
//   days x 86,400,000 + time-of-day difference, divided toward zero. No
//   double arithmetic, so no rounding drift at whole hours or days.
// - A date-time outside the date range (or not finite) never makes an event
//   due: the differences count it as 0 and the rule answers false.
// - Times are local wall-clock times: across a daylight-saving change an
//   hourly interval is counted in wall-clock hours, not elapsed ones.
#pragma once

#include <cstdint>

#include "dbengine/server/ServerConfiguration.h"

namespace ostrak {

// Whole units from `a` to `b` (b - a), truncated toward zero; 0 when either
// value is outside the date range.
int64_t SecondsBetween(double a, double b);
int64_t MinutesBetween(double a, double b);
int64_t HoursBetween(double a, double b);
int64_t DaysBetween(double a, double b);
int64_t WeeksBetween(double a, double b);

// True when `date`'s day of month is the `rule`'s occurrence of `weekday`
// (1 Sunday .. 7 Saturday) in its month: 32 first, 33 second, 34 third,
// 35 fourth, 36 last. Any other rule, or a date outside the range, is false.
bool IsNthWeekdayOfMonth(uint8_t rule, uint8_t weekday, double date);

// The due rule of an idle event at local time `now`, given the start of its
// last completed run (0: never). Run kinds above 5 are never due.
bool IsScheduledEventDue(const TOstrakConfigEventSchedule& schedule, double lastRun, double now);

}  // namespace ostrak

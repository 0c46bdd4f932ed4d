// The due rule of scheduled events (see EventSchedule.h).
#include "dbengine/server/EventSchedule.h"

#include "platform/DateTime.h"

namespace ostrak {

namespace {

// Tells whether an event may run now by reducing each date-time to a day number and a millisecond
// of that day and comparing integers. IsScheduledEventDue splits the current time once, then picks
// the test for the run kind; the interval kinds need enough whole units since the last run as well
// as a current time inside the event's window. Monthly events go by calendar day instead and lean
// on IsNthWeekdayOfMonth. No state is kept between calls.
constexpr int64_t kMsPerSecond = 1000, kMsPerMinute = 60000, kMsPerHour = 3600000;
constexpr int64_t kMsPerDay = platform::kMillisecondsPerDay, kMsPerWeek = 7 * kMsPerDay;

enum TRunKind : uint8_t { kOnce = 0, kHourly = 1, kDaily = 2, kWeekly = 3, kMonthly = 4, kMinutes = 5 };
enum TMonthRule : uint8_t { kFirstWeekday = 32, kLastWeekday = 36 };

// A date-time as its day number and milliseconds of the day.
struct TDayTime {
  bool Valid = false;
  int64_t Day = 0;
  int64_t Ms = 0;
};

TDayTime Split(double value) {
  int32_t day = 0, ms = 0;
  TDayTime split;
  split.Valid = platform::SplitDateTime(value, day, ms);
  split.Day = day;
  split.Ms = ms;
  return split;
}

// From 23:00 on day 100 to 01:00 on day 101 the sum is 86,400,000 - 79,200,000 = 7,200,000 ms,
// which gives 2 hours but 0 days.
int64_t UnitsBetween(double a, double b, int64_t unitMs) {
  const TDayTime from = Split(a), to = Split(b);
  if (!from.Valid || !to.Valid) return 0;
  return ((to.Day - from.Day) * kMsPerDay + (to.Ms - from.Ms)) / unitMs;
}

int WeekdayOfDay(int64_t day) { return platform::DayOfWeek(static_cast<double>(day)); }

// Inclusive date and time-of-day window of the event.
bool InDateRange(const TOstrakConfigEventSchedule& s, const TDayTime& now) {
  const TDayTime start = Split(s.StartDate), end = Split(s.EndDate);
  return start.Valid && end.Valid && now.Day >= start.Day && now.Day <= end.Day;
}

// Only the time-of-day parts are compared; the day numbers of StartTime and EndTime play no part.
bool InTimeRange(const TOstrakConfigEventSchedule& s, const TDayTime& now) {
  const TDayTime start = Split(s.StartTime), end = Split(s.EndTime);
  return start.Valid && end.Valid && now.Ms >= start.Ms && now.Ms <= end.Ms;
}

bool InWindow(const TOstrakConfigEventSchedule& s, const TDayTime& now) {
  return InTimeRange(s, now) && InDateRange(s, now);
}

// At least `interval` whole units since the last completed run. A last run
// that is not a date-time never counts as long enough ago.
bool IntervalPassed(double lastRun, double now, uint16_t interval, int64_t unitMs) {
  // Needed although UnitsBetween answers 0 for such a value: with an interval of 0, the test 0 >=
  // 0 would pass.
  if (!Split(lastRun).Valid) return false;
  return UnitsBetween(lastRun, now, unitMs) >= interval;
}

bool IsMonthlyDue(const TOstrakConfigEventSchedule& s, double lastRun, double now, const TDayTime& today) {
  const TDayTime last = Split(lastRun);
  // Compares day numbers, not elapsed hours, so a run at 23:00 does not hold back one at 01:00 the
  // next day. A clock set back to an earlier day also gives false.
  if (!last.Valid || today.Day <= last.Day) return false;  // at most one run a day
  if (!InDateRange(s, today)) return false;
  const platform::CivilDate civil = platform::CivilOfDayNumber(today.Day);
  if (s.Months[size_t(civil.month - 1)] == 0) return false;
  // Values 1 to 31 name the day itself, so 31 matches nothing in a 30-day month; any other value
  // goes to the weekday rule, which rejects what lies outside 32 to 36.
  const bool dayMatches = s.MonthDay >= 1 && s.MonthDay <= 31 ? civil.day == s.MonthDay
                                                              : IsNthWeekdayOfMonth(s.MonthDay, s.MonthWeekday, now);
  return dayMatches && InTimeRange(s, today);
}

}  // namespace

int64_t SecondsBetween(double a, double b) { return UnitsBetween(a, b, kMsPerSecond); }
int64_t MinutesBetween(double a, double b) { return UnitsBetween(a, b, kMsPerMinute); }
int64_t HoursBetween(double a, double b) { return UnitsBetween(a, b, kMsPerHour); }
int64_t DaysBetween(double a, double b) { return UnitsBetween(a, b, kMsPerDay); }
int64_t WeeksBetween(double a, double b) { return UnitsBetween(a, b, kMsPerWeek); }

bool IsNthWeekdayOfMonth(uint8_t rule, uint8_t weekday, double date) {
  const TDayTime split = Split(date);
  if (!split.Valid || rule < kFirstWeekday || rule > kLastWeekday || weekday < 1 || weekday > 7) return false;
  const platform::CivilDate civil = platform::CivilOfDayNumber(split.Day);
  const int64_t first = split.Day - (civil.day - 1);
  const int lastDay = platform::DaysInMonth(int(civil.year), civil.month);
  int matching = 0;
  if (rule == kLastWeekday) {
    const int lastWeekday = WeekdayOfDay(first + lastDay - 1);
    // Steps back from the month's end. If the 31st is a Wednesday (4) and Friday (6) is wanted, (4
    // - 6 + 7) % 7 = 5, so the match is the 26th.
    matching = lastDay - (lastWeekday - weekday + 7) % 7;
  } else {
    const int firstWeekday = WeekdayOfDay(first);
    // Adding 7 keeps the remainder from going negative. If the 1st is a Thursday (5), the third
    // Monday (2, rule 34) is 1 + 4 + 14 = 19.
    matching = 1 + (weekday - firstWeekday + 7) % 7 + 7 * (rule - kFirstWeekday);
  }
  return matching <= lastDay && civil.day == matching;
}

bool IsScheduledEventDue(const TOstrakConfigEventSchedule& s, double lastRun, double now) {
  const TDayTime today = Split(now);
  if (!today.Valid) return false;
  switch (s.RunKind) {
    case kOnce:
      return lastRun == 0 && InWindow(s, today);
    case kHourly:
      return IntervalPassed(lastRun, now, s.Interval, kMsPerHour) && InWindow(s, today);
    case kDaily:
      return IntervalPassed(lastRun, now, s.Interval, kMsPerDay) && InWindow(s, today);
    case kWeekly:
      // Weeks are full seven-day spans from the last run's exact time, not calendar weeks; the
      // weekday flag is tested on top of that.
      return IntervalPassed(lastRun, now, s.Interval, kMsPerWeek) &&
             s.Weekdays[size_t(WeekdayOfDay(today.Day) - 1)] != 0 && InWindow(s, today);
    case kMonthly:
      return IsMonthlyDue(s, lastRun, now, today);
    case kMinutes:
      return IntervalPassed(lastRun, now, s.Interval, kMsPerMinute) && InWindow(s, today);
    default:
      return false;
  }
}

}  // namespace ostrak

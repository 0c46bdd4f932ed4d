// Day-fraction date-times and the one civil calendar of the code base: whole
// days counted from 30 December 1899 (day 0). See DateTime.h.
#include "platform/DateTime.h"

#include <cmath>

#include "platform/Exceptions.h"

namespace platform {

namespace {

// Days before each month starts, common years then leap years. Neighbouring entries differ by one
// month's length: leap February is 60 - 31 = 29.
constexpr int kCumulativeDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Days from 1 March of year 0 to 1 January 1970, the shift of the era
// arithmetic below, and from there to the day-fraction epoch.
constexpr int64_t kMarchZeroToUnixEpoch = 719468;

}  // namespace

// Eras of 400 years (146097 days) counted from 1 March of year 0, so that
// the leap day ends the year: the arithmetic holds for any year.
int64_t DayNumberOfCivil(int64_t year, int month, int day) {
  const int64_t y = year - (month <= 2);
  // Division rounds towards zero, so negative years are shifted first to get the floor: y = -1
  // gives era -1 and yearOfEra 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;
  // (153 * m + 2) / 5 counts the days before month m, with March as 0: April gives 155 / 5 = 31,
  // May 308 / 5 = 61.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - kMarchZeroToUnixEpoch + kUnixEpochDayNumber;
}

CivilDate CivilOfDayNumber(int64_t dayNumber) {
  const int64_t z = dayNumber - kUnixEpochDayNumber + kMarchZeroToUnixEpoch;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // The quotients take out the leap days before the division by 365. The era's last day, 146096,
  // gives (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula of DayNumberOfCivil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  CivilDate d;
  d.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  d.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  d.year = yearOfEra + era * 400 + (d.month <= 2);
  return d;
}

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  return kCumulativeDays[IsLeapYear(year)][month] - kCumulativeDays[IsLeapYear(year)][month - 1];
}

bool TryEncodeDate(int year, int month, int day, double& result) {
  // The month is checked before DaysInMonth uses it as a table index; a refusal leaves the result
  // untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  result = static_cast<double>(DayNumberOfCivil(year, month, day));
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  int64_t ms = ((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  result = static_cast<double>(ms) / static_cast<double>(kMillisecondsPerDay);
  return true;
}

double EncodeDate(int year, int month, int day) {
  double r = 0;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

double EncodeTime(int hour, int minute, int second, int millisecond) {
  double r = 0;
  if (!TryEncodeTime(hour, minute, second, millisecond, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

double ComposeDateTime(double date, double time) { return date < 0 ? date - time : date + time; }

bool SplitDateTime(double value, int32_t& day, int32_t& msOfDay) {
  if (!std::isfinite(value)) return false;
  double whole = std::trunc(value);
  // The day of slack lets a value just short of the first date round up into it; the exact check
  // follows the rounding. This bound also keeps the cast to 32 bits in range.
  if (whole < kMinDateDay - 1.0 || whole > kMaxDateDay + 1.0) return false;
  int32_t d = static_cast<int32_t>(whole);
  int64_t ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMillisecondsPerDay));
  // A time just short of midnight can round to the full 86400000: -1.9999999999 becomes day 0 at
  // 00:00.
  if (ms >= kMillisecondsPerDay) {
    ms -= kMillisecondsPerDay;
    ++d;  // the next calendar day, whatever the sign
  }
  if (d < kMinDateDay || d > kMaxDateDay) return false;
  day = d;
  msOfDay = static_cast<int32_t>(ms);
  return true;
}

bool DecodeDate(double value, DateParts& date) {
  int32_t day = 0, ms = 0;
  if (!SplitDateTime(value, day, ms)) return false;
  const CivilDate civil = CivilOfDayNumber(day);
  date.year = static_cast<int>(civil.year);
  date.month = civil.month;
  date.day = civil.day;
  return true;
}

bool DecodeTime(double value, TimeParts& time) {
  int32_t day = 0, ms = 0;
  if (!SplitDateTime(value, day, ms)) return false;
  time.millisecond = ms % 1000;
  ms /= 1000;
  time.second = ms % 60;
  ms /= 60;
  time.minute = ms % 60;
  time.hour = ms / 60;
  return true;
}

// Gives 0 for a value SplitDateTime refuses. Day 1 gives (1 + 13) % 7 + 1 = 1, Sunday; day -1
// gives 6, Friday.
int DayOfWeek(double value) {
  int32_t day = 0, ms = 0;
  if (!SplitDateTime(value, day, ms)) return 0;
  // Day 0 (1899-12-30) was a Saturday (7); days before it count back.
  return static_cast<int>((day % 7 + 13) % 7) + 1;
}

double UnixMillisecondsToDateTime(int64_t ms) {
  // Split first so that the fraction keeps its millisecond precision.
  int64_t days = ms / kMillisecondsPerDay;
  int64_t rest = ms % kMillisecondsPerDay;
  // The remainder takes the sign of ms, so a moment before 1970 borrows a day: -1 becomes day -1
  // with 86399999 ms, 31 December 1969 23:59:59.999.
  if (rest < 0) {
    rest += kMillisecondsPerDay;
    --days;
  }
  double date = kUnixEpochDay + static_cast<double>(days);
  return ComposeDateTime(date, static_cast<double>(rest) / static_cast<double>(kMillisecondsPerDay));
}

double DateTimeFromMs(int64_t ms) {
  return UnixMillisecondsToDateTime(ms - kUnixEpochDayNumber * kMillisecondsPerDay);
}

// The 0 for a refused value is also the result for day 0 at midnight. Before day 0 the count still
// rises with time: -1.25 gives -86400000 + 21600000 = -64800000.
int64_t MsFromDateTime(double value) {
  int32_t day = 0, msOfDay = 0;
  if (!SplitDateTime(value, day, msOfDay)) return 0;
  return int64_t{day} * kMillisecondsPerDay + msOfDay;
}

}  // namespace platform

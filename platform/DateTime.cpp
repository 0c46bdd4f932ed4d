// Day-fraction date-times: civil-date arithmetic in whole days from 1 January
// 0001, shifted so that 30 December 1899 is day 0. See DateTime.h.
#include "platform/DateTime.h"

#include <cmath>

#include "platform/Exceptions.h"

namespace platform {

namespace {

constexpr int kCumulativeDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Days from 0001-01-01 (= 0) to the date.
int32_t DaysFromCivil(int year, int month, int day) {
  int y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 + kCumulativeDays[IsLeapYear(year)][month - 1] + day - 1;
}

void CivilFromDays(int32_t n, DateParts& d) {
  // n: days since 0001-01-01, 0 .. 3652058.
  int y400 = n / 146097;
  n %= 146097;
  int y100 = n / 36524;
  if (y100 == 4) y100 = 3;
  n -= y100 * 36524;
  int y4 = n / 1461;
  n %= 1461;
  int y1 = n / 365;
  if (y1 == 4) y1 = 3;
  n -= y1 * 365;
  d.year = y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1;
  const int* cum = kCumulativeDays[IsLeapYear(d.year)];
  int m = 1;
  while (n >= cum[m]) ++m;
  d.month = m;
  d.day = n - cum[m - 1] + 1;
}

constexpr int32_t kDay0FromCivil = 693593;  // days from 0001-01-01 to 1899-12-30

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  return kCumulativeDays[IsLeapYear(year)][month] - kCumulativeDays[IsLeapYear(year)][month - 1];
}

bool TryEncodeDate(int year, int month, int day, double& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  result = static_cast<double>(DaysFromCivil(year, month, day) - kDay0FromCivil);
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
  if (whole < kMinDateDay - 1.0 || whole > kMaxDateDay + 1.0) return false;
  int32_t d = static_cast<int32_t>(whole);
  int64_t ms = std::llround(std::fabs(value - whole) * static_cast<double>(kMillisecondsPerDay));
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
  CivilFromDays(day + kDay0FromCivil, date);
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

int DayOfWeek(double value) {
  int32_t day = 0, ms = 0;
  if (!SplitDateTime(value, day, ms)) return 0;
  // Day 0 (1899-12-30) was a Saturday.
  int r = (day + kDay0FromCivil + 1) % 7;  // 0001-01-01 was a Monday
  return r + 1;
}

double UnixMillisecondsToDateTime(int64_t ms) {
  // Split first so that the fraction keeps its millisecond precision.
  int64_t days = ms / kMillisecondsPerDay;
  int64_t rest = ms % kMillisecondsPerDay;
  if (rest < 0) {
    rest += kMillisecondsPerDay;
    --days;
  }
  double date = kUnixEpochDay + static_cast<double>(days);
  return ComposeDateTime(date, static_cast<double>(rest) / static_cast<double>(kMillisecondsPerDay));
}

}  // namespace platform

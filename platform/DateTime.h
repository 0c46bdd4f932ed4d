// Date-times as day fractions: a double counting days since 30 December 1899
// (day 0), the fraction being the time of day. The one implementation for the
// whole code base.
//
// Invariants:
// - The day is the integer part taken towards zero, the time of day the
//   absolute fraction. Before day 0 this makes -1.25 mean 29 December 1899,
//   06:00, so a date-time earlier in the day is not a smaller number there.
//   Encoding follows the same rule (day - time for negative days).
// - Decoding rounds the time to the nearest millisecond; a time that rounds to
//   24:00 belongs to the next calendar day, so date and time always agree.
// - Dates run from 1 January 0001 to 31 December 9999 (proleptic Gregorian).
#pragma once

#include <cstdint>

namespace platform {

inline constexpr double kUnixEpochDay = 25569.0;       // 1970-01-01
inline constexpr int64_t kUnixEpochDayNumber = 25569;  // the same, as a whole day
inline constexpr int64_t kMillisecondsPerDay = 86400000;
inline constexpr int32_t kMinDateDay = -693593;        // 0001-01-01
inline constexpr int32_t kMaxDateDay = 2958465;        // 9999-12-31

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Whole-day calendar arithmetic (proleptic Gregorian) on day numbers counted
// from the day-fraction epoch, 30 December 1899 = day 0. No range check, for
// callers that look past the date range (week rules of year 10000) or read
// any year a decoder sends; month 1-12 and day 1-31 are the caller's care.
int64_t DayNumberOfCivil(int64_t year, int month, int day);
struct CivilDate {
  int64_t year = 0;
  int month = 0, day = 0;
};
CivilDate CivilOfDayNumber(int64_t dayNumber);

// Day number of the date; false when the date does not exist.
bool TryEncodeDate(int year, int month, int day, double& result);
// The time of day as a fraction; false outside 0:00:00.000 .. 23:59:59.999.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& result);
// As above, raising EConvertError on a date or time that does not exist.
double EncodeDate(int year, int month, int day);
double EncodeTime(int hour, int minute, int second, int millisecond);
// Joins a day number and a time fraction by the sign rule above.
double ComposeDateTime(double date, double time);

struct DateParts {
  int year = 0, month = 0, day = 0;
};
struct TimeParts {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Day number (towards zero, after rounding the time) and milliseconds of the day.
// False for values outside the date range or not finite.
bool SplitDateTime(double value, int32_t& day, int32_t& msOfDay);
bool DecodeDate(double value, DateParts& date);
bool DecodeTime(double value, TimeParts& time);
// 1 Sunday .. 7 Saturday.
int DayOfWeek(double value);

// Milliseconds since 1970-01-01 00:00 as a date-time (and back, rounded).
double UnixMillisecondsToDateTime(int64_t ms);

// Milliseconds since 30 December 1899 00:00 (the wall clock's unit) as a
// date-time, and back, rounded to the nearest millisecond through
// SplitDateTime; a value outside the date range or not finite gives 0.
double DateTimeFromMs(int64_t ms);
int64_t MsFromDateTime(double value);

}  // namespace platform

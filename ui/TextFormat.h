// The one formatter of the windows: texts with %s/%d/%i, date-times and
// numbers, in the given locale (the system's by default).
// - FormatText fills each %s, %d or %i with the next argument and writes %%
//   as %; an argument is inserted as it is, never read as a format.
// - FormatDateTime reads a picture of d dd m mm yy yyyy h hh n nn s ss z zzz,
//   "/" (the locale's date separator), ":" (the time separator, always ":"),
//   and quoted literals ('..' or ".."); any other character stands for itself.
//   "m"/"mm" right after an hour field means minutes.
// - FormatFloat reads "0", "#", "." digits with up to three sections
//   "positive;negative;zero", quoted literals kept; halves round away from
//   zero; the decimal separator is the locale's. A value that rounds to zero
//   takes the zero section when there is one.
#pragma once

#include <QLocale>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace ui {

QString FormatText(const QString& format, std::initializer_list<QVariant> args);

// `ms`: local milliseconds since 30 December 1899 (the wall clock's unit).
QString FormatDateTime(const QString& picture, int64_t ms, const QLocale& locale = QLocale());
// The long time format: hours, minutes and seconds of two digits each,
// separated by the locale's time separator.
QString LongTimeText(int64_t ms, const QLocale& locale = QLocale());

QString FormatFloat(const QString& picture, double value, const QLocale& locale = QLocale());

// The midnight that starts the day of `ms` (local milliseconds since 30
// December 1899, the days before it included).
int64_t DayStartMs(int64_t ms);

// An engine or decoder text (Windows-1252) as the windows show it.
QString Shown(const std::string& engineText);

}  // namespace ui

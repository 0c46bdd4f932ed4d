// Conversions between values and text: the engine's fixed text formats (SQL
// literals, filters, defaults, remote parameters), the user-given formats of
// text import and export, the in-place field-buffer conversions built on
// them, validity tests, and small integer, float and currency conversions.
//
// Rules kept here (each conversion that needs format settings takes them as
// a value, by default a snapshot of the user-default settings):
// - Date-times are day fractions (platform/DateTime.h), including its rule
//   for days before 30 December 1899: the day is the integer part towards
//   zero, the time the absolute fraction. A date and a time are joined by
//   that rule (ComposeDateTime), never by adding.
// - Stored forms: date = day number (trunc + 693594, 1 January 0001 = 1);
//   time = |fraction| x 86,400,000 rounded to the millisecond (a rounded
//   86,400,000 carries into the day); timestamp = day number x 86,400,000 +
//   milliseconds, as a double.
// - Engine time text: "hh:mm", then ":ss" when the seconds or milliseconds
//   are not 0, then "." and the milliseconds unpadded when those are not 0.
//   The parser reads the milliseconds as a plain integer (".5" is 5 ms), so
//   every written text reads back to the same value.
// - Float text: at most 15 significant digits, no trailing zeros (where 15
//   digits would round past the largest double, the shortest text that reads
//   back to the value, up to 17 digits); fixed
//   notation for 0.0001 <= |v| < 10^15 after rounding, otherwise mantissa,
//   "E" and the exponent without "+" or padding ("1E20", "1.5E-7").
//   Float and currency parsers take optional blanks, a sign, digits, one
//   decimal separator and (floats only) an exponent, then optional blanks.
//   Currency text has up to 4 decimals; parsing rounds half away from zero to
//   4 decimals; out of range is a conversion error.
// - Parsers raise platform::EConvertError; field-buffer conversions and
//   validity tests never raise. Field-buffer conversions take the buffer's
//   capacity: a text without a terminator inside it, or a result that does
//   not fit, is a failed conversion (date-time 0 or number 0 stored when it
//   fits, or an empty text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "dbengine/util/EngineLocales.h"

namespace ostrak {

// Engine field types these routines know.
inline constexpr int kFieldTypeDate = 2;
inline constexpr int kFieldTypeFloat = 7;
inline constexpr int kFieldTypeBcd = 8;
inline constexpr int kFieldTypeTime = 10;
inline constexpr int kFieldTypeTimestamp = 11;

// Day number of 30 December 1899 (date-time 0) and the stored forms of date-time 0.
inline constexpr int32_t kDateTimeZeroDayNumber = 693594;
inline constexpr double kDateTimeZeroTimestamp = 59926521600000.0;

// A day-fraction date-time to and from the stored form of a DATE (day
// number), TIME (milliseconds of the day) or TIMESTAMP (day number x
// 86400000 + milliseconds, as a double) field; false for a value outside
// years 1 to 9999 or a buffer too small. StoreDateTimeZero writes date-time 0.
bool StoreDateTime(void* buffer, size_t capacity, int type, double value);
void StoreDateTimeZero(void* buffer, size_t capacity, int type);
bool LoadDateTime(const void* buffer, size_t capacity, int type, double& value);

// Raises EConvertError with `format` whose "%s" markers receive the arguments
// in order, as data.
[[noreturn]] void RaiseConvertError(std::string_view format,
                                    std::initializer_list<std::string_view> args);

// Engine formats. `mode24` 1 is the 24-hour clock, anything else 12-hour.
// Writers raise EConvertError for a value outside 0001-01-01 .. 9999-12-31.
std::string DateToEngineText(double value);
std::string TimeToEngineText(int mode24, double value);
std::string TimestampToEngineText(int mode24, double value);
double EngineTextToDate(std::string_view text);
double EngineTextToTime(std::string_view text);
double EngineTextToTimestamp(std::string_view text);
std::string BooleanToEngineText(bool value);
bool EngineTextToBoolean(std::string_view text);
std::string FloatToEngineText(double value);
double EngineTextToFloat(std::string_view text,
                         const TOstrakLocaleSettings& settings = *UserFormatSettings());
std::string CurrencyToEngineText(int64_t value);
int64_t EngineTextToCurrency(std::string_view text,
                             const TOstrakLocaleSettings& settings = *UserFormatSettings());

// Given formats (import and export). A parser reads what TryFormatDateTime
// writes for the same format and settings: the same letters ("n" is minutes),
// "/" and ":" as the settings' separators (the characters themselves are read
// too), and a 12-hour marker as its token writes it. Names of days and months
// are not read.
double FormattedTextToDate(std::string_view text, std::string_view format,
                           const TOstrakLocaleSettings& settings = *UserFormatSettings());
double FormattedTextToTime(std::string_view text, std::string_view format,
                           const TOstrakLocaleSettings& settings = *UserFormatSettings());
double FormattedTextToDateTime(std::string_view text, std::string_view dateFormat,
                               std::string_view timeFormat,
                               const TOstrakLocaleSettings& settings = *UserFormatSettings());
double FormattedTextToFloat(std::string_view text, char decimalChar,
                            const TOstrakLocaleSettings& settings = *UserFormatSettings());
int64_t FormattedTextToCurrency(std::string_view text, char decimalChar,
                                const TOstrakLocaleSettings& settings = *UserFormatSettings());
std::string FloatToFormattedText(char decimalChar, double value);
std::string CurrencyToFormattedText(char decimalChar, int64_t value);
// The year of today's date (Today(), injectable).
int CurrentYear();

// The runtime's date-time formatter: d dd ddd dddd, m mm mmm mmmm (after h or
// hh: minutes), yy yyyy, h hh, n nn, s ss, z zzz, am/pm, a/p, ampm, quoted
// text, and "/" and ":" as the settings' separators; other characters are
// copied. False for a value outside the date range.
bool TryFormatDateTime(std::string_view format, double value, const TOstrakLocaleSettings& settings,
                       std::string& result);

// Field-buffer conversions, in place. `capacity` is the buffer's size in bytes.
bool TextToDateTimeField(void* buffer, size_t capacity, int fieldType);
bool FormattedTextToDateTimeField(void* buffer, size_t capacity, int fieldType,
                                  std::string_view dateFormat, std::string_view timeFormat,
                                  const TOstrakLocaleSettings& settings = *UserFormatSettings());
bool DateTimeFieldToFormattedText(void* buffer, size_t capacity, int fieldType,
                                  std::string_view dateFormat, std::string_view timeFormat,
                                  const TOstrakLocaleSettings& settings = *UserFormatSettings());
bool FormattedTextToNumberField(void* buffer, size_t capacity, int fieldType, int scale,
                                char decimalChar,
                                const TOstrakLocaleSettings& settings = *UserFormatSettings());
bool NumberFieldToFormattedText(void* buffer, size_t capacity, int fieldType, char decimalChar);

// Numbers. The parsers take optional leading blanks, a sign and decimal
// digits, range checked ("'%s' is not a valid integer value").
std::string IntToAnsiStr(int32_t value);
std::string Int64ToAnsiStr(int64_t value);
int32_t AnsiStrToInt(std::string_view text);
int64_t AnsiStrToInt64(std::string_view text);
// The general float text with the settings' decimal separator.
std::string FloatToAnsiStr(double value,
                           const TOstrakLocaleSettings& settings = *UserFormatSettings());
// The general float and currency texts and their parsers with a given
// decimal separator ("'%s' is not a valid floating point value").
std::string FloatToText(double value, char decimalSeparator);
std::string CurrencyToText(int64_t value, char decimalSeparator);
double TextToFloat(std::string_view text, char decimalSeparator);
int64_t TextToCurrency(std::string_view text, char decimalSeparator);
// The currency of a 64-bit integer whose last decimal digit is the scale and
// whose other digits are the unscaled value (1502 -> 1.50, 13 -> 0.001).
int64_t DecodeScaledDecimal(int64_t value,
                            const TOstrakLocaleSettings& settings = *UserFormatSettings());

// Validity tests: true when the conversion succeeds and the value is in range.
bool IsValidWordText(std::string_view text);
bool IsValidIntegerText(std::string_view text);
bool IsValidSmallIntText(std::string_view text);
bool IsValidLargeIntText(std::string_view text);
bool IsValidBooleanText(std::string_view text);
bool IsValidFloatText(std::string_view text,
                      const TOstrakLocaleSettings& settings = *UserFormatSettings());
bool IsValidCurrencyText(std::string_view text,
                         const TOstrakLocaleSettings& settings = *UserFormatSettings());
bool IsValidDateText(std::string_view text);
bool IsValidTimeText(std::string_view text);
bool IsValidTimestampText(std::string_view text);
// With the settings' short date format and long or short time format.
bool IsValidLocalDateText(std::string_view text,
                          const TOstrakLocaleSettings& settings = *UserFormatSettings());
bool IsValidLocalTimeText(std::string_view text,
                          const TOstrakLocaleSettings& settings = *UserFormatSettings());
bool IsValidLocalDateTimeText(std::string_view text,
                              const TOstrakLocaleSettings& settings = *UserFormatSettings());

}  // namespace ostrak

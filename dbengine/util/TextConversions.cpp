// Value <-> text conversions. See TextConversions.h for the rules. Every
// parser is written as a Try-form returning false, and the raising forms put
// the caller's text, unchanged, into the message.
#include "dbengine/util/TextConversions.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "dbengine/util/Bcd.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {

// The %s in these texts is filled by RaiseConvertError and not by printf, so percent signs inside
// the caller's text reach the message as they are.
constexpr const char* kInvalidDate = "'%s' is not a valid date";
constexpr const char* kInvalidTime = "'%s' is not a valid time";
constexpr const char* kInvalidDateTime = "'%s' is not a valid date and time";
constexpr const char* kInvalidBoolean = "'%s' is not a valid boolean";
constexpr const char* kInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* kInvalidFloat = "'%s' is not a valid floating point value";
constexpr const char* kInvalidDateTimeValue = "Invalid date-time value";

constexpr int64_t kMsPerDay = platform::kMillisecondsPerDay;
constexpr int32_t kFirstDayNumber = 1;                                              // 0001-01-01
// Field buffers count days from 1 at 0001-01-01, while platform dates count from their own zero
// date; kDateTimeZeroDayNumber is the shift between the two scales. LoadDateTime refuses day
// numbers outside these two bounds.
constexpr int32_t kLastDayNumber = platform::kMaxDateDay + kDateTimeZeroDayNumber;  // 9999-12-31

// Plain ASCII arithmetic, so the result does not depend on the C locale and bytes outside a to z,
// such as the parts of a UTF-8 character, pass through unchanged. The length stays the same, which
// lets TryEngineTime use a position found in the upper-cased copy on the original text.
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string AsciiUpperText(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Optional leading blanks, a sign, decimal digits; nothing else.
bool TryParseInteger(std::string_view t, int64_t min, int64_t max, int64_t& out) {
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool negative = false;
  // A leading '+' is read and dropped; i moves past the sign in either case.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Empty text, blanks alone and a sign alone end here, so at least one digit position is left for
  // the loop.
  if (i >= t.size()) return false;
  // The magnitude is gathered unsigned against a limit for its sign. Subtracting from 0 in
  // unsigned arithmetic gives the size of min without signed overflow: for the 32-bit range the
  // limit is 2147483648 for negative numbers and 2147483647 for the others.
  const uint64_t limit = negative ? 0 - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return false;
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // Tests v * 10 + d against the limit before computing it, so v cannot wrap. With the limit
    // 2147483647 and v = 214748364, the digit 7 gives (limit - 7) / 10 = 214748364 and passes,
    // while 8 gives 214748363 and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!negative) {
    out = static_cast<int64_t>(v);
  } else {
    // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is given
    // directly.
    out = v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  return true;
}

// The result is held in 64 bits but lies in the 32-bit range, so callers can narrow it or add 12
// to an hour without overflow. On failure out is left as it was.
bool TryInt32(std::string_view t, int64_t& out) {
  return TryParseInteger(t, std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max(), out);
}

bool EncodeTimeChecked(int64_t h, int64_t m, int64_t s, int64_t ms, double& out) {
  // The ranges are checked while the values are still 64-bit, which makes the casts to int below
  // lossless. An hour of 24 and a second of 60 are refused.
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
  return platform::TryEncodeTime(static_cast<int>(h), static_cast<int>(m), static_cast<int>(s),
                                 static_cast<int>(ms), out);
}

bool EncodeDateChecked(int64_t y, int64_t m, int64_t d, double& out) {
  // A coarse test that keeps the casts lossless; 31 is accepted for every month here, and the
  // final answer is left to TryEncodeDate.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  return platform::TryEncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                 out);
}

// The 12-hour adjustment: 12 AM is midnight, 12 PM noon. `offset` < 0 is the 24-hour clock.
int64_t AdjustHour(int64_t hour, int offset) {
  if (offset < 0) return hour;
  // Twelve is the one hour that does not follow the addition: 12 PM stays 12 and 12 AM becomes 0,
  // while 3 PM becomes 3 + 12 = 15. An hour of 13 with PM gives 25, which EncodeTimeChecked then
  // refuses.
  if (hour == 12) return offset == 12 ? 12 : 0;
  return hour + offset;
}

// --- Engine formats ---------------------------------------------------------

bool TryEngineDate(std::string_view text, double& out) {
  // Cuts at the first two hyphens and reads three integers, so zero padding is optional:
  // "2024-3-5" is read like "2024-03-05". A leading minus leaves the year part empty, and a minus
  // before the day gives a negative number; both are refused.
  const size_t p1 = text.find('-');
  if (p1 == std::string_view::npos) return false;
  const std::string_view rest = text.substr(p1 + 1);
  const size_t p2 = rest.find('-');
  if (p2 == std::string_view::npos) return false;
  int64_t y = 0, m = 0, d = 0;
  if (!TryInt32(text.substr(0, p1), y) || !TryInt32(rest.substr(0, p2), m) ||
      !TryInt32(rest.substr(p2 + 1), d))
    return false;
  return EncodeDateChecked(y, m, d, out);
}

// Removes an AM or PM marker first, then cuts the rest at the colons and the point. Hours and
// minutes are required, seconds are optional, and milliseconds can only follow seconds, because a
// point after the minutes stays in that part and makes TryInt32 fail.
bool TryEngineTime(std::string_view text, double& out) {
  std::string s(text);
  const std::string upper = AsciiUpperText(text);
  int offset = -1;
  size_t pos = upper.find("AM");
  if (pos != std::string::npos) {
    s.erase(pos, 2);
    offset = 0;
  } else if ((pos = upper.find("PM")) != std::string::npos) {
    s.erase(pos, 2);
    offset = 12;
  }
  // Taking the marker out of "10:30 PM" leaves "10:30 ", and the integer parser refuses trailing
  // blanks, so they must go before the text is cut.
  const std::string_view t = platform::TrimBlanks(s);
  const size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return false;
  const std::string_view rest = t.substr(c1 + 1);
  std::string_view hours = t.substr(0, c1), minutes = rest, seconds, millis;
  // These flags tell an absent part from an empty one: "10:30" is accepted with zero seconds,
  // whereas "10:30:" and "10:30:05." have an empty part that fails to parse.
  bool hasSeconds = false, hasMillis = false;
  const size_t c2 = rest.find(':');
  if (c2 != std::string_view::npos) {
    hasSeconds = true;
    minutes = rest.substr(0, c2);
    const std::string_view tail = rest.substr(c2 + 1);
    const size_t dot = tail.find('.');
    seconds = dot == std::string_view::npos ? tail : tail.substr(0, dot);
    if (dot != std::string_view::npos) {
      hasMillis = true;
      // The digits after the point are a count of milliseconds and not a decimal fraction: ".5"
      // means 5 ms. TimeText writes the count without padding, so the two agree; changing one side
      // alone would alter times on their way through text.
      millis = tail.substr(dot + 1);
    }
  }
  int64_t h = 0, m = 0, sec = 0, ms = 0;
  if (!TryInt32(hours, h) || !TryInt32(minutes, m)) return false;
  if (hasSeconds && !TryInt32(seconds, sec)) return false;
  if (hasMillis && !TryInt32(millis, ms)) return false;
  return EncodeTimeChecked(AdjustHour(h, offset), m, sec, ms, out);
}

// Expects a value from 0 to 99; higher digits would be dropped.
void AppendTwoDigits(std::string& s, int v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}

// Expects milliseconds since midnight, below one day. For 45296007 the parts are hour 12, minute
// 34, second 56 and 7 ms, which in mode 1 is written as "12:34:56.7". Modes other than 1 give the
// 12-hour clock.
std::string TimeText(int mode24, int32_t msOfDay) {
  const int ms = msOfDay % 1000;
  const int sec = msOfDay / 1000 % 60;
  const int min = msOfDay / 60000 % 60;
  const int hour = msOfDay / 3600000;
  std::string s;
  const bool twelve = mode24 != 1;
  // On the 12-hour clock both 0 and 12 are shown as 12, and the suffix below tells them apart;
  // AdjustHour reverses this when the text is read.
  AppendTwoDigits(s, twelve ? (hour % 12 == 0 ? 12 : hour % 12) : hour);
  s += ':';
  AppendTwoDigits(s, min);
  // Seconds are written whenever milliseconds follow, so that no part of the
  // time is lost on the way through text.
  if (sec != 0 || ms != 0) {
    s += ':';
    AppendTwoDigits(s, sec);
    if (ms != 0) {
      s += '.';
      s += std::to_string(ms);
    }
  }
  if (twelve) s += hour < 12 ? " AM" : " PM";
  return s;
}

std::string DateText(int32_t day) {
  platform::DateParts d;
  // The answer of DecodeDate is not tested here because the callers take the day from
  // SplitOrRaise, which has already raised for a value that cannot be split.
  platform::DecodeDate(static_cast<double>(day), d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

void SplitOrRaise(double value, int32_t& day, int32_t& ms) {
  if (!platform::SplitDateTime(value, day, ms))
    throw platform::EConvertError(kInvalidDateTimeValue);
}

// --- Reading formats: shared by the formatter and the given-format parsers --

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view what) {
  // Needs at <= s.size(), since the unsigned subtraction would otherwise wrap and let the loop
  // read past the end.
  if (s.size() - at < what.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (AsciiUpper(s[at + k]) != AsciiUpper(what[k])) return false;
  return true;
}

// The index after the quoted run that starts at `at` (its closing quote), or
// the format's end when it is not closed.
size_t QuotedRunEnd(std::string_view f, size_t at) {
  // The run ends at the same quote character that opened it, so a double quote inside single
  // quotes is plain content. For "'at' h" with at = 0 the closing quote is at 3 and the answer is
  // 4.
  const size_t close = f.find(f[at], at + 1);
  return close == std::string_view::npos ? f.size() : close + 1;
}

// The length of a 12-hour marker token at `at` ("am/pm", "a/p", "ampm"), 0
// where there is none.
size_t AmPmTokenLength(std::string_view f, size_t at) {
  // The length also names the token: AmPmTextsAt tells the three forms apart by 5, 3 and 4, so
  // these numbers must stay distinct and in step with it.
  if (StartsWithNoCase(f, at, "am/pm")) return 5;
  if (StartsWithNoCase(f, at, "a/p")) return 3;
  if (StartsWithNoCase(f, at, "ampm")) return 4;
  return 0;
}

// The two texts the formatter writes for the token of `length` at `at`:
// "am/pm" and "a/p" in the format's own letters, "ampm" as the settings' texts.
struct AmPmTexts {
  std::string am, pm;
};
AmPmTexts AmPmTextsAt(std::string_view f, size_t at, size_t length,
                      const TOstrakLocaleSettings& settings) {
  // The letters are copied from the format with their case, stepping over the slash: "AM/pm" gives
  // the texts "AM" and "pm".
  if (length == 5) return {std::string(f.substr(at, 2)), std::string(f.substr(at + 3, 2))};
  if (length == 3) return {std::string(1, f[at]), std::string(1, f[at + 2])};
  return {settings.TimeAMString, settings.TimePMString};
}

// Quoted runs are stepped over, so a format that merely quotes "am/pm" as a literal stays on the
// 24-hour clock.
bool FormatUsesAmPm(std::string_view f) {
  for (size_t i = 0; i < f.size();) {
    if (f[i] == '\'' || f[i] == '"') {
      i = QuotedRunEnd(f, i);
      continue;
    }
    if (AmPmTokenLength(f, i) != 0) return true;
    ++i;
  }
  return false;
}

// What stands in a text for the format's separator `c`: "/" and ":" are
// written as the settings' separators, and the character itself is read too.
std::string SeparatorsFor(char c, const TOstrakLocaleSettings& settings) {
  // With a DateSeparator of '.', the format's "/" gives the set "/.", so both "05/03/2024" and
  // "05.03.2024" can be cut. The set is used with find_first_of, so a repeated character does no
  // harm.
  std::string r(1, c);
  if (c == '/') r += settings.DateSeparator;
  if (c == ':') r += settings.TimeSeparator;
  return r;
}

// Steps over the quoted run at `at` (a literal the formatter copies), whose
// first character can be the separator too; the index after it.
size_t SkipQuotedRun(std::string_view f, size_t at, std::string& separators) {
  const size_t end = QuotedRunEnd(f, at);
  // Applies only while no separator is known, so an earlier one keeps its place. In "hh'h'nn" the
  // run becomes the separator "h"; an empty run, where end is at + 2, adds nothing.
  if (separators.empty() && end > at + 2 && f[at + 1] != f[at]) separators.assign(1, f[at + 1]);
  return end;
}

// The text up to the first of `separators` (all of it when none is there or
// no separator is known); `rest` keeps what follows that separator.
std::string_view TakePart(std::string_view& rest, std::string_view separators) {
  const size_t p = separators.empty() ? std::string_view::npos : rest.find_first_of(separators);
  const std::string_view part = rest.substr(0, p);
  // When no separator is found the whole remainder is the part and rest becomes empty. A later
  // slot then gets an empty part and its integer fails to parse, which is how a text with too few
  // parts is refused.
  rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
  return part;
}

// --- Given formats ----------------------------------------------------------
// The parsers read what the formatter writes for the same format and
// settings: the same letters ("n" is minutes), "/" and ":" as the settings'
// separators, the 12-hour markers of the format's token.

bool TryFormattedDate(std::string_view text, std::string_view format,
                      const TOstrakLocaleSettings& settings, double& out) {
  // Works in two passes: the format is reduced to the order of its D, M and Y letters and a set of
  // separators, then the text is cut in that order. With "dd/mm/yyyy" the slots are D, M, Y, so
  // "05/03/2024" gives day 5, month 3, year 2024.
  char slots[3] = {};
  int slotCount = 0;
  char previous = 0;
  std::string separators;
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c == '\'' || c == '"') {
      i = SkipQuotedRun(format, i, separators);
      continue;
    }
    const char u = AsciiUpper(c);
    if (u == 'D' || u == 'M' || u == 'Y') {
      // A run such as "yyyy" fills one slot, because a letter equal to the previous one is
      // skipped; the count test keeps the array within its three places.
      if (u != previous && slotCount < 3) slots[slotCount++] = u;
      previous = u;
    } else if (c != ' ' && separators.empty()) {
      separators = SeparatorsFor(c, settings);
    }
    ++i;
  }
  // A part missing from the format keeps 0, which EncodeDateChecked refuses, so the format must
  // name day, month and year. Each part is read as a number, so month and day names in the text
  // are refused too.
  int64_t day = 0, month = 0, year = 0;
  size_t yearLength = 4;
  std::string_view rest = text;
  for (int i = 0; i < slotCount; ++i) {
    const std::string_view part = TakePart(rest, separators);
    int64_t v = 0;
    if (!TryInt32(part, v)) return false;
    if (slots[i] == 'D') day = v;
    if (slots[i] == 'M') month = v;
    if (slots[i] == 'Y') {
      year = v;
      // The length of the written part, and not its value, decides whether the century is added:
      // "24" is completed, "0024" is taken as the year 24.
      yearLength = part.size();
    }
  }
  if (yearLength <= 2) {
    const int64_t current = CurrentYear();
    const int64_t window = settings.TwoDigitYearCenturyWindow;
    // Picks the century so that the year falls in the 100 years starting at current - window. With
    // 2024 and a window of 50 that start is 1974 and the base is 1900: "80" gives 1980, while "30"
    // gives 1930, which lies before 1974 and moves to 2030. A window of 0 keeps the current
    // century.
    year += ((current - window) / 100) * 100;
    if (window > 0 && year < current - window) year += 100;
  }
  return EncodeDateChecked(year, month, day, out);
}

// Where `marker` stands in `part`, ignoring case.
size_t FindNoCase(const std::string& part, const std::string& marker) {
  // The bound is written as a sum so that a marker longer than the part gives no match instead of
  // wrapping. An empty marker would match at 0; TryFormattedTime keeps its markers non-empty.
  for (size_t at = 0; at + marker.size() <= part.size(); ++at)
    if (StartsWithNoCase(part, at, marker)) return at;
  return std::string::npos;
}

bool TryFormattedTime(std::string_view text, std::string_view format,
                      const TOstrakLocaleSettings& settings, double& out) {
  // Reads the format into an order of H, M, S and Z slots, cuts the text into as many parts,
  // removes a 12-hour marker from whichever part holds it, and then turns the parts into numbers.
  // The marker must go before the numbers are read, since TryInt32 refuses letters.
  char slots[4] = {};
  int slotCount = 0;
  bool twelve = false;
  std::string am = "AM", pm = "PM";
  std::string separators;
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c == '\'' || c == '"') {
      i = SkipQuotedRun(format, i, separators);
      continue;
    }
    if (const size_t length = AmPmTokenLength(format, i)) {
      AmPmTexts texts = AmPmTextsAt(format, i, length, settings);
      // The first marker token in the format decides. If the settings leave either text empty the
      // defaults stay, because an empty marker would be found in every part.
      if (!twelve && !texts.am.empty() && !texts.pm.empty()) {
        am = std::move(texts.am);
        pm = std::move(texts.pm);
      }
      twelve = true;
      i += length;
      continue;
    }
    char u = AsciiUpper(c);
    // Reached when no complete marker token starts here. A bare AM or PM in the format also
    // selects the 12-hour clock and leaves the marker texts as they are.
    if ((u == 'A' || u == 'P') && i + 1 < format.size() && AsciiUpper(format[i + 1]) == 'M') {
      twelve = true;
      i += 2;  // that M is part of the suffix, not the minutes
      continue;
    }
    if (u == 'N') u = 'M';  // minutes, as the formatter writes them
    if (u == 'H' || u == 'M' || u == 'S' || u == 'Z') {
      bool seen = false;
      // Looks through all slots filled so far, so a letter that comes back later in the format
      // does not get a second slot. Minutes written as "n" and as "m" share one slot.
      for (int k = 0; k < slotCount; ++k) seen = seen || slots[k] == u;
      if (!seen && slotCount < 4) slots[slotCount++] = u;
    } else if (u != 'A' && u != 'P' && c != ' ' && separators.empty()) {
      separators = SeparatorsFor(c, settings);
    }
    ++i;
  }
  std::string parts[4];
  std::string_view rest = text;
  for (int i = 0; i < slotCount; ++i) {
    // Without a separator left, the milliseconds follow a ".".
    const bool separated =
        !separators.empty() && rest.find_first_of(separators) != std::string_view::npos;
    // For "hh:nn:ss.zzz" and "10:20:30.456" the first two parts end at colons. The remainder
    // "30.456" has no colon, so the cut falls at the point and gives "30", which leaves "456" for
    // the last slot.
    parts[i] = std::string(TakePart(rest, separated ? std::string_view(separators) : "."));
  }
  int offset = -1;
  if (twelve) {
    // If the text carries no marker the offset stays 0: an hour of 12 is then read as midnight and
    // other hours as they stand.
    offset = 0;
    bool found = false;
    for (int i = 0; i < slotCount; ++i) {
      if (!found) {
        const size_t atAm = FindNoCase(parts[i], am), atPm = FindNoCase(parts[i], pm);
        // The earlier marker counts; where both start, the longer one.
        const bool isPm = atPm < atAm || (atPm == atAm && atPm != std::string::npos &&
                                          pm.size() > am.size());
        const size_t at = isPm ? atPm : atAm;
        if (at != std::string::npos) {
          found = true;
          if (isPm) offset = 12;
          parts[i].erase(at, (isPm ? pm : am).size());
        }
      }
      // Removing the marker from "20 PM" leaves "20 ", which the integer parser would refuse
      // without this trim.
      parts[i] = std::string(platform::TrimBlanks(parts[i]));
    }
  }
  // Slots that the format does not have stay 0, so "hh:nn" gives a time with zero seconds and
  // milliseconds.
  int64_t h = 0, m = 0, s = 0, ms = 0;
  for (int i = 0; i < slotCount; ++i) {
    int64_t v = 0;
    if (!TryInt32(parts[i], v)) return false;
    switch (slots[i]) {
      case 'H':
        h = v;
        break;
      case 'M':
        m = v;
        break;
      case 'S':
        s = v;
        break;
      // Z is the one letter left. Its part is a plain count of milliseconds, so "5" and "005" both
      // mean 5 ms, matching the unpadded and padded forms of the formatter.
      default:
        ms = v;
        break;
    }
  }
  return EncodeTimeChecked(AdjustHour(h, offset), m, s, ms, out);
}

// --- Numbers ----------------------------------------------------------------

// Splits a number text: blanks, sign, digits, one separator, digits, and
// (when allowed) an exponent, then blanks. At least one digit.
struct NumberParts {
  bool negative = false;
  // Views into the text given to SplitNumber, which must outlive this struct. Either may be empty,
  // but not both after a successful split.
  std::string_view integer, fraction;
  int64_t exponent = 0;  // saturated at +-10^9
};

// Does no arithmetic on the mantissa, so TryTextToFloat and TryTextToCurrency share the syntax and
// apply their own range rules. The struct must come in with its default values, as fields for
// absent parts are not written.
bool SplitNumber(std::string_view t, char separator, bool allowExponent, NumberParts& p) {
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) p.negative = t[i++] == '-';
  size_t start = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  p.integer = t.substr(start, i - start);
  if (i < t.size() && t[i] == separator) {
    start = ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    p.fraction = t.substr(start, i - start);
  }
  // Accepts "5." and ".5" but refuses a lone separator or sign.
  if (p.integer.empty() && p.fraction.empty()) return false;
  if (allowExponent && i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    bool negExp = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negExp = t[i++] == '-';
    start = i;
    int64_t e = 0;
    while (i < t.size() && IsDigit(t[i])) {
      // Digits are still consumed but no longer added once e reaches 10^9. This keeps e below
      // 10^10, so a very long exponent cannot overflow and is still far outside the range of a
      // double.
      if (e < 1000000000) e = e * 10 + (t[i] - '0');
      ++i;
    }
    if (i == start) return false;
    p.exponent = negExp ? -e : e;
  }
  while (i < t.size() && t[i] == ' ') ++i;
  // Whatever could not be read as part of the number, such as a second separator or a stray
  // letter, leaves i short of the end and refuses the text.
  return i == t.size();
}

bool TryTextToFloat(std::string_view t, char separator, double& out) {
  NumberParts p;
  if (!SplitNumber(t, separator, true, p)) return false;
  // The number is rebuilt in the one form std::from_chars reads: a '.' as separator, no blanks and
  // no leading plus. That function ignores the locale, so the caller's separator must be replaced
  // here.
  std::string norm;
  norm.reserve(p.integer.size() + p.fraction.size() + 16);
  if (p.negative) norm += '-';
  norm += p.integer.empty() ? std::string_view("0") : p.integer;
  if (!p.fraction.empty()) {
    norm += '.';
    norm += p.fraction;
  }
  norm += 'e';
  norm += std::to_string(p.exponent);
  double v = 0;
  const auto r =
      std::from_chars(norm.data(), norm.data() + norm.size(), v, std::chars_format::general);
  // std::from_chars reports too large and too small numbers with the same code and leaves v
  // unchanged, so the two must be told apart from the digits.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal exponent of the first
    // significant digit.
    int64_t leadingZeros = 0;
    std::string digits = std::string(p.integer) + std::string(p.fraction);
    while (static_cast<size_t>(leadingZeros) < digits.size() &&
           digits[static_cast<size_t>(leadingZeros)] == '0')
      ++leadingZeros;
    // For "1e400" the magnitude is 1 - 1 - 0 + 400 = 400, an overflow, and the text is refused.
    // For "0.001e-400" it is 1 - 1 - 3 - 400 = -403, an underflow, which is read as zero with its
    // sign kept.
    const int64_t magnitude =
        static_cast<int64_t>(p.integer.size()) - 1 - leadingZeros + p.exponent;
    if (magnitude > 0) return false;
    out = p.negative ? -0.0 : 0.0;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != norm.data() + norm.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The result counts ten-thousandths in an integer, so the value never passes through a double.
// "12.34567" pushes 1, 2, 3, 4, 5, 6 to give 123456, and the fifth decimal 7 rounds it to 123457.
// Exponents are not accepted.
bool TryTextToCurrency(std::string_view t, char separator, int64_t& out) {
  NumberParts p;
  if (!SplitNumber(t, separator, false, p)) return false;
  const uint64_t limit =
      p.negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  auto push = [&](int d) {
    // The same test before multiplying as in TryParseInteger; the limit is one larger for negative
    // values because the int64_t range is.
    if (v > (limit - static_cast<uint64_t>(d)) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(d);
    return true;
  };
  for (char c : p.integer)
    if (!push(c - '0')) return false;
  // Four decimals are pushed in every case, with zeros for missing ones, so that "1.5" becomes
  // 15000 and not 15.
  for (size_t k = 0; k < 4; ++k)
    if (!push(k < p.fraction.size() ? p.fraction[k] - '0' : 0)) return false;
  // The fifth decimal alone decides the rounding; later digits are checked for syntax by
  // SplitNumber but have no weight.
  if (p.fraction.size() > 4 && p.fraction[4] >= '5') {
    if (v == limit) return false;
    ++v;  // half away from zero: the magnitude grows
  }
  if (!p.negative)
    out = static_cast<int64_t>(v);
  else
    out = v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return true;
}

std::string Replaced(std::string_view s, char from, char to) {
  std::string r(s);
  for (char& c : r)
    if (c == from) c = to;
  return r;
}

// --- Field buffers ----------------------------------------------------------

bool IsDateTimeType(int type) {
  return type == kFieldTypeDate || type == kFieldTypeTime || type == kFieldTypeTimestamp;
}

// Dates are a 32-bit day number, times a 32-bit count of milliseconds, and timestamps a double
// counting milliseconds. Types other than the timestamp get 4, so callers must pass one of the
// three date-time types.
size_t StoredSize(int type) {
  return type == kFieldTypeTimestamp ? 8 : 4;
}

// The terminator has to lie within the capacity, and memchr stops there, so an unterminated buffer
// is refused and not read past its end. The text is copied out because the callers then write the
// binary value over the same buffer.
bool ReadText(const void* buffer, size_t capacity, std::string& text) {
  if (buffer == nullptr || capacity == 0) return false;  // no room even for the terminator
  const char* p = static_cast<const char*>(buffer);
  const void* end = std::memchr(p, 0, capacity);
  if (end == nullptr) return false;
  text.assign(p, static_cast<const char*>(end));
  return true;
}

bool WriteText(void* buffer, size_t capacity, std::string_view text) {
  char* p = static_cast<char*>(buffer);
  // The capacity includes the terminator. Text that does not fit is not cut short: the buffer
  // becomes an empty string, or stays untouched when the capacity is 0.
  if (text.size() + 1 > capacity) {
    if (capacity > 0) p[0] = 0;
    return false;
  }
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return true;
}

}  // namespace

// Writes the binary form that LoadDateTime reads. Nothing is written unless the size and the value
// both pass, so a false answer leaves the buffer as it was. The copies use memcpy, so the buffer
// needs no particular alignment.
bool StoreDateTime(void* buffer, size_t capacity, int type, double value) {
  if (capacity < StoredSize(type)) return false;
  int32_t day = 0, ms = 0;
  if (!platform::SplitDateTime(value, day, ms)) return false;
  const int32_t dayNumber = day + kDateTimeZeroDayNumber;
  if (type == kFieldTypeDate) {
    std::memcpy(buffer, &dayNumber, 4);
  } else if (type == kFieldTypeTime) {
    std::memcpy(buffer, &ms, 4);
  } else {
    // The product is formed in 64 bits because the milliseconds of even a month exceed 32 bits.
    // The largest stamp, at the end of 9999, is about 3.2 * 10^14, well below 2^53, so the double
    // holds it exactly.
    const double stamp = static_cast<double>(int64_t{dayNumber} * kMsPerDay + ms);
    std::memcpy(buffer, &stamp, 8);
  }
  return true;
}

void StoreDateTimeZero(void* buffer, size_t capacity, int type) {
  // A buffer too small for the value is left untouched, since there is no place to write the zero.
  if (capacity < StoredSize(type)) return;
  if (type == kFieldTypeDate) {
    // The zero of a date field is the day number of the platform's zero date and not the integer
    // 0, which lies below kFirstDayNumber and would be refused by LoadDateTime.
    const int32_t v = kDateTimeZeroDayNumber;
    std::memcpy(buffer, &v, 4);
  } else if (type == kFieldTypeTime) {
    const int32_t v = 0;
    std::memcpy(buffer, &v, 4);
  } else {
    const double v = kDateTimeZeroTimestamp;
    std::memcpy(buffer, &v, 8);
  }
}

// The reverse of StoreDateTime, with range tests because the buffer can hold any bytes. On a false
// answer value is not assigned.
bool LoadDateTime(const void* buffer, size_t capacity, int type, double& value) {
  if (capacity < StoredSize(type)) return false;
  if (type == kFieldTypeDate) {
    int32_t d = 0;
    std::memcpy(&d, buffer, 4);
    if (d < kFirstDayNumber || d > kLastDayNumber) return false;
    value = static_cast<double>(d - kDateTimeZeroDayNumber);
    return true;
  }
  if (type == kFieldTypeTime) {
    int32_t ms = 0;
    std::memcpy(&ms, buffer, 4);
    if (ms < 0 || ms >= kMsPerDay) return false;
    value = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
    return true;
  }
  double stamp = 0;
  std::memcpy(&stamp, buffer, 8);
  // NaN, infinities and out-of-range stamps are turned away before llround, whose result would be
  // unspecified for them. The upper bound is the first millisecond after the last day and is
  // itself excluded.
  if (!std::isfinite(stamp) || stamp < static_cast<double>(kFirstDayNumber * kMsPerDay) ||
      stamp >= static_cast<double>((int64_t{kLastDayNumber} + 1) * kMsPerDay))
    return false;
  const int64_t t = std::llround(stamp);
  const int64_t day = t / kMsPerDay, ms = t % kMsPerDay;
  // Rounding can still carry a stamp in the last half millisecond of 9999-12-31 into the following
  // day, so the day is tested again.
  if (day > kLastDayNumber) return false;
  value = platform::ComposeDateTime(static_cast<double>(day - kDateTimeZeroDayNumber),
                                    static_cast<double>(ms) / static_cast<double>(kMsPerDay));
  return true;
}

namespace {

// --- The date-time formatter ------------------------------------------------

void AppendNumber(std::string& s, int v, int width) {
  std::string digits = std::to_string(v);
  // The width is a minimum: 7 with width 3 gives "007", while a longer number is written whole.
  // Expects v not to be negative, as the zeros would go in front of the sign.
  if (static_cast<int>(digits.size()) < width)
    s.append(static_cast<size_t>(width) - digits.size(), '0');
  s += digits;
}

// The text in a date, time or timestamp field's buffer, parsed by the
// field's own rule (the timestamp one throws EConvertError), stored in its
// place; anything that fails leaves the field zero and answers false.
template <class ParseDate, class ParseTime, class ConvertTimestamp>
bool ParseDateTimeField(void* buffer, size_t capacity, int fieldType, ParseDate&& parseDate,
                        ParseTime&& parseTime, ConvertTimestamp&& convertTimestamp) {
  // Other field types count as success with the buffer untouched, so a caller can pass its fields
  // through without sorting them first.
  if (!IsDateTimeType(fieldType)) return true;
  std::string text;
  double value = 0;
  bool ok = ReadText(buffer, capacity, text);
  if (ok) {
    if (fieldType == kFieldTypeDate)
      ok = parseDate(text, value);
    else if (fieldType == kFieldTypeTime)
      ok = parseTime(text, value);
    else {
      // Only the conversion error is turned into false; other exceptions go on to the caller, with
      // the buffer still holding the text.
      try {
        value = convertTimestamp(text);
      } catch (const platform::EConvertError&) {
        ok = false;
      }
    }
  }
  if (ok && StoreDateTime(buffer, capacity, fieldType, value)) return true;
  StoreDateTimeZero(buffer, capacity, fieldType);
  return false;
}

}  // namespace

[[noreturn]] void RaiseConvertError(std::string_view format,
                                    std::initializer_list<std::string_view> args) {
  std::string message;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      // A %s without an argument left is dropped. Inserted text goes straight to the message and
      // is not scanned again, so a "%s" inside it stays literal.
      if (arg != args.end()) message += *arg++;
      ++i;
    } else {
      message += format[i];
    }
  }
  throw platform::EConvertError(message);
}

// Engine formats.

std::string DateToEngineText(double value) {
  int32_t day = 0, ms = 0;
  SplitOrRaise(value, day, ms);
  return DateText(day);
}

std::string TimeToEngineText(int mode24, double value) {
  int32_t day = 0, ms = 0;
  SplitOrRaise(value, day, ms);
  return TimeText(mode24, ms);
}

std::string TimestampToEngineText(int mode24, double value) {
  int32_t day = 0, ms = 0;
  SplitOrRaise(value, day, ms);
  return DateText(day) + " " + TimeText(mode24, ms);
}

double EngineTextToDate(std::string_view text) {
  double v = 0;
  if (!TryEngineDate(text, v)) RaiseConvertError(kInvalidDate, {text});
  return v;
}

double EngineTextToTime(std::string_view text) {
  double v = 0;
  if (!TryEngineTime(text, v)) RaiseConvertError(kInvalidTime, {text});
  return v;
}

double EngineTextToTimestamp(std::string_view text) {
  // Splits at the first blank, so in "2024-03-05 10:20 PM" the time part keeps its marker. Text
  // without a blank is a time alone when it has a colon and a date alone otherwise; a lone time
  // must therefore write its marker without a blank, as in "10:20PM".
  const size_t blank = text.find(' ');
  double date = 0, time = 0;
  if (blank != std::string_view::npos) {
    if (!TryEngineDate(text.substr(0, blank), date)) RaiseConvertError(kInvalidDate, {text});
    if (!TryEngineTime(text.substr(blank + 1), time)) RaiseConvertError(kInvalidTime, {text});
    // Joined by the day-fraction rule, so dates before 1899-12-30 keep their time.
    return platform::ComposeDateTime(date, time);
  }
  if (text.find(':') != std::string_view::npos) return EngineTextToTime(text);
  return EngineTextToDate(text);
}

std::string BooleanToEngineText(bool value) {
  return value ? "True" : "False";
}

bool EngineTextToBoolean(std::string_view text) {
  // Case is ignored but blanks are not trimmed, so " true" is refused. No return follows the raise
  // because RaiseConvertError is declared noreturn.
  const std::string upper = AsciiUpperText(text);
  if (upper == "TRUE") return true;
  if (upper == "FALSE") return false;
  RaiseConvertError(kInvalidBoolean, {text});
}

std::string FloatToEngineText(double value) {
  return FloatToText(value, '.');
}

double EngineTextToFloat(std::string_view text, const TOstrakLocaleSettings& settings) {
  double v = 0;
  // Points are changed to the settings' separator before parsing, so with ',' both "1.5" and "1,5"
  // are read. The temporary string lives until the call returns, which covers the views
  // NumberParts keeps into it. The error message still gets the original text.
  if (!TryTextToFloat(Replaced(text, '.', settings.DecimalSeparator), settings.DecimalSeparator, v))
    RaiseConvertError(kInvalidFloat, {text});
  return v;
}

std::string CurrencyToEngineText(int64_t value) {
  return CurrencyToText(value, '.');
}

int64_t EngineTextToCurrency(std::string_view text, const TOstrakLocaleSettings& settings) {
  int64_t v = 0;
  if (!TryTextToCurrency(Replaced(text, '.', settings.DecimalSeparator), settings.DecimalSeparator,
                         v))
    RaiseConvertError(kInvalidFloat, {text});
  return v;
}

// Given formats.

double FormattedTextToDate(std::string_view text, std::string_view format,
                           const TOstrakLocaleSettings& settings) {
  double v = 0;
  if (!TryFormattedDate(text, format, settings, v)) RaiseConvertError(kInvalidDate, {text});
  return v;
}

double FormattedTextToTime(std::string_view text, std::string_view format,
                           const TOstrakLocaleSettings& settings) {
  double v = 0;
  if (!TryFormattedTime(text, format, settings, v)) RaiseConvertError(kInvalidTime, {text});
  return v;
}

double FormattedTextToDateTime(std::string_view text, std::string_view dateFormat,
                               std::string_view timeFormat, const TOstrakLocaleSettings& settings) {
  // The date part ends at the first blank, so a date format whose text contains blanks cannot be
  // read through here. The time part keeps its later blanks, including one before a marker.
  const size_t blank = text.find(' ');
  const std::string_view datePart = text.substr(0, blank);
  const std::string_view timePart =
      blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  // Unlike the engine format, both parts and both formats are required. This general message is
  // for an incomplete text; a part that is present but wrong gets the date or time message below.
  if (datePart.empty() || timePart.empty() || dateFormat.empty() || timeFormat.empty())
    RaiseConvertError(kInvalidDateTime, {text});
  double date = 0, time = 0;
  if (!TryFormattedDate(datePart, dateFormat, settings, date))
    RaiseConvertError(kInvalidDate, {text});
  if (!TryFormattedTime(timePart, timeFormat, settings, time))
    RaiseConvertError(kInvalidTime, {text});
  return platform::ComposeDateTime(date, time);
}

double FormattedTextToFloat(std::string_view text, char decimalChar,
                            const TOstrakLocaleSettings& settings) {
  double v = 0;
  if (!TryTextToFloat(Replaced(text, decimalChar, settings.DecimalSeparator),
                      settings.DecimalSeparator, v))
    RaiseConvertError(kInvalidFloat, {text});
  return v;
}

int64_t FormattedTextToCurrency(std::string_view text, char decimalChar,
                                const TOstrakLocaleSettings& settings) {
  int64_t v = 0;
  if (!TryTextToCurrency(Replaced(text, decimalChar, settings.DecimalSeparator),
                         settings.DecimalSeparator, v))
    RaiseConvertError(kInvalidFloat, {text});
  return v;
}

std::string FloatToFormattedText(char decimalChar, double value) {
  return FloatToText(value, decimalChar);
}

std::string CurrencyToFormattedText(char decimalChar, int64_t value) {
  return CurrencyToText(value, decimalChar);
}

int CurrentYear() {
  platform::DateParts d;
  // Falls back to the year of the platform's zero date when today's date cannot be decoded, so
  // that the two-digit year window still has a base.
  if (!platform::DecodeDate(Today(), d)) return 1899;
  return d.year;
}

bool TryFormatDateTime(std::string_view f, double value, const TOstrakLocaleSettings& settings,
                       std::string& result) {
  platform::DateParts date;
  platform::TimeParts time;
  // A value that cannot be decoded returns before result is cleared, so the caller's string is
  // left as it was.
  if (!platform::DecodeDate(value, date) || !platform::DecodeTime(value, time)) return false;
  const int weekDay = platform::DayOfWeek(value);  // 1 Sunday
  // Determined before writing starts, because the hour usually stands ahead of the marker that
  // changes how it is written.
  const bool twelve = FormatUsesAmPm(f);
  result.clear();
  char lastToken = 0;
  size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '\'' || c == '"') {
      const size_t close = f.find(c, i + 1);
      const size_t contentEnd = close == std::string_view::npos ? f.size() : close;
      // When the closing quote is missing, the remainder of the format is copied as literal text.
      result.append(f.substr(i + 1, contentEnd - i - 1));
      i = QuotedRunEnd(f, i);
      continue;
    }
    char token = AsciiUpper(c);
    const bool letter = token >= 'A' && token <= 'Z';
    if (!letter) {
      result += c == '/' ? settings.DateSeparator : (c == ':' ? settings.TimeSeparator : c);
      ++i;
      continue;
    }
    // An "m" token means minutes when the last letter token was the hour, and months otherwise.
    // Separators and quoted runs do not change lastToken, so "hh:mm" gives minutes; the token
    // recorded after it is N, so a further "mm" would be the month.
    if (token == 'M' && lastToken == 'H') token = 'N';
    lastToken = token;
    // The run is counted by the letter in the format and not by token, which may just have been
    // changed from M to N.
    size_t count = 1;
    while (i + count < f.size() && AsciiUpper(f[i + count]) == AsciiUpper(c)) ++count;
    switch (token) {
      case 'Y':
        // One or two letters give two digits, three or more give four: 2024 is written as "24" or
        // "2024".
        if (count <= 2)
          AppendNumber(result, date.year % 100, 2);
        else
          AppendNumber(result, date.year, 4);
        break;
      case 'M':
        if (count == 1)
          AppendNumber(result, date.month, 1);
        else if (count == 2)
          AppendNumber(result, date.month, 2);
        else if (count == 3)
          result += settings.ShortMonthNames[static_cast<size_t>(date.month - 1)];
        else
          result += settings.LongMonthNames[static_cast<size_t>(date.month - 1)];
        break;
      case 'D':
        // One or two letters give the day of the month, three the short and four or more the long
        // weekday name. DayOfWeek starts at 1 and the name tables at 0, hence the - 1.
        if (count == 1)
          AppendNumber(result, date.day, 1);
        else if (count == 2)
          AppendNumber(result, date.day, 2);
        else if (count == 3)
          result += settings.ShortDayNames[static_cast<size_t>(weekDay - 1)];
        else
          result += settings.LongDayNames[static_cast<size_t>(weekDay - 1)];
        break;
      case 'H': {
        int h = time.hour;
        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
        AppendNumber(result, h, count >= 2 ? 2 : 1);
        break;
      }
      case 'N':
        AppendNumber(result, time.minute, count >= 2 ? 2 : 1);
        break;
      case 'S':
        AppendNumber(result, time.second, count >= 2 ? 2 : 1);
        break;
      case 'Z':
        // Three letters pad to three digits and fewer write the bare count: 7 ms is "007" or "7".
        // The bare form is still a count of milliseconds and not a fraction.
        AppendNumber(result, time.millisecond, count >= 3 ? 3 : 1);
        break;
      case 'A':
        // The index moves by the length of the marker and not by count, which is 1 for the single
        // "a" of "am/pm"; the continue below skips the common step at the end of the loop.
        if (const size_t length = AmPmTokenLength(f, i)) {
          const AmPmTexts texts = AmPmTextsAt(f, i, length, settings);
          result += time.hour < 12 ? texts.am : texts.pm;
          i += length;
        } else {
          result += c;
          ++i;
        }
        continue;
      default:
        // A letter without a meaning here is copied as it is.
        result += c;
        ++i;
        continue;
    }
    i += count;
  }
  return true;
}

// Field buffers.

bool TextToDateTimeField(void* buffer, size_t capacity, int fieldType) {
  // Replaces engine text with the binary value in the same buffer. The capacity is that of the
  // whole buffer, which has to hold the text first and then the 4 or 8 bytes of the value.
  return ParseDateTimeField(
      buffer, capacity, fieldType, [](const std::string& text, double& value) { return TryEngineDate(text, value); },
      [](const std::string& text, double& value) { return TryEngineTime(text, value); },
      [](const std::string& text) { return EngineTextToTimestamp(text); });
}

bool FormattedTextToDateTimeField(void* buffer, size_t capacity, int fieldType,
                                  std::string_view dateFormat, std::string_view timeFormat,
                                  const TOstrakLocaleSettings& settings) {
  return ParseDateTimeField(
      buffer, capacity, fieldType,
      [&](const std::string& text, double& value) { return TryFormattedDate(text, dateFormat, settings, value); },
      [&](const std::string& text, double& value) {
        return TryFormattedTime(text, timeFormat, settings, value);
      },
      [&](const std::string& text) { return FormattedTextToDateTime(text, dateFormat, timeFormat, settings); });
}

bool DateTimeFieldToFormattedText(void* buffer, size_t capacity, int fieldType,
                                  std::string_view dateFormat, std::string_view timeFormat,
                                  const TOstrakLocaleSettings& settings) {
  if (!IsDateTimeType(fieldType)) return true;
  double value = 0;
  std::string text;
  // The value is read completely before text is written over it. The capacity must cover the
  // formatted text and its terminator: the 4 bytes of a time field alone could not hold "10:20".
  bool ok = LoadDateTime(buffer, capacity, fieldType, value);
  if (ok) {
    if (fieldType == kFieldTypeDate) {
      ok = TryFormatDateTime(dateFormat, value, settings, text);
    } else if (fieldType == kFieldTypeTime) {
      ok = TryFormatDateTime(timeFormat, value, settings, text);
    } else {
      std::string timeText;
      ok = TryFormatDateTime(dateFormat, value, settings, text) &&
           TryFormatDateTime(timeFormat, value, settings, timeText);
      text += ' ';
      text += timeText;
    }
  }
  if (ok && WriteText(buffer, capacity, text)) return true;
  // Also covers values that could not be loaded or formatted, so on failure the buffer holds an
  // empty string and not leftover binary data, provided the capacity is not 0.
  WriteText(buffer, capacity, "");
  return false;
}

bool FormattedTextToNumberField(void* buffer, size_t capacity, int fieldType, int scale,
                                char decimalChar, const TOstrakLocaleSettings& settings) {
  if (fieldType != kFieldTypeFloat && fieldType != kFieldTypeBcd) return true;
  const size_t size = fieldType == kFieldTypeFloat ? sizeof(double) : sizeof(TBcd);
  std::string text;
  // The size is tested before anything is parsed, so the copies below have room for the value.
  bool ok = ReadText(buffer, capacity, text) && capacity >= size;
  if (ok) {
    try {
      if (fieldType == kFieldTypeFloat) {
        const double v = FormattedTextToFloat(text, decimalChar, settings);
        std::memcpy(buffer, &v, sizeof v);
      } else {
        TBcd bcd;
        // The BCD route reads the text as currency, so at most four decimals take part and
        // exponents are refused; the float route accepts exponents.
        CurrToBcdScaled(scale, bcd, FormattedTextToCurrency(text, decimalChar, settings));
        std::memcpy(buffer, &bcd, sizeof bcd);
      }
      return true;
    } catch (const platform::EConvertError&) {
      ok = false;
    }
  }
  if (capacity >= size) std::memset(buffer, 0, size);  // 0.0, or a BCD of precision 0
  return false;
}

bool NumberFieldToFormattedText(void* buffer, size_t capacity, int fieldType, char decimalChar) {
  if (fieldType != kFieldTypeFloat && fieldType != kFieldTypeBcd) return true;
  std::string text;
  bool ok = false;
  try {
    if (fieldType == kFieldTypeFloat && capacity >= sizeof(double)) {
      double v = 0;
      std::memcpy(&v, buffer, sizeof v);
      text = FloatToFormattedText(decimalChar, v);
      ok = true;
    } else if (fieldType == kFieldTypeBcd && capacity >= sizeof(TBcd)) {
      TBcd bcd;
      std::memcpy(&bcd, buffer, sizeof bcd);
      // The value passes through currency, so the text has at most four decimals.
      text = CurrencyToFormattedText(decimalChar, BcdToCurrency(bcd));
      ok = true;
    }
  } catch (const platform::EConvertError&) {
    ok = false;
  }
  // A buffer too small to hold the binary value leaves ok false and ends in the empty text below,
  // like a failed conversion.
  if (ok && WriteText(buffer, capacity, text)) return true;
  WriteText(buffer, capacity, "");
  return false;
}

// Numbers.

std::string IntToAnsiStr(int32_t value) {
  return std::to_string(value);
}

std::string Int64ToAnsiStr(int64_t value) {
  return std::to_string(value);
}

int32_t AnsiStrToInt(std::string_view text) {
  int64_t v = 0;
  if (!TryInt32(text, v)) RaiseConvertError(kInvalidInteger, {text});
  // Lossless, because TryInt32 has already bounded v to the 32-bit range.
  return static_cast<int32_t>(v);
}

int64_t AnsiStrToInt64(std::string_view text) {
  int64_t v = 0;
  if (!TryParseInteger(text, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(), v))
    RaiseConvertError(kInvalidInteger, {text});
  return v;
}

std::string FloatToAnsiStr(double value, const TOstrakLocaleSettings& settings) {
  return FloatToText(value, settings.DecimalSeparator);
}

std::string FloatToText(double value, char decimalSeparator) {
  // These texts are for output only: TextToFloat refuses letters, so they do not read back as
  // numbers.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buf[64];
  // A precision of 14 after the first digit gives 15 significant digits, few enough that 0.1 is
  // written as 0.1 and not with trailing noise. Scientific form gives digits and exponent
  // separately, which the layout below needs.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  // Near the largest double 15 digits round past it, and the text would no
  // longer read back; there the shortest text that reads back is written.
  double back = 0;
  const auto read = std::from_chars(buf, r.ptr, back, std::chars_format::scientific);
  if (read.ec != std::errc() || !std::isfinite(back) || back == 0)
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // s: [-]d.ddddddddddddddde[+-]xx
  const bool negative = s[0] == '-';
  const size_t ePos = s.find('e');
  std::string digits;
  // Collects the digits without sign or point. 1234.5 arrives as "1.23450000000000e+03" and, once
  // the trailing zeros are dropped, leaves "12345" with the exponent 3.
  for (size_t i = negative ? 1 : 0; i < ePos; ++i)
    if (IsDigit(s[i])) digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  // std::from_chars accepts a minus but not a plus, so a '+' before the exponent is stepped over.
  std::from_chars(s.data() + ePos + 1 + (s[ePos + 1] == '+' ? 1 : 0), s.data() + s.size(),
                  exponent);
  std::string out = negative ? "-" : "";
  // Exponents from -4 to 14 are written without E. 1234.5 has intLength 4 and is cut into "1234"
  // and "5", while 1200 has digits "12" and gets two zeros. 10^15 becomes "1E15".
  if (exponent >= -4 && exponent < 15) {
    if (exponent >= 0) {
      const size_t intLength = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= intLength) {
        out += digits;
        out.append(intLength - digits.size(), '0');
      } else {
        out += digits.substr(0, intLength);
        out += decimalSeparator;
        out += digits.substr(intLength);
      }
    } else {
      out += '0';
      out += decimalSeparator;
      // For 0.00125 the digits are "125" and the exponent -3, so two zeros go between the
      // separator and the digits.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += decimalSeparator;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
  }
  return out;
}

std::string CurrencyToText(int64_t value, char decimalSeparator) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic gives the right magnitude for the smallest int64_t too, where
  // a signed negation would overflow.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    std::string f = std::to_string(fraction);
    // The remainder loses its leading zeros as a number, so they are put back before the trailing
    // ones are cut: 5 becomes "0005" and gives "0.0005", 12050 leaves "2050" and gives "1.205".
    // The fraction is not zero here, so the trimming stops at a digit.
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += decimalSeparator;
    out += f;
  }
  return out;
}

double TextToFloat(std::string_view text, char decimalSeparator) {
  double v = 0;
  // Takes the given separator alone, unlike EngineTextToFloat, which also accepts a point.
  if (!TryTextToFloat(text, decimalSeparator, v)) RaiseConvertError(kInvalidFloat, {text});
  return v;
}

int64_t TextToCurrency(std::string_view text, char decimalSeparator) {
  int64_t v = 0;
  if (!TryTextToCurrency(text, decimalSeparator, v)) RaiseConvertError(kInvalidFloat, {text});
  return v;
}

int64_t DecodeScaledDecimal(int64_t value, const TOstrakLocaleSettings& settings) {
  // From the exact integer text, so that all 19 digits count.
  std::string s = Int64ToAnsiStr(value);
  const bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  // The last decimal digit of the value is the number of decimals and the digits before it are the
  // number. 123452 means "12345" with scale 2, so 123.45, returned as the currency 1234500.
  const size_t scale = static_cast<size_t>(s.back() - '0');
  s.pop_back();
  // Pads so that the separator has enough digits behind it: 53 leaves "5" with scale 3, becomes
  // "005" and ends as "0.005", a currency of 50. The sign was taken off first so that the zeros do
  // not land before it.
  if (s.size() < scale) s.insert(0, scale - s.size(), '0');
  const size_t at = s.size() - scale;
  s.insert(at, 1, settings.DecimalSeparator);
  // Needed for more than looks: the value 0 leaves no digits and a scale of 0, and the bare
  // separator would be refused by the parser, while "0." is read as zero.
  if (at == 0) s.insert(0, 1, '0');
  if (negative) s.insert(0, 1, '-');
  // Decimals beyond the fourth are rounded here, and a number too large for currency raises
  // EConvertError.
  return TextToCurrency(s, settings.DecimalSeparator);
}

// Validity tests.

bool IsValidWordText(std::string_view text) {
  int64_t v = 0;
  // Parsed as a 32-bit integer first and then narrowed, so a sign and leading blanks are accepted
  // as long as the value fits.
  return TryInt32(text, v) && v >= 0 && v <= 65535;
}

bool IsValidIntegerText(std::string_view text) {
  int64_t v = 0;
  return TryInt32(text, v);
}

bool IsValidSmallIntText(std::string_view text) {
  int64_t v = 0;
  return TryInt32(text, v) && v >= -32768 && v <= 32767;
}

bool IsValidLargeIntText(std::string_view text) {
  int64_t v = 0;
  return TryParseInteger(text, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), v);
}

bool IsValidBooleanText(std::string_view text) {
  const std::string upper = AsciiUpperText(text);
  // Must accept the same words as EngineTextToBoolean, which has its own copy of the comparison.
  return upper == "TRUE" || upper == "FALSE";
}

bool IsValidFloatText(std::string_view text, const TOstrakLocaleSettings& settings) {
  double v = 0;
  // The same call as in EngineTextToFloat, so a text that passes here converts there with the same
  // settings.
  return TryTextToFloat(Replaced(text, '.', settings.DecimalSeparator), settings.DecimalSeparator,
                        v);
}

bool IsValidCurrencyText(std::string_view text, const TOstrakLocaleSettings& settings) {
  int64_t v = 0;
  return TryTextToCurrency(Replaced(text, '.', settings.DecimalSeparator),
                           settings.DecimalSeparator, v);
}

bool IsValidDateText(std::string_view text) {
  double v = 0;
  return TryEngineDate(text, v);
}

bool IsValidTimeText(std::string_view text) {
  double v = 0;
  return TryEngineTime(text, v);
}

bool IsValidTimestampText(std::string_view text) {
  try {
    // The result is dropped; the raising form is used because the choice between date, time and
    // both is made inside it.
    EngineTextToTimestamp(text);
    return true;
  } catch (const platform::EConvertError&) {
    return false;
  }
}

bool IsValidLocalDateText(std::string_view text, const TOstrakLocaleSettings& settings) {
  double v = 0;
  return TryFormattedDate(text, settings.ShortDateFormat, settings, v);
}

bool IsValidLocalTimeText(std::string_view text, const TOstrakLocaleSettings& settings) {
  double v = 0;
  // Both formats are tried because a long format with seconds refuses "10:20", whose seconds part
  // would be empty, while the short one may accept it.
  return TryFormattedTime(text, settings.LongTimeFormat, settings, v) ||
         TryFormattedTime(text, settings.ShortTimeFormat, settings, v);
}

bool IsValidLocalDateTimeText(std::string_view text, const TOstrakLocaleSettings& settings) {
  // A date without a time is valid on its own; FormattedTextToDateTime would refuse it for the
  // missing time part.
  if (IsValidLocalDateText(text, settings)) return true;
  // The loop holds pointers, so the format strings are not copied. A conversion error from the
  // long format is swallowed to let the short one have its turn, and false is returned after both
  // have failed.
  for (const std::string* timeFormat : {&settings.LongTimeFormat, &settings.ShortTimeFormat}) {
    try {
      FormattedTextToDateTime(text, settings.ShortDateFormat, *timeFormat, settings);
      return true;
    } catch (const platform::EConvertError&) {
    }
  }
  return false;
}

}  // namespace ostrak

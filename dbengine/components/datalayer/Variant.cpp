// The Variant conversion table. Each reader switches on the source type
// once; doubles are checked against the target range before any cast (a
// cast of an out-of-range or NaN double is undefined), integers are checked
// as int64 before they narrow.
#include "dbengine/components/datalayer/Variant.h"

#include <cmath>
#include <limits>

#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/util/TextConversions.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

namespace datalayer {

namespace {

// Reads a tagged value as the type a caller asks for, or raises. Several tags share one storage
// form, so type_ decides which alternative std::get may take, and a new tag must be fitted into
// the kind tests and switches. The narrow integer readers go through AsInteger or AsInt64, while
// AsSingle and the non-text part of AsDate go through AsDouble. Cast and overflow errors name the
// stored type as their source, whatever reader stood in between.
constexpr int64_t kCurrencyScale = 10000;
// 2^63 is exact as a double while INT64_MAX is not, so the upper bound is tested with < against
// this value.
constexpr double kTwoPow63 = 9223372036854775808.0;

[[noreturn]] void CastError(TVarType from, TVarType to) {
  throw platform::EConvertError(FormatText(texts::kVariantCast, {VarTypeName(from), VarTypeName(to)}));
}

[[noreturn]] void OverflowError(TVarType from, TVarType to) {
  throw platform::EConvertError(
      FormatText(texts::kVariantOverflow, {VarTypeName(from), VarTypeName(to)}));
}

// Both ends are allowed. The types serve the error text only.
int64_t CheckedRange(int64_t v, int64_t low, int64_t high, TVarType from, TVarType to) {
  if (v < low || v > high) OverflowError(from, to);
  return v;
}

// Rounds to the nearest integer (ties to even, as the class library's Round).
int64_t DoubleToInt64(double v, TVarType from, TVarType to) {
  if (!std::isfinite(v)) OverflowError(from, to);
  // With the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(v);
  if (!(r >= -kTwoPow63 && r < kTwoPow63)) OverflowError(from, to);
  return static_cast<int64_t>(r);
}

// Ties go away from zero: 25000 (2.5) has whole 2 and rest 5000 and gives 3, and -25000 gives -3,
// as the remainder takes the sign of c. A Double of 2.5 gives 2 instead.
int64_t RoundCurrencyToInt(int64_t c) {
  const int64_t whole = c / kCurrencyScale;
  const int64_t rest = c % kCurrencyScale;
  if (rest >= kCurrencyScale / 2) return whole + 1;
  if (rest <= -kCurrencyScale / 2) return whole - 1;
  return whole;
}

// The returned reference is sure to live only as long as hold does, so the caller keeps hold in
// scope while it uses the settings.
const ostrak::TOstrakLocaleSettings& Settings(std::shared_ptr<const ostrak::TOstrakLocaleSettings>& hold) {
  hold = ostrak::UserFormatSettings();
  return *hold;
}

double TextToDouble(const std::string& text) {
  std::shared_ptr<const ostrak::TOstrakLocaleSettings> hold;
  return ostrak::TextToFloat(text, Settings(hold).DecimalSeparator);
}

// Boolean belongs here because it is stored as an int64 of 0 or 1. Currency is left out: its int64
// is scaled by 10000 and must not be read as a plain integer.
bool IsIntegerKind(TVarType t) {
  switch (t) {
    case TVarType::Smallint:
    case TVarType::Integer:
    case TVarType::Byte:
    case TVarType::Word:
    case TVarType::LongWord:
    case TVarType::Int64:
    case TVarType::Boolean:
      return true;
    default:
      return false;
  }
}

bool IsFloatKind(TVarType t) {
  return t == TVarType::Single || t == TVarType::Double || t == TVarType::Date;
}

// Text of a date-time with the user's short date and long time formats; the
// time is left out at midnight.
std::string DateTimeText(double value) {
  std::shared_ptr<const ostrak::TOstrakLocaleSettings> hold;
  const auto& s = Settings(hold);
  std::string format = s.ShortDateFormat;
  int32_t day = 0, ms = 0;
  // If the split fails, the date format stands alone and TryFormatDateTime decides.
  if (platform::SplitDateTime(value, day, ms) && ms != 0) format += " " + s.LongTimeFormat;
  std::string text;
  if (!ostrak::TryFormatDateTime(format, value, s, text)) OverflowError(TVarType::Date, TVarType::String);
  return text;
}

double TextToDateTime(const std::string& text) {
  std::shared_ptr<const ostrak::TOstrakLocaleSettings> hold;
  const auto& s = Settings(hold);
  // The fullest form comes first, then the date alone, then the two time forms. The unary plus
  // turns each lambda into a plain function pointer; without it the four closures have different
  // types and the list has no common element type.
  const auto attempts = {
      +[](const std::string& t, const ostrak::TOstrakLocaleSettings& st) {
        return ostrak::FormattedTextToDateTime(t, st.ShortDateFormat, st.LongTimeFormat, st);
      },
      +[](const std::string& t, const ostrak::TOstrakLocaleSettings& st) {
        return ostrak::FormattedTextToDate(t, st.ShortDateFormat, st);
      },
      +[](const std::string& t, const ostrak::TOstrakLocaleSettings& st) {
        return ostrak::FormattedTextToTime(t, st.LongTimeFormat, st);
      },
      +[](const std::string& t, const ostrak::TOstrakLocaleSettings& st) {
        return ostrak::FormattedTextToTime(t, st.ShortTimeFormat, st);
      }};
  for (auto attempt : attempts) {
    try {
      return attempt(text, s);
    } catch (const platform::EConvertError&) {
      // Not in this form; the next one may read it.
    }
  }
  throw platform::EConvertError(FormatText(texts::kInvalidDateTime, {text}));
}

}  // namespace

const char* VarTypeName(TVarType type) {
  // The order must follow TVarType, since the tag is the index.
  static const char* const kNames[] = {"Empty",   "Null",     "Smallint", "Integer", "Single",
                                       "Double",  "Currency", "Date",     "Boolean", "Byte",
                                       "Word",    "LongWord", "Int64",    "String",  "Array",
                                       "Array Byte"};
  return kNames[static_cast<int>(type)];
}

Variant Variant::Null() { return Variant(TVarType::Null, std::monostate{}); }
// The factories set the tag by hand, as the public constructors would tag an int64_t as Int64 and
// a double as Double.
Variant Variant::FromCurrency(int64_t v) { return Variant(TVarType::Currency, v); }
Variant Variant::FromDate(double v) { return Variant(TVarType::Date, v); }
Variant Variant::FromArray(std::vector<Variant> e) { return Variant(TVarType::Array, std::move(e)); }
Variant Variant::FromBytes(std::vector<uint8_t> b) {
  return Variant(TVarType::ByteArray, std::move(b));
}

int64_t Variant::AsInt64() const {
  if (IsIntegerKind(type_)) return std::get<int64_t>(value_);
  if (IsFloatKind(type_)) return DoubleToInt64(std::get<double>(value_), type_, TVarType::Int64);
  switch (type_) {
    case TVarType::Empty:
      return 0;
    case TVarType::Currency:
      return RoundCurrencyToInt(std::get<int64_t>(value_));
    case TVarType::String: {
      const std::string& s = std::get<std::string>(value_);
      // The whole-number reading comes first because a double holds every integer exactly only up
      // to 2^53; 9007199254740993 would lose its last digit.
      try {
        return ostrak::AnsiStrToInt64(s);
      } catch (const platform::EConvertError&) {
        // Not a whole number: a number with decimals rounds, anything else raises.
        return DoubleToInt64(TextToDouble(s), type_, TVarType::Int64);
      }
    }
    default:
      CastError(type_, TVarType::Int64);
  }
}

int32_t Variant::AsInteger() const {
  // Handled here and not through AsInt64 so that an overflow such as 1e30 names Integer as the
  // target, not Int64.
  if (IsFloatKind(type_)) {
    const int64_t v = DoubleToInt64(std::get<double>(value_), type_, TVarType::Integer);
    return static_cast<int32_t>(CheckedRange(v, INT32_MIN, INT32_MAX, type_, TVarType::Integer));
  }
  return static_cast<int32_t>(CheckedRange(AsInt64(), INT32_MIN, INT32_MAX, type_, TVarType::Integer));
}

int16_t Variant::AsSmallint() const {
  // An Int64 of 40000 passes AsInteger and fails here; 3000000000 already fails in AsInteger, with
  // Integer named as the target.
  return static_cast<int16_t>(CheckedRange(AsInteger(), INT16_MIN, INT16_MAX, type_, TVarType::Smallint));
}

uint8_t Variant::AsByte() const {
  return static_cast<uint8_t>(CheckedRange(AsInteger(), 0, UINT8_MAX, type_, TVarType::Byte));
}

uint16_t Variant::AsWord() const {
  return static_cast<uint16_t>(CheckedRange(AsInteger(), 0, UINT16_MAX, type_, TVarType::Word));
}

uint32_t Variant::AsLongWord() const {
  // Goes through AsInt64 because values above INT32_MAX, such as 3000000000, are valid here.
  return static_cast<uint32_t>(CheckedRange(AsInt64(), 0, UINT32_MAX, type_, TVarType::LongWord));
}

double Variant::AsDouble() const {
  if (IsIntegerKind(type_)) return static_cast<double>(std::get<int64_t>(value_));
  if (IsFloatKind(type_)) return std::get<double>(value_);
  switch (type_) {
    case TVarType::Empty:
      return 0.0;
    case TVarType::Currency:
      return static_cast<double>(std::get<int64_t>(value_)) / kCurrencyScale;
    case TVarType::String:
      return TextToDouble(std::get<std::string>(value_));
    default:
      CastError(type_, TVarType::Double);
  }
}

float Variant::AsSingle() const {
  const double v = AsDouble();
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) {
    OverflowError(type_, TVarType::Single);
  }
  return static_cast<float>(v);
}

int64_t Variant::AsCurrency() const {
  // The largest whole amount that can be scaled is 922337203685477; one more, times 10000, would
  // pass INT64_MAX.
  constexpr int64_t kMaxWhole = INT64_MAX / kCurrencyScale;
  if (type_ == TVarType::Currency) return std::get<int64_t>(value_);
  if (IsIntegerKind(type_)) {
    return CheckedRange(std::get<int64_t>(value_), -kMaxWhole, kMaxWhole, type_, TVarType::Currency) *
           kCurrencyScale;
  }
  if (type_ == TVarType::String) {
    std::shared_ptr<const ostrak::TOstrakLocaleSettings> hold;
    return ostrak::TextToCurrency(std::get<std::string>(value_), Settings(hold).DecimalSeparator);
  }
  if (type_ == TVarType::Empty) return 0;
  if (!IsFloatKind(type_)) CastError(type_, TVarType::Currency);
  const double scaled = std::get<double>(value_) * kCurrencyScale;
  // The product can be infinite even for a finite value, as 1e308 times 10000 is, so the scaled
  // number is tested.
  if (!std::isfinite(scaled)) OverflowError(type_, TVarType::Currency);
  const double r = std::round(scaled);
  if (!(r >= -kTwoPow63 && r < kTwoPow63)) OverflowError(type_, TVarType::Currency);
  return static_cast<int64_t>(r);
}

double Variant::AsDate() const {
  if (type_ == TVarType::String) return TextToDateTime(std::get<std::string>(value_));
  // Raised here so that the error names Date; AsDouble would name Double. Empty goes on and gives
  // 0.0.
  if (type_ == TVarType::Null || type_ == TVarType::Array || type_ == TVarType::ByteArray) {
    CastError(type_, TVarType::Date);
  }
  const double v = AsDouble();
  if (!std::isfinite(v)) OverflowError(type_, TVarType::Date);
  return v;
}

bool Variant::AsBoolean() const {
  // The raw count is enough for Currency: one ten-thousandth is already true, with no rounding to
  // 0.
  if (IsIntegerKind(type_) || type_ == TVarType::Currency) return std::get<int64_t>(value_) != 0;
  if (IsFloatKind(type_)) {
    const double v = std::get<double>(value_);
    // NaN differs from 0.0 and would read as true, so it raises; infinities do read as true.
    if (std::isnan(v)) OverflowError(type_, TVarType::Boolean);
    return v != 0.0;
  }
  switch (type_) {
    case TVarType::Empty:
      return false;
    case TVarType::String: {
      const std::string& s = std::get<std::string>(value_);
      try {
        return ostrak::EngineTextToBoolean(s);
      } catch (const platform::EConvertError&) {
        // Not a word: a number is true when not zero.
        return TextToDouble(s) != 0.0;
      }
    }
    default:
      CastError(type_, TVarType::Boolean);
  }
}

std::string Variant::AsString() const {
  switch (type_) {
    case TVarType::Empty:
    case TVarType::Null:
      return std::string();
    case TVarType::Boolean:
      return ostrak::BooleanToEngineText(std::get<int64_t>(value_) != 0);
    case TVarType::Currency: {
      std::shared_ptr<const ostrak::TOstrakLocaleSettings> hold;
      return ostrak::CurrencyToText(std::get<int64_t>(value_), Settings(hold).DecimalSeparator);
    }
    case TVarType::Single:
    case TVarType::Double:
      return ostrak::FloatToAnsiStr(std::get<double>(value_));
    case TVarType::Date:
      return DateTimeText(std::get<double>(value_));
    case TVarType::String:
      return std::get<std::string>(value_);
    case TVarType::Array:
    case TVarType::ByteArray:
      CastError(type_, TVarType::String);
    // The plain integer tags remain; Boolean and Currency were taken above because their int64
    // needs another text. A new tag not stored as int64 needs its own case, or std::get throws.
    default:
      return ostrak::Int64ToAnsiStr(std::get<int64_t>(value_));
  }
}

std::vector<uint8_t> Variant::AsBytes() const {
  if (type_ == TVarType::ByteArray) return std::get<std::vector<uint8_t>>(value_);
  if (type_ == TVarType::String) {
    const std::string& s = std::get<std::string>(value_);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  CastError(type_, TVarType::ByteArray);
}

const std::vector<Variant>& Variant::Elements() const {
  if (type_ != TVarType::Array) CastError(type_, TVarType::Array);
  // The reference points into this Variant and must not outlive it or the next assignment to it.
  return std::get<std::vector<Variant>>(value_);
}

bool Variant::operator==(const Variant& other) const {
  // The tag counts: Integer 1 and Int64 1 are unequal, and a Double NaN is unequal to itself.
  return type_ == other.type_ && value_ == other.value_;
}

}  // namespace datalayer

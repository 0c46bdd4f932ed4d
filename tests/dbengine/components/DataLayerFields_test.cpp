// Field accessors over the engine's buffer forms: NULL of every type, dates
// on both sides of day 0 as values and milliseconds, Currency through the
// 34-byte BCD, and range errors of Variant and field writes. The calendar
// and BCD codecs themselves are checked in util's tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DataLayerMemoryDataSet.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/EngineLocales.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

namespace datalayer::testing {
namespace {

// 24 * 60 * 60 * 1000.
constexpr int64_t kMsPerDay = 86400000;
// Stored days count from 1 at 1 January 0001, so a stored day is the date value plus this number.
constexpr int64_t kDay0 = 693594;  // stored day number of 30 December 1899

// One column per type the tests cover. Size is given only where the type needs one: bytes of text,
// decimals for BCD, or length for bytes.
std::vector<FieldSpec> AllTypes() {
  return {{"s", ftString, 8},     {"c", ftFixedChar, 4}, {"si", ftSmallint}, {"i", ftInteger},
          {"w", ftWord},          {"ai", ftAutoInc},     {"li", ftLargeint}, {"f", ftFloat},
          {"cur", ftCurrency},    {"bcd", ftBCD, 4},     {"b", ftBoolean},   {"d", ftDate},
          {"t", ftTime},          {"dt", ftDateTime},    {"by", ftBytes, 3}};
}

// Settings every test here reads texts with.
class DataLayerFields : public ::testing::Test {
 protected:
  // The format settings are shared beyond this fixture, so the old ones are copied first and put
  // back in TearDown. Starting from the ANSI standard settings keeps the members not set here
  // independent of the user's own.
  void SetUp() override {
    saved_ = *ostrak::UserFormatSettings();
    ostrak::TOstrakLocaleSettings s = ostrak::AnsiStandardLocaleSettings();
    s.ShortDateFormat = "dd/mm/yyyy";
    s.DateSeparator = '/';
    s.LongTimeFormat = "hh:nn:ss";
    s.DecimalSeparator = ',';
    ostrak::SetUserFormatSettings(s);
  }
  void TearDown() override { ostrak::SetUserFormatSettings(saved_); }

  ostrak::TOstrakLocaleSettings saved_;
};

TEST_F(DataLayerFields, NullReadsAsEmptyTextZeroAndFalse) {
  MemoryDataSet ds(nullptr, AllTypes());
  // A row without any values, so every field starts as NULL.
  ds.AddRow({});
  ds.Open();
  for (int i = 0; i < ds.FieldCount(); ++i) {
    TField* f = ds.Fields()[i];
    SCOPED_TRACE(f->FieldName());
    EXPECT_TRUE(f->IsNull());
    EXPECT_TRUE(f->Value().IsNull());
    EXPECT_EQ(f->AsString(), "");
    // Bytes have no numeric, Boolean or date reading to check.
    if (f->DataType() == ftBytes) continue;
    // Separates the date types from the rest by enumeration order, so it relies on them lying
    // together between ftDate and ftDateTime.
    if (f->DataType() < ftDate || f->DataType() > ftDateTime) {
      if (f->DataType() != ftBoolean) {
        EXPECT_EQ(f->AsInteger(), 0);
        EXPECT_EQ(f->AsFloat(), 0.0);
      }
      if (f->DataType() == ftString || f->DataType() == ftFixedChar || f->DataType() == ftBoolean) {
        EXPECT_FALSE(f->AsBoolean());
      }
    } else {
      EXPECT_EQ(f->AsDateTime(), 0.0);
      EXPECT_EQ(f->AsMilliseconds(), 0);
    }
  }
}

TEST_F(DataLayerFields, ValuesRoundTripThroughTheirNativeForms) {
  MemoryDataSet ds(nullptr, AllTypes());
  ds.AddRow({});
  ds.Open();
  // The loop stays in this one edit and posts nothing; each case overwrites what an earlier one
  // left in its field.
  ds.Edit();
  struct Case {
    const char* field;
    const char* written;
    const char* read;
  };
  // Texts follow the fixture's settings, hence the decimal commas. The integer cases sit on the
  // limits of their types. A date-time at midnight reads back without a time part, while one with
  // a time shows it, also before day 0.
  const Case cases[] = {
      {"s", "abcdefghijk", "abcdefgh"},  // cut at Size bytes
      {"s", "caf\xE8", "caf\xE8"},        // CP1252 bytes as they are
      {"c", "ab", "ab"},
      {"si", "-32768", "-32768"},
      {"w", "65535", "65535"},
      {"i", " 42", "42"},
      {"li", "-9223372036854775808", "-9223372036854775808"},
      {"f", "1,5", "1,5"},
      {"cur", "2,25", "2,25"},
      {"bcd", "-12,3456", "-12,3456"},
      {"b", "true", "True"},
      {"d", "31/12/1899", "31/12/1899"},
      {"t", "13:14:15", "13:14:15"},
      {"dt", "29/12/1899 06:00:00", "29/12/1899 06:00:00"},
      {"dt", "30/12/1899", "30/12/1899"},
      {"dt", "30/12/1899 12:00:00", "30/12/1899 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.written);
    TField* f = ds.FieldByName(c.field);
    f->SetAsString(c.written);
    EXPECT_EQ(f->AsString(), c.read);
  }
  // The length is passed because the data contains a zero byte, at which a plain C string would
  // end. The field holds 3 bytes, so the fourth is cut.
  ds.FieldByName("by")->SetAsString(std::string("\x01\x00\x02\x03", 4));
  EXPECT_EQ(ds.FieldByName("by")->AsString(), std::string("\x01\x00\x02", 3));
  ds.FieldByName("b")->SetAsBoolean(false);
  // False is a value of its own and must not be taken for NULL.
  EXPECT_FALSE(ds.FieldByName("b")->IsNull());
  EXPECT_EQ(ds.FieldByName("b")->AsString(), "False");
}

TEST_F(DataLayerFields, DatesOnBothSidesOfDayZeroAsValuesAndMilliseconds) {
  MemoryDataSet ds(nullptr, {{"d", ftDate}, {"t", ftTime}, {"dt", ftDateTime}});
  ds.AddRow({});
  ds.Open();
  ds.Edit();
  struct Case {
    double value;  // day fraction
    int64_t dateMs, timeMs, dateTimeMs;
    double dateValue, timeValue;
  };
  // In -1.25 the whole part gives the day, -1 or 29 December, and 0.25 gives 06:00 on that day.
  // Rounding down instead would give 28 December, 18:00. In milliseconds that is 693593 * 86400000
  // + 21600000 = 59926456800000.
  const Case cases[] = {
      // 29 December 1899, 06:00 (the time is the absolute fraction).
      {-1.25, (kDay0 - 1) * kMsPerDay, 6 * 3600000, (kDay0 - 1) * kMsPerDay + 6 * 3600000, -1.0, 0.25},
      {0.0, kDay0 * kMsPerDay, 0, kDay0 * kMsPerDay, 0.0, 0.0},
      // 31 December 1899, 12:00:00.001.
      {1.5 + 1.0 / kMsPerDay, (kDay0 + 1) * kMsPerDay, 43200001, (kDay0 + 1) * kMsPerDay + 43200001, 1.0,
       0.5 + 1.0 / kMsPerDay},
      // 1 January 0001 and 31 December 9999, 23:59:59.999.
      {platform::kMinDateDay, kMsPerDay, 0, kMsPerDay, platform::kMinDateDay, 0.0},
  };
  TField* d = ds.FieldByName("d");
  TField* t = ds.FieldByName("t");
  TField* dt = ds.FieldByName("dt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    d->SetAsDateTime(c.value);
    t->SetAsDateTime(c.value);
    dt->SetAsDateTime(c.value);
    EXPECT_EQ(d->AsMilliseconds(), c.dateMs);
    EXPECT_EQ(t->AsMilliseconds(), c.timeMs);
    EXPECT_EQ(dt->AsMilliseconds(), c.dateTimeMs);
    EXPECT_DOUBLE_EQ(d->AsDateTime(), c.dateValue);
    EXPECT_NEAR(t->AsDateTime(), c.timeValue, 1e-12);
    // A tolerance of 1e-9 day is about 0.09 ms, so an error of one whole millisecond still fails.
    EXPECT_NEAR(dt->AsDateTime(), c.value, 1e-9);
    // And back from the milliseconds.
    dt->SetAsDateTime(12345.0);
    dt->SetAsMilliseconds(c.dateTimeMs);
    EXPECT_NEAR(dt->AsDateTime(), c.value, 1e-9);
    // The date field is given milliseconds with a time part and must drop it, keeping the start of
    // the day.
    d->SetAsMilliseconds(c.dateTimeMs);
    EXPECT_EQ(d->AsMilliseconds(), c.dateMs);
    t->SetAsMilliseconds(c.timeMs);
    EXPECT_EQ(t->AsMilliseconds(), c.timeMs);
  }
  // Start of the day after the last allowed one, less a millisecond: 31 December 9999,
  // 23:59:59.999.
  const int64_t lastMs = (kDay0 + platform::kMaxDateDay + 1) * kMsPerDay - 1;
  dt->SetAsMilliseconds(lastMs);
  EXPECT_EQ(dt->AsMilliseconds(), lastMs);
  // Outside years 1 to 9999, or outside one day for a time.
  EXPECT_THROW(dt->SetAsMilliseconds(lastMs + 1), platform::EConvertError);
  // One millisecond before 1 January 0001, which starts at kMsPerDay.
  EXPECT_THROW(d->SetAsMilliseconds(kMsPerDay - 1), platform::EConvertError);
  // A time runs from 0 to 86399999; a full day is already too much.
  EXPECT_THROW(t->SetAsMilliseconds(kMsPerDay), platform::EConvertError);
  EXPECT_THROW(t->SetAsMilliseconds(-1), platform::EConvertError);
  EXPECT_THROW(dt->SetAsDateTime(std::nan("")), platform::EConvertError);
  EXPECT_THROW(dt->SetAsDateTime(platform::kMaxDateDay + 1.0), platform::EConvertError);
  EXPECT_EQ(dt->AsMilliseconds(), lastMs) << "a refused write leaves the value";
}

TEST_F(DataLayerFields, CurrencyReachesTheBufferAsBcdOfTheFieldsScale) {
  MemoryDataSet ds(nullptr, {{"b4", ftBCD, 4}, {"b2", ftBCD, 2}});
  ds.AddRow({});
  ds.Open();
  ds.Edit();
  struct Case {
    const char* field;
    int64_t written;  // ten-thousandths
    int64_t read;
  };
  // Amounts are whole ten-thousandths, so 123456789 is 12345.6789. With two decimals, 1.2345
  // becomes 1.23 (12300) and -1.235 becomes -1.24 (-12400).
  const Case cases[] = {
      {"b4", 123456789, 123456789},
      {"b4", -5000, -5000},
      {"b4", INT64_MAX, INT64_MAX},
      {"b2", 12345, 12300},    // 1.2345 kept to 2 decimals
      {"b2", -12350, -12400},  // half away from zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    TField* f = ds.FieldByName(c.field);
    f->SetAsCurrency(c.written);
    EXPECT_EQ(f->AsCurrency(), c.read);
    ostrak::TBcd expected;
    ostrak::CurrToBcdScaled(f->Size(), expected, c.written);
    uint8_t native[34];
    // Stops the test if there is no value, since the buffer would then be compared without having
    // been filled.
    ASSERT_TRUE(f->GetData(native));
    // Compares all 34 bytes, so the scale and unused digits must match the codec's form too, not
    // just the amount.
    EXPECT_EQ(std::memcmp(native, &expected, 34), 0);
  }
  TField* b4 = ds.FieldByName("b4");
  b4->SetAsFloat(0.5);
  EXPECT_EQ(b4->AsString(), "0,5");
  EXPECT_EQ(b4->Value(), Variant::FromCurrency(5000));
  EXPECT_THROW(b4->SetAsFloat(1e300), platform::EConvertError);
  EXPECT_THROW(b4->SetAsFloat(std::nan("")), platform::EConvertError);
  // The two refused writes must leave the 0.5 stored before them.
  EXPECT_EQ(b4->AsCurrency(), 5000);
}

TEST(DataLayerVariant, NarrowingsAreRangeCheckedBeforeTheCast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void()> convert;
  };
  // The limits are passed narrowly where possible: 2^31 is one above the largest Integer. Currency
  // keeps ten-thousandths in 64 bits, so it ends near 9.22e14 and 1e15 no longer fits.
  const std::vector<Case> refused = {
      {"300 as Byte", [] { Variant(300).AsByte(); }},
      {"-1 as Word", [] { Variant(-1).AsWord(); }},
      {"70000 as Smallint", [] { Variant(70000).AsSmallint(); }},
      {"3e9 as Integer", [] { Variant(3e9).AsInteger(); }},
      {"2^31 as Integer", [] { Variant(int64_t{1} << 31).AsInteger(); }},
      {"-1 as LongWord", [] { Variant(int64_t{-1}).AsLongWord(); }},
      {"NaN as Integer", [nan] { Variant(nan).AsInteger(); }},
      {"NaN as Int64", [nan] { Variant(nan).AsInt64(); }},
      {"inf as Int64", [inf] { Variant(inf).AsInt64(); }},
      {"9.3e18 as Int64", [] { Variant(9.3e18).AsInt64(); }},
      {"1e40 as Single", [] { Variant(1e40).AsSingle(); }},
      {"NaN as Single", [nan] { Variant(nan).AsSingle(); }},
      {"NaN as Currency", [nan] { Variant(nan).AsCurrency(); }},
      {"1e15 as Currency", [] { Variant(1e15).AsCurrency(); }},
      {"Int64 max as Currency", [] { Variant(INT64_MAX).AsCurrency(); }},
      {"NaN as Boolean", [nan] { Variant(nan).AsBoolean(); }},
      {"NaN as Date", [nan] { Variant(nan).AsDate(); }},
      {"Null as Integer", [] { Variant::Null().AsInteger(); }},
      {"Null as Date", [] { Variant::Null().AsDate(); }},
      {"text as Integer", [] { Variant("12abc").AsInteger(); }},
      {"text as Date", [] { Variant("yesterday").AsDate(); }},
      {"text as Boolean", [] { Variant("maybe").AsBoolean(); }},
      {"array as String", [] { Variant::FromArray({Variant(1)}).AsString(); }},
      {"Integer as array", [] { Variant(1).Elements(); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.convert(), platform::EConvertError);
  }
  EXPECT_EQ(Variant(255).AsByte(), 255);
  // The check applies to the rounded number: 2147483647.4 is above the largest Integer but rounds
  // down to it.
  EXPECT_EQ(Variant(2147483647.4).AsInteger(), 2147483647);
  // Halves in a double go to the even neighbour: -0.5 gives 0 and 1.5 gives 2. The Currency value
  // -2.5 below goes away from zero, to -3.
  EXPECT_EQ(Variant(-0.5).AsInteger(), 0);
  EXPECT_EQ(Variant(1.5).AsInteger(), 2);
  EXPECT_EQ(Variant::FromCurrency(-25000).AsInteger(), -3);
  EXPECT_EQ(Variant("2.5").AsCurrency(), 25000);
  // An unassigned Variant converts to 0, whereas Null is refused as a number and only reads as
  // empty text.
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant::Null().AsString(), "");
  // That this throws is already checked by the first entry of the table; here only the message
  // matters.
  try {
    Variant(300).AsByte();
  } catch (const platform::EConvertError& e) {
    EXPECT_STREQ(e.what(), "Overflow while converting variant of type (Integer) into type (Byte)");
  }
}

TEST_F(DataLayerFields, FieldWritesOutOfRangeAreRefusedAndKeepTheValue) {
  MemoryDataSet ds(nullptr, {{"si", ftSmallint}, {"w", ftWord}, {"i", ftInteger}, {"f", ftFloat}});
  // Every field starts at 1, so one check after each refused write serves all the types.
  ds.AddRow({"1", "1", "1", "1"});
  ds.Open();
  ds.Edit();
  struct Case {
    const char* field;
    std::function<void(TField*)> write;
  };
  const std::vector<Case> cases = {
      {"si", [](TField* f) { f->SetAsInteger(40000); }},
      {"si", [](TField* f) { f->SetAsString("-32769"); }},
      {"w", [](TField* f) { f->SetAsInteger(-1); }},
      {"i", [](TField* f) { f->SetAsLargeInt(int64_t{1} << 40); }},
      {"i", [](TField* f) { f->SetAsFloat(std::nan("")); }},
      {"i", [](TField* f) { f->SetAsString("x1"); }},
      {"f", [](TField* f) { f->SetAsFloat(std::numeric_limits<double>::infinity()); }},
      {"f", [](TField* f) { f->SetAsString("1.2.3"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    TField* f = ds.FieldByName(c.field);
    EXPECT_THROW(c.write(f), platform::EConvertError);
    EXPECT_EQ(f->AsInteger(), 1);
  }
  try {
    ds.FieldByName("si")->SetAsInteger(40000);
  } catch (const platform::EConvertError& e) {
    EXPECT_STREQ(e.what(), "40000 is not a valid value for field 'si'. The allowed range is -32768 to 32767");
  }
  // Reading a number field as a date is an error of type and not of range, hence the other
  // exception class.
  EXPECT_THROW(ds.FieldByName("si")->AsDateTime(), platform::EDatabaseError);
}

}  // namespace
}  // namespace datalayer::testing

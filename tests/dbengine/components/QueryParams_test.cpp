// Query parameters: the statement splitter, shared values, the engine
// record each type turns into, and the values custom-function arguments
// come back as.
#include "dbengine/components/QueryParams.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dbengine/util/Bcd.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "tests/dbengine/components/ComponentTestSupport.h"

namespace {

using namespace ostraktb;
using namespace datalayer;
using ktest::DatabaseErrorOf;

// Puts query parameters through both directions of their life. Script text is cut into statements
// whose named markers become question marks, a parameter list gives those names shared values, and
// BuildRecord turns the list into field definitions, one run of bytes and a transfer that holds
// long values by handle. LoadFromEngine then reads such a record back into a second list. Values
// have to be set before BuildRecord runs, and a slot can only be cut out of the bytes with the
// offset and size in its definition, which is the work the small helpers between the tests do.
std::string Names(const std::vector<TOstrakScriptParam>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : ",") + p.Name + "/" + FieldTypeName(p.DataType);
  return out;
}

TEST(QueryParams, SplitterCases) {
  struct Case {
    const char* script;
    const char* text;
    const char* params;
  };
  // Markers inside quotes, brackets and comments stay text, and an unclosed one of these runs to
  // the end of the script. A colon with a blank or nothing after it also stays. A doubled quote
  // inside a quoted name stands for one quote, and a type name that is not known, such as Bogus,
  // gives Unknown instead of an error.
  const Case cases[] = {
      {"DELETE FROM girifree\nWHERE transp = :Ptransp", "DELETE FROM girifree\nWHERE transp = ?",
       "Ptransp/Unknown"},
      {"WHERE (transp = :Ptransp OR :Ptransp = -1)", "WHERE (transp = ? OR ? = -1)", "Ptransp/Unknown,Ptransp/Unknown"},
      {"x = :T::INTEGER", "x = ?", "T/Integer"},
      {"x = :T::integer, y = :U::Bogus", "x = ?, y = ?", "T/Integer,U/Unknown"},
      {"t = '12:30' AND [a:b] = \"c:d\"", "t = '12:30' AND [a:b] = \"c:d\"", ""},
      {"x = 'it''s :no'", "x = 'it''s :no'", ""},
      {"x = :\"a\"\"b\" + :[sp ace]", "x = ? + ?", "a\"b/Unknown,sp ace/Unknown"},
      {"x = :a: b", "x = ?: b", "a/Unknown"},
      {"x = : y :", "x = : y :", ""},
      {"-- :c;\nx /* :d; */ = :e$1", "-- :c;\nx /* :d; */ = ?", "e$1/Unknown"},
      {"x = 'open :f", "x = 'open :f", ""},
      {"x /* open :g", "x /* open :g", ""},
      {"x [open :h", "x [open :h", ""},
      {"x = :m::MEMO, :n::timestamp, :o::BIT", "x = ?, ?, ?", "m/Memo,n/DateTime,o/Boolean"},
  };
  for (const Case& c : cases) {
    // The splitter moves the position forward, so every case needs a new one; a reused position
    // would start the next script at the old offset.
    TOstrakScriptPosition pos;
    const TOstrakSplitStatement s = SplitNextStatement(c.script, pos);
    EXPECT_EQ(s.Text, c.text) << c.script;
    EXPECT_EQ(Names(s.Params), c.params) << c.script;
    // Unclosed quotes and comments must use up the script as well, or a caller that loops until
    // the offset reaches the end would not finish.
    EXPECT_EQ(pos.Offset, std::strlen(c.script)) << c.script;
  }
}

TEST(QueryParams, StatementsOneAfterTheOther) {
  const std::string script = "SELECT 1; -- one\r\n  SELECT :a\r\n FROM t;\n\nUPDATE t\rSET x = 2";
  TOstrakScriptPosition pos;
  TOstrakSplitStatement s = SplitNextStatement(script, pos);
  EXPECT_EQ(s.Text, "SELECT 1 -- one\r\n  ");
  EXPECT_EQ(s.StartLine, 1);
  EXPECT_EQ(s.StartColumn, 1);
  s = SplitNextStatement(script, pos);
  EXPECT_EQ(s.Text, "SELECT ?\r\n FROM t\n\n");
  EXPECT_EQ(s.StartLine, 2);
  EXPECT_EQ(s.StartColumn, 3);
  s = SplitNextStatement(script, pos);
  EXPECT_EQ(s.Text, "UPDATE t\rSET x = 2");
  EXPECT_EQ(s.StartLine, 5);
  EXPECT_EQ(s.StartColumn, 1);
  EXPECT_EQ(pos.Line, 6);
  EXPECT_EQ(pos.Offset, script.size());
  EXPECT_EQ(pos.Column, 10);
}

TEST(QueryParams, OneValuePerNameAndValuesKeptAcrossResplits) {
  TOstrakParams params;
  TOstrakScriptPosition pos;
  params.SplitStatement("WHERE (transp = :Ptransp OR :Ptransp = -1) AND b = :B", pos, true);
  ASSERT_EQ(params.Count(), 3);
  // Ptransp has two entries, one for each question mark, but a single value behind them: what is
  // set through index 1 is read through index 0.
  params.Items(1)->SetAsInteger(17);
  EXPECT_EQ(params.Items(0)->AsInteger(), 17);
  EXPECT_EQ(params.Items(0)->DataType(), ftInteger);
  // The lookup ignores case, so "b" finds the parameter written as :B.
  params.ParamByName("b")->SetAsString("kept");
  EXPECT_EQ(DatabaseErrorOf([&] { params.ParamByName("C"); }), "Parameter 'C' not found");

  // The next text is a new script, so the position goes back to its start while the parameter list
  // stays. Values follow the name and not the index: B moves from index 2 to index 0 and keeps its
  // text.
  pos = {};
  params.SplitStatement("SELECT :B, :C", pos, true);
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params.Items(0)->AsString(), "kept");
  EXPECT_TRUE(params.Items(0)->Bound());
  EXPECT_TRUE(params.Items(1)->IsNull());
  EXPECT_FALSE(params.Items(1)->Bound());

  // Getters of a NULL parameter, and a Boolean as text.
  TOstrakParam* c = params.Items(1);
  EXPECT_EQ(c->AsString(), "");
  EXPECT_EQ(c->AsInteger(), 0);
  EXPECT_EQ(c->AsFloat(), 0.0);
  EXPECT_FALSE(c->AsBoolean());
  c->SetAsBoolean(true);
  EXPECT_EQ(c->AsString(), "True");
  // Clear removes the value only. The type stays Boolean and the parameter still counts as bound,
  // unlike one that was never set.
  c->Clear();
  EXPECT_TRUE(c->IsNull());
  EXPECT_EQ(c->DataType(), ftBoolean);
  EXPECT_TRUE(c->Bound());
}

TEST(QueryParams, TooManyParametersAreRefusedFirst) {
  std::string text = "SELECT ";
  // The numbers 0 to 1024 make 1025 names, one more than the limit.
  for (int i = 0; i < 1025; ++i) text += ":p" + std::to_string(i) + ",";
  TOstrakParams params;
  TOstrakScriptPosition pos;
  EXPECT_EQ(DatabaseErrorOf([&] { params.SplitStatement(text, pos, true); }),
            "A statement has more than 1024 parameters");
  EXPECT_EQ(params.Count(), 0);
  // CreateParam does not check the limit itself, so a list filled by hand can grow past it and is
  // refused only when the record is built.
  for (int i = 0; i < 1025; ++i) params.CreateParam(ftInteger, "p" + std::to_string(i));
  TOstrakParamRecord record;
  EXPECT_EQ(DatabaseErrorOf([&] { params.BuildRecord(record); }), "A statement has more than 1024 parameters");
}

// One parameter's definition and slot.
struct Slot {
  ostrak::TOstrakFieldDesc def;
  std::vector<uint8_t> bytes;  // presence byte and value
};

// Rebuilds the whole record on each call and cuts out the parameter at a zero-based index. Offset
// points at the presence byte and Size counts only the value, hence the extra byte. The slot holds
// copies, so it stays valid when the same record is built again.
Slot Build(TOstrakParams& params, TOstrakParamRecord& record, int index) {
  params.BuildRecord(record);
  const ostrak::TOstrakFieldDesc& d = record.Definitions.at(static_cast<size_t>(index));
  const uint8_t* at = record.Record.data() + d.Offset();
  return Slot{d, std::vector<uint8_t>(at, at + 1 + d.Size())};
}

template <class T>
std::vector<uint8_t> Present(T value) {
  // Filling with ones sets the presence byte; the copy then overwrites everything behind it with
  // the value in the machine's own byte order.
  std::vector<uint8_t> bytes(1 + sizeof(T), 1);
  std::memcpy(bytes.data() + 1, &value, sizeof(T));
  return bytes;
}

TEST(QueryParams, RecordsPerType) {
  TOstrakParams params;
  // All the cases work on this one parameter and leave their type behind, so their order matters:
  // the Clear case expects the fixed character subtype only because the case before it set that
  // type.
  TOstrakParam* p = params.CreateParam(ftUnknown, "p");
  TOstrakParamRecord record;
  struct Case {
    std::function<void()> set;
    uint8_t type, subType;
    std::vector<uint8_t> slot;
  };
  // Dates are day counts from 30 December 1899, and adding 693594 gives the count the record uses.
  // The day before that start is -1 and so becomes 693593.
  const double day = platform::EncodeDate(2024, 5, 17);
  const Case cases[] = {
      {[&] { p->SetAsSmallInt(-2); }, 5, 0, Present<int16_t>(-2)},
      {[&] { p->SetAsWord(65535); }, 12, 0, Present<uint16_t>(65535)},
      {[&] { p->SetAsBoolean(true); }, 4, 0, Present<uint16_t>(1)},
      {[&] { p->SetAsInteger(123456); }, 6, 0, Present<int32_t>(123456)},
      {[&] { p->SetAsLargeInt(-5000000000); }, 18, 0, Present<int64_t>(-5000000000)},
      {[&] { p->SetAsFloat(2.5); }, 7, 0, Present<double>(2.5)},
      {[&] { p->SetAsCurrency(12345); }, 7, 21, Present<double>(1.2345)},
      {[&] { p->SetAsDate(day); }, 2, 0, Present<int32_t>(static_cast<int32_t>(day) + 693594)},
      {[&] { p->SetAsTimeMs(3723004); }, 10, 0, Present<int32_t>(3723004)},
      {[&] { p->SetAsDateTimeMs(86400000LL * 700000 + 5); }, 11, 0, Present<double>(86400000.0 * 700000 + 5)},
      {[&] { p->SetAsDate(platform::EncodeDate(1899, 12, 29)); }, 2, 0, Present<int32_t>(693593)},
      {[&] { p->SetAsString("ab  "); }, 1, 0, {1, 'a', 'b', 0}},
      {[&] {
         // SetAsString would turn the type back into a plain string, so the type is set first and
         // the value goes in through SetValue. A fixed character value keeps its trailing blanks;
         // a plain string loses them, and one of blanks alone is sent as NULL.
         p->SetDataType(ftFixedChar);
         p->SetValue(Variant("ab  "));
       },
       1, 31, {1, 'a', 'b', ' ', ' ', 0}},
      {[&] { p->SetAsString("   "); }, 1, 0, {0, 0}},
      {[&] {
         p->SetDataType(ftFixedChar);
         p->SetValue(Variant("   "));
       },
       1, 31, {1, ' ', ' ', ' ', 0}},
      {[&] { p->Clear(); }, 1, 31, {0, 0}},
      {[&] {
         p->SetDataType(ftBytes);
         p->SetValue(Variant::FromBytes({7, 8, 9}));
       },
       9, 0, {1, 7, 8, 9}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    cases[i].set();
    const Slot s = Build(params, record, 0);
    EXPECT_EQ(s.def.DataType(), cases[i].type) << i;
    EXPECT_EQ(s.def.SubType(), cases[i].subType) << i;
    EXPECT_EQ(s.bytes, cases[i].slot) << i;
    // Field numbers start at 1, although the definitions are indexed from 0.
    EXPECT_EQ(s.def.Number(), 1);
    EXPECT_EQ(s.def.Name(), "p");
  }

  // Currency values are whole numbers of ten-thousandths, so this is -12.3456 and the definition
  // carries a scale of 4.
  p->SetAsBCD(-123456);
  Slot s = Build(params, record, 0);
  EXPECT_EQ(s.def.DataType(), 8);
  EXPECT_EQ(s.def.Scale(), 4);
  ostrak::TBcd bcd;
  // The value starts one byte into the buffer, where a TBcd may not be aligned, so it is copied
  // out instead of being read through a cast pointer.
  std::memcpy(&bcd, s.bytes.data() + 1, sizeof bcd);
  EXPECT_EQ(ostrak::BcdToCurrency(bcd), -123456);
}

TEST(QueryParams, LongTextsGoAsMemosWithTheirHandles) {
  TOstrakParams params;
  params.CreateParam(ftInteger, "a")->SetAsInteger(1);
  TOstrakParam* text = params.CreateParam(ftUnknown, "t");
  text->SetAsString(std::string(600, 'x'));
  // The length is given because the first byte is zero; without it the string would end up empty.
  params.CreateParam(ftUnknown, "g")->SetAsBlob(std::string("\0\1\2", 3));
  TOstrakParamRecord record;
  const Slot s = Build(params, record, 1);
  EXPECT_EQ(s.def.DataType(), 3);
  EXPECT_EQ(s.def.SubType(), 22);
  EXPECT_EQ(s.def.Offset(), 5);  // after the integer's presence byte and value
  uint32_t length = 0, handle = 0;
  // A memo slot does not hold the text. Behind the presence byte come four bytes of length and
  // four bytes of handle, and the transfer maps the handle to the data.
  std::memcpy(&length, s.bytes.data() + 1, 4);
  std::memcpy(&handle, s.bytes.data() + 5, 4);
  EXPECT_EQ(length, 600u);
  const ostrak::TOstrakFieldTransfer::Entry* entry = record.Transfer.Resolve(handle);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(entry->Data), entry->Length), std::string(600, 'x'));
  const Slot g = Build(params, record, 2);
  std::memcpy(&handle, g.bytes.data() + 5, 4);
  EXPECT_EQ(record.Transfer.Resolve(handle)->Length, 3u);

  // 512 characters still go inline.
  text->SetAsString(std::string(512, 'y'));
  EXPECT_EQ(Build(params, record, 1).def.DataType(), 1);
  // The size counts the closing zero byte: 512 characters and one more.
  EXPECT_EQ(Build(params, record, 1).def.Size(), 513);
}

TEST(QueryParams, TypesThatCannotBeSent) {
  TOstrakParams params;
  TOstrakParamRecord record;
  TOstrakParam* p = params.CreateParam(ftUnknown, "Pdata");
  EXPECT_EQ(DatabaseErrorOf([&] { params.BuildRecord(record); }), "Field 'Pdata' is of an unknown type");
  p->SetDataType(ftCursor);
  EXPECT_EQ(DatabaseErrorOf([&] { params.BuildRecord(record); }), "Field 'Pdata' is of an unsupported type");
  // Values that do not convert raise conversion errors.
  p->SetDataType(ftInteger);
  // SetValue takes the text without complaint; the conversion, and so the error, comes when the
  // record is built.
  p->SetValue(Variant("twelve"));
  EXPECT_THROW(params.BuildRecord(record), platform::EConvertError);
  p->SetDataType(ftSmallint);
  p->SetValue(Variant(70000));
  EXPECT_THROW(params.BuildRecord(record), platform::EConvertError);
  // The last millisecond of a day is 86399999. Here the setter itself throws, before any record is
  // built.
  EXPECT_THROW(p->SetAsTimeMs(86400000), platform::EConvertError);
  EXPECT_THROW(p->SetAsDateTimeMs(-1), platform::EConvertError);
  // Values past the record's 65535 bytes.
  params.Clear();
  // Each text stays below the 512 character limit and so goes inline. One takes 502 bytes with its
  // presence and zero bytes, and 200 of them need 100400.
  for (int i = 0; i < 200; ++i) params.CreateParam(ftString, "s" + std::to_string(i))->SetAsString(std::string(500, 's'));
  EXPECT_EQ(DatabaseErrorOf([&] { params.BuildRecord(record); }),
            "The values of the parameters are larger than 65535 bytes");
}

TEST(QueryParams, EngineArgumentsComeBackAsValues) {
  // The arguments a custom-function call hands over, built by the same
  // conversion the other way.
  TOstrakParams source;
  source.CreateParam(ftInteger, "i")->SetAsInteger(-7);
  source.CreateParam(ftString, "s")->SetAsString("lap");
  source.CreateParam(ftCurrency, "m")->SetAsCurrency(25000);
  source.CreateParam(ftBCD, "b")->SetAsBCD(-15);
  source.CreateParam(ftBoolean, "t")->SetAsBoolean(true);
  source.CreateParam(ftDate, "d")->SetAsDate(platform::EncodeDate(1899, 12, 29));
  source.CreateParam(ftTime, "h")->SetAsTimeMs(1000);
  source.CreateParam(ftMemo, "memo")->SetAsMemo(std::string(600, 'q'));
  // Never given a value, so its known type travels with a presence byte of zero and it comes back
  // as NULL.
  source.CreateParam(ftInteger, "n");
  source.CreateParam(ftBytes, "y")->SetValue(Variant::FromBytes({1, 2}));
  TOstrakParamRecord record;
  source.BuildRecord(record);
  TOstrakParams args;
  // The record must outlive this call, since the definitions, the bytes and the transfer are all
  // read from it; the memo text is reached only through the transfer.
  args.LoadFromEngine(static_cast<uint16_t>(record.Definitions.size()), record.Definitions.data(),
                      record.Record.data(), &record.Transfer);
  ASSERT_EQ(args.Count(), 10);
  EXPECT_EQ(args.Items(0)->AsInteger(), -7);
  EXPECT_EQ(args.Items(1)->AsString(), "lap");
  // Currency travels as a double, and the subtype in its definition is what tells it apart from a
  // plain float on the way back.
  EXPECT_EQ(args.Items(2)->DataType(), ftCurrency);
  EXPECT_EQ(args.Items(2)->AsCurrency(), 25000);
  EXPECT_EQ(args.Items(3)->AsCurrency(), -15);
  EXPECT_TRUE(args.Items(4)->AsBoolean());
  EXPECT_EQ(args.Items(5)->AsDateTime(), platform::EncodeDate(1899, 12, 29));
  // Times come back as a fraction of a day, so 1000 milliseconds are divided by the 86400000 in a
  // day.
  EXPECT_DOUBLE_EQ(args.Items(6)->AsDateTime(), 1000.0 / 86400000.0);
  EXPECT_EQ(args.Items(7)->DataType(), ftMemo);
  EXPECT_EQ(args.Items(7)->AsString(), std::string(600, 'q'));
  EXPECT_TRUE(args.Items(8)->IsNull());
  EXPECT_TRUE(args.Items(9)->IsNull());  // bytes arguments come without a value

  // A handle the transfer does not know, or a length past its bytes: NULL.
  ostrak::TOstrakFieldTransfer empty;
  args.LoadFromEngine(static_cast<uint16_t>(record.Definitions.size()), record.Definitions.data(),
                      record.Record.data(), &empty);
  EXPECT_TRUE(args.Items(7)->IsNull());
  ostrak::TOstrakFieldTransfer shortBytes;
  // The memo's slot still states 600 bytes, but this transfer holds two.
  shortBytes.Register("qq", 2);
  args.LoadFromEngine(static_cast<uint16_t>(record.Definitions.size()), record.Definitions.data(),
                      record.Record.data(), &shortBytes);
  EXPECT_TRUE(args.Items(7)->IsNull());
}

}  // namespace

// Field and index definitions: their property rules, the index-for-fields
// search, and the bytes of the engine definitions they turn into.
#include "dbengine/components/Definitions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "dbengine/components/Table.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "platform/Exceptions.h"
#include "tests/dbengine/components/ComponentTestSupport.h"

namespace {

using namespace ostraktb;
using namespace datalayer;
using ktest::DatabaseErrorOf;

// Copies the block into a vector so that one comparison covers all of its bytes, unused ones
// included.
std::vector<uint8_t> Bytes(const ostrak::TOstrakFieldDesc& d) { return {d.Bytes.begin(), d.Bytes.end()}; }

// Writes a text as the definitions store it: a length byte at the given offset, then the
// characters without a terminator. The length has to fit one byte and the text has to end inside
// the buffer. For example 60 characters at offset 2 put 60 into byte 2 and fill bytes 3 to 62, so
// the next item can start at 63.
void PutText(std::vector<uint8_t>& bytes, size_t at, const std::string& text) {
  bytes[at] = static_cast<uint8_t>(text.size());
  std::memcpy(bytes.data() + at + 1, text.data(), text.size());
}

TEST(Definitions, FieldPropertiesAndSizes) {
  TOstrakFieldDefs defs(nullptr);
  TOstrakFieldValues v;
  v.Name = "transp";
  TOstrakFieldDef* def = defs.AddFieldDef(v);
  // Choosing a type also sets the size that goes with it, 20 for a string. A refused SetSize then
  // leaves that size as it was.
  def->SetDataType(ftString);
  EXPECT_EQ(def->Size(), 20);
  EXPECT_EQ(DatabaseErrorOf([&] { def->SetSize(600); }), "Invalid field size");
  EXPECT_EQ(def->Size(), 20);
  def->SetDataType(ftBCD);
  EXPECT_EQ(def->Size(), 4);
  EXPECT_EQ(DatabaseErrorOf([&] { def->SetSize(33); }), "Invalid field size");
  def->SetDataType(ftInteger);
  EXPECT_EQ(DatabaseErrorOf([&] { def->SetSize(4); }), "Invalid field size");
  // The one definition goes through all four types in turn, so each pass also shows that the size
  // of the type before it is replaced and not carried over.
  for (auto [type, size] : std::map<TFieldType, int>{{ftGuid, 38}, {ftVarBytes, 16}, {ftArray, 10}, {ftMemo, 0}}) {
    def->SetDataType(type);
    EXPECT_EQ(def->Size(), size) << FieldTypeName(type);
  }
  // Required has no state apart from the attributes: setting it puts faRequired into the set.
  def->SetRequired(true);
  EXPECT_TRUE(def->Attributes().Contains(faRequired));
  def->SetRequired(false);
  EXPECT_FALSE(def->Required());

  v.Name.clear();
  EXPECT_EQ(DatabaseErrorOf([&] { defs.AddFieldDef(v); }), "Field name missing");
  EXPECT_EQ(DatabaseErrorOf([&] { defs.FieldByName("lap"); }), "Field 'lap' not found");
  // Field names are found without regard to case.
  EXPECT_EQ(defs.FieldByName("TRANSP"), def);
  // A size refused on add leaves no half-made definition.
  v.Name = "bad";
  v.DataType = ftString;
  v.Size = 513;
  EXPECT_EQ(DatabaseErrorOf([&] { defs.AddFieldDef(v); }), "Invalid field size");
  // Only transp is left, so neither the add without a name nor the one with size 513 has stayed in
  // the collection.
  EXPECT_EQ(defs.Count(), 1);
}

TEST(Definitions, FieldDefinitionBytes) {
  TOstrakFieldValues v;
  v.Number = 3;
  // The name, description and minimum are longer than their places on purpose: 70 characters are
  // cut to 60, and 101 and 120 to 100.
  v.Name = std::string(70, 'n');
  v.DataType = ftFixedChar;
  v.Size = 12;
  v.Required = true;
  v.CharCase = 2;
  v.MinValue = std::string(120, 'a');
  v.MaxValue = "zz";
  v.DefaultValue = "AA";
  v.Description = std::string(101, 'd');
  v.Compression = 9;
  // Starting from zeros makes the comparison cover the gaps and the unused tail of each text as
  // well; a byte left over there would fail the test.
  std::vector<uint8_t> expected(768, 0);
  expected[0] = 3;
  PutText(expected, 2, std::string(60, 'n'));
  PutText(expected, 63, std::string(100, 'd'));
  expected[164] = 1;
  expected[165] = 31;
  expected[166] = 12;
  expected[174] = 1;
  expected[175] = 2;
  // The three value texts lie back to back, each taking a length byte and room for 100 characters:
  // 176, 277 and 378, which puts the compression at 378 + 101 = 479.
  PutText(expected, 176, std::string(100, 'a'));
  PutText(expected, 277, "zz");
  PutText(expected, 378, "AA");
  expected[479] = 9;
  EXPECT_EQ(Bytes(PackFieldDefinition(v)), expected);

  // A GUID is always 38; a BCD's size is its scale; other types carry none.
  v.DataType = ftGuid;
  // v.Size is still 12 here; for a GUID it is ignored.
  EXPECT_EQ(PackFieldDefinition(v).Size(), 38);
  v.DataType = ftBCD;
  v.Size = 4;
  EXPECT_EQ(PackFieldDefinition(v).Size(), 0);
  EXPECT_EQ(PackFieldDefinition(v).Scale(), 4);
  v.DataType = ftInteger;
  // v.Size still holds the 4 from the BCD, and packing drops it for an integer instead of writing
  // it.
  EXPECT_EQ(PackFieldDefinition(v).Size(), 0);

  // Back again, texts as cut.
  v.DataType = ftString;
  v.Size = 30;
  // What was cut in packing is lost, so the name comes back with 60 of its 70 characters.
  const TOstrakFieldValues back = UnpackFieldDefinition(PackFieldDefinition(v));
  EXPECT_EQ(back.Name, std::string(60, 'n'));
  EXPECT_EQ(back.Size, 30);
  EXPECT_EQ(back.MinValue.size(), 100u);
  EXPECT_EQ(back.Description.size(), 100u);
}

// Supplies the two lookups that packing and unpacking need, without a table. They treat the
// unknown differently: number_ raises for a name it does not have, while name_ answers an empty
// text for a number it does not have.
class IndexBytes : public ::testing::Test {
 protected:
  // The keys are in capitals because number_ turns the name it is asked for into capitals first.
  std::map<std::string, uint16_t> numbers_{{"TRANSP", 1}, {"DATA", 2}, {"LAP", 3}};
  std::function<uint16_t(const std::string&)> number_ = [this](const std::string& name) -> uint16_t {
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is not defined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto it = numbers_.find(upper);
    if (it == numbers_.end()) DatabaseErrorFmt("Field '%s' not found", {name});
    return it->second;
  };
  std::function<std::string(uint16_t)> name_ = [](uint16_t n) -> std::string {
    // Field numbers start at 1, so entry 0 is only a filler; the check against 4 keeps the access
    // inside the array.
    static const char* names[] = {"", "transp", "data", "lap"};
    return n < 4 ? names[n] : "";
  };
};

TEST_F(IndexBytes, GoldenAndBack) {
  TOstrakIndexValues v;
  v.Name = std::string(61, 'i');
  // The blank before data is dropped in packing. RecordID and RecordHash are not in numbers_, so
  // asking number_ for them would raise; packing gives them the fixed numbers 65535 and 65534.
  v.Fields = "transp; data;RecordID;RecordHash";
  v.DescFields = "data;RecordHash";
  v.Unique = true;
  v.CaseInsensitive = true;
  v.Compression = 3;
  v.NoKeyStatistics = true;
  const ostrak::TOstrakIndexDesc d = PackIndexDefinition(v, number_);
  std::vector<uint8_t> expected(768, 0);
  PutText(expected, 0, std::string(60, 'i'));
  expected[127] = 1;
  expected[128] = 1;
  expected[129] = 3;
  expected[130] = 4;
  // The descending marks start at 131, one byte for each key field. The second and fourth fields
  // are descending, hence 131 + 1 and 131 + 3.
  expected[132] = 1;
  expected[134] = 1;
  // There is room for 128 descending marks, so the field numbers begin at 131 + 128 = 259. At two
  // bytes each, 128 of them end at 514, and the key statistics byte follows at 515.
  const uint16_t numbers[] = {1, 2, 65535, 65534};
  std::memcpy(expected.data() + 259, numbers, sizeof numbers);
  expected[515] = 1;
  EXPECT_EQ(std::vector<uint8_t>(d.Bytes.begin(), d.Bytes.end()), expected);

  const TOstrakIndexValues back = UnpackIndexDefinition(d, 0, name_);
  EXPECT_EQ(back.Fields, "transp;data;RecordID;RecordHash");
  EXPECT_EQ(back.DescFields, "data;RecordHash");
  // Whether an index is primary is not in the bytes but follows from the position passed in: 0
  // gives a primary index, 2 below does not.
  EXPECT_TRUE(back.Primary);
  EXPECT_TRUE(back.Unique && back.CaseInsensitive && back.NoKeyStatistics);
  // Two of the four fields are descending, yet the index as a whole does not count as descending.
  EXPECT_FALSE(back.Descending);
  EXPECT_FALSE(UnpackIndexDefinition(d, 2, name_).Primary);
}

TEST_F(IndexBytes, KeyFieldLimitsAndUnknownNames) {
  TOstrakIndexValues v;
  v.Name = "wide";
  // Names may repeat, so two fields are enough to reach the limit of 128.
  for (int i = 0; i < 128; ++i) v.Fields += (i ? ";" : "") + std::string(i % 2 ? "lap" : "data");
  const ostrak::TOstrakIndexDesc d = PackIndexDefinition(v, number_);
  EXPECT_EQ(d.FieldCount(), 128);
  EXPECT_EQ(d.NoKeyStats(), 0);  // byte 515 is not a key field's
  v.Fields += ";transp";
  EXPECT_EQ(DatabaseErrorOf([&] { PackIndexDefinition(v, number_); }),
            "Index 'wide' has more than 128 key fields");
  v.Fields = "transp;missing";
  EXPECT_EQ(DatabaseErrorOf([&] { PackIndexDefinition(v, number_); }), "Field 'missing' not found");
  // Numbers past the table's definitions are skipped on the way back.
  ostrak::TOstrakIndexDesc odd;
  // Number 9 has no name, so name_ answers an empty text and the field is left out, separator
  // included; only number 3, lap, remains.
  odd.SetFieldCount(2);
  odd.SetFieldNumber(0, 9);
  odd.SetFieldNumber(1, 3);
  EXPECT_EQ(UnpackIndexDefinition(odd, 1, name_).Fields, "lap");
}

TEST(Definitions, IndexRulesAndTheSearchByFields) {
  TOstrakIndexDefs defs(nullptr);
  defs.AddIndexDef("", "RecordID", {ixPrimary, ixUnique});
  // Begins with the letters of transp and stands before the right index, so a search comparing
  // text instead of whole field names would pick it.
  defs.AddIndexDef("ByTransponder", "transponder", {});
  TOstrakIndexDef* pair = defs.AddIndexDef("ByTransp", "transp;data", {});
  defs.AddIndexDef("Expr", "transp", {ixExpression});
  EXPECT_EQ(defs.Items(0)->DisplayName(), "<Primary>");
  EXPECT_EQ(defs.Items(3)->Fields(), "");  // an expression index shows no fields

  // pair is found by its leading field. Expr was given transp too but, as an expression index, has
  // no fields to match.
  EXPECT_EQ(defs.FindIndexForFields("transp"), pair);
  EXPECT_EQ(defs.FindIndexForFields("TRANSP;DATA"), pair);
  EXPECT_EQ(defs.FindIndexForFields("transp", true), nullptr);
  EXPECT_EQ(defs.FindIndexForFields("trans"), nullptr);
  TOstrakIndexDef* exact = defs.AddIndexDef("Exact", "transp", {});
  // An index on exactly the wanted fields wins over one that only starts with them, although it
  // was added later.
  EXPECT_EQ(defs.FindIndexForFields("transp"), exact);
  EXPECT_EQ(DatabaseErrorOf([&] { defs.GetIndexForFields("lap"); }), "No index for fields 'lap'");
  EXPECT_EQ(DatabaseErrorOf([&] { defs.AddIndexDef("bytransp", "lap", {}); }),
            "Duplicate index name 'bytransp'");
  EXPECT_EQ(DatabaseErrorOf([&] { defs.IndexByName("none"); }), "Index 'none' not found");

  // No descending fields were named for pair, so the option applies to all of its fields. The
  // other way round, naming descending fields for desc below turns the option on.
  pair->SetOptions({ixDescending});
  EXPECT_EQ(pair->DescFields(), "transp;data");
  TOstrakIndexDef* desc = defs.AddIndexDef("Desc", "lap;transp", {}, "lap");
  EXPECT_TRUE(desc->Options().Contains(ixDescending));
  desc->SetOptions({ixUnique});  // the descending fields keep their mark
  EXPECT_EQ(desc->DescFields(), "lap");
}

// A definition added without a name is named after its dataset, five
// characters of its class name and its ID + 1; a name given stays, and a
// collection without a dataset names nothing.
TEST(Definitions, AnAddedDefinitionIsNamedAfterItsDataSet) {
  TOstrakTable table(nullptr);
  table.SetName("Giri");
  // The five characters are taken after the leading T, so TOstrakIndexDef gives Ostra; with ID 0
  // the number is 1.
  EXPECT_EQ(static_cast<TNamedItem*>(table.OstrakIndexDefs().Add())->Name(), "GiriOstra1");
  EXPECT_EQ(table.OstrakIndexDefs().AddIndexDef("bytransp", "transp", {})->Name(), "bytransp");
  // The definition with a given name used up ID 1, so this one has ID 2 and the number 3. The
  // field definitions below count for themselves and start at 1 again.
  EXPECT_EQ(static_cast<TNamedItem*>(table.OstrakIndexDefs().Add())->Name(), "GiriOstra3");
  EXPECT_EQ(static_cast<TNamedItem*>(table.OstrakFieldDefs().Add())->Name(), "GiriOstra1");
  EXPECT_EQ(table.FieldDefs().AddFieldDef()->Name(), "GiriField1");
  // An empty name passed to AddIndexDef for the primary index stays empty, unlike with Add, or the
  // display name would not be <Primary>.
  EXPECT_EQ(table.OstrakIndexDefs().AddIndexDef("", "RecordID", {ixPrimary})->DisplayName(), "<Primary>");
  TOstrakIndexDefs loose(nullptr);
  EXPECT_EQ(static_cast<TNamedItem*>(loose.Add())->Name(), "");
}

}  // namespace

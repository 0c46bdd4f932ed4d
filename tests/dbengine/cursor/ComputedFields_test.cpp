// Calculated fields of a cursor over a statement's result: definitions given
// to an open cursor (laid out after the table's record, checked, replaced
// whole or not at all), their origins, and the values evaluated for every
// record read, BLOB and memo columns read whole, through record edits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"

namespace ostrak::testing {
namespace {

// A calculated column as a statement describes it, with the text of its
// expression over the table's columns.
struct Calculated {
  std::string Name;
  uint8_t Type = kTypeInteger;
  uint16_t Size = 0;
  std::string Expression;
};

// Frees the trees a test made, after the cursor that used them is gone.
struct Trees {
  std::vector<TOstrakExprToken*> List;
  ~Trees() {
    for (TOstrakExprToken*& t : List) FreeExprTree(t);
  }
};

class ComputedFields : public DatabaseTest {
 protected:
  static constexpr uint32_t kBlock = 64;

  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger},
                   {"name", kTypeString, 10},
                   {"m", kTypeBlob, 0, kSubTypeMemo},
                   {"b", kTypeBlob, 0, 0}};
    tableShape.BlockSize = kBlock;
    CreateTestTable(*db.Db, "laps", tableShape);
    c = OpenCursor(*db.Db, "laps");
    tableRecordSize = c->GetRecordSize();
  }
  // Appends a record; empty BLOB texts stay null.
  void Append(const FieldValue& n, const FieldValue& name, const std::string& m, const std::string& b) {
    std::vector<uint8_t> r = NewRecord(*c, {n, name});
    for (const auto& [field, text] : {std::pair<uint16_t, const std::string*>{3, &m}, {4, &b}}) {
      if (!text->empty()) PutBlobText(*c, r.data(), field, *text);
    }
    c->AppendRecord(r.data(), true, true, false, false, false);
  }
  // The table's definitions followed by the calculated ones, numbered on.
  std::vector<TOstrakFieldDesc> Definitions(const std::vector<Calculated>& calculated) {
    std::vector<TOstrakFieldDesc> defs(c->GetFieldDefs().begin(), c->GetFieldDefs().begin() + 4);
    for (const Calculated& k : calculated) {
      TOstrakFieldDesc d;
      d.SetNumber(static_cast<uint16_t>(defs.size() + 1));
      d.SetName(k.Name);
      d.SetDataType(k.Type);
      d.SetSize(k.Size);
      d.SetCalculated(1);
      defs.push_back(d);
    }
    return defs;
  }
  // The trees of the calculated columns, nil for the table's columns.
  std::vector<TOstrakExprToken*> Expressions(const std::vector<Calculated>& calculated) {
    std::vector<TOstrakExprToken*> list(4, nullptr);
    for (const Calculated& k : calculated) {
      TOstrakExprToken* tree = k.Expression.empty() ? nullptr : Parse(k.Expression);
      if (tree != nullptr) trees.List.push_back(tree);
      list.push_back(tree);
    }
    return list;
  }
  // A value expression as a select list has it: no truth test added.
  TOstrakExprToken* Parse(const std::string& text) {
    c->PrepareFilterExpression();
    CoreOf(*c).Parser->SetExpression(text, 1, 1);
    CoreOf(*c).Parser->NextToken();
    TOstrakExprToken* tree = CoreOf(*c).Parser->ParseExpression(poPredicates);
    CoreOf(*c).Verifier->Verify(tree, false, true);
    return tree;
  }
  void Give(const std::vector<Calculated>& calculated) {
    c->SetFieldDefs(Definitions(calculated), Expressions(calculated));
  }
  double FloatOf(const uint8_t* record, uint32_t field) {
    double d = 0;
    bool isNull = false;
    c->GetFieldValue(field, record, &d, isNull);
    return isNull ? NAN : d;
  }
  uint8_t* Current() { return c->CurrentRecord(); }

  Trees trees;  // outlives the cursor below
  std::unique_ptr<TOstrakCursor> c;
  uint16_t tableRecordSize = 0;
};

TEST_F(ComputedFields, CalculatedFieldsFollowTheTableRecordOnce) {
  Give({{"twice", kTypeInteger, 0, "n * 2"}, {"label", kTypeString, 20, "name"}, {"f", kTypeFloat, 0, "n"}});
  const uint16_t grown = static_cast<uint16_t>(tableRecordSize + (4 + 1) + (21 + 1) + (8 + 1));
  EXPECT_EQ(c->GetRecordSize(), grown);
  EXPECT_EQ(c->GetFieldCount(), 7);
  EXPECT_TRUE(c->HasComputedFields());
  EXPECT_EQ(c->GetFieldDef(5).Offset(), tableRecordSize);
  EXPECT_EQ(c->GetFieldDef(6).Offset(), tableRecordSize + 5);
  EXPECT_EQ(c->GetFieldDef(7).Offset(), tableRecordSize + 5 + 22);
  for (const auto& buffer : CoreOf(*c).RecordBuffers) EXPECT_EQ(buffer->Size, grown);
  // Table columns keep their place in the table's record.
  EXPECT_EQ(c->GetFieldDef(2).Offset(), c->GetTableFieldDef(2)->Offset());

  // Given again, and with their origins, the record does not grow twice.
  Give({{"twice", kTypeInteger, 0, "n * 2"}, {"label", kTypeString, 20, "name"}, {"f", kTypeFloat, 0, "n"}});
  c->SetFieldOrigins();
  EXPECT_EQ(c->GetRecordSize(), grown);
  EXPECT_EQ(c->GetFieldDef(7).Offset(), tableRecordSize + 5 + 22);

  // Without calculated fields the record is the table's again.
  Give({});
  EXPECT_EQ(c->GetRecordSize(), tableRecordSize);
  EXPECT_EQ(c->GetFieldCount(), 4);
  EXPECT_FALSE(c->HasComputedFields());
}

TEST_F(ComputedFields, RejectedDefinitionsLeaveTheCursorAsItWas) {
  Give({{"twice", kTypeInteger, 0, "n * 2"}});
  const uint16_t before = c->GetRecordSize();
  struct Case {
    const char* what;
    std::function<void(std::vector<TOstrakFieldDesc>&)> change;
    uint16_t code;
  } cases[] = {
      {"empty name", [](auto& d) { d[4].SetName("  "); }, OSTRAK_INVALIDFIELDNAME},
      {"RecordID", [](auto& d) { d[4].SetName("recordid"); }, OSTRAK_INVALIDFIELDNAME},
      {"name of a table column", [](auto& d) { d[4].SetName("NAME"); }, OSTRAK_INVALIDFIELDNAME},
      {"number taken", [](auto& d) { d[4].SetNumber(2); }, OSTRAK_INVALIDFLDTYPE},
      {"type 0", [](auto& d) { d[4].SetDataType(0); }, OSTRAK_INVALIDFLDTYPE},
      {"string of 0", [](auto& d) { d[4].SetDataType(kTypeString); }, OSTRAK_INVALIDFLDTYPE},
      {"string of 513",
       [](auto& d) {
         d[4].SetDataType(kTypeString);
         d[4].SetSize(513);
       },
       OSTRAK_INVALIDFLDTYPE},
      {"compressed integer", [](auto& d) { d[4].SetCompression(5); }, OSTRAK_INVALIDFLDTYPE},
      {"bad default", [](auto& d) { d[4].SetDefaultValue("twelve"); }, OSTRAK_INVALIDVCHKSTRUCT},
      {"record past 65534 bytes",
       [](auto& d) {
         TOstrakFieldDesc wide = d[4];
         wide.SetDataType(kTypeString);
         wide.SetSize(512);
         for (uint16_t i = 0; i < 130; ++i) {
           wide.SetNumber(static_cast<uint16_t>(10 + i));
           wide.SetName("w" + std::to_string(i));
           d.push_back(wide);
         }
       },
       OSTRAK_RECTOOBIG},
      {"1025 definitions",
       [](auto& d) {
         TOstrakFieldDesc more = d[4];
         for (uint16_t i = 0; d.size() < 1025; ++i) {
           more.SetNumber(static_cast<uint16_t>(10 + i));
           more.SetName("x" + std::to_string(i));
           d.push_back(more);
         }
       },
       OSTRAK_FLDLIMIT},
  };
  for (const Case& k : cases) {
    std::vector<TOstrakFieldDesc> defs = Definitions({{"twice2", kTypeInteger, 0, ""}});
    k.change(defs);
    EXPECT_EQ(EngineErrorOf([&] { c->SetFieldDefs(defs, {}); }), k.code) << k.what;
    EXPECT_EQ(c->GetRecordSize(), before) << k.what;
    ASSERT_EQ(c->GetFieldCount(), 5) << k.what;
    EXPECT_EQ(c->GetFieldDef(5).Name(), "twice") << k.what;
  }
}

TEST_F(ComputedFields, OriginsNameTableFieldAndDatabase) {
  std::vector<TOstrakFieldDesc> defs = Definitions({{std::string(60, 'L'), kTypeInteger, 0, "n"}});
  // The statement's owner reference never survives into the cursor's copy.
  SetLE32(&defs[4].Bytes[481], 0x12345678);
  c->SetFieldDefs(defs, Expressions({{"", kTypeInteger, 0, "n"}}));
  EXPECT_EQ(GetLE32(&c->GetFieldDef(5).Bytes[481]), 0u);
  c->SetFieldOrigins();
  for (uint32_t p = 1; p <= 4; ++p) {
    const TOstrakFieldDesc& d = c->GetFieldDef(p);
    EXPECT_EQ(d.Origin(), "laps." + d.Name());
    EXPECT_EQ(d.SourceFieldNumber(), p);
    EXPECT_EQ(d.OriginDatabase(), folder.Path().substr(0, 100));
  }
  // Table name, full stop and a 60-character name are cut to 100.
  EXPECT_EQ(c->GetFieldDef(5).Origin(), ("laps." + std::string(60, 'L')).substr(0, 100));
  EXPECT_EQ(c->GetFieldDef(5).SourceFieldNumber(), 5);
  // A server session names the database, not its folder.
  engine.ServerEngine = true;
  db->Name = "lapsdb";
  c->SetFieldOrigins();
  engine.ServerEngine = false;
  EXPECT_EQ(c->GetFieldDef(2).OriginDatabase(), "lapsdb");
}

TEST_F(ComputedFields, EveryRecordReadGetsItsValuesAndNulls) {
  Append(int64_t{7}, std::string("rossi"), "", "");
  Append(FieldValue{}, std::string("bianchi"), "", "");
  Give({{"twice", kTypeInteger, 0, "n * 2"},
        {"shout", kTypeString, 6, "UPPER(name) + '!'"},  // cut to 6 characters
        {"half", kTypeFloat, 0, "n / 2.0"},
        {"asText", kTypeString, 10, "n"},       // converted from an integer
        {"asFloat", kTypeFloat, 0, "n + 1"},    // converted from an integer
        {"none", kTypeInteger, 0, ""}});        // no tree: always null
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(nullptr), 0);
  EXPECT_EQ(IntOf(*c, Current(), 5), 14);
  EXPECT_EQ(TextOf(*c, Current(), 6), "ROSSI!");
  EXPECT_DOUBLE_EQ(FloatOf(Current(), 7), 3.5);
  EXPECT_EQ(TextOf(*c, Current(), 8), "7");
  EXPECT_DOUBLE_EQ(FloatOf(Current(), 9), 8.0);
  EXPECT_TRUE(IsNullOf(*c, Current(), 10));

  ASSERT_EQ(c->GetNextRecord(nullptr), 0);  // n is null
  for (uint32_t field : {5u, 7u, 8u, 9u, 10u}) EXPECT_TRUE(IsNullOf(*c, Current(), field)) << field;
  EXPECT_EQ(TextOf(*c, Current(), 6), "BIANCH");

  // Writing a table column into a buffer evaluates the calculated ones again.
  std::vector<uint8_t> r(Current(), Current() + c->GetRecordSize());
  SetValue(*c, r.data(), 1, int64_t{21});
  EXPECT_EQ(IntOf(*c, r.data(), 5), 42);
  EXPECT_EQ(TextOf(*c, r.data(), 8), "21");
  EXPECT_FALSE(PartsOf(*c).fields.Computing);
}

TEST_F(ComputedFields, BlobAndMemoColumnsAreReadWhole) {
  // Longer than several BLOB blocks.
  std::string memo, bytes;
  for (int i = 0; i < 300; ++i) memo += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 250; ++i) bytes += static_cast<char>(1 + i % 200);
  Append(int64_t{1}, std::string("x"), memo, bytes);
  Append(int64_t{2}, std::string("y"), "", "");
  Give({{"memoLength", kTypeInteger, 0, "LENGTH(m)"},
        {"memoTail", kTypeString, 10, "SUBSTRING(m FROM 291 FOR 10)"},
        {"memoNull", kTypeBoolean, 0, "m IS NULL"},
        {"memoCopy", kTypeBlob, 0, "m"}});  // no chain of its own: null
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(nullptr), 0);
  EXPECT_EQ(IntOf(*c, Current(), 5), 300);
  EXPECT_EQ(TextOf(*c, Current(), 6), memo.substr(290));
  EXPECT_EQ(IntOf(*c, Current(), 7), 0);
  EXPECT_TRUE(IsNullOf(*c, Current(), 8));
  // The column reader itself: a memo with its terminating 0, a BLOB as it
  // is; null, a memo keeps the 0 byte and a BLOB has nothing.
  struct Case {
    uint16_t field;
    std::string whole;
    bool isNull;
  } cases[] = {{3, memo + '\0', false}, {4, bytes, false}, {3, std::string(1, '\0'), true}, {4, "", true}};
  std::vector<uint8_t> first(Current(), Current() + c->GetRecordSize());
  ASSERT_EQ(c->GetNextRecord(nullptr), 0);
  EXPECT_EQ(IntOf(*c, Current(), 5), 0);  // LENGTH of a null is 0
  EXPECT_TRUE(IsNullOf(*c, Current(), 6));
  EXPECT_EQ(IntOf(*c, Current(), 7), 1);
  for (const Case& k : cases) {
    TOstrakExprToken column;
    column.Kind = tkColumn;
    column.FieldNumber = k.field;
    c->GetComputedColumnValue(k.isNull ? Current() : first.data(), column);
    EXPECT_EQ(column.IsNull, k.isNull) << k.field;
    ASSERT_EQ(column.DataSize, static_cast<int32_t>(k.whole.size())) << k.field;
    EXPECT_EQ(std::memcmp(static_cast<const char*>(std::as_const(column).Value), k.whole.data(), k.whole.size()), 0);
  }
  // Reading a BLOB for a value leaves nothing open and the guard down.
  EXPECT_EQ(OpenBlobCount(*c), 0u);
  EXPECT_FALSE(PartsOf(*c).fields.Computing);
}

TEST_F(ComputedFields, NothingIsEvaluatedWhileTheGuardIsSet) {
  Append(int64_t{4}, std::string("z"), "", "");
  Give({{"twice", kTypeInteger, 0, "n * 2"}});
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(nullptr), 0);
  std::vector<uint8_t> r(Current(), Current() + c->GetRecordSize());
  PartsOf(*c).fields.Computing = true;
  SetValue(*c, r.data(), 1, int64_t{50});
  c->EvaluateComputedFields(r.data());
  EXPECT_EQ(IntOf(*c, r.data(), 5), 8);  // still the value for 4
  PartsOf(*c).fields.Computing = false;
  c->EvaluateComputedFields(r.data());
  EXPECT_EQ(IntOf(*c, r.data(), 5), 100);
}

TEST_F(ComputedFields, EditsThroughAWiderRecordKeepTheTableRecord) {
  Append(int64_t{1}, std::string("a"), "memo one", "");
  Append(int64_t{2}, std::string("b"), "", "");
  Give({{"twice", kTypeInteger, 0, "n * 2"}, {"memoLength", kTypeInteger, 0, "LENGTH(m)"}});
  Append(int64_t{3}, std::string("c"), "memo three", "");

  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(nullptr), 0);
  std::vector<uint8_t> r(Current(), Current() + c->GetRecordSize());
  SetValue(*c, r.data(), 1, int64_t{10});
  c->ModifyRecord(r.data(), true, true, false);
  EXPECT_EQ(IntOf(*c, Current(), 5), 20);
  EXPECT_EQ(IntOf(*c, Current(), 6), 8);
  c->DeleteRecord(Current(), true);  // the record holding "memo one"
  EXPECT_EQ(c->GetTableRecordCount(), 2u);

  // A cursor on the table alone reads what was written, nothing more.
  auto plain = OpenCursor(*db.Db, "laps");
  EXPECT_EQ(plain->GetRecordSize(), tableRecordSize);
  plain->SetToBegin();
  std::vector<int64_t> seen;
  while (plain->GetNextRecord(nullptr) == 0) seen.push_back(IntOf(*plain, plain->CurrentRecord(), 1));
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(IndexesVerify(*plain));
}

// A result of fewer columns than its table, in another order: the record
// edit still serves every table field (auto-increment, defaults, required
// fields, the record hash, BLOBs posted).
TEST_F(ComputedFields, ANarrowResultEditsTheWholeTableRecord) {
  TableShape tableShape;
  tableShape.Fields = {{"name", kTypeString, 10},
                 {"k", kTypeInteger},
                 {"n", kTypeInteger, 0, 29},
                 {"x", kTypeInteger, 0, 0, 0, 0, false, "", "", "5"},
                 {"req", kTypeInteger, 0, 0, 0, 0, true},
                 {"m", kTypeBlob, 0, kSubTypeMemo}};
  CreateTestTable(*db.Db, "pilots", tableShape);
  auto live = OpenCursor(*db.Db, "pilots");
  // SELECT m, name, n > 0 AS counted FROM pilots
  std::vector<TOstrakFieldDesc> defs = {live->GetFieldDefs()[5], live->GetFieldDefs()[0], TOstrakFieldDesc{}};
  for (uint16_t i = 0; i < 3; ++i) defs[i].SetNumber(i + 1);
  defs[2].SetName("counted");
  defs[2].SetDataType(kTypeInteger);
  defs[2].SetCalculated(1);
  trees.List.push_back(live->ParseFilterText("n > 0"));
  live->SetFieldDefs(defs, {nullptr, nullptr, trees.List.back()});

  std::vector<uint8_t> r(live->GetRecordSize());
  live->ApplyDefaultValues(r.data());
  live->SetFieldValue(2, r.data(), "rossi", false, 0);
  EXPECT_EQ(EngineErrorOf([&] { live->AppendRecord(r.data(), true, true, false, false, false); }), OSTRAK_REQDERR);
  const int32_t one = 1;
  live->SetTableFieldValue(5, r.data(), &one, 0);
  uint32_t size = 0;
  live->OpenBlob(1, r.data(), 2, false, true, size);
  live->PutBlob(1, r.data(), 0, "first", 5, false);
  live->AppendRecord(r.data(), true, true, false, false, false);
  EXPECT_EQ(IntOf(*live, live->CurrentRecord(), 3), 1);  // true once n is counted

  // A memo changed through the result is posted.
  ASSERT_EQ(live->GetCurRecord(r.data(), false), 0);
  ASSERT_EQ(live->GetCurRecord(r.data(), true), 0);
  live->OpenBlob(1, r.data(), 2, false, true, size);
  live->TruncateBlob(1, r.data(), 0, false);
  live->PutBlob(1, r.data(), 0, "second", 6, false);
  live->ModifyRecord(r.data(), true, true, false);

  auto plain = OpenCursor(*db.Db, "pilots");
  plain->SetToBegin();
  std::vector<uint8_t> stored(plain->GetRecordSize());
  ASSERT_EQ(plain->GetNextRecord(stored.data()), 0);
  EXPECT_EQ(IntOf(*plain, stored.data(), 3), 1);  // auto-increment
  EXPECT_EQ(IntOf(*plain, stored.data(), 4), 5);  // default
  uint8_t hash[16];
  plain->ComputeRecordHash(stored.data(), hash);
  EXPECT_EQ(std::memcmp(hash, stored.data() + 9, 16), 0);
  plain->OpenBlob(6, stored.data(), 1, false, true, size);
  std::string memo(size, '\0');
  uint32_t read = 0;
  plain->GetBlob(6, stored.data(), 0, memo.data(), size, read, false);
  plain->FreeBlob(6, stored.data(), false);
  EXPECT_EQ(memo, "second");
  live.reset();
}

TEST_F(ComputedFields, ReplacedAndClosedDefinitionsLeaveTheTreesToTheirOwner) {
  Append(int64_t{3}, std::string("q"), "memo", "");
  for (int round = 0; round < 3; ++round) {
    Give({{"twice", kTypeInteger, 0, "n * 2"}, {"memoLength", kTypeInteger, 0, "LENGTH(m)"}});
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(nullptr), 0);
    EXPECT_EQ(IntOf(*c, Current(), 6), 4);
  }
  c->Close();
  EXPECT_EQ(c->GetFieldCount(), 0);
  EXPECT_FALSE(c->HasComputedFields());
  c->Open();
  EXPECT_EQ(c->GetRecordSize(), tableRecordSize);
  EXPECT_EQ(c->GetFieldCount(), 4);
  EXPECT_FALSE(c->HasComputedFields());
  Give({{"twice", kTypeInteger, 0, "n * 2"}});
  c.reset();  // the trees are freed after the cursor, by their owner
}

}  // namespace
}  // namespace ostrak::testing

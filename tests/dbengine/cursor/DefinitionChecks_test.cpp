// The checks and the completion of a table definition before create and
// alter: one table of cases over a small definition (the first violation's
// error and what it names, or what the completion stored), calculated fields
// taking no room, and the index page size chosen for result tables.
#include <gtest/gtest.h>

#include <functional>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/TableDefinitions.h"

namespace ostrak::testing {
namespace {

// Fields 1 n (integer), 2 name (string 20), 3 lap (integer), 4 at
// (timestamp), 5 notes (memo), 6 photo (BLOB); the default primary index.
TableDefinition BaseDefinition() {
  // Fields are numbered from 1 in the order they are added, so field number k is Fields[k - 1].
  // Most cases rely on these six positions; a field a case adds itself becomes number 7.
  TableDefinition d;
  d.Field("n", kTypeInteger);
  d.Field("name", kTypeString, 20);
  d.Field("lap", kTypeInteger);
  d.Field("at", kTypeTimestamp);
  d.Field("notes", kTypeBlob, 0, kSubTypeMemo);
  d.Field("photo", kTypeBlob);
  return d;
}

// A secondary index over a string field whose key takes `keySize` bytes.
void KeyOfSize(TableDefinition& d, uint16_t keySize, bool unique = true) {
  // A string key takes its length plus two bytes, so a wanted key size of 337 means a string of
  // 335. keySize must be above 2, or the length comes out as 0 or wraps around.
  d.Field("wide", kTypeString, static_cast<uint16_t>(keySize - 2));
  // The size after the call above is the number of the field just added, so the index lands on
  // "wide" however many fields came before.
  d.Secondary("byWide", {static_cast<uint16_t>(d.Fields.size())}, unique);
}

// The trailing members have defaults, so a case that only expects an error code can stop after it.
// Field and Index are compared only when an error is raised; empty means that the error must name
// no field or no index.
struct DefinitionCase {
  const char* Label;
  std::function<void(TableDefinition&)> Change;
  uint16_t Error;  // 0: the definition passes
  std::string Field = {}, Index = {};
  // What the completion stored (also after an error).
  std::function<void(const TableDefinition&)> Check = {};
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DefinitionCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const DefinitionCase& c, std::ostream* os) { *os << c.Label; }

// Labels become part of the test names, so each must be unique and hold only letters, digits and
// underscores. The order of the cases has no effect, as each test changes a fresh base definition.
const std::vector<DefinitionCase>& Cases() {
  static const std::vector<DefinitionCase> cases = {
      // Names.
      {"names_trimmed",
       [](TableDefinition& d) {
         // Blanks on both sides are part of the name as set; the check itself has to remove them
         // and write the result back into the definition.
         d.Fields[0].SetName("  lap1  ");
         d.Secondary(" byName ", {2});
       },
       0, {}, {},
       [](const TableDefinition& d) {
         EXPECT_EQ(d.Fields[0].Name(), "lap1");
         // Indexes[0] is the primary index, so the first secondary a case adds is Indexes[1].
         EXPECT_EQ(d.Indexes[1].Name(), "byName");
       }},
      {"long_name_cut_to_60", [](TableDefinition& d) { d.Fields[0].SetName(std::string(60, 'x') + " "); }, 0, {}, {},
       [](const TableDefinition& d) { EXPECT_EQ(d.Fields[0].Name(), std::string(60, 'x')); }},
      {"names_equal_in_case", [](TableDefinition& d) { d.Fields[2].SetName(" N"); }, OSTRAK_INVALIDFIELDNAME, "n"},
      {"recordid_in_lower_case", [](TableDefinition& d) { d.Fields[1].SetName("recordid"); },
       OSTRAK_INVALIDFIELDNAME, "recordid"},
      {"recordhash", [](TableDefinition& d) { d.Fields[1].SetName("RECORDHASH"); }, OSTRAK_INVALIDFIELDNAME,
       "RECORDHASH"},
      {"name_starting_with_a_digit", [](TableDefinition& d) { d.Fields[1].SetName("1st"); },
       OSTRAK_INVALIDFIELDNAME, "1st"},
      {"blank_name", [](TableDefinition& d) { d.Fields[1].SetName("   "); }, OSTRAK_INVALIDFIELDNAME, ""},
      {"name_starting_with_a_high_byte", [](TableDefinition& d) { d.Fields[1].SetName("\xC8tape"); }, 0},
      // Numbers, types, lengths.
      {"same_field_number", [](TableDefinition& d) { d.Fields[2].SetNumber(1); }, OSTRAK_INVALIDFLDTYPE, "n"},
      {"numbers_above_65533_may_repeat",
       [](TableDefinition& d) {
         // The same number twice is an error for ordinary numbers, as the case before shows with
         // 1, but passes from 65534 on.
         d.Fields[2].SetNumber(65534);
         d.Fields[3].SetNumber(65534);
       },
       0},
      {"type_0", [](TableDefinition& d) { d.Fields[3].SetDataType(0); }, OSTRAK_INVALIDFLDTYPE, "at"},
      {"string_length_0", [](TableDefinition& d) { d.Fields[1].SetSize(0); }, OSTRAK_INVALIDFLDTYPE, "name"},
      {"string_length_512", [](TableDefinition& d) { d.Fields[1].SetSize(512); }, 0},
      {"string_length_513", [](TableDefinition& d) { d.Fields[1].SetSize(513); }, OSTRAK_INVALIDFLDTYPE, "name"},
      {"wide_string_256",
       [](TableDefinition& d) {
         // With sub-type 32 the longest string is 256, half of the 512 an ordinary string field
         // may have; the next case goes one over.
         d.Fields[1].SetSubType(32);
         d.Fields[1].SetSize(256);
       },
       0},
      {"wide_string_257",
       [](TableDefinition& d) {
         d.Fields[1].SetSubType(32);
         d.Fields[1].SetSize(257);
       },
       OSTRAK_INVALIDFLDTYPE, "name"},
      {"bytes_length_0", [](TableDefinition& d) { d.Field("raw", kTypeBytes, 0); }, OSTRAK_INVALIDFLDTYPE, "raw"},
      {"integer_length_dropped_and_decimals_cleared",
       [](TableDefinition& d) {
         // An integer has a fixed size, so a length or decimals given for it are no error: both
         // are set back to 0.
         d.Fields[0].SetSize(10);
         d.Fields[0].SetScale(3);
         // The added field is number 7, Fields[6] below. Its decimals must survive and also reach
         // PhysicalScale, unlike those of the integer.
         d.Field("money", kTypeBcd, 0).SetScale(2);
       },
       0, {}, {},
       [](const TableDefinition& d) {
         EXPECT_EQ(d.Fields[0].Size(), 0);
         EXPECT_EQ(d.Fields[0].Scale(), 0);
         EXPECT_EQ(d.Fields[6].Scale(), 2);
         EXPECT_EQ(d.Fields[6].PhysicalScale(), 2);
       }},
      {"compression_5_on_a_blob", [](TableDefinition& d) { d.Fields[5].SetCompression(5); }, 0},
      {"compression_9_on_a_blob", [](TableDefinition& d) { d.Fields[5].SetCompression(9); }, 0},
      {"compression_10_on_a_blob", [](TableDefinition& d) { d.Fields[5].SetCompression(10); }, OSTRAK_INVALIDFLDTYPE,
       "photo"},
      {"compression_on_a_string", [](TableDefinition& d) { d.Fields[1].SetCompression(5); }, OSTRAK_INVALIDFLDTYPE,
       "name"},
      {"calculated_not_allowed", [](TableDefinition& d) { d.Fields[2].SetCalculated(1); }, OSTRAK_INVALIDFLDTYPE,
       "lap"},
      {"bad_default", [](TableDefinition& d) { d.Fields[0].SetDefaultValue("abc"); }, OSTRAK_INVALIDVCHKSTRUCT, "n"},
      {"bad_maximum", [](TableDefinition& d) { d.Fields[3].SetMaxValue("yesterday"); }, OSTRAK_INVALIDVCHKSTRUCT,
       "at"},
      {"good_limits_and_default",
       [](TableDefinition& d) {
         // Limits and defaults are given as text and must be readable as the field's type: "7" is
         // for an integer, while "abc" and, for a timestamp, "yesterday" are refused in the cases
         // above.
         d.Fields[0].SetMinValue("1");
         d.Fields[0].SetMaxValue("99");
         d.Fields[0].SetDefaultValue("7");
       },
       0},
      // Completion of a passing definition.
      {"offsets_and_default_primary", [](TableDefinition&) {}, 0, {}, {},
       [](const TableDefinition& d) {
         // Each field takes its physical size plus one byte: integers 5 (25 to 30, 52 to 57), the
         // string of 20 takes 22 (30 to 52), the timestamp 9 (57 to 66) and the memo 9 (66 to 75).
         // A change to BaseDefinition moves every offset behind it.
         const uint16_t offsets[] = {25, 30, 52, 57, 66, 75};
         for (size_t i = 0; i < 6; ++i) EXPECT_EQ(d.Fields[i].Offset(), offsets[i]) << i;
         // The physical size of a string is its length plus one, and one more byte goes to the
         // field's place in the record: 20, 21, 22.
         EXPECT_EQ(d.Fields[1].PhysicalSize(), 21);
         // The base definition gives the primary index no key fields; the completion makes it a
         // unique index over RecordID alone, with a key of 5 bytes.
         const TOstrakIndexDesc& p = d.Indexes[0];
         EXPECT_EQ(p.FieldNumber(0), kRecordIDFieldNumber);
         EXPECT_EQ(p.FieldCount(), 1);
         EXPECT_EQ(p.KeySize(), 5);
         EXPECT_EQ(p.Unique(), 1);
       }},
      {"given_primary_loses_its_name_and_is_unique",
       [](TableDefinition& d) {
         d.Indexes[0].SetName("mine");
         // The case does not ask for uniqueness, so the 1 found below comes from the completion.
         TableDefinition::SetKeyFields(d.Indexes[0], {2, 1});
       },
       0, {}, {},
       [](const TableDefinition& d) {
         EXPECT_EQ(d.Indexes[0].Name(), "");
         EXPECT_EQ(d.Indexes[0].Unique(), 1);
         EXPECT_EQ(d.Indexes[0].FieldCount(), 2);
         // The string of 20 gives 22 bytes and the integer 5, 27 in all. The primary index is
         // unique, so nothing is added for duplicates.
         EXPECT_EQ(d.Indexes[0].KeySize(), 22 + 5);
       }},
      // Index names.
      {"index_name_starting_with_a_digit",
       [](TableDefinition& d) {
         // The field name needs trimming although the index name fails: finding it trimmed
         // afterwards shows that fields are completed before index names are checked, and that
         // this work stays in the caller's definition when the error is raised.
         d.Fields[0].SetName(" lap1 ");
         d.Secondary("2nd", {2});
       },
       OSTRAK_INVALIDINDEXNAME, {}, "2nd",
       [](const TableDefinition& d) { EXPECT_EQ(d.Fields[0].Name(), "lap1") << "completed before the failure"; }},
      {"empty_index_name", [](TableDefinition& d) { d.Secondary("  ", {2}); }, OSTRAK_INVALIDINDEXNAME},
      {"index_names_equal_in_case",
       [](TableDefinition& d) {
         // The names are compared trimmed and without regard to case. The error names the earlier
         // index in its own spelling, "ByName" and not "byname".
         d.Secondary("ByName", {2});
         d.Secondary("byname ", {1});
       },
       OSTRAK_INDEXEXISTS, {}, "ByName"},
      // Key fields and sizes.
      {"key_gap", [](TableDefinition& d) { d.Secondary("gap", {3, 0, 4}); }, OSTRAK_INVALIDIDXDESC, "0", "gap"},
      {"key_field_unknown", [](TableDefinition& d) { d.Secondary("lost", {1, 9}); }, OSTRAK_INVALIDIDXDESC, "9",
       "lost"},
      {"key_field_a_blob", [](TableDefinition& d) { d.Secondary("byPhoto", {6}); }, OSTRAK_SEARCHCOLREQD, "photo",
       "byPhoto"},
      {"primary_key_field_a_memo", [](TableDefinition& d) { TableDefinition::SetKeyFields(d.Indexes[0], {5}); },
       OSTRAK_SEARCHCOLREQD, "notes", "Primary"},
      {"recordid_and_recordhash_in_a_key",
       [](TableDefinition& d) { d.Secondary("sys", {2, kRecordIDFieldNumber, kRecordHashFieldNumber}); }, 0, {}, {},
       [](const TableDefinition& d) {
         // The string gives 22 bytes, RecordID 5 and RecordHash 17, so the key takes 44. The two
         // system fields can be key fields without being in the field list.
         EXPECT_EQ(d.Indexes[1].KeySize(), 22 + 5 + 17);
         EXPECT_EQ(d.Indexes[1].FieldCount(), 3);
       }},
      {"key_337_at_page_1024", [](TableDefinition& d) { KeyOfSize(d, 337); }, 0, {}, {},
       [](const TableDefinition& d) { EXPECT_EQ(d.Indexes[1].KeySize(), 337); }},
      {"key_338_at_page_1024", [](TableDefinition& d) { KeyOfSize(d, 338); }, OSTRAK_INVALIDKEY, {}, "byWide"},
      {"non_unique_key_337_stores_341", [](TableDefinition& d) { KeyOfSize(d, 337, false); }, 0, {}, {},
       [](const TableDefinition& d) { EXPECT_EQ(d.Indexes[1].KeySize(), 341); }},
      {"non_unique_key_4106_stores_4110",
       [](TableDefinition& d) {
         // A larger page is needed because the longest key also depends on the page size: at 1024
         // a key of 338 bytes is already refused.
         d.IndexPageSize = 16384;
         for (int i = 0; i < 7; ++i) d.Field("s" + std::to_string(i), kTypeString, 512);
         // Seven strings of 512 give 7 * 514 = 3598 bytes and this one 508, together 4106. The
         // four bytes a non-unique index adds bring the stored size to 4110, exactly
         // kMaxKeyBufferSize.
         d.Field("rest", kTypeString, 506);
         // The base has six fields, so the eight added here are numbers 7 to 14.
         d.Secondary("huge", {7, 8, 9, 10, 11, 12, 13, 14}, false);
       },
       0, {}, {}, [](const TableDefinition& d) { EXPECT_EQ(d.Indexes[1].KeySize(), kMaxKeyBufferSize); }},
      {"key_4107",
       [](TableDefinition& d) {
         d.IndexPageSize = 16384;
         for (int i = 0; i < 7; ++i) d.Field("s" + std::to_string(i), kTypeString, 512);
         // One character more than in the case before: 3598 + 509 = 4107. The index is unique, so
         // the limit is on the key's own 4106 bytes, before the four for duplicates.
         d.Field("rest", kTypeString, 507);
         d.Secondary("huge", {7, 8, 9, 10, 11, 12, 13, 14});
       },
       OSTRAK_INVALIDKEY, {}, "huge"},
      // The full-text slot.
      {"full_text_on_a_memo_and_a_string",
       [](TableDefinition& d) { TableDefinition::SetKeyFields(d.Indexes[kTextIndexSlot], {5, 2}); }, 0, {}, {},
       [](const TableDefinition& d) {
         // The full-text slot gets fixed values whatever its fields are: the key size of 68 is not
         // the sum of a memo and a string of 20. Only string and memo fields are accepted, as the
         // three cases after this one show.
         const TOstrakIndexDesc& t = d.Indexes[kTextIndexSlot];
         EXPECT_EQ(t.Name(), "Sys Text");
         EXPECT_EQ(t.KeySize(), 68);
         EXPECT_EQ(t.Compression(), 3);
         EXPECT_EQ(t.NoKeyStats(), 1);
       }},
      {"full_text_on_an_integer",
       [](TableDefinition& d) { TableDefinition::SetKeyFields(d.Indexes[kTextIndexSlot], {5, 1}); },
       OSTRAK_SEARCHCOLREQD, "n", "Sys Text"},
      {"full_text_on_a_blob",
       [](TableDefinition& d) { TableDefinition::SetKeyFields(d.Indexes[kTextIndexSlot], {6}); },
       OSTRAK_SEARCHCOLREQD, "photo", "Sys Text"},
      {"full_text_on_recordid",
       [](TableDefinition& d) { TableDefinition::SetKeyFields(d.Indexes[kTextIndexSlot], {kRecordIDFieldNumber}); },
       OSTRAK_INVALIDIDXDESC, "65535", "Sys Text"},
      // Table-level values, checked before any field.
      {"31_secondaries_before_a_bad_field",
       [](TableDefinition& d) {
         // This broken type would be an error by itself; getting the index limit instead proves
         // the order of the checks.
         d.Fields[0].SetDataType(0);
         // Only the count is raised and no indexes are added, so the count has to be refused
         // before the index array is read by it.
         d.SecondaryCount = 31;
       },
       OSTRAK_INDEXLIMIT},
      {"no_fields", [](TableDefinition& d) { d.Fields.clear(); }, OSTRAK_FLDLIMIT},
      {"page_size_1016", [](TableDefinition& d) { d.IndexPageSize = 1016; }, OSTRAK_INDEXLIMIT},
      {"page_size_16392", [](TableDefinition& d) { d.IndexPageSize = 16392; }, OSTRAK_INDEXLIMIT},
      {"blob_block_56", [](TableDefinition& d) { d.BlobBlockSize = 56; }, OSTRAK_BLOBLIMIT},
      {"blob_block_65536", [](TableDefinition& d) { d.BlobBlockSize = 65536; }, 0},
      {"unknown_locale", [](TableDefinition& d) { d.LocaleID = 12345; }, OSTRAK_CANNOTLOADLDDRV},
      {"locale_1033", [](TableDefinition& d) { d.LocaleID = 1033; }, 0},
      {"traditional_spanish", [](TableDefinition& d) { d.LocaleID = 1034; }, OSTRAK_CANNOTLOADLDDRV},
      {"russian", [](TableDefinition& d) { d.LocaleID = 1049; }, OSTRAK_CANNOTLOADLDDRV},
      {"dutch", [](TableDefinition& d) { d.LocaleID = 1043; }, 0},
      {"icelandic", [](TableDefinition& d) { d.LocaleID = 1039; }, 0},
      {"blank_password",
       [](TableDefinition& d) {
         d.Encrypted = true;
         d.Password = "   ";
         // A second error, in a field, shows that the password is checked before the fields.
         d.Fields[0].SetDataType(0);
       },
       OSTRAK_INVALIDPASSWORD},
      {"password_of_129",
       [](TableDefinition& d) {
         d.Encrypted = true;
         d.Password = std::string(129, 'p');
       },
       OSTRAK_INVALIDPASSWORD},
      {"password_of_128_between_blanks",
       [](TableDefinition& d) {
         d.Encrypted = true;
         // The text is 130 characters long but passes, because the blanks are removed before the
         // length is compared with 128.
         d.Password = " " + std::string(128, 'p') + " ";
       },
       0},
      {"blank_password_unencrypted", [](TableDefinition& d) { d.Password = "   "; }, 0},
  };
  return cases;
}

class DefinitionChecks : public DatabaseTest, public ::testing::WithParamInterface<DefinitionCase> {
 protected:
  // The display name differs from the table name on purpose, so that the test can tell which of
  // the two an error carries.
  std::unique_ptr<TOstrakCursor> Named() {
    auto c = NamedCursor(*db.Db, "laps");
    c->SetDisplayName("Shown");
    return c;
  }
};

// The definition is passed by its own members, so whatever the check stores is found in d
// afterwards, after an error too. The code stays 0 when nothing is raised, which is how passing
// cases are recognised.
TEST_P(DefinitionChecks, FirstViolationOrCompletion) {
  const DefinitionCase& k = GetParam();
  TableDefinition d = BaseDefinition();
  k.Change(d);
  auto c = Named();
  uint16_t code = 0;
  try {
    c->CheckTableDefinition(d.LocaleID, d.Encrypted, d.Password, d.Fields, d.SecondaryCount, d.Indexes,
                            d.IndexPageSize, d.BlobBlockSize, 0, false);
  } catch (const EOstrakEngineError& e) {
    code = e.ErrorCode;
    EXPECT_EQ(e.FieldName, k.Field);
    EXPECT_EQ(e.IndexName, k.Index);
    EXPECT_EQ(e.TableName, "Shown") << "definition errors name the display name";
  }
  EXPECT_EQ(code, k.Error);
  // This runs outside the catch block so that cases expecting an error can also look at what was
  // completed before it.
  if (k.Check) k.Check(d);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefinitionChecks, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DefinitionCase>& info) { return info.param.Label; });

class DefinitionChecksAlone : public DatabaseTest {};

TEST_F(DefinitionChecksAlone, CalculatedFieldsTakeNoRoom) {
  TableDefinition d;
  d.Field("a", kTypeInteger);
  // A table definition with a calculated field is refused in the cases above; here the field check
  // is called directly and accepts it.
  d.Field("twice", kTypeInteger).SetCalculated(1);
  d.Field("b", kTypeString, 10);
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(db.Db.get(), false));
  c->CheckFieldDefs(true, d.Fields, true);
  EXPECT_EQ(d.Fields[0].Offset(), 25);
  EXPECT_EQ(d.Fields[1].Offset(), 0);
  // Field a takes bytes 25 to 29, and b follows at 30 as if the calculated field between them were
  // absent.
  EXPECT_EQ(d.Fields[2].Offset(), 30);
  // An assignment would put 25 here again, so the 99 survives only if the first argument of
  // CheckFieldDefs turns assigning off.
  d.Fields[0].SetOffset(99);
  c->CheckFieldDefs(false, d.Fields, true);
  EXPECT_EQ(d.Fields[0].Offset(), 99) << "offsets are kept when not assigned";
}

// The page size steps up when the largest stored key passes 256 and then 512 bytes. A unique
// string of 254 gives 256 and a page of 4096, 255 gives 257 and 8192, 511 gives 513 and 16384. The
// four bytes of a non-unique index count here: 250 + 2 + 4 is still 256.
TEST_F(DefinitionChecksAlone, ResultTablesChooseThePageSizeByTheLargestKey) {
  struct Case {
    uint16_t stringSize;
    bool unique;
    uint32_t pageSize;
  } cases[] = {
      {254, true, 4096},  {255, true, 8192},  {510, true, 8192},
      {511, true, 16384}, {250, false, 4096}, {251, false, 8192},
  };
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(db.Db.get(), false));
  for (const Case& k : cases) {
    TableDefinition d;
    d.Field("n", kTypeInteger);
    d.Field("key", kTypeString, k.stringSize);
    // No index uses this field. Were it counted, its 502 bytes would turn the expected 4096 into
    // 8192.
    d.Field("other", kTypeString, 500);
    // Field 99 has no definition: it counts nothing.
    d.Secondary("k", {2, 99}, k.unique);
    EXPECT_EQ(c->BuildIndexDefs(d.Fields, d.SecondaryCount, d.Indexes), k.pageSize) << k.stringSize;
    // The unknown field 99 adds nothing, so the key is the string's length plus two, and four more
    // when duplicates are allowed.
    EXPECT_EQ(d.Indexes[1].KeySize(), k.stringSize + 2 + (k.unique ? 0 : 4));
    EXPECT_EQ(d.Indexes[0].KeySize(), 5) << "the default primary is completed";
    EXPECT_EQ(d.Fields[1].PhysicalSize(), k.stringSize + 1) << "key fields get their physical sizes";
    EXPECT_EQ(d.Fields[2].PhysicalSize(), 0) << "other fields are left as given";
  }
}

}  // namespace
}  // namespace ostrak::testing

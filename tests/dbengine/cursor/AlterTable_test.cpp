// Alter table: the way chosen (definitions updated in place, or the table
// written anew and swapped in), the mapping of old values into new fields
// with its data-lost reports, `Continue` false leaving every byte as it
// was, added indexes filled, backups kept and replaced, and a failed swap
// leaving the old table in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "dbengine/os/OsLayer.h"
#include "platform/WinFile.h"
#include "tests/dbengine/cursor/CursorTables.h"

namespace ostrak::testing {
namespace {

// The defaulted comparison lets a test match a whole run of reports, order included, with one
// EXPECT_EQ on vectors.
struct Loss {
  uint8_t Cause;
  std::string Context;
  bool operator==(const Loss&) const = default;
};

// One alteration's script and log. AlterTable hands the handler a raw pointer to it, so it must
// outlive the Alter call.
struct Answers {
  std::vector<Loss> Seen;
  // The handler adds the report before it compares, so 0 refuses the first report and 1 accepts
  // one and refuses the second; SIZE_MAX refuses none.
  size_t Accepted = SIZE_MAX;  // Continue false at the report after these
  bool Throw = false;          // the handler fails at the first report
};

// Reached through a void pointer to its code, so the compiler cannot check these parameters
// against what the engine passes; they have to be kept in step by hand. A throw comes before the
// push, so Seen stays empty then.
void OnDataLost(void* data, uint8_t cause, const std::string& context, bool& continueOn, bool&) {
  auto& a = *static_cast<Answers*>(data);
  if (a.Throw) throw std::runtime_error("handler failed");
  a.Seen.push_back({cause, context});
  if (a.Seen.size() > a.Accepted) continueOn = false;
}

// The table's definitions as AlterTable takes them.
struct Definitions {
  std::vector<TOstrakFieldDesc> Fields;
  // Addressed by slot, not packed: slot 0, then the secondary indexes from slot 1 to Count, and
  // the text index at kTextIndexSlot.
  std::vector<TOstrakIndexDesc> Indexes;
  uint8_t Count = 0;  // secondary indexes
};

class AlterTable : public DatabaseTest {
 protected:
  // n INTEGER, s STRING(20), memo BLOB memo, pic BLOB graphic, txt
  // STRING(10), code INTEGER, ai INTEGER, i2 INTEGER; a unique index on n.
  void MakeItems() {
    // The first record fills every field and the second leaves all but n and s null, so each
    // mapping is tried on a value and on a null.
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger},          {"s", kTypeString, 20},  {"memo", kTypeBlob, 0, 22},
                   {"pic", kTypeBlob, 0, 26},    {"txt", kTypeString, 10}, {"code", kTypeInteger},
                   {"ai", kTypeInteger},         {"i2", kTypeInteger}};
    tableShape.Secondary = {{"byN", {1}, {}, true}};
    CreateTestTable(*db.Db, "items", tableShape);
    auto c = OpenCursor(*db.Db, "items");
    // The values are picked for the conversions: "42" can become an integer while the second
    // record's "abc" cannot, and the four bytes of 0x01020304 all differ, so their stored order
    // shows.
    std::vector<uint8_t> r = NewRecord(*c, {int64_t{7}, std::string("42"), std::monostate{}, std::monostate{},
                                            std::string("abcdefghij"), int64_t{1}, int64_t{5}, int64_t{0x01020304}});
    // 700 characters are more than the STRING(512) the memo is later turned into.
    const std::string memo(700, 'm'), pic = "PNG";
    PutBlobText(*c, r.data(), 3, memo, false);
    PutBlobText(*c, r.data(), 4, pic, false);
    c->AppendRecord(r.data(), true, true, false, false, false);
    AppendValues(*c, {int64_t{8}, std::string("abc"), std::monostate{}, std::monostate{}, std::monostate{},
                      std::monostate{}, std::monostate{}, std::monostate{}});
  }
  // The cursor lives only inside this call, so the table is closed again before Alter asks for it
  // exclusively.
  Definitions Current() {
    auto c = OpenCursor(*db.Db, "items");
    // Sized for every slot, so slots past Count stay default descriptions and a test can place a
    // new index there.
    Definitions d{c->GetFieldDefs(), std::vector<TOstrakIndexDesc>(kIndexSlotCount),
                  c->Table()->GetSecondaryIndexCount()};
    // The bound is inclusive because slot 0 comes on top of the secondary ones: with Count 1 the
    // slots 0 and 1 are read.
    for (uint32_t s = 0; s <= d.Count; ++s) d.Indexes[s] = c->GetIndexDef(s);
    d.Indexes[kTextIndexSlot] = c->GetIndexDef(kTextIndexSlot);
    return d;
  }
  // Runs one alteration on a cursor that is named and exclusive but not opened, the state the
  // Preconditions test shows to be required. The cursor goes at the end of the call, so a test may
  // read the files or open the table straight after it.
  void Alter(std::vector<TOstrakFieldDesc> fields, std::vector<TOstrakIndexDesc> indexes, uint8_t count,
             Answers* answers = nullptr, bool noBackup = false, int32_t lastAutoInc = -1, const std::string& description = "") {
    auto c = NamedCursor(*db.Db, "items", true);
    // Without answers no handler is set; tests that expect no loss leave it out.
    if (answers != nullptr) c->DataLostCallback = {reinterpret_cast<void*>(&OnDataLost), answers};
    c->AlterTable(0, 1, 2, false, "", description, 1024, 512, lastAutoInc, nullptr, {}, {}, noBackup, false, false,
                 std::move(fields), count, std::move(indexes));
  }
  // Tells a file updated in place from one swapped in: writing into a file keeps its inode number,
  // while another file put under the same name brings its own.
  ino_t Inode(const std::string& name) {
    struct stat st {};
    stat(folder.File(name).c_str(), &st);
    return st.st_ino;
  }
  // PreparePhysical comes last because it works from the type and size set before it; the tests
  // take KeySize from the result.
  static TOstrakFieldDesc Field(uint16_t number, const std::string& name, uint8_t type, uint16_t size = 0,
                                uint8_t subType = 0) {
    TOstrakFieldDesc d;
    d.SetNumber(number);
    d.SetName(name);
    d.SetDataType(type);
    d.SetSize(size);
    d.SetSubType(subType);
    d.PreparePhysical();
    return d;
  }
};

TEST_F(AlterTable, NamesAndDescriptionsChangeInPlaceAndEverythingElseRebuilds) {
  MakeItems();
  auto [fields, indexes, count] = Current();
  const ino_t before = Inode("items.dat");
  fields[1].SetName("label");
  // The subtype goes from 22 to 26 while the type stays BLOB, which still counts as a change of
  // definitions only.
  fields[2].SetSubType(26);
  // A copy, so that the same field and index lists can be handed to the second alteration below.
  std::vector<TOstrakIndexDesc> renamed = indexes;
  renamed[1].SetName("ByNumber");
  // Every change here is of the in-place kind. One change of another kind in the same call would
  // send the whole alteration through a rebuild, and the inode check would fail.
  Alter(fields, renamed, count, nullptr, false, 99, "described");
  EXPECT_EQ(Inode("items.dat"), before) << "updated in place";
  EXPECT_FALSE(OsFileExists(folder.File("items.dbk")));
  {
    auto c = OpenCursor(*db.Db, "items");
    EXPECT_EQ(c->GetFieldDefs()[1].Name(), "label");
    EXPECT_EQ(c->GetFieldDefs()[2].SubType(), 26);
    EXPECT_EQ(c->GetIndexDef(1).Name(), "ByNumber");
    EXPECT_EQ(c->GetLastAutoIncValue(), 99u) << "the given value, even when lower";
    EXPECT_EQ(c->GetDescription(), "described");
    EXPECT_EQ(c->GetTableRecordCount(), 2u);
  }
  // A default changes the stored rules: a rebuild, with a backup.
  fields[5].SetDefaultValue("3");
  Alter(fields, renamed, count);
  EXPECT_NE(Inode("items.dat"), before);
  EXPECT_TRUE(OsFileExists(folder.File("items.dbk")));
  auto c = OpenCursor(*db.Db, "items");
  // Both records must come through the rebuild, and the indexes must agree with the newly written
  // table.
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
  EXPECT_TRUE(IndexesVerify(*c));
}

TEST_F(AlterTable, OldValuesMapIntoTheNewFields) {
  MakeItems();
  auto [oldFields, indexes, count] = Current();
  // n int -> string, s "42"/"abc" -> integer, memo -> string(512), pic ->
  // string, txt cut to 3, code dropped, ai -> auto-increment, i2 -> BLOB,
  // and a new field with a default.
  TOstrakFieldDesc added = Field(20, "extra", kTypeInteger);
  // Neither the number 20 nor the name exists in the old table, so no old value can reach this
  // field and the default has to fill it.
  added.SetDefaultValue("17");
  // Same number, name and type as the old field; the subtype 29 is what makes it auto-increment.
  TOstrakFieldDesc ai = Field(7, "ai", kTypeInteger, 0, 29);
  // Number 6, code, is missing, so from ai on a field's position is one below its number: ai is
  // read as field 6, i2 as 7 and extra as 8 below.
  const std::vector<TOstrakFieldDesc> fields = {
      Field(1, "n", kTypeString, 10),  Field(2, "s", kTypeInteger),   Field(3, "memo", kTypeString, 512),
      Field(4, "pic", kTypeString, 8), Field(5, "txt", kTypeString, 3), ai,
      Field(8, "i2", kTypeBlob),       added};
  // The unique index on n keeps working on the string field n.
  indexes[1].SetKeySize(static_cast<uint16_t>(fields[0].KeySize() + 1));
  Answers answers;
  // The last value is given as 20. Record 1 brings its own 5 and keeps it; record 2 has a null
  // there and takes 20 + 1 = 21.
  Alter(fields, indexes, count, &answers, false, 20);
  // Reports come record by record, conversions before deletions. Record 1 loses pic and code,
  // record 2 loses s and code. The null pic of record 2 is not reported, but its null code is: a
  // dropped field is reported whether or not it held a value. The cuts of memo and txt give no
  // report.
  EXPECT_EQ(answers.Seen, (std::vector<Loss>{{dlFieldConversion, "pic"}, {dlFieldDeletion, "code"},
                                             {dlFieldConversion, "s"}, {dlFieldDeletion, "code"}}));
  auto c = OpenCursor(*db.Db, "items");
  // Sized from the reopened cursor, as the altered records have another length than the old ones.
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(TextOf(*c, r.data(), 1), "7");
  EXPECT_EQ(IntOf(*c, r.data(), 2), 42);
  // The first 512 of the 700 characters are kept, and as the list of reports shows, this cut is
  // silent too.
  EXPECT_EQ(TextOf(*c, r.data(), 3), std::string(512, 'm'));
  EXPECT_TRUE(IsNullOf(*c, r.data(), 4)) << "a graphic BLOB is no text";
  EXPECT_EQ(TextOf(*c, r.data(), 5), "abc") << "cut without a report";
  EXPECT_EQ(IntOf(*c, r.data(), 6), 5) << "a kept auto-increment value";
  EXPECT_EQ(BlobText(*c, r.data(), 7), std::string("\x04\x03\x02\x01", 4)) << "the integer's 4 stored bytes";
  EXPECT_EQ(IntOf(*c, r.data(), 8), 17) << "a new field's default";
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(TextOf(*c, r.data(), 1), "8");
  EXPECT_TRUE(IsNullOf(*c, r.data(), 2)) << "\"abc\" is no integer: lost";
  EXPECT_TRUE(IsNullOf(*c, r.data(), 5)) << "a null stays null";
  EXPECT_EQ(IntOf(*c, r.data(), 6), 21) << "numbered on from the given last value";
  EXPECT_EQ(c->GetLastAutoIncValue(), 21u);
  EXPECT_TRUE(IndexesVerify(*c));
}

TEST_F(AlterTable, ContinueFalseLeavesEveryByteAsItWas) {
  MakeItems();
  auto [fields, indexes, count] = Current();
  // Index 5 is the sixth field. Both records would report its loss, which makes the single report
  // below meaningful.
  fields.erase(fields.begin() + 5);  // drops "code"
  // The names and the contents are both taken beforehand: the first shows files left behind, the
  // second any byte changed in the table's own files.
  const auto files = FilesIn(folder.Path());
  const auto bytes = std::make_tuple(folder.Read("items.dat"), folder.Read("items.idx"), folder.Read("items.blb"));
  Answers answers;
  // The very first report is refused. Alter then returns normally, without an error, and the
  // second record is never reported.
  answers.Accepted = 0;
  Alter(fields, indexes, count, &answers);
  EXPECT_EQ(answers.Seen.size(), 1u);
  EXPECT_EQ(FilesIn(folder.Path()), files) << "no backups, no new table";
  EXPECT_EQ(std::make_tuple(folder.Read("items.dat"), folder.Read("items.idx"), folder.Read("items.blb")), bytes);
}

TEST_F(AlterTable, AddedIndexesAreFilledAndBackupsReplaced) {
  MakeItems();
  auto [fields, indexes, count] = Current();
  TOstrakIndexDesc byText;
  byText.SetName("byText");
  byText.SetFieldCount(1);
  byText.SetFieldNumber(0, 5);
  // This index is not unique, and its key takes 4 bytes more than the field's key size plus 1 that
  // the unique indexes in these tests use.
  byText.SetKeySize(static_cast<uint16_t>(fields[4].KeySize() + 1 + 4));
  // Slot 1 holds byN, so the new index takes the next slot, and the count passed to Alter goes up
  // to 2 with it.
  indexes[2] = byText;
  const ino_t before = Inode("items.dat");
  Alter(fields, indexes, 2);
  EXPECT_EQ(Inode("items.dat"), before) << "only the index file is rebuilt";
  EXPECT_TRUE(OsFileExists(folder.File("items.ibk"))) << "the index backup stays";
  {
    auto c = OpenCursor(*db.Db, "items");
    EXPECT_EQ(c->Table()->GetSecondaryIndexCount(), 2);
    EXPECT_TRUE(IndexesVerify(*c)) << "the new index holds every record";
  }
  std::vector<TOstrakFieldDesc> wider = fields;
  for (uint16_t size : {12, 14}) {
    // Size, physical layout and key size depend on each other in this order: a key size taken
    // before PreparePhysical would still be that of the former width.
    wider[4].SetSize(size);
    wider[4].PreparePhysical();
    indexes[2].SetKeySize(static_cast<uint16_t>(wider[4].KeySize() + 1 + 4));
    // In the second round the backup on disk is the one the first round made, so a backup that was
    // not replaced would compare equal here.
    const std::vector<uint8_t> backup = folder.Read("items.dbk");
    Alter(wider, indexes, 2);
    EXPECT_NE(folder.Read("items.dbk"), backup) << "each alteration leaves its own backups";
  }
  auto c = OpenCursor(*db.Db, "items");
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
  EXPECT_TRUE(IndexesVerify(*c));
}

// Three records share grp 1, so a unique index on grp can keep one of them and has to report the
// other two.
TEST_F(AlterTable, ANewUniqueIndexRemovesViolatorsOnlyWhenTheBuildCompletes) {
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}, {"grp", kTypeInteger}};
  CreateTestTable(*db.Db, "items", tableShape);
  {
    auto c = OpenCursor(*db.Db, "items");
    for (int64_t n = 1; n <= 3; ++n) AppendValues(*c, {n, int64_t{1}});
  }
  auto [fields, indexes, count] = Current();
  TOstrakIndexDesc byGroup;
  byGroup.SetName("byGroup");
  byGroup.SetUnique(1);
  byGroup.SetFieldCount(1);
  byGroup.SetFieldNumber(0, 2);
  byGroup.SetKeySize(static_cast<uint16_t>(fields[1].KeySize() + 1));
  // The table was made without secondary indexes, so slot 1 is free and the count passed below is
  // 1.
  indexes[1] = byGroup;
  // The first loss accepted, the second refused: nothing changes.
  const auto files = FilesIn(folder.Path());
  const auto bytes = std::make_tuple(folder.Read("items.dat"), folder.Read("items.idx"));
  Answers refuse;
  // One loss is accepted and the next refused. The data file must still be unchanged, so the
  // record given up first may not be deleted before the build has run through.
  refuse.Accepted = 1;
  Alter(fields, indexes, 1, &refuse);
  EXPECT_EQ(refuse.Seen.size(), 2u);
  EXPECT_EQ(FilesIn(folder.Path()), files) << "the index backup is gone";
  EXPECT_EQ(std::make_tuple(folder.Read("items.dat"), folder.Read("items.idx")), bytes);
  // An error during the build puts the index file back as well.
  Answers failing;
  failing.Throw = true;
  // The handler's own exception has to pass through AlterTable unchanged, after the index file has
  // been restored.
  EXPECT_THROW(Alter(fields, indexes, 1, &failing), std::runtime_error);
  EXPECT_EQ(FilesIn(folder.Path()), files);
  EXPECT_EQ(std::make_tuple(folder.Read("items.dat"), folder.Read("items.idx")), bytes);
  // Every loss accepted: the later records with the same key go.
  Answers answers;
  Alter(fields, indexes, 1, &answers, true);
  EXPECT_EQ(answers.Seen, (std::vector<Loss>{{dlKeyViolation, "byGroup"}, {dlKeyViolation, "byGroup"}}));
  EXPECT_FALSE(OsFileExists(folder.File("items.ibk"))) << "no backup asked";
  auto c = OpenCursor(*db.Db, "items");
  // 3 records less the 2 reported leave 1.
  EXPECT_EQ(c->GetTableRecordCount(), 1u);
  EXPECT_TRUE(IndexesVerify(*c));
}

TEST_F(AlterTable, AFailedSwapLeavesTheOldTable) {
  MakeItems();
  Definitions d = Current();
  // A changed default forces a rebuild, as the first test shows; a change made in place would have
  // no swap to fail.
  d.Fields[5].SetDefaultValue("3");
  const auto bytes = folder.Read("items.dat");
  platform::winfile_testing::ForceCrossDevice(true);
  platform::winfile_testing::FailCrossDeviceCopyAfter(100);
  // EngineErrorOf turns the engine's error into a code, so the two resets below run even though
  // the alteration fails.
  const uint16_t code = EngineErrorOf([&] { Alter(d.Fields, d.Indexes, d.Count); });
  // Both switches go back before the first expectation, so neither the checks here nor a later
  // test runs with them set.
  platform::winfile_testing::FailCrossDeviceCopyAfter(-1);
  platform::winfile_testing::ForceCrossDevice(false);
  EXPECT_NE(code, 0);
  // The failed copy must not have touched the old data file, and the table must open again under
  // its own name.
  EXPECT_EQ(folder.Read("items.dat"), bytes);
  auto c = OpenCursor(*db.Db, "items");
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
}

TEST_F(AlterTable, Preconditions) {
  MakeItems();
  const Definitions d = Current();
  // Takes the cursor from outside, unlike Alter, so each case can bring one in the wrong state.
  // The definitions are the table's own, so they give no reason for an error.
  const auto alter = [&](TOstrakCursor& c) {
    return EngineErrorOf([&] {
      c.AlterTable(0, 0, 0, false, "", "", 1024, 512, -1, nullptr, {}, {}, false, false, false, d.Fields, d.Count,
                   d.Indexes);
    });
  };
  // Each cursor is a temporary that is destroyed at the end of its statement, so the open one is
  // gone before the second case runs.
  EXPECT_EQ(alter(*OpenCursor(*db.Db, "items", true)), OSTRAK_TABLEOPEN);
  EXPECT_EQ(alter(*NamedCursor(*db.Db, "items")), OSTRAK_NEEDEXCLACCESS);
}

}  // namespace
}  // namespace ostrak::testing

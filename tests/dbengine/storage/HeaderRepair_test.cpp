// Validation, verification and repair of the table files' headers.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/support/TableFilesSupport.h"

namespace ostrak {
namespace {

using test::ErrorOf;
using test::Field;
using Lines = std::vector<std::string>;

// Gathers the lines a header check reports, in the order reported, so a test can compare them as
// one list. A check that finds no fault leaves the list empty.
struct Log {
  // The sink holds a pointer to this Log, so the Log must stay in place and outlive the check it
  // is passed to.
  TOstrakLogLine Sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  Lines lines;
};

// Stored field definition i (1-based) of a data file image.
uint8_t* StoredField(std::vector<uint8_t>& file, uint32_t i) { return &file[512 + 768 * (i - 1)]; }

TEST(HeaderRepair, SoundTableLogsNothing) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger), Field("Memo", kTypeBlob, 0, 22), Field("S", kTypeString, 20)});
  t.AppendRecords(3);
  t.FlushAll();
  t.Reopen();
  EXPECT_NO_THROW(t.Data->ValidateHeader());
  EXPECT_NO_THROW(t.Index->ValidateHeader());
  EXPECT_NO_THROW(t.Blob->ValidateHeader());
  Log log;
  // With true as the second argument the call only reports faults; with false it also repairs
  // them. It returns true only if it found no fault.
  EXPECT_TRUE(t.Data->VerifyRepairHeader(log.Sink(), true));
  EXPECT_TRUE(t.Index->VerifyRepairHeader(log.Sink(), true));
  EXPECT_TRUE(t.Blob->VerifyRepairHeader(log.Sink(), true));
  // Repair of a sound table still empties the free list, and still succeeds.
  TOstrakRecord r(*t.Data);
  t.Data->ReadRecord(2, r);
  t.Data->ReleaseRecordSlot(r);
  EXPECT_TRUE(t.Data->VerifyRepairHeader(log.Sink(), false));
  // The emptied free list no longer offers the released record 2. With three records in the file,
  // the next free one is 3 + 1 = 4.
  EXPECT_EQ(t.Data->GetNextFreeRecord(), 4u);
  EXPECT_TRUE(t.Index->VerifyRepairHeader(log.Sink(), false));
  EXPECT_TRUE(t.Blob->VerifyRepairHeader(log.Sink(), false));
  // The message is evaluated only when the expectation fails, so lines[0] is not read from an
  // empty list.
  EXPECT_TRUE(log.lines.empty()) << log.lines[0];
}

// One table with many faults in its field definitions and header.
struct DamagedTable {
  // Faults are written straight into the stored bytes, past the checks of the table objects. The
  // members below are constructed before this body runs, so the engine and the table are ready for
  // use.
  DamagedTable() {
    // The first field starts at offset 25; an integer takes 5 bytes and a string its size plus 2.
    // That puts Name at 40, Total2 at 40 + 502 = 542, X at 547 and the end at 552, already a
    // multiple of 8.
    t.Create({Field("A", kTypeInteger), Field("Total", kTypeInteger), Field("C", kTypeInteger),
              Field("Name", kTypeString, 500), Field("Total2", kTypeInteger), Field("X", kTypeInteger)});
    t.AppendRecords(2);
    t.FlushAll();
    std::vector<uint8_t>& f = t.DataIO.Bytes;
    StoredField(f, 3)[2] = 0;                   // blank name
    // Repair lowers 600 to 512, not back to the 500 the field was created with, so the offsets
    // after it and the record length become wrong as well.
    SetLE16(StoredField(f, 4) + 166, 600);      // too long a string
    SetCountedText(StoredField(f, 5) + 2, 60, "Total");  // duplicate of field 2
    StoredField(f, 6)[164] = 0;                 // unknown type
    // Resizing can move the buffer, so addresses taken before this line are not used after it.
    f.resize(f.size() + 10, 0);                 // a partial record
    SetLE32(&f[29], 7);                         // next physical record
    SetLE32(&f[25], 99);                        // free head
    SetLE16(&f[49], 2);                         // BLOB fields
    SetLE32(&f[51], 512);
    // The table objects must load the damaged bytes; without this they would still hold the sound
    // header.
    t.Reopen();
  }
  // Declared before the table so that it is constructed first and destroyed last.
  test::EngineScope engine;
  test::TestTable t;
};

TEST(HeaderRepair, DataFileVerifyAndRepairLines) {
  // Verifying renames nothing, so fields 2 and 5 are both reported as duplicates, which makes
  // twelve lines.
  Lines verify = {
      "Invalid field name (duplicate) for field Total in table header",
      "Invalid field name (blank) for field # 3 in table header",
      "Invalid field length for field Name in table header (600)",
      "Invalid field name (duplicate) for field Total in table header",
      "Invalid field offset for field Total in table header",
      "Invalid field data type (Unknown) for field X in table header",
      "Invalid field offset for field X in table header",
      "Invalid physical record length in table header",
      "Physical records not aligned on even record size boundaries",
      "Physical record count not correct",
      "Invalid next free record pointer",
      "Invalid BLOB field count in table header",
  };
  // Repair renames field 2 before it gets to field 5, whose name is then unique. The second
  // duplicate line drops out and eleven remain.
  Lines repair = {
      "Invalid field name (duplicate) for field Total in table header, error fixed",
      "Invalid field name (blank) for field # 3 in table header, error fixed",
      "Invalid field length for field Name in table header (600), error fixed",
      "Invalid field offset for field Total in table header, error fixed",
      "Invalid field data type (Unknown) for field X in table header, error cannot be fixed",
      "Invalid field offset for field X in table header, error fixed",
      "Invalid physical record length in table header, error fixed",
      "Physical records not aligned on even record size boundaries, error fixed",
      "Physical record count not correct, error fixed",
      "Invalid next free record pointer, error fixed",
      "Invalid BLOB field count in table header, error fixed",
  };
  {
    // The block ends this table and its engine scope before the second damaged table is built for
    // the repair.
    DamagedTable d;
    const std::vector<uint8_t> before = d.t.DataIO.Bytes;
    Log log;
    EXPECT_FALSE(d.t.Data->VerifyRepairHeader(log.Sink(), true));
    EXPECT_EQ(log.lines, verify);
    // Verifying must leave the file untouched, so the faults are still there for ValidateHeader to
    // raise.
    EXPECT_EQ(d.t.DataIO.Bytes, before);
    EXPECT_EQ(ErrorOf([&] { d.t.Data->ValidateHeader(); }), OSTRAK_HEADERCORRUPT);
  }
  DamagedTable d;
  Log log;
  d.t.Owner.Forced = true;
  // The result is false because one fault, the unknown type of X, cannot be fixed, and also
  // because repaired faults count as faults found.
  EXPECT_FALSE(d.t.Data->VerifyRepairHeader(log.Sink(), false));
  EXPECT_EQ(log.lines, repair);
  TOstrakDataFile& f = *d.t.Data;
  // The earlier of the two duplicates gets its field number as a prefix; the later one keeps its
  // name.
  EXPECT_EQ(f.GetFieldDef(2)->Name(), "2Total");
  EXPECT_EQ(f.GetFieldDef(3)->Name(), "Repaired_Fld3");
  EXPECT_EQ(f.GetFieldDef(4)->Size(), 512);
  EXPECT_EQ(f.GetFieldDef(5)->Name(), "Total");
  // Name now takes 512 + 2 bytes from offset 40, so Total2 moves from 542 to 554.
  EXPECT_EQ(f.GetFieldDef(5)->Offset(), 554);
  // Total2 ends at 559, which rounds up to 560, the next multiple of 8. X, with its unknown type,
  // does not add the 5 bytes of an integer.
  EXPECT_EQ(f.Header().RecordSize(), 560);
  // The partial record is cut and flushed; the count follows the file.
  EXPECT_EQ(d.t.DataIO.Bytes.size(), 512u + 6 * 768u + 560u);
  EXPECT_GE(d.t.DataIO.Flushes, 1);
  EXPECT_EQ(f.GetBufferCount(), 1u);
  // One record is left, so the free head of 99 becomes 1 + 1 = 2.
  EXPECT_EQ(f.GetNextFreeRecord(), 2u);
  EXPECT_EQ(f.GetBlobFieldCount(), 0);
  EXPECT_TRUE(f.FieldDefsChanged());
  EXPECT_TRUE(f.IsHeaderChanged());
}

TEST(HeaderRepair, RecordLengthBeyondSixteenBitsCannotBeFixed) {
  test::EngineScope engine;
  test::TestTable t;
  // All the fields start with the same name, S; the loop below numbers them so that duplicate
  // names are not among the faults.
  t.Create(std::vector<TOstrakFieldDesc>(140, Field("S", kTypeString, 400)));
  for (uint32_t i = 1; i <= 140; ++i) {
    SetCountedText(StoredField(t.DataIO.Bytes, i) + 2, 60, "S" + std::to_string(i));
    // The size of 512 is allowed for one field, but 140 * 514 + 25 = 71985 bytes do not fit a
    // 16-bit record length, whose maximum is 65535.
    SetLE16(StoredField(t.DataIO.Bytes, i) + 166, 512);
  }
  t.Reopen();
  Log log;
  EXPECT_FALSE(t.Data->VerifyRepairHeader(log.Sink(), false));
  // Only the last line is compared, because the wrong field offsets are reported before the record
  // length.
  EXPECT_EQ(log.lines.back(), "Invalid physical record length in table header, error cannot be fixed");
  // The length from creation stays: 140 * 402 + 25 = 56305, rounded up to 56312.
  EXPECT_EQ(t.Data->Header().RecordSize(), (140u * 402u + 25u + 7u) / 8u * 8u);  // unchanged
}

TEST(HeaderRepair, ValidationStopsAtTheFirstFaultAndWritesNothing) {
  {
    DamagedTable d;
    const std::vector<uint8_t> before = d.t.DataIO.Bytes;
    EXPECT_EQ(ErrorOf([&] { d.t.Data->ValidateHeader(); }), OSTRAK_HEADERCORRUPT);
    EXPECT_EQ(d.t.DataIO.Bytes, before);
  }
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger)});
  // Unknown ids, traditional Spanish and other code pages are refused; the
  // locales of the set open.
  for (uint32_t locale : {1234u, 1034u, 1049u}) {
    // The locale is stored at offset 189. A refused one raises its own error code, not the one for
    // a corrupt header.
    SetLE32(&t.DataIO.Bytes[189], locale);
    t.Reopen();
    EXPECT_EQ(ErrorOf([&] { t.Data->ValidateHeader(); }), OSTRAK_CANNOTLOADLDDRV) << locale;
  }
  // The last locale written here is an accepted one, so it cannot be what stops the validations
  // further down.
  for (uint32_t locale : {1033u, 1043u, 1053u, 1039u}) {
    SetLE32(&t.DataIO.Bytes[189], locale);
    t.Reopen();
    EXPECT_NO_THROW(t.Data->ValidateHeader()) << locale;
  }

  // Sys Text in lower case validates.
  TOstrakIndexDesc text = MakeTextIndexDesc();
  text.SetName("sys text");
  t.Index->SetIndexDef(kTextIndexSlot, text);
  EXPECT_NO_THROW(t.Index->ValidateHeader());
  // Decimals on an integer fail.
  t.Data->GetFieldDef(1)->SetScale(2);
  EXPECT_EQ(ErrorOf([&] { t.Data->ValidateHeader(); }), OSTRAK_HEADERCORRUPT);
}

// Builds a descriptor without checking it, so a test can pass a key size or field number that is
// wrong on purpose.
TOstrakIndexDesc Index(const std::string& name, std::vector<uint16_t> fields, uint16_t keySize) {
  TOstrakIndexDesc d;
  d.SetName(name);
  d.SetUnique(1);
  d.SetFieldCount(static_cast<uint8_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) d.SetFieldNumber(static_cast<uint32_t>(i), fields[i]);
  d.SetKeySize(keySize);
  return d;
}

TEST(HeaderRepair, OversizedKeyRemovesItsIndexAndMovesTheLaterOnesDown) {
  test::EngineScope engine;
  test::TestTable t(16384);
  std::vector<TOstrakFieldDesc> fields = {Field("A", kTypeInteger)};
  for (int i = 0; i < 9; ++i) fields.push_back(Field("S" + std::to_string(i), kTypeString, 500));
  t.Create(fields);
  t.Index->SetSecondaryIndexCount(3);
  t.Index->SetIndexDef(1, Index("Small", {1}, 5));
  // Nine strings of 500 take 9 * 502 = 4518 bytes. The stored size agrees with the fields, so it
  // is refused for being too large.
  t.Index->SetIndexDef(2, Index("Big", {2, 3, 4, 5, 6, 7, 8, 9, 10}, 4518));
  t.Index->SetIndexDef(3, Index("After", {1}, 5));
  EXPECT_EQ(ErrorOf([&] { t.Index->ValidateHeader(); }), OSTRAK_HEADERCORRUPT);
  Log log;
  // False although the fault was fixed: the result tells whether the header was sound before, and
  // the validation below shows that it is sound now.
  EXPECT_FALSE(t.Index->VerifyRepairHeader(log.Sink(), false));
  EXPECT_EQ(log.lines, Lines{"Invalid key size of 4518 for index Big, error fixed and index removed"});
  EXPECT_EQ(t.Index->GetSecondaryIndexCount(), 2);
  // Slot 2 is filled from slot 3, so the secondary indexes stay without a gap.
  EXPECT_EQ(t.Index->GetIndexDef(2).Name(), "After");
  EXPECT_NO_THROW(t.Index->ValidateHeader());
}

TEST(HeaderRepair, BlobKeyFieldIsRemovedAndTheTableThenValidates) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger), Field("Memo", kTypeBlob, 0, 22)});
  // The count and slots are set directly because AddSecondaryIndex refuses a BLOB field and an
  // empty name.
  t.Index->SetSecondaryIndexCount(2);
  t.Index->SetIndexDef(1, Index("ByBoth", {1, 2}, 14));
  // Field 77 does not exist. Once it is removed, the key size of 5 fits the one integer left, so
  // this index gets no key size line, unlike ByBoth, whose 14 has to become 5.
  t.Index->SetIndexDef(2, Index("", {1, 77}, 5));
  t.FlushAll();
  t.Reopen();
  EXPECT_EQ(ErrorOf([&] { t.Index->ValidateHeader(); }), OSTRAK_HEADERCORRUPT);
  Log verify;
  EXPECT_FALSE(t.Index->VerifyRepairHeader(verify.Sink(), true));
  Log log;
  EXPECT_FALSE(t.Index->VerifyRepairHeader(log.Sink(), false));
  // The empty name is repaired to an underscore before the fields are checked, so the later lines
  // already use the new name.
  const Lines want = {
      "Invalid field type MEMO in index ByBoth, error fixed and field removed from index",
      "Invalid key size of 14 for index ByBoth, error fixed",
      "Invalid key field count of 2 for index ByBoth, error fixed",
      "Invalid index name for index , error fixed",
      "Invalid field number 77 in index _, error fixed and field removed from index",
      "Invalid key field count of 2 for index _, error fixed",
  };
  EXPECT_EQ(log.lines, want);
  ASSERT_EQ(verify.lines.size(), want.size());
  EXPECT_EQ(verify.lines[0], "Invalid field type MEMO in index ByBoth");
  // Writing and reloading shows that the repaired definitions reach the file and are not just held
  // in memory.
  t.FlushAll();
  t.Reopen();
  EXPECT_NO_THROW(t.Index->ValidateHeader());
  EXPECT_EQ(t.Index->GetIndexDef(1).KeySize(), 5);
  EXPECT_EQ(t.Index->GetIndexDef(1).FieldCount(), 1);
}

TEST(HeaderRepair, PrimaryAndTextSlots) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger), Field("N", kTypeInteger)});
  // A faulty primary index is not mended piece by piece: one line is logged and the whole slot
  // goes back to the default.
  TOstrakIndexDesc primary = Index("Named", {0}, 5);
  primary.SetUnique(0);
  t.Index->SetIndexDef(0, primary);
  TOstrakIndexDesc text = MakeTextIndexDesc();
  // The key size accounts for the first line about Sys Text, and the integer field for the other
  // two, its removal and the field count.
  text.SetKeySize(60);
  text.SetFieldCount(1);
  text.SetFieldNumber(0, 2);  // an integer cannot be in the full-text index
  t.Index->SetIndexDef(kTextIndexSlot, text);
  Log log;
  EXPECT_FALSE(t.Index->VerifyRepairHeader(log.Sink(), false));
  const Lines want = {
      "Invalid primary index definition, error fixed",
      "Invalid index definition for index Sys Text, error fixed",
      "Invalid field type INTEGER in index Sys Text, error fixed and field removed from index",
      "Invalid key field count of 1 for index Sys Text, error fixed",
  };
  EXPECT_EQ(log.lines, want);
  EXPECT_TRUE(t.Index->IsDefaultPrimaryIndex());
  EXPECT_NO_THROW(t.Index->ValidateHeader());
}

// Pages past the index header's count are sound and not reported; a count
// past the file's pages is, and repair lowers it to them.
TEST(HeaderRepair, IndexPageCountPastTheFile) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger)});
  t.IndexIO.Bytes.resize(kIndexPagesOffset + 3 * 1024, 0);
  Log sound;
  // The header stores the next page number, one more than the count. A 3 means two pages, so the
  // third page in the file lies past the count and is accepted.
  SetLE32(&t.IndexIO.Bytes[29], 3);
  t.Reopen();
  EXPECT_TRUE(t.Index->VerifyRepairHeader(sound.Sink(), true));
  EXPECT_TRUE(sound.lines.empty());
  // A 9 means eight pages where the file has three.
  SetLE32(&t.IndexIO.Bytes[29], 9);
  t.Reopen();
  const std::vector<uint8_t> before = t.IndexIO.Bytes;
  Log verify, repair;
  EXPECT_FALSE(t.Index->VerifyRepairHeader(verify.Sink(), true));
  EXPECT_EQ(verify.lines, Lines{"Physical index page count not correct"});
  EXPECT_EQ(t.Index->StoredUnitCount(), 8u);
  EXPECT_EQ(t.IndexIO.Bytes, before);
  EXPECT_FALSE(t.Index->VerifyRepairHeader(repair.Sink(), false));
  EXPECT_EQ(repair.lines, Lines{"Physical index page count not correct, error fixed"});
  EXPECT_EQ(t.Index->StoredUnitCount(), 3u);
}

TEST(HeaderRepair, BlobFileLines) {
  test::EngineScope engine;
  test::TestTable t(1024, 512);
  t.Create({Field("Memo", kTypeBlob)});
  // A header of 512 bytes, two whole blocks and 100 bytes of a third. Repair cuts the 100 bytes
  // and counts two blocks.
  t.BlobIO.Bytes.resize(512 + 512 * 2 + 100, 0);
  // Block 9 lies past the two blocks in the file, so the free list cannot start there.
  t.Blob->SetFreeBlockHead(9);
  EXPECT_EQ(ErrorOf([&] { t.Blob->ValidateHeader(); }), OSTRAK_HEADERCORRUPT);
  Log verify, repair;
  EXPECT_FALSE(t.Blob->VerifyRepairHeader(verify.Sink(), true));
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(verify.lines, (Lines{"BLOB blocks not aligned on even block size boundaries",
                                 "Physical BLOB block count not correct", "Invalid free BLOB block pointer in header"}));
  EXPECT_FALSE(t.Blob->VerifyRepairHeader(repair.Sink(), false));
  EXPECT_EQ(repair.lines.back(), "Invalid free BLOB block pointer in header, error fixed");
  EXPECT_EQ(t.BlobIO.Bytes.size(), 512u + 1024u);
  EXPECT_EQ(t.Blob->GetBufferCount(), 2u);
  EXPECT_NO_THROW(t.Blob->ValidateHeader());
}

}  // namespace
}  // namespace ostrak

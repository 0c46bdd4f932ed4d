// Verify and repair: a sound table logs its start and end lines only and
// is never written by a verification; each kind of damage gives its exact
// lines, a repair mends it (verify and a second repair then find nothing),
// and a repair keeps live records of every status, lets a live BLOB chain
// win over a deleted record's, and never removes a record to settle a
// duplicate RecordID.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// At 64 bytes a block carries 46 bytes of memo, since two full blocks hold 92 in the looping chain
// case. The 100 byte memo therefore takes three blocks (46 + 46 + 8), which gives the chain a
// middle block to damage. Another size changes the expected sizes in these tests.
constexpr uint32_t kBlockSize = 64;

// MakeItems builds a known table, a test damages its files byte by byte through Patch32 and
// PatchByte, Findings runs a verification or repair and returns the log, and Rows reads back what
// survived. RecordAt and FirstBlockOf depend on the layout fields that MakeItems fills, so it must
// run before them.
class RepairTable : public DatabaseTest {
 public:
  // The damage lambdas get the fixture as a parameter rather than through this, so they reach the
  // database by this accessor.
  TOstrakDatabaseManager& Db() { return *db.Db; }
  // id AUTOINC, n INTEGER (unique index "byN"), s STRING(8), m BLOB memo;
  // records 1..3 with memos of 100 bytes (3 blocks), 10 bytes and none.
  void MakeItems() {
    TableShape tableShape;
    tableShape.BlockSize = kBlockSize;
    tableShape.Fields = {{"id", kTypeInteger, 0, 29}, {"n", kTypeInteger}, {"s", kTypeString, 8}, {"m", kTypeBlob, 0, 22}};
    // Field numbers count from 1 here and in the cursor helpers, so 2 is n. GetFieldDefs() counts
    // from 0, so the same field is entry 1 there.
    tableShape.Secondary = {{"byN", {2}, {}, true}};
    CreateTestTable(*db.Db, "items", tableShape);
    auto c = OpenCursor(*db.Db, "items", true);
    const std::vector<std::string> memos = {std::string(100, 'a'), std::string(10, 'b'), ""};
    for (int i = 0; i < 3; ++i) {
      // The id is left null for the append to number; the expected rows show it giving 1, 2 and 3.
      std::vector<uint8_t> r = NewRecord(*c, {std::monostate{}, int64_t{i + 1}, "s" + std::to_string(i + 1),
                                              std::monostate{}});
      // The memo goes in before the append because the record image has to hold its BLOB reference
      // when it is written. The empty third memo is skipped, so that field stays null.
      if (!memos[i].empty()) PutBlobText(*c, r.data(), 4, memos[i], false);
      c->AppendRecord(r.data(), true, true, false, false, false);
    }
    // The layout is taken from the cursor while the table is sound. Tests that later falsify the
    // header still compute true record positions from these copies.
    recordSize = c->GetRecordSize();
    memoOffset = c->GetFieldDefs()[3].Offset();
    nOffset = c->GetFieldDefs()[1].Offset();
    fieldCount = c->GetFieldCount();
  }
  // Does nothing when the table does not exist, so a loop can call it ahead of its first
  // MakeItems. It must be called explicitly, as it is not gtest's TearDown hook.
  void TearDownTable() {
    if (db->TableExists("items", false, false)) db->DeleteTable("items");
  }
  std::vector<uint8_t> Read(const std::string& ext) { return folder.Read("items" + ext); }
  void Write(const std::string& ext, const std::vector<uint8_t>& bytes) { folder.Write("items" + ext, bytes); }
  // Slots count from 1 and follow the table header and the field descriptors. Within a slot the
  // tests use byte 0 as the status, 5 as the RecordID and 9 as the start of the hash.
  size_t RecordAt(uint32_t n) const {
    return kTableHeaderSize + size_t{kFieldDescSize} * fieldCount + size_t{recordSize} * (n - 1);
  }
  // Blocks count from 1 after the first 512 bytes of the BLOB file, so block 2 starts at 512 + 64
  // = 576. Block 0 has no place in the file.
  static size_t BlockAt(uint32_t b) { return 512 + size_t{kBlockSize} * (b - 1); }
  // Reads the whole file, changes four bytes and writes it all back. The record hash is not
  // updated, so a patch to hashed data would add a checksum finding.
  void Patch32(const std::string& ext, size_t at, uint32_t v) {
    std::vector<uint8_t> bytes = Read(ext);
    SetLE32(&bytes[at], v);
    Write(ext, bytes);
  }
  void PatchByte(const std::string& ext, size_t at, uint8_t v) {
    std::vector<uint8_t> bytes = Read(ext);
    bytes[at] = v;
    Write(ext, bytes);
  }
  // A memo field starts with a not-null byte, then the 32-bit number of its first block, then a
  // stamp; hence the + 1 here and the + 5 where a test alters the stamp.
  uint32_t FirstBlockOf(uint32_t n) { return GetLE32(&Read(".dat")[RecordAt(n) + memoOffset + 1]); }

  // The log of one run with times masked, and its result.
  std::vector<std::string> Run(bool verifyOnly, bool& result, bool force = false, bool stamps = false) {
    // Declared before the cursor that logs into it, so it is destroyed after that cursor.
    std::vector<std::string> lines;
    auto c = NamedCursor(*db.Db, "items", true);
    CollectLog(*c, lines);
    // force comes before stamps in this helper's parameters, but RepairTable takes the stamps flag
    // second and the force flag last. Keep the swap in mind when adding arguments.
    result = c->RepairTable(verifyOnly, stamps, false, false, force);
    return lines;
  }
  std::vector<std::string> Findings(bool verifyOnly, bool& result, bool force = false, bool stamps = false) {
    std::vector<std::string> lines = Run(verifyOnly, result, force, stamps);
    const std::string what = verifyOnly ? "Verification" : "Repair";
    // ASSERT_GE cannot be used in a function that returns a value, so the check is an EXPECT and
    // the if below keeps front(), erase and pop_back off a log that is too short.
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() >= 2) {
      EXPECT_EQ(lines.front(), what + " of table items started at T");
      EXPECT_EQ(lines.back(), what + " of table items completed at T");
      lines.erase(lines.begin());
      lines.pop_back();
    }
    return lines;
  }
  // "id|n|s|memo size" per live record in RecordID order.
  std::vector<std::string> Rows() {
    auto c = OpenCursor(*db.Db, "items");
    std::vector<std::string> rows;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) {
      uint32_t size = 0;
      // A null memo has no chain to open and counts as size 0. Otherwise OpenBlob fills size, and
      // FreeBlob pairs with it before the next record is read into the same buffer.
      if (!IsNullOf(*c, r.data(), 4)) {
        c->OpenBlob(4, r.data(), 1, false, true, size);
        c->FreeBlob(4, r.data(), false);
      }
      rows.push_back(std::to_string(TOstrakCursor::GetRecordID(r.data())) + "|" + std::to_string(IntOf(*c, r.data(), 2)) +
                     "|" + TextOf(*c, r.data(), 3) + "|" + std::to_string(size));
    }
    return rows;
  }
  uint16_t recordSize = 0, memoOffset = 0, nOffset = 0, fieldCount = 0;
};

TEST_F(RepairTable, ASoundTableLogsOnlyItsStartAndEndAndVerifyWritesNothing) {
  MakeItems();
  // All three files are compared byte for byte, so even a rewritten counter or stamp would show.
  const auto before = std::make_tuple(Read(".dat"), Read(".idx"), Read(".blb"));
  bool result = false;
  EXPECT_TRUE(Findings(true, result).empty());
  EXPECT_TRUE(result);
  EXPECT_EQ(std::make_tuple(Read(".dat"), Read(".idx"), Read(".blb")), before) << "verification writes nothing";
  EXPECT_TRUE(Findings(false, result).empty());
  EXPECT_TRUE(result);
  // force rebuilds although nothing was found; the log must still hold no findings and the result
  // must stay true. The verification and row check after it prove the rebuilt table.
  EXPECT_TRUE(Findings(false, result, true).empty()) << "a forced rebuild of a sound table";
  EXPECT_TRUE(result);
  EXPECT_TRUE(Findings(true, result).empty());
  EXPECT_TRUE(result);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|1|s1|100", "2|2|s2|10", "3|3|s3|0"}));
}

TEST_F(RepairTable, EachFindingHasItsLinesAndARepairMendsIt) {
  // Damage runs on a fresh table. Verify and Repair are the exact lines in order, without the
  // start and end lines, and RowsAfter is what Rows gives once repaired. The two lists can differ
  // by more than the suffix, since one fix may remove or cause a later finding.
  struct Case {
    std::string Name;
    std::function<void(RepairTable&)> Damage;
    std::vector<std::string> Verify, Repair;
    std::vector<std::string> RowsAfter;
  };
  const std::vector<std::string> sound = {"1|1|s1|100", "2|2|s2|10", "3|3|s3|0"};
  const std::string rec1 = "1 (logical record ID of 1)", rec2 = "2 (logical record ID of 2)",
                    rec3 = "3 (logical record ID of 3)";
  const std::string fixed1 = "1 (logical record ID of 1), error fixed", fixed2 = "2 (logical record ID of 2), error fixed",
                    fixed3 = "3 (logical record ID of 3), error fixed";
  // In the first case record 2 takes RecordID 1, so the repair gives it 4, above the highest held
  // (3), and the counter of 3 then needs fixing. "Into BLOB file" is the wording for a block
  // number that is 0 or out of range, while "in BLOB file" is for a chain another record holds. In
  // the size case the repair sets the block to the patched total of 12, so no mismatch line
  // follows.
  const std::vector<Case> cases = {
      {"duplicate RecordID", [](RepairTable& t) { t.Patch32(".dat", t.RecordAt(2) + 5, 1); },
       {"Record ID 1 for physical record # 2 is invalid", "Indexes do not match record data and are invalid"},
       {"Record ID 1 for physical record # 2 is invalid, error fixed",
        "Indexes do not match record data and are invalid, starting to fix indexes", "Invalid indexes fixed",
        "Invalid next available record ID of 3, error fixed"},
       {"1|1|s1|100", "3|3|s3|0", "4|2|s2|10"}},
      {"bad hash", [](RepairTable& t) { t.PatchByte(".dat", t.RecordAt(1) + 9, 0x5A); },
       {"Checksum for physical record # " + rec1 + " is invalid and the data is most likely corrupted"},
       {"Checksum for physical record # " + rec1 + " is invalid and the data is most likely corrupted, error fixed"},
       sound},
      {"BLOB offset out of range", [](RepairTable& t) { t.Patch32(".dat", t.RecordAt(2) + t.memoOffset + 1, 999); },
       {"Invalid BLOB offset into BLOB file for physical record # " + rec2},
       {"Invalid BLOB offset into BLOB file for physical record # " + fixed2},
       {"1|1|s1|100", "2|2|s2|0", "3|3|s3|0"}},
      {"not null with block 0", [](RepairTable& t) { t.PatchByte(".dat", t.RecordAt(3) + t.memoOffset, 1); },
       {"Invalid BLOB offset into BLOB file for physical record # " + rec3},
       {"Invalid BLOB offset into BLOB file for physical record # " + fixed3}, sound},
      {"shared block",
       [](RepairTable& t) { t.Patch32(".dat", t.RecordAt(2) + t.memoOffset + 1, t.FirstBlockOf(1)); },
       {"Invalid BLOB offset in BLOB file for physical record # " + rec2},
       {"Invalid BLOB offset in BLOB file for physical record # " + fixed2},
       {"1|1|s1|100", "2|2|s2|0", "3|3|s3|0"}},
      {"looping chain",
       [](RepairTable& t) {
         // Bytes 4 to 7 of a block hold the next block's number. Pointing the second block back at
         // the first makes the walk go first, second, first; the repair cuts the chain there,
         // leaving 2 * 46 = 92 bytes of the 100.
         const uint32_t first = t.FirstBlockOf(1);
         const uint32_t second = GetLE32(&t.Read(".blb")[BlockAt(first) + 4]);
         t.Patch32(".blb", BlockAt(second) + 4, first);
       },
       {"Recursive intra-block pointer in BLOB file for physical record # " + rec1,
        "BLOB size mismatch in BLOB file for physical record # " + rec1},
       {"Recursive intra-block pointer in BLOB file for physical record # " + fixed1,
        "BLOB size mismatch in BLOB file for physical record # " + fixed1},
       {"1|1|s1|92", "2|2|s2|10", "3|3|s3|0"}},
      {"size mismatch", [](RepairTable& t) { t.Patch32(".blb", BlockAt(t.FirstBlockOf(2)) + 14, 12); },
       {"Invalid block size in BLOB file for physical record # " + rec2,
        "BLOB size mismatch in BLOB file for physical record # " + rec2},
       {"Invalid block size in BLOB file for physical record # " + fixed2}, {"1|1|s1|100", "2|2|s2|12", "3|3|s3|0"}},
      {"counters at their end",
       [](RepairTable& t) {
         // Offsets 33 and 37 of the table header hold the RecordID and auto-increment counters.
         // 2147483647 is the largest signed 32-bit value, so no number could follow it.
         t.Patch32(".dat", 33, 2147483647);
         t.Patch32(".dat", 37, 2147483647);
       },
       {"Invalid next available record ID of 2147483647",
        "Invalid next available auto-increment value of 2147483647"},
       {"Invalid next available record ID of 2147483647, error fixed",
        "Invalid next available auto-increment value of 2147483647, error fixed"},
       sound},
      {"index pages past the file",
       [](RepairTable& t) { t.Patch32(".idx", 29, GetLE32(&t.Read(".idx")[29]) + 1000); },
       {"Physical index page count not correct", "Indexes do not match record data and are invalid"},
       {"Physical index page count not correct, error fixed",
        "Indexes do not match record data and are invalid, starting to fix indexes", "Invalid indexes fixed"},
       sound},
      {"wrong count", [](RepairTable& t) { t.Patch32(".dat", 41, 7); }, {"Invalid total record count of 7"},
       {"Invalid total record count of 7, error fixed"}, sound},
      {"missing index entry",
       [](RepairTable& t) {
         // Takes record 2's key out of byN and leaves the record alone, so record and index
         // disagree while the record count and hash stay right.
         auto c = OpenCursor(t.Db(), "items", true);
         std::vector<uint8_t> r(c->GetRecordSize()), key(kMaxKeyBufferSize);
         CoreOf(*c).ReadRecordInto(2, r.data());
         // Selects byN, the index after the primary one, so that the key is deleted from the index
         // it belongs to.
         CoreOf(*c).SelectIndex(1);
         c->BuildKeyFromRecord(r.data(), key.data());
         PartsOf(*c).tree.DeleteKey(CoreOf(*c).CurrentIndex(), key.data());
         // The damage was made in buffers; the flush puts it in the files before the next run
         // opens its own cursor.
         PartsOf(*c).table.FlushBuffers(true, false, true, true, true);
       },
       {"Indexes do not match record data and are invalid"},
       {"Indexes do not match record data and are invalid, starting to fix indexes", "Invalid indexes fixed"}, sound},
      {"duplicate unique key",
       [](RepairTable& t) {
         // Gives record 2 the n of record 1 behind the index's back. The rebuild cannot enter key
         // 1 twice in the unique index, so the repair deletes physical record 2 and corrects the
         // count from 3 to 2. Unlike a duplicate RecordID, this clash does cost a record.
         auto c = OpenCursor(t.Db(), "items", true);
         TOstrakRecord* record = nullptr;
         ASSERT_TRUE(PartsOf(*c).table.GetRecordBuffer(2, record, false));
         std::vector<uint8_t> r(record->Data.begin(), record->Data.end());
         SetLE32(&r[t.nOffset + 1], 1);
         uint8_t hash[16];
         // The hash covers n, so it is computed again for the changed image. With the old hash a
         // checksum line would join the expected findings.
         c->ComputeRecordHash(r.data(), hash);
         TOstrakCursor::SetRecordHash(r.data(), hash);
         record->SetData(r.data());
         // Each buffer obtained by GetRecordBuffer is released here once changed, and only then
         // flushed to the file.
         PartsOf(*c).table.ReleaseRecordBuffer(record);
         PartsOf(*c).table.FlushBuffers(true, false, true, true, true);
       },
       {"Indexes do not match record data and are invalid"},
       {"Indexes do not match record data and are invalid, starting to fix indexes",
        "Error rebuilding index keys for physical record # 2 (logical record ID of 2), error fixed but physical "
        "record deleted",
        "Invalid indexes fixed", "Invalid total record count of 3, error fixed"},
       {"1|1|s1|100", "3|3|s3|0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    // Each case starts from a new table, so damage or renumbering from one cannot reach the next.
    TearDownTable();
    MakeItems();
    k.Damage(*this);
    bool result = true;
    EXPECT_EQ(Findings(true, result), k.Verify);
    EXPECT_FALSE(result);
    EXPECT_EQ(Findings(false, result), k.Repair);
    // A repair that fixed everything still returns false, because the result tells whether damage
    // was found. Only the following runs on the mended table return true.
    EXPECT_FALSE(result);
    EXPECT_TRUE(Findings(true, result).empty());
    EXPECT_TRUE(result) << "verify after the repair";
    EXPECT_TRUE(Findings(false, result).empty());
    EXPECT_TRUE(result) << "a second repair";
    EXPECT_EQ(Rows(), k.RowsAfter);
  }
}

// The cursor opens on the damaged header; the record pass must work with the
// record length and field layout the header repair left, or it reads the
// records at the old length and writes back images shorter than a record.
// Without an index file the open reads the records at the old length to
// rebuild the primary index; the repair must not keep those either.
TEST_F(RepairTable, ARecordLengthMendedInTheHeaderIsTheOneTheRecordPassUses) {
  const std::string length = "Invalid physical record length in table header, error fixed";
  const std::string memo = "Invalid BLOB offset into BLOB file for physical record # 3 (logical record ID of 3), error "
                           "fixed";
  // Delta is added to the true record length in the header. With -8, slot 2 is sought 8 bytes too
  // early and slot 3 16 bytes too early; with 8 they are sought that much too late.
  struct Case {
    int Delta;
    bool IndexGone;
    std::vector<std::string> Repair;
  };
  const std::vector<Case> cases = {
      {-8, false, {length, memo}},
      {8, false, {length, memo}},
      {-8, true,
       {length, memo, "Indexes do not match record data and are invalid, starting to fix indexes",
        "Invalid indexes fixed"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.Delta) + (k.IndexGone ? " without an index file" : ""));
    TearDownTable();
    MakeItems();
    // Damage the memo too, so that the record pass writes record 3 back.
    PatchByte(".dat", RecordAt(3) + memoOffset, 1);
    std::vector<uint8_t> data = Read(".dat");
    // Offset 45 of the table header holds the 16-bit record length. recordSize still has the true
    // value from MakeItems.
    SetLE16(&data[45], static_cast<uint16_t>(recordSize + k.Delta));
    Write(".dat", data);
    // Makes the next open build the primary index from records read at the wrong length, which is
    // why this case also expects the index lines.
    if (k.IndexGone) ASSERT_EQ(std::remove(folder.File("items.idx").c_str()), 0);
    bool result = true;
    // The repair runs first, with no verification before it, so it is the first to open the table
    // on the damaged header.
    EXPECT_EQ(Findings(false, result), k.Repair);
    EXPECT_FALSE(result);
    EXPECT_TRUE(Findings(true, result).empty());
    EXPECT_TRUE(result) << "verify after the repair";
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1|1|s1|100", "2|2|s2|10", "3|3|s3|0"}));
  }
}

TEST_F(RepairTable, LiveRecordsOfEveryStatusStay) {
  MakeItems();
  // Byte 0 of the slot is the status. Changing it must raise no finding, not even a checksum line.
  PatchByte(".dat", RecordAt(2), 3);  // a source copy's record
  bool result = false;
  EXPECT_TRUE(Findings(true, result).empty());
  EXPECT_TRUE(result);
  // Forced, because a plain repair of a table without findings would not put the record through a
  // rebuild.
  EXPECT_TRUE(Findings(false, result, true).empty());
  EXPECT_TRUE(result);
  EXPECT_EQ(Read(".dat")[RecordAt(2)], 3) << "the status byte stays";
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|1|s1|100", "2|2|s2|10", "3|3|s3|0"}));
}

TEST_F(RepairTable, ADeletedRecordWithoutRecordIDGetsOne) {
  MakeItems();
  // The temporary cursor is destroyed at the end of this statement, before the file is patched
  // directly.
  DeletePhysical(*OpenCursor(*db.Db, "items", true), 3, false);
  Patch32(".dat", RecordAt(3) + 5, 0);
  bool result = true;
  EXPECT_EQ(Findings(true, result), (std::vector<std::string>{"Record ID 0 for physical record # 3 is invalid"}));
  // The new RecordID is 3, one above the 2 still held. That does not pass the table's counter of
  // 3, so no counter line follows, unlike the duplicate RecordID case, where the new ID is 4.
  EXPECT_EQ(Findings(false, result),
            (std::vector<std::string>{"Record ID 0 for physical record # 3 is invalid, error fixed"}));
  EXPECT_TRUE(Findings(true, result).empty());
  EXPECT_TRUE(result);
  EXPECT_EQ(GetLE32(&Read(".dat")[RecordAt(3) + 5]), 3u) << "above the highest RecordID held (2)";
}

// Slot 1 comes before slot 2, so if the first slot to claim a chain simply kept it, as with two
// live records, the deleted record would win and live record 2 would lose its memo.
TEST_F(RepairTable, ALiveChainWinsOverADeletedRecordsReference) {
  MakeItems();
  DeletePhysical(*OpenCursor(*db.Db, "items", true), 1, false);
  // The deleted slot 1 names record 2's chain, with another stamp.
  Patch32(".dat", RecordAt(1) + memoOffset + 1, FirstBlockOf(2));
  // The stamp follows the block number in the memo field. With 777 the deleted record's reference
  // differs from record 2's in its stamp while naming the same block.
  Patch32(".dat", RecordAt(1) + memoOffset + 5, 777);
  bool result = true;
  // The last argument turns on the stamps flag of RepairTable for this run. Only the deleted
  // record may be reported.
  const std::vector<std::string> lines = Findings(false, result, false, true);
  EXPECT_EQ(lines, (std::vector<std::string>{"Invalid BLOB offset in BLOB file for physical record # 1 (logical record "
                                             "ID of 1), error fixed"}));
  // Record 2 keeps all 10 bytes of its memo, and record 1 stays deleted although the repair
  // changed its slot.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|2|s2|10", "3|3|s3|0"}));
  EXPECT_TRUE(Findings(true, result).empty());
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace ostrak::testing

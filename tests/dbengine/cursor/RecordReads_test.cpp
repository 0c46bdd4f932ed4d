// Reading records and record blocks: the end-of-view codes, next and prior
// reads, blocks from the beginning, the end, a record number and a
// bookmark, refreshed blocks, block writes that report each record, and a
// current record copied as a new one.
#include <gtest/gtest.h>

#include <limits>

#include "dbengine/expr/FieldTransfer.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak::testing {
namespace {

// Runs a cursor's record calls against small tables the tests create and compares both the return
// code and the bytes left in the caller's buffers. Buffers are often prefilled with junk so that a
// zeroed result proves the call wrote it. Block calls take the wanted count by reference and leave
// the delivered count there, so the tests set it again before the next read. After a block call
// that reports per record, the first byte of a record is its status: 0 for good, 1 for gone, 2 for
// refused, with an error code in the next four bytes, little-endian.
class RecordReads : public DatabaseTest {
 protected:
  // Caller-side buffers for a block call of n records and their bookmarks. Slots count from 1, and
  // the 0xCC fill keeps a slot the call left alone from passing for a zeroed one.
  struct Block {
    Block(const TOstrakCursor& c, int32_t n)
        : Size(c.GetRecordSize()), Mark(c.GetBookmarkSize()), Records(static_cast<size_t>(n) * Size, 0xCC),
          Bookmarks(static_cast<size_t>(n) * Mark, 0xCC) {}
    // Slot 1 is at byte 0; with a Size of 40, slot 3 starts at byte 80. The slot must lie in 1..n,
    // since nothing checks it here.
    uint8_t* Record(int32_t slot) { return Records.data() + static_cast<size_t>(slot - 1) * Size; }
    uint8_t* Bookmark(int32_t slot) { return Bookmarks.data() + static_cast<size_t>(slot - 1) * Mark; }
    // Must stay declared ahead of the vectors: members are initialized in declaration order, and
    // the vectors' lengths are computed from these two.
    size_t Size, Mark;
    std::vector<uint8_t> Records, Bookmarks;
  };
  // Field 1 of the block's slots 1..count.
  std::vector<int64_t> Ns(const TOstrakCursor& c, Block& b, int32_t count) {
    // Pass the count the block call left, not the count asked for: slots beyond it may still hold
    // the fill. A count of 0 gives an empty list.
    std::vector<int64_t> ns;
    for (int32_t s = 1; s <= count; ++s) ns.push_back(IntOf(c, b.Record(s), 1));
    return ns;
  }
  std::unique_ptr<TOstrakCursor> OpenResultSet(const std::string& table) {
    auto c = NamedCursor(*db.Db, table);
    // Both flags are set before Open so that the open itself already sees them.
    c->ResultSet = true;
    c->SqlSource = true;
    c->Open();
    return c;
  }
  // The packed field block of a lap: n and name.
  std::vector<uint8_t> Packed(const TOstrakCursor& c, int32_t n, const std::string& name) {
    // Each field takes one flag byte followed by its physical bytes. With a 4-byte integer, n
    // fills bytes 1 to 4, the flag of name is byte 5 and its text starts at byte 6. The zero fill
    // pads the text, which has to fit the physical size of field 2.
    std::vector<uint8_t> p(1 + c.GetFieldDef(1).PhysicalSize() + 1 + c.GetFieldDef(2).PhysicalSize(), 0);
    p[0] = 1;
    SetLE32(p.data() + 1, static_cast<uint32_t>(n));
    uint8_t* text = p.data() + 1 + c.GetFieldDef(1).PhysicalSize();
    text[0] = 1;
    std::memcpy(text + 1, name.data(), name.size());
    return p;
  }
};

TEST_F(RecordReads, EndsOfTheViewAreCodesWithZeroedBuffers) {
  MakeLapTable(*db.Db, "empty", 0);
  auto e = OpenCursor(*db.Db, "empty");
  std::vector<uint8_t> r(e->GetRecordSize(), 0xEE);
  // An empty view has no current record at all, which is a different code from standing before the
  // first record of a view that has some.
  EXPECT_EQ(e->GetCurRecord(r.data(), false), OSTRAK_NOCURRREC);
  EXPECT_EQ(r, std::vector<uint8_t>(e->GetRecordSize(), 0));
  EXPECT_EQ(e->GetNextRecord(r.data()), OSTRAK_EOF);
  EXPECT_EQ(e->GetPriorRecord(r.data()), OSTRAK_BOF);

  MakeLapTable(*db.Db, "laps", 5);
  auto c = OpenCursor(*db.Db, "laps");
  // The buffer was sized for the other table; it fits here because both tables come from
  // MakeLapTable and so have the same fields.
  std::fill(r.begin(), r.end(), 0xEE);
  c->SetToBegin();
  EXPECT_EQ(c->GetCurRecord(r.data(), false), OSTRAK_BOF);
  EXPECT_EQ(r, std::vector<uint8_t>(c->GetRecordSize(), 0));
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(IntOf(*c, r.data(), 1), 1) << "the first record of the view";
  for (int i = 2; i <= 5; ++i) ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(IntOf(*c, r.data(), 1), 5);
  std::fill(r.begin(), r.end(), 0xEE);
  EXPECT_EQ(c->GetNextRecord(r.data()), OSTRAK_EOF);
  EXPECT_EQ(r, std::vector<uint8_t>(c->GetRecordSize(), 0));
  // The failed read above moved the cursor past record 5, so the current record is now the end.
  // One step back therefore gives record 5, not record 4.
  EXPECT_EQ(c->GetCurRecord(r.data(), false), OSTRAK_EOF);
  ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(IntOf(*c, r.data(), 1), 5);
}

TEST_F(RecordReads, PriorBlockShortOfRecordsMovesThemToTheFront) {
  MakeLapTable(*db.Db, "laps", 10);
  auto c = OpenCursor(*db.Db, "laps");
  c->SetToBegin();
  std::vector<uint8_t> r(c->GetRecordSize());
  for (int i = 0; i < 4; ++i) c->GetNextRecord(r.data());  // on record 4
  Block b(*c, 10);
  int32_t count = 10;
  // Ten records are asked for but just three precede record 4. The call reports the beginning,
  // lowers count to 3 and leaves those three in slots 1 to 3 in view order, not at the tail of the
  // buffer.
  EXPECT_EQ(c->ReadPriorRecordBlock(count, b.Records.data(), b.Bookmarks.data()), OSTRAK_BOF);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(Ns(*c, b, 3), (std::vector<int64_t>{1, 2, 3}));
  // Each bookmark leads back to its record.
  ASSERT_TRUE(c->SetToBookmark(b.Bookmark(2), false, false));
  EXPECT_EQ(CurrentN(*c), 2);
  count = 4;
  // The last block also comes in view order, 7 to 10, although it is measured from the end.
  EXPECT_EQ(c->ReadLastRecordBlock(count, b.Records.data(), b.Bookmarks.data()), 0);
  EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{7, 8, 9, 10}));
  count = 4;
  // This read also sets up the next one: it leaves the cursor on record 4, so the following block
  // starts at 5. Of the nine asked for then, six remain, which gives the end code together with a
  // count of 6.
  EXPECT_EQ(c->ReadFirstRecordBlock(count, b.Records.data(), b.Bookmarks.data()), 0);
  EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{1, 2, 3, 4}));
  count = 9;
  EXPECT_EQ(c->ReadNextRecordBlock(count, b.Records.data(), b.Bookmarks.data()), OSTRAK_EOF);
  EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{5, 6, 7, 8, 9, 10}));
}

TEST_F(RecordReads, AbsoluteBlocksAgreeForPlainAndResultSetCursors) {
  MakeLapTable(*db.Db, "laps", 25);
  // Index order against the result set's physical order: the same records.
  auto plain = OpenCursor(*db.Db, "laps");
  auto resultSet = OpenResultSet("laps");
  ASSERT_EQ(plain->GetRecordCount(), resultSet->GetRecordCount());
  const int32_t records = static_cast<int32_t>(plain->GetRecordCount());
  // Covers the middle, both edges and the extremes of the type, where adding a block length to the
  // number could overflow. For 0 and the negative numbers no particular block is demanded, just
  // the same one from both cursors.
  for (int32_t recNo : {1, 2, 12, records - 1, records, records + 1, 1000, 0, -5,
                        std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    std::vector<std::vector<int64_t>> seen;
    for (TOstrakCursor* c : {plain.get(), resultSet.get()}) {
      Block b(*c, 4);
      // Set afresh for each cursor, because the call overwrites it with what it delivered.
      int32_t count = 4;
      c->ReadAbsoluteRecordBlock(recNo, count, b.Records.data(), b.Bookmarks.data());
      seen.push_back(Ns(*c, b, count));
    }
    EXPECT_EQ(seen[0], seen[1]) << recNo;
    if (recNo == 1) {
      EXPECT_EQ(seen[0], (std::vector<int64_t>{1, 2, 3, 4}));
    }
    if (recNo == 12) {
      EXPECT_EQ(seen[0], (std::vector<int64_t>{12, 13, 14, 15}));
    }
    if (recNo > records) {
      EXPECT_TRUE(seen[0].empty()) << recNo;
    }
  }
}

TEST_F(RecordReads, BookmarkBlocksFromOffsetsAndBack) {
  MakeLapTable(*db.Db, "laps", 12);
  auto c = OpenCursor(*db.Db, "laps");
  // Switching the index and rebuilding the view belong together and in this order; the reads that
  // follow go through the view.
  CoreOf(*c).SelectIndex(1);  // byName
  PartsOf(*c).view.RebuildRangeAndFilter();
  c->SetToBegin();
  std::vector<uint8_t> r(c->GetRecordSize());
  for (int i = 0; i < 6; ++i) c->GetNextRecord(r.data());
  std::vector<uint8_t> mark(c->GetBookmarkSize());
  c->GetBookmark(mark.data());
  // Moves off the bookmarked record, so that a block starting at 6 can come from the bookmark and
  // not from where the cursor happened to stand.
  c->SetToBegin();
  Block b(*c, 3);
  int32_t count = 3;
  // The third argument decides where the cursor ends: true returns it to the bookmark, false
  // leaves it on the last record of the block, as the next call shows with 9.
  EXPECT_EQ(c->ReadBookmarkRecordBlock(0, mark.data(), true, count, b.Records.data(), b.Bookmarks.data()), 0);
  EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{6, 7, 8})) << "offset 0 starts with the record itself";
  EXPECT_EQ(CurrentN(*c), 6) << "back on the bookmark";
  count = 3;
  EXPECT_EQ(c->ReadBookmarkRecordBlock(1, mark.data(), false, count, b.Records.data(), b.Bookmarks.data()), 0);
  EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{7, 8, 9}));
  EXPECT_EQ(CurrentN(*c), 9) << "left after the block";
  count = 5;
  // Offset 5 from record 6 starts at 11; of five records asked for, two are left, hence the end
  // code with a count of 2.
  EXPECT_EQ(c->ReadBookmarkRecordBlock(5, mark.data(), false, count, b.Records.data(), b.Bookmarks.data()),
            OSTRAK_EOF);
  EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{11, 12}));
  // A bookmark of a record that is gone: the block goes on from its key,
  // as a window read after a row another session deleted does.
  TableFiller(*c).Delete(6);
  // With record 6 gone, its successor 7 takes the place of the bookmarked record, so offsets 0 and
  // 1 both start there. Offset 2 then starts at 8, the same record it would have reached before
  // the delete.
  for (int32_t offset : {0, 1}) {
    count = 3;
    EXPECT_EQ(c->ReadBookmarkRecordBlock(offset, mark.data(), false, count, b.Records.data(), b.Bookmarks.data()),
              0);
    EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{7, 8, 9})) << offset;
  }
  count = 3;
  EXPECT_EQ(c->ReadBookmarkRecordBlock(2, mark.data(), false, count, b.Records.data(), b.Bookmarks.data()), 0);
  EXPECT_EQ(Ns(*c, b, count), (std::vector<int64_t>{8, 9, 10}));
  // An empty view has nothing to go on to.
  for (uint32_t n = 1; n <= 12; ++n)
    if (n != 6) TableFiller(*c).Delete(n);
  count = 3;
  EXPECT_EQ(c->ReadBookmarkRecordBlock(1, mark.data(), false, count, b.Records.data(), b.Bookmarks.data()),
            OSTRAK_EOF);
  EXPECT_EQ(count, 0);
}

TEST_F(RecordReads, RefreshSeesOtherSessionsChanges) {
  MakeLapTable(*db.Db, "laps", 6);
  auto c = OpenCursor(*db.Db, "laps");
  Block b(*c, 6);
  int32_t count = 6;
  ASSERT_EQ(c->ReadFirstRecordBlock(count, b.Records.data(), b.Bookmarks.data()), 0);
  {
    // A second database object on the same folder plays the other session. Its scope ends before
    // the refresh, so its changes are complete by then.
    TestDatabase other(engine, folder.Path());
    auto o = OpenCursor(*other.Db, "laps");
    o->SetToBegin();
    std::vector<uint8_t> r(o->GetRecordSize());
    o->GetNextRecord(r.data());
    o->GetNextRecord(r.data());  // lap 2
    // Passing true takes the record for editing; the modify below then writes the changed buffer
    // back.
    ASSERT_EQ(o->GetCurRecord(r.data(), true), 0);
    SetValue(*o, r.data(), 2, std::string("renamed"));
    o->ModifyRecord(r.data(), true, true, false);
    o->GetNextRecord(r.data());  // lap 3
    o->DeleteRecord(r.data(), true);
  }
  // Works from the bookmarks of the first read and keeps the slots in place: the deleted lap 3
  // stays as slot 3 with status 1 and its code, so the slots after it do not move up. Its zeroed
  // fields are why the list below shows 0 between 2 and 4.
  c->RefreshRecordBlock(6, b.Records.data(), b.Bookmarks.data());
  EXPECT_EQ(TextOf(*c, b.Record(2), 2), "renamed");
  EXPECT_EQ(b.Record(2)[0], 0);
  EXPECT_EQ(b.Record(3)[0], 1);
  EXPECT_EQ(GetLE32(b.Record(3) + 1), OSTRAK_KEYORRECDELETED);
  EXPECT_EQ(IntOf(*c, b.Record(3), 1), 0) << "the rest zeroed";
  EXPECT_EQ(Ns(*c, b, 6), (std::vector<int64_t>{1, 2, 0, 4, 5, 6}));
}

// A scan in physical order of a table larger than the cache keeps the run
// it read outside the cache and takes the next records from it: every
// change since the run (this cursor's edit, another session's commit after
// the read lock went, a change in a transaction and its rollback) must show
// in the next read.
TEST_F(RecordReads, ScanReadsSeeChangesMadeSinceTheirRun) {
  MakeLapTable(*db.Db, "laps", 40);
  // Lowered before the cursor opens, so that the 40 records do not fit in the cache and the scan
  // has to keep its run elsewhere.
  engine.MaxTableDataBufferCount = 16;
  auto c = OpenCursor(*db.Db, "laps");
  GoToPhysical(*c, 1);
  // Each run reaches the table's end.
  c->LocalReadAheadMinimum = 40;
  std::vector<uint8_t> r(c->GetRecordSize());
  // Reads by physical number and returns the text as a copy, since r is shared with edit and is
  // overwritten by the next call.
  const auto name = [&](uint32_t n) {
    c->ReadRecordByNumber(n, r.data());
    return TextOf(*c, r.data(), 2);
  };
  // A failed ASSERT in here leaves just this lambda; the test itself goes on.
  const auto edit = [&](TOstrakCursor& cursor, uint32_t n, const std::string& text) {
    GoToPhysical(cursor, n);
    ASSERT_EQ(cursor.GetCurRecord(r.data(), true), 0);
    SetValue(cursor, r.data(), 2, text);
    cursor.ModifyRecord(r.data(), true, true, false);
  };

  ASSERT_EQ(name(1), LapName(1)) << "the run 1-40";
  edit(*c, 3, "edited");
  EXPECT_EQ(name(3), "edited") << "this cursor's edit";
  EXPECT_EQ(name(4), LapName(4));

  // Another session renames record n and deletes n + 1; it commits as it closes.
  const auto otherSessionChanges = [&](uint32_t n, const std::string& text) {
    TestDatabase other(engine, folder.Path());
    auto o = OpenCursor(*other.Db, "laps");
    edit(*o, n, text);
    DeletePhysical(*o, n + 1);
  };

  // Puts a run in hand that already covers records 6 and 7 before the other session changes them.
  // Without this read the next one could pass simply by reading afresh. The reads of 9 and 13
  // below serve the same purpose.
  ASSERT_EQ(name(5), LapName(5));
  otherSessionChanges(6, "renamed");
  EXPECT_EQ(name(6), "renamed") << "another session's commit";
  // A read by number still succeeds for a deleted record; the first byte of the buffer tells that
  // it is deleted.
  c->ReadRecordByNumber(7, r.data());
  EXPECT_EQ(r[0], 1) << "deleted by the other session";

  ASSERT_EQ(name(9), LapName(9));
  db.Db->StartTransaction(false, {"laps"});
  edit(*c, 10, "pending");
  EXPECT_EQ(name(10), "pending") << "a change not yet written";
  db.Db->Rollback(false);
  // Two stale sources are ruled out here: the run must not bring back the pending text, nor may
  // the undone change survive the rollback.
  EXPECT_EQ(name(10), LapName(10)) << "rolled back";
  EXPECT_EQ(name(11), LapName(11));

  // A scan's bracket keeps the read lock between reads, so its run holds
  // there; once the scan gives the lock up (this process waits for another
  // lock), another session's commit may follow and the run holds no more.
  c->OpenScanBracket();
  ASSERT_EQ(name(13), LapName(13)) << "the run from 13, under the scan's lock";
  EXPECT_EQ(name(14), LapName(14));
  // Has to come before the other session's changes: as long as the bracket holds the read lock,
  // that session cannot commit.
  c->Table()->DropIdleScanLock();
  otherSessionChanges(15, "moved");
  EXPECT_EQ(name(15), "moved") << "committed while the scan let go";
  c->ReadRecordByNumber(16, r.data());
  EXPECT_EQ(r[0], 1) << "deleted while the scan let go";
  c->CloseScanBracket();

  // A filter evaluated record by record reads the same way.
  {
    TestDatabase other(engine, folder.Path());
    auto o = OpenCursor(*other.Db, "laps");
    edit(*o, 12, "renamed again");
  }
  uint32_t handle = 0;
  // The stored names are lower case, so the match depends on UPPER being evaluated for each
  // record. Record 12 was renamed after the earlier runs were read, so a stale run would give 1
  // instead of 2.
  c->AddFilter("UPPER(name) = 'RENAMED' OR UPPER(name) = 'RENAMED AGAIN'", nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
  c->ActivateFilter(handle);
  EXPECT_EQ(c->GetRecordCount(), 2u) << "records 6 and 12";
}

TEST_F(RecordReads, BlockWritesReportEachRecord) {
  MakeLapTable(*db.Db, "laps", 4);
  auto c = OpenCursor(*db.Db, "laps");
  CoreOf(*c).SelectIndex(1);  // byName, unique
  PartsOf(*c).view.RebuildRangeAndFilter();
  std::vector<uint8_t> record(c->GetRecordSize()), bookmark(c->GetBookmarkSize());
  int32_t count = 0;
  // A duplicate name: status 2 with 9729, nothing raised.
  std::vector<uint8_t> packed = Packed(*c, 50, LapName(2));
  // The same buffer serves several adds, and a refused one leaves its status and code in it, so
  // the defaults are applied again before the next.
  c->ApplyDefaultValues(record.data());
  // Adds one record and raises count when it succeeds; the refused duplicate leaves it at 0, and
  // the next add brings it to 1.
  c->AddRecordBlock(count, packed.data(), packed.size(), nullptr, record.data(), bookmark.data());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(GetLE32(record.data() + 1), OSTRAK_KEYVIOL);
  packed = Packed(*c, 51, "zeta");
  c->ApplyDefaultValues(record.data());
  c->AddRecordBlock(count, packed.data(), packed.size(), nullptr, record.data(), bookmark.data());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(record[0], 0);
  // The add also filled in the bookmark of the new record, which must lead to it in the index now
  // selected.
  ASSERT_TRUE(c->SetToBookmark(bookmark.data(), false, false));
  EXPECT_EQ(CurrentN(*c), 51);
  // A packed block shorter than the fields is refused per record.
  c->AddRecordBlock(count, packed.data(), 3, nullptr, record.data(), bookmark.data());
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(GetLE32(record.data() + 1), OSTRAK_OUTOFRANGE);

  // Update: a vanished bookmark gives 1 with 8708; a good one changes.
  Block b(*c, 4);
  count = 4;
  c->ReadFirstRecordBlock(count, b.Records.data(), b.Bookmarks.data());
  // Deletes the record behind slot 1 while its buffer and bookmark stay as they were read, which
  // makes the bookmark a vanished one.
  TableFiller(*c).Delete(TOstrakCursor::GetRecordPhysicalNo(b.Record(1)));
  int32_t updated = 0;
  packed = Packed(*c, 61, "renamed");
  c->UpdateRecordBlock(updated, packed.data(), packed.size(), nullptr, b.Record(1), b.Bookmark(1));
  EXPECT_EQ(b.Record(1)[0], 1);
  EXPECT_EQ(GetLE32(b.Record(1) + 1), OSTRAK_KEYORRECDELETED);
  c->UpdateRecordBlock(updated, packed.data(), packed.size(), nullptr, b.Record(2), b.Bookmark(2));
  // The count covers both calls: the vanished slot added nothing to it. Slot 2 now holds the
  // record as stored, with the new name.
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(b.Record(2)[0], 0);
  EXPECT_EQ(TextOf(*c, b.Record(2), 2), "renamed");

  // Delete: the vanished slot 1 reports 8708, the others are deleted.
  int32_t deleted = 0;
  count = 4;
  std::vector<uint8_t> marks(b.Bookmarks);
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.RebuildRangeAndFilter();
  // The rename changed the key of this record in byName, so the bookmark read earlier for slot 2
  // no longer describes it and is taken again before the delete.
  c->GetBookmark(b.Bookmark(2));  // on the renamed record
  c->DeleteRecordBlock(3, deleted, b.Records.data(), b.Bookmarks.data());
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(b.Record(1)[0], 1);
  EXPECT_EQ(GetLE32(b.Record(1) + 1), OSTRAK_KEYORRECDELETED);
  // A record deleted by this call gets the same status as one that was already gone; the deleted
  // count tells them apart, 2 for the three slots passed.
  EXPECT_EQ(b.Record(2)[0], 1);
  EXPECT_EQ(b.Record(3)[0], 1);
  // Four laps plus the added 51 make five; one was deleted directly and two by the block, which
  // leaves lap 4 and 51.
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
  EXPECT_TRUE(IndexesVerify(*c));
}

TEST_F(RecordReads, BlockAddsTakeBlobsThroughTheTransferRegistry) {
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}, {"m", kTypeBlob, 0, kSubTypeMemo}};
  CreateTestTable(*db.Db, "memos", tableShape);
  auto c = OpenCursor(*db.Db, "memos");
  const std::string text = "a memo handed over by handle";
  TOstrakFieldTransfer transfer;
  const uint32_t handle = transfer.Register(text.data(), static_cast<uint32_t>(text.size()));
  // Five bytes for n with its flag, then nine for the BLOB entry: a flag at byte 5, the length at
  // 6 and the transfer handle at 10, 14 bytes in all. The content itself is not in the block; the
  // handle names it.
  std::vector<uint8_t> packed(1 + 4 + 9, 0);
  packed[0] = 1;
  SetLE32(packed.data() + 1, 7);
  SetLE32(packed.data() + 6, static_cast<uint32_t>(text.size()));
  SetLE32(packed.data() + 10, handle);
  std::vector<uint8_t> record(c->GetRecordSize()), bookmark(c->GetBookmarkSize());
  int32_t count = 0;
  c->ApplyDefaultValues(record.data());
  c->AddRecordBlock(count, packed.data(), packed.size(), &transfer, record.data(), bookmark.data());
  ASSERT_EQ(count, 1);
  EXPECT_EQ(OpenBlobCount(*c), 0u) << "the record's BLOBs are freed";
  // The add leaves the cursor on the new record. The BLOB calls work on a caller's record buffer,
  // so the current record is copied into one first.
  std::vector<uint8_t> r(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
  uint32_t size = 0, read = 0;
  // The open reports the size, which the buffer below needs before the content can be read into
  // it.
  c->OpenBlob(2, r.data(), 1, false, true, size);
  std::string back(size, '\0');
  c->GetBlob(2, r.data(), 0, back.data(), size, read, false);
  EXPECT_EQ(back, text);
  c->FreeBlob(2, r.data(), false);
  // A count beyond the bytes the handle names, or an unknown handle.
  for (uint32_t bad : {static_cast<uint32_t>(text.size() + 1), 0u}) {
    // The first pass claims 29 bytes of the 28 registered under a good handle; the second claims 5
    // bytes under handle 99, which was not registered. Both are refused with the same code and add
    // no record.
    SetLE32(packed.data() + 6, bad == 0 ? 5 : bad);
    SetLE32(packed.data() + 10, bad == 0 ? 99 : handle);
    c->ApplyDefaultValues(record.data());
    c->AddRecordBlock(count, packed.data(), packed.size(), &transfer, record.data(), bookmark.data());
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(GetLE32(record.data() + 1), OSTRAK_INVALIDBLOBLEN);
  }
  EXPECT_EQ(c->GetTableRecordCount(), 1u);
}

TEST_F(RecordReads, ACloneIsANewRecordWithItsOwnBlobs) {
  TableShape tableShape;
  tableShape.Fields = {{"id", kTypeInteger, 0, 29}, {"name", kTypeString, 20}, {"m", kTypeBlob, 0, kSubTypeMemo}};
  CreateTestTable(*db.Db, "things", tableShape);
  auto c = OpenCursor(*db.Db, "things");
  // The empty first value leaves id null, so the append assigns it.
  std::vector<uint8_t> r = NewRecord(*c, {std::monostate{}, "original"});
  PutBlobText(*c, r.data(), 3, "original memo");
  c->AppendRecord(r.data(), true, true, false, false, false);
  std::vector<uint8_t> clone(c->GetRecordSize(), 0xEE);
  ASSERT_EQ(c->CloneCurRecord(clone.data()), 0);
  EXPECT_TRUE(IsNullOf(*c, clone.data(), 1)) << "a new auto-increment value comes with the append";
  EXPECT_EQ(TextOf(*c, clone.data(), 2), "original");
  // The clone is not stored yet, so it must not carry the identity of the record it was copied
  // from.
  EXPECT_EQ(TOstrakCursor::GetRecordID(clone.data()), 0u);
  EXPECT_EQ(OpenBlobCount(*c), 1u) << "the clone's own BLOB";
  c->AppendRecord(clone.data(), true, true, false, false, false);
  // Comes after the append, which needs the clone's BLOB still open to store its content.
  c->FreeRecordBlobs(clone.data());
  EXPECT_EQ(IntOf(*c, c->CurrentRecord(), 1), 2);
  // Both records hold the memo, in chains of their own.
  std::vector<std::string> memos;
  std::vector<uint32_t> firstBlocks;
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == 0) {
    // The field's flag byte comes first, and the number of the memo's first block follows it in
    // the record.
    firstBlocks.push_back(GetLE32(r.data() + c->GetFieldDef(3).Offset() + 1));
    memos.push_back(BlobText(*c, r.data(), 3));
  }
  EXPECT_EQ(memos, (std::vector<std::string>{"original memo", "original memo"}));
  // Stops the test before the two elements are indexed. Different first blocks matter because
  // records sharing one chain would lose or change the memo together.
  ASSERT_EQ(firstBlocks.size(), 2u);
  EXPECT_NE(firstBlocks[0], firstBlocks[1]);
}

}  // namespace
}  // namespace ostrak::testing

// Optimizing and copying tables: the optimized table follows its index and
// keeps RecordIDs, counters, BLOBs and full-text parameters, with backups
// only when asked, and a final move that fails (also across file systems)
// leaves the source whole; a copy takes a cursor's view (range, filter, no
// deleted records), leaves hidden fields and the indexes naming them out,
// and in a server session asks for right 4 before it opens anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/Exceptions.h"
#include "platform/WinFile.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak::testing {
namespace {

// The engine hands back the data pointer stored beside the function's address in SetCallbacks as
// the first argument. Here it is the vector that collects the percentages, which must outlive the
// cursor's use of the callback.
void RecordProgress(void* data, uint16_t percent) { static_cast<std::vector<uint16_t>*>(data)->push_back(percent); }
// Throws at the first report of 50 or more, so work is already under way when the exception leaves
// the callback. The data argument is ignored, and the tests pass null for it.
void AbortAtHalf(void*, uint16_t percent) {
  if (percent >= 50) throw platform::ESilentAbort();
}

// What a lap keeps, by RecordID.
struct Lap {
  int64_t AutoInc = 0;
  std::string Name;
  std::string Memo;
  int64_t T = 0;
  std::array<uint8_t, 16> Hash{};
  // The comparison takes in the stored hash, so two equal maps of laps agree on the record hashes
  // as well as on the column values.
  bool operator==(const Lap&) const = default;
};

// The length varies with k so that memos fill different numbers of BLOB blocks: lap 1 has 14 + 37
// + 1 = 52 bytes, while lap 8 has 14 + 296 + 1 = 311, more than two blocks of 128. Each memo holds
// the word "stop", which the full-text search relies on.
std::string MemoOf(uint32_t k) { return "pit stop kart " + std::string(k * 37 % 300, 'x') + std::to_string(k); }

// The tests compare a table before and after an operation in two ways: by content, through Laps
// and ById, and by the bytes on disk, through TableFiles. Refused or failed operations are mostly
// checked by bytes, since nothing at all may have changed.
class CopyOptimize : public DatabaseTest {
 protected:
  // Laps: an auto-increment id, a name (unique index), a memo in the
  // full-text index over blocks of 128 bytes, and t (descending index).
  static TableShape LapShape() {
    TableShape tableShape;
    tableShape.Fields = {{"id", kTypeInteger, 0, 29}, {"name", kTypeString, 20}, {"memo", kTypeBlob, 0, kSubTypeMemo},
                   {"t", kTypeInteger}};
    // Indexes name their columns by number, counted from 1: {2} is name and {4} is t, just as {3}
    // in TextFields is memo. Adding or moving a field means renumbering these.
    tableShape.Secondary = {{"byName", {2}, {}, true}, {"byTDesc", {4}, {1}, false}};
    tableShape.BlockSize = 128;
    tableShape.TextFields = {3};
    return tableShape;
  }
  // `count` laps (t = 1000 - k) appended out of name order, then the
  // records of the physical numbers in `deleted` deleted.
  static void MakeLaps(TOstrakDatabaseManager& database, uint32_t count, const std::vector<uint32_t>& deleted = {}) {
    CreateTestTable(database, "laps", LapShape());
    auto c = OpenCursor(database, "laps", true);
    for (uint32_t i = 0; i < count; ++i) {
      // Steps of 7 visit every k from 1 to count once, as long as count is not a multiple of 7.
      // With 20 laps the order is 1, 8, 15, 2, 9 and so on. A count of 7 would give k = 1 each
      // time, and the repeated name would violate the unique index byName.
      const uint32_t k = (i * 7) % count + 1;
      // The id stays null for the auto-increment to fill, and the memo stays null until
      // PutBlobText writes it into the buffer.
      std::vector<uint8_t> r = NewRecord(*c, {std::monostate{}, LapName(k), std::monostate{}, int64_t{1000 - k}});
      PutBlobText(*c, r.data(), 3, MemoOf(k));
      c->AppendRecord(r.data(), true, true, false, false, false);
      // The next pass builds a new buffer, so the BLOB opened for this record is released first.
      c->FreeAllBlobs(false, false);
    }
    // These are slot numbers, not lap numbers: slot n holds the lap made with i = n - 1. Of 20
    // laps, slot 5 holds k = 28 % 20 + 1 = 9, so deleting 5 removes lap 9.
    for (uint32_t n : deleted) DeletePhysical(*c, n);
  }
  // The live laps in physical order (which shows deleted slots too), with
  // their RecordIDs.
  static std::vector<std::pair<uint32_t, Lap>> Laps(TOstrakCursor& c) {
    // The cursor is left in physical order with its range suspended. A test that needs an index or
    // a range on the same cursor must set it after this call.
    CoreOf(c).SelectIndex(kPhysicalOrder);
    PartsOf(c).view.SuspendRange();
    PartsOf(c).view.RebuildRangeAndFilter();
    c.SetToBegin();
    std::vector<std::pair<uint32_t, Lap>> laps;
    std::vector<uint8_t> r(c.GetRecordSize());
    while (c.GetNextRecord(r.data()) == 0) {
      // Status 1 marks a deleted slot, which a walk in physical order still returns.
      if (TOstrakCursor::GetRecordStatus(r.data()) == 1) continue;
      Lap lap{IntOf(c, r.data(), 1), TextOf(c, r.data(), 2), BlobText(c, r.data(), 3), IntOf(c, r.data(), 4)};
      TOstrakCursor::GetRecordHash(r.data(), lap.Hash.data());
      laps.emplace_back(TOstrakCursor::GetRecordID(r.data()), lap);
    }
    return laps;
  }
  static std::vector<std::pair<uint32_t, Lap>> Laps(TOstrakDatabaseManager& database, const std::string& name) {
    auto c = OpenCursor(database, name);
    return Laps(*c);
  }
  // Keying by RecordID drops the physical order, so a table can be compared with its optimized
  // form, whose records have moved.
  static std::map<uint32_t, Lap> ById(const std::vector<std::pair<uint32_t, Lap>>& laps) {
    return std::map<uint32_t, Lap>(laps.begin(), laps.end());
  }
  // Walks the session's database handles; the handle starts at 0 and carries the position from one
  // FindNext to the next.
  int32_t OpenDatabases() {
    int32_t count = 0, handle = 0;
    TOstrakHandleObject* object = nullptr;
    while (db.Session->Databases.FindNext(handle, object)) ++count;
    return count;
  }
  // The whole folder is read, so comparing two results also catches a work file or backup left
  // behind. The lock file is left out because it is not part of the table.
  std::map<std::string, std::vector<uint8_t>> TableFiles() {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : FilesIn(folder.Path()))
      if (name != "ostrak.lck") files[name] = folder.Read(name);
    return files;
  }
};

TEST_F(CopyOptimize, OptimizeReturnsTheRecordsPlusOneAndReportsProgressOnce) {
  struct Case {
    uint32_t Records;
    uint32_t Result;
    std::vector<uint16_t> Progress;
  };
  // With three records the reports are 100 / 3 = 33, 200 / 3 = 66 and 100. An empty table still
  // reports 100 once and returns 0 + 1. Comparing whole vectors catches a repeated final report
  // too.
  for (const Case& k : {Case{0, 1, {100}}, Case{3, 4, {33, 66, 100}}}) {
    SCOPED_TRACE(k.Records);
    MakeLaps(*db.Db, k.Records);
    // OptimizeTable needs a cursor that names the table without having it open; OptimizeRefusals
    // shows the error an open one gets.
    auto c = NamedCursor(*db.Db, "laps", true);
    std::vector<uint16_t> percents;
    c->SetCallbacks({}, {}, {reinterpret_cast<void*>(&RecordProgress), &percents}, {});
    EXPECT_EQ(c->OptimizeTable("", true, true), k.Result);
    EXPECT_EQ(percents, k.Progress);
    EXPECT_FALSE(c->IsOpen());
    c->DoProgress(7);  // the caller's callbacks stay set
    EXPECT_EQ(percents.back(), 7);
    EXPECT_EQ(Laps(*db.Db, "laps").size(), k.Records);
    c->DeleteTable();
  }
}

TEST_F(CopyOptimize, TheOptimizedTableFollowsItsIndexAndKeepsWhatItHeld) {
  struct Case {
    const char* Label;
    bool InMemory, TempInDatabase, NoBackup;
  };
  TOstrakDatabaseManager memory(db.Session.get(), "Memory", "");
  for (const Case& k : {Case{"work in the private folder, backups kept", false, false, false},
                        Case{"work in the database, no backup", false, true, true},
                        Case{"in memory", true, false, false}}) {
    SCOPED_TRACE(k.Label);
    engine.CreateTempTablesInDatabase = k.TempInDatabase;
    TOstrakDatabaseManager& database = k.InMemory ? memory : *db.Db;
    // Slot 23 is the last lap appended, so the last auto-increment value and RecordID handed out
    // belong to no live lap. The counters therefore have to be carried over and cannot be worked
    // out from the 20 records that remain.
    MakeLaps(database, 23, {4, 9, 23});
    uint32_t lastAutoInc = 0, lastRecordID = 0;
    {
      // The block ends this cursor before OptimizeTable needs the table for itself.
      auto c = OpenCursor(database, "laps");
      TOstrakLocaleStringList words;
      words.Add("kart");
      TOstrakCharSet spaces{}, includes{};
      spaces.Include(' ');
      includes.Include('#');
      c->SetTextIndexParams(&words, spaces, includes);
      lastAutoInc = c->GetLastAutoIncValue();
      lastRecordID = c->GetLastRecordID();
    }
    const auto before = ById(Laps(database, "laps"));
    ASSERT_EQ(before.size(), 20u);

    auto c = NamedCursor(database, "laps", true);
    EXPECT_EQ(c->OptimizeTable("byName", k.NoBackup, false), 21u);
    c->Open();
    const auto after = Laps(*c);
    EXPECT_EQ(ById(after), before);
    // Laps reads in physical order, so sorted names here mean that the records themselves were
    // rewritten in the order of byName, not just that the index is sorted.
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end(),
                               [](const auto& a, const auto& b) { return a.second.Name < b.second.Name; }));
    EXPECT_EQ(c->GetPhysicalRecordCount(), 20u) << "no deleted slot is left";
    EXPECT_EQ(c->GetLastAutoIncValue(), lastAutoInc);
    EXPECT_EQ(c->GetLastRecordID(), lastRecordID);
    const TOstrakLocaleStringList& words = c->GetTextIndexStopWords();
    ASSERT_EQ(words.Count(), 1);
    EXPECT_EQ(words.Strings(0), "kart");
    TOstrakCharSet includes{};
    c->GetTextIndexIncludeChars(includes);
    EXPECT_TRUE(includes.Contains('#'));
    EXPECT_TRUE(IndexesVerify(*c));
    // The words of the memos are found through the new full-text index.
    uint32_t handle = 0;
    // The search uses "stop" because "kart" was made a stop word above. Every memo contains it, so
    // all 20 live laps must match.
    c->AddFilter("TEXTSEARCH('stop' IN memo)", nullptr, true, TOstrakMethodRef{}, false, true, false, false, handle);
    c->ActivateFilter(handle);
    EXPECT_EQ(c->GetRecordCount(), 20u);
    // The files are listed, removed and renamed below, which needs the table closed.
    c->Close();

    if (k.InMemory) {
      // An in-memory table has no folder to list, so the shared file registry is asked instead.
      TOstrakSharedFileRegistry registry = SharedFiles(engine);
      EXPECT_FALSE(registry.FileExists("laps.dbk", true, false)) << "memory tables keep no backup";
    } else {
      // The lists are exact: a work file left in the database folder fails the test, even when the
      // work was done there.
      std::vector<std::string> expected = {"laps.blb", "laps.dat", "laps.idx", "ostrak.lck"};
      if (!k.NoBackup) expected = {"laps.bbk", "laps.blb", "laps.dat", "laps.dbk", "laps.ibk", "laps.idx", "ostrak.lck"};
      EXPECT_EQ(FilesIn(folder.Path()), expected);
      // The backup is the table as it was.
      if (!k.NoBackup) {
        // Each backup takes the place of its new file: dbk becomes dat, ibk becomes idx and bbk
        // becomes blb. The 23 slots found afterwards, three of them deleted, show that the backup
        // is the table from before the optimization and not a copy of its result.
        for (const char* ext : {".dat", ".idx", ".blb"}) std::filesystem::remove(folder.File(std::string("laps") + ext));
        std::filesystem::rename(folder.File("laps.dbk"), folder.File("laps.dat"));
        std::filesystem::rename(folder.File("laps.ibk"), folder.File("laps.idx"));
        std::filesystem::rename(folder.File("laps.bbk"), folder.File("laps.blb"));
        EXPECT_EQ(Laps(database, "laps").size(), 20u);
        EXPECT_EQ(OpenCursor(database, "laps")->GetPhysicalRecordCount(), 23u);
      }
    }
    c->DeleteTable();
  }
  engine.CreateTempTablesInDatabase = false;
}

// Locale, user versions, encryption and password, description, page and
// block sizes go with the records into the optimized table and a copy.
TEST_F(CopyOptimize, TheTablesSettingsGoWithIt) {
  std::vector<TOstrakFieldDesc> fields(2);
  fields[0].SetNumber(1);
  fields[1].SetNumber(2);
  fields[0].SetName("n");
  fields[0].SetDataType(kTypeInteger);
  fields[1].SetName("name");
  fields[1].SetDataType(kTypeString);
  fields[1].SetSize(12);
  {
    auto c = NamedCursor(*db.Db, "sealed", true);
    // Paired values differ (versions 3 and 7, sizes 2048 and 256), so settings swapped on the way
    // would be noticed.
    c->CreateTable(1033, 3, 7, true, "hush", "laps of the day", 2048, 256, 40, nullptr, {}, {}, false, fields, 0,
                   {}, true);
    for (int64_t i = 1; i <= 5; ++i) AppendValues(*c, {i, LapName(static_cast<uint32_t>(6 - i))});
  }
  auto settings = [](TOstrakCursor& c) {
    return std::make_tuple(c.GetLocaleID(), c.GetUserMajorVersion(), c.GetUserMinorVersion(), c.IsEncrypted(),
                           c.GetPassword(), c.GetDescription(), c.GetIndexPageSize(), c.GetBlobBlockSize(),
                           c.GetTableRecordCount());
  };
  const auto expected = std::make_tuple(1033u, uint16_t{3}, uint16_t{7}, true, std::string("hush"),
                                        std::string("laps of the day"), 2048u, 256u, 5u);
  // The cursor is a temporary destroyed at the end of this statement, which frees the table for
  // the cursor opened next.
  EXPECT_EQ(NamedCursor(*db.Db, "sealed", true)->OptimizeTable("", true, false), 6u);
  auto c = OpenCursor(*db.Db, "sealed");
  EXPECT_EQ(settings(*c), expected);
  // No indexes are copied here, yet the copy is still expected to have the source's index page
  // size.
  c->CopyTable("", "copy", false, false, true);
  EXPECT_EQ(settings(*OpenCursor(*db.Db, "copy")), expected);
}

// The final move of the new files takes the copy path of another file system
// and runs out of room at the first file or at a later one: the table keeps
// its files byte for byte and opens with every record.
TEST_F(CopyOptimize, AFailedFinalMoveLeavesTheSourceWhole) {
  // Puts the file hooks back on every way out, including the early return of a failed ASSERT, so
  // that later tests move files normally.
  struct Restore {
    ~Restore() {
      platform::winfile_testing::ForceCrossDevice(false);
      platform::winfile_testing::FailCrossDeviceCopyAfter(-1);
    }
  } restore;
  MakeLaps(*db.Db, 20, {5});
  const auto laps = ById(Laps(*db.Db, "laps"));
  const auto files = TableFiles();
  // These two checks keep the loop's numbers meaningful. Room for 0 bytes fails the first file,
  // while 10000 bytes are enough for the .dat but not for the .idx, so the move breaks off at a
  // later file. If the table changes size, the 10000 must be chosen again.
  ASSERT_LT(files.at("laps.dat").size(), 10000u);
  ASSERT_GT(files.at("laps.idx").size(), 10000u);
  for (int64_t room : {0, 10000}) {
    SCOPED_TRACE(room);
    platform::winfile_testing::ForceCrossDevice(true);
    platform::winfile_testing::FailCrossDeviceCopyAfter(room);
    auto c = NamedCursor(*db.Db, "laps", true);
    EXPECT_NE(EngineErrorOf([&] { c->OptimizeTable("byName", false, false); }), 0);
    platform::winfile_testing::ForceCrossDevice(false);
    platform::winfile_testing::FailCrossDeviceCopyAfter(-1);
    EXPECT_FALSE(c->IsOpen());
    // Backups were asked for in this call, so equal files also mean that no .dbk, .ibk or .bbk
    // stayed behind after the failure.
    EXPECT_EQ(TableFiles(), files);
    EXPECT_EQ(ById(Laps(*db.Db, "laps")), laps);
  }
}

// The progress callback aborts half way: the table stays as it was.
TEST_F(CopyOptimize, AnAbortFromTheProgressCallbackLeavesTheTable) {
  MakeLaps(*db.Db, 10, {2});
  const auto files = TableFiles();
  auto c = NamedCursor(*db.Db, "laps", true);
  c->SetCallbacks({}, {}, {reinterpret_cast<void*>(&AbortAtHalf), nullptr}, {});
  EXPECT_THROW(c->OptimizeTable("byTDesc", false, true), platform::ESilentAbort);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(TableFiles(), files);
  // CopyTable reads through an open cursor, where OptimizeTable starts from a closed one. After
  // the abort the cursor must still be open and show 9 laps, the ten appended less the deleted
  // one.
  auto open = OpenCursor(*db.Db, "laps");
  open->SetCallbacks({}, {}, {reinterpret_cast<void*>(&AbortAtHalf), nullptr}, {});
  EXPECT_THROW(open->CopyTable("", "copy", true, true, true), platform::ESilentAbort);
  EXPECT_TRUE(open->IsOpen());
  EXPECT_EQ(open->GetRecordCount(), 9u);
}

TEST_F(CopyOptimize, OptimizeRefusals) {
  MakeLaps(*db.Db, 5);
  const auto files = TableFiles();
  auto open = OpenCursor(*db.Db, "laps", true);
  EXPECT_EQ(EngineErrorOf([&] { open->OptimizeTable("", false, false); }), OSTRAK_TABLEOPEN);
  // Lets go of the exclusively opened table, so that the refusals below come from their own
  // causes.
  open.reset();
  auto shared = NamedCursor(*db.Db, "laps", true);
  shared->Exclusive = false;
  EXPECT_EQ(EngineErrorOf([&] { shared->OptimizeTable("", false, false); }), OSTRAK_NEEDEXCLACCESS);
  auto c = NamedCursor(*db.Db, "laps", true);
  EXPECT_EQ(EngineErrorOf([&] { c->OptimizeTable("byNothing", false, false); }), OSTRAK_INVALIDINDEXNAME);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(TableFiles(), files);
}

TEST_F(CopyOptimize, ACopyTakesTheViewWithoutDeletedRecordsAndReplacesTheDestination) {
  MakeLaps(*db.Db, 20, {3, 8});
  TempFolder archive;
  {
    // The destination already holds a "copy" of three laps, which the copy must replace. The block
    // closes that database again before CopyTable writes to the folder.
    TestDatabase other(engine, archive.Path());
    MakeLapTable(*other.Db, "copy", 3);
  }
  auto c = OpenCursor(*db.Db, "laps");
  // Taken before the index, range and filter are set, because Laps would undo the order and the
  // range.
  const auto all = Laps(*c);
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.RebuildRangeAndFilter();
  c->SetRange(false, NewRecord(*c, {std::monostate{}, LapName(3)}).data(), 0,
              NewRecord(*c, {std::monostate{}, LapName(12)}).data(), 0);
  uint32_t handle = 0;
  // As t is 1000 - k, this condition leaves out lap 5.
  c->AddFilter("t <> 995", nullptr, true, TOstrakMethodRef{}, false, true, false, false, handle);
  c->ActivateFilter(handle);
  std::map<uint32_t, Lap> expected;
  // The expected view is worked out from the values alone. Laps 3 to 12 are ten; deleted slot 8
  // held lap 49 % 20 + 1 = 10 and the filter drops lap 5, which leaves eight. Deleted slot 3 held
  // lap 15, outside the range anyway.
  for (const auto& [id, lap] : all)
    if (lap.Name >= LapName(3) && lap.Name <= LapName(12) && lap.T != 995) expected[id] = lap;
  ASSERT_EQ(c->GetRecordCount(), expected.size());
  ASSERT_LT(expected.size(), 9u) << "the view lost the deleted records and lap 5";

  c->CopyTable(archive.Path(), "copy", true, false, true);
  // The copy moves the caller's own cursor through its view, so the position held before the call
  // is lost.
  EXPECT_TRUE(c->IsEof());
  TestDatabase other(engine, archive.Path());
  auto copy = OpenCursor(*other.Db, "copy");
  EXPECT_EQ(ById(Laps(*copy)), expected) << "values, RecordIDs and hashes";
  // The counters are those of the source table, although just part of its records arrived.
  EXPECT_EQ(copy->GetLastAutoIncValue(), c->GetLastAutoIncValue());
  EXPECT_EQ(copy->GetLastRecordID(), c->GetLastRecordID());
  EXPECT_EQ(copy->GetFieldCount(), 4u);
  EXPECT_EQ(copy->Table()->GetSecondaryIndexCount(), 2u);
  EXPECT_TRUE(IndexesVerify(*copy));
}

// The destination text: empty for the cursor's own folder, "Memory" for the
// in-memory database; the source itself is never a destination.
TEST_F(CopyOptimize, CopyDestinations) {
  MakeLaps(*db.Db, 6, {2});
  auto c = OpenCursor(*db.Db, "laps");
  const auto laps = ById(Laps(*c));
  const auto files = TableFiles();
  // An existing table elsewhere is replaced, but the source itself is refused before its files are
  // touched.
  EXPECT_EQ(EngineErrorOf([&] { c->CopyTable("", "laps", true, false, true); }), OSTRAK_OSEACCES);
  EXPECT_EQ(TableFiles(), files);
  c->CopyTable("", "beside", true, false, true);
  EXPECT_EQ(ById(Laps(*db.Db, "beside")), laps);
  // The same table name is accepted here because the destination is another database. The
  // backslashes around the name are not part of it, as opening "Memory" below shows.
  c->CopyTable("\\Memory\\", "laps", true, false, true);
  TOstrakDatabaseManager memory(db.Session.get(), "Memory", "");
  EXPECT_EQ(ById(Laps(memory, "laps")), laps);
  EXPECT_EQ(ById(Laps(*c)), laps);
}

// Fields: a, h (hidden), c, d; indexes byC, byH, byD, and the primary on h
// in one case. Nothing after the hidden field takes its neighbour's value,
// and an index naming h is dropped (the primary for the default one).
TEST_F(CopyOptimize, HiddenFieldsAndTheirIndexesAreLeftOut) {
  struct Case {
    const char* Label;
    bool PrimaryOnHidden, CopyIndexes, CopyData;
    std::vector<std::string> Secondaries;
  };
  for (const Case& k : {Case{"indexes and data", false, true, true, {"byC", "byD"}},
                        Case{"primary on the hidden field", true, true, true, {"byC", "byD"}},
                        Case{"no indexes", false, false, true, {}},
                        Case{"no data", false, true, false, {"byC", "byD"}}}) {
    SCOPED_TRACE(k.Label);
    TableShape tableShape;
    tableShape.Fields = {{"a", kTypeInteger}, {"h", kTypeInteger}, {"c", kTypeString, 8}, {"d", kTypeInteger}};
    tableShape.Fields[1].Hidden = true;
    if (k.PrimaryOnHidden) tableShape.Primary = IndexShape{"", {2}, {}, true};
    tableShape.Secondary = {{"byC", {3}, {}}, {"byH", {2}, {}}, {"byD", {4}, {1}}};
    CreateTestTable(*db.Db, "h", tableShape);
    auto c = OpenCursor(*db.Db, "h");
    // Each hidden value is 100 + i, unlike its neighbours 10 * i and "c" with i, so a column read
    // from the wrong place shows up in the loop below.
    for (int64_t i = 1; i <= 4; ++i) AppendValues(*c, {i, 100 + i, "c" + std::to_string(i), 10 * i});
    c->CopyTable("", "h2", k.CopyIndexes, false, k.CopyData);
    auto copy = OpenCursor(*db.Db, "h2");
    ASSERT_EQ(copy->GetFieldCount(), 3u);
    // Without h the later fields move up: c goes from number 3 to 2 and d from 4 to 3. The copied
    // indexes byC and byD have to follow, which IndexesVerify checks.
    EXPECT_EQ(copy->GetFieldDef(2).Name(), "c");
    std::vector<std::string> names;
    // Slot 0 is the primary index, so the secondaries start at 1.
    for (uint32_t slot = 1; slot <= copy->Table()->GetSecondaryIndexCount(); ++slot)
      names.push_back(copy->GetIndexDef(slot).Name());
    EXPECT_EQ(names, k.Secondaries);
    // A primary index on h cannot be kept, so the copy is ordered by RecordID instead; otherwise
    // its first field is the same as in the source.
    EXPECT_EQ(copy->GetIndexDef(0).FieldNumber(0), k.PrimaryOnHidden ? kRecordIDFieldNumber
                                                                     : c->GetIndexDef(0).FieldNumber(0));
    EXPECT_EQ(copy->GetTableRecordCount(), k.CopyData ? 4u : 0u);
    std::vector<uint8_t> r(copy->GetRecordSize());
    copy->SetToBegin();
    for (int64_t i = 1; copy->GetNextRecord(r.data()) == 0; ++i) {
      EXPECT_EQ(IntOf(*copy, r.data(), 1), i);
      EXPECT_EQ(TextOf(*copy, r.data(), 2), "c" + std::to_string(i));
      EXPECT_EQ(IntOf(*copy, r.data(), 3), 10 * i);
    }
    EXPECT_TRUE(IndexesVerify(*copy));
    // Both cursors must be gone before the tables are deleted, and the next case creates "h"
    // again.
    copy.reset();
    c.reset();
    for (const char* name : {"h", "h2"}) NamedCursor(*db.Db, name, true)->DeleteTable();
  }
}

// A server session names the destination database; it opens only with
// right 4 (creating tables), and a name the session cannot place is 11288.
TEST_F(CopyOptimize, AServerCopyAsksForRightFourBeforeItOpensAnything) {
  // Keeps the engine in server mode for as long as the object lives and switches it back when the
  // test ends.
  struct ServerEngine {
    explicit ServerEngine(TOstrakEngineManager& e) : engine(e) { engine.ServerEngine = true; }
    ~ServerEngine() { engine.ServerEngine = false; }
    TOstrakEngineManager& engine;
  } server(engine);
  std::filesystem::create_directory(folder.File("archive"));
  std::vector<std::string> directoriesAsked, rightsAsked;
  std::vector<int32_t> checked;
  uint32_t rights = 0;
  db.Session->OnDatabaseDirectory = [&](const std::string& name, std::string& directory) {
    directoriesAsked.push_back(name);
    // For any other name the directory is left as it came, which is how a session says it does not
    // know the database.
    if (name == "archive") directory = folder.File("archive/");
  };
  db.Session->OnDatabaseRights = [&](const std::string& name, uint32_t& given) {
    rightsAsked.push_back(name);
    given = rights;
  };
  db.Session->OnCheckDatabaseRight = [&](TOstrakDatabaseManager* database, int32_t right) {
    checked.push_back(right);
    // A right is the bit of its number: right 4 is 0x10, so 0x7FF grants it and 0x7EF is the same
    // set without it.
    if ((database->Rights & (1u << right)) == 0) GetEngineManager()->RaiseError(OSTRAK_REMOTENOTAUTH);
  };
  MakeLapTable(*db.Db, "laps", 4);
  auto c = OpenCursor(*db.Db, "laps");
  struct Case {
    const char* Label;
    std::string Database, Table;
    uint32_t Rights;
    uint16_t Error;
    std::vector<std::string> Asked;
  };
  for (const Case& k : {Case{"without right 4", "\\archive\\", "copy", 0x7EF, OSTRAK_REMOTENOTAUTH, {"archive"}},
                        Case{"a name the server does not know", "nowhere", "copy", 0x7FF, OSTRAK_REMOTENOTAUTH,
                             {"nowhere"}},
                        Case{"a path for a table name", "archive", "../copy", 0x7FF, OSTRAK_OSEACCES, {}}}) {
    SCOPED_TRACE(k.Label);
    directoriesAsked.clear();
    checked.clear();
    rights = k.Rights;
    EXPECT_EQ(EngineErrorOf([&] { c->CopyTable(k.Database, k.Table, true, false, true); }), k.Error);
    EXPECT_EQ(directoriesAsked, k.Asked);
    // Even the case without right 4 is turned down before this callback is reached; what
    // OnDatabaseRights gave is enough to decide it. The bad table name is refused earlier still,
    // before the directory is asked for.
    EXPECT_TRUE(checked.empty());
    EXPECT_TRUE(FilesIn(folder.File("archive/")).empty()) << "not even a lock file";
    // The count is 0 although the source database is in use, so it shows just the databases opened
    // through the session, such as a destination left open by a refused copy.
    EXPECT_EQ(OpenDatabases(), 0);
  }
  rights = 0x7FF;
  directoriesAsked.clear();
  rightsAsked.clear();
  c->CopyTable("\\archive\\", "copy", true, false, true);
  EXPECT_EQ(directoriesAsked, std::vector<std::string>{"archive"});
  EXPECT_EQ(rightsAsked, std::vector<std::string>{"archive"});
  EXPECT_EQ(checked, std::vector<int32_t>{4});
  EXPECT_EQ(OpenDatabases(), 0) << "the destination is closed again";
  TestDatabase archive(engine, folder.File("archive/"));
  EXPECT_EQ(OpenCursor(*archive.Db, "copy")->GetTableRecordCount(), 4u);
}

}  // namespace
}  // namespace ostrak::testing

// A table rebuilt and swapped in (optimize, alter, upgrade, restore) by a
// process that is killed between any two renames of the run: the folder
// always holds one whole generation of the table's files, the old one or the
// new one, under some name, and the next process that opens the table by its
// name gets that generation whole: every record, every index, every BLOB,
// and no file of the swap left behind. The killed processes are forked
// children that stop themselves with SIGKILL right after their n-th rename.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/WinFile.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/OldTableWriter.h"
#include "tests/support/PowerCut.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak::testing {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::vector<uint8_t>>;

Files ReadFolder(const TempFolder& folder) {
  Files files;
  for (const auto& entry : fs::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    if (name != "ostrak.lck") files[name] = folder.Read(name);
  }
  return files;
}

void PutFolder(const TempFolder& folder, const Files& files) {
  for (const auto& entry : fs::directory_iterator(folder.Path()))
    if (entry.path().filename() != "ostrak.lck") fs::remove(entry.path());
  for (const auto& [name, bytes] : files) folder.Write(name, bytes);
}

// One generation of a table's files: per file present (data, index, BLOBs)
// its kind, size and bytes with what a header write changes masked.
struct TableFile {
  int Kind = 0;
  size_t Size = 0;
  std::vector<uint8_t> Image;
};
using Generation = std::vector<TableFile>;

Generation GenerationOf(const TempFolder& folder, const std::string& table) {
  Generation g;
  const char* exts[3] = {".dat", ".idx", ".blb"};
  for (int kind = 0; kind < 3; ++kind) {
    const std::string path = folder.File(table + exts[kind]);
    if (!fs::exists(path)) continue;
    const size_t size = fs::file_size(path);
    g.push_back({kind, size, TableFileImage(path, static_cast<int64_t>(size), kind)});
  }
  return g;
}

// Whether every file of the generation is found whole in the folder, under
// whatever name.
bool Whole(const TempFolder& folder, const Generation& g) {
  for (const TableFile& f : g) {
    bool found = false;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
      const std::string path = entry.path().string();
      found = found || (fs::file_size(path) == f.Size &&
                        TableFileImage(path, static_cast<int64_t>(f.Size), f.Kind) == f.Image);
    }
    if (!found) return false;
  }
  return true;
}

// An old-format table with a BLOB: three files to upgrade.
void WriteOldLaps(const TempFolder& folder) {
  OldTable t;
  t.Fields = {{"n", 6}, {"name", 1, 0, 20}, {"memo", 3, 22}};
  for (int32_t n = 1; n <= 40; ++n) {
    const std::string name = LapName(static_cast<uint32_t>(n)), memo(static_cast<size_t>(n * 5), 'm');
    t.Records.push_back({OldValue::Int(n), OldValue::Text(name, 21), OldValue::Of({memo.begin(), memo.end()})});
  }
  t.Counter = 40;
  t.Indexes = {{"", {1}, 1}, {"byName", {2}, 0}};
  const OldFiles files = WriteOldTable(t);
  folder.Write("laps.dat", files.Data);
  folder.Write("laps.idx", files.Index);
  folder.Write("laps.blb", files.Blob);
}

int g_renames = 0;
int g_killAtRename = 0;  // 0: never
void CountRename() {
  if (++g_renames == g_killAtRename) raise(SIGKILL);
}

TEST(TableSwapUnderKill, AWholeTableSurvivesAKillAfterAnyRename) {
  enum class Operation { OptimizeWithoutBackup, OptimizeWithBackup, AlterWithoutBackup, Upgrade };
  struct Case {
    const char* name;
    Operation operation;
  };
  for (const Case& k : {Case{"optimize without backup", Operation::OptimizeWithoutBackup},
                        Case{"optimize with backup", Operation::OptimizeWithBackup},
                        Case{"alter without backup", Operation::AlterWithoutBackup},
                        Case{"upgrade", Operation::Upgrade}}) {
    SCOPED_TRACE(k.name);
    TempFolder folder;
    // Builds the table (killAt < 0), or rebuilds it and reports its renames;
    // killed right after its rename `killAt`.
    const auto run = [&](int killAt) {
      return std::make_unique<Child>([&folder, &k, killAt](Child& self) {
        StartedEngine mine;
        TestDatabase db(mine.Engine, folder.Path());
        if (killAt < 0) {
          if (k.operation == Operation::Upgrade)
            WriteOldLaps(folder);
          else
            MakeLapTable(*db.Db, "laps", 400);
          return;
        }
        // A new default changes the stored rules: the alteration rebuilds.
        std::vector<TOstrakFieldDesc> fields;
        std::vector<TOstrakIndexDesc> indexes(kIndexSlotCount);
        uint8_t secondary = 0;
        if (k.operation == Operation::AlterWithoutBackup) {
          auto open = OpenCursor(*db.Db, "laps");
          fields = open->GetFieldDefs();
          fields[0].SetDefaultValue("3");
          secondary = open->Table()->GetSecondaryIndexCount();
          for (uint32_t slot = 0; slot <= secondary; ++slot) indexes[slot] = open->GetIndexDef(slot);
        }
        std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(db.Db.get(), false));
        c->SetTableName("laps");
        c->Exclusive = true;
        g_killAtRename = killAt;
        platform::winfile_testing::AfterEveryRename(&CountRename);
        if (k.operation == Operation::Upgrade)
          c->UpgradeTable(false, false);
        else if (k.operation == Operation::AlterWithoutBackup)
          c->AlterTable(0, 0, 0, false, "", "", 1024, 512, -1, nullptr, {}, {}, true, false, false, fields,
                        secondary, indexes);
        else
          c->OptimizeTable("byNDesc", k.operation == Operation::OptimizeWithoutBackup, false);
        self.Report(std::to_string(g_renames));
      });
    };
    ASSERT_EQ(run(-1)->Wait(), 0);
    const Files before = ReadFolder(folder);
    const Generation oldFiles = GenerationOf(folder, "laps");
    auto reference = run(0);
    const int renames = std::stoi("0" + reference->ReadLine());
    ASSERT_EQ(reference->Wait(), 0);
    const Generation newFiles = GenerationOf(folder, "laps");
    ASSERT_EQ(newFiles.size(), oldFiles.size());
    ASSERT_NE(newFiles[0].Image, oldFiles[0].Image);
    ASSERT_GE(renames, static_cast<int>(2 * oldFiles.size()));  // every file out and in

    for (int killAt = 1; killAt <= renames; ++killAt) {
      SCOPED_TRACE(killAt);
      PutFolder(folder, before);
      EXPECT_EQ(run(killAt)->Wait(), 128 + SIGKILL);
      EXPECT_TRUE(Whole(folder, oldFiles) || Whole(folder, newFiles));
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// Where the table lives: the folder as the system names it (UTF-8) and as
// the engine does (Windows-1252), which differ for a folder named with
// non-ASCII letters.
struct Place {
  std::string Os, Engine;
};

Place PlaceIn(const TempFolder& root, bool nonAscii) {
  if (!nonAscii) return {root.Path(), root.Path()};
  fs::create_directory(root.Path() + "M\xC3\xBCller");
  return {root.Path() + "M\xC3\xBCller/", root.Path() + "M\xFCller/"};
}

Files ReadPlace(const Place& place) {
  Files files;
  for (const auto& entry : fs::directory_iterator(place.Os)) {
    const std::string name = entry.path().filename().string();
    if (name == "ostrak.lck") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[name].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void PutPlace(const Place& place, const Files& files) {
  for (const auto& entry : fs::directory_iterator(place.Os))
    if (entry.path().filename() != "ostrak.lck") fs::remove(entry.path());
  for (const auto& [name, bytes] : files) {
    std::ofstream out(place.Os + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

enum class Operation { OptimizeWithoutBackup, OptimizeWithBackup, Alter, Upgrade, Restore };

struct SwapCase {
  const char* Name;
  Operation Op;
  bool Blob;
  bool NonAscii = false;
};

constexpr uint32_t kSwappedLaps = 150;
constexpr uint32_t kAddedAfterBackup = 20;

std::string MemoOf(Operation op, uint32_t n) {
  if (op == Operation::Upgrade) return std::string(n * 5, 'm');
  return "lap memo " + std::string(n * 13 % 300, 'x') + std::to_string(n);
}

// Laps n = first..last: n, name, a memo when asked; indexes on the name and
// on n descending.
void AddLaps(TOstrakDatabaseManager& db, const std::string& table, uint32_t first, uint32_t last, bool blob,
             TOstrakCursor* into = nullptr) {
  if (first == 1) {
    TableShape shape;
    shape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 20}};
    if (blob) shape.Fields.push_back({"memo", kTypeBlob, 0, kSubTypeMemo});
    shape.Secondary = {{"byName", {2}, {}, true}, {"byNDesc", {1}, {1}, false}};
    shape.BlockSize = 128;
    CreateTestTable(db, table, shape);
  }
  std::unique_ptr<TOstrakCursor> own = into == nullptr ? OpenCursor(db, table, true) : nullptr;
  TOstrakCursor* c = into == nullptr ? own.get() : into;
  for (uint32_t n = first; n <= last; ++n) {
    std::vector<uint8_t> r = NewRecord(*c, {int64_t{n}, LapName(n)});
    if (blob) PutBlobText(*c, r.data(), 3, MemoOf(Operation::Alter, n));
    c->AppendRecord(r.data(), true, true, false, false, false);
    c->FreeAllBlobs(false, false);
  }
}

void WriteOldLapsTo(const Place& place, bool blob) {
  OldTable t;
  t.Fields = {{"n", 6}, {"name", 1, 0, 20}};
  if (blob) t.Fields.push_back({"memo", 3, 22});
  for (int32_t n = 1; n <= 40; ++n) {
    t.Records.push_back({OldValue::Int(n), OldValue::Text(LapName(static_cast<uint32_t>(n)), 21)});
    const std::string memo = MemoOf(Operation::Upgrade, static_cast<uint32_t>(n));
    if (blob) t.Records.back().push_back(OldValue::Of({memo.begin(), memo.end()}));
  }
  t.Counter = 40;
  t.Indexes = {{"", {1}, 1}, {"byName", {2}, 0}};
  const OldFiles files = WriteOldTable(t);
  Files out = {{"laps.dat", files.Data}, {"laps.idx", files.Index}};
  if (blob) out["laps.blb"] = files.Blob;
  PutPlace(place, out);
}

void Operate(const SwapCase& k, TOstrakDatabaseManager& db, const std::string& backupFile) {
  if (k.Op == Operation::Restore) {
    db.Restore(backupFile, {"laps"}, false, false);
    return;
  }
  std::vector<TOstrakFieldDesc> fields;
  std::vector<TOstrakIndexDesc> indexes(kIndexSlotCount);
  uint8_t secondary = 0;
  if (k.Op == Operation::Alter) {
    // A new default changes the stored rules: the alteration rebuilds.
    auto open = OpenCursor(db, "laps");
    fields = open->GetFieldDefs();
    fields[0].SetDefaultValue("3");
    secondary = open->Table()->GetSecondaryIndexCount();
    for (uint32_t slot = 0; slot <= secondary; ++slot) indexes[slot] = open->GetIndexDef(slot);
  }
  auto c = NamedCursor(db, "laps", true);
  if (k.Op == Operation::Upgrade)
    c->UpgradeTable(false, false);
  else if (k.Op == Operation::Alter)
    c->AlterTable(0, 0, 0, false, "", "", 1024, 512, -1, nullptr, {}, {}, true, false, false, fields, secondary,
                  indexes);
  else
    c->OptimizeTable("byNDesc", k.Op == Operation::OptimizeWithoutBackup, false);
}

// Opens the table by its name, as the next process does, and checks that it
// is one generation whole: `count` records n = 1..count with their names
// and memos, `secondary` indexes that each hold every record, and (when
// asked) no file of a swap or journal left in the folder. The count found.
uint32_t ExpectWholeTable(TOstrakDatabaseManager& db, const std::string& table, Operation op, bool blob,
                          const std::set<uint32_t>& counts, uint8_t secondary) {
  auto c = OpenCursor(db, table);
  const uint32_t count = c->GetRecordCount();
  EXPECT_TRUE(counts.count(count)) << count << " records";
  EXPECT_EQ(c->Table()->GetSecondaryIndexCount(), secondary);
  EXPECT_TRUE(IndexesVerify(*c));
  std::vector<uint8_t> r(c->GetRecordSize());
  for (uint32_t slot = 1; slot <= secondary; ++slot) {
    CoreOf(*c).SelectIndex(slot);
    c->SetToBegin();
    uint32_t seen = 0;
    while (c->GetNextRecord(r.data()) == 0) ++seen;
    EXPECT_EQ(seen, count) << "index " << slot;
  }
  CoreOf(*c).SelectIndex(kPhysicalOrder);
  PartsOf(*c).view.SuspendRange();
  PartsOf(*c).view.RebuildRangeAndFilter();
  c->SetToBegin();
  std::set<uint32_t> ns;
  while (c->GetNextRecord(r.data()) == 0) {
    if (TOstrakCursor::GetRecordStatus(r.data()) == 1) continue;
    const auto n = static_cast<uint32_t>(IntOf(*c, r.data(), 1));
    ns.insert(n);
    EXPECT_EQ(TextOf(*c, r.data(), 2), LapName(n));
    if (blob) {
      EXPECT_EQ(BlobText(*c, r.data(), 3), MemoOf(op, n)) << n;
    }
  }
  EXPECT_EQ(ns.size(), count);
  EXPECT_EQ(ns.empty() ? 0u : *ns.rbegin(), count);
  return count;
}

void ExpectWholeTable(const SwapCase& k, const Place& place, const std::set<uint32_t>& counts, uint8_t secondary) {
  {
    StartedEngine mine;
    TestDatabase db(mine.Engine, place.Engine);
    ExpectWholeTable(*db.Db, "laps", k.Op, k.Blob, counts, secondary);
  }
  for (const auto& entry : fs::directory_iterator(place.Os)) {
    const std::string name = entry.path().filename().string();
    const bool left = name.rfind("~new.", 0) == 0 || name.rfind("~old.", 0) == 0 ||
                      name.ends_with(".swp") || name.ends_with(".jnl");
    EXPECT_FALSE(left) << name;
  }
}

// Whether the folder, as the next process opens it, still holds the
// old-format table, byte for byte.
bool OldFormatLeft(const Place& place, const Files& before) {
  {
    StartedEngine mine;
    TestDatabase settle(mine.Engine, place.Engine);
  }
  Files now = ReadPlace(place);
  bool old = true;
  for (const char* name : {"laps.dat", "laps.idx", "laps.blb"})
    old = old && now[name] == (before.count(name) ? before.at(name) : std::vector<uint8_t>{});
  return old;
}

class SwapUnderKill : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwapUnderKill, TheNextOpenByNameFindsOneWholeGeneration) {
  const SwapCase& k = GetParam();
  TempFolder root;
  const Place place = PlaceIn(root, k.NonAscii);
  const std::string backupFile = place.Engine + "laps.bak";
  // Builds the table (killAt < 0), or runs the operation and reports its
  // renames; killed right after its rename `killAt`.
  const auto run = [&](int killAt) {
    return std::make_unique<Child>([&](Child& self) {
      StartedEngine mine;
      if (killAt < 0 && k.Op == Operation::Upgrade) {
        WriteOldLapsTo(place, k.Blob);
        return;
      }
      TestDatabase db(mine.Engine, place.Engine);
      if (killAt < 0) {
        AddLaps(*db.Db, "laps", 1, kSwappedLaps, k.Blob);
        if (k.Op != Operation::Restore) return;
        // Twice: the second backup replaces the first in place.
        for (int i = 0; i < 2; ++i)
          if (!db->Backup(backupFile, "", 0, {"laps"}, false, false)) _exit(2);
        AddLaps(*db.Db, "laps", kSwappedLaps + 1, kSwappedLaps + kAddedAfterBackup, k.Blob);
        return;
      }
      g_killAtRename = killAt;
      platform::winfile_testing::AfterEveryRename(&CountRename);
      Operate(k, *db.Db, backupFile);
      self.Report(std::to_string(g_renames));
    });
  };
  ASSERT_EQ(run(-1)->Wait(), 0);
  const Files before = ReadPlace(place);
  auto reference = run(0);
  const int renames = std::stoi("0" + reference->ReadLine());
  ASSERT_EQ(reference->Wait(), 0);
  const uint32_t records = k.Op == Operation::Upgrade ? 40 : kSwappedLaps;
  const uint8_t secondary = k.Op == Operation::Upgrade ? 1 : 2;
  const std::set<uint32_t> counts =
      k.Op == Operation::Restore ? std::set<uint32_t>{records, records + kAddedAfterBackup} : std::set<uint32_t>{records};
  ExpectWholeTable(k, place, k.Op == Operation::Restore ? std::set<uint32_t>{records} : counts, secondary);
  ASSERT_GE(renames, 4);  // two files out and in at least

  for (int killAt = 1; killAt <= renames && !::testing::Test::HasFailure(); ++killAt) {
    SCOPED_TRACE("killed after rename " + std::to_string(killAt) + " of " + std::to_string(renames));
    PutPlace(place, before);
    EXPECT_EQ(run(killAt)->Wait(), 128 + SIGKILL);
    // An upgrade killed before its swap leaves the table in the old format,
    // byte for byte, to be upgraded again.
    if (k.Op == Operation::Upgrade && OldFormatLeft(place, before)) {
      ASSERT_EQ(run(0)->Wait(), 0);
    }
    ExpectWholeTable(k, place, counts, secondary);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SwapUnderKill,
    ::testing::Values(SwapCase{"OptimizeWithoutBackup", Operation::OptimizeWithoutBackup, true},
                      SwapCase{"OptimizeWithoutBackupNoBlobs", Operation::OptimizeWithoutBackup, false},
                      SwapCase{"OptimizeWithBackup", Operation::OptimizeWithBackup, true},
                      SwapCase{"OptimizeWithBackupNoBlobs", Operation::OptimizeWithBackup, false},
                      SwapCase{"Alter", Operation::Alter, true}, SwapCase{"AlterNoBlobs", Operation::Alter, false},
                      SwapCase{"Upgrade", Operation::Upgrade, true},
                      SwapCase{"UpgradeNoBlobs", Operation::Upgrade, false},
                      SwapCase{"Restore", Operation::Restore, true},
                      SwapCase{"RestoreNoBlobs", Operation::Restore, false},
                      SwapCase{"OptimizeInNonAsciiFolder", Operation::OptimizeWithoutBackup, true, true},
                      SwapCase{"RestoreInNonAsciiFolder", Operation::Restore, true, true}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.Name); });


// A power cut at any point of a commit, a commit over two tables or an
// optimize: the folder keeps only what was synced, and the tables open whole
// in one generation (both tables in the same one).
enum class CutRun { Commit, TwoTableCommit, Optimize };

class PowerCutDuring : public ::testing::TestWithParam<CutRun> {};

TEST_P(PowerCutDuring, EveryCutLeavesWholeTablesOfOneGeneration) {
  const CutRun run = GetParam();
  const bool twoTables = run == CutRun::TwoTableCommit;
  constexpr uint32_t kBefore = 60, kAdded = 10;
  TempFolder folder;
  {
    StartedEngine mine;
    TestDatabase db(mine.Engine, folder.Path());
    AddLaps(*db.Db, "laps", 1, kBefore, true);
    if (twoTables) AddLaps(*db.Db, "karts", 1, kBefore, true);
  }
  std::unique_ptr<PowerCut> cut;
  {
    StartedEngine mine;
    // The work table lies beside the table: the whole run is in one folder.
    mine.Engine.CreateTempTablesInDatabase = true;
    TestDatabase db(mine.Engine, folder.Path());
    cut = std::make_unique<PowerCut>(folder.Path());
    if (run == CutRun::Optimize) {
      NamedCursor(*db.Db, "laps", true)->OptimizeTable("byNDesc", true, false);
    } else {
      auto laps = OpenCursor(*db.Db, "laps");
      auto karts = twoTables ? OpenCursor(*db.Db, "karts") : nullptr;
      db->StartTransaction(false, twoTables ? std::vector<std::string>{"laps", "karts"} : std::vector<std::string>{"laps"});
      AddLaps(*db.Db, "laps", kBefore + 1, kBefore + kAdded, true, laps.get());
      if (twoTables) AddLaps(*db.Db, "karts", kBefore + 1, kBefore + kAdded, true, karts.get());
      db->Commit(true, true, false);
    }
  }
  cut->Stop();
  ASSERT_GT(cut->Points(), 10u);
  const std::set<uint32_t> counts =
      run == CutRun::Optimize ? std::set<uint32_t>{kBefore} : std::set<uint32_t>{kBefore, kBefore + kAdded};
  for (size_t point = 0; point <= cut->Points() && !::testing::Test::HasFailure(); ++point) {
    SCOPED_TRACE("power cut after change " + std::to_string(point) + " of " + std::to_string(cut->Points()) +
                 ": " + cut->Describe(point));
    PutFiles(folder.Path(), cut->After(point));
    StartedEngine mine;
    TestDatabase db(mine.Engine, folder.Path());
    const uint32_t laps = ExpectWholeTable(*db.Db, "laps", Operation::Alter, true, counts, 2);
    if (twoTables) {
      EXPECT_EQ(ExpectWholeTable(*db.Db, "karts", Operation::Alter, true, counts, 2), laps);
    }
  }
  // After the last change everything is in.
  PutFiles(folder.Path(), cut->After(cut->Points()));
  StartedEngine mine;
  TestDatabase db(mine.Engine, folder.Path());
  EXPECT_EQ(ExpectWholeTable(*db.Db, "laps", Operation::Alter, true, counts, 2), *counts.rbegin());
}

std::string CutRunName(const ::testing::TestParamInfo<CutRun>& info) {
  static const char* const names[] = {"Commit", "TwoTableCommit", "Optimize"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerCutDuring,
                         ::testing::Values(CutRun::Commit, CutRun::TwoTableCommit, CutRun::Optimize), CutRunName);

}  // namespace
}  // namespace ostrak::testing

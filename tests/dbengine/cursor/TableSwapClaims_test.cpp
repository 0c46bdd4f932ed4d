// A table rebuilt and swapped in (optimize, alter, upgrade) by a process that
// is killed between any two renames of the run: the folder always holds one whole generation of the
// table's files, the old one or the new one, under some name. The killed
// processes are forked children that stop themselves with SIGKILL right
// after their n-th rename.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/WinFile.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/OldTableWriter.h"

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
          fields = open->FieldDefs;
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

}  // namespace
}  // namespace ostrak::testing

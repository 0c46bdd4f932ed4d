// The one table swap: a table's files replaced by those of a table of a work
// database, with or without one backup set (or, for an upgrade, the old
// files under the upgrade names), in memory too; a move that fails
// puts the old files back and leaves no temporary behind.
#include <gtest/gtest.h>

#include <map>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/WinFile.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak {
namespace {

using testing::EngineErrorOf;
using testing::FilesIn;
using testing::MakeTable;
using testing::TempFolder;
using testing::TestDatabase;

class TableSwap : public testing::DatabaseTest {
 protected:
  TempFolder workFolder;
  TestDatabase work{engine, workFolder.Path()};

  // The bytes of every table file (and backup) of the folder, by name.
  static std::map<std::string, std::vector<uint8_t>> Files(const TempFolder& where) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : FilesIn(where.Path()))
      if (name != "ostrak.lck") files[name] = where.Read(name);
    return files;
  }
  static uint32_t Records(TOstrakDatabaseManager& database, const std::string& name) {
    TOstrakTableManager* t = database.OpenTable(name, name, false, false, false, false, false, true);
    const uint32_t count = t->GetRecordCount();
    database.CloseTable(t, false, false, false, false);
    return count;
  }
  static bool AnyTemporary(const TempFolder& where) {
    for (const std::string& name : FilesIn(where.Path()))
      if (name[0] == '~') return true;
    return false;
  }
};

TEST_F(TableSwap, NewFilesTakeTheNameAndTheOldOnesOneBackupSet) {
  struct Case {
    const char* label;
    bool keepBackup, oldBlob, newBlob;
  };
  for (const Case& c : {Case{"kept, the BLOB file goes", true, true, false},
                        Case{"not kept, a BLOB file comes", false, false, true}}) {
    SCOPED_TRACE(c.label);
    MakeTable(*db.Db, "t", c.oldBlob, 3);
    MakeTable(*work.Db, "n", c.newBlob, 5);
    // An older backup set of another shape is replaced whole, never mixed.
    for (const char* ext : {".dbk", ".ibk", ".bbk"}) folder.Write(std::string("t") + ext, {1, 2, 3});
    const auto before = Files(folder);
    const auto fresh = Files(workFolder);
    db->ReplaceTableFiles("t", work.Db.get(), "n", c.keepBackup);

    EXPECT_EQ(Records(*db.Db, "t"), 5u);
    const auto after = Files(folder);
    EXPECT_EQ(after.at("t.dat"), fresh.at("n.dat"));
    EXPECT_EQ(after.at("t.idx"), fresh.at("n.idx"));
    EXPECT_EQ(after.count("t.blb"), c.newBlob ? 1u : 0u);
    if (c.keepBackup) {
      EXPECT_EQ(after.at("t.dbk"), before.at("t.dat"));
      EXPECT_EQ(after.at("t.ibk"), before.at("t.idx"));
      EXPECT_EQ(after.count("t.bbk"), c.oldBlob ? 1u : 0u);
      if (c.oldBlob) {
        EXPECT_EQ(after.at("t.bbk"), before.at("t.blb"));
      }
    } else {
      // Without backup an older set is left alone.
      EXPECT_EQ(after.at("t.dbk"), (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_FALSE(AnyTemporary(folder));
    EXPECT_TRUE(Files(workFolder).empty()) << "the new table left its database";
    for (const std::string& name : FilesIn(folder.Path()))
      if (name != "ostrak.lck") std::remove(folder.File(name).c_str());
  }
}

// Step 3 is refused for the index file (open elsewhere) after the data file
// moved: everything moves back, byte for byte, and the new table is given up.
TEST_F(TableSwap, ARefusedMovePutsTheOldFilesBack) {
  for (bool keepBackup : {true, false}) {
    SCOPED_TRACE(keepBackup);
    MakeTable(*db.Db, "t", true, 3);
    MakeTable(*work.Db, "n", true, 5);
    const auto before = Files(folder);
    const platform::WinHandle reader = platform::WinOpenFile(folder.File("t.idx"), true, false);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(EngineErrorOf([&] { db->ReplaceTableFiles("t", work.Db.get(), "n", keepBackup); }),
              OSTRAK_OSEACCES);
    platform::WinCloseFile(reader);
    EXPECT_EQ(Files(folder), before);
    EXPECT_EQ(Records(*db.Db, "t"), 3u);
    EXPECT_TRUE(Files(workFolder).empty());
    std::remove(folder.File("t.dat").c_str());
    std::remove(folder.File("t.idx").c_str());
    std::remove(folder.File("t.blb").c_str());
  }
}

TEST_F(TableSwap, OpenTablesAndMissingFilesAreRefusedBeforeAnythingMoves) {
  MakeTable(*db.Db, "t", false, 3);
  MakeTable(*work.Db, "n", false, 5);
  const auto before = Files(folder);
  const auto fresh = Files(workFolder);
  TOstrakTableManager* open = db->OpenTable("t", "t", false, false, false, false, false, true);
  EXPECT_EQ(EngineErrorOf([&] { db->ReplaceTableFiles("t", work.Db.get(), "n", true); }), OSTRAK_OSEACCES);
  db->CloseTable(open, false, false, false, false);
  EXPECT_EQ(EngineErrorOf([&] { db->ReplaceTableFiles("t", work.Db.get(), "gone", true); }), OSTRAK_OSENOENT);
  EXPECT_EQ(EngineErrorOf([&] { db->ReplaceTableFiles("../t", work.Db.get(), "n", true); }), OSTRAK_OSEACCES);
  EXPECT_EQ(EngineErrorOf([&] { db->ReplaceTableFiles("t", db.Db.get(), "T", true); }), OSTRAK_OSEACCES);
  EXPECT_EQ(Files(folder), before);
  EXPECT_EQ(Files(workFolder), fresh);
}

TEST_F(TableSwap, MemoryTablesSwapInTheRegistryWithoutBackups) {
  TOstrakSessionManager session(&engine);
  TOstrakDatabaseManager memory(&session, "Memory", "");
  TOstrakDatabaseManager memoryWork(&session, "Memory", "Temp/");
  MakeTable(memory, "t", true, 2);
  MakeTable(memoryWork, "n", false, 4);
  memory.ReplaceTableFiles("t", &memoryWork, "n", true);
  EXPECT_EQ(Records(memory, "t"), 4u);
  TOstrakSharedFileRegistry registry = SharedFiles(engine);
  for (const char* name : {"t.dbk", "t.ibk", "t.bbk", "t.blb", "Temp/n.dat", "Temp/n.idx"})
    EXPECT_FALSE(registry.FileExists(name, true, false)) << name;
  std::vector<std::string> names;
  registry.GetFileNames(true, "*", true, true, names);
  for (const std::string& name : names) EXPECT_EQ(name.find('~'), std::string::npos) << name;
  // An upgraded table's old files are its only copy in the older format, so
  // they stay under the upgrade names even in memory.
  MakeTable(memoryWork, "u", false, 6);
  memory.ReplaceTableFiles("t", &memoryWork, "u", true, TOstrakDatabaseManager::TKeptFiles::Upgrade);
  EXPECT_EQ(Records(memory, "t"), 6u);
  for (const char* name : {"t.dup", "t.iup"}) EXPECT_TRUE(registry.FileExists(name, true, false)) << name;
  EXPECT_FALSE(registry.FileExists("t.dbk", true, false));
  // Disk and memory tables never swap into each other.
  MakeTable(*work.Db, "d", false, 1);
  EXPECT_EQ(EngineErrorOf([&] { memory.ReplaceTableFiles("t", work.Db.get(), "d", false); }), OSTRAK_OSEACCES);
  EXPECT_EQ(Records(memory, "t"), 6u);
}

}  // namespace
}  // namespace ostrak

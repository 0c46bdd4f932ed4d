// The one table swap: a table's files replaced by those of a table of a work
// database, with or without one backup set (or, for an upgrade, the old
// files under the upgrade names), in memory too; a move that fails
// puts the old files back and leaves no temporary behind.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/JournalFile.h"
#include "dbengine/storage/PrivateFiles.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/WinFile.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/PowerCut.h"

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

// A swap intent as the engine writes it: names, flags, CRC.
std::vector<uint8_t> IntentBytes(const std::vector<std::string>& names) {
  std::vector<uint8_t> bytes = {'O', 'S', 'T', 'R', 'A', 'K', 'S', '1', 0, 1};
  for (const std::string& name : names) {
    bytes.push_back(static_cast<uint8_t>(name.size()));
    bytes.push_back(0);
    bytes.insert(bytes.end(), name.begin(), name.end());
  }
  const uint32_t crc = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return bytes;
}

// The intent of a swap under way (its owner lock held) keeps the table
// busy; one whose owner is gone and that does not parse, or names a file
// outside its folder, is only removed: the table opens as it is and nothing
// outside the folder changes.
TEST_F(TableSwap, AnIntentOfARunningSwapMakesTheTableBusyAndABadOneIsOnlyRemoved) {
  MakeTable(*db.Db, "t", false, 3);
  const std::string intent = folder.File("~t.swp");
  {
    TOstrakJournalFile running;
    ASSERT_TRUE(running.Create(intent, TOstrakJournalFile::NewFileMode));
    EXPECT_EQ(EngineErrorOf([&] { Records(*db.Db, "t"); }), OSTRAK_OSEACCES);
  }
  EXPECT_EQ(Records(*db.Db, "t"), 3u) << "a record never written names no file";
  EXPECT_FALSE(std::filesystem::exists(intent));

  workFolder.Write("victim", {7});
  const std::string outside = "../" + std::filesystem::path(workFolder.Path()).parent_path().filename().string() + "/victim";
  const auto before = Files(folder);
  for (const std::string& planted : {outside, workFolder.File("victim")}) {
    SCOPED_TRACE(planted);
    folder.Write("~t.swp", IntentBytes({"t.dat", planted, planted, "t.jnl"}));
    EXPECT_EQ(Records(*db.Db, "t"), 3u);
    EXPECT_FALSE(std::filesystem::exists(intent));
    EXPECT_EQ(workFolder.Read("victim"), (std::vector<uint8_t>{7}));
    EXPECT_EQ(Files(folder), before);
  }
}

// The real index file of a table may wait under a swap's name: while one
// is there the open fails with 11010 rather than make an empty index.
TEST_F(TableSwap, AMissingIndexIsNotRecreatedWhileASwapHoldsOne) {
  MakeTable(*db.Db, "t", false, 3);
  const std::string fresh = "~new." + std::to_string(getpid()) + ".0.idx";
  std::filesystem::rename(folder.File("t.idx"), folder.File(fresh));
  EXPECT_EQ(EngineErrorOf([&] { Records(*db.Db, "t"); }), OSTRAK_OSENOENT);
  EXPECT_FALSE(std::filesystem::exists(folder.File("t.idx")));
  std::filesystem::rename(folder.File(fresh), folder.File("t.idx"));
  EXPECT_EQ(Records(*db.Db, "t"), 3u);
}

// In a folder named with non-ASCII letters (engine text Windows-1252, the
// system's UTF-8) the exchange that puts a file in place works even while
// the target is open elsewhere, and the folder sync reaches the folder.
TEST_F(TableSwap, PrivateFilesSwapAndSyncInAFolderWithANonAsciiName) {
  const std::string system = folder.Path() + "M\xC3\xBCller/", engineText = folder.Path() + "M\xFCller/";
  std::filesystem::create_directory(system);
  folder.Write("M\xC3\xBCller/b.bak", {1});
  folder.Write("M\xC3\xBCller/~b.tmp", {2});
  const platform::WinHandle reader = platform::WinOpenFile(system + "b.bak", true, false);
  ASSERT_GE(reader, 0);
  int32_t hold = -1;
  EXPECT_TRUE(TOstrakPrivateFiles::SwapIn(engineText + "~b.tmp", engineText + "b.bak", hold));
  platform::WinCloseFile(reader);
  EXPECT_EQ(folder.Read("M\xC3\xBCller/b.bak"), (std::vector<uint8_t>{2}));

  testing::PowerCut record(system);
  TOstrakPrivateFiles::SyncFolder(engineText);
  record.Stop();
  ASSERT_EQ(record.Points(), 1u);
  EXPECT_EQ(record.Describe(1), "folder sync " + system);
}

}  // namespace
}  // namespace ostrak

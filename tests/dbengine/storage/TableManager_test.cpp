// The table manager: file names, opening over missing and damaged index
// files, headers counting units past their files (at the open, read again,
// and for a repair), flushes and change detection, a flush retried after a
// full disk, writers of several processes, and the record, table and
// semaphore locks with their retries, also against a running transaction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/os/OsLayer.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak {
namespace {

using testing::AppendCached;
using testing::Child;
using testing::EngineErrorOf;
using testing::FieldOne;
using testing::FilesIn;
using testing::MakeTable;
using testing::ManualClock;
using testing::OfdLocksOf;
using testing::StartedEngine;
using testing::TestDatabase;

class TableManager : public testing::DatabaseTest {};

// A table of one field "n" on 1 KB index pages.
TOstrakTableManager::TCreateParams OneFieldTable() {
  TOstrakTableManager::TCreateParams p;
  TOstrakFieldDesc f;
  f.SetName("n");
  f.SetDataType(6);
  p.Fields.push_back(f);
  p.IndexPageSize = 1024;
  return p;
}

TEST_F(TableManager, FileNames) {
  struct Case {
    const char* name;
    const char* data;
    const char* index;
  };
  for (const Case& c : {Case{"t", "t.dat", "t.idx"}, Case{"t.dat", "t.dat", "t.idx"},
                        Case{"T.DAT", "t.dat", "t.idx"}, Case{"t.x", "t.x.dat", "t.x.idx"},
                        Case{"Laps", "laps.dat", "laps.idx"}}) {
    SCOPED_TRACE(c.name);
    TOstrakTableManager table(db.Db.get());
    table.Name = c.name;
    table.BuildFileNames(false);
    EXPECT_EQ(table.DataFileName, folder.Path() + c.data);
    EXPECT_EQ(table.IndexFileName, folder.Path() + c.index);
  }
}

TEST_F(TableManager, HostileNamesAreRefused) {
  MakeTable(*db.Db, "ok");
  const std::string nul("a\0b", 3);
  for (const std::string& name :
       {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string(""),
        std::string("."), std::string(".."), nul, std::string(256, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(EngineErrorOf([&] { Open(name); }), OSTRAK_OSEACCES);
    EXPECT_EQ(EngineErrorOf([&] { MakeTable(*db.Db, name); }), OSTRAK_OSEACCES);
    EXPECT_EQ(EngineErrorOf([&] { db->DeleteTable(name); }), OSTRAK_OSEACCES);
    EXPECT_EQ(EngineErrorOf([&] { db->RenameTable("ok", nullptr, name, false); }), OSTRAK_OSEACCES);
    EXPECT_EQ(EngineErrorOf([&] { db->TableExists(name + "/", false, false); }), OSTRAK_OSEACCES);
  }
  EXPECT_EQ(db->Tables.Count(), 0);
  EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"ok.dat", "ok.idx", "ostrak.lck"}));
}

TEST_F(TableManager, MissingIndexIsRecreated) {
  MakeTable(*db.Db, "laps", false, 3);
  ASSERT_EQ(unlink(folder.File("laps.idx").c_str()), 0);
  TOstrakTableManager* t = Open("laps");
  EXPECT_TRUE(t->IndexFileRecreated);
  EXPECT_TRUE(OsFileExists(folder.File("laps.idx")));
  EXPECT_EQ(t->IndexFile().IndexDef(0).FieldNumber(0), 65535);
  EXPECT_EQ(t->IndexFile().IndexDef(31).Name(), "Sys Text");
  EXPECT_EQ(t->GetRecordCount(), 3u);
  CloseIt(t);
}

TEST_F(TableManager, DamagedIndexIsMovedAsideFirst) {
  MakeTable(*db.Db, "laps", false, 3);
  ASSERT_EQ(truncate(folder.File("laps.idx").c_str(), 100), 0);
  TOstrakTableManager* t = Open("laps");
  EXPECT_TRUE(t->IndexFileRecreated);
  CloseIt(t);
  // The damaged file keeps its bytes beside the new one.
  EXPECT_EQ(folder.Read("laps.ibk").size(), 100u);
  EXPECT_GT(folder.Read("laps.idx").size(), 100u);
}

TEST_F(TableManager, FlushesAndTheDataCounter) {
  MakeTable(*db.Db, "laps", false, 2);
  TOstrakTableManager* t = Open("laps");
  auto dataCounter = [&] {
    auto bytes = folder.Read("laps.dat");
    return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
  };
  uint32_t before = dataCounter();
  // A flush that writes only the index header also rewrites the data header.
  t->MarkHeadersChanged(false, true, false);
  t->FlushBuffers(false, false, false, false, false);
  EXPECT_NE(dataCounter(), before);
  // Inside a transaction a flush changes no byte.
  auto data = folder.Read("laps.dat"), index = folder.Read("laps.idx");
  db->StartTransaction(false, {"laps"});
  t->DataFile().IncRecordCount();
  t->MarkHeadersChanged(true, true, false);
  t->FlushBuffers(false, true, true, false, true);
  EXPECT_EQ(folder.Read("laps.dat"), data);
  EXPECT_EQ(folder.Read("laps.idx"), index);
  db->Rollback(false);
  EXPECT_EQ(t->GetRecordCount(), 2u);
  CloseIt(t);
}

TEST_F(TableManager, SizesAndHeadersWithAndWithoutBlobs) {
  MakeTable(*db.Db, "plain", false, 3);
  MakeTable(*db.Db, "memo", true, 3);
  TOstrakTableManager* plain = Open("plain");
  TOstrakTableManager* memo = Open("memo");
  EXPECT_EQ(plain->GetDataFileSize(), static_cast<int64_t>(folder.Read("plain.dat").size()));
  EXPECT_EQ(plain->GetIndexFileSize(), static_cast<int64_t>(folder.Read("plain.idx").size()));
  EXPECT_EQ(plain->GetBlobChangeCount(), 0u);
  EXPECT_EQ(plain->GetBlobFileSize(), 0);
  std::vector<uint8_t> header(512, 0xEE);
  plain->GetBlobHeader(header.data());
  EXPECT_EQ(header, std::vector<uint8_t>(512, 0xEE));
  memo->GetBlobHeader(header.data());
  EXPECT_NE(header, std::vector<uint8_t>(512, 0xEE));
  EXPECT_EQ(memo->GetBlobFileSize(), static_cast<int64_t>(folder.Read("memo.blb").size()));
  EXPECT_EQ(memo->GetRecordCount(), 3u);
  CloseIt(plain);
  CloseIt(memo);
}

// A temporary table's new files take each header and the definitions after
// it in one write. The bytes are those of the two written apart (the data
// header's time of the write aside), and the definition slots left unused
// are zero whatever the table created before them used.
TEST_F(TableManager, TemporaryTablesGetTheBytesOfSeparateWrites) {
  const auto params = [](uint32_t secondaries) {
    TOstrakTableManager::TCreateParams p;
    TOstrakFieldDesc n;
    n.SetName("n");
    n.SetDataType(6);
    TOstrakFieldDesc name;
    name.SetName("nome");
    name.SetDataType(1);
    name.SetSize(20);
    p.Fields = {n, name};
    p.IndexPageSize = 1024;
    p.Description = "giri";
    p.Indexes.assign(kIndexSlotCount, TOstrakIndexDesc{});
    p.Indexes[0] = MakeDefaultPrimaryIndexDesc();
    for (uint32_t s = 1; s <= secondaries; ++s) {
      p.Indexes[s] = MakeDefaultPrimaryIndexDesc();
      p.Indexes[s].SetName("second" + std::to_string(s));
      p.Indexes[s].SetUnique(0);
    }
    p.Indexes[kTextIndexSlot] = MakeTextIndexDesc();
    p.HighestIndexSlot = static_cast<uint8_t>(secondaries);
    return p;
  };
  const auto bytesOf = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const uint32_t secondaries : {2u, 0u, 1u}) {
    SCOPED_TRACE(secondaries);
    TOstrakTableManager* usual = db->CreateTable("usual", false, params(secondaries));
    TOstrakTableManager* temporary = db->CreateTable("temporary", true, params(secondaries));
    std::vector<uint8_t> usualData = bytesOf(usual->DataFileName);
    std::vector<uint8_t> temporaryData = bytesOf(temporary->DataFileName);
    const std::vector<uint8_t> usualIndex = bytesOf(usual->IndexFileName);
    const std::vector<uint8_t> temporaryIndex = bytesOf(temporary->IndexFileName);
    ASSERT_EQ(temporaryData.size(), kTableHeaderSize + 2 * kFieldDescSize);
    ASSERT_EQ(temporaryIndex.size(), static_cast<size_t>(kIndexPagesOffset));
    // The time of the last write: 8 bytes from 63.
    std::fill_n(usualData.begin() + 63, 8, 0);
    std::fill_n(temporaryData.begin() + 63, 8, 0);
    EXPECT_EQ(temporaryData, usualData);
    EXPECT_EQ(temporaryIndex, usualIndex);
    for (uint32_t slot = secondaries + 1; slot < kTextIndexSlot; ++slot) {
      const auto from = temporaryIndex.begin() + kTableHeaderSize + slot * kIndexDescSize;
      EXPECT_TRUE(std::all_of(from, from + kIndexDescSize, [](uint8_t b) { return b == 0; })) << "slot " << slot;
    }
    if (secondaries > 0) {
      EXPECT_EQ(temporary->IndexFile().GetIndexDef(secondaries).Name(), "second" + std::to_string(secondaries));
    }
    db->CloseTable(temporary, true, false, false, false);
    CloseIt(usual);
    db->DeleteTable("usual");
  }
}

// What a closing use would write for a later opener is left out only when
// that close deletes the table: a temporary table held by that one use
// (held exclusively: nobody opens it a second time).
TEST_F(TableManager, OnlyTheOneUseOfATemporaryTableDeletesItAtClose) {
  TOstrakTableManager::TCreateParams p = OneFieldTable();
  TOstrakTableManager* kept = db->CreateTable("kept", false, p);
  EXPECT_FALSE(kept->GoesAtNextClose());
  CloseIt(kept);
  TOstrakTableManager* temporary = db->CreateTable("temporary", true, p);
  const std::string data = temporary->DataFileName;
  EXPECT_TRUE(temporary->GoesAtNextClose());
  EXPECT_EQ(EngineErrorOf([&] { db->OpenTable("temporary", "temporary", true, true, false, false, false, true); }),
            OSTRAK_OSEACCES);
  EXPECT_TRUE(temporary->GoesAtNextClose());
  temporary->StartTransaction();
  EXPECT_FALSE(temporary->GoesAtNextClose());
  temporary->RollbackTransaction();
  db->CloseTable(temporary, true, false, false, false);
  EXPECT_FALSE(OsFileExists(data));
}

TEST_F(TableManager, IndexFileBackupAndRestore) {
  MakeTable(*db.Db, "laps", false, 3);
  TOstrakTableManager* t = Open("laps", true);
  t->BackupIndexFile(db.Db.get());
  const auto saved = folder.Read("laps.idx");
  EXPECT_EQ(folder.Read("laps.ibk"), saved);
  t->SetSecondaryIndexCount(0);
  t->MarkHeadersChanged(false, true, false);
  t->FlushBuffers(false, false, true, false, false);
  EXPECT_NE(folder.Read("laps.idx"), saved);
  t->RestoreIndexFile(db.Db.get(), false, true);
  EXPECT_EQ(folder.Read("laps.idx"), saved);
  EXPECT_FALSE(OsFileExists(folder.File("laps.ibk")));
  CloseIt(t);
}

TEST_F(TableManager, EncryptedTableNeedsItsPassword) {
  TOstrakTableManager::TCreateParams p = OneFieldTable();
  p.Encrypted = true;
  p.Password = "pit-lane";
  TOstrakTableManager* created = db->CreateTable("sec", false, p);
  testing::AppendRecords(*created, 2);
  CloseIt(created);

  TestDatabase other(engine, folder.Path());
  EXPECT_EQ(EngineErrorOf(
                [&] { other->OpenTable("sec", "sec", false, false, false, false, false, true); }),
            OSTRAK_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(other->Tables.Count(), 0);
  int asked = 0;
  other.Session->SetPasswordHandler([&] {
    // The user types the password when asked.
    if (++asked == 2) other.Session->AddPassword("pit-lane");
    return true;
  });
  TOstrakTableManager* t = other->OpenTable("sec", "sec", false, false, false, false, false, true);
  EXPECT_TRUE(t->IsEncrypted());
  EXPECT_EQ(t->GetRecordCount(), 2u);
  EXPECT_EQ(t->GetPassword(), "pit-lane");
  EXPECT_EQ(asked, 2);
  other->CloseTable(t, false, false, false, false);
}

TEST_F(TableManager, AnotherProcessAppendIsNoticed) {
  MakeTable(*db.Db, "laps", false, 1);
  TOstrakTableManager* t = Open("laps");
  EXPECT_FALSE(t->CheckForChanges());
  Child child([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    TOstrakTableManager* theirs =
        other->OpenTable("laps", "laps", false, false, false, false, false, true);
    theirs->WriteLock();
    testing::AppendRecords(*theirs, 1);
    theirs->WriteUnlock();
    other->CloseTable(theirs, false, false, false, false);
    self.Report("appended");
  });
  ASSERT_EQ(child.ReadLine(), "appended");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(t->ReadLock());  // the read lock runs change detection
  t->ReadUnlock();
  EXPECT_EQ(t->GetRecordCount(), 2u);
  EXPECT_FALSE(t->CheckForChanges());
  CloseIt(t);
}

// Bytes of a table file, on disk or in the in-memory database, through an
// engine file of its own (another handle on it, as another writer has).
std::vector<uint8_t> FileBytes(const std::string& name, bool inMemory) {
  TOstrakEngineFile f;
  f.InMemory = inMemory;
  f.FileName = name;
  f.Open();
  std::vector<uint8_t> bytes(static_cast<size_t>(f.GetFileSize()));
  f.Seek(0, 0);
  if (!bytes.empty()) f.Read(bytes.data(), static_cast<int32_t>(bytes.size()), false);
  f.Close();
  return bytes;
}

void PatchFile(const std::string& name, bool inMemory, int64_t offset, const std::vector<uint8_t>& bytes) {
  TOstrakEngineFile f;
  f.InMemory = inMemory;
  f.FileName = name;
  f.Open();
  f.Seek(0, offset);
  f.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  f.Close();
}

std::vector<uint8_t> LE32(uint32_t v) {
  std::vector<uint8_t> bytes(4);
  SetLE32(bytes.data(), v);
  return bytes;
}

enum TableFileKind { kDataFile, kIndexFile, kBlobFile };

// The data, index and BLOB file names of a closed table.
std::vector<std::string> TableFileNames(TOstrakDatabaseManager& d, const std::string& name) {
  TOstrakTableManager* t = d.OpenTable(name, name, true, false, false, false, false, true);
  std::vector<std::string> names = {t->DataFileName, t->IndexFileName, t->BlobFileName};
  d.CloseTable(t, false, false, false, false);
  return names;
}

// A header counting units past its file's end would have the next append
// write there (a sparse file on disk, an allocation of that size in memory).
// Every validated open, shared or exclusive, on disk or in the in-memory
// database, refuses it with 8961 and changes no byte. A file holding more
// units than counted opens: units reach the disk before their header. (A
// shared open's validation wants the data file's count exact, as before.)
TEST_F(TableManager, HeadersCountingUnitsPastTheirFilesAreRefused) {
  struct Case {
    const char* what;
    TableFileKind file;
    uint32_t next;       // the header's next unit; 0 leaves it
    uint32_t moreUnits;  // units of zeros added at the file's end
    uint16_t shared, exclusive;
  };
  const Case cases[] = {
      {"a record past the end", kDataFile, 5, 0, OSTRAK_HEADERCORRUPT, OSTRAK_HEADERCORRUPT},
      {"records far past the end", kDataFile, 45000001, 0, OSTRAK_HEADERCORRUPT, OSTRAK_HEADERCORRUPT},
      {"a page past the end", kIndexFile, 2, 0, OSTRAK_HEADERCORRUPT, OSTRAK_HEADERCORRUPT},
      {"pages far past the end", kIndexFile, 2500001, 0, OSTRAK_HEADERCORRUPT, OSTRAK_HEADERCORRUPT},
      {"blocks past the end", kBlobFile, 9, 0, OSTRAK_HEADERCORRUPT, OSTRAK_HEADERCORRUPT},
      {"a record more than counted", kDataFile, 0, 1, OSTRAK_HEADERCORRUPT, 0},
      {"a page more than counted", kIndexFile, 0, 1, 0, 0},
      {"a block more than counted", kBlobFile, 0, 2, 0, 0},
  };
  TOstrakSessionManager session(&engine);
  TOstrakDatabaseManager memory(&session, "Memory", "");
  for (TOstrakDatabaseManager* d : {db.Db.get(), &memory}) {
    const bool inMemory = d->IsMemoryDatabase();
    for (const Case& c : cases) {
      for (const bool exclusive : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (exclusive ? ", exclusive" : ", shared") +
                     (inMemory ? ", in memory" : ", on disk"));
        MakeTable(*d, "laps", true, 3);
        const std::vector<std::string> names = TableFileNames(*d, "laps");
        const std::vector<uint8_t> dataHeader = FileBytes(names[kDataFile], inMemory);
        const uint32_t unitSize[] = {GetLE16(&dataHeader[45]), GetLE32(&dataHeader[59]),
                                     GetLE32(&dataHeader[51])};
        const std::string& damaged = names[c.file];
        if (c.next != 0) PatchFile(damaged, inMemory, 29, LE32(c.next));
        if (c.moreUnits != 0)
          PatchFile(damaged, inMemory, static_cast<int64_t>(FileBytes(damaged, inMemory).size()),
                    std::vector<uint8_t>(size_t{unitSize[c.file]} * c.moreUnits, 0));
        std::vector<std::vector<uint8_t>> before;
        for (const std::string& name : names) before.push_back(FileBytes(name, inMemory));

        TOstrakTableManager* t = nullptr;
        EXPECT_EQ(EngineErrorOf([&] {
                    t = d->OpenTable("laps", "laps", exclusive, false, false, false, false, true);
                  }),
                  exclusive ? c.exclusive : c.shared);
        if (t != nullptr) {
          // The counts are the headers', whatever lies past them.
          EXPECT_EQ(t->GetPhysicalRecordCount(), 3u);
          EXPECT_EQ(t->GetIndexPageCount(), 0u);
          EXPECT_EQ(t->GetBlobBlockCount(), 0u);
          d->CloseTable(t, false, false, false, false);
        } else {
          EXPECT_EQ(d->Tables.Count(), 0);
          for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(FileBytes(names[i], inMemory), before[i]) << i;
          if (!inMemory) {
            EXPECT_EQ(FilesIn(folder.Path()),
                      (std::vector<std::string>{"laps.blb", "laps.dat", "laps.idx", "ostrak.lck"}));
          }
        }
        d->DeleteTable("laps");
      }
    }
  }
}

// Another writer's header counting units past its file: the change check
// that reads it again refuses it (8961) and keeps what the table holds; once
// the header is sound the next check takes it.
TEST_F(TableManager, HeadersReadAgainCountingUnitsPastTheirFilesAreRefused) {
  MakeTable(*db.Db, "laps", true, 3);
  const std::vector<std::string> names = TableFileNames(*db.Db, "laps");
  TOstrakTableManager* t = Open("laps");
  for (const TableFileKind file : {kDataFile, kIndexFile, kBlobFile}) {
    SCOPED_TRACE(names[file]);
    const uint32_t counter = GetLE32(FileBytes(names[kDataFile], false).data());
    const uint32_t next = GetLE32(&FileBytes(names[file], false)[29]);
    // A new data counter announces the change.
    PatchFile(names[kDataFile], false, 0, LE32(counter + 1));
    PatchFile(names[file], false, 29, LE32(next + 1000));
    EXPECT_EQ(EngineErrorOf([&] { t->ReadLock(); }), OSTRAK_HEADERCORRUPT);
    EXPECT_EQ(t->GetPhysicalRecordCount(), 3u);
    EXPECT_EQ(t->GetIndexPageCount(), 0u);
    EXPECT_EQ(t->GetBlobBlockCount(), 0u);
    PatchFile(names[file], false, 29, LE32(next));
    EXPECT_TRUE(t->ReadLock());
    t->ReadUnlock();
    EXPECT_EQ(t->GetPhysicalRecordCount(), 3u);
  }
  CloseIt(t);
}

// An open without validation (a repair's) takes counts past the files as
// they are; the header repair lowers them, and the table opens validated.
TEST_F(TableManager, RepairLowersCountsPastTheFiles) {
  MakeTable(*db.Db, "laps", true, 3);
  const std::vector<std::string> names = TableFileNames(*db.Db, "laps");
  PatchFile(names[kDataFile], false, 29, LE32(9));
  PatchFile(names[kIndexFile], false, 29, LE32(5));
  PatchFile(names[kBlobFile], false, 29, LE32(7));
  EXPECT_EQ(EngineErrorOf([&] { Open("laps", true); }), OSTRAK_HEADERCORRUPT);
  TOstrakTableManager* t = db->OpenTable("laps", "laps", true, false, false, false, false, false);
  EXPECT_EQ(t->GetPhysicalRecordCount(), 8u);
  std::vector<std::string> lines;
  bool data = true, index = true, blob = true;
  t->VerifyHeaders([&](const std::string& line) { lines.push_back(line); }, false, data, index, blob);
  EXPECT_FALSE(data || index || blob);
  EXPECT_EQ(lines, (std::vector<std::string>{"Physical record count not correct, error fixed",
                                             "Physical index page count not correct, error fixed",
                                             "Physical BLOB block count not correct, error fixed"}));
  CloseIt(t);
  t = Open("laps");
  EXPECT_EQ(t->GetPhysicalRecordCount(), 3u);
  EXPECT_EQ(t->GetIndexPageCount(), 0u);
  EXPECT_EQ(t->GetBlobBlockCount(), 0u);
  CloseIt(t);
}

// A flush that fails on a full disk is undone; the caller releases and takes
// the write lock again, and the retry writes every record with its header.
TEST_F(TableManager, RetryAfterAFailedFlushWritesEverything) {
  MakeTable(*db.Db, "laps", false, 200);
  const off_t size = static_cast<off_t>(folder.Read("laps.dat").size());
  Child child([&](Child& self) {
    signal(SIGXFSZ, SIG_IGN);
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    TOstrakTableManager* t = d->OpenTable("laps", "laps", false, false, false, false, false, true);
    t->WriteLock();
    AppendCached(*t, 5, 200);
    rlimit full{static_cast<rlim_t>(size), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &full);
    self.Report("flush " + std::to_string(EngineErrorOf(
                               [&] { t->FlushBuffers(false, false, false, false, false); })));
    t->WriteUnlock();
    rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &room);
    self.Report("changed " + std::to_string(t->WriteLock()));
    self.Report("retry " + std::to_string(EngineErrorOf(
                               [&] { t->FlushBuffers(false, false, false, false, false); })));
    t->WriteUnlock();
    d->CloseTable(t, false, false, false, false);
  });
  EXPECT_EQ(child.ReadLine(), "flush " + std::to_string(OSTRAK_WRITEERR));
  EXPECT_EQ(child.ReadLine(), "changed 0");
  EXPECT_EQ(child.ReadLine(), "retry 0");
  EXPECT_EQ(child.Wait(), 0);
  TOstrakTableManager* t = Open("laps");  // validated
  EXPECT_EQ(t->GetRecordCount(), 205u);
  EXPECT_EQ(t->GetPhysicalRecordCount(), 205u);
  EXPECT_EQ(FieldOne(*t, 205), 204u);
  CloseIt(t);
}

// Several processes append through the cache under their own write locks
// while one appends under table locks: no record is lost and the table
// validates. A table lock alone used to keep none of the others out.
TEST_F(TableManager, WritersOfSeveralProcessesLoseNothing) {
  MakeTable(*db.Db, "laps", false, 0);
  const int writers = 4, each = 120;
  std::vector<std::unique_ptr<Child>> children;
  for (int k = 0; k < writers; ++k) {
    children.push_back(std::make_unique<Child>([&, k](Child& self) {
      StartedEngine mine;
      TestDatabase d(mine.Engine, folder.Path());
      // A busy machine can keep the lock holder off a processor for seconds;
      // this test counts records, so each writer waits up to a minute.
      d.Session->LockRetryCount = 255;
      d.Session->LockWaitTime = 250;
      TOstrakTableManager* t =
          d->OpenTable("laps", "laps", false, false, false, false, false, true);
      for (int i = 0; i < each; ++i) {
        const bool tableLock = k == 0;
        if (tableLock)
          t->LockTable();
        else
          t->WriteLock();
        AppendCached(*t, 1, static_cast<uint32_t>(k * 1000 + i));
        t->FlushBuffers(false, false, false, false, false);
        if (tableLock)
          t->UnlockTable();
        else
          t->WriteUnlock();
      }
      d->CloseTable(t, false, false, false, false);
      self.Report("done");
    }));
  }
  for (auto& c : children) {
    EXPECT_EQ(c->ReadLine(), "done");
    EXPECT_EQ(c->Wait(), 0);
  }
  TOstrakTableManager* t = Open("laps");
  ASSERT_EQ(t->GetRecordCount(), uint32_t(writers * each));
  ASSERT_EQ(t->GetPhysicalRecordCount(), uint32_t(writers * each));
  std::set<uint32_t> values;
  for (uint32_t n = 1; n <= t->GetPhysicalRecordCount(); ++n) values.insert(FieldOne(*t, n));
  EXPECT_EQ(values.size(), size_t(writers * each));
  CloseIt(t);
}

// A table lock waits for a running transaction of another process and holds
// off transactions while it is held: the increments of both stay, and the
// table validates.
TEST_F(TableManager, TableLockAndTransactionExcludeEachOther) {
  MakeTable(*db.Db, "laps", false, 0);
  {
    TOstrakTableManager* t = Open("laps");
    t->WriteLock();
    AppendCached(*t, 1, 0);
    t->FlushBuffers(false, false, false, false, false);
    t->WriteUnlock();
    CloseIt(t);
  }
  Child transaction([&](Child& self) {
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    TOstrakTableManager* t = d->OpenTable("laps", "laps", false, false, false, false, false, true);
    d->StartTransaction(false, {"laps"});
    testing::SetFieldOne(*t, 1, FieldOne(*t, 1) + 1);
    self.Report("in transaction");
    self.AwaitSignal();
    usleep(300000);
    d->Commit(false, true, false);
    self.Report("committed");
    d->CloseTable(t, false, false, false, false);
  });
  ASSERT_EQ(transaction.ReadLine(), "in transaction");
  TOstrakTableManager* t = Open("laps");
  // The table lock retries while the transaction runs; enough retries for a
  // slow commit.
  db.Session->LockRetryCount = 255;
  transaction.Signal("go");
  EXPECT_TRUE(t->LockTable());  // after the commit, which it sees
  EXPECT_EQ(transaction.ReadLine(), "committed");
  testing::SetFieldOne(*t, 1, FieldOne(*t, 1) + 1);
  AppendCached(*t, 1, 7);
  t->FlushBuffers(false, false, false, false, false);
  // Meanwhile another process's transaction on the table waits.
  Child waiting([&](Child& self) {
    StartedEngine mine;
    mine.Engine.TableTransLockTimeout = 0;
    TestDatabase d(mine.Engine, folder.Path());
    self.Report(std::to_string(EngineErrorOf([&] { d->StartTransaction(false, {"laps"}); })));
  });
  EXPECT_EQ(waiting.ReadLine(), std::to_string(OSTRAK_TRANSLOCK));
  EXPECT_EQ(waiting.Wait(), 0);
  t->UnlockTable();
  EXPECT_EQ(transaction.Wait(), 0);
  CloseIt(t);
  t = Open("laps");
  EXPECT_EQ(FieldOne(*t, 1), 2u);
  EXPECT_EQ(t->GetRecordCount(), 2u);
  CloseIt(t);
}

// One process holds a record lock and another keeps trying the table lock:
// a third process's appends go on meanwhile. The table lock used to hold the
// transaction byte, which every flush needs, through all its retries, so
// each attempt (1.6 s of retries) let at most about one append through.
TEST_F(TableManager, TableLockAttemptsLetAppendsThrough) {
  MakeTable(*db.Db, "laps", false, 5);
  struct Shared {
    std::atomic<int> stop{0}, lockCalls{0}, otherErrors{0}, appends{0};
  };
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Shared* shared = new (memory) Shared;
  auto open = [&](TestDatabase& d) {
    return d->OpenTable("laps", "laps", false, false, false, false, false, true);
  };
  Child holder([&](Child& self) {
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    TOstrakTableManager* t = open(d);
    t->LockRecordWithRetry(1);
    t->ReadUnlock();
    self.Report("locked");
    self.AwaitSignal();
    t->UnlockRecord(1);
    d->CloseTable(t, false, false, false, false);
  });
  ASSERT_EQ(holder.ReadLine(), "locked");
  Child locker([&](Child&) {
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    TOstrakTableManager* t = open(d);
    while (shared->stop.load() == 0) {
      shared->lockCalls.fetch_add(1);
      if (EngineErrorOf([&] { t->LockTable(); }) != OSTRAK_LOCKED) shared->otherErrors.fetch_add(1);
    }
    d->CloseTable(t, false, false, false, false);
  });
  while (shared->lockCalls.load() == 0) usleep(1000);
  const int appends = 100;
  Child appender([&](Child& self) {
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    TOstrakTableManager* t = open(d);
    for (int i = 0; i < appends; ++i) {
      t->WriteLock();
      AppendCached(*t, 1, static_cast<uint32_t>(i));
      t->FlushBuffers(false, false, false, false, false);
      t->WriteUnlock();
      shared->appends.fetch_add(1);
    }
    d->CloseTable(t, false, false, false, false);
    self.Report("done");
  });
  EXPECT_EQ(appender.ReadLine(), "done");
  const int callsDuringAppends = shared->lockCalls.load();
  EXPECT_EQ(appender.Wait(), 0);
  shared->stop.store(1);
  EXPECT_EQ(locker.Wait(), 0);
  holder.Signal("go");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(shared->appends.load(), appends);
  EXPECT_EQ(shared->otherErrors.load(), 0) << "every table lock attempt is refused";
  // Each call retries for 1.6 s; a hundred appends fit in a few of them
  // (about one each before the mend).
  EXPECT_LT(callsDuringAppends, 30);
  TOstrakTableManager* t = Open("laps");
  EXPECT_EQ(t->GetRecordCount(), uint32_t(5 + appends));
  CloseIt(t);
  shared->~Shared();
  munmap(memory, sizeof(Shared));
}

// Two databases of one process hold separate handles: their locks refuse
// each other as another process's would.
class TableLocksRetries : public TableManager {
 protected:
  void SetUp() override {
    MakeTable(*db.Db, "laps", false, 10);
    mine = Open("laps");
    theirs = other->OpenTable("laps", "laps", false, false, false, false, false, true);
    other->SetLockClock(&clock);
  }
  void TearDown() override {
    other->CloseTable(theirs, false, false, false, false);
    CloseIt(mine);
  }
  TestDatabase other{engine, folder.Path()};
  ManualClock clock;
  TOstrakTableManager* mine = nullptr;
  TOstrakTableManager* theirs = nullptr;
};

TEST_F(TableLocksRetries, RetryCountGivesAttempts) {
  ASSERT_FALSE(mine->LockRecordWithRetry(5));
  mine->ReadUnlock();
  for (uint8_t retries : {0, 2, 255}) {
    SCOPED_TRACE(static_cast<int>(retries));
    other.Session->LockRetryCount = retries;
    other.Session->LockWaitTime = 7;
    clock.Sleeps = 0;
    clock.SleptMs = 0;
    EXPECT_EQ(EngineErrorOf([&] { theirs->LockRecordWithRetry(5); }), OSTRAK_RECLOCKFAILED);
    EXPECT_EQ(clock.Sleeps, retries);  // one pause between two attempts
    EXPECT_EQ(clock.SleptMs, 7u * retries);
    EXPECT_FALSE(theirs->RecordLocked(5));
    EXPECT_EQ(theirs->LockFileEntry()->Locks, 0);  // the read lock was given back
  }
  mine->UnlockRecord(5);
  EXPECT_FALSE(theirs->LockRecordWithRetry(5));
  theirs->ReadUnlock();
  theirs->UnlockRecord(5);
}

TEST_F(TableLocksRetries, DeferredUnlocksHoldTheByteUntilTheEnd) {
  other.Session->LockRetryCount = 0;
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    db->StartTransaction(false, {"laps"});
    mine->LockRecordWithRetry(3);
    mine->ReadUnlock();
    mine->UnlockRecord(3);
    EXPECT_TRUE(mine->RecordLockHeld(3));
    EXPECT_FALSE(mine->RecordLocked(3));
    EXPECT_EQ(EngineErrorOf([&] { theirs->LockRecordWithRetry(3); }), OSTRAK_RECLOCKFAILED);
    // Locked again before the end: no new lock is needed.
    mine->LockRecordWithRetry(3);
    mine->UnlockRecord(3);
    if (commit)
      db->Commit(false, true, false);
    else
      db->Rollback(false);
    EXPECT_FALSE(mine->RecordLockHeld(3));
    theirs->LockRecordWithRetry(3);
    theirs->ReadUnlock();
    theirs->UnlockRecord(3);
  }
}

// The end lets the deferred records go a run of adjacent lock bytes at a
// time: exactly those records become free, while a record locked on past the
// end, which adjoins two runs, stays locked for everyone else.
TEST_F(TableLocksRetries, DeferredUnlocksFreeExactlyTheirRecords) {
  other.Session->LockRetryCount = 0;
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    db->StartTransaction(false, {"laps"});
    for (uint32_t r : {8u, 1u, 2u, 3u, 5u, 6u, 10u}) {
      mine->LockRecordWithRetry(r);
      mine->ReadUnlock();
      mine->UnlockRecord(r);
    }
    mine->LockRecordWithRetry(4);
    mine->ReadUnlock();
    if (commit)
      db->Commit(false, true, false);
    else
      db->Rollback(false);
    EXPECT_TRUE(mine->RecordLocked(4));
    for (uint32_t r = 1; r <= 10; ++r) {
      SCOPED_TRACE(r);
      EXPECT_FALSE(mine->RecordLockHeld(r));
      if (r == 4) {
        EXPECT_EQ(EngineErrorOf([&] { theirs->LockRecordWithRetry(r); }), OSTRAK_RECLOCKFAILED);
        continue;
      }
      theirs->LockRecordWithRetry(r);
      theirs->ReadUnlock();
      theirs->UnlockRecord(r);
    }
    mine->UnlockRecord(4);
    EXPECT_TRUE(OfdLocksOf(folder.File("laps.dat")).empty());
    // This handle's own list let them go too.
    mine->LockRecordWithRetry(2);
    mine->ReadUnlock();
    mine->UnlockRecord(2);
  }
}

// A running transaction refuses the table lock within the lock's own
// retries, never after the transaction's long wait.
TEST_F(TableLocksRetries, ATransactionRefusesTheTableLockWithinItsRetries) {
  db->StartTransaction(false, {"laps"});
  other.Session->LockRetryCount = 3;
  other.Session->LockWaitTime = 100;
  EXPECT_EQ(EngineErrorOf([&] { theirs->LockTable(); }), OSTRAK_LOCKED);
  // Three pauses between the attempts and, in each, about one pause for the
  // byte: never the transaction's own wait of 90 s.
  EXPECT_LT(clock.SleptMs, 1000u);
  EXPECT_EQ(theirs->LockFileEntry()->Locks, 0) << "neither the byte nor the range is kept";
  EXPECT_TRUE(OfdLocksOf(folder.File("laps.dat")).empty());
  db->Commit(false, true, false);
  theirs->LockTable();  // granted once the transaction ended
  EXPECT_TRUE(theirs->TableLocked());
  theirs->UnlockTable();
}

// Kept state is trusted in place of a read only while CommitsShutOut holds:
// it must hold exactly while another process cannot take the write lock it
// commits under, for every lock this process may hold.
TEST_F(TableLocksRetries, CommitsAreShutOutExactlyWhileAnotherWriterIsRefused) {
  other.Session->LockRetryCount = 0;
  struct Case {
    const char* held;
    std::function<void()> take, give;
    bool shutOut;
  };
  const Case cases[] = {
      {"nothing", [] {}, [] {}, false},
      {"a record lock",
       [&] {
         mine->LockRecordWithRetry(2);
         mine->ReadUnlock();
       },
       [&] { mine->UnlockRecord(2); }, false},
      {"the read lock", [&] { mine->ReadLock(); }, [&] { mine->ReadUnlock(); }, true},
      {"the write lock", [&] { mine->WriteLock(); }, [&] { mine->WriteUnlock(); }, true},
      {"the table lock", [&] { mine->LockTable(); }, [&] { mine->UnlockTable(); }, true},
      {"a transaction over the table", [&] { db->StartTransaction(false, {"laps"}); }, [&] { db->Rollback(false); },
       true},
      {"a transaction over the database", [&] { db->StartTransaction(false, {}); }, [&] { db->Rollback(false); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    c.take();
    EXPECT_EQ(mine->CommitsShutOut(), c.shutOut);
    EXPECT_EQ(EngineErrorOf([&] {
                theirs->WriteLock();
                theirs->WriteUnlock();
              }) != 0,
              c.shutOut)
        << "another writer is refused exactly while commits are shut out";
    c.give();
    EXPECT_FALSE(mine->CommitsShutOut()) << "nothing is held any more";
  }
}

// A table locked inside a transaction over the whole database holds its
// transaction byte through the transaction's range, which the end gives back
// before the table takes its own byte again: another process waiting on the
// byte may commit in between. The table then reads that commit before
// anything is read under its lock, as a fresh table lock does.
TEST_F(TableLocksRetries, ATableLockKeptPastATransactionsEndSeesACommitBeforeItsByteCameBack) {
  // Runs `inWindow` once, at the first wait for a lock while the table is
  // locked and its byte is not held: the byte's wait at the end.
  struct WindowClock : ManualClock {
    std::function<bool()> inWindow;
    uint32_t GetTickCount() override {
      if (inWindow && inWindow()) inWindow = nullptr;
      return ManualClock::GetTickCount();
    }
  };
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const uint32_t before = mine->GetRecordCount();
    const uint32_t value = 500 + before;
    Child writer([&](Child& self) {
      StartedEngine theirEngine;
      TestDatabase d(theirEngine.Engine, folder.Path());
      TOstrakTableManager* t =
          d->OpenTable("laps", "laps", false, false, false, false, false, true);
      self.Report("open");
      self.AwaitSignal();
      t->WriteLock();
      AppendCached(*t, 1, value);
      t->FlushBuffers(false, false, false, false, false);
      t->WriteUnlock();
      self.Report("committed");
      d->CloseTable(t, false, false, false, false);
    });
    ASSERT_EQ(writer.ReadLine(), "open");
    WindowClock window;
    db->SetLockClock(&window);
    db->StartTransaction(false, {});
    mine->LockTable();
    EXPECT_EQ(mine->GetRecordCount(), before);
    bool committedInWindow = false;
    window.inWindow = [&] {
      if (!mine->TableLocked() ||
          (mine->LockFileEntry()->Locks & TOstrakTableLockManager::TransLockHeld) != 0)
        return false;
      writer.Signal("go");
      committedInWindow = writer.ReadLine() == "committed";
      return true;
    };
    if (commit)
      db->Commit(false, true, false);
    else
      db->Rollback(false);
    db->SetLockClock(&DefaultLockClock());
    ASSERT_TRUE(committedInWindow);
    EXPECT_TRUE(mine->TableLocked());
    EXPECT_TRUE(mine->CommitsShutOut());
    EXPECT_EQ(mine->GetRecordCount(), before + 1) << "the commit in the window is not seen";
    EXPECT_EQ(FieldOne(*mine, before + 1), value);
    mine->UnlockTable();
    EXPECT_EQ(writer.Wait(), 0);
  }
}

TEST_F(TableLocksRetries, TableLockAndSemaphores) {
  mine->LockRecordWithRetry(1);
  mine->ReadUnlock();
  EXPECT_EQ(EngineErrorOf([&] { mine->LockTable(); }), OSTRAK_LOCKED);
  mine->UnlockRecord(1);
  mine->LockTable();
  other.Session->LockRetryCount = 1;
  EXPECT_EQ(EngineErrorOf([&] { theirs->LockTable(); }), OSTRAK_LOCKED);
  EXPECT_EQ(EngineErrorOf([&] { theirs->LockRecordWithRetry(4); }), OSTRAK_RECLOCKFAILED);
  EXPECT_EQ(EngineErrorOf([&] { mine->LockTable(); }), OSTRAK_LOCKED);
  mine->UnlockTable();
  EXPECT_EQ(EngineErrorOf([&] { mine->UnlockTable(); }), OSTRAK_UNLOCKFAILED);

  struct Case {
    uint32_t number;
    bool granted;
  };
  for (const Case& c : {Case{0, false}, Case{1025, false}, Case{1, true}, Case{1024, true}}) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(mine->LockSemaphore(c.number), c.granted);
  }
  other.Session->LockRetryCount = 0;
  EXPECT_FALSE(theirs->LockSemaphore(1));
  EXPECT_TRUE(theirs->LockSemaphore(2));
  EXPECT_TRUE(mine->UnlockSemaphore(1));
  EXPECT_FALSE(mine->UnlockSemaphore(1));
  EXPECT_TRUE(theirs->LockSemaphore(1));
}

}  // namespace
}  // namespace ostrak

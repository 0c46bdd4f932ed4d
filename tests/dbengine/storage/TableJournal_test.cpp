// The table journal: a flush cut short is undone by the next opener, stale
// journals are only removed, and a writer killed at random moments (plain
// write-lock flushes, transactions over two tables, an exclusive table whose
// small cache writes to make room) never leaves a torn table.
//
// The crash test runs CrashKills() kills per mode (OSTRAK_CRASH_KILLS, default
// a few) and prints its figures; every batch a writer commits is a lap-shaped
// change: a deletion every fourth batch (its slot is reused), one to three
// records with a BLOB of 0, 700 or 1400 bytes and an entry in an index chain,
// and the batch number in the meta record 1.
#include "dbengine/storage/TableJournal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/JournalFile.h"
#include "dbengine/storage/MasterJournal.h"
#include "platform/FileEvents.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak {
namespace {

using testing::Child;
using testing::EngineErrorOf;
using testing::FilesIn;
using testing::StartedEngine;
using testing::TestDatabase;

// ---------------------------------------------------------------- workload

enum Field : uint32_t { kId = 1, kBatch = 2, kFirstBlock = 3, kBlobSize = 4 };

[[noreturn]] void Broken(const std::string& what) {
  throw std::runtime_error(what);
}

uint32_t AppendsIn(uint32_t batch) {
  return 1 + batch % 3;
}
bool DeletesIn(uint32_t batch) {
  return batch % 4 == 0;
}
uint32_t BlobBytesOf(uint32_t id) {
  return (id % 3) * 700;
}
uint8_t BlobByte(uint32_t id, uint32_t k) {
  return static_cast<uint8_t>(id * 131 + k * 7 + 1);
}

// The ids alive after a number of batches, with the batch of each.
struct LapModel {
  std::map<uint32_t, uint32_t> Live;
  uint32_t NextId = 1;
  uint32_t Batches = 0;
  void Apply(uint32_t batch) {
    if (DeletesIn(batch) && !Live.empty()) Live.erase(Live.begin());
    for (uint32_t k = 0; k < AppendsIn(batch); ++k) Live[NextId++] = batch;
    Batches = batch;
  }
  static LapModel After(uint32_t batches) {
    LapModel m;
    for (uint32_t b = 1; b <= batches; ++b) m.Apply(b);
    return m;
  }
};

uint32_t GetInt(TOstrakTableManager& t, TOstrakRecord& r, uint32_t field) {
  uint32_t v = 0;
  std::memcpy(&v, r.FieldData(*t.GetFieldDef(field)) + 1, 4);
  return v;
}

void SetInt(TOstrakTableManager& t, TOstrakRecord& r, uint32_t field, uint32_t v) {
  uint8_t* p = r.FieldData(*t.GetFieldDef(field));
  p[0] = 1;
  std::memcpy(p + 1, &v, 4);
  r.Dirty = true;
}

// A record, a page or a block through the table manager's cache, released
// at the end of the scope.
class Held {
 public:
  enum Kind { Record, Page, Block };
  Held(TOstrakTableManager& t, Kind kind, uint32_t number) : t_(t), kind_(kind) {
    bool ok = false;
    const auto n = static_cast<int32_t>(number);
    if (kind == Record) ok = t.GetRecord(nullptr, n, buffer_, 1, false);
    if (kind == Page) ok = t.GetIndexPage(nullptr, 0, buffer_, n);
    if (kind == Block) ok = t.GetBlobBlock(nullptr, n, buffer_, 1, false);
    if (!ok) Broken("buffer refused");
  }
  ~Held() {
    if (kind_ == Record) t_.ReleaseRecord(buffer_);
    if (kind_ == Page) t_.ReleaseIndexPage(buffer_);
    if (kind_ == Block) t_.ReleaseBlobBlock(buffer_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  TOstrakRecord& Rec() { return *static_cast<TOstrakRecord*>(buffer_); }
  TOstrakPage& Pg() { return *static_cast<TOstrakPage*>(buffer_); }
  TOstrakBlock& Blk() { return *static_cast<TOstrakBlock*>(buffer_); }

 private:
  TOstrakTableManager& t_;
  Kind kind_;
  TOstrakBuffer* buffer_ = nullptr;
};

std::array<uint8_t, 5> KeyOf(uint32_t id) {
  return {1, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

uint32_t IdOfKey(const uint8_t* key) {
  return uint32_t{key[1]} << 24 | uint32_t{key[2]} << 16 | uint32_t{key[3]} << 8 | key[4];
}

// The index: a chain of leaf pages of slot 0 from its root page.
std::vector<uint32_t> PageChain(TOstrakTableManager& t) {
  std::vector<uint32_t> pages;
  for (uint32_t p = t.GetIndexRootPage(0); p != 0;) {
    if (pages.size() > t.GetIndexPageCount()) Broken("index chain loops");
    pages.push_back(p);
    Held page(t, Held::Page, p);
    p = page.Pg().GetNextPage();
  }
  return pages;
}

void IndexAdd(TOstrakTableManager& t, uint32_t id, uint32_t record) {
  std::vector<uint32_t> chain = PageChain(t);
  uint32_t target = chain.empty() ? 0 : chain.back();
  if (target != 0) {
    Held last(t, Held::Page, target);
    if (last.Pg().GetEntryCount() >= last.Pg().GetMaxEntries()) target = 0;
  }
  if (target == 0) {
    target = t.GetNextFreeIndexPage();
    Held fresh(t, Held::Page, target);
    fresh.Pg().SetPageType(chain.empty() ? kPageRootLeaf : kPageLeaf);
    if (chain.empty()) {
      t.SetIndexRootPage(0, target);
    } else {
      fresh.Pg().SetPrevPage(chain.back());
      Held last(t, Held::Page, chain.back());
      last.Pg().SetNextPage(target);
    }
  }
  Held page(t, Held::Page, target);
  uint32_t pos = page.Pg().GetEntryCount();
  page.Pg().InsertEntry(KeyOf(id).data(), pos);
  page.Pg().SetEntryPointer(pos, record);
  page.Pg().CompressEntry(pos, true, false);
}

// id -> record of every entry of the chain.
std::map<uint32_t, uint32_t> IndexEntries(TOstrakTableManager& t) {
  std::map<uint32_t, uint32_t> entries;
  for (uint32_t p : PageChain(t)) {
    Held page(t, Held::Page, p);
    for (uint32_t n = 1; n <= page.Pg().GetEntryCount(); ++n)
      if (!entries.emplace(IdOfKey(page.Pg().GetEntryKey(n)), page.Pg().GetEntryPointer(n)).second)
        Broken("id twice in the index");
  }
  return entries;
}

void IndexRemove(TOstrakTableManager& t, uint32_t id) {
  for (uint32_t p : PageChain(t)) {
    Held page(t, Held::Page, p);
    for (uint32_t n = 1; n <= page.Pg().GetEntryCount(); ++n) {
      if (IdOfKey(page.Pg().GetEntryKey(n)) != id) continue;
      page.Pg().DeleteEntry(n);
      page.Pg().ComputeUsedBytes();
      return;
    }
  }
  Broken("id " + std::to_string(id) + " not in the index");
}

uint32_t WriteBlob(TOstrakTableManager& t, uint32_t id) {
  const uint32_t size = BlobBytesOf(id);
  const uint32_t area = t.BlobFile().DataAreaSize();
  uint32_t first = 0, previous = 0;
  for (uint32_t done = 0; done < size;) {
    const uint32_t n = t.GetNextFreeBlobBlock();
    Held block(t, Held::Block, n);
    const uint32_t part = std::min(area, size - done);
    std::vector<uint8_t> bytes(part);
    for (uint32_t k = 0; k < part; ++k) bytes[k] = BlobByte(id, done + k);
    block.Blk().WriteData(0, part, bytes.data());
    if (first == 0) {
      first = n;
      block.Blk().SetBlobSize(size);
    } else {
      block.Blk().SetPrevBlock(previous);
      Held before(t, Held::Block, previous);
      before.Blk().SetNextBlock(n);
    }
    previous = n;
    done += part;
  }
  return first;
}

void CheckBlob(TOstrakTableManager& t, uint32_t id, uint32_t first, uint32_t size) {
  if (size != BlobBytesOf(id)) Broken("BLOB size of " + std::to_string(id));
  uint32_t done = 0;
  for (uint32_t n = first; n != 0 && done <= size;) {
    if (n > t.GetBlobBlockCount()) Broken("BLOB block past the file");
    Held block(t, Held::Block, n);
    std::vector<uint8_t> bytes(block.Blk().GetUsedSize());
    block.Blk().ReadData(0, static_cast<uint32_t>(bytes.size()), bytes.data());
    for (uint32_t k = 0; k < bytes.size(); ++k)
      if (bytes[k] != BlobByte(id, done + k)) Broken("BLOB bytes of " + std::to_string(id));
    done += static_cast<uint32_t>(bytes.size());
    n = block.Blk().GetNextBlock();
  }
  if (done != size) Broken("BLOB length of " + std::to_string(id));
}

uint32_t RecordOf(TOstrakTableManager& t, uint32_t id) {
  auto entries = IndexEntries(t);
  auto it = entries.find(id);
  if (it == entries.end()) Broken("no index entry for " + std::to_string(id));
  return it->second;
}

// One batch: its deletion, its appends and the meta record.
void RunBatch(TOstrakTableManager& t, LapModel& model, uint32_t batch) {
  if (DeletesIn(batch) && !model.Live.empty()) {
    const uint32_t id = model.Live.begin()->first;
    const uint32_t record = RecordOf(t, id);
    {
      Held r(t, Held::Record, record);
      t.DataFile().ReleaseRecordSlot(r.Rec());
      r.Rec().Dirty = true;
    }
    t.DecRecordCount();
    IndexRemove(t, id);
  }
  for (uint32_t k = 0, id = model.NextId; k < AppendsIn(batch); ++k, ++id) {
    const uint32_t first = WriteBlob(t, id);
    const uint32_t record = t.GetNextFreeRecord();
    {
      Held r(t, Held::Record, record);
      t.DataFile().TakeRecordSlot(r.Rec());
      r.Rec().SetStatus(0);
      r.Rec().SetRecordID(t.NextRecordID());
      SetInt(t, r.Rec(), kId, id);
      SetInt(t, r.Rec(), kBatch, batch);
      SetInt(t, r.Rec(), kFirstBlock, first);
      SetInt(t, r.Rec(), kBlobSize, BlobBytesOf(id));
    }
    t.IncRecordCount();
    IndexAdd(t, id, record);
  }
  {
    Held meta(t, Held::Record, 1);
    SetInt(t, meta.Rec(), kBatch, batch);
  }
  model.Apply(batch);
}

uint32_t MetaBatch(TOstrakTableManager& t) {
  Held meta(t, Held::Record, 1);
  return GetInt(t, meta.Rec(), kBatch);
}

// Every committed record intact, nothing else: the live records, their
// BLOBs, the free list, the index and the counts agree with the model of
// the batch the meta record names. The number of records checked.
uint32_t CheckTable(TOstrakTableManager& t, uint32_t batch) {
  const LapModel model = LapModel::After(batch);
  std::map<uint32_t, uint32_t> found;
  uint32_t deleted = 0;
  const uint32_t count = t.GetPhysicalRecordCount();
  for (uint32_t n = 2; n <= count; ++n) {
    Held r(t, Held::Record, n);
    if (r.Rec().GetStatus() == 1) {
      ++deleted;
      continue;
    }
    const uint32_t id = GetInt(t, r.Rec(), kId);
    auto it = model.Live.find(id);
    if (it == model.Live.end()) Broken("record " + std::to_string(id) + " should not be there");
    if (GetInt(t, r.Rec(), kBatch) != it->second) Broken("batch of " + std::to_string(id));
    CheckBlob(t, id, GetInt(t, r.Rec(), kFirstBlock), GetInt(t, r.Rec(), kBlobSize));
    if (!found.emplace(id, n).second) Broken("record " + std::to_string(id) + " twice");
  }
  if (found.size() != model.Live.size()) Broken("committed records missing");
  if (t.GetRecordCount() != found.size() + 1) Broken("record count");
  if (IndexEntries(t) != found) Broken("index and records differ");
  uint32_t onList = 0;
  for (uint32_t n = t.DataFile().Header().FreeHead(); n != 0; ++onList) {
    if (onList > deleted || n < 2 || n > count) Broken("free list");
    Held r(t, Held::Record, n);
    if (r.Rec().GetStatus() != 1) Broken("live record on the free list");
    n = r.Rec().GetNextFree();
  }
  if (onList != deleted) Broken("free list length");
  return static_cast<uint32_t>(found.size());
}

// ---------------------------------------------------------------- modes

enum class Mode { WriteLock, Transaction, Exclusive };

const char* NameOf(Mode m) {
  return m == Mode::WriteLock ? "write lock" : m == Mode::Transaction ? "transaction" : "exclusive";
}

// The tables a mode writes, open in one database.
struct Writer {
  Writer(TOstrakEngineManager& engine, const std::string& folder, Mode mode, bool sync)
      : mode_(mode), db_(engine, folder) {
    db_.Session->ForceBufferFlush = sync;
    if (mode == Mode::Exclusive) {
      // A cache this small writes to make room inside every batch.
      engine.MaxTableDataBufferCount = 2;
      engine.MaxTableIndexBufferCount = 2;
      engine.MaxTableBlobBufferCount = 2;
    }
    for (const char* name : Names()) {
      Tables.push_back(
          db_->OpenTable(name, name, mode == Mode::Exclusive, false, false, false, false, true));
    }
    const uint32_t batch = MetaBatch(*Tables[0]);
    for (TOstrakTableManager* t : Tables)
      if (MetaBatch(*t) != batch) Broken("the tables of one transaction hold different batches");
    for (size_t i = 0; i < Tables.size(); ++i) Models.push_back(LapModel::After(batch));
  }
  ~Writer() {
    for (TOstrakTableManager* t : Tables)
      Quietly([&] { db_->CloseTable(t, false, false, false, false); });
  }
  std::vector<const char*> Names() const {
    if (mode_ == Mode::Transaction) return {"laps", "pits"};
    return {"laps"};
  }
  uint32_t Batch() const { return Models[0].Batches; }

  // Runs and commits the next batch.
  void Commit() {
    const uint32_t batch = Batch() + 1;
    if (mode_ == Mode::Transaction) {
      db_->StartTransaction(false, {"laps", "pits"});
      try {
        for (size_t i = 0; i < Tables.size(); ++i) RunBatch(*Tables[i], Models[i], batch);
        db_->Commit(false, true, false);
      } catch (...) {
        Quietly([&] { db_->Rollback(false); });
        throw;
      }
      return;
    }
    TOstrakTableManager& t = *Tables[0];
    t.WriteLock();
    try {
      RunBatch(t, Models[0], batch);
      t.FlushBuffers(false, false, false, false, false);
    } catch (...) {
      Quietly([&] { t.WriteUnlock(); });
      throw;
    }
    t.WriteUnlock();
  }

  Mode mode_;
  TestDatabase db_;
  std::vector<TOstrakTableManager*> Tables;
  std::vector<LapModel> Models;
};

void MakeLapTables(TOstrakEngineManager& engine, const std::string& folder) {
  TestDatabase db(engine, folder);
  for (const char* name : {"laps", "pits"}) {
    TOstrakTableManager::TCreateParams p;
    for (const char* field : {"id", "batch", "first", "size"}) {
      TOstrakFieldDesc f;
      f.SetName(field);
      f.SetDataType(kTypeInteger);
      p.Fields.push_back(f);
    }
    TOstrakFieldDesc memo;
    memo.SetName("memo");
    memo.SetDataType(kTypeBlob);
    p.Fields.push_back(memo);
    p.IndexPageSize = 1024;
    p.BlobBlockSize = 512;
    TOstrakTableManager* t = db->CreateTable(name, false, p);
    {
      Held meta(*t, Held::Record, 1);
      t->DataFile().TakeRecordSlot(meta.Rec());
      SetInt(*t, meta.Rec(), kId, 0);
      SetInt(*t, meta.Rec(), kBatch, 0);
    }
    t->IncRecordCount();
    db->CloseTable(t, false, false, false, false);
  }
}

int CrashKills() {
  const char* env = std::getenv("OSTRAK_CRASH_KILLS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 25;
}

struct CrashFigures {
  uint64_t Kills = 0, Commits = 0, Records = 0, InFlightKept = 0, RolledBack = 0, Broken = 0;
};

// Kills a writer of `mode` at random moments and checks the tables each time.
CrashFigures RunCrashes(Mode mode, int kills, const std::string& folder) {
  CrashFigures figures;
  std::mt19937 random(static_cast<uint32_t>(kills) * 7919u + static_cast<uint32_t>(mode));
  uint32_t committed = 0;
  for (int kill = 0; kill < kills; ++kill) {
    const bool sync = kill % 4 == 3;
    const uint32_t base = committed;
    Child writer([&](Child& self) {
      StartedEngine mine;
      mine.Engine.DiagnosticLog = [](const std::string&) {};
      Writer w(mine.Engine, folder, mode, sync);
      if (w.Batch() != base) Broken("writer starts from batch " + std::to_string(w.Batch()));
      self.Report("ready");
      for (;;) {
        w.Commit();
        self.Report(std::to_string(w.Batch()));
      }
    });
    if (writer.ReadLine() != "ready") {
      ++figures.Broken;
      ADD_FAILURE() << NameOf(mode) << ": the writer did not start";
      break;
    }
    std::uniform_int_distribution<int> delay(0, sync ? 60000 : 25000);
    usleep(static_cast<useconds_t>(delay(random)));
    writer.Kill(SIGKILL);
    writer.Wait();
    uint32_t reported = base;
    for (std::string line = writer.ReadLine(); !line.empty(); line = writer.ReadLine()) {
      if (line.rfind("exception", 0) == 0) ADD_FAILURE() << NameOf(mode) << ": " << line;
      reported = static_cast<uint32_t>(std::stoul(line));
    }
    ++figures.Kills;
    // The opener undoes a flush cut short; the tables validate, hold every
    // committed batch and at most the one in flight, whole; appends work.
    try {
      StartedEngine mine;
      mine.Engine.DiagnosticLog = [&](const std::string& line) {
        if (line.find("undone from its journal") != std::string::npos) ++figures.RolledBack;
      };
      Writer check(mine.Engine, folder, mode == Mode::Exclusive ? Mode::WriteLock : mode, false);
      const uint32_t onDisk = check.Batch();
      if (onDisk < reported || onDisk > reported + 1)
        Broken("batch " + std::to_string(onDisk) + " after " + std::to_string(reported) +
               " committed");
      figures.InFlightKept += onDisk - reported;
      for (TOstrakTableManager* t : check.Tables) figures.Records += CheckTable(*t, onDisk);
      for (const std::string& file : FilesIn(folder))
        if (file.find(".jnl") != std::string::npos || file.find(".mjn") != std::string::npos)
          Broken("journal left: " + file);
      check.Commit();
      committed = check.Batch();
      figures.Commits += committed - base;
    } catch (const std::exception& e) {
      ++figures.Broken;
      ADD_FAILURE() << NameOf(mode) << " kill " << kill << ": " << e.what();
      break;
    }
  }
  return figures;
}

// A writer of table "laps" in `folder` that dies before its flush ends
// (record 2 changed, one record appended past the cache): its journal stays.
void LeaveHotJournal(const std::string& folder) {
  Child writer([&](Child&) {
    StartedEngine theirs;
    TestDatabase d(theirs.Engine, folder);
    TOstrakTableManager* t = d->OpenTable("laps", "laps", false, false, false, false, false, true);
    t->WriteLock();
    TOstrakRecord r(t->DataFile());
    t->DataFile().ReadRecord(2, r);
    r.FieldData(*t->GetFieldDef(1))[1] ^= 0x5A;
    t->DataFile().WriteRecord(r);
    t->DataFile().AppendRecord(r);
    t->DataFile().WriteRecord(r);
    _exit(0);  // killed before the flush ends
  });
  EXPECT_EQ(writer.Wait(), 0);
}

class TableJournal : public testing::EngineFolderTest {
 protected:
  void SetUp() override {
    engine.DiagnosticLog = [this](const std::string& line) { log.push_back(line); };
  }
  std::vector<std::string> log;
};

// A writer that dies after writing past the cache (record 2 changed, one
// record appended) leaves its journal; the next open puts the files back
// byte for byte, and a process that had the table open already undoes it at
// its next read lock, before reading.
TEST_F(TableJournal, AWriteCutShortIsUndoneBeforeAnythingIsRead) {
  testing::MakeTable(*TestDatabase(engine, folder.Path()).Db, "laps", false, 3);
  const auto data = folder.Read("laps.dat"), index = folder.Read("laps.idx");
  for (bool openBefore : {false, true}) {
    SCOPED_TRACE(openBefore);
    TestDatabase db(engine, folder.Path());
    TOstrakTableManager* mine =
        openBefore ? db->OpenTable("laps", "laps", false, false, false, false, false, true)
                   : nullptr;
    const uint32_t before = mine != nullptr ? testing::FieldOne(*mine, 2) : 0;
    LeaveHotJournal(folder.Path());
    EXPECT_NE(folder.Read("laps.dat"), data);
    EXPECT_TRUE(OsFileExists(folder.File("laps.jnl")));
    if (mine == nullptr)
      mine = db->OpenTable("laps", "laps", false, false, false, false, false, true);
    EXPECT_FALSE(mine->ReadLock());  // undone, so nothing changed
    mine->ReadUnlock();
    EXPECT_EQ(testing::FieldOne(*mine, 2), before);
    EXPECT_EQ(folder.Read("laps.dat"), data);
    EXPECT_EQ(folder.Read("laps.idx"), index);
    EXPECT_FALSE(OsFileExists(folder.File("laps.jnl")));
    db->CloseTable(mine, false, false, false, false);
  }
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.find("undone") != std::string::npos; }),
      2);
}

// A journal is rolled back while its transaction's master journal exists,
// also over files that replaced the ones it was written for (a copy);
// once the master is gone it is stale and removed unread.
TEST_F(TableJournal, StaleJournalsAreRemovedUnread) {
  enum Case { MasterPresent, MasterGone, FilesReplaced };
  for (Case c : {MasterPresent, MasterGone, FilesReplaced}) {
    SCOPED_TRACE(c);
    testing::MakeTable(*TestDatabase(engine, folder.Path()).Db, "laps", false, 3);
    const auto data = folder.Read("laps.dat");
    Child writer([&](Child& self) {
      StartedEngine theirs;
      TestDatabase d(theirs.Engine, folder.Path());
      TOstrakTableManager* t =
          d->OpenTable("laps", "laps", false, false, false, false, false, true);
      t->WriteLock();
      // The master of a commit over two tables, then the first table's
      // journal; after the commit point the master is gone.
      TOstrakMasterJournal master;
      if (c != FilesReplaced &&
          !master.Create(folder.Path(), {"laps.jnl", "pits.jnl"}, false, 0644))
        _exit(1);
      self.Report(master.Name());
      TOstrakTableJournal journal(t->JournalFileName, {&t->DataFile(), &t->IndexFile(), nullptr});
      journal.Begin(master.Name(), false, 0644);
      const int64_t at = t->DataFile().UnitsOffset() + t->GetRecordSize();  // record 2
      journal.Protect(t->DataFile(), at, t->GetRecordSize());
      journal.WritePending();
      const uint8_t junk[8] = {9, 9, 9, 9, 9, 9, 9, 9};
      t->DataFile().RawWriteAt(at + 8, junk, 8);
      if (c == MasterGone) master.Commit();
      _exit(0);
    });
    const std::string master = writer.ReadLine();
    EXPECT_EQ(writer.Wait(), 0);
    const auto torn = folder.Read("laps.dat");
    if (c == FilesReplaced) {
      folder.Write("copy", torn);
      ASSERT_EQ(rename(folder.File("copy").c_str(), folder.File("laps.dat").c_str()), 0);
    }
    TestDatabase db(engine, folder.Path());
    TOstrakTableManager* t = db->OpenTable("laps", "laps", false, false, false, false, false, true);
    EXPECT_EQ(folder.Read("laps.dat"), c == MasterGone ? torn : data);
    EXPECT_FALSE(OsFileExists(folder.File("laps.jnl")));
    if (!master.empty()) {
      EXPECT_FALSE(OsFileExists(folder.File(master)));  // nothing names it any more
    }
    db->CloseTable(t, false, false, false, false);
    db->DeleteTable("laps");
  }
}

// A folder copied file by file while a writer's journal was hot (cp -a to
// another disk, a file-level backup) gets new inodes; its first opener still
// undoes the half-written flush. The original keeps its own journal.
TEST_F(TableJournal, ACopiedFolderRollsItsHotJournalBack) {
  testing::MakeTable(*TestDatabase(engine, folder.Path()).Db, "laps", false, 3);
  const auto data = folder.Read("laps.dat"), index = folder.Read("laps.idx");
  LeaveHotJournal(folder.Path());
  testing::TempFolder copy;
  ASSERT_EQ(std::system(("cp -a '" + folder.Path() + ".' '" + copy.Path() + "'").c_str()), 0);
  ASSERT_TRUE(OsFileExists(copy.File("laps.jnl")));
  {
    TestDatabase db(engine, copy.Path());
    TOstrakTableManager* t = db->OpenTable("laps", "laps", false, false, false, false, false, true);
    EXPECT_EQ(t->GetRecordCount(), 3u);
    db->CloseTable(t, false, false, false, false);
  }
  EXPECT_EQ(copy.Read("laps.dat"), data);
  EXPECT_EQ(copy.Read("laps.idx"), index);
  EXPECT_FALSE(OsFileExists(copy.File("laps.jnl")));
  EXPECT_TRUE(OsFileExists(folder.File("laps.jnl")));
}

// A journal whose header names as its master anything but a master's name
// of this engine in the same folder (a path up and out, an absolute path,
// another file of the folder, a file with a master's name that is no
// master) is refused: the opener gets 11013, the journal and every named
// file stay as they were, and nothing outside the folder changes.
TEST_F(TableJournal, APlantedJournalTouchesNothingAndIsRefused) {
  const std::string dbFolder = folder.Path() + "db/";
  ASSERT_EQ(mkdir(dbFolder.c_str(), 0755), 0);
  testing::MakeTable(*TestDatabase(engine, dbFolder).Db, "t", false, 3);
  const std::vector<uint8_t> bytes = {'k', 'e', 'e', 'p'};
  folder.Write("victim.txt", bytes);
  folder.Write("db/notes.txt", bytes);
  folder.Write("db/~1.2.0badc0de.mjn", bytes);
  const std::string journal = dbFolder + "t" + TOstrakTableJournal::JournalExtension;
  for (const std::string& master : {std::string("../victim.txt"), folder.File("victim.txt"),
                                    std::string("notes.txt"), std::string("~1.2.0badc0de.mjn")}) {
    SCOPED_TRACE(master);
    {
      // A well-formed journal of no table files: it only names the master.
      TOstrakTableJournal planted(journal, {nullptr, nullptr, nullptr});
      planted.Begin(master, false, 0644);
      planted.WritePending();
    }
    const auto plantedBytes = folder.Read("db/t.jnl");
    const auto data = folder.Read("db/t.dat");
    TestDatabase db(engine, dbFolder);
    EXPECT_EQ(testing::EngineErrorOf([&] {
                db->OpenTable("t", "t", false, false, false, false, false, true);
              }),
              OSTRAK_OSEACCES);
    EXPECT_EQ(folder.Read("victim.txt"), bytes);
    EXPECT_EQ(folder.Read("db/notes.txt"), bytes);
    EXPECT_EQ(folder.Read("db/~1.2.0badc0de.mjn"), bytes);
    EXPECT_EQ(folder.Read("db/t.jnl"), plantedBytes);
    EXPECT_EQ(folder.Read("db/t.dat"), data);
    EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"db", "victim.txt"}));
    ASSERT_TRUE(OsDeleteFile(journal));
  }
}

// Inside a transaction over several tables only the commit writes, so every
// journal it leaves names its master: a write past the cache made before
// the transaction is finished when the transaction starts, and one made
// inside it is refused (9218) with the files and the folder unchanged. The
// commit then writes both tables.
TEST_F(TableJournal, InsideATransactionOnlyItsCommitWrites) {
  MakeLapTables(engine, folder.Path());
  TestDatabase db(engine, folder.Path());
  TOstrakTableManager* laps = db->OpenTable("laps", "laps", false, false, false, false, false, true);
  TOstrakTableManager* pits = db->OpenTable("pits", "pits", false, false, false, false, false, true);
  auto writePastTheCache = [&](uint32_t batch) {
    TOstrakRecord r(laps->DataFile());
    laps->DataFile().ReadRecord(1, r);
    SetInt(*laps, r, kBatch, batch);
    laps->DataFile().WriteRecord(r);
  };
  ASSERT_FALSE(laps->WriteLock());
  writePastTheCache(5);
  EXPECT_TRUE(OsFileExists(folder.File("laps.jnl")));
  db->StartTransaction(false, {"laps", "pits"});
  EXPECT_FALSE(OsFileExists(folder.File("laps.jnl")));
  const auto data = folder.Read("laps.dat");
  EXPECT_EQ(testing::EngineErrorOf([&] { writePastTheCache(6); }), OSTRAK_WRITEERR);
  EXPECT_EQ(folder.Read("laps.dat"), data);
  EXPECT_EQ(FilesIn(folder.Path()),
            (std::vector<std::string>{"laps.blb", "laps.dat", "laps.idx", "ostrak.lck", "pits.blb",
                                      "pits.dat", "pits.idx"}));
  LapModel lapsModel = LapModel::After(5), pitsModel = LapModel::After(0);
  RunBatch(*laps, lapsModel, 6);
  RunBatch(*pits, pitsModel, 1);
  db->Commit(false, true, false);
  laps->WriteUnlock();
  EXPECT_EQ(MetaBatch(*laps), 6u);
  EXPECT_EQ(MetaBatch(*pits), 1u);
  db->CloseTable(laps, false, false, false, false);
  db->CloseTable(pits, false, false, false, false);
}

// The records of a journal file: file, offset and the original bytes, in
// their order (the CRCs differ between journals: each has its own nonce).
std::vector<std::tuple<int, int64_t, std::vector<uint8_t>>> JournalRecords(const std::vector<uint8_t>& j) {
  std::vector<std::tuple<int, int64_t, std::vector<uint8_t>>> records;
  size_t at = GetLE32(j.data() + 8);
  while (at + 17 <= j.size()) {
    const uint32_t length = GetLE32(j.data() + at + 9);
    records.emplace_back(j[at], static_cast<int64_t>(GetLE64(j.data() + at + 1)),
                         std::vector<uint8_t>(j.begin() + static_cast<ptrdiff_t>(at + 17),
                                              j.begin() + static_cast<ptrdiff_t>(at + 17 + length)));
    at += 17 + length;
  }
  return records;
}

// A run of units protected together makes the records a Protect per unit
// makes (one per unit, in order, none past the file's original end, none
// for bytes kept already), and the journal undoes the run's writes.
TEST_F(TableJournal, ARunOfUnitsKeepsWhatEachUnitAloneKeeps) {
  struct Case {
    const char* Name;
    int32_t First, Count;        // units of the run, numbered from 0
    int32_t KeptFirst, KeptCount;  // units protected before the run (none: 0)
    int32_t CutTo;                 // records the file keeps after Begin (all: -1)
  };
  const Case cases[] = {
      {"whole run", 2, 9, 0, 0, -1},
      {"one unit", 4, 1, 0, 0, -1},
      {"a unit kept in the middle", 1, 8, 4, 1, -1},
      {"a kept unit at its start", 1, 8, 0, 2, -1},
      {"a kept unit just before it", 2, 8, 1, 1, -1},
      {"past the original end", 7, 9, 0, 0, -1},
      {"the file cut meanwhile (last: the table stays cut)", 2, 9, 0, 0, 6},
  };
  testing::MakeTable(*TestDatabase(engine, folder.Path()).Db, "laps", false, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto data = folder.Read("laps.dat");
    TestDatabase db(engine, folder.Path());
    TOstrakTableManager* t = db->OpenTable("laps", "laps", false, false, false, false, false, true);
    TOstrakDataFile& file = t->DataFile();
    const int64_t size = file.UnitSize(), first = file.UnitsOffset();
    {
      TOstrakTableJournal single(folder.File("single.jnl"), {&file, nullptr, nullptr});
      TOstrakTableJournal run(folder.File("run.jnl"), {&file, nullptr, nullptr});
      single.Begin({}, false, 0644);
      run.Begin({}, false, 0644);
      if (c.CutTo >= 0) file.RawTruncate(first + size * c.CutTo);
      for (TOstrakTableJournal* j : {&single, &run})
        for (int32_t k = c.KeptFirst; k < c.KeptFirst + c.KeptCount; ++k)
          j->Protect(file, first + size * k, size);
      for (int32_t k = c.First; k < c.First + c.Count; ++k) single.Protect(file, first + size * k, size);
      run.ProtectUnits(file, first + size * c.First, size, c.Count);
      single.WritePending();
      run.WritePending();
      // Both stay on disk, hot.
    }
    const auto records = JournalRecords(folder.Read("run.jnl"));
    EXPECT_EQ(records, JournalRecords(folder.Read("single.jnl")));
    EXPECT_FALSE(records.empty());
    std::vector<uint8_t> junk(static_cast<size_t>(size * c.Count), 0xA5);
    file.RawWriteAt(first + size * c.First, junk.data(), static_cast<int32_t>(junk.size()));
    EXPECT_EQ(TOstrakTableJournal::Recover(folder.File("run.jnl"), {&file, nullptr, nullptr}),
              TOstrakTableJournal::TRecovery::RolledBack);
    // A cut that kept nothing first cannot be undone (the flush protects a
    // cut before making it).
    if (c.CutTo < 0) {
      EXPECT_EQ(folder.Read("laps.dat"), data);
    }
    ASSERT_TRUE(OsDeleteFile(folder.File("single.jnl")));
    db->CloseTable(t, false, false, false, false);
  }
}

// The journal takes the bytes a flush replaces from the cache where the
// cache knows them. Whatever the cache went through before the commit a
// writer dies in (units changed twice in one interval, written by earlier
// interim commits, evicted and read again, a flush that failed part-way and
// was undone, another process's commit between transactions), each record
// of the journal holds exactly the bytes the disk had before the commit, and
// the next opener puts the files back byte for byte.
TEST_F(TableJournal, EveryRecordHoldsTheBytesTheDiskHadBeforeTheCommit) {
  enum class Before { TwiceInOneInterval, InterimCommits, EvictedAndReadAgain, AnUndoneFlush, AnotherProcess };
  const std::pair<const char*, Before> cases[] = {
      {"units changed twice in one interval", Before::TwiceInOneInterval},
      {"units written by earlier interim commits", Before::InterimCommits},
      {"units evicted and read again", Before::EvictedAndReadAgain},
      {"a flush that failed part-way and was undone", Before::AnUndoneFlush},
      {"another process committed between transactions", Before::AnotherProcess},
  };
  const char* const files[3] = {"laps.dat", "laps.idx", "laps.blb"};
  int number = 0;
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    const std::string sub = "case" + std::to_string(number++) + "/";
    ASSERT_EQ(mkdir(folder.File(sub).c_str(), 0755), 0);
    MakeLapTables(engine, folder.File(sub));
    Child writer([&, what = what](Child& self) {
      signal(SIGXFSZ, SIG_IGN);
      StartedEngine mine;
      mine.Engine.DiagnosticLog = [](const std::string&) {};
      if (what == Before::EvictedAndReadAgain) {
        mine.Engine.MaxTableDataBufferCount = 2;
        mine.Engine.MaxTableIndexBufferCount = 2;
        mine.Engine.MaxTableBlobBufferCount = 2;
      }
      TestDatabase d(mine.Engine, folder.File(sub));
      TOstrakTableManager* t = d->OpenTable("laps", "laps", false, false, false, false, false, true);
      LapModel model;
      uint32_t onDisk = 0;
      // Batches first .. last in one transaction, with an interim commit
      // after each but the last when asked; the transaction stays open.
      auto batches = [&](uint32_t first, uint32_t last, bool interim) {
        model = LapModel::After(first - 1);
        d->StartTransaction(false, {"laps"});
        for (uint32_t b = first; b <= last; ++b) {
          RunBatch(*t, model, b);
          if (what == Before::EvictedAndReadAgain) CheckTable(*t, b);
          if (interim && b < last) {
            d->Commit(false, false, false);
            onDisk = b;
          }
        }
      };
      switch (what) {
        case Before::TwiceInOneInterval:
          batches(1, 3, false);
          d->Commit(false, true, false);
          onDisk = 3;
          batches(4, 5, false);
          break;
        case Before::InterimCommits:
        case Before::EvictedAndReadAgain:
          batches(1, 5, true);
          break;
        case Before::AnUndoneFlush: {
          // Flushes under the write lock, no file allowed to grow past the
          // largest (the index), until the index grows: that flush fails
          // part-way, its journal puts the disk back and its units stay
          // changed in the cache, then change again.
          t->WriteLock();
          bool failed = false;
          uint32_t b = 1;
          for (; b <= 400 && !failed; ++b) {
            RunBatch(*t, model, b);
            int64_t largest = 0;
            for (const char* f : files) largest = std::max<int64_t>(largest, folder.Read(sub + f).size());
            rlimit limit{b > 2 ? static_cast<rlim_t>(largest) : RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            failed = EngineErrorOf([&] { t->FlushBuffers(false, false, false, false, false); }) != 0;
            limit.rlim_cur = RLIM_INFINITY;
            setrlimit(RLIMIT_FSIZE, &limit);
            if (!failed) onDisk = b;
          }
          if (!failed) Broken("no flush failed");
          RunBatch(*t, model, b);
          break;
        }
        case Before::AnotherProcess:
          batches(1, 2, false);
          d->Commit(false, true, false);
          self.Report("ready");
          self.AwaitSignal();  // batch 3 is committed meanwhile
          onDisk = 3;
          batches(4, 5, false);
          break;
      }
      for (const char* f : files) folder.Write(sub + "before-" + f, folder.Read(sub + f));
      self.Report(std::to_string(onDisk));
      t->LockForCommit();
      t->WriteCommit({}, false);
      _exit(0);  // dies before the commit point
    });
    if (what == Before::AnotherProcess) {
      ASSERT_EQ(writer.ReadLine(), "ready");
      {
        Writer other(engine, folder.File(sub), Mode::WriteLock, false);
        other.Commit();
      }
      writer.Signal("go");
    }
    const std::string onDisk = writer.ReadLine();
    ASSERT_EQ(writer.Wait(), 0) << onDisk;
    std::vector<uint8_t> before[3];
    for (int i = 0; i < 3; ++i) before[i] = folder.Read(sub + "before-" + files[i]);
    const auto records = JournalRecords(folder.Read(sub + "laps.jnl"));
    EXPECT_GT(records.size(), 3u);
    for (const auto& [file, offset, bytes] : records) {
      SCOPED_TRACE(std::string(files[file]) + " at " + std::to_string(offset));
      ASSERT_LE(offset + static_cast<int64_t>(bytes.size()), static_cast<int64_t>(before[file].size()));
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), before[file].begin() + offset));
    }
    {
      TestDatabase db(engine, folder.File(sub));
      TOstrakTableManager* t = db->OpenTable("laps", "laps", false, false, false, false, false, true);
      EXPECT_EQ(std::to_string(MetaBatch(*t)), onDisk);
      CheckTable(*t, MetaBatch(*t));
      db->CloseTable(t, false, false, false, false);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(folder.Read(sub + files[i]), before[i]) << files[i];
  }
}

// Records of cached units go out as pieces of one gathered write: more pieces
// than one system call takes and empty ones leave the bytes of the pieces
// joined, reported as the one write; a file that stops taking bytes fails it.
std::vector<platform::file_events::Event> recordedWrites;
void RecordWrite(const platform::file_events::Event& e) {
  if (e.What == platform::file_events::Event::Kind::Write) recordedWrites.push_back(e);
}

TEST_F(TableJournal, PiecesAppendAsTheirBytesJoined) {
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> owned(1100);
  std::vector<TOstrakJournalFile::TPiece> pieces;
  std::vector<uint8_t> joined = {'h', 'e', 'a', 'd'};
  for (size_t k = 0; k < owned.size(); ++k) {
    // Record heads and unit images; every seventh piece empty.
    const size_t n = k % 7 == 0 ? 0 : k % 2 == 0 ? 17 : 512 + random() % 3;
    for (size_t i = 0; i < n; ++i) owned[k].push_back(static_cast<uint8_t>(random()));
    pieces.push_back({owned[k].data(), n});
    joined.insert(joined.end(), owned[k].begin(), owned[k].end());
  }
  TOstrakJournalFile file;
  ASSERT_TRUE(file.Create(folder.File("pieces.jnl"), TOstrakJournalFile::NewFileMode));
  ASSERT_TRUE(file.Append("head", 4));
  recordedWrites.clear();
  platform::file_events::SetRecorder(&RecordWrite);
  const bool appended = file.AppendPieces(pieces);
  platform::file_events::SetRecorder(nullptr);
  ASSERT_TRUE(appended);
  file.Close();
  EXPECT_EQ(folder.Read("pieces.jnl"), joined);
  ASSERT_EQ(recordedWrites.size(), 1u);
  EXPECT_EQ(recordedWrites[0].Offset, 4);
  EXPECT_EQ(recordedWrites[0].Bytes, std::string(joined.begin() + 4, joined.end()));
  // A file that takes only part of the write: a failure, with the part in
  // place.
  ASSERT_TRUE(file.Create(folder.File("cut.jnl"), TOstrakJournalFile::NewFileMode));
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{static_cast<rlim_t>(joined.size() / 2 + 3), RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool cut = file.AppendPieces(pieces);
  limit.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(cut);
  file.Close();
  const auto part = folder.Read("cut.jnl");
  ASSERT_EQ(part.size(), joined.size() / 2 + 3);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), joined.begin() + 4));
}

// A journal's header is laid out as its readers (every build) expect: magic,
// size, nonce, the writer's process, the master's name, then per file
// present, original size, device and inode, and the CRC-32 of all that; the
// records of later writes follow one another straight after it. Cases: with
// and without a master, with the index file and without.
TEST_F(TableJournal, TheHeaderHasItsLayoutAndRecordsFollowIt) {
  testing::MakeTable(*TestDatabase(engine, folder.Path()).Db, "laps", false, 3);
  TestDatabase db(engine, folder.Path());
  TOstrakTableManager* t = db->OpenTable("laps", "laps", false, false, false, false, false, true);
  for (const std::string master : {std::string(), std::string("~1.2.0badc0de.mjn")}) {
    for (const bool withIndex : {true, false}) {
      SCOPED_TRACE(master + (withIndex ? " with index" : " no index"));
      TOstrakTableJournal side(folder.File("side.jnl"), {&t->DataFile(), withIndex ? &t->IndexFile() : nullptr, nullptr});
      side.Begin(master, false, 0644);
      side.WritePending();
      const int64_t record = t->GetRecordSize(), at = t->DataFile().UnitsOffset();
      side.Protect(t->DataFile(), at + record, record);  // record 2
      side.WritePending();
      side.Protect(t->DataFile(), at, record);  // record 1, in a write of its own
      side.WritePending();
      const auto j = folder.Read("side.jnl");
      side.Abandon();
      ASSERT_TRUE(OsDeleteFile(folder.File("side.jnl")));
      const size_t size = 22 + master.size() + 3 * 25 + 4;
      ASSERT_GE(j.size(), size);
      EXPECT_EQ(std::string(j.begin(), j.begin() + 8), "OSTRAKJ1");
      EXPECT_EQ(GetLE32(j.data() + 8), size);
      EXPECT_EQ(GetLE32(j.data() + 16), OsGetProcessId());
      EXPECT_EQ(GetLE16(j.data() + 20), master.size());
      EXPECT_EQ(std::string(j.begin() + 22, j.begin() + 22 + static_cast<ptrdiff_t>(master.size())), master);
      const char* names[3] = {"laps.dat", "laps.idx", nullptr};
      for (size_t i = 0; i < 3; ++i) {
        const uint8_t* f = j.data() + 22 + master.size() + 25 * i;
        const bool present = names[i] != nullptr && (i != 1 || withIndex);
        EXPECT_EQ(f[0], present ? 1 : 0) << i;
        struct stat st {};
        if (present) ASSERT_EQ(stat(folder.File(names[i]).c_str(), &st), 0);
        EXPECT_EQ(static_cast<int64_t>(GetLE64(f + 1)), present ? static_cast<int64_t>(st.st_size) : 0) << i;
        EXPECT_EQ(GetLE64(f + 9), present ? static_cast<uint64_t>(st.st_dev) : 0u) << i;
        EXPECT_EQ(GetLE64(f + 17), present ? static_cast<uint64_t>(st.st_ino) : 0u) << i;
      }
      EXPECT_EQ(GetLE32(j.data() + size - 4), static_cast<uint32_t>(crc32(0, j.data(), static_cast<uInt>(size - 4))));
      const auto records = JournalRecords(j);
      ASSERT_EQ(records.size(), 2u);
      const auto data = folder.Read("laps.dat");
      for (size_t k = 0; k < 2; ++k) {
        const auto& [index, offset, bytes] = records[k];
        EXPECT_EQ(index, 0);
        EXPECT_EQ(offset, k == 0 ? at + record : at);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin() + offset));
      }
      size_t end = size;
      for (const auto& r : records) end += 17 + std::get<2>(r).size();
      EXPECT_EQ(end, j.size());
    }
  }
  db->CloseTable(t, false, false, false, false);
}

// Records of cached units refer to the cache's disk images until they are
// written. When that write fails, the records that stay waiting take their
// own copy: the cache writes the unit meanwhile (an interim commit), and the
// retried write still holds the bytes from before.
TEST_F(TableJournal, RecordsLeftWaitingByAFailedWriteKeepTheirOwnBytes) {
  MakeLapTables(engine, folder.Path());
  {
    TestDatabase d(engine, folder.Path());
    TOstrakTableManager* t = d->OpenTable("laps", "laps", false, false, false, false, false, true);
    LapModel model;
    d->StartTransaction(false, {"laps"});
    RunBatch(*t, model, 1);
    d->Commit(false, false, false);
    const auto original = folder.Read("laps.dat");
    TOstrakDataFile& file = t->DataFile();
    { Held meta(*t, Held::Record, 1); }
    ASSERT_NE(file.KnownDiskImage(1), nullptr) << "the unit's disk bytes are cached";
    TOstrakTableJournal side(folder.File("side.jnl"), {&file, nullptr, nullptr});
    side.Begin({}, false, 0644);
    side.ProtectUnits(file, file.UnitsOffset(), file.UnitSize(), 1);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{0, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int failed = EngineErrorOf([&] { side.WritePending(); });
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_NE(failed, 0);
    // Unit 1 (the meta record) changes and is written.
    RunBatch(*t, model, 2);
    d->Commit(false, false, false);
    ASSERT_NE(folder.Read("laps.dat"), original);
    side.WritePending();
    const auto records = JournalRecords(folder.Read("side.jnl"));
    ASSERT_EQ(records.size(), 1u);
    const auto& [index, offset, bytes] = records.front();
    EXPECT_EQ(index, 0);
    ASSERT_EQ(offset, file.UnitsOffset());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), original.begin() + offset));
    side.Abandon();
    d->Commit(false, true, false);
    d->CloseTable(t, false, false, false, false);
  }
  ASSERT_TRUE(OsDeleteFile(folder.File("side.jnl")));
}

class TableJournalCrash : public TableJournal, public ::testing::WithParamInterface<Mode> {};

TEST_P(TableJournalCrash, KilledWritersNeverTearATable) {
  MakeLapTables(engine, folder.Path());
  const CrashFigures f = RunCrashes(GetParam(), CrashKills(), folder.Path());
  EXPECT_EQ(f.Broken, 0u);
  EXPECT_GT(f.Commits, 0u);
  std::printf(
      "crash test, %s: %llu kills, %llu commits, %llu records checked, %llu flushes cut short "
      "and undone, %llu batches in flight found whole, %llu torn or invalid\n",
      NameOf(GetParam()), static_cast<unsigned long long>(f.Kills),
      static_cast<unsigned long long>(f.Commits), static_cast<unsigned long long>(f.Records),
      static_cast<unsigned long long>(f.RolledBack),
      static_cast<unsigned long long>(f.InFlightKept), static_cast<unsigned long long>(f.Broken));
}

INSTANTIATE_TEST_SUITE_P(Modes, TableJournalCrash,
                         ::testing::Values(Mode::WriteLock, Mode::Transaction, Mode::Exclusive),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param == Mode::WriteLock     ? "WriteLock"
                                              : info.param == Mode::Transaction ? "Transaction"
                                                                                : "Exclusive");
                         });

}  // namespace
}  // namespace ostrak

// Table journal benchmark: what the journal costs a commit. Appends one
// lap-shaped record per commit (kart, lap, lap time in ms, passing time, and
// an entry in an index page) to a shared table under its write lock, with the
// journal and without it, in alternating rounds of one run, without and with
// ForceBufferFlush; prints the time per commit of each and the ratio.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/ToolEngine.h"

namespace {

using namespace ostrak;

// A table of laps in a fresh folder, appended to one lap per commit.
class LapTable {
 public:
  // Each object works in a temporary folder of its own, so a round never meets the records of an
  // earlier one. The engine belongs to the caller and must outlive the table.
  LapTable(TOstrakEngineManager& engine, bool sync) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrak-bench-XXXXXX").string();
    // mkdtemp overwrites the X's inside pattern and returns a pointer into it, so pattern must be
    // writable and folder_ takes a copy.
    folder_ = mkdtemp(pattern.data());
    folder_ += "/";
    session_ = std::make_unique<TOstrakSessionManager>(&engine);
    session_->ForceBufferFlush = sync;
    db_ = std::make_unique<TOstrakDatabaseManager>(session_.get(), "bench", folder_);
    TOstrakTableManager::TCreateParams p;
    const std::pair<const char*, uint8_t> fields[] = {{"kart", kTypeInteger},
                                                      {"lap", kTypeInteger},
                                                      {"laptime", kTypeInteger},
                                                      {"passed", kTypeFloat}};
    for (const auto& [name, type] : fields) {
      TOstrakFieldDesc f;
      f.SetName(name);
      f.SetDataType(type);
      p.Fields.push_back(f);
    }
    db_->CloseTable(db_->CreateTable("laps", false, p), false, false, false, false);
    table_ = db_->OpenTable("laps", "laps", false, false, false, false, false, true);
  }
  ~LapTable() {
    // Teardown reverses construction: the table goes before its database, the database before the
    // session it was built on, and the folder last, once the objects using its files are gone.
    db_->CloseTable(table_, false, false, false, false);
    db_.reset();
    session_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Everything from picking the record number to the flush runs under one write lock, so the
  // record, the record count and the index entry belong to one commit.
  void CommitLap(uint32_t n) {
    TOstrakTableManager& t = *table_;
    t.WriteLock();
    const uint32_t number = t.GetNextFreeRecord();
    TOstrakBuffer* buffer = nullptr;
    t.GetRecord(nullptr, static_cast<int32_t>(number), buffer, 1, false);
    auto* r = static_cast<TOstrakRecord*>(buffer);
    t.DataFile().TakeRecordSlot(*r);
    r->SetStatus(0);
    r->SetRecordID(t.NextRecordID());
    // For n = 50 this gives kart 50 % 24 + 1 = 3, lap 50 / 24 + 1 = 3 and a lap time of 61050. Lap
    // times stay within 61000 and 61976.
    const uint32_t values[3] = {n % 24 + 1, n / 24 + 1, 61000 + n % 977};
    for (uint32_t i = 0; i < 3; ++i) {
      // Field numbers start at 1, so i = 0 to 2 fills kart, lap and laptime. Byte 0 of a field is
      // set to 1 and the value starts at byte 1, an address that may be unaligned, hence memcpy.
      uint8_t* f = r->FieldData(*t.GetFieldDef(i + 1));
      f[0] = 1;
      std::memcpy(f + 1, &values[i], 4);
    }
    const double passed = 45000.5 + n / 86400.0;
    uint8_t* f = r->FieldData(*t.GetFieldDef(4));
    f[0] = 1;
    std::memcpy(f + 1, &passed, 8);
    // The values went in through raw pointers, so the buffer is marked as changed by hand before
    // it is released.
    r->Dirty = true;
    t.ReleaseRecord(buffer);
    t.IncRecordCount();
    AddKey(r->GetRecordID(), number);
    t.FlushBuffers(false, false, false, false, false);
    t.WriteUnlock();
  }

 private:
  // The record's key at the end of the last index page.
  void AddKey(uint32_t id, uint32_t record) {
    TOstrakTableManager& t = *table_;
    TOstrakBuffer* buffer = nullptr;
    // A lastPage_ of 0 means no page has been taken yet. A full page is released and buffer goes
    // back to null, which sends control to the allocation below.
    if (lastPage_ != 0) {
      t.GetIndexPage(nullptr, 0, buffer, static_cast<int32_t>(lastPage_));
      auto* page = static_cast<TOstrakPage*>(buffer);
      if (page->GetEntryCount() >= page->GetMaxEntries()) {
        t.ReleaseIndexPage(buffer);
        buffer = nullptr;
      }
    }
    if (buffer == nullptr) {
      lastPage_ = t.GetNextFreeIndexPage();
      t.GetIndexPage(nullptr, 0, buffer, static_cast<int32_t>(lastPage_));
      static_cast<TOstrakPage*>(buffer)->SetPageType(kPageLeaf);
    }
    auto* page = static_cast<TOstrakPage*>(buffer);
    // The ID is stored with its high byte first, so comparing bytes gives the same order as
    // comparing IDs: 258 becomes 1,0,0,1,2 and sorts after 3, which is 1,0,0,0,3.
    const uint8_t key[5] = {1, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    // The entry count is the position just past the last entry. No place is searched for, so the
    // keys stay sorted only as long as record IDs rise.
    uint32_t pos = page->GetEntryCount();
    page->InsertEntry(key, pos);
    page->SetEntryPointer(pos, record);
    t.ReleaseIndexPage(buffer);
  }

  std::string folder_;
  std::unique_ptr<TOstrakSessionManager> session_;
  std::unique_ptr<TOstrakDatabaseManager> db_;
  TOstrakTableManager* table_ = nullptr;
  uint32_t lastPage_ = 0;
};

// Microseconds per commit of `commits` laps into a fresh table.
double Round(TOstrakEngineManager& engine, bool journal, bool sync, uint32_t commits) {
  // Set before the table is created, so the table spends its whole life under one setting. The
  // switch belongs to the shared engine and keeps its value after the round.
  engine.JournalTableWrites = journal;
  LapTable laps(engine, sync);
  // Only the commits are timed; creating the table and removing its folder fall outside the two
  // clock readings.
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < commits; ++n) laps.CommitLap(n);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / commits;
}

// Takes a copy, so the caller's order survives the sort. Five values give index 2, the middle one;
// an even count would give the upper of the two middle values, and v must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TOstrakToolEngine engine;
  struct Mode {
    const char* name;
    bool sync;
    uint32_t commits;
  };
  for (const Mode& m :
       {Mode{"ForceBufferFlush off", false, 4000}, Mode{"ForceBufferFlush on", true, 200}}) {
    std::vector<double> with, without;
    // Taking both settings in turn spreads a slow drift of the machine over both lists instead of
    // loading it onto one.
    for (int round = 0; round < 5; ++round) {
      without.push_back(Round(engine.Engine(), false, m.sync, m.commits));
      with.push_back(Round(engine.Engine(), true, m.sync, m.commits));
    }
    const double a = Median(without), b = Median(with);
    std::printf(
        "%s: %u commits of one lap, median of 5 rounds: without journal %.1f us, "
        "with journal %.1f us per commit; ratio %.2f\n",
        m.name, m.commits, a, b, b / a);
  }
  engine.Engine().JournalTableWrites = true;
  return 0;
}

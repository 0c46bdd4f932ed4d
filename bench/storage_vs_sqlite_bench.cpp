// Table cursor against sqlite3 on the lap table: the same lap rows, the same
// three indexes (`idx`; `data` descending with `transp`; `tempo` with
// `transp`), in one process and one run per size (10^4, 10^5 and 10^6
// records by default; `--rows N[,N...]` chooses). Workloads:
//   - appends one record per call: our shared cursor with ForceBufferFlush off
//     against sqlite3 autocommit with synchronous OFF, and with it on against
//     synchronous FULL (at most kSyncedAppends records: every call syncs);
//     our exclusive cursor (its close included) against one sqlite3
//     transaction with synchronous OFF;
//   - lookups by `idx` and by `tempo` with `transp`; date-window range scans on
//     `data` in both directions; changes of `tempo`; random deletes; a full
//     scan in `tempo`, `transp` order;
//   - filters (added, activated, counted, dropped) against the same WHERE
//     counted by sqlite3, with its index and without (NOT INDEXED): an
//     indexed "=" on `tempo` (a few records), the same condition evaluated
//     record by record, an indexed range, an unindexed
//     condition, their AND; and appends under two active filters. The indexed
//     "=" must activate in at most a tenth of the time the record-by-record
//     form takes.
// Both engines must return the same rows and counts (exit status 1 otherwise).
// Prints the time ratio per workload, our data records and index pages read,
// write runs and flush calls per operation, and each index's leaf fill after
// the appends; with 10^5 and 10^6 among the sizes, how each side's time per
// operation grew between them. The engine's table journal is on (its default).
// `--cache MB` sets the data and index caches per table to MB megabytes each
// (and lifts their buffer counts to match) instead of the engine's defaults.
// `--exclusive-append` runs only the exclusive append round (for profiling).
// `--only windows|filters|full-scan` runs the shared appends and then only
// that group (for profiling; the groups' random values are drawn as in a full
// run).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/RowList.h"
#include "bench/LapTable.h"
#include "bench/SqliteText.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/ScanScope.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/TableLayouts.h"
#include "tools/ToolEngine.h"

namespace {

using namespace ostrak;
using namespace bench::lap;

constexpr uint32_t kSyncedAppends = 300;
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "storage_vs_sqlite_bench: %s\n", what.c_str());
  std::exit(1);
}

// One lap, made from its sequence number (1-based): two laps share each
// passing time, so `transp` orders them in `indice1`.
Lap MakeLap(uint32_t n) {
  Lap l;
  l.Transp = static_cast<int32_t>(1 + (n * 7919u) % 97u);
  l.Tempo = static_cast<int32_t>(38000 + (n * 104729u) % 40000u);
  for (int i = 0; i < 3; ++i) l.Interm[i] = l.Tempo / 3 + i * 17;
  l.TTransp = static_cast<int32_t>((n * 2654435761u) % 86'400'000u);
  l.Hits = static_cast<int32_t>(n % 50u);
  l.Strength = static_cast<int32_t>(100 + n % 80u);
  l.NGiro = static_cast<int32_t>(n / 97u);
  l.Data = kFirstPassing + static_cast<double>(n / 2u) * 1500.0;
  l.TrVolt = 3.0 + (n % 10u) / 10.0;
  l.TrTemp = 20.0 + n % 15u;
  l.Tipo = static_cast<int16_t>(n % 5u == 0 ? 1 : 0);
  l.FlStampa = n % 2u == 0;
  l.Battlow = n % 97u == 0;
  l.Pagato = n % 3u != 0;
  l.Nome = "Nome" + std::to_string(l.Transp);
  l.Cognome = "Cognome" + std::to_string(l.Transp);
  l.Categ = "cat" + std::to_string(l.Transp % 4);
  return l;
}

// ---------------------------------------------------------------------------
// Our side.

int32_t GetInt(const TOstrakCursor& c, const uint8_t* record, uint32_t field) {
  int32_t v = 0;
  bool isNull = false;
  c.GetFieldValue(field, record, &v, isNull);
  return isNull ? -1 : v;
}

// Our cache and cursor figures, summed over a workload.
struct Figures {
  int64_t DataUnitsRead = 0, IndexPagesRead = 0, WriteRuns = 0;
  uint64_t Flushes = 0;
};

Figures Snapshot(TOstrakCursor& c) {
  TOstrakTableManager& t = *c.Table();
  Figures f;
  f.DataUnitsRead = t.DataFile().BytesRead / std::max(1, t.DataFile().GetBufferSize());
  // Pages that missed the cache, read by a system call or copied out of the mapping.
  f.IndexPagesRead = t.IndexFile().BytesRead / std::max(1, t.IndexFile().GetBufferSize()) + t.IndexFile().MappedReads;
  f.WriteRuns = t.DataFile().RunWrites + t.IndexFile().RunWrites;
  f.Flushes = c.GetStats().FlushCalls;
  return f;
}

Figures Since(const Figures& before, const Figures& after) {
  return {after.DataUnitsRead - before.DataUnitsRead, after.IndexPagesRead - before.IndexPagesRead,
          after.WriteRuns - before.WriteRuns, after.Flushes - before.Flushes};
}

// A database folder of our engine holding the lap table, and a cursor on it.
class Ours {
 public:
  Ours(TOstrakEngineManager& engine, const std::string& folder, bool forceFlush) {
    session_ = std::make_unique<TOstrakSessionManager>(&engine);
    session_->ForceBufferFlush = forceFlush;
    db_ = std::make_unique<TOstrakDatabaseManager>(session_.get(), "bench", folder);
    CreateLapTable(*db_, "girifree");
  }
  ~Ours() {
    cursor_.reset();
    db_.reset();
    session_.reset();
  }
  TOstrakCursor& Open(bool exclusive) {
    cursor_.reset(TOstrakCursor::Create(db_.get(), false));
    cursor_->SetTableName("girifree");
    cursor_->Exclusive = exclusive;
    cursor_->Open();
    record_.assign(cursor_->GetRecordSize(), 0);
    return *cursor_;
  }
  void Close() {
    cursor_->Close();
    cursor_.reset();
  }
  TOstrakCursor& Cursor() { return *cursor_; }
  uint8_t* Record() { return record_.data(); }
  // Index slot 0 (idx), 1 (indice1) or 2 (indice2), with no range.
  void Use(uint32_t slot) {
    cursor_->SetIndexNumber(slot);
    cursor_->ResetRange();
  }
  // With `reposition` the view follows the new record (its filters'
  // bitmaps, the counts) and the cursor stands on it.
  void Append(uint32_t n, bool reposition = false) {
    TOstrakCursor& c = *cursor_;
    std::memset(record_.data(), 0, record_.size());
    c.ApplyDefaultValues(record_.data());
    PutLap(c, record_.data(), MakeLap(n));
    c.AppendRecord(record_.data(), reposition, true, false, false, false);
  }
  // Stands on the record with this idx (on index slot 0); false if absent.
  bool FindIdx(int32_t idx) {
    std::memset(record_.data(), 0, record_.size());
    Put(*cursor_, record_.data(), fIdx, idx);
    return cursor_->Find(false, record_.data(), 1, false, 0, record_.data());
  }

 private:
  std::unique_ptr<TOstrakSessionManager> session_;
  std::unique_ptr<TOstrakDatabaseManager> db_;
  std::unique_ptr<TOstrakCursor> cursor_;
  std::vector<uint8_t> record_;
};

// Leaf fill of one index: the leaves' entries over their capacity (the
// indexes are not compressed, so entries are all of one size).
std::string LeafFill(TOstrakCursor& c, uint32_t slot) {
  CoreOf(c).SelectIndex(slot);
  uint32_t page = c.GetIndexRootPage();
  uint64_t leaves = 0, entries = 0, capacity = 0;
  for (uint32_t depth = 0; page != 0 && depth < 64; ++depth) {
    TOstrakIndexTree::TPageRef ref;
    if (!CoreOf(c).parts_->tree.FetchPage(CoreOf(c).Index, page, ref)) Fail("an index page could not be read");
    if (ref->GetPageType() == kPageLeaf || ref->GetPageType() == kPageRootLeaf) break;
    page = ref->GetEntryPointer(1);
  }
  while (page != 0 && leaves <= c.GetIndexPageCount()) {
    TOstrakIndexTree::TPageRef ref;
    if (!CoreOf(c).parts_->tree.FetchPage(CoreOf(c).Index, page, ref)) Fail("an index page could not be read");
    ++leaves;
    entries += ref->GetEntryCount();
    capacity += ref->GetMaxEntries();
    page = ref->GetNextPage();
  }
  char text[96];
  std::snprintf(text, sizeof text, "%llu leaves %.1f%% full", static_cast<unsigned long long>(leaves),
                capacity ? 100.0 * static_cast<double>(entries) / static_cast<double>(capacity) : 0.0);
  CoreOf(c).SelectIndex(0);
  CoreOf(c).parts_->view.UpdateViewActive();
  return text;
}

// ---------------------------------------------------------------------------
// sqlite3's side.

class Sqlite {
 public:
  Sqlite(const std::string& path, const char* synchronous) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail("sqlite3_open");
    Exec(std::string("PRAGMA synchronous=") + synchronous);
    Exec(
        "CREATE TABLE girifree(idx INTEGER PRIMARY KEY AUTOINCREMENT, transp INTEGER, tempo INTEGER, "
        "interm1 INTEGER, interm2 INTEGER, interm3 INTEGER, data REAL, flStampa INTEGER, tTransp INTEGER, "
        "hits INTEGER, strength INTEGER, battlow INTEGER, trVolt REAL, trTemp REAL, tipo INTEGER, "
        "nGiro INTEGER, nome TEXT, cognome TEXT, categ TEXT, pagato INTEGER)");
    Exec("CREATE INDEX indice1 ON girifree(data DESC, transp)");
    Exec("CREATE INDEX indice2 ON girifree(tempo, transp)");
    insert_ = Prepare(
        "INSERT INTO girifree(transp, tempo, interm1, interm2, interm3, data, flStampa, tTransp, hits, "
        "strength, battlow, trVolt, trTemp, tipo, nGiro, nome, cognome, categ, pagato) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  }
  ~Sqlite() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void Exec(const std::string& sql) {
    if (const std::string error = bench::SqliteExec(db_, sql); !error.empty()) Fail(error);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Fail(std::string("prepare: ") + sql);
    statements_.push_back(s);
    return s;
  }
  void Append(uint32_t n) {
    const Lap l = MakeLap(n);
    sqlite3_stmt* s = insert_;
    const int32_t ints[] = {l.Transp, l.Tempo, l.Interm[0], l.Interm[1], l.Interm[2]};
    for (int i = 0; i < 5; ++i) sqlite3_bind_int(s, i + 1, ints[i]);
    sqlite3_bind_double(s, 6, l.Data);
    sqlite3_bind_int(s, 7, l.FlStampa);
    sqlite3_bind_int(s, 8, l.TTransp);
    sqlite3_bind_int(s, 9, l.Hits);
    sqlite3_bind_int(s, 10, l.Strength);
    sqlite3_bind_int(s, 11, l.Battlow);
    sqlite3_bind_double(s, 12, l.TrVolt);
    sqlite3_bind_double(s, 13, l.TrTemp);
    sqlite3_bind_int(s, 14, l.Tipo);
    sqlite3_bind_int(s, 15, l.NGiro);
    sqlite3_bind_text(s, 16, l.Nome.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 17, l.Cognome.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 18, l.Categ.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 19, l.Pagato);
    Step(s);
  }
  // Runs a statement to its end; the first column of each row, as integers.
  std::vector<int64_t> Column(sqlite3_stmt* s) {
    std::vector<int64_t> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
    if (rc != SQLITE_DONE) Fail(std::string("sqlite3: ") + sqlite3_errmsg(db_));
    sqlite3_reset(s);
    return out;
  }
  void Step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) Fail(std::string("sqlite3: ") + sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  int64_t Count() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM girifree", -1, &s, nullptr);
    sqlite3_step(s);
    const int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// ---------------------------------------------------------------------------
// Timing and the report.

double Seconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Time per operation of each workload, ours and sqlite3's, by size (the
// workload's name without its "(N rows each)", which varies with the size).
struct PerOp {
  double Ours = 0, Theirs = 0;
};
std::map<uint32_t, std::map<std::string, PerOp>> gPerOp;
std::vector<std::string> gOrder;
uint32_t gSize = 0;

void Note(const std::string& workload, double ours, double theirs) {
  std::string key = workload;
  if (const size_t at = key.find(" ("); at != std::string::npos && key.find("rows each") != std::string::npos)
    key.resize(at);
  if (std::find(gOrder.begin(), gOrder.end(), key) == gOrder.end()) gOrder.push_back(key);
  gPerOp[gSize][key] = {ours, theirs};
}

void PrintGrowth(uint32_t from, uint32_t to) {
  if (gPerOp.count(from) == 0 || gPerOp.count(to) == 0) return;
  std::printf("\ngrowth of the time per operation from %u to %u laps\n  %-44s %10s %10s %10s\n", from, to,
              "workload", "ours", "sqlite", "ours/sq");
  for (const std::string& key : gOrder) {
    const auto a = gPerOp[from].find(key), b = gPerOp[to].find(key);
    if (a == gPerOp[from].end() || b == gPerOp[to].end()) continue;
    const double ours = a->second.Ours > 0 ? b->second.Ours / a->second.Ours : 0;
    const double theirs = a->second.Theirs > 0 ? b->second.Theirs / a->second.Theirs : 0;
    std::printf("  %-44s %10.2f %10.2f %10.2f\n", key.c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }
}

void Report(const char* workload, uint64_t ops, double ours, double theirs, const Figures& f) {
  const double n = static_cast<double>(std::max<uint64_t>(ops, 1));
  Note(workload, ours / n, theirs / n);
  std::printf("  %-44s %8llu %10.2f %10.2f %7.2f %9.2f %9.2f %8.2f %8.2f\n", workload,
              static_cast<unsigned long long>(ops), 1e6 * ours / n, 1e6 * theirs / n, ours / theirs,
              f.DataUnitsRead / n, f.IndexPagesRead / n, f.WriteRuns / n, f.Flushes / n);
}

void Header() {
  std::printf("  %-44s %8s %10s %10s %7s %9s %9s %8s %8s\n", "workload", "ops", "ours us", "sqlite us",
              "ratio", "recs rd", "pages rd", "w runs", "flushes");
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrak-vs-sqlite-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    path_ = pattern + "/";
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string Sub(const std::string& name) const {
    std::filesystem::create_directory(path_ + name);
    return path_ + name + "/";
  }

 private:
  std::string path_;
};

// Appends `rows` laps one per call on both sides and reports them; an
// exclusive cursor's figures are taken before its close, its time after.
void AppendRound(TOstrakEngineManager& engine, const TempFolder& temp, const char* name, const char* tag,
                 uint32_t rows, bool forceFlush, bool exclusive, const char* synchronous) {
  Ours ours(engine, temp.Sub(std::string("ours-") + tag), forceFlush);
  Sqlite sqlite(temp.Sub(std::string("sqlite-") + tag) + "laps.db", synchronous);
  TOstrakCursor& c = ours.Open(exclusive);
  const Figures before = Snapshot(c);
  Figures figures;
  const double a = Seconds([&] {
    for (uint32_t n = 1; n <= rows; ++n) ours.Append(n);
    figures = Since(before, Snapshot(c));
    if (exclusive) ours.Close();
  });
  const double b = Seconds([&] {
    if (exclusive) sqlite.Exec("BEGIN");
    for (uint32_t n = 1; n <= rows; ++n) sqlite.Append(n);
    if (exclusive) sqlite.Exec("COMMIT");
  });
  Report(name, rows, a, b, figures);
  if (exclusive) ours.Open(false);
  if (ours.Cursor().GetTableRecordCount() != rows || sqlite.Count() != rows)
    Fail(std::string(name) + ": record counts differ");
}

// A time of day in milliseconds as a filter's time literal.
std::string TimeText(int32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "'%02d:%02d:%02d.%03d'", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                ms % 1000);
  return text;
}

// Filters: each text with a value in place of "?" (`time`: as a time
// literal) is added, activated, counted and dropped on our side, and counted
// by `sql` (one "?" bound to the same number) on sqlite3's; the counts must
// agree. `byRecords` evaluates the filter record by record as no index
// answered it.
double FilterRound(TOstrakCursor& c, Sqlite& sqlite, const char* name, const std::string& text, const char* sql,
                   const std::vector<int32_t>& values, bool time, bool byRecords = false) {
  sqlite3_stmt* s = sqlite.Prepare(sql);
  std::vector<int64_t> mine, theirs;
  auto withValue = [&](int32_t v) {
    std::string t = text;
    const size_t at = t.find('?');
    if (at != std::string::npos) t.replace(at, 1, time ? TimeText(v) : std::to_string(v));
    return t;
  };
  const Figures before = Snapshot(c);
  const double a = Seconds([&] {
    for (int32_t v : values) {
      uint32_t handle = 0;
      const std::string t = withValue(v);
      c.AddFilter(t, nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
      if (byRecords) c.GetFilter(handle)->Tree->OptimizeState = 0;
      c.ActivateFilter(handle);
      mine.push_back(c.GetRecordCount());
      c.DropFilter(handle, false);
    }
  });
  const Figures f = Since(before, Snapshot(c));
  const double b = Seconds([&] {
    for (int32_t v : values) {
      sqlite3_bind_int(s, 1, v);
      theirs.push_back(sqlite.Column(s).at(0));
    }
  });
  Report(name, values.size(), a, b, f);
  if (mine != theirs) Fail(std::string("filter counts differ: ") + name);
  return a;
}

void FilterWorkloads(TOstrakCursor& c, Sqlite& sqlite, std::mt19937& random) {
  std::vector<int32_t> tempos(20), starts(10);
  for (int32_t& t : tempos) t = static_cast<int32_t>(38000 + random() % 40000);
  for (int32_t& t : starts) t = static_cast<int32_t>(38000 + random() % 36000);
  const double indexed = FilterRound(c, sqlite, "filter tempo = t (index; sqlite index)", "tempo = ?",
                                     "SELECT count(*) FROM girifree WHERE tempo = ?", tempos, true);
  const double evaluated =
      FilterRound(c, sqlite, "filter tempo = t (records; sqlite none)", "tempo = ?",
                  "SELECT count(*) FROM girifree NOT INDEXED WHERE tempo = ?", tempos, true, true);
  FilterRound(c, sqlite, "filter tempo range (index; sqlite index)", "tempo BETWEEN ? AND '00:01:18'",
              "SELECT count(*) FROM girifree WHERE tempo BETWEEN ? AND 78000", starts, true);
  FilterRound(c, sqlite, "filter tempo range (index; sqlite none)", "tempo BETWEEN ? AND '00:01:18'",
              "SELECT count(*) FROM girifree NOT INDEXED WHERE tempo BETWEEN ? AND 78000", starts, true);
  std::vector<int32_t> hits(10);
  for (int32_t& h : hits) h = static_cast<int32_t>(random() % 50);
  FilterRound(c, sqlite, "filter hits < h (no index on either side)", "hits < ?",
              "SELECT count(*) FROM girifree WHERE hits < ?", hits, false);
  FilterRound(c, sqlite, "filter range AND hits < 10 (sqlite index)",
              "(tempo BETWEEN ? AND '00:01:18') AND (hits < 10)",
              "SELECT count(*) FROM girifree WHERE tempo BETWEEN ? AND 78000 AND hits < 10", starts, true);
  std::printf("  indexed \"=\" over the same condition record by record: %.4f (at most 0.1)\n", indexed / evaluated);
  if (indexed > evaluated / 10) Fail("an indexed \"=\" takes more than a tenth of record-by-record evaluation");
}

// Appends on our cursor while two filters are active (the record hooks keep
// their bitmaps), against sqlite3's appends; then the view's count against
// the same WHERE.
void AppendsUnderFilters(Ours& ours, Sqlite& sqlite, uint32_t first, uint32_t count) {
  TOstrakCursor& c = ours.Cursor();
  ours.Use(2);
  uint32_t range = 0, hits = 0;
  c.AddFilter("tempo BETWEEN '00:00:40' AND '00:01:00'", nullptr, true, TOstrakMethodRef{}, false, false, false, false, range);
  c.AddFilter("hits < 25", nullptr, true, TOstrakMethodRef{}, false, false, false, false, hits);
  c.ActivateFilter(0);
  const Figures before = Snapshot(c);
  const double a = Seconds([&] {
    for (uint32_t n = first; n < first + count; ++n) ours.Append(n, true);
  });
  const Figures f = Since(before, Snapshot(c));
  const double b = Seconds([&] {
    for (uint32_t n = first; n < first + count; ++n) sqlite.Append(n);
  });
  Report("append under two active filters", count, a, b, f);
  sqlite3_stmt* s = sqlite.Prepare("SELECT count(*) FROM girifree WHERE tempo BETWEEN 40000 AND 60000 AND hits < ?");
  sqlite3_bind_int(s, 1, 25);
  if (static_cast<int64_t>(c.GetRecordCount()) != sqlite.Column(s).at(0)) Fail("the filtered view after appends differs");
  c.DropFilter(0, false);
}

// A full scan in tempo, transp order (its own function, so that a profiler
// can collect it alone).
void FullScanInTempoOrder(Ours& ours, Sqlite& sqlite, TOstrakCursor& c) {
  ours.Use(2);
  sqlite3_stmt* s = sqlite.Prepare("SELECT idx FROM girifree ORDER BY tempo, transp, idx");
  std::vector<int64_t> mine, theirs;
  const Figures before = Snapshot(c);
  const double a = Seconds([&] {
    uint8_t* r = ours.Record();
    TOstrakScanScope scan;
    scan.Add(c);
    c.SetToBegin();
    for (; c.GetNextRecord(r) == 0; c.ScanStep()) mine.push_back(GetInt(c, r, fIdx));
  });
  const Figures f = Since(before, Snapshot(c));
  const double b = Seconds([&] { theirs = sqlite.Column(s); });
  Report("full scan in tempo, transp order", theirs.size(), a, b, f);
  if (mine != theirs) Fail("full scans differ");
}

// Only the exclusive append round runs (`--exclusive-append`): for profiling
// that round alone.
bool gExclusiveAppendOnly = false;
// The one group of workloads after the shared appends that runs (`--only`);
// empty: all.
std::string gOnly;
bool Runs(const char* group) { return gOnly.empty() || gOnly == group; }

void RunSize(TOstrakEngineManager& engine, uint32_t rows) {
  TempFolder temp;
  std::printf("\n%u laps\n", rows);
  Header();

  // Appends in one transaction and appends that sync, on tables of their own.
  if (gOnly.empty()) {
    AppendRound(engine, temp, "append, exclusive / one transaction", "x", rows, false, true, "OFF");
    if (gExclusiveAppendOnly) return;
    const uint32_t synced = std::min(rows, kSyncedAppends);
    char syncedName[64];
    std::snprintf(syncedName, sizeof syncedName, "append, flush on / sync FULL (%u)", synced);
    AppendRound(engine, temp, syncedName, "f", synced, true, false, "FULL");
  }

  // The main pair of tables: shared appends, then everything else on them.
  Ours ours(engine, temp.Sub("ours"), false);
  Sqlite sqlite(temp.Sub("sqlite") + "laps.db", "OFF");
  TOstrakCursor& c = ours.Open(false);
  Figures before = Snapshot(c);
  double a = Seconds([&] {
    for (uint32_t n = 1; n <= rows; ++n) ours.Append(n);
  });
  double b = Seconds([&] {
    for (uint32_t n = 1; n <= rows; ++n) sqlite.Append(n);
  });
  Report("append, shared flush off / sync OFF", rows, a, b, Since(before, Snapshot(c)));
  if (c.GetTableRecordCount() != rows || sqlite.Count() != rows) Fail("record counts differ after the appends");
  const std::string fill[3] = {LeafFill(c, 0), LeafFill(c, 1), LeafFill(c, 2)};
  if (gOnly == "full-scan") {
    FullScanInTempoOrder(ours, sqlite, c);
    return;
  }

  std::mt19937 random(20240611u + rows);
  const uint32_t probes = std::min<uint32_t>(rows, 20000);
  std::vector<int32_t> ids(probes);
  for (int32_t& id : ids) id = static_cast<int32_t>(1 + random() % rows);

  // Lookups by idx.
  if (gOnly.empty()) {
    ours.Use(0);
    sqlite3_stmt* s = sqlite.Prepare("SELECT tempo FROM girifree WHERE idx = ?");
    std::vector<int64_t> mine, theirs;
    before = Snapshot(c);
    a = Seconds([&] {
      for (int32_t id : ids) mine.push_back(ours.FindIdx(id) ? GetInt(c, ours.Record(), fTempo) : -1);
    });
    const Figures f = Since(before, Snapshot(c));
    b = Seconds([&] {
      for (int32_t id : ids) {
        sqlite3_bind_int(s, 1, id);
        const auto row = sqlite.Column(s);
        theirs.push_back(row.empty() ? -1 : row[0]);
      }
    });
    Report("lookup by idx", probes, a, b, f);
    if (mine != theirs) Fail("lookups by idx differ");
  }

  // Lookups by tempo with transp (the first match, lowest idx).
  if (gOnly.empty()) {
    ours.Use(2);
    sqlite3_stmt* s =
        sqlite.Prepare("SELECT idx FROM girifree WHERE tempo = ? AND transp = ? ORDER BY idx LIMIT 1");
    std::vector<int64_t> mine, theirs;
    std::vector<Lap> laps;
    for (size_t i = 0; i < ids.size(); ++i) {
      Lap l = MakeLap(static_cast<uint32_t>(ids[i]));
      if (i % 4 == 3) l.Transp = 0;  // no such lap
      laps.push_back(l);
    }
    before = Snapshot(c);
    a = Seconds([&] {
      for (const Lap& l : laps) {
        uint8_t* r = ours.Record();
        std::memset(r, 0, c.GetRecordSize());
        Put(c, r, fTempo, l.Tempo);
        Put(c, r, fTransp, l.Transp);
        mine.push_back(c.Find(false, r, 2, false, 0, r) ? GetInt(c, r, fIdx) : -1);
      }
    });
    const Figures f = Since(before, Snapshot(c));
    b = Seconds([&] {
      for (const Lap& l : laps) {
        sqlite3_bind_int(s, 1, l.Tempo);
        sqlite3_bind_int(s, 2, l.Transp);
        const auto row = sqlite.Column(s);
        theirs.push_back(row.empty() ? -1 : row[0]);
      }
    });
    Report("lookup by tempo, transp", probes, a, b, f);
    if (mine != theirs) Fail("lookups by tempo and transp differ");
  }

  // Date windows on indice1 (data descending, transp), both directions.
  for (const bool forward : {true, false}) {
    ours.Use(1);
    sqlite3_stmt* s = sqlite.Prepare(
        forward ? "SELECT idx FROM girifree WHERE data BETWEEN ? AND ? ORDER BY data DESC, transp, idx"
                : "SELECT idx FROM girifree WHERE data BETWEEN ? AND ? ORDER BY data, transp DESC, idx DESC");
    const uint32_t windows = std::min<uint32_t>(rows / 10, 2000);
    std::vector<std::pair<double, double>> bounds;
    for (uint32_t w = 0; w < windows; ++w) {
      const double low = kFirstPassing + static_cast<double>(random() % (rows / 2)) * 1500.0;
      bounds.emplace_back(low, low + 1500.0 * (1 + random() % 100));
    }
    if (!Runs("windows")) continue;
    std::vector<int64_t> mine, theirs;
    uint64_t scanned = 0;
    before = Snapshot(c);
    a = Seconds([&] {
      std::vector<uint8_t> start(c.GetRecordSize()), end(c.GetRecordSize());
      uint8_t* r = ours.Record();
      for (const auto& [low, high] : bounds) {
        std::memset(start.data(), 0, start.size());
        std::memset(end.data(), 0, end.size());
        Put(c, start.data(), fData, high);  // descending: the later time first
        Put(c, end.data(), fData, low);
        c.SetRange(false, start.data(), 1, end.data(), 1);
        // A scan loop holds one read bracket, as the program's loops do.
        TOstrakScanScope scan;
        scan.Add(c);
        if (forward) {
          c.SetToBegin();
          for (; c.GetNextRecord(r) == 0; c.ScanStep()) mine.push_back(GetInt(c, r, fIdx));
        } else {
          c.SetToEnd();
          for (; c.GetPriorRecord(r) == 0; c.ScanStep()) mine.push_back(GetInt(c, r, fIdx));
        }
        mine.push_back(0);
      }
      c.ResetRange();
    });
    const Figures f = Since(before, Snapshot(c));
    b = Seconds([&] {
      for (const auto& [low, high] : bounds) {
        sqlite3_bind_double(s, 1, low);
        sqlite3_bind_double(s, 2, high);
        const auto part = sqlite.Column(s);
        theirs.insert(theirs.end(), part.begin(), part.end());
        theirs.push_back(0);
      }
    });
    scanned = theirs.size() - windows;
    char name[96];
    std::snprintf(name, sizeof name, "date window on data, %s (%.0f rows each)",
                  forward ? "forward" : "backward", static_cast<double>(scanned) / std::max(1u, windows));
    Report(name, windows, a, b, f);
    if (mine != theirs) Fail(std::string("date windows differ, ") + (forward ? "forward" : "backward"));
  }

  ours.Use(2);
  if (gOnly == "windows") return;
  FilterWorkloads(c, sqlite, random);
  if (!gOnly.empty()) return;

  // Changes of tempo, found by idx.
  {
    ours.Use(0);
    sqlite3_stmt* s = sqlite.Prepare("UPDATE girifree SET tempo = ? WHERE idx = ?");
    const uint32_t changes = std::min<uint32_t>(rows, 10000);
    std::vector<std::pair<int32_t, int32_t>> edits;
    for (uint32_t i = 0; i < changes; ++i)
      edits.emplace_back(static_cast<int32_t>(1 + random() % rows), static_cast<int32_t>(38000 + random() % 40000));
    before = Snapshot(c);
    a = Seconds([&] {
      for (const auto& [id, tempo] : edits) {
        if (!ours.FindIdx(id)) Fail("a lap to change is missing");
        uint8_t* r = ours.Record();
        if (c.GetCurRecord(r, true) != 0) Fail("a lap to change cannot be read");
        Put(c, r, fTempo, tempo);
        c.ModifyRecord(r, true, false, false);
      }
    });
    const Figures f = Since(before, Snapshot(c));
    b = Seconds([&] {
      for (const auto& [id, tempo] : edits) {
        sqlite3_bind_int(s, 1, tempo);
        sqlite3_bind_int(s, 2, id);
        sqlite.Step(s);
      }
    });
    Report("change tempo (found by idx)", changes, a, b, f);
  }

  // Random deletes.
  {
    ours.Use(0);
    sqlite3_stmt* s = sqlite.Prepare("DELETE FROM girifree WHERE idx = ?");
    std::vector<int32_t> all(rows);
    std::iota(all.begin(), all.end(), 1);
    std::shuffle(all.begin(), all.end(), random);
    all.resize(rows / 10);
    before = Snapshot(c);
    a = Seconds([&] {
      for (int32_t id : all) {
        if (!ours.FindIdx(id)) Fail("a lap to delete is missing");
        uint8_t* r = ours.Record();
        if (c.GetCurRecord(r, false) != 0) Fail("a lap to delete cannot be read");
        c.DeleteRecord(r, false);
      }
    });
    const Figures f = Since(before, Snapshot(c));
    b = Seconds([&] {
      for (int32_t id : all) {
        sqlite3_bind_int(s, 1, id);
        sqlite.Step(s);
      }
    });
    Report("random delete (found by idx)", all.size(), a, b, f);
    if (c.GetTableRecordCount() != sqlite.Count()) Fail("record counts differ after the deletes");
  }

  FullScanInTempoOrder(ours, sqlite, c);

  AppendsUnderFilters(ours, sqlite, rows + 1, std::min<uint32_t>(rows, 10000));

  std::printf("  leaf fill after the appends: idx %s; indice1 %s; indice2 %s\n", fill[0].c_str(),
              fill[1].c_str(), fill[2].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {10'000, 100'000, 1'000'000};
  int32_t cacheMb = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cache" && i + 1 < argc) {
      cacheMb = std::clamp(std::stoi(argv[++i]), 1, 1024);
    } else if (arg == "--rows" && i + 1 < argc) {
      sizes = bench::ParseRowList(argv[++i]);
    } else if (arg == "--exclusive-append") {
      gExclusiveAppendOnly = true;
    } else if (arg == "--only" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "windows" || std::string(argv[i + 1]) == "filters" ||
                std::string(argv[i + 1]) == "full-scan")) {
      gOnly = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: storage_vs_sqlite_bench [--rows N[,N...]] [--cache MB] [--exclusive-append] "
                   "[--only windows|filters|full-scan]\n");
      return 2;
    }
  }
  std::printf(
      "Lap table, ours against sqlite3: microseconds per operation and their ratio (ours / sqlite3);\n"
      "ours per operation: data records and index pages read, write runs, flush calls.\n");
  TOstrakToolEngine engine;
  if (cacheMb > 0) {
    TOstrakEngineManager& e = engine.Engine();
    e.MaxTableDataBufferSize = e.MaxTableIndexBufferSize = cacheMb << 20;
    e.MaxTableDataBufferCount = e.MaxTableIndexBufferCount = cacheMb << 14;  // units of 64 bytes and up
    std::printf("cache: %d MB for the data and for the index file of each table\n", cacheMb);
  }
  for (uint32_t rows : sizes) {
    gSize = rows;
    RunSize(engine.Engine(), rows);
    std::fflush(stdout);
  }
  PrintGrowth(100'000, 1'000'000);
  return 0;
}

// SQL statements against sqlite3 on lap-shaped data: the same seeded laps
// written to both engines (the lap table `girifree` with its indexes `idx`,
// `indice1` on `data` descending and `transp`, `indice2` on `tempo` and
// `transp`; a 500-row `nomi` keyed on `transp`), at 10^4, 10^5 and 10^6
// laps unless `--rows N[,N...]` chooses; `--only a,b` runs only the
// workloads whose names hold one of the parts (beside the INSERT).
//
// Durability is matched: by default our COMMIT without flush (the session's
// ForceBufferFlush off) against sqlite3's synchronous OFF; `--durable` pairs
// COMMIT FLUSH with synchronous FULL.
//
// Workloads: 1 bulk INSERT (one prepared statement with "?" parameters, run
// per lap inside one transaction), 2 an indexed filter (one day by `data`),
// 3 an unindexed filter, 4 the ten best laps, 5 GROUP BY `transp`, 6 a join
// with `nomi` for one day, 7 DISTINCT `transp` for one day, 8 a UNION of
// pit-in and pit-out transponders, 9 a DELETE of the laps before a date.
// Each workload's rows (canonicalised: times in ms, texts trimmed, sorted
// unless the order is defined) must be equal, else the run stops with exit
// status 1. Printed per size and workload: rows, both times (the median of
// 3 runs below 10^6 rows, one run at 10^6; DML once), the ratio ours/sqlite;
// then each engine's growth from 10^5 to 10^6. For developers, `--only TEXT`
// runs only the queries whose name holds TEXT (the INSERT always, the DELETE
// never), `--plan` prints our plan of each query run and `--runs N` times
// each query N times (for profiling a query beside the INSERT). `--cache MB`
// sets our data and index caches per table to MB megabytes each (and lifts
// their buffer counts to match) instead of the engine's defaults (32 KB and
// 64 KB; sqlite3's default page cache is 2 MB); the default interim commit
// interval of a DELETE follows the data cache.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/LapSql.h"
#include "bench/RowList.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tools/ToolEngine.h"

namespace {

using namespace bench::lap;

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Our side: a session, a database folder and prepared statements.

class Ours {
 public:
  Ours(TOstrakEngineManager& engine, const std::string& folder, bool durable) : durable_(durable) {
    session_ = std::make_unique<TOstrakSessionManager>(&engine);
    session_->ForceBufferFlush = durable;
    // Opened through the session, as the statements open their tables'
    // database: one manager, so the user's transaction is theirs too.
    db_ = session_->OpenDataDirectory(folder, folder, false, false, false);
    CreateLapTable(*db_, "girifree");
    const std::vector<TOstrakFieldDesc> fields = {Field("transp", kTypeInteger),
                                                  Field("nome", kTypeString, 20, kSubTypeFixedChar)};
    CreateTable(*db_, "nomi", fields, {Index(fields, "", {{1, false}}, true)});
    std::unique_ptr<TOstrakCursor> nomi(TOstrakCursor::Create(db_, false));
    nomi->SetTableName("nomi");
    nomi->Open();
    std::vector<uint8_t> record(nomi->GetRecordSize(), 0);
    for (int32_t t = 1; t <= kTransponders; ++t) {
      nomi->ClearRecordBuffer(record.data());
      Put(*nomi, record.data(), 1, t);
      const std::string name = "Nome" + std::to_string(t);
      nomi->SetFieldValue(2, record.data(), name.c_str(), false, 0);
      nomi->AppendRecord(record.data(), false, true, false, false, false);
    }
    nomi->Close();
  }
  ~Ours() {
    statement_.reset();
    session_->CloseDataDirectory(db_, false);
    session_.reset();
  }

  void Begin() { Run("START TRANSACTION"); }
  void Commit() { Run(durable_ ? "COMMIT FLUSH" : "COMMIT"); }
  void Run(const std::string& sql) {
    TOstrakStatementManager statement(db_);
    statement.Prepare(sql, 1, 1);
    TOstrakCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
  }

  // Lets the last statement and its result go: a workload's time must not
  // hold the freeing of the one before it.
  void Release() { statement_.reset(); }

  void Prepare(const std::string& sql) {
    statement_ = std::make_unique<TOstrakStatementManager>(db_);
    statement_->Prepare(sql, 1, 1);
  }

  // Runs the prepared statement; the canonical rows of a result.
  Rows Execute(const std::vector<Param>& params, bool read = true, std::string* plan = nullptr) {
    return ExecuteStatement(*statement_, params, read, plan);
  }

  uint32_t RowsAffected() const { return statement_->RowsAffected; }

 private:
  bool durable_;
  std::unique_ptr<TOstrakSessionManager> session_;
  TOstrakDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOstrakStatementManager> statement_;
};

// ---------------------------------------------------------------------------
// Workloads.

struct Workload {
  const char* Name;
  std::string Ours;
  std::string Sqlite;  // empty: the same text as ours
  bool Ordered;
  std::vector<Param> Params;
};

struct Timing {
  size_t Rows = 0;
  double OurMs = 0, SqliteMs = 0;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<Workload> Queries() {
  const std::vector<Param> day = OneDay();
  return {
      {"2 indexed filter (one day)", kOneDaySelect, "", false, day},
      {"3 unindexed filter", "SELECT idx, hits, cognome FROM girifree WHERE hits > 90 AND UPPER(cognome) = 'ROSSI'",
       "", false, {}},
      {"4 ten best laps", "SELECT transp, tempo FROM girifree ORDER BY tempo, transp TOP 10",
       "SELECT transp, tempo FROM girifree ORDER BY tempo, transp LIMIT 10", true, {}},
      {"5 GROUP BY transp", "SELECT transp, MIN(tempo), COUNT(*) FROM girifree GROUP BY transp", "", false, {}},
      {"6 join nomi (one day)",
       "SELECT g.idx, n.nome FROM girifree g INNER JOIN nomi n ON g.transp = n.transp "
       "WHERE g.data >= ? AND g.data < ?",
       "", false, day},
      {"7 DISTINCT transp (one day)", "SELECT DISTINCT transp FROM girifree WHERE data >= ? AND data < ?", "", false,
       day},
      {"8 UNION pit-in/pit-out",
       "SELECT transp FROM girifree WHERE tipo = 1 UNION SELECT transp FROM girifree WHERE tipo = 2", "", false, {}},
  };
}

// `only`: a developer's choice of workloads, parts of their names separated
// by commas (all when empty).
bool Chosen(const std::string& only, const std::string& name) {
  if (only.empty()) return true;
  std::stringstream parts(only);
  for (std::string part; std::getline(parts, part, ',');) {
    if (!part.empty() && name.find(part) != std::string::npos) return true;
  }
  return false;
}

// Developer choices: the queries to run (empty: all) and whether to print plans.
struct Choice {
  std::string Only;
  bool Plan = false;
  int Runs = 0;  // 0: 3 below 10^6 rows, 1 from there on
};

std::map<std::string, Timing> RunSize(TOstrakEngineManager& engine, uint32_t rows, bool durable,
                                      std::vector<std::string>& order, const Choice& choice) {
  char pattern[] = "/tmp/sql_vs_sqlite_XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("mkdtemp");
  const std::string folder = pattern;
  std::map<std::string, Timing> timings;
  {
    Ours ours(engine, folder + "/", durable);
    SqlitePeer peer(folder + "/peer.db", durable);
    const auto note = [&](const std::string& name) {
      if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    };
    // 1. Bulk insert.
    {
      const std::string insert = LapInsertText();
      Timing& t = timings["1 bulk INSERT"];
      note("1 bulk INSERT");
      double start = Now();
      ours.Prepare(insert);
      ours.Begin();
      for (uint32_t n = 1; n <= rows; ++n) ours.Execute(LapParams(MakeLap(n, rows)), false);
      ours.Commit();
      t.OurMs = Now() - start;
      start = Now();
      peer.Prepare(insert);
      peer.Exec("BEGIN");
      for (uint32_t n = 1; n <= rows; ++n) peer.Execute(LapParams(MakeLap(n, rows)));
      peer.Exec("COMMIT");
      t.SqliteMs = Now() - start;
      t.Rows = rows;
      ours.Prepare("SELECT COUNT(*), MIN(idx), MAX(idx) FROM girifree");
      peer.Prepare("SELECT COUNT(*), MIN(idx), MAX(idx) FROM girifree");
      Compare("1 bulk INSERT", ours.Execute({}), peer.Execute({}), true);
    }
    const int runs = choice.Runs > 0 ? choice.Runs : rows >= 1'000'000 ? 1 : 3;
    for (const Workload& w : Queries()) {
      if (!Chosen(choice.Only, w.Name)) continue;
      note(w.Name);
      std::vector<double> ourTimes, peerTimes;
      Rows ourRows, peerRows;
      for (int r = 0; r < runs; ++r) {
        ours.Release();
        double start = Now();
        ours.Prepare(w.Ours);
        std::string plan;
        ourRows = ours.Execute(w.Params, true, choice.Plan && r == 0 ? &plan : nullptr);
        ourTimes.push_back(Now() - start);
        if (!plan.empty()) std::printf("%s\n", plan.c_str());
        peer.Release();
        start = Now();
        peer.Prepare(w.Sqlite.empty() ? w.Ours : w.Sqlite);
        peerRows = peer.Execute(w.Params);
        peerTimes.push_back(Now() - start);
      }
      Compare(w.Name, ourRows, peerRows, w.Ordered);
      timings[w.Name] = {ourRows.size(), Median(ourTimes), Median(peerTimes)};
    }
    // 9. Delete the first ten days.
    if (Chosen(choice.Only, "9 DELETE before a date")) {
      const char* name = "9 DELETE before a date";
      note(name);
      const std::vector<Param> date = {Value(kTypeTimestamp, kFirstPassing + 10 * kDayMs)};
      Timing& t = timings[name];
      ours.Release();
      double start = Now();
      ours.Prepare("DELETE FROM girifree WHERE data < ?");
      ours.Execute(date, false);
      t.OurMs = Now() - start;
      const uint32_t ourDeleted = ours.RowsAffected();
      peer.Release();
      start = Now();
      peer.Prepare("DELETE FROM girifree WHERE data < ?");
      peer.Execute(date);
      t.SqliteMs = Now() - start;
      const int peerDeleted = peer.Changes();
      if (static_cast<int>(ourDeleted) != peerDeleted) {
        Fail(std::string(name) + ": " + std::to_string(ourDeleted) + " rows against sqlite3's " +
             std::to_string(peerDeleted));
      }
      t.Rows = ourDeleted;
      ours.Prepare("SELECT COUNT(*), MIN(data) FROM girifree");
      peer.Prepare("SELECT COUNT(*), MIN(data) FROM girifree");
      Compare(name, ours.Execute({}), peer.Execute({}), true);
    }
  }
  std::filesystem::remove_all(folder);
  return timings;
}

}  // namespace

static int Run(int argc, char** argv) {
  std::vector<uint32_t> sizes = {10'000, 100'000, 1'000'000};
  bool durable = false;
  int cacheMb = 0;
  Choice choice;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--durable") {
      durable = true;
    } else if (arg == "--rows" && i + 1 < argc) {
      sizes = bench::ParseRowList(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      choice.Only = argv[++i];
    } else if (arg == "--plan") {
      choice.Plan = true;
    } else if (arg == "--cache" && i + 1 < argc) {
      cacheMb = std::clamp(std::atoi(argv[++i]), 0, 1024);
    } else if (arg == "--runs" && i + 1 < argc) {
      choice.Runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: sql_vs_sqlite [--rows N[,N...]] [--durable] [--only WORKLOAD[,WORKLOAD...]] [--plan] [--runs N] [--cache MB]\n");
      return 2;
    }
  }
  ostrak::TOstrakToolEngine engine;
  if (cacheMb > 0) {
    ostrak::TOstrakEngineManager& e = engine.Engine();
    e.MaxTableDataBufferSize = e.MaxTableIndexBufferSize = cacheMb << 20;
    e.MaxTableDataBufferCount = e.MaxTableIndexBufferCount = cacheMb << 14;  // units of 64 bytes and up
    std::printf("cache: %d MB for the data and for the index file of each table\n", cacheMb);
  }
  std::printf("durability: %s\n", durable ? "our COMMIT FLUSH (ForceBufferFlush on) against sqlite3 synchronous=FULL"
                                          : "our COMMIT without flush (ForceBufferFlush off) against sqlite3 "
                                            "synchronous=OFF");
  std::map<uint32_t, std::map<std::string, Timing>> all;
  std::vector<std::string> order;
  for (uint32_t rows : sizes) {
    all[rows] = RunSize(engine.Engine(), rows, durable, order, choice);
    std::printf("\n%u laps (median of %d runs; DML once)\n", rows,
                choice.Runs > 0 ? choice.Runs : rows >= 1'000'000 ? 1 : 3);
    std::printf("%-30s %9s %12s %12s %8s\n", "workload", "rows", "ours ms", "sqlite ms", "ratio");
    for (const std::string& name : order) {
      const Timing& t = all[rows][name];
      std::printf("%-30s %9zu %12.1f %12.1f %8.2f\n", name.c_str(), t.Rows, t.OurMs, t.SqliteMs,
                  t.SqliteMs > 0 ? t.OurMs / t.SqliteMs : 0.0);
    }
    std::fflush(stdout);
  }
  if (all.count(100'000) != 0 && all.count(1'000'000) != 0) {
    std::printf("\ngrowth from 10^5 to 10^6 laps\n%-30s %10s %10s %10s\n", "workload", "ours", "sqlite", "ours/sq");
    for (const std::string& name : order) {
      const Timing& a = all[100'000][name];
      const Timing& b = all[1'000'000][name];
      const double ours = a.OurMs > 0 ? b.OurMs / a.OurMs : 0, theirs = a.SqliteMs > 0 ? b.SqliteMs / a.SqliteMs : 0;
      std::printf("%-30s %10.2f %10.2f %10.2f\n", name.c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    }
  }
  std::printf("\nall workloads returned equal results\n");
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_vs_sqlite: %s\n", e.what());
    return 1;
  }
}

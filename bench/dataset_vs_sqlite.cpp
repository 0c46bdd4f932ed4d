// The components against the engine alone and against sqlite3: the same
// seeded laps (bench/LapTable.h) in our lap table and in sqlite3, in one
// process, at 10^4, 10^5 and 10^6 laps unless `--rows N[,N...]` chooses;
// `--only W[,W...]` runs only the workloads of those numbers (for a profile).
// Each workload runs three ways: through the components (a table or a
// query); through the cursor or the statement manager alone, making the
// calls the components make; through sqlite3's C API with prepared
// statements.
//
// Durability as in bench/sql_vs_sqlite: our commits without flush (the
// session's ForceBufferFlush off) against sqlite3's synchronous OFF.
//
// Workloads: 1 open and scan in `indice1` order reading transp, tempo, data;
// 2 1,000 Locates by idx; 3 a filter on transp and a three-day window,
// scanned; 4 `... WHERE transp = :Ptransp AND data >= :Pdata` 100 times with
// new values (prepared once); 5 1,000 posted inserts, then 1,000 tempo edits
// located by idx. Each way's rows and checksum must agree, else the
// run stops with exit status 1. Printed per size and workload: rows, the
// three times (the median of 3 runs below 10^6 laps, one run at 10^6 and for
// the writes), ours/sqlite3 and component/cursor.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

#include "bench/RowList.h"
#include "bench/LapTable.h"
#include "bench/SqliteText.h"
#include "dbengine/components/Database.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Query.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/Table.h"
#include "dbengine/sql/StatementManager.h"
#include "platform/DateTime.h"
#include "platform/SettingsSource.h"

namespace {

using namespace bench::lap;

// These counts are shared by the three ways of a workload, so changing one keeps the ways
// comparable. The workload names spell the numbers out as plain text and have to be changed along
// with them.
constexpr int kLocates = 1000;
constexpr int kWrites = 1000;
constexpr int kQueries = 100;

// std::exit does not unwind the stack, so the destructors of Ours and Peer do not run and the
// folder made by RunSize stays on disk.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dataset_vs_sqlite: %s\n", what.c_str());
  std::exit(1);
}

// Milliseconds on a monotonic clock with an arbitrary start, so only the difference of two calls
// means anything.
double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a workload saw: rows and a checksum of their values.
struct Seen {
  int64_t Rows = 0;
  uint64_t Sum = 0;
  // Adding the rows up makes the sum independent of their order, so two ways may deliver equal
  // keys in a different sequence and still agree. Transponder 17, tempo 40000 and data 5 add
  // 17000051 + 1240000 + 5 = 18240056. The total is unsigned, so wrapping round is well defined.
  void Add(int64_t transp, int64_t tempo, int64_t data) {
    ++Rows;
    Sum += static_cast<uint64_t>(transp * 1'000'003 + tempo * 31 + data);
  }
  bool operator==(const Seen&) const = default;
};

// The three-day window of the filter, as the filter's date texts and in ms.
struct Window {
  // The lower bound belongs to the window and the upper one does not; the filter and the SQL both
  // use >= and <.
  std::string FromText, ToText;
  int64_t FromMs = 0, ToMs = 0;
};

// The window runs from midnight to midnight and covers days 12, 13 and 14 after the day of the
// first passing. If that day were number 738000, the bounds would be days 738012 and 738015, and
// the first would become platform day 44418, written 2021-08-10.
Window ThreeDays() {
  const int64_t firstDay = static_cast<int64_t>(kFirstPassing / kDayMs);
  Window w;
  w.FromMs = (firstDay + 12) * static_cast<int64_t>(kDayMs);
  w.ToMs = (firstDay + 15) * static_cast<int64_t>(kDayMs);
  auto text = [](int64_t day) {
    // Our day 1 is 1 January of year 1; the platform counts from 1899-12-30.
    const platform::CivilDate d = platform::CivilOfDayNumber(day - 693594);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
    return std::string(buffer);
  };
  w.FromText = text(firstDay + 12);
  w.ToText = text(firstDay + 15);
  return w;
}

// Spreads the lookups over the table instead of walking it in order. The result lies in 1..rows,
// the idx values of the seeded laps: with 10000 laps, i = 2 gives 15838 % 10000 + 1 = 5839. As
// 7919 is prime, no idx repeats within the 1000 lookups at the default sizes. `rows` must not be
// zero.
int32_t LocatedIdx(int i, uint32_t rows) { return static_cast<int32_t>((static_cast<uint32_t>(i) * 7919u) % rows + 1); }
// A different tempo for each edit, 40000 to 40999 ms, so an edit that is lost or lands on another
// row shows up in the checksum.
int32_t EditedTempo(int i) { return 40000 + i; }
// Stays within 1..kTransponders and starts at 1 for i = 0.
int32_t QueriedTransp(int i) { return 1 + (i * 37) % kTransponders; }
// Repeats after 20 days, so query 23 has the same lower bound as query 3, three days after the
// first passing, while the transponder is chosen separately.
int64_t QueriedData(int i) { return static_cast<int64_t>(kFirstPassing + (i % 20) * kDayMs); }

// ---------------------------------------------------------------------------
// sqlite3.

class Peer {
 public:
  // The indexes exist before the laps go in, so each insert maintains them. Laps are inserted in
  // the order of n into an empty table, which gives lap n the idx n that LocatedIdx relies on. One
  // transaction covers the whole load; after the COMMIT the connection is back in autocommit mode.
  Peer(const std::string& path, uint32_t rows) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail("sqlite3_open");
    Exec("PRAGMA synchronous=OFF");
    for (const char* sql : bench::kSqliteLapTable) Exec(sql);
    Exec("BEGIN");
    for (uint32_t n = 1; n <= rows; ++n) Insert(MakeLap(n, rows));
    Exec("COMMIT");
  }
  // The statements go first: sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  ~Peer() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  void Exec(const std::string& sql) {
    if (const std::string error = bench::SqliteExec(db_, sql); !error.empty()) Fail(error);
  }
  // A prepared statement, kept for the run and reset for each use.
  sqlite3_stmt* Statement(const std::string& sql) {
    // A reference into the map, so that preparing the statement stores its pointer there. A new
    // text gets a null entry and is prepared below; later calls with the same text skip that and
    // get the same statement back.
    sqlite3_stmt*& statement = statements_[sql];
    if (statement == nullptr && sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      Fail(std::string("sqlite3: ") + sqlite3_errmsg(db_));
    }
    // A statement that has been stepped must be reset before it can be bound again. Clearing sets
    // every parameter to NULL, so no value of the previous use carries over. Rows still being read
    // from the same text are cut off by this, so a caller finishes one use before asking for the
    // next.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return statement;
  }
  void Insert(const Lap& l) {
    // idx is left out of the column list, so sqlite3 assigns it. The 19 placeholders are bound by
    // position, and the bindings below have to follow the order of the columns named here.
    sqlite3_stmt* s = Statement(
        "INSERT INTO girifree (transp, tempo, interm1, interm2, interm3, data, flStampa, tTransp, hits, strength, "
        "battlow, trVolt, trTemp, tipo, nGiro, nome, cognome, categ, pagato) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const int64_t ints[] = {l.Transp, l.Tempo, l.Interm[0], l.Interm[1], l.Interm[2]};
    for (int i = 0; i < 5; ++i) sqlite3_bind_int64(s, i + 1, ints[i]);
    sqlite3_bind_double(s, 6, l.Data);
    const int64_t more[] = {l.FlStampa, l.TTransp, l.Hits, l.Strength, l.Battlow};
    // Parameter 6 is `data`, bound as a double above, so this second group starts at 7 and ends at
    // 11.
    for (int i = 0; i < 5; ++i) sqlite3_bind_int64(s, i + 7, more[i]);
    sqlite3_bind_double(s, 12, l.TrVolt);
    sqlite3_bind_double(s, 13, l.TrTemp);
    sqlite3_bind_int64(s, 14, l.Tipo);
    sqlite3_bind_int64(s, 15, l.NGiro);
    // SQLITE_TRANSIENT makes sqlite3 take its own copy of the text, so the binding does not depend
    // on how long the lap lives. The length -1 means up to the terminating zero.
    sqlite3_bind_text(s, 16, l.Nome.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 17, l.Cognome.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 18, l.Categ.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 19, l.Pagato);
    Step(s);
  }
  // True while there is a row to read, false once the statement has finished. Any other result
  // ends the program, so callers have no error to handle.
  static bool Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("sqlite3_step");
    return rc == SQLITE_ROW;
  }
  // Rows of a statement whose columns are transp, tempo, data.
  static void Scan(sqlite3_stmt* s, Seen& seen) {
    while (Step(s)) {
      // `data` is REAL in sqlite3; it is cut to whole milliseconds here as in the cursor's Read,
      // so that the checksums can match.
      seen.Add(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
               static_cast<int64_t>(sqlite3_column_double(s, 2)));
    }
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
};

// ---------------------------------------------------------------------------
// Our engine: the components and the cursor alone on one database.

struct Ours {
  // Flushing is switched off before the database opens and is filled, so the load runs under the
  // same setting as the timed writes.
  Ours(const std::string& folder, uint32_t rows) : rows(rows) {
    session.SetSessionName("Bench");
    session.SetForceBufferFlush(false);
    database.SetSessionName("Bench");
    database.SetDatabaseName("Laps");
    database.SetDirectory(folder);
    database.Open();
    FillLapTable(*database.Handle(), "girifree", rows);
  }
  ~Ours() { database.Close(); }

  // The table is returned closed, so a workload can still set a filter, and the opening falls
  // within the measured time.
  std::unique_ptr<ostraktb::TOstrakTable> Table(const std::string& index = {}) {
    auto t = std::make_unique<ostraktb::TOstrakTable>(nullptr);
    t->SetSessionName("Bench");
    t->SetDatabaseName("Laps");
    t->SetTableName("girifree");
    if (!index.empty()) t->SetIndexName(index);
    return t;
  }
  // Unlike Table, this returns an open cursor, and the index is chosen after the opening. The
  // caller owns it and must drop it before the database closes.
  std::unique_ptr<TOstrakCursor> Cursor(const std::string& index = {}) {
    std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(database.Handle(), false));
    c->SetTableName("girifree");
    c->Open();
    if (!index.empty()) c->SetIndexName(index);
    return c;
  }
  static void Read(TOstrakCursor& c, const uint8_t* record, Seen& seen) {
    int32_t transp = 0, tempo = 0;
    double data = 0;
    bool isNull = false;
    c.GetFieldValue(fTransp, record, &transp, isNull);
    c.GetFieldValue(fTempo, record, &tempo, isNull);
    c.GetFieldValue(fData, record, &data, isNull);
    seen.Add(transp, tempo, static_cast<int64_t>(data));
  }
  // The fields a workload reads, found once per open as the program's
  // persistent fields are.
  struct LapFields {
    // Plain pointers to fields of the data set, which has to outlive this object. The query
    // workload builds a new one after each Open.
    explicit LapFields(datalayer::TDataSet& t)
        : Transp(t.FieldByName("transp")), Tempo(t.FieldByName("tempo")), Data(t.FieldByName("data")) {}
    datalayer::TField *Transp, *Tempo, *Data;
  };
  // Both times are taken in milliseconds, the unit in which the cursor and sqlite3 deliver them,
  // so that the three sums are comparable.
  static void Read(const LapFields& f, Seen& seen) {
    seen.Add(f.Transp->AsInteger(), f.Tempo->AsMilliseconds(), f.Data->AsMilliseconds());
  }

  uint32_t rows;
  // The order of these members matters: the scope is given the address of the settings, and the
  // session and the database are created after the engine scope. Destruction runs the other way,
  // so the database and the session go before the engine, and the settings last.
  platform::MemorySettings settings;
  ostraktb::TOstrakEngineScope scope{&settings};
  ostraktb::TOstrakSession session{nullptr};
  ostraktb::TOstrakDatabase database{nullptr};
};

// ---------------------------------------------------------------------------
// The workloads, each three ways.

struct Way {
  std::function<Seen()> Run;
};
struct Workload {
  // Starts with the workload's number, which RunSize reads back from the text to apply `--only`.
  std::string Name;
  // A workload that changes the tables is run once at every size, since a second run would append
  // its laps again.
  bool Writes;
  Way Component, Cursor, Sqlite;
};

// Only builds the closures; nothing is read or written until Measure calls them. They refer to
// `ours` and `peer`, so they must run while both exist. `rows`, `filter` and `sql` are locals of
// this function and are therefore captured by copy.
std::vector<Workload> Workloads(Ours& ours, Peer& peer, const Window& window) {
  const uint32_t rows = ours.rows;
  std::vector<Workload> list;

  list.push_back({"1 scan indice1", false,
                  {[&] {
                     Seen seen;
                     // Made and opened inside the closure, so each run pays for the opening as
                     // well as the scan.
                     auto t = ours.Table("indice1");
                     t->Open();
                     const Ours::LapFields f(*t);
                     for (; !t->Eof(); t->Next()) Ours::Read(f, seen);
                     return seen;
                   }},
                  {[&] {
                     Seen seen;
                     auto c = ours.Cursor("indice1");
                     std::vector<uint8_t> record(c->GetRecordSize());
                     // The cursor has to stand before the first record, since GetNextRecord moves
                     // on before it reads. Any code other than 0 ends the loop.
                     c->SetToBegin();
                     while (c->GetNextRecord(record.data()) == 0) Ours::Read(*c, record.data(), seen);
                     return seen;
                   }},
                  {[&] {
                     Seen seen;
                     // The same keys as the sqlite3 index `indice1`, so the rows can be taken in
                     // index order without a sort.
                     Peer::Scan(peer.Statement("SELECT transp, tempo, data FROM girifree ORDER BY data DESC, transp"),
                                seen);
                     return seen;
                   }}});

  list.push_back({"2 1000 Locate by idx", false,
                  {[&, rows] {
                     Seen seen;
                     auto t = ours.Table();
                     t->Open();
                     const Ours::LapFields f(*t);
                     for (int i = 0; i < kLocates; ++i) {
                       // A lap that is not found adds nothing, so a miss in one way shows as a
                       // smaller row count.
                       if (t->Locate("idx", datalayer::Variant(LocatedIdx(i, rows)), {})) Ours::Read(f, seen);
                     }
                     return seen;
                   }},
                  {[&, rows] {
                     Seen seen;
                     auto c = ours.Cursor();
                     // Two buffers: one holds the key being looked for, the other receives the
                     // record that was found.
                     std::vector<uint8_t> search(c->GetRecordSize()), found(c->GetRecordSize());
                     const uint16_t fields[] = {fIdx, 0};
                     for (int i = 0; i < kLocates; ++i) {
                       // Emptied for each lookup, so that idx is the only field set in the search
                       // record.
                       c->ClearRecordBuffer(search.data());
                       Put(*c, search.data(), fIdx, LocatedIdx(i, rows));
                       if (c->Locate(1, fields, search.data(), false, 0, found.data())) Ours::Read(*c, found.data(), seen);
                     }
                     return seen;
                   }},
                  {[&, rows] {
                     Seen seen;
                     for (int i = 0; i < kLocates; ++i) {
                       // idx is the INTEGER PRIMARY KEY and so the rowid of the table: the
                       // statement goes straight to the row and yields at most one.
                       sqlite3_stmt* s = peer.Statement("SELECT transp, tempo, data FROM girifree WHERE idx = ?");
                       sqlite3_bind_int64(s, 1, LocatedIdx(i, rows));
                       Peer::Scan(s, seen);
                     }
                     return seen;
                   }}});

  // Used unchanged by the component and by the cursor. The sqlite3 statement of this workload
  // repeats the condition, transponder 17 included, so a change here has to be made there too.
  const std::string filter =
      "transp = 17 AND data >= '" + window.FromText + "' AND data < '" + window.ToText + "'";
  list.push_back({"3 filter transp + 3 days", false,
                  {[&, filter] {
                     Seen seen;
                     auto t = ours.Table();
                     // The filter is set before the opening, so the first row the loop sees
                     // already passes it.
                     t->SetFilter(filter);
                     t->SetFiltered(true);
                     t->Open();
                     const Ours::LapFields f(*t);
                     for (; !t->Eof(); t->Next()) Ours::Read(f, seen);
                     return seen;
                   }},
                  {[&, filter] {
                     Seen seen;
                     auto c = ours.Cursor();
                     uint32_t handle = 0;
                     // Adding the filter only yields a handle; it has to be activated by that
                     // handle before the cursor is placed at the beginning.
                     c->AddFilter(filter, nullptr, true, TOstrakMethodRef{}, false, true, false, false, handle);
                     c->ActivateFilter(handle);
                     std::vector<uint8_t> record(c->GetRecordSize());
                     c->SetToBegin();
                     while (c->GetNextRecord(record.data()) == 0) Ours::Read(*c, record.data(), seen);
                     return seen;
                   }},
                  {[&] {
                     Seen seen;
                     sqlite3_stmt* s =
                         peer.Statement("SELECT transp, tempo, data FROM girifree WHERE transp = 17 AND data >= ? AND data < ?");
                     sqlite3_bind_double(s, 1, static_cast<double>(window.FromMs));
                     sqlite3_bind_double(s, 2, static_cast<double>(window.ToMs));
                     Peer::Scan(s, seen);
                     return seen;
                   }}});

  const std::string sql = "SELECT transp, tempo, data FROM girifree WHERE transp = :Ptransp AND data >= :Pdata";
  list.push_back({"4 100 parameterised queries", false,
                  {[&, sql] {
                     Seen seen;
                     auto q = std::make_unique<ostraktb::TOstrakQuery>(nullptr);
                     q->SetSessionName("Bench");
                     q->SetDatabaseName("Laps");
                     // The text is set once, outside the loop; each round changes only the two
                     // parameter values and opens and closes the query.
                     q->SetSQL(sql);
                     for (int i = 0; i < kQueries; ++i) {
                       q->ParamByName("Ptransp")->SetAsInteger(QueriedTransp(i));
                       q->ParamByName("Pdata")->SetAsDateTimeMs(QueriedData(i));
                       q->Open();
                       const Ours::LapFields f(*q);
                       for (; !q->Eof(); q->Next()) Ours::Read(f, seen);
                       q->Close();
                     }
                     return seen;
                   }},
                  {[&, sql] {
                     Seen seen;
                     // Prepared once for all rounds, like the query component. The parameters are
                     // positional here, so the order of `defs` has to follow that of the question
                     // marks.
                     ostrak::TOstrakStatementManager statement(ours.database.Handle());
                     statement.Prepare("SELECT transp, tempo, data FROM girifree WHERE transp = ? AND data >= ?", 1, 1);
                     TOstrakFieldDesc defs[2];
                     defs[0].SetDataType(kTypeInteger);
                     defs[0].SetSize(4);
                     defs[0].SetOffset(0);
                     defs[1].SetDataType(kTypeTimestamp);
                     defs[1].SetSize(8);
                     defs[1].SetOffset(5);
                     // Each value has one byte in front of it, and the offsets in `defs` point to
                     // that byte: 1 + 4 bytes for the transponder at offset 0 and 1 + 8 for the
                     // time at offset 5, 14 bytes in all.
                     uint8_t record[14] = {};
                     for (int i = 0; i < kQueries; ++i) {
                       const int32_t transp = QueriedTransp(i);
                       const double data = static_cast<double>(QueriedData(i));
                       record[0] = 1;
                       // Copied byte by byte because the values start at offsets 1 and 6, which
                       // are not aligned for their types.
                       std::memcpy(record + 1, &transp, 4);
                       record[5] = 1;
                       std::memcpy(record + 6, &data, 8);
                       TOstrakCursor* result = nullptr;
                       std::string plan;
                       statement.Execute(result, 2, defs, record, sizeof record, nullptr, false, plan, false, false,
                                         false);
                       if (result == nullptr) continue;
                       // Sized from the result, whose records hold the selected columns and not
                       // the whole lap.
                       std::vector<uint8_t> row(result->GetRecordSize());
                       result->SetToBegin();
                       while (result->GetNextRecord(row.data()) == 0) {
                         int32_t t = 0, tempo = 0;
                         double d = 0;
                         bool isNull = false;
                         // Here the field numbers are positions in the select list, 1 to 3, and
                         // not the lap table's own fTransp, fTempo and fData.
                         result->GetFieldValue(1, row.data(), &t, isNull);
                         result->GetFieldValue(2, row.data(), &tempo, isNull);
                         result->GetFieldValue(3, row.data(), &d, isNull);
                         seen.Add(t, tempo, static_cast<int64_t>(d));
                       }
                     }
                     return seen;
                   }},
                  {[&] {
                     Seen seen;
                     for (int i = 0; i < kQueries; ++i) {
                       sqlite3_stmt* s =
                           peer.Statement("SELECT transp, tempo, data FROM girifree WHERE transp = ? AND data >= ?");
                       sqlite3_bind_int64(s, 1, QueriedTransp(i));
                       sqlite3_bind_double(s, 2, static_cast<double>(QueriedData(i)));
                       Peer::Scan(s, seen);
                     }
                     return seen;
                   }}});
  // Writes, last: each way appends the same 1,000 laps (our table gets them
  // twice) and sets the same tempo on the same 1,000 seeded ones; the
  // checksum counts what was written.
  list.push_back({"5 1000 inserts + 1000 edits", true,
                  {[&, rows] {
                     Seen seen;
                     auto t = ours.Table();
                     t->Open();
                     const Ours::LapFields f(*t);
                     datalayer::TField* cognome = t->FieldByName("cognome");
                     for (int i = 1; i <= kWrites; ++i) {
                       // Numbers above `rows` continue the seeded series, so every way produces
                       // the same new laps without keeping a list of them.
                       const Lap l = MakeLap(rows + i, rows);
                       // One record at a time: Append starts it, the fields are set, and Post
                       // stores it. These four fields are also the ones the cursor's way fills.
                       t->Append();
                       f.Transp->SetAsInteger(l.Transp);
                       f.Tempo->SetAsMilliseconds(l.Tempo);
                       f.Data->SetAsMilliseconds(static_cast<int64_t>(l.Data));
                       cognome->SetAsString(l.Cognome);
                       t->Post();
                       // For an insert the checksum takes the values that were meant to be
                       // written; for an edit, further down, it takes the record after the change.
                       // With nothing missed, the workload counts 2000 rows.
                       seen.Add(l.Transp, l.Tempo, static_cast<int64_t>(l.Data));
                     }
                     for (int i = 0; i < kWrites; ++i) {
                       // LocatedIdx never goes above `rows`, so the edits fall on seeded laps even
                       // after new ones have been appended.
                       if (!t->Locate("idx", datalayer::Variant(LocatedIdx(i, rows)), {})) continue;
                       t->Edit();
                       f.Tempo->SetAsMilliseconds(EditedTempo(i));
                       t->Post();
                       Ours::Read(f, seen);
                     }
                     return seen;
                   }},
                  {[&, rows] {
                     Seen seen;
                     auto c = ours.Cursor();
                     std::vector<uint8_t> record(c->GetRecordSize()), search(c->GetRecordSize());
                     for (int i = 1; i <= kWrites; ++i) {
                       const Lap l = MakeLap(rows + i, rows);
                       c->ClearRecordBuffer(record.data());
                       Put(*c, record.data(), fTransp, l.Transp);
                       Put(*c, record.data(), fTempo, l.Tempo);
                       Put(*c, record.data(), fData, l.Data);
                       c->SetFieldValue(fCognome, record.data(), l.Cognome.c_str(), false, 0);
                       c->AppendRecord(record.data(), true, true, false, false, false);
                       seen.Add(l.Transp, l.Tempo, static_cast<int64_t>(l.Data));
                     }
                     const uint16_t fields[] = {fIdx, 0};
                     for (int i = 0; i < kWrites; ++i) {
                       c->ClearRecordBuffer(search.data());
                       Put(*c, search.data(), fIdx, LocatedIdx(i, rows));
                       if (!c->Locate(1, fields, search.data(), false, 0, record.data())) continue;
                       // Fetches the located record again before changing it; a code other than 0
                       // is raised as an engine error. ModifyRecord then gets this whole record
                       // with only the tempo replaced.
                       if (const uint16_t code = c->GetCurRecord(record.data(), true); code != 0) c->RaiseError(code, "");
                       Put(*c, record.data(), fTempo, EditedTempo(i));
                       c->ModifyRecord(record.data(), true, true, false);
                       Ours::Read(*c, record.data(), seen);
                     }
                     return seen;
                   }},
                  {[&, rows] {
                     Seen seen;
                     for (int i = 1; i <= kWrites; ++i) {
                       const Lap l = MakeLap(rows + i, rows);
                       // Runs outside a BEGIN, so sqlite3 commits each lap by itself.
                       peer.Insert(l);
                       seen.Add(l.Transp, l.Tempo, static_cast<int64_t>(l.Data));
                     }
                     for (int i = 0; i < kWrites; ++i) {
                       // tempo is the leading column of `indice2`, so each update that changes it
                       // also moves an index entry.
                       sqlite3_stmt* s = peer.Statement("UPDATE girifree SET tempo = ? WHERE idx = ?");
                       sqlite3_bind_int64(s, 1, EditedTempo(i));
                       sqlite3_bind_int64(s, 2, LocatedIdx(i, rows));
                       Peer::Step(s);
                       // Reads the lap back, so the checksum covers what the table now holds. This
                       // text has its own statement, and the update has already run to its end.
                       s = peer.Statement("SELECT transp, tempo, data FROM girifree WHERE idx = ?");
                       sqlite3_bind_int64(s, 1, LocatedIdx(i, rows));
                       Peer::Scan(s, seen);
                     }
                     return seen;
                   }}});

  return list;
}

struct Timing {
  int64_t Rows = 0;
  double Component = 0, Cursor = 0, Sqlite = 0;
};

// Takes a copy because it sorts. Three times give the middle one, a single time gives itself, and
// an even number would give the upper of the two middle ones. The list must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs one way `runs` times; the median time and what the last run saw.
double Measure(const Way& way, int runs, Seen& seen) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const double start = Now();
    // Overwritten by every run, so the caller compares what the last run saw.
    seen = way.Run();
    times.push_back(Now() - start);
  }
  return Median(times);
}

// Builds both stores afresh for this size, runs the chosen workloads on them and removes the
// folder. The process id in its name keeps two benchmarks running at once apart.
std::vector<std::pair<std::string, Timing>> RunSize(uint32_t rows, const std::vector<uint32_t>& only) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("korvex-dataset-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::vector<std::pair<std::string, Timing>> timings;
  {
    // The inner block closes both databases before their folder is removed below.
    Ours ours(folder, rows);
    Peer peer(folder + "/peer.db", rows);
    for (const Workload& w : Workloads(ours, peer, ThreeDays())) {
      // std::stoul stops at the first character that is not a digit, so "1 scan indice1" gives 1.
      const uint32_t number = static_cast<uint32_t>(std::stoul(w.Name));
      if (!only.empty() && std::find(only.begin(), only.end(), number) == only.end()) continue;
      const int runs = w.Writes || rows >= 1'000'000 ? 1 : 3;
      Seen component, cursor, sqlite;
      Timing t;
      t.Component = Measure(w.Component, runs, component);
      t.Cursor = Measure(w.Cursor, runs, cursor);
      t.Sqlite = Measure(w.Sqlite, runs, sqlite);
      // Comparing the component with each of the others is enough for all three to be equal. The
      // times are kept only after this check.
      if (!(component == cursor) || !(component == sqlite)) {
        Fail(w.Name + ": rows " + std::to_string(component.Rows) + "/" + std::to_string(cursor.Rows) + "/" +
             std::to_string(sqlite.Rows) + " or their values differ between the three ways");
      }
      t.Rows = component.Rows;
      timings.emplace_back(w.Name, t);
    }
  }
  std::filesystem::remove_all(folder);
  return timings;
}

struct Options {
  // Replaced as a whole by `--rows`, not extended.
  std::vector<uint32_t> Sizes = {10'000, 100'000, 1'000'000};
  std::vector<uint32_t> Only;  // empty: every workload
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  // Each option takes the argument after it, which is skipped as the next option. An unknown
  // option, or one without a value, ends the program with the usage text; a repeated one replaces
  // its earlier list.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if ((option != "--rows" && option != "--only") || i + 1 >= argc) {
      Fail("usage: dataset_vs_sqlite [--rows N[,N...]] [--only W[,W...]]");
    }
    (option == "--rows" ? o.Sizes : o.Only) = bench::ParseRowList(argv[++i]);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::printf("durability: commits without flush (ForceBufferFlush off) against sqlite3 synchronous=OFF\n");
  std::printf("%9s  %-30s %8s %11s %11s %11s %9s %9s\n", "laps", "workload", "rows", "component", "cursor",
              "sqlite3", "ours/sql", "comp/cur");
  for (uint32_t rows : options.Sizes) {
    // RunSize returns only when all workloads of a size are done, so the lines of one size appear
    // together.
    for (const auto& [name, t] : RunSize(rows, options.Only)) {
      // In both ratios the component's time is on top, so above 1 means that the component took
      // longer. A divisor of zero prints 0.00.
      std::printf("%9u  %-30s %8lld %9.2fms %9.2fms %9.2fms %9.2f %9.2f\n", rows, name.c_str(),
                  static_cast<long long>(t.Rows), t.Component, t.Cursor, t.Sqlite,
                  t.Sqlite > 0 ? t.Component / t.Sqlite : 0.0, t.Cursor > 0 ? t.Component / t.Cursor : 0.0);
    }
  }
  return 0;
}

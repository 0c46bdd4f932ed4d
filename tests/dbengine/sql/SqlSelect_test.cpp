// SELECT result generation: plain and DISTINCT rows, TOP and row limits,
// @@IDENTITY, IN sub-queries, progress and calculated text columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

class SqlSelect : public SqlRunTest {
 protected:
  // 1100 laps of drivers 0 to 6 in turn, and their names (indexed): the
  // join of the two in lap order, rows joined by "|".
  std::string FillLapsOfSevenDrivers() {
    std::vector<std::vector<FieldValue>> laps;
    for (int64_t k = 1; k <= 1100; ++k) laps.push_back({k, k % 7});
    Fill("laps", {{"k", kTypeInteger}, {"who", kTypeInteger}}, laps);
    std::vector<std::vector<FieldValue>> names;
    for (int64_t w = 0; w < 7; ++w) names.push_back({w, "driver" + std::to_string(w)});
    Fill("names", {{"who", kTypeInteger}, {"name", kTypeString, 12}}, names, {IndexShape{"byWho", {1}, {}}});
    std::string joined;
    for (int64_t k = 1; k <= 1100; ++k) joined += std::to_string(k) + "\tdriver" + std::to_string(k % 7) + "|";
    joined.pop_back();
    return joined;
  }
  void SetUp() override {
    Fill("t", {{"k", kTypeInteger}, {"name", kTypeString, 10}, {"grp", kTypeInteger}},
         {{int64_t{3}, std::string("c"), int64_t{1}},
          {int64_t{1}, std::string("a"), int64_t{2}},
          {int64_t{2}, std::string("b"), int64_t{1}},
          {int64_t{5}, FieldValue{}, int64_t{2}},
          {int64_t{4}, std::string("d"), FieldValue{}}});
  }
};

TEST_F(SqlSelect, PlainRowsFilteredByWhere) {
  EXPECT_EQ(Sorted("SELECT k, name FROM t WHERE k > 2"), "3\tc|4\td|5\t\\N");
}

TEST_F(SqlSelect, OrderTopDistinctAndLimits) {
  const struct {
    const char* sql;
    int32_t maxRows;
    const char* rows;
  } cases[] = {
      {"SELECT k FROM t ORDER BY k DESC", -1, "5|4|3|2|1"},
      // The three smallest keys although larger ones come first.
      {"SELECT k FROM t ORDER BY k TOP 3", -1, "1|2|3"},
      {"SELECT k, name FROM t ORDER BY name DESC TOP 2", -1, "4\td|3\tc"},
      {"SELECT k FROM t", 0, ""},
      {"SELECT k FROM t ORDER BY k TOP 10", 3, "1|2|3"},
      {"SELECT DISTINCT grp FROM t ORDER BY grp", -1, "\\N|1|2"},
      {"SELECT DISTINCT grp FROM t ORDER BY grp TOP 2", -1, "\\N|1"},
      {"SELECT k * 2 AS d FROM t WHERE name IS NULL", -1, "10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinLines(Rows(c.sql, nullptr, c.maxRows), false), c.rows) << c.sql << " max " << c.maxRows;
  }
}

TEST_F(SqlSelect, DistinctOverRowsThatDifferOnlyInAnUnselectedColumn) {
  Fill("d", {{"s", kTypeString, 10}, {"n", kTypeInteger}},
       {{std::string("abcdef"), int64_t{1}},
        {std::string("ab"), int64_t{2}},
        {std::string("abcdef"), int64_t{3}},
        {std::string("ab"), int64_t{4}},
        {FieldValue{}, int64_t{5}},
        {FieldValue{}, int64_t{6}}});
  EXPECT_EQ(Sorted("SELECT DISTINCT s FROM d"), "\\N|ab|abcdef");
  EXPECT_EQ(Sorted("SELECT DISTINCT s, n FROM d WHERE n < 3"), "ab\t2|abcdef\t1");
}

// New values keep arriving between repeats of earlier ones, over more rows
// than one index page holds: each distinct row comes once, in the order of
// its first appearance (the result's primary order). A narrow row is told
// apart from its repeats by its bytes before its digest; a row wider than
// that check keeps (a long text column) only by its digest: the same rows.
TEST_F(SqlSelect, DistinctKeepsTheFirstOfRepeatsInterleavedWithNewValues) {
  std::vector<std::vector<FieldValue>> rows;
  std::vector<std::string> firsts, wideFirsts;
  int64_t id = 0;
  const auto text = [](int64_t n) { return "t" + std::to_string(n); };
  // Each new value n follows a repeat of an older one; a last pass repeats
  // them all backwards.
  for (int64_t n = 0; n < 500; ++n) {
    rows.push_back({id++, n, text(n)});
    firsts.push_back(std::to_string(n));
    wideFirsts.push_back(std::to_string(n) + "\t" + text(n));
    const int64_t older = (n * 7) % (n + 1);
    rows.push_back({id++, older, text(older)});
  }
  for (int64_t n = 499; n >= 0; --n) rows.push_back({id++, n, text(n)});
  Fill("r", {{"id", kTypeInteger}, {"v", kTypeInteger}, {"s", kTypeString, 300}}, rows);
  EXPECT_EQ(Rows("SELECT DISTINCT v FROM r"), firsts);
  EXPECT_EQ(Rows("SELECT DISTINCT v FROM r WHERE id >= 600").size(), 500u);
  EXPECT_EQ(Rows("SELECT DISTINCT v, s FROM r"), wideFirsts);
  EXPECT_EQ(Rows("SELECT DISTINCT v, s FROM r WHERE id >= 600").size(), 500u);
}

// DISTINCT tells candidate rows apart by their bytes before their digest:
// rows of every width (shorter than a word, a word and a bit, two words,
// past two words) whose values differ in one byte only, the first or the
// last of the value, over enough values to regrow the sets several times.
// Each value comes once, where it first came, as the plain rows show them.
TEST_F(SqlSelect, DistinctTellsApartRowsThatDifferInOneByteAtAnyWidth) {
  constexpr int64_t kValues = 700;
  std::vector<std::vector<FieldValue>> rows;
  const auto row = [](int64_t k) {
    const int64_t low = k / 2 % 128;
    return std::vector<FieldValue>{k % 2 == 0 ? low : low << 8,        // SMALLINT: low or high byte
                                   k % 2 == 0 ? k : (k % 128) << 24,   // INTEGER: first or last byte
                                   k << 40,                            // LARGEINT: a middle byte
                                   static_cast<double>(k),             // FLOAT: the high bytes
                                   std::string(17, 'x') + static_cast<char>('A' + k % 26) +
                                       static_cast<char>('A' + k / 26)};  // text: the last two
  };
  for (int64_t k = 0; k < kValues; ++k) {
    rows.push_back(row(k));
    rows.push_back(row((k * 5) % (k + 1)));  // a repeat of an earlier value
  }
  Fill("w", {{"s", kTypeSmallInt}, {"i", kTypeInteger}, {"l", kTypeLargeInt}, {"f", kTypeFloat},
             {"c", kTypeString, 20}},
       rows);
  for (const char* columns : {"s", "i", "l", "f", "c", "s, i", "i, l", "s, i, l, f", "l, c", "s, i, l, f, c"}) {
    SCOPED_TRACE(columns);
    std::vector<std::string> firsts;
    for (const std::string& line : Rows(std::string("SELECT ") + columns + " FROM w")) {
      if (std::find(firsts.begin(), firsts.end(), line) == firsts.end()) firsts.push_back(line);
    }
    EXPECT_EQ(Rows(std::string("SELECT DISTINCT ") + columns + " FROM w"), firsts);
  }
  EXPECT_EQ(Rows("SELECT DISTINCT l FROM w").size(), static_cast<size_t>(kValues));
}

// Values that compare equal but are stored with other bytes are one value
// for the duplicate tests: -0.0 and 0.0 (FLOAT, TIMESTAMP), every NaN, a
// BOOLEAN stored as 2, and a DECIMAL written with fewer digits or a
// negative zero.
TEST_F(SqlSelect, DistinctAndUnionTakeEveryEncodingOfAValueAsOne) {
  const auto bcd = [](uint8_t precision, uint8_t signScale, std::initializer_list<uint8_t> digits) {
    std::string bytes(34, '\0');
    bytes[0] = static_cast<char>(precision);
    bytes[1] = static_cast<char>(signScale);
    size_t at = 2;
    for (uint8_t d : digits) bytes[at++] = static_cast<char>(d);
    return FieldValue{bytes};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Fill("enc", {{"id", kTypeInteger}, {"f", kTypeFloat}, {"ts", kTypeTimestamp}, {"b", kTypeBoolean},
               {"d", kTypeBcd, 0, 0, 2}},
       {{int64_t{1}, 0.0, 0.0, int64_t{1}, int64_t{15000}},
        {int64_t{2}, -0.0, -0.0, int64_t{2}, bcd(3, 2, {0x15, 0x00})},
        {int64_t{3}, nan, 0.0, int64_t{1}, int64_t{0}},
        {int64_t{4}, -nan, -0.0, int64_t{2}, bcd(1, 0x80, {})}});
  const struct {
    const char* sql;
    size_t rows;
  } cases[] = {
      {"SELECT DISTINCT f FROM enc", 2},
      {"SELECT DISTINCT ts FROM enc", 1},
      {"SELECT DISTINCT b FROM enc", 1},
      {"SELECT DISTINCT d FROM enc", 2},
      {"SELECT DISTINCT f, ts, b, d FROM enc", 2},
      {"SELECT f, ts, b, d FROM enc WHERE id = 1 UNION SELECT f, ts, b, d FROM enc WHERE id = 2", 1},
      {"SELECT f, ts, b, d FROM enc WHERE id = 3 UNION SELECT f, ts, b, d FROM enc WHERE id = 4", 1},
      {"SELECT ts, b FROM enc WHERE id = 1 INTERSECT SELECT ts, b FROM enc WHERE id = 4", 1},
      {"SELECT d FROM enc WHERE id = 1 EXCEPT SELECT d FROM enc WHERE id = 2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Rows(c.sql).size(), c.rows) << c.sql << ": " << Sorted(c.sql);
}

TEST_F(SqlSelect, InAndNotInSubQueries) {
  Fill("u", {{"g", kTypeInteger}}, {{int64_t{2}}, {int64_t{7}}, {FieldValue{}}});
  EXPECT_EQ(Sorted("SELECT k FROM t WHERE grp IN (SELECT g FROM u)"), "1|4|5");
  EXPECT_EQ(Sorted("SELECT k FROM t WHERE grp NOT IN (SELECT g FROM u WHERE g > 5)"), "1|2|3|4|5");
  EXPECT_EQ(Sorted("SELECT k FROM t WHERE grp NOT IN (SELECT g FROM u)"), "2|3");
  std::string plan;
  Rows("SELECT k FROM t WHERE grp + 1 IN (SELECT g FROM u)", &plan);
  EXPECT_NE(FlatPlan(plan).find("Sub-Query Execution ------------------- The expression: g = grp + 1 is "),
            std::string::npos)
      << plan;
}

TEST_F(SqlSelect, IdentityReadsTheDatabasesLastIdentity) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "a remote statement reads the server's database";
  db.Db->LastIdentity = 41;
  EXPECT_EQ(Ordered("SELECT @@IDENTITY"), "41");
  EXPECT_EQ(db.Db->LastIdentity, 41);
}

// A calculated text longer than its column keeps its terminator and is cut
// at the column's size less one.
TEST_F(SqlSelect, LongCalculatedTextsAreCutAndTerminated) {
  for (size_t length : {size_t{511}, size_t{512}, size_t{600}}) {
    const std::string text(length, 'x');
    const auto rows = Rows("SELECT '" + text + "' + name AS s FROM t WHERE k = 1");
    ASSERT_EQ(rows.size(), 1u) << length;
    EXPECT_EQ(rows[0], (text + "a").substr(0, 512)) << length;
  }
}

// Memo columns are copied into a canned result; long results do not keep
// BLOBs open on either side.
TEST_F(SqlSelect, MemoColumnsAreCopied) {
  std::vector<std::vector<FieldValue>> memos;
  for (int64_t n = 1; n <= 300; ++n) {
    memos.push_back({n, n % 3 == 0 ? FieldValue{} : FieldValue{"memo " + std::to_string(n)}});
  }
  Fill("m", {{"n", kTypeInteger}, {"t", kTypeBlob, 0, kSubTypeMemo}}, memos);
  const auto rows = Rows("SELECT n, t FROM m ORDER BY n DESC");
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows[0], "300\t\\N");
  EXPECT_EQ(rows[1], "299\tmemo 299");
  EXPECT_EQ(rows[299], "1\tmemo 1");
  EXPECT_EQ(Sorted("SELECT t FROM m WHERE n < 3"), "memo 1|memo 2");
}

// Binary BLOBs are copied whole: zero bytes are data, not a terminator, so a
// BLOB starting with one is neither cut nor null.
TEST_F(SqlSelect, BinaryBlobsAreCopiedWhole) {
  Fill("bin", {{"n", kTypeInteger}, {"b", kTypeBlob}},
       {{int64_t{1}, std::string("\0\x01\x02", 3)},
        {int64_t{2}, std::string("\x05\0\x07", 3)},
        {int64_t{3}, std::string()},
        {int64_t{4}, std::string(1, '\0')}});
  EXPECT_EQ(Ordered("SELECT n, b FROM bin ORDER BY n"), "1\t000102|2\t050007|3\t\\N|4\t00");
}

// A statement whose query progress goes to `log`.
std::unique_ptr<TOstrakStatementManager> WatchedStatement(TOstrakDatabaseManager* db, ProgressLog& log) {
  auto statement = std::make_unique<TOstrakStatementManager>(db);
  statement->QueryProgressHandler = log.Handler();
  return statement;
}

TOstrakCursor* RunWatched(TOstrakStatementManager& statement, const std::string& sql) {
  statement.Prepare(sql, 1, 1);
  return ExecutePrepared(statement, nullptr, true);
}

TEST_F(SqlSelect, ProgressIsClampedAndAStopKeepsTheRowsSoFar) {
  ProgressLog log;
  statement = WatchedStatement(db.Db.get(), log);
  TOstrakCursor* result = RunWatched(*statement, "SELECT k FROM t");
  ASSERT_FALSE(log.Reported.empty());
  EXPECT_EQ(log.Reported.back(), 100);
  for (uint16_t p : log.Reported) EXPECT_LE(p, 100);
  EXPECT_TRUE(std::is_sorted(log.Reported.begin(), log.Reported.end()));

  log.Reported.clear();
  log.StopWhen = [](const std::vector<uint16_t>& reported) { return reported.size() >= 2; };
  result = RunWatched(*statement, "SELECT k FROM t");
  ASSERT_NE(result, nullptr);
  EXPECT_GT(result->GetRecordCount(), 0u);
  EXPECT_LT(result->GetRecordCount(), 5u);

  // An empty driver reports the final 100 only.
  Fill("empty", {{"k", kTypeInteger}}, {});
  log.Reported.clear();
  log.StopWhen = nullptr;
  RunWatched(*statement, "SELECT k FROM empty");
  EXPECT_EQ(log.Reported, std::vector<uint16_t>{100});
}

// The handler may change the session's progress step while the rows come:
// the next percentage reported follows the new step. 200 rows, from every
// 5 % at first to every 1 % after the first report, and back to every 25 %
// after the 10 % one.
TEST_F(SqlSelect, ProgressFollowsAStepTheHandlerChanges) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the server's session sets the step of a remote statement";
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t k = 1; k <= 200; ++k) rows.push_back({k});
  Fill("many", {{"k", kTypeInteger}}, rows);
  ProgressLog log;
  statement = WatchedStatement(db.Db.get(), log);
  TOstrakSessionManager& session = *statement->GetSession();
  const uint16_t steps = session.ProgressSteps;
  struct Restore {
    TOstrakSessionManager& session;
    uint16_t steps;
    ~Restore() { session.SetProgressSteps(steps); }
  } restore{session, steps};
  session.SetProgressSteps(20);
  log.StopWhen = [&](const std::vector<uint16_t>& reported) {
    if (reported.back() == 5) session.SetProgressSteps(100);
    if (reported.back() == 10) session.SetProgressSteps(4);
    return false;
  };
  for (const char* sql : {"SELECT k FROM many", "SELECT DISTINCT k FROM many"}) {
    session.SetProgressSteps(20);
    log.Reported.clear();
    RunWatched(*statement, sql);
    EXPECT_EQ(log.Reported, (std::vector<uint16_t>{5, 6, 7, 8, 9, 10, 35, 60, 85, 100})) << sql;
  }
}

// GROUP BY folds its groups in memory: a stop still leaves the groups of the
// rows read so far, each with those rows folded in, and no group of a row
// not read.
TEST_F(SqlSelect, AStopInGroupByKeepsTheGroupsSoFar) {
  ProgressLog log;
  statement = WatchedStatement(db.Db.get(), log);
  // The third report comes before the third row is read.
  log.StopWhen = [](const std::vector<uint16_t>& reported) { return reported.size() >= 3; };
  TOstrakCursor* result = RunWatched(*statement, "SELECT grp, COUNT(*), SUM(k), AVG(k) FROM t GROUP BY grp");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(JoinLines(ResultLines(*result), true), "1\t1\t3\t3|2\t1\t1\t1");
  log.StopWhen = nullptr;
  result = RunWatched(*statement, "SELECT grp, COUNT(*), SUM(k), AVG(k) FROM t GROUP BY grp");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(JoinLines(ResultLines(*result), true), "1\t2\t5\t2|2\t2\t6\t3|\\N\t1\t4\t4");
}

// Sub-queries and set-operation queries run before the main query. A stop
// in one of them ends the whole statement: no result, no rows, no further
// progress and no footer. A stop in the main query keeps its rows so far,
// not merged with the other queries' rows.
TEST_F(SqlSelect, AStopInASubQueryOrSetQueryEndsTheStatement) {
  Fill("u", {{"g", kTypeInteger}}, {{int64_t{2}}, {int64_t{7}}, {FieldValue{}}});
  ProgressLog log;
  statement = WatchedStatement(db.Db.get(), log);
  const std::string equals(80, '=');
  const auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  log.StopWhen = [](const std::vector<uint16_t>& reported) { return !reported.empty(); };
  // DISTINCT and GROUP BY make the right-hand queries generate rows (a live
  // result reports no progress).
  for (const char* sql : {"SELECT k FROM t UNION SELECT DISTINCT g FROM u",
                          "SELECT k FROM t UNION ALL SELECT g FROM u GROUP BY g ORDER BY k",
                          "SELECT k FROM t WHERE grp IN (SELECT g FROM u)",
                          "SELECT k FROM t INTERSECT SELECT g FROM u WHERE g IN (SELECT k FROM t)"}) {
    log.Reported.clear();
    statement->Prepare(sql, 1, 1);
    std::string plan;
    EXPECT_EQ(ExecutePrepared(*statement, &plan, true), nullptr) << sql;
    EXPECT_EQ(statement->RowsAffected, 0u) << sql;
    EXPECT_EQ(log.Reported.size(), 1u) << sql;
    EXPECT_EQ(count(plan, equals), 2u) << plan;
    EXPECT_EQ(plan.find(">>>>>"), std::string::npos) << plan;
  }

  // The UNION query's reports come first; the next one is the main query's.
  log.StopWhen = nullptr;
  log.Reported.clear();
  RunWatched(*statement, "SELECT DISTINCT g FROM u");
  const size_t setQueryReports = log.Reported.size();
  ASSERT_GT(setQueryReports, 0u);
  log.StopWhen = [setQueryReports](const std::vector<uint16_t>& reported) {
    return reported.size() > setQueryReports;
  };
  log.Reported.clear();
  TOstrakCursor* result = RunWatched(*statement, "SELECT k FROM t UNION SELECT DISTINCT g FROM u");
  ASSERT_NE(result, nullptr);
  const auto lines = ResultLines(*result);
  EXPECT_LT(lines.size(), 5u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "7"), 0) << JoinLines(lines, false);
}

// TOP with ORDER BY served by the driver's index stops reading after the
// last row it needs: the progress never passes the first few percent.
TEST_F(SqlSelect, TopByAnIndexStopsEarly) {
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t k = 200; k >= 1; --k) rows.push_back({k});
  Fill("many", {{"k", kTypeInteger}}, rows, {IndexShape{"byK", {1}, {}}});
  ProgressLog log;
  statement = WatchedStatement(db.Db.get(), log);
  // A whole read reports progress on the way.
  RunWatched(*statement, "SELECT k FROM many ORDER BY k");
  EXPECT_GT(log.Reported.size(), 2u);
  log.Reported.clear();
  TOstrakCursor* result = RunWatched(*statement, "SELECT k FROM many ORDER BY k TOP 3");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ResultLines(*result), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(log.Reported, std::vector<uint16_t>{100});
}

// A private result's rows are appended inside units of many rows: the record
// triggers see every row as any append shows it, a failed row leaves the
// statement failed and the same statement gives the whole result next time,
// and an error handler that asks for the row again gets it once. 1100 rows
// cross the first unit's end.
TEST_F(SqlSelect, ResultAppendsFireTriggersAndFailWhole) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the record triggers run in the server's engine";
  const std::string expected = FillLapsOfSevenDrivers();
  TOstrakEngineManager& engine = *GetEngineManager();
  RecordHandlersCleared cleared;
  uint32_t before = 0, after = 0, failAt = 0;
  std::vector<int32_t> numbers;
  engine.RecordTriggerHandler = [&](uint8_t kind, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor* c,
                                    int32_t record, void*, void*) {
    if (!c->ResultSet) return;
    if (kind == 0 && ++before == failAt) {
      failAt = 0;
      engine.RaiseError(OSTRAK_WRITEERR);
    }
    if (kind == 1) {
      ++after;
      numbers.push_back(record);
    }
  };
  const std::string join = "SELECT l.k, n.name FROM laps l INNER JOIN names n ON l.who = n.who";

  EXPECT_EQ(Ordered(join), expected);
  EXPECT_EQ(before, 1100u);
  EXPECT_EQ(after, 1100u);
  std::vector<int32_t> slots(1100);
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<int32_t>(i + 1);
  EXPECT_EQ(numbers, slots);

  for (const uint32_t row : {3u, 1050u}) {
    SCOPED_TRACE(row);
    before = 0;
    failAt = row;
    EXPECT_NE(EngineMessageOf([&] { Rows(join); }), "");
    EXPECT_EQ(Ordered(join), expected);
  }

  // Asked again, the refused row is appended once.
  uint32_t retries = 0;
  engine.RecordErrorHandler = [&](uint8_t, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor* c, int32_t,
                                  void*, const std::exception&, uint8_t& action) {
    if (!c->ResultSet) return;
    ++retries;
    action = daRetry;
  };
  before = 0;
  failAt = 1050;
  EXPECT_EQ(Ordered(join), expected);
  EXPECT_EQ(retries, 1u);
}

// Beside the record handlers, the answer whether the layer above has a record
// event set that would act on an appended row (as the components install
// it). While it says none, a result's rows go in held and no handler is
// called; from the row at which it says one is set (before the statement or
// part way, in the first unit or the second) every row fires both triggers
// with its record number, the keys of all rows before it in the index when
// a trigger runs, and with the error handler a refused row is asked about
// and appended once; without it the statement fails and the next run gives
// the whole result. The rows are the same in every case.
TEST_F(SqlSelect, ResultAppendsActOnWhatTheAnswerSaysIsSet) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the record triggers run in the server's engine";
  const std::string expected = FillLapsOfSevenDrivers();
  const std::string join = "SELECT l.k, n.name FROM laps l INNER JOIN names n ON l.who = n.who";

  TOstrakEngineManager& engine = *GetEngineManager();
  RecordHandlersCleared cleared;
  // Asked once per appended row: set from the row `setAt` on (0: never).
  uint32_t asked = 0, setAt = 0, failAt = 0, before = 0, retries = 0, unindexed = 0;
  std::vector<int32_t> numbers;
  engine.AppendEventsSetHandler = [&] { return setAt != 0 && ++asked >= setAt; };
  engine.RecordTriggerHandler = [&](uint8_t kind, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor* c,
                                    int32_t record, void*, void*) {
    if (!c->ResultSet) return;
    // Every so many rows (the walk reads the whole index): the rows before
    // this one, and after the append this one, each have their key.
    if ((before == 0 || before % 97 == 0) && !IndexesVerify(*c)) ++unindexed;
    if (kind == 0 && ++before == failAt) {
      failAt = 0;
      engine.RaiseError(OSTRAK_WRITEERR);
    }
    if (kind == 1) numbers.push_back(record);
  };
  const TRecordErrorHandler retry = [&](uint8_t, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor* c,
                                        int32_t, void*, const std::exception&, uint8_t& action) {
    if (!c->ResultSet) return;
    ++retries;
    action = daRetry;
  };

  const struct {
    bool errorHandler;
    uint32_t setAt;
    uint32_t failAt;  // counted in before-trigger calls
  } cases[] = {{true, 0, 0},     {true, 1, 0},     {true, 1, 3},      {true, 600, 0},  {true, 1030, 21},
               {false, 0, 0},    {false, 1, 0},    {false, 600, 0},   {false, 1030, 0}, {false, 600, 450}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "error handler " << c.errorHandler << ", set at " << c.setAt << ", fail at "
                                    << c.failAt);
    engine.RecordErrorHandler = c.errorHandler ? retry : nullptr;
    asked = before = retries = unindexed = 0;
    numbers.clear();
    setAt = c.setAt;
    failAt = c.failAt;
    if (c.failAt != 0 && !c.errorHandler) {
      EXPECT_NE(EngineMessageOf([&] { Rows(join); }), "");
      asked = before = 0;
      numbers.clear();
    }
    EXPECT_EQ(Ordered(join), expected);
    const uint32_t fired = c.setAt == 0 ? 0 : 1100 - c.setAt + 1;
    EXPECT_EQ(before, fired + (c.failAt != 0 && c.errorHandler ? 1 : 0));
    EXPECT_EQ(retries, c.failAt != 0 && c.errorHandler ? 1u : 0u);
    std::vector<int32_t> slots;
    for (uint32_t n = c.setAt == 0 ? 1101 : c.setAt; n <= 1100; ++n) slots.push_back(static_cast<int32_t>(n));
    EXPECT_EQ(numbers, slots);
    EXPECT_EQ(unindexed, 0u);
  }
}

}  // namespace
}  // namespace ostrak::testing

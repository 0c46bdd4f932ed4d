// The statement manager: target table names per statement kind, the row
// limit, parameter binding and the checks of a parameter record, the SQL
// trigger, handlers, statements freed with their database, and no result
// table left in the private folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/sql/StatementHost.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/TickSource.h"
#include "tests/dbengine/sql/SqlStatementTesting.h"

namespace ostrak::testing {
namespace {

// What the private folder holds besides its lock file: the names of the
// files a freed result leaves there, which must be empty spares (kept open
// for the next result), no more than the registry keeps per folder.
std::vector<std::string> SpareFilesIn(const std::string& folderPath) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folderPath)) {
    if (e.path().extension() == ".lck") continue;
    names.push_back(e.path().filename().string());
    if (std::filesystem::file_size(e.path()) != 0) ADD_FAILURE() << e.path() << " is not empty";
  }
  EXPECT_LE(names.size(), static_cast<size_t>(TOstrakSharedFileRegistry::SpareFilesPerFolder));
  std::sort(names.begin(), names.end());
  return names;
}

class SqlStatement : public SqlStatementTest {
 protected:
  void SetUp() override {
    SqlStatementTest::SetUp();
    Fill("t", {{"k", kTypeInteger}, {"name", kTypeString, 10}},
         {{int64_t{1}, std::string("a")}, {int64_t{2}, std::string("b")}, {int64_t{3}, FieldValue{}}});
  }

  // A parameter definition at `offset` of the record.
  static TOstrakFieldDesc Param(uint8_t type, uint8_t subType, uint16_t size, uint16_t offset) {
    TOstrakFieldDesc d;
    d.SetDataType(type);
    d.SetSubType(subType);
    d.SetSize(size);
    d.SetOffset(offset);
    return d;
  }

  std::string Execute(TOstrakStatementManager& s, const std::vector<TOstrakFieldDesc>& defs,
                      const std::vector<uint8_t>& record, const TOstrakFieldTransfer* transfer = nullptr) {
    return EngineMessageOf([&] {
      TOstrakCursor* result = nullptr;
      s.Execute(result, static_cast<uint16_t>(defs.size()), defs.data(), record.data(),
                static_cast<uint32_t>(record.size()), transfer, false, planText, false, false, false);
    });
  }
};

TEST_F(SqlStatement, TableNamePerStatementKind) {
  const struct {
    const char* text;
    uint8_t type;
    const char* table;
  } cases[] = {
      {"SELECT k FROM t", stSelect, ""},
      {"INSERT INTO t (k) VALUES (4)", stInsert, "t"},
      {"UPDATE t SET k = 1", stUpdate, "t"},
      {"DELETE FROM t x WHERE x.k = 1", stDelete, "t"},
      {"CREATE TABLE n (a INTEGER)", stCreateTable, "n"},
      {"EMPTY TABLE t", stEmptyTable, "t"},
      {"START TRANSACTION", stStartTransaction, ""},
  };
  auto s = NewStatement();
  for (const auto& c : cases) {
    ASSERT_EQ(EngineMessageOf([&] { s->Prepare(c.text, 1, 1); }), "") << c.text;
    EXPECT_EQ(s->StatementType, c.type) << c.text;
    EXPECT_EQ(s->TableName, c.table) << c.text;
  }
}

TEST_F(SqlStatement, MaxRowCountReachesThePreparedQuery) {
  auto s = NewStatement();
  s->Prepare("SELECT k FROM t", 1, 1);
  EXPECT_EQ(s->GetQueryManager()->MaxRowCount, -1);
  s->SetMaxRowCount(2);
  EXPECT_EQ(s->GetQueryManager()->MaxRowCount, 2);
  // Non-SELECT statements run without a limit.
  s->Prepare("DELETE FROM t", 1, 1);
  EXPECT_EQ(s->GetQueryManager()->MaxRowCount, -1);
  EXPECT_TRUE(s->GetQueryManager()->RequestLive);
}

TEST_F(SqlStatement, ParametersBindEveryHolder) {
  auto s = NewStatement();
  s->Prepare("SELECT k FROM t WHERE k = ? OR name = ? OR name = ?", 1, 1);
  ASSERT_EQ(s->ParamCount, 3u);
  // An integer, a NULL text that still carries bytes, a MEMO by handle.
  std::vector<TOstrakFieldDesc> defs = {Param(dtInteger, 0, 4, 0), Param(dtString, 0, 11, 5),
                                        Param(dtBlob, stMemo, 0, 17)};
  std::vector<uint8_t> record(26, 0);
  record[0] = 1;
  const int32_t two = 2;
  std::memcpy(&record[1], &two, 4);
  record[5] = 0;
  std::memcpy(&record[6], "zz", 2);
  TOstrakFieldTransfer transfer;
  const char memo[] = "a";
  const uint32_t handle = transfer.Register(memo, 1);
  const uint32_t length = 1;
  record[17] = 1;
  std::memcpy(&record[18], &length, 4);
  std::memcpy(&record[22], &handle, 4);
  EXPECT_EQ(Execute(*s, defs, record, &transfer), "");
  const TOstrakExprToken& integer = *s->GetParams().Holders(0).front();
  EXPECT_FALSE(integer.IsNull);
  EXPECT_EQ(integer.DataType, dtInteger);
  const TOstrakExprToken& text = *s->GetParams().Holders(1).front();
  EXPECT_TRUE(text.IsNull);
  EXPECT_EQ(std::string(static_cast<const char*>(text.Value), 2), "zz");
  const TOstrakExprToken& blob = *s->GetParams().Holders(2).front();
  EXPECT_EQ(blob.DataSize, 2);  // the length and its terminating zero
  // k = 2, the NULL name (two NULLs are equal) and the MEMO 'a'.
  EXPECT_EQ(s->RowsAffected, 3u);
  TOstrakCursor* result = s->GetResultCursor();
  ASSERT_NE(result, nullptr);
  // Four definitions for three parameters: the extra one is not read.
  defs.push_back(Param(99, 0, 4, 60000));
  EXPECT_EQ(Execute(*s, defs, record, &transfer), "");
}

// A prepared INSERT verifies a bare "?" value again only when its shape
// changes: every execution still stores its own values, a text still
// becomes a date by its value, and a value of a type the column refuses is
// refused whenever it comes, between executions that succeed.
TEST_F(SqlStatement, InsertParametersVerifyAgainOnlyForANewShape) {
  Fill("u", {{"k", kTypeInteger}, {"d", kTypeDate}, {"name", kTypeString, 10}}, {});
  auto s = NewStatement();
  s->Prepare("INSERT INTO u (k, d, name) VALUES (?, ?, ?)", 1, 1);
  ASSERT_EQ(s->ParamCount, 3u);
  // k: an integer at 0 (or a date at 0, which the column refuses); d: a
  // text of 10 at 5; name: a text of 10 at 17.
  const auto run = [&](const FieldValue& k, const char* date, const char* name, bool kAsDate = false) {
    std::vector<TOstrakFieldDesc> defs = {kAsDate ? Param(dtDate, 0, 4, 0) : Param(dtInteger, 0, 4, 0),
                                          Param(dtString, 0, 11, 5), Param(dtString, 0, 11, 17)};
    std::vector<uint8_t> record(29, 0);
    if (const int64_t* value = std::get_if<int64_t>(&k)) {
      record[0] = 1;
      const int32_t n = static_cast<int32_t>(*value);
      std::memcpy(&record[1], &n, 4);
    }
    record[5] = 1;
    std::memcpy(&record[6], date, std::strlen(date));
    if (name != nullptr) {
      record[17] = 1;
      std::memcpy(&record[18], name, std::strlen(name));
    }
    return Execute(*s, defs, record);
  };
  EXPECT_EQ(run(int64_t{1}, "2024-01-02", "ab"), "");
  EXPECT_EQ(run(int64_t{2}, "2024-03-04", nullptr), "");
  EXPECT_EQ(run(FieldValue{}, "2025-05-06", "xyz"), "");
  for (int round = 0; round < 2; ++round) {
    EXPECT_NE(run(int64_t{9}, "2025-07-08", "no", true), "") << round;
    EXPECT_EQ(run(int64_t{3 + round}, round == 0 ? "2026-01-09" : "2026-02-10", "ok"), "") << round;
  }
  EXPECT_EQ(Sorted("SELECT k, d, name FROM u"),
            "1\t2024-01-02\tab|2\t2024-03-04\t\\N|3\t2026-01-09\tok|4\t2026-02-10\tok|\\N\t2025-05-06\txyz");
}

// INSERTs after the table's indexes were redefined (by another process,
// then by the session itself) key their rows by the new definitions: what a
// cursor kept of the indexes it switched through is not taken back once
// the definitions changed. Each index's order walks every row, the new ones
// included.
TEST_F(SqlStatement, InsertAfterTheIndexesChangeKeysByTheNewDefinitions) {
  const auto run = [&](const std::string& text) {
    auto s = NewStatement();
    Run(*s, text);
  };
  const auto select = [&](const std::string& text) {
    auto s = NewStatement();
    TOstrakCursor* result = Run(*s, text);
    return result == nullptr ? std::string("no result") : JoinLines(ResultLines(*result), false);
  };
  run("CREATE INDEX byName ON t (name)");
  run("CREATE INDEX byK ON t (k)");
  // Two rows in one statement: the second row's keys come from what the
  // first one's switches kept.
  const std::string insert = "INSERT INTO t (k, name) SELECT 7, 'x' FROM t WHERE k <= 2";
  run(insert);
  // Another process puts other definitions in both slots: byName over k
  // descending first, byK over the name.
  Child child([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    for (const char* text : {"DROP INDEX t.byName", "DROP INDEX t.byK", "CREATE INDEX byName ON t (k DESC, name)",
                             "CREATE INDEX byK ON t (name)"}) {
      TOstrakStatementManager s(other.Db.get());
      s.Prepare(text, 1, 1);
      TOstrakCursor* none = nullptr;
      std::string plan;
      s.Execute(none, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    }
    self.Report("redefined");
  });
  ASSERT_EQ(child.ReadLine(), "redefined");
  ASSERT_EQ(child.Wait(), 0);
  run(insert);
  EXPECT_EQ(select("SELECT k, name FROM t WHERE k = 7"), "7\tx|7\tx|7\tx|7\tx");
  EXPECT_EQ(select("SELECT k, name FROM t ORDER BY k DESC, name"), "7\tx|7\tx|7\tx|7\tx|3\t\\N|2\tb|1\ta");
  EXPECT_EQ(select("SELECT COUNT(*) FROM t WHERE name = 'x'"), "4");
  // The session itself.
  run("DROP INDEX t.byName");
  run("CREATE INDEX byName ON t (name DESC)");
  run(insert);
  EXPECT_EQ(select("SELECT name FROM t WHERE name >= 'a' ORDER BY name DESC"), "x|x|x|x|x|x|b|a");
  EXPECT_EQ(select("SELECT COUNT(*) FROM t WHERE k = 7"), "6");
}

// A prepared INSERT refuses a key that a row already holds: one an earlier
// execution put (outside a transaction and inside one), one another process
// committed between two executions, and one an earlier row of the same
// statement put. A refused row leaves the table's files as they were.
TEST_F(SqlStatement, APreparedInsertRefusesADuplicateKeyAndLeavesTheFiles) {
  const auto run = [&](const std::string& text) {
    auto s = NewStatement();
    return EngineMessageOf([&] { Run(*s, text); });
  };
  ASSERT_EQ(run("CREATE UNIQUE INDEX byK ON t (k)"), "");
  ASSERT_EQ(run("CREATE INDEX byName ON t (name)"), "");
  auto s = NewStatement();
  s->Prepare("INSERT INTO t (k, name) VALUES (?, ?)", 1, 1);
  const auto insert = [&](int32_t k, const std::string& name) {
    std::vector<TOstrakFieldDesc> defs = {Param(dtInteger, 0, 4, 0), Param(dtString, 0, 11, 5)};
    std::vector<uint8_t> record(17, 0);
    record[0] = 1;
    std::memcpy(&record[1], &k, 4);
    record[5] = 1;
    std::memcpy(&record[6], name.data(), std::min<size_t>(name.size(), 10));
    return Execute(*s, defs, record);
  };
  const std::string all = "SELECT k, name FROM t";
  // Enough rows for trees of several pages; keys in order, so the byK
  // inserts go past its end.
  for (int32_t k = 4; k <= 1500; ++k) ASSERT_EQ(insert(k, "n" + std::to_string(k % 97)), "") << k;
  const auto files = [&] { return std::array{folder.Read("t.dat"), folder.Read("t.idx")}; };
  for (const int32_t k : {1500, 1, 700}) {
    const auto before = files();
    EXPECT_NE(insert(k, "again"), "") << k;
    EXPECT_TRUE(files() == before) << k;
  }
  ASSERT_EQ(run("START TRANSACTION"), "");
  EXPECT_EQ(insert(1501, "in"), "");
  const std::string rows = Sorted(all);
  for (const int32_t k : {1501, 1500, 2}) EXPECT_NE(insert(k, "again"), "") << k;
  EXPECT_EQ(Sorted(all), rows);
  ASSERT_EQ(run("COMMIT"), "");
  EXPECT_EQ(insert(1502, "ours"), "");
  Child child([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    TOstrakStatementManager insert(other.Db.get());
    insert.Prepare("INSERT INTO t (k, name) VALUES (1503, 'theirs')", 1, 1);
    TOstrakCursor* none = nullptr;
    std::string plan;
    insert.Execute(none, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    self.Report("inserted");
  });
  ASSERT_EQ(child.ReadLine(), "inserted");
  ASSERT_EQ(child.Wait(), 0);
  const auto theirs = files();
  EXPECT_NE(insert(1503, "ours"), "");
  EXPECT_TRUE(files() == theirs);
  EXPECT_EQ(insert(1504, "ours"), "");
  // The same statement: its second row repeats its first row's key. The
  // statement fails whole: neither row stays.
  const auto beforeStatement = files();
  EXPECT_NE(run("INSERT INTO t (k, name) SELECT 2000, name FROM t WHERE k <= 2"), "");
  EXPECT_TRUE(files() == beforeStatement);
  EXPECT_EQ(Sorted("SELECT k, name FROM t WHERE k >= 1500"), "1500\tn45|1501\tin|1502\tours|1503\ttheirs|1504\tours");
  EXPECT_EQ(Sorted("SELECT COUNT(*) FROM t WHERE name = 'again'"), "0");
  EXPECT_EQ(Sorted("SELECT COUNT(*) FROM t"), "1504");
}

// A prepared INSERT stores each bound value by the column it meets at that
// execution: a value of the column's own type and width goes in as it is,
// one of another type of the same width (a FLOAT for a LARGEINT, a
// LARGEINT for a FLOAT) is converted, whichever shape came before. Between
// two executions another process appends a row and changes one of ours; a
// redefinition of a column waits for the prepared statement to go. The next
// executions store their values beside the other process's rows.
TEST_F(SqlStatement, APreparedInsertConvertsByTheColumnEachExecutionMeets) {
  Fill("u", {{"k", kTypeInteger}, {"big", kTypeLargeInt}, {"f", kTypeFloat}, {"name", kTypeString, 10}}, {});
  auto s = NewStatement();
  s->Prepare("INSERT INTO u (k, big, f, name) VALUES (?, ?, ?, ?)", 1, 1);
  // Each value of 8 bytes: an integer as LARGEINT or as FLOAT.
  const auto insert = [&](int32_t k, bool bigAsFloat, int64_t big, bool fAsFloat, int64_t f, const char* name) {
    std::vector<TOstrakFieldDesc> defs = {Param(dtInteger, 0, 4, 0), Param(bigAsFloat ? dtFloat : dtLargeInt, 0, 8, 5),
                                          Param(fAsFloat ? dtFloat : dtLargeInt, 0, 8, 14),
                                          Param(dtString, 0, 11, 23)};
    std::vector<uint8_t> record(35, 0);
    const auto put = [&](size_t at, bool asFloat, int64_t v) {
      record[at] = 1;
      if (asFloat) {
        const double d = static_cast<double>(v);
        std::memcpy(&record[at + 1], &d, 8);
      } else {
        std::memcpy(&record[at + 1], &v, 8);
      }
    };
    record[0] = 1;
    std::memcpy(&record[1], &k, 4);
    put(5, bigAsFloat, big);
    put(14, fAsFloat, f);
    record[23] = 1;
    std::memcpy(&record[24], name, std::strlen(name));
    return Execute(*s, defs, record);
  };
  const struct {
    int32_t k;
    bool bigAsFloat;
    int64_t big;
    bool fAsFloat;
    int64_t f;
  } rows[] = {
      {1, false, 5000000000, true, 7},   // each of the column's own type
      {2, true, 6000000000, false, 8},   // each of the other type, same width
      {3, false, -9, true, -3},          // back to the first shape
      {4, true, 12, false, 1},
  };
  for (const auto& r : rows) ASSERT_EQ(insert(r.k, r.bigAsFloat, r.big, r.fAsFloat, r.f, "ours"), "") << r.k;
  const std::string ours = "1\t5000000000\t7\tours|2\t6000000000\t8\tours|3\t-9\t-3\tours|4\t12\t1\tours";
  EXPECT_EQ(Ordered("SELECT k, big, f, name FROM u ORDER BY k"), ours);
  // Another process appends, changes a row of ours, and tries to redefine
  // `big`, which the table held open by the prepared statement refuses.
  Child child([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    // Each statement's message, ";" after each.
    std::string outcome;
    for (const char* text : {"INSERT INTO u (k, big, f, name) VALUES (10, 10, 10, 'theirs')",
                             "UPDATE u SET name = 'changed' WHERE k = 3", "ALTER TABLE u REDEFINE big big FLOAT"}) {
      outcome += EngineMessageOf([&] {
        TOstrakStatementManager statement(other.Db.get());
        statement.Prepare(text, 1, 1);
        TOstrakCursor* none = nullptr;
        std::string plan;
        statement.Execute(none, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
      }) + ";";
    }
    self.Report(outcome);
  });
  const std::string outcome = child.ReadLine();
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(outcome.substr(0, 2), ";;") << outcome;
  EXPECT_NE(outcome.find("11013"), std::string::npos) << outcome;
  EXPECT_EQ(insert(5, false, 5000000001, true, 9, "after"), "");
  EXPECT_EQ(insert(6, true, 33, false, 11, "after"), "");
  EXPECT_EQ(Ordered("SELECT k, big, f, name FROM u ORDER BY k"),
            "1\t5000000000\t7\tours|2\t6000000000\t8\tours|3\t-9\t-3\tchanged|4\t12\t1\tours|"
            "5\t5000000001\t9\tafter|6\t33\t11\tafter|10\t10\t10\ttheirs");
}

TEST_F(SqlStatement, MalformedParameterRecordsAreRefused) {
  auto s = NewStatement();
  s->Prepare("SELECT k FROM t WHERE k = ?", 1, 1);
  const std::vector<uint8_t> record(5, 1);
  TOstrakFieldTransfer transfer;
  const char bytes[4] = {1, 2, 3, 4};
  const uint32_t handle = transfer.Register(bytes, 4);
  std::vector<uint8_t> blob(9, 0);
  blob[0] = 1;
  const uint32_t tooLong = 5;
  std::memcpy(&blob[1], &tooLong, 4);
  std::memcpy(&blob[5], &handle, 4);
  std::vector<uint8_t> unknown = blob;
  const uint32_t four = 4, stray = handle + 7;
  std::memcpy(&unknown[1], &four, 4);
  std::memcpy(&unknown[5], &stray, 4);
  const struct {
    TOstrakFieldDesc def;
    std::vector<uint8_t> record;
  } cases[] = {
      {Param(dtInteger, 0, 4, 1), record},        // one byte past the record
      {Param(dtInteger, 0, 40000, 0), record},    // a size beyond it
      {Param(13, 0, 4, 0), record},               // no engine type
      {Param(dtInteger, 0, 2, 0), record},        // an integer of two bytes
      {Param(dtBlob, 0, 0, 0), blob},             // longer than the registered bytes
      {Param(dtBlob, 0, 0, 0), unknown},          // a handle nobody registered
  };
  for (const auto& c : cases) {
    const std::string message = Execute(*s, {c.def}, c.record, &transfer);
    EXPECT_NE(message.find("15002"), std::string::npos) << message;
  }
  // Nothing was bound: the "?" is still untyped.
  EXPECT_EQ(s->GetParams().Holders(0).front()->DataType, dtNull);
}

TEST_F(SqlStatement, TriggerGetsTheRedactedTextTimeAndRows) {
  platform::FakeTickSource ticks(1000);
  platform::ScopedTickSource scope(&ticks);
  std::string seen;
  int32_t rows = -1;
  double time = -1;
  engine.SQLTriggerHandler = [&](TOstrakEngineSession*, TOstrakDatabaseManager*, uint8_t type,
                                        const std::string& sql, double executionTime, int32_t rowsAffected) {
    seen = std::to_string(type) + " " + sql;
    rows = rowsAffected;
    time = executionTime;
  };
  auto s = NewStatement();
  Run(*s, "SELECT k INTO r FROM t WHERE k > 1 ENCRYPTED WITH 'hush'");
  EXPECT_EQ(seen, "1 SELECT k INTO r FROM t WHERE k > 1 ENCRYPTED WITH '********'");
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(time, 0.0);
  engine.SQLTriggerHandler = nullptr;
}

struct Calls {
  std::string log;
};

void OnStatementQueryProgress(void* data, uint16_t percent, bool& abort) {
  static_cast<Calls*>(data)->log += "query " + std::to_string(percent) + ";";
  abort = true;
}
void OnProgress(void* data, uint16_t percent) {
  static_cast<Calls*>(data)->log += "progress " + std::to_string(percent) + ";";
}
void OnStepped(void* data, const std::string& step, uint16_t percent) {
  static_cast<Calls*>(data)->log += step + " " + std::to_string(percent) + ";";
}
void OnDataLost(void* data, uint8_t cause, const std::string& context, bool& continueIt, bool& stopAsking) {
  static_cast<Calls*>(data)->log += "lost " + std::to_string(cause) + " " + context + ";";
  continueIt = false;
  stopAsking = true;
}
void OnLog(void* data, const std::string& text) { static_cast<Calls*>(data)->log += "log " + text + ";"; }

TEST_F(SqlStatement, EachCallbackReachesItsHandler) {
  auto s = NewStatement();
  bool abort = false, continueIt = true, stopAsking = false;
  // Nothing assigned: the var arguments keep their values.
  s->DoQueryProgress(5, abort);
  s->DoDataLost(1, "x", continueIt, stopAsking);
  EXPECT_FALSE(abort);
  EXPECT_TRUE(continueIt);
  Calls calls;
  const TOstrakMethodRef refs[5] = {{reinterpret_cast<void*>(&OnStatementQueryProgress), &calls},
                                    {reinterpret_cast<void*>(&OnProgress), &calls},
                                    {reinterpret_cast<void*>(&OnStepped), &calls},
                                    {reinterpret_cast<void*>(&OnDataLost), &calls},
                                    {reinterpret_cast<void*>(&OnLog), &calls}};
  own->SetStatementCallbacks(refs);
  s->DoQueryProgress(10, abort);
  s->DoProgress(20);
  s->DoSteppedProgress("verify", 30);
  s->DoDataLost(2, "ctx", continueIt, stopAsking);
  s->DoLog("line");
  EXPECT_EQ(calls.log, "query 10;progress 20;verify 30;lost 2 ctx;log line;");
  EXPECT_TRUE(abort);
  EXPECT_FALSE(continueIt);
  EXPECT_TRUE(stopAsking);
}

TEST_F(SqlStatement, ClosingTheDatabaseFreesItsStatements) {
  TOstrakDatabaseManager* other = db.Session->OpenDataDirectory("other", folder.Path(), false, false, false);
  auto* s = new TOstrakStatementManager(other);
  Run(*s, "SELECT k, name FROM t ORDER BY name");
  EXPECT_EQ(other->Statements.Count(), 1);
  // The database owns and frees it (and its result table) at its close.
  db.Session->CloseDataDirectory(other, false);
}

TEST_F(SqlStatement, PrivateFolderIsEmptyAfterACannedSelectIsFreed) {
  const std::string folderPath = db.Session->GetPrivateDirectory();
  struct stat info {};
  ASSERT_EQ(::stat(folderPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto s = NewStatement();
  TOstrakCursor* result = Run(*s, "SELECT DISTINCT name FROM t");
  ASSERT_NE(result, nullptr);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folderPath)) files += e.path().extension() != ".lck";
  EXPECT_GT(files, 0u);
  // A new Prepare frees the old result table.
  Run(*s, "SELECT k, name FROM t ORDER BY name");
  s->FreeStatement();
  // Only the folder's database lock file stays, and the result's files as
  // empty spares.
  SpareFilesIn(folderPath);
  EXPECT_EQ(s->GetResultCursor(), nullptr);
  // A freed statement prepares again.
  EXPECT_EQ(EngineMessageOf([&] { Run(*s, "SELECT k, name FROM t ORDER BY name"); }), "");
}

// Result tables one statement after another share the private folder's
// database, which waits outside the session's list between them. Each
// result still holds exactly the rows committed before it ran, written here
// or by another process, and a failed execution leaves nothing to the next.
TEST_F(SqlStatement, ResultsAfterEachOtherSeeEveryWriteBetweenThem) {
  const auto openDatabases = [&] {
    int32_t count = 0, handle = 0;
    TOstrakHandleObject* object = nullptr;
    while (db.Session->Databases.FindNext(handle, object)) ++count;
    return count;
  };
  const auto select = [&](const std::string& text) {
    auto s = NewStatement();
    TOstrakCursor* result = Run(*s, text);
    return result == nullptr ? std::string("no result") : JoinLines(ResultLines(*result), false);
  };
  const int32_t listed = openDatabases();
  const std::string all = "SELECT k, name FROM t ORDER BY k";
  EXPECT_EQ(select(all), "1\ta|2\tb|3\t\\N");
  EXPECT_EQ(openDatabases(), listed);

  auto insert = NewStatement();
  Run(*insert, "INSERT INTO t (k, name) VALUES (4, 'd')");
  EXPECT_EQ(select(all), "1\ta|2\tb|3\t\\N|4\td");

  Child child([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    TOstrakStatementManager write(other.Db.get());
    write.Prepare("INSERT INTO t (k, name) VALUES (5, 'e')", 1, 1);
    TOstrakCursor* none = nullptr;
    std::string plan;
    write.Execute(none, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    self.Report("written");
  });
  ASSERT_EQ(child.ReadLine(), "written");
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(select(all), "1\ta|2\tb|3\t\\N|4\td|5\te");

  // A statement whose execution fails midway (a text past the size limit
  // from row 4 on), then one of the same shape.
  {
    auto failing = NewStatement();
    EXPECT_NE(EngineMessageOf([&] {
                Run(*failing, "SELECT k, name FROM t WHERE LENGTH(REPEAT(name, k * 6000000)) > 0 ORDER BY k");
              }),
              "");
  }
  EXPECT_EQ(select("SELECT k, name FROM t WHERE k > 3 ORDER BY k"), "4\td|5\te");
  EXPECT_EQ(openDatabases(), listed);

  // Only the folder's lock file stays between statements, and empty spares.
  SpareFilesIn(db.Session->GetPrivateDirectory());
}

// A result's files go on serving the next result of the session: a result
// after a longer one, and after one whose execution failed midway, holds its
// own rows alone; its saved copy is the bytes of a fresh result's; and the
// session's end leaves nothing.
TEST_F(SqlStatement, PooledResultFilesCarryNoRowsOver) {
  auto fill = NewStatement();
  for (int k = 4; k <= 40; ++k) Run(*fill, "INSERT INTO t (k, name) VALUES (" + std::to_string(k) + ", 'n')");
  const std::string folderPath = db.Session->GetPrivateDirectory();
  const auto select = [&](const std::string& text) {
    auto s = NewStatement();
    TOstrakCursor* result = Run(*s, text);
    return result == nullptr ? std::string("no result") : JoinLines(ResultLines(*result), false);
  };
  const std::string few = "SELECT k, name FROM t WHERE k < 3 ORDER BY k";

  auto fresh = NewStatement();
  Run(*fresh, few);
  fresh->SaveResult(folder.Path(), "fresh", 0);
  fresh.reset();
  const std::vector<std::string> spares = SpareFilesIn(folderPath);
  ASSERT_FALSE(spares.empty());

  EXPECT_EQ(select("SELECT k, name FROM t WHERE k > 30 ORDER BY k DESC").substr(0, 6), "40\tn|3");
  {
    // The longer result's files serve the shorter one: no new names.
    auto s = NewStatement();
    TOstrakCursor* result = Run(*s, few);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetRecordCount(), 2u);
    EXPECT_EQ(JoinLines(ResultLines(*result), false), "1\ta|2\tb");
    s->SaveResult(folder.Path(), "again", 0);
  }
  EXPECT_EQ(SpareFilesIn(folderPath), spares);
  for (const char* ext : {".dat", ".idx"}) {
    std::ifstream a(folder.Path() + "fresh" + ext, std::ios::binary), b(folder.Path() + "again" + ext, std::ios::binary);
    std::string first((std::istreambuf_iterator<char>(a)), {}), second((std::istreambuf_iterator<char>(b)), {});
    ASSERT_FALSE(first.empty());
    // The data header's last-update time is the clock's.
    if (std::string(ext) == ".dat" && first.size() > 71 && second.size() > 71) {
      std::fill(first.begin() + 63, first.begin() + 71, 0);
      std::fill(second.begin() + 63, second.begin() + 71, 0);
    }
    EXPECT_TRUE(first == second) << ext;
  }

  for (int round = 0; round < 2; ++round) {
    // Fails from row 4 on, after rows were appended.
    auto failing = NewStatement();
    EXPECT_NE(EngineMessageOf([&] {
                Run(*failing, "SELECT k, name FROM t WHERE LENGTH(REPEAT(name, k * 6000000)) > 0 ORDER BY k");
              }),
              "");
    failing.reset();
    EXPECT_EQ(select(few), "1\ta|2\tb");
    EXPECT_EQ(select("SELECT COUNT(*) FROM t WHERE k > 38"), "2");
  }
  EXPECT_EQ(SpareFilesIn(folderPath), spares);

  // Two results at once take two sets of files; both become spares.
  {
    auto a = NewStatement();
    auto b = NewStatement();
    TOstrakCursor* ra = Run(*a, few);
    TOstrakCursor* rb = Run(*b, "SELECT k FROM t WHERE k = 7");
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(JoinLines(ResultLines(*ra), false), "1\ta|2\tb");
    EXPECT_EQ(JoinLines(ResultLines(*rb), false), "7");
  }
  EXPECT_EQ(SpareFilesIn(folderPath).size(), 2 * spares.size());
  EXPECT_EQ(select(few), "1\ta|2\tb");
}

TEST_F(SqlStatement, SaveResultCopiesCannedAndLiveResults) {
  auto canned = NewStatement();
  Run(*canned, "SELECT DISTINCT name FROM t WHERE k > 1");
  canned->SaveResult(folder.Path(), "saved1", 0);
  auto live = NewStatement();
  live->RequestLive = true;
  Run(*live, "SELECT k, name FROM t WHERE k >= 2");
  ASSERT_TRUE(live->LiveResult);
  live->SaveResult(folder.Path(), "saved2", 0);
  EXPECT_EQ(Sorted("SELECT * FROM saved1"), "\\N|b");
  EXPECT_EQ(Sorted("SELECT * FROM saved2"), "2\tb|3\t\\N");
}

// A statement of a remote database is made on its server: without one
// (port 1 refuses at once) the making fails with the connection error
// naming the server, and the database keeps no statement.
TEST_F(SqlStatement, RemoteDatabasesRaiseTheConnectionError) {
  TOstrakSessionManager session(&engine);
  session.SetClientSession(true);
  session.SetRemote(true);
  session.RemoteAddress = "127.0.0.1";
  session.RemotePort = 1;
  TOstrakDatabaseManager remote(&session, "laps", "");
  std::unique_ptr<TOstrakStatementManager> s;
  const std::string message = EngineMessageOf([&] { s = std::make_unique<TOstrakStatementManager>(&remote); });
  EXPECT_NE(message.find("11280"), std::string::npos) << message;
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(remote.Statements.Count(), 0);
}

// A live result's fields are the select list's, in its order, read from the
// table's record.
TEST_F(SqlStatement, LiveResultReadsItsOwnColumns) {
  auto s = NewStatement();
  s->RequestLive = true;
  TOstrakCursor* result = Run(*s, "SELECT name, k, k * 10 AS t FROM t WHERE k >= 2");
  ASSERT_TRUE(s->LiveResult);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ResultLines(*result), (std::vector<std::string>{"b\t2\t20", "\\N\t3\t30"}));
}

}  // namespace
}  // namespace ostrak::testing

// A prepared SELECT run again gives the rows of its tables as they are at
// that run: its sources keep their cursors, and the last run's filters and
// join filters on them, from one run to the next. Between two runs another
// cursor of this process, another statement, another session or another
// process changes a table; the second run must give what a statement
// prepared afresh gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/dbengine/sql/SqlTestSupport.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

class PreparedRerun : public SqlRunTest {
 protected:
  // Drivers (n), their categories (c, no index: the join filters each
  // driver row's target) and linked numbers (l): the shape of the
  // program's driver list, with a pit-style lap table (g).
  void FillTables() {
    Fill("n",
         {{"idx", kTypeInteger}, {"t", kTypeInteger}, {"t2", kTypeInteger}, {"name", kTypeString, 8},
          {"cat", kTypeInteger}},
         {{int64_t{1}, int64_t{11}, int64_t{21}, std::string("ANNA"), int64_t{1}},
          {int64_t{2}, int64_t{12}, FieldValue{}, std::string("BRUNO"), int64_t{2}},
          {int64_t{3}, int64_t{13}, int64_t{11}, std::string("CARLA"), int64_t{9}}});
    Fill("c", {{"num", kTypeInteger}, {"d", kTypeString, 6}},
         {{int64_t{1}, std::string("JUN")}, {int64_t{2}, std::string("SEN")}});
    Fill("l", {{"id", kTypeInteger}, {"t", kTypeInteger}}, {{int64_t{2}, int64_t{32}}});
    Fill("g", {{"t", kTypeInteger}, {"tipo", kTypeInteger}, {"at", kTypeInteger}},
         {{int64_t{11}, int64_t{1}, int64_t{100}}, {int64_t{12}, int64_t{1}, int64_t{100}},
          {int64_t{11}, int64_t{0}, int64_t{200}}},
         {{"byAt", {3}, {}, false}});
  }

  static std::string Lines(TOstrakCursor* result) {
    return result == nullptr ? std::string("(none)") : JoinLines(ResultLines(*result), false);
  }

  // A statement of this process (another than the one under test).
  void RunStatement(const std::string& sql) {
    TOstrakStatementManager other(db.Db.get());
    other.Prepare(sql, 1, 1);
    ExecutePrepared(other);
  }
};

constexpr const char* kWhere = "SELECT t, at FROM g WHERE t = 11 AND tipo = 1 AND at > 50";
constexpr const char* kJoin = "SELECT name, C.d FROM n N LEFT OUTER JOIN c C ON C.num = N.cat";
constexpr const char* kUnion =
    "SELECT idx, name, t, C.d FROM n N LEFT OUTER JOIN c C ON C.num = N.cat "
    "UNION SELECT idx, name, t2, C.d FROM n N LEFT OUTER JOIN c C ON C.num = N.cat "
    "UNION SELECT idx, name, L.t, C.d FROM n N LEFT OUTER JOIN l L ON N.idx = L.id "
    "LEFT OUTER JOIN c C ON C.num = N.cat";

TEST_F(PreparedRerun, TheSecondRunSeesWhatChangedBetween) {
  struct Change {
    const char* What;
    std::function<void()> Run;
  };
  const auto byStatements = [this](std::vector<std::string> sqls) {
    return [this, sqls] {
      for (const std::string& sql : sqls) RunStatement(sql);
    };
  };
  const Change changes[] = {
      {"nothing", [] {}},
      {"a pit row appended through another cursor",
       [this] {
         std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(db.Db.get(), false));
         cursor->SetTableName("g");
         cursor->Open();
         TableFiller(*cursor).Append({int64_t{11}, int64_t{1}, int64_t{300}});
         cursor->Close();
       }},
      {"the matching pit row deleted", byStatements({"DELETE FROM g WHERE at = 100"})},
      {"a category renamed and one added",
       byStatements({"UPDATE c SET d = 'MAS' WHERE num = 1", "INSERT INTO c (num, d) VALUES (9, 'NEW')"})},
      {"a driver renamed", byStatements({"UPDATE n SET name = 'ANNETTE' WHERE idx = 1"})},
      {"a number linked and a driver gone",
       byStatements({"INSERT INTO l (id, t) VALUES (1, 41)", "DELETE FROM n WHERE idx = 2"})},
      {"another session's pit row",
       [this] {
         TestDatabase other(engine, folder.Path());
         TOstrakStatementManager s(other.Db.get());
         s.Prepare("INSERT INTO g (t, tipo, at) VALUES (11, 1, 350)", 1, 1);
         ExecutePrepared(s);
       }},
      {"another process's pit row and link", [this] {
         Child writer([&](Child& self) {
           StartedEngine mine;
           TestDatabase other(mine.Engine, folder.Path());
           for (const char* sql : {"INSERT INTO g (t, tipo, at) VALUES (11, 1, 400)",
                                   "INSERT INTO l (id, t) VALUES (3, 43)"}) {
             TOstrakStatementManager s(other.Db.get());
             s.Prepare(sql, 1, 1);
             ExecutePrepared(s);
           }
           self.Report("written");
         });
         EXPECT_EQ(writer.ReadLine(), "written");
         EXPECT_EQ(writer.Wait(), 0);
       }}};
  for (const char* sql : {kWhere, kJoin, kUnion}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(sql) + " / " + change.What);
      FillTables();
      auto kept = std::make_unique<TOstrakStatementManager>(db.Db.get());
      kept->Prepare(sql, 1, 1);
      const std::string first = Lines(ExecutePrepared(*kept));
      EXPECT_EQ(first, Ordered(sql)) << "the first run";
      change.Run();
      std::string again;
      EXPECT_EQ(EngineMessageOf([&] { again = Lines(ExecutePrepared(*kept)); }), "");
      EXPECT_EQ(again, Ordered(sql)) << "the run after the change";
      if (std::string(change.What) == "nothing") {
        EXPECT_EQ(again, first);
      }
      kept.reset();
      statement.reset();
      for (const char* table : {"n", "c", "l", "g"}) Exec(std::string("DROP TABLE ") + table);
    }
  }
}

}  // namespace
}  // namespace ostrak::testing

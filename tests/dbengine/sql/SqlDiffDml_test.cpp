// INSERT, UPDATE and DELETE against sqlite3: the same seeded tables in both
// engines, then a script of data changes; after every step the rows affected
// (sqlite's changes()) and the whole changed table must agree. The language
// mapping is SqlDiffData.h's; besides it:
//
//   ours                                   sqlite3
//   UPDATE t SET c = u.x FROM t            UPDATE t SET c = (SELECT x FROM u
//     INNER JOIN u ON u.id = t.id            WHERE u.id = t.id) WHERE EXISTS
//     (each row of t joins once)             (SELECT 1 FROM u WHERE u.id = t.id)
//   rows affected                          changes()
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/dbengine/sql/SqlDiff.h"

namespace ostrak::testing {
namespace {

struct DmlStep {
  std::string Ours;
  std::string Sqlite;
  std::string Table;  // the table compared after the step
};

class SqlDiffDml : public SqlRunTest {
 protected:
  void SetUp() override {
    std::mt19937 rng{20241213};
    std::uniform_int_distribution<int> small(0, 9), pick(0, 5);
    const char* words[] = {"ab", "abc", "b", "Rossi", "bianchi", "z"};
    std::vector<std::vector<FieldValue>> t, u;
    for (int64_t id = 1; id <= 80; ++id) {
      const int r = small(rng);
      t.push_back({id, r == 0 ? FieldValue{} : FieldValue{int64_t{small(rng)}},
                   r == 1 ? FieldValue{} : FieldValue{int64_t{small(rng) * 10 - 30}},
                   r == 2 ? FieldValue{} : FieldValue{std::string(words[pick(rng)])}});
    }
    for (int64_t id = 1; id <= 80; id += 3) u.push_back({id, int64_t{small(rng)}});
    Add("t", {{{"id", kTypeInteger}, "INTEGER"}, {{"k", kTypeInteger}, "INTEGER"}, {{"n", kTypeInteger}, "INTEGER"},
              {{"s", kTypeString, 12}, "TEXT"}},
        t, IndexSpec{"", {1}, {}, true}, "PRIMARY KEY (id)");
    Add("u", {{{"id", kTypeInteger}, "INTEGER"}, {{"m", kTypeInteger}, "INTEGER"}}, u, std::nullopt, "");
    std::vector<std::vector<FieldValue>> laps;
    for (int64_t transp = 1; transp <= 4; ++transp) {
      for (int64_t lap = 1; lap <= 25; ++lap) laps.push_back({transp, lap, int64_t{50000 + small(rng) * 7}});
    }
    Add("giriGaraFree",
        {{{"transp", kTypeInteger}, "INTEGER"}, {{"nGiro", kTypeInteger}, "INTEGER"},
         {{"tempo", kTypeInteger}, "INTEGER"}},
        laps, IndexSpec{"", {1, 2}, {}, true}, "PRIMARY KEY (transp, nGiro)");
  }

  void Add(const std::string& name, const std::vector<DiffColumn>& columns,
           const std::vector<std::vector<FieldValue>>& rows, const std::optional<IndexSpec>& primary,
           const std::string& key) {
    std::vector<FieldSpec> fields;
    std::string create = "CREATE TABLE " + name + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      fields.push_back(columns[i].Field);
      create += (i > 0 ? ", " : "") + columns[i].Field.Name + " " + columns[i].SqliteType;
    }
    script_.push_back("S " + create + (key.empty() ? "" : ", " + key) + ")");
    for (const auto& row : rows) {
      std::string insert = "INSERT INTO " + name + " VALUES (";
      for (size_t i = 0; i < row.size(); ++i) insert += (i > 0 ? ", " : "") + SqliteLiteral(row[i]);
      script_.push_back("S " + insert + ")");
    }
    Fill(name, fields, rows, {}, primary);
  }

  // Runs the steps in both engines and compares after each one.
  void Check(const std::vector<DmlStep>& steps) {
    std::vector<uint32_t> affected;
    std::vector<std::vector<std::string>> tables;
    for (const auto& step : steps) {
      const std::string error = EngineMessageOf([&] { Rows(step.Ours); });
      ASSERT_EQ(error, "") << step.Ours;
      affected.push_back(statement->RowsAffected);
      tables.push_back(Rows("SELECT * FROM " + step.Table));
      script_.push_back("S " + step.Sqlite);
      script_.push_back("Q SELECT changes()");
      script_.push_back("Q SELECT * FROM " + step.Table);
    }
    const std::vector<std::vector<std::string>> expected = RunOracle();
    ASSERT_EQ(expected.size(), 2 * steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(std::to_string(affected[i]), expected[2 * i].at(0)) << steps[i].Ours;
      std::vector<std::string> ours = tables[i], theirs = expected[2 * i + 1];
      for (auto& line : ours) line = Trimmed(line);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs) << steps[i].Ours;
    }
  }

 private:
  // Trailing blanks of each field go (fixed-width texts).
  static std::string Trimmed(const std::string& line) {
    std::string out;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      while (!field.empty() && field.back() == ' ') field.pop_back();
      out += field;
      if (tab == std::string::npos) break;
      out += '\t';
      start = tab + 1;
    }
    return out;
  }

  std::vector<std::vector<std::string>> RunOracle() {
    const std::string path = folder.File("oracle.sql");
    {
      std::ofstream out(path, std::ios::binary);
      for (const auto& line : script_) out << line << "\n";
    }
    const std::string command = "python3 " + std::string(KORVEX_SOURCE_DIR) +
                                "/tests/dbengine/sql/sql_oracle.py " + path + " > " + folder.File("oracle.out");
    std::vector<std::vector<std::string>> results;
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "the sqlite3 oracle did not run: " << command;
      return results;
    }
    std::ifstream in(folder.File("oracle.out"), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("#### ", 0) == 0) {
        results.emplace_back();
      } else if (!results.empty()) {
        EXPECT_NE(line.rfind("!!!! ", 0), 0u) << line;
        results.back().push_back(line);
      }
    }
    return results;
  }

  std::vector<std::string> script_;
};

TEST_F(SqlDiffDml, ScriptedChanges) {
  Check({
      {"INSERT INTO t (id, k, n, s) VALUES (100, NULL, 7, 'new')",
       "INSERT INTO t (id, k, n, s) VALUES (100, NULL, 7, 'new')", "t"},
      {"INSERT INTO t (id, s) VALUES (101, 'x')", "INSERT INTO t (id, s) VALUES (101, 'x')", "t"},
      {"INSERT INTO t (id, k, n) SELECT id + 200, m, m * 3 FROM u WHERE m > 4",
       "INSERT INTO t (id, k, n) SELECT id + 200, m, m * 3 FROM u WHERE COALESCE(m > 4, 0)", "t"},
      {"UPDATE t SET n = n * 2 + 1 WHERE k < 5", "UPDATE t SET n = n * 2 + 1 WHERE COALESCE(k < 5, 0)", "t"},
      {"UPDATE t SET s = s + '!' WHERE n >= 0 AND s LIKE 'a%'",
       "UPDATE t SET s = COALESCE(s, '') || '!' WHERE COALESCE(n >= 0, 0) AND COALESCE(s LIKE 'a%', 0)", "t"},
      {"UPDATE t SET k = NULL, n = k WHERE id BETWEEN 10 AND 20",
       "UPDATE t SET k = NULL, n = k WHERE id BETWEEN 10 AND 20", "t"},
      {"UPDATE t SET n = u.m FROM t INNER JOIN u ON u.id = t.id WHERE t.k > 2",
       "UPDATE t SET n = (SELECT m FROM u WHERE u.id = t.id) WHERE EXISTS (SELECT 1 FROM u WHERE u.id = t.id) "
       "AND COALESCE(t.k > 2, 0)",
       "t"},
      {"DELETE FROM t WHERE n < 0 OR s = 'z'", "DELETE FROM t WHERE COALESCE(n < 0, 0) OR s IS 'z'", "t"},
      {"DELETE FROM t WHERE id IN (3, 6, 9, 12, 40)", "DELETE FROM t WHERE id IN (3, 6, 9, 12, 40)", "t"},
      {"UPDATE t SET id = id + 1000", "UPDATE t SET id = id + 1000", "t"},
      // A key-moving UPDATE meets every record once.
      {"UPDATE giriGaraFree SET nGiro = nGiro + 1000", "UPDATE giriGaraFree SET nGiro = nGiro + 1000",
       "giriGaraFree"},
      {"DELETE FROM giriGaraFree WHERE tempo > 50030 AND transp <> 2",
       "DELETE FROM giriGaraFree WHERE tempo > 50030 AND transp <> 2", "giriGaraFree"},
      {"DELETE FROM t", "DELETE FROM t", "t"},
  });
}

}  // namespace
}  // namespace ostrak::testing

// SELECT against sqlite3 (the mapping of the two languages is in
// SqlDiffData.h): hand-written pairs per feature, then seeded generated
// conditions, orders, limits and DISTINCT forms.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlDiffData.h"

namespace ostrak::testing {
namespace {

// Runs SELECT statements in our engine and in sqlite3 and expects the same rows from both. Each
// test builds a list of DiffCase pairs and hands it to Check, inherited from SqlDiffTest; a flag
// in the pair is set where the row order is settled too. The first fixture shares one rng between
// filling the tables and generating conditions. The second replaces the random tables with one lap
// table computed by formula, so the rows a bound statement should find can be worked out by hand.
class SqlDiffSelect : public SqlDiffTest {
 protected:
  void SetUp() override { AddDiffTables(*this, rng, 60, 30, 12); }
};

// The sqlite text spells out how our engine treats NULL. Equality becomes IS, so n <> 5 turns into
// IS NOT 5 and keeps rows whose n is null. COALESCE(..., 0) makes an ordered comparison with null
// plain false, so NOT (n < 3) keeps them too. A subquery test becomes EXISTS with IS, since
// sqlite's own NOT IN would return no row once b.k holds a null.
TEST_F(SqlDiffSelect, HandWrittenPairs) {
  // The flag needs an ORDER BY without ties: s NOCASE could leave 'ab' and 'AB' in either order,
  // so that pair stays unordered. Division is cast to REAL because ours keeps the fraction: 7 / 4
  // is 1.75, where sqlite's integers give 1.
  const std::vector<DiffCase> cases = {
      {"SELECT id, n FROM a WHERE n = 5 ORDER BY id", "SELECT id, n FROM a WHERE n IS 5 ORDER BY id", true},
      {"SELECT id, n FROM a WHERE n <> 5 ORDER BY id", "SELECT id, n FROM a WHERE n IS NOT 5 ORDER BY id", true},
      {"SELECT id FROM a WHERE n < 3 ORDER BY id", "SELECT id FROM a WHERE COALESCE(n < 3, 0) ORDER BY id", true},
      {"SELECT id FROM a WHERE NOT (n < 3) ORDER BY id", "SELECT id FROM a WHERE NOT COALESCE(n < 3, 0) ORDER BY id",
       true},
      {"SELECT id, s FROM a WHERE s < 'b' ORDER BY id", "SELECT id, s FROM a WHERE COALESCE(s, '') < 'b' ORDER BY id",
       true},
      {"SELECT id FROM a WHERE s >= 'b' ORDER BY id", "SELECT id FROM a WHERE COALESCE(s, '') >= 'b' ORDER BY id",
       true},
      {"SELECT id FROM a WHERE s LIKE 'ab%' ORDER BY id",
       "SELECT id FROM a WHERE COALESCE(s LIKE 'ab%', 0) ORDER BY id", true},
      {"SELECT id FROM a WHERE s LIKE 'A%' ORDER BY id", "SELECT id FROM a WHERE COALESCE(s LIKE 'A%', 0) ORDER BY id",
       true},
      {"SELECT id FROM a WHERE n BETWEEN 2 AND 6 ORDER BY id",
       "SELECT id FROM a WHERE COALESCE(n BETWEEN 2 AND 6, 0) ORDER BY id", true},
      {"SELECT id FROM a WHERE n IN (1, 3, 5) ORDER BY id",
       "SELECT id FROM a WHERE COALESCE(n IN (1, 3, 5), 0) ORDER BY id", true},
      {"SELECT id FROM a WHERE b ORDER BY id", "SELECT id FROM a WHERE COALESCE(b, 0) ORDER BY id", true},
      {"SELECT id FROM a WHERE NOT b ORDER BY id", "SELECT id FROM a WHERE NOT COALESCE(b, 0) ORDER BY id", true},
      {"SELECT id FROM a WHERE d > '2024-05-10' ORDER BY id", "SELECT id FROM a WHERE COALESCE(d > 739016, 0) ORDER BY id",
       true},
      {"SELECT id FROM a WHERE f > 2.5 AND n IS NOT NULL ORDER BY id",
       "SELECT id FROM a WHERE COALESCE(f > 2.5, 0) AND n IS NOT NULL ORDER BY id", true},
      {"SELECT id FROM a WHERE n IS NULL OR k = 2 ORDER BY id",
       "SELECT id FROM a WHERE n IS NULL OR k IS 2 ORDER BY id", true},
      {"SELECT id, n / 4 AS q, n * 3 - k AS r FROM a ORDER BY id",
       "SELECT id, CAST(n AS REAL) / 4, n * 3 - k FROM a ORDER BY id", true},
      {"SELECT id, s + 'x' AS c FROM a ORDER BY id", "SELECT id, COALESCE(s, '') || 'x' FROM a ORDER BY id", true},
      {"SELECT id, f * 2 AS g FROM a ORDER BY id", "SELECT id, f * 2 FROM a ORDER BY id", true},
      {"SELECT DISTINCT k FROM a", "SELECT DISTINCT k FROM a", false},
      {"SELECT DISTINCT s, k FROM a WHERE n > 0", "SELECT DISTINCT s, k FROM a WHERE COALESCE(n > 0, 0)", false},
      {"SELECT DISTINCT s FROM a ORDER BY s", "SELECT DISTINCT s FROM a ORDER BY s", true},
      {"SELECT id, n FROM a ORDER BY id TOP 5", "SELECT id, n FROM a ORDER BY id LIMIT 5", true},
      {"SELECT id, n FROM a ORDER BY id DESC TOP 5", "SELECT id, n FROM a ORDER BY id DESC LIMIT 5", true},
      {"SELECT id, s FROM a WHERE s IS NOT NULL ORDER BY s, id", "SELECT id, s FROM a WHERE s IS NOT NULL ORDER BY s, id",
       true},
      {"SELECT id, s FROM a WHERE s IS NOT NULL ORDER BY s NOCASE",
       "SELECT id, s FROM a WHERE s IS NOT NULL ORDER BY s COLLATE NOCASE", false},
      {"SELECT id FROM a WHERE k IN (SELECT k FROM b WHERE m > 3) ORDER BY id",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE COALESCE(m > 3, 0) AND b.k IS a.k) ORDER BY id", true},
      {"SELECT id FROM a WHERE k NOT IN (SELECT k FROM b) ORDER BY id",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k IS a.k) ORDER BY id", true},
      {"SELECT id FROM a WHERE 1 = 1 ORDER BY id", "SELECT id FROM a ORDER BY id", true},
      {"SELECT id FROM a WHERE 1 = 0", "SELECT id FROM a WHERE 0", false},
  };
  Check(cases);
}

// The turn number picks the form, so the 240 turns split into 60 of each. RandomCondition advances
// the rng on each turn, so an extra draw changes the conditions that follow.
TEST_F(SqlDiffSelect, SeededConditionsAndForms) {
  std::vector<DiffCase> cases;
  for (int i = 0; i < 240; ++i) {
    const DiffText where = RandomCondition(rng, "a", 3);
    switch (i % 4) {
      case 0:
        cases.push_back({"SELECT id, n, s FROM a WHERE " + where.Ours + " ORDER BY id",
                         "SELECT id, n, s FROM a WHERE " + where.Sqlite + " ORDER BY id", true});
        break;
      case 1:
        cases.push_back({"SELECT DISTINCT k, s FROM a WHERE " + where.Ours,
                         "SELECT DISTINCT k, s FROM a WHERE " + where.Sqlite, false});
        break;
      case 2: {
        // The limit runs through 1 to 9: turn 2 asks for 3 rows, turn 6 for 7, turn 10 for 2. The
        // sort by id has to come with it, as a limit over unsorted rows would let the engines keep
        // different ones.
        const std::string top = std::to_string(1 + i % 9);
        cases.push_back({"SELECT id, f FROM a WHERE " + where.Ours + " ORDER BY id DESC TOP " + top,
                         "SELECT id, f FROM a WHERE " + where.Sqlite + " ORDER BY id DESC LIMIT " + top, true});
        break;
      }
      default:
        cases.push_back({"SELECT id, k FROM a WHERE " + where.Ours, "SELECT id, k FROM a WHERE " + where.Sqlite,
                         false});
    }
  }
  EXPECT_EQ(Check(cases), cases.size());
}

// The program's own lap queries, with their "?" bound, on a lap table shaped
// like the program's (AUTOINC idx, TIME tempo, TIMESTAMP data, indexes
// indice1 (data DESC, transp) and indice2 (tempo, transp)). sqlite holds
// times as milliseconds and timestamps as day * 86400000 + milliseconds.
class SqlDiffProgram : public SqlDiffTest {
 protected:
  void SetUp() override {
    std::vector<std::vector<FieldValue>> rows;
    const char* const names[] = {"Rossi", "rossi", "Bianchi", "Verdi"};
    for (int i = 1; i <= 36; ++i) {
      // Odd rows fall on kDay + 1 and even rows on kDay, so the newest data is not at the highest
      // idx: row 35 is later than row 36.
      const int64_t day = kDay + (i % 2);
      // Starts at 10:00:00 and adds 61 seconds a row. Row 36 reaches 38196000, short of the
      // 86400000 of a full day, so no row slips into the next day and no two rows tie under ORDER
      // BY data.
      const int64_t ms = 36000000 + i * 61000;
      const FieldValue tempo = i % 9 == 0 ? FieldValue{int64_t{0}} : FieldValue{int64_t{30000 + (i * 7919) % 40000}};
      // The twenty values follow the column order of the AddTable call below, so a new column
      // needs its value at the same place. Nulls come at different periods: transp in every 11th
      // row, nome in every 5th, cognome in every 7th.
      std::vector<FieldValue> row = {int64_t{i}, i % 11 == 0 ? FieldValue{} : FieldValue{int64_t{3 + 2 * (i % 3)}},
                                     tempo, FieldValue{}, FieldValue{}, FieldValue{},
                                     static_cast<double>(day * 86400000 + ms), FieldValue{}, FieldValue{},
                                     FieldValue{}, FieldValue{}, FieldValue{}, FieldValue{}, FieldValue{},
                                     int64_t{i % 4 == 0 ? 1 : 0}, FieldValue{},
                                     i % 5 == 0 ? FieldValue{} : FieldValue{std::string(names[i % 4])},
                                     i % 7 == 0 ? FieldValue{} : FieldValue{std::string(names[(i + 1) % 4])},
                                     FieldValue{}, FieldValue{}};
      rows.push_back(row);
    }
    auto time = [](const char* n) { return DiffColumn{{n, kTypeTime}, "INTEGER"}; };
    auto integer = [](const char* n) { return DiffColumn{{n, kTypeInteger}, "INTEGER"}; };
    // Index lists count columns from 1: {7, 2} is data then transp, and {1, 0} makes data alone
    // descending. A column inserted ahead of them shifts these numbers.
    AddTable("girifree",
             {{{"idx", kTypeInteger, 0, 29}, "INTEGER"}, integer("transp"), time("tempo"), time("interm1"),
              time("interm2"), time("interm3"), {{"data", kTypeTimestamp}, "REAL"}, {{"flStampa", kTypeBoolean}, "INTEGER"},
              time("tTransp"), integer("hits"), integer("strength"), {{"battlow", kTypeBoolean}, "INTEGER"},
              {{"trVolt", kTypeFloat}, "REAL"}, {{"trTemp", kTypeFloat}, "REAL"}, {{"tipo", kTypeSmallInt}, "INTEGER"},
              integer("nGiro"), {{"nome", kTypeString, 20, 31}, "TEXT"}, {{"cognome", kTypeString, 20, 31}, "TEXT"},
              {{"categ", kTypeString, 10, 31}, "TEXT"}, {{"pagato", kTypeBoolean}, "INTEGER"}},
             rows, {IndexShape{"indice1", {7, 2}, {1, 0}}, IndexShape{"indice2", {3, 2}, {}}}, IndexShape{"", {1}, {}, true});
  }

  // Four days after the 739016 that stands for '2024-05-10' in SqlDiffSelect, so 2024-05-14.
  static constexpr int64_t kDay = 739020;
};

TEST_F(SqlDiffProgram, ProgramQueriesWithParameters) {
  const auto all = LoadProgramStatements();
  auto text = [&](const char* name) { return ProgramStatementNamed(all, name).Text; };
  const std::string day = std::to_string(kDay);
  // The cast drops the time of day: row 4 holds kDay and about 0.42 of a day, which gives kDay.
  const std::string dateOf = "CAST(data / 86400000 AS INTEGER)";
  // On the sqlite side the first pair finds rows 34, 28, 16, 10 and 4; row 22 would follow the
  // pattern, but its transp is null. With -1 the transp test is gone, leaving the 16 odd rows
  // whose tempo is not 0. For 'ROSSI' the newest match is row 31, because row 35 has no cognome. A
  // closing list, where given, has one zero-based position per column of the sqlite query.
  const std::vector<DiffCase> cases = {
      {text("Q_selGiriOggi"),
       "SELECT idx FROM girifree WHERE (transp IS 5 OR 5 = -1) AND COALESCE(tempo > 0, 0) AND " + dateOf + " IS " + day +
           " ORDER BY data DESC",
       true, {{kTypeInteger, int64_t{5}}, {kTypeInteger, int64_t{5}}, {kTypeDate, int64_t{kDay}}}, {0}},
      {text("Q_selGiriOggi"),
       "SELECT idx FROM girifree WHERE COALESCE(tempo > 0, 0) AND " + dateOf + " IS " + std::to_string(kDay + 1) +
           " ORDER BY data DESC",
       true, {{kTypeInteger, int64_t{-1}}, {kTypeInteger, int64_t{-1}}, {kTypeDate, int64_t{kDay + 1}}}, {0}},
      {text("Q_findTransp"), "SELECT idx FROM girifree WHERE transp IS 7 ORDER BY data DESC LIMIT 1", true,
       {{kTypeInteger, int64_t{7}}}, {0}},
      {text("Q_findNome_data"),
       "SELECT idx FROM girifree WHERE LOWER(cognome) IS 'rossi' ORDER BY data DESC LIMIT 1", true,
       {{kTypeString, std::string("ROSSI")}}, {0}},
      {text("Q_findNome"),
       "SELECT cognome, nome, transp FROM girifree WHERE transp IS 3 AND (nome IS NOT NULL OR cognome IS NOT NULL) "
       "ORDER BY idx LIMIT 1",
       true, {{kTypeInteger, int64_t{3}}}},
      {text("Q_lastPit"),
       "SELECT transp, tipo FROM girifree WHERE transp IS 5 AND tipo IS 1 AND data > " +
           std::to_string((kDay + 1) * 86400000 + 36000000 + 20 * 61000) + " - 5000",
       false,
       {{kTypeInteger, int64_t{5}}, {kTypeSmallInt, int64_t{1}},
        {kTypeTimestamp, static_cast<double>((kDay + 1) * 86400000 + 36000000 + 20 * 61000)}},
       {0, 2}},
      {text("Q_findIdx_data"), "SELECT idx, transp FROM girifree WHERE idx IS 12", true,
       {{kTypeInteger, int64_t{12}}}, {0, 1}},
  };
  EXPECT_EQ(Check(cases), cases.size());
}

}  // namespace
}  // namespace ostrak::testing

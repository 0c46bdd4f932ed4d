// Fixtures of the dataset tests: the database "Korvex" of the session
// "Korvex" in a private folder, tables shaped like the program's made
// through SQL, and makers of tables and queries on that database.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/Query.h"
#include "dbengine/components/Table.h"
#include "dbengine/sql/StatementManager.h"
#include "tests/dbengine/components/ComponentTestSupport.h"

namespace ktest {

class DataSetTest : public ComponentTest {
 protected:
  DataSetTest() {
    session_ = MakeSession("Korvex");
    database_ = MakeDatabase(session_, "Korvex", folder_.Path());
  }

  int32_t Sql(const std::string& text) { return database_->Execute(text); }

  // Runs `sql` in another process with an engine of its own, which writes
  // the folder's files itself (also while a server serves them to this one).
  void SqlInOtherProcess(const std::string& sql) {
    const std::string folder = folder_.Path();
    ostrak::testing::Child child([&](ostrak::testing::Child& self) {
      ostrak::testing::StartedEngine mine;
      ostrak::TOstrakSessionManager session(&mine.Engine);
      ostrak::TOstrakDatabaseManager db(&session, "db", folder);
      ostrak::TOstrakStatementManager statement(&db);
      statement.Prepare(sql, 1, 1);
      ostrak::TOstrakCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
      self.Report("done");
    });
    EXPECT_EQ(child.ReadLine(), "done") << sql;
    EXPECT_EQ(child.Wait(), 0) << sql;
  }

  std::unique_ptr<TOstrakTable> Table(const std::string& name, const std::string& indexName = {}) {
    auto table = std::make_unique<TOstrakTable>(nullptr);
    table->SetSessionName("Korvex");
    table->SetDatabaseName("Korvex");
    table->SetTableName(name);
    if (!indexName.empty()) table->SetIndexName(indexName);
    return table;
  }

  std::unique_ptr<TOstrakQuery> Query(const std::string& sql) {
    auto query = std::make_unique<TOstrakQuery>(nullptr);
    query->SetSessionName("Korvex");
    query->SetDatabaseName("Korvex");
    query->SetSQL(sql);
    return query;
  }

  // The lap table: idx (auto-increment, primary), transp, tempo (ms), data,
  // tipo, nome, cognome, note; indexes indice1 (data DESC, transp) and
  // indice2 (tempo, transp). Lap i: transp 100 + i % 3, tempo 30000 + i,
  // data day + i minutes, cognome from `names`.
  void MakeGiri(int laps) {
    Sql("CREATE TABLE girifree (idx AUTOINC, transp INTEGER, tempo INTEGER, data TIMESTAMP, tipo SMALLINT, "
        "nome VARCHAR(30), cognome VARCHAR(30), note MEMO, PRIMARY KEY (idx))");
    Sql("CREATE INDEX indice1 ON girifree (data DESC, transp)");
    Sql("CREATE INDEX indice2 ON girifree (tempo, transp)");
    for (int i = 1; i <= laps; ++i) AddLap(i);
  }

  // The names table: transp (primary) and nome, one row per transponder given.
  void MakeNomi(const std::vector<int>& transponders) {
    Sql("CREATE TABLE nomi (transp INTEGER, nome VARCHAR(20), PRIMARY KEY (transp))");
    for (int transp : transponders) {
      Sql("INSERT INTO nomi VALUES (" + std::to_string(transp) + ", 'N" + std::to_string(transp) + "')");
    }
  }

  void AddLap(int i) {
    static const char* const names[] = {"Rossi", "rossi", "Bianchi", "Verdi"};
    const std::string minute = std::to_string(10 + i / 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
    Sql("INSERT INTO girifree (transp, tempo, data, tipo, nome, cognome) VALUES (" + std::to_string(100 + i % 3) +
        ", " + std::to_string(30000 + i) + ", '2026-05-01 " + minute + ":00', 0, 'Mario', '" +
        names[i % 4] + "')");
  }

  TOstrakSession* session_ = nullptr;
  TOstrakDatabase* database_ = nullptr;
};

}  // namespace ktest

// Fixtures of the dataset tests: the database "Korvex" of the session
// "Korvex" in a private folder, tables shaped like the program's made
// through SQL, and makers of tables and queries on that database.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/Query.h"
#include "dbengine/components/Table.h"
#include "tests/dbengine/components/ComponentTestSupport.h"

namespace ktest {

class DataSetTest : public ComponentTest {
 protected:
  DataSetTest() {
    session_ = MakeSession("Korvex");
    database_ = MakeDatabase(session_, "Korvex", folder_.Path());
  }

  int32_t Sql(const std::string& text) { return database_->Execute(text); }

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

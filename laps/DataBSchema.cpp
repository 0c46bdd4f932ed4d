// The schema procedure: the program's tables are created and upgraded at
// every start through Q_crea, one statement per execution.
// - A failing create (1-8) ends the procedure; Q_crea keeps the failing text
//   for the start-up's message.
// - An upgrade (9-11) runs only when the table lacks one of its columns or
//   is not at user version 1.0: run on an up-to-date table it would still
//   open the table exclusively and rewrite its header at every start. Its
//   failure is logged and the next statement runs.
// - The indexes (12a-12d) run in one block that stops at the first failure.
#include <memory>

#include "dbengine/cursor/Cursor.h"
#include "laps/DataB.h"
#include "laps/ProgramQueries.h"

namespace laps {

void TDataB::ExecCrea(const std::string& statement) {
  Q_crea->Close();
  Q_crea->SetSQL(statement);
  Q_crea->ExecSQL();
}

bool TDataB::UpgradeNeeded(const std::string& table, const std::vector<std::string>& columns) {
  try {
    ostraktb::TOstrakTable probe(nullptr);
    probe.SetSessionName(DBDatabase1->SessionName());
    probe.SetDatabaseName(DBDatabase1->DatabaseName());
    probe.SetTableName(table);
    probe.InitFieldDefs();
    for (const std::string& column : columns)
      if (probe.FieldDefs().IndexOf(column) < 0) return true;
    std::unique_ptr<ostrak::TOstrakCursor> cursor(ostrak::TOstrakCursor::Create(DBDatabase1->Handle(), false));
    cursor->SetTableName(table);
    return cursor->GetUserMajorVersion() != 1 || cursor->GetUserMinorVersion() != 0;
  } catch (const std::exception&) {
    return true;  // whatever could not be read is left to the statement itself
  }
}

void TDataB::CreateTables() {
  const TSchemaStatements schema =
      SchemaStatements(giri->TableName(), gara->TableName(), giriGara->TableName());
  for (const std::string& statement : schema.creates) ExecCrea(statement);

  const std::string upgraded[] = {giri->TableName(), gara->TableName(), "nomi"};
  for (size_t i = 0; i < schema.upgrades.size(); ++i) {
    if (!UpgradeNeeded(upgraded[i], UpgradeColumns()[i])) continue;
    try {
      ExecCrea(schema.upgrades[i]);
    } catch (const std::exception& e) {
      LogLine("upgrade of " + upgraded[i] + " failed: " + e.what());
    }
  }

  try {
    for (const std::string& statement : schema.indexes) ExecCrea(statement);
  } catch (const std::exception& e) {
    // The indexes after the failing one wait for the next start.
    LogLine(std::string("index creation stopped: ") + e.what());
  }
}

}  // namespace laps

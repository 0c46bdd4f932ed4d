// The statement type: one byte shared by the engine, the server protocol and
// the SQL trigger, the words that name each type in messages and plans, and
// the right a server session's user needs to run it.
//
// The numbers are a wire format and never change. BACKUP and RESTORE have a
// number, a text and a right but no statement syntax.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

enum TSQLStatementType : uint8_t {
  stUnknown = 0,
  stSelect = 1,
  stInsert = 2,
  stUpdate = 3,
  stDelete = 4,
  stCreateTable = 5,
  stAlterTable = 6,
  stEmptyTable = 7,
  stOptimizeTable = 8,
  stExportTable = 9,
  stImportTable = 10,
  stVerifyTable = 11,
  stRepairTable = 12,
  stUpgradeTable = 13,
  stDropTable = 14,
  stRenameTable = 15,
  stCreateIndex = 16,
  stDropIndex = 17,
  stStartTransaction = 18,
  stRollbackTransaction = 19,
  stCommitTransaction = 20,
  stBackup = 21,
  stRestore = 22,
};

// "SELECT", "CREATE TABLE", ...; "UNKNOWN" for any other number.
std::string StatementTypeText(uint8_t type);

// The right (DatabaseRights.h) a server session needs for the type; -1 when
// it needs none (commit, rollback, unknown types). A SELECT ... INTO needs
// the right to create a table besides (TOstrakQueryManager's check).
int32_t StatementRightNumber(uint8_t type);

}  // namespace ostrak

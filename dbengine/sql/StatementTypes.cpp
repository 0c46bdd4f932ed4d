// Statement type texts and rights (see StatementTypes.h).
#include "dbengine/sql/StatementTypes.h"

#include <iterator>

#include "dbengine/core/DatabaseRights.h"

namespace ostrak {

namespace {

// A row does not hold its type number, so its place must match the TSQLStatementType value; a row
// inserted midway would shift the text and right of every later type.
struct TypeRow {
  const char* Text;
  int32_t Right;
};

// Indexed by type number.
constexpr TypeRow kTypes[] = {
    {"UNKNOWN", -1},       {"SELECT", 0},        {"INSERT", 1},       {"UPDATE", 2},
    {"DELETE", 3},         {"CREATE TABLE", 4},  {"ALTER TABLE", 5},  {"EMPTY TABLE", 3},
    {"OPTIMIZE TABLE", 8}, {"EXPORT TABLE", kWriteFileRight},         {"IMPORT TABLE", 1},
    {"VERIFY TABLE", 8},   {"REPAIR TABLE", 8},  {"UPGRADE TABLE", 8}, {"DROP TABLE", 6},
    {"RENAME TABLE", 7},   {"CREATE INDEX", 4},  {"DROP INDEX", 6},   {"START TRANSACTION", kDataChangeRight},
    {"ROLLBACK", -1},      {"COMMIT", -1},       {"BACKUP", 9},       {"RESTORE", 10},
};

}  // namespace

std::string StatementTypeText(uint8_t type) {
  // The byte may come from outside the enum: 22 gives "RESTORE", while 23 is past the last row and
  // gives "UNKNOWN".
  return type < std::size(kTypes) ? kTypes[type].Text : "UNKNOWN";
}

// An out-of-range number gives -1, just as COMMIT does, so callers can't tell the two apart here.
int32_t StatementRightNumber(uint8_t type) { return type < std::size(kTypes) ? kTypes[type].Right : -1; }

}  // namespace ostrak

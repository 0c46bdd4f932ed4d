// Lookups of result columns and source tables by name, used by the select-
// list verification here and by preparation and execution. Names compare
// without regard to case in the user's locale.
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

// Resolves names to result columns and source tables by walking the query's own lists in order.
// The first match wins, so a column present in two tables goes to the earlier one without an
// error. Returned pointers stay owned by the query, and null means not found. A number output is
// written only when a column matched, so callers must not read it after null or after "*".
TOstrakResultField* TOstrakQueryManager::FindResultField(bool includeAggregates, const std::string& columnName,
                                                         uint16_t& number, const std::string& tableName) const {
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    TOstrakResultField& field = *ResultFields[i];
    const bool candidate = includeAggregates || field.AggregateKind == akNone;
    bool found = false;
    if (!tableName.empty()) {
      found = candidate && SameNameIgnoreCase(field.TableName, tableName) &&
              SameNameIgnoreCase(field.ColumnName, columnName);
    } else {
      // Without a table name the display name matches too, even for an aggregate field that
      // includeAggregates rules out by column name.
      found = (candidate && SameNameIgnoreCase(field.ColumnName, columnName)) ||
              SameNameIgnoreCase(field.DisplayName, columnName);
    }
    if (found) {
      // Numbers count from 1: the entry at index 0 gives 1.
      number = static_cast<uint16_t>(i + 1);
      return &field;
    }
  }
  return nullptr;
}

TOstrakSourceTable* TOstrakQueryManager::FindSourceTableForColumn(const std::string& tableName,
                                                                  const std::string& columnName,
                                                                  uint16_t& fieldNumber, bool starAllowed) const {
  if (tableName.empty()) {
    // No column is looked up here, so the result is null only when the query has no source tables.
    if (columnName == "*" || (starAllowed && columnName.empty())) return FirstSourceTable();
    for (const auto& table : SourceTables) {
      const uint16_t n = table->GetFieldNumber(columnName);
      if (n != 0) {
        fieldNumber = n;
        return table.get();
      }
    }
    return nullptr;
  }
  TOstrakSourceTable* table = FindSourceTableByName(tableName);
  if (table == nullptr) return nullptr;
  if (columnName == "*") return table;
  const uint16_t n = table->GetFieldNumber(columnName);
  // GetFieldNumber gives 0 for an unknown column; other tables are not tried once one is named.
  if (n == 0) return nullptr;
  fieldNumber = n;
  return table;
}

TOstrakSourceTable* TOstrakQueryManager::FindSourceTableByName(const std::string& correlationName) const {
  if (correlationName.empty()) return FirstSourceTable();
  for (const auto& table : SourceTables) {
    if (SameNameIgnoreCase(table->CorrelationName, correlationName)) return table.get();
  }
  return nullptr;
}

}  // namespace ostrak

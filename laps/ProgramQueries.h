// The program's SQL: the texts of the data module's named queries, the
// statements of its schema, and the two rewrites the start-up applies to
// the query texts (the driver archive folder, the per-copy lap table).
//
// Invariants:
// - Texts are kept line by line; the lap table is written "girifree"
//   everywhere, so the per-copy renaming is one case-sensitive replacement.
// - The driver tables of the archive are written between double quotes
//   ("nomi", "cat", "linkTransp") only in the queries the archive redirects;
//   a folder put into a quoted name has each of its double quotes doubled.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace laps {

struct TProgramQuery {
  const char* name;
  const char* sql;  // lines, each ended by "\n"
};

// Every query of the data module, Q_crea and Q_gen with empty texts.
const std::vector<TProgramQuery>& ProgramQueries();
// The text of the named query; empty for a name that is none of them.
std::string ProgramQueryText(std::string_view name);

// The schema statements in order: 1-8 create the tables, 9-11 upgrade the
// lap, race and driver tables, 12a-12d create the indexes. Each is one text.
struct TSchemaStatements {
  std::vector<std::string> creates;   // 1..8
  std::vector<std::string> upgrades;  // 9..11
  std::vector<std::string> indexes;   // 12a..12d
};
TSchemaStatements SchemaStatements(const std::string& lapTable, const std::string& raceTable,
                                   const std::string& raceLapTable);
// The columns each upgrade adds, in the order of `upgrades`.
const std::vector<std::vector<std::string>>& UpgradeColumns();

// `name` quoted for the program's SQL: each double quote written twice.
// Nothing when it holds a control character, which no quoted name can hold.
std::optional<std::string> QuoteTableName(std::string_view name);

// Every `"table"` of `sql` (quotes included, case significant) becomes the
// quoted `folder` + "/" + table. Nothing when the folder cannot be quoted.
std::optional<std::string> RedirectQuotedTable(const std::string& sql, const std::string& table,
                                               const std::string& folder);

// Every "girifree" of `sql` (case significant) becomes `lapTable`.
std::string RenameLapTable(const std::string& sql, const std::string& lapTable);

// The per-copy lap table: "girifree" + `istanza` when the remote server
// reported a name other than this copy's own server name, else nothing
// (local data, or the server is another copy of this program).
std::optional<std::string> PerCopyLapTable(bool remoteData, const std::string& remoteServerName,
                                           const std::string& ownServerName, int istanza);

}  // namespace laps

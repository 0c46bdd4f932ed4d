// Statement text run on a sqlite3 connection, for the benchmarks that
// compare with it: the error text, empty when the statements ran.
#pragma once

#include <sqlite3.h>

#include <string>

namespace bench {

inline std::string SqliteExec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
  const std::string message = "sqlite3: " + std::string(error != nullptr ? error : "?") + " in " + sql;
  sqlite3_free(error);
  return message;
}

}  // namespace bench

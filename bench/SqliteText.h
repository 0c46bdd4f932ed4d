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

// The lap table `girifree` and its indexes as sqlite3 holds them in the lap
// benchmarks (times in ms, `data` in ms as REAL).
inline constexpr const char* kSqliteLapTable[] = {
    "CREATE TABLE girifree (idx INTEGER PRIMARY KEY AUTOINCREMENT, transp INTEGER, tempo INTEGER, "
    "interm1 INTEGER, interm2 INTEGER, interm3 INTEGER, data REAL, flStampa INTEGER, tTransp INTEGER, "
    "hits INTEGER, strength INTEGER, battlow INTEGER, trVolt REAL, trTemp REAL, tipo INTEGER, nGiro INTEGER, "
    "nome TEXT, cognome TEXT, categ TEXT, pagato INTEGER)",
    "CREATE INDEX indice1 ON girifree (data DESC, transp)",
    "CREATE INDEX indice2 ON girifree (tempo, transp)"};

}  // namespace bench

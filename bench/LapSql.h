// SQL on the lap table as the benchmarks compare it: statement parameters,
// a statement's result rows as canonical text (times in ms, timestamps in
// whole ms, texts trimmed) whether it ran locally or on a server, the same
// rows from sqlite3, and their comparison. Failures raise
// std::runtime_error; a benchmark's main reports them and stops.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/LapTable.h"
#include "bench/SqliteText.h"
#include "dbengine/sql/StatementManager.h"

namespace bench::lap {

using Rows = std::vector<std::string>;

[[noreturn]] inline void Fail(const std::string& what) { throw std::runtime_error(what); }

inline std::string Trim(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A statement parameter: its type and value bytes.
struct Param {
  uint8_t Type;
  std::vector<uint8_t> Bytes;
};

template <typename T>
Param Value(uint8_t type, T v) {
  Param p{type, std::vector<uint8_t>(sizeof v)};
  std::memcpy(p.Bytes.data(), &v, sizeof v);
  return p;
}

inline Param Text(const std::string& text) {
  Param p{kTypeString, std::vector<uint8_t>(text.begin(), text.end())};
  p.Bytes.push_back(0);
  return p;
}

inline std::vector<Param> LapParams(const Lap& l) {
  return {Value(kTypeInteger, l.Transp),  Value(kTypeTime, l.Tempo),         Value(kTypeTime, l.Interm[0]),
          Value(kTypeTime, l.Interm[1]),  Value(kTypeTime, l.Interm[2]),     Value(kTypeTimestamp, l.Data),
          Value(kTypeBoolean, uint16_t{l.FlStampa}), Value(kTypeTime, l.TTransp), Value(kTypeInteger, l.Hits),
          Value(kTypeInteger, l.Strength), Value(kTypeBoolean, uint16_t{l.Battlow}), Value(kTypeFloat, l.TrVolt),
          Value(kTypeFloat, l.TrTemp),    Value(kTypeSmallInt, l.Tipo),      Value(kTypeInteger, l.NGiro),
          Text(l.Nome),                   Text(l.Cognome),                   Text(l.Categ),
          Value(kTypeBoolean, uint16_t{l.Pagato})};
}

// One result row: the visible fields through the view's own definitions: times in ms,
// timestamps in whole ms, texts trimmed.
inline std::string CanonicalRow(TOstrakCursor& cursor, const uint8_t* record) {
  std::string line;
  for (uint32_t p = 1; p <= cursor.GetFieldCount(); ++p) {
    const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
    if (def.Hidden() != 0) continue;
    uint8_t bytes[600] = {};
    bool isNull = true;
    cursor.GetFieldValue(def.Number(), record, bytes, isNull);
    std::string text = "NULL";
    if (!isNull) {
      switch (def.DataType()) {
        case kTypeSmallInt: case kTypeBoolean: {
          int16_t v;
          std::memcpy(&v, bytes, 2);
          text = std::to_string(v);
          break;
        }
        case kTypeWord: {
          uint16_t v;
          std::memcpy(&v, bytes, 2);
          text = std::to_string(v);
          break;
        }
        case kTypeInteger: case kTypeTime: case kTypeDate: {
          int32_t v;
          std::memcpy(&v, bytes, 4);
          text = std::to_string(v);
          break;
        }
        case kTypeLargeInt: {
          int64_t v;
          std::memcpy(&v, bytes, 8);
          text = std::to_string(v);
          break;
        }
        case kTypeFloat: case kTypeTimestamp: {
          double v;
          std::memcpy(&v, bytes, 8);
          text = std::to_string(std::llround(v));
          break;
        }
        default:
          text = Trim(reinterpret_cast<const char*>(bytes));
      }
    }
    line += (line.empty() ? "" : "|") + text;
  }
  return line;
}


// Runs a prepared statement with `params` bound; the canonical rows of its
// result (none when `read` is off or it has none).
inline Rows ExecuteStatement(TOstrakStatementManager& statement, const std::vector<Param>& params, bool read = true,
                             std::string* planWanted = nullptr) {
  // A caller describes its parameters once and fills the same buffer for
  // each execution, as a prepared statement's user does: the descriptions
  // (about 700 bytes each) are built again only when their shape changes.
  // A text's slot is as wide as the longest text it held so far, rounded
  // up, with zeros after the text: as a caller that sizes a text slot by
  // its column, it keeps one shape while the texts' lengths vary.
  thread_local std::vector<TOstrakFieldDesc> defs;
  thread_local std::vector<uint8_t> record;
  const auto slotSize = [](const Param& p, size_t held) {
    if (p.Type != kTypeString) return p.Bytes.size();
    return std::max(held, (p.Bytes.size() + 31) / 32 * 32);
  };
  bool same = defs.size() == params.size();
  for (size_t i = 0; same && i < params.size(); ++i)
    same = defs[i].DataType() == params[i].Type && defs[i].Size() == slotSize(params[i], defs[i].Size());
  if (!same) defs.clear();
  record.clear();
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (!same) {
      defs.emplace_back();
      defs.back().SetDataType(p.Type);
      defs.back().SetSize(static_cast<uint16_t>(slotSize(p, 0)));
    }
    defs[i].SetOffset(static_cast<uint16_t>(record.size()));
    record.push_back(1);
    record.insert(record.end(), p.Bytes.begin(), p.Bytes.end());
    record.resize(record.size() + (defs[i].Size() - p.Bytes.size()), 0);
  }
  TOstrakCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, static_cast<uint16_t>(defs.size()), defs.data(), record.data(),
                    static_cast<uint32_t>(record.size()), nullptr, planWanted != nullptr, plan, false, false, false);
  if (planWanted != nullptr) *planWanted = plan;
  Rows rows;
  if (result == nullptr || !read) return rows;
  std::vector<uint8_t> buffer(result->GetRecordSize(), 0);
  result->SetToBegin();
  while (result->GetNextRecord(buffer.data()) == 0) rows.push_back(CanonicalRow(*result, buffer.data()));
  return rows;
}

// The same rows from sqlite3: the lap table and `nomi`, prepared statements
// with the same parameters.
class SqlitePeer {
 public:
  SqlitePeer(const std::string& path, bool durable) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail("sqlite3_open");
    Exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    for (const char* sql : bench::kSqliteLapTable) Exec(sql);
    Exec("CREATE TABLE nomi (transp INTEGER PRIMARY KEY, nome TEXT)");
    Exec("BEGIN");
    for (int t = 1; t <= kTransponders; ++t) {
      Exec("INSERT INTO nomi VALUES (" + std::to_string(t) + ", 'Nome" + std::to_string(t) + "')");
    }
    Exec("COMMIT");
  }
  ~SqlitePeer() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }

  void Exec(const std::string& sql) {
    if (const std::string error = bench::SqliteExec(db_, sql); !error.empty()) Fail(error);
  }

  // Lets the last statement go (outside a timed window).
  void Release() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    statement_ = nullptr;
  }

  void Prepare(const std::string& sql) {
    Release();
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) Fail("prepare: " + sql);
  }

  Rows Execute(const std::vector<Param>& params) {
    sqlite3_reset(statement_);
    for (size_t i = 0; i < params.size(); ++i) Bind(static_cast<int>(i + 1), params[i]);
    Rows rows;
    int status = 0;
    while ((status = sqlite3_step(statement_)) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(statement_); ++c) {
        std::string text;
        switch (sqlite3_column_type(statement_, c)) {
          case SQLITE_NULL:
            text = "NULL";
            break;
          case SQLITE_INTEGER:
            text = std::to_string(sqlite3_column_int64(statement_, c));
            break;
          case SQLITE_FLOAT:
            text = std::to_string(std::llround(sqlite3_column_double(statement_, c)));
            break;
          default:
            text = Trim(reinterpret_cast<const char*>(sqlite3_column_text(statement_, c)));
        }
        line += (c > 0 ? "|" : "") + text;
      }
      rows.push_back(line);
    }
    if (status != SQLITE_DONE) Fail(std::string("step: ") + sqlite3_errmsg(db_));
    return rows;
  }

  int Changes() const { return sqlite3_changes(db_); }

 private:
  void Bind(int i, const Param& p) {
    const uint8_t* b = p.Bytes.data();
    switch (p.Type) {
      case kTypeString:
        sqlite3_bind_text(statement_, i, reinterpret_cast<const char*>(b), -1, SQLITE_TRANSIENT);
        return;
      case kTypeFloat:
      case kTypeTimestamp: {
        double v;
        std::memcpy(&v, b, 8);
        sqlite3_bind_double(statement_, i, v);
        return;
      }
      case kTypeSmallInt:
      case kTypeBoolean: {
        int16_t v;
        std::memcpy(&v, b, 2);
        sqlite3_bind_int(statement_, i, v);
        return;
      }
      default: {
        int32_t v;
        std::memcpy(&v, b, 4);
        sqlite3_bind_int(statement_, i, v);
      }
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

inline void Compare(const char* name, Rows ours, Rows theirs, bool ordered) {
  if (!ordered) {
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
  }
  if (ours.size() != theirs.size()) {
    Fail(std::string(name) + ": " + std::to_string(ours.size()) + " rows against " + std::to_string(theirs.size()));
  }
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != theirs[i]) Fail(std::string(name) + ": row " + std::to_string(i) + " '" + ours[i] + "' against '" +
                                   theirs[i] + "'");
  }
}

// The lap table's INSERT with one "?" per column but `idx`.
inline std::string LapInsertText() {
  return "INSERT INTO girifree (transp, tempo, interm1, interm2, interm3, data, flStampa, tTransp, hits, strength, "
         "battlow, trVolt, trTemp, tipo, nGiro, nome, cognome, categ, pagato) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}

// The indexed filter the benchmarks share: the laps of one day in the
// middle of the thirty, by `data` (index `indice1`).
inline constexpr const char* kOneDaySelect = "SELECT idx, transp, tempo FROM girifree WHERE data >= ? AND data < ?";

inline std::vector<Param> OneDay() {
  const double from = kFirstPassing + 12 * kDayMs, to = from + kDayMs;
  return {Value(kTypeTimestamp, from), Value(kTypeTimestamp, to)};
}

}  // namespace bench::lap

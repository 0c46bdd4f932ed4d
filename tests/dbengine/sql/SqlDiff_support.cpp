// The differential runner (see SqlDiff.h).
#include "tests/dbengine/sql/SqlDiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace ostrak::testing {

namespace {

// Only blanks go, so a trailing tab or line break still counts as a difference. SameField and
// SortKey share this, which keeps sorting and comparing in step on padded text.
std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool ReadNumber(const std::string& text, double& value) {
  // strtod consumes nothing of an empty text, so the end test below would pass it as the number 0.
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "12" is one, "12 " and "12abc" are not, though value has been
  // written by then.
  return end == text.c_str() + text.size();
}

bool SameField(const std::string& a, const std::string& b) {
  if (TrimRight(a) == TrimRight(b)) return true;
  double x = 0, y = 0;
  if (!ReadNumber(a, x) || !ReadNumber(b, y)) return false;
  // Equal infinities stop here, as their difference is NaN and would fail the tolerance below.
  if (x == y) return true;
  // The tolerance is relative: around 1000000 the two may differ by 0.000001, while 0 matches
  // nothing but 0.
  return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline reports no empty field after a final tab, so it is added here: "a" and a tab give two
  // fields, not one.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

bool SameRow(const std::string& a, const std::string& b) {
  const auto x = Fields(a), y = Fields(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!SameField(x[i], y[i])) return false;
  }
  return true;
}

// Numbers print the same way in both lists before sorting, so multisets
// that agree sort alike.
std::string SortKey(const std::string& row) {
  std::string key;
  for (const auto& f : Fields(row)) {
    double v = 0;
    char buffer[64];
    if (ReadNumber(f, v)) {
      // Both 5 and 5.0 become 5. The keys compare as text, which puts 10 before 9; it only matters
      // that both lists use one order.
      std::snprintf(buffer, sizeof buffer, "%.12g", v);
      key += buffer;
    } else {
      key += TrimRight(f);
    }
    // The tab keeps apart rows whose texts would run together, such as ab, c and a, bc.
    key += '\t';
  }
  return key;
}

bool SameRows(std::vector<std::string> ours, std::vector<std::string> theirs, bool ordered) {
  if (ours.size() != theirs.size()) return false;
  if (!ordered) {
    auto byKey = [](const std::string& a, const std::string& b) { return SortKey(a) < SortKey(b); };
    // The lists came in by value, so Check still prints them in the order the engines gave.
    std::sort(ours.begin(), ours.end(), byKey);
    std::sort(theirs.begin(), theirs.end(), byKey);
  }
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!SameRow(ours[i], theirs[i])) return false;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& r : rows) text += "  " + r + "\n";
  return text;
}

}  // namespace

std::string SqliteLiteral(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char buffer[64];
    // 17 significant digits bring a double back unchanged. A whole one such as 3.0 prints as 3, so
    // the declared column type decides how SQLite stores it.
    std::snprintf(buffer, sizeof buffer, "%.17g", *d);
    return buffer;
  }
  std::string text = "'";
  // A quote inside the text is doubled, so O'Neil becomes 'O''Neil'.
  for (char c : std::get<std::string>(value)) text += c == '\'' ? std::string("''") : std::string(1, c);
  return text + "'";
}

// SQLite's LIKE ignores the case of ASCII letters unless told otherwise.
SqlDiffTest::SqlDiffTest() { peer.Exec("PRAGMA case_sensitive_like = ON"); }

void SqlDiffTest::AddTable(const std::string& name, const std::vector<DiffColumn>& columns,
                           const std::vector<std::vector<FieldValue>>& rows, const std::vector<IndexShape>& secondary,
                           const std::optional<IndexShape>& primary) {
  std::vector<FieldShape> fields;
  std::string create = "CREATE TABLE " + name + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(columns[i].Field);
    // Names go in unquoted, so they must be plain identifiers. The indexes go to Fill alone;
    // SQLite gets a bare table.
    create += (i > 0 ? ", " : "") + columns[i].Field.Name + " " + columns[i].SqliteType;
  }
  peer.Exec(create + ")");
  for (const auto& row : rows) {
    std::string insert = "INSERT INTO " + name + " VALUES (";
    for (size_t i = 0; i < row.size(); ++i) insert += (i > 0 ? ", " : "") + SqliteLiteral(row[i]);
    peer.Exec(insert + ")");
  }
  Fill(name, fields, rows, secondary, primary);
}

// Our rows of a case: its parameters bound as a client's record, and only
// the columns asked for.
std::vector<std::string> SqlDiffTest::OurRows(const DiffCase& c) {
  if (c.Params.empty() && c.Columns.empty()) return Rows(c.Ours);
  statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
  statement->Prepare(c.Ours, 1, 1);
  std::vector<TOstrakFieldDesc> defs;
  std::vector<uint8_t> record;
  for (const DiffParam& p : c.Params) {
    TOstrakFieldDesc d;
    d.SetDataType(p.Type);
    uint16_t size = 8;
    if (p.Type == kTypeInteger || p.Type == kTypeDate || p.Type == kTypeTime) size = 4;
    if (p.Type == kTypeSmallInt) size = 2;
    // Zeroed at full width, so that a NULL still takes its place in the record.
    std::vector<uint8_t> bytes(size, 0);
    if (const auto* text = std::get_if<std::string>(&p.Value)) {
      size = static_cast<uint16_t>(text->size() + 1);
      bytes.assign(text->begin(), text->end());
      bytes.push_back(0);
    } else if (const auto* i = std::get_if<int64_t>(&p.Value)) {
      std::memcpy(bytes.data(), i, size);  // little-endian: the low bytes
    } else if (const auto* f = std::get_if<double>(&p.Value)) {
      std::memcpy(bytes.data(), f, 8);
    }
    d.SetSize(size);
    // The offset is that of the flag byte, with the value one further on. An integer and then the
    // text ab give offsets 0 and 5 and a record of 9 bytes.
    d.SetOffset(static_cast<uint16_t>(record.size()));
    defs.push_back(d);
    record.push_back(std::holds_alternative<std::monostate>(p.Value) ? 0 : 1);
    record.insert(record.end(), bytes.begin(), bytes.end());
  }
  TOstrakCursor* result = nullptr;
  std::string plan;
  statement->Execute(result, static_cast<uint16_t>(defs.size()), defs.data(), record.data(),
                     static_cast<uint32_t>(record.size()), nullptr, false, plan, false, false, false);
  if (result == nullptr) return {};
  std::vector<std::string> lines = ResultLines(*result);
  if (c.Columns.empty()) return lines;
  for (std::string& line : lines) {
    const std::vector<std::string> fields = Fields(line);
    line.clear();
    // Columns counts from 0 and may reorder or repeat fields; at throws on a number past the row's
    // end.
    for (size_t k = 0; k < c.Columns.size(); ++k) line += (k > 0 ? "\t" : "") + fields.at(c.Columns[k]);
  }
  return lines;
}

std::vector<std::string> SqlDiffTest::PeerRows(const std::string& sql) {
  std::vector<std::string> lines;
  for (const ostrak_test::SqlitePeer::Row& row : peer.Query(sql)) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i > 0 ? "\t" : "") + row[i].value_or("\\N");
    lines.push_back(line);
  }
  return lines;
}

size_t SqlDiffTest::Check(const std::vector<DiffCase>& cases) {
  size_t run = 0;
  for (const DiffCase& c : cases) {
    std::vector<std::string> ours, theirs;
    const std::string error = EngineMessageOf([&] { ours = OurRows(c); });
    if (!error.empty()) {
      ADD_FAILURE() << c.Ours << "\n  " << error;
      continue;
    }
    try {
      theirs = PeerRows(c.Sqlite);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << c.Sqlite << "\n  sqlite3: " << e.what();
      continue;
    }
    // Counted before the comparison: a case that differs has still run, one that either engine
    // refuses has not.
    ++run;
    if (!SameRows(ours, theirs, c.Ordered)) {
      ADD_FAILURE() << "ours:   " << c.Ours << "\nsqlite: " << c.Sqlite << "\nour rows:\n"
                    << Joined(ours) << "sqlite rows:\n" << Joined(theirs);
    }
  }
  return run;
}

}  // namespace ostrak::testing

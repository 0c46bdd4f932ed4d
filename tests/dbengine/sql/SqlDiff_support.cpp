// Differential runs against sqlite3 (see SqlDiff.h).
#include "tests/dbengine/sql/SqlDiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ostrak::testing {

namespace {

std::string PeerType(uint8_t type) {
  switch (type) {
    case kTypeString:
      return "TEXT";
    case kTypeFloat:
    case kTypeTimestamp:
      return "REAL";
    default:
      return "INTEGER";
  }
}

std::string Literal(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", *d);
    return text;
  }
  std::string quoted = "'";
  for (char c : std::get<std::string>(value)) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool AsNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0';
}

bool SameCell(const std::string& a, const std::string& b, double tolerance, bool listCells) {
  if (a == b) return true;
  double x = 0, y = 0;
  if (AsNumber(a, x) && AsNumber(b, y)) {
    const double scale = std::max({1.0, std::fabs(x), std::fabs(y)});
    return std::fabs(x - y) <= tolerance * scale;
  }
  if (listCells) {
    auto pa = Split(a, ','), pb = Split(b, ',');
    std::sort(pa.begin(), pa.end());
    std::sort(pb.begin(), pb.end());
    return pa == pb;
  }
  return false;
}

}  // namespace

std::string PeerDate(const std::string& days) { return "date(julianday('0001-01-01') + (" + days + ") - 1)"; }

std::string PeerTime(const std::string& ms) {
  return "CASE WHEN (" + ms + ") IS NULL THEN NULL ELSE printf('%02d:%02d:%02d.%03d', (" + ms + ") / 3600000, (" + ms +
         ") / 60000 % 60, (" + ms + ") / 1000 % 60, (" + ms + ") % 1000) END";
}

void SqlDiffTest::FillBoth(const std::string& name, const std::vector<FieldSpec>& fields,
                           const std::vector<std::vector<FieldValue>>& rows, const std::vector<IndexSpec>& secondary) {
  Fill(name, fields, rows, secondary);
  std::string create = "CREATE TABLE " + name + " (";
  for (size_t i = 0; i < fields.size(); ++i) {
    create += (i > 0 ? ", " : "") + fields[i].Name + " " + PeerType(fields[i].Type);
  }
  peer.Exec(create + ")");
  peer.Exec("BEGIN");
  for (const auto& row : rows) {
    std::string insert = "INSERT INTO " + name + " VALUES (";
    for (size_t i = 0; i < row.size(); ++i) insert += (i > 0 ? ", " : "") + Literal(row[i]);
    peer.Exec(insert + ")");
  }
  peer.Exec("COMMIT");
}

std::vector<std::string> SqlDiffTest::PeerRows(const std::string& sql) {
  std::vector<std::string> lines;
  for (const auto& row : peer.Query(sql)) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i > 0 ? "\t" : "") + (row[i] ? *row[i] : std::string("\\N"));
    lines.push_back(line);
  }
  return lines;
}

void SqlDiffTest::ExpectSame(const std::string& ours, const std::string& theirs, bool sorted, double tolerance,
                             bool listCells) {
  std::vector<std::string> a = Rows(ours), b = PeerRows(theirs);
  if (sorted) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
  }
  ASSERT_EQ(a.size(), b.size()) << ours << "\n" << theirs;
  for (size_t r = 0; r < a.size(); ++r) {
    const auto ca = Split(a[r], '\t'), cb = Split(b[r], '\t');
    ASSERT_EQ(ca.size(), cb.size()) << ours << " row " << r << ": " << a[r] << " | " << b[r];
    for (size_t c = 0; c < ca.size(); ++c) {
      EXPECT_TRUE(SameCell(ca[c], cb[c], tolerance, listCells))
          << ours << "\n" << theirs << "\nrow " << r << " column " << c << ": " << ca[c] << " vs " << cb[c];
    }
  }
}

}  // namespace ostrak::testing

// Random rows and conditions of the filter tests (see FilterTesting.h).
#include "tests/dbengine/cursor/FilterTesting.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {

namespace {

// Windows-1252 letters that fold, expand or carry accents at a collation
// locale, beside plain ones and the wildcards.
const std::vector<std::string> kPieces = {"a", "A", "b", "B", "c", "ab", "AB", "\xE6", "\xC6", "\xDF",
                                          "\xE9", "\xC9", "e", "E", "\xAA", "*", "_", " ", "%", "ae"};
// Whole words for column t and for TEXTSEARCH. The longest pair joined by a space is 7 bytes, so
// it fits STRING(12). "ab" and "abc", and "cd" and "cdx", share prefixes, and "Ab" differs from
// "ab" only in case.
const std::vector<std::string> kWords = {"ab", "cd", "ef", "Ab", "the", "zz", "abc", "cdx"};

// Returns a reference into `items`, so the list must outlive its use, and it must not be empty
// because its size is the divisor.
template <typename T>
const T& Pick(std::mt19937& random, const std::vector<T>& items) {
  return items[random() % items.size()];
}

// Joins one to four pieces of one or two bytes, giving 1 to 8 bytes before the cut. Each character
// is a single byte, so cutting at `maxLength` never splits one.
std::string RandomText(std::mt19937& random, size_t maxLength) {
  std::string s;
  const size_t pieces = 1 + random() % 4;
  for (size_t i = 0; i < pieces; ++i) s += Pick(random, kPieces);
  if (s.size() > maxLength) s.resize(maxLength);
  return s;
}

// Doubles each quote inside the text so that it does not end the literal: a'b becomes 'a''b'.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char ch : s) {
    if (ch == '\'') q += '\'';
    q += ch;
  }
  return q + "'";
}

// Picks a literal to compare with `column`. The number lists go past what the rows hold: i is
// stored as -5 to 5, so -6 and 6 lie just outside, 2.5 falls between two values, and 3000000000
// does not fit 32 bits. For w, 70000 does not fit 16 bits.
std::string Constant(std::mt19937& random, char column) {
  static const std::vector<std::string> ints = {"-6", "-1", "0", "1", "2", "3", "5", "6", "NULL", "2.5",
                                                "3000000000", "-0.5"};
  static const std::vector<std::string> floats = {"-1.5", "0", "2.25", "1E300", "3", "NULL", "-1E300", "7"};
  static const std::vector<std::string> smalls = {"-3", "0", "1", "3", "32767", "70000", "NULL", "-32768"};
  switch (column) {
    case 'i': return Pick(random, ints);
    case 'f': return Pick(random, floats);
    case 'w': return Pick(random, smalls);
    default: break;
  }
  switch (random() % 8) {
    case 0: return "NULL";
    case 1: return "'*'";
    case 2: return Quoted(RandomText(random, 3) + "*");
    // The nine-letter tail makes the text 10 to 17 bytes, which is always longer than s can hold.
    case 3: return Quoted(RandomText(random, 12) + "xyzxyzxyz");
    default: return Quoted(RandomText(random, 6));
  }
}

std::string Atom(std::mt19937& random) {
  static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">="};
  static const std::string columns = "ifstw";
  const char column = columns[random() % columns.size()];
  const std::string name(1, column);
  // Six of the twelve draws take a special form, and the other six fall to the plain comparison in
  // the default case.
  switch (random() % 12) {
    case 0:
      return Constant(random, column) + " " + Pick(random, ops) + " " + name;
    // The two bounds are drawn independently, so the range may be reversed, as in 5 AND -1, or
    // have a NULL end.
    case 1:
      return name + (random() % 2 ? " NOT" : "") + " BETWEEN " + Constant(random, column) + " AND " +
             Constant(random, column);
    case 2:
      return name + (random() % 2 ? " NOT" : "") + " IN (" + Constant(random, column) + ", " +
             Constant(random, column) + ", " + Constant(random, column) + ")";
    case 3: {
      // One function is chosen for both sides, so the column and the constant are folded the same
      // way.
      const std::string f = random() % 3 == 0 ? "LOWER" : "UPPER";
      return f + "(s) " + Pick(random, ops) + " " + f + "(" + Quoted(RandomText(random, 5)) + ")";
    }
    case 4:
      return std::string("s") + (random() % 3 == 0 ? " NOT" : "") + " LIKE " +
             Quoted(RandomText(random, 3) + (random() % 4 == 0 ? "" : "%"));
    // The star goes on the first word only, giving texts such as 'ab* cd'.
    case 5:
      return std::string(random() % 3 == 0 ? "NOT " : "") + "TEXTSEARCH(" +
             Quoted(Pick(random, kWords) + (random() % 4 == 0 ? "*" : "") +
                    (random() % 3 == 0 ? " " + Pick(random, kWords) : "")) +
             " IN t)";
    default:
      return name + " " + Pick(random, ops) + " " + Constant(random, column);
  }
}

}  // namespace

// An empty variable counts as unset, and text that does not start with a number gives 0.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

void RandomFilterRows(TOstrakCursor& cursor, std::mt19937& random, uint32_t count) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> floats = {-1.5, 0.0, -0.0, 2.25, 1e300, -inf, inf, nan, 3.0, 7.0, -1e300};
  std::vector<uint32_t> numbers;
  for (uint32_t n = 0; n < count; ++n) {
    std::vector<FieldValue> v(5);
    // The cast to int comes before the subtraction because the generator's result is unsigned: a
    // draw of 3 must become -2, not wrap around.
    if (random() % 7 != 0) v[0] = int64_t{static_cast<int>(random() % 11) - 5};
    if (random() % 8 != 0) v[1] = floats[random() % floats.size()];
    if (random() % 6 != 0) v[2] = RandomText(random, 7);
    if (random() % 5 != 0) {
      std::string words = Pick(random, kWords);
      if (random() % 2) words += " " + Pick(random, kWords);
      v[3] = words;
    }
    if (random() % 6 != 0) v[4] = int64_t{static_cast<int>(random() % 7) - 3};
    numbers.push_back(AppendValues(cursor, v));
  }
  for (uint32_t number : numbers) {
    if (random() % 10 != 0) continue;
    // Deletion goes through the key built from the stored bytes. If that key is not found, the
    // record stays live.
    std::vector<uint8_t> record(cursor.GetRecordSize());
    CoreOf(cursor).ReadRecordInto(number, record.data());
    cursor.SetToBegin();
    PartsOf(cursor).position.MoveBy(1);
    // Stand on the record and delete it through the record edit.
    std::vector<uint8_t> key(kMaxKeyBufferSize);
    cursor.BuildKeyFromRecord(record.data(), key.data());
    if (PartsOf(cursor).position.FindExactKey(key.data())) {
      PartsOf(cursor).position.LoadCurrentRecord(kNoDirection);
      cursor.DeleteRecord(cursor.CurrentRecord(), false);
    }
  }
}

// Depth 2 yields at most four atoms. The parentheses keep the generated nesting whatever the
// operator precedence.
std::string RandomCondition(std::mt19937& random, int depth) {
  if (depth <= 0 || random() % 3 == 0) return Atom(random);
  switch (random() % 3) {
    case 0: return "NOT (" + RandomCondition(random, depth - 1) + ")";
    case 1: return "(" + RandomCondition(random, depth - 1) + ") AND (" + RandomCondition(random, depth - 1) + ")";
    default: return "(" + RandomCondition(random, depth - 1) + ") OR (" + RandomCondition(random, depth - 1) + ")";
  }
}

// Scans every physical record from 1 up, without using any index. Each evaluation leaves its
// result in the tree itself, so the root must be tested before the next record, and `tree` must
// not be null.
std::set<uint32_t> EvaluatedRecords(TOstrakCursor& cursor, TOstrakExprToken* tree) {
  std::set<uint32_t> selected;
  std::vector<uint8_t> record(cursor.GetRecordSize());
  for (uint32_t r = 1; r <= cursor.Table()->GetPhysicalRecordCount(); ++r) {
    CoreOf(cursor).ReadRecordInto(r, record.data());
    if (TOstrakCursor::GetRecordStatus(record.data()) == 1) continue;
    EvaluateExpression(tree, record.data(), CoreOf(cursor).LocaleID, cursor.ColumnReader());
    if (ValueIsTrue(*tree)) selected.insert(r);
  }
  return selected;
}

std::set<uint32_t> SetOf(const TOstrakSparseBitmap& bitmap) {
  std::set<uint32_t> s;
  int32_t p = 0;
  while (bitmap.FindNext(p)) s.insert(static_cast<uint32_t>(p));
  return s;
}

// A rated node that refers to no column does not count, but the search still goes on into its
// children.
bool AnyNodeAnswered(const TOstrakExprToken* tree) {
  if (tree == nullptr) return false;
  if (tree->OptimizeState > 0 && ExprReferencesColumn(tree)) return true;
  return AnyNodeAnswered(tree->Left) || AnyNodeAnswered(tree->Right);
}

}  // namespace ostrak::testing

// The differential tests' data and conditions (see SqlDiffData.h).
#include "tests/dbengine/sql/SqlDiffData.h"

namespace ostrak::testing {

namespace {

// Word and Comparison both draw an index with Pick(rng, 10), so a change in length must be made
// there too. Pairs such as "ab"/"Ab" and "b"/"B" show up a difference in case handling, and the
// longest word must fit the String(8) columns.
const char* const kWords[] = {"abcdef", "ab", "Ab", "b", "ba", "bz", "c", "abz", "B", "zz"};
constexpr int64_t kFirstDay = 739000;  // 2024-04-24

// Gives 0 .. below - 1; below must be positive, as 0 would divide by zero.
int Pick(std::mt19937& rng, int below) { return static_cast<int>(rng() % static_cast<uint32_t>(below)); }

// One draw in seven gives NULL. The caller has already drawn the value, so the generator advances
// equally whether or not it is kept.
FieldValue MaybeNull(std::mt19937& rng, FieldValue value) { return Pick(rng, 7) == 0 ? FieldValue{} : value; }

FieldValue Word(std::mt19937& rng) { return MaybeNull(rng, std::string(kWords[Pick(rng, 10)])); }

// Both ends are included: Int(rng, -3, 12) picks from 16 values, -3 .. 12, or NULL.
FieldValue Int(std::mt19937& rng, int low, int high) { return MaybeNull(rng, int64_t{low + Pick(rng, high - low + 1)}); }

struct ColumnKind {
  const char* Name;
  char Kind;  // i integer, s text, f float, d date, b boolean
};

// Must agree with the columns AddDiffTables creates. A name other than "a" or "b" gets the columns
// of c.
std::vector<ColumnKind> ColumnsOf(const std::string& table) {
  if (table == "a") return {{"id", 'i'}, {"k", 'i'}, {"n", 'i'}, {"s", 's'}, {"f", 'f'}, {"d", 'd'}, {"b", 'b'}};
  if (table == "b") return {{"id", 'i'}, {"k", 'i'}, {"m", 'i'}, {"t", 's'}};
  return {{"id", 'i'}, {"m", 'i'}, {"w", 's'}};
}

std::string DateText(int64_t day) {
  // Days from 2024-04-24; the fixture's dates stay within May 2024.
  static const int kDaysInMonth[] = {30, 31};
  // Offset 6 is still 04-30; offset 7 makes day 31, past April's 30, and so becomes 05-01. Callers
  // pass offsets 0 .. 30, ending at 05-24; the month table has no entry after May.
  int64_t offset = day - kFirstDay;
  int month = 4, dayOfMonth = 24;
  while (offset > 0) {
    ++dayOfMonth;
    if (dayOfMonth > kDaysInMonth[month - 4]) {
      dayOfMonth = 1;
      ++month;
    }
    --offset;
  }
  const std::string number = std::to_string(dayOfMonth);
  return "2024-0" + std::to_string(month) + "-" + (dayOfMonth < 10 ? "0" + number : number);
}

const char* const kCompare[] = {"=", "<>", "<", ">", "<=", ">="};

// Each sqlite text yields 0 or 1, never NULL, so that conditions can be nested without further
// wrapping.
DiffText Comparison(const std::string& column, char kind, const std::string& op, std::mt19937& rng) {
  std::string ours, sqlite;
  if (kind == 's') {
    const std::string literal = std::string("'") + kWords[Pick(rng, 10)] + "'";
    ours = column + " " + op + " " + literal;
    if (op == "=") return {ours, column + " IS " + literal};
    if (op == "<>") return {ours, column + " IS NOT " + literal};
    // The column is wrapped, not the comparison: a NULL text must satisfy < 'ab' as '' would,
    // where COALESCE(... < 'ab', 0) would give false.
    return {ours, "COALESCE(" + column + ", '') " + op + " " + literal};
  }
  std::string literal, sqliteLiteral;
  if (kind == 'd') {
    // The same 31 days the rows of a draw from, so equality can hit. Ours gets the quoted date,
    // sqlite the day number it stores.
    const int64_t day = kFirstDay + Pick(rng, 31);
    literal = "'" + DateText(day) + "'";
    sqliteLiteral = std::to_string(day);
  } else if (kind == 'f') {
    // Stored floats are quarters plus 0.1 (-4.9, -4.65, ...), so none equals a literal ending in
    // .25 and no result hangs on the last bit of a float.
    literal = sqliteLiteral = std::to_string(Pick(rng, 20) - 5) + ".25";
  } else {
    literal = sqliteLiteral = std::to_string(Pick(rng, 12) - 2);
  }
  ours = column + " " + op + " " + literal;
  if (op == "=") return {ours, column + " IS " + sqliteLiteral};
  if (op == "<>") return {ours, column + " IS NOT " + sqliteLiteral};
  return {ours, "COALESCE(" + column + " " + op + " " + sqliteLiteral + ", 0)"};
}

// Picks a column, then a form of condition. A form that does not suit the column's kind breaks out
// of the switch to a plain comparison, as do draws 4 .. 8.
DiffText Atom(std::mt19937& rng, const std::string& table) {
  const auto columns = ColumnsOf(table);
  const ColumnKind& c = columns[static_cast<size_t>(Pick(rng, static_cast<int>(columns.size())))];
  const std::string column = table + "." + c.Name;
  // Booleans return here because Comparison would treat them as integers. For a NULL b, both b and
  // b = FALSE are false.
  if (c.Kind == 'b') {
    if (Pick(rng, 2) == 0) return {column, "COALESCE(" + column + ", 0)"};
    return {column + " = FALSE", column + " IS 0"};
  }
  switch (Pick(rng, 9)) {
    case 0:
      if (c.Kind == 'i') {
        // Drawn once and put in both texts; separate draws would compare two different conditions.
        const std::string list = std::to_string(Pick(rng, 8)) + ", " + std::to_string(Pick(rng, 8)) + ", " +
                                 std::to_string(Pick(rng, 12) - 2);
        return {column + " IN (" + list + ")", "COALESCE(" + column + " IN (" + list + "), 0)"};
      }
      break;
    case 1:
      if (c.Kind == 'i') {
        const int low = Pick(rng, 8) - 2;
        // The upper bound is low plus 0 .. 5, so the range is never reversed, though it may be a
        // single value.
        const std::string range = std::to_string(low) + " AND " + std::to_string(low + Pick(rng, 6));
        return {column + " BETWEEN " + range, "COALESCE(" + column + " BETWEEN " + range + ", 0)"};
      }
      break;
    case 2:
      if (c.Kind == 's') {
        // With case respected, 'ab%' takes "ab", "abcdef" and "abz" but not "Ab", and 'B%' takes
        // only "B".
        const char* const patterns[] = {"'ab%'", "'%b'", "'_b%'", "'B%'", "'%z%'"};
        const std::string pattern = patterns[Pick(rng, 5)];
        return {column + " LIKE " + pattern, "COALESCE(" + column + " LIKE " + pattern + ", 0)"};
      }
      break;
    case 3:
      return {column + " IS NULL", column + " IS NULL"};
    default:
      break;
  }
  return Comparison(column, c.Kind, kCompare[Pick(rng, 6)], rng);
}

}  // namespace

void AddDiffTables(SqlDiffTest& test, std::mt19937& rng, int aRows, int bRows, int cRows, bool keyed) {
  // Field numbers count from 1: 2 is k in table a and m in table c.
  const auto on = [keyed](const char* name, uint16_t field) {
    return keyed ? std::vector<IndexShape>{{name, {field}, {}, false}} : std::vector<IndexShape>{};
  };
  std::vector<std::vector<FieldValue>> rows;
  for (int i = 1; i <= aRows; ++i) {
    // The id bypasses MaybeNull, which keeps it unique and never NULL. Adding or reordering draws
    // here changes all later data and conditions from the same seed.
    rows.push_back({int64_t{i}, Int(rng, 0, 7), Int(rng, -3, 12), Word(rng),
                    MaybeNull(rng, (Pick(rng, 80) - 20) * 0.25 + 0.1), MaybeNull(rng, kFirstDay + Pick(rng, 31)),
                    MaybeNull(rng, int64_t{Pick(rng, 2)})});
  }
  test.AddTable("a",
                {{{"id", kTypeInteger}, "INTEGER"},
                 {{"k", kTypeInteger}, "INTEGER"},
                 {{"n", kTypeInteger}, "INTEGER"},
                 {{"s", kTypeString, 8}, "TEXT"},
                 {{"f", kTypeFloat}, "REAL"},
                 {{"d", kTypeDate}, "INTEGER"},
                 {{"b", kTypeBoolean}, "INTEGER"}},
                rows, on("aByK", 2));
  rows.clear();
  // Keys 8 and 9 of b.k have no partner in a.k (0 .. 7), so outer joins can meet unmatched rows;
  // c.m likewise reaches past b.m.
  for (int i = 1; i <= bRows; ++i) rows.push_back({int64_t{100 + i}, Int(rng, 0, 9), Int(rng, 0, 6), Word(rng)});
  test.AddTable("b",
                {{{"id", kTypeInteger}, "INTEGER"},
                 {{"k", kTypeInteger}, "INTEGER"},
                 {{"m", kTypeInteger}, "INTEGER"},
                 {{"t", kTypeString, 8}, "TEXT"}},
                rows, keyed ? std::vector<IndexShape>{{"bByK", {2}, {}, false}, {"bByM", {3}, {}, false}}
                            : std::vector<IndexShape>{});
  rows.clear();
  for (int i = 1; i <= cRows; ++i) rows.push_back({int64_t{200 + i}, Int(rng, 0, 8), Word(rng)});
  test.AddTable("c",
                {{{"id", kTypeInteger}, "INTEGER"}, {{"m", kTypeInteger}, "INTEGER"}, {{"w", kTypeString, 8}, "TEXT"}},
                rows, on("cByM", 2));
}

DiffText RandomCondition(std::mt19937& rng, const std::string& table, int depth) {
  // Stops at depth 0, and earlier one time in three, so shapes vary; depth 2 gives at most four
  // atoms.
  if (depth <= 0 || Pick(rng, 3) == 0) return Atom(rng, table);
  switch (Pick(rng, 3)) {
    case 0: {
      const DiffText inner = RandomCondition(rng, table, depth - 1);
      // Plain NOT is enough on the sqlite side because the inner text is never NULL; a NULL there
      // would stay NULL and drop the row.
      return {"NOT (" + inner.Ours + ")", "NOT (" + inner.Sqlite + ")"};
    }
    case 1: {
      const DiffText l = RandomCondition(rng, table, depth - 1), r = RandomCondition(rng, table, depth - 1);
      return {"(" + l.Ours + ") AND (" + r.Ours + ")", "(" + l.Sqlite + ") AND (" + r.Sqlite + ")"};
    }
    default: {
      const DiffText l = RandomCondition(rng, table, depth - 1), r = RandomCondition(rng, table, depth - 1);
      return {"(" + l.Ours + ") OR (" + r.Ours + ")", "(" + l.Sqlite + ") OR (" + r.Sqlite + ")"};
    }
  }
}

}  // namespace ostrak::testing

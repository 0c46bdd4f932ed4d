// Rows of the fake "laps" table and evaluation helpers (see
// ExprEvalSupport.h).
#include "tests/dbengine/expr/ExprEvalSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprValueText.h"

namespace exprtest {

using namespace ostrak;

namespace {

// Columns most filters use, in this order; the others follow from them.
struct RowText {
  // A null pointer stands for a null value, while "" is an empty text that is present. The
  // initialisers of kRows are positional, so a new field belongs at the end or every row must be
  // changed with it.
  const char *Name, *Qty, *Active, *LapDate, *Small, *Speed, *Price, *Amount, *LapTime, *Stamp, *Wrd, *Big, *Notes,
      *Code, *Raw, *Amount4;
};

// Tests pick rows by index: row 2 must stay the all-null row that kNullRow names, and row 6 is
// expected to have a single backslash as Code. Inserting or reordering rows shifts those meanings,
// so a new row goes at the end.
const RowText kRows[] = {
    {"Rossi", "0", "TRUE", "2024-03-10", "0", "0.5", "1.5", "1.25", "00:01", "2024-03-10 00:00", "0", "0", "fast lap",
     "ab", "ab", "1.2345"},
    {"rossi", "-1", "FALSE", "2024-03-10", "-1", "2.5", "-1.5", "-1.25", "12:00", "2024-03-10 12:00", "1", "-1",
     "slow LAP", "AB", "AB", "-1.2345"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {"100%", "32767", "TRUE", "2024-03-11", "32767", "-0.5", "0.0001", "0.01", "23:59:59.999",
     "2024-03-11 23:59:59.999", "65535", "2147483648", "lap lap lap", "x%", "%", "0.0001"},
    {"100_", "32768", "FALSE", "2024-03-09", "-32768", "1e300", "-0.0001", "-0.01", "00:00", "2024-03-09 12:00",
     "32768", "-2147483648", "LAP", "x_", "_", "-0.0001"},
    {"a*b", "65535", "TRUE", "1899-12-30", "1", "-1e300", "2.5", "2.50", "06:30:15.5", "1899-12-30 06:00", "32767",
     "9223372036854775807", "a lap", "*", "*", "2.5"},
    {"A\\B", "-2147483648", nullptr, "2000-02-29", "-2", "0", "0", "0", "12:00:00.1", "2000-02-29 00:00", "2",
     "-9223372036854775808", "", "\\", "\\", "0"},
    {"a\\%b", "2147483647", "TRUE", nullptr, "2", "70000", "100", "99.99", nullptr, "2024-12-31 23:00", "3",
     "2147483647", "the lap", "a\\%b", "\\%", "99.9999"},
    {"Ros", "2", "TRUE", "2024-03-10", "2", "2", "2", "2", "00:00:01", "2024-03-10 00:00:01", "2", "2", "lap", "Ros",
     "Ros", "2"},
    {"ROSSI", "3", "FALSE", "2024-03-10", "3", "1.234", "1.234", "1.23", "01:00", "2024-03-10 01:00", "4", "3", "Lap",
     "ROSSI", "ROS", "1.234"},
    {"%", "70000", "TRUE", "0001-01-01", "100", "-2.5", "-2.5", "-2.5", "23:00", "0001-01-01 00:00", "100", "70000",
     "%%", "%", nullptr, "-2.5"},
    {"_", "-70000", "FALSE", "9999-12-31", "-100", "1.5", "1.25", "1.25", "12:30", "9999-12-31 23:59:59.999", "65534",
     "-70000", "_", "_", "x", "1.25"},
    {"*", "1", "TRUE", "2024-03-10", "1", "3.25", "3.25", "3.25", "12:00", "2024-03-10 12:00", "1", "1", "*", "*", "*",
     "3.25"},
    {"", "5", "FALSE", "2024-03-08", "5", "-0.25", "0.5", "0.5", "00:00:00.5", "2024-03-08 00:00", "5", "5", "", "",
     "", "0.5"},
    {"a%", "6", "TRUE", "2024-03-10", "6", "6", "6", "6", "18:00", "2024-03-10 18:00", "6", "6", "a%", "a%", "a%", "6"},
    {"A_B", "7", nullptr, "2024-03-12", "7", "7.5", "7.5", "7.5", "07:30", "2024-03-12 07:30", "7", "7", "A_B",
     "A_B", "A_B", "7.5"},
    {"Zo\xEB", "8", "TRUE", "2024-03-10", "8", "8.125", "8.125", "8.13", "08:00", "2024-03-10 08:00", "8", "8",
     "Zo\xEB", "zo\xEB", "z", "8.125"},
    {"Sm*th", "9", "FALSE", "2024-03-10", "9", "9", "9", "9", "09:00", "2024-03-10 09:00", "9", "9", "sm*th", "Sm*",
     "Sm", "9"},
    {"smith", "10", "TRUE", nullptr, "10", nullptr, "10", nullptr, "10:00", nullptr, "10", "10", nullptr, "smith",
     nullptr, nullptr},
    {"\xC6ring", "11", "FALSE", "2024-03-10", "11", "0.1", "0.1", "0.1", "11:00", "2024-03-10 11:00", "11", "11",
     "ae", "\xE6", "ae", "0.1"},
    {"a\\b", "12", "TRUE", "2024-03-10", "12", "1e-300", "12", "12", "12:00", "2024-03-10 12:00", "12", "12", "a\\b",
     "a\\b", "a\\", "12"},
};

// Maps a column name to its text in the row. Data shares the text of Notes and VarRaw that of Raw,
// so an expression such as "Raw = VarRaw" compares two columns filled from the same source.
const char* Cell(const RowText& r, const std::string& column, int number) {
  if (column == "Name") return r.Name;
  if (column == "Qty") return r.Qty;
  if (column == "Active") return r.Active;
  if (column == "LapDate") return r.LapDate;
  if (column == "Small") return r.Small;
  if (column == "Speed") return r.Speed;
  if (column == "Price") return r.Price;
  if (column == "Amount") return r.Amount;
  if (column == "LapTime") return r.LapTime;
  if (column == "Stamp") return r.Stamp;
  if (column == "Wrd") return r.Wrd;
  if (column == "Big") return r.Big;
  if (column == "Notes" || column == "Data") return r.Notes;
  if (column == "Code") return r.Code;
  if (column == "Raw" || column == "VarRaw") return r.Raw;
  if (column == "Amount4") return r.Amount4;
  if (column == "Auto") {
    // Auto is the row number plus one, so row 0 gives "1". The strings live here because the
    // caller gets a bare pointer; that pointer may go stale when the vector next grows, so LapRows
    // copies the text before it asks for another cell.
    static std::vector<std::string> numbers;
    while (numbers.size() <= static_cast<size_t>(number)) numbers.push_back(std::to_string(numbers.size() + 1));
    return numbers[static_cast<size_t>(number)].c_str();
  }
  return nullptr;  // Id, Wide, Photo
}

// The stored bytes of a value given as engine text, for the column `token`
// was resolved to.
std::string Stored(const std::string& text, const TOstrakExprToken& column) {
  switch (column.DataType) {
    case dtString: return text + '\0';
    case dtBlob: return column.SubType == stMemo ? text + '\0' : text;
    case dtBytes:
    case dtVarBytes: {
      // Fixed and variable byte columns are both brought to the declared size: "ab" in a column of
      // 4 bytes becomes "ab" and two zeros, and a longer text would be cut.
      std::string bytes = text;
      bytes.resize(static_cast<size_t>(column.DataSize), '\0');
      return bytes;
    }
    default: {
      // The conversion works in place, so the buffer must hold the text as well as the result. The
      // 64 extra bytes are zero, which also gives the text the terminator counted in the length
      // passed below.
      std::vector<char> buffer(text.size() + 64, 0);
      std::memcpy(buffer.data(), text.data(), text.size());
      if (!ConvertDataValue(dtString, static_cast<int32_t>(text.size() + 1), 0, buffer.data(), column.Scale,
                            column.DataSize, column.DataType)) {
        // This failure does not stop the fixture: the bytes are still returned and the other rows
        // are still built. It is reported in whichever test first calls LapRows().
        ADD_FAILURE() << "fixture value " << text << " does not convert";
      }
      return std::string(buffer.data(), static_cast<size_t>(column.DataSize));
    }
  }
}

void Read(void* row, TOstrakExprToken& column) {
  const auto& r = *static_cast<const LapRow*>(row);
  // Field numbers start at 1, in the order of LapsColumns(). Field 0 wraps to a huge index here,
  // which does no harm because the next test rejects it before anything is indexed.
  const size_t i = static_cast<size_t>(column.FieldNumber) - 1;
  if (column.FieldNumber == 0 || i >= r.Text.size() || !r.Text[i].has_value()) {
    column.IsNull = true;
    return;
  }
  const std::string& bytes = r.Bytes[i];
  // The flag is written on both paths, because a token reused for the next row would otherwise
  // keep the null of the row before.
  column.IsNull = false;
  column.SetDataSize(static_cast<int32_t>(bytes.size()));
  char* p = column.Value;
  std::memcpy(p, bytes.data(), bytes.size());
  // The extra zero lies outside the data size, so it is written just when the capacity leaves
  // room. A value that fills the buffer exactly gets none.
  if (static_cast<int32_t>(bytes.size()) < column.ValueCapacity) p[bytes.size()] = 0;
}

void ReadNothing(void*, TOstrakExprToken& column) { column.IsNull = true; }

}  // namespace

// Built once, on first use, and constant afterwards, so tests can hold references to rows for as
// long as they run. Text and Bytes are filled in step, one entry per column, which lets Read use
// one index for both.
const std::vector<LapRow>& LapRows() {
  static const std::vector<LapRow> rows = [] {
    std::vector<LapRow> out;
    int number = 0;
    for (const RowText& r : kRows) {
      LapRow row;
      for (const std::string& name : LapsColumns()) {
        const char* text = Cell(r, name, number);
        row.Text.push_back(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
        // A new token for each cell takes its type, size and scale from the column definition, so
        // the stored bytes follow the same definition the filters are verified against.
        TOstrakExprToken column;
        column.ColumnName = name;
        ResolveLapsColumn(column);
        // A null still gets an empty entry; without it the Bytes of all later columns would move
        // down by one.
        row.Bytes.push_back(text != nullptr ? Stored(text, column) : std::string());
      }
      out.push_back(std::move(row));
      ++number;
    }
    return out;
  }();
  return rows;
}

// The lambda captures nothing and ignores its first argument, so the reader can be made anew for
// each call. A null row makes the columns null, which lets expressions be evaluated with no row at
// all.
TOstrakGetColumnValue LapReader() { return TOstrakGetColumnValue{[](void*, void* row, TOstrakExprToken& c) {
                                                                    if (row == nullptr) {
                                                                      ReadNothing(row, c);
                                                                    } else {
                                                                      Read(row, c);
                                                                    }
                                                                  },
                                                                  nullptr}; }

// The const_cast is there because the evaluator takes an untyped row pointer; Read turns it back
// into a const LapRow. The answer is read from the root token, which the next evaluation
// overwrites.
bool FilterHolds(TOstrakExprToken* tree, const LapRow& row, uint32_t locale) {
  EvaluateExpression(tree, const_cast<LapRow*>(&row), locale, LapReader());
  return ValueIsTrue(*tree);
}

std::vector<bool> FilterRows(TOstrakExprToken* tree, uint32_t locale, bool backwards) {
  const auto& rows = LapRows();
  std::vector<bool> out(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    // With 21 rows a backwards run starts at row 20 and ends at row 0. Results are stored under
    // the row's own index, so both directions can be compared directly, and a difference means a
    // value leaked from one row into another.
    const size_t i = backwards ? rows.size() - 1 - k : k;
    out[i] = FilterHolds(tree, rows[i], locale);
  }
  return out;
}

Tree ParseExpression(const std::string& text) {
  Tree tree = Parse(text, 4);
  TOstrakExprVerifier verifier(nullptr);
  SetUpFilterVerifier(verifier);
  VerifyTree(verifier, tree, false, true);
  return tree;
}

// Parses anew on each call, so the result cannot depend on an earlier row. That makes it the
// reference for trees that are reused.
std::string EvalText(const std::string& text, const LapRow* row, uint32_t locale) {
  Tree tree = ParseExpression(text);
  EvaluateExpression(tree.get(), const_cast<LapRow*>(row), locale, LapReader());
  return ValueText(*tree);
}

std::string ValueText(const TOstrakExprToken& token) { return ExprValueToText(token); }

}  // namespace exprtest

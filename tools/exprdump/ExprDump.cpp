// exprdump (see ExprDump.h).
#include "tools/exprdump/ExprDump.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "platform/TextEncoding.h"

namespace exprdump {

using namespace ostrak;

namespace {

const char* KindWord(uint8_t kind) {
  switch (kind) {
    case tkUnaryOp: return "unary operator";
    case tkBinaryOp: return "binary operator";
    case tkCompareOp: return "compare operator";
    case tkExtBinaryOp: return "extended binary operator";
    case tkColumn: return "column name";
    case tkConstant: return "constant value";
    case tkFunction: return "function name";
    default: return "token";
  }
}

// Copies the bytes instead of casting the pointer, since a value buffer need not be aligned for T.
template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The null flag comes before the value, so bytes left over in a null token are not shown. Strings
// are stored in code page 1252 and printed as UTF-8.
std::string ValueText(const TOstrakExprToken& t) {
  if (t.IsNull) return "NULL";
  if (t.Value == nullptr) return "";
  std::ostringstream s;
  switch (t.DataType) {
    case dtString: {
      std::string quoted(1, '\'');
      quoted += platform::Cp1252ToUtf8(std::string(t.Value));
      quoted += '\'';
      return quoted;
    }
    case dtBoolean: return Load<uint16_t>(t.Value) != 0 ? "TRUE" : "FALSE";
    case dtSmallInt: s << Load<int16_t>(t.Value); break;
    case dtWord: s << Load<uint16_t>(t.Value); break;
    // Dates and times appear as their stored whole numbers, not as calendar text.
    case dtInteger: case dtDate: case dtTime: s << Load<int32_t>(t.Value); break;
    case dtLargeInt: s << Load<int64_t>(t.Value); break;
    // Seventeen digits are enough to tell any two doubles apart, so 0.1 prints as
    // 0.10000000000000001.
    case dtFloat: case dtTimestamp: s.precision(17); s << Load<double>(t.Value); break;
    default:
      // For other types the bytes are not decoded; only their count is shown.
      s << "(" << t.DataSize << " bytes)";
      break;
  }
  return s.str();
}

// Prints a node before its children: left, right, then the parameters in order, each level two
// spaces deeper. An absent left or right child is skipped, so "(empty)" appears only for a missing
// root or a null parameter.
void DumpNode(const TOstrakExprToken* t, int depth, std::ostream& out) {
  out << std::string(static_cast<size_t>(depth) * 2, ' ');
  if (t == nullptr) {
    out << "(empty)\n";
    return;
  }
  out << KindWord(t->Kind) << " code=" << int(t->Code) << " name=\"" << platform::Cp1252ToUtf8(t->Name) << "\"";
  if (t->Kind == tkColumn) {
    out << " column=\"" << platform::Cp1252ToUtf8(t->ColumnName) << "\"";
    if (!t->TableName.empty()) out << " table=\"" << platform::Cp1252ToUtf8(t->TableName) << "\"";
    out << " field=" << t->FieldNumber;
  }
  // The casts make byte-wide fields print as numbers; a stream would write them as characters.
  out << " type=" << int(t->DataType) << " subtype=" << int(t->SubType) << " size=" << t->DataSize
      << " scale=" << int(t->Scale) << " null=" << (t->IsNull ? 1 : 0);
  if (t->Kind == tkConstant) out << " value=" << ValueText(*t);
  // What the rewriting sets: a compare operator's length and case rule, the
  // mark of a constant that kept its own type.
  if (t->Kind == tkCompareOp || t->CaseInsensitive) {
    out << " compare=" << t->MaxCompareLength << " case=" << (t->CaseInsensitive ? 1 : 0);
  }
  if (t->EvalState != 0) out << " evalstate=" << int(t->EvalState);
  out << " at " << t->Line << ":" << t->Column << "\n";
  if (t->Left != nullptr) DumpNode(t->Left, depth + 1, out);
  if (t->Right != nullptr) DumpNode(t->Right, depth + 1, out);
  for (int32_t i = 0; i < t->ParamCount(); ++i) DumpNode(t->GetParam(i), depth + 1, out);
}

// A --col argument after its type was resolved. Its place in the list, counted from 1, is the
// column's field number, and the cells of a row follow the same order.
struct ColumnDef {
  std::string Name;
  uint8_t Type, SubType;
  int32_t Size;
  uint8_t Scale;
};

int Usage(std::ostream& err) {
  err << "usage: exprdump [--sql] [--options N] [--col NAME:TYPE]... [--no-verify] [--eval] [--rows FILE]\n"
         "                [--rewrite] [--locale ID] [TEXT]\n";
  return 2;
}

// HaveOptions tells a given --options from the default 4, which Run raises to 63 for --sql only if
// none was given. HaveText likewise lets an empty text count as an expression, so stdin is not
// read.
struct Options {
  bool Sql = false, Verify = true, HaveOptions = false, HaveText = false, Eval = false, Rewrite = false;
  uint32_t ParseOptions = 4;
  uint32_t Locale = 0;
  std::string RowsFile;
  std::vector<std::string> ColumnArgs;
  std::string Text;
};

// False for a usage error.
bool ReadArgs(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but stands last matches none of its branches, falls to the test
    // for two dashes and is refused.
    const bool hasValue = i + 1 < args.size();
    try {
      if (a == "--sql") {
        o.Sql = true;
      } else if (a == "--no-verify") {
        o.Verify = false;
      } else if (a == "--eval") {
        o.Eval = true;
      } else if (a == "--rewrite") {
        o.Rewrite = true;
      } else if (a == "--options" && hasValue) {
        // Only the low six bits count: 127 becomes 63 and 64 becomes 0. Text that is no number
        // makes stoul throw, which the catch below turns into a usage error.
        o.ParseOptions = static_cast<uint32_t>(std::stoul(args[++i])) & 63u;
        o.HaveOptions = true;
      } else if (a == "--locale" && hasValue) {
        o.Locale = static_cast<uint32_t>(std::stoul(args[++i]));
      } else if (a == "--rows" && hasValue) {
        o.RowsFile = args[++i];
      } else if (a == "--col" && hasValue) {
        o.ColumnArgs.push_back(platform::Utf8ToCp1252Lossy(args[++i]));
      } else if (!a.empty() && a[0] == '-' && a.size() > 1 && a[1] == '-') {
        return false;
      } else if (!o.HaveText) {
        // A single leading dash does not make an option, so "-5" is an expression. A second text
        // is refused.
        o.Text = a;
        o.HaveText = true;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  // A rows file is only of use for evaluating, so it switches that on. This comes before the check
  // below, which refuses evaluation of a tree that was not verified, and so covers --rows with
  // --no-verify as well.
  if (!o.RowsFile.empty()) o.Eval = true;
  return !(o.Eval && !o.Verify);
}

// One cell of a rows file: "\N" is null; "\\", "\t" and "\n" stand for a
// backslash, a tab and a line feed.
std::optional<std::string> CellText(const std::string& cell) {
  // Only a cell that is exactly these two characters is null: "\Nx" gives the text "Nx", and an
  // empty cell is an empty string.
  if (cell == "\\N") return std::nullopt;
  std::string out;
  for (size_t i = 0; i < cell.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept. Before any character but t
    // and n it just drops out, which is how a double one gives one.
    if (cell[i] == '\\' && i + 1 < cell.size()) {
      const char c = cell[++i];
      out += c == 't' ? '\t' : (c == 'n' ? '\n' : c);
    } else {
      out += cell[i];
    }
  }
  return platform::Utf8ToCp1252Lossy(out);
}

// The stored bytes of a cell for its column; false when it does not convert.
bool StoredValue(const std::string& text, const ColumnDef& c, std::string& bytes) {
  // Strings and memos carry a closing zero byte that is counted in their size; other blobs are the
  // bare bytes.
  switch (c.Type) {
    case dtString: bytes = text + '\0'; return true;
    case dtBlob: bytes = c.SubType == stMemo ? text + '\0' : text; return true;
    case dtBytes:
    case dtVarBytes:
      bytes = text;
      // Fixes the length to the column's size: with size 4, "ab" gets two zero bytes and "abcdef"
      // is cut to "abcd".
      bytes.resize(static_cast<size_t>(c.Size), '\0');
      return true;
    default: {
      // The conversion works in place, text in and stored value out of the same buffer. The 64
      // spare zero bytes end the text and leave room for a result longer than it, such as a
      // four-byte integer from "7".
      std::vector<char> buffer(text.size() + 64, 0);
      std::memcpy(buffer.data(), text.data(), text.size());
      if (!ConvertDataValue(dtString, static_cast<int32_t>(text.size() + 1), 0, buffer.data(), c.Scale, c.Size, c.Type)) {
        return false;
      }
      bytes.assign(buffer.data(), static_cast<size_t>(c.Size));
      return true;
    }
  }
}

using Row = std::vector<std::optional<std::string>>;

// Rows of a tab-separated file, one value a column; the message on failure.
bool ReadRows(const std::string& file, const std::vector<ColumnDef>& columns, std::vector<Row>& rows,
              std::string& message) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    message = "cannot read " + file;
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // The file is read in binary, so the carriage return of a Windows line end is still there and
    // would become part of the last cell.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    size_t start = 0;
    // The piece after the last tab is added below the loop, so a line has one cell more than tabs:
    // a closing tab gives an empty last cell, and a blank line is one empty cell, which fits only
    // a single column.
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      cells.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    cells.push_back(line.substr(start));
    if (cells.size() != columns.size()) {
      message = "row " + std::to_string(number) + ": " + std::to_string(cells.size()) + " values for " +
                std::to_string(columns.size()) + " columns";
      return false;
    }
    Row row;
    for (size_t k = 0; k < cells.size(); ++k) {
      const std::optional<std::string> text = CellText(cells[k]);
      if (!text) {
        row.push_back(std::nullopt);
        continue;
      }
      std::string bytes;
      if (!StoredValue(*text, columns[k], bytes)) {
        message = "row " + std::to_string(number) + ": '" + cells[k] + "' does not convert for " + columns[k].Name;
        return false;
      }
      row.push_back(bytes);
    }
    rows.push_back(std::move(row));
  }
  return true;
}

// The evaluator calls this for a column's value in the current row, which arrives as an untyped
// pointer to a Row. Values were converted when the file was read, so this only copies bytes into
// the token.
void ReadCell(void* rowContext, TOstrakExprToken& column) {
  const Row& row = *static_cast<const Row*>(rowContext);
  const size_t k = static_cast<size_t>(column.FieldNumber) - 1;
  // Field numbers start at 1. A number of 0 would wrap to a huge index; it, a number past the
  // row's end and a null cell all read as null.
  if (column.FieldNumber == 0 || k >= row.size() || !row[k]) {
    column.IsNull = true;
    return;
  }
  const std::string& bytes = *row[k];
  column.IsNull = false;
  // The size is set first and Value read only afterwards, so the copy goes into the buffer as
  // SetDataSize leaves it.
  column.SetDataSize(static_cast<int32_t>(bytes.size()));
  char* p = column.Value;
  std::memcpy(p, bytes.data(), bytes.size());
  // A closing zero is added only if the buffer has a byte left for it, and it is not counted in
  // the size.
  if (static_cast<int32_t>(bytes.size()) < column.ValueCapacity) p[bytes.size()] = 0;
}

// Columns: NAME:TYPE, the type read as in a column definition.
std::vector<ColumnDef> ReadColumns(const Options& o, const TOstrakExprParser& parser, TOstrakExprVerifier& verifier) {
  // A missing colon or an empty name throws invalid_argument, which Run answers with the usage;
  // errors in the type itself come from the engine's parser or verifier.
  std::vector<ColumnDef> columns;
  for (const std::string& arg : o.ColumnArgs) {
    const size_t colon = arg.find(':');
    if (colon == std::string::npos || colon == 0) throw std::invalid_argument("column");
    TOstrakExprParser typeParser(nullptr);
    typeParser.ErrorCode = parser.ErrorCode;
    typeParser.ContextName = "column type";
    typeParser.SetExpression(arg.substr(colon + 1), 1, 1);
    typeParser.NextToken();
    TOstrakExprToken type;
    // The token lives on the stack, so only the trees of its parameters are freed. Clearing the
    // list afterwards leaves no pointer to them behind. It has to run on both ways out, with and
    // without an error.
    auto freeArguments = [&type] {
      for (int32_t k = 0; k < type.ParamCount(); ++k) {
        TOstrakExprToken* p = type.GetParam(k);
        FreeExprTree(p);
      }
      type.Params->Clear();
    };
    try {
      typeParser.ParseDataType(type, 0, false);
      // Must precede the copy below, which takes the type, size and scale from the resolved token.
      verifier.ResolveCastTarget(&type);
    } catch (...) {
      freeArguments();
      throw;
    }
    freeArguments();
    columns.push_back({arg.substr(0, colon), type.DataType, type.SubType, type.DataSize, type.Scale});
  }
  return columns;
}

}  // namespace

// Reads the expression, verifies it, perhaps rewrites it, then either evaluates it or prints its
// text and tree. Returns 0 when done, 1 for an error raised by the engine and 2 for bad arguments
// or an unusable rows file.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  Options o;
  if (!ReadArgs(args, o)) return Usage(err);
  std::string text = o.HaveText ? o.Text : std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  text = platform::Utf8ToCp1252Lossy(text);
  if (o.Sql && !o.HaveOptions) o.ParseOptions = 63;

  TOstrakExprParser parser(nullptr);
  parser.ErrorCode = o.Sql ? OSTRAK_SQLPARSE : OSTRAK_INVALIDFILTER;
  parser.ContextName = o.Sql ? "SQL statement" : "filter expression";
  TOstrakExprVerifier verifier(nullptr);
  verifier.ErrorCode = parser.ErrorCode;
  verifier.ContextName = parser.ContextName;

  // Declared outside the try, so that the handler at the end can free whatever was built before
  // the error.
  TOstrakExprToken* tree = nullptr;
  TOstrakExprToken* rewritten = nullptr;
  try {
    std::vector<ColumnDef> columns;
    // Only a malformed --col ends here as a usage error; an engine error in its type goes on to
    // the outer handler and returns 1.
    try {
      columns = ReadColumns(o, parser, verifier);
    } catch (const std::invalid_argument&) {
      return Usage(err);
    }
    if (!columns.empty()) {
      // Holds its own copy of the columns. Names match without regard to case, and of two equal
      // names the first wins.
      verifier.ColumnResolver = [columns](TOstrakExprToken& t) {
        for (size_t k = 0; k < columns.size(); ++k) {
          if (CompareTextIgnoreCase(t.ColumnName, columns[k].Name) != 0) continue;
          // Stored counting from 1, the counterpart of the subtraction in ReadCell.
          t.FieldNumber = static_cast<uint16_t>(k + 1);
          t.DataType = columns[k].Type;
          t.SubType = columns[k].SubType;
          t.SetDataSize(columns[k].Size);
          t.Scale = columns[k].Scale;
          // Only the column name was compared, so a table name before it matches any column and is
          // dropped here, which also keeps it out of the dump.
          t.TableName.clear();
          return true;
        }
        return false;
      };
    }
    std::vector<Row> rows;
    std::string message;
    // Rows are read before the expression is parsed, so this return has no tree to free.
    if (!o.RowsFile.empty() && !ReadRows(o.RowsFile, columns, rows, message)) {
      err << platform::Cp1252ToUtf8(message) << "\n";
      return 2;
    }

    parser.SetExpression(text, 1, 1);
    // Loads the first token, from which ParseExpression starts.
    parser.NextToken();
    tree = parser.ParseExpression(o.ParseOptions);
    // Whatever follows the expression is noted right after parsing, along with its position. It is
    // not an error, and only the dump mentions it.
    const bool leftOver = !parser.TokenIs(ptEnd);
    const int32_t restLine = parser.TokenLine();
    const int32_t restColumn = parser.TokenColumn();
    // A value is evaluated as it is; a filter gets its boolean tests.
    if (o.Verify) verifier.Verify(tree, !o.Eval, true);

    // A named variable, so the function stays alive as long as `readRows`, which is made from it.
    auto reader = [](void* row, TOstrakExprToken& column) { ReadCell(row, column); };
    const TOstrakGetColumnValue readRows = TOstrakGetColumnValue::Of(reader);
    TOstrakExprToken* shown = tree;
    if (o.Rewrite) {
      rewritten = RewriteExprTree(tree, o.Locale, false, true, readRows);
      // Without a result from the rewriting the parsed tree is used as it is. `shown` only points
      // at one of the two trees and is not freed itself.
      if (rewritten != nullptr) shown = rewritten;
    }

    if (o.Eval) {
      // Without a rows file the expression is evaluated once, with no row and no column reader. A
      // rows file that holds no rows prints nothing.
      if (rows.empty() && o.RowsFile.empty()) {
        EvaluateExpression(shown, nullptr, o.Locale, TOstrakGetColumnValue{});
        out << platform::Cp1252ToUtf8(ExprValueToText(*shown)) << "\n";
      }
      for (Row& row : rows) {
        // The same tree serves every row and keeps its result in the root token, so it must be
        // printed before the next row is evaluated.
        EvaluateExpression(shown, &row, o.Locale, readRows);
        out << platform::Cp1252ToUtf8(ExprValueToText(*shown)) << "\n";
      }
    } else {
      std::string printed;
      ExprTreeToText(shown, printed);
      out << platform::Cp1252ToUtf8(printed) << "\n";
      DumpNode(shown, 0, out);
      if (leftOver) {
        out << "text after the expression ignored from line " << restLine << ", column " << restColumn << "\n";
      }
    }
    FreeExprTree(rewritten);
    FreeExprTree(tree);
    return 0;
  } catch (const EOstrakEngineError& e) {
    // Both trees are freed as on the normal path. Results printed for earlier rows stay in the
    // output; the message goes to `err`.
    FreeExprTree(rewritten);
    FreeExprTree(tree);
    err << platform::Cp1252ToUtf8(e.what()) << "\n";
    return 1;
  }
}

}  // namespace exprdump

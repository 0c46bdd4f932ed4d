// exprdump (see ExprDump.h).
#include "tools/exprdump/ExprDump.h"

#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprParser.h"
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

template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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
    case dtInteger: case dtDate: case dtTime: s << Load<int32_t>(t.Value); break;
    case dtLargeInt: s << Load<int64_t>(t.Value); break;
    case dtFloat: case dtTimestamp: s.precision(17); s << Load<double>(t.Value); break;
    default:
      s << "(" << t.DataSize << " bytes)";
      break;
  }
  return s.str();
}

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
  out << " type=" << int(t->DataType) << " subtype=" << int(t->SubType) << " size=" << t->DataSize
      << " scale=" << int(t->Scale) << " null=" << (t->IsNull ? 1 : 0);
  if (t->Kind == tkConstant) out << " value=" << ValueText(*t);
  out << " at " << t->Line << ":" << t->Column << "\n";
  if (t->Left != nullptr) DumpNode(t->Left, depth + 1, out);
  if (t->Right != nullptr) DumpNode(t->Right, depth + 1, out);
  for (int32_t i = 0; i < t->ParamCount(); ++i) DumpNode(t->GetParam(i), depth + 1, out);
}

struct ColumnDef {
  std::string Name;
  uint8_t Type, SubType;
  int32_t Size;
  uint8_t Scale;
};

int Usage(std::ostream& err) {
  err << "usage: exprdump [--sql] [--options N] [--col NAME:TYPE]... [--no-verify] [TEXT]\n";
  return 2;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  bool sql = false, verify = true, haveOptions = false, haveText = false;
  uint32_t options = 4;
  std::vector<std::string> columnArgs;
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--sql") {
      sql = true;
    } else if (a == "--no-verify") {
      verify = false;
    } else if (a == "--options" && i + 1 < args.size()) {
      try {
        options = static_cast<uint32_t>(std::stoul(args[++i])) & 63u;
      } catch (const std::exception&) {
        return Usage(err);
      }
      haveOptions = true;
    } else if (a == "--col" && i + 1 < args.size()) {
      columnArgs.push_back(platform::Utf8ToCp1252Lossy(args[++i]));
    } else if (!a.empty() && a[0] == '-' && a.size() > 1 && a[1] == '-') {
      return Usage(err);
    } else if (!haveText) {
      text = a;
      haveText = true;
    } else {
      return Usage(err);
    }
  }
  if (!haveText) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  text = platform::Utf8ToCp1252Lossy(text);
  if (sql && !haveOptions) options = 63;

  TOstrakExprParser parser(nullptr);
  parser.ErrorCode = sql ? OSTRAK_SQLPARSE : OSTRAK_INVALIDFILTER;
  parser.ContextName = sql ? "SQL statement" : "filter expression";
  TOstrakExprVerifier verifier(nullptr);
  verifier.ErrorCode = parser.ErrorCode;
  verifier.ContextName = parser.ContextName;

  TOstrakExprToken* tree = nullptr;
  try {
    // Columns: NAME:TYPE, the type read as in a column definition.
    std::vector<ColumnDef> columns;
    for (const std::string& arg : columnArgs) {
      const size_t colon = arg.find(':');
      if (colon == std::string::npos || colon == 0) return Usage(err);
      TOstrakExprParser typeParser(nullptr);
      typeParser.ErrorCode = parser.ErrorCode;
      typeParser.ContextName = "column type";
      typeParser.SetExpression(arg.substr(colon + 1), 1, 1);
      typeParser.NextToken();
      TOstrakExprToken type;
      try {
        typeParser.ParseDataType(type, 0, false);
        verifier.ResolveCastTarget(&type);
      } catch (...) {
        for (int32_t k = 0; k < type.ParamCount(); ++k) {
          TOstrakExprToken* p = type.GetParam(k);
          FreeExprTree(p);
        }
        type.Params->Clear();
        throw;
      }
      for (int32_t k = 0; k < type.ParamCount(); ++k) {
        TOstrakExprToken* p = type.GetParam(k);
        FreeExprTree(p);
      }
      type.Params->Clear();
      columns.push_back({arg.substr(0, colon), type.DataType, type.SubType, type.DataSize, type.Scale});
    }
    if (!columns.empty()) {
      verifier.ColumnResolver = [columns](TOstrakExprToken& t) {
        for (size_t k = 0; k < columns.size(); ++k) {
          if (CompareTextIgnoreCase(t.ColumnName, columns[k].Name) != 0) continue;
          t.FieldNumber = static_cast<uint16_t>(k + 1);
          t.DataType = columns[k].Type;
          t.SubType = columns[k].SubType;
          t.SetDataSize(columns[k].Size);
          t.Scale = columns[k].Scale;
          t.TableName.clear();
          return true;
        }
        return false;
      };
    }

    parser.SetExpression(text, 1, 1);
    parser.NextToken();
    tree = parser.ParseExpression(options);
    const bool leftOver = !parser.TokenIs(ptEnd);
    const int32_t restLine = parser.TokenLine();
    const int32_t restColumn = parser.TokenColumn();
    if (verify) verifier.Verify(tree, true, true);

    std::string printed;
    ExprTreeToText(tree, printed);
    out << platform::Cp1252ToUtf8(printed) << "\n";
    DumpNode(tree, 0, out);
    if (leftOver) {
      out << "text after the expression ignored from line " << restLine << ", column " << restColumn << "\n";
    }
    FreeExprTree(tree);
    return 0;
  } catch (const EOstrakEngineError& e) {
    FreeExprTree(tree);
    err << platform::Cp1252ToUtf8(e.what()) << "\n";
    return 1;
  }
}

}  // namespace exprdump

// Shared fixtures of the expression tests (see ExprTestSupport.h).
#include "tests/dbengine/expr/ExprTestSupport.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprErrors.h"
#include "dbengine/os/OsLocale.h"

namespace exprtest {

using namespace ostrak;

// Turns filter text into trees over a fixed 22-column table and renders them as text that tests
// can compare. Parse builds a tree with a configured parser, VerifyTree hands it to a verifier
// that looks names up through ResolveLapsColumn, and Dump and Height only read the result. Parser
// and verifier get the same function table, error code and context name, so errors from both
// stages look alike. FakeHost records raw token pointers by parameter position, so its lists are
// usable only while those tokens live.
Caught CatchEngineError(const std::function<void()>& f) {
  Caught c;
  try {
    f();
  } catch (const EOstrakEngineError& e) {
    c.Raised = true;
    c.Code = e.ErrorCode;
    c.Message = e.MessageText;
    c.Line = static_cast<int32_t>(e.Line);
    c.Column = static_cast<int32_t>(e.Column);
    c.FullText = e.what();
  }
  return c;
}

namespace {
// Size is the value size in bytes; for Name it counts the terminator, so VARCHAR(40) is stored as
// 41.
struct Col {
  const char* Name;
  uint8_t Type, SubType;
  int32_t Size;
  uint8_t Scale;
};
// The order matters: a column's place gives its field number (Name 1, Qty 2), and LapsColumns
// returns the names in the same order.
const Col kColumns[] = {
    {"Name", dtString, 0, 41, 0},       {"Qty", dtInteger, 0, 4, 0},        {"Active", dtBoolean, 0, 2, 0},
    {"LapDate", dtDate, 0, 4, 0},       {"Code", dtString, stFixedChar, 11, 0}, {"Id", dtString, stGuid, 39, 0},
    {"Wide", dtString, stWideChar, 21, 0}, {"Photo", dtBlob, stGraphic, 8, 0}, {"Notes", dtBlob, stMemo, 8, 0},
    {"Data", dtBlob, 0, 8, 0},          {"Small", dtSmallInt, 0, 2, 0},     {"Speed", dtFloat, 0, 8, 0},
    {"Price", dtFloat, stCurrency, 8, 0}, {"Amount", dtBCD, 0, 34, 2},      {"Raw", dtBytes, 0, 10, 0},
    {"LapTime", dtTime, 0, 4, 0},       {"Stamp", dtTimestamp, 0, 8, 0},   {"Wrd", dtWord, 0, 2, 0},
    {"VarRaw", dtVarBytes, 0, 10, 0},   {"Big", dtLargeInt, 0, 8, 0},      {"Auto", dtInteger, stAutoInc, 4, 0},
    {"Amount4", dtBCD, 0, 34, 4},
};
}  // namespace

const std::vector<std::string>& LapsColumns() {
  // Built once on the first call, so the returned reference stays valid between tests.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Col& c : kColumns) v.push_back(c.Name);
    return v;
  }();
  return names;
}

bool ResolveLapsColumn(TOstrakExprToken& token) {
  uint16_t number = 1;
  for (const Col& c : kColumns) {
    // Only the column name is matched, without regard to case; the qualifier takes no part.
    if (CompareTextIgnoreCase(token.ColumnName, c.Name) == 0) {
      token.FieldNumber = number;
      token.DataType = c.Type;
      token.SubType = c.SubType;
      token.SetDataSize(c.Size);
      token.Scale = c.Scale;
      // Dropping the qualifier makes a resolved laps.Qty dump as plain Qty.
      token.TableName.clear();
      return true;
    }
    ++number;
  }
  // An unknown name leaves the token untouched.
  return false;
}

FakeFunctions::FakeFunctions() {
  // The two lists of an entry run in parallel, one element per argument; Now2 covers a function
  // that takes none.
  functions_.push_back({"Bonus", dtInteger, 0, {dtInteger, dtString}, {0, 0}});
  functions_.push_back({"IsFast", dtBoolean, 0, {dtFloat}, {0}});
  functions_.push_back({"Now2", dtTimestamp, 0, {}, {}});
}

const TOstrakCustomFunctionInfo* FakeFunctions::FindCustomFunction(std::string_view name) const {
  for (const auto& f : functions_) {
    // Points into functions_, which is filled only in the constructor, so the pointer holds as
    // long as the table does.
    if (CompareTextIgnoreCase(f.Name, name) == 0) return &f;
  }
  return nullptr;
}

const FakeFunctions& Functions() {
  static const FakeFunctions f;
  return f;
}

int32_t FakeHost::RegisterParameter(TOstrakExprToken* token) {
  // Opens a new position and returns its zero-based index.
  Positions.push_back({token});
  return static_cast<int32_t>(Positions.size()) - 1;
}

void FakeHost::RegisterParameterCopy(int32_t position, TOstrakExprToken* token) {
  // An unknown position throws std::out_of_range; a negative one does too, since the cast makes it
  // huge.
  Positions.at(static_cast<size_t>(position)).push_back(token);
}

void FakeHost::UnregisterParameter(TOstrakExprToken* token) {
  for (auto it = Positions.begin(); it != Positions.end(); ++it) {
    auto& holders = *it;
    const auto found = std::find(holders.begin(), holders.end(), token);
    if (found == holders.end()) continue;
    holders.erase(found);
    // A position goes with its last holder and later ones move down: when position 1 of three
    // empties, position 2 becomes 1. The erase invalidates the iterator, so the loop must end
    // here.
    if (holders.empty()) Positions.erase(it);
    return;
  }
}

int32_t FakeHost::ParameterPosition(const TOstrakExprToken* token) const {
  for (size_t i = 0; i < Positions.size(); ++i) {
    if (std::find(Positions[i].begin(), Positions[i].end(), token) != Positions[i].end()) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

void FakeHost::ParseInSubQuery(TOstrakExprParser& parser, TOstrakExprToken& token) {
  ++SubQueries;
  parser.Context = nullptr;  // the parser restores its own
  std::string text;
  // Stops on the closing parenthesis without consuming it, which leaves it for the caller; the
  // ptEnd test ends the loop when the parenthesis is absent.
  while (!parser.TokenIs(')') && !parser.TokenIs(ptEnd)) {
    if (!text.empty()) text += " ";
    text += parser.GetTokenRawText();
    parser.NextToken();
  }
  token.Name = text;
}

void FakeHost::BindBoolean(size_t position, bool value) {
  // Booleans are held in 2 bytes, hence the 16-bit variable and the size passed to SetValue.
  const uint16_t v = value ? 1 : 0;
  for (TOstrakExprToken* t : Positions.at(position)) {
    t->DataType = dtBoolean;
    t->SubType = 0;
    t->IsNull = false;
    t->SetValue(&v, 2);
  }
}

void SetUpFilterParser(TOstrakExprParser& parser) {
  parser.ErrorCode = OSTRAK_INVALIDFILTER;
  parser.TableName = "laps";
  parser.ContextName = "filter expression";
  parser.Functions = &Functions();
}

void SetUpFilterVerifier(TOstrakExprVerifier& verifier) {
  verifier.ErrorCode = OSTRAK_INVALIDFILTER;
  verifier.TableName = "laps";
  verifier.ContextName = "filter expression";
  // Only the verifier gets a resolver, so parsing alone accepts names the table lacks.
  verifier.ColumnResolver = ResolveLapsColumn;
  verifier.Functions = &Functions();
}

Tree Parse(const std::string& text, uint32_t options, std::string* rest, IOstrakExprHost* host) {
  TOstrakExprParser parser(nullptr);
  SetUpFilterParser(parser);
  parser.Host = host;
  parser.SetExpression(text, 1, 1);
  parser.NextToken();
  // Owned at once, so the tree is freed if reading the rest of the text throws.
  Tree tree(parser.ParseExpression(options));
  if (rest != nullptr) *rest = parser.GetTokenRawText();
  return tree;
}

void VerifyTree(TOstrakExprVerifier& verifier, Tree& tree, bool booleanTests, bool nullAllowed) {
  // Verify may replace the root through the reference, so the smart pointer must not hold the old
  // one meanwhile; both ways out take back whatever root is current.
  TOstrakExprToken* root = tree.release();
  try {
    verifier.Verify(root, booleanTests, nullAllowed);
  } catch (...) {
    tree.reset(root);
    throw;
  }
  tree.reset(root);
}

Tree ParseVerify(const std::string& text, uint32_t options) {
  Tree tree = Parse(text, options);
  TOstrakExprVerifier verifier(nullptr);
  SetUpFilterVerifier(verifier);
  VerifyTree(verifier, tree, true, true);
  return tree;
}

namespace {
const char* OperatorText(uint8_t code) {
  switch (code) {
    case opEQ: return "=";
    case opNE: return "<>";
    case opGT: return ">";
    case opLT: return "<";
    case opGE: return ">=";
    case opLE: return "<=";
    case opAnd: return "AND";
    case opOr: return "OR";
    case opAdd: return "+";
    case opSub: return "-";
    case opMul: return "*";
    case opDiv: return "/";
    case opMod: return "MOD";
    default: return "?";
  }
}
}  // namespace

int32_t Height(const TOstrakExprToken* t) {
  if (t == nullptr) return 0;
  int32_t h = std::max(Height(t->Left), Height(t->Right));
  // Parameters count as a level just like operands: a lone column is 1 high, Qty + 1 is 2.
  for (int32_t i = 0; i < t->ParamCount(); ++i) h = std::max(h, Height(t->GetParam(i)));
  return h + 1;
}

std::string Dump(const TOstrakExprToken* t) {
  if (t == nullptr) return "nil";
  switch (t->Kind) {
    case tkUnaryOp:
      if (t->Code == opNot) return "(NOT " + Dump(t->Left) + ")";
      return std::string("(") + (t->Code == opNeg ? "-" : "+") + Dump(t->Left) + ")";
    case tkBinaryOp:
    case tkCompareOp:
      return std::string("(") + OperatorText(t->Code) + " " + Dump(t->Left) + " " + Dump(t->Right) + ")";
    case tkExtBinaryOp:
    case tkFunction: {
      // These kinds print only their parameters; Left and Right would not show.
      std::string s = "(" + t->Name;
      for (int32_t i = 0; i < t->ParamCount(); ++i) s += " " + Dump(t->GetParam(i));
      return s + ")";
    }
    case tkColumn:
      return t->TableName.empty() ? t->ColumnName : t->TableName + "." + t->ColumnName;
    case tkConstant:
      // Only an untyped null prints as NULL; a null that has been given a type prints its Name.
      if (t->IsNull && t->DataType == dtNull) return "NULL";
      return t->Name;
    default:
      return "?";
  }
}

}  // namespace exprtest

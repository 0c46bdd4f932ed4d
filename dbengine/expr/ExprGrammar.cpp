// The expression grammar: recursive descent from OR down to primaries, the
// keyword and function forms, CASE, and SQL type names (see ExprParser.h).
//
// Every routine keeps what it built in an Owned holder until it returns, so a
// raise anywhere frees the partial subtree. ParsePrimaryLevel counts nested
// primaries, which bounds the recursion; the height of what an entry point
// returns is measured once, by CheckHeight, so no routine keeps it by hand.
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/expr/ExprHost.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/TextConversions.h"

namespace ostrak {

namespace {

enum Keyword : int32_t {
  kwNone = 0,
  kwSum, kwRunSum, kwAvg, kwStdDev, kwMin, kwMax, kwCount, kwList,
  kwUpper, kwLower, kwLeft, kwRight, kwRepeat, kwConcat, kwLength, kwSubstring, kwReplace, kwPos,
  kwOccurs, kwCast, kwTrim, kwLTrim, kwRTrim, kwAllTrim, kwExtract,
  kwYearsFromMSecs, kwDaysFromMSecs, kwHoursFromMSecs, kwMinsFromMSecs, kwSecsFromMSecs,
  kwMSecsFromMSecs, kwAbs, kwRound, kwTruncate, kwMod, kwAcos, kwAsin, kwAtan, kwCos, kwCot,
  kwDegrees, kwExp, kwLog, kwLog10, kwRadians, kwSin, kwSqrt, kwTan, kwAtan2, kwPower, kwCeiling,
  kwFloor, kwSign, kwPi, kwRand, kwIf, kwIfNull, kwNullIf, kwCoalesce, kwCase, kwTextSearch,
  kwTextOccurs, kwLastAutoInc, kwIdentCurrent, kwCurrentDate, kwCurrentTime, kwCurrentTimestamp,
  kwCurrentGuid, kwTrue, kwFalse, kwNull,
};

// Upper-cased name to keyword: one lookup per identifier.
const std::unordered_map<std::string_view, Keyword>& KeywordTable() {
  static const std::unordered_map<std::string_view, Keyword> table = {
      {"SUM", kwSum}, {"RUNSUM", kwRunSum}, {"AVG", kwAvg}, {"STDDEV", kwStdDev}, {"MIN", kwMin},
      {"MAX", kwMax}, {"COUNT", kwCount}, {"LIST", kwList}, {"UPPER", kwUpper}, {"UCASE", kwUpper},
      {"LOWER", kwLower}, {"LCASE", kwLower}, {"LEFT", kwLeft}, {"RIGHT", kwRight},
      {"REPEAT", kwRepeat}, {"CONCAT", kwConcat}, {"LENGTH", kwLength}, {"SUBSTRING", kwSubstring},
      {"REPLACE", kwReplace}, {"POS", kwPos}, {"POSITION", kwPos}, {"OCCURS", kwOccurs},
      {"CAST", kwCast}, {"TRIM", kwTrim}, {"LTRIM", kwLTrim}, {"RTRIM", kwRTrim},
      {"ALLTRIM", kwAllTrim}, {"EXTRACT", kwExtract}, {"YEARSFROMMSECS", kwYearsFromMSecs},
      {"DAYSFROMMSECS", kwDaysFromMSecs}, {"HOURSFROMMSECS", kwHoursFromMSecs},
      {"MINSFROMMSECS", kwMinsFromMSecs}, {"SECSFROMMSECS", kwSecsFromMSecs},
      {"MSECSFROMMSECS", kwMSecsFromMSecs}, {"ABS", kwAbs}, {"ROUND", kwRound},
      {"TRUNCATE", kwTruncate}, {"TRUNC", kwTruncate}, {"MOD", kwMod}, {"ACOS", kwAcos},
      {"ASIN", kwAsin}, {"ATAN", kwAtan}, {"COS", kwCos}, {"COT", kwCot}, {"DEGREES", kwDegrees},
      {"EXP", kwExp}, {"LOG", kwLog}, {"LOG10", kwLog10}, {"RADIANS", kwRadians}, {"SIN", kwSin},
      {"SQRT", kwSqrt}, {"TAN", kwTan}, {"ATAN2", kwAtan2}, {"POWER", kwPower},
      {"CEILING", kwCeiling}, {"CEIL", kwCeiling}, {"FLOOR", kwFloor}, {"SIGN", kwSign},
      {"PI", kwPi}, {"RAND", kwRand}, {"IF", kwIf}, {"IFNULL", kwIfNull}, {"NULLIF", kwNullIf},
      {"COALESCE", kwCoalesce}, {"CASE", kwCase}, {"TEXTSEARCH", kwTextSearch},
      {"TEXTOCCURS", kwTextOccurs}, {"LASTAUTOINC", kwLastAutoInc},
      {"IDENT_CURRENT", kwIdentCurrent}, {"CURRENT_DATE", kwCurrentDate},
      {"CURRENT_TIME", kwCurrentTime}, {"CURRENT_TIMESTAMP", kwCurrentTimestamp},
      {"CURRENT_GUID", kwCurrentGuid}, {"TRUE", kwTrue}, {"FALSE", kwFalse}, {"NULL", kwNull},
  };
  return table;
}

Keyword LookupKeyword(const std::string& raw) {
  // No keyword is longer than 17 characters; a byte of 128 or more never
  // folds to an ASCII letter, so such a name is never found.
  if (raw.empty() || raw.size() > 24) return kwNone;
  char buf[25];
  for (size_t i = 0; i < raw.size(); ++i) buf[i] = AnsiUpperChar(raw[i]);
  const auto& table = KeywordTable();
  const auto it = table.find(std::string_view(buf, raw.size()));
  return it == table.end() ? kwNone : it->second;
}

// Nodes of a tree and the bytes of names and values they hold, as NewToken
// and StoreConstant count them.
void TreeCost(const TOstrakExprToken* tree, int64_t& nodes, int64_t& bytes) {
  std::vector<const TOstrakExprToken*> pending{tree};
  while (!pending.empty()) {
    const TOstrakExprToken* t = pending.back();
    pending.pop_back();
    if (t == nullptr) continue;
    ++nodes;
    bytes += static_cast<int64_t>(t->Name.size() + t->ColumnName.size() + t->TableName.size());
    if (t->Kind == tkConstant) bytes += t->DataSize;
    pending.push_back(t->Left);
    pending.push_back(t->Right);
    for (int32_t i = 0; i < t->ParamCount(); ++i) pending.push_back(t->GetParam(i));
  }
}

// The value size a type implies, 0 for types sized otherwise.
int32_t TypeSize(uint8_t type) {
  switch (type) {
    case dtDate: case dtInteger: case dtTime: return 4;
    case dtBoolean: case dtSmallInt: case dtWord: return 2;
    case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
    case dtBCD: return BcdValueSize;
    default: return 0;
  }
}

void SetType(TOstrakExprToken* t, uint8_t type, int32_t size) {
  t->DataType = type;
  if (size > 0) t->SetDataSize(size);
}

}  // namespace

// Frees a partial subtree unless released.
class TOstrakExprParser::Owned {
 public:
  explicit Owned(TOstrakExprToken* t = nullptr) : t_(t) {}
  ~Owned() { FreeExprTree(t_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  TOstrakExprToken* get() const { return t_; }
  TOstrakExprToken* operator->() const { return t_; }
  TOstrakExprToken* release() {
    TOstrakExprToken* t = t_;
    t_ = nullptr;
    return t;
  }
  void reset(TOstrakExprToken* t) {
    FreeExprTree(t_);
    t_ = t;
  }

 private:
  TOstrakExprToken* t_;
};

namespace {
// Appends a subtree to a node's parameters; the subtree is freed when the
// list cannot grow.
void AddOwned(TOstrakExprToken* node, TOstrakExprToken* child) {
  try {
    node->AddParam(child);
  } catch (...) {
    FreeExprTree(child);
    throw;
  }
}
}  // namespace

class TOstrakExprParser::NestingGuard {
 public:
  explicit NestingGuard(TOstrakExprParser& p) : p_(p) {
    if (++p_.depth_ > MaxExprNesting) {
      --p_.depth_;
      p_.RaiseMessage(ExprNestingMessage, p_.line_, p_.TokenColumn());
    }
  }
  ~NestingGuard() { --p_.depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  TOstrakExprParser& p_;
};

template <typename F>
void TOstrakExprParser::Record(TOstrakExprToken* token, F&& registerWithHost) {
  // The parse's own entries first: a registration the host made is then
  // always known, and taken back if the parse fails.
  const auto entry = paramPositions_.emplace(token, Registration{-1, registered_.size()}).first;
  try {
    registered_.push_back(token);
  } catch (...) {
    paramPositions_.erase(entry);
    throw;
  }
  try {
    entry->second.Position = registerWithHost();
  } catch (...) {
    registered_.pop_back();
    paramPositions_.erase(entry);
    throw;
  }
}

// The parser's view of its host while it copies a CASE operand: positions
// come from the parse's own table, and every copy it registers is recorded,
// so a failed parse takes the copies back with the rest.
class TOstrakExprParser::CopyRegistrar : public IOstrakExprHost {
 public:
  explicit CopyRegistrar(TOstrakExprParser& p) : p_(p) {}
  int32_t RegisterParameter(TOstrakExprToken* token) override { return p_.Host->RegisterParameter(token); }
  void RegisterParameterCopy(int32_t position, TOstrakExprToken* token) override {
    p_.Record(token, [&] {
      p_.Host->RegisterParameterCopy(position, token);
      return position;
    });
  }
  void UnregisterParameter(TOstrakExprToken* token) override { p_.ForgetParametersIn(token); }
  int32_t ParameterPosition(const TOstrakExprToken* token) const override {
    const auto it = p_.paramPositions_.find(token);
    return it == p_.paramPositions_.end() ? -1 : it->second.Position;
  }
  void ParseInSubQuery(TOstrakExprParser& parser, TOstrakExprToken& token) override {
    p_.Host->ParseInSubQuery(parser, token);
  }

 private:
  TOstrakExprParser& p_;
};

void TOstrakExprParser::CheckHeight(const TOstrakExprToken* tree) {
  if (tree == nullptr) return;
  struct Level {
    const TOstrakExprToken* Node;
    int32_t Height;
  };
  std::vector<Level> pending{{tree, 1}};
  while (!pending.empty()) {
    const Level l = pending.back();
    pending.pop_back();
    if (l.Height > MaxExprNesting) RaiseMessage(ExprNestingMessage, l.Node->Line, l.Node->Column);
    auto push = [&](const TOstrakExprToken* child) {
      if (child != nullptr) pending.push_back({child, l.Height + 1});
    };
    // Left before right and parameters in order, so the error points at the
    // first node in the text that lies too deep.
    for (int32_t i = l.Node->ParamCount() - 1; i >= 0; --i) push(l.Node->GetParam(i));
    push(l.Node->Right);
    push(l.Node->Left);
  }
}

template <typename F>
TOstrakExprToken* TOstrakExprParser::Entry(F&& parse) {
  const bool outermost = entryDepth_ == 0;
  const size_t mark = registered_.size();
  ++entryDepth_;
  try {
    TOstrakExprToken* result = parse();
    try {
      CheckHeight(result);
    } catch (...) {
      FreeExprTree(result);
      throw;
    }
    --entryDepth_;
    if (outermost) {
      registered_.clear();
      paramPositions_.clear();
    }
    return result;
  } catch (...) {
    --entryDepth_;
    if (outermost) {
      // The failed subtree is freed already: take its parameters back.
      for (size_t i = mark; i < registered_.size(); ++i) {
        if (Host != nullptr && registered_[i] != nullptr) Host->UnregisterParameter(registered_[i]);
      }
      registered_.clear();
      paramPositions_.clear();
      depth_ = 0;
    }
    throw;
  }
}

TOstrakExprToken* TOstrakExprParser::ParseExpression(uint32_t options) {
  return Entry([&] { return ParseOr(options); });
}

TOstrakExprToken* TOstrakExprParser::ParseAdditive(uint32_t options) {
  return Entry([&] { return ParseAdditiveLevel(options); });
}

TOstrakExprToken* TOstrakExprParser::ParsePrimary(uint32_t options) {
  return Entry([&] { return ParsePrimaryLevel(options); });
}

TOstrakExprToken* TOstrakExprParser::NewNode(uint8_t kind, uint8_t code, uint8_t dataType) {
  TOstrakExprToken* t = NewToken();
  t->Kind = kind;
  t->Code = code;
  t->DataType = dataType;
  if (dataType == dtBoolean) t->SetDataSize(2);
  return t;
}

void TOstrakExprParser::CheckStarOperand(TOstrakExprToken* left) {
  if (left != nullptr && left->Kind == tkColumn && left->ColumnName == "*") {
    // A qualified star is marked from its table name; the error points at
    // the star itself.
    const bool qualified = left == lastStar_;
    RaiseMessage("Invalid expression " + left->Name + " found ", qualified ? starLine_ : left->Line,
                 qualified ? starColumn_ : left->Column);
  }
}

void TOstrakExprParser::RegisterParameter(TOstrakExprToken* token) {
  if (Host == nullptr) return;
  Record(token, [&] { return Host->RegisterParameter(token); });
}

TOstrakExprToken* TOstrakExprParser::CopyOperand(const TOstrakExprToken* operand, int64_t nodes, int64_t bytes) {
  // Counted before the copy is made.
  ChargeNodes(nodes);
  ChargeBytes(bytes);
  if (Host == nullptr) return CopyExprTree(operand);
  CopyRegistrar registrar(*this);
  return CopyExprTree(operand, registrar);
}

void TOstrakExprParser::ForgetParametersIn(TOstrakExprToken* tree) {
  if (Host == nullptr || tree == nullptr || paramPositions_.empty()) return;
  std::vector<const TOstrakExprToken*> pending{tree};
  while (!pending.empty()) {
    const TOstrakExprToken* t = pending.back();
    pending.pop_back();
    const auto it = paramPositions_.find(t);
    if (it != paramPositions_.end()) {
      registered_[it->second.Index] = nullptr;
      paramPositions_.erase(it);
      Host->UnregisterParameter(const_cast<TOstrakExprToken*>(t));
    }
    if (t->Left != nullptr) pending.push_back(t->Left);
    if (t->Right != nullptr) pending.push_back(t->Right);
    for (int32_t i = 0; i < t->ParamCount(); ++i) {
      if (t->GetParam(i) != nullptr) pending.push_back(t->GetParam(i));
    }
  }
}

std::string TOstrakExprParser::StripTableName(const std::string& name) const {
  std::string s = name;
  const size_t slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s.erase(0, slash + 1);
  const TOstrakEngineManager* engine = GetEngineManager();
  if (engine == nullptr) return s;
  const std::string& extension = engine->TableDataExtension;
  const size_t n = extension.size();
  if (n > 0 && s.size() >= n && CompareTextIgnoreCase(std::string_view(s).substr(s.size() - n), extension) == 0) {
    s.erase(s.size() - n);
  }
  return s;
}

// Level 1: a OR b.
TOstrakExprToken* TOstrakExprParser::ParseOr(uint32_t options) {
  Owned left(ParseAnd(options));
  while (TokenIsKeyword("OR")) {
    CheckStarOperand(left.get());
    MarkToken();
    Owned node(NewNode(tkBinaryOp, opOr, dtBoolean));
    NextToken();
    node->Left = left.release();
    node->Right = ParseAnd(options & ~poStar);
    left.reset(node.release());
  }
  return left.release();
}

// Level 2: a AND b.
TOstrakExprToken* TOstrakExprParser::ParseAnd(uint32_t options) {
  Owned left(ParseNot(options));
  while (TokenIsKeyword("AND")) {
    CheckStarOperand(left.get());
    MarkToken();
    Owned node(NewNode(tkBinaryOp, opAnd, dtBoolean));
    NextToken();
    node->Left = left.release();
    node->Right = ParseNot(options & ~poStar);
    left.reset(node.release());
  }
  return left.release();
}

// Level 3: NOT a, once.
TOstrakExprToken* TOstrakExprParser::ParseNot(uint32_t options) {
  if (!TokenIsKeyword("NOT")) return ParseComparison(options);
  MarkToken();
  Owned node(NewNode(tkUnaryOp, opNot, dtBoolean));
  NextToken();
  node->Left = ParseComparison(options & ~poStar);
  return node.release();
}

// Level 4: at most one comparison or predicate.
TOstrakExprToken* TOstrakExprParser::ParseComparison(uint32_t options) {
  Owned left(ParseAdditiveLevel(options));
  uint8_t code = 0;
  switch (tokenKind_) {
    case '=': code = opEQ; break;
    case '<': code = opLT; break;
    case '>': code = opGT; break;
    default: break;
  }
  if (code == 0) {
    if (tokenKind_ == ptIdent &&
        (TokenIsKeyword("NOT") || TokenIsKeyword("LIKE") || TokenIsKeyword("BETWEEN") ||
         TokenIsKeyword("IN") || TokenIsKeyword("IS"))) {
      return ParsePredicate(left.release(), options);
    }
    return left.release();
  }
  CheckStarOperand(left.get());
  MarkToken();
  // "<>", "<=", ">=" and "><" are two tokens; the name runs from the first
  // to the second, blanks included.
  if (code == opLT || code == opGT) {
    const uint8_t first = tokenKind_;
    NextToken();
    if (first == '<' && (tokenKind_ == '>' || tokenKind_ == '=')) {
      code = tokenKind_ == '>' ? opNE : opLE;
    } else if (first == '>' && (tokenKind_ == '<' || tokenKind_ == '=')) {
      code = tokenKind_ == '<' ? opNE : opGE;
    }
  }
  // A one-character operator stays marked alone; a pair is marked to its end.
  TOstrakExprToken* t = NewToken();
  if (code == opLT || code == opGT) t->Name = code == opLT ? '<' : '>';
  Owned node(t);
  node->Kind = tkBinaryOp;
  node->Code = code;
  node->DataType = dtBoolean;
  node->SetDataSize(2);
  if (code != opLT && code != opGT) NextToken();
  node->Left = left.release();
  node->Right = ParseAdditiveLevel(options & ~poStar);
  return node.release();
}

TOstrakExprToken* TOstrakExprParser::ParsePredicate(TOstrakExprToken* leftTree, uint32_t options) {
  Owned left(leftTree);
  CheckStarOperand(left.get());
  MarkToken();
  const uint32_t sub = options & ~poStar;
  bool negated = false;
  if (TokenIsKeyword("NOT")) {
    negated = true;
    NextToken();
    if (!(TokenIsKeyword("LIKE") || TokenIsKeyword("BETWEEN") || TokenIsKeyword("IN"))) {
      RaiseExpected("expression");
    }
  }
  if (TokenIsKeyword("IS")) {
    NextToken();
    uint8_t code = opEQ;
    if (TokenIsKeyword("NOT")) {
      code = opNE;
      NextToken();
      if (!TokenIsKeyword("NULL")) RaiseExpected("NULL");
    } else if (!TokenIsKeyword("NULL")) {
      RaiseExpected("NULL or NOT");
    }
    if ((options & poPredicates) == 0) RaiseInvalidAtMark();
    // The operator is named as written up to NULL ("IS", "IS NOT"); the
    // NULL read is the right operand, a constant without a type, so the
    // tree prints back as the text was written.
    Owned node(NewNode(tkBinaryOp, code, dtBoolean));
    node->Name.assign(text_.data() + markPos_, static_cast<size_t>(prevEnd_ - markPos_));
    node->Left = left.release();
    TOstrakExprToken* nullToken = NewTokenAt(GetTokenRawText(), line_, TokenColumn());
    nullToken->Kind = tkConstant;
    nullToken->IsNull = true;
    node->Right = nullToken;
    NextToken();
    return node.release();
  }
  // LIKE, BETWEEN or IN (perhaps after NOT).
  if ((options & poPredicates) == 0) {
    if (negated) RaiseInvalidAtMark();
    RaiseInvalid();
  }
  Owned node(NewToken());
  node->Kind = tkExtBinaryOp;
  node->DataType = dtBoolean;
  node->SetDataSize(2);
  AddOwned(node.get(), left.release());
  if (TokenIsKeyword("LIKE")) {
    node->Code = negated ? opNotLike : opLike;
    NextToken();
    AddOwned(node.get(), ParseAdditiveLevel(sub));
    if (TokenIsKeyword("ESCAPE")) {
      NextToken();
      AddOwned(node.get(), ParsePrimaryLevel(sub));
    }
  } else if (TokenIsKeyword("BETWEEN")) {
    node->Code = negated ? opNotBetween : opBetween;
    NextToken();
    AddOwned(node.get(), ParseAdditiveLevel(sub));
    CheckKeyword("AND");
    NextToken();
    AddOwned(node.get(), ParseAdditiveLevel(sub));
  } else {
    NextToken();
    ExpectToken('(');
    if (TokenIsKeyword("SELECT")) {
      if ((options & poSubQueries) == 0 || Host == nullptr) RaiseInvalid();
      node->Code = negated ? opNotInSelect : opInSelect;
      MarkToken();
      TOstrakExprToken* q = NewToken();
      q->Kind = tkColumn;
      AddOwned(node.get(), q);
      TOstrakBaseObject* saved = Context;
      try {
        Host->ParseInSubQuery(*this, *q);
      } catch (...) {
        Context = saved;
        throw;
      }
      Context = saved;
    } else {
      node->Code = negated ? opNotIn : opIn;
      for (;;) {
        AddOwned(node.get(), ParseAdditiveLevel(sub));
        if (!SkipToken(',')) break;
      }
    }
    ExpectToken(')');
  }
  return node.release();
}

// Level 5: a + b, a - b, a || b.
TOstrakExprToken* TOstrakExprParser::ParseAdditiveLevel(uint32_t options) {
  Owned left(ParseMultiplicative(options));
  while (tokenKind_ == '+' || tokenKind_ == '-' || tokenKind_ == '|') {
    CheckStarOperand(left.get());
    MarkToken();
    const uint8_t code = tokenKind_ == '-' ? opSub : opAdd;
    if (tokenKind_ == '|') {
      NextToken();
      CheckToken('|');
    }
    Owned node(NewNode(tkBinaryOp, code, left->DataType));
    NextToken();
    node->Left = left.release();
    node->Right = ParseMultiplicative(options & ~poStar);
    left.reset(node.release());
  }
  return left.release();
}

// Level 6: a * b, a / b, a MOD b.
TOstrakExprToken* TOstrakExprParser::ParseMultiplicative(uint32_t options) {
  Owned left(ParseUnary(options));
  for (;;) {
    uint8_t code = 0;
    if (tokenKind_ == '*') {
      code = opMul;
    } else if (tokenKind_ == '/') {
      code = opDiv;
    } else if (TokenIsKeyword("MOD")) {
      code = opMod;
    } else {
      break;
    }
    CheckStarOperand(left.get());
    MarkToken();
    Owned node(NewNode(tkBinaryOp, code, left->DataType));
    NextToken();
    node->Left = left.release();
    node->Right = ParseUnary(options & ~poStar);
    left.reset(node.release());
  }
  return left.release();
}

// Level 7: - p, + p.
TOstrakExprToken* TOstrakExprParser::ParseUnary(uint32_t options) {
  if (tokenKind_ != '-' && tokenKind_ != '+') return ParsePrimaryLevel(options);
  MarkToken();
  Owned node(NewNode(tkUnaryOp, tokenKind_ == '-' ? opNeg : opPos, 0));
  NextToken();
  node->Left = ParsePrimaryLevel(options & ~poStar);
  // Nested signs repeat their operand's name: counted, so a long literal
  // under many signs cannot multiply itself.
  ChargeBytes(static_cast<int64_t>(node->Left->Name.size()));
  node->Name += node->Left->Name;
  node->DataType = node->Left->DataType;
  return node.release();
}

// Level 8: literals, columns, parameters, parentheses, keywords, functions.
TOstrakExprToken* TOstrakExprParser::ParsePrimaryLevel(uint32_t options) {
  NestingGuard guard(*this);
  switch (tokenKind_) {
    case ptInteger:
    case ptDecimal:
      return ParseNumber();
    case ptBracketIdent:
    case ptQuotedIdent:
      return ParseColumn(options);
    case ptIdent: {
      const Keyword kw = LookupKeyword(GetTokenRawText());
      if (kw != kwNone) return ParseKeyword(kw, options);
      if (Functions != nullptr && Functions->FindCustomFunction(GetTokenRawText()) != nullptr) {
        return ParseCustomFunction(options);
      }
      return ParseColumn(options);
    }
    case '(': {
      NextToken();
      Owned inner(ParseOr(options & ~poStar));
      ExpectToken(')');
      return inner.release();
    }
    default:
      return ParseKeyword(kwNone, options);
  }
}

TOstrakExprToken* TOstrakExprParser::ParseNumber() {
  MarkToken();
  Owned t(NewToken());
  t->Kind = tkConstant;
  const std::string raw = GetTokenRawText();
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  bool done = false;
  if (tokenKind_ == ptInteger) {
    int32_t i32 = 0;
    auto r = std::from_chars(first, last, i32, 10);
    if (r.ec == std::errc() && r.ptr == last) {
      t->DataType = dtInteger;
      StoreConstant(t.get(), &i32, sizeof i32);
      done = true;
    } else {
      int64_t i64 = 0;
      r = std::from_chars(first, last, i64, 10);
      if (r.ec == std::errc() && r.ptr == last) {
        t->DataType = dtLargeInt;
        StoreConstant(t.get(), &i64, sizeof i64);
        done = true;
      }
    }
  }
  if (!done) {
    // The engine's float text: "." is the decimal point whatever the locale.
    // Validity is tested first, so no exception decides the type.
    if (!IsValidFloatText(raw)) RaiseExpected("numeric expression");
    t->DataType = dtFloat;
    const double f = EngineTextToFloat(raw);
    StoreConstant(t.get(), &f, sizeof f);
  }
  NextToken();
  return t.release();
}

TOstrakExprToken* TOstrakExprParser::ParseColumn(uint32_t options) {
  MarkToken();
  auto trim = [](std::string s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return s.substr(b, e - b);
  };
  std::string first = trim(GetTokenString());
  Owned t(NewToken());
  t->Kind = tkColumn;
  t->ColumnName = first;
  NextToken();
  if (tokenKind_ == '.') {
    if ((options & poQualified) == 0) RaiseInvalid();
    NextToken();
    if (IsIdentifier()) {
      t->ColumnName = trim(GetTokenString());
    } else if (tokenKind_ == '*') {
      if ((options & poStar) == 0) RaiseInvalid();
      t->ColumnName = '*';
    } else {
      RaiseExpected("identifier");
    }
    t->TableName = StripTableName(first);
    std::string name = GetMarkedText();
    ChargeBytes(static_cast<int64_t>(name.size()));
    t->Name = std::move(name);
    if (t->ColumnName == "*") {
      lastStar_ = t.get();
      starLine_ = line_;
      starColumn_ = TokenColumn();
    }
    NextToken();
  }
  return t.release();
}

void TOstrakExprParser::ExpectWordOrComma(const char* word) {
  if (TokenIsKeyword(word) || tokenKind_ == ',') {
    NextToken();
    return;
  }
  RaiseExpected(std::string(word) + " or ,");
}

TOstrakExprToken* TOstrakExprParser::ParseKeyword(int32_t keyword, uint32_t options) {
  switch (keyword) {
    case kwNone:
      break;
    case kwTrue:
    case kwFalse: {
      MarkToken();
      Owned t(NewToken());
      t->Kind = tkConstant;
      t->DataType = dtBoolean;
      const uint16_t truth = keyword == kwTrue ? 1 : 0;
      StoreConstant(t.get(), &truth, sizeof truth);
      NextToken();
      return t.release();
    }
    case kwNull: {
      MarkToken();
      Owned t(NewToken());
      t->Kind = tkConstant;
      t->IsNull = true;
      NextToken();
      return t.release();
    }
    case kwCase:
      return ParseCase(options);
    default:
      return ParseFunction(keyword, options);
  }
  // Not a keyword form: string, character code, star, parameter, or nothing.
  MarkToken();
  if (tokenKind_ == ptString) {
    Owned t(NewToken());
    t->Kind = tkConstant;
    t->DataType = dtString;
    const std::string s = GetTokenString();
    StoreConstant(t.get(), s.c_str(), static_cast<int32_t>(s.size()) + 1);
    t->IsNull = s.empty();
    NextToken();
    return t.release();
  }
  if (tokenKind_ == ptCharCode) {
    const std::string raw = GetTokenRawText();
    int32_t code = -1;
    const char* first = raw.data() + 1;
    const char* last = raw.data() + raw.size();
    const auto r = std::from_chars(first, last, code, 10);
    if (first == last || r.ec != std::errc() || r.ptr != last || code < 0 || code > 255) {
      RaiseExpected("character constant");
    }
    Owned t(NewToken());
    t->Kind = tkConstant;
    t->DataType = dtString;
    const char character[2] = {static_cast<char>(code), 0};
    StoreConstant(t.get(), character, 2);
    NextToken();
    return t.release();
  }
  if (tokenKind_ == '*') {
    if ((options & poStar) == 0) RaiseInvalid();
    Owned t(NewToken());
    t->Kind = tkColumn;
    t->ColumnName = '*';
    NextToken();
    return t.release();
  }
  if (tokenKind_ == '?') {
    if ((options & poParameters) == 0) RaiseInvalid();
    Owned t(NewToken());
    t->Kind = tkConstant;
    t->IsNull = true;
    RegisterParameter(t.get());
    NextToken();
    return t.release();
  }
  RaiseExpected("expression");
}

TOstrakExprToken* TOstrakExprParser::ParseFunction(int32_t keyword, uint32_t options) {
  const uint32_t sub = options & ~poStar;
  MarkToken();
  Owned node(NewToken());
  node->Kind = tkFunction;
  auto add = [&](TOstrakExprToken* arg) {
    AddOwned(node.get(), arg);
  };
  auto A = [&](uint32_t o) { add(ParseAdditiveLevel(o)); };
  auto E = [&](uint32_t o) { add(ParseOr(o)); };
  auto P = [&](uint32_t o) { add(ParsePrimaryLevel(o)); };
  auto typed = [&](uint8_t code, uint8_t type) {
    node->Code = code;
    SetType(node.get(), type, TypeSize(type));
  };
  auto open = [&] { ExpectToken('('); };
  auto close = [&] { ExpectToken(')'); };
  auto optionalEmptyParens = [&] {
    if (tokenKind_ == '(') {
      NextToken();
      close();
    }
  };

  switch (keyword) {
    case kwSum: case kwRunSum: case kwAvg: case kwStdDev: case kwMin: case kwMax: case kwCount:
    case kwList: {
      if ((options & poAggregates) == 0) RaiseInvalid();
      static const uint8_t codes[] = {fnSum, fnRunSum, fnAvg, fnStdDev, fnMin, fnMax, fnCount, fnList};
      node->Code = codes[keyword - kwSum];
      NextToken();
      open();
      A(keyword == kwCount ? (options | poStar) : sub);
      if (keyword == kwList && SkipToken(',')) A(sub);
      close();
      break;
    }
    case kwUpper: case kwLower:
      typed(keyword == kwUpper ? fnUpper : fnLower, dtString);
      NextToken(); open(); A(sub); close();
      break;
    case kwLeft: case kwRight: case kwRepeat:
      typed(keyword == kwLeft ? fnLeft : (keyword == kwRight ? fnRight : fnRepeat), dtString);
      NextToken(); open(); A(sub); ExpectWordOrComma("FOR"); A(sub); close();
      break;
    case kwConcat:
      typed(fnConcat, dtString);
      NextToken(); open(); A(sub); ExpectWordOrComma("WITH"); A(sub); close();
      break;
    case kwLength:
      typed(fnLength, dtInteger);
      NextToken(); open(); A(sub); close();
      break;
    case kwSubstring:
      typed(fnSubstring, dtString);
      NextToken(); open(); A(sub); ExpectWordOrComma("FROM"); A(sub);
      if (TokenIsKeyword("FOR") || tokenKind_ == ',') {
        NextToken();
        A(sub);
      }
      close();
      break;
    case kwReplace:
      typed(fnReplace, dtString);
      NextToken(); open(); A(sub); ExpectWordOrComma("WITH"); A(sub); ExpectWordOrComma("IN"); A(sub);
      close();
      break;
    case kwPos: case kwOccurs:
      typed(keyword == kwPos ? fnPos : fnOccurs, dtInteger);
      NextToken(); open(); A(sub); ExpectWordOrComma("IN"); A(sub); close();
      break;
    case kwCast: {
      node->Code = fnCast;
      NextToken(); open(); E(sub); ExpectWordOrComma("AS");
      ParseDataTypeWords(*node.get(), sub, false);
      close();
      break;
    }
    case kwTrim: {
      NextToken(); open();
      if (TokenIsKeyword("LEADING")) {
        node->Code = fnTrimLeading;
      } else if (TokenIsKeyword("TRAILING")) {
        node->Code = fnTrimTrailing;
      } else if (TokenIsKeyword("BOTH")) {
        node->Code = fnTrimBoth;
      } else {
        RaiseExpected("LEADING, TRAILING, or BOTH");
      }
      node->DataType = dtString;
      NextToken();
      P(sub); ExpectWordOrComma("FROM"); A(sub); close();
      break;
    }
    case kwLTrim: case kwRTrim: case kwAllTrim: {
      typed(keyword == kwLTrim ? fnTrimLeading : (keyword == kwRTrim ? fnTrimTrailing : fnTrimBoth), dtString);
      NextToken(); open();
      Owned blank(NewTokenAt(" ", node->Line, node->Column));
      blank->Kind = tkConstant;
      blank->DataType = dtString;
      StoreConstant(blank.get(), " ", 2);
      AddOwned(node.get(), blank.release());
      A(sub); close();
      break;
    }
    case kwExtract: {
      static const char* const parts[] = {"YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK",
                                          "DAYOFYEAR", "HOUR", "MINUTE", "SECOND", "MSECOND"};
      NextToken(); open();
      int part = -1;
      for (int i = 0; i < 10; ++i) {
        if (TokenIsKeyword(parts[i])) part = i;
      }
      if (part < 0) RaiseExpected("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
      typed(static_cast<uint8_t>(fnYear + part), dtInteger);
      NextToken(); ExpectWordOrComma("FROM"); A(sub); close();
      break;
    }
    case kwYearsFromMSecs: case kwDaysFromMSecs: case kwHoursFromMSecs: case kwMinsFromMSecs:
    case kwSecsFromMSecs: case kwMSecsFromMSecs:
      typed(static_cast<uint8_t>(fnYearsFromMSecs + (keyword - kwYearsFromMSecs)), dtInteger);
      NextToken(); open(); A(sub); close();
      break;
    case kwAbs:
      node->Code = fnAbs;
      NextToken(); open(); A(sub); close();
      break;
    case kwRound: case kwTruncate:
      node->Code = keyword == kwRound ? fnRound : fnTruncate;
      NextToken(); open(); A(sub);
      if (TokenIsKeyword("TO") || tokenKind_ == ',') {
        NextToken();
        P(sub);
      }
      close();
      break;
    case kwMod:
      node->Code = fnMod;
      NextToken(); open(); A(sub); ExpectToken(','); A(sub); close();
      break;
    case kwAcos: case kwAsin: case kwAtan: case kwCos: case kwCot: case kwDegrees: case kwExp:
    case kwLog: case kwLog10: case kwRadians: case kwSin: case kwSqrt: case kwTan: {
      static const uint8_t codes[] = {fnAcos, fnAsin, fnAtan, fnCos, fnCot, fnDegrees, fnExp,
                                      fnLog, fnLog10, fnRadians, fnSin, fnSqrt, fnTan};
      typed(codes[keyword - kwAcos], dtFloat);
      NextToken(); open(); A(sub); close();
      break;
    }
    case kwAtan2:
      typed(fnAtan2, dtFloat);
      NextToken(); open(); A(sub); ExpectToken(','); A(sub); close();
      break;
    case kwPower:
      typed(fnPower, dtFloat);
      NextToken(); open(); A(sub); ExpectWordOrComma("TO"); A(sub); close();
      break;
    case kwCeiling: case kwFloor:
      typed(keyword == kwCeiling ? fnCeiling : fnFloor, dtLargeInt);
      NextToken(); open(); A(sub); close();
      break;
    case kwSign:
      typed(fnSign, dtInteger);
      NextToken(); open(); A(sub); close();
      break;
    case kwPi:
      typed(fnPi, dtFloat);
      NextToken(); optionalEmptyParens();
      break;
    case kwRand:
      typed(fnRand, dtFloat);
      NextToken();
      if (SkipToken('(')) {
        if (tokenKind_ != ')') {
          if (TokenIsKeyword("RANGE")) NextToken();
          A(sub);
        }
        close();
      }
      break;
    case kwIf: case kwIfNull: {
      node->Code = keyword == kwIf ? fnIf : fnIfNull;
      const uint32_t o = keyword == kwIf ? (options | poPredicates) : sub;
      NextToken(); open(); E(o); ExpectWordOrComma("THEN"); E(o); ExpectWordOrComma("ELSE"); E(o); close();
      break;
    }
    case kwNullIf:
      node->Code = fnNullIf;
      NextToken(); open(); E(sub); ExpectToken(','); E(sub); close();
      break;
    case kwCoalesce:
      node->Code = fnCoalesce;
      NextToken(); open();
      do {
        E(sub);
      } while (SkipToken(','));
      close();
      break;
    case kwTextSearch: case kwTextOccurs:
      typed(keyword == kwTextSearch ? fnTextSearch : fnTextOccurs, keyword == kwTextSearch ? dtBoolean : dtWord);
      NextToken(); open(); A(sub); ExpectWordOrComma("IN"); P(sub); close();
      break;
    case kwLastAutoInc: case kwIdentCurrent:
      typed(keyword == kwLastAutoInc ? fnLastAutoInc : fnIdentCurrent, dtInteger);
      NextToken(); open(); P(sub); close();
      break;
    case kwCurrentDate: case kwCurrentTime: case kwCurrentTimestamp:
      typed(keyword == kwCurrentDate ? fnCurrentDate : (keyword == kwCurrentTime ? fnCurrentTime : fnCurrentTimestamp),
            keyword == kwCurrentDate ? dtDate : (keyword == kwCurrentTime ? dtTime : dtTimestamp));
      NextToken(); optionalEmptyParens();
      break;
    case kwCurrentGuid:
      node->Code = fnCurrentGuid;
      SetType(node.get(), dtString, 39);
      NextToken(); optionalEmptyParens();
      break;
    default:
      RaiseExpected("expression");
  }
  return node.release();
}

TOstrakExprToken* TOstrakExprParser::ParseCustomFunction(uint32_t options) {
  const TOstrakCustomFunctionInfo* info = Functions->FindCustomFunction(GetTokenRawText());
  MarkToken();
  Owned node(NewToken());
  node->Kind = tkFunction;
  node->Code = fnCustom;
  SetType(node.get(), info->ResultType, TypeSize(info->ResultType));
  node->SubType = info->ResultSubType;
  const auto count = static_cast<int32_t>(info->ParamTypes.size());
  NextToken();
  ExpectToken('(');
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) ExpectToken(',');
    AddOwned(node.get(), ParseOr(options & ~poStar));
  }
  ExpectToken(')');
  return node.release();
}

TOstrakExprToken* TOstrakExprParser::ParseCase(uint32_t options) {
  const uint32_t sub = options & ~poStar;
  MarkToken();
  Owned node(NewToken());
  node->Kind = tkFunction;
  node->Code = fnCase;
  NextToken();
  Owned operand;
  int64_t operandNodes = 0, operandBytes = 0;
  if (!TokenIsKeyword("WHEN")) {
    operand.reset(ParseOr(sub));
    // What each copy of the operand costs, counted before it is made.
    TreeCost(operand.get(), operandNodes, operandBytes);
  }
  CheckKeyword("WHEN");
  MarkToken();
  TOstrakExprToken* whenList = NewToken();
  whenList->Kind = tkFunction;
  whenList->Code = fnWhenList;
  AddOwned(node.get(), whenList);
  TOstrakExprToken* thenList = NewToken();
  thenList->Kind = tkFunction;
  thenList->Code = fnThenList;
  thenList->Name = "THEN";
  AddOwned(node.get(), thenList);
  do {
    NextToken();
    Owned condition(ParseOr(sub));
    if (operand.get() != nullptr) {
      Owned eq(NewTokenAt("=", condition->Line, condition->Column));
      eq->Kind = tkBinaryOp;
      eq->Code = opEQ;
      eq->DataType = dtBoolean;
      eq->SetDataSize(2);
      eq->Left = CopyOperand(operand.get(), operandNodes, operandBytes);
      eq->Right = condition.release();
      condition.reset(eq.release());
    }
    AddOwned(whenList, condition.release());
    CheckKeyword("THEN");
    if (thenList->ParamCount() == 0) {
      thenList->Line = line_;
      thenList->Column = TokenColumn();
    }
    NextToken();
    AddOwned(thenList, ParseOr(sub));
  } while (TokenIsKeyword("WHEN"));
  if (TokenIsKeyword("ELSE")) {
    NextToken();
    AddOwned(thenList, ParseOr(sub));
  } else {
    TOstrakExprToken* none = NewTokenAt("NULL", line_, TokenColumn());
    none->Kind = tkConstant;
    none->IsNull = true;
    AddOwned(thenList, none);
  }
  CheckKeyword("END");
  NextToken();
  // The operand lives on only in its copies.
  ForgetParametersIn(operand.get());
  operand.reset(nullptr);
  return node.release();
}

bool TOstrakExprParser::ParseDataType(TOstrakExprToken& token, uint32_t options, bool optional) {
  // Also an entry point of the statement parser: a failure takes back the
  // parameters its arguments registered.
  bool found = false;
  Entry([&]() -> TOstrakExprToken* {
    found = ParseDataTypeWords(token, options, optional);
    // The type's arguments are whole expressions in parentheses: measured
    // like any tree an entry point returns.
    CheckHeight(&token);
    return nullptr;
  });
  return found;
}

bool TOstrakExprParser::ParseDataTypeWords(TOstrakExprToken& token, uint32_t options, bool optional) {
  const uint32_t sub = options & ~poStar;
  struct TypeWord {
    const char* Word;
    uint8_t Type;
    int SubType;  // -1 leaves it
    int Args;     // 0 none, 1 required (P), 2 optional (P, P)
  };
  static const TypeWord words[] = {
      {"SMALLINT", dtSmallInt, -1, 0}, {"WORD", dtWord, -1, 0},          {"INTEGER", dtInteger, -1, 0},
      {"INT", dtInteger, -1, 0},       {"LARGEINT", dtLargeInt, -1, 0},  {"AUTOINC", dtInteger, stAutoInc, 0},
      {"DECIMAL", dtBCD, -1, 2},       {"NUMERIC", dtBCD, -1, 2},        {"FLOAT", dtFloat, -1, 2},
      {"MONEY", dtFloat, stCurrency, 0}, {"CHARACTER", dtString, stFixedChar, 1}, {"CHAR", dtString, stFixedChar, 1},
      {"VARCHAR", dtString, 0, 1},     {"WIDECHAR", dtString, stWideChar, 1}, {"GUID", dtString, stGuid, 0},
      {"BYTES", dtBytes, -1, 1},       {"BINARY", dtBytes, -1, 1},       {"VARBYTES", dtVarBytes, -1, 1},
      {"VARBINARY", dtVarBytes, -1, 1}, {"DATE", dtDate, -1, 0},         {"TIME", dtTime, -1, 0},
      {"TIMESTAMP", dtTimestamp, -1, 0}, {"BOOLEAN", dtBoolean, -1, 0},  {"BOOL", dtBoolean, -1, 0},
      {"BIT", dtBoolean, -1, 0},       {"BLOB", dtBlob, 0, 0},           {"LONGVARBINARY", dtBlob, 0, 0},
      {"LONGVARCHAR", dtBlob, stMemo, 0}, {"MEMO", dtBlob, stMemo, 0},   {"GRAPHIC", dtBlob, stGraphic, 0},
  };
  const TypeWord* found = nullptr;
  for (const TypeWord& w : words) {
    if (TokenIsKeyword(w.Word)) {
      found = &w;
      break;
    }
  }
  if (found == nullptr) {
    if (optional) return false;
    RaiseExpected("SQL data type");
  }
  const bool isInt = std::strcmp(found->Word, "INT") == 0 || std::strcmp(found->Word, "INTEGER") == 0;
  token.DataType = found->Type;
  if (found->SubType >= 0) token.SubType = static_cast<uint8_t>(found->SubType);
  NextToken();
  if (isInt && TokenIsKeyword("IDENTITY")) {
    token.SubType = stAutoInc;
    NextToken();
  }
  auto argument = [&](int32_t index) {
    TOstrakExprToken* old = token.GetParam(index);
    token.SetParam(index, nullptr);
    FreeExprTree(old);
    token.SetParam(index, ParsePrimaryLevel(sub));
  };
  if (found->Args == 1) {
    ExpectToken('(');
    argument(1);
    ExpectToken(')');
  } else if (found->Args == 2 && SkipToken('(')) {
    argument(1);
    ExpectToken(',');
    argument(2);
    ExpectToken(')');
  }
  return true;
}

}  // namespace ostrak

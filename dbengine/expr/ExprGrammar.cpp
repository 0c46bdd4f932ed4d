// The expression grammar: recursive descent from OR down to primaries, the
// keyword and function forms, CASE, and SQL type names (see ExprParser.h).
//
// Every routine keeps what it built in an Owned holder until it returns, so a
// raise anywhere frees the partial subtree. Each routine sets height_ to the
// height of the subtree it returns; Built() checks it against the limit, and
// ParsePrimaryLevel counts nesting, so neither recursion nor tree depth can
// pass MaxExprNesting.
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>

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

template <typename T>
void StoreValue(TOstrakExprToken* t, T v) {
  t->SetDataSize(static_cast<int32_t>(sizeof v));
  std::memcpy(t->Value, &v, sizeof v);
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

TOstrakExprToken* TOstrakExprParser::Built(TOstrakExprToken* node, int32_t height) {
  if (height > MaxExprNesting) {
    TOstrakExprToken* t = node;
    FreeExprTree(t);
    RaiseMessage(ExprNestingMessage, line_, TokenColumn());
  }
  height_ = height;
  return node;
}

template <typename F>
TOstrakExprToken* TOstrakExprParser::Entry(F&& parse) {
  const bool outermost = entryDepth_ == 0;
  const size_t mark = registered_.size();
  ++entryDepth_;
  try {
    TOstrakExprToken* result = parse();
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
        if (Host != nullptr) Host->UnregisterParameter(registered_[i]);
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
    RaiseMessage("Invalid expression " + left->Name + " found ", left->Line, left->Column);
  }
}

void TOstrakExprParser::RegisterParameter(TOstrakExprToken* token) {
  if (Host == nullptr) return;
  const int32_t position = Host->RegisterParameter(token);
  registered_.push_back(token);
  paramPositions_[token] = position;
}

void TOstrakExprParser::RegisterCopies(TOstrakExprToken* original, TOstrakExprToken* copy) {
  if (Host == nullptr || original == nullptr || copy == nullptr) return;
  const auto it = paramPositions_.find(original);
  if (it != paramPositions_.end()) {
    Host->RegisterParameterCopy(it->second, copy);
    registered_.push_back(copy);
    paramPositions_[copy] = it->second;
  }
  RegisterCopies(original->Left, copy->Left);
  RegisterCopies(original->Right, copy->Right);
  for (int32_t i = 0; i < original->ParamCount(); ++i) RegisterCopies(original->GetParam(i), copy->GetParam(i));
}

void TOstrakExprParser::ForgetParametersIn(TOstrakExprToken* tree) {
  if (Host == nullptr || tree == nullptr) return;
  const auto it = paramPositions_.find(tree);
  if (it != paramPositions_.end()) {
    Host->UnregisterParameter(tree);
    paramPositions_.erase(it);
    for (auto r = registered_.begin(); r != registered_.end(); ++r) {
      if (*r == tree) {
        registered_.erase(r);
        break;
      }
    }
  }
  ForgetParametersIn(tree->Left);
  ForgetParametersIn(tree->Right);
  for (int32_t i = 0; i < tree->ParamCount(); ++i) ForgetParametersIn(tree->GetParam(i));
}

std::string TOstrakExprParser::StripTableName(const std::string& name) const {
  std::string s = name;
  const size_t slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s.erase(0, slash + 1);
  const size_t n = TableExtension.size();
  if (n > 0 && s.size() >= n && CompareTextIgnoreCase(std::string_view(s).substr(s.size() - n), TableExtension) == 0) {
    s.erase(s.size() - n);
  }
  return s;
}

// Level 1: a OR b.
TOstrakExprToken* TOstrakExprParser::ParseOr(uint32_t options) {
  Owned left(ParseAnd(options));
  int32_t h = height_;
  while (TokenIsKeyword("OR")) {
    CheckStarOperand(left.get());
    MarkToken();
    Owned node(NewNode(tkBinaryOp, opOr, dtBoolean));
    NextToken();
    node->Left = left.release();
    node->Right = ParseAnd(options & ~poStar);
    h = std::max(h, height_) + 1;
    left.reset(Built(node.release(), h));
  }
  height_ = h;
  return left.release();
}

// Level 2: a AND b.
TOstrakExprToken* TOstrakExprParser::ParseAnd(uint32_t options) {
  Owned left(ParseNot(options));
  int32_t h = height_;
  while (TokenIsKeyword("AND")) {
    CheckStarOperand(left.get());
    MarkToken();
    Owned node(NewNode(tkBinaryOp, opAnd, dtBoolean));
    NextToken();
    node->Left = left.release();
    node->Right = ParseNot(options & ~poStar);
    h = std::max(h, height_) + 1;
    left.reset(Built(node.release(), h));
  }
  height_ = h;
  return left.release();
}

// Level 3: NOT a, once.
TOstrakExprToken* TOstrakExprParser::ParseNot(uint32_t options) {
  if (!TokenIsKeyword("NOT")) return ParseComparison(options);
  MarkToken();
  Owned node(NewNode(tkUnaryOp, opNot, dtBoolean));
  NextToken();
  node->Left = ParseComparison(options & ~poStar);
  return Built(node.release(), height_ + 1);
}

// Level 4: at most one comparison or predicate.
TOstrakExprToken* TOstrakExprParser::ParseComparison(uint32_t options) {
  Owned left(ParseAdditiveLevel(options));
  const int32_t hl = height_;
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
    height_ = hl;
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
  return Built(node.release(), std::max(hl, height_) + 1);
}

TOstrakExprToken* TOstrakExprParser::ParsePredicate(TOstrakExprToken* leftTree, uint32_t options) {
  Owned left(leftTree);
  int32_t h = height_;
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
    Owned node(NewNode(tkBinaryOp, code, dtBoolean));
    node->Left = left.release();
    // The NULL read is the right operand: a constant without a type.
    auto* nullToken = new TOstrakExprToken();
    nullToken->Kind = tkConstant;
    nullToken->IsNull = true;
    nullToken->Name = GetTokenRawText();
    nullToken->Line = line_;
    nullToken->Column = TokenColumn();
    nullToken->Context = Context;
    node->Right = nullToken;
    NextToken();
    return Built(node.release(), std::max(h, 1) + 1);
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
  node->AddParam(left.release());
  if (TokenIsKeyword("LIKE")) {
    node->Code = negated ? opNotLike : opLike;
    NextToken();
    node->AddParam(ParseAdditiveLevel(sub));
    h = std::max(h, height_);
    if (TokenIsKeyword("ESCAPE")) {
      NextToken();
      node->AddParam(ParsePrimaryLevel(sub));
      h = std::max(h, height_);
    }
  } else if (TokenIsKeyword("BETWEEN")) {
    node->Code = negated ? opNotBetween : opBetween;
    NextToken();
    node->AddParam(ParseAdditiveLevel(sub));
    h = std::max(h, height_);
    CheckKeyword("AND");
    NextToken();
    node->AddParam(ParseAdditiveLevel(sub));
    h = std::max(h, height_);
  } else {
    NextToken();
    ExpectToken('(');
    if (TokenIsKeyword("SELECT")) {
      if ((options & poSubQueries) == 0 || Host == nullptr) RaiseInvalid();
      node->Code = negated ? opNotInSelect : opInSelect;
      MarkToken();
      TOstrakExprToken* q = NewToken();
      q->Kind = tkColumn;
      node->AddParam(q);
      TOstrakBaseObject* saved = Context;
      try {
        Host->ParseInSubQuery(*this, *q);
      } catch (...) {
        Context = saved;
        throw;
      }
      Context = saved;
      h = std::max(h, 1);
    } else {
      node->Code = negated ? opNotIn : opIn;
      for (;;) {
        node->AddParam(ParseAdditiveLevel(sub));
        h = std::max(h, height_);
        if (!SkipToken(',')) break;
      }
    }
    ExpectToken(')');
  }
  return Built(node.release(), h + 1);
}

// Level 5: a + b, a - b, a || b.
TOstrakExprToken* TOstrakExprParser::ParseAdditiveLevel(uint32_t options) {
  Owned left(ParseMultiplicative(options));
  int32_t h = height_;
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
    h = std::max(h, height_) + 1;
    left.reset(Built(node.release(), h));
  }
  height_ = h;
  return left.release();
}

// Level 6: a * b, a / b, a MOD b.
TOstrakExprToken* TOstrakExprParser::ParseMultiplicative(uint32_t options) {
  Owned left(ParseUnary(options));
  int32_t h = height_;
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
    h = std::max(h, height_) + 1;
    left.reset(Built(node.release(), h));
  }
  height_ = h;
  return left.release();
}

// Level 7: - p, + p.
TOstrakExprToken* TOstrakExprParser::ParseUnary(uint32_t options) {
  if (tokenKind_ != '-' && tokenKind_ != '+') return ParsePrimaryLevel(options);
  MarkToken();
  Owned node(NewNode(tkUnaryOp, tokenKind_ == '-' ? opNeg : opPos, 0));
  NextToken();
  node->Left = ParsePrimaryLevel(options & ~poStar);
  node->Name += node->Left->Name;
  node->DataType = node->Left->DataType;
  return Built(node.release(), height_ + 1);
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
      StoreValue(t.get(), i32);
      done = true;
    } else {
      int64_t i64 = 0;
      r = std::from_chars(first, last, i64, 10);
      if (r.ec == std::errc() && r.ptr == last) {
        t->DataType = dtLargeInt;
        StoreValue(t.get(), i64);
        done = true;
      }
    }
  }
  if (!done) {
    // The engine's float text: "." is the decimal point whatever the locale.
    // Validity is tested first, so no exception decides the type.
    if (!IsValidFloatText(raw)) RaiseExpected("numeric expression");
    t->DataType = dtFloat;
    StoreValue(t.get(), EngineTextToFloat(raw));
  }
  NextToken();
  return Built(t.release(), 1);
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
    t->Name = GetMarkedText();
    NextToken();
  }
  return Built(t.release(), 1);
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
      StoreValue<uint16_t>(t.get(), keyword == kwTrue ? 1 : 0);
      NextToken();
      return Built(t.release(), 1);
    }
    case kwNull: {
      MarkToken();
      Owned t(NewToken());
      t->Kind = tkConstant;
      t->IsNull = true;
      NextToken();
      return Built(t.release(), 1);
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
    t->SetDataSize(static_cast<int32_t>(s.size()) + 1);
    std::memcpy(t->Value, s.data(), s.size());
    t->Value[s.size()] = 0;
    t->IsNull = s.empty();
    NextToken();
    return Built(t.release(), 1);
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
    t->SetDataSize(2);
    t->Value[0] = static_cast<char>(code);
    t->Value[1] = 0;
    NextToken();
    return Built(t.release(), 1);
  }
  if (tokenKind_ == '*') {
    if ((options & poStar) == 0) RaiseInvalid();
    Owned t(NewToken());
    t->Kind = tkColumn;
    t->ColumnName = '*';
    NextToken();
    return Built(t.release(), 1);
  }
  if (tokenKind_ == '?') {
    if ((options & poParameters) == 0) RaiseInvalid();
    Owned t(NewToken());
    t->Kind = tkConstant;
    t->IsNull = true;
    RegisterParameter(t.get());
    NextToken();
    return Built(t.release(), 1);
  }
  RaiseExpected("expression");
}

TOstrakExprToken* TOstrakExprParser::ParseFunction(int32_t keyword, uint32_t options) {
  const uint32_t sub = options & ~poStar;
  MarkToken();
  Owned node(NewToken());
  node->Kind = tkFunction;
  int32_t h = 0;
  auto add = [&](TOstrakExprToken* arg) {
    node->AddParam(arg);
    h = std::max(h, height_);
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
      ParseDataType(*node.get(), sub, false);
      for (int32_t i = 1; i < node->ParamCount(); ++i) {
        // Arguments of the type were parsed as primaries.
        if (node->GetParam(i) != nullptr) h = std::max(h, 1);
      }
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
      TOstrakExprToken* blank = new TOstrakExprToken();
      blank->Kind = tkConstant;
      blank->DataType = dtString;
      blank->Name = ' ';
      blank->Line = node->Line;
      blank->Column = node->Column;
      blank->Context = Context;
      blank->SetDataSize(2);
      blank->Value[0] = ' ';
      blank->Value[1] = 0;
      node->AddParam(blank);
      h = 1;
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
  return Built(node.release(), h + 1);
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
  int32_t h = 0;
  NextToken();
  ExpectToken('(');
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) ExpectToken(',');
    node->AddParam(ParseOr(options & ~poStar));
    h = std::max(h, height_);
  }
  ExpectToken(')');
  return Built(node.release(), h + 1);
}

TOstrakExprToken* TOstrakExprParser::ParseCase(uint32_t options) {
  const uint32_t sub = options & ~poStar;
  MarkToken();
  Owned node(NewToken());
  node->Kind = tkFunction;
  node->Code = fnCase;
  NextToken();
  Owned operand;
  int32_t hOperand = 0;
  if (!TokenIsKeyword("WHEN")) {
    operand.reset(ParseOr(sub));
    hOperand = height_;
  }
  CheckKeyword("WHEN");
  MarkToken();
  TOstrakExprToken* whenList = NewToken();
  whenList->Kind = tkFunction;
  whenList->Code = fnWhenList;
  node->AddParam(whenList);
  TOstrakExprToken* thenList = NewToken();
  thenList->Kind = tkFunction;
  thenList->Code = fnThenList;
  thenList->Name = "THEN";
  node->AddParam(thenList);
  int32_t hWhen = 0, hThen = 0;
  do {
    NextToken();
    Owned condition(ParseOr(sub));
    int32_t hc = height_;
    if (operand.get() != nullptr) {
      Owned eq(new TOstrakExprToken());
      eq->Kind = tkBinaryOp;
      eq->Code = opEQ;
      eq->Name = '=';
      eq->DataType = dtBoolean;
      eq->SetDataSize(2);
      eq->Line = condition->Line;
      eq->Column = condition->Column;
      eq->Context = Context;
      eq->Left = CopyExprTree(operand.get());
      RegisterCopies(operand.get(), eq->Left);
      eq->Right = condition.release();
      hc = std::max(hc, hOperand) + 1;
      condition.reset(eq.release());
    }
    whenList->AddParam(condition.release());
    hWhen = std::max(hWhen, hc);
    CheckKeyword("THEN");
    if (thenList->ParamCount() == 0) {
      thenList->Line = line_;
      thenList->Column = TokenColumn();
    }
    NextToken();
    thenList->AddParam(ParseOr(sub));
    hThen = std::max(hThen, height_);
    if (hWhen + 2 > MaxExprNesting || hThen + 2 > MaxExprNesting) Built(nullptr, MaxExprNesting + 1);
  } while (TokenIsKeyword("WHEN"));
  if (TokenIsKeyword("ELSE")) {
    NextToken();
    thenList->AddParam(ParseOr(sub));
    hThen = std::max(hThen, height_);
  } else {
    TOstrakExprToken* none = new TOstrakExprToken();
    none->Kind = tkConstant;
    none->IsNull = true;
    none->Name = "NULL";
    none->Line = line_;
    none->Column = TokenColumn();
    none->Context = Context;
    thenList->AddParam(none);
    hThen = std::max(hThen, 1);
  }
  CheckKeyword("END");
  NextToken();
  // The operand lives on only in its copies.
  ForgetParametersIn(operand.get());
  operand.reset(nullptr);
  return Built(node.release(), std::max(hWhen, hThen) + 2);
}

bool TOstrakExprParser::ParseDataType(TOstrakExprToken& token, uint32_t options, bool optional) {
  // Also an entry point of the statement parser: a failure takes back the
  // parameters its arguments registered.
  bool found = false;
  Entry([&]() -> TOstrakExprToken* {
    found = ParseDataTypeWords(token, options, optional);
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

// The expression grammar: recursive descent from OR down to primaries, the
// keyword and function forms, CASE, and SQL type names (see ExprParser.h).
//
// Every routine frees what it built when something raises, so no partial
// subtree escapes: in an Owned holder, or, in the levels every nested
// primary passes through, in a catch (their frames are kept small, see
// below). ParsePrimaryLevel counts nested primaries, which bounds the
// recursion; the height of what an entry point returns is measured once, by
// CheckHeight, so no routine keeps it by hand.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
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

// Upper-cased name to keyword, sorted by name for a binary search: a
// constant table, nothing built on the first lookup.
constexpr std::pair<std::string_view, Keyword> kKeywords[] = {
    {"ABS", kwAbs}, {"ACOS", kwAcos}, {"ALLTRIM", kwAllTrim}, {"ASIN", kwAsin}, {"ATAN", kwAtan},
    {"ATAN2", kwAtan2}, {"AVG", kwAvg}, {"CASE", kwCase}, {"CAST", kwCast}, {"CEIL", kwCeiling},
    {"CEILING", kwCeiling}, {"COALESCE", kwCoalesce}, {"CONCAT", kwConcat}, {"COS", kwCos}, {"COT", kwCot},
    {"COUNT", kwCount}, {"CURRENT_DATE", kwCurrentDate}, {"CURRENT_GUID", kwCurrentGuid},
    {"CURRENT_TIME", kwCurrentTime}, {"CURRENT_TIMESTAMP", kwCurrentTimestamp},
    {"DAYSFROMMSECS", kwDaysFromMSecs}, {"DEGREES", kwDegrees}, {"EXP", kwExp}, {"EXTRACT", kwExtract},
    {"FALSE", kwFalse}, {"FLOOR", kwFloor}, {"HOURSFROMMSECS", kwHoursFromMSecs},
    {"IDENT_CURRENT", kwIdentCurrent}, {"IF", kwIf}, {"IFNULL", kwIfNull}, {"LASTAUTOINC", kwLastAutoInc},
    {"LCASE", kwLower}, {"LEFT", kwLeft}, {"LENGTH", kwLength}, {"LIST", kwList}, {"LOG", kwLog},
    {"LOG10", kwLog10}, {"LOWER", kwLower}, {"LTRIM", kwLTrim}, {"MAX", kwMax}, {"MIN", kwMin},
    {"MINSFROMMSECS", kwMinsFromMSecs}, {"MOD", kwMod}, {"MSECSFROMMSECS", kwMSecsFromMSecs},
    {"NULL", kwNull}, {"NULLIF", kwNullIf}, {"OCCURS", kwOccurs}, {"PI", kwPi}, {"POS", kwPos},
    {"POSITION", kwPos}, {"POWER", kwPower}, {"RADIANS", kwRadians}, {"RAND", kwRand}, {"REPEAT", kwRepeat},
    {"REPLACE", kwReplace}, {"RIGHT", kwRight}, {"ROUND", kwRound}, {"RTRIM", kwRTrim},
    {"RUNSUM", kwRunSum}, {"SECSFROMMSECS", kwSecsFromMSecs}, {"SIGN", kwSign}, {"SIN", kwSin},
    {"SQRT", kwSqrt}, {"STDDEV", kwStdDev}, {"SUBSTRING", kwSubstring}, {"SUM", kwSum}, {"TAN", kwTan},
    {"TEXTOCCURS", kwTextOccurs}, {"TEXTSEARCH", kwTextSearch}, {"TRIM", kwTrim}, {"TRUE", kwTrue},
    {"TRUNC", kwTruncate}, {"TRUNCATE", kwTruncate}, {"UCASE", kwUpper}, {"UPPER", kwUpper},
    {"YEARSFROMMSECS", kwYearsFromMSecs},
};
static_assert(std::is_sorted(std::begin(kKeywords), std::end(kKeywords),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

Keyword LookupKeyword(const std::string& raw) {
  // No keyword is longer than 17 characters; a byte of 128 or more never
  // folds to an ASCII letter, so such a name is never found.
  if (raw.empty() || raw.size() > 24) return kwNone;
  char buf[25];
  for (size_t i = 0; i < raw.size(); ++i) buf[i] = AnsiUpperChar(raw[i]);
  const std::string_view name(buf, raw.size());
  const auto* it = std::lower_bound(std::begin(kKeywords), std::end(kKeywords), name,
                                    [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != std::end(kKeywords) && it->first == name ? it->second : kwNone;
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

// The levels below recurse once per nested primary (up to MaxExprNesting of
// them, each passing every level), so they keep the subtree being built in
// a plain pointer, freed by a catch when something raises: an Owned holder
// would cost each of these frames a sanitizer-padded slot of its own. What
// reads an operator, builds a node or raises a message is a routine of its
// own, so that a text at the limit parses on a worker thread's stack
// whatever the compiler and sanitizers make of a frame. The Start...
// routines take `left` into the node they return only when they succeed;
// until then it stays the caller's.

namespace {

void Discard(TOstrakExprToken* tree) { FreeExprTree(tree); }

}  // namespace

// Reads a binary operator's token and returns its node, `left` its left
// operand.
TOstrakExprToken* TOstrakExprParser::StartBinary(TOstrakExprToken* left, uint8_t code, uint8_t dataType) {
  CheckStarOperand(left);
  MarkToken();
  Owned node(NewNode(tkBinaryOp, code, dataType));
  NextToken();
  node->Left = left;
  return node.release();
}

// Level 1: a OR b.
TOstrakExprToken* TOstrakExprParser::ParseOr(uint32_t options) {
  TOstrakExprToken* tree = ParseAnd(options);
  try {
    while (TokenIsKeyword("OR")) {
      tree = StartBinary(tree, opOr, dtBoolean);
      tree->Right = ParseAnd(options & ~poStar);
    }
  } catch (...) {
    Discard(tree);
    throw;
  }
  return tree;
}

// Level 2: a AND b.
TOstrakExprToken* TOstrakExprParser::ParseAnd(uint32_t options) {
  TOstrakExprToken* tree = ParseNot(options);
  try {
    while (TokenIsKeyword("AND")) {
      tree = StartBinary(tree, opAnd, dtBoolean);
      tree->Right = ParseNot(options & ~poStar);
    }
  } catch (...) {
    Discard(tree);
    throw;
  }
  return tree;
}

TOstrakExprToken* TOstrakExprParser::StartNot() {
  MarkToken();
  Owned node(NewNode(tkUnaryOp, opNot, dtBoolean));
  NextToken();
  return node.release();
}

// Level 3: NOT a, once.
TOstrakExprToken* TOstrakExprParser::ParseNot(uint32_t options) {
  if (!TokenIsKeyword("NOT")) return ParseComparison(options);
  TOstrakExprToken* node = StartNot();
  try {
    node->Left = ParseComparison(options & ~poStar);
  } catch (...) {
    Discard(node);
    throw;
  }
  return node;
}

// The comparison operator's first character ('=', '<', '>'), else 0.
uint8_t TOstrakExprParser::ComparisonCode() const {
  switch (tokenKind_) {
    case '=': return opEQ;
    case '<': return opLT;
    case '>': return opGT;
    default: return 0;
  }
}

bool TOstrakExprParser::IsPredicateWord() const {
  return tokenKind_ == ptIdent && (TokenIsKeyword("NOT") || TokenIsKeyword("LIKE") || TokenIsKeyword("BETWEEN") ||
                                   TokenIsKeyword("IN") || TokenIsKeyword("IS"));
}

TOstrakExprToken* TOstrakExprParser::StartComparison(TOstrakExprToken* left, uint8_t code) {
  CheckStarOperand(left);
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
  Owned node(NewToken());
  if (code == opLT || code == opGT) node->Name = code == opLT ? '<' : '>';
  node->Kind = tkBinaryOp;
  node->Code = code;
  node->DataType = dtBoolean;
  node->SetDataSize(2);
  if (code != opLT && code != opGT) NextToken();
  node->Left = left;
  return node.release();
}

// Level 4: at most one comparison or predicate.
TOstrakExprToken* TOstrakExprParser::ParseComparison(uint32_t options) {
  TOstrakExprToken* tree = ParseAdditiveLevel(options);
  const uint8_t code = ComparisonCode();
  try {
    if (code == 0) {
      if (!IsPredicateWord()) return tree;
      // ParsePredicate takes the left operand, and frees it if it fails.
      TOstrakExprToken* left = tree;
      tree = nullptr;
      return ParsePredicate(left, options);
    }
    tree = StartComparison(tree, code);
    tree->Right = ParseAdditiveLevel(options & ~poStar);
  } catch (...) {
    Discard(tree);
    throw;
  }
  return tree;
}

// After the left operand: an optional NOT, which only LIKE, BETWEEN or IN
// may follow.
bool TOstrakExprParser::ReadPredicateNot() {
  if (!TokenIsKeyword("NOT")) return false;
  NextToken();
  if (!(TokenIsKeyword("LIKE") || TokenIsKeyword("BETWEEN") || TokenIsKeyword("IN"))) {
    RaiseExpected("expression");
  }
  return true;
}

// IS NULL, IS NOT NULL.
TOstrakExprToken* TOstrakExprParser::ParseIsNull(TOstrakExprToken* left, uint32_t options) {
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
  TOstrakExprToken* nullToken = NewTokenAt(GetTokenRawText(), line_, TokenColumn());
  nullToken->Kind = tkConstant;
  nullToken->IsNull = true;
  node->Right = nullToken;
  NextToken();
  node->Left = left;
  return node.release();
}

// LIKE, BETWEEN or IN (perhaps after NOT): the node with the value as its
// first parameter.
TOstrakExprToken* TOstrakExprParser::StartPredicate(TOstrakExprToken* left, uint32_t options, bool negated) {
  if ((options & poPredicates) == 0) {
    if (negated) RaiseInvalidAtMark();
    RaiseInvalid();
  }
  Owned node(NewToken());
  node->Kind = tkExtBinaryOp;
  node->DataType = dtBoolean;
  node->SetDataSize(2);
  node->AddParam(left);
  return node.release();
}

void TOstrakExprParser::ParseInSelect(TOstrakExprToken* node, uint32_t options, bool negated) {
  if ((options & poSubQueries) == 0 || Host == nullptr) RaiseInvalid();
  node->Code = negated ? opNotInSelect : opInSelect;
  MarkToken();
  TOstrakExprToken* q = NewToken();
  q->Kind = tkColumn;
  AddOwned(node, q);
  // A sub-query is one level of nesting, so sub-queries nested in
  // sub-queries stay within the same bound as parentheses.
  EnterPrimary();
  TOstrakBaseObject* saved = Context;
  try {
    Host->ParseInSubQuery(*this, *q);
  } catch (...) {
    Context = saved;
    --depth_;
    throw;
  }
  Context = saved;
  --depth_;
}

TOstrakExprToken* TOstrakExprParser::ParsePredicate(TOstrakExprToken* tree, uint32_t options) {
  try {
    CheckStarOperand(tree);
    MarkToken();
    const uint32_t sub = options & ~poStar;
    const bool negated = ReadPredicateNot();
    if (TokenIsKeyword("IS")) return ParseIsNull(tree, options);
    tree = StartPredicate(tree, options, negated);
    if (TokenIsKeyword("LIKE")) {
      tree->Code = negated ? opNotLike : opLike;
      NextToken();
      AddOwned(tree, ParseAdditiveLevel(sub));
      if (TokenIsKeyword("ESCAPE")) {
        NextToken();
        AddOwned(tree, ParsePrimaryLevel(sub));
      }
    } else if (TokenIsKeyword("BETWEEN")) {
      tree->Code = negated ? opNotBetween : opBetween;
      NextToken();
      AddOwned(tree, ParseAdditiveLevel(sub));
      CheckKeyword("AND");
      NextToken();
      AddOwned(tree, ParseAdditiveLevel(sub));
    } else {
      NextToken();
      ExpectToken('(');
      if (TokenIsKeyword("SELECT")) {
        ParseInSelect(tree, options, negated);
      } else {
        tree->Code = negated ? opNotIn : opIn;
        do {
          AddOwned(tree, ParseAdditiveLevel(sub));
        } while (SkipToken(','));
      }
      ExpectToken(')');
    }
  } catch (...) {
    Discard(tree);
    throw;
  }
  return tree;
}

// The node of "+", "-" or "||" ("|" then "|") with `left` as left operand.
TOstrakExprToken* TOstrakExprParser::StartAdditive(TOstrakExprToken* left) {
  CheckStarOperand(left);
  MarkToken();
  const uint8_t code = tokenKind_ == '-' ? opSub : opAdd;
  if (tokenKind_ == '|') {
    NextToken();
    CheckToken('|');
  }
  Owned node(NewNode(tkBinaryOp, code, left->DataType));
  NextToken();
  node->Left = left;
  return node.release();
}

// Level 5: a + b, a - b, a || b.
TOstrakExprToken* TOstrakExprParser::ParseAdditiveLevel(uint32_t options) {
  TOstrakExprToken* tree = ParseMultiplicative(options);
  try {
    while (tokenKind_ == '+' || tokenKind_ == '-' || tokenKind_ == '|') {
      tree = StartAdditive(tree);
      tree->Right = ParseMultiplicative(options & ~poStar);
    }
  } catch (...) {
    Discard(tree);
    throw;
  }
  return tree;
}

bool TOstrakExprParser::IsMultiplicativeOperator() const {
  return tokenKind_ == '*' || tokenKind_ == '/' || TokenIsKeyword("MOD");
}

// The node of "*", "/" or MOD with `left` as left operand.
TOstrakExprToken* TOstrakExprParser::StartMultiplicative(TOstrakExprToken* left) {
  const uint8_t code = tokenKind_ == '*' ? opMul : (tokenKind_ == '/' ? opDiv : opMod);
  return StartBinary(left, code, left->DataType);
}

// Level 6: a * b, a / b, a MOD b.
TOstrakExprToken* TOstrakExprParser::ParseMultiplicative(uint32_t options) {
  TOstrakExprToken* tree = ParseUnary(options);
  try {
    while (IsMultiplicativeOperator()) {
      tree = StartMultiplicative(tree);
      tree->Right = ParseUnary(options & ~poStar);
    }
  } catch (...) {
    Discard(tree);
    throw;
  }
  return tree;
}

TOstrakExprToken* TOstrakExprParser::StartSign() {
  MarkToken();
  Owned node(NewNode(tkUnaryOp, tokenKind_ == '-' ? opNeg : opPos, 0));
  NextToken();
  return node.release();
}

void TOstrakExprParser::FinishSign(TOstrakExprToken* node) {
  // Nested signs repeat their operand's name: counted, so a long literal
  // under many signs cannot multiply itself.
  ChargeBytes(static_cast<int64_t>(node->Left->Name.size()));
  node->Name += node->Left->Name;
  node->DataType = node->Left->DataType;
}

// Level 7: - p, + p.
TOstrakExprToken* TOstrakExprParser::ParseUnary(uint32_t options) {
  if (tokenKind_ != '-' && tokenKind_ != '+') return ParsePrimaryLevel(options);
  TOstrakExprToken* node = StartSign();
  try {
    node->Left = ParsePrimaryLevel(options & ~poStar);
    FinishSign(node);
  } catch (...) {
    Discard(node);
    throw;
  }
  return node;
}

int32_t TOstrakExprParser::IdentifierKeyword() const { return LookupKeyword(GetTokenRawText()); }

bool TOstrakExprParser::IsCustomFunctionName() const {
  return Functions != nullptr && Functions->FindCustomFunction(GetTokenRawText()) != nullptr;
}

// Counts a nested primary; past MaxExprNesting of them the text is refused.
void TOstrakExprParser::EnterPrimary() {
  if (depth_ >= MaxExprNesting) RaiseMessage(ExprNestingMessage, line_, TokenColumn());
  ++depth_;
}

// Level 8: literals, columns, parameters, parentheses, keywords, functions.
TOstrakExprToken* TOstrakExprParser::ParsePrimaryLevel(uint32_t options) {
  EnterPrimary();
  TOstrakExprToken* tree = nullptr;
  try {
    switch (tokenKind_) {
      case ptInteger:
      case ptDecimal:
        tree = ParseNumber();
        break;
      case ptBracketIdent:
      case ptQuotedIdent:
        tree = ParseColumn(options);
        break;
      case ptIdent: {
        const int32_t keyword = IdentifierKeyword();
        if (keyword == kwCase) {
          tree = ParseCase(options);
        } else if (keyword == kwTrue || keyword == kwFalse || keyword == kwNull) {
          tree = ParseWordConstant(keyword);
        } else if (keyword != kwNone) {
          tree = ParseFunction(keyword, options);
        } else if (IsCustomFunctionName()) {
          tree = ParseCustomFunction(options);
        } else {
          tree = ParseColumn(options);
        }
        break;
      }
      case '(':
        NextToken();
        tree = ParseOr(options & ~poStar);
        ExpectToken(')');
        break;
      default:
        tree = ParseOtherPrimary(options);
        break;
    }
  } catch (...) {
    --depth_;
    Discard(tree);  // only a parenthesised subtree is held here
    throw;
  }
  --depth_;
  return tree;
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

// TRUE, FALSE, NULL.
TOstrakExprToken* TOstrakExprParser::ParseWordConstant(int32_t keyword) {
  MarkToken();
  Owned t(NewToken());
  t->Kind = tkConstant;
  if (keyword == kwNull) {
    t->IsNull = true;
  } else {
    t->DataType = dtBoolean;
    const uint16_t truth = keyword == kwTrue ? 1 : 0;
    StoreConstant(t.get(), &truth, sizeof truth);
  }
  NextToken();
  return t.release();
}

// Not a keyword form: string, character code, star, parameter, or nothing.
TOstrakExprToken* TOstrakExprParser::ParseOtherPrimary(uint32_t options) {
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

namespace {

void SetFunction(TOstrakExprToken* node, uint8_t code, uint8_t type) {
  node->Code = code;
  SetType(node, type, TypeSize(type));
}

}  // namespace

// "," alone, or a word or ",".
void TOstrakExprParser::ExpectSeparator(const char* separator) {
  if (separator[0] == ',' && separator[1] == 0) {
    ExpectToken(',');
  } else {
    ExpectWordOrComma(separator);
  }
}

// The function's name, "(", one to three arguments (additive expressions,
// or whole ones when `full`) with their separators, ")".
void TOstrakExprParser::ParseArguments(TOstrakExprToken* node, uint32_t options, const char* first,
                                       const char* second, bool full) {
  NextToken();
  ExpectToken('(');
  AddOwned(node, full ? ParseOr(options) : ParseAdditiveLevel(options));
  if (first != nullptr) {
    ExpectSeparator(first);
    AddOwned(node, full ? ParseOr(options) : ParseAdditiveLevel(options));
  }
  if (second != nullptr) {
    ExpectSeparator(second);
    AddOwned(node, full ? ParseOr(options) : ParseAdditiveLevel(options));
  }
  ExpectToken(')');
}

void TOstrakExprParser::ParseAggregate(TOstrakExprToken* node, int32_t keyword, uint32_t options) {
  if ((options & poAggregates) == 0) RaiseInvalid();
  static const uint8_t codes[] = {fnSum, fnRunSum, fnAvg, fnStdDev, fnMin, fnMax, fnCount, fnList};
  node->Code = codes[keyword - kwSum];
  NextToken();
  ExpectToken('(');
  AddOwned(node, ParseAdditiveLevel(keyword == kwCount ? (options | poStar) : (options & ~poStar)));
  if (keyword == kwList && SkipToken(',')) AddOwned(node, ParseAdditiveLevel(options & ~poStar));
  ExpectToken(')');
}

// SUBSTRING(s FROM i [FOR n]).
void TOstrakExprParser::ParseSubstring(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
  AddOwned(node, ParseAdditiveLevel(options));
  ExpectWordOrComma("FROM");
  AddOwned(node, ParseAdditiveLevel(options));
  if (TokenIsKeyword("FOR") || tokenKind_ == ',') {
    NextToken();
    AddOwned(node, ParseAdditiveLevel(options));
  }
  ExpectToken(')');
}

// CAST(x AS type).
void TOstrakExprParser::ParseCast(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
  AddOwned(node, ParseOr(options));
  ExpectWordOrComma("AS");
  ParseDataTypeWords(*node, options, false);
  ExpectToken(')');
}

// TRIM(LEADING|TRAILING|BOTH c FROM s).
void TOstrakExprParser::ParseTrim(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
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
  AddOwned(node, ParsePrimaryLevel(options));
  ExpectWordOrComma("FROM");
  AddOwned(node, ParseAdditiveLevel(options));
  ExpectToken(')');
}

// LTRIM, RTRIM, ALLTRIM: the blank to trim, then the text.
void TOstrakExprParser::ParseSideTrim(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
  Owned blank(NewTokenAt(" ", node->Line, node->Column));
  blank->Kind = tkConstant;
  blank->DataType = dtString;
  StoreConstant(blank.get(), " ", 2);
  AddOwned(node, blank.release());
  AddOwned(node, ParseAdditiveLevel(options));
  ExpectToken(')');
}

// EXTRACT(part FROM x).
void TOstrakExprParser::ParseExtract(TOstrakExprToken* node, uint32_t options) {
  static const char* const parts[] = {"YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK",
                                      "DAYOFYEAR", "HOUR", "MINUTE", "SECOND", "MSECOND"};
  NextToken();
  ExpectToken('(');
  int part = -1;
  for (int i = 0; i < 10; ++i) {
    if (TokenIsKeyword(parts[i])) part = i;
  }
  if (part < 0) RaiseExpected("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
  SetFunction(node, static_cast<uint8_t>(fnYear + part), dtInteger);
  NextToken();
  ExpectWordOrComma("FROM");
  AddOwned(node, ParseAdditiveLevel(options));
  ExpectToken(')');
}

// ROUND / TRUNCATE(x [TO n]).
void TOstrakExprParser::ParseRounding(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
  AddOwned(node, ParseAdditiveLevel(options));
  if (TokenIsKeyword("TO") || tokenKind_ == ',') {
    NextToken();
    AddOwned(node, ParsePrimaryLevel(options));
  }
  ExpectToken(')');
}

// The name, then optionally "()".
void TOstrakExprParser::ParseNoArguments() {
  NextToken();
  if (tokenKind_ == '(') {
    NextToken();
    ExpectToken(')');
  }
}

// RAND, RAND(), RAND([RANGE] n).
void TOstrakExprParser::ParseRand(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  if (SkipToken('(')) {
    if (tokenKind_ != ')') {
      if (TokenIsKeyword("RANGE")) NextToken();
      AddOwned(node, ParseAdditiveLevel(options));
    }
    ExpectToken(')');
  }
}

// COALESCE(a, b, ...).
void TOstrakExprParser::ParseCoalesce(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
  do {
    AddOwned(node, ParseOr(options));
  } while (SkipToken(','));
  ExpectToken(')');
}

// TEXTSEARCH / TEXTOCCURS(words IN column).
void TOstrakExprParser::ParseTextSearch(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
  AddOwned(node, ParseAdditiveLevel(options));
  ExpectWordOrComma("IN");
  AddOwned(node, ParsePrimaryLevel(options));
  ExpectToken(')');
}

// LASTAUTOINC / IDENT_CURRENT(table).
void TOstrakExprParser::ParseAutoInc(TOstrakExprToken* node, uint32_t options) {
  NextToken();
  ExpectToken('(');
  AddOwned(node, ParsePrimaryLevel(options));
  ExpectToken(')');
}

namespace {

// How a built-in function's arguments are read, from its name on.
enum class ArgumentForm : uint8_t {
  List,  // "(", one to three arguments with the separators below, ")"
  Aggregate, Substring, Cast, Trim, SideTrim, Extract, Rounding, None, Rand, Coalesce, TextSearch, AutoInc, Unknown,
};

}  // namespace

struct TOstrakExprParser::FunctionForm {
  ArgumentForm Form;
  // List: the separator after the first and the second argument ("," a
  // comma only, a word the word or a comma), whole expressions rather than
  // additive ones, and predicates allowed (IF).
  const char* First;
  const char* Second;
  bool Full;
  bool Predicates;
};

// Gives the node its code and, where the function fixes it, its type; the
// form of its arguments.
const TOstrakExprParser::FunctionForm* TOstrakExprParser::SetUpFunction(TOstrakExprToken* f, int32_t keyword) {
  static constexpr FunctionForm kAggregate{ArgumentForm::Aggregate, nullptr, nullptr, false, false};
  static constexpr FunctionForm kList{ArgumentForm::List, nullptr, nullptr, false, false};
  static constexpr FunctionForm kListFor{ArgumentForm::List, "FOR", nullptr, false, false};
  static constexpr FunctionForm kListWith{ArgumentForm::List, "WITH", nullptr, false, false};
  static constexpr FunctionForm kListWithIn{ArgumentForm::List, "WITH", "IN", false, false};
  static constexpr FunctionForm kListIn{ArgumentForm::List, "IN", nullptr, false, false};
  static constexpr FunctionForm kListTo{ArgumentForm::List, "TO", nullptr, false, false};
  static constexpr FunctionForm kListComma{ArgumentForm::List, ",", nullptr, false, false};
  static constexpr FunctionForm kListCommaFull{ArgumentForm::List, ",", nullptr, true, false};
  static constexpr FunctionForm kListThenElseFull{ArgumentForm::List, "THEN", "ELSE", true, false};
  static constexpr FunctionForm kListThenElseFullPredicates{ArgumentForm::List, "THEN", "ELSE", true, true};
  static constexpr FunctionForm kSubstring{ArgumentForm::Substring, nullptr, nullptr, false, false};
  static constexpr FunctionForm kCast{ArgumentForm::Cast, nullptr, nullptr, false, false};
  static constexpr FunctionForm kTrim{ArgumentForm::Trim, nullptr, nullptr, false, false};
  static constexpr FunctionForm kSideTrim{ArgumentForm::SideTrim, nullptr, nullptr, false, false};
  static constexpr FunctionForm kExtract{ArgumentForm::Extract, nullptr, nullptr, false, false};
  static constexpr FunctionForm kRounding{ArgumentForm::Rounding, nullptr, nullptr, false, false};
  static constexpr FunctionForm kNone{ArgumentForm::None, nullptr, nullptr, false, false};
  static constexpr FunctionForm kRand{ArgumentForm::Rand, nullptr, nullptr, false, false};
  static constexpr FunctionForm kCoalesce{ArgumentForm::Coalesce, nullptr, nullptr, false, false};
  static constexpr FunctionForm kTextSearch{ArgumentForm::TextSearch, nullptr, nullptr, false, false};
  static constexpr FunctionForm kAutoInc{ArgumentForm::AutoInc, nullptr, nullptr, false, false};
  static constexpr FunctionForm kUnknown{ArgumentForm::Unknown, nullptr, nullptr, false, false};
  switch (keyword) {
    case kwSum: case kwRunSum: case kwAvg: case kwStdDev: case kwMin: case kwMax: case kwCount: case kwList:
      return &kAggregate;
    case kwUpper: case kwLower:
      SetFunction(f, keyword == kwUpper ? fnUpper : fnLower, dtString);
      return &kList;
    case kwLeft: case kwRight: case kwRepeat:
      SetFunction(f, keyword == kwLeft ? fnLeft : (keyword == kwRight ? fnRight : fnRepeat), dtString);
      return &kListFor;
    case kwConcat:
      SetFunction(f, fnConcat, dtString);
      return &kListWith;
    case kwLength:
      SetFunction(f, fnLength, dtInteger);
      return &kList;
    case kwSubstring:
      SetFunction(f, fnSubstring, dtString);
      return &kSubstring;
    case kwReplace:
      SetFunction(f, fnReplace, dtString);
      return &kListWithIn;
    case kwPos: case kwOccurs:
      SetFunction(f, keyword == kwPos ? fnPos : fnOccurs, dtInteger);
      return &kListIn;
    case kwCast:
      f->Code = fnCast;
      return &kCast;
    case kwTrim:
      return &kTrim;
    case kwLTrim: case kwRTrim: case kwAllTrim:
      SetFunction(f, keyword == kwLTrim ? fnTrimLeading : (keyword == kwRTrim ? fnTrimTrailing : fnTrimBoth), dtString);
      return &kSideTrim;
    case kwExtract:
      return &kExtract;
    case kwYearsFromMSecs: case kwDaysFromMSecs: case kwHoursFromMSecs: case kwMinsFromMSecs:
    case kwSecsFromMSecs: case kwMSecsFromMSecs:
      SetFunction(f, static_cast<uint8_t>(fnYearsFromMSecs + (keyword - kwYearsFromMSecs)), dtInteger);
      return &kList;
    case kwAbs:
      f->Code = fnAbs;
      return &kList;
    case kwRound: case kwTruncate:
      f->Code = keyword == kwRound ? fnRound : fnTruncate;
      return &kRounding;
    case kwMod:
      f->Code = fnMod;
      return &kListComma;
    case kwAcos: case kwAsin: case kwAtan: case kwCos: case kwCot: case kwDegrees: case kwExp:
    case kwLog: case kwLog10: case kwRadians: case kwSin: case kwSqrt: case kwTan: {
      static const uint8_t codes[] = {fnAcos, fnAsin, fnAtan, fnCos, fnCot, fnDegrees, fnExp,
                                      fnLog, fnLog10, fnRadians, fnSin, fnSqrt, fnTan};
      SetFunction(f, codes[keyword - kwAcos], dtFloat);
      return &kList;
    }
    case kwAtan2:
      SetFunction(f, fnAtan2, dtFloat);
      return &kListComma;
    case kwPower:
      SetFunction(f, fnPower, dtFloat);
      return &kListTo;
    case kwCeiling: case kwFloor:
      SetFunction(f, keyword == kwCeiling ? fnCeiling : fnFloor, dtLargeInt);
      return &kList;
    case kwSign:
      SetFunction(f, fnSign, dtInteger);
      return &kList;
    case kwPi:
      SetFunction(f, fnPi, dtFloat);
      return &kNone;
    case kwRand:
      SetFunction(f, fnRand, dtFloat);
      return &kRand;
    case kwIf:
      f->Code = fnIf;
      return &kListThenElseFullPredicates;
    case kwIfNull:
      f->Code = fnIfNull;
      return &kListThenElseFull;
    case kwNullIf:
      f->Code = fnNullIf;
      return &kListCommaFull;
    case kwCoalesce:
      f->Code = fnCoalesce;
      return &kCoalesce;
    case kwTextSearch: case kwTextOccurs:
      SetFunction(f, keyword == kwTextSearch ? fnTextSearch : fnTextOccurs, keyword == kwTextSearch ? dtBoolean : dtWord);
      return &kTextSearch;
    case kwLastAutoInc: case kwIdentCurrent:
      SetFunction(f, keyword == kwLastAutoInc ? fnLastAutoInc : fnIdentCurrent, dtInteger);
      return &kAutoInc;
    case kwCurrentDate:
      SetFunction(f, fnCurrentDate, dtDate);
      return &kNone;
    case kwCurrentTime:
      SetFunction(f, fnCurrentTime, dtTime);
      return &kNone;
    case kwCurrentTimestamp:
      SetFunction(f, fnCurrentTimestamp, dtTimestamp);
      return &kNone;
    case kwCurrentGuid:
      f->Code = fnCurrentGuid;
      SetType(f, dtString, 39);
      return &kNone;
    default:
      return &kUnknown;
  }
}

// The built-in function forms: the node is set up first, then its
// arguments are read (the recursion passes only through the second part).
TOstrakExprToken* TOstrakExprParser::ParseFunction(int32_t keyword, uint32_t options) {
  MarkToken();
  TOstrakExprToken* f = NewToken();
  try {
    f->Kind = tkFunction;
    const FunctionForm* form = SetUpFunction(f, keyword);
    const uint32_t sub = options & ~poStar;
    switch (form->Form) {
      case ArgumentForm::List:
        ParseArguments(f, form->Predicates ? (options | poPredicates) : sub, form->First, form->Second, form->Full);
        break;
      case ArgumentForm::Aggregate: ParseAggregate(f, keyword, options); break;
      case ArgumentForm::Substring: ParseSubstring(f, sub); break;
      case ArgumentForm::Cast: ParseCast(f, sub); break;
      case ArgumentForm::Trim: ParseTrim(f, sub); break;
      case ArgumentForm::SideTrim: ParseSideTrim(f, sub); break;
      case ArgumentForm::Extract: ParseExtract(f, sub); break;
      case ArgumentForm::Rounding: ParseRounding(f, sub); break;
      case ArgumentForm::None: ParseNoArguments(); break;
      case ArgumentForm::Rand: ParseRand(f, sub); break;
      case ArgumentForm::Coalesce: ParseCoalesce(f, sub); break;
      case ArgumentForm::TextSearch: ParseTextSearch(f, sub); break;
      case ArgumentForm::AutoInc: ParseAutoInc(f, sub); break;
      default: RaiseExpectedExpression();
    }
  } catch (...) {
    Discard(f);
    throw;
  }
  return f;
}

void TOstrakExprParser::RaiseExpectedExpression() { RaiseExpected("expression"); }

// The node of a registered custom function, typed as declared, and the
// number of its arguments; the current token is its name.
TOstrakExprToken* TOstrakExprParser::StartCustomFunction(int32_t& count) {
  const TOstrakCustomFunctionInfo* info = Functions->FindCustomFunction(GetTokenRawText());
  MarkToken();
  Owned node(NewToken());
  node->Kind = tkFunction;
  node->Code = fnCustom;
  SetType(node.get(), info->ResultType, TypeSize(info->ResultType));
  node->SubType = info->ResultSubType;
  count = static_cast<int32_t>(info->ParamTypes.size());
  NextToken();
  ExpectToken('(');
  return node.release();
}

TOstrakExprToken* TOstrakExprParser::ParseCustomFunction(uint32_t options) {
  int32_t count = 0;
  Owned node(StartCustomFunction(count));
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) ExpectToken(',');
    AddOwned(node.get(), ParseOr(options & ~poStar));
  }
  ExpectToken(')');
  return node.release();
}

TOstrakExprToken* TOstrakExprParser::StartCase() {
  MarkToken();
  Owned node(NewToken());
  node->Kind = tkFunction;
  node->Code = fnCase;
  NextToken();
  return node.release();
}

// At WHEN: the node's two lists, WHEN and THEN.
void TOstrakExprParser::AddCaseLists(TOstrakExprToken* node) {
  CheckKeyword("WHEN");
  MarkToken();
  TOstrakExprToken* whenList = NewToken();
  whenList->Kind = tkFunction;
  whenList->Code = fnWhenList;
  AddOwned(node, whenList);
  TOstrakExprToken* thenList = NewToken();
  thenList->Kind = tkFunction;
  thenList->Code = fnThenList;
  thenList->Name = "THEN";
  AddOwned(node, thenList);
}

// A WHEN of a simple CASE: "=" with a copy of the operand left and the
// value right; `value` is freed if that fails.
TOstrakExprToken* TOstrakExprParser::CompareWithOperand(Owned& value, const TOstrakExprToken* operand,
                                                        int64_t nodes, int64_t bytes) {
  Owned eq(NewTokenAt("=", value->Line, value->Column));
  eq->Kind = tkBinaryOp;
  eq->Code = opEQ;
  eq->DataType = dtBoolean;
  eq->SetDataSize(2);
  eq->Left = CopyOperand(operand, nodes, bytes);
  eq->Right = value.release();
  return eq.release();
}

// After a WHEN's condition: THEN, whose position the THEN list takes from
// the first one.
void TOstrakExprParser::ReadThen(TOstrakExprToken* thenList) {
  CheckKeyword("THEN");
  if (thenList->ParamCount() == 0) {
    thenList->Line = line_;
    thenList->Column = TokenColumn();
  }
  NextToken();
}

// No ELSE: a NULL constant stands for it.
void TOstrakExprParser::AddNullElse(TOstrakExprToken* thenList) {
  TOstrakExprToken* none = NewTokenAt("NULL", line_, TokenColumn());
  none->Kind = tkConstant;
  none->IsNull = true;
  AddOwned(thenList, none);
}

TOstrakExprToken* TOstrakExprParser::ParseCase(uint32_t options) {
  const uint32_t sub = options & ~poStar;
  Owned node(StartCase());
  Owned operand;
  int64_t operandNodes = 0, operandBytes = 0;
  if (!TokenIsKeyword("WHEN")) {
    operand.reset(ParseOr(sub));
    // What each copy of the operand costs, counted before it is made.
    TreeCost(operand.get(), operandNodes, operandBytes);
  }
  AddCaseLists(node.get());
  TOstrakExprToken* whenList = node->GetParam(0);
  TOstrakExprToken* thenList = node->GetParam(1);
  do {
    NextToken();
    Owned condition(ParseOr(sub));
    if (operand.get() != nullptr) condition.reset(CompareWithOperand(condition, operand.get(), operandNodes, operandBytes));
    AddOwned(whenList, condition.release());
    ReadThen(thenList);
    AddOwned(thenList, ParseOr(sub));
  } while (TokenIsKeyword("WHEN"));
  if (TokenIsKeyword("ELSE")) {
    NextToken();
    AddOwned(thenList, ParseOr(sub));
  } else {
    AddNullElse(thenList);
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
  if (found->Args == 1) {
    ExpectToken('(');
    ParseTypeArgument(token, 1, sub);
    ExpectToken(')');
  } else if (found->Args == 2 && SkipToken('(')) {
    ParseTypeArgument(token, 1, sub);
    ExpectToken(',');
    ParseTypeArgument(token, 2, sub);
    ExpectToken(')');
  }
  return true;
}

// A type's size, precision or scale, in the token's parameter `index` (an
// earlier one there is replaced).
void TOstrakExprParser::ParseTypeArgument(TOstrakExprToken& token, int32_t index, uint32_t options) {
  TOstrakExprToken* old = token.GetParam(index);
  token.SetParam(index, nullptr);
  FreeExprTree(old);
  token.SetParam(index, ParsePrimaryLevel(options));
}

}  // namespace ostrak

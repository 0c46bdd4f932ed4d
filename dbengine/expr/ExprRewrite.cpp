// Expression rewriting (see ExprRewrite.h).
#include "dbengine/expr/ExprRewrite.h"

#include <cstring>
#include <memory>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprOperators.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"

namespace ostrak {

namespace {

// Lets an unfinished rewrite clean up after itself: nodes already attached hang below the one root
// still held, so an exception frees them all. Ownership ends where release() hands a node to its
// parent's slot or to the caller.
struct FreeTree {
  void operator()(TOstrakExprToken* t) const { FreeExprTree(t); }
};
using Owned = std::unique_ptr<TOstrakExprToken, FreeTree>;

// Relies on the comparison codes standing together from opEQ to opLE. A code outside that range is
// handled by Binary as an ordinary operator, whose right operand is never brought to the left
// one's type.
bool IsComparisonCode(uint8_t code) { return code >= opEQ && code <= opLE; }

// A full copy of the node alone: no children, no parent.
Owned CopyNodeAlone(const TOstrakExprToken& in) {
  auto node = std::make_unique<TOstrakExprToken>();
  node->Assign(in);
  // Nothing below allocates: the copy never frees the input's children.
  node->Left = nullptr;
  node->Right = nullptr;
  node->Params->Clear();
  node->Parent = nullptr;
  node->Line = in.Line;
  node->Column = in.Column;
  return Owned(node.release());
}

// Overwrites the slot without freeing what it held, so the slot must be empty or its old subtree
// already freed. A null child just leaves the slot null.
void Attach(TOstrakExprToken& parent, TOstrakExprToken*& slot, Owned child) {
  if (child != nullptr) child->Parent = &parent;
  slot = child.release();
}

void AttachParam(TOstrakExprToken& parent, int32_t index, Owned child) {
  if (child != nullptr) child->Parent = &parent;
  // The child stays owned until SetParam has returned. Releasing it first would leak the subtree
  // if storing it raised.
  parent.SetParam(index, child.get());
  child.release();
}

Owned NewConstant(const char* name) {
  Owned c(new TOstrakExprToken());
  c->Kind = tkConstant;
  c->Name = name;
  return c;
}

Owned TrueConstant() {
  Owned c = NewConstant("TRUE");
  c->DataType = dtBoolean;
  const uint16_t one = 1;
  // A Boolean value is held as a 16-bit number, hence the two bytes.
  c->SetValue(&one, 2);
  return c;
}

Owned NullConstant() {
  Owned c = NewConstant("NULL");
  c->IsNull = true;
  c->SetDataSize(0);
  return c;
}

// Builds the new tree top down: Rewrite picks a routine by node kind, which copies the node alone
// and then attaches rewritten or folded children. The text rules (PrefixRule, LikeRule) run last
// on the copy, because they look for constants that only exist once the operands have been folded.
// The column callback is held by reference and must outlive the rewriter.
class Rewriter {
 public:
  Rewriter(uint32_t locale, bool caseInsensitive, bool noPartialCompare, const TOstrakGetColumnValue& get)
      : locale_(locale), caseInsensitive_(caseInsensitive), noPartialCompare_(noPartialCompare), get_(get) {}

  Owned Rewrite(TOstrakExprToken* in) {
    if (in == nullptr) return nullptr;
    switch (in->Kind) {
      case tkUnaryOp: return Unary(*in);
      case tkBinaryOp: return Binary(*in);
      case tkExtBinaryOp: return Extended(*in);
      case tkColumn:
      case tkConstant: return CopyNodeAlone(*in);
      case tkFunction: return Function(*in);
      default:
        // Already rewritten (a compare operator) or not a node of a parsed
        // tree: carried over as it is.
        return Owned(CopyExprTree(in));
    }
  }

 private:
  // Folds a subtree without columns and otherwise rewrites it. The template supplies the type the
  // constant should take. Without one, or with the subtree as its own template, the types agree
  // and no conversion is tried.
  Owned RewriteOrFold(TOstrakExprToken* in, const TOstrakExprToken* templateToken) {
    if (in == nullptr) return nullptr;
    // The WHEN and THEN lists of a CASE hold values, they are none: folding
    // one would leave the CASE without its entries.
    const bool list = in->Kind == tkFunction && (in->Code == fnWhenList || in->Code == fnThenList);
    if (list || ExprReferencesColumn(in)) return Rewrite(in);
    return Owned(FoldToConstant(templateToken != nullptr ? *templateToken : *in, *in, nullptr, locale_, get_));
  }

  Owned Unary(TOstrakExprToken& in) {
    // Folds the operator together with its operand, so -(2 + 3) becomes a single constant and not
    // a minus over one.
    if (!ExprReferencesColumn(in.Left)) return Owned(FoldToConstant(in, in, nullptr, locale_, get_));
    Owned node = CopyNodeAlone(in);
    Attach(*node, node->Left, Rewrite(in.Left));
    return node;
  }

  Owned Binary(TOstrakExprToken& in) {
    Owned node = CopyNodeAlone(in);
    if (!IsComparisonCode(in.Code)) {
      // Each operand is its own template here: arithmetic and logical operators have no column
      // type to match, so a folded side keeps the type it evaluated to.
      Attach(*node, node->Left, RewriteOrFold(in.Left, in.Left));
      Attach(*node, node->Right, RewriteOrFold(in.Right, in.Right));
      return node;
    }
    // Both sides must apply the same function, as in UPPER(Name) = UPPER('ab'). This has to be
    // read from the input, since folding the right side below turns its function into a constant.
    if (TOstrakExprVerifier::IsUpperLowerOfColumn(in.Left) && TOstrakExprVerifier::IsUpperOrLowerFunction(in.Right) &&
        in.Right->Code == in.Left->Code) {
      node->CaseInsensitive = true;
    }
    // Only the right side is folded, with the left as its template. A left side without columns is
    // still rewritten, so its parts may fold, but it stays an expression.
    Attach(*node, node->Left, Rewrite(in.Left));
    Attach(*node, node->Right, RewriteOrFold(in.Right, in.Left));
    PrefixRule(*node);
    return node;
  }

  // "=" and "<>" against a text constant: a trailing "*" marks a prefix,
  // and a case-insensitive filter compares ignoring case.
  void PrefixRule(TOstrakExprToken& node) {
    TOstrakExprToken* constant = node.Right;
    if ((node.Code != opEQ && node.Code != opNE) || constant == nullptr || constant->Kind != tkConstant ||
        constant->DataType != dtString) {
      return;
    }
    const std::string text = TerminatedText(*constant);
    const bool prefix = IsPrefixPattern(text.c_str(), '*', -1);
    if (!prefix && !caseInsensitive_) return;
    node.Kind = tkCompareOp;
    node.CaseInsensitive = caseInsensitive_;
    // Length 0 goes to every comparison that is not by prefix. With noPartialCompare_ the stars
    // stay in the constant as ordinary text.
    if (!prefix || noPartialCompare_) {
      node.MaxCompareLength = 0;
      return;
    }
    size_t n = text.size();
    while (n > 0 && text[n - 1] == '*') --n;
    // For 'ab**' the loop stops at n = 2: the constant becomes 'ab' and MaxCompareLength 2.
    if (n > 0) {
      CutConstant(*constant, text.data(), n);
      node.MaxCompareLength = static_cast<uint32_t>(n);
      return;
    }
    // Only "*": "=" always holds and "<>" never does.
    node.Kind = tkBinaryOp;
    FreeExprTree(node.Left);
    FreeExprTree(node.Right);
    Attach(node, node.Left, TrueConstant());
    Attach(node, node.Right, TrueConstant());
  }

  static void CutConstant(TOstrakExprToken& constant, const char* text, size_t n) {
    const std::string kept(text, n);
    // The stored size counts the terminating zero, while MaxCompareLength does not: 'ab' is stored
    // in 3 bytes and compared over 2.
    constant.SetValue(kept.c_str(), static_cast<int32_t>(n + 1));
    constant.IsNull = false;
  }

  // One differing operand is enough to refuse: UPPER(Name) IN (UPPER('a'), 'b') gives false,
  // because 'b' would otherwise be matched without regard to case.
  static bool SameCaseFunctions(const TOstrakExprToken& in) {
    const TOstrakExprToken* value = in.GetParam(0);
    if (!TOstrakExprVerifier::IsUpperLowerOfColumn(value) || in.ParamCount() < 2) return false;
    for (int32_t i = 1; i < in.ParamCount(); ++i) {
      const TOstrakExprToken* p = in.GetParam(i);
      if (!TOstrakExprVerifier::IsUpperOrLowerFunction(p) || p->Code != value->Code) return false;
    }
    return true;
  }

  Owned Extended(TOstrakExprToken& in) {
    Owned node = CopyNodeAlone(in);
    TOstrakExprToken* value = in.GetParam(0);
    switch (in.Code) {
      case opLike:
      case opNotLike: {
        const TOstrakExprToken* pattern = in.GetParam(1);
        if (TOstrakExprVerifier::IsUpperLowerOfColumn(value) && TOstrakExprVerifier::IsUpperOrLowerFunction(pattern) &&
            pattern->Code == value->Code) {
          node->CaseInsensitive = true;
        }
        AttachParam(*node, 0, Rewrite(value));
        if (in.ParamCount() > 1) AttachParam(*node, 1, RewriteOrFold(in.GetParam(1), value));
        // The escape is rewritten but not folded, so an escape given as an expression is no
        // constant afterwards and LikeRule leaves the LIKE as it is.
        if (in.ParamCount() > 2) AttachParam(*node, 2, Rewrite(in.GetParam(2)));
        LikeRule(*node);
        return node;
      }
      case opIn:
      case opNotIn:
      case opBetween:
      case opNotBetween:
        node->CaseInsensitive = SameCaseFunctions(in);
        AttachParam(*node, 0, Rewrite(value));
        for (int32_t i = 1; i < in.ParamCount(); ++i) AttachParam(*node, i, RewriteOrFold(in.GetParam(i), value));
        return node;
      case opInSelect:
      case opNotInSelect:
        for (int32_t i = 0; i < in.ParamCount() && i < 2; ++i) AttachParam(*node, i, Rewrite(in.GetParam(i)));
        return node;
      default:
        return node;
    }
  }

  void LikeRule(TOstrakExprToken& node) {
    TOstrakExprToken* pattern = node.GetParam(1);
    TOstrakExprToken* escape = node.GetParam(2);
    if (node.GetParam(0) == nullptr || pattern == nullptr || pattern->Kind != tkConstant ||
        pattern->DataType != dtString || pattern->IsNull || node.ParamCount() > 3) {
      return;
    }
    int escapeChar = -1;
    if (escape != nullptr) {
      if (escape->Kind != tkConstant) return;
      // Only the first byte of the escape text counts, and an empty text means no escape. The
      // unsigned cast keeps bytes of 128 and above from turning negative and clashing with -1.
      const char first = TerminatedText(*escape)[0];
      if (first != 0) escapeChar = static_cast<unsigned char>(first);
    }
    std::string prefix;
    if (!LikePatternPrefix(TerminatedText(*pattern), escapeChar, prefix)) return;
    const bool like = node.Code == opLike;
    if (!prefix.empty() && OsIsValidLocale(locale_)) return;
    // What may fail comes first, while the node still owns its parameters.
    Owned none;
    if (prefix.empty()) {
      none = NullConstant();
      none->Line = pattern->Line;
      none->Column = pattern->Column;
    } else {
      CutConstant(*pattern, prefix.data(), prefix.size());
    }
    TOstrakExprToken* value = node.GetParam(0);
    // From here the local pointers are the only hold on the former parameters, so each must be
    // attached again or freed below. Value and pattern move to Left and Right, where binary and
    // compare operators keep their operands.
    node.Params->Clear();
    Attach(node, node.Left, Owned(value));
    FreeExprTree(escape);
    if (prefix.empty()) {
      // "%" matches every text that is not null.
      node.Kind = tkBinaryOp;
      node.Code = like ? opNE : opEQ;
      node.Name = like ? "<>" : "=";
      FreeExprTree(pattern);
      Attach(node, node.Right, std::move(none));
      return;
    }
    node.Kind = tkCompareOp;
    node.Code = like ? opEQ : opNE;
    // With '\' as the escape, 'ab\%c%' has the prefix 'ab%c', so the length is 4: escapes no
    // longer count.
    node.MaxCompareLength = static_cast<uint32_t>(prefix.size());
    Attach(node, node.Right, Owned(pattern));
  }

  Owned Function(TOstrakExprToken& in) {
    Owned node = CopyNodeAlone(in);
    for (int32_t i = 0; i < in.ParamCount(); ++i) {
      TOstrakExprToken* p = in.GetParam(i);
      if (p == nullptr) {
        // An absent argument keeps its place, so the arguments after it keep their index.
        node->SetParam(i, nullptr);
        continue;
      }
      AttachParam(*node, i, RewriteOrFold(p, p));
    }
    return node;
  }

  uint32_t locale_;
  bool caseInsensitive_;
  bool noPartialCompare_;
  const TOstrakGetColumnValue& get_;
};

// Keeps the coercion only when it leaves the value equal; otherwise the
// constant keeps its own type and is marked.
void BringToType(TOstrakExprToken& constant, const TOstrakExprToken& templateToken, uint32_t locale) {
  // Marked first, so that every early return below leaves the constant marked. Only the equality
  // test at the end clears it.
  constant.EvalState = 1;
  if (constant.DataType == dtBoolean && templateToken.DataType != dtBoolean) return;
  const TOstrakExprToken& source = constant;
  const char* from = source.Value;
  char converted[64] = {};
  bool overflow = false;
  if (!CoerceValue(constant.DataType, from, templateToken.DataType, overflow, converted, templateToken.Scale) ||
      overflow) {
    return;
  }
  TOstrakExprToken coerced;
  coerced.DataType = templateToken.DataType;
  coerced.SubType = templateToken.SubType;
  coerced.Scale = templateToken.Scale;
  const int32_t size = FixedValueSize(templateToken.DataType);
  coerced.SetValue(converted, size > 0 ? size : templateToken.DataSize);
  TOstrakExprToken equal;
  equal.DataType = dtBoolean;
  equal.SetDataSize(2);
  EvaluateBinaryOperator(opEQ, &coerced, &constant, locale, equal);
  // Against an integer column, 2.5 can at best convert to a whole number, which is not equal to
  // it, so the constant stays 2.5 and stays marked. A value of 2.0 that converts to 2 takes the
  // column's type.
  if (!ValueIsTrue(equal)) return;
  constant.AssignValue(coerced);
  constant.EvalState = 0;
}

}  // namespace

// The caller owns the returned tree and still owns the input.
TOstrakExprToken* RewriteExprTree(TOstrakExprToken* token, uint32_t locale, bool caseInsensitive,
                                  bool noPartialCompare, const TOstrakGetColumnValue& getColumnValue) {
  if (token == nullptr || token->Kind == tkCompareOp || token->Kind == 7 || token->Kind > tkFunction) return nullptr;
  Rewriter rewriter(locale, caseInsensitive, noPartialCompare, getColumnValue);
  return rewriter.Rewrite(token).release();
}

TOstrakExprToken* FoldToConstant(const TOstrakExprToken& templateToken, TOstrakExprToken& subtree,
                                 void* rowContext, uint32_t locale, const TOstrakGetColumnValue& getColumnValue) {
  Owned constant = NewConstant("");
  // The constant is named after the expression it replaces, so the original text stays available.
  ExprTreeToText(&subtree, constant->Name);
  constant->Line = subtree.Line;
  constant->Column = subtree.Column;
  constant->Context = subtree.Context;
  // The result is written into the subtree itself and copied from there, which is why the subtree
  // is not const. The rewriter passes a null row context, as its folded subtrees read no column.
  EvaluateExpression(&subtree, rowContext, locale, getColumnValue);
  constant->AssignValue(subtree);
  constant->EvalState = 0;
  // A constant of a fixed-size type has that size, whatever its subtree's
  // DataSize said, so that it travels whole.
  const int32_t fixed = FixedValueSize(constant->DataType);
  if (fixed > 0) constant->SetDataSize(fixed);
  // Nulls and strings keep their own type whatever the template says, so BringToType sees only
  // values of other types.
  if (constant->IsNull || constant->DataType == dtString || constant->DataType == templateToken.DataType) {
    return constant.release();
  }
  BringToType(*constant, templateToken, locale);
  return constant.release();
}

bool IsPrefixPattern(const char* pattern, char wildcard, int escape) {
  const size_t n = std::strlen(pattern);
  if (n == 0) return false;
  auto escaped = [&](size_t i) { return escape >= 0 && i > 0 && static_cast<unsigned char>(pattern[i - 1]) == escape; };
  // A leading wildcard leaves no literal prefix, so the pattern passes only when it is wildcards
  // throughout: '***' does, '*a*' does not.
  if (pattern[0] == wildcard && escape != static_cast<unsigned char>(wildcard)) {
    for (size_t i = 0; i < n; ++i) {
      if (pattern[i] != wildcard) return false;
    }
    return true;
  }
  if (std::strchr(pattern, wildcard) == nullptr) return false;
  if (pattern[n - 1] != wildcard || escaped(n - 1)) return false;
  size_t run = n;
  while (run > 0 && pattern[run - 1] == wildcard && !escaped(run - 1)) --run;
  for (size_t i = 0; i < run; ++i) {
    // Looks at the last wildcard of each inner run: 'a**b*' fails at the second star, which 'b'
    // follows. Reading i + 1 stays inside the text because the final wildcard lies at or beyond
    // run.
    if (pattern[i] == wildcard && pattern[i + 1] != wildcard && !escaped(i)) return false;
  }
  return true;
}

bool LikePatternPrefix(const char* pattern, int escape, std::string& prefix) {
  prefix.clear();
  // Read as MatchLikePattern reads: a final "%" matches whatever is left
  // before the escape is looked at; an escape makes the next character
  // literal; any other "%" or "_" is a wildcard no prefix can stand for.
  for (const char* p = pattern; *p != 0; ++p) {
    if (p[0] == '%' && p[1] == 0) return true;
    if (escape >= 0 && static_cast<unsigned char>(*p) == escape) {
      // The escaped character is consumed here, so it never reaches the wildcard tests: 'ab\%'
      // ends without an open '%' and gives false. An escape with nothing after it is refused too.
      if (*++p == 0) return false;
      prefix += *p;
      continue;
    }
    // Also refuses 'a%%', whose first '%' is not the final character. After a false result the
    // prefix may hold the part read so far and must not be used.
    if (*p == '%' || *p == '_') return false;
    prefix += *p;
  }
  return false;
}

}  // namespace ostrak

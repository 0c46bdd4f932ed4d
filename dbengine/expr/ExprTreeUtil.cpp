// Whole-tree utilities (see ExprTreeUtil.h).
#include "dbengine/expr/ExprTreeUtil.h"

#include <list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "dbengine/expr/ExprHost.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"

namespace ostrak {

// Builds, copies, frees, compares, prints and searches expression trees whose nodes are linked
// downwards through Left, Right and Params and upwards through Parent. Deleting a node leaves its
// children alone, so FreeExprTree disposes of whole trees, and the copy routines link each new
// node at once so that the same routine can clean up after a failure. Copying, freeing and
// printing keep their own pending work, while comparing and searching recurse. The yes/no searches
// share one walker, AnyNode, and supply a small function that judges a single node. Those
// concerned with aggregates rely on the code test here, which takes the range fnSum to fnStdDev
// plus fnList, whose number lies apart.
bool IsAggregateCode(int code) { return (code >= fnSum && code <= fnStdDev) || code == fnList; }

// A linear scan of the table, so "sum" gives 21. The 0 for an unknown name is no aggregate code
// itself, so a caller can test the result directly.
int AggregateCodeFromName(std::string_view name) {
  static const struct {
    const char* Name;
    int Code;
  } kAggregates[] = {{"SUM", fnSum}, {"RUNSUM", fnRunSum}, {"COUNT", fnCount}, {"MIN", fnMin},
                     {"MAX", fnMax}, {"AVG", fnAvg},       {"STDDEV", fnStdDev}, {"LIST", fnList}};
  for (const auto& a : kAggregates) {
    if (CompareTextIgnoreCase(name, a.Name) == 0) return a.Code;
  }
  return 0;
}

namespace {

// The slot of `parent` that holds `child`: its Left, its Right or a
// parameter; nil when the parent does not hold it.
struct Slot {
  TOstrakExprToken* Parent = nullptr;
  // The negative values cannot clash with a parameter index, which starts at 0.
  int32_t Param = -1;  // -1 Left, -2 Right, else the parameter index
  bool Found = false;

  // Does nothing when no slot was found, which is how a root is handled: whoever holds the root
  // pointer must update it. The node's own Parent link is left for the caller to change.
  void Set(TOstrakExprToken* node) const {
    if (!Found) return;
    if (Param == -1) {
      Parent->Left = node;
    } else if (Param == -2) {
      Parent->Right = node;
    } else {
      Parent->SetParam(Param, node);
    }
  }
};

Slot SlotOf(TOstrakExprToken* child) {
  Slot s;
  s.Parent = child->Parent;
  if (s.Parent == nullptr) return s;
  s.Found = true;
  // Param is already -1, the mark for Left, so nothing more needs setting.
  if (s.Parent->Left == child) return s;
  if (s.Parent->Right == child) {
    s.Param = -2;
    return s;
  }
  for (int32_t i = 0; i < s.Parent->ParamCount(); ++i) {
    if (s.Parent->GetParam(i) == child) {
      s.Param = i;
      return s;
    }
  }
  // The Parent link names a node that does not point back at the child. Clearing Found turns a
  // later Set into a no-op instead of overwriting that parent's Left through the default Param.
  s.Found = false;
  return s;
}

// Climbs the Parent links from node, so it costs one step per level and depends on those links
// being set. A node does not count as above itself.
bool IsAbove(const TOstrakExprToken* upper, const TOstrakExprToken* node) {
  for (const TOstrakExprToken* p = node->Parent; p != nullptr; p = p->Parent) {
    if (p == upper) return true;
  }
  return false;
}

}  // namespace

void SwapExprNodes(TOstrakExprToken* a, TOstrakExprToken* b) {
  // Exchanging a node with one of its own descendants would make the tree point into itself, a
  // cycle that every walk here would follow without end.
  if (a == nullptr || b == nullptr || a == b || IsAbove(a, b) || IsAbove(b, a)) return;
  // Both slots are found before either changes: siblings share a parent.
  const Slot sa = SlotOf(a);
  // With a as Left and b as Right of one parent, writing b into Left first would make a later
  // search for b stop at Left. The second write would then put a back there, and Right would still
  // hold b.
  const Slot sb = SlotOf(b);
  sa.Set(b);
  sb.Set(a);
  // Only the links to the parents move. Each node keeps its own children, whose Parent links
  // therefore stay correct. If a was a root, b now has a nil Parent.
  std::swap(a->Parent, b->Parent);
}

// Successive calls grow the tree to the left: adding a, b and c gives (a AND b) AND c. The
// caller's reference is moved to the new top each time.
void AddAndTerm(TOstrakExprToken*& expression, TOstrakExprToken* term) {
  if (expression == nullptr) {
    expression = term;
    return;
  }
  auto made = std::make_unique<TOstrakExprToken>();
  TOstrakExprToken* node = made.get();
  node->Name = "AND";
  node->Kind = tkBinaryOp;
  node->Code = opAnd;
  node->DataType = dtBoolean;
  // This is done before any operand is linked. If it throws, the new node is deleted and
  // expression and term are as they were.
  node->SetDataSize(2);
  node->Left = expression;
  node->Right = term;
  expression->Parent = node;
  if (term != nullptr) term->Parent = node;
  expression = made.release();
}

namespace {

// One node without its links; its Parent is `parentCopy`.
TOstrakExprToken* CopyOne(const TOstrakExprToken* node, TOstrakExprToken* parentCopy) {
  auto copy = std::make_unique<TOstrakExprToken>();
  // Assign either succeeds or changes nothing, so a failure leaves a node
  // that holds none of the original's children.
  copy->Assign(*node);
  // Assign leaves the copy pointing at the original's children. These links are cut before the
  // copy joins a tree, because FreeExprTree on a partial copy would otherwise free nodes of the
  // original. Clearing Params empties the copy's own list and frees no items.
  copy->Left = nullptr;
  copy->Right = nullptr;
  copy->Params->Clear();
  copy->Parent = parentCopy;
  copy->Line = node->Line;
  copy->Column = node->Column;
  return copy.release();
}

struct CopyPair {
  const TOstrakExprToken* From;
  TOstrakExprToken* To;
};

// Calls visit(original, copy) for every pair of a tree and its copy.
template <typename F>
void ForEachPair(const TOstrakExprToken* original, TOstrakExprToken* copy, F&& visit) {
  // Walks both trees in step and reads the copy's links wherever the original has a child, so the
  // two must have the same shape. A parent is visited before its children, but siblings come last
  // first, so visit must not rely on text order.
  std::vector<CopyPair> pending{{original, copy}};
  while (!pending.empty()) {
    const CopyPair p = pending.back();
    pending.pop_back();
    visit(p.From, p.To);
    if (p.From->Left != nullptr) pending.push_back({p.From->Left, p.To->Left});
    if (p.From->Right != nullptr) pending.push_back({p.From->Right, p.To->Right});
    for (int32_t i = 0; i < p.From->ParamCount(); ++i) {
      if (p.From->GetParam(i) != nullptr) pending.push_back({p.From->GetParam(i), p.To->GetParam(i)});
    }
  }
}

}  // namespace

TOstrakExprToken* CopyExprTree(const TOstrakExprToken* root) {
  if (root == nullptr) return nullptr;
  TOstrakExprToken* copy = CopyOne(root, nullptr);
  try {
    // Each copy is linked into the copied tree as soon as it exists, so a
    // failure frees exactly what was made.
    std::vector<CopyPair> pending{{root, copy}};
    while (!pending.empty()) {
      const CopyPair p = pending.back();
      pending.pop_back();
      if (p.From->Left != nullptr) {
        // The new node is linked before push_back, which can throw. In the other order a failure
        // there would lose the node, since FreeExprTree reaches only what is linked.
        p.To->Left = CopyOne(p.From->Left, p.To);
        pending.push_back({p.From->Left, p.To->Left});
      }
      if (p.From->Right != nullptr) {
        p.To->Right = CopyOne(p.From->Right, p.To);
        pending.push_back({p.From->Right, p.To->Right});
      }
      const int32_t n = p.From->ParamCount();
      // The list gets its full length first, so each parameter keeps its index even when an
      // earlier slot is empty. With parameters x, nil, y the copy of y goes to index 2.
      p.To->Params->SetCount(n);
      for (int32_t i = 0; i < n; ++i) {
        const TOstrakExprToken* param = p.From->GetParam(i);
        if (param == nullptr) continue;
        p.To->SetParam(i, CopyOne(param, p.To));
        pending.push_back({param, p.To->GetParam(i)});
      }
    }
  } catch (...) {
    FreeExprTree(copy);
    throw;
  }
  return copy;
}

TOstrakExprToken* CopyExprTree(const TOstrakExprToken* root, IOstrakExprHost& host) {
  // The tree is copied completely before the host is told of any token, so a failure in the
  // copying itself needs no unregistering.
  TOstrakExprToken* copy = CopyExprTree(root);
  if (copy == nullptr) return nullptr;
  std::vector<TOstrakExprToken*> registered;
  try {
    ForEachPair(root, copy, [&](const TOstrakExprToken* from, TOstrakExprToken* to) {
      // Only constant tokens are looked up, and a negative position means the host does not hold
      // the token as a parameter.
      if (from->Kind != tkConstant) return;
      const int32_t position = host.ParameterPosition(from);
      if (position < 0) return;
      // Recorded before registering: if push_back throws, the host has not yet been given this
      // copy. It also means that a copy whose registration throws is among those unregistered
      // below.
      registered.push_back(to);
      host.RegisterParameterCopy(position, to);
    });
  } catch (...) {
    // Unregistering comes before freeing, while the tokens still exist.
    for (TOstrakExprToken* t : registered) host.UnregisterParameter(t);
    FreeExprTree(copy);
    throw;
  }
  return copy;
}

void FreeExprTree(TOstrakExprToken*& root) {
  // The nodes waiting to be freed are chained through their Parent links,
  // which are not needed any more: no recursion, no allocation.
  TOstrakExprToken* pending = root;
  root = nullptr;
  if (pending == nullptr) return;
  // Cuts the node off from any tree above it. The loop follows Parent as its chain of waiting
  // nodes, so a link left here would lead it on to free the ancestors too.
  pending->Parent = nullptr;
  while (pending != nullptr) {
    TOstrakExprToken* node = pending;
    // The next waiting node must be read before the children are pushed, because each push puts a
    // child in front of the chain. A node with Left L and Right R leaves the chain as R, L, then
    // the nodes that waited before.
    pending = node->Parent;
    auto push = [&pending](TOstrakExprToken* child) {
      if (child == nullptr) return;
      child->Parent = pending;
      pending = child;
    };
    push(node->Left);
    push(node->Right);
    for (int32_t i = 0; i < node->ParamCount(); ++i) push(node->GetParam(i));
    node->Left = nullptr;
    node->Right = nullptr;
    node->Params->Clear();
    delete node;
  }
}

// Two nil trees are equal and a nil never equals a node, which also settles empty parameter slots.
// Operands and parameters are compared in order, so a = b and b = a differ. SameAs judges the node
// itself once its children have matched.
bool ExprTreesEqual(const TOstrakExprToken* a, const TOstrakExprToken* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!ExprTreesEqual(a->Left, b->Left) || !ExprTreesEqual(a->Right, b->Right)) return false;
  const int32_t n = a->ParamCount();
  if (n != b->ParamCount()) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (!ExprTreesEqual(a->GetParam(i), b->GetParam(i))) return false;
  }
  return a->SameAs(*b);
}

namespace {

const char* ExtractPartName(int code) {
  static const char* const kParts[] = {"YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK",
                                       "DAYOFYEAR", "HOUR", "MINUTE", "SECOND", "MSECOND"};
  // The table follows the order of the codes from fnYear, so fnMinute, 58, picks index 7. A code
  // added to the range needs its name at the same place.
  return (code >= fnYear && code <= fnMSecond) ? kParts[code - fnYear] : "";
}

// Prints without recursion, so that a tree of any height prints on any
// stack: pending steps (a node still to print, or a text to append) are
// taken from the back of a list, and each node puts its parts there last
// first.
class TreePrinter {
 public:
  // Each node taken from the back is replaced by its parts, and each text is appended at once. For
  // a + b the parts are a, a space, +, a space and b. The left operand is expanded fully before
  // the space after it is reached.
  void Print(const TOstrakExprToken* root, std::string& text) {
    Add(root);
    Push();
    while (!steps_.empty()) {
      const Step step = steps_.back();
      steps_.pop_back();
      if (step.Node != nullptr) {
        Expand(*step.Node);
        Push();
      } else {
        text += step.Text;
      }
    }
  }

 private:
  struct Step {
    const TOstrakExprToken* Node;  // nil: append Text
    // A view, not a copy: it points into a token's Name, a literal or typeTexts_. The tree must
    // therefore not change until Print returns.
    std::string_view Text;
  };

  void Add(const TOstrakExprToken* node) {
    // An empty operand or parameter slot adds no step and so prints as nothing.
    if (node != nullptr) parts_.push_back({node, {}});
  }
  void Add(std::string_view text) { parts_.push_back({nullptr, text}); }
  void Push() {
    // Reversed, because steps are taken from the back: the first part added must end up last.
    // Clearing parts_ readies it for the next node.
    steps_.insert(steps_.end(), parts_.rbegin(), parts_.rend());
    parts_.clear();
  }

  void Expand(const TOstrakExprToken& t) {
    switch (t.Kind) {
      case tkUnaryOp:
        Add(t.Name);
        // A sign's name already holds its operand's text.
        if (t.Code != opNeg && t.Code != opPos) {
          Add(" ");
          Add(t.Left);
        }
        return;
      case tkBinaryOp:
      case tkCompareOp:
        Add(t.Left);
        Add(" ");
        Add(t.Name);
        Add(" ");
        Add(t.Right);
        return;
      case tkExtBinaryOp:
        ExpandPredicate(t);
        return;
      case tkFunction:
        ExpandFunction(t);
        return;
      default:
        Add(t.Name);
        return;
    }
  }

  void ExpandPredicate(const TOstrakExprToken& t) {
    // The operands of these predicates are in Params, not in Left and Right: parameter 0 is the
    // tested value and the rest follow the operator.
    Add(t.GetParam(0));
    Add(" ");
    Add(t.Name);
    const int32_t n = t.ParamCount();
    if (t.Code == opIn || t.Code == opNotIn) {
      Add(" (");
      for (int32_t i = 1; i < n; ++i) {
        // The separator has a space on both sides, so a, 1 and 2 print as a IN (1 , 2), given the
        // name IN.
        if (i > 1) Add(" , ");
        Add(t.GetParam(i));
      }
      Add(")");
      return;
    }
    const bool between = t.Code == opBetween || t.Code == opNotBetween;
    for (int32_t i = 1; i < n; ++i) {
      // The first bound follows a plain space and the second the word AND, so x, 1 and 5 print as
      // x BETWEEN 1 AND 5. Other predicates put a space before each parameter.
      Add(between && i > 1 ? " AND " : " ");
      Add(t.GetParam(i));
    }
  }

  void ExpandFunction(const TOstrakExprToken& t) {
    Add(t.Name);
    Add("(");
    const int code = t.Code;
    if (code == fnTrimLeading || code == fnTrimTrailing || code == fnTrimBoth) {
      // The side to trim is held only in the function code, so the keyword is rebuilt from it.
      Add(code == fnTrimLeading ? "LEADING" : (code == fnTrimTrailing ? "TRAILING" : "BOTH"));
      Add(" ");
      Add(t.GetParam(0));
      Add(",");
      Add(t.GetParam(1));
    } else if (code == fnCast) {
      Add(t.GetParam(0));
      Add(",");
      std::string& typeText = typeTexts_.emplace_back();
      // The target type is kept in the CAST node's own type fields rather than in a parameter. The
      // text must be complete before Add takes a view of it, as later growth could move its
      // characters.
      FieldTypeToSqlText(t.DataType, t.SubType, t.DataSize, typeText, t.Scale);
      Add(typeText);
    } else if (code >= fnYear && code <= fnMSecond) {
      // The part is known only from the code, so it is printed as a word ahead of the single
      // argument.
      Add(ExtractPartName(code));
      Add(",");
      Add(t.GetParam(0));
    } else {
      for (int32_t i = 0; i < t.ParamCount(); ++i) {
        if (i > 0) Add(",");
        Add(t.GetParam(i));
      }
    }
    Add(")");
  }

  std::vector<Step> steps_;
  std::vector<Step> parts_;
  // Stable addresses for the steps; a list allocates nothing until a CAST
  // needs it.
  std::list<std::string> typeTexts_;
};

}  // namespace

void ExprTreeToText(const TOstrakExprToken* root, std::string& text) {
  // The result replaces whatever the caller's string held, and a nil tree gives an empty text.
  text.clear();
  if (root == nullptr) return;
  switch (root->Kind) {
    case tkUnaryOp:
    case tkBinaryOp:
    case tkCompareOp:
    case tkExtBinaryOp:
    case tkFunction:
      TreePrinter().Print(root, text);
      return;
    default:
      // A lone leaf (a column, or a constant as a fold prints it) is its
      // name, as the printer would give it.
      text = root->Name;
      return;
  }
}

std::string ExprTreeText(const TOstrakExprToken* root) {
  std::string text;
  ExprTreeToText(root, text);
  return text;
}

namespace {

// One test over a tree: `self` decides a node or returns -1 to search on.
template <typename F>
bool AnyNode(const TOstrakExprToken* t, F&& self, bool searchUnary = true, bool searchCompare = true) {
  if (t == nullptr) return false;
  const int r = self(t);
  // Both 0 and 1 end the search below this node. A 0 therefore hides the whole subtree, though
  // siblings are still searched, and only -1 goes down to the children.
  if (r >= 0) return r != 0;
  switch (t->Kind) {
    case tkUnaryOp:
      return searchUnary && AnyNode(t->Left, self, searchUnary, searchCompare);
    case tkBinaryOp:
      return AnyNode(t->Left, self, searchUnary, searchCompare) || AnyNode(t->Right, self, searchUnary, searchCompare);
    case tkCompareOp:
      return searchCompare &&
             (AnyNode(t->Left, self, searchUnary, searchCompare) || AnyNode(t->Right, self, searchUnary, searchCompare));
    case tkExtBinaryOp:
    case tkFunction:
      for (int32_t i = 0; i < t->ParamCount(); ++i) {
        if (AnyNode(t->GetParam(i), self, searchUnary, searchCompare)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

bool ExprReferencesColumn(const TOstrakExprToken* token) {
  return AnyNode(token, [](const TOstrakExprToken* t) { return t->Kind == tkColumn ? 1 : -1; });
}

bool ExprReferencesColumnOutsideAggregate(const TOstrakExprToken* token) {
  return AnyNode(token, [](const TOstrakExprToken* t) {
    if (t->Kind == tkColumn) return 1;
    // Stops at the aggregate so that its arguments are not seen: SUM(x) + 1 gives false, while
    // SUM(x) + y gives true because of y.
    if (t->Kind == tkFunction && IsAggregateCode(t->Code)) return 0;
    return -1;
  });
}

bool ExprContainsConstant(const TOstrakExprToken* token) {
  return AnyNode(token, [](const TOstrakExprToken* t) { return t->Kind == tkConstant ? 1 : -1; });
}

bool ExprContainsNot(const TOstrakExprToken* token) {
  return AnyNode(token, [](const TOstrakExprToken* t) {
    // Only NOT itself counts; the operand of a sign is not searched.
    if (t->Kind == tkUnaryOp) return t->Code == opNot ? 1 : 0;
    return -1;
  });
}

bool ExprContainsTextSearch(const TOstrakExprToken* token) {
  return AnyNode(token, [](const TOstrakExprToken* t) {
    return (t->Kind == tkFunction && t->Code == fnTextSearch) ? 1 : -1;
  });
}

bool ExprContainsAggregate(const TOstrakExprToken* token) {
  return AnyNode(
      token,
      [](const TOstrakExprToken* t) {
        // A comparison hides its operands, so SUM(x) > 5 gives false while SUM(x) + 1 gives true.
        // Predicates such as IN are a different kind and are searched.
        if (t->Kind == tkCompareOp) return 0;
        return (t->Kind == tkFunction && IsAggregateCode(t->Code)) ? 1 : -1;
      },
      true, false);
}

// Depth first with Left before Right and parameters by index, so the result is the first column in
// tree order. It is the node inside the tree, not a copy, and nil when there is none.
TOstrakExprToken* FirstColumnToken(TOstrakExprToken* token) {
  if (token == nullptr) return nullptr;
  switch (token->Kind) {
    case tkUnaryOp:
      return FirstColumnToken(token->Left);
    case tkBinaryOp:
    case tkCompareOp: {
      TOstrakExprToken* l = FirstColumnToken(token->Left);
      return l != nullptr ? l : FirstColumnToken(token->Right);
    }
    case tkExtBinaryOp:
    case tkFunction:
      for (int32_t i = 0; i < token->ParamCount(); ++i) {
        TOstrakExprToken* c = FirstColumnToken(token->GetParam(i));
        if (c != nullptr) return c;
      }
      return nullptr;
    case tkColumn:
      return token;
    default:
      return nullptr;
  }
}

TOstrakExprToken* LastTokenInText(TOstrakExprToken* token) {
  if (token == nullptr) return nullptr;
  // Only operators with their operands present are descended into. A function or predicate answers
  // with its own token, not with its parameters.
  if (token->Kind == tkUnaryOp && token->Left != nullptr) return LastTokenInText(token->Left);
  if ((token->Kind == tkBinaryOp || token->Kind == tkCompareOp) && token->Left != nullptr &&
      token->Right != nullptr) {
    TOstrakExprToken* l = LastTokenInText(token->Left);
    TOstrakExprToken* r = LastTokenInText(token->Right);
    if (l->Line > r->Line || (l->Line == r->Line && l->Column > r->Column)) return l;
    return r;
  }
  return token;
}

// The caller owns the node and must link the operands and set their Parent itself. The name is
// copied and must not be nil.
std::unique_ptr<TOstrakExprToken> NewBooleanNode(uint8_t kind, uint8_t code, const char* name) {
  auto node = std::make_unique<TOstrakExprToken>();
  node->Kind = kind;
  node->Code = code;
  node->Name = name;
  node->DataType = dtBoolean;
  node->SetDataSize(2);
  return node;
}

}  // namespace ostrak

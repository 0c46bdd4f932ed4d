// TOstrakFilter: see Filter.h. The condition bitmaps are built top-down: a
// node that refers to no column is evaluated once; a node rated 0 is
// evaluated record by record (within the records its caller lets through);
// NOT, AND and OR combine their operands' sets; a condition an index answers
// takes its set from the index's key ranges, and an AND of two conditions
// one index answers the cut of both conditions' ranges in one walk; an AND
// chain whose other conditions read only fields that index's key holds
// exactly is evaluated on the keys of that walk, and conditions left to the
// records on the records of the keys that passed. Each recursion follows the
// tree, whose height the filter bounds, and keeps its frame small.
#include "dbengine/cursor/Filter.h"

#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprOperators.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

TOstrakFilter::TOstrakFilter(TOstrakCursorCore* cursor, const std::string& text, TOstrakExprToken* tree,
                             bool ownsTree, const TOstrakMethodRef& callback, bool evaluateLast,
                             bool useStatistics)
    : Cursor(cursor),
      OwnsTree(ownsTree),
      ExpressionText(text),
      Tree(tree),
      Callback(callback),
      IsCallback(tree == nullptr && callback.Code != nullptr),
      EvaluateLast(evaluateLast),
      UseStatistics(useStatistics && !IsCallback) {
  if (!cursor->IsRemote()) Bitmap = std::make_unique<TOstrakSparseBitmap>(true, false);
}

TOstrakFilter::~TOstrakFilter() {
  if (Handle != 0) Cursor->parts_->view.ForgetFilterHandle(this);
  if (OwnsTree) {
    FreeExprTree(Tree);
  } else {
    // A tree the caller keeps leaves without the bitmaps this filter made.
    DiscardConditionBitmaps();
  }
}

void TOstrakFilter::Optimize(TOstrakFilterRating rating) {
  if (IsCallback || Tree == nullptr) return;
  TOstrakConditions& conditions = Cursor->parts_->conditions;
  // Each condition's own rating serves both ratings of this call, and the
  // statement's rating of this very tree, when it still stands, serves both.
  std::vector<TOstrakConditions::TRatedCondition> rated =
      UseStatistics ? conditions.TakeRatings(std::move(rating)) : std::vector<TOstrakConditions::TRatedCondition>{};
  conditions.RatedOnce = &rated;
  try {
    OptimizeLevel = conditions.OptimizeFilterCondition(Tree, UseStatistics);
    Reordered = conditions.ReorderAndConditions(Tree, UseStatistics);
    if (Reordered) {
      OptimizeLevel = conditions.OptimizeFilterCondition(Tree, UseStatistics);
      // Nodes moved: sets kept from before describe other operands.
      ConditionsCurrent = false;
    }
  } catch (...) {
    conditions.RatedOnce = nullptr;
    throw;
  }
  conditions.RatedOnce = nullptr;
}

void TOstrakFilter::BuildBitmap(uint8_t mode) {
  BuiltAt = {};
  if (IsCallback) {
    OptimizeLevel = 0;
    Cursor->parts_->view.EvaluateFilterRecords(*Bitmap, nullptr, mode, Callback);
    return;
  }
  const TTreeStamp mark = Cursor->NoteTree();
  // Sets kept from a build within other records hold only those records:
  // they are reused only between two builds over every record.
  if (!ConditionsCurrent || mode == TOstrakView::kEvaluateSet || BuiltWithin) DiscardConditionBitmaps();
  BuiltWithin = mode == TOstrakView::kEvaluateSet;
  {
    // The live records are read once for the whole tree.
    TOstrakView::TLiveSetScope live(Cursor->parts_->view);
    BuildConditionBitmap(Tree, mode == TOstrakView::kEvaluateSet ? Bitmap.get() : nullptr);
  }
  if (mode == TOstrakView::kEvaluateSet)
    Bitmap->AndWith(*Tree->Bitmap);
  else
    Bitmap->Assign(*Tree->Bitmap);
  ConditionsCurrent = true;
  if (RateAgain) {
    RateAgain = false;
    Optimize();
  }
  if (OptimizeLevel == 2 && Cursor->TreeAsNoted(mark)) BuiltAt = mark;
}

bool TOstrakFilter::TestRecord(uint32_t recordNumber, const uint8_t* record) {
  const uint32_t physical = Cursor->Table()->GetPhysicalRecordCount();
  Bitmap->SetSize(static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu)));
  if (recordNumber <= 0x7FFFFFFFu) Bitmap->SetBit(static_cast<int32_t>(recordNumber));
  // The condition sets no longer describe the table.
  ConditionsCurrent = false;
  return Cursor->parts_->view.TestFilterRecord(record, recordNumber, Bitmap.get(), Tree, Callback);
}

void TOstrakFilter::RemoveRecord(uint32_t recordNumber) {
  if (recordNumber <= 0x7FFFFFFFu) Bitmap->ClearBit(static_cast<int32_t>(recordNumber));
  ConditionsCurrent = false;
}

void TOstrakFilter::DiscardConditionBitmaps() {
  ConditionsCurrent = false;
  std::vector<TOstrakExprToken*> stack{Tree};
  while (!stack.empty()) {
    TOstrakExprToken* node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    node->FreeBitmap();
    stack.push_back(node->Left);
    stack.push_back(node->Right);
    for (int32_t i = 0; i < node->ParamCount(); ++i) stack.push_back(node->GetParam(i));
  }
}

bool TOstrakFilter::RefreshParams(const TOstrakGetColumnValue& valueCallback, uint32_t localeId) {
  if (IsCallback || Tree == nullptr) return false;
  BuiltAt = {};
  return RefreshNode(Tree, valueCallback, localeId);
}

bool TOstrakFilter::RefreshNode(TOstrakExprToken* node, const TOstrakGetColumnValue& valueCallback,
                                uint32_t localeId) {
  if (node == nullptr) return false;
  bool changed = false;
  switch (node->Kind) {
    case tkUnaryOp:
      changed = RefreshNode(node->Left, valueCallback, localeId);
      break;
    case tkBinaryOp:
    case tkCompareOp:
      changed = RefreshNode(node->Left, valueCallback, localeId);
      changed = RefreshNode(node->Right, valueCallback, localeId) || changed;
      break;
    case tkExtBinaryOp:
    case tkFunction:
      for (int32_t i = 0; i < node->ParamCount(); ++i)
        changed = RefreshNode(node->GetParam(i), valueCallback, localeId) || changed;
      break;
    case tkConstant: {
      // An expression token has no subclasses: the exact type test is the
      // cast's test, without its walk of the hierarchy (once per driver row).
      if (node->Source == nullptr || typeid(*node->Source) != typeid(TOstrakExprToken) || !valueCallback) break;
      auto* source = static_cast<TOstrakExprToken*>(node->Source);
      EvaluateExpression(source, nullptr, localeId, valueCallback);
      const auto same = [node](const TOstrakExprToken& fresh) {
        return fresh.IsNull == node->IsNull &&
               (fresh.IsNull ||
                (fresh.DataSize == node->DataSize &&
                 node->ValueEquals(static_cast<const char*>(std::as_const(fresh).Value), fresh.DataSize)));
      };
      if (source->DataType != dtString && !source->IsNull && source->DataType != node->DataType) {
        TOstrakExprToken fresh;
        fresh.Kind = tkConstant;
        fresh.DataType = node->DataType;
        fresh.SubType = node->SubType;
        fresh.Scale = node->Scale;
        fresh.SetDataSize(node->DataSize);
        AssignConvertedValue(fresh, *source);
        // A key the constant's type cannot hold (2.5 as an INTEGER, 65539
        // as a SMALLINT) is taken in its own type, as the first row's fold
        // takes it: converted, it would equal keys it does not.
        TOstrakExprToken equal;
        equal.DataType = dtBoolean;
        equal.SetDataSize(2);
        if (!fresh.IsNull) EvaluateBinaryOperator(opEQ, &fresh, source, localeId, equal);
        if (fresh.IsNull || !ValueIsTrue(equal)) {
          node->AssignValue(*source);
          changed = true;
        } else if (!same(fresh)) {
          node->AssignValue(fresh);
          changed = true;
        }
      } else if (source->IsNull && source->DataType != node->DataType) {
        // A NULL key of another type keeps the constant's type and size:
        // the next key is converted into that size (a FLOAT constant taking
        // an INTEGER null's four bytes would hold half a double after it).
        if (!node->IsNull) {
          SetNullClear(*node);
          changed = true;
        }
      } else if (!same(*source)) {
        // The value as it is, typed as the constant: compared and taken
        // without a copy (a join refreshes once per driver row).
        const uint8_t type = node->DataType;
        node->AssignValue(*source);
        node->DataType = type;
        changed = true;
      }
      break;
    }
    default:
      break;
  }
  if (changed) node->FreeBitmap();
  return changed;
}

TOstrakSparseBitmap& TOstrakFilter::NodeBitmap(TOstrakExprToken& node) {
  if (node.Bitmap == nullptr) node.CreateBitmap();
  const uint32_t physical = Cursor->Table()->GetPhysicalRecordCount();
  node.Bitmap->SetSize(static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu)));
  return *node.Bitmap;
}

namespace {

// The node evaluated on every record, or on the records of `start`.
void EvaluateNode(TOstrakCursorCore& cursor, TOstrakExprToken& node, const TOstrakSparseBitmap* start,
                  TOstrakSparseBitmap& bitmap) {
  if (start != nullptr) {
    bitmap.Assign(*start);
    cursor.parts_->view.EvaluateFilterRecords(bitmap, &node, TOstrakView::kEvaluateSet, TOstrakMethodRef{});
  } else {
    cursor.parts_->view.EvaluateFilterRecords(bitmap, &node, TOstrakView::kEvaluateAll, TOstrakMethodRef{});
  }
}

// A condition rated as answered by an index, not a combination of others.
bool IndexAnswered(const TOstrakExprToken* node) {
  if (node == nullptr || node->OptimizeState == 0 || !ExprReferencesColumn(node)) return false;
  const bool combined = (node->Kind == tkUnaryOp && node->Code == opNot) ||
                        (node->Kind == tkBinaryOp && (node->Code == opAnd || node->Code == opOr));
  return !combined;
}

// The operands of the AND chain at `node`, left to right.
void AndChainLeaves(TOstrakExprToken* node, std::vector<TOstrakExprToken*>& leaves) {
  if (node->Kind == tkBinaryOp && node->Code == opAnd && node->Left != nullptr && node->Right != nullptr) {
    AndChainLeaves(node->Left, leaves);
    AndChainLeaves(node->Right, leaves);
    return;
  }
  leaves.push_back(node);
}

// Each of `onRecords` evaluated on the records still set in `bitmap`,
// clearing those that fail: what an index's keys could not decide.
void NarrowOnRecords(TOstrakCursorCore& cursor, const std::vector<TOstrakExprToken*>& onRecords,
                     TOstrakSparseBitmap& bitmap) {
  for (TOstrakExprToken* node : onRecords) {
    if (bitmap.Count() == 0) break;
    cursor.parts_->view.EvaluateFilterRecords(bitmap, node, TOstrakView::kEvaluateSet, TOstrakMethodRef{});
  }
}

}  // namespace

bool TOstrakFilter::BuildConditionBitmap(TOstrakExprToken* node, const TOstrakSparseBitmap* start) {
  if (node == nullptr) return false;
  if (node->Bitmap != nullptr && start == nullptr) return false;
  TOstrakSparseBitmap& bitmap = NodeBitmap(*node);
  if (!ExprReferencesColumn(node)) {
    EvaluateExpression(node, nullptr, Cursor->LocaleID, Cursor->ColumnReader());
    if (!ValueIsTrue(*node))
      bitmap.Clear();
    else if (start != nullptr)
      bitmap.Assign(*start);
    else
      bitmap.Assign(Cursor->parts_->view.LiveSet());
    return true;
  }
  if (node->OptimizeState == 0) {
    EvaluateNode(*Cursor, *node, start, bitmap);
    return true;
  }
  if (node->Kind == tkUnaryOp && node->Code == opNot) {
    BuildConditionBitmap(node->Left, nullptr);
    bitmap.Assign(*node->Left->Bitmap);
    TOstrakConditions::KeepLiveComplement(bitmap, Cursor->parts_->view.LiveSet());
    return true;
  }
  if (node->Kind == tkBinaryOp && node->Code == opAnd) {
    // A chain one index answers with its keys (a window of values and
    // conditions on the key's other fields): one walk, and records read
    // only for the keys that pass, for the conditions left to the records.
    std::vector<TOstrakExprToken*> leaves, onRecords;
    AndChainLeaves(node, leaves);
    if (Cursor->parts_->conditions.BuildAndChainFromIndexKeys(leaves, bitmap, onRecords)) {
      NarrowOnRecords(*Cursor, onRecords, bitmap);
      if (start != nullptr) bitmap.AndWith(*start);
      return true;
    }
    // Two conditions of one index (a window of values): one walk over the
    // keys both take instead of one per condition.
    if (IndexAnswered(node->Left) && IndexAnswered(node->Right) &&
        Cursor->parts_->conditions.BuildConjunctionFromIndex(*node->Left, *node->Right, bitmap))
      return true;
    BuildConditionBitmap(node->Left, start);
    BuildConditionBitmap(node->Right, node->Left->Bitmap);
    bitmap.Assign(*node->Left->Bitmap);
    bitmap.AndWith(*node->Right->Bitmap);
    return true;
  }
  if (node->Kind == tkBinaryOp && node->Code == opOr) {
    BuildConditionBitmap(node->Left, start);
    BuildConditionBitmap(node->Right, nullptr);
    bitmap.Assign(*node->Left->Bitmap);
    bitmap.OrWith(*node->Right->Bitmap);
    return true;
  }
  // A condition rated from an index: built from the one serving it now; an
  // index gone since the rating leaves it to the records.
  bool complement = false;
  if (!Cursor->parts_->conditions.BuildConditionFromIndex(*node, bitmap, complement)) {
    RateAgain = true;
    EvaluateNode(*Cursor, *node, start, bitmap);
  } else if (complement) {
    TOstrakConditions::KeepLiveComplement(bitmap, Cursor->parts_->view.LiveSet());
  }
  return true;
}

}  // namespace ostrak

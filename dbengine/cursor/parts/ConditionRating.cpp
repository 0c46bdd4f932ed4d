// TOstrakConditions: how far indexes answer a filter condition. Each node
// gets an optimise level (0 evaluated record by record, 1 an index narrows
// and the rest is evaluated, 2 answered from indexes alone) and, with
// statistics, an estimated record count and I/O cost; AND chains are then
// reordered so that the best condition of each chain comes first.
#include <algorithm>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

namespace {

// The null check lets the callers below pass a child pointer without testing it first; a missing
// operand simply is no AND.
bool IsAnd(const TOstrakExprToken* node) {
  return node != nullptr && node->Kind == tkBinaryOp && node->Code == opAnd;
}

bool IsOr(const TOstrakExprToken* node) {
  return node != nullptr && node->Kind == tkBinaryOp && node->Code == opOr;
}

bool IsNot(const TOstrakExprToken* node) {
  return node != nullptr && node->Kind == tkUnaryOp && node->Code == opNot;
}

// cost + 30 % for an index that compresses its keys, else + 40 %.
uint64_t WithKeyOverhead(uint64_t cost, uint8_t compression) {
  // Compression 1 to 3 takes the lower surcharge: a cost of 1000 becomes 1300, while with 0 or 4
  // it becomes 1400. The surcharge is cut to a whole number.
  const bool compressed = compression >= 1 && compression <= 3;
  return cost + static_cast<uint64_t>(static_cast<double>(cost) * (compressed ? 0.3 : 0.4));
}

}  // namespace

// For AND, one indexed side is enough to narrow the records, so 2 with 0 gives 1. Only two sides
// at 0 leave nothing to narrow with.
uint8_t TOstrakConditions::CombineOptimizeLevels(uint8_t a, uint8_t b) {
  if (a == 2 && b == 2) return 2;
  if (a == 0 && b == 0) return 0;
  return 1;
}

// For OR, a side rated 0 may take records the other side's index never yields, so 2 with 0 gives 0
// here, where AND gives 1.
uint8_t TOstrakConditions::CombineOrOptimizeLevels(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return a == 2 && b == 2 ? 2 : 1;
}

bool TOstrakConditions::IndexSlotForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase,
                                          uint32_t& slot) const {
  if (!core_.IsOpenNow()) return false;
  const TOstrakFieldDesc* field = core_.Fields().GetTableFieldDef(fieldNumber);
  const bool text = field != nullptr && field->DataType() == kTypeString;
  int32_t best = -1;
  uint16_t bestSize = 0;
  // The loop's own slot hides the output parameter, which is written only after a match, so a
  // false return leaves the caller's value as it was. The bound is inclusive: with 3 secondary
  // indexes, slots 0 to 3 are looked at.
  for (uint32_t slot = 0; slot <= core_.table_->GetSecondaryIndexCount(); ++slot) {
    const TOstrakIndexDesc& def = core_.table_->GetIndexDef(slot);
    if (def.FieldCount() == 0 || def.FieldNumber(0) != fieldNumber) continue;
    // The case rule counts for string fields only; on other types an index serves whatever its
    // case flag says.
    if (!anyCase && text && (def.CaseInsensitive() != 0) != caseInsensitive) continue;
    // The strict comparison keeps the lowest slot when key sizes are equal.
    if (best < 0 || def.KeySize() < bestSize) {
      best = static_cast<int32_t>(slot);
      bestSize = def.KeySize();
    }
  }
  if (best < 0) return false;
  slot = static_cast<uint32_t>(best);
  return true;
}

bool TOstrakConditions::SelectIndexForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase) {
  uint32_t slot = 0;
  if (!IndexSlotForField(fieldNumber, caseInsensitive, anyCase, slot)) return false;
  core_.SelectIndex(slot);
  return true;
}

uint8_t TOstrakConditions::OptimizeFilterCondition(TOstrakExprToken* tree, bool useStatistics) {
  return RateCondition(tree, useStatistics);
}

TOstrakFilterRating TOstrakConditions::RateForFilter(TOstrakExprToken* tree) {
  TOstrakFilterRating rating;
  // The stamp is noted before any index is walked, so a change made during the rating makes the
  // stamp old instead of being covered by it.
  rating.Stamp = NoteTreeStamp();
  RatedOnce = &rating.Conditions;
  try {
    rating.Level = OptimizeFilterCondition(tree, true);
  } catch (...) {
    // RatedOnce points into the local rating, so it must be cleared on this path too, or it would
    // dangle after the exception leaves.
    RatedOnce = nullptr;
    throw;
  }
  RatedOnce = nullptr;
  // Without a stamp nothing could say later whether they still hold.
  if (tree == nullptr || rating.Stamp.Content == 0) rating.Conditions.clear();
  return rating;
}

auto TOstrakConditions::TakeRatings(TOstrakFilterRating&& rating) const -> std::vector<TRatedCondition> {
  // A stamp that no longer stands yields an empty list, and the conditions are then rated afresh.
  if (rating.Conditions.empty() || !TreeStampStands(rating.Stamp)) return {};
  return std::move(rating.Conditions);
}

// Operands are rated before the node that joins them, and results travel up through the node
// fields OptimizeState, EstimatedRecordCount and EstimatedCost. A null node returns 0 and writes
// nothing.
uint8_t TOstrakConditions::RateCondition(TOstrakExprToken* node, bool useStatistics) {
  if (node == nullptr) return 0;
  const uint64_t physical = core_.table_->GetPhysicalRecordCount();
  const uint64_t recordSize = core_.table_->GetRecordSize();
  uint8_t level = 0;
  uint64_t count = physical;
  // The starting estimate is a full read of the table: 1000 records of 200 bytes cost 200000.
  // Branches that find no index leave it standing.
  uint64_t cost = physical * recordSize;
  if (!ExprReferencesColumn(node)) {
    level = 2;
  } else if (IsNot(node)) {
    const uint8_t operand = RateCondition(node->Left, useStatistics);
    // NOT never rates above 1, even over an operand at 2.
    level = operand >= 1 ? 1 : 0;
    if (level == 1 && node->Left != nullptr) {
      count = node->Left->EstimatedRecordCount;
      cost = node->Left->EstimatedCost + count * recordSize;
    }
  } else if (IsAnd(node) || IsOr(node)) {
    TOstrakExprToken* l = node->Left;
    TOstrakExprToken* r = node->Right;
    // The returned levels are dropped on purpose: the demotion below may still change a side, so
    // the levels are read from the nodes afterwards.
    RateCondition(l, useStatistics);
    RateCondition(r, useStatistics);
    if (l == nullptr || r == nullptr) {
      level = 0;
    } else if (IsOr(node)) {
      level = CombineOrOptimizeLevels(l->OptimizeState, r->OptimizeState);
      if (useStatistics && level >= 1) {
        // Records taken by both sides are counted twice, so the sum leans high. Neither side of an
        // OR is demoted, since both must be read.
        count = uint64_t{l->EstimatedRecordCount} + r->EstimatedRecordCount;
        cost = l->EstimatedCost + r->EstimatedCost;
      }
    } else {
      if (useStatistics) {
        // The dearer side is read record by record when reading the other
        // side's records costs less than its own index range.
        auto demote = [&](TOstrakExprToken& dear, const TOstrakExprToken& cheap) {
          // With 200-byte records, a cheap side of 10 records at cost 140 and a dear side of 5000
          // at 70000: 10 * 200 = 2000 is below 70000, so the dear side drops to level 0, count 10,
          // cost 2000. The AND then gets cost 2140, count 10 and level 1.
          if (uint64_t{cheap.EstimatedRecordCount} * recordSize >= dear.EstimatedCost) return;
          dear.OptimizeState = 0;
          dear.EstimatedRecordCount = cheap.EstimatedRecordCount;
          dear.EstimatedCost = uint64_t{cheap.EstimatedRecordCount} * recordSize;
        };
        if (r->EstimatedCost > l->EstimatedCost) {
          demote(*r, *l);
          cost = l->EstimatedCost + r->EstimatedCost;
        } else if (l->EstimatedCost > r->EstimatedCost) {
          demote(*l, *r);
          cost = l->EstimatedCost + r->EstimatedCost;
        } else {
          cost = l->EstimatedCost;
        }
        count = std::min(l->EstimatedRecordCount, r->EstimatedRecordCount);
      }
      level = CombineOptimizeLevels(l->OptimizeState, r->OptimizeState);
    }
  } else {
    TRatedCondition* rated = nullptr;
    // Ratings are found by node address and were stored before any AND above could demote the
    // node, so a second rating starts from the condition's own values, not the demoted ones.
    if (RatedOnce != nullptr) {
      for (TRatedCondition& r : *RatedOnce)
        if (r.Node == node) rated = &r;
    }
    if (rated != nullptr) {
      level = rated->Level;
      node->EstimatedRecordCount = rated->Count;
      node->EstimatedCost = rated->Cost;
    } else {
      level = RateIndexCondition(*node, useStatistics);
      if (RatedOnce != nullptr)
        RatedOnce->push_back({node, level, node->EstimatedRecordCount, node->EstimatedCost});
    }
    // At level 0 the node's estimates may be left from earlier, as RateIndexCondition returns
    // without writing them, so the full-read figures are kept.
    if (useStatistics && level >= 1) {
      count = node->EstimatedRecordCount;
      cost = node->EstimatedCost;
    }
  }
  node->OptimizeState = level;
  if (useStatistics) {
    // The count is summed in 64 bits and capped here: two sides of 3 billion each store 4294967295
    // instead of wrapping.
    node->EstimatedRecordCount = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    node->EstimatedCost = cost;
  } else {
    // Zeroing keeps figures of an earlier rating with statistics from lingering on the node.
    node->EstimatedRecordCount = 0;
    node->EstimatedCost = 0;
  }
  return level;
}

uint8_t TOstrakConditions::RateIndexCondition(TOstrakExprToken& node, bool useStatistics) {
  TIndexCondition condition;
  if (!AnalyzeCondition(node, condition)) return 0;
  if (condition.Shape == TIndexCondition::TextSearch) {
    // The full-text index keeps no key statistics: count and cost 0.
    node.EstimatedRecordCount = 0;
    node.EstimatedCost = 0;
    return 2;
  }
  const TIndexDescription* tree = TreeForField(condition.Column->FieldNumber, condition.CaseInsensitive);
  if (tree == nullptr) return 0;
  // "<>" against a prefix reads every live record's slot to leave out the
  // prefix's records: partly answered.
  const uint8_t level =
      node.Kind == tkCompareOp && node.Code == opNE && condition.PartialLength > 0 ? 1 : 2;
  if (!useStatistics) return level;
  uint64_t count = 0;
  // An index with NoKeyStats set is not walked, and its condition keeps count and cost 0.
  if (tree->NoKeyStats == 0 && condition.Shape != TIndexCondition::TextSearch) {
    std::vector<TOstrakKeyRange> ranges;
    ConditionRanges(*tree, node, condition, ranges);
    for (const TOstrakKeyRange& range : ranges) count += CountKeysInRange(*tree, range);
    if (condition.Negated) {
      const uint64_t records = core_.TableAccess().GetTableRecordCount();
      // The ranges hold the positive form, so the complement is counted: 1000 records with 30
      // matching keys give 970. The minimum stops the unsigned subtraction from wrapping when more
      // keys than records are counted.
      count = records - std::min(count, records);
    }
  }
  uint64_t cost = WithKeyOverhead(count * tree->KeySize, tree->Compression);
  // Level 1 also pays for reading the records: with 20-byte uncompressed keys, 970 entries cost
  // 27160, plus 970 record sizes.
  if (level == 1) cost += count * core_.table_->GetRecordSize();
  node.EstimatedRecordCount = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  node.EstimatedCost = cost;
  return level;
}

// Reordering.

TOstrakExprToken* TOstrakConditions::BetterCondition(TOstrakExprToken* a, TOstrakExprToken* b, bool useStatistics) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (useStatistics && a->EstimatedCost != b->EstimatedCost) {
    // A cheaper b still loses when it is rated 0 and a has an index, because only an indexed
    // condition can narrow the read.
    if (b->EstimatedCost < a->EstimatedCost) return b->OptimizeState == 0 && a->OptimizeState >= 1 ? a : b;
    return a;
  }
  // With equal costs or no statistics the level decides, and a wins a tie, so equal conditions are
  // not moved.
  return b->OptimizeState > a->OptimizeState ? b : a;
}

TOstrakExprToken* TOstrakConditions::BestInAndChain(TOstrakExprToken* node, TOstrakExprToken* parent,
                                                bool useStatistics) {
  if (node == nullptr) return nullptr;
  node->Parent = parent;
  // The descent stops at anything but AND, so a whole OR or NOT subtree competes as one condition.
  if (!IsAnd(node)) return node;
  // Depths build on the node's own, so the caller must set that first; ReorderNode compares them
  // to choose its move.
  if (node->Left != nullptr) node->Left->NestingDepth = node->NestingDepth + 1;
  if (node->Right != nullptr) node->Right->NestingDepth = node->NestingDepth + 1;
  TOstrakExprToken* a = BestInAndChain(node->Left, node, useStatistics);
  TOstrakExprToken* b = BestInAndChain(node->Right, node, useStatistics);
  return BetterCondition(a, b, useStatistics);
}

// The nodes must already carry ratings, since the choice reads their levels and costs. True means
// the tree was changed.
bool TOstrakConditions::ReorderAndConditions(TOstrakExprToken* tree, bool useStatistics) {
  return ReorderNode(tree, useStatistics);
}

bool TOstrakConditions::ReorderNode(TOstrakExprToken* node, bool useStatistics) {
  if (node == nullptr) return false;
  if (IsNot(node)) return ReorderNode(node->Left, useStatistics);
  if (IsOr(node)) {
    const bool left = ReorderNode(node->Left, useStatistics);
    // The right side is called first in the expression so that a move on the left cannot
    // short-circuit it away.
    return ReorderNode(node->Right, useStatistics) || left;
  }
  if (!IsAnd(node) || node->Left == nullptr || node->Right == nullptr) return false;
  node->NestingDepth = 1;
  node->Left->NestingDepth = node->Right->NestingDepth = 2;
  TOstrakExprToken* a = BestInAndChain(node->Left, node, useStatistics);
  TOstrakExprToken* b = BestInAndChain(node->Right, node, useStatistics);
  bool moved = false;
  // The chain's best condition comes to the front of its first operand.
  if (BetterCondition(a, b, useStatistics) == a) {
    // In (x AND a) AND b, a lies deeper than b: exchanging them gives (x AND b) AND a, and
    // swapping the operands gives a AND (x AND b). At equal depth a is already on the left, and
    // the recursion below brings it forward there.
    if (a->NestingDepth > b->NestingDepth) {
      SwapExprNodes(a, b);
      node->SwapOperands();
      moved = true;
    }
  } else if (b->NestingDepth <= a->NestingDepth) {
    node->SwapOperands();
    moved = true;
  } else {
    // Here b is the deeper one: a AND (x AND b) becomes b AND (x AND a) by the exchange alone.
    SwapExprNodes(a, b);
    moved = true;
  }
  // Each operand is then ordered as a chain of its own, with depths restarting at 1. Both results
  // are stored first so that neither call is skipped.
  const bool left = ReorderNode(node->Left, useStatistics);
  const bool right = ReorderNode(node->Right, useStatistics);
  return moved || left || right;
}

}  // namespace ostrak

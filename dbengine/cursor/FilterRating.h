// TOstrakFilterRating: what rating a filter tree with statistics found
// (TOstrakCursor::RateFilterCondition), held by the caller and handed to the
// AddFilter of that same tree, so that placing a statement's condition and
// then filtering on it walks each index once.
//
// Rules kept:
// - The cursor keeps nothing of a rating: a rating dropped (the condition
//   went elsewhere, an error ended the statement) is gone, and an AddFilter
//   given none rates afresh.
// - Each condition's rating names its node: it serves only the tree it was
//   taken over, while that tree is alive and unchanged; the caller hands it
//   to that tree's AddFilter or drops it.
// - The ratings are trusted only while the tree stamp noted before them holds
//   (TreeStamp.h); AddFilter checks it and otherwise rates afresh. A rating
//   without a stamp (a remote cursor's, or a table not open) carries only
//   the level.
// - Move-only: the ratings move from the rating to the filter, never copied.
#pragma once

#include <cstdint>
#include <vector>

#include "dbengine/cursor/TreeStamp.h"

namespace ostrak {

class TOstrakExprToken;

// One condition's own rating: its optimise level, estimated record count and
// cost.
struct TOstrakRatedCondition {
  const TOstrakExprToken* Node = nullptr;
  uint8_t Level = 0;
  uint32_t Count = 0;
  uint64_t Cost = 0;
};

struct TOstrakFilterRating {
  TOstrakFilterRating() = default;
  TOstrakFilterRating(TOstrakFilterRating&&) noexcept = default;
  TOstrakFilterRating& operator=(TOstrakFilterRating&&) noexcept = default;
  TOstrakFilterRating(const TOstrakFilterRating&) = delete;
  TOstrakFilterRating& operator=(const TOstrakFilterRating&) = delete;

  uint8_t Level = 0;  // the whole tree's: 0 none, 1 partial, 2 full
  TTreeStamp Stamp;   // noted before the rating; Content 0: none kept
  std::vector<TOstrakRatedCondition> Conditions;
};

}  // namespace ostrak

// A deletion of many lap-table rows, run in steps (TLapRangeSteps). Each step
// is one run of the deletion's statement over a range of idx values, and so
// a transaction of its own: the lap table's transaction lock is held one
// step at a time, and another session's lap inserts (the master's timing,
// while a client copy deletes old laps through the master's server) get in
// between the steps instead of waiting for the whole deletion.
//
// Invariants:
// - The rows deleted are exactly those the statement names among the rows
//   with idx in [fromIdx, upToIdx]. idx only grows, so a row stored after
//   the bound was read is never touched: a deletion by date reads the bound
//   as it starts (what one run of the statement would have deleted then),
//   the transponder's deletion takes the one its question named.
// - A step that fails is rolled back by the engine; the steps before it stay
//   committed. Run never raises: its result says how many rows went and why
//   it stopped early.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "laps/LapRangeSteps.h"

namespace ostraktb {
class TOstrakQuery;
}

namespace laps {

// What a deletion did: the rows deleted, and why it stopped before its end
// (empty when it ran to its end).
struct TLapDeletionResult {
  int64_t deleted = 0;
  int32_t steps = 0;
  std::string failure;
};

class TLapDeletion {
 public:
  // `statement`: a DELETE of the lap table whose WHERE requires
  // "idx >= :PminIdx AND idx <= :PmaxIdx", its other parameters set.
  TLapDeletion(ostraktb::TOstrakQuery& statement, int32_t fromIdx, int32_t upToIdx,
               const TLapDeletionSteps& steps);

  // Every step; `progress` hears the share of the idx range done (0 to 100)
  // after each step that committed.
  TLapDeletionResult Run(const std::function<void(int percent)>& progress);

 private:
  ostraktb::TOstrakQuery& statement_;
  TLapRangeSteps range_;
};

}  // namespace laps

// A walk over the lap table's idx values in steps, each a transaction of its
// own (a deletion, or a read of the lap counts): the lap table is held one
// step at a time, and between two steps the window thread stores passings
// and another session's inserts get in.
//
// Invariants:
// - The steps cover [fromIdx, upToIdx] exactly once, in order; a step covers
//   at most `keys` idx values. idx values are kept as int64 so that a range
//   ending at the largest idx never wraps.
// - The first step covers `firstKeys`; after each step `keys` doubles when
//   the step was quicker than half the target and halves when it was slower
//   than the target, within [fewestKeys, mostKeys]; a step's time is
//   measured on platform::Ticks.
// - Between two steps (never after the last) the thread's events run for
//   `pauseMs` with user input held back (a plain sleep without an
//   application object): a writer waiting for the lap table looks again at
//   least every 10 ms and takes it then; on the window thread passings are
//   stored and the window paints. Nothing runs between the last step and
//   the return of Run.
#pragma once

#include <cstdint>
#include <functional>

namespace laps {

// The first step is small whatever the machine: its time is known only once
// it has run, and on a busy machine (a key costing a few milliseconds) a
// large first step held the lap table for seconds. The steps after it grow
// from there as long as they stay quick.
struct TLapDeletionSteps {
  int32_t firstKeys = 64;
  int32_t fewestKeys = 16;
  int32_t mostKeys = 131072;
  uint32_t targetMs = 200;
  uint32_t pauseMs = 20;
};

class TLapRangeSteps {
 public:
  TLapRangeSteps(int32_t fromIdx, int32_t upToIdx, const TLapDeletionSteps& steps);

  // One step over [first, last]; raises what the engine raises.
  using Step = std::function<void(int32_t first, int32_t last)>;
  // Every step; `afterStep` hears the share of the range done (0 to 100)
  // after each step. What a step raises ends the walk and is raised again.
  void Run(const Step& step, const std::function<void(int percent)>& afterStep = {});
  int32_t StepsRun() const { return stepsRun_; }

 private:
  bool Done() const { return next_ > upTo_; }
  int Percent() const;
  void Pause() const;

  const int64_t from_;
  const int64_t upTo_;
  int64_t next_;
  int64_t keys_;
  const TLapDeletionSteps steps_;
  int32_t stepsRun_ = 0;
};

}  // namespace laps

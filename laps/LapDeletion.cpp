// TLapDeletion: see LapDeletion.h.
#include "laps/LapDeletion.h"

#include "dbengine/components/Query.h"

namespace laps {

// Feeds each idx range from the stepper into the one DELETE statement and sums the rows it
// removes; the statement is held by reference, so it must outlive this object.
TLapDeletion::TLapDeletion(ostraktb::TOstrakQuery& statement, int32_t fromIdx, int32_t upToIdx,
                           const TLapDeletionSteps& steps)
    : statement_(statement), range_(fromIdx, upToIdx, steps) {}

TLapDeletionResult TLapDeletion::Run(const std::function<void(int percent)>& progress) {
  TLapDeletionResult result;
  try {
    range_.Run(
        [&](int32_t first, int32_t last) {
          statement_.ParamByName("PminIdx")->SetAsInteger(first);
          statement_.ParamByName("PmaxIdx")->SetAsInteger(last);
          statement_.ExecSQL();
          // Reached only when ExecSQL returned, so a step that throws adds nothing.
          result.deleted += statement_.RowsAffected();
        },
        progress);
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  // Read after the catch, so an early stop reports its steps too.
  result.steps = range_.StepsRun();
  return result;
}

}  // namespace laps

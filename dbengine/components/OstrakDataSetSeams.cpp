// The dataset-level provider operations. The BLOB stream (BlobStream.cpp)
// and the transfers (Transfers.cpp) live in their own units.
#include "dbengine/components/OstrakDataSet.h"

#include "dbengine/core/OstrakEngineError.h"

namespace ostraktb {

std::unique_ptr<datalayer::EUpdateError> TOstrakDataSet::PSGetUpdateException(
    const std::exception& error, const datalayer::EUpdateError* previous) {
  if (const auto* engine = dynamic_cast<const ostrak::EOstrakEngineError*>(&error)) {
    return std::make_unique<datalayer::EUpdateError>(engine->what(), std::string(), engine->ErrorCode,
                                                     previous != nullptr ? previous->ErrorCode() : 0);
  }
  return TDataSet::PSGetUpdateException(error, previous);
}

void TOstrakDataSet::PSReset() {
  TDataSet::PSReset();
  if (cursor_ != nullptr) cursor_->Refresh();
}

bool TOstrakDataSet::PSUpdateRecord(datalayer::TUpdateKind kind, datalayer::TDataSet* delta) {
  if (!OnUpdateRecord) return false;
  datalayer::TUpdateAction action = datalayer::uaFail;
  OnUpdateRecord(delta, kind, action);
  return action == datalayer::uaApplied;
}

}  // namespace ostraktb

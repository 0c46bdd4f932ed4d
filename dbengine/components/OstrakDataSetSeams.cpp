// The dataset operations other units complete: the BLOB stream and the four
// transfers answer "not supported" until their units replace these bodies;
// the dataset-level provider operations are whole here.
#include "dbengine/components/OstrakDataSet.h"

#include "dbengine/core/OstrakEngineError.h"

namespace ostraktb {

using datalayer::DatabaseError;

namespace {

// Raises a database error for BLOB streaming and the table transfers, and carries out the
// provider's error, reset and update calls. The unsupported operations all end in NotSupported,
// which builds a text such as "ImportTable is not supported" and does not return, so
// CreateBlobStream needs no return value.
[[noreturn]] void NotSupported(const char* what, const datalayer::TComponent* component) {
  DatabaseError(std::string(what) + " is not supported", component);
}

}  // namespace

std::unique_ptr<datalayer::TStream> TOstrakDataSet::CreateBlobStream(datalayer::TField* /*field*/,
                                                                    datalayer::TBlobStreamMode /*mode*/) {
  NotSupported("BLOB streaming", this);
}

void TOstrakDataSet::ImportTable(const std::string&, char, const std::vector<std::string>&, const std::string&,
                                 const std::string&, char) {
  NotSupported("ImportTable", this);
}

void TOstrakDataSet::ExportTable(const std::string&, char, const std::vector<std::string>&, const std::string&,
                                 const std::string&, char, bool) {
  NotSupported("ExportTable", this);
}

void TOstrakDataSet::LoadFromStream(datalayer::TStream&) { NotSupported("LoadFromStream", this); }

void TOstrakDataSet::SaveToStream(datalayer::TStream&) { NotSupported("SaveToStream", this); }

std::unique_ptr<datalayer::EUpdateError> TOstrakDataSet::PSGetUpdateException(
    const std::exception& error, const datalayer::EUpdateError* previous) {
  // Engine errors keep their own code, paired with that of the previous error or 0 if there is
  // none; other errors go to the base class.
  if (const auto* engine = dynamic_cast<const ostrak::EOstrakEngineError*>(&error)) {
    return std::make_unique<datalayer::EUpdateError>(engine->what(), std::string(), engine->ErrorCode,
                                                     previous != nullptr ? previous->ErrorCode() : 0);
  }
  return TDataSet::PSGetUpdateException(error, previous);
}

void TOstrakDataSet::PSReset() {
  TDataSet::PSReset();
  // A closed dataset has no cursor, so only the base reset applies.
  if (cursor_ != nullptr) cursor_->Refresh();
}

bool TOstrakDataSet::PSUpdateRecord(datalayer::TUpdateKind kind, datalayer::TDataSet* delta) {
  if (!OnUpdateRecord) return false;
  // Starting from uaFail, a handler that leaves action alone reports the record as not applied.
  // False is also the answer when no handler is set.
  datalayer::TUpdateAction action = datalayer::uaFail;
  OnUpdateRecord(delta, kind, action);
  return action == datalayer::uaApplied;
}

}  // namespace ostraktb

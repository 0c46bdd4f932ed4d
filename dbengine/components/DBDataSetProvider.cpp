// The database dataset's provider operations: transactions and statements
// on the dataset's database, and the SQL update object step.
//
// Rules kept:
// - Provider work holds usage flag 6: PSExecuteStatement for its duration
//   (put back as it was), a transaction from PSStartTransaction until
//   PSEndTransaction, which clears it on every path, also when the commit
//   or rollback fails, so the database can always let the dataset go.
// - Values reach SQL only as bound parameters, never spliced into its text.
// - Both parameter collections of the update step are freed on every path.
#include <memory>
#include <string>

#include "dbengine/components/DBDataSet.h"
#include "dbengine/components/Query.h"
#include "dbengine/components/QueryParams.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/datalayer/Params.h"
#include "dbengine/core/OstrakEngineError.h"

namespace ostraktb {

namespace {

bool IsOldValueName(const std::string& name) {
  if (name.size() < 4) return false;
  static const char kPrefix[] = "OLD_";
  for (size_t i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

// The delta's value for an update-object parameter (Empty when no field).
bool DeltaValue(datalayer::TDataSet& delta, const std::string& name, datalayer::TField*& field,
                datalayer::Variant& value) {
  const bool old = IsOldValueName(name);
  field = delta.FindField(old ? name.substr(4) : name);
  if (field == nullptr) return false;
  if (old) {
    value = field->OldValue();
  } else {
    value = field->NewValue();
    if (value.IsEmpty()) value = field->OldValue();
  }
  return true;
}

}  // namespace

bool TOstrakDBDataSet::PSUpdateRecord(datalayer::TUpdateKind kind, datalayer::TDataSet* delta) {
  if (TOstrakDataSet::PSUpdateRecord(kind, delta)) return true;
  auto* object = dynamic_cast<TOstrakSQLUpdateObject*>(UpdateObject());
  if (object == nullptr || delta == nullptr) return false;
  const std::string sql = object->GetSQL(kind);
  if (sql.empty()) return false;
  TOstrakParams split;
  TOstrakScriptPosition position;
  split.SplitStatement(sql, position, true);
  datalayer::TParams params;
  for (int i = 0; i < split.Count(); ++i) {
    datalayer::TParam* param = params.AddParam();
    param->SetName(split.Items(i)->Name());
    datalayer::TField* field = nullptr;
    datalayer::Variant value;
    if (DeltaValue(*delta, param->Name(), field, value)) param->AssignFieldValue(*field, value);
  }
  if (PSExecuteStatement(sql, &params, nullptr) == 0) {
    datalayer::DatabaseError("Record not found or changed by another user", this);
  }
  return true;
}

bool TOstrakDBDataSet::PSInTransaction() {
  TOstrakDatabase* database = NamedSession()->FindDatabase(databaseName_);
  return database != nullptr && database->InTransaction();
}

void TOstrakDBDataSet::PSStartTransaction() {
  const bool was = SetDatabaseFlag(6, true);
  try {
    database_->StartTransaction();
  } catch (...) {
    if (!was) ostrak::Quietly([this] { SetDatabaseFlag(6, false); });
    throw;
  }
}

void TOstrakDBDataSet::PSEndTransaction(bool commit) {
  struct TReleaseFlag {
    TOstrakDBDataSet& dataSet;
    ~TReleaseFlag() { ostrak::Quietly([this] { dataSet.SetDatabaseFlag(6, false); }); }
  } release{*this};
  if (database_ == nullptr) return;
  ostrak::TOstrakDatabaseManager* handle = database_->Handle();
  if (handle == nullptr || !handle->TransactionActive) {
    datalayer::DatabaseErrorFmt("Database '%s' has no active transaction", {database_->DatabaseName()}, this);
  }
  // The database's OnCommit and OnRollback belong to its own operations.
  if (commit) {
    handle->Commit(true, true, false);
  } else {
    handle->Rollback(false);
  }
}

int TOstrakDBDataSet::PSExecuteStatement(const std::string& sql, datalayer::TParams* params,
                                         std::unique_ptr<datalayer::TDataSet>* resultSet) {
  TDatabaseFlagScope flag(*this, 6);
  std::unique_ptr<TOstrakParams> values;
  if (params != nullptr && params->Count() > 0) {
    values = std::make_unique<TOstrakParams>();
    for (int i = 0; i < params->Count(); ++i) values->AddParam()->Assign(params->Items(i));
  }
  TOstrakQuery* query = nullptr;
  if (resultSet != nullptr) {
    auto made = std::make_unique<TOstrakQuery>(nullptr);
    query = made.get();
    *resultSet = std::move(made);
  }
  return database_->Execute(sql, values.get(), query);
}

}  // namespace ostraktb

// The database dataset's provider operations. Transactions and statements
// through a provider are not offered yet: each refuses plainly.
#include "dbengine/components/DBDataSet.h"

namespace ostraktb {

bool TOstrakDBDataSet::PSUpdateRecord(datalayer::TUpdateKind kind, datalayer::TDataSet* delta) {
  return TOstrakDataSet::PSUpdateRecord(kind, delta);
}

bool TOstrakDBDataSet::PSInTransaction() { return database_ != nullptr && database_->InTransaction(); }

void TOstrakDBDataSet::PSStartTransaction() { datalayer::DatabaseError(datalayer::texts::kSQLNotSupported, this); }

void TOstrakDBDataSet::PSEndTransaction(bool /*commit*/) {
  datalayer::DatabaseError(datalayer::texts::kSQLNotSupported, this);
}

int TOstrakDBDataSet::PSExecuteStatement(const std::string& sql, datalayer::TParams* params,
                                         std::unique_ptr<datalayer::TDataSet>* resultSet) {
  return TOstrakDataSet::PSExecuteStatement(sql, params, resultSet);
}

}  // namespace ostraktb

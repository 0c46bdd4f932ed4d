// Stand-ins for the source-table, join, WHERE and row-generation steps of
// the query manager until their own units land: each raises an internal
// error. The unit that builds these steps replaces this file.
#include "dbengine/sql/QueryManager.h"

namespace ostrak {

namespace {
[[noreturn]] void NotBuilt(TOstrakQueryManager& query, const char* step) {
  query.RaiseExecutionError(std::string("Internal error: ") + step + " is not available");
}
}  // namespace

void TOstrakQueryManager::PrepareSourceTables() { NotBuilt(*this, "PrepareSourceTables"); }
void TOstrakQueryManager::PrepareFunctionTables() {}
void TOstrakQueryManager::AllocateRecordBuffers() {}
void TOstrakQueryManager::AddDefaultJoins() {}
void TOstrakQueryManager::ApplyJoinClauses() {}
void TOstrakQueryManager::ConvertRightJoins() {}
void TOstrakQueryManager::SortSourceTables() {}
void TOstrakQueryManager::RenumberSourceTables() {}
void TOstrakQueryManager::CheckJoinTargets() {}
void TOstrakQueryManager::MoveWhereJoins(bool) {}
void TOstrakQueryManager::AddWhereCondition(TOstrakExprToken*) { NotBuilt(*this, "AddWhereCondition"); }
void TOstrakQueryManager::VerifyJoinConditions(bool) {}
void TOstrakQueryManager::PrepareJoinFilters() {}
void TOstrakQueryManager::ResetSourceTables() {}
void TOstrakQueryManager::ApplyWhereConditions(bool) {}
void TOstrakQueryManager::OptimizeJoinOrder() {}
bool TOstrakQueryManager::GeneratePlainRows() { NotBuilt(*this, "GeneratePlainRows"); }
bool TOstrakQueryManager::GenerateDistinctRows() { NotBuilt(*this, "GenerateDistinctRows"); }
bool TOstrakQueryManager::GenerateIdentityRow() { NotBuilt(*this, "GenerateIdentityRow"); }
bool TOstrakQueryManager::FilterSubQueryResult(TOstrakExprToken&) { NotBuilt(*this, "FilterSubQueryResult"); }

}  // namespace ostrak

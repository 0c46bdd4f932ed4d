// Execution of a prepared statement and the frame of its query plan: the
// order of work, timing, rows affected, the transaction statements, and the
// plan's header, result-set and footer sections.
//
// Rules kept:
// - Sub-queries run first, then set-operation queries; a stop requested by
//   the progress callback in one of them ends the whole execution without a
//   footer, and the statement has no result. A stop in the main query keeps
//   the rows made so far, not merged with the set-operation results.
// - Every execution starts from ResetForExecution and re-verifies the
//   conditions when the statement has parameters, so the bound values count;
//   an INSERT value that is a bare parameter is verified again only when its
//   shape changed (BindUpdateValues).
// - Plan text is written only when the plan is wanted; the statement text
//   shown is the redacted one.
// - The execution time is the elapsed tick count over the call (right across
//   one wrap of the tick counter), 0 only when no tick elapsed.
#include <string>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/ScanScope.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/StatementHost.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/util/TextConversions.h"

namespace ostrak {

namespace {

const std::string kEquals(80, '=');
const std::string kDashes(80, '-');

std::string TrimmedRight(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(0, end);
}

constexpr uint32_t kNoIndex = 255;

}  // namespace

bool TOstrakQueryManager::ExecuteStatement(TOstrakCursor*& result) {
  const uint32_t start = OsGetTickCount();
  const bool plan = PlanWanted();
  const bool main = SubQueryKind == sqTop && SetOperation == soNone;
  if (plan) {
    if (main) {
      AddPlanLine(kEquals);
      AddPlanLine("SQL statement (Executed with 4.46 Build 1)");
      AddPlanLine(kEquals);
    } else {
      AddPlanLine(kDashes);
      AddPlanLine(SubQueryKind != sqTop ? std::string("Sub-query") : std::string(SetOperationText(SetOperation)) + " query");
      AddPlanLine(kDashes);
    }
    AddPlanLine("");
    AddPlanLine(TrimmedRight(RedactedStatementText()));
    AddPlanLine("");
  }
  result = nullptr;
  RowsAffected = 0;
  ExecutionTime = 0;
  for (auto& query : SubQueries) {
    TOstrakCursor* ignored = nullptr;
    if (!query->ExecuteStatement(ignored)) return false;
  }
  for (auto& query : SetQueries) {
    TOstrakCursor* ignored = nullptr;
    if (!query->ExecuteStatement(ignored)) return false;
  }
  bool completed = true;
  switch (StatementType) {
    case stSelect:
    case stInsert:
    case stUpdate:
    case stDelete: {
      // A SELECT into a result table holds one read bracket per source table
      // from the change check before execution to its last row: its phases
      // follow each other, and a bracket of each would lock and check again.
      TOstrakScanScope scans;
      if (StatementType == stSelect && !LiveResult) {
        // A prepared statement run again still has the last run's filters on
        // its sources: they go first (joins' and all; PrepareDataExecution's
        // reset then finds none), or the bracket's change check would build
        // them again over a changed table only to have them replaced.
        ResetSourceTables();
        AddSourceScans(scans);
      }
      PrepareDataExecution();
      if (StatementType == stSelect) {
        completed = ExecuteSelect(result);
      } else if (StatementType == stInsert) {
        if (SubQueries.empty()) ExecuteInsertValues(); else ExecuteInsertSelect();
      } else if (StatementType == stUpdate) {
        ExecuteUpdate();
      } else {
        ExecuteDelete();
      }
      break;
    }
    case stStartTransaction:
    case stRollbackTransaction:
    case stCommitTransaction:
      ExecuteTransactionStatement();
      break;
    default:
      if (StatementType >= stCreateTable && StatementType <= stDropIndex) ExecuteTableStatement();
      break;
  }
  const uint32_t elapsed = OsTicksElapsed(start, OsGetTickCount());
  ExecutionTime = static_cast<double>(static_cast<int64_t>(elapsed)) / 1000.0;
  // A stopped sub-query or set-operation query ends the whole statement; the
  // main query keeps the rows it made.
  if (!completed && !main) return false;
  if (plan) {
    if (main) {
      AddPlanLine(kEquals);
      AddPlanLine(">>>>> " + std::to_string(RowsAffected) + " rows affected in " + FloatToEngineText(ExecutionTime) +
                  " seconds");
      AddPlanLine(kEquals);
    } else {
      AddPlanLine(kDashes);
      AddPlanLine("");
    }
  }
  return true;
}

// The common steps of SELECT, INSERT, UPDATE and DELETE.
void TOstrakQueryManager::PrepareDataExecution() {
  ResetForExecution();
  if (Statement->GetParams().Count() > 0) {
    if (HasWhere && WhereExpr != nullptr) VerifyWhereExpression();
    if (HasScanExpression && ScanExpression != nullptr) VerifyScanExpression();
    if (HasJoins) VerifyJoinConditions(true);
    // INSERT and UPDATE values take the new parameter values too.
    if ((StatementType == stInsert || StatementType == stUpdate) && !UpdateValues.empty())
      BindUpdateValues(true);
  }
  const bool insertValues = StatementType == stInsert && SubQueries.empty();
  if (!insertValues) WriteTablesInvolved();
  CheckFunctionTables();
}

void TOstrakQueryManager::ResetForExecution() {
  ResetSourceTables();
  SubQueryFilter = 0;
  if (UnoptimizedWhere != nullptr) FreeExprTree(UnoptimizedWhere);
  UnoptimizedWhere = nullptr;
  HasUnoptimizedWhere = false;
}

void TOstrakQueryManager::ExecuteTransactionStatement() {
  TOstrakDatabaseManager* database = GetDatabase();
  if (database == nullptr) RaiseExecutionError("Internal error: the statement has no database");
  const std::string name = database->GetDatabaseName();
  if (StatementType == stStartTransaction) {
    if (database->TransactionActive) RaiseExecutionError("Transaction already in progress for " + name + " database");
    CheckStatementRight(database);
    database->StartTransaction(false, TransactionTables);
    return;
  }
  if (!database->TransactionActive) RaiseExecutionError("No transaction in progress for " + name + " database");
  if (StatementType == stRollbackTransaction) {
    database->Rollback(false);
  } else {
    database->Commit(CommitFlush, true, false);
  }
}

void TOstrakQueryManager::WriteOrderLine(uint32_t indexNumber) {
  TOstrakSourceTable* first = FirstSourceTable();
  const std::string table = first != nullptr ? first->TableName : std::string();
  if (indexNumber == kNoIndex) {
    AddPlanLine("Result set will be in physical record order for the table " + table);
  } else if (indexNumber == 0) {
    AddPlanLine("Result set will be ordered by the primary index for the table " + table);
  } else {
    std::string index;
    if (first != nullptr && first->Cursor != nullptr) index = first->Cursor->GetIndexDef(indexNumber).Name();
    AddPlanLine("Result set will be ordered by the secondary index " + index + " for the table " + table);
  }
}

// The name of a result-table field, for the plan.
std::string TOstrakQueryManager::ResultColumnName(uint16_t fieldNumber) const {
  const TOstrakFieldDesc* def = ResultCursor != nullptr ? ResultCursor->GetTableFieldDef(fieldNumber) : nullptr;
  return def != nullptr ? def->Name() : std::string();
}

void TOstrakQueryManager::WriteCannedShape() {
  AddPlanLine("Result Set Generation");
  AddPlanLine("---------------------");
  AddPlanLine("");
  AddPlanLine("Result set will be canned");
  AddPlanLine("");
  if (AggregatesWithoutGroupBy) {
    AddPlanLine("Result set will consist of one grouped row");
    AddPlanLine("");
  } else if (HasGroupBy) {
    AddPlanLine("Result set will consist of one or more grouped rows");
    AddPlanLine("");
    AddPlanLine("Result set will be grouped by the following column(s) using a temporary index:");
    AddPlanLine("");
    const TOstrakIndexDesc& group = ResultCursor->GetIndexDef(1);
    for (uint32_t i = 0; i < group.FieldCount(); ++i) {
      if (group.FieldNumber(i) >= kRecordHashFieldNumber) continue;
      AddPlanLine(ResultColumnName(group.FieldNumber(i)));
    }
    AddPlanLine("");
    if (HasHaving && HavingExpr != nullptr) {
      AddPlanExpression(ExprTreeText(HavingExpr));
      AddPlanLine("will be applied to each grouped row in the result set after the result set is generated");
      AddPlanLine("");
    }
  } else if (Distinct) {
    AddPlanLine("Result set will consist of one or more distinct rows");
    AddPlanLine("");
    AddPlanLine("Duplicate result set rows will be removed using a temporary index on all of the result set columns");
    AddPlanLine("");
  } else {
    AddPlanLine("Result set will consist of one or more rows");
    AddPlanLine("");
  }
}

void TOstrakQueryManager::WriteCannedOrder() {
  if (HasOrderBy && OrderByIndexUsable) {
    WriteOrderLine(OrderByIndexNumber);
    AddPlanLine("");
  } else if (HasOrderBy) {
    AddPlanLine(std::string("Result set will be ordered by the following column(s) using a ") +
                (OrderByNoCase ? "case-insensitive" : "case-sensitive") + " temporary index:");
    AddPlanLine("");
    const TOstrakIndexDesc& primary = ResultCursor->GetIndexDef(0);
    for (uint32_t i = 0; i < primary.FieldCount(); ++i) {
      if (primary.FieldNumber(i) >= kRecordHashFieldNumber) continue;
      AddPlanLine(ResultColumnName(primary.FieldNumber(i)) + " " + (primary.FieldDescending(i) != 0 ? "DESC" : "ASC"));
    }
    AddPlanLine("");
  } else if (HasGroupBy && !AggregatesWithoutGroupBy) {
    AddPlanLine("Result set will be ordered by the temporary index created for the grouping");
    AddPlanLine("");
  }
  if (!SetQueries.empty()) {
    AddPlanLine("Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT operations, "
                "and any distinct merging will use a temporary index");
    AddPlanLine("");
  }
}

void TOstrakQueryManager::WriteExecutionSections() {
  if (HasScanExpression && ScanExpression != nullptr) {
    AddPlanLine("Scan Expression Execution");
    AddPlanLine("-------------------------");
    AddPlanLine("");
    AddPlanExpression(ExprTreeText(ScanExpression));
    AddPlanLine("is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is "
                "generated");
    AddPlanLine("");
  }
  if (!HasJoins || StatementType != stSelect) return;
  AddPlanLine("Join Execution");
  AddPlanLine("--------------");
  AddPlanLine("");
  if (JoinOptimizeCosts) {
    AddPlanLine("Costs ARE being taken into account when executing this join");
    AddPlanLine("Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to stop "
                "considering costs when optimizing this join");
  } else {
    AddPlanLine("Costs ARE NOT being taken into account when executing this join");
    AddPlanLine("Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider "
                "costs when optimizing this join");
  }
  AddPlanLine("");
}

// The result table's index for the rows being generated.
uint32_t TOstrakQueryManager::GenerationIndex() const {
  if (Distinct) return 1;
  if (HasGroupBy) return AggregatesWithoutGroupBy ? 0 : 1;
  if (SubQueryKind == sqIn || SetOperation != soNone) return kNoIndex;
  return 0;
}

bool TOstrakQueryManager::ExecuteSelect(TOstrakCursor*& result) {
  const bool plan = PlanWanted();
  bool completed = true;
  if (LiveResult) {
    if (plan) {
      AddPlanLine("Result Set Generation");
      AddPlanLine("---------------------");
      AddPlanLine("");
      AddPlanLine("Result set will be live");
      AddPlanLine("");
      AddPlanLine("Result set will consist of one or more rows");
      AddPlanLine("");
      WriteOrderLine((SubQueryKind == sqIn || SetOperation != soNone) ? kNoIndex : OrderByIndexNumber);
      AddPlanLine("");
    }
    ApplyWhereConditions(false);
  } else {
    if (ResultCursor == nullptr) RaiseExecutionError("Internal error: the result table has no cursor");
    if (plan) {
      WriteCannedShape();
      WriteCannedOrder();
    }
    ResultCursor->DropAllFilters(false);
    ResultCursor->EmptyTable();
    ResultCursor->SetIndexKeepingView(GenerationIndex());
    ApplyWhereConditions(true);
    if (HasJoins && !OrderByIndexUsable) OptimizeJoinOrder();
    ApplyWhereConditions(false);
    if (plan) WriteExecutionSections();
    // Under the source scans ExecuteStatement opened.
    completed = GenerateWithoutUndo([this] { return GenerateRows(); });
    // A stopped query reports the rows made so far, unmerged.
    if (completed && !SetQueries.empty()) MergeSetOperations();
    ResultCursor->ResetView();
    ResultCursor->SetIndexKeepingView(0);
    ResultCursor->SetToBegin();
  }
  RowsAffected = ResultCursor != nullptr ? ResultCursor->GetRecordCount() : 0;
  result = ResultCursor;
  Executed = true;
  return completed;
}

void TOstrakQueryManager::AddSourceScans(TOstrakScanScope& scope) {
  for (auto& table : SourceTables) {
    if (table->Cursor != nullptr && table->Cursor->IsOpen()) scope.Add(*table->Cursor);
  }
}

// A stop requested through the progress callback keeps the rows made so
// far: the result is reported as it is, and the stop is returned (false).
bool TOstrakQueryManager::GenerateRows() {
  if (IdentityQuery) return GenerateIdentityRow();
  if (AggregatesWithoutGroupBy) return GenerateAggregateRow();
  if (HasGroupBy) return GenerateGroupedRows();
  if (Distinct) return GenerateDistinctRows();
  return GeneratePlainRows();
}

std::string TOstrakQueryManager::DescribeJoins() const {
  const TOstrakSourceTable* driver = FirstSourceTable();
  if (driver == nullptr) return std::string();
  std::string text = "The driver table is the " + driver->TableName + " table (" + driver->CorrelationName + ")";
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) {
      const TOstrakSourceTable* target = join->Target;
      text += "\r\n\r\nThe " + table->TableName + " table (" + table->CorrelationName + ") is joined to the " +
              target->TableName + " table (" + target->CorrelationName + ") with ";
      if (join->JoinType == jtCartesian) {
        text += std::string("a ") + JoinTypeText(join->JoinType);
        continue;
      }
      std::string condition =
          join->Condition != nullptr ? ExprTreeText(join->Condition) : std::string();
      if (target->ResidualCondition != nullptr) {
        const std::string own = ExprTreeText(target->ResidualCondition);
        condition = condition.empty() ? own : condition + " AND " + own;
      }
      text += std::string("the ") + JoinTypeText(join->JoinType) + " expression:\r\n\r\n" + condition;
    }
  }
  return text;
}

}  // namespace ostrak

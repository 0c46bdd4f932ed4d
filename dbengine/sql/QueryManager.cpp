// The query manager's object, services and release order (QueryManager.h).
#include "dbengine/sql/QueryManager.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dbengine/core/DatabaseRights.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/sql/PlanList.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Overwrites a string's bytes before it is emptied, so the text does not
// stay behind in freed memory.
void WipeText(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroes as stores
  // nobody reads.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

const char* OptimizationLevelText(uint8_t level) {
  switch (level) {
    case 0: return "UN-OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    case 2: return "OPTIMIZED";
    default: return "";
  }
}

const char* SetOperationText(uint8_t operation) {
  switch (operation) {
    case soUnion: return "UNION";
    case soUnionAll: return "UNION ALL";
    case soIntersect: return "INTERSECT";
    case soIntersectAll: return "INTERSECT ALL";
    case soExcept: return "EXCEPT";
    case soExceptAll: return "EXCEPT ALL";
    default: return "";
  }
}

TOstrakQueryManager::TOstrakQueryManager(IOstrakSqlStatement* statement) : Statement(statement) {}

TOstrakQueryManager::~TOstrakQueryManager() {
  // The secrets go first: WipeSecrets climbs ParentQuery to read the top query's secretRanges_.
  // Nested queries are destroyed inside their parent's Release, while that member still exists.
  WipeSecrets();
  Release();
}

// The design's order: lists of names, join lists, tables, the result, the
// columns and definitions, ORDER BY and GROUP BY, the conditions, and the
// nested queries last (their trees are not referred to by anything freed
// before them).
void TOstrakQueryManager::Release() {
  ExportColumns.clear();
  TransactionTables.clear();
  StopWords.Clear();
  // A join's Target points at another table, so the joins are dropped while every table still
  // exists.
  ClearJoinLists();
  SourceTables.clear();
  FunctionTables.clear();
  TriedDrivers.clear();
  JoinExpressions.clear();
  // When ResultIsSourceCursor is set, the cursor may have gone with its source table by now;
  // FreeResult then only clears the pointer and does not touch the cursor.
  FreeResult();
  ResultFields.clear();
  AggregateFields.clear();
  pendingAggregates_.clear();
  UpdateFields.clear();
  UpdateValues.clear();
  CreateFields.clear();
  CreateIndexes.clear();
  TextIndex.reset();
  FreeFieldDefs();
  FreeIndexDefs();
  OrderByFields.clear();
  GroupByFields.clear();
  FreeExprTree(WhereExpr);
  FreeExprTree(HavingExpr);
  FreeExprTree(ScanExpression);
  FreeExprTree(UnoptimizedWhere);
  SubQueries.clear();
  SetQueries.clear();
}

TOstrakExprParser& TOstrakQueryManager::Parser() { return Statement->GetParser(); }

TOstrakExprVerifier& TOstrakQueryManager::Verifier() { return Statement->GetVerifier(); }

TOstrakQueryManager& TOstrakQueryManager::Root() {
  TOstrakQueryManager* q = this;
  while (q->ParentQuery != nullptr) q = q->ParentQuery;
  return *q;
}

void TOstrakQueryManager::AddSubQuery(std::unique_ptr<TOstrakQueryManager> query) {
  SubQueries.push_back(std::move(query));
}

void TOstrakQueryManager::AddSetQuery(std::unique_ptr<TOstrakQueryManager> query) {
  SetQueries.push_back(std::move(query));
}

// Leaves the pointers null and the shape empty, so a second call does nothing. The cursor is kept
// or deleted before the database is given back, since it still works on that database.
void TOstrakQueryManager::FreeResult() {
  if (ResultCursor != nullptr && !ResultIsSourceCursor) {
    // The result's database keeps it, emptied, for the next of its shape.
    bool kept = false;
    if (!ResultShape.empty() && ResultDatabase != nullptr && ResultCursor->Database() == ResultDatabase) {
      try {
        if (ResultCursor->EmptyResultForReuse()) {
          ResultDatabase->KeepResult(ResultCursor, std::move(ResultShape));
          // Set only after KeepResult has returned: from then on the database has the cursor and
          // it must not be deleted here.
          kept = true;
        }
      } catch (...) {
        // Keeping a result is optional, and this also runs from the destructor, where an escaping
        // exception would end the program. A failure therefore falls back to deleting the cursor.
        kept = false;
      }
    }
    if (!kept) delete ResultCursor;
  }
  ResultCursor = nullptr;
  ResultShape.clear();
  ResultTaken = false;
  ResultDefs.reset();
  if (ResultDatabase != nullptr) {
    TOstrakDatabaseManager* database = ResultDatabase;
    // Cleared before the close, so that a failing close cannot lead to the same use being given
    // back twice.
    ResultDatabase = nullptr;
    if (database->Session != nullptr) database->Session->CloseDataDirectory(database, false);
  }
}

void TOstrakQueryManager::FreeFieldDefs() { FieldDefs.clear(); }

void TOstrakQueryManager::FreeIndexDefs() {
  IndexDefs.clear();
  IndexDefCount = 0;
}

void TOstrakQueryManager::ClearJoinLists() {
  for (auto& table : SourceTables) table->Joins.clear();
}

void TOstrakQueryManager::RaiseExecutionError(const std::string& message) {
  Statement->RaiseSqlExecutionError(message);
  // The function is declared noreturn, and returning from it would be undefined behaviour. The
  // throw covers a statement whose raise call comes back.
  throw std::logic_error("the statement did not raise its execution error");
}

uint16_t TOstrakQueryManager::GetProgressStep() { return Statement->GetProgressStep(); }

void TOstrakQueryManager::CheckStatementRight(TOstrakDatabaseManager* database) {
  // A SELECT ... INTO makes (or replaces) the table it names.
  const int32_t right = StatementType == stSelect && !TargetTableName.empty()
                            ? kCreateTableRight
                            : StatementRightNumber(StatementType);
  TOstrakSessionManager* session = GetSession();
  // A negative right number means the statement type has no right to check; without a session
  // there is nobody to ask.
  if (right < 0 || session == nullptr) return;
  session->DoCheckDatabaseRight(database, right);
}

TOstrakSessionManager* TOstrakQueryManager::GetSession() { return Statement->GetSession(); }

TOstrakDatabaseManager* TOstrakQueryManager::GetDatabase() { return Statement->GetDatabase(); }

bool TOstrakQueryManager::PlanWanted() const { return Statement->PlanWanted(); }

TOstrakSourceTable* TOstrakQueryManager::FirstSourceTable() const {
  return SourceTables.empty() ? nullptr : SourceTables.front().get();
}

void TOstrakQueryManager::AddPlanLine(const std::string& text) { Statement->GetPlan().Add(WrapPlanText(text)); }

void TOstrakQueryManager::AddPlanExpression(const std::string& text) {
  AddPlanLine("The expression:");
  AddPlanLine("");
  AddPlanLine(text);
  AddPlanLine("");
}

// The top query keeps the literals' places as offsets in the parser's text, and textStart_ shifts
// them to this query's text. With textStart_ 100, a literal at 120 to 130 is replaced at 20 to 30.
std::string TOstrakQueryManager::RedactedStatementText() const {
  const TOstrakQueryManager* root = this;
  while (root->ParentQuery != nullptr) root = root->ParentQuery;
  std::string text = StatementText;
  // From the last literal back, so earlier offsets stay valid.
  std::vector<std::pair<int32_t, int32_t>> ranges = root->secretRanges_;
  std::sort(ranges.begin(), ranges.end());
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    const int64_t from = int64_t{it->first} - textStart_;
    const int64_t to = int64_t{it->second} - textStart_;
    // A nested query sees the ranges of the whole statement, so those not lying fully within its
    // own text are passed over.
    if (from < 0 || to > static_cast<int64_t>(text.size()) || from >= to) continue;
    text.replace(static_cast<size_t>(from), static_cast<size_t>(to - from), "'********'");
  }
  return text;
}

// One recorded literal anywhere in the statement is enough to wipe this query's whole text.
// RedactedStatementText then returns an empty string, so call it before this.
void TOstrakQueryManager::WipeSecrets() {
  WipeText(Password);
  const TOstrakQueryManager* root = this;
  while (root->ParentQuery != nullptr) root = root->ParentQuery;
  // The text holds the literal; it is not needed once the query goes.
  if (!root->secretRanges_.empty()) WipeText(StatementText);
}

}  // namespace ostrak

// Preparation of SELECT, INSERT, UPDATE and DELETE: the select list against
// ORDER BY, GROUP BY and DISTINCT, the decision between a live result and a
// result table, the index shortcuts, INSERT and UPDATE columns matched with
// their values, and the execution-time helpers of the source tables.
//
// Rules kept:
// - Sub-queries and set-operation queries are prepared before the query that
//   holds them; preparation stops at the first error (11949 through the
//   verifier, at the offending token).
// - A live result is the first source table's own cursor; its table manager
//   is held once more for a top-level query, and the table manager gives the
//   hold back when the cursor serving the result closes.
// - The MIN/MAX index shortcut uses only an index that orders exactly as the
//   aggregate compares: for a text column its first key field must be
//   case-sensitive and the table's locale the statement's.
#include <algorithm>
#include <string>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/StatementHost.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

namespace {

// Turns a parsed statement into something ready to execute, dispatching on its type after its
// nested queries are done. A SELECT verifies its columns, looks for usable indexes and then either
// takes over the source table's cursor or builds a result table. INSERT resolves target columns
// before binding values to them; UPDATE does the same between its join and filter steps, which
// DELETE shares. The steps communicate through members of the query manager, such as
// OrderByIndexUsable, HasGroupBy and LiveResult, so their order matters. Errors are raised from
// wherever a check fails, so later steps may rely on earlier ones having passed.
constexpr uint32_t kPhysicalIndex = 255;

}  // namespace

// Nested queries go first because the outer one reads their outcome: an INSERT from a SELECT, for
// instance, builds its values from the sub-query's ResultFields and chooses their form by its
// LiveResult.
void TOstrakQueryManager::PrepareSqlStatement() {
  for (auto& query : SubQueries) query->PrepareSqlStatement();
  for (auto& query : SetQueries) query->PrepareSqlStatement();
  switch (StatementType) {
    case stSelect: PrepareSelect(); break;
    case stInsert: PrepareInsert(); break;
    case stUpdate: PrepareUpdate(); break;
    case stDelete: PrepareDelete(); break;
    case stCreateTable: PrepareCreateTable(); break;
    case stAlterTable: PrepareAlterTable(); break;
    case stCreateIndex: PrepareCreateIndex(); break;
    default:
      // The range test depends on the declaration order of the statement types: a type placed
      // between stEmptyTable and stRenameTable gets a result table here, while a type outside the
      // tested ones passes through without any preparation.
      if ((StatementType >= stEmptyTable && StatementType <= stRenameTable) || StatementType == stDropIndex)
        OpenResultTable();
      break;
  }
}

// SELECT.

void TOstrakQueryManager::PrepareSelect() {
  // An identity query gets its result table at once and skips source tables, column verification
  // and index lookup.
  if (IdentityQuery) {
    OpenResultTable();
    CreateResultTable();
    return;
  }
  if (Distinct && HasGroupBy) Distinct = false;
  PrepareSourceTables();
  VerifyResultColumns();
  if (!HasGroupBy) {
    // This test has to come before HasGroupBy is set below for aggregate-only lists. As it stands,
    // SELECT MAX(x) with a HAVING but no GROUP BY is refused, although the same query without
    // HAVING is treated as grouped.
    if (HasHaving && HavingExpr != nullptr)
      Verifier().RaiseErrorAt(HavingExpr->Line, HavingExpr->Column,
                              "A GROUP BY clause must exist in order to use the HAVING clause");
    // A list of aggregates alone, such as SELECT MIN(x), MAX(x), is handled as grouped with no
    // GROUP BY items. Setting HasGroupBy also makes CanUseSourceCursor refuse a live result, since
    // the source cursor delivers table rows and not the aggregated one.
    AggregatesWithoutGroupBy = AggregatesOnly();
    if (AggregatesWithoutGroupBy) HasGroupBy = true;
    FindAggregateIndex();
  }
  // Validation fills in ColumnNumber for items given by name. FindOrderByIndex gives up on an item
  // whose number is 0, so it must run after this, and CanUseSourceCursor in turn needs the result
  // of that index search.
  if (HasOrderBy) ValidateOrderBy();
  FindOrderByIndex();
  if (CanUseSourceCursor()) {
    PrepareLiveSelect();
  } else {
    PrepareCannedSelect();
  }
}

// Serves the result straight from the first source table's cursor. CanUseSourceCursor has already
// ensured a single source table without joins, so no join, sorting or grouping step appears here.
void TOstrakQueryManager::PrepareLiveSelect() {
  ResultIsSourceCursor = true;
  LiveResult = true;
  if (HasWhere && WhereExpr != nullptr) {
    VerifyWhereExpression();
    MoveWhereJoins(NoWhereJoins);
  }
  TOstrakSourceTable* first = FirstSourceTable();
  if (first == nullptr || first->Cursor == nullptr) RaiseExecutionError("Internal error: the live result has no cursor");
  TOstrakCursor* cursor = first->Cursor;
  // Testing ResultSet keeps the hold single: a cursor already marked is neither marked nor held
  // again. Sub-queries and members of a set operation take no hold.
  if (SubQueryKind == sqTop && SetOperation == soNone && !cursor->ResultSet) {
    // Marked as serving a result, the cursor gives this hold back when it
    // closes.
    cursor->ResultSet = true;
    if (cursor->Table() != nullptr) cursor->Table()->IncHoldCount();
  }
  PrepareFunctionTables();
  SetLiveFieldDefs();
  ResultCursor = cursor;
  // IN sub-queries and set-operation queries are read under index number 255, even if an ORDER BY
  // index was found. Otherwise the matched index is set: an ORDER BY served by slot 3 selects 3,
  // and a query without ORDER BY selects 0.
  const bool physical = SubQueryKind == sqIn || SetOperation != soNone;
  cursor->SetIndexKeepingView(physical ? kPhysicalIndex : (OrderByIndexUsable ? OrderByIndexNumber : 0u));
}

// Prepares a SELECT whose rows are written to a result table. The joins are completed and
// converted before the source tables are sorted, and the tables are renumbered after the sort,
// before the join targets are checked and the scan and join conditions prepared.
void TOstrakQueryManager::PrepareCannedSelect() {
  LiveResult = false;
  ResultIsSourceCursor = false;
  AllocateRecordBuffers();
  AddDefaultJoins();
  ApplyJoinClauses();
  ConvertRightJoins();
  // The earlier index search served the choice between live and result table. A negative TopCount
  // means no TOP, and then the flag is cleared so that no ORDER BY index stays marked as usable;
  // with TOP the search is repeated now that the joins have been converted.
  if (TopCount >= 0) {
    FindOrderByIndex();
  } else {
    OrderByIndexUsable = false;
  }
  if (HasWhere && WhereExpr != nullptr) {
    VerifyWhereExpression();
    MoveWhereJoins(NoWhereJoins);
  }
  if (HasHaving && HavingExpr != nullptr) {
    VerifyHavingExpression(0);
    CheckHavingAggregates();
    VerifyHavingExpression(1);
  }
  SortSourceTables();
  RenumberSourceTables();
  CheckJoinTargets();
  // The test is on the items and not on HasGroupBy, which is also true for a list of aggregates
  // alone. SELECT DISTINCT MAX(x) therefore has no items to validate and goes to the DISTINCT
  // check.
  if (!GroupByFields.empty()) {
    ValidateGroupBy();
  } else if (Distinct) {
    ValidateDistinct();
  }
  PrepareScanAndJoins();
  OpenResultTable();
  CreateResultTable();
  PrepareFunctionTables();
}

// The scan expression verified, then each join's condition verified and
// distributed, and the WHERE joins the distribution made possible moved.
void TOstrakQueryManager::PrepareScanAndJoins() {
  if (HasScanExpression && ScanExpression != nullptr) VerifyScanExpression();
  // Without joins nothing was distributed, so the WHERE expression needs no second pass for joins
  // to move.
  if (!HasJoins) return;
  VerifyJoinConditions(true);
  PrepareJoinFilters();
  if (HasWhere && WhereExpr != nullptr) MoveWhereJoins(NoWhereJoins);
}

// Decides whether the rows can be read from the table's own cursor. That requires a requested live
// result, one source table, and nothing that combines, groups, limits or removes duplicates among
// rows. It relies on flags set by the column verification and by FindOrderByIndex, so it must be
// called after both.
bool TOstrakQueryManager::CanUseSourceCursor() const {
  if (!RequestLive || !TargetTableName.empty() || Distinct || HasJoins || SourceTables.size() != 1) return false;
  if (HasGroupBy || HasAggregateExpressions || HasHaving) return false;
  // A live cursor is not sorted, so an ORDER BY is acceptable only if an index of the table
  // already gives that order.
  if (HasOrderBy && (!OrderByIndexUsable || OrderByOnCalculated)) return false;
  if (HasCalculatedBlobs || TopCount >= 0 || !SetQueries.empty() || !SubQueries.empty()) return false;
  switch (SubQueryKind) {
    case sqTop:
      // The merge reads a right-hand query's calculated columns wrong from
      // the source table's cursor; such a query gets its own result table.
      return SetOperation == soNone || !HasCalculatedFields;
    case sqIn:
      return !HasCalculatedFields;
    // For INSERT INTO t SELECT ... FROM t, reading live would let the scan meet rows the same
    // statement has just inserted. The source then gets a result table, which separates reading
    // from writing.
    case sqInsertSource: {
      const TOstrakQueryManager* insert = ParentQuery;
      if (insert == nullptr) return false;
      const TOstrakSourceTable* target = insert->FirstSourceTable();
      return target == nullptr || !InsertTargetIsSource(*target);
    }
    default:
      return false;
  }
}

bool TOstrakQueryManager::AggregatesOnly() const { return HasAggregateColumns && !HasPlainColumns; }

// Looks for a shortcut for a query whose only visible column is COUNT(*), MIN(x) or MAX(x) over
// one table. Both members are reset first, so each early return leaves the shortcut off.
void TOstrakQueryManager::FindAggregateIndex() {
  AggregateIndexUsable = false;
  AggregateIndexNumber = 0;
  if (!SubQueries.empty() || SourceTables.size() != 1 || VisibleColumnCount() != 1) return;
  const TOstrakResultField* column = nullptr;
  for (const auto& field : ResultFields) {
    if (!field->Hidden) {
      column = field.get();
      break;
    }
  }
  if (column == nullptr) return;
  // COUNT(*) needs no particular key order, so the shortcut is marked usable with the index number
  // left at 0. COUNT(x) does not qualify and fails the next test.
  if (column->AggregateKind == akCount && column->CountStar) {
    AggregateIndexUsable = true;
    return;
  }
  if (column->AggregateKind != akMin && column->AggregateKind != akMax) return;
  // MIN(x) or MAX(x) of a plain column: x itself must be the argument.
  const TOstrakExprToken* argument = nullptr;
  // Only a direct column qualifies: MAX(x) passes, while the argument of MAX(x + 1) is not a
  // column token and ends the search.
  const TOstrakExprToken* node = column->Expression;
  if (node != nullptr && node->Kind == tkFunction && node->ParamCount() == 1) argument = node->GetParam(0);
  if (argument == nullptr || argument->Kind != tkColumn) return;
  const TOstrakSourceTable* table = FirstSourceTable();
  if (table == nullptr || table->Cursor == nullptr) return;
  TOstrakCursor& cursor = *table->Cursor;
  const uint16_t fieldNumber = argument->FieldNumber;
  uint32_t indexNumber = 0;
  if (!cursor.FindIndexForFields(1, &fieldNumber, false, false, indexNumber)) return;
  const TOstrakIndexDesc& index = cursor.GetIndexDef(indexNumber);
  // A case-insensitive index or one in another locale may put a different text at its end than the
  // aggregate would choose, so the first or last key would not be the answer. Other data types
  // skip this test.
  if (argument->DataType == dtString && (index.CaseInsensitive() != 0 || cursor.GetLocaleID() != LocaleID)) return;
  AggregateIndexUsable = true;
  AggregateIndexNumber = static_cast<uint8_t>(indexNumber);
}

// Describes the ORDER BY as an index definition and searches the first table's indexes for one
// that matches. An item the description can't express ends the search with OrderByIndexUsable
// false. The resets at the top matter because the search can run twice for one SELECT.
void TOstrakQueryManager::FindOrderByIndex() {
  OrderByIndexUsable = false;
  OrderByIndexNumber = 0;
  OrderByOnCalculated = false;
  if (!HasOrderBy || OrderByFields.empty()) return;
  const TOstrakSourceTable* first = FirstSourceTable();
  TOstrakIndexDesc wanted;
  wanted.SetCaseInsensitive(OrderByNoCase ? 1 : 0);
  uint8_t count = 0;
  bool descending = false;
  for (const auto& item : OrderByFields) {
    const uint16_t number = item->ColumnNumber;
    // Column numbers are 1-based positions in the select list: ORDER BY 2 reads ResultFields[1]. A
    // 0 is an item not yet resolved, and would underflow the subscript.
    if (number == 0 || number > ResultFields.size()) return;
    const TOstrakResultField& column = *ResultFields[number - 1];
    if (column.Calculated || column.AggregateKind != akNone) {
      OrderByOnCalculated = true;
      return;
    }
    // An index covers the columns of one table, so a single item from another table rules out the
    // whole ORDER BY.
    if (column.SourceTable != first) return;
    if (count >= kMaxKeyFields) return;
    wanted.SetFieldNumber(count, column.SourceFieldNumber);
    wanted.SetFieldDescending(count, item->Descending ? 1 : 0);
    // Direction is kept for each field and once for the whole index, where one descending item is
    // enough: ORDER BY a, b DESC gives field flags 0 and 1 and an index flag of 1.
    descending = descending || item->Descending;
    ++count;
  }
  wanted.SetFieldCount(count);
  wanted.SetDescending(descending ? 1 : 0);
  if (!SetQueries.empty() || first == nullptr || first->Cursor == nullptr) return;
  const TOstrakCursor& cursor = *first->Cursor;
  // The implicit ORDER BY of an IN sub-query only needs the key order.
  const bool compareCase = !(SubQueryKind == sqIn && ImplicitOrderBy);
  // Slots are tried in ascending order and the first match wins. The last slot is left out of the
  // search, and slots without key fields are skipped.
  for (uint32_t slot = 0; slot < kIndexSlotCount - 1; ++slot) {
    const TOstrakIndexDesc& candidate = cursor.GetIndexDef(slot);
    if (candidate.FieldCount() == 0) continue;
    if (compareCase && candidate.CaseInsensitive() != wanted.CaseInsensitive()) continue;
    if (!cursor.IndexMatchesFields(wanted, candidate, true, false)) continue;
    OrderByIndexUsable = true;
    OrderByIndexNumber = static_cast<uint8_t>(slot);
    return;
  }
}

// Checks.

template <typename Item>
void TOstrakQueryManager::ValidateItems(std::vector<std::unique_ptr<Item>>& items, const char* clause) {
  TOstrakExprVerifier& v = Verifier();
  const std::string name(clause);
  // The error points at the first item beyond the limit, which is the one at subscript
  // kMaxResultColumns. Terms may be null throughout this method, in which case the position is
  // reported as 0, 0.
  if (items.size() > kMaxResultColumns) {
    TOstrakExprToken* at = items[kMaxResultColumns]->Term;
    v.RaiseErrorAt(at != nullptr ? at->Line : 0, at != nullptr ? at->Column : 0,
                   "Maximum number of " + name + " columns (1024) exceeded");
  }
  for (auto& item : items) {
    TOstrakExprToken* term = item->Term;
    const int32_t line = term != nullptr ? term->Line : 0;
    const int32_t column = term != nullptr ? term->Column : 0;
    // An item given by position only needs a range and BLOB check. The range check must come
    // first, as it guards the subscript on the next line.
    if (item->ColumnNumber != 0) {
      if (item->ColumnNumber > ResultFields.size()) v.RaiseExpected(term, "column number");
      if (ResultFields[item->ColumnNumber - 1]->ResultDataType == dtBlob)
        v.RaiseErrorAt(line, column, "Invalid " + name + " BLOB column number");
      continue;
    }
    uint16_t number = 0;
    const TOstrakResultField* field = FindResultField(false, item->ColumnName, number, item->TableName);
    if (field == nullptr) v.RaiseExpected(term, "column name");
    // From here on a named item is equal to one given by position, which is what FindOrderByIndex
    // works with.
    item->ColumnNumber = number;
    if (field->ResultDataType == dtBlob) v.RaiseErrorAt(line, column, "Invalid " + name + " BLOB column name");
  }
}

void TOstrakQueryManager::ValidateOrderBy() { ValidateItems(OrderByFields, "ORDER BY"); }
void TOstrakQueryManager::ValidateGroupBy() { ValidateItems(GroupByFields, "GROUP BY"); }

// Checks the visible columns alone, so hidden ones neither count towards the limit nor are refused
// for being BLOBs.
void TOstrakQueryManager::ValidateDistinct() {
  TOstrakExprVerifier& v = Verifier();
  size_t visible = 0;
  for (const auto& field : ResultFields) {
    if (field->Hidden) continue;
    ++visible;
    const TOstrakExprToken* e = field->Expression;
    const int32_t line = e != nullptr ? e->Line : 0;
    const int32_t column = e != nullptr ? e->Column : 0;
    if (visible > kMaxResultColumns) v.RaiseErrorAt(line, column, "Maximum number of DISTINCT columns (1024) exceeded");
    if (field->ResultDataType == dtBlob) v.RaiseErrorAt(line, column, "Invalid DISTINCT BLOB column");
  }
}

// INSERT, UPDATE and DELETE.

void TOstrakQueryManager::PrepareInsert() {
  PrepareSourceTables();
  AllocateRecordBuffers();
  TOstrakSourceTable* target = FirstSourceTable();
  if (target != nullptr) CheckStatementRight(target->Database);
  // The values must exist before ResolveUpdateFields runs, because it compares their number with
  // the number of columns.
  if (!SubQueries.empty()) MakeInsertSelectValues();
  ResolveUpdateFields(true);
  BindUpdateValues(true);
  PrepareFunctionTables();
}

void TOstrakQueryManager::PrepareUpdate() { PrepareChange(true); }
void TOstrakQueryManager::PrepareDelete() { PrepareChange(false); }

// The common path of UPDATE and DELETE. Joins are settled and tables sorted before the first table
// is taken as the target, so the rights check applies to the table that is first after sorting.
// Assignments are resolved only for UPDATE.
void TOstrakQueryManager::PrepareChange(bool update) {
  PrepareSourceTables();
  AllocateRecordBuffers();
  AddDefaultJoins();
  ApplyJoinClauses();
  ConvertRightJoins();
  if (HasWhere && WhereExpr != nullptr) MoveWhereJoins(NoWhereJoins);
  SortSourceTables();
  RenumberSourceTables();
  TOstrakSourceTable* target = FirstSourceTable();
  if (target != nullptr) CheckStatementRight(target->Database);
  CheckJoinTargets();
  if (update) {
    ResolveUpdateFields(false);
    BindUpdateValues(true);
  }
  if (HasWhere && WhereExpr != nullptr) VerifyWhereExpression();
  PrepareScanAndJoins();
  PrepareFunctionTables();
}

// Ties each target column to its table and field, copies the field's type data into the record and
// types its term, which BindUpdateValues needs for its comparisons. Only columns of the first
// source table are accepted, and "*" only when insertForm is true.
void TOstrakQueryManager::ResolveUpdateFields(bool insertForm) {
  TOstrakExprVerifier& v = Verifier();
  TOstrakSourceTable* first = FirstSourceTable();
  for (size_t i = 0; i < UpdateFields.size(); ++i) {
    TOstrakUpdateField& field = *UpdateFields[i];
    TOstrakExprToken* term = field.ColumnTerm;
    const bool star = field.ColumnName == "*";
    if (star && !insertForm) v.RaiseExpected(term, KindSetText(1u << tkColumn));
    uint16_t number = 0;
    TOstrakSourceTable* table = FindSourceTableForColumn(field.TableName, field.ColumnName, number, star);
    if (table == nullptr || table->Cursor == nullptr) v.RaiseExpected(term, KindSetText(1u << tkColumn));
    if (table != first) {
      v.RaiseErrorAt(term != nullptr ? term->Line : 0, term != nullptr ? term->Column : 0,
                     "Only columns from the table being updated can be assigned a value");
    }
    if (star) {
      // The expansion removes the entry that `field` and `term` refer to, so neither may be used
      // afterwards. The inserted entries arrive fully resolved, and `i` is moved so that the loop
      // does not visit them.
      ExpandStarUpdateFields(*table, i);
      continue;
    }
    const TOstrakFieldDesc* def = table->Cursor->GetTableFieldDef(number);
    if (def == nullptr) v.RaiseExpected(term, KindSetText(1u << tkColumn));
    field.SourceTable = table;
    field.TableName = table->CorrelationName;
    field.ColumnName = def->Name();
    field.FieldNumber = number;
    field.DataType = def->DataType();
    field.SubType = def->SubType();
    field.Size = def->Size();
    field.Scale = def->Scale();
    if (term != nullptr) TypeColumnTerm(*term, *table, *def);
  }
  const size_t values = UpdateValues.size();
  const size_t columns = UpdateFields.size();
  if (values != columns && columns > 0) {
    // Picks a column to report: with 3 columns and 2 values, min(2, 2) points at the third column,
    // the first without a value. With 2 columns and 5 values, min(5, 1) points at the last column.
    const size_t at = std::min(values, columns - 1);
    TOstrakExprToken* term = UpdateFields[at]->ColumnTerm;
    v.RaiseErrorAt(term != nullptr ? term->Line : 0, term != nullptr ? term->Column : 0,
                   "The number of columns must match match the number of values");
  }
  HasBlobColumns = std::any_of(UpdateFields.begin(), UpdateFields.end(),
                               [](const auto& f) { return f->DataType == dtBlob; });
}

// Gives a column token the type of its field, as later checks compare tokens and not field
// definitions. The token's data size comes from PhysicalSize, whereas the update record keeps
// Size.
void TOstrakQueryManager::TypeColumnTerm(TOstrakExprToken& term, TOstrakSourceTable& table,
                                         const TOstrakFieldDesc& def) {
  term.Source = &table;
  term.TableName = table.CorrelationName;
  term.ColumnName = def.Name();
  term.FieldNumber = def.Number();
  term.DataType = def.DataType();
  term.SubType = def.SubType();
  term.SetDataSize(def.PhysicalSize());
  term.Scale = def.Scale();
}

// Replaces the "*" entry at `index` with one entry per visible field of the
// table; `index` ends on the last entry inserted.
void TOstrakQueryManager::ExpandStarUpdateFields(TOstrakSourceTable& table, size_t& index) {
  // The entry is moved out before the erase because its term still supplies the line and column
  // for the new terms. It is freed, together with that term, when the method returns.
  std::unique_ptr<TOstrakUpdateField> star = std::move(UpdateFields[index]);
  UpdateFields.erase(UpdateFields.begin() + static_cast<std::ptrdiff_t>(index));
  std::vector<std::unique_ptr<TOstrakUpdateField>> added;
  const uint32_t count = table.Cursor->GetFieldCount();
  // Field positions start at 1, and the new entries follow position order. That order decides
  // which value each column receives, since values are matched by their place in the list.
  for (uint32_t p = 1; p <= count; ++p) {
    const TOstrakFieldDesc* def = table.Cursor->GetTableFieldDefByPosition(p);
    if (def == nullptr || def->Hidden() != 0) continue;
    auto field = std::make_unique<TOstrakUpdateField>(this);
    field->SourceTable = &table;
    field->TableName = table.CorrelationName;
    field->ColumnName = def->Name();
    field->FieldNumber = def->Number();
    field->DataType = def->DataType();
    field->SubType = def->SubType();
    field->Size = def->Size();
    field->Scale = def->Scale();
    field->Text = def->Name();
    field->ColumnTerm = new TOstrakExprToken();
    field->ColumnTerm->Kind = tkColumn;
    field->ColumnTerm->Name = def->Name();
    if (star->ColumnTerm != nullptr) {
      field->ColumnTerm->Line = star->ColumnTerm->Line;
      field->ColumnTerm->Column = star->ColumnTerm->Column;
    }
    TypeColumnTerm(*field->ColumnTerm, table, *def);
    added.push_back(std::move(field));
  }
  const size_t inserted = added.size();
  // With "*" at index 0 and three visible fields, the index becomes 0 + 3 - 1 = 2, and the
  // caller's loop goes on at 3.
  UpdateFields.insert(UpdateFields.begin() + static_cast<std::ptrdiff_t>(index),
                      std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  // The loop's ++ moves past the inserted entries.
  index = index + inserted - 1;
  if (inserted == 0) --index;
}

// An INSERT value that is a bare parameter verifies alike for every value of
// one shape (type, buffer size, NULL or not): its verification is a check of
// types and of the value's buffer against the budget, whatever the length of
// a text. A text going to a date or time column is converted by value, and
// is verified every time.
void TOstrakQueryManager::BindUpdateValues(bool nullAllowed) {
  TOstrakExprVerifier& v = Verifier();
  const size_t count = std::min(UpdateValues.size(), UpdateFields.size());
  const bool insertValues = StatementType == stInsert && SubQueries.empty();
  // The shapes outlive the call, which lets a repeated binding skip its checks. Resizing keeps
  // those already recorded, one for each column and value pair.
  boundShapes_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    TOstrakUpdateValue& value = *UpdateValues[i];
    TOstrakUpdateField& field = *UpdateFields[i];
    if (value.Expression == nullptr) continue;
    TBoundShape& verified = boundShapes_[i];
    TBoundShape shape;
    const TOstrakExprToken* e = value.Expression;
    const uint8_t column = field.ColumnTerm != nullptr ? field.ColumnTerm->DataType : 0;
    const bool byValue = e->DataType == dtString && (column == dtDate || column == dtTime || column == dtTimestamp);
    const bool candidate = insertValues && !byValue && e->Kind == tkConstant;
    if (candidate) {
      // If an integer parameter is bound again as a non-null integer with the same capacity, the
      // shapes are equal and the value is skipped. Binding NULL next changes the shape, so the
      // value is verified anew.
      shape = {e, true, e->IsNull, e->DataType, e->SubType, e->Scale, e->ValueCapacity};
      // A shape verified for this very token was verified as a parameter's:
      // the statement's parameter tokens stay until it is prepared again.
      if (shape == verified) continue;
    }
    const bool bare = candidate && Statement->GetParams().ParameterPosition(e) >= 0;
    // Cleared before verifying and set again only at the end, so a check that raises an error
    // leaves no shape behind that would let the next attempt skip it. Only bare parameters are
    // recorded.
    verified = TBoundShape{};
    // UPDATE values may refer to source columns and get a resolver; INSERT values get none. The
    // values of an INSERT from a SELECT are not verified here, as MakeInsertSelectValues built
    // them from the prepared sub-query, but they still go through the compatibility check below.
    if (StatementType == stUpdate) {
      VerifyWith(value.Expression, &TOstrakQueryManager::ResolveSourceColumn, false, nullAllowed);
    } else if (insertValues) {
      VerifyWith(value.Expression, nullptr, false, nullAllowed);
    }
    if (field.ColumnTerm == nullptr) continue;
    if (value.Expression->Kind == tkConstant && value.Expression->DataType == dtString) {
      v.CoerceConstant(field.ColumnTerm, value.Expression);
    }
    v.CheckCompatible(field.ColumnTerm, value.Expression, nullAllowed);
    if (bare) verified = shape;
  }
}

// Makes one value for each visible column of the first sub-query, in select-list order, so that
// they pair up with the target columns. The sub-query must already be prepared.
void TOstrakQueryManager::MakeInsertSelectValues() {
  if (SubQueries.empty()) return;
  TOstrakQueryManager& source = *SubQueries.front();
  for (const auto& column : source.ResultFields) {
    if (column->Hidden) continue;
    auto value = std::make_unique<TOstrakUpdateValue>(this);
    value->Text = column->Text;
    // With a result table the expressions have already been computed, so the value is a column
    // token that reads the stored result by its number, with the result's type. A live source has
    // no stored result, so the expression itself is copied and the value owns its copy.
    if (!source.LiveResult) {
      auto* token = new TOstrakExprToken();
      token->Kind = tkColumn;
      token->Name = column->DisplayName;
      token->TableName = column->TableName;
      token->ColumnName = column->DisplayName;
      token->FieldNumber = column->ResultNumber;
      token->DataType = column->ResultDataType;
      token->SubType = column->ResultSubType;
      token->SetDataSize(column->ResultSize);
      token->Scale = column->ResultScale;
      if (column->Expression != nullptr) {
        token->Line = column->Expression->Line;
        token->Column = column->Expression->Column;
      }
      value->Expression = token;
    } else if (column->Expression != nullptr) {
      value->Expression = CopyExprTree(column->Expression, Statement->GetParams());
    }
    UpdateValues.push_back(std::move(value));
  }
}

// Lookups.

TOstrakResultField* TOstrakQueryManager::FindResultFieldByExpression(const TOstrakExprToken* tree) const {
  // Hidden columns are searched as well, and the first equal tree wins. A null tree finds nothing.
  for (const auto& field : ResultFields) {
    if (field->Expression != nullptr && tree != nullptr && ExprTreesEqual(field->Expression, tree)) return field.get();
  }
  return nullptr;
}

// Called on the SELECT with the INSERT's target as argument. Both directory and table name must
// match without regard to case, so a table of the same name in another database does not count as
// the source.
bool TOstrakQueryManager::InsertTargetIsSource(const TOstrakSourceTable& source) const {
  return std::any_of(SourceTables.begin(), SourceTables.end(), [&](const auto& table) {
    return SameNameIgnoreCase(table->DatabaseDirectory, source.DatabaseDirectory) &&
           SameNameIgnoreCase(table->TableName, source.TableName);
  });
}

// Execution-time helpers.

void TOstrakQueryManager::WriteTablesInvolved() {
  const bool plan = PlanWanted();
  if (plan) {
    AddPlanLine("Tables Involved");
    AddPlanLine("---------------");
    AddPlanLine("");
  }
  for (const auto& table : SourceTables) {
    if (table->Cursor == nullptr) continue;
    // The refresh is done whether or not a plan is wanted, and before the row count is read for
    // the plan line.
    table->Cursor->Refresh();
    if (!plan) continue;
    AddPlanLine(table->TableName + " (" + table->CorrelationName + ") table opened " +
                (table->Cursor->Exclusive ? "exclusive" : "shared") + ", has " +
                std::to_string(table->Cursor->GetTableRecordCount()) + " rows");
  }
  if (plan) AddPlanLine("");
}

// Refreshes the tables used by LASTAUTOINC() and IDENT_CURRENT() ahead of execution. A table
// without an open cursor is an error here, unlike in WriteTablesInvolved, which passes over it.
void TOstrakQueryManager::CheckFunctionTables() {
  for (const auto& table : FunctionTables) {
    if (table->Cursor == nullptr)
      RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    table->Cursor->Refresh();
  }
}

}  // namespace ostrak

// Select-list verification (stars expanded, columns resolved and typed,
// limits, unique names, the rules between aggregates, GROUP BY, IN
// sub-queries and set operations), the column resolvers the statement's
// verifier uses, and the checks that conditions are Boolean.
//
// Conditions (WHERE, HAVING, scan, join) are verified with boolean tests and
// NULL allowed, as filters are, so a bare Boolean operand becomes an explicit
// "= TRUE" comparison; select-list columns are verified without them.
#include <algorithm>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

namespace {

// Turns a parsed select list into typed, numbered and uniquely named result columns, and resolves
// and type-checks the statement's conditions. VerifyResultColumns drives the select list in a
// fixed order: stars are expanded before anything is counted, types come before the rules that
// read them, and names and numbers are settled before aggregates inside larger expressions become
// references to them. Conditions go through VerifyWith, which lends the shared verifier one of the
// resolvers below for a single run. Resolvers return false for an unknown column; broken rules are
// raised through the verifier with the position of the offending token.
uint16_t CapSize(int32_t size) {
  return static_cast<uint16_t>(std::clamp<int32_t>(size, 0, kMaxResultTextSize));
}

// A missing token gives position 0, 0, so callers need not test for null before raising an error.
void SetPosition(TOstrakExprToken* t, int32_t& line, int32_t& column) {
  line = t != nullptr ? t->Line : 0;
  column = t != nullptr ? t->Column : 0;
}

// The first aggregate function node in text order.
TOstrakExprToken* FirstAggregate(TOstrakExprToken* t) {
  if (t == nullptr) return nullptr;
  // The node is tested before its children, so the outermost aggregate is found first.
  if (t->Kind == tkFunction && IsAggregateCode(t->Code)) return t;
  if (TOstrakExprToken* a = FirstAggregate(t->Left)) return a;
  if (TOstrakExprToken* a = FirstAggregate(t->Right)) return a;
  for (int32_t i = 0; i < t->ParamCount(); ++i) {
    if (TOstrakExprToken* a = FirstAggregate(t->GetParam(i))) return a;
  }
  return nullptr;
}

// A larger expression around an aggregate, such as SUM(x) + 1, counts as well as a bare aggregate.
bool IsAggregateColumn(const TOstrakResultField& f) { return f.AggregateKind != akNone || f.HoldsAggregates; }

void FillFromFieldDef(TOstrakExprToken& token, const TOstrakFieldDesc& def) {
  token.DataType = def.DataType();
  token.SubType = def.SubType();
  token.SetDataSize(def.PhysicalSize());
  token.Scale = def.Scale();
}

}  // namespace

// The statement's verifier holds this query's callbacks only for the one
// verification, so no later use can reach a query that is gone.
void TOstrakQueryManager::VerifyWith(TOstrakExprToken*& tree, Resolver resolver, bool booleanTests,
                                     bool nullAllowed) {
  TOstrakExprVerifier& v = Verifier();
  // The destructor also runs when Verify throws, so a failed verification leaves no callback
  // behind either.
  struct Scope {
    TOstrakExprVerifier& v;
    ~Scope() {
      v.ColumnResolver = nullptr;
      v.AutoIncSource = nullptr;
    }
  } scope{v};
  // Cleared up front too, so that a call with a null resolver runs without callbacks.
  v.ColumnResolver = nullptr;
  v.AutoIncSource = nullptr;
  if (resolver != nullptr) {
    v.ColumnResolver = [this, resolver](TOstrakExprToken& token) { return (this->*resolver)(token); };
    v.AutoIncSource = [this](TOstrakExprToken& node, const std::string& table) { AddFunctionTable(node, table); };
  }
  // The tree is passed by reference so that a new root, as when a bare Boolean is wrapped in a
  // comparison, reaches the member that holds it.
  v.Verify(tree, booleanTests, nullAllowed);
}

// LASTAUTOINC and IDENT_CURRENT read the table they name through a source
// table of their own.
void TOstrakQueryManager::AddFunctionTable(TOstrakExprToken& node, const std::string& tableName) {
  auto table = std::make_unique<TOstrakSourceTable>(this);
  table->SetName(tableName);
  // Must be taken before the move below, after which `table` is null. FunctionTables owns the
  // object; growth of the vector moves only the owning pointers, so the node's pointer stays good
  // as long as the entry does.
  node.Source = table.get();
  FunctionTables.push_back(std::move(table));
}

// Call after VerifyWith, since it judges the types that verification has put on the tree.
void TOstrakQueryManager::ExpectBooleanCondition(TOstrakExprToken* tree) {
  Verifier().CheckTypes(tree, typesets::Boolean(), true);
}

void TOstrakQueryManager::VerifyScanExpression() {
  VerifyWith(ScanExpression, &TOstrakQueryManager::ResolveColumn, true, true);
  ExpectBooleanCondition(ScanExpression);
}

void TOstrakQueryManager::VerifyWhereExpression() {
  VerifyWith(WhereExpr, &TOstrakQueryManager::ResolveColumn, true, true);
  ExpectBooleanCondition(WhereExpr);
}

// Mode 0 binds the plain columns to result columns; any other mode binds the arguments of
// aggregates to source columns. Each resolver accepts the columns meant for the other pass without
// touching them.
void TOstrakQueryManager::VerifyHavingExpression(int mode) {
  VerifyWith(HavingExpr,
             mode == 0 ? &TOstrakQueryManager::ResolveResultColumn : &TOstrakQueryManager::ResolveHavingArgument,
             true, true);
  ExpectBooleanCondition(HavingExpr);
}

void TOstrakQueryManager::VerifyJoinCondition(TOstrakExprToken*& condition, bool nullAllowed) {
  VerifyWith(condition, &TOstrakQueryManager::ResolveColumn, true, nullAllowed);
  ExpectBooleanCondition(condition);
}

// Resolvers.

bool TOstrakQueryManager::ResolveSourceColumn(TOstrakExprToken& token) {
  // The token is changed only once the table, its cursor and the field definition have all been
  // found, so a failed lookup leaves it as it was. A source table without a cursor counts as not
  // found.
  uint16_t fieldNumber = 0;
  TOstrakSourceTable* table = FindSourceTableForColumn(token.TableName, token.ColumnName, fieldNumber, false);
  if (table == nullptr || table->Cursor == nullptr) return false;
  const TOstrakFieldDesc* def = table->Cursor->GetTableFieldDef(fieldNumber);
  if (def == nullptr) return false;
  token.Source = table;
  token.FieldNumber = fieldNumber;
  token.TableName = table->CorrelationName;
  FillFromFieldDef(token, *def);
  return true;
}

bool TOstrakQueryManager::ResolveColumn(TOstrakExprToken& token) {
  auto* sub = dynamic_cast<TOstrakQueryManager*>(token.Context);
  // Tokens without a query context, of this query, or of a sub-query that is not an IN sub-query
  // are looked up among this query's source tables.
  if (sub == nullptr || sub == this || sub->SubQueryKind != sqIn) return ResolveSourceColumn(token);
  // The column an IN sub-query stands for: its first result column.
  if (sub->ResultFields.empty()) return false;
  const TOstrakResultField& first = *sub->ResultFields.front();
  // With a live result the token takes the names of the source column and is resolved inside the
  // sub-query. Otherwise it stands for a column of the sub-query's result, known by display name
  // and result number. Those and the result type are filled in by the sub-query's own
  // VerifyResultColumns, so that has to run first.
  if (sub->LiveResult) {
    token.TableName = first.TableName;
    token.ColumnName = first.ColumnName;
    return sub->ResolveSourceColumn(token);
  }
  token.TableName = first.TableName;
  token.ColumnName = first.DisplayName;
  token.FieldNumber = first.ResultNumber;
  token.DataType = first.ResultDataType;
  token.SubType = first.ResultSubType;
  token.SetDataSize(first.ResultSize);
  token.Scale = first.ResultScale;
  return true;
}

bool TOstrakQueryManager::ResolveHavingArgument(TOstrakExprToken& token) {
  const TOstrakExprToken* parent = token.Parent;
  // Only arguments of an aggregate are looked up; any other column is reported as resolved and
  // keeps what the first pass gave it.
  if (parent != nullptr && parent->Kind == tkFunction && IsAggregateCode(parent->Code)) {
    return ResolveSourceColumn(token);
  }
  return true;
}

// The plain columns of HAVING are the result's; the arguments of its
// aggregates are left for the second pass.
bool TOstrakQueryManager::ResolveResultColumn(TOstrakExprToken& token) {
  const TOstrakExprToken* parent = token.Parent;
  if (parent != nullptr && parent->Kind == tkFunction && IsAggregateCode(parent->Code)) return true;
  uint16_t number = 0;
  TOstrakResultField* field = FindResultField(false, token.ColumnName, number, token.TableName);
  if (field == nullptr) return false;
  // ResultNumber is 0 until VerifyResultColumns has numbered the column; the number from the
  // lookup then serves instead.
  token.FieldNumber = field->ResultNumber != 0 ? field->ResultNumber : number;
  token.TableName = field->TableName;
  token.DataType = field->ResultDataType;
  token.SubType = field->ResultSubType;
  token.SetDataSize(field->ResultSize);
  token.Scale = field->ResultScale;
  return true;
}

// The select list.

void TOstrakQueryManager::VerifyResultColumns() {
  TOstrakExprVerifier& v = Verifier();
  // Appended behind the select list, these columns go through the same typing, naming and
  // numbering without shifting the numbers of the written columns. The list is cleared because the
  // move leaves null pointers in it.
  for (auto& hidden : pendingAggregates_) ResultFields.push_back(std::move(hidden));
  pendingAggregates_.clear();
  ExpandStars();
  // Tested after the stars are expanded, and with the appended aggregates included. Indexes start
  // at 0, so the element at kMaxResultColumns is the first one over the limit.
  if (ResultFields.size() > kMaxResultColumns) {
    int32_t line = 0, column = 0;
    SetPosition(ResultFields[kMaxResultColumns]->Expression, line, column);
    v.RaiseErrorAt(line, column,
                   "Maximum number of columns (" + std::to_string(kMaxResultColumns) + ") exceeded");
  }
  for (auto& field : ResultFields) {
    if (field->Expression != nullptr) TypeResultColumn(*field);
  }
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    TOstrakResultField& field = *ResultFields[i];
    if (IsAggregateColumn(field)) {
      HasAggregateColumns = true;
    } else if (!field.Calculated || ExprReferencesColumnOutsideAggregate(field.Expression)) {
      HasPlainColumns = true;
    }
    ResolveResultSource(field);
    // Result numbers start at 1, which leaves 0 to mean not yet numbered.
    field.ResultNumber = static_cast<uint16_t>(i + 1);
    const std::string source = field.Calculated ? std::string() : field.ColumnName;
    // Runs in list order, because MakeColumnName compares only with the columns before this one. A
    // calculated column passes no source name and so gets a fixed name unless AS gave one.
    field.DisplayName =
        MakeColumnName(source, field.DefaultDisplayName ? std::string() : field.DisplayName, i, field.AggregateKind);
  }
  // Checked before the aggregates of larger expressions become references,
  // so the message can point at the first aggregate as written.
  if (HasPlainColumns && HasAggregateColumns && !HasGroupBy) {
    for (auto& field : ResultFields) {
      if (!IsAggregateColumn(*field)) continue;
      int32_t line = 0, column = 0;
      SetPosition(FirstAggregate(field->Expression), line, column);
      v.RaiseErrorAt(line, column, "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
    }
  }
  // Needs a loop of its own: a reference copies the name and number of the column that computes
  // the aggregate, and that column may stand later in the list.
  for (auto& field : ResultFields) {
    if (field->HoldsAggregates) ReplaceAggregateReferences(field->Expression);
  }
  // Aggregates split off as hidden columns do not count towards the limit of one.
  if (SubQueryKind == sqIn && VisibleColumnCount() > 1) {
    int32_t line = 0, column = 0;
    SetPosition(ResultFields.front()->Expression, line, column);
    v.RaiseErrorAt(line, column, "The number of columns in an IN sub-query cannot be more than 1");
  }
  CheckSetOperationColumns();
}

void TOstrakQueryManager::ExpandStars() {
  TOstrakExprVerifier& v = Verifier();
  for (size_t i = 0; i < ResultFields.size();) {
    TOstrakResultField& field = *ResultFields[i];
    // COUNT(*) also has "*" as its column name; its aggregate kind keeps it from being expanded.
    if (field.ColumnName != "*" || field.AggregateKind != akNone) {
      ++i;
      continue;
    }
    // An AS name cannot apply to a star, which may stand for many columns.
    if (!field.DefaultDisplayName) {
      int32_t line = 0, column = 0;
      SetPosition(field.AliasTerm != nullptr ? field.AliasTerm : field.Expression, line, column);
      v.RaiseErrorAt(line, column, "Invalid use of column correlation name " + field.DisplayName);
    }
    std::vector<TOstrakSourceTable*> tables;
    if (!field.TableName.empty()) {
      TOstrakSourceTable* table = FindSourceTableByName(field.TableName);
      if (table == nullptr) v.RaiseExpected(field.Expression, KindSetText(1u << tkColumn));
      tables.push_back(table);
    } else {
      for (auto& table : SourceTables) tables.push_back(table.get());
      // A bare star lists the tables by Position, not by their order in SourceTables; tables with
      // equal positions keep that order.
      std::stable_sort(tables.begin(), tables.end(),
                       [](const TOstrakSourceTable* a, const TOstrakSourceTable* b) { return a->Position < b->Position; });
    }
    // Read before the erase, which destroys the field and its expression tree; `field` must not be
    // used after it. The index stays where the star was, so its columns take its place.
    int32_t line = 0, column = 0;
    SetPosition(field.Expression, line, column);
    ResultFields.erase(ResultFields.begin() + static_cast<std::ptrdiff_t>(i));
    for (TOstrakSourceTable* table : tables) ExpandStarColumns(*table, i, line, column);
  }
}

// Types one column: an aggregate's source is its first argument, its result
// the function's; any other column's both are its expression's.
void TOstrakQueryManager::TypeResultColumn(TOstrakResultField& field) {
  TOstrakExprVerifier& v = Verifier();
  VerifyWith(field.Expression, &TOstrakQueryManager::ResolveSourceColumn, false, true);
  // Read only after verification, which may have replaced the root.
  const TOstrakExprToken* e = field.Expression;
  const TOstrakExprToken* source = e;
  // For COUNT(x) the source type is that of x, while the result type is that of the count.
  if (field.AggregateKind != akNone && e->GetParam(0) != nullptr) source = e->GetParam(0);
  field.SourceDataType = source->DataType;
  field.SourceSubType = source->SubType;
  // CapSize turns a negative size into 0 and cuts a large one to kMaxResultTextSize before it goes
  // into 16 bits, where it would otherwise wrap.
  field.SourceSize = CapSize(source->DataSize);
  field.SourceScale = source->Scale;
  field.ResultDataType = e->DataType;
  field.ResultSubType = e->SubType;
  field.ResultSize = CapSize(e->DataSize);
  field.ResultScale = e->Scale;
  // A bare NULL has no type a result column could take.
  if (e->Kind == tkConstant && e->IsNull && e->DataType == dtNull) {
    v.RaiseErrorAt(e->Line, e->Column, "Invalid column expression");
  }
  switch (field.ResultDataType) {
    case dtBlob:
      // CheckSetOperationColumns relies on this flag, so the columns must be typed before it runs.
      HasBlobColumns = true;
      if (field.Calculated) HasCalculatedBlobs = true;
      break;
    case dtString:
      if (field.ResultSize == 1) field.ResultSize = kMaxResultTextSize;
      break;
    case dtBytes:
    case dtVarBytes:
      // CapSize has already cut an oversized value to exactly kMaxResultTextSize, so reaching that
      // value means too large. The largest size allowed is one less, which is also what a size of
      // 0 becomes below.
      if (field.ResultSize >= kMaxResultTextSize) {
        v.RaiseErrorAt(e->Line, e->Column,
                       "Maximum field size (" + std::to_string(kMaxResultTextSize - 1) +
                           ") exceeded for column expression " + field.Text);
      }
      if (field.ResultSize == 0) field.ResultSize = kMaxResultTextSize - 1;
      break;
    default:
      break;
  }
}

// The source table and field of a plain column or of an aggregate over one;
// COUNT(*) is bound to the first field of its table.
void TOstrakQueryManager::ResolveResultSource(TOstrakResultField& field) {
  // A calculated column has no single source field, so its source members keep their defaults.
  if (field.Calculated) return;
  uint16_t fieldNumber = 0;
  TOstrakSourceTable* table =
      FindSourceTableForColumn(field.TableName, field.ColumnName, fieldNumber, field.AggregateKind == akCount);
  if (table == nullptr) {
    TOstrakExprToken* at = field.Expression;
    // Points the error at the argument of the aggregate, where the unknown column is written.
    if (at != nullptr && field.AggregateKind != akNone && at->GetParam(0) != nullptr) at = at->GetParam(0);
    Verifier().RaiseExpected(at, KindSetText(1u << tkColumn));
  }
  field.SourceTable = table;
  // Stars without an aggregate were replaced by ExpandStars, so one found here is the argument of
  // an aggregate. Its table stands in for the column, and a table without a first field leaves the
  // field number at 0.
  if (field.ColumnName == "*") {
    field.CountStar = field.AggregateKind == akCount;
    std::string name;
    if (table->GetFirstField(fieldNumber, name)) field.SourceFieldNumber = fieldNumber;
    return;
  }
  field.SourceFieldNumber = fieldNumber;
}

// An AS name wins; without one the name is built from the aggregate kind and the source column. A
// sum over Price is "Sum Of Price", a sum over a calculated argument "Sum Of Expr", and plain
// Price stays "Price".
std::string TOstrakQueryManager::MakeColumnName(const std::string& sourceName, const std::string& asName,
                                                size_t index, uint8_t aggregateKind) const {
  struct Naming {
    const char* Prefix;
    const char* Fixed;
  };
  // Indexed by aggregate kind, so the rows must follow the values of the ak constants; the empty
  // row holds the place of the unused 7. A new kind needs a row here and a higher bound in the
  // test below.
  static const Naming kNames[10] = {
      {"", "Expression"},
      {"Sum Of ", "Sum Of Expr"},
      {"Running Sum Of ", "Running Sum Of Expr"},
      {"Min Of ", "Min Of Expr"},
      {"Max Of ", "Max Of Expr"},
      {"Average Of ", "Average Of Expr"},
      {"StdDev Of ", "StdDev Of Expr"},
      {nullptr, nullptr},
      {"Count Of ", "Count Of Expr"},
      {"List Of ", "List of Expr"},
  };
  // Keeps the end of a long name, not its beginning.
  auto last60 = [](const std::string& s) {
    return s.size() > kMaxDisplayNameLength ? s.substr(s.size() - kMaxDisplayNameLength) : s;
  };
  std::string name = last60(asName);
  if (name.empty() && aggregateKind < 10 && kNames[aggregateKind].Prefix != nullptr) {
    // A name made here is held to the same 60 characters as an AS name, so
    // that names which differ only past that still differ in the result.
    name = last60(sourceName.empty() ? std::string(kNames[aggregateKind].Fixed)
                                     : kNames[aggregateKind].Prefix + sourceName);
  }
  // Unique against the system fields and the columns named before it.
  auto clashes = [&](const std::string& candidate) {
    if (SameNameIgnoreCase(candidate, "RecordID") || SameNameIgnoreCase(candidate, "RecordHash"))
      return true;
    // Later columns are left out because their names are not settled yet; they give way to this
    // one when their turn comes.
    for (size_t j = 0; j < index && j < ResultFields.size(); ++j) {
      if (SameNameIgnoreCase(ResultFields[j]->DisplayName, candidate)) return true;
    }
    return false;
  };
  const std::string base = name;
  // The suffix goes on the original base each time, so three columns called Price become Price,
  // Price_1 and Price_2, not Price_1_2. Every number gives a new candidate and the names taken are
  // finite, so the loop ends.
  for (uint32_t n = 1; clashes(name); ++n) name = AppendNameSuffix(base, n);
  return name;
}

// Shortens the front of the base so that the suffix survives whole: with the limit of 60, a base
// of 60 characters and "_1" keep the last 58 characters and again make 60.
std::string TOstrakQueryManager::AppendNameSuffix(const std::string& base, uint32_t number) {
  const std::string suffix = "_" + std::to_string(number);
  std::string cut = base;
  if (base.size() + suffix.size() > kMaxDisplayNameLength) {
    cut = base.substr(base.size() - std::min(base.size(), kMaxDisplayNameLength - suffix.size()));
  }
  return cut + suffix;
}

void TOstrakQueryManager::ReplaceAggregateReferences(TOstrakExprToken* expression) {
  if (expression == nullptr) return;
  if (expression->Kind == tkFunction && IsAggregateCode(expression->Code)) {
    auto* field = dynamic_cast<TOstrakResultField*>(expression->Source);
    // An aggregate that is not linked to a result column is left alone, together with its
    // arguments.
    if (field == nullptr) return;
    // Parameters are removed from the end, so no index shifts, and each leaves the list before its
    // tree is freed.
    while (expression->ParamCount() > 0) {
      const int32_t last = expression->ParamCount() - 1;
      TOstrakExprToken* parameter = expression->GetParam(last);
      expression->Params->Extract(last);
      FreeExprTree(parameter);
    }
    // The node is changed in place, so the pointers of its parent stay valid. With a hidden column
    // numbered 3, SUM(x) + 1 then reads result column 3 and adds 1.
    expression->Kind = tkColumn;
    expression->Code = 0;
    expression->ColumnName = field->DisplayName;
    // The name now refers to the result, so no source table may qualify it.
    expression->TableName.clear();
    expression->FieldNumber = field->ResultNumber;
    expression->DataType = field->ResultDataType;
    expression->SubType = field->ResultSubType;
    expression->SetDataSize(field->ResultSize);
    expression->Scale = field->ResultScale;
    return;
  }
  ReplaceAggregateReferences(expression->Left);
  ReplaceAggregateReferences(expression->Right);
  for (int32_t i = 0; i < expression->ParamCount(); ++i) ReplaceAggregateReferences(expression->GetParam(i));
}

size_t TOstrakQueryManager::VisibleColumnCount() const {
  return static_cast<size_t>(std::count_if(ResultFields.begin(), ResultFields.end(),
                                           [](const auto& f) { return !f->Hidden; }));
}

// Holds each query in SetQueries against this one, not against its siblings, by position and over
// visible columns only. The types compared are those on the expressions, so the queries need their
// select lists verified first.
void TOstrakQueryManager::CheckSetOperationColumns() {
  TOstrakExprVerifier& v = Verifier();
  auto visible = [](const TOstrakQueryManager& q) {
    std::vector<TOstrakResultField*> fields;
    for (const auto& f : q.ResultFields) {
      if (!f->Hidden) fields.push_back(f.get());
    }
    return fields;
  };
  const std::vector<TOstrakResultField*> mine = visible(*this);
  for (const auto& query : SetQueries) {
    const std::vector<TOstrakResultField*> theirs = visible(*query);
    if (mine.size() != theirs.size()) {
      const auto& longer = mine.size() > theirs.size() ? mine : theirs;
      // The first surplus column: with 3 columns against 2 it is index 2, the third column of the
      // longer list.
      TOstrakExprToken* at = longer[std::min(mine.size(), theirs.size())]->Expression;
      int32_t line = 0, column = 0;
      SetPosition(at, line, column);
      v.RaiseErrorAt(line, column,
                     "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must "
                     "match");
    }
    // The ALL forms are not among these three, so they may carry BLOB columns.
    const bool distinctOperation =
        query->SetOperation == soUnion || query->SetOperation == soIntersect || query->SetOperation == soExcept;
    if (HasBlobColumns && distinctOperation) {
      for (TOstrakResultField* f : mine) {
        if (f->ResultDataType != dtBlob) continue;
        int32_t line = 0, column = 0;
        SetPosition(f->Expression, line, column);
        v.RaiseErrorAt(line, column,
                       "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on "
                       "queries containing BLOB columns");
      }
    }
    // The counts are equal once this point is reached, so one index serves both lists.
    for (size_t i = 0; i < mine.size(); ++i) {
      TOstrakExprToken* a = mine[i]->Expression;
      TOstrakExprToken* b = theirs[i]->Expression;
      if (a == nullptr || b == nullptr) continue;
      // A BLOB on either side is checked with the BLOB first, by its rules.
      if (b->DataType == dtBlob && a->DataType != dtBlob) std::swap(a, b);
      v.CheckCompatible(a, b, true);
    }
  }
}

}  // namespace ostrak

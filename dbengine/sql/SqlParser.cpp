// The statement dispatch and the SELECT grammar: the token stream of the
// statement's expression parser read clause by clause into the query, every
// expression handed to the expression grammar with the option set of its
// place (SqlGrammar.h).
//
// Positions: errors name the token's line and column counted from the start
// of the caller's whole text (the parser was loaded with them). Texts of
// columns, items and statements are cut from the loaded text by offset
// (TokenStart, PrevEnd), so nested parses cannot disturb them.
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "dbengine/core/EngineManager.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SqlGrammar.h"
#include "dbengine/sql/StatementHost.h"

namespace ostrak {

using namespace sqlgrammar;

namespace {

// Frees a tree unless released (a term checked after it was parsed).
class OwnedTree {
 public:
  explicit OwnedTree(TOstrakExprToken* t) : t_(t) {}
  ~OwnedTree() { FreeExprTree(t_); }
  OwnedTree(const OwnedTree&) = delete;
  OwnedTree& operator=(const OwnedTree&) = delete;
  TOstrakExprToken* get() const { return t_; }
  TOstrakExprToken*& ref() { return t_; }

 private:
  TOstrakExprToken* t_;
};

uint8_t AggregateKindOf(uint8_t code) {
  switch (code) {
    case fnSum: return akSum;
    case fnRunSum: return akRunSum;
    case fnMin: return akMin;
    case fnMax: return akMax;
    case fnAvg: return akAvg;
    case fnStdDev: return akStdDev;
    case fnCount: return akCount;
    case fnList: return akList;
    default: return akNone;
  }
}

std::string UpperCase(std::string s) {
  for (char& c : s) c = AnsiUpperChar(c);
  return s;
}

struct SecondWord {
  const char* Word;
  uint8_t Type;
  uint8_t Flags;  // 1 unique, 2 no case
};

struct FirstWord {
  const char* Word;
  uint8_t Type;  // when no second word follows
  const char* Expected;
  std::vector<SecondWord> Seconds;
};

const std::vector<FirstWord>& StatementWords() {
  static const std::vector<FirstWord> words = {
      {"SELECT", stSelect, nullptr, {}},
      {"INSERT", stInsert, nullptr, {}},
      {"UPDATE", stUpdate, nullptr, {}},
      {"DELETE", stDelete, nullptr, {}},
      {"CREATE", stUnknown, "TABLE, INDEX, UNIQUE, or NOCASE",
       {{"TABLE", stCreateTable, 0}, {"INDEX", stCreateIndex, 0}, {"UNIQUE", stCreateIndex, 1},
        {"NOCASE", stCreateIndex, 2}}},
      {"ALTER", stUnknown, "TABLE", {{"TABLE", stAlterTable, 0}}},
      {"EMPTY", stUnknown, "TABLE", {{"TABLE", stEmptyTable, 0}}},
      {"OPTIMIZE", stUnknown, "TABLE", {{"TABLE", stOptimizeTable, 0}}},
      {"EXPORT", stUnknown, "TABLE", {{"TABLE", stExportTable, 0}}},
      {"IMPORT", stUnknown, "TABLE", {{"TABLE", stImportTable, 0}}},
      {"VERIFY", stUnknown, "TABLE", {{"TABLE", stVerifyTable, 0}}},
      {"REPAIR", stUnknown, "TABLE", {{"TABLE", stRepairTable, 0}}},
      {"UPGRADE", stUnknown, "TABLE", {{"TABLE", stUpgradeTable, 0}}},
      {"DROP", stUnknown, "TABLE or INDEX", {{"TABLE", stDropTable, 0}, {"INDEX", stDropIndex, 0}}},
      {"RENAME", stUnknown, "TABLE", {{"TABLE", stRenameTable, 0}}},
      {"START", stUnknown, "TRANSACTION", {{"TRANSACTION", stStartTransaction, 0}}},
      {"ROLLBACK", stRollbackTransaction, nullptr, {}},
      {"COMMIT", stCommitTransaction, nullptr, {}},
  };
  return words;
}

}  // namespace

// Switches the parser to a nested query for its parse and back afterwards,
// also on failure: its Context, and the context texts the nested statement
// set for its own messages.
class TOstrakQueryManager::NestedParse {
 public:
  NestedParse(TOstrakQueryManager& outer, TOstrakQueryManager& inner)
      : parser_(outer.Parser()),
        verifier_(outer.Verifier()),
        context_(parser_.Context),
        parserName_(parser_.ContextName),
        verifierName_(verifier_.ContextName) {
    parser_.Context = &inner;
  }
  ~NestedParse() {
    parser_.Context = context_;
    parser_.ContextName = parserName_;
    verifier_.ContextName = verifierName_;
  }
  NestedParse(const NestedParse&) = delete;
  NestedParse& operator=(const NestedParse&) = delete;

 private:
  TOstrakExprParser& parser_;
  TOstrakExprVerifier& verifier_;
  TOstrakBaseObject* context_;
  std::string parserName_;
  std::string verifierName_;
};

void TOstrakQueryManager::ParseSqlStatement(TOstrakQueryManager* parent) {
  if (Executed) return;
  try {
    ParseStatement(parent);
  } catch (...) {
    // The "?" registered so far live in trees of this partly built query,
    // which its owner frees next.
    Statement->GetParams().Clear();
    throw;
  }
}

void TOstrakQueryManager::ParseStatement(TOstrakQueryManager* parent) {
  ParentQuery = parent;
  TOstrakExprParser& p = Parser();
  textStart_ = p.TokenStart();
  if (p.TokenIs('(')) {
    p.NextToken();
    Parenthesized = true;
    if (!p.TokenIsKeyword("SELECT")) p.RaiseExpected("SELECT");
  }
  p.SetSecondMark();
  ReadStatementType();
  const std::string context = UpperCase(p.GetTextSinceSecondMark()) + " SQL statement";
  p.ContextName = context;
  Verifier().ContextName = context;
  ParseStatementClauses();
  StatementText = p.GetTextRange(textStart_, p.PrevEnd());
}

void TOstrakQueryManager::ReadStatementType() {
  TOstrakExprParser& p = Parser();
  for (const FirstWord& first : StatementWords()) {
    if (!p.TokenIsKeyword(first.Word)) continue;
    p.NextToken();
    if (first.Seconds.empty()) {
      StatementType = first.Type;
      return;
    }
    for (const SecondWord& second : first.Seconds) {
      if (!p.TokenIsKeyword(second.Word)) continue;
      StatementType = second.Type;
      IndexUnique = (second.Flags & 1) != 0;
      IndexNoCase = (second.Flags & 2) != 0;
      p.NextToken();
      return;
    }
    p.RaiseExpected(first.Expected);
  }
  p.RaiseExpected(
      "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, "
      "REPAIR, UPGRADE, START, ROLLBACK, or COMMIT");
}

void TOstrakQueryManager::ParseStatementClauses() {
  switch (StatementType) {
    case stSelect: ParseSelect(); return;
    case stInsert: ParseInsert(); return;
    case stUpdate: ParseUpdate(); return;
    case stDelete: ParseDelete(); return;
    case stCreateTable: ParseCreateTable(); return;
    case stAlterTable: ParseAlterTable(); return;
    case stCreateIndex: ParseCreateIndex(); return;
    case stEmptyTable:
    case stVerifyTable:
    case stUpgradeTable:
    case stDropTable: ParseSimpleTableStatement(); return;
    case stOptimizeTable: ParseOptimizeTable(); return;
    case stRepairTable: ParseRepairTable(); return;
    case stRenameTable: ParseRenameTable(); return;
    case stDropIndex: ParseDropIndex(); return;
    case stExportTable: ParseExportTable(); return;
    case stImportTable: ParseImportTable(); return;
    case stStartTransaction: ParseStartTransaction(); return;
    case stRollbackTransaction: ParseRollback(); return;
    case stCommitTransaction: ParseCommit(); return;
    default: return;
  }
}

void TOstrakQueryManager::ParseNested(TOstrakQueryManager& query) {
  NestedParse nested(*this, query);
  query.ParseSqlStatement(this);
}

void TOstrakQueryManager::ParseInSubQuery(TOstrakExprToken& token) {
  auto owned = std::make_unique<TOstrakQueryManager>(Statement);
  owned->RequestLive = true;
  owned->SubQueryKind = sqIn;
  TOstrakQueryManager& sub = *owned;
  AddSubQuery(std::move(owned));
  ParseNested(sub);
  token.Context = &sub;
  token.Name = sub.StatementText;
}

// SELECT.

void TOstrakQueryManager::ParseSelect() {
  TOstrakExprParser& p = Parser();
  if (p.TokenIs('@')) {
    p.NextToken();
    p.CheckToken('@');
    p.NextToken();
    p.CheckKeyword("IDENTITY");
    p.NextToken();
    IdentityQuery = true;
    ExpectEndOfStatement();
    return;
  }
  if (p.TokenIsKeyword("ALL")) p.NextToken();
  if (SkipKeyword(p, "DISTINCT")) Distinct = true;
  do {
    ResultFields.push_back(std::make_unique<TOstrakResultField>(this));
    ParseResultColumn(*ResultFields.back());
  } while (p.SkipToken(','));
  SelectStar = ResultFields.size() == 1 && ResultFields.front()->Text == "*";
  ParseInto();
  p.CheckKeyword("FROM");
  p.NextToken();
  ParseSourceList(SelectExcludedWords());
  ParseWhere(kSelectWhereOptions);
  ParseGroupBy();
  ParseHaving();
  if (SetOperation == soNone) ParseOrderBy();
  ParseSelectOptions();
  if (Parenthesized) p.ExpectToken(')');
  if (SetOperation != soNone) return;
  // Set operations are read whenever one follows; one after an explicit
  // ORDER BY is refused there, at the operation's word.
  if (ParseSetOperations()) {
    ParseOrderBy();
    ParseSelectOptions();
  }
  if (SubQueryKind == sqTop) ExpectEndOfStatement();
}

void TOstrakQueryManager::ParseResultColumn(TOstrakResultField& field) {
  TOstrakExprParser& p = Parser();
  const int32_t start = p.TokenStart();
  field.Expression = p.ParseExpression(kColumnOptions);
  field.Text = p.GetTextRange(start, p.PrevEnd());
  if (p.TokenIsKeyword("AS")) {
    p.NextToken();
    field.AliasTerm = p.ParsePrimary(kTermOptions);
  } else if (p.IsIdentifier() && !p.TokenIsKeyword("INTO") && !p.TokenIsKeyword("FROM")) {
    field.AliasTerm = p.ParsePrimary(kTermOptions);
  }
  ClassifyResultColumn(field);
  if (field.AliasTerm != nullptr) {
    Verifier().ExpectColumn(field.AliasTerm);
    field.DisplayName = field.AliasTerm->ColumnName;
    field.DefaultDisplayName = false;
  }
}

void TOstrakQueryManager::ClassifyResultColumn(TOstrakResultField& field) {
  TOstrakExprToken* e = field.Expression;
  if (e->Kind == tkColumn) {
    field.Calculated = false;
    field.TableName = e->TableName;
    field.SetColumnName(e->ColumnName);
    return;
  }
  if (e->Kind == tkFunction && IsAggregateCode(e->Code)) {
    MakeAggregateField(field, e);
    return;
  }
  field.Calculated = true;
  HasCalculatedFields = true;
  if (ExprContainsAggregate(e)) {
    field.HoldsAggregates = true;
    HasAggregateExpressions = true;
    CollectHiddenAggregates(e);
  }
}

void TOstrakQueryManager::MakeAggregateField(TOstrakResultField& field, TOstrakExprToken* node) {
  TOstrakExprToken* argument = node->GetParam(0);
  if (argument != nullptr && ExprContainsAggregate(argument)) {
    Verifier().RaiseErrorAt(node->Line, node->Column, "Invalid nesting of aggregate functions");
  }
  field.AggregateKind = AggregateKindOf(node->Code);
  if (field.AggregateKind == akRunSum) HasRunSum = true;
  if (field.AggregateKind == akAvg) HasAvg = true;
  if (field.AggregateKind == akStdDev) HasStdDev = true;
  if (field.AggregateKind == akList) {
    field.ListSeparator = ",";
    if (node->ParamCount() > 1) {
      TOstrakExprToken* separator = node->GetParam(1);
      field.ListSeparator = EvaluateConstantText(separator);
      node->SetParam(1, separator);
    }
  }
  if (argument != nullptr && argument->Kind == tkColumn) {
    field.Calculated = false;
    field.TableName = argument->TableName;
    field.SetColumnName(argument->ColumnName);
  } else {
    field.Calculated = true;
    HasCalculatedFields = true;
  }
  node->Source = &field;
}

// The aggregates inside a larger expression become hidden fields of their
// own; a column outside them has no value in a grouped row.
void TOstrakQueryManager::CollectHiddenAggregates(TOstrakExprToken* node) {
  if (node == nullptr) return;
  if (node->Kind == tkColumn) {
    Verifier().RaiseErrorAt(node->Line, node->Column, "Invalid use of non-aggregated column in expression");
  }
  if (node->Kind == tkFunction && IsAggregateCode(node->Code)) {
    auto hidden = std::make_unique<TOstrakResultField>(this);
    TOstrakResultField& field = *hidden;
    // Owned by this query from here on, whatever fails next.
    pendingAggregates_.push_back(std::move(hidden));
    field.Hidden = true;
    field.Expression = CopyExprTree(node);
    ExprTreeToText(node, field.Text);
    MakeAggregateField(field, field.Expression);
    node->Source = &field;
    AggregateFields.push_back(&field);
    return;
  }
  CollectHiddenAggregates(node->Left);
  CollectHiddenAggregates(node->Right);
  for (int32_t i = 0; i < node->ParamCount(); ++i) CollectHiddenAggregates(node->GetParam(i));
}

// A constant text read while parsing (LIST's separator, the text index
// strings): verified first, since the evaluator trusts verified types.
std::string TOstrakQueryManager::EvaluateConstantText(TOstrakExprToken*& tree) {
  TOstrakExprVerifier& v = Verifier();
  if (TOstrakExprToken* column = FirstColumnToken(tree)) v.RaiseExpected(column, KindSetText(1u << tkConstant));
  VerifyWith(tree, nullptr, false, false);
  v.ExpectText(tree, false);
  EvaluateExpression(tree, nullptr, LocaleID, TOstrakGetColumnValue{});
  size_t length = 0;
  const char* text = TerminatedText(*tree, length);
  return std::string(text, length);
}

void TOstrakQueryManager::ParseInto() {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("INTO")) return;
  if (ParentQuery != nullptr) p.RaiseInvalid();
  p.NextToken();
  TargetTableName = ParseTableName();
  RequestLive = false;
}

bool TOstrakQueryManager::InsertSourceQuery() const {
  if (SubQueryKind == sqInsertSource) return true;
  return SetOperation != soNone && ParentQuery != nullptr && ParentQuery->SubQueryKind == sqInsertSource;
}

std::vector<const char*> TOstrakQueryManager::SelectExcludedWords() const {
  // FULL is never a bare correlation name: "t FULL JOIN u" would otherwise
  // read as an inner join of t named FULL.
  std::vector<const char*> words = {"EXCLUSIVE", "LEFT",   "RIGHT",          "INNER",           "JOIN",
                                    "WHERE",     "ORDER",  "GROUP",          "HAVING",          "TOP",
                                    "RANGE",     "ENCRYPTED", "LOCALE",      "NOJOINOPTIMIZE",  "JOINOPTIMIZECOSTS",
                                    "NOWHEREJOINS", "UNION", "INTERSECT",    "EXCEPT",          "FULL"};
  if (InsertSourceQuery()) words.push_back("COMMIT");
  return words;
}

void TOstrakQueryManager::ParseSourceList(const std::vector<const char*>& excluded) {
  TOstrakExprParser& p = Parser();
  openParens_ = 0;
  for (;;) {
    ParseSourceItem(excluded, true);
    ParseFromJoins();
    if (!p.SkipToken(',')) return;
    HasJoins = true;
  }
}

// A source table: its name, correlation name and EXCLUSIVE; an item of a
// FROM list may open parentheses that its joins close.
TOstrakSourceTable& TOstrakQueryManager::ParseSourceItem(const std::vector<const char*>& excluded,
                                                         bool openParentheses) {
  TOstrakExprParser& p = Parser();
  if (openParentheses) {
    while (p.SkipToken('(')) ++openParens_;
  }
  auto owned = std::make_unique<TOstrakSourceTable>(this);
  TOstrakSourceTable& table = *owned;
  table.Number = static_cast<uint16_t>(SourceTables.size() + 1);
  table.Line = static_cast<uint32_t>(p.TokenLine());
  table.Column = static_cast<uint32_t>(p.TokenColumn());
  SourceTables.push_back(std::move(owned));
  table.SetName(ParseTableName());
  ParseCorrelationName(table, excluded);
  if (SkipKeyword(p, "EXCLUSIVE")) table.Exclusive = true;
  CheckDuplicateTableName(table);
  return table;
}

bool TOstrakQueryManager::TakeCorrelationName(const std::vector<const char*>& excluded, std::string& name) {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("AS")) {
    p.NextToken();
    if (!p.IsIdentifier()) p.RaiseExpected("table correlation name");
  } else if (!p.IsIdentifier() || TokenIsOneOf(p, excluded)) {
    return false;
  }
  name = p.GetTokenString();
  p.NextToken();
  return true;
}

void TOstrakQueryManager::ParseCorrelationName(TOstrakSourceTable& table, const std::vector<const char*>& excluded) {
  std::string name;
  if (TakeCorrelationName(excluded, name)) table.SetCorrelationName(name);
}

void TOstrakQueryManager::CheckDuplicateTableName(const TOstrakSourceTable& table) {
  for (const auto& other : SourceTables) {
    if (other.get() == &table) continue;
    if (CompareTextIgnoreCase(other->CorrelationName, table.CorrelationName) == 0) {
      Verifier().RaiseErrorAt(static_cast<int32_t>(other->Line), static_cast<int32_t>(other->Column),
                              "Duplicate table or table correlation name " + table.CorrelationName);
    }
  }
}

void TOstrakQueryManager::ParseFromJoins() {
  TOstrakExprParser& p = Parser();
  for (;;) {
    uint8_t type = jtInner;
    if (p.TokenIsKeyword("FULL")) p.RaiseInvalid();
    if (p.TokenIsKeyword("JOIN")) {
      p.NextToken();
    } else if (p.TokenIsKeyword("INNER")) {
      p.NextToken();
      p.CheckKeyword("JOIN");
      p.NextToken();
    } else if (p.TokenIsKeyword("LEFT") || p.TokenIsKeyword("RIGHT")) {
      type = p.TokenIsKeyword("LEFT") ? jtLeftOuter : jtRightOuter;
      p.NextToken();
      if (p.TokenIsKeyword("OUTER")) p.NextToken();
      p.CheckKeyword("JOIN");
      p.NextToken();
    } else {
      break;
    }
    HasJoins = true;
    TOstrakSourceTable& table = ParseSourceItem({"EXCLUSIVE", "ON"}, false);
    p.CheckKeyword("ON");
    p.NextToken();
    TOstrakExprToken* condition = p.ParseExpression(kChangeOptions);
    JoinExpressions.push_back(std::make_unique<TOstrakJoinExpression>(this, &table, condition, type));
    while (openParens_ > 0 && p.TokenIs(')')) {
      p.NextToken();
      --openParens_;
    }
  }
  if (openParens_ > 0) p.RaiseExpected(")");
}

void TOstrakQueryManager::ParseWhere(uint32_t options) {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("WHERE")) return;
  p.NextToken();
  HasWhere = true;
  WhereExpr = p.ParseExpression(options);
}

// A GROUP BY or ORDER BY term: a column, or the number of a select-list
// column (which fills a 16-bit field).
void TOstrakQueryManager::ParseOrderTerm(TOstrakExprToken* term, std::string& tableName, std::string& columnName,
                                         uint16_t& columnNumber) {
  TOstrakExprVerifier& v = Verifier();
  v.ExpectColumnOrConstant(term);
  if (term->Kind == tkColumn) {
    tableName = term->TableName;
    columnName = term->ColumnName;
    return;
  }
  v.ExpectInteger(term, false);
  const int64_t number = ReadInteger(*term);
  if (number < 0 || number > std::numeric_limits<uint16_t>::max()) v.RaiseExpected(term, "Integer");
  columnNumber = static_cast<uint16_t>(number);
}

void TOstrakQueryManager::CheckItemCount(size_t count, TOstrakExprToken* term, const char* clause) {
  if (count <= kMaxOrderByItems) return;
  Verifier().RaiseErrorAt(term->Line, term->Column,
                          std::string("Maximum number of ") + clause + " columns (" +
                              std::to_string(kMaxOrderByItems) + ") exceeded");
}

void TOstrakQueryManager::ParseGroupBy() {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("GROUP")) return;
  p.NextToken();
  p.CheckKeyword("BY");
  p.NextToken();
  HasGroupBy = true;
  do {
    GroupByFields.push_back(std::make_unique<TOstrakGroupByField>(this));
    TOstrakGroupByField& item = *GroupByFields.back();
    const int32_t start = p.TokenStart();
    item.Term = p.ParsePrimary(kTermOptions);
    item.Text = p.GetTextRange(start, p.PrevEnd());
    ParseOrderTerm(item.Term, item.TableName, item.ColumnName, item.ColumnNumber);
    CheckItemCount(GroupByFields.size(), item.Term, "GROUP BY");
  } while (p.SkipToken(','));
}

void TOstrakQueryManager::ParseHaving() {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("HAVING")) return;
  p.NextToken();
  HasHaving = true;
  HavingExpr = p.ParseExpression(kHavingOptions);
}

void TOstrakQueryManager::ParseOrderBy() {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("ORDER")) {
    if (SubQueryKind != sqIn || HasOrderBy) return;
    // An IN sub-query is ordered on its column, for the lookups of its result.
    auto item = std::make_unique<TOstrakOrderByField>(this);
    auto* one = new TOstrakExprToken();
    item->Term = one;
    one->Kind = tkConstant;
    one->DataType = dtInteger;
    const int32_t value = 1;
    one->SetValue(&value, sizeof value);
    one->Name = "1";
    one->Line = p.TokenLine();
    one->Column = p.TokenColumn();
    one->Context = this;
    item->ColumnNumber = 1;
    item->Text = "1";
    OrderByFields.push_back(std::move(item));
    HasOrderBy = true;
    ImplicitOrderBy = true;
    return;
  }
  p.NextToken();
  p.CheckKeyword("BY");
  p.NextToken();
  if (ImplicitOrderBy) {
    OrderByFields.clear();
    ImplicitOrderBy = false;
  }
  HasOrderBy = true;
  do {
    OrderByFields.push_back(std::make_unique<TOstrakOrderByField>(this));
    TOstrakOrderByField& item = *OrderByFields.back();
    const int32_t start = p.TokenStart();
    item.Term = p.ParsePrimary(kTermOptions);
    if (ParseDescending(p)) item.Descending = true;
    item.Text = p.GetTextRange(start, p.PrevEnd());
    ParseOrderTerm(item.Term, item.TableName, item.ColumnName, item.ColumnNumber);
    CheckItemCount(OrderByFields.size(), item.Term, "ORDER BY");
  } while (p.SkipToken(','));
  if (SkipKeyword(p, "NOCASE")) OrderByNoCase = true;
}

uint64_t TOstrakQueryManager::ReadIntegerOption(uint64_t maximum) {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIs(ptInteger)) p.RaiseExpected("Integer");
  const std::string raw = p.GetTokenRawText();
  uint64_t value = 0;
  const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), value, 10);
  // Out of the field's range is refused, never cut.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size() || value > maximum) p.RaiseExpected("Integer");
  p.NextToken();
  return value;
}

void TOstrakQueryManager::ParseSelectOptions() {
  TOstrakExprParser& p = Parser();
  if (p.TokenIsKeyword("TOP")) {
    p.NextToken();
    TopCount = static_cast<int32_t>(ReadIntegerOption(std::numeric_limits<int32_t>::max()));
  }
  if (p.TokenIsKeyword("LOCALE")) ParseLocaleOption();
  if (p.TokenIsKeyword("ENCRYPTED")) ParseEncryption();
  ParseJoinOptions();
}

void TOstrakQueryManager::ParseLocaleOption() {
  TOstrakExprParser& p = Parser();
  p.NextToken();
  const TOstrakEngineManager* engine = GetEngineManager();
  if (p.TokenIsKeyword("CODE")) {
    p.NextToken();
    uint64_t id = 0;
    const std::string raw = p.GetTokenRawText();
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), id, 10);
    const bool valid = p.TokenIs(ptInteger) && r.ec == std::errc() && r.ptr == raw.data() + raw.size() &&
                       id <= std::numeric_limits<uint32_t>::max() && engine != nullptr &&
                       engine->IsValidLocaleID(static_cast<uint32_t>(id));
    if (!valid) p.RaiseExpected("locale code");
    LocaleID = static_cast<uint32_t>(id);
  } else {
    if (!p.IsIdentifier() || engine == nullptr || !engine->LocaleNameExists(p.GetTokenString())) {
      p.RaiseExpected("locale constant");
    }
    LocaleID = engine->GetLocaleIDByName(p.GetTokenString());
  }
  p.NextToken();
  LocaleGiven = true;
}

void TOstrakQueryManager::ParseEncryption() {
  TOstrakExprParser& p = Parser();
  p.NextToken();
  p.CheckKeyword("WITH");
  p.NextToken();
  if (!p.IsString()) p.RaiseExpected("String");
  const int32_t from = p.TokenStart();
  Password = p.GetTokenString();
  p.NextToken();
  // Where the literal stands, so that shown texts can leave it out.
  Root().secretRanges_.emplace_back(from, p.PrevEnd());
  Encrypted = !Password.empty();
  EncryptionGiven = true;
}

bool TOstrakQueryManager::ParseSetOperations() {
  TOstrakExprParser& p = Parser();
  bool any = false;
  for (;;) {
    uint8_t operation = soNone;
    if (p.TokenIsKeyword("UNION")) {
      operation = soUnion;
    } else if (p.TokenIsKeyword("INTERSECT")) {
      operation = soIntersect;
    } else if (p.TokenIsKeyword("EXCEPT")) {
      operation = soExcept;
    } else {
      return any;
    }
    if (HasOrderBy && !ImplicitOrderBy) p.RaiseInvalid();
    p.NextToken();
    if (p.TokenIsKeyword("ALL")) {
      ++operation;
      p.NextToken();
    } else if (p.TokenIsKeyword("DISTINCT")) {
      p.NextToken();
    }
    // Only a SELECT joins a set operation (the dispatch would take any
    // statement word).
    if (!p.TokenIs('(') && !p.TokenIsKeyword("SELECT")) p.RaiseExpected("SELECT");
    auto owned = std::make_unique<TOstrakQueryManager>(Statement);
    owned->RequestLive = true;
    owned->SetOperation = operation;
    TOstrakQueryManager& query = *owned;
    AddSetQuery(std::move(owned));
    ParseNested(query);
    any = true;
  }
}

std::string TOstrakQueryManager::ParseTableName() {
  TOstrakExprParser& p = Parser();
  if (!p.IsIdentifier()) p.RaiseExpected("table name");
  std::string name = p.GetTokenString();
  p.NextToken();
  if (p.TokenIs('\\')) {
    p.NextToken();
    if (!p.IsIdentifier()) p.RaiseExpected("table name");
    name += "\\" + p.GetTokenString();
    p.NextToken();
  }
  return name;
}

void TOstrakQueryManager::ExpectEndOfStatement() {
  TOstrakExprParser& p = Parser();
  p.SkipToken(';');
  if (!p.TokenIs(ptEnd)) p.RaiseExpected("end of statement");
}

}  // namespace ostrak

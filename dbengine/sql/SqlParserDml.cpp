// INSERT, UPDATE and DELETE: the clause parsers the statement dispatch calls
// after the first keyword. Each sets RequestLive; the table rows change in is
// source table 1.
#include <limits>

#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SqlGrammar.h"

namespace ostrak {

using namespace sqlgrammar;

namespace {

// Words that end a table item, so that "FROM t WHERE" does not read WHERE as a correlation name of
// t. The list is static and built on the first call; callers share the one vector.
const std::vector<const char*>& ChangeExcludedWords() {
  static const std::vector<const char*> words = {"EXCLUSIVE", "LEFT",           "RIGHT",
                                                 "INNER",     "JOIN",           "WHERE",
                                                 "COMMIT",    "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS",
                                                 "NOWHEREJOINS", "FULL"};
  return words;
}

}  // namespace

// Reads the target, an optional column list, then VALUES or a SELECT, and last the COMMIT option.
// UpdateFields has at least one entry afterwards: the named columns, or a single "*" when no list
// was given.
void TOstrakQueryManager::ParseInsert() {
  TOstrakExprParser& p = Parser();
  RequestLive = true;
  p.CheckKeyword("INTO");
  p.NextToken();
  ParseSourceItem({"EXCLUSIVE", "VALUES", "SELECT"}, false);
  // "INSERT INTO t (SELECT ...)": the "(" opens the source query, whose
  // closing ")" is required after it.
  bool sourceInParentheses = false;
  if (p.SkipToken('(')) {
    // SELECT is only looked at here, not consumed, so the test for it further down still finds it
    // as the current token.
    if (p.TokenIsKeyword("SELECT")) {
      sourceInParentheses = true;
      AddAllColumnsField();
    } else {
      do {
        UpdateFields.push_back(std::make_unique<TOstrakUpdateField>(this));
        ParseUpdateColumn(*UpdateFields.back());
      } while (p.SkipToken(','));
      p.ExpectToken(')');
    }
  } else {
    AddAllColumnsField();
  }
  if (p.TokenIsKeyword("VALUES")) {
    p.NextToken();
    p.ExpectToken('(');
    do {
      UpdateValues.push_back(std::make_unique<TOstrakUpdateValue>(this));
      ParseUpdateValue(*UpdateValues.back(), kValuesOptions);
    } while (p.SkipToken(','));
    p.ExpectToken(')');
  } else if (p.TokenIsKeyword("SELECT")) {
    auto owned = std::make_unique<TOstrakQueryManager>(Statement);
    owned->RequestLive = true;
    owned->SubQueryKind = sqInsertSource;
    // The reference is taken before the move, because owned is null afterwards. Being in
    // SubQueries is also what makes execution choose ExecuteInsertSelect over ExecuteInsertValues.
    TOstrakQueryManager& source = *owned;
    AddSubQuery(std::move(owned));
    ParseNested(source);
    if (sourceInParentheses) p.ExpectToken(')');
  } else {
    p.RaiseExpected("VALUES or SELECT");
  }
  ParseCommitOption();
  ExpectEndOfStatement();
}

// Stands for a missing column list. The "*" term is built by hand because the text holds no such
// token; its line and column are those of the current token, giving messages a position.
void TOstrakQueryManager::AddAllColumnsField() {
  TOstrakExprParser& p = Parser();
  UpdateFields.push_back(std::make_unique<TOstrakUpdateField>(this));
  TOstrakUpdateField& field = *UpdateFields.back();
  field.ColumnName = "*";
  field.Text = "*";
  auto* star = new TOstrakExprToken();
  field.ColumnTerm = star;
  star->Kind = tkColumn;
  star->ColumnName = "*";
  star->Name = "*";
  star->Line = p.TokenLine();
  star->Column = p.TokenColumn();
  star->Context = this;
}

// Parses a primary term, not a full expression, since in "SET a = 1" the latter could take "a = 1"
// as a comparison. The names are copied only after ExpectColumn has checked the term.
void TOstrakQueryManager::ParseUpdateColumn(TOstrakUpdateField& field) {
  TOstrakExprParser& p = Parser();
  const int32_t start = p.TokenStart();
  field.ColumnTerm = p.ParsePrimary(kTermOptions);
  // The parser already stands on the token after the term, so the text ends at PrevEnd: for "t.a =
  // 1" it is "t.a".
  field.Text = p.GetTextRange(start, p.PrevEnd());
  Verifier().ExpectColumn(field.ColumnTerm);
  field.TableName = field.ColumnTerm->TableName;
  field.ColumnName = field.ColumnTerm->ColumnName;
}

void TOstrakQueryManager::ParseUpdateValue(TOstrakUpdateValue& value, uint32_t options) {
  TOstrakExprParser& p = Parser();
  const int32_t start = p.TokenStart();
  value.Expression = p.ParseExpression(options);
  value.Text = p.GetTextRange(start, p.PrevEnd());
}

void TOstrakQueryManager::ParseUpdate() {
  TOstrakExprParser& p = Parser();
  RequestLive = true;
  if (!p.IsIdentifier()) p.RaiseExpected("table name");
  ParseSourceItem({"EXCLUSIVE", "SET"}, false);
  p.CheckKeyword("SET");
  p.NextToken();
  // Each round adds one field and one value, so equal indexes belong together: "SET a = 1, b = 2"
  // puts b and 2 at index 1 of their lists.
  do {
    UpdateFields.push_back(std::make_unique<TOstrakUpdateField>(this));
    ParseUpdateColumn(*UpdateFields.back());
    p.ExpectToken('=');
    UpdateValues.push_back(std::make_unique<TOstrakUpdateValue>(this));
    ParseUpdateValue(*UpdateValues.back(), kChangeOptions);
  } while (p.SkipToken(','));
  if (p.TokenIsKeyword("FROM")) {
    p.NextToken();
    ParseUpdateFrom();
  }
  ParseWhere(kChangeOptions);
  ParseCommitOption();
  ParseJoinOptions();
  ExpectEndOfStatement();
}

// FROM of UPDATE: the first item names the target again (no new table, but
// its EXCLUSIVE counts); later items and joins add source tables.
void TOstrakQueryManager::ParseUpdateFrom() {
  TOstrakExprParser& p = Parser();
  TOstrakSourceTable& target = *SourceTables.front();
  // Reset first, as the member keeps its count after this loop; "((t" gives 2.
  openParens_ = 0;
  while (p.SkipToken('(')) ++openParens_;
  // Taken before ParseTableName moves on, so that the error below points at the name and not at
  // the token after it.
  const int32_t nameStart = p.TokenStart();
  const int32_t line = p.TokenLine();
  const int32_t column = p.TokenColumn();
  const std::string name = ParseTableName();
  std::string base = name;
  if (const TOstrakEngineManager* engine = GetEngineManager(); engine != nullptr && !engine->TableDataExtension.empty()) {
    // With ".dat" as the extension, "orders.dat" is compared as "orders".
    RemoveFileExt(name, engine->TableDataExtension, base);
  }
  if (CompareTextIgnoreCase(base, target.TableName) != 0) {
    p.RaiseMessage("Expected UPDATE table name but instead found " + p.GetTextRange(nameStart, p.PrevEnd()), line,
                   column);
  }
  // Its correlation name, when given, must be the target's.
  bool aliasGiven = false;
  if (p.TokenIsKeyword("AS")) {
    p.NextToken();
    if (!p.IsIdentifier()) p.RaiseExpected("table correlation name");
    aliasGiven = true;
  } else {
    // Without AS, an identifier may be the next clause: in "FROM t LEFT JOIN u", LEFT is no
    // correlation name. After AS, the list is not consulted.
    aliasGiven = p.IsIdentifier() && !TokenIsOneOf(p, ChangeExcludedWords());
  }
  if (aliasGiven) {
    if (CompareTextIgnoreCase(p.GetTokenString(), target.CorrelationName) != 0) {
      p.RaiseExpected("UPDATE table correlation name");
    }
    p.NextToken();
  }
  // Only ever set to true here, so an EXCLUSIVE given right after UPDATE stays in force.
  if (SkipKeyword(p, "EXCLUSIVE")) target.Exclusive = true;
  ParseFromJoins();
  while (p.SkipToken(',')) {
    // A comma counts as a join even without the JOIN keyword; PrepareDataExecution, for one,
    // verifies join conditions only when this is set.
    HasJoins = true;
    ParseSourceItem(ChangeExcludedWords(), true);
    ParseFromJoins();
  }
}

void TOstrakQueryManager::ParseDelete() {
  TOstrakExprParser& p = Parser();
  RequestLive = true;
  p.CheckKeyword("FROM");
  p.NextToken();
  ParseSourceList(ChangeExcludedWords());
  ParseWhere(kChangeOptions);
  ParseCommitOption();
  ParseJoinOptions();
  ExpectEndOfStatement();
}

// Consumes nothing when COMMIT is absent. "COMMIT INTERVAL 500 FLUSH" sets the interval and the
// flush, "COMMIT FLUSH" leaves CommitInterval as it was, and a bare COMMIT is an error.
void TOstrakQueryManager::ParseCommitOption() {
  TOstrakExprParser& p = Parser();
  if (!p.TokenIsKeyword("COMMIT")) return;
  p.NextToken();
  if (p.TokenIsKeyword("INTERVAL")) {
    p.NextToken();
    // The limit passed is the largest int32_t, matching the type the result is narrowed to.
    CommitInterval = static_cast<int32_t>(ReadIntegerOption(std::numeric_limits<int32_t>::max()));
    CommitIntervalGiven = true;
    if (SkipKeyword(p, "FLUSH")) CommitFlush = true;
  } else if (SkipKeyword(p, "FLUSH")) {
    CommitFlush = true;
  } else {
    p.RaiseExpected("INTERVAL and/or FLUSH");
  }
}

// Each option may be left out, but the order is fixed: after "NOWHEREJOINS NOJOINOPTIMIZE" the
// second word is still unread when the caller expects the end of the statement.
void TOstrakQueryManager::ParseJoinOptions() {
  TOstrakExprParser& p = Parser();
  if (SkipKeyword(p, "NOJOINOPTIMIZE")) NoJoinOptimize = true;
  if (SkipKeyword(p, "JOINOPTIMIZECOSTS")) JoinOptimizeCosts = true;
  if (SkipKeyword(p, "NOWHEREJOINS")) NoWhereJoins = true;
}

}  // namespace ostrak

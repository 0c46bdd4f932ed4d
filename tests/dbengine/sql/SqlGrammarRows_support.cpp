// The statement parser's grammar tables (see SqlGrammarRows.h). Columns in
// the messages count from 1 at the text's first character.
#include "tests/dbengine/sql/SqlGrammarRows.h"

#include <sstream>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/sql/QueryDump.h"
#include "dbengine/sql/StatementHost.h"

namespace ostrak::testing {

namespace {

// CheckGrammarRow cuts this from the front of an error, so the rows hold only what follows it,
// from the first word of the message to its line and column. An engine error that does not begin
// this way is compared whole and shows up in full in the report.
const char* const kParsePrefix = "OSTRAK Engine Error # 11949 SQL parsing error - ";

// Takes off leading blanks only, since the dump indents nested queries; blanks at a line's end
// still count. A line of nothing but blanks becomes empty.
std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Compares whole lines, so "TopCount: 5" is not met by a line reading "TopCount: 50". A wanted
// text that starts with a blank is matched together with its indentation, any other at whatever
// depth it stands.
bool HasLine(const std::string& dump, const std::string& wanted) {
  std::istringstream in(dump);
  std::string line;
  // The indentation tells apart the queries of a set operation. For SELECT a FROM t UNION SELECT a
  // FROM u TOP 5 the TopCount line must stand eight blanks in and not two; with ORDER BY 1 before
  // the TOP it is the other way round.
  const bool exact = !wanted.empty() && wanted.front() == ' ';
  while (std::getline(in, line)) {
    if (exact ? line == wanted : Trimmed(line) == wanted) return true;
  }
  return false;
}

}  // namespace

// The table is built on the first call and lives to the end of the program. SeedTexts works
// through its address, so it has to stay static. The order of the rows counts as well, because a
// seed file is named after its row's number: a changed text, a moved row or an added one makes
// SeedsAreTheFixtureAndTheGrammarTables fail until the seeds are written again with
// KORVEX_UPDATE_SEEDS. The same goes for the two tables further down.
const std::vector<GrammarRow>& SelectGrammarRows() {
  static const std::vector<GrammarRow> rows = {
      // The dispatch.
      {"SELECT * FROM t", {"SelectStar: 1", "CorrelationName: \"t\""}},
      {"SELECT *, a FROM t", {"!SelectStar: 1"}},
      {"(SELECT a FROM t)", {"Parenthesized: 1"}},
      {"(SELECT a FROM t", {"error: Missing ) in SELECT SQL statement at line 1, column 17"}},
      {"(INSERT INTO t VALUES (1))",
       {"error: Expected SELECT but instead found INSERT in SQL statement at line 1, column 2"}},
      {"CREATE VIEW v",
       {"error: Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found VIEW in SQL statement at line 1, column 8"}},
      {"DROP VIEW v", {"error: Expected TABLE or INDEX but instead found VIEW in SQL statement at line 1, column 6"}},
      {"START WORK", {"error: Expected TRANSACTION but instead found WORK in SQL statement at line 1, column 7"}},
      {"ALTER INDEX i", {"error: Expected TABLE but instead found INDEX in SQL statement at line 1, column 7"}},
      {"FOO",
       {"error: Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
        "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found FOO in SQL statement at line 1, column 1"}},
      {"",
       {"error: Missing SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
        "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT in SQL statement at line 1, column 1"}},
      {"SELECT a FROM t;", {"StatementText: \"SELECT a FROM t;\""}},
      {"SELECT a FROM t; SELECT b FROM u",
       {"error: Expected end of statement but instead found SELECT in SELECT SQL statement at line 1, column 18"}},
      {"select a\r\nfrom t", {"StatementText: \"select a<CR><LF>from t\""}},
      {"SELECT a\r\nFROM t\r\nWHERE a = = 1",
       {"error: Expected expression but instead found = in SELECT SQL statement at line 7, column 11"}, 5, 10},
      {"SELECT a FROM t x, u x",
       {"error: Duplicate table or table correlation name x in SELECT SQL statement at line 5, column 24"}, 5, 10},
      {"SELECT @@IDENTITY", {"IdentityQuery: 1"}},
      {"SELECT @@IDENTITY FROM t",
       {"error: Expected end of statement but instead found FROM in SELECT SQL statement at line 1, column 19"}},
      // Select list.
      {"SELECT ALL DISTINCT a FROM t", {"Distinct: 1"}},
      {"SELECT a AS x, b y, c FROM t", {"DisplayName: \"x\"", "DisplayName: \"y\"", "DisplayName: \"c\""}},
      {"SELECT a AS 5 FROM t",
       {"error: Expected column name but instead found 5 in SELECT SQL statement at line 1, column 13"}},
      {"SELECT ? FROM t", {"error: Invalid expression ? found  in SELECT SQL statement at line 1, column 8"}},
      {"SELECT a WHERE", {"error: Missing FROM in SELECT SQL statement at line 1, column 15"}},
      {"SELECT SUM(SUM(a)) FROM t",
       {"error: Invalid nesting of aggregate functions in SELECT SQL statement at line 1, column 8"}},
      {"SELECT a + SUM(b) FROM t",
       {"error: Invalid use of non-aggregated column in expression in SELECT SQL statement at line 1, column 8"}},
      {"SELECT SUM(b) + 1 FROM t",
       {"HoldsAggregates: 1", "AggregateField:", "Hidden: 1", "HasAggregateExpressions: 1", "Text: \"SUM(b)\""}},
      {"SELECT LIST(a, '; ') FROM t", {"ListSeparator: \"; \"", "AggregateKind: 9"}},
      {"SELECT LIST(a) FROM t", {"ListSeparator: \",\""}},
      {"SELECT LIST(a, b) FROM t",
       {"error: Expected constant value but instead found b in SELECT SQL statement at line 1, column 16"}},
      {"SELECT AVG(a), STDDEV(b), RUNSUM(c) FROM t", {"HasAvg: 1", "HasStdDev: 1", "HasRunSum: 1"}},
      {"SELECT COUNT(*) FROM t", {"AggregateKind: 8", "ColumnName: \"*\"", "!Calculated: 1"}},
      {"SELECT SUM(a + 1) FROM t", {"Calculated: 1", "AggregateKind: 1", "HasCalculatedFields: 1"}},
      // FROM and joins.
      {"SELECT a FROM t WHERE a = 1", {"CorrelationName: \"t\"", "WhereExpr: a = 1", "HasWhere: 1"}},
      {"SELECT a FROM t ORDER BY a", {"CorrelationName: \"t\""}},
      {"SELECT a FROM t GROUP BY a", {"CorrelationName: \"t\""}},
      {"SELECT a FROM t TOP 1", {"CorrelationName: \"t\"", "TopCount: 1"}},
      {"SELECT a FROM t AS WHERE", {"CorrelationName: \"WHERE\""}},
      {"SELECT a FROM t AS", {"error: Missing table correlation name in SELECT SQL statement at line 1, column 19"}},
      {"SELECT a FROM t NOJOINOPTIMIZE JOINOPTIMIZECOSTS NOWHEREJOINS",
       {"NoJoinOptimize: 1", "JoinOptimizeCosts: 1", "NoWhereJoins: 1", "CorrelationName: \"t\""}},
      {"SELECT a FROM db\\t x", {"TableName: \"t\"", "DatabaseDirectory: \"db\"", "CorrelationName: \"x\""}},
      {"SELECT a FROM 5", {"error: Expected table name but instead found 5 in SELECT SQL statement at line 1, column 15"}},
      {"SELECT a FROM t\\", {"error: Missing table name in SELECT SQL statement at line 1, column 17"}},
      {"SELECT a FROM t x EXCLUSIVE JOIN u EXCLUSIVE ON x.a = u.a", {"Exclusive: 1", "JoinExpression: INNER JOIN u"}},
      {"SELECT a FROM t x JOIN u y ON x.a = y.b LEFT OUTER JOIN v ON y.c = v.c RIGHT JOIN w ON 1 = 1",
       {"JoinExpression: INNER JOIN y", "JoinExpression: LEFT OUTER JOIN v", "JoinExpression: RIGHT OUTER JOIN w",
        "Condition: x.a = y.b", "HasJoins: 1"}},
      {"SELECT a FROM t JOIN u", {"error: Missing ON in SELECT SQL statement at line 1, column 23"}},
      {"SELECT a FROM t INNER u", {"error: Expected JOIN but instead found u in SELECT SQL statement at line 1, column 23"}},
      {"SELECT a FROM t x FULL JOIN u ON a = b",
       {"error: Invalid expression FULL found  in SELECT SQL statement at line 1, column 19"}},
      {"SELECT a FROM t FULL JOIN u ON a = b",
       {"error: Invalid expression FULL found  in SELECT SQL statement at line 1, column 17"}},
      {"SELECT a FROM ((t JOIN u ON t.k = u.k))", {"HasJoins: 1", "JoinExpression: INNER JOIN u"}},
      {"SELECT a FROM ((t JOIN u ON t.k = u.k)", {"error: Missing ) in SELECT SQL statement at line 1, column 39"}},
      // WHERE, GROUP BY, HAVING, ORDER BY.
      {"SELECT a FROM t WHERE b = ? AND a IN (SELECT b FROM u WHERE c = ?)", {"params: 2", "SubQueryKind: 2"}},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u)",
       {"SubQueryKind: 2", "ImplicitOrderBy: 1", "OrderBy: \"1\" number 1", "RequestLive: 1",
        "StatementText: \"SELECT b FROM u\""}},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b)", {"OrderBy: \"b\"", "!ImplicitOrderBy: 1"}},
      {"SELECT a FROM t WHERE a NOT IN (SELECT b FROM u UNION SELECT c FROM v)",
       {"SetOperation: 1", "ImplicitOrderBy: 1"}},
      {"SELECT a FROM t WHERE a IN (SELECT b INTO x FROM u)",
       {"error: Invalid expression INTO found  in SELECT SQL statement at line 1, column 38"}},
      {"SELECT a FROM t HAVING a IN (SELECT b FROM u)",
       {"error: Invalid expression SELECT found  in SELECT SQL statement at line 1, column 30"}},
      {"SELECT a FROM t WHERE x = 1 GROUP BY a HAVING SUM(b) > 1 ORDER BY a",
       {"HasHaving: 1", "HavingExpr: SUM(b) > 1", "GroupBy: \"a\"", "HasGroupBy: 1"}},
      {"SELECT a FROM t GROUP BY t.a, 2", {"GroupBy: \"t.a\"", "GroupBy: \"2\" number 2"}},
      {"SELECT a FROM t GROUP BY a + 1",
       {"error: Expected end of statement but instead found + in SELECT SQL statement at line 1, column 28"}},
      {"SELECT a FROM t ORDER BY 2 DESC, a ASCENDING NOCASE",
       {"OrderBy: \"2 DESC\" number 2 descending", "OrderBy: \"a ASCENDING\"", "OrderByNoCase: 1"}},
      {"SELECT a FROM t ORDER BY 70000",
       {"error: Expected Integer but instead found 70000 in SELECT SQL statement at line 1, column 26"}},
      {"SELECT a FROM t ORDER BY 65535", {"OrderBy: \"65535\" number 65535"}},
      {"SELECT a FROM t ORDER BY 1 + 1",
       {"error: Expected end of statement but instead found + in SELECT SQL statement at line 1, column 28"}},
      // Set operations.
      {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
       {"error: Invalid expression UNION found  in SELECT SQL statement at line 1, column 28"}},
      {"SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1 DESC",
       {"SetOperation: 2", "  OrderBy: \"1 DESC\" number 1 descending"}},
      {"SELECT a FROM t INTERSECT SELECT b FROM u EXCEPT ALL SELECT c FROM v",
       {"SetOperation: 3", "SetOperation: 6", "RequestLive: 1"}},
      {"SELECT a FROM t UNION DISTINCT (SELECT b FROM u)", {"SetOperation: 1", "Parenthesized: 1"}},
      {"SELECT a FROM t UNION DELETE FROM t",
       {"error: Expected SELECT but instead found DELETE in SELECT SQL statement at line 1, column 23"}},
      {"SELECT a FROM t UNION SELECT b INTO x FROM u",
       {"error: Invalid expression INTO found  in SELECT SQL statement at line 1, column 32"}},
      {"SELECT a FROM t UNION SELECT a FROM u TOP 5", {"        TopCount: 5", "!  TopCount: 5"}},
      {"SELECT a FROM t UNION SELECT a FROM u ORDER BY 1 TOP 5", {"  TopCount: 5", "!        TopCount: 5"}},
      // Options.
      {"SELECT a INTO Memory\\tmp FROM t", {"TargetTableName: \"Memory\\tmp\""}},
      {"SELECT a FROM t TOP 5 LOCALE CODE 0", {"TopCount: 5", "LocaleGiven: 1"}},
      {"SELECT a FROM t LOCALE CODE 0 TOP 5",
       {"error: Expected end of statement but instead found TOP in SELECT SQL statement at line 1, column 31"}},
      {"SELECT a FROM t TOP 2147483648",
       {"error: Expected Integer but instead found 2147483648 in SELECT SQL statement at line 1, column 21"}},
      {"SELECT a FROM t TOP x", {"error: Expected Integer but instead found x in SELECT SQL statement at line 1, column 21"}},
      {"SELECT a FROM t LOCALE CODE 99999",
       {"error: Expected locale code but instead found 99999 in SELECT SQL statement at line 1, column 29"}},
      {"SELECT a FROM t LOCALE \"ANSI Standard\"", {"LocaleGiven: 1"}},
      {"SELECT a FROM t LOCALE Foo",
       {"error: Expected locale constant but instead found Foo in SELECT SQL statement at line 1, column 24"}},
      {"SELECT a INTO x FROM t ENCRYPTED WITH 'pw'", {"Encrypted: 1", "EncryptionGiven: 1"}},
      {"SELECT a INTO x FROM t ENCRYPTED WITH ''", {"!Encrypted: 1", "EncryptionGiven: 1"}},
      {"SELECT a FROM t ENCRYPTED 'pw'",
       {"error: Expected WITH but instead found 'pw' in SELECT SQL statement at line 1, column 27"}},
      {"SELECT a FROM t ENCRYPTED WITH 5",
       {"error: Expected String but instead found 5 in SELECT SQL statement at line 1, column 32"}},
  };
  // Rules these rows fix together: without AS a keyword ends the table, so FROM t WHERE a = 1
  // leaves the name t, while FROM t AS WHERE takes WHERE as the name. A query inside IN is ordered
  // by its column 1 unless it brings its own ORDER BY. TOP comes before LOCALE and is refused
  // after it. ORDER BY 65535 is still a column number and 70000 is not, while TOP fails at
  // 2147483648, one past the largest signed 32-bit integer.
  return rows;
}

// The numbers in UpdateField and UpdateValue lines count from 1. An INSERT without a column list
// shows the field * in first place, as in INSERT INTO t VALUES (1, ?), where the ? is value 2 and
// also the one parameter registered. VALUES takes constants and parameters here, but a column such
// as t.a fails at its dot and an aggregate at its name.
const std::vector<GrammarRow>& ChangeGrammarRows() {
  // After INSERT INTO t an opening bracket can mean two things, and the word behind it decides:
  // (a, b) is a column list, (SELECT a FROM u) is the source query. With a bracketed query the
  // COMMIT options follow the closing bracket; without brackets they follow the last SELECT, also
  // after a UNION. Both forms have a row with UNION and COMMIT FLUSH, so a change to one path
  // shows if it breaks the other.
  static const std::vector<GrammarRow> rows = {
      {"INSERT INTO t VALUES (1, ?)",
       {"UpdateField [1]: \"*\" column \"*\"", "UpdateValue [2]: ?", "params: 1", "RequestLive: 1"}},
      {"INSERT INTO t (a, b) VALUES (1, 'x')",
       {"UpdateField [1]: \"a\" column \"a\"", "UpdateField [2]: \"b\" column \"b\"", "UpdateValue [2]: 'x'"}},
      {"INSERT INTO t VALUES (t.a)",
       {"error: Invalid expression . found  in INSERT SQL statement at line 1, column 24"}},
      {"INSERT INTO t VALUES (SUM(a))",
       {"error: Invalid expression SUM found  in INSERT SQL statement at line 1, column 23"}},
      {"INSERT INTO t x EXCLUSIVE (a) VALUES (1)", {"CorrelationName: \"x\"", "Exclusive: 1"}},
      {"INSERT INTO t SELECT a FROM u COMMIT INTERVAL 100",
       {"CommitInterval: 100", "CommitIntervalGiven: 1", "SubQueryKind: 1", "CorrelationName: \"u\""}},
      {"INSERT INTO t SELECT a FROM u COMMIT INTERVAL x",
       {"error: Expected Integer but instead found x in INSERT SQL statement at line 1, column 47"}},
      {"INSERT INTO t (SELECT a FROM u)", {"SubQueryKind: 1", "UpdateField [1]: \"*\" column \"*\""}},
      {"INSERT INTO t (SELECT a FROM u UNION SELECT a FROM v) COMMIT FLUSH",
       {"SetOperation: 1", "CommitFlush: 1", "SubQueryKind: 1"}},
      {"INSERT INTO t SELECT a FROM u UNION SELECT a FROM v COMMIT FLUSH",
       {"SetOperation: 1", "CommitFlush: 1", "CorrelationName: \"v\""}},
      {"INSERT INTO t (SELECT a FROM u", {"error: Missing ) in INSERT SQL statement at line 1, column 31"}},
      {"INSERT INTO t (SELECT a FROM u) x",
       {"error: Expected end of statement but instead found x in INSERT SQL statement at line 1, column 33"}},
      {"INSERT INTO t", {"error: Missing VALUES or SELECT in INSERT SQL statement at line 1, column 14"}},
      {"INSERT t VALUES (1)", {"error: Expected INTO but instead found t in INSERT SQL statement at line 1, column 8"}},
      {"UPDATE t SET a = 1 FROM u",
       {"error: Expected UPDATE table name but instead found u in UPDATE SQL statement at line 1, column 25"}},
      {"UPDATE t SET a = 1 FROM t JOIN u ON t.k = u.k", {"JoinExpression: INNER JOIN u", "HasJoins: 1"}},
      {"UPDATE t SET a = 1 FROM t, u WHERE t.k = u.k", {"HasJoins: 1", "CorrelationName: \"u\""}},
      {"UPDATE t x SET a = 1 FROM t y",
       {"error: Expected UPDATE table correlation name but instead found y in UPDATE SQL statement at line 1, column 29"}},
      {"UPDATE t x SET a = 1 FROM t AS x EXCLUSIVE", {"Exclusive: 1"}},
      {"UPDATE t SET a = 1 COMMIT INTERVAL", {"error: Missing Integer in UPDATE SQL statement at line 1, column 35"}},
      {"UPDATE t SET a = ?, b = ? WHERE c = ?", {"params: 3", "UpdateValue [2]: ?"}},
      {"UPDATE 5 SET a = 1", {"error: Expected table name but instead found 5 in UPDATE SQL statement at line 1, column 8"}},
      {"UPDATE t SET t.a = 1", {"UpdateField [1]: \"t.a\" table \"t\" column \"a\""}},
      {"UPDATE t SET a 1", {"error: Expected = but instead found 1 in UPDATE SQL statement at line 1, column 16"}},
      {"UPDATE t SET a = 1 WHERE b IN (1, 2) AND c LIKE 'x%'", {"WhereExpr: b IN (1 , 2) AND c LIKE 'x%'"}},
      {"DELETE FROM t COMMIT", {"error: Missing INTERVAL and/or FLUSH in DELETE SQL statement at line 1, column 21"}},
      {"DELETE FROM t COMMIT FLUSH NOJOINOPTIMIZE", {"CommitFlush: 1", "NoJoinOptimize: 1"}},
      {"DELETE FROM t COMMIT INTERVAL 2147483648",
       {"error: Expected Integer but instead found 2147483648 in DELETE SQL statement at line 1, column 31"}},
      {"DELETE FROM t WHERE a IN (SELECT b FROM u)",
       {"error: Invalid expression SELECT found  in DELETE SQL statement at line 1, column 27"}},
      {"DELETE FROM t x, u WHERE x.a = u.a", {"HasJoins: 1", "CorrelationName: \"x\""}},
      {"DELETE FROM t COMMIT INTERVAL 5 FLUSH", {"CommitInterval: 5", "CommitFlush: 1"}},
      {"DELETE FROM t FULL JOIN u ON a = b",
       {"error: Invalid expression FULL found  in DELETE SQL statement at line 1, column 15"}},
      {"DELETE t", {"error: Expected FROM but instead found t in DELETE SQL statement at line 1, column 8"}},
  };
  // The first table in an UPDATE's FROM has to be the target again, by name and by correlation
  // name: UPDATE t x accepts FROM t AS x and refuses FROM t y. COMMIT needs INTERVAL, FLUSH or
  // both, and an interval of 2147483648 is too large. IN (SELECT ...) is refused in the WHERE of a
  // DELETE, though the SELECT table accepts it. A WhereExpr line uses the dump's own spacing, (1 ,
  // 2) for a written (1, 2), so copy it from a dump and not from the statement.
  return rows;
}

// CREATE TABLE takes its table options inside the bracket: DESCRIPTION 'x' after the primary key
// is accepted before the closing bracket and refused behind it. The refused numbers sit just above
// what 8, 16, 31 and 32 bits hold: 256 for a BLOB's COMPRESS, 65536 for a user version or a column
// position, 2147483648 for LAST AUTOINC and 4294967296 for the index page size. A VARCHAR length
// has a limit of its own, 512, and a message of its own.
const std::vector<GrammarRow>& TableGrammarRows() {
  // Some texts are worked out before they reach the dump. STOP WORDS 'the and the' loses its
  // repeat and lists and before the, and INCLUDE CHARS 'x' + 'y' is joined to xy. DEFAULT is
  // narrower: a signed constant such as -5 or the word CURRENT_TIMESTAMP will do, but 1+1 stops at
  // the + because the column is taken to be finished. The sign stays in the text, as "+1.5" shows
  // for MINIMUM.
  static const std::vector<GrammarRow> rows = {
      // CREATE TABLE.
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) DESCRIPTION 'x')", {"Description: \"x\"", "CreateIndex [1]:"}},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a)) DESCRIPTION 'x'",
       {"error: Expected end of statement but instead found DESCRIPTION in CREATE TABLE SQL statement at line 1, column 45"}},
      {"CREATE TABLE t (a INTEGER) INDEX PAGE SIZE 8192",
       {"error: Expected end of statement but instead found INDEX in CREATE TABLE SQL statement at line 1, column 28"}},
      {"CREATE TABLE t (a INTEGER, DESCRIPTION 'x' INDEX PAGE SIZE 8192)",
       {"Description: \"x\"", "IndexPageSize: 8192", "IndexPageSizeGiven: 1"}},
      {"CREATE TABLE t (a INTEGER INDEX PAGE SIZE 8192 DESCRIPTION 'x')",
       {"error: Expected ) but instead found DESCRIPTION in CREATE TABLE SQL statement at line 1, column 48"}},
      {"CREATE TABLE t (a INTEGER, USER MINOR VERSION 2 USER MAJOR VERSION 3)",
       {"UserMajorVersion: 3", "UserMinorVersion: 2", "UserMajorGiven: 1", "UserMinorGiven: 1"}},
      {"CREATE TABLE t (a INTEGER, USER FOO VERSION 1)",
       {"error: Expected MAJOR or MINOR but instead found FOO in CREATE TABLE SQL statement at line 1, column 33"}},
      {"CREATE TABLE t (a INTEGER, USER MAJOR VERSION 65535)", {"UserMajorVersion: 65535"}},
      {"CREATE TABLE t (a INTEGER, USER MAJOR VERSION 65536)",
       {"error: Expected Integer but instead found 65536 in CREATE TABLE SQL statement at line 1, column 47"}},
      // INDEX and LAST do not end CREATE TABLE's column list: after a "," they
      // name a column.
      {"CREATE TABLE t (a INTEGER, INDEX PAGE SIZE 4294967296)",
       {"error: Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement at line 1, column 34"}},
      {"CREATE TABLE t (a INTEGER INDEX PAGE SIZE 4294967296)",
       {"error: Expected Integer but instead found 4294967296 in CREATE TABLE SQL statement at line 1, column 43"}},
      {"CREATE TABLE t (a INTEGER BLOB BLOCK SIZE 1024 LAST AUTOINC 2147483647)",
       {"BlobBlockSize: 1024", "LastAutoInc: 2147483647", "OptionsChanged: 1"}},
      {"CREATE TABLE t (a INTEGER LAST AUTOINC 2147483648)",
       {"error: Expected Integer but instead found 2147483648 in CREATE TABLE SQL statement at line 1, column 40"}},
      {"CREATE TABLE t (a BLOB COMPRESS 256)",
       {"error: Expected Integer but instead found 256 in CREATE TABLE SQL statement at line 1, column 33"}},
      {"CREATE TABLE t (a INTEGER DEFAULT -5)", {"DefaultText: \"-5\"", "DefaultGiven: 1"}},
      {"CREATE TABLE t (a INTEGER DEFAULT 1+1)",
       {"error: Expected ) but instead found + in CREATE TABLE SQL statement at line 1, column 36"}},
      {"CREATE TABLE t (a VARCHAR(10) DESCRIPTION 'd' NOT NULL DEFAULT 'x' MIN 'a' MAX 'z' CHARCASE LOWER, "
       "b BLOB COMPRESS 6, c TIMESTAMP NULLABLE DEFAULT CURRENT_TIMESTAMP, d DECIMAL(10, 2) MINIMUM +1.5)",
       {"FieldDescription: \"d\"", "Required: 1", "DefaultText: \"x\"", "MinimumText: \"a\"", "MaximumText: \"z\"",
        "CharCase: 1", "CharCaseGiven: 1", "Length: 10", "CompressionLevel: 6", "CompressionGiven: 1",
        "DefaultText: \"CURRENT_TIMESTAMP\"", "Scale: 2", "MinimumText: \"+1.5\"", "NullabilityGiven: 1"}},
      {"CREATE TABLE t (a INTEGER CHARCASE FOO)",
       {"error: Expected UPPER, LOWER, or NOCHANGE but instead found FOO in CREATE TABLE SQL statement at line 1, column 36"}},
      {"CREATE TABLE t (a INTEGER DEFAULT FOO)",
       {"error: Expected default expression but instead found FOO in CREATE TABLE SQL statement at line 1, column 35"}},
      {"CREATE TABLE t (a INTEGER MAX FOO)",
       {"error: Expected maximum expression but instead found FOO in CREATE TABLE SQL statement at line 1, column 31"}},
      {"CREATE TABLE t (a CHAR)", {"error: Expected ( but instead found ) in CREATE TABLE SQL statement at line 1, column 23"}},
      {"CREATE TABLE t (a)",
       {"error: Expected SQL data type but instead found ) in CREATE TABLE SQL statement at line 1, column 18"}},
      {"CREATE TABLE t (a VARCHAR(600))",
       {"error: Length argument must be greater than 0 and less than or equal to 512 in CREATE TABLE SQL statement at line 1, column 27"}},
      {"CREATE TABLE t (c INTEGER UNIQUE, d INTEGER PRIMARY KEY)",
       {"IndexName: \"c\"", "Unique: 1", "Column: \"d\" \"d\""}},
      {"CREATE TABLE t (a INTEGER, CONSTRAINT pk UNIQUE NOCASE PRIMARY KEY (a ASC) COMPRESS FULL NOKEYSTATS)",
       {"Unique: 1", "NoCase: 1", "Compression: 3", "NoKeyStats: 1"}},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS FOO)",
       {"error: Expected FULL, DUPBYTE, TRAILBYTE, or NONE but instead found FOO in CREATE TABLE SQL statement at line 1, column 53"}},
      {"CREATE TABLE t (a MEMO, TEXT INDEX (a) STOP WORDS 'the and the' SPACE CHARS ' ,' INCLUDE CHARS 'x' + 'y')",
       {"StopWords: \"and\", \"the\"", "SpaceChars: \" ,\"", "IncludeChars: \"xy\"", "TextIndex:", "Column: \"a\" \"a\""}},
      {"CREATE TABLE t (a MEMO, TEXT INDEX () STOP WORDS 5)",
       {"error: Expected NULL, Memo expression but instead found 5 in CREATE TABLE SQL statement at line 1, column 50"}},
      {"CREATE TABLE t (a MEMO, TEXT INDEX () STOP WORDS a)",
       {"error: Expected constant value but instead found a in CREATE TABLE SQL statement at line 1, column 50"}},
      {"CREATE TABLE t (a INTEGER, LOCALE \"ANSI Standard\" ENCRYPTED WITH 'secret')",
       {"LocaleGiven: 1", "Encrypted: 1"}},
      {"CREATE TABLE IF NOT EXISTS \"/data/laps\" (a INTEGER)",
       {"IfNotExists: 1", "TargetTableName: \"/data/laps\""}},
      // ALTER TABLE.
      {"ALTER TABLE t REDEFINE a b VARCHAR(20)",
       {"NewColumnName: \"b\"", "DataType: 1", "Length: 20", "IsRedefine: 1"}},
      {"ALTER TABLE t REDEFINE a NOT NULL", {"Required: 1", "!NewColumnName: \"NOT\""}},
      {"ALTER TABLE t REDEFINE COLUMN IF EXISTS a AT 2 DESCRIPTION 'd' CHARCASE UPPER",
       {"Position: 2", "CharCase: 2", "FieldDescription: \"d\"", "IfExists: 1"}},
      {"ALTER TABLE t ADD a INTEGER AT 65536",
       {"error: Expected Integer but instead found 65536 in ALTER TABLE SQL statement at line 1, column 32"}},
      {"ALTER TABLE IF EXISTS t DROP COLUMN IF EXISTS a, DROP CONSTRAINT pk PRIMARY KEY, ADD PRIMARY KEY (b)",
       {"IsDrop: 1", "IfExists: 1", "IsAdd: 1"}},
      {"ALTER TABLE t ADD c INTEGER UNIQUE",
       {"error: PRIMARY KEY and UNIQUE column options are not allowed in ALTER TABLE in ALTER TABLE SQL statement at line 1, column 29"}},
      {"ALTER TABLE t ADD c INTEGER PRIMARY KEY",
       {"error: PRIMARY KEY and UNIQUE column options are not allowed in ALTER TABLE in ALTER TABLE SQL statement at line 1, column 29"}},
      {"ALTER TABLE t REDEFINE c INTEGER UNIQUE",
       {"error: PRIMARY KEY and UNIQUE column options are not allowed in ALTER TABLE in ALTER TABLE SQL statement at line 1, column 34"}},
      {"ALTER TABLE t REDEFINE c UNIQUE",
       {"error: PRIMARY KEY and UNIQUE column options are not allowed in ALTER TABLE in ALTER TABLE SQL statement at line 1, column 26"}},
      {"ALTER TABLE t ADD a INTEGER, USER MAJOR VERSION 2", {"UserMajorVersion: 2"}},
      {"ALTER TABLE t ADD a INTEGER, TEXT INDEX (a)", {"TextIndex:"}},
      {"ALTER TABLE t ADD a INTEGER, DESCRIPTION 'd'", {"Description: \"d\""}},
      {"ALTER TABLE t ADD a INTEGER, INDEX PAGE SIZE 8192", {"IndexPageSize: 8192"}},
      {"ALTER TABLE t ADD a INTEGER, BLOB BLOCK SIZE 1024", {"BlobBlockSize: 1024"}},
      {"ALTER TABLE t ADD a INTEGER, LOCALE CODE 0", {"LocaleGiven: 1"}},
      {"ALTER TABLE t ADD a INTEGER, ENCRYPTED WITH 'x'", {"Encrypted: 1"}},
      {"ALTER TABLE t ADD a INTEGER, LAST AUTOINC 5", {"LastAutoInc: 5"}},
      {"ALTER TABLE t ADD a INTEGER, NOBACKUP", {"NoBackup: 1"}},
      {"ALTER TABLE t ADD a INTEGER, FOO",
       {"error: Expected ADD, DROP, or REDEFINE but instead found FOO in ALTER TABLE SQL statement at line 1, column 30"}},
      {"ALTER TABLE t ADD a",
       {"error: Missing SQL data type in ALTER TABLE SQL statement at line 1, column 20"}},
      // CREATE INDEX and the single-table statements.
      {"CREATE UNIQUE NOCASE INDEX i ON t (a DESC)",
       {"Unique: 1", "NoCase: 1", "Column: \"a\" DESC \"a DESC\"", "IndexUnique: 1"}},
      {"CREATE UNIQUE i ON t (a)",
       {"error: Expected INDEX but instead found i in CREATE UNIQUE SQL statement at line 1, column 15"}},
      {"CREATE NOCASE INDEX IF NOT EXISTS i ON t (a, b DESCENDING) COMPRESS DUPBYTE",
       {"NoCase: 1", "IfNotExists: 1", "Compression: 1", "IndexName: \"i\""}},
      {"CREATE INDEX 5 ON t (a)",
       {"error: Expected index name but instead found 5 in CREATE INDEX SQL statement at line 1, column 14"}},
      {"DROP INDEX t.i", {"IndexName: \"i\"", "TargetTableName: \"t\""}},
      {"DROP INDEX t", {"!IndexName: \"i\"", "TargetTableName: \"t\""}},
      {"OPTIMIZE TABLE t ON idx NOBACKUP", {"IndexName: \"idx\"", "NoBackup: 1"}},
      {"REPAIR TABLE t FORCEINDEXREBUILD", {"ForceIndexRebuild: 1"}},
      {"RENAME TABLE a TO b", {"NewTableName: \"b\""}},
      {"RENAME TABLE a b", {"error: Expected TO but instead found b in RENAME TABLE SQL statement at line 1, column 16"}},
      {"EMPTY TABLE IF EXISTS t", {"IfExists: 1", "TargetTableName: \"t\""}},
      {"UPGRADE TABLE t", {"UPGRADE TABLE"}},
      {"VERIFY TABLE t", {"VERIFY TABLE"}},
      {"DROP TABLE IF EXISTS t x",
       {"error: Expected end of statement but instead found x in DROP TABLE SQL statement at line 1, column 24"}},
      // EXPORT and IMPORT.
      {"EXPORT TABLE t TO \"/tmp/x.csv\" DELIMITER ';' WITH HEADERS COLUMNS (a, b) DATE 'dd/mm/yyyy' TIME 'hh:mm' "
       "DECIMAL ','",
       {"FileName: \"/tmp/x.csv\"", "Delimiter: \";\"", "WithHeaders: 1", "ExportColumns: \"a\", \"b\"",
        "DateFormat: \"dd/mm/yyyy\"", "TimeFormat: \"hh:mm\"", "DecimalChar: \",\""}},
      {"EXPORT TABLE t TO 5", {"error: Expected file name but instead found 5 in EXPORT TABLE SQL statement at line 1, column 19"}},
      {"EXPORT TABLE t TO x DELIMITER a",
       {"error: Expected NULL, FixedChar, GUID, or String expression but instead found a in EXPORT TABLE SQL statement at line 1, column 31"}},
      {"EXPORT TABLE t TO x DATE 5",
       {"error: Expected date format string but instead found 5 in EXPORT TABLE SQL statement at line 1, column 26"}},
      {"IMPORT TABLE t EXCLUSIVE FROM \"x.csv\"", {"ExclusiveTable: 1", "FileName: \"x.csv\""}},
      {"IMPORT TABLE t TO x", {"error: Expected FROM but instead found TO in IMPORT TABLE SQL statement at line 1, column 16"}},
      // Transactions.
      {"START TRANSACTION WITH a, b\\c", {"TransactionTables: \"a\", \"b\\c\""}},
      {"START TRANSACTION", {"START TRANSACTION"}},
      {"COMMIT WORK FLUSH", {"CommitFlush: 1"}},
      {"ROLLBACK WORK WORK",
       {"error: Expected end of statement but instead found WORK in ROLLBACK SQL statement at line 1, column 15"}},
  };
  // In ALTER TABLE a word after the redefined column is its new name unless it begins an option:
  // REDEFINE a b VARCHAR(20) gives the name b, REDEFINE a NOT NULL gives none. A primary key may
  // be added as a clause of its own, but not behind a column; that message holds "in ALTER TABLE"
  // twice and the rows copy it so. DROP INDEX t.i splits at the dot into table and index, and a
  // single name is the table's. CREATE UNIQUE i is reported "in CREATE UNIQUE", since the word
  // INDEX was not reached.
  return rows;
}

// Parses the row's text, turns the outcome into either a dump or an error message, and checks the
// row's lines against it. The context belongs to the caller, and the number of parameters is read
// from it after the parse, so it has to hold those of this statement alone. Only engine errors are
// part of a row's outcome; another kind of exception passes through to the caller.
std::string CheckGrammarRow(TOstrakSqlParseContext& context, const GrammarRow& row) {
  std::string dump;
  // At most one of dump and error is filled, because the dump is the last step of the try block.
  // The checks below take an empty error as a parse that succeeded.
  std::string error;
  try {
    // The line and column say where the text begins, for messages about a statement that stands
    // further down in a longer text. They are 1 and 1 unless the row sets them.
    auto query = context.Parse(row.Text, row.Line, row.Column);
    // The dump is taken here because query ends with the try block; from then on the checks work
    // on text alone.
    dump = DumpQueryManager(*query);
  } catch (const EOstrakEngineError& e) {
    error = e.what();
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the message begins with the prefix.
    if (error.rfind(kParsePrefix, 0) == 0) error = error.substr(std::string(kParsePrefix).size());
    // A failed parse has to take back the parameters it registered, or they could be counted into
    // a later statement on the same context. This is reported at once and by itself, even when the
    // message is the one the row wants.
    if (context.GetParams().Count() != 0) return "parameters left after the failure";
  }
  std::string problems;
  // The loop goes on after a line that fails, so one run lists the differences of a row together.
  // A row needs at least one line to test its outcome, since with none neither a wrong dump nor a
  // wrong message would be noticed.
  for (const std::string& expect : row.Expect) {
    // The order of the branches matters. A failed parse is dealt with before the "!" lines;
    // otherwise SELECT *, a FROM t, whose only line is "!SelectStar: 1", would pass on the empty
    // dump that an error leaves.
    if (expect.rfind("error: ", 0) == 0) {
      // 7 is the length of "error: ". The rest must match to the character, so the two blanks
      // after "found" in the "Invalid expression" messages belong in the rows. If the parse went
      // through, error is empty and cannot match, and the dump is shown as what came instead.
      if (error != expect.substr(7)) problems += "\n  wanted " + expect + "\n  got    " + (error.empty() ? dump : error);
    } else if (!error.empty()) {
      problems += "\n  unexpected error: " + error;
      // One report is enough: with no dump to look at, each further line of the row would only
      // repeat the same error.
      break;
    } else if (expect.rfind("params: ", 0) == 0) {
      // 8 is the length of "params: ". The count is compared as text, so the row with one ? in the
      // outer WHERE and one in its sub-query has to say "params: 2" without extra blanks or zeros.
      if (std::to_string(context.GetParams().Count()) != expect.substr(8)) {
        problems += "\n  wanted " + expect + ", got " + std::to_string(context.GetParams().Count());
      }
    } else if (expect.front() == '!') {
      // Only the "!" is cut off. Blanks behind it stay and make HasLine compare the indentation:
      // "!  TopCount: 5" forbids the line two blanks in and still allows it at eight. The test for
      // "!" reads the first character, so a line in Expect must not be empty.
      if (HasLine(dump, expect.substr(1))) problems += "\n  holds " + expect.substr(1);
    } else if (!HasLine(dump, expect)) {
      problems += "\n  lacks " + expect;
    }
  }
  // After a parse that succeeded the full dump follows the list of problems, so that a lacking
  // line can be looked up in what was there. After an error there is no dump to add, and the
  // message is already in the report.
  if (!problems.empty() && error.empty()) problems += "\n" + dump;
  return problems;
}

}  // namespace ostrak::testing

// TOstrakQueryManager: the parsed and prepared state of one SQL statement, or
// of one query inside it (an IN sub-query, the right-hand side of a set
// operation, the source query of INSERT).
//
// The class is split over files by area:
//   QueryManager.cpp   the object, its services and its release order
//   SqlParser.cpp      the statement dispatch and SELECT
//   SqlParserDml.cpp   INSERT, UPDATE and DELETE
//   SqlParserDdl.cpp   table, index and transaction statements
//   QueryLookups.cpp   result-field and source-table lookups
//   ResultColumns.cpp  select-list verification, naming, condition checks
//   ResultTables.cpp   result and target tables, live field definitions
//
// Rules kept:
// - Every query manager of a statement shares the statement (IOstrakSqlStatement)
//   and through it one parser, one verifier and one parameter list. A query
//   owns its sub-queries and set-operation queries; ParentQuery points up.
// - Owning lists are vectors of unique_ptr and the destructor releases them
//   in the order the design gives (Release); non-owning lists hold pointers.
// - A hidden aggregate field (an aggregate inside a larger select-list
//   expression) is owned by the query from its creation until the select-list
//   verification moves it into ResultFields; AggregateFields only points at
//   it. Whatever step failed, each field is freed exactly once.
// - A statement that fails to parse leaves the parameter list empty, since
//   the "?" tokens it held belong to trees of this partly built query.
// - The statement text is kept as written, to run. Every ENCRYPTED WITH
//   literal's place is recorded, so that plans, triggers and logs can use
//   RedactedStatementText; the password and its literal are wiped when the
//   query is freed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprSource.h"
#include "dbengine/sql/ResultField.h"
#include "dbengine/sql/SourceTable.h"
#include "dbengine/sql/SqlStatement.h"
#include "dbengine/sql/StatementParts.h"
#include "dbengine/sql/StatementTypes.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/util/LocaleStringList.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakCursor;
class TOstrakScanScope;
class TOstrakDatabaseManager;
class TOstrakSessionManager;
class TOstrakTableManager;
class TOstrakExprParser;
class TOstrakExprVerifier;
class TOstrakExprToken;

// Sub-query kinds and set operations.
inline constexpr uint8_t sqTop = 0, sqInsertSource = 1, sqIn = 2;
inline constexpr uint8_t soNone = 0, soUnion = 1, soUnionAll = 2, soIntersect = 3, soIntersectAll = 4,
                         soExcept = 5, soExceptAll = 6;

// Limits of a SELECT.
inline constexpr size_t kMaxResultColumns = 1024;
// An ORDER BY or GROUP BY item is one key field of the result table's
// indexes, which hold 128 key fields with RecordID appended.
inline constexpr size_t kMaxOrderByItems = kMaxKeyFields - 1;
inline constexpr uint16_t kMaxResultTextSize = 513;
inline constexpr size_t kMaxDisplayNameLength = 60;

// Field and index definitions of a table to be created: up to 1024 fields,
// 32 index slots (0 the primary, 31 the full text) and the secondary count.
struct TOstrakTableDefs {
  std::vector<TOstrakFieldDesc> Fields;
  std::vector<TOstrakIndexDesc> Indexes;  // kIndexSlotCount slots
  uint8_t SecondaryCount = 0;
};

// A live result's field definitions; the expression of a calculated column
// travels beside its definition (a layout holds no pointer).
struct TOstrakLiveFieldDefs {
  std::vector<TOstrakFieldDesc> Fields;
  std::vector<const TOstrakExprToken*> Expressions;  // nil for plain columns
};

// "UN-OPTIMIZED", "PARTIALLY-OPTIMIZED", "OPTIMIZED" for 0, 1, 2.
const char* OptimizationLevelText(uint8_t level);
// "UNION" ... "EXCEPT ALL" for 1..6, empty otherwise.
const char* SetOperationText(uint8_t operation);

class TOstrakQueryManager : public TOstrakBaseObject, public IOstrakSubQueryResult {
 public:
  explicit TOstrakQueryManager(IOstrakSqlStatement* statement);
  ~TOstrakQueryManager() override;
  TOstrakQueryManager(const TOstrakQueryManager&) = delete;
  TOstrakQueryManager& operator=(const TOstrakQueryManager&) = delete;

  IOstrakSqlStatement* Statement;
  TOstrakQueryManager* ParentQuery = nullptr;
  std::vector<std::unique_ptr<TOstrakQueryManager>> SubQueries;
  std::vector<std::unique_ptr<TOstrakQueryManager>> SetQueries;
  bool Executed = false;
  uint8_t StatementType = stUnknown;
  bool IndexNoCase = false;
  bool IndexUnique = false;
  bool Parenthesized = false;
  double ExecutionTime = 0.0;
  bool RequestLive = false;
  uint32_t RowsAffected = 0;
  int32_t MaxRowCount = -1;
  bool Distinct = false;
  bool HasAggregateExpressions = false;
  bool HasAvg = false;
  bool HasStdDev = false;
  bool HasRunSum = false;
  bool HasCalculatedFields = false;
  bool HasCalculatedBlobs = false;
  bool HasScanExpression = false;
  bool HasUnoptimizedWhere = false;
  bool HasJoins = false;
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  bool NoWhereJoins = false;
  bool HasWhere = false;
  bool HasHaving = false;
  bool HasOrderBy = false;
  bool ImplicitOrderBy = false;
  std::vector<std::unique_ptr<TOstrakOrderByField>> OrderByFields;
  bool OrderByNoCase = false;
  bool HasGroupBy = false;
  std::vector<std::unique_ptr<TOstrakGroupByField>> GroupByFields;
  bool LiveResult = false;
  bool ResultIsSourceCursor = false;
  bool OrderByIndexUsable = false;
  uint8_t OrderByIndexNumber = 0;
  bool OrderByOnCalculated = false;
  bool AggregatesWithoutGroupBy = false;
  bool AggregateIndexUsable = false;
  uint8_t AggregateIndexNumber = 0;
  uint8_t SubQueryKind = sqTop;
  uint8_t SetOperation = soNone;
  std::string TargetTableName;
  std::string NewTableName;
  bool ExclusiveTable = false;
  std::string IndexName;
  std::string FileName;
  char Delimiter = ',';
  bool WithHeaders = false;
  std::vector<std::string> ExportColumns;  // empty: not given
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalChar = '.';
  bool ForceIndexRebuild = false;
  TOstrakDatabaseManager* ResultDatabase = nullptr;  // one use held while set
  TOstrakCursor* ResultCursor = nullptr;             // owned unless ResultIsSourceCursor
  // A main SELECT's temporary result: the shape it is created with (see
  // TakeKeptResult), empty when its database may not keep it; whether it
  // was taken kept; the definitions built for the take, for the create.
  std::string ResultShape;
  bool ResultTaken = false;
  std::unique_ptr<TOstrakTableDefs> ResultDefs;
  bool HasBlobColumns = false;
  std::vector<std::unique_ptr<TOstrakSourceTable>> SourceTables;
  std::vector<std::unique_ptr<TOstrakSourceTable>> FunctionTables;
  std::vector<TOstrakSourceTable*> TriedDrivers;
  std::vector<std::unique_ptr<TOstrakJoinExpression>> JoinExpressions;
  std::vector<std::unique_ptr<TOstrakResultField>> ResultFields;
  std::vector<TOstrakResultField*> AggregateFields;
  std::vector<std::unique_ptr<TOstrakUpdateField>> UpdateFields;
  std::vector<std::unique_ptr<TOstrakUpdateValue>> UpdateValues;
  std::vector<std::unique_ptr<TOstrakCreateField>> CreateFields;
  std::vector<std::unique_ptr<TOstrakCreateIndex>> CreateIndexes;
  std::unique_ptr<TOstrakCreateIndex> TextIndex;
  TOstrakExprToken* WhereExpr = nullptr;
  TOstrakExprToken* HavingExpr = nullptr;
  TOstrakExprToken* ScanExpression = nullptr;
  TOstrakExprToken* UnoptimizedWhere = nullptr;
  // The WHERE conditions the optimized pass of this execution placed: the
  // other pass leaves them without rewriting and rating them again.
  std::vector<const TOstrakExprToken*> WherePlaced;
  uint32_t SubQueryFilter = 0;
  bool Encrypted = false;
  std::string Password;
  uint32_t LocaleID = 0;
  uint32_t IndexPageSize = 4096;
  uint32_t BlobBlockSize = 512;
  std::string Description;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  int32_t LastAutoInc = -1;
  bool NoBackup = false;
  int32_t CommitInterval = 0;
  bool CommitFlush = false;
  bool EncryptionGiven = false;
  bool LocaleGiven = false;
  bool IndexPageSizeGiven = false;
  bool BlobBlockSizeGiven = false;
  bool DescriptionGiven = false;
  bool UserMajorGiven = false;
  bool UserMinorGiven = false;
  bool CommitIntervalGiven = false;
  int32_t TopCount = -1;
  bool IfExists = false;
  bool IfNotExists = false;
  TOstrakLocaleStringList StopWords;
  bool StopWordsGiven = false;
  TOstrakCharSet SpaceChars;
  bool SpaceCharsGiven = false;
  TOstrakCharSet IncludeChars;
  bool IncludeCharsGiven = false;
  bool SelectStar = false;
  std::vector<std::string> TransactionTables;  // empty: the whole database
  std::vector<TOstrakFieldDesc> FieldDefs;     // of a table being created or altered
  std::vector<TOstrakIndexDesc> IndexDefs;     // kIndexSlotCount slots when built
  uint8_t IndexDefCount = 0;
  std::string StatementText;
  bool IdentityQuery = false;
  bool OptionsChanged = false;
  bool HasPlainColumns = false;
  bool HasAggregateColumns = false;

  // Services for the other parts of the statement.
  void AddSubQuery(std::unique_ptr<TOstrakQueryManager> query);
  void AddSetQuery(std::unique_ptr<TOstrakQueryManager> query);
  // Closes and frees the result cursor (unless it is the source table's own)
  // and gives back the result database.
  void FreeResult();
  void FreeFieldDefs();
  void FreeIndexDefs();
  void ClearJoinLists();
  [[noreturn]] void RaiseExecutionError(const std::string& message);
  uint16_t GetProgressStep();
  // The rights check of a server session for this statement type on a
  // database (nothing for local sessions and for transactions).
  void CheckStatementRight(TOstrakDatabaseManager* database);
  TOstrakSessionManager* GetSession();
  TOstrakDatabaseManager* GetDatabase();
  bool PlanWanted() const;
  TOstrakSourceTable* FirstSourceTable() const;
  // Wraps the text (PlanList.h) and appends it as one plan item.
  void AddPlanLine(const std::string& text);
  // "The expression:", the expression's text, each followed by a blank line.
  void AddPlanExpression(const std::string& text);
  // The statement text with every ENCRYPTED WITH literal replaced by
  // '********': the form plans, triggers and logs show.
  std::string RedactedStatementText() const;
  // Zeroes the password and the literals of it in the statement text, then
  // empties both; the destructor calls it first.
  void WipeSecrets();

  // Parsing (the statement dispatch, SELECT and the clause parsers).
  // Parses one statement at the parser's current token; `parent` is the
  // enclosing query (nil for the top statement). Nothing when Executed.
  void ParseSqlStatement(TOstrakQueryManager* parent);
  // The expression parser's IN ( SELECT ... ): a new sub-query of this query
  // parsed with SELECT current; the token gets it as Context and its text as
  // Name.
  void ParseInSubQuery(TOstrakExprToken& token);

  // Lookups.
  TOstrakResultField* FindResultField(bool includeAggregates, const std::string& columnName, uint16_t& number,
                                      const std::string& tableName) const;
  TOstrakSourceTable* FindSourceTableForColumn(const std::string& tableName, const std::string& columnName,
                                               uint16_t& fieldNumber, bool starAllowed) const;
  TOstrakSourceTable* FindSourceTableByName(const std::string& correlationName) const;

  // Select-list verification, naming and condition checks.
  void VerifyResultColumns();
  std::string MakeColumnName(const std::string& sourceName, const std::string& asName, size_t index,
                             uint8_t aggregateKind) const;
  static std::string AppendNameSuffix(const std::string& base, uint32_t number);
  void ReplaceAggregateReferences(TOstrakExprToken* expression);
  void VerifyScanExpression();
  void VerifyWhereExpression();
  // Mode 0 resolves against the result columns, mode 1 aggregate arguments
  // against the source tables.
  void VerifyHavingExpression(int mode);
  void VerifyJoinCondition(TOstrakExprToken*& condition, bool nullAllowed);
  bool ResolveSourceColumn(TOstrakExprToken& token);
  bool ResolveColumn(TOstrakExprToken& token);
  bool ResolveHavingArgument(TOstrakExprToken& token);
  bool ResolveResultColumn(TOstrakExprToken& token);

  // Result and target tables.
  void OpenResultTable();
  void CreateResultTable();
  // The definitions CreateResultTable creates the table with; raises
  // BlobBlockSize to the largest of the plain columns' source tables.
  TOstrakTableDefs BuildResultTableDefs();
  void ExpandStarColumns(TOstrakSourceTable& table, size_t& position, int32_t line, int32_t column);
  void SetLiveFieldDefs();
  TOstrakLiveFieldDefs BuildLiveFieldDefs() const;

  // Preparation, execution frame and plan text (StatementPrepare.cpp,
  // TablePrepare.cpp, StatementExecute.cpp).
  void PrepareSqlStatement();
  void PrepareSelect();
  void PrepareInsert();
  void PrepareUpdate();
  void PrepareDelete();
  void PrepareCreateTable();
  void PrepareAlterTable();
  void PrepareCreateIndex();
  void ValidateOrderBy();
  void ValidateGroupBy();
  void ValidateDistinct();
  bool CanUseSourceCursor() const;
  bool AggregatesOnly() const;
  void FindAggregateIndex();
  void FindOrderByIndex();
  void ResolveUpdateFields(bool insertForm);
  void BindUpdateValues(bool nullAllowed);
  void MakeInsertSelectValues();
  TOstrakResultField* FindResultFieldByExpression(const TOstrakExprToken* tree) const;
  bool InsertTargetIsSource(const TOstrakSourceTable& source) const;
  void WriteTablesInvolved();
  void CheckFunctionTables();
  // Runs the prepared statement; false when a sub-query or set-operation
  // query was stopped by the progress callback.
  bool ExecuteStatement(TOstrakCursor*& result);
  // Per-execution reset: ResetSourceTables, the sub-query filter and the
  // un-optimised remainder.
  void ResetForExecution();
  std::string DescribeJoins() const;
  // Later statement kinds: each raises the execution error until built.
  void CheckHavingAggregates();
  bool GenerateAggregateRow();
  bool GenerateGroupedRows();
  // GROUP BY through the result table: a group row found by its key and
  // modified per candidate (list aggregates and BLOB columns).
  bool GenerateGroupedRowsInTable();
  // The groups kept in memory appended in the order they appeared; the wide
  // AVG sums move from the groups' ordinals to their record numbers.
  void AppendGroupRows(std::vector<std::vector<uint8_t>>& groups);
  bool MergeSetOperations();
  // Appends a row to the result table (keeping AUTOINC values, stamping the
  // hash unless the row carries it already: `hashed`); repositioned when
  // asked.
  void AppendResultRecord(uint8_t* row, bool reposition, bool hashed = false);
  // The same for a candidate loop's row, whose BLOBs are closed after it.
  void AppendResultRow(uint8_t* row, bool reposition, bool hashed = false);
  // Runs `generate`. A private result (no INTO table) is changed inside one
  // change unit of its table, renewed every kAppendsPerUnit appends, so a
  // page is kept once per unit rather than once per append; when `generate`
  // fails the result is emptied.
  bool GenerateWithoutUndo(const std::function<bool()>& generate);
  void ExecuteInsertSelect();
  void ExecuteInsertValues();
  void ExecuteUpdate();
  void ExecuteDelete();
  void ExecuteTableStatement();

  // Source tables, joins, WHERE division and SELECT rows (QueryTables.cpp,
  // SourceTableRows.cpp, JoinFilters.cpp, WhereDivision.cpp, JoinBuild.cpp,
  // JoinOrder.cpp, SelectRows.cpp, SelectColumns.cpp).
  // Tables of an expression and join-list queries.
  bool TablesOfExpression(std::string& tables, TOstrakExprToken* tree);
  static bool MergeTableLists(const std::string& a, const std::string& b, std::string& merged);
  bool IsCrossTableCondition(TOstrakExprToken* tree);
  bool IsJoinTarget(const TOstrakJoin* except, const TOstrakSourceTable* table) const;
  bool HasInnerJoinSource(const TOstrakSourceTable* table) const;
  bool IsReachedBy(uint8_t joinType, const TOstrakSourceTable* table) const;
  TOstrakSourceTable* FindJoinSource(uint8_t joinType, const TOstrakSourceTable* table) const;
  TOstrakSourceTable* FindJoinRoot(TOstrakSourceTable* table) const;
  // Whether the table is, through its chain of INNER joins, the target of a
  // LEFT OUTER join.
  bool IsOuterJoinTarget(const TOstrakSourceTable* table) const;

  // WHERE division (preparation) and its application (execution).
  void AddWhereCondition(TOstrakExprToken* condition);
  void AddScanCondition(TOstrakExprToken* condition);
  void AddUnoptimizedCondition(TOstrakExprToken* condition);
  void MoveWhereJoins(bool noWhereJoins);
  bool ExtractWhereJoins(TOstrakExprToken*& node, bool noWhereJoins);
  bool IsJoinReachable(const TOstrakSourceTable* from, const TOstrakSourceTable* to) const;
  // Whether a table may move behind another to become the target of a WHERE
  // join.
  bool CanMoveBehind(const TOstrakSourceTable* table) const;
  void WriteWherePlanHeader(bool optimizedOnly);
  // One WHERE pass with its plan section (the optimised-only pass first).
  void ApplyWhereConditions(bool optimizedOnly);
  void ApplyWhereCondition(bool optimizedOnly, TOstrakExprToken* condition, TOstrakSourceTable& table);
  // The fields of `table` the statement reads when it reads nothing else of
  // it and only in its result columns (an index-only read may then serve
  // them out of an index key); false otherwise.
  // `ordered`: for a SELECT without WHERE read in its ORDER BY index's
  // order under TOP (TakeOrderedKeyRows), else for one read by its WHERE.
  bool KeyOnlyFields(const TOstrakSourceTable& table, std::vector<uint16_t>& fields, bool ordered = false) const;
  // The driver of such an ordered SELECT set to read its rows from the keys.
  void TakeOrderedKeyRows(TOstrakSourceTable* driver);
  // The WHERE condition (the whole of it) of such a statement answered by
  // an index-only read of `table`; false, and nothing taken, when the
  // cursor cannot answer it so.
  bool ReadFromKeys(TOstrakExprToken* condition, TOstrakExprToken* rewritten, TOstrakSourceTable& table,
                    const std::string& text);
  void ReverseJoinCondition(TOstrakExprToken* condition, TOstrakSourceTable*& a, TOstrakSourceTable*& b);
  // Set at preparation when the statement as written had a WHERE.
  bool WhereWritten = false;

  // Join construction, validation and ordering.
  void AddDefaultJoins();
  void ApplyJoinClauses();
  void ConvertRightJoins();
  void SortSourceTables();
  void RenumberSourceTables();
  void CheckJoinTargets();
  TOstrakSourceTable* FindJoinClauseSource(TOstrakExprToken* condition, const TOstrakSourceTable* target);
  bool CheckJoinColumns(TOstrakExprToken* condition, uint16_t limit);
  void ReverseJoin(uint8_t kind, TOstrakSourceTable* table);
  void MoveSourceTable(TOstrakSourceTable* table, size_t index);
  // The table's place in SourceTables; SourceTables.size() when absent.
  size_t SourceTableIndex(const TOstrakSourceTable* table) const;
  uint8_t ComputeJoinLevel();
  TOstrakSourceTable* HasBetterDriver();
  TOstrakSourceTable* MakeBetterDriver(TOstrakSourceTable* winner);
  void RestoreDriver(TOstrakSourceTable* previous);
  bool JoinsAreValid();
  // The top of the table's chain of INNER joins.
  TOstrakSourceTable* InnerChainRoot(TOstrakSourceTable* table) const;
  void OptimizeJoinOrder();
  void WriteJoinDescription(const std::string& title);
  void VerifyJoinConditions(bool nullAllowed);
  void PrepareJoinFilters();
  // Every join back to not started, every source table's filters dropped
  // and its end flags cleared.
  void ResetSourceTables();

  // SELECT rows.
  void PrepareSourceTables();
  void PrepareFunctionTables();
  void AllocateRecordBuffers();
  bool GeneratePlainRows();
  bool GenerateDistinctRows();
  bool GenerateIdentityRow();
  bool RowLimitReached(int32_t rows) const;
  void AddTopRow(uint8_t* row, uint8_t* spare, bool hashed);
  void ComputeResultColumns(uint8_t* row);
  void ComputeExpressionColumns(uint8_t* row);
  void ComputePostAggregateColumns(uint8_t* row);
  static void PrepareAggregateValue(uint8_t kind, uint8_t sourceType, TOstrakExprToken& value);
  void ReleaseSourceBlobs();
  bool FirstCandidate();
  bool NextCandidate();
  bool LastCandidate();
  bool PriorCandidate();
  bool NextCandidateAfterDelete();
  bool ScanExpressionHolds();
  bool RemainderHolds();
  bool EvaluateConstant(TOstrakExprToken* expression);
  void EvaluateOnSourceRow(TOstrakExprToken* expression);
  void EvaluateOnResultRow(TOstrakExprToken* expression, uint8_t* row);
  static void ReadSourceColumn(void* query, void* row, TOstrakExprToken& column);
  static void ReadResultColumn(void* query, void* row, TOstrakExprToken& column);
  TOstrakGetColumnValue SourceReader();
  TOstrakGetColumnValue ResultReader();
  bool FilterSubQueryResult(TOstrakExprToken& inToken) override;
  TOstrakExprToken* BuildSubQueryFilter(TOstrakExprToken& inToken);
  // The candidate loop of plain and DISTINCT rows.
  bool GenerateRows(bool distinct);
  bool HasPerRowExpressions() const;
  void ComputeCandidateRow(uint8_t* row, bool perRow);
  void StoreResultValue(const TOstrakResultField& field, uint8_t* row, TOstrakExprToken& value);
  // Progress of a candidate loop; the driver's count is read once.
  struct TRowProgress {
    uint32_t LastRecord = 0;
    uint32_t Visited = 0;
    uint32_t Count = 0;
    uint16_t Reported = 0;
    // The session's step, asked for when first needed and again after the
    // handler ran (which may change it); -1: not asked.
    int32_t Step = -1;
    bool Started = false;
  };
  // False when the statement's progress handler asked to stop.
  bool ReportRowProgress(TRowProgress& progress, bool final);
  bool PassProgress(uint16_t percent, uint16_t step, uint16_t& reported, bool final);

  // Aggregates, GROUP BY and HAVING (Aggregates.cpp).
  struct TFieldValue;
  void MatchHavingAggregates(TOstrakExprToken* node);
  // Folds one value into an accumulator value of `size` bytes.
  void CombineAggregate(uint8_t kind, uint8_t dataType, bool accumulatorNull, uint8_t* accumulator,
                        const uint8_t* value, uint8_t scale, uint16_t size);
  void AccumulateAggregates(uint8_t* newRow, uint8_t* accumulator);
  void FinalizeAggregates(uint8_t* row);
  void StartRunningSums(uint8_t* row, uint8_t* running);
  void AddRunningSums(uint8_t* row, uint8_t* running);
  bool HavingHolds(uint8_t* row);
  void ReadAggregateField(uint16_t fieldNo, const uint8_t* row, TFieldValue& value);
  void FoldField(uint16_t fieldNo, uint8_t kind, const uint8_t* newRow, uint8_t* accumulator);
  // FoldField on the two rows' bytes where the field allows it; false
  // (nothing done) where it does not.
  bool FoldInPlace(uint16_t fieldNo, uint8_t kind, const uint8_t* newRow, uint8_t* accumulator);
  // The field's definition when a fold of `kind` works on the rows' bytes,
  // else null; found once per candidate loop (foldFields_, by field number).
  const TOstrakFieldDesc* FoldFieldInPlace(uint16_t fieldNo, uint8_t kind);
  struct TFoldField {
    const TOstrakFieldDesc* Def = nullptr;
    uint8_t Kind = 0;
    bool Known = false;
  };
  std::vector<TFoldField> foldFields_;
  // FoldField with the new row's value already read.
  void FoldValue(uint16_t fieldNo, uint8_t kind, const TFieldValue& value, uint8_t* accumulator);
  void AppendListValue(uint16_t fieldNo, const std::string& separator, uint8_t* newRow, uint8_t* accumulator);
  bool IsWideAvg(const TOstrakResultField& field) const;
  std::vector<int64_t> StartAccumulator(uint8_t* row);
  void FinalizeAvg(const TOstrakResultField& field, uint8_t* row, int64_t wideSum);
  void FinalizeStdDev(const TOstrakResultField& field, uint8_t* row);
  bool AggregateFromIndex(const TOstrakResultField& column, uint8_t* row, bool& found);
  bool HasListColumns() const;
  void FinishGroups();
  // Deletes records from the end of the primary index while more than TOP
  // remain.
  void TrimToTop();
  // 64-bit sums of the AVG columns kept in 32 bits, by the accumulator's
  // physical record number (0 for the single aggregate row).
  std::unordered_map<uint32_t, std::vector<int64_t>> wideAvgSums_;
  // The private result's table while GenerateWithoutUndo holds its unit,
  // and the appends made in the unit.
  TOstrakTableManager* unitTable_ = nullptr;
  uint32_t unitAppends_ = 0;
  // Whether the RecordID keeps the held result's unique keys unique: its
  // indexes stay as they are while the unit is held.
  bool unitKeysUnique_ = false;
  // What each INSERT value that is a bare parameter was last verified
  // with, by position in UpdateValues (Verified false: verify again).
  struct TBoundShape {
    // The value's token: a shape verified for one token says nothing of another.
    const TOstrakExprToken* Token = nullptr;
    bool Verified = false;
    bool IsNull = false;
    uint8_t DataType = 0, SubType = 0, Scale = 0;
    int32_t ValueCapacity = 0;
    bool operator==(const TBoundShape&) const = default;
  };
  std::vector<TBoundShape> boundShapes_;
  // The result fields stored as their source column's bytes
  // (StoreColumnDirectly), their two definitions looked up once per
  // candidate loop; by position in ResultFields, a null From for the
  // others. Empty outside GenerateRows: each row looks them up.
  // A plain one (Bytes > 0) is a value whose stored bytes are the value's
  // bytes as they are (no text, BOOLEAN or BLOB) in a result without
  // computed fields: its null byte and value are copied as one run of
  // Bytes bytes, as storing the value would write them.
  struct TDirectColumn {
    const TOstrakSourceTable* Table = nullptr;
    const TOstrakFieldDesc* From = nullptr;
    const TOstrakFieldDesc* To = nullptr;
    uint32_t FromOffset = 0, ToOffset = 0, Bytes = 0;
    // A plain one's column (the field's expression or the MIN's or MAX's
    // argument), whose type the copy checks.
    const TOstrakExprToken* Column = nullptr;
    // COUNT(*)'s 1 written at ToOffset (CountOneAsGiven).
    bool CountOne = false;
  };
  std::vector<TDirectColumn> directColumns_;
  // Every result field computed per candidate is a plain direct column:
  // their positions in ResultFields (the others are passed over).
  bool plainColumnsOnly_ = false;
  std::vector<uint32_t> plainColumns_;
  bool CopyPlainColumns(uint8_t* row);
  void SettleDirectColumns();
  // The leading comparisons of a condition's chain of ANDs (in the order
  // the evaluation meets them) that compare an integer column of a source
  // table with an integer constant: judged on the column's bytes in the
  // table's record buffer, as the evaluation would judge them. One that is
  // false decides the whole chain (the evaluation would stop there too);
  // when they all hold, the chain's other operands (Rest) are evaluated in
  // the same order, as the evaluation of the chain would go on.
  struct TQuickCompare {
    const TOstrakSourceTable* Table = nullptr;
    const TOstrakExprToken* Constant = nullptr;
    uint32_t Offset = 0;
    uint8_t ColumnType = 0, ConstantType = 0, Code = 0;
    bool ColumnLeft = true;
  };
  struct TConditionTest {
    std::vector<TQuickCompare> Leading;
    std::vector<TOstrakExprToken*> Rest;
  };
  TConditionTest scanTest_, remainderTest_;
  void SettleConditionTest(TOstrakExprToken* expression, TConditionTest& test);
  bool ConditionHolds(TOstrakExprToken* expression, const TConditionTest& test);
  // Clears what SettleDirectColumns settled when a candidate loop ends.
  struct TUnsettle {
    TOstrakQueryManager& Query;
    ~TUnsettle() {
      Query.directColumns_.clear();
      Query.foldFields_.clear();
      Query.plainColumnsOnly_ = false;
      Query.scanTest_ = {};
      Query.remainderTest_ = {};
    }
  };

  // UNION, INTERSECT and EXCEPT (SetOperations.cpp).
  void CreateMergeIndex(uint8_t operation);
  void DropMergeIndex();
  // The visible fields of a right-hand query's result and of the main one,
  // paired by position, and the main result's visible BLOB fields; read once
  // per merged query.
  struct TMergeFields {
    std::vector<const TOstrakFieldDesc*> From, To;
    std::vector<uint16_t> Blobs;
  };
  void BuildMergeRow(TOstrakCursor& source, const TMergeFields& fields, uint8_t* record, uint8_t* row);
  bool SameBlobContents(const TMergeFields& fields, uint8_t* found, uint8_t* row);
  bool ApplyToMergeMatch(uint8_t* row, uint8_t* found, uint16_t mark, bool unmarkedOnly, const TMergeFields& fields,
                         const std::function<void()>& action);
  void MergeOneQuery(TOstrakQueryManager& query);
  // A UNION or UNION ALL into a private result without the merge index: the
  // rows appended as a SELECT's are, those of a UNION only when `isNew` says
  // their digest is new (and keeps it).
  void AppendUnionRows(TOstrakQueryManager& query, const std::function<bool(const uint8_t* digest)>& isNew);
  void SettleIntersectMarks(bool reset);

  // INSERT, UPDATE and DELETE (DataChanges.cpp).
  void MarkSameTableSources(bool flag);
  // Assigns an evaluated value to a target column of `record` (the value's
  // text cut to the column first); a failed conversion raises the INSERT or
  // UPDATE type-mismatch error.
  void AssignUpdateValue(const TOstrakUpdateField& field, TOstrakExprToken& value, bool update, TOstrakCursor& cursor,
                         uint8_t* record);
  void FillInsertDefaults(TOstrakSourceTable& target);
  // Appends the target's buffer and copies the session's last
  // auto-increment value into the database's last identity.
  void AppendInsertRecord(TOstrakSourceTable& target);
  bool ReportChangeProgress(uint32_t done, uint32_t total, uint16_t step, uint16_t& reported, bool final);
  void PrepareChangeWalk();
  void UpdateCurrentRecord(TOstrakSourceTable& driver);
  void ExecuteChange(bool update);

  // Table and index statements (TableStatements.cpp, IndexStatements.cpp).
  void ExecuteCreateTable();
  void ExecuteAlterTable();
  void ExecuteEmptyTable();
  void ExecuteOptimizeTable();
  void ExecuteExportTable();
  void ExecuteImportTable();
  void ExecuteVerifyTable();
  void ExecuteRepairTable();
  void ExecuteUpgradeTable();
  void ExecuteDropTable();
  void ExecuteRenameTable();
  void ExecuteCreateIndex();
  void ExecuteDropIndex();
  // Copies of the transferred fields' definitions: the COLUMNS list's, or
  // every field's in field order (the name list made then is remembered in
  // ExportColumns and freed with the copies).
  void BuildTransferFields(TOstrakCursor& cursor);
  void FreeTransferFields();
  std::vector<TOstrakFieldDesc> TransferFields;
  bool TransferNamesMade = false;
  // The target cursor set to the executors' open mode (exclusive).
  TOstrakCursor& TableStatementCursor();
  bool TargetTableExists();
  void RunRepair(bool verifyOnly);
  void RunTransfer(bool exporting);

 private:
  class NestedParse;
  using Resolver = bool (TOstrakQueryManager::*)(TOstrakExprToken&);

  TOstrakExprParser& Parser();
  TOstrakExprVerifier& Verifier();
  TOstrakQueryManager& Root();
  void Release();

  // Dispatch and SELECT (SqlParser.cpp).
  void ParseStatement(TOstrakQueryManager* parent);
  void ReadStatementType();
  void ParseStatementClauses();
  void ParseNested(TOstrakQueryManager& query);
  void ParseSelect();
  void ParseResultColumn(TOstrakResultField& field);
  void ClassifyResultColumn(TOstrakResultField& field);
  void MakeAggregateField(TOstrakResultField& field, TOstrakExprToken* node);
  void CollectHiddenAggregates(TOstrakExprToken* node);
  void ParseInto();
  void ParseSourceList(const std::vector<const char*>& excluded);
  TOstrakSourceTable& ParseSourceItem(const std::vector<const char*>& excluded, bool openParentheses);
  void ParseCorrelationName(TOstrakSourceTable& table, const std::vector<const char*>& excluded);
  bool TakeCorrelationName(const std::vector<const char*>& excluded, std::string& name);
  void ParseFromJoins();
  void ParseWhere(uint32_t options);
  void ParseGroupBy();
  void ParseHaving();
  void ParseOrderBy();
  void ParseOrderTerm(TOstrakExprToken* term, std::string& tableName, std::string& columnName,
                      uint16_t& columnNumber);
  void CheckItemCount(size_t count, TOstrakExprToken* term, const char* clause);
  void ParseSelectOptions();
  void ParseLocaleOption();
  void ParseEncryption();
  bool ParseSetOperations();
  std::string ParseTableName();
  void ExpectEndOfStatement();
  void CheckDuplicateTableName(const TOstrakSourceTable& table);
  uint64_t ReadIntegerOption(uint64_t maximum);
  bool InsertSourceQuery() const;
  std::vector<const char*> SelectExcludedWords() const;
  std::string EvaluateConstantText(TOstrakExprToken*& tree);

  // INSERT, UPDATE, DELETE (SqlParserDml.cpp).
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseUpdateFrom();
  void ParseUpdateColumn(TOstrakUpdateField& field);
  void ParseUpdateValue(TOstrakUpdateValue& value, uint32_t options);
  void AddAllColumnsField();
  void ParseCommitOption();
  void ParseJoinOptions();

  // Table, index and transaction statements (SqlParserDdl.cpp).
  void ParseCreateTable();
  void ParseAlterTable();
  void ParseAlteration();
  void ParseCreateIndex();
  void ParseSimpleTableStatement();
  void ParseOptimizeTable();
  void ParseRepairTable();
  void ParseRenameTable();
  void ParseDropIndex();
  void ParseExportTable();
  void ParseImportTable();
  void ParseTransferTable(const char* direction);
  void ParseStartTransaction();
  void ParseRollback();
  void ParseCommit();
  void ParseColumnDefinition(TOstrakCreateField& field, bool typeRequired);
  void ParseColumnOptions(TOstrakCreateField& field, bool inAlter);
  std::string ParseConstraintValue(const char* role);
  TOstrakCreateIndex& ParsePrimaryKey(bool isAdd, bool isRedefine);
  void ParseIndexFlags(TOstrakCreateIndex& index);
  void ParseIndexColumns(TOstrakCreateIndex& index);
  void ParseIndexColumn(TOstrakCreateIndex& index);
  void ParseIndexCompression(TOstrakCreateIndex& index);
  void ParseNoKeyStats(TOstrakCreateIndex& index);
  void ParseTableOptions(bool alter);
  void ParseTextIndexOption();
  void ParseExportOptions();
  void ParseIfExists(bool& flag);
  void ParseIfNotExists(bool& flag);
  std::string ParseStringOption();
  char ParseCharOption();
  std::string ParseTokenText();
  bool IsAlterOptionWord() const;
  bool IsRedefineStop() const;

  // Verification helpers (ResultColumns.cpp).
  void VerifyWith(TOstrakExprToken*& tree, Resolver resolver, bool booleanTests, bool nullAllowed);
  void ExpectBooleanCondition(TOstrakExprToken* tree);
  void TypeResultColumn(TOstrakResultField& field);
  void ResolveResultSource(TOstrakResultField& field);
  void CheckSetOperationColumns();
  size_t VisibleColumnCount() const;
  void ExpandStars();
  void AddFunctionTable(TOstrakExprToken& node, const std::string& tableName);

  // Result tables (ResultTables.cpp).
  TOstrakDatabaseManager* OpenServerDatabase(const std::string& name);
  void BuildResultFieldDefs(TOstrakTableDefs& defs);
  void AddHiddenColumns(TOstrakTableDefs& defs);
  void BuildResultIndexDefs(TOstrakTableDefs& defs);
  void CreateResultTableFiles(TOstrakTableDefs& defs);
  // OpenResultTable's take of a result `database` keeps (KeepResult) in
  // place of a new one; sets ResultShape whenever the result may be kept.
  bool TakeKeptResult(TOstrakDatabaseManager* database);
  bool ResultMayBeKept();

  // Preparation and execution (StatementPrepare.cpp, StatementExecute.cpp).
  void PrepareLiveSelect();
  void PrepareCannedSelect();
  void PrepareChange(bool update);
  void PrepareScanAndJoins();
  template <typename Item>
  void ValidateItems(std::vector<std::unique_ptr<Item>>& items, const char* clause);
  void TypeColumnTerm(TOstrakExprToken& term, TOstrakSourceTable& table, const TOstrakFieldDesc& def);
  void ExpandStarUpdateFields(TOstrakSourceTable& table, size_t& index);
  void PrepareDataExecution();
  void ExecuteTransactionStatement();
  // False when the progress callback stopped the row generation.
  bool ExecuteSelect(TOstrakCursor*& result);
  bool GenerateRows();
  // A scan bracket on each source table (the tables other processes share
  // keep their read lock across the scan, yielding now and then).
  void AddSourceScans(TOstrakScanScope& scope);
  uint32_t GenerationIndex() const;
  void WriteOrderLine(uint32_t indexNumber);
  std::string ResultColumnName(uint16_t fieldNumber) const;
  void WriteCannedShape();
  void WriteCannedOrder();
  void WriteExecutionSections();
  // Table statements (TablePrepare.cpp).
  uint16_t ResolveIndexColumn(const TOstrakCreateIndexField& column, const std::vector<TOstrakFieldDesc>& fields);
  TOstrakIndexDesc BuildIndexDesc(const TOstrakCreateIndex& index, const std::vector<TOstrakFieldDesc>& fields,
                                  bool withFlags);
  TOstrakIndexDesc BuildTextIndexDesc(const std::vector<TOstrakFieldDesc>& fields);
  static std::vector<TOstrakFieldDesc> TableFieldDefs(const TOstrakCursor& cursor, bool withSystem);
  void TakeCurrentTableOptions(const TOstrakCursor& cursor);
  void AlterField(const TOstrakCreateField& field, uint16_t& highest);
  void AlterPrimaryIndex(const TOstrakCursor& cursor);

  std::vector<std::unique_ptr<TOstrakResultField>> pendingAggregates_;
  // Places of ENCRYPTED WITH literals in the parser's text (the top query
  // keeps those of the whole statement).
  std::vector<std::pair<int32_t, int32_t>> secretRanges_;
  int32_t textStart_ = 0;
  int32_t openParens_ = 0;
};

}  // namespace ostrak

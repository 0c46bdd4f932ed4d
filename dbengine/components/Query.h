// The query component: runs a SQL script statement by statement through the
// engine's statement manager and shows the last SELECT's result as a dataset.
//
// Rules kept:
// - The prepared statement is always the one at the script position; the
//   result cursor is that statement's and goes with it (unprepared on every
//   SQL, database or session change, and when the database is let go).
// - After a run the script position, the query's text and its parameters
//   describe the first statement again.
// - Statements of only white space and comments are skipped; a script
//   without a statement raises "No SQL statement available".
// - Parameter values are bound, never spliced into the text; one name is
//   one value wherever it occurs.
// - A statement is told to relay a progress, data-lost or log callback
//   exactly when the query has a handler for it (a remote server then sends
//   them); the handlers are the statement's only while it executes.
// - An explicit Prepare holds usage flag 1 until the statement goes;
//   otherwise the statement lives only while another flag holds the
//   database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/DBDataSet.h"
#include "dbengine/components/QueryParams.h"
#include "dbengine/components/ScriptSplit.h"
#include "dbengine/components/datalayer/DataSource.h"
#include "dbengine/sql/StatementManager.h"

namespace ostraktb {

class TOstrakQuery;

enum TAbortAction : uint8_t { aaContinue, aaRetry, aaAbort };
using TAbortProgressEvent = std::function<void(datalayer::TObject* sender, uint16_t percent, bool& abort)>;
using TAbortErrorEvent =
    std::function<void(datalayer::TObject* sender, const std::exception& error, TAbortAction& action)>;

// The query's link to its master's data source: the parameters follow it.
class TOstrakQueryDataLink : public datalayer::TDetailDataLink {
 public:
  explicit TOstrakQueryDataLink(TOstrakQuery* query) : query_(query) {}
  const char* ClassName() const override { return "TOstrakQueryDataLink"; }
  datalayer::TDataSet* GetDetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(datalayer::TField* field) override;
  void CheckBrowseMode() override;

 private:
  TOstrakQuery* query_;
};

class TOstrakQuery : public TOstrakDBDataSet, public IOstrakTableStream {
 public:
  explicit TOstrakQuery(datalayer::TComponent* owner);
  ~TOstrakQuery() override;
  const char* ClassName() const override { return "TOstrakQuery"; }

  std::string EngineVersion() const;
  // The script (lines joined by "\n"); a change closes and unprepares.
  std::string SQLText() const { return sql_.Text(); }
  void SetSQL(const std::string& text);
  const datalayer::TStringList& SQL() const { return sql_; }

  TOstrakParams& Params() { return params_; }
  void SetParams(const TOstrakParams& params);
  TOstrakParam* ParamByName(const std::string& name) { return params_.ParamByName(name); }
  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool value) { paramCheck_ = value; }

  void ExecSQL();
  // Prepares the current statement now and keeps it (and the database)
  // across opens and closes until UnPrepare, a change of SQL, database or
  // session, or the database closing.
  void Prepare();
  bool Prepared() const { return statement_ != nullptr; }
  void SetPrepared(bool value) { value ? Prepare() : UnPrepare(); }
  void UnPrepare();

  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool value);
  int32_t MaxRowCount() const { return maxRowCount_; }
  void SetMaxRowCount(int32_t value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  datalayer::TDataSource* DataSource() const { return dataLink_.DataSource(); }
  void SetDataSource(datalayer::TDataSource* source);
  datalayer::TDataSource* GetDataSource() const override { return DataSource(); }

  // Summed over the statements of the last run.
  int32_t RowsAffected() const { return rowsAffected_; }
  double ExecutionTime() const { return executionTime_; }
  // The first statement's text with "?" for each parameter.
  const std::string& StatementText() const { return statement0_.Text; }

  void SetDatabaseName(const std::string& name) override;
  void SetSessionName(const std::string& name) override;
  void CloseFromDatabase(TOstrakDatabase* database) override;
  bool SetDatabaseFlag(int flag, bool value) override;

  void SaveTableToStream(datalayer::TStream& stream) override { SaveToStream(stream); }
  void LoadTableFromStream(datalayer::TStream& stream) override { LoadFromStream(stream); }

  // Reopens an open query so that its parameters follow the master.
  void RefreshParams();

  // For each parameter, the master's field of its name and this query's.
  void GetDetailLinkFields(std::vector<datalayer::TField*>& masterFields,
                           std::vector<datalayer::TField*>& detailFields) override;

  // Provider operations.
  std::string PSGetTableName() override;
  void PSSetCommandText(const std::string& text) override;
  std::unique_ptr<datalayer::TIndexDef> PSGetDefaultOrder() override;
  std::unique_ptr<datalayer::TParams> PSGetParams() override;
  void PSSetParams(datalayer::TParams* params) override;
  void PSExecute() override { ExecSQL(); }

  TAbortProgressEvent OnQueryProgress;
  // No operation of the query saves its result: the relay is there for a
  // caller that saves the statement's result itself.
  TOstrakProgressEvent OnSaveProgress;
  ostrak::TOstrakMethodRef SaveProgressRelay();
  datalayer::TNotifyEvent OnGetParams;
  datalayer::TNotifyEvent BeforeExecute;
  datalayer::TNotifyEvent AfterExecute;
  TAbortErrorEvent OnQueryError;

 protected:
  ostrak::TOstrakCursor* CreateCursor() override;
  bool CursorOwnedByStatement() const override { return true; }
  bool LiveResult() const override;
  bool GetCanModify() override { return TOstrakDataSet::GetCanModify() && !readOnly_; }

 private:
  struct TRunState;
  void QueryChanged();
  void ResetPosition();
  void SplitCurrent(bool build);
  // Splits on past statements of only white space and comments; false when
  // the script ends first.
  bool SplitNextStatement(const std::string& script);
  void PrepareStatement();
  ostrak::TOstrakCursor* RunScript();
  void RunStatement(TRunState& run);
  void WireHandlers(TRunState& run);
  void FillParamsFromMaster();
  void RollbackScriptTransaction(const TRunState& run);
  // Drops the statement, and the hold an explicit Prepare took.
  void DropStatement();
  static void QueryProgress(void* data, uint16_t percent, bool& abort);
  static void SaveProgress(void* data, uint16_t percent);

  datalayer::TStringList sql_;
  std::unique_ptr<ostrak::TOstrakStatementManager> statement_;
  TOstrakParams params_;
  TOstrakQueryDataLink dataLink_;
  // The statement at the script position and where the splitter stands.
  TOstrakSplitStatement statement0_;
  TOstrakScriptPosition position_;
  bool requestLive_ = false;
  int32_t maxRowCount_ = -1;
  int32_t rowsAffected_ = 0;
  double executionTime_ = 0.0;
  bool paramCheck_ = true;
  bool readOnly_ = false;
  bool openingFromExecute_ = false;
  ostrak::TOstrakCursor* executedCursor_ = nullptr;
};

// Runs `sql` on `database` through `query` (or a query of its own) and
// answers the rows affected: the database component's execute operation.
int32_t ExecuteOnDatabase(TOstrakDatabase& database, const std::string& sql, TOstrakParams* params,
                          datalayer::TComponent* query);

}  // namespace ostraktb

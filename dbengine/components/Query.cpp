// The query component (see Query.h).
#include "dbengine/components/Query.h"

#include <cctype>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/components/datalayer/Params.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/sql/StatementTypes.h"

namespace ostraktb {

using datalayer::DatabaseError;

namespace {

// Runs a SQL script through the engine one statement at a time and shows the last statement's
// result as a dataset. A new text resets position_ and splits its first statement into
// statement0_; PrepareStatement turns that into statement_, and RunScript repeats split, prepare
// and execute until the script ends. Open reaches RunScript through CreateCursor, while ExecSQL
// runs it first and hands the finished cursor to Open, so the script does not run twice. The
// result cursor belongs to statement_, so the dataset has to be closed before the statement is
// dropped.
constexpr char kNoStatement[] = "No SQL statement available";

// The usage flag an explicit Prepare holds.
constexpr int kPreparedFlag = 1;
// SetDatabaseFlag takes the flag's number, 1, while DatabaseFlags is tested with its mask, 2.
constexpr uint16_t kPreparedFlagBit = 1u << kPreparedFlag;

// Only white space and comments.
bool IsBlankStatement(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // The cast is needed because isspace is undefined for negative char values. A semicolon counts
    // as blank, so empty statements as in ";;" are skipped.
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// What one run of the script keeps between its statements.
struct TOstrakQuery::TRunState {
  std::string Script;
  // Not owned: it belongs to statement_ and is dead once that is reset.
  ostrak::TOstrakCursor* Result = nullptr;
  // Tells the end of the run whether it must split the first statement again.
  bool MultiStatement = false;
  // Limits the rollback after an error to a transaction the script itself started.
  bool StartedTransaction = false;
  TAbortAction Action = aaContinue;
  // Where the splitter stood and what it had split, so that a retry runs the same statement.
  TOstrakScriptPosition Before;
  TOstrakSplitStatement BeforeStatement;
  // The relays the statement is asked for.
  bool Progress = false;
  bool DataLost = false;
  bool Log = false;
};

// ---------------------------------------------------------------- data link

void TOstrakQueryDataLink::ActiveChanged() {
  if (query_->Active()) query_->RefreshParams();
}

void TOstrakQueryDataLink::RecordChanged(datalayer::TField* field) {
  // A null field means the whole record changed; an edit of one master field does not reopen the
  // query.
  if (field == nullptr && query_->Active()) query_->RefreshParams();
}

void TOstrakQueryDataLink::CheckBrowseMode() {
  if (query_->Active()) query_->CheckBrowseMode();
}

datalayer::TDataSet* TOstrakQueryDataLink::GetDetailDataSet() const { return query_; }

// ---------------------------------------------------------------- life

TOstrakQuery::TOstrakQuery(datalayer::TComponent* owner)
    : TOstrakDBDataSet(owner), params_(this), dataLink_(this) {
  sql_.OnChange = [this](datalayer::TObject*) { QueryChanged(); };
}

TOstrakQuery::~TOstrakQuery() {
  Destroying();
  // The cursor is the statement's, so closing comes before the reset below. Errors are swallowed
  // because a destructor must not throw.
  try {
    Close();
  } catch (...) {
  }
  statement_.reset();
  dataLink_.SetDataSource(nullptr);
}

std::string TOstrakQuery::EngineVersion() const { return EngineVersionText; }

// ---------------------------------------------------------------- properties

void TOstrakQuery::SetSQL(const std::string& text) {
  if (text == sql_.Text()) return;
  CloseFromDatabase(nullptr);
  // Holds back the change event until EndUpdate, so QueryChanged runs once for the whole text. The
  // error path has to call EndUpdate too, or later changes would stay silent.
  sql_.BeginUpdate();
  try {
    sql_.SetText(text);
  } catch (...) {
    sql_.EndUpdate();
    throw;
  }
  sql_.EndUpdate();
}

void TOstrakQuery::ResetPosition() { position_ = TOstrakScriptPosition{}; }

void TOstrakQuery::SplitCurrent(bool build) {
  const std::string script = sql_.Text();
  // The call also moves position_ past the statement; SplitNextStatement's loop depends on that to
  // end.
  statement0_ = params_.SplitStatement(script, position_, build);
}

void TOstrakQuery::QueryChanged() {
  ResetPosition();
  // While the component loads, the text is only split: nothing is closed, no parameters are built
  // and no event is sent.
  const bool loading = ComponentState().Contains(datalayer::csLoading);
  if (!loading) CloseFromDatabase(nullptr);
  SplitCurrent(!loading && (paramCheck_ || ComponentState().Contains(datalayer::csDesigning)));
  if (!loading) DataEvent(datalayer::dePropertyChange, nullptr);
}

void TOstrakQuery::SetParams(const TOstrakParams& params) { params_.AssignValues(params); }

void TOstrakQuery::SetRequestLive(bool value) {
  if (value == requestLive_) return;
  CheckInactive();
  requestLive_ = value;
}

void TOstrakQuery::SetMaxRowCount(int32_t value) {
  maxRowCount_ = value;
  // A statement already prepared takes the new limit at once; later ones get it in
  // PrepareStatement.
  if (statement_ != nullptr) statement_->SetMaxRowCount(value);
}

void TOstrakQuery::SetReadOnly(bool value) {
  CheckInactive();
  readOnly_ = value;
}

void TOstrakQuery::SetDataSource(datalayer::TDataSource* source) {
  // Refuses a source that leads back to this query, which would make it its own master.
  if (source != nullptr && IsLinkedTo(source)) DatabaseError(datalayer::texts::kCircularDataLink, this);
  dataLink_.SetDataSource(source);
}

void TOstrakQuery::SetDatabaseName(const std::string& name) {
  if (name != DatabaseName() && !ComponentState().Contains(datalayer::csLoading)) {
    CheckInactive();
    UnPrepare();
  }
  TOstrakDBDataSet::SetDatabaseName(name);
}

void TOstrakQuery::SetSessionName(const std::string& name) {
  if (name != SessionName()) {
    CheckInactive();
    UnPrepare();
  }
  TOstrakDBDataSet::SetSessionName(name);
}

bool TOstrakQuery::LiveResult() const { return statement_ != nullptr && statement_->LiveResult; }

// ---------------------------------------------------------------- preparing

void TOstrakQuery::UnPrepare() {
  // Both are tested because RunScript can reset statement_ while an explicit Prepare still holds
  // its flag.
  if (statement_ == nullptr && (DatabaseFlags() & kPreparedFlagBit) == 0) return;
  CheckInactive();
  DropStatement();
}

void TOstrakQuery::DropStatement() {
  // The statement goes before the flag, since giving up the flag may let go of the database it was
  // prepared on.
  statement_.reset();
  if ((DatabaseFlags() & kPreparedFlagBit) != 0) SetDatabaseFlag(kPreparedFlag, false);
}

void TOstrakQuery::Prepare() {
  if (statement_ != nullptr) return;
  CheckInactive();
  const std::string script = sql_.Text();
  if (IsBlankStatement(script)) DatabaseError(kNoStatement, this);
  // Moves past a blank start, so "; SELECT 1" prepares the SELECT.
  if (IsBlankStatement(statement0_.Text) && !SplitNextStatement(script)) DatabaseError(kNoStatement, this);
  // Taken first, because PrepareStatement needs a connected database. The old value is kept so
  // that a failure gives up only a hold taken here.
  const bool was = SetDatabaseFlag(kPreparedFlag, true);
  try {
    PrepareStatement();
  } catch (...) {
    if (!was) ostrak::Quietly([this] { SetDatabaseFlag(kPreparedFlag, false); });
    throw;
  }
}

void TOstrakQuery::PrepareStatement() {
  if (statement_ != nullptr) return;
  CheckInactive();
  if (IsBlankStatement(statement0_.Text)) DatabaseError(kNoStatement, this);
  ostrak::TOstrakDatabaseManager* handle = DatabaseHandle();
  if (handle == nullptr) DatabaseError(datalayer::texts::kNotConnected, this);
  // Kept local until Prepare succeeds; a failure leaves statement_ null and Prepared() false.
  auto statement = std::make_unique<ostrak::TOstrakStatementManager>(handle);
  statement->RequestLive = requestLive_;
  statement->SetMaxRowCount(maxRowCount_);
  statement->Prepare(statement0_.Text, static_cast<uint32_t>(statement0_.StartLine),
                     static_cast<uint32_t>(statement0_.StartColumn));
  statement_ = std::move(statement);
}

void TOstrakQuery::CloseFromDatabase(TOstrakDatabase* database) {
  // A null database, as SetSQL and QueryChanged pass, means close and unprepare only, without the
  // base class's part.
  Close();
  DropStatement();
  if (database != nullptr) TOstrakDBDataSet::CloseFromDatabase(database);
}

bool TOstrakQuery::SetDatabaseFlag(int flag, bool value) {
  // Drops the statement just before the last hold goes. With flags 0 and 1 held the value is 3, so
  // releasing flag 0 keeps the statement; with flag 0 alone it is 1, and the statement is reset.
  // The range check keeps the shift valid.
  if (!value && flag >= 0 && flag < 16 && DatabaseFlags() == (1u << flag)) statement_.reset();
  return TOstrakDBDataSet::SetDatabaseFlag(flag, value);
}

// ---------------------------------------------------------------- running

void TOstrakQuery::QueryProgress(void* data, uint16_t percent, bool& abort) {
  auto* query = static_cast<TOstrakQuery*>(data);
  if (query->OnQueryProgress) query->OnQueryProgress(query, percent, abort);
}

void TOstrakQuery::SaveProgress(void* data, uint16_t percent) {
  auto* query = static_cast<TOstrakQuery*>(data);
  if (query->OnSaveProgress) query->OnSaveProgress(query, percent);
}

ostrak::TOstrakMethodRef TOstrakQuery::SaveProgressRelay() {
  return OnSaveProgress ? ostrak::TOstrakMethodRef{reinterpret_cast<void*>(&TOstrakQuery::SaveProgress), this}
                        : ostrak::TOstrakMethodRef{};
}

// The statement's handlers by its type: query progress, progress, stepped
// progress, data lost, log.
void TOstrakQuery::WireHandlers(TRunState& run) {
  // These positions are the order in which SetCallbacks receives the handlers, so they cannot be
  // rearranged here alone.
  enum { kQueryProgress, kProgress, kStepped, kDataLost, kLog };
  ostrak::TOstrakMethodRef handlers[5] = {};
  switch (statement_->StatementType) {
    case ostrak::stSelect:
    case ostrak::stInsert:
    case ostrak::stUpdate:
    case ostrak::stDelete:
      if (OnQueryProgress) handlers[kQueryProgress] = {reinterpret_cast<void*>(&TOstrakQuery::QueryProgress), this};
      // Raised before the master's values are filled in, and FillParamsFromMaster skips bound
      // parameters, so those the handler leaves bound keep their values.
      if (OnGetParams && params_.Count() > 0) OnGetParams(this);
      if (DataSource() != nullptr) FillParamsFromMaster();
      break;
    case ostrak::stAlterTable:
      handlers[kProgress] = ProgressRelay<&TOstrakDataSet::OnAlterProgress>();
      handlers[kDataLost] = DataLostRelay();
      break;
    case ostrak::stOptimizeTable:
      handlers[kProgress] = ProgressRelay<&TOstrakDataSet::OnOptimizeProgress>();
      break;
    case ostrak::stExportTable:
      handlers[kProgress] = ProgressRelay<&TOstrakDataSet::OnExportProgress>();
      break;
    case ostrak::stImportTable:
      handlers[kProgress] = ProgressRelay<&TOstrakDataSet::OnImportProgress>();
      break;
    case ostrak::stVerifyTable:
      handlers[kStepped] = SteppedProgressRelay<&TOstrakDataSet::OnVerifyProgress>();
      handlers[kLog] = LogRelay<&TOstrakDataSet::OnVerifyLog>();
      break;
    case ostrak::stRepairTable:
      handlers[kStepped] = SteppedProgressRelay<&TOstrakDataSet::OnRepairProgress>();
      handlers[kLog] = LogRelay<&TOstrakDataSet::OnRepairLog>();
      break;
    case ostrak::stUpgradeTable:
      handlers[kStepped] = SteppedProgressRelay<&TOstrakDataSet::OnUpgradeProgress>();
      handlers[kLog] = LogRelay<&TOstrakDataSet::OnUpgradeLog>();
      break;
    case ostrak::stCreateIndex:
      handlers[kProgress] = ProgressRelay<&TOstrakDataSet::OnIndexProgress>();
      handlers[kDataLost] = DataLostRelay();
      break;
    case ostrak::stStartTransaction:
      run.StartedTransaction = true;
      break;
    case ostrak::stRollbackTransaction:
    case ostrak::stCommitTransaction:
      run.StartedTransaction = false;
      break;
    default:
      break;
  }
  // Derived from the filled slots, so Execute is told to relay exactly what a handler is there to
  // receive.
  run.Progress = handlers[kQueryProgress].Code != nullptr || handlers[kProgress].Code != nullptr ||
                 handlers[kStepped].Code != nullptr;
  run.DataLost = handlers[kDataLost].Code != nullptr;
  run.Log = handlers[kLog].Code != nullptr;
  statement_->SetCallbacks(handlers);
}

void TOstrakQuery::FillParamsFromMaster() {
  datalayer::TDataSet* master = DataSource()->DataSet();
  if (master == nullptr) return;
  master->FieldDefs().Update();
  for (int i = 0; i < params_.Count(); ++i) {
    TOstrakParam* param = params_.Items(i);
    if (param->Bound()) continue;
    param->Assign(master->FieldByName(param->Name()));
    // Marked unbound again, so the next run takes the master's then current value instead of
    // treating this one as the caller's.
    param->SetBound(false);
  }
}

void TOstrakQuery::RunStatement(TRunState& run) {
  PrepareStatement();
  // Text left behind the current statement means the script may go on, so the first statement has
  // to be restored afterwards.
  if (position_.Offset < run.Script.size()) run.MultiStatement = true;
  // The handlers are the statement's while it runs, whatever the outcome.
  struct TUnwire {
    ostrak::TOstrakStatementManager* statement;
    ~TUnwire() {
      const ostrak::TOstrakMethodRef none[5] = {};
      statement->SetCallbacks(none);
    }
  } unwire{statement_.get()};
  WireHandlers(run);
  if (BeforeExecute) BeforeExecute(this);
  TOstrakParamRecord record;
  // Built after OnGetParams, the master's values and BeforeExecute, so whatever they set is what
  // gets executed.
  params_.BuildRecord(record);
  ostrak::TOstrakCursor* result = nullptr;
  std::string plan;
  statement_->Execute(result, static_cast<uint16_t>(record.Definitions.size()), record.Definitions.data(),
                      record.Record.data(), static_cast<uint32_t>(record.Record.size()), &record.Transfer, false,
                      plan, run.Progress, run.DataLost, run.Log);
  run.Result = result;
  // Added to the run's total: statements touching 3 and 5 rows report 8.
  rowsAffected_ += static_cast<int32_t>(statement_->RowsAffected);
  executionTime_ += statement_->ExecutionTime;
}

void TOstrakQuery::RollbackScriptTransaction(const TRunState& run) {
  TOstrakDatabase* database = Database();
  if (!run.StartedTransaction || database == nullptr || !database->InTransaction()) return;
  try {
    database->Rollback();
  } catch (...) {
    // The statement's error is the one to report.
  }
}

bool TOstrakQuery::SplitNextStatement(const std::string& script) {
  while (position_.Offset < script.size()) {
    SplitCurrent(paramCheck_ || ComponentState().Contains(datalayer::csDesigning));
    if (!IsBlankStatement(statement0_.Text)) return true;
  }
  return false;
}

ostrak::TOstrakCursor* TOstrakQuery::RunScript() {
  TRunState run;
  run.Script = sql_.Text();
  if (IsBlankStatement(run.Script)) DatabaseError(kNoStatement, this);
  // With script text still ahead, a prepared statement is dropped and RunStatement prepares
  // statement0_ again; with none left, the prepared one is reused.
  if (statement_ != nullptr && position_.Offset > 0 && position_.Offset < run.Script.size()) statement_.reset();
  // The current statement may be blank ("; SELECT ..."): move to the first real one.
  if (IsBlankStatement(statement0_.Text) && !SplitNextStatement(run.Script)) DatabaseError(kNoStatement, this);
  rowsAffected_ = 0;
  executionTime_ = 0.0;
  // The first statement's parameters keep the values the caller gave them.
  TOstrakParams given;
  given.Assign(&params_);
  struct TFirstStatement {
    TOstrakQuery& query;
    TRunState& run;
    const TOstrakParams& given;
    // Runs on success and on error alike. Splitting again rebuilds the parameters, so the caller's
    // values are assigned after it. Being declared after run and given, this object is destroyed
    // while both still exist.
    ~TFirstStatement() {
      if (!run.MultiStatement) return;
      try {
        query.ResetPosition();
        query.SplitCurrent(query.paramCheck_ || query.ComponentState().Contains(datalayer::csDesigning));
        query.params_.AssignValues(given);
      } catch (...) {
        // A destructor may not throw; the first statement was split before,
        // so this only fails when memory does, and the run's own outcome
        // (result or error) is what the caller must see.
      }
    }
  } restore{*this, run, given};
  for (;;) {
    run.Before = position_;
    run.BeforeStatement = statement0_;
    try {
      RunStatement(run);
    } catch (const std::exception& error) {
      // A failed statement has no result to show, even if the handler chooses to continue.
      run.Result = nullptr;
      if (!OnQueryError || ComponentState().Contains(datalayer::csDesigning)) {
        RollbackScriptTransaction(run);
        throw;
      }
      OnQueryError(this, error, run.Action);
      if (run.Action == aaAbort) {
        RollbackScriptTransaction(run);
        datalayer::Abort();
      }
      if (run.Action == aaRetry) {
        // The statement is dropped as well, so the retry prepares it afresh and also covers errors
        // raised while preparing.
        position_ = run.Before;
        statement0_ = run.BeforeStatement;
        statement_.reset();
        continue;
      }
    }
    // Also raised for a failed statement when the handler chose to continue.
    if (AfterExecute) AfterExecute(this);
    if (position_.Offset >= run.Script.size()) break;
    // Leaves before the reset below, so in "SELECT 1; -- end" the SELECT's statement and cursor
    // survive the blank tail.
    if (!SplitNextStatement(run.Script)) break;
    run.MultiStatement = true;
    run.Result = nullptr;
    // PrepareStatement returns early while a statement exists, so the finished one must go before
    // the next can be prepared.
    statement_.reset();
  }
  // A result that is not live cannot be edited, and GetCanModify reads this flag.
  if (run.Result != nullptr && statement_ != nullptr && !statement_->LiveResult) readOnly_ = true;
  return run.Result;
}

ostrak::TOstrakCursor* TOstrakQuery::CreateCursor() {
  // ExecSQL has already run the script, so Open only picks up its cursor.
  if (openingFromExecute_) return executedCursor_;
  return RunScript();
}

void TOstrakQuery::ExecSQL() {
  CheckInactive();
  // Holds the database for the run, so that the statement and its cursor last until Open takes
  // over.
  const bool was = SetDatabaseFlag(0, true);
  ostrak::TOstrakCursor* result = nullptr;
  try {
    result = RunScript();
  } catch (...) {
    if (!was) SetDatabaseFlag(0, false);
    throw;
  }
  if (result == nullptr) {
    // Without a result nothing more is needed; if this was the last hold, SetDatabaseFlag drops
    // the statement too.
    if (!was) SetDatabaseFlag(0, false);
    return;
  }
  executedCursor_ = result;
  openingFromExecute_ = true;
  try {
    Open();
  } catch (...) {
    openingFromExecute_ = false;
    executedCursor_ = nullptr;
    if (!was) SetDatabaseFlag(0, false);
    throw;
  }
  openingFromExecute_ = false;
  executedCursor_ = nullptr;
  // Open took flag 0 for itself; the run's own hold ends here.
}

void TOstrakQuery::RefreshParams() {
  DisableControls();
  struct TEnable {
    TOstrakQuery& query;
    ~TEnable() { query.EnableControls(); }
  } enable{*this};
  datalayer::TDataSet* master = DataSource() != nullptr ? DataSource()->DataSet() : nullptr;
  // A master in dsSetKey shows key values rather than a record, so the query is not reopened for
  // them.
  if (master == nullptr || !master->Active() || master->State() == datalayer::dsSetKey) return;
  // Opening runs the script again, and WireHandlers then reads the parameters from the master's
  // new record.
  Close();
  Open();
}

// ---------------------------------------------------------------- the database's execute

int32_t ExecuteOnDatabase(TOstrakDatabase& database, const std::string& sql, TOstrakParams* params,
                          datalayer::TComponent* query) {
  database.Open();
  std::unique_ptr<TOstrakQuery> own;
  auto* runner = dynamic_cast<TOstrakQuery*>(query);
  // Null or another kind of component gets a temporary query, destroyed on return; only the row
  // count leaves the function.
  if (runner == nullptr) {
    own = std::make_unique<TOstrakQuery>(nullptr);
    runner = own.get();
  }
  // Closed first, because a changed session or database name is refused on an open query.
  runner->Close();
  runner->SetSessionName(database.SessionName());
  runner->SetDatabaseName(database.DatabaseName());
  runner->SetSQL(sql);
  // Set after the SQL, since a new text rebuilds the parameters and would lose values assigned
  // earlier.
  if (params != nullptr) runner->SetParams(*params);
  runner->ExecSQL();
  return runner->RowsAffected();
}

}  // namespace ostraktb

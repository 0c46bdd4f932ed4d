// TOstrakCursorCore: construction, clean-up, names, open and close,
// callbacks and guards. The rules are in parts/Core.h and the part headers.
#include <cstring>
#include <exception>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/expr/EngineFunctionTable.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Builds the cursor's parts, ties the cursor to its database and carries it through open, close
// and final clean-up. The constructor registers the cursor; Open gets a table manager from the
// database, or takes a given one, then readies layout, buffers, index and filters in that order,
// while a remote cursor hands over to its remote part early. Close undoes this even when single
// steps fail, and Cleanup, run by the destructor, closes first and then releases what outlives an
// open table. The other methods are guards that raise errors, forwarding to callbacks, and parsing
// of filter text with a parser and verifier made on first use.
constexpr size_t kMaxNameLength = 60;

// The name without its directory (either delimiter) and without `extension`
// when it ends with it, ignoring case.
std::string BareTableName(const std::string& name, const std::string& extension) {
  const size_t slash = name.find_last_of("/\\");
  std::string bare = slash == std::string::npos ? name : name.substr(slash + 1);
  // With the extension ".dat", "data/Orders.DAT" becomes "Orders". The size test comes first
  // because a name shorter than the extension would make the unsigned subtraction wrap and substr
  // throw.
  if (!extension.empty() && bare.size() >= extension.size() &&
      CompareTextIgnoreCase(std::string_view(bare).substr(bare.size() - extension.size()),
                            extension) == 0)
    bare.resize(bare.size() - extension.size());
  return bare;
}

}  // namespace

// Life cycle.

TOstrakCursorCore::TOstrakCursorCore(TOstrakCursor& face, TOstrakDatabaseManager* database, bool attached)
    : face_(face), OldTableSeeds(face.OldTableSeeds), Exclusive(face.Exclusive), ReadOnly(face.ReadOnly), ResultSet(face.ResultSet), SqlSource(face.SqlSource), TemporaryTable(face.TemporaryTable), Uncounted(face.Uncounted), SourceCopy(face.SourceCopy), RepairMode(face.RepairMode), AlterMode(face.AlterMode), KeepRecordIDs(face.KeepRecordIDs), NoTriggers(face.NoTriggers), KeepTrailingBlanks(face.KeepTrailingBlanks), NoChangeCheck(face.NoChangeCheck), SteppedProgressCallback(face.SteppedProgressCallback), LogCallback(face.LogCallback), ProgressCallback(face.ProgressCallback), DataLostCallback(face.DataLostCallback), RecordErrorCallback(face.RecordErrorCallback), RemoteReadAhead(face.RemoteReadAhead), LocalReadAheadMinimum(face.LocalReadAheadMinimum),
      parts_(std::make_unique<TOstrakCursorParts>(
          *this, [](TOstrakCursorCore& cursor, bool changed) { cursor.RebuildOnChange(changed); })),
      refs_{&parts_->table, &parts_->fields,     &parts_->tree, &parts_->indexes, &parts_->blobs, &parts_->text,
            &parts_->conditions, &parts_->view, &parts_->position, &parts_->edits, &parts_->remote},
      database_(database) {
  if (!IsRemote()) {
    parts_->view.MakeLocalBitmaps();
  } else if (!attached) {
    // Only a cursor that is not attached asks the server for a new cursor; an attached one leaves
    // the constructor without a handle assigned here.
    parts_->remote.RemoteCall(
        REQUEST_CREATECURSOR, [&] { parts_->remote.WriteRequestU32(database_->ServerHandle); },
        [&] { parts_->remote.AssignRemoteHandle(parts_->remote.ReadReplyU32()); });
  }
  // Expressions and repair are made when first reached
  // (MadeOnUse.h).
  for (auto& b : RepairBitmaps)
    b.Bind(this, [](TOstrakCursorCore*) { return new TOstrakSparseBitmap(true, false); },
           [](TOstrakSparseBitmap* p) { delete p; });
  Parser.Bind(this, [](TOstrakCursorCore* c) { return new TOstrakExprParser(&c->face_); },
              [](TOstrakExprParser* p) { delete p; });
  Verifier.Bind(this, [](TOstrakCursorCore* c) { return new TOstrakExprVerifier(&c->face_); },
                [](TOstrakExprVerifier* p) { delete p; });
  Functions.Bind(this, [](TOstrakCursorCore*) { return new TOstrakEngineFunctionTable(); },
                 [](TOstrakEngineFunctionTable* p) { delete p; });
  // Registration comes last: if an earlier step such as the remote call throws, the destructor
  // does not run, and the database would be left with a pointer to a cursor that never came to be.
  database_->AddCursor(&face_);
}

TOstrakCursor* TOstrakCursorCore::Create(TOstrakDatabaseManager* database, bool attached) {
  return new TOstrakCursor(database, attached);
}

TOstrakCursorCore::~TOstrakCursorCore() {
  database_->RemoveCursor(&face_);
  // Cleanup rethrows a failed close, and an exception leaving a destructor ends the program, hence
  // the quiet call.
  Quietly([&] { Cleanup(); });
}

void TOstrakCursorCore::Cleanup() {
  // A failed close still frees what the cursor owns.
  std::exception_ptr error;
  try {
    Close(true);
  } catch (...) {
    error = std::current_exception();
  }
  parts_->view.ReleaseBitmaps();
  for (auto& b : RepairBitmaps) b.reset();
  // A result set's server cursor belongs to its statement.
  if (IsRemote() && !ResultSet && parts_->remote.GetRemoteHandle() != 0)
    parts_->remote.QuietRemoteCall(REQUEST_FREECURSOR);
  parts_->blobs.ResetHandles();
  parts_->text.FreeStopWords();
  Parser.reset();
  Verifier.reset();
  parts_->view.ReleaseFilters();
  parts_->remote.FreeReplyCopy();
  // The close error is passed on only now, after everything else has been released.
  if (error) std::rethrow_exception(error);
}

void TOstrakCursorCore::SetTableName(const std::string& name) {
  CheckNotOpen();
  if (name == tableName_) return;
  std::string bare = BareTableName(name, Engine().TableDataExtension);
  // Longer names are cut to 60 bytes, after directory and extension are gone, so those do not
  // count towards the limit.
  if (bare.size() > kMaxNameLength) bare.resize(kMaxNameLength);
  tableName_ = bare;
}

void TOstrakCursorCore::SetDisplayName(const std::string& name) {
  displayName_ = name.substr(0, kMaxNameLength);
}

std::string TOstrakCursorCore::GetDisplayName() const {
  return displayName_.empty() ? tableName_ : displayName_;
}

void TOstrakCursorCore::Open(bool replyReceived, TOstrakTableManager* givenTable) {
  // Opening an open cursor does nothing; a givenTable passed then is not taken over.
  if (open_) return;
  parts_->fields.FieldDefs.clear();
  Index = TIndexDescription{};
  Index.Number = static_cast<uint8_t>(kNoIndexChosen);
  if (givenTable == nullptr) {
    givenTable = database_->OpenTable(tableName_, displayName_, Exclusive, TemporaryTable, ResultSet,
                                      SqlSource, Uncounted, !RepairMode && !AlterMode);
  }
  table_ = givenTable;
  // Set before the remaining steps because Close returns at once on a cursor that is not open; the
  // handler below relies on it to give the table back. If OpenTable itself throws, the cursor
  // simply stays closed.
  open_ = true;
  try {
    if (IsRemote()) {
      parts_->remote.OpenRemote(replyReceived);
      return;
    }
    // A read-only table makes the cursor read-only too, whatever the caller asked for, so
    // CheckWritable refuses changes.
    if (table_->ReadOnly) ReadOnly = true;
    parts_->table.TakeFilesReadOnly();
    LocaleID = table_->GetLocaleID();
    SortTable = &Engine().GetLocaleSortTable(LocaleID);
    parts_->table.SaveChangeCounts();
    parts_->fields.TakeTableLayout();
    for (auto& r : RecordBuffers) r = AllocRecordBuffer();
    parts_->position.Open(parts_->tree.AllocIndexPageBuffer(Index));
    parts_->view.Open(table_->GetRecordCount());
    if (table_->IndexFileRecreated) {
      parts_->indexes.RebuildPrimaryIndexAtOpen();
      // The rebuild read in physical order, which turns the view's own count on.
      parts_->view.ShowWholeIndex(table_->GetRecordCount());
    }
    // In repair mode no index is selected and the cursor is not positioned. Otherwise a
    // statement's source starts in physical order and other cursors on index 0; range and filter
    // are rebuilt before SetToBegin, so the first position is taken with them in place.
    if (!RepairMode) {
      SelectIndex(SqlSource ? kPhysicalOrder : 0);
      parts_->view.UpdateViewActive();
      parts_->view.RebuildRangeAndFilter();
      parts_->position.SetToBegin();
    }
  } catch (...) {
    // A second failure while closing must not replace the error that stopped the open.
    Quietly([&] { Close(true); });
    throw;
  }
}

void TOstrakCursorCore::Close(bool discard) {
  if (!open_) return;
  // A caller that left held appends unfinished rolls their unit back.
  parts_->edits.DropHeldAppends();
  std::exception_ptr error;
  // Runs one piece of the close and keeps only the first exception, so the later pieces still run.
  // The error is rethrown at the very end, when open_ is already false and the cursor can be
  // opened again.
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  };
  // The copy objects go from the inside out: the cursor first, then its database, which is closed
  // through CopySession, and the session last.
  if (CopyCursor) step([&] { CopyCursor.reset(); });
  step([&] { parts_->remote.DropNumberReader(); });
  if (CopyDatabase != nullptr) {
    step([&] { CopySession->CloseDataDirectory(CopyDatabase, true); });
    // Cleared even if closing the directory failed, since the step above holds the exception back.
    CopyDatabase = nullptr;
  }
  if (CopySession) step([&] { CopySession.reset(); });
  const bool remote = IsRemote();
  if (remote && !ResultSet) parts_->remote.QuietRemoteCall(REQUEST_CLOSECURSOR);
  step([&] { parts_->blobs.FreeAllBlobs(true, remote); });
  step([&] { parts_->position.DropAllFilters(true); });
  parts_->view.Close(remote);
  if (!remote) {
    KeepSpareBuffers();
    step([&] { parts_->text.SaveAtClose(); });
    TriggerRecord.reset();
  }
  parts_->table.CloseScanBrackets();
  if (table_ != nullptr) {
    TOstrakTableManager* table = table_;
    // The member is cleared before the call, so the cursor keeps no pointer to a table being
    // closed, even if CloseTable throws.
    table_ = nullptr;
    step([&] { database_->CloseTable(table, discard, ResultSet, SqlSource, Uncounted); });
  }
  LocaleID = 0;
  SortTable = nullptr;
  parts_->fields.Clear();
  // These callbacks last for one open only; a caller that opens the cursor again has to set them
  // again.
  SteppedProgressCallback = LogCallback = ProgressCallback = DataLostCallback = TOstrakMethodRef{};
  Index = TIndexDescription{};
  parts_->indexes.Forget();
  parts_->position.Clear();
  open_ = false;
  if (error) std::rethrow_exception(error);
}

// Fits the existing buffers to the current record size; slots without a buffer are skipped, not
// filled.
void TOstrakCursorCore::SizeRecordBuffers() {
  for (auto& buffer : RecordBuffers)
    if (buffer) buffer->SetSize(parts_->fields.RecordSize);
}

// Mode and guards.

TOstrakSessionManager* TOstrakCursorCore::Session() const { return database_->Session; }

TOstrakEngineManager& TOstrakCursorCore::Engine() const { return database_->GetEngine(); }

void TOstrakCursorCore::CheckExclusive() const {
  if (!Exclusive) RaiseNamedByTable(OSTRAK_NEEDEXCLACCESS);
}

void TOstrakCursorCore::CheckWritable() const {
  if (ReadOnly) RaiseNamedByTable(OSTRAK_OSEACCES);
}

void TOstrakCursorCore::CheckNotOpen() const {
  if (open_) RaiseNamedByTable(OSTRAK_TABLEOPEN);
}

void TOstrakCursorCore::CommitBeforeTableChange() {
  // Only a result set that is not also a statement's source skips the commit; with ResultSet and
  // SqlSource both true the active transaction is still committed.
  if (!ResultSet || SqlSource) database_->CommitActiveTransaction();
}

std::string TOstrakCursorCore::GetDatabaseName() const { return database_->GetDatabaseName(); }

// Callbacks.

void TOstrakCursorCore::SetCallbacks(const TOstrakMethodRef& steppedProgress, const TOstrakMethodRef& log,
                                 const TOstrakMethodRef& progress, const TOstrakMethodRef& dataLost) {
  SteppedProgressCallback = steppedProgress;
  LogCallback = log;
  ProgressCallback = progress;
  DataLostCallback = dataLost;
}

void TOstrakCursorCore::DoSteppedProgress(const std::string& step, uint16_t percent) {
  if (SteppedProgressCallback.Code == nullptr) return;
  // The cast checks nothing: the function stored in Code must have exactly this signature, with
  // Data as its first argument. The same holds for the other callbacks below.
  reinterpret_cast<TOstrakSteppedProgressProc>(SteppedProgressCallback.Code)(
      SteppedProgressCallback.Data, step, percent);
}

void TOstrakCursorCore::DoLog(const std::string& message) {
  if (LogCallback.Code == nullptr) return;
  reinterpret_cast<TOstrakLogProc>(LogCallback.Code)(LogCallback.Data, message);
}

void TOstrakCursorCore::DoProgress(uint16_t percent) {
  if (ProgressCallback.Code == nullptr) return;
  reinterpret_cast<TOstrakProgressProc>(ProgressCallback.Code)(ProgressCallback.Data, percent);
}

void TOstrakCursorCore::DoDataLost(uint8_t cause, const std::string& context, bool& continueOn,
                               bool& stopAsking) {
  // Without a callback, continueOn and stopAsking keep the caller's values, so the caller must set
  // both beforehand.
  if (DataLostCallback.Code == nullptr) return;
  reinterpret_cast<TOstrakDataLostProc>(DataLostCallback.Code)(DataLostCallback.Data, cause, context,
                                                               continueOn, stopAsking);
}

TOstrakLogLine TOstrakCursorCore::LogLine() {
  // The returned function captures this cursor by pointer and must not be called after the cursor
  // is gone.
  return [this](const std::string& line) { DoLog(line); };
}

uint16_t TOstrakCursorCore::GetProgressStep() const {
  // Without a session the step is 100.
  return Session() != nullptr ? Session()->GetProgressPercentStep() : 100;
}

// Expressions.

void TOstrakCursorCore::PrepareFilterExpression() {
  // Parser and verifier are reused from one filter to the next, so their names, error code and
  // function table are set anew before each parse. Both get the same error code, so either one can
  // report a bad filter as such.
  const std::string database = GetDatabaseName();
  Parser->DatabaseName = Verifier->DatabaseName = database;
  Parser->ErrorCode = Verifier->ErrorCode = OSTRAK_INVALIDFILTER;
  Parser->TableName = Verifier->TableName = tableName_;
  Parser->ContextName = Verifier->ContextName = "filter expression";
  Parser->Context = &face_;
  Parser->Host = nullptr;
  Parser->Functions = Verifier->Functions = Functions.get();
  Verifier->ColumnResolver = [this](TOstrakExprToken& token) { return parts_->fields.ResolveColumn(token); };
}

TOstrakExprToken* TOstrakCursorCore::ParseFilterText(const std::string& text) {
  PrepareFilterExpression();
  Parser->SetExpression(text, 1, 1);
  // Loads the first token, which ParseExpression starts from.
  Parser->NextToken();
  TOstrakExprToken* tree = Parser->ParseExpression(poPredicates);
  try {
    Verifier->Verify(tree, true, true);
  } catch (...) {
    // Until Verify succeeds the tree belongs to this method, so it is freed here on failure. After
    // a normal return it belongs to the caller, who must release it with FreeExprTree.
    FreeExprTree(tree);
    throw;
  }
  return tree;
}

// A record that broke a unique key while keys were built, removed: the
// index set's builds reach the edits (listed after it) through this.
void TOstrakCursorCore::RemoveViolatingRecord(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots) {
  parts_->edits.RemoveRecordFromTable(record, recordNumber, indexSlots);
  // BLOBs are dealt with only after the record has been removed, and a table without BLOB fields
  // skips the step.
  if (parts_->fields.GetBlobFieldCount() > 0) parts_->blobs.FreeAllBlobs(false, true);
}

}  // namespace ostrak

// Database component (see Database.h).
#include "dbengine/components/Database.h"

#include <algorithm>
#include <exception>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/InputChecks.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"

namespace ostraktb {

using datalayer::DatabaseError;
using datalayer::DatabaseErrorFmt;

namespace {

// Connects a named database to an engine handle through a session and tells its clients when that
// connection ends or rolls back. Property setters need a closed database, apart from loading, when
// they store values with few checks and Loaded binds the session later. DoConnect binds and
// activates the session, then OpenHandle gets the handle; DoDisconnect closes the clients before
// it gives the handle up. Transactions go straight to the handle, with events and client calls
// around them.
constexpr char kClosed[] = "Cannot perform this operation on a closed database";
constexpr char kOpen[] = "Cannot perform this operation on an open database";

TOstrakSession* DefaultSession() {
  TOstrakEngineInstance* instance = GetEngineInstance();
  return instance != nullptr ? instance->DefaultSession() : nullptr;
}

std::string Normalized(const std::string& path) {
  std::string result;
  ostrak::NormalizePathDelimiters(path, result);
  return result;
}

}  // namespace

TOstrakDatabase::TOstrakDatabase(datalayer::TComponent* owner) : TCustomConnection(owner) {
  auto* session = dynamic_cast<TOstrakSession*>(owner);
  // A session as owner takes the database directly; otherwise it starts in the default session, or
  // in none when there is no engine instance.
  MoveToSession(session != nullptr ? session : DefaultSession());
  // An auto-named session of the owner takes the new database at once.
  const std::string autoName = AutoSessionNameOf(owner);
  if (!autoName.empty()) SetSessionName(autoName);
}

TOstrakDatabase::~TOstrakDatabase() {
  Destroying();
  try {
    Close();
  } catch (...) {
    // Destruction goes on; the handle is dropped below.
  }
  if (session_ != nullptr) {
    session_->RemoveDatabase(this);
    session_->RemoveFreeNotification(this);
  }
}

std::string TOstrakDatabase::EngineVersion() const { return EngineVersionText; }

void TOstrakDatabase::CheckConnected() const {
  if (handle_ == nullptr) DatabaseError(kClosed, this);
}

void TOstrakDatabase::CheckDisconnected() const {
  if (handle_ != nullptr) DatabaseError(kOpen, this);
}

void TOstrakDatabase::CheckNoNul(const std::string& text, const char* what) const {
  if (text.find('\0') != std::string::npos) DatabaseErrorFmt("%s '%s' is not valid", {what, Shown(text)}, this);
}

// ---------------------------------------------------------------- properties

void TOstrakDatabase::SetDatabaseName(const std::string& name) {
  const std::string value = Normalized(name);
  // While loading, the session may not be known yet, so neither the name's form nor its uniqueness
  // is checked here.
  if (ComponentState().Contains(datalayer::csLoading)) {
    databaseName_ = value;
    return;
  }
  if (value == databaseName_) return;
  CheckDisconnected();
  // Ordinary names must not look like a path, while temporary databases may carry one as their
  // name.
  if (!temporary_ && (value.find('\0') != std::string::npos ||
                      (!value.empty() && (ostrak::ContainsPath(value) || value.find('/') != std::string::npos))))
    DatabaseErrorFmt("Database name '%s' is not valid", {Shown(value)}, this);
  const std::string old = databaseName_;
  databaseName_ = value;
  try {
    // The check compares databaseName_ itself, so the new name has to be in place first and is put
    // back when another database already has it.
    CheckNameInSession();
  } catch (...) {
    databaseName_ = old;
    throw;
  }
}

void TOstrakDatabase::SetDirectory(const std::string& directory) {
  const std::string value = Normalized(directory);
  CheckNoNul(value, "Directory");
  if (ComponentState().Contains(datalayer::csLoading)) {
    directory_ = value;
    return;
  }
  if (value == directory_) return;
  CheckDisconnected();
  ostrak::RemoveTrailingPathDelimiters(value, directory_);
  // A root such as "/" is trimmed to nothing, which would read as no directory at all, so its
  // first character is kept.
  if (directory_.empty() && !value.empty()) directory_ = value.substr(0, 1);
}

void TOstrakDatabase::SetRemoteDatabase(const std::string& name) {
  std::string value;
  ostrak::TrimPathDelimiters(Normalized(name), value);
  CheckNoNul(value, "Remote database");
  if (value == remoteDatabase_) return;
  if (!ComponentState().Contains(datalayer::csLoading)) CheckDisconnected();
  remoteDatabase_ = value;
}

void TOstrakDatabase::SetSessionName(const std::string& name) {
  if (ComponentState().Contains(datalayer::csLoading)) {
    sessionName_ = name;
    return;
  }
  if (name == sessionName_) return;
  CheckDisconnected();
  sessionName_ = name;
  // Without activation a session name nobody has yet is accepted: the database stays where it is,
  // and DoConnect looks the name up again.
  BindSession(false);
}

void TOstrakDatabase::SetKeepConnection(bool value) {
  keepConnection_ = value;
  // A connection kept open with no users loses its reason to stay once the setting is off; one in
  // use is left alone.
  if (!value && useCount_ == 0 && handle_ != nullptr) Close();
}

void TOstrakDatabase::SetKeepTablesOpen(bool value) {
  if (value == keepTablesOpen_) return;
  CheckDisconnected();
  keepTablesOpen_ = value;
}

// ---------------------------------------------------------------- session

void TOstrakDatabase::MoveToSession(TOstrakSession* session) {
  if (session == session_) return;
  if (session_ != nullptr) {
    session_->RemoveDatabase(this);
    session_->RemoveFreeNotification(this);
  }
  session_ = session;
  if (session_ != nullptr) {
    session_->AddDatabase(this);
    session_->FreeNotification(this);
    sessionName_ = session_->SessionName();
  }
}

void TOstrakDatabase::BindSession(bool activate) {
  if (ComponentState().Contains(datalayer::csDestroying)) {
    session_ = nullptr;
    return;
  }
  TOstrakEngineInstance* instance = GetEngineInstance();
  if (instance == nullptr) DatabaseError("The engine instance does not exist", this);
  TOstrakSession* session = instance->FindSession(sessionName_);
  if (session == nullptr && activate) {
    // A session named here and nowhere else is made for the database.
    session = instance->MakeOwnedSession(sessionName_);
  }
  if (session != nullptr && session != session_) {
    // MoveToSession overwrites sessionName_, so the name as it was set is saved and put back; an
    // empty one takes the session's own name.
    const std::string name = sessionName_;
    MoveToSession(session);
    sessionName_ = name.empty() ? session->SessionName() : name;
  }
  CheckNameInSession();
  // Activation comes last, so a name clash is raised before the session is started.
  if (activate && session_ != nullptr) session_->SetActive(true);
}

void TOstrakDatabase::CheckNameInSession() {
  if (session_ == nullptr || databaseName_.empty()) return;
  for (TOstrakDatabase* other : session_->Databases()) {
    if (other == this || ostrak::CompareTextIgnoreCase(other->databaseName_, databaseName_) != 0) continue;
    // An unused temporary database gives way to the new name and is deleted; one in use, or an
    // ordinary one, keeps it and the newcomer is refused.
    if (other->temporary_ && other->useCount_ == 0) delete other;
    else DatabaseErrorFmt("Database name '%s' already exists", {databaseName_}, this);
  }
}

// Drops the links without closing anything or telling the clients.
void TOstrakDatabase::SessionGone(TOstrakSession* session) {
  if (session != session_) return;
  handle_ = nullptr;
  session_ = nullptr;
}

void TOstrakDatabase::Notification(datalayer::TComponent* component, datalayer::TOperation operation) {
  TCustomConnection::Notification(component, operation);
  // Acts on the removal of this database's own session, unless that is the default one.
  if (operation != datalayer::opRemove || component != session_ || session_ == DefaultSession()) return;
  try {
    Close();
  } catch (...) {
    // The session is going; its engine session closes the handle.
  }
  session_ = nullptr;
  sessionName_.clear();
}

void TOstrakDatabase::Loaded() {
  TCustomConnection::Loaded();
  // The setters only stored names during loading, so the session is looked up now. A database
  // stored as connected is skipped, since DoConnect does its own binding.
  if (!StreamedConnected()) BindSession(false);
}

// ---------------------------------------------------------------- connect

void TOstrakDatabase::DoConnect() {
  if (handle_ != nullptr) return;
  if (databaseName_.empty() && !temporary_) DatabaseError("Database name is missing", this);
  // This has to come before the handle check, because it may create the session and it also
  // activates it.
  BindSession(true);
  if (session_ == nullptr || session_->Handle() == nullptr) DatabaseError("Session name is missing", this);
  OpenHandle();
}

void TOstrakDatabase::OpenHandle() {
  ostrak::TOstrakSessionManager& engine = *session_->Handle();
  ostrak::TOstrakDatabaseManager* handle = nullptr;
  // A remote session is given the remote name and no directory. An in-memory database gets its
  // directory from the engine, and other local ones use the trimmed name with the Directory
  // property, which must exist when it is set.
  if (session_->SessionType() == stRemote) {
    handle = engine.OpenDataDirectory(remoteDatabase_, "", false, false, keepTablesOpen_);
  } else if (ostrak::IsMemoryDatabaseName(databaseName_)) {
    std::string directory;
    engine.DoGetDatabaseDirectory(databaseName_, directory);
    handle = engine.OpenDataDirectory(databaseName_, directory, false, false, keepTablesOpen_);
  } else {
    std::string name;
    ostrak::TrimPathDelimiters(databaseName_, name);
    if (!directory_.empty()) CheckExistingFolder(directory_, "Directory", this);
    handle = engine.OpenDataDirectory(name, directory_, false, false, keepTablesOpen_);
  }
  borrowed_ = false;
  // Assigned only after the engine has opened the database, so a failure leaves the component
  // closed.
  handle_ = handle;
  // The engine's handle points back to this component; DoDisconnect clears that again before
  // giving the handle up.
  handle_->Component = this;
}

void TOstrakDatabase::DoDisconnect() {
  if (handle_ == nullptr) return;
  disconnecting_ = true;
  try {
    // Each client is told once, from the list as it was; one that stays
    // registered is dropped afterwards rather than told again.
    const std::vector<IOstrakDatabaseClient*> clients = clients_;
    // Clients close in reverse order of registration. The search skips those that an earlier
    // client's closing has already removed.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      if (std::find(clients_.begin(), clients_.end(), *it) != clients_.end()) (*it)->CloseFromDatabase(this);
    }
  } catch (...) {
    // A client that fails to close stops the disconnect: the handle stays and the database remains
    // connected.
    disconnecting_ = false;
    throw;
  }
  clients_.clear();
  ostrak::TOstrakDatabaseManager* handle = handle_;
  // The component counts as closed from here on, even if the engine raises while closing the
  // handle.
  handle_ = nullptr;
  useCount_ = 0;
  disconnecting_ = false;
  if (handle->Component == this) handle->Component = nullptr;
  // A handle from BindEngineDatabase was opened elsewhere, so it is let go without being closed.
  if (borrowed_) {
    borrowed_ = false;
    return;
  }
  if (session_ != nullptr && session_->Handle() != nullptr) session_->Handle()->CloseDataDirectory(handle, false);
}

void TOstrakDatabase::BindEngineDatabase(TOstrakSession* session, ostrak::TOstrakDatabaseManager* handle) {
  MoveToSession(session);
  handle_ = handle;
  borrowed_ = true;
  handle->Component = this;
  // The name comes from the engine and is set directly, bypassing the checks of SetDatabaseName.
  databaseName_ = handle->Name;
  ostrak::RemoveTrailingPathDelimiters(handle->Directory, directory_);
}

void TOstrakDatabase::AddClient(IOstrakDatabaseClient* client) {
  // A client is listed once however often it registers, so a single RemoveClient is enough.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
}

void TOstrakDatabase::RemoveClient(IOstrakDatabaseClient* client) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

// ---------------------------------------------------------------- transactions

bool TOstrakDatabase::InTransaction() { return handle_ != nullptr && handle_->TransactionActive; }

void TOstrakDatabase::StartTransaction(const std::vector<std::string>& tables) {
  CheckConnected();
  if (handle_->TransactionActive)
    DatabaseErrorFmt("Database '%s' already has an active transaction", {databaseName_}, this);
  // The event runs before the engine starts the transaction, so an exception from a handler
  // prevents it.
  if (OnStartTransaction) OnStartTransaction(this);
  handle_->StartTransaction(false, tables);
}

void TOstrakDatabase::Commit(bool forceFlush) {
  CheckConnected();
  if (!handle_->TransactionActive) DatabaseErrorFmt("Database '%s' has no active transaction", {databaseName_}, this);
  handle_->Commit(forceFlush, true, false);
  if (OnCommit) OnCommit(this);
}

void TOstrakDatabase::Rollback() {
  CheckConnected();
  if (!handle_->TransactionActive) DatabaseErrorFmt("Database '%s' has no active transaction", {databaseName_}, this);
  handle_->Rollback(false);
  std::exception_ptr failure;
  // Clients may leave while they are being told, so the loop runs over a copy and skips those no
  // longer registered.
  const std::vector<IOstrakDatabaseClient*> clients = clients_;
  for (IOstrakDatabaseClient* client : clients) {
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) continue;
    try {
      client->RolledBackInDatabase(this);
    } catch (...) {
      // The first error is kept and the remaining clients are still told. If the second and third
      // of three fail, OnRollback still runs and the second one's error is raised at the end.
      if (!failure) failure = std::current_exception();
    }
  }
  if (OnRollback) OnRollback(this);
  if (failure) std::rethrow_exception(failure);
}

int32_t TOstrakDatabase::Execute(const std::string& sql, TOstrakParams* params, datalayer::TComponent* query) {
  // Connects first when needed, so a statement can be run on a closed database.
  Open();
  TOstrakEngineInstance* instance = GetEngineInstance();
  // The SQL executor is a function held by the engine instance; without one, the statement is
  // refused after the database has been opened.
  if (instance == nullptr || !instance->SqlExecutor()) DatabaseError("SQL execution is not available", this);
  return instance->SqlExecutor()(*this, sql, params, query);
}

}  // namespace ostraktb

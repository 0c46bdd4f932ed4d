// Session component (see Session.h).
#include "dbengine/components/Session.h"

#include <algorithm>

#include "dbengine/components/DBDataSet.h"
#include "dbengine/components/Database.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/InputChecks.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "platform/SettingKeys.h"

namespace ostraktb {

using datalayer::DatabaseError;
using datalayer::DatabaseErrorFmt;

namespace {

constexpr char kSessionActive[] = "Cannot perform this operation on an active session";
constexpr char kSessionInactive[] = "Cannot perform this operation on an inactive session";

// Runs in the constructor's initializer list, so without an engine instance the session fails
// before its body uses instance_.
TOstrakEngineInstance* RequireInstance() {
  TOstrakEngineInstance* instance = GetEngineInstance();
  if (instance == nullptr) DatabaseError("The engine instance does not exist");
  return instance;
}

// Looks through the whole length of the string, so a zero character in the middle is found too.
bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

// A session with an owner is refused when that owner already has an auto-named session; sessions
// without an owner are not compared.
TOstrakSession::TOstrakSession(datalayer::TComponent* owner) : TComponent(owner), instance_(RequireInstance()) {
  if (owner != nullptr) {
    for (TOstrakSession* other : instance_->Sessions())
      if (other->Owner() == owner && other->AutoSessionName()) DatabaseError("This auto-session already exists");
  }
  const platform::SettingsSource* settings = instance_->SettingsSource();
  remoteEncryptionPassword_ = settings ? settings->GetSecret(platform::kDbEncryptionPasswordKey,
                                                             platform::kDbDefaultPassword)
                                       : platform::kDbDefaultPassword;
  // Registration comes last: a constructor that raises runs no destructor, so an earlier entry
  // would stay in the registry and point at freed memory.
  instance_->AddSession(this);
}

TOstrakSession::~TOstrakSession() {
  Destroying();
  // An exception leaving a destructor would end the program, so a failure to close is swallowed
  // here.
  try {
    SetActive(false);
  } catch (...) {
    // Destruction goes on; the engine session is forgotten below.
  }
  // InstanceGone has cleared this pointer when the instance went first; then there is no registry
  // left to leave.
  if (instance_ != nullptr) {
    if (autoSessionName_) instance_->ReleaseSessionNumber(sessionNumber_);
    instance_->RemoveSession(this);
  }
  // Databases() returns a copy, so a database may take itself off the list during this loop.
  for (TOstrakDatabase* database : Databases()) database->SessionGone(this);
  std::fill(remotePassword_.begin(), remotePassword_.end(), '\0');
  std::fill(remoteEncryptionPassword_.begin(), remoteEncryptionPassword_.end(), '\0');
}

// Cuts the links to the engine without logging out, closing databases or freeing the engine
// session. Afterwards Open raises, and the destructor skips the registry.
void TOstrakSession::InstanceGone() {
  if (engineSession_ != nullptr) {
    engineSession_->Component = nullptr;
    engineSession_ = nullptr;
  }
  bound_ = false;
  instance_ = nullptr;
}

// Stands before calls that use engineSession_ directly, so that a closed session raises an error
// instead of following a null pointer.
void TOstrakSession::CheckActive() const {
  if (!Active()) DatabaseError(kSessionInactive, this);
}

void TOstrakSession::CheckInactive() const {
  if (Active()) DatabaseError(kSessionActive, this);
}

bool TOstrakSession::IsDefault() const { return instance_ != nullptr && instance_->DefaultSession() == this; }

// ---------------------------------------------------------------- open and close

void TOstrakSession::SetActive(bool value) {
  // While the component is loading, other properties may still be unset, so the wish to open is
  // only noted and Loaded carries it out.
  if (ComponentState().Contains(datalayer::csLoading)) {
    loadedActive_ = value;
    return;
  }
  // Asking for the state the session already has does nothing, which lets OpenDatabase and Open
  // ask for an active session without testing first.
  if (value == Active()) return;
  if (value) Open();
  else Close();
}

// The order matters: the setters only store values while csLoading is set, so the base class goes
// first. The automatic name must be in place before opening, since Open refuses an empty name and
// an active session cannot be renamed.
void TOstrakSession::Loaded() {
  TComponent::Loaded();
  if (autoSessionName_) ApplyAutoName();
  if (loadedActive_) SetActive(true);
}

// Creates an engine session, hands it the stored settings and, for a remote session, connects and
// logs in. Errors raised before the engine session is created leave nothing to undo; later ones go
// through Close.
void TOstrakSession::Open() {
  if (instance_ == nullptr) DatabaseError("The engine instance does not exist");
  instance_->SetActive(true);
  // Called before the name is checked and while the session is still inactive, so the handler can
  // still set the name and the settings that an active session refuses.
  if (OnStartup) OnStartup(this);
  if (sessionName_.empty()) DatabaseError("Session name is missing", this);
  // The default session is opened before any other. The IsDefault test keeps it from opening
  // itself again without end.
  if (!IsDefault() && instance_->DefaultSession() != nullptr) instance_->DefaultSession()->SetActive(true);
  engineSession_ = instance_->Manager().CreateSession();
  engineSession_->Component = this;
  try {
    // The engine name gets the session number as a suffix, or -1 without automatic naming: a
    // session named "Main" becomes "Main_-1", and an automatic "Session1_1" with number 0 becomes
    // "Session1_1_0".
    engineSession_->Name = sessionName_ + "_" + std::to_string(autoSessionName_ ? sessionNumber_ : -1);
    PassSettings();
    InstallPasswordCallback();
    engineSession_->SetClientSession(true);
    if (sessionType_ == stRemote) {
      // Host, port, encryption and the other remote values must be in the engine session before
      // Connect uses them.
      PassRemoteSettings();
      engineSession_->SetRemote(true);
      engineSession_->Connect();
      // The callbacks have to be in place before Login, because OnLogin is where the program can
      // supply the user and password.
      InstallRemoteCallbacks();
      engineSession_->Login();
      engineSession_->SendSessionParams();
      // The login callback serves only this login and is taken out once it has succeeded.
      engineSession_->OnLogin = nullptr;
    } else {
      engineSession_->SetRemote(false);
    }
  } catch (...) {
    // Frees the half-opened engine session, so the component is inactive again before the error
    // goes on. OnShutdown is therefore called after a failed opening too.
    Close();
    throw;
  }
}

// Carries over what was set while the session was closed; the setters do the same for an open one.
// A setting added here also needs its setter to pass it on, and BindEngineSession to read it back.
void TOstrakSession::PassSettings() {
  ostrak::TOstrakSessionManager& s = *engineSession_;
  // An empty value would drop the session's own private folder for the
  // working folder, so only a value the program set is passed on.
  if (!privateDir_.empty()) {
    CheckExistingFolder(privateDir_, "Private directory", this);
    s.SetPrivateDirectory(privateDir_);
  }
  s.SetStrictChangeDetection(strictChangeDetection_);
  s.SetForceBufferFlush(forceBufferFlush_);
  s.SetLockRetryCount(lockRetryCount_);
  s.SetLockWaitTime(lockWaitTime_);
  s.SetLockProtocol(lockProtocol_);
  s.SetProgressSteps(progressSteps_);
}

// Runs before Connect. Most of these values cannot be changed while the session is active, because
// their setters go through SetInactive.
void TOstrakSession::PassRemoteSettings() {
  ostrak::TOstrakSessionManager& s = *engineSession_;
  s.SetRemoteEncryption(remoteEncryption_);
  s.SetRemoteEncryptionPassword(remoteEncryptionPassword_);
  s.RemoteCompression = remoteCompression_;
  s.RemoteHost = remoteHost_;
  s.RemoteAddress = remoteAddress_;
  s.RemotePort = remotePort_;
  s.RemoteService = remoteService_;
  s.RemoteTrace = remoteTrace_;
  s.RemoteUser = remoteUser_;
  s.RemotePassword = remotePassword_;
  s.RemoteTimeout = remoteTimeout_;
  s.SetRemotePing(remotePing_);
  s.SetRemotePingInterval(remotePingInterval_);
}

void TOstrakSession::InstallPasswordCallback() {
  // The handler holds a pointer to this component, so it has to be removed from an engine session
  // that outlives the component. OnPassword is looked up at each request, so one assigned later
  // works without installing again.
  engineSession_->SetPasswordHandler([this] {
    // Without a handler an unanswered request is refused.
    bool continueIt = false;
    if (OnPassword) OnPassword(this, continueIt);
    return continueIt;
  });
}

// Each callback looks up its event when it is called, so events may be assigned or cleared while
// the session is open. Where an event is not assigned, the reference arguments go back unchanged
// and the engine's own values stand.
void TOstrakSession::InstallRemoteCallbacks() {
  ostrak::TOstrakSessionManager& s = *engineSession_;
  s.OnSendProgress = [this](int32_t bytes, int32_t percent) {
    if (OnRemoteSendProgress) OnRemoteSendProgress(this, bytes, static_cast<uint16_t>(percent));
  };
  s.OnReceiveProgress = [this](int32_t bytes, int32_t percent) {
    if (OnRemoteReceiveProgress) OnRemoteReceiveProgress(this, bytes, static_cast<uint16_t>(percent));
  };
  s.OnTrace = [this](const ostrak::TOstrakTraceRecord& record) {
    if (OnRemoteTrace) OnRemoteTrace(this, record);
  };
  s.OnTimeout = [this](bool& stay) {
    if (OnRemoteTimeout) OnRemoteTimeout(this, stay);
  };
  s.OnReconnect = [this](bool& continueIt, bool& stopAsking) {
    if (OnRemoteReconnect) OnRemoteReconnect(this, continueIt, stopAsking);
  };
  s.OnProcedureProgress = [this](const std::string& status, int32_t percent, bool& abort) {
    if (OnRemoteProcedureProgress) OnRemoteProcedureProgress(this, status, static_cast<uint16_t>(percent), abort);
  };
  s.OnLogin = [this](std::string& user, std::string& password) {
    // Starts as true, unlike the password request: a handler that only fills in user and password
    // lets the login go on. With no handler the login is refused.
    bool continueIt = true;
    if (OnRemoteLogin) OnRemoteLogin(this, user, password, continueIt);
    else continueIt = false;
    return continueIt;
  };
}

void TOstrakSession::RemoveRemoteCallbacks() {
  ostrak::TOstrakSessionManager& s = *engineSession_;
  s.OnSendProgress = nullptr;
  s.OnReceiveProgress = nullptr;
  s.OnTrace = nullptr;
  s.OnTimeout = nullptr;
  s.OnReconnect = nullptr;
  s.OnProcedureProgress = nullptr;
  s.OnLogin = nullptr;
}

// Databases are closed while their engine session still exists, and only then is it released.
// OnShutdown comes last and finds the session already closed.
void TOstrakSession::Close() {
  CloseDatabases();
  ReleaseEngineSession();
  if (OnShutdown) OnShutdown(this);
}

void TOstrakSession::CloseDatabases() {
  std::vector<TOstrakDatabase*> databases = Databases();
  // Works backwards through a copy, last added first, because closing or deleting a database can
  // change the list itself.
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    TOstrakDatabase* database = *it;
    // A database freed by an earlier step has left the list.
    const std::vector<TOstrakDatabase*> now = Databases();
    if (std::find(now.begin(), now.end(), database) == now.end()) continue;
    // A borrowed database is neither closed nor deleted here, even though it is in the list.
    if (database->Borrowed()) continue;
    // Temporary databases are the ones OpenDatabase made itself, so they are deleted; the others
    // belong to the program and are only closed.
    if (database->Temporary()) delete database;
    else database->Close();
  }
}

void TOstrakSession::ReleaseEngineSession() {
  ostrak::TOstrakSessionManager* session = engineSession_;
  if (session == nullptr) return;
  // A bound engine session was handed in from outside, so it is only unhooked from this component,
  // with no logout and no freeing.
  if (bound_) {
    session->Component = nullptr;
    session->SetPasswordHandler(nullptr);
    bound_ = false;
    engineSession_ = nullptr;
    return;
  }
  try {
    // Logout comes before the callbacks are removed, so progress and timeout events can still
    // reach the program while it runs.
    if (session->Remote) session->Logout();
    RemoveRemoteCallbacks();
  } catch (...) {
    // Logout never raises; the session is freed either way.
  }
  // Both links are cut before the engine session is freed, so neither side keeps a pointer to the
  // other.
  session->Component = nullptr;
  engineSession_ = nullptr;
  if (instance_ != nullptr) instance_->Manager().FreeSession(session);
}

// Attaches the component to an engine session that already exists. Settings flow the opposite way
// to PassSettings: the fields take the engine's values, so the properties show what is in force.
// bound_ makes ReleaseEngineSession leave the engine session alive.
void TOstrakSession::BindEngineSession(ostrak::TOstrakSessionManager* engineSession) {
  engineSession_ = engineSession;
  bound_ = true;
  engineSession->Component = this;
  // A server's session keeps its engine name, under the lock lookups take.
  if (instance_ != nullptr) instance_->ClaimSessionName(this, engineSession->Name, false);
  privateDir_ = engineSession->StoredPrivateDirectory();
  forceBufferFlush_ = engineSession->ForceBufferFlush;
  strictChangeDetection_ = engineSession->StrictChangeDetection;
  lockRetryCount_ = engineSession->LockRetryCount;
  lockWaitTime_ = engineSession->LockWaitTime;
  lockProtocol_ = engineSession->LockProtocol;
  progressSteps_ = engineSession->ProgressSteps;
  InstallPasswordCallback();
}

// ---------------------------------------------------------------- names

void TOstrakSession::SetSessionName(const std::string& name) {
  // During loading the name is stored without the checks below.
  if (ComponentState().Contains(datalayer::csLoading)) {
    sessionName_ = name;
    return;
  }
  if (name == sessionName_) return;
  // An automatic name may be changed only by ApplyAutoName, which sets naming_ for the length of
  // its call.
  if (autoSessionName_ && !naming_) DatabaseError("Cannot perform this operation on the active auto-session", this);
  CheckInactive();
  if (name.find('\0') != std::string::npos) DatabaseErrorFmt("Session name '%s' is not valid", {Shown(name)}, this);
  // Without an instance there is no registry in which the name could clash.
  if (instance_ == nullptr) {
    sessionName_ = name;
    return;
  }
  // The check and the change under the registry's lock, which lookups take.
  if (!instance_->ClaimSessionName(this, name)) DatabaseErrorFmt("Session name '%s' already exists", {name}, this);
}

void TOstrakSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  if (value) {
    CheckInactive();
    // Any other session of the same owner stands in the way here, whether it is named
    // automatically or not.
    if (Owner() != nullptr && instance_ != nullptr) {
      for (TOstrakSession* other : instance_->Sessions())
        if (other != this && other->Owner() == Owner())
          DatabaseError("The active auto-session can be the only active session", this);
    }
    sessionNumber_ = instance_->NextSessionNumber();
    autoSessionName_ = true;
    ApplyAutoName();
  } else {
    // The session name itself stays as it was; from now on SetSessionName accepts a new one.
    autoSessionName_ = false;
    instance_->ReleaseSessionNumber(sessionNumber_);
    sessionNumber_ = -1;
  }
}

void TOstrakSession::SetName(const std::string& name) {
  // The base class goes first because the automatic name is built from the new component name.
  TComponent::SetName(name);
  if (autoSessionName_) ApplyAutoName();
}

// Builds the name from the component name and the number counted from one: "Session1" with number
// 0 gives "Session1_1". It then hands the name to the databases and datasets of the same owner.
void TOstrakSession::ApplyAutoName() {
  naming_ = true;
  try {
    SetSessionName(Name() + "_" + std::to_string(sessionNumber_ + 1));
  } catch (...) {
    // The flag has to be cleared on failure too, or later changes by the program would pass as
    // automatic ones.
    naming_ = false;
    throw;
  }
  naming_ = false;
  if (Owner() == nullptr) return;
  for (int i = 0; i < Owner()->ComponentCount(); ++i) GiveAutoName(Owner()->Components(i));
}

// Only databases and datasets take the name; other components are passed over. A name that differs
// only in case counts as equal and is not set again.
void TOstrakSession::GiveAutoName(datalayer::TComponent* component) {
  if (auto* database = dynamic_cast<TOstrakDatabase*>(component)) {
    if (ostrak::CompareTextIgnoreCase(database->SessionName(), sessionName_) != 0)
      database->SetSessionName(sessionName_);
  } else if (auto* dataSet = dynamic_cast<TOstrakDBDataSet*>(component)) {
    if (ostrak::CompareTextIgnoreCase(dataSet->SessionName(), sessionName_) != 0)
      dataSet->SetSessionName(sessionName_);
  }
}

void TOstrakSession::Notification(datalayer::TComponent* component, datalayer::TOperation operation) {
  TComponent::Notification(component, operation);
  // A component still being made is no database or dataset yet here: its
  // constructor takes the name (AutoSessionNameOf).
  if (operation == datalayer::opInsert && autoSessionName_ && component != this && component->Owner() == Owner())
    GiveAutoName(component);
}

// Gives a component under construction the name of its owner's auto-named session, or an empty
// string when there is no owner, no instance or no such session.
std::string AutoSessionNameOf(const datalayer::TComponent* owner) {
  TOstrakEngineInstance* instance = GetEngineInstance();
  if (owner == nullptr || instance == nullptr) return {};
  for (TOstrakSession* session : instance->Sessions()) {
    if (session->Owner() == owner && session->AutoSessionName()) return session->SessionName();
  }
  return {};
}

// ---------------------------------------------------------------- settings

template <class T>
void TOstrakSession::SetInactive(T& field, const T& value) {
  // The comparison comes before the check, so writing the present value to an active session
  // raises nothing.
  if (field == value) return;
  CheckInactive();
  field = value;
}

// As in the setters below, the value is kept for the next opening and passed on at once when an
// engine session exists.
void TOstrakSession::SetForceBufferFlush(bool value) {
  forceBufferFlush_ = value;
  if (engineSession_) engineSession_->SetForceBufferFlush(value);
}
void TOstrakSession::SetStrictChangeDetection(bool value) {
  strictChangeDetection_ = value;
  if (engineSession_) engineSession_->SetStrictChangeDetection(value);
}
void TOstrakSession::SetLockRetryCount(uint8_t value) {
  lockRetryCount_ = value;
  if (engineSession_) engineSession_->SetLockRetryCount(value);
}
void TOstrakSession::SetLockWaitTime(uint16_t value) {
  lockWaitTime_ = value;
  if (engineSession_) engineSession_->SetLockWaitTime(value);
}
void TOstrakSession::SetLockProtocol(TLockProtocol value) {
  lockProtocol_ = value;
  if (engineSession_) engineSession_->SetLockProtocol(value);
}
void TOstrakSession::SetProgressSteps(uint16_t value) {
  // A value above 100 is ignored without an error and the old one stays.
  if (value > 100) return;
  progressSteps_ = value;
  if (engineSession_) engineSession_->SetProgressSteps(value);
}

void TOstrakSession::SetPrivateDir(const std::string& value) {
  if (HasNul(value)) DatabaseError("Private directory is not valid", this);
  if (value == privateDir_) return;
  // On a closed session the folder is not checked until PassSettings runs. Clearing the value on
  // an open session leaves the engine's present folder in use until the next opening.
  if (engineSession_ && !value.empty()) {
    CheckExistingFolder(value, "Private directory", this);
    engineSession_->SetPrivateDirectory(value);
  }
  // Stored last, so a folder that was refused leaves the old value in place.
  privateDir_ = value;
}

// The setters built on SetInactive hold values handed over while opening, so changing one on an
// active session raises an error.
void TOstrakSession::SetSessionType(TSessionType value) { SetInactive(sessionType_, value); }
void TOstrakSession::SetRemoteEncryption(bool value) { SetInactive(remoteEncryption_, value); }
void TOstrakSession::SetRemoteEncryptionPassword(const std::string& value) {
  SetInactive(remoteEncryptionPassword_, value);
}
void TOstrakSession::SetRemoteCompression(uint8_t value) {
  remoteCompression_ = value;
  if (engineSession_) engineSession_->RemoteCompression = value;
}
void TOstrakSession::SetRemoteHost(const std::string& value) { SetInactive(remoteHost_, value); }
void TOstrakSession::SetRemoteAddress(const std::string& value) { SetInactive(remoteAddress_, value); }
void TOstrakSession::SetRemotePort(int32_t value) { SetInactive(remotePort_, value); }
void TOstrakSession::SetRemoteService(const std::string& value) { SetInactive(remoteService_, value); }
void TOstrakSession::SetRemoteTrace(bool value) {
  remoteTrace_ = value;
  if (engineSession_) engineSession_->RemoteTrace = value;
}
void TOstrakSession::SetRemoteUser(const std::string& value) { SetInactive(remoteUser_, value); }
void TOstrakSession::SetRemotePassword(const std::string& value) { SetInactive(remotePassword_, value); }
void TOstrakSession::SetRemoteTimeout(uint16_t value) {
  // Shorter timeouts are raised to 60: 10 becomes 60, while 90 stays. The engine gets the adjusted
  // value.
  remoteTimeout_ = std::max<uint16_t>(value, 60);
  if (engineSession_) engineSession_->RemoteTimeout = remoteTimeout_;
}
void TOstrakSession::SetRemotePing(bool value) {
  remotePing_ = value;
  // The engine session's setter starts or stops pinging while logged in.
  if (engineSession_) engineSession_->SetRemotePing(value);
}
void TOstrakSession::SetRemotePingInterval(uint16_t value) {
  // The lowest interval is 30, so 5 is stored and passed on as 30.
  remotePingInterval_ = std::max<uint16_t>(value, 30);
  if (engineSession_) engineSession_->SetRemotePingInterval(remotePingInterval_);
}

// ---------------------------------------------------------------- databases

std::vector<TOstrakDatabase*> TOstrakSession::Databases() {
  std::lock_guard<std::recursive_mutex> guard(databasesLock_);
  return databases_;
}

void TOstrakSession::AddDatabase(TOstrakDatabase* database) {
  std::lock_guard<std::recursive_mutex> guard(databasesLock_);
  // Adding a database twice keeps one entry, so a single RemoveDatabase is enough.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) databases_.push_back(database);
}

void TOstrakSession::RemoveDatabase(TOstrakDatabase* database) {
  std::lock_guard<std::recursive_mutex> guard(databasesLock_);
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

// Names that contain a path must match exactly; others match ignoring case, so "sales" finds
// "SALES". Databases without a name are skipped unless they are temporary.
TOstrakDatabase* TOstrakSession::FindNamedDatabase(const std::string& name) {
  const bool path = ostrak::ContainsPath(name);
  std::lock_guard<std::recursive_mutex> guard(databasesLock_);
  for (TOstrakDatabase* database : databases_) {
    if (database->DatabaseName().empty() && !database->Temporary()) continue;
    const std::string& other = database->DatabaseName();
    if (path ? other == name : ostrak::CompareTextIgnoreCase(other, name) == 0) return database;
  }
  return nullptr;
}

TOstrakDatabase* TOstrakSession::FindDatabase(const std::string& name) {
  const bool path = ostrak::ContainsPath(name);
  {
    std::lock_guard<std::recursive_mutex> guard(databasesLock_);
    for (TOstrakDatabase* database : databases_) {
      const std::string& other = database->DatabaseName();
      if (path ? other == name : ostrak::CompareTextIgnoreCase(other, name) == 0) return database;
    }
  }
  return FindNamedDatabase(name);
}

// Finds or makes the database, opens it and counts one use; each call is to be paired with
// CloseDatabase. A database made here is temporary.
TOstrakDatabase* TOstrakSession::OpenDatabase(const std::string& name) {
  SetActive(true);
  TOstrakDatabase* database = FindDatabase(name);
  if (database == nullptr) {
    std::string normalized;
    ostrak::NormalizePathDelimiters(name, normalized);
    // Held by the smart pointer until it is set up, so a setter that raises does not leak it.
    auto made = std::make_unique<TOstrakDatabase>(this);
    made->SetTemporary(true);
    made->SetDatabaseName(normalized);
    // A name with a path also says where the database is: a remote session passes it on as the
    // remote database, a local one as the directory.
    if (ostrak::ContainsPath(normalized)) {
      if (sessionType_ == stRemote) made->SetRemoteDatabase(normalized);
      else made->SetDirectory(normalized);
    }
    made->SetKeepConnection(KeepConnections);
    database = made.release();
  }
  database->Open();
  // Counted only after Open has succeeded, so a failed opening leaves no use behind.
  database->AddUse();
  return database;
}

void TOstrakSession::CloseDatabase(TOstrakDatabase* database) {
  if (database == nullptr) return;
  // The use is given back first, and the database stays open while others remain. One that keeps
  // its connection stays open even at zero uses, until the session closes.
  database->ReleaseUse();
  // A database that is disconnecting is closing its clients: freeing or
  // closing it here would pull it from under that loop.
  if (database->UseCount() > 0 || database->KeepConnection() || database->Disconnecting()) return;
  if (database->Temporary()) {
    // A database already being destroyed must not be deleted a second time.
    if (!database->ComponentState().Contains(datalayer::csDestroying)) delete database;
  } else {
    database->Close();
  }
}

// ---------------------------------------------------------------- passwords

void TOstrakSession::AddPassword(const std::string& password) {
  // The password goes only to the engine session. The component keeps no copy, so after closing
  // and opening again it has to be added anew.
  CheckActive();
  engineSession_->AddPassword(password);
}

void TOstrakSession::RemovePassword(const std::string& password) {
  CheckActive();
  engineSession_->RemovePassword(password);
}

void TOstrakSession::RemoveAllPasswords() {
  CheckActive();
  engineSession_->RemoveAllPasswords();
}

std::string TOstrakSession::GetRemoteServerName() {
  CheckActive();
  return engineSession_->GetRemoteServerName();
}

}  // namespace ostraktb

// Engine instance, engine component and scope (see EngineInstance.h).
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Query.h"
#include "dbengine/components/TriggerRecord.h"

#include <algorithm>

#include "dbengine/components/CustomFunctions.h"
#include "dbengine/components/InputChecks.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/os/OsLocale.h"
#include "platform/SettingKeys.h"

namespace ostraktb {

using datalayer::DatabaseError;

namespace {

// Set and restored by TOstrakEngineScope. The atomic makes reading and replacing the pointer well
// defined between threads, but it does not own the instance or keep it alive.
std::atomic<TOstrakEngineInstance*> registeredInstance{nullptr};

constexpr char kEngineActive[] = "Cannot perform this operation when the engine is active";
constexpr char kEngineInactive[] = "Cannot perform this operation when the engine is not active";

}  // namespace

// Gives null while no instance is registered; TOstrakEngine's constructor turns that into an
// error.
TOstrakEngineInstance* GetEngineInstance() { return registeredInstance.load(); }

// ---------------------------------------------------------------- instance

TOstrakEngineInstance::TOstrakEngineInstance(const platform::SettingsSource* settings)
    : manager_(std::make_unique<ostrak::TOstrakEngineManager>()),
      settingsSource_(settings),
      functions_(std::make_unique<TOstrakFunctions>(nullptr)) {
  InstallFixedSlots();
  // Needs manager_ and functions_, which exist by now, and an inactive engine, which a new manager
  // has to be for this to pass.
  SetEngineDefaults();
  sqlExecutor_ = ExecuteOnDatabase;
  // Bridges build a cursor's trigger record with this; without a factory, trigger handlers would
  // get a null record.
  triggerRecordFactory_ = MakeTriggerRecord;
}

TOstrakEngineInstance::~TOstrakEngineInstance() {
  try {
    // A destructor that lets an exception out ends the program, so a failing stop is swallowed
    // here.
    SetActive(false);
  } catch (...) {
    // Freeing the instance goes on; the manager's destructor shuts down too.
  }
  // Owned sessions are freed while the instance's lists and locks still work. Whatever Sessions()
  // returns afterwards belongs to others and is only told that the instance is going.
  ownedSessions_.clear();
  // Set before the loop, so that ReleaseSessionNumber does nothing from here on.
  tornDown_ = true;
  for (TOstrakSession* session : Sessions()) session->InstanceGone();
}

bool TOstrakEngineInstance::Active() {
  // The mutex is recursive because CheckInactive comes here from setters that already hold it.
  std::lock_guard<std::recursive_mutex> guard(activationLock_);
  return manager_->Active;
}

void TOstrakEngineInstance::SetActive(bool value) {
  // Held for the whole start or stop, so other threads wait until the change is complete. An
  // OnStartup or OnShutdown handler runs under it and can still call the instance from the same
  // thread.
  std::lock_guard<std::recursive_mutex> guard(activationLock_);
  if (value) Start();
  else Stop();
}

void TOstrakEngineInstance::Start() {
  if (manager_->Active) return;
  // Runs before any setting is read: `s` refers to the live settings, so changes the handler makes
  // are used by this very start.
  if (auto handler = Event(&TOstrakEngineEvents::OnStartup)) handler(this);
  const TOstrakEngineSettings& s = settings_;
  manager_->ServerDefaultAdminPassword = s.ServerDefaultAdminPassword;
  // Server settings reach the manager only here, as arguments, while the table settings were
  // pushed to it whenever they changed.
  manager_->Startup(s.LockFileName, s.ServerName, s.ServerDescription, s.ServerMainAddress, s.ServerMainPort,
                    s.ServerMainThreadCacheSize, s.ServerAdminAddress, s.ServerAdminPort,
                    s.ServerAdminThreadCacheSize, s.ServerEncryptedOnly, s.ServerEncryptionPassword,
                    s.ServerConfigFileName, s.ServerConfigPassword, ServerConnectionLimit);
  // The engine is active at this point but does not listen yet. StartMainServer can open the main
  // server later; it does not start the admin server.
  if (!s.ServerListenAtStart) return;
  manager_->StartAdminServer();
  manager_->StartMainServer();
}

void TOstrakEngineInstance::StartMainServer() {
  std::lock_guard<std::recursive_mutex> guard(activationLock_);
  // Checked under the same lock as the start, so no other thread can stop the engine in between.
  CheckActive();
  manager_->StartMainServer();
}

void TOstrakEngineInstance::Stop() {
  if (!manager_->Active) return;
  // A copy, so that sessions may come and go from the instance's list while they are being closed.
  // It is walked backwards, closing the last added first. Bound sessions are skipped, as they wrap
  // a session that the engine keeps itself.
  std::vector<TOstrakSession*> sessions = Sessions();
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
    if (!(*it)->Bound()) (*it)->SetActive(false);
  // Comes after the sessions are closed. If it throws, OnShutdown is not raised.
  manager_->Shutdown();
  if (auto handler = Event(&TOstrakEngineEvents::OnShutdown)) handler(this);
}

void TOstrakEngineInstance::CheckActive() {
  if (!Active()) DatabaseError(kEngineInactive);
}

void TOstrakEngineInstance::CheckInactive() {
  if (Active()) DatabaseError(kEngineActive);
}

// The common path of the setters. Setting the value a field already has is allowed even while the
// engine is active; a real change then raises an error and leaves the field as it was. The lock is
// held from the check to the push, so the engine cannot start halfway through.
template <class T>
void TOstrakEngineInstance::SetInactive(T& field, const T& value) {
  std::lock_guard<std::recursive_mutex> guard(activationLock_);
  if (field == value) return;
  CheckInactive();
  field = value;
  PushTableSettings();
}

// Puts settings, custom functions, engine type and signature back to their defaults, but leaves
// the assigned events alone. It fails when the engine is active, before anything has changed.
void TOstrakEngineInstance::SetEngineDefaults() {
  std::lock_guard<std::recursive_mutex> guard(activationLock_);
  CheckInactive();
  // Replaces every setting at once, so the values taken from the settings source have to be filled
  // in after it.
  settings_ = TOstrakEngineSettings{};
  const std::string builtIn = platform::kDbDefaultPassword;
  // The built-in value serves both when there is no settings source and as the fallback given to
  // the source.
  settings_.ServerEncryptionPassword =
      settingsSource_ ? settingsSource_->GetSecret(platform::kDbEncryptionPasswordKey, builtIn) : builtIn;
  settings_.ServerConfigPassword =
      settingsSource_ ? settingsSource_->GetString(platform::kDbConfigPasswordKey, builtIn) : builtIn;
  const std::string builtInAdmin = platform::kDbDefaultAdminPassword;
  settings_.ServerDefaultAdminPassword =
      settingsSource_ ? settingsSource_->GetSecret(platform::kServerDefaultAdminPasswordKey, builtInAdmin)
                      : builtInAdmin;
  functions_->Clear();
  SetEngineType(etClient);
  SetEngineSignature(ostrak::DefaultEngineSignature);
  PushTableSettings();
}

void TOstrakEngineInstance::PushTableSettings() {
  // Assigning through the base reference copies only the TOstrakTableSettings part; the server
  // settings stay behind until Start passes them on.
  static_cast<ostrak::TOstrakTableSettings&>(*manager_) = settings_;
}

void TOstrakEngineInstance::SetEngineType(TEngineType value) {
  std::lock_guard<std::recursive_mutex> guard(activationLock_);
  // Setting the same type again is allowed while the engine is active, as with SetInactive.
  if (value == engineType_) return;
  CheckInactive();
  engineType_ = value;
  manager_->ServerEngine = value == etServer;
}

void TOstrakEngineInstance::SetEngineSignature(const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(activationLock_);
  if (value == signature_) return;
  CheckInactive();
  signature_ = value;
  manager_->SetEngineSignature(value);
}

void TOstrakEngineInstance::SetLockFileName(const std::string& value) { SetInactive(settings_.LockFileName, value); }

// Values that are too small are raised without an error: 4096 becomes 8192. The comparison in
// SetInactive sees the raised value, so 4096 counts as no change when the field is already 8192.
// The other buffer setters work the same way with their own minimums.
void TOstrakEngineInstance::SetMaxTableDataBufferSize(int32_t value) {
  SetInactive(settings_.MaxTableDataBufferSize, std::max(value, 8192));
}
void TOstrakEngineInstance::SetMaxTableDataBufferCount(int32_t value) {
  SetInactive(settings_.MaxTableDataBufferCount, std::max(value, 16));
}
void TOstrakEngineInstance::SetMaxTableIndexBufferSize(int32_t value) {
  SetInactive(settings_.MaxTableIndexBufferSize, std::max(value, 32768));
}
void TOstrakEngineInstance::SetMaxTableIndexBufferCount(int32_t value) {
  SetInactive(settings_.MaxTableIndexBufferCount, std::max(value, 8));
}
void TOstrakEngineInstance::SetMaxTableBlobBufferSize(int32_t value) {
  SetInactive(settings_.MaxTableBlobBufferSize, std::max(value, 8192));
}
void TOstrakEngineInstance::SetMaxTableBlobBufferCount(int32_t value) {
  SetInactive(settings_.MaxTableBlobBufferCount, std::max(value, 32));
}

// `which` selects the settings field, so one check serves all the extensions. The length 3 in the
// delimiter string is needed to include the NUL, at which a string built from the literal alone
// would end.
void TOstrakEngineInstance::SetExtension(std::string TOstrakEngineSettings::*which, const std::string& value) {
  // An extension is one file-name suffix: empty, or a path delimiter or NUL
  // in it, would name other files than the table's.
  if (value.empty() || value.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    DatabaseError("Table file extension '" + Shown(value) + "' is not valid");
  // Both "dat" and ".dat" are stored as ".dat". Reading value[0] relies on the empty string having
  // been refused above.
  SetInactive(settings_.*which, value[0] == '.' ? value : "." + value);
}

void TOstrakEngineInstance::SetCreateTempTablesInDatabase(bool value) {
  SetInactive(settings_.CreateTempTablesInDatabase, value);
}

void TOstrakEngineInstance::SetTableFilterIndexThreshhold(uint8_t value) {
  // A percentage above 100 is ignored, not refused: the current value is put in its place, and
  // SetInactive then finds nothing to change, even while the engine is active.
  if (value > 100) value = settings_.TableFilterIndexThreshhold;
  SetInactive(settings_.TableFilterIndexThreshhold, value);
}

void TOstrakEngineInstance::SetTableReadLockTimeout(uint16_t value) {
  SetInactive(settings_.TableReadLockTimeout, value);
}
void TOstrakEngineInstance::SetTableWriteLockTimeout(uint16_t value) {
  SetInactive(settings_.TableWriteLockTimeout, value);
}
void TOstrakEngineInstance::SetTableTransLockTimeout(uint16_t value) {
  SetInactive(settings_.TableTransLockTimeout, value);
}
void TOstrakEngineInstance::SetTableMaxReadLockCount(uint16_t value) {
  // Zero is ignored in the same way and keeps the current count.
  if (value == 0) value = settings_.TableMaxReadLockCount;
  SetInactive(settings_.TableMaxReadLockCount, value);
}

void TOstrakEngineInstance::SetServerText(std::string TOstrakEngineSettings::*which, const std::string& value) {
  SetInactive(settings_.*which, value);
}
void TOstrakEngineInstance::SetServerNumber(int32_t TOstrakEngineSettings::*which, int32_t value) {
  // No range is checked here; the number is stored as given.
  SetInactive(settings_.*which, value);
}
void TOstrakEngineInstance::SetServerEncryptedOnly(bool value) { SetInactive(settings_.ServerEncryptedOnly, value); }
void TOstrakEngineInstance::SetServerListenAtStart(bool value) { SetInactive(settings_.ServerListenAtStart, value); }

// ---------------------------------------------------------------- administration

void TOstrakEngineInstance::GetServerUserNames(std::vector<std::string>& list) {
  // Checked before the list is cleared, so a call on an inactive engine leaves the caller's list
  // as it was.
  CheckActive();
  list.clear();
  manager_->GetServerUserNames(list);
}

void TOstrakEngineInstance::AddServerUser(const std::string& userName, const std::string& password,
                                          const std::string& description, bool administrator,
                                          uint16_t maxConnections) {
  CheckActive();
  manager_->AddServerUser(userName, password, description, administrator, maxConnections);
}

void TOstrakEngineInstance::SetServerUserPassword(const std::string& userName, const std::string& password) {
  CheckActive();
  manager_->SetServerUserPassword(userName, password);
}

void TOstrakEngineInstance::GetServerDatabaseNames(std::vector<std::string>& list) {
  CheckActive();
  list.clear();
  manager_->GetServerDatabaseNames(list);
}

void TOstrakEngineInstance::AddServerDatabase(const std::string& databaseName, const std::string& description,
                                              const std::string& directory) {
  CheckActive();
  manager_->AddServerDatabase(databaseName, description, directory);
}

void TOstrakEngineInstance::AddServerDatabaseUser(const std::string& databaseName, const std::string& userName,
                                                  uint32_t rights) {
  CheckActive();
  // Only the low 11 bits are passed on; higher ones are dropped without an error, so 0xFFF becomes
  // 0x7FF.
  manager_->AddServerDatabaseUser(databaseName, userName, rights & 0x7FFu);
}

// ---------------------------------------------------------------- sessions

void TOstrakEngineInstance::AddSession(TOstrakSession* session) {
  // The list holds plain pointers and owns nothing, so a session has to be removed before it is
  // freed. This mutex is not recursive: code that holds it must not call another method that takes
  // it.
  std::lock_guard<std::mutex> guard(sessionsLock_);
  sessions_.push_back(session);
}

void TOstrakEngineInstance::RemoveSession(TOstrakSession* session) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
  // Without this, FindSession with an empty name would go on returning the removed session.
  if (defaultSession_ == session) defaultSession_ = nullptr;
}

// An empty name means the default session, which may be null. Other names are compared without
// regard to case, and the first match in the order of adding wins.
TOstrakSession* TOstrakEngineInstance::FindSession(const std::string& name) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  if (name.empty()) return defaultSession_;
  for (TOstrakSession* session : sessions_)
    if (ostrak::CompareTextIgnoreCase(session->SessionName(), name) == 0) return session;
  return nullptr;
}

TOstrakSession* TOstrakEngineInstance::GetSession(const std::string& name) {
  TOstrakSession* session = FindSession(name);
  if (session == nullptr) DatabaseError("Session name '" + name + "' is not valid");
  return session;
}

// The search and the assignment share one lock, so two threads cannot both claim the same name.
// "default" clashes with "Default", but a session never clashes with itself. An empty name, or
// `unique` being false, skips the search and succeeds.
bool TOstrakEngineInstance::ClaimSessionName(TOstrakSession* session, const std::string& name, bool unique) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  if (unique && !name.empty()) {
    for (TOstrakSession* other : sessions_)
      if (other != session && ostrak::CompareTextIgnoreCase(other->sessionName_, name) == 0) return false;
  }
  session->sessionName_ = name;
  return true;
}

// Hands out the lowest free number. With 0 and 2 in use the flags are {true, false, true} and the
// result is 1; with 0 and 1 in use the list grows and the result is 2.
int32_t TOstrakEngineInstance::NextSessionNumber() {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  auto it = std::find(sessionNumbers_.begin(), sessionNumbers_.end(), false);
  const auto number = static_cast<int32_t>(it - sessionNumbers_.begin());
  if (it == sessionNumbers_.end()) sessionNumbers_.push_back(true);
  else *it = true;
  return number;
}

void TOstrakEngineInstance::ReleaseSessionNumber(int32_t number) {
  // A negative number is ignored, so a session that never took one can be released too.
  if (tornDown_ || number < 0) return;
  std::lock_guard<std::mutex> guard(sessionsLock_);
  if (static_cast<size_t>(number) < sessionNumbers_.size()) sessionNumbers_[number] = false;
}

// The instance owns the session and frees it in its destructor. The returned pointer stays valid
// as the vector grows, since only the unique_ptrs move. If naming fails, the session is freed and
// never listed.
TOstrakSession* TOstrakEngineInstance::MakeOwnedSession(const std::string& name) {
  auto session = std::make_unique<TOstrakSession>(nullptr);
  session->SetSessionName(name);
  ownedSessions_.push_back(std::move(session));
  return ownedSessions_.back().get();
}

// Returns a copy, so callers can walk it without the lock and while sessions are removed. The
// pointers in it are not kept alive.
std::vector<TOstrakSession*> TOstrakEngineInstance::Sessions() {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  return sessions_;
}

// ---------------------------------------------------------------- component

TOstrakEngine::TOstrakEngine(datalayer::TComponent* owner) : TComponent(owner), instance_(GetEngineInstance()) {
  // The component only works on the registered instance, so a scope must have registered one
  // before a component is made.
  if (instance_ == nullptr) DatabaseError("The engine instance does not exist");
}

TOstrakEngine::~TOstrakEngine() {
  // Another component that has become the default since then is left in place.
  if (instance_->DefaultEngine() == this) instance_->SetDefaultEngine(nullptr);
}

void TOstrakEngine::SetActive(bool value) {
  // While properties are loading, the value is only remembered and the engine is stopped, because
  // most settings cannot be changed while it is active. Loaded applies the remembered value.
  if (ComponentState().Contains(datalayer::csLoading)) {
    loadedActive_ = value;
    instance_->SetActive(false);
    return;
  }
  instance_->SetActive(value);
}

void TOstrakEngine::Loaded() {
  TComponent::Loaded();
  // Reset before use, so a failed start leaves nothing behind for a later load. A remembered false
  // is applied as well, which stops a running engine.
  const bool value = loadedActive_;
  loadedActive_ = false;
  instance_->SetActive(value);
}

void TOstrakEngine::GetServerUserNames(datalayer::TStringList& list) {
  // Fetched into a local list first, so an error leaves the caller's list unchanged.
  std::vector<std::string> names;
  instance_->GetServerUserNames(names);
  list.BeginUpdate();
  list.Clear();
  for (const std::string& name : names) list.Add(name);
  list.EndUpdate();
}

void TOstrakEngine::GetServerDatabaseNames(datalayer::TStringList& list) {
  // As in GetServerUserNames, `list` is touched only once the fetch has succeeded.
  std::vector<std::string> names;
  instance_->GetServerDatabaseNames(names);
  list.BeginUpdate();
  list.Clear();
  for (const std::string& name : names) list.Add(name);
  list.EndUpdate();
}

// ---------------------------------------------------------------- scope

TOstrakEngineScope::TOstrakEngineScope(const platform::SettingsSource* settings)
    : previousManager_(ostrak::GetEngineManager()),
      previousInstance_(registeredInstance.load()),
      instance_(std::make_unique<TOstrakEngineInstance>(settings)) {
  // Manager and instance must be registered before the component is made, because its constructor
  // looks the instance up and fails without one.
  ostrak::RegisterEngineManager(&instance_->Manager());
  registeredInstance = instance_.get();
  engine_ = std::make_unique<TOstrakEngine>(nullptr);
  instance_->SetDefaultEngine(engine_.get());
  session_ = std::make_unique<TOstrakSession>(nullptr);
  session_->SetSessionName("Default");
  instance_->SetDefaultSession(session_.get());
}

TOstrakEngineScope::~TOstrakEngineScope() {
  try {
    instance_->SetActive(false);
  } catch (...) {
    // The scope ends anyway; the manager shuts down with the instance.
  }
  // The session and the component go before the instance, as the component's destructor still
  // calls it.
  session_.reset();
  engine_.reset();
  instance_.reset();
  // Puts back what was registered when this scope began, so scopes can be nested. They must end in
  // the reverse order of their creation, or an ended scope's instance would be registered again.
  registeredInstance = previousInstance_;
  ostrak::RegisterEngineManager(previousManager_);
}

}  // namespace ostraktb

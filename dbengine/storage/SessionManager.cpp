// TOstrakSessionManager and TOstrakPassword: settings, passwords, databases
// and callbacks; a remote session's passwords and databases are requests
// (the protocol: SessionRemote.cpp, the connection: SessionConnection.cpp).
#include "dbengine/storage/SessionManager.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/LeftoverSweep.h"
#include "dbengine/util/Compression.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {

std::string TrimText(const std::string& s) { return std::string(platform::TrimBlanks(s)); }

// Overwrites a secret before its memory is given back.
void WipeBytes(void* p, size_t n) {
  // Returning early on a null pointer or zero length lets callers pass an empty string or an unset
  // schedule without a check of their own.
  if (p == nullptr || n == 0) return;
  // The volatile pointer obliges the compiler to perform these writes. Through a plain pointer it
  // could drop them, since the memory is freed or goes out of scope right afterwards.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

// ---------------------------------------------------------------- password

TOstrakPassword::TOstrakPassword(TOstrakSessionManager* session) : Session(session) {}

// The text and digest are wiped in place here because the members' own destructors would release
// the memory with its contents intact.
TOstrakPassword::~TOstrakPassword() {
  FreeSchedule();
  WipeBytes(Text.data(), Text.size());
  WipeBytes(Digest.data(), Digest.size());
}

// A password without a session, or whose session has no owner, uses the process-wide engine
// manager, so the crypto calls work there too.
TOstrakEngineManager& TOstrakPassword::Engine() {
  return Session != nullptr && Session->Owner != nullptr ? *Session->Owner : *GetEngineManager();
}

// Only an owned schedule is wiped and freed; a borrowed one, taken over by Assign, is merely
// forgotten. The fields are reset either way, so a second call does nothing and MatchesDigest
// answers false until a new schedule is set.
void TOstrakPassword::FreeSchedule() {
  if (ownsSchedule_ && KeySchedule != nullptr) {
    // A negative size cast straight to size_t would become a huge length, so anything below 1
    // wipes nothing.
    WipeBytes(KeySchedule, static_cast<size_t>(KeyScheduleSize > 0 ? KeyScheduleSize : 0));
    FreeMemAndNil(KeySchedule);
  }
  KeySchedule = nullptr;
  KeyScheduleSize = 0;
  ownsSchedule_ = false;
}

// The old schedule goes first, as its pointer is about to be replaced. The new one reaches the
// fields only after CryptoInit has returned, so if that raises, KeySchedule stays null and the
// password matches nothing.
void TOstrakPassword::SetPassword(const std::string& text) {
  FreeSchedule();
  Text = text;
  MD5DigestOfStr(Text, Digest);
  void* context = nullptr;
  int32_t contextSize = 0;
  Engine().CryptoInit(Digest.data(), static_cast<int32_t>(Digest.size()), context, contextSize);
  KeySchedule = context;
  KeyScheduleSize = contextSize;
  ownsSchedule_ = true;
}

// The 16 bytes are expected to be a password's MD5 digest enciphered with a schedule built from
// that same digest. Only the right password therefore decrypts them back to its own Digest.
// Without a schedule the answer is false.
bool TOstrakPassword::MatchesDigest(const uint8_t encrypted[16]) {
  if (KeySchedule == nullptr) return false;
  // DecryptBuffer works in place, so it gets a copy and the caller's bytes stay enciphered for the
  // next password to try.
  uint8_t copy[16];
  std::memcpy(copy, encrypted, sizeof(copy));
  Engine().DecryptBuffer(KeySchedule, copy, sizeof(copy));
  bool same = std::memcmp(copy, Digest.data(), sizeof(copy)) == 0;
  // After a match the copy holds the password's digest in the clear.
  WipeBytes(copy, sizeof(copy));
  return same;
}

// The schedule is shared, not copied, so this object may be used for matching only while the
// source lives and keeps its password. A later SetPassword or the destructor of the source frees
// the schedule both point to.
void TOstrakPassword::Assign(const TOstrakPassword& source) {
  FreeSchedule();
  Text = source.Text;
  Digest = source.Digest;
  KeySchedule = source.KeySchedule;
  KeyScheduleSize = source.KeyScheduleSize;
  ownsSchedule_ = false;
}

// ---------------------------------------------------------------- session

TOstrakSessionManager::TOstrakSessionManager(TOstrakEngineManager* owner) : Owner(owner) {
  // Folders of killed sessions go once per process, at its first session.
  static std::once_flag swept;
  // Sessions created at the same moment wait here until the sweep is done. If the sweep raises,
  // call_once does not count it as done and the next session tries again.
  std::call_once(swept, [] { TOstrakLeftoverSweep::SweepSessionFolders(OsGetTempPath()); });
}

// The order matters. The ping thread stops first because it uses this session, the databases go
// before the connection and the passwords, and the private folder is removed only when no database
// is left that could have files in it.
TOstrakSessionManager::~TOstrakSessionManager() {
  StopPing();
  try {
    CloseAllDatabases(false);
    // This pass is skipped when the one before it raises; FreeAll below still frees every listed
    // database.
    CloseAllDatabases(true);
  } catch (...) {
    // A destructor must not raise; the databases are freed below anyway.
  }
  Databases.FreeAll();
  // The kept database is outside Databases, so FreeAll does not reach it. It must be gone before
  // RemoveOwnPrivateDirectory deletes the folder it works in.
  idlePrivateDatabase_.reset();
  Disconnect();
  FreeMessageKey();
  ForgetProofSecret();
  if (!Remote) {
    while (!Passwords.empty()) {
      RemovedPasswords.push_back(std::move(Passwords.back()));
      Passwords.pop_back();
    }
  }
  Passwords.clear();
  RemovedPasswords.clear();
  WipeBytes(RemotePassword.data(), RemotePassword.size());
  WipeBytes(RemoteEncryptionPassword.data(), RemoteEncryptionPassword.size());
  RemoveOwnPrivateDirectory();
  // The wrapper unhooks itself through Component while the session is whole.
  OwnedComponent.reset();
}

// Once the folder exists a new base is ignored, because privateDirectory_ and any open database
// already refer to the old place.
void TOstrakSessionManager::SetOwnPrivateDirectoryBase(const std::string& folder) {
  if (ownPrivateDirectory_.empty()) ownPrivateDirectoryBase_ = folder;
}

// Sets two forms of the same path: ownPrivateDirectory_ without the trailing delimiter and
// privateDirectory_ with it. IsOwnPrivateDirectory relies on that difference of one character.
// When mkdtemp fails both stay empty, so GetPrivateDirectory falls back to the current directory
// and tries again at its next call.
void TOstrakSessionManager::MakeOwnPrivateDirectory() {
  std::string base = ownPrivateDirectoryBase_.empty() ? OsGetTempPath() : ownPrivateDirectoryBase_;
  std::string pattern;
  IncludeTrailingPathDelimiter(base, pattern);
  // The process number in the name tells a later sweep whose folder it is.
  pattern += std::string(TOstrakLeftoverSweep::SessionFolderPrefix) +
             std::to_string(OsGetProcessId()) + "-XXXXXX";
  // mkdtemp replaces the six X characters in the buffer it is given, so it needs a writable copy
  // that ends in a zero byte. For process 4321 the name ends in "4321-" and six characters of its
  // choosing.
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  // mkdtemp makes the directory with mode 0700 and a name nobody can guess.
  if (::mkdtemp(path.data()) == nullptr) return;
  ownPrivateDirectory_ = path.data();
  IncludeTrailingPathDelimiter(ownPrivateDirectory_, privateDirectory_);
}

void TOstrakSessionManager::RemoveOwnPrivateDirectory() {
  if (ownPrivateDirectory_.empty()) return;
  // The spare files the session's temporary tables left are still open.
  if (Owner != nullptr) SharedFiles(*Owner).DropSpareFiles(ownPrivateDirectory_);
  TOstrakLeftoverSweep::RemoveSessionFolder(ownPrivateDirectory_);
  ownPrivateDirectory_.clear();
}

// The setters store their value before calling this, since SendSessionParams takes no arguments
// and has to read the fields. They return early on an unchanged value, which saves a remote
// session a needless request.
void TOstrakSessionManager::SessionParamsChanged() {
  // Before a login the components send them once, right after it.
  if (Remote && LoggedIn.load()) SendSessionParams();
}

void TOstrakSessionManager::SetProgressSteps(uint16_t value) {
  if (value == ProgressSteps) return;
  ProgressSteps = value;
  SessionParamsChanged();
}

void TOstrakSessionManager::SetForceBufferFlush(bool value) {
  if (value == ForceBufferFlush) return;
  ForceBufferFlush = value;
  SessionParamsChanged();
}

void TOstrakSessionManager::SetStrictChangeDetection(bool value) {
  if (value == StrictChangeDetection) return;
  StrictChangeDetection = value;
  SessionParamsChanged();
}

void TOstrakSessionManager::SetLockRetryCount(uint8_t value) {
  if (value == LockRetryCount) return;
  LockRetryCount = value;
  SessionParamsChanged();
}

void TOstrakSessionManager::SetLockWaitTime(uint16_t value) {
  if (value == LockWaitTime) return;
  LockWaitTime = value;
  SessionParamsChanged();
}

void TOstrakSessionManager::SetLockProtocol(TLockProtocol value) {
  if (value == LockProtocol) return;
  LockProtocol = value;
  SessionParamsChanged();
}

// While connected the call is ignored without an error, as in the next two setters, so these
// settings cannot drift from those the open connection was made with.
void TOstrakSessionManager::SetRemote(bool value) {
  if (!Connected) Remote = value;
}

void TOstrakSessionManager::SetRemoteEncryption(bool value) {
  if (!Connected) RemoteEncryption = value;
}

void TOstrakSessionManager::SetRemoteEncryptionPassword(const std::string& value) {
  if (!Connected) RemoteEncryptionPassword = value;
}

// Any call, even with an empty value, ends the use of the session's own folder as the default.
// Empty then means the current directory. A folder already made stays on disk until the session is
// destroyed.
void TOstrakSessionManager::SetPrivateDirectory(const std::string& value) {
  usesOwnPrivateDirectory_ = false;
  if (value.empty()) {
    privateDirectory_.clear();
    return;
  }
  std::string normal;
  IncludeTrailingPathDelimiter(value, normal);
  if (normal != privateDirectory_) privateDirectory_ = normal;
}

// A new session gets its own folder here, after SetPrivateDirectory("/data") the answer is
// "/data/", and after SetPrivateDirectory("") it is the current directory, looked up anew at each
// call.
std::string TOstrakSessionManager::GetPrivateDirectory() {
  // The session's own folder is made when it is first needed.
  if (privateDirectory_.empty() && usesOwnPrivateDirectory_ && ownPrivateDirectory_.empty())
    MakeOwnPrivateDirectory();
  if (!privateDirectory_.empty()) return privateDirectory_;
  std::string result;
  IncludeTrailingPathDelimiter(OsGetCurrentDir(), result);
  return result;
}

// Integer division: the default of 20 steps gives 5 percent, 30 steps give 3, and more than 100
// steps give 0. Zero steps are caught first to avoid dividing by zero and give 100.
uint16_t TOstrakSessionManager::GetProgressPercentStep() const {
  return ProgressSteps == 0 ? 100 : static_cast<uint16_t>(100 / ProgressSteps);
}

bool TOstrakSessionManager::IsServerSession() const {
  return Owner != nullptr && Owner->ServerEngine && !ClientSession;
}

// Suppose handler A is active. Turning client mode on copies A to the reserve slot;
// SetPasswordHandler(B) then changes only the reserve, and DoPassword still calls A. Turning it
// off makes B active and empties the reserve.
void TOstrakSessionManager::SetClientSession(bool value) {
  // Repeating the current value must do nothing: a second true would overwrite a reserve handler
  // set meanwhile, and a second false would replace the active handler with an empty one.
  if (value == ClientSession) return;
  ClientSession = value;
  if (value) {
    reservePasswordHandler_ = passwordHandler_;
  } else {
    passwordHandler_ = reservePasswordHandler_;
    reservePasswordHandler_ = nullptr;
  }
}

void TOstrakSessionManager::SetPasswordHandler(const TOstrakPasswordEvent& handler) {
  if (ClientSession)
    reservePasswordHandler_ = handler;
  else
    passwordHandler_ = handler;
}

std::string TOstrakSessionManager::GetRemoteServerAddress() const {
  if (!Remote) return {};
  return RemoteHost.empty() ? RemoteAddress : RemoteHost;
}

// ---------------------------------------------------------------- passwords

void TOstrakSessionManager::AddPassword(const std::string& text) {
  if (Remote) {
    RunRequest(REQUEST_ADDPASSWORD, [&] { WriteRequestString(text); });
    return;
  }
  // Refusing duplicates keeps each text in the list at most once, which lets RemovePassword stop
  // at its first match.
  if (text.empty() || HasPassword(text)) return;
  for (auto it = RemovedPasswords.begin(); it != RemovedPasswords.end(); ++it) {
    if ((*it)->SameText(text)) {
      // Taking the old object back saves building its key schedule again. The erase invalidates
      // the iterator, so the loop must end here.
      Passwords.push_back(std::move(*it));
      RemovedPasswords.erase(it);
      return;
    }
  }
  // The password joins the list only when complete; if SetPassword raises, the list is unchanged.
  auto password = std::make_unique<TOstrakPassword>(this);
  password->SetPassword(text);
  Passwords.push_back(std::move(password));
}

void TOstrakSessionManager::RemovePassword(const std::string& text) {
  if (Remote) {
    RunRequest(REQUEST_DELPASSWORD, [&] { WriteRequestString(text); });
    return;
  }
  for (auto it = Passwords.begin(); it != Passwords.end(); ++it) {
    if ((*it)->SameText(text)) {
      // The object is moved, not destroyed, so a pointer that FindPassword gave out earlier stays
      // valid until the session ends. An unknown text changes nothing.
      RemovedPasswords.push_back(std::move(*it));
      Passwords.erase(it);
      return;
    }
  }
}

void TOstrakSessionManager::RemoveAllPasswords() {
  if (Remote) {
    RunRequest(REQUEST_DELALLPASSWORDS, {});
    return;
  }
  while (!Passwords.empty()) {
    RemovedPasswords.push_back(std::move(Passwords.back()));
    Passwords.pop_back();
  }
}

bool TOstrakSessionManager::HasPassword(const std::string& text) {
  return FindPassword(text) != nullptr;
}

// The comparison is exact, including case. The session keeps ownership of the result. AddPassword
// stores nothing locally on a remote session, so a password added there is not found.
TOstrakPassword* TOstrakSessionManager::FindPassword(const std::string& text) {
  for (auto& p : Passwords)
    if (p->SameText(text)) return p.get();
  return nullptr;
}

// Each attempt costs one decryption. The passwords are tried in list order and the first match
// wins; null means that none of them fits.
TOstrakPassword* TOstrakSessionManager::FindPasswordForDigest(const uint8_t encrypted[16]) {
  for (auto& p : Passwords)
    if (p->MatchesDigest(encrypted)) return p.get();
  return nullptr;
}

// ---------------------------------------------------------------- databases

TOstrakDatabaseManager* TOstrakSessionManager::OpenDataDirectory(const std::string& name,
                                                                 const std::string& directory,
                                                                 bool matchName,
                                                                 bool noServerRequest,
                                                                 bool keepTablesOpen) {
  // A remote open goes by name alone: directory and matchName have no effect.
  if (Remote) return OpenRemoteDatabase(name, noServerRequest, keepTablesOpen);

  std::string dir;
  // "Memory" in any case may have an empty directory: with a blank one, dir stays "". Any other
  // name with a blank directory means the current directory.
  if (CompareTextIgnoreCase(name, "Memory") == 0) {
    if (!TrimText(directory).empty()) IncludeTrailingPathDelimiter(directory, dir);
  } else if (!TrimText(directory).empty()) {
    IncludeTrailingPathDelimiter(directory, dir);
  } else {
    IncludeTrailingPathDelimiter(OsGetCurrentDir(), dir);
  }

  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (Databases.FindNext(handle, object)) {
    auto* db = static_cast<TOstrakDatabaseManager*>(object);
    // Both sides carry the trailing delimiter, so plain equality is enough. With matchName false,
    // a database opened under another name in the same directory is shared.
    if (db->Directory != dir) continue;
    if (matchName && CompareTextIgnoreCase(TrimText(db->Name), TrimText(name)) != 0) continue;
    // The existing database keeps its own Name and KeepTablesOpen; the arguments of this call do
    // not change them.
    db->AddUse();
    return db;
  }

  std::unique_ptr<TOstrakDatabaseManager> db;
  // The kept database must equal what a new open would make, so the name is compared with its
  // case, and only by its first 60 characters. If it does not fit it stays kept and a new one is
  // made.
  if (idlePrivateDatabase_ != nullptr && idlePrivateDatabase_->Directory == dir &&
      idlePrivateDatabase_->Name == name.substr(0, 60)) {
    db = std::move(idlePrivateDatabase_);
  } else {
    db = std::make_unique<TOstrakDatabaseManager>(this, name, dir);
  }
  // The unique_ptr owns the database until the release at the end, so it is freed if Add raises.
  Databases.Add(db.get(), false);
  db->AddUse();
  db->KeepTablesOpen = keepTablesOpen;
  return db.release();
}

TOstrakDatabaseManager* TOstrakSessionManager::OpenRemoteDatabase(const std::string& name, bool noServerRequest,
                                                                  bool keepTablesOpen) {
  // On the scale of RemoteClientVersion, where 44600 is 4.46, this is 4.17.
  constexpr int64_t kKeepTablesOpenVersion = 41700;
  // Without a request (a statement's result database) the caller stores the
  // server's handle, when the reply named one.
  TOstrakDatabaseManager* result = nullptr;
  // Runs either directly or as the reply reader of RunRequest, when the reply is still in place.
  // If a listed database has the same name, it gets another use, its earlier ServerHandle and
  // ReadOnly stand, and the reply's values stay unread.
  auto findOrMake = [&](bool replyHasValues) {
    int32_t handle = 0;
    TOstrakHandleObject* object = nullptr;
    while (Databases.FindNext(handle, object)) {
      auto* db = static_cast<TOstrakDatabaseManager*>(object);
      if (CompareTextIgnoreCase(TrimText(db->Name), TrimText(name)) == 0) {
        db->AddUse();
        result = db;
        return;
      }
    }
    auto db = std::make_unique<TOstrakDatabaseManager>(this, name, std::string());
    if (replyHasValues) {
      // The reads must follow the order of the reply: four bytes of handle, then one byte for
      // read-only.
      db->ServerHandle = ReadReplyU32();
      db->ReadOnly = ReadReplyU8() != 0;
    }
    Databases.Add(db.get(), false);
    db->AddUse();
    db->KeepTablesOpen = keepTablesOpen;
    result = db.release();
  };
  if (noServerRequest) {
    findOrMake(false);
    return result;
  }
  RunRequest(
      REQUEST_OPENDATADIR,
      [&] {
        WriteRequestString(name);
        // An older server is sent the name alone; the flag then takes effect only in the local
        // object.
        if (ServerVersion >= kKeepTablesOpenVersion) WriteRequestU8(keepTablesOpen ? 1 : 0);
      },
      [&] { findOrMake(true); });
  return result;
}

void TOstrakSessionManager::CloseDataDirectory(TOstrakDatabaseManager* database,
                                               bool noServerRequest) {
  // The pointer must still refer to a live object, since its Handle is read. A database that is
  // not in this session's list is ignored.
  if (database == nullptr || Databases.GetObject(database->Handle) != database) return;
  if (database->UseCount == 0) return;
  database->ReleaseUse();
  // With two uses, the first close stops here and the second goes on. A database already in the
  // middle of closing is left alone as well.
  if (database->UseCount > 0 || database->Closing) return;
  // Takes the database out of the list without freeing it: the code below still works with it, and
  // the unique_ptr further down becomes its owner.
  Databases.Remove(database, false);
  if (Remote && !noServerRequest) {
    try {
      const uint32_t serverHandle = database->ServerHandle;
      RunRequest(REQUEST_CLOSEDATADIR, [&] { WriteRequestU32(serverHandle); });
    } catch (const std::exception&) {
      // The local close goes on whatever the server said: a lost server
      // drops the session's databases with the session.
    }
  }
  std::unique_ptr<TOstrakDatabaseManager> owned(database);
  owned->CloseAll(false);
  if (MayKeepPrivateDatabase(*owned)) {
    // Reset so that the next open finds the value cleared and not the one its last user left.
    owned->LastIdentity = 0;
    // One database is kept at most; a previously kept one, for instance under another name, is
    // freed by this assignment. A database that may not be kept is freed when owned goes out of
    // scope.
    idlePrivateDatabase_ = std::move(owned);
  }
}

// With two kept results, Tables and Cursors must both count 2; a third cursor means something is
// still open. The callback, component and rights checks matter because a kept database goes to its
// next user as it is, with whatever was attached.
bool TOstrakSessionManager::MayKeepPrivateDatabase(const TOstrakDatabaseManager& database) const {
  // Only a database that a fresh open would make again: nothing open in it,
  // nothing hooked to it, and the folder this session made and alone uses.
  return !Remote && !ownPrivateDirectory_.empty() && database.Directory == privateDirectory_ &&
         database.LockManager != nullptr && !database.ReadOnly &&
         // Kept results are one cursor and one table each.
         static_cast<size_t>(database.Tables.Count()) == database.KeptResultCount() &&
         static_cast<size_t>(database.Cursors.Count()) == database.KeptResultCount() &&
         database.Statements.Count() == 0 &&
         database.TransactionTables.Count() == 0 && !database.TransactionActive &&
         database.Component == nullptr && database.OwnedComponent == nullptr && !database.OnProgress &&
         !database.OnLog && database.LockClock == &DefaultLockClock() && database.Rights == 0;
}

// The databases stay in the list with their uses; only their contents are closed. The kept private
// database is not covered. If one CloseAll raises, the databases after it are not reached.
void TOstrakSessionManager::CloseAllDatabases(bool includingTables) {
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (Databases.FindNext(handle, object))
    static_cast<TOstrakDatabaseManager*>(object)->CloseAll(includingTables);
}

// ---------------------------------------------------------------- callbacks

void TOstrakSessionManager::DoGetDatabaseDirectory(const std::string& databaseName,
                                                   std::string& directory) {
  // Without a callback the directory keeps the value the caller put in; rights and abort in the
  // functions below behave the same way.
  if (OnDatabaseDirectory) OnDatabaseDirectory(databaseName, directory);
}

void TOstrakSessionManager::DoGetDatabaseRights(const std::string& databaseName, uint32_t& rights) {
  if (OnDatabaseRights) OnDatabaseRights(databaseName, rights);
}

// The callback returns nothing, so it can refuse a right only by raising; without one nothing is
// refused here.
void TOstrakSessionManager::DoCheckDatabaseRight(TOstrakDatabaseManager* database, int32_t right) {
  if (OnCheckDatabaseRight) OnCheckDatabaseRight(database, right);
}

// Asks the active handler and not the reserve one. Without a handler the answer is false, as if no
// password had been given.
bool TOstrakSessionManager::DoPassword() {
  return passwordHandler_ ? passwordHandler_() : false;
}

void TOstrakSessionManager::DoProcedureProgress(const std::string& status, int32_t percentDone,
                                                bool& abort) {
  if (OnProcedureProgress) OnProcedureProgress(status, percentDone, abort);
}

void TOstrakSessionManager::DoStatementClosed(TOstrakBaseObject* statement) {
  if (OnStatementClosed) OnStatementClosed(statement);
}

void TOstrakSessionManager::DoCursorClosed(TOstrakBaseObject* cursor) {
  if (OnCursorClosed) OnCursorClosed(cursor);
}

void TOstrakSessionManager::CallServerProcedure(TOstrakServerProcedureCall& call) {
  // Cleared beforehand so that a procedure which sets no output reports none, even when the caller
  // reuses the call structure. Owner must not be null here.
  call.OutParamCount = 0;
  call.OutRecordSize = 0;
  call.OutBlobCount = 0;
  Owner->DoServerProcedure(this, call);
}

// ---------------------------------------------------------------- engine

TOstrakSessionManager* TOstrakEngineManager::CreateSession() {
  // The session is built before the lock is taken, so the folder sweep of the first session does
  // not hold up others that need the list.
  auto session = std::make_unique<TOstrakSessionManager>(this);
  TOstrakCriticalSectionGuard guard(SessionsLock);
  // The list holds and frees sessions as TOstrakEngineSession pointers.
  Sessions.Add(static_cast<void*>(static_cast<TOstrakEngineSession*>(session.get())));
  // Released only once the list has the pointer; if Add raises, the session is destroyed here.
  return session.release();
}

}  // namespace ostrak

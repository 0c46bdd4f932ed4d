// TOstrakEngineManager: settings, start-up and shutdown, lock layout, the
// last-error record and raising, sessions and the server-administration
// forwards. The service-handler operations are in ServiceHandlers.cpp.
//
// RaiseError clears and fills the last-error record, moves the pending OS and
// socket errors into it and builds the exception, all under ErrorLock; the
// lock is released as the exception leaves RaiseError, so a raise never mixes
// the context of two threads and never leaves the lock held.
#include "dbengine/core/EngineManager.h"

#include <algorithm>
#include <chrono>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "platform/Exceptions.h"

namespace ostrak {
namespace {

// Holds the manager without owning it. Release on store and acquire on load mean that a thread
// seeing the pointer also sees what was written to the manager before it was registered.
std::atomic<TOstrakEngineManager*> gEngineManager{nullptr};

// Folds the upper half of the tick count into the lower, so both affect the 32-bit seed: ticks of
// 0x0000000200000005 give 5 xor 2, which is 7.
uint32_t ClockSeed() {
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ticks) ^ (static_cast<uint64_t>(ticks) >> 32));
}

// Given to Sessions in the constructor as the release routine for its items, which the list knows
// only as untyped pointers.
void ReleaseEngineSession(void* item) { delete static_cast<TOstrakEngineSession*>(item); }

// Empties a registry under its write lock.
void EmptyRegistry(TOstrakObjectList& registry, TOstrakReadWriteLock& lock) {
  lock.WriteLock(OSTRAK_INFINITE);
  // Unlocks on every way out, also when releasing an item throws.
  struct Unlock {
    TOstrakReadWriteLock& lock;
    ~Unlock() { lock.WriteUnlock(); }
  } unlock{lock};
  registry.Clear();
}

}  // namespace

TOstrakEngineManager* GetEngineManager() { return gEngineManager.load(std::memory_order_acquire); }

// A null manager is allowed here and leaves none registered; WithoutTableExtension tests for that
// case.
void RegisterEngineManager(TOstrakEngineManager* manager) {
  gEngineManager.store(manager, std::memory_order_release);
}

// The extension comes from the registered manager's settings. Without a manager, or with an empty
// extension, the name comes back unchanged.
std::string WithoutTableExtension(const std::string& name, bool temporary) {
  const TOstrakEngineManager* engine = GetEngineManager();
  if (engine == nullptr) return name;
  const std::string& ext = temporary ? engine->TableDataTempExtension : engine->TableDataExtension;
  if (ext.empty()) return name;
  std::string result;
  RemoveFileExt(name, ext, result);
  return result;
}

// Sets the default signature through the setter, so the digest is valid even before Startup.
TOstrakEngineManager::TOstrakEngineManager() : Sessions(&ReleaseEngineSession), random_(ClockSeed()) {
  SetEngineSignature(DefaultEngineSignature);
}

TOstrakEngineManager::~TOstrakEngineManager() {
  // A failing server or session destructor must not escape a destructor.
  try {
    Shutdown();
  } catch (...) {
  }
  // Shutdown does this too, but an exception there may have skipped it. On the normal path it
  // therefore runs twice and has to cope with functions already freed.
  FreeCustomFunctions();
}

// Change the signature only through here: assigning the field alone would leave a digest of the
// old text.
void TOstrakEngineManager::SetEngineSignature(const std::string& signature) {
  EngineSignature = signature;
  MD5DigestOfStr(EngineSignature, EngineSignatureDigest);
}

// Loads locales, lays out the lock ranges, loads custom functions and, on a server engine, builds
// the server manager. Active is set last, so an exception on the way leaves it as it was before
// the call.
void TOstrakEngineManager::Startup(const std::string& lockFileName, const std::string& serverName,
                                   const std::string& serverDescription, const std::string& serverMainAddress,
                                   int32_t serverMainPort, int32_t serverMainThreadCacheSize,
                                   const std::string& serverAdminAddress, int32_t serverAdminPort,
                                   int32_t serverAdminThreadCacheSize, bool serverEncryptedOnly,
                                   const std::string& serverEncryptionPassword,
                                   const std::string& serverConfigFileName,
                                   const std::string& serverConfigPassword, uint16_t connectionLimit) {
  LoadLocales();
  {
    // RandomReadByte draws from the same generator on other threads, so reseeding takes its lock.
    std::lock_guard<std::mutex> guard(randomLock_);
    random_.seed(ClockSeed());
  }
  LockFileName = lockFileName;

  // Every lock base below lies near the top of the 64-bit range, far above this
  // 128,000,000,000-byte limit, so locked offsets do not meet table data.
  MaxTableFileSize = 128000000000LL;
  MaxRecordCount = 1000000000u;
  LockFileBase = INT64_MAX;
  DataLockBase = INT64_MAX;
  DirectoryRegionSize = 65535;
  TransactionByteCount = 4096;
  ReadRegionSize = 65535;
  WriteRegionSize = 65535;
  // One write region for each of 4096 tables: 4096 * 65535 = 268,431,360 bytes.
  AllTablesRegionSize = 4096 * WriteRegionSize;
  // One lock position for each possible record, so raising MaxRecordCount also moves SemaphoreBase
  // down.
  RecordAreaSize = static_cast<int64_t>(MaxRecordCount);
  // The ranges are stacked downwards from INT64_MAX, and each base needs the one before it. This
  // one is 9223372036854775807 - 65535 = 9223372036854710272. Programs that lock the same files
  // must use the same numbers, or their ranges would not meet.
  TransactionBase = LockFileBase - DirectoryRegionSize;
  // Read and write table ranges start at the same offset, just below the transaction bytes:
  // 9223372036854710272 - 4096 = 9223372036854706176.
  ReadTableBase = TransactionBase - TransactionByteCount;
  WriteTableBase = TransactionBase - TransactionByteCount;
  // Sits directly below the record area: INT64_MAX - 1,000,000,000 = 9223372035854775807.
  SemaphoreBase = DataLockBase - RecordAreaSize;
  MaxSemaphore = 1024;

  LoadCustomFunctions();

  // An existing server manager is kept, so a second Startup without a Shutdown ignores new server
  // settings.
  if (ServerEngine && !ServerManager) {
    // Thrown before Active is set, though locales and custom functions are loaded by then;
    // Shutdown releases them.
    if (!ServerManagerFactory) throw platform::Exception(ServerNotAvailableMessage);
    // The settings, passwords included, live only for the factory call.
    TOstrakServerSettings settings;
    settings.ServerName = serverName;
    settings.ServerDescription = serverDescription;
    settings.ServerMainAddress = serverMainAddress;
    settings.ServerMainPort = serverMainPort;
    settings.ServerMainThreadCacheSize = serverMainThreadCacheSize;
    settings.ServerAdminAddress = serverAdminAddress;
    settings.ServerAdminPort = serverAdminPort;
    settings.ServerAdminThreadCacheSize = serverAdminThreadCacheSize;
    settings.ServerEncryptedOnly = serverEncryptedOnly;
    settings.ServerEncryptionPassword = serverEncryptionPassword;
    settings.ServerConfigFileName = serverConfigFileName;
    settings.ServerConfigPassword = serverConfigPassword;
    settings.ConnectionLimit = connectionLimit;
    settings.ServerDefaultAdminPassword = ServerDefaultAdminPassword;
    // Declared after settings and so destroyed before it, while the strings still exist. It runs
    // when the factory returns and also when it throws, and it overwrites only this struct's
    // copies, not the caller's arguments.
    struct Wipe {
      TOstrakServerSettings& s;
      ~Wipe() {
        std::fill(s.ServerEncryptionPassword.begin(), s.ServerEncryptionPassword.end(), '\0');
        std::fill(s.ServerConfigPassword.begin(), s.ServerConfigPassword.end(), '\0');
        std::fill(s.ServerDefaultAdminPassword.begin(), s.ServerDefaultAdminPassword.end(), '\0');
      }
    } wipe{settings};
    ServerManager = ServerManagerFactory(settings);
  }
  Active = true;
}

// Goes from users to what they use: the server, the sessions, then files and locales. Engine files
// should be closed by now, since they point at objects reached through these registries. An
// exception in one step skips the rest and leaves Active set.
void TOstrakEngineManager::Shutdown() {
  ServerManager.reset();  // exists only on an active server engine
  FreeAllSessions();
  FreeCustomFunctions();
  EmptyRegistry(PhysicalFiles, PhysicalFilesLock);
  EmptyRegistry(MemoryFiles, MemoryFilesLock);  // discards every in-memory table
  Locales.Clear();
  Active = false;
}

// Each Lock needs its own Unlock on every path, exceptions included, as nothing here releases it
// automatically.
void TOstrakEngineManager::Lock() { EngineLock.Enter(); }
void TOstrakEngineManager::Unlock() { EngineLock.Leave(); }
// The same lock that FreeSession and FreeAllSessions take, so holding it keeps other threads from
// removing sessions during a walk over the list.
void TOstrakEngineManager::LockSessions() { SessionsLock.Enter(); }
void TOstrakEngineManager::UnlockSessions() { SessionsLock.Leave(); }

// A session that is not in the list is ignored. Deletion happens with SessionsLock held, so a
// session's destructor must not wait for a thread that needs this lock.
void TOstrakEngineManager::FreeSession(TOstrakEngineSession* session) {
  TOstrakCriticalSectionGuard guard(SessionsLock);
  int32_t index = Sessions.IndexOf(session);
  if (index >= 0) Sessions.Delete(index);
}

void TOstrakEngineManager::FreeAllSessions() {
  TOstrakCriticalSectionGuard guard(SessionsLock);
  Sessions.Clear();
}

void TOstrakEngineManager::LoadLocales() { Locales.LoadLocales(this); }

// Asked of the class and not of the Locales object, unlike the lookups by name below.
bool TOstrakEngineManager::IsValidLocaleID(uint32_t localeId) const {
  return TOstrakLocales::IsValidLocaleID(localeId);
}

bool TOstrakEngineManager::LocaleNameExists(std::string_view name) const { return Locales.LocaleNameExists(name); }

uint32_t TOstrakEngineManager::GetLocaleIDByName(std::string_view name) const {
  return Locales.GetLocaleIDByName(name);
}

// The reference comes from Locales, which Shutdown clears, so it should not be kept beyond that.
const TOstrakSortTable& TOstrakEngineManager::GetLocaleSortTable(uint32_t localeId) const {
  return Locales.GetLocaleSortTable(localeId);
}

void TOstrakEngineManager::GetLocaleSettings(uint32_t localeId, TOstrakLocaleSettings& settings) const {
  TOstrakLocales::GetLocaleSettings(localeId, settings);
}

// Gives the caller a copy of the current user settings, to be handed back to RestoreFormatSettings
// after a temporary change.
void TOstrakEngineManager::SaveFormatSettings(TOstrakLocaleSettings& settings) const {
  settings = *UserFormatSettings();
}

void TOstrakEngineManager::RestoreFormatSettings(const TOstrakLocaleSettings& settings) {
  SetUserFormatSettings(settings);
}

uint16_t TOstrakEngineManager::RandomReadByte() {
  // Both ends are included, so the result is never 0 or 65535. Taken as an offset, it falls inside
  // a 65535-byte region, whose offsets run from 0 to 65534.
  std::uniform_int_distribution<uint32_t> draw(1, 65534);
  std::lock_guard<std::mutex> guard(randomLock_);
  return static_cast<uint16_t>(draw(random_));
}

void TOstrakEngineManager::GetServerUserNames(std::vector<std::string>& list) {
  // Cleared first, so an engine without a server gives an empty list and not the caller's old
  // entries.
  list.clear();
  if (ServerEngine && ServerManager) ServerManager->GetUserNames(list);
}

void TOstrakEngineManager::GetServerDatabaseNames(std::vector<std::string>& list) {
  list.clear();
  if (ServerEngine && ServerManager) ServerManager->GetDatabaseNames(list);
}

void TOstrakEngineManager::AddServerUser(const std::string& userName, const std::string& password,
                                         const std::string& description, bool administrator,
                                         uint16_t maxConnections) {
  // Without a server manager the call does nothing and reports nothing; the other administration
  // calls do the same.
  if (!ServerEngine || !ServerManager) return;
  const std::string server = ServerManager->GetServerName();
  // An empty name is caught before the server manager is asked, because a refusal from it is
  // reported below as a duplicate user.
  if (userName.empty()) RaiseError(OSTRAK_REMOTEINVUSER, server, userName);
  if (!ServerManager->AddUser(userName, password, description, administrator, maxConnections)) {
    RaiseError(OSTRAK_REMOTEDUPUSER, server, userName);
  }
}

void TOstrakEngineManager::SetServerUserPassword(const std::string& userName, const std::string& password) {
  if (!ServerEngine || !ServerManager) return;
  // A false result is taken to mean that the user does not exist.
  if (!ServerManager->EnsureUserPassword(userName, password))
    RaiseError(OSTRAK_REMOTENOUSER, ServerManager->GetServerName(), userName);
}

void TOstrakEngineManager::AddServerDatabase(const std::string& databaseName, const std::string& description,
                                             const std::string& directory) {
  if (!ServerEngine || !ServerManager) return;
  const std::string server = ServerManager->GetServerName();
  // The in-memory database and the remote query database are the engine's own.
  if (databaseName.empty() || CompareTextIgnoreCase(databaseName, "Memory") == 0 ||
      CompareTextIgnoreCase(databaseName, "Remote_Query") == 0) {
    RaiseError(OSTRAK_REMOTEINVDB, server, {}, databaseName);
  }
  // Tells the two reasons for a refusal apart. It starts as false, so a refusal that leaves it
  // alone is reported as a duplicate database.
  bool invalid = false;
  if (!ServerManager->AddDatabase(databaseName, description, invalid, directory)) {
    RaiseError(invalid ? OSTRAK_REMOTEINVDB : OSTRAK_REMOTEDUPDB, server, {}, databaseName);
  }
}

void TOstrakEngineManager::AddServerDatabaseUser(const std::string& databaseName, const std::string& userName,
                                                 uint32_t rights) {
  if (!ServerEngine || !ServerManager) return;
  const std::string server = ServerManager->GetServerName();
  std::string description;
  std::string directory;
  // Looked up only to tell a missing database from a duplicate user; the description and directory
  // it fills in are not used.
  if (!ServerManager->GetDatabase(databaseName, description, directory)) {
    RaiseError(OSTRAK_REMOTENODB, server, {}, databaseName);
  }
  if (!ServerManager->AddDatabaseUser(databaseName, userName, rights)) {
    RaiseError(OSTRAK_REMOTEDUPDBUSER, server, userName, databaseName);
  }
}

void TOstrakEngineManager::StartAdminServer() {
  if (ServerEngine && ServerManager) ServerManager->StartAdminServer();
}

void TOstrakEngineManager::StartMainServer() {
  if (ServerEngine && ServerManager) ServerManager->StartMainServer();
}

// The guard is released while the exception unwinds, so a handler reading the record later may
// find another thread's error there.
void TOstrakEngineManager::RaiseError(uint16_t code, const std::string& server, const std::string& user,
                                      const std::string& database, const std::string& table,
                                      const std::string& field, const std::string& index,
                                      const std::string& message, const std::string& procedure,
                                      const std::string& event, int32_t line, int32_t column, int32_t number) {
  TOstrakCriticalSectionGuard guard(ErrorLock);
  // Braced initialisation takes the pending codes in order, OS error first.
  lastError_ = TOstrakErrorInfo{code, PendingOSError.exchange(0), PendingSocketError.exchange(0),
                                server, user, database, table, field, index, message, procedure,
                                event, line, column, number};
  // Only the manager and the code are passed on, so the record must be filled first for the
  // context to be available.
  RaiseEngineException(*this, code);
}

namespace {
// One pair per thread, not per manager: a code noted on one thread is seen only by a raise on that
// thread, and several managers would share the pair.
thread_local uint32_t threadPendingErrors[2] = {0, 0};
}  // namespace

uint32_t TOstrakThreadPendingError::load() const { return threadPendingErrors[slot_]; }
void TOstrakThreadPendingError::store(uint32_t value) { threadPendingErrors[slot_] = value; }
// Needs no atomic operation, since only the calling thread reaches its own slot.
uint32_t TOstrakThreadPendingError::exchange(uint32_t value) {
  const uint32_t old = threadPendingErrors[slot_];
  threadPendingErrors[slot_] = value;
  return old;
}

// Call this straight after the failing system call, before another one can replace the error. The
// raw code waits for the next RaiseError on this thread, while the caller gets the engine code to
// raise.
uint16_t TOstrakEngineManager::GetLastOSError() {
  uint32_t osError = OsGetLastError();
  PendingOSError = osError;
  return OsErrorToEngineError(osError);
}

// Only notes the code; it enters the record with the next RaiseError on this thread.
void TOstrakEngineManager::SetSocketError(uint32_t code) { PendingSocketError = code; }

// For callers that need several reads of the record to agree. The lock is re-entrant, so
// GetErrorInfo and the message functions may be called while it is held.
void TOstrakEngineManager::LockErrorInfo() { ErrorLock.Enter(); }
void TOstrakEngineManager::UnlockErrorInfo() { ErrorLock.Leave(); }

// Replaces the whole record without raising. The OS and socket codes come from the arguments, and
// the thread's pending ones stay as they are.
void TOstrakEngineManager::SetErrorInfo(uint16_t code, uint32_t osError, uint32_t socketError,
                                        const std::string& server, const std::string& user,
                                        const std::string& database, const std::string& table,
                                        const std::string& field, const std::string& index,
                                        const std::string& message, const std::string& procedure,
                                        const std::string& event, int32_t line, int32_t column,
                                        int32_t number) {
  TOstrakCriticalSectionGuard guard(ErrorLock);
  lastError_ = TOstrakErrorInfo{code, osError, socketError, server, user, database, table, field,
                                index, message, procedure, event, line, column, number};
}

void TOstrakEngineManager::ClearErrorInfo() {
  TOstrakCriticalSectionGuard guard(ErrorLock);
  int32_t number = lastError_.Number;  // the one value clearing leaves as it is
  lastError_ = TOstrakErrorInfo{};
  lastError_.Number = number;
}

// The copy is made before the guard lets go, so the caller can pass it to FormatEngineErrorMessage
// without holding the lock.
TOstrakErrorInfo TOstrakEngineManager::GetErrorInfo() {
  TOstrakCriticalSectionGuard guard(ErrorLock);
  return lastError_;
}

}  // namespace ostrak

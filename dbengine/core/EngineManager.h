// TOstrakEngineManager: the one engine object of the process.
//
// It keeps the engine-wide state every engine unit reaches through
// GetEngineManager(): running state and mode, the settings the engine
// component copies in while the engine is inactive, the byte-range lock
// layout, the locales, the last-error record and the raising of engine
// errors, the shared open-file registries, the sessions, the custom
// functions, the service-handler slots and, in server mode, the database
// server.
//
// Rules kept:
// - Settings, handler slots and the engine type change only while the engine
//   is inactive (the engine component refuses otherwise); engine threads read
//   them without a lock.
// - Lock order: a registry's read/write lock before the locks of a file in
//   it; EngineLock before ErrorLock. SessionsLock is held while a session is
//   created or freed, so whatever a session's destruction locks nests inside
//   it. ErrorLock is re-entrant and held from the clearing of the last-error
//   record until its exception is built; the record is read only under it.
// - The server manager exists only while a server engine is active. It is made
//   by the factory the server subsystem registers; server passwords are handed
//   to that factory and not kept or logged here.
// - The random generator serves lock managers' read-byte draws; it is never
//   used for secrets.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrors.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/util/Compression.h"
#include "dbengine/util/EngineLocales.h"
#include "dbengine/util/Md5.h"
#include "dbengine/util/ObjectLists.h"
#include "dbengine/util/Threads.h"
#include "platform/SettingKeys.h"

namespace ostrak {

class TOstrakSessionManager;

// The settings a database server is created with.
struct TOstrakServerSettings {
  std::string ServerName;
  std::string ServerDescription;
  std::string ServerMainAddress;
  int32_t ServerMainPort = 0;
  int32_t ServerMainThreadCacheSize = 0;
  std::string ServerAdminAddress;
  int32_t ServerAdminPort = 0;
  int32_t ServerAdminThreadCacheSize = 0;
  bool ServerEncryptedOnly = false;
  std::string ServerEncryptionPassword;
  std::string ServerConfigFileName;
  std::string ServerConfigPassword;
  uint16_t ConnectionLimit = 0;
  // The password the configuration's default administrator gets.
  std::string ServerDefaultAdminPassword = platform::kDbDefaultAdminPassword;
};

// What the engine manager uses of the database server and its configuration.
// Freeing the object stops the server.
class TOstrakServerManagerIntf {
 public:
  virtual ~TOstrakServerManagerIntf() = default;
  virtual std::string GetServerName() const = 0;
  virtual void StartAdminServer() = 0;
  virtual void StartMainServer() = 0;
  // Configuration: add the configured names to the list.
  virtual void GetUserNames(std::vector<std::string>& list) = 0;
  virtual void GetDatabaseNames(std::vector<std::string>& list) = 0;
  // False when the user exists.
  virtual bool AddUser(const std::string& userName, const std::string& password,
                       const std::string& description, bool administrator, uint16_t maxConnections) = 0;
  // False with `invalid` false when the database exists; false with `invalid`
  // true when its missing directory could not be created.
  virtual bool AddDatabase(const std::string& databaseName, const std::string& description, bool& invalid,
                           const std::string& directory) = 0;
  // False when unknown.
  virtual bool GetDatabase(const std::string& databaseName, std::string& description,
                           std::string& directory) = 0;
  // False when the user already has rights on the database or it is unknown.
  virtual bool AddDatabaseUser(const std::string& databaseName, const std::string& userName,
                               uint32_t rights) = 0;
  // Gives the user this password (a password that already matches is left
  // as it is); false when the user is unknown.
  virtual bool EnsureUserPassword(const std::string& userName, const std::string& password) = 0;
};

using TOstrakServerManagerFactory =
    std::function<std::unique_ptr<TOstrakServerManagerIntf>(const TOstrakServerSettings& settings)>;

// Text of the plain exception a server-mode Startup raises while no database
// server is registered.
inline constexpr const char* ServerNotAvailableMessage = "The database server is not available";

// An error number each thread keeps for itself. The value lives in thread
// storage, one per thread and slot for the whole process (the process has one
// engine manager), and reads like a plain number. Each pending kind has its
// own slot, so a socket error never reads as an OS error.
class TOstrakThreadPendingError {
 public:
  enum Slot : uint8_t { kOsErrorSlot = 0, kSocketErrorSlot = 1 };
  explicit TOstrakThreadPendingError(Slot slot) : slot_(slot) {}
  uint32_t load() const;
  void store(uint32_t value);
  uint32_t exchange(uint32_t value);
  operator uint32_t() const { return load(); }
  TOstrakThreadPendingError& operator=(uint32_t value) {
    store(value);
    return *this;
  }

 private:
  Slot slot_;
};

// The settings of table files, caches and lock waits an engine starts with.
// The engine component keeps its own copy as properties until it hands
// them to the manager, which holds them as its own members.
struct TOstrakTableSettings {
  std::string TableDataExtension = ".dat";
  std::string TableIndexExtension = ".idx";
  std::string TableBlobExtension = ".blb";
  std::string TableDataBackupExtension = ".dbk";
  std::string TableIndexBackupExtension = ".ibk";
  std::string TableBlobBackupExtension = ".bbk";
  std::string TableDataUpgradeExtension = ".dup";
  std::string TableIndexUpgradeExtension = ".iup";
  std::string TableBlobUpgradeExtension = ".bup";
  std::string TableDataTempExtension = ".dat";
  std::string TableIndexTempExtension = ".idx";
  std::string TableBlobTempExtension = ".blb";

  bool CreateTempTablesInDatabase = false;
  int32_t MaxTableDataBufferSize = 32768;
  int32_t MaxTableDataBufferCount = 8192;
  int32_t MaxTableIndexBufferSize = 65536;
  int32_t MaxTableIndexBufferCount = 8192;
  int32_t MaxTableBlobBufferSize = 32768;
  int32_t MaxTableBlobBufferCount = 8192;
  uint8_t TableFilterIndexThreshhold = 1;
  uint16_t TableReadLockTimeout = 90;
  uint16_t TableWriteLockTimeout = 90;
  uint16_t TableTransLockTimeout = 90;
  uint16_t TableMaxReadLockCount = 100;
};

class TOstrakEngineManager : public TOstrakTableSettings {
 public:
  TOstrakEngineManager();
  // Shuts the engine down first.
  virtual ~TOstrakEngineManager();
  TOstrakEngineManager(const TOstrakEngineManager&) = delete;
  TOstrakEngineManager& operator=(const TOstrakEngineManager&) = delete;

  // Running state and mode.
  std::atomic<bool> Active{false};
  bool ServerEngine = false;
  TOstrakCriticalSection EngineLock;
  std::unique_ptr<TOstrakServerManagerIntf> ServerManager;
  // Made by the server subsystem; a server-mode Startup needs it.
  TOstrakServerManagerFactory ServerManagerFactory;
  // Handed to the server's factory by Startup, like the two server keys;
  // changed only while inactive, never logged.
  std::string ServerDefaultAdminPassword = platform::kDbDefaultAdminPassword;

  // Guards the last-error record (re-entrant).
  TOstrakCriticalSection ErrorLock;
  // Errors pending from the file and socket layers: the next raise moves them
  // into the record. PendingOSError holds the operating-system error number,
  // PendingSocketError the socket error number; like the OS layer's own last
  // error they are kept per thread, so one thread's failure never shows up in
  // another thread's message.
  TOstrakThreadPendingError PendingOSError{TOstrakThreadPendingError::kOsErrorSlot};
  TOstrakThreadPendingError PendingSocketError{TOstrakThreadPendingError::kSocketErrorSlot};

  // The engine's locales, loaded by Startup and emptied by Shutdown.
  TOstrakLocales Locales;

  // Limits and lock layout, set by Startup.
  int64_t MaxTableFileSize = 0;
  uint32_t MaxRecordCount = 0;
  std::string LockFileName = "ostrak.lck";
  int64_t LockFileBase = 0;
  int64_t DataLockBase = 0;
  int64_t DirectoryRegionSize = 0;
  int64_t TransactionByteCount = 0;
  int64_t ReadRegionSize = 0;
  int64_t WriteRegionSize = 0;
  int64_t AllTablesRegionSize = 0;
  int64_t RecordAreaSize = 0;
  int64_t TransactionBase = 0;
  int64_t ReadTableBase = 0;
  int64_t WriteTableBase = 0;
  int64_t SemaphoreBase = 0;
  int64_t MaxSemaphore = 0;

  // The shared open-file registries: owned file objects, each list kept
  // sorted by its registry operations and guarded by its read/write lock,
  // which is taken before any lock of a file in it.
  TOstrakObjectList PhysicalFiles{true};
  TOstrakReadWriteLock PhysicalFilesLock;
  TOstrakObjectList MemoryFiles{true};
  TOstrakReadWriteLock MemoryFilesLock;

  std::string EngineSignature;
  TOstrakMD5Digest EngineSignatureDigest{};

  // The largest remote message a server connection takes once its session
  // is logged in, as received. Before login a connection takes
  // kPreLoginMessageLimit only.
  uint32_t MaxMessageSize = 256u * 1024 * 1024;
  // The most a server inflates a compressed request to: the largest request
  // (a record block or a BLOB piece, kMaxRecordBlockBytes) and room for its
  // other values. Requests that carry only names, handles and one record
  // inflate to 1 MiB at most (the server's request table).
  std::atomic<uint32_t> MaxInflatedRequestSize{(16u + 4u) << 20};
  // The request buffers of all a server's connections together, beyond the
  // first 64 KiB each has, take at most this much; a request waits for its
  // share. At least two of the largest requests (announced and inflated).
  std::atomic<uint64_t> ServerRequestMemory{256u << 20};
  // The reply buffers of all a server's connections together, beyond the
  // first 64 KiB each has, take at most this much, until they are sent; a
  // reply waits for its share up to the connection time-out and is refused
  // with OSTRAK_OSENOMEM after. At least one of the largest replies (a
  // record block or a BLOB piece, kMaxRecordBlockBytes, and its values).
  std::atomic<uint64_t> ServerReplyMemory{256u << 20};
  // Before login a server connection gets this many seconds to log in (or
  // re-connect) and is closed after; at most ServerPreLoginPerAddress such
  // connections of one address and ServerPreLoginTotal in all are served.
  // The total is large: admission is decided before a thread is given, and
  // past the total a newcomer puts out a connection of a fuller address, so
  // an attacker needs more addresses than the total to reach a client's.
  std::atomic<uint32_t> ServerLoginTimeoutSeconds{10};
  std::atomic<uint32_t> ServerPreLoginPerAddress{8};
  std::atomic<uint32_t> ServerPreLoginTotal{512};
  // A user changes its own password at most this often in any minute.
  std::atomic<uint32_t> ServerPasswordChangesPerMinute{5};

  // Table writes on disk go through a rollback journal. Off only to measure
  // what the journal costs: without it a killed writer can tear a table.
  bool JournalTableWrites = true;

  // Registered custom-function descriptions, numbered from 1 (slot n is
  // CustomFunctions[n - 1]); malloc blocks owned by the manager.
  uint16_t CustomFunctionCount = 0;
  std::array<uint8_t*, MaxCustomFunctions> CustomFunctions{};

  // Service-handler slots, in slot order.
  TCryptoInitHandler CryptoInitHandler;
  TEncryptBlockHandler EncryptBlockHandler;
  TDecryptBlockHandler DecryptBlockHandler;
  TCryptoResetHandler CryptoResetHandler;
  TCompressHandler CompressHandler;
  TDecompressHandler DecompressHandler;
  TTextIndexFilterHandler TextIndexFilterHandler;
  TTextIndexTokenFilterHandler TextIndexTokenFilterHandler;
  TCustomFunctionHandler CustomFunctionHandler;
  TLoadCustomFunctionsHandler LoadCustomFunctionsHandler;
  TRecordTriggerHandler RecordTriggerHandler;
  TRecordErrorHandler RecordErrorHandler;
  TTransactionTriggerHandler TransactionTriggerHandler;
  TSQLTriggerHandler SQLTriggerHandler;
  TServerStartHandler ServerStartHandler;
  TServerStopHandler ServerStopHandler;
  TServerLogEventHandler ServerLogEventHandler;
  TServerLogCountHandler ServerLogCountHandler;
  TServerLogRecordHandler ServerLogRecordHandler;
  TServerConnectHandler ServerConnectHandler;
  TServerReconnectHandler ServerReconnectHandler;
  TServerLoginHandler ServerLoginHandler;
  TServerLogoutHandler ServerLogoutHandler;
  TServerDisconnectHandler ServerDisconnectHandler;
  TServerScheduledEventHandler ServerScheduledEventHandler;
  TServerProcedureHandler ServerProcedureHandler;
  // Goes with the record trigger and error slots; without it an installed
  // one is taken as one that acts on every appended record.
  TAppendEventsSetHandler AppendEventsSetHandler;

  // Every engine session of the process: the items are TOstrakEngineSession
  // pointers the list owns. Guarded by SessionsLock.
  TOstrakObjectList Sessions;
  TOstrakCriticalSection SessionsLock;

  // Diagnostic lines of the engine (for example a table file kept aside
  // before it is rebuilt): standard error unless the application installs a
  // sink. Set only while the engine is inactive, like the handler slots.
  std::function<void(const std::string& line)> DiagnosticLog;
  void LogDiagnostic(const std::string& line) {
    if (DiagnosticLog) DiagnosticLog(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }

  // Start and stop.
  void SetEngineSignature(const std::string& signature);
  void Startup(const std::string& lockFileName, const std::string& serverName,
               const std::string& serverDescription, const std::string& serverMainAddress,
               int32_t serverMainPort, int32_t serverMainThreadCacheSize,
               const std::string& serverAdminAddress, int32_t serverAdminPort,
               int32_t serverAdminThreadCacheSize, bool serverEncryptedOnly,
               const std::string& serverEncryptionPassword, const std::string& serverConfigFileName,
               const std::string& serverConfigPassword, uint16_t connectionLimit);
  void Shutdown();

  void Lock();
  void Unlock();

  // Sessions. CreateSession lives with the session manager; it appends the
  // new session to Sessions under SessionsLock.
  void LockSessions();
  void UnlockSessions();
  TOstrakSessionManager* CreateSession();
  // Removes the session by identity and frees it; nothing when not listed.
  void FreeSession(TOstrakEngineSession* session);
  void FreeAllSessions();

  // Locales (the list is in EngineLocales.h).
  void LoadLocales();
  bool IsValidLocaleID(uint32_t localeId) const;
  bool LocaleNameExists(std::string_view name) const;
  uint32_t GetLocaleIDByName(std::string_view name) const;
  const TOstrakSortTable& GetLocaleSortTable(uint32_t localeId) const;
  void GetLocaleSettings(uint32_t localeId, TOstrakLocaleSettings& settings) const;
  // Read and replace the user-default format settings.
  void SaveFormatSettings(TOstrakLocaleSettings& settings) const;
  void RestoreFormatSettings(const TOstrakLocaleSettings& settings);

  // A random read-lock byte, 1 to 65534.
  uint16_t RandomReadByte();

  // Database server administration (nothing on a client engine).
  void GetServerUserNames(std::vector<std::string>& list);
  void GetServerDatabaseNames(std::vector<std::string>& list);
  void AddServerUser(const std::string& userName, const std::string& password, const std::string& description,
                     bool administrator, uint16_t maxConnections);
  // 11291 when the user is unknown.
  void SetServerUserPassword(const std::string& userName, const std::string& password);
  void AddServerDatabase(const std::string& databaseName, const std::string& description,
                         const std::string& directory);
  void AddServerDatabaseUser(const std::string& databaseName, const std::string& userName, uint32_t rights);
  void StartAdminServer();
  void StartMainServer();

  // Errors.
  [[noreturn]] void RaiseError(uint16_t code, const std::string& server = {}, const std::string& user = {},
                               const std::string& database = {}, const std::string& table = {},
                               const std::string& field = {}, const std::string& index = {},
                               const std::string& message = {}, const std::string& procedure = {},
                               const std::string& event = {}, int32_t line = 0, int32_t column = 0,
                               int32_t number = 0);
  // The engine code of the thread's last operating-system error; keeps the
  // operating-system number itself in PendingOSError.
  uint16_t GetLastOSError();
  void SetSocketError(uint32_t code);
  void LockErrorInfo();
  void UnlockErrorInfo();
  void SetErrorInfo(uint16_t code, uint32_t osError, uint32_t socketError, const std::string& server,
                    const std::string& user, const std::string& database, const std::string& table,
                    const std::string& field, const std::string& index, const std::string& message,
                    const std::string& procedure, const std::string& event, int32_t line, int32_t column,
                    int32_t number);
  // Zeroes the code and both error numbers, empties the texts and zeroes Line
  // and Column.
  void ClearErrorInfo();
  // A copy of the last-error record, taken under the error lock.
  TOstrakErrorInfo GetErrorInfo();

  // Encryption (ServiceHandlers.cpp).
  void CryptoInit(const void* key, int32_t keyLen, void*& context, int32_t& contextSize);
  void EncryptBlock(void* context, void* block);
  void DecryptBlock(void* context, void* block);
  void CryptoReset(void* context);
  void EncryptBuffer(void* context, void* buffer, int32_t size);
  void DecryptBuffer(void* context, void* buffer, int32_t size);

  // Compression: failures raise 15001 / 15002 without context. The
  // decompressed result is never longer than `maxOutBytes`.
  void CompressBuffer(const void* inBuffer, int32_t inBytes, uint8_t level, void*& outBuffer,
                      int32_t& outBytes);
  void DecompressBuffer(const void* inBuffer, int32_t inBytes, void*& outBuffer, int32_t& outBytes,
                        size_t maxOutBytes = kDefaultDecompressLimit);

  // Full text.
  void GetDefaultTextIndexParams(TOstrakLocaleStringList& stopWords, TOstrakCharSet& spaceChars,
                                 TOstrakCharSet& includeChars);
  // OutBuffer is a new malloc block when the filter changed the text, else
  // InBuffer itself.
  void DoTextIndexFilter(const std::string& tableName, const std::string& fieldName, const void* inBuffer,
                         int32_t inLength, const void*& outBuffer, int32_t& outLength);
  void DoTextIndexTokenFilter(const std::string& tableName, const std::string& fieldName,
                              const std::string& token, bool& include);
  void SplitTextIndexWords(const std::string& tableName, const std::string& fieldName, const char* text,
                           int32_t textLength, TOstrakLocaleStringList& words, const TOstrakCharSet& spaceChars,
                           const TOstrakCharSet& includeChars, bool countMode, bool allowWildcards);

  // Custom functions.
  void LoadCustomFunctions();
  void FreeCustomFunctions();
  const uint8_t* FindCustomFunction(const std::string& name) const;
  void DoCustomFunction(const std::string& functionName, uint16_t paramCount, const void* fieldDefs,
                        uint16_t maxFields, const void* recordBuffer, uint8_t resultType, uint8_t resultSubType,
                        int32_t& resultSize, void*& resultBuffer, const TOstrakFieldTransfer* transfer);

  // Triggers: the session is marked a client session for the call.
  void DoRecordTrigger(uint8_t kind, TOstrakEngineSession* session, TOstrakDatabaseManager* database,
                       TOstrakCursor* cursor, int32_t recordNumber, void* recordBuffer, void* oldRecordBuffer);
  void DoRecordErrorTrigger(uint8_t kind, TOstrakEngineSession* session, TOstrakDatabaseManager* database,
                            TOstrakCursor* cursor, int32_t recordNumber, void* recordBuffer,
                            const std::exception& error, uint8_t& action);
  // Whether a record trigger or error handler may act on an appended record
  // now: false where none is installed, or where AppendEventsSetHandler says
  // the layer above has none set.
  bool AppendEventsMayAct() const;
  void DoTransactionTrigger(uint8_t kind, TOstrakEngineSession* session, const TOstrakLocaleStringList* tables,
                            TOstrakDatabaseManager* database);
  void DoSQLTrigger(TOstrakEngineSession* session, TOstrakDatabaseManager* database, uint8_t statementType,
                    const std::string& sql, double executionTime, int32_t rowsAffected);

  // Server events: only on a server engine with the slot assigned.
  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TLogRecord& logRecord);
  int32_t DoServerLogCount();
  void DoServerLogRecord(int32_t number, TLogRecord& logRecord);
  void* DoServerConnect(bool isEncrypted, const std::string& connectAddress);
  void DoServerReconnect(bool isEncrypted, const std::string& connectAddress, void* userData);
  void DoServerLogin(const std::string& userName, void* userData);
  void DoServerLogout(void*& userData);
  void DoServerDisconnect(void* userData, const std::string& lastConnectAddress);
  void DoServerScheduledEvent(const std::string& eventName, bool& completed);
  void DoServerProcedure(TOstrakEngineSession* session, TOstrakServerProcedureCall& call);

 private:
  TOstrakErrorInfo lastError_;  // guarded by ErrorLock
  std::mutex randomLock_;
  std::mt19937 random_;
};

// The engine manager registered by its owner (the engine instance; tests make
// and register their own). No check: valid while the owner keeps it.
TOstrakEngineManager* GetEngineManager();
void RegisterEngineManager(TOstrakEngineManager* manager);

// A table's file name without the registered engine's data extension, or with
// `temporary` its temporary-table extension (compared ignoring case); the
// name as it is when there is no engine or that extension is empty.
std::string WithoutTableExtension(const std::string& name, bool temporary = false);

}  // namespace ostrak

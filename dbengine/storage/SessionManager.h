// TOstrakSessionManager: one engine session. It holds the settings the table
// and lock code read, the passwords that open encrypted tables, the open
// databases and the callbacks through which the engine asks the application.
//
// Rules kept:
// - A session is used by one thread at a time; its setters and lists take no
//   lock. RequestLock admits one remote request at a time.
// - Databases holds at most 512 open databases; each open adds a use, each
//   close drops one and frees the database at 0 (never while it is closing).
// - Local databases match by directory exactly (names on disk are case
//   sensitive) and, when asked, by name without regard to case.
// - A removed password is kept until the session ends and taken back when the
//   same text is added again. Passwords, their digests and key schedules are
//   never logged, traced or shown; schedules are wiped before they are freed.
// - The default private directory is a directory of the session's own, made
//   with mode 0700 under the user's temporary folder when it is first asked
//   for, and removed with the session, so no other user can plant names or
//   links in it. Its name carries the process number, so the first session
//   of a later process removes the folders of processes that are gone.
//   The database server puts its sessions' folders under its own temporary
//   directory instead (SetOwnPrivateDirectoryBase).
// - Remote requests need the message protocol; until it is there they raise
//   11276 (connection lost) and keep nothing locally.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/util/Md5.h"
#include "dbengine/util/ObjectLists.h"
#include "dbengine/util/Threads.h"
#include "platform/SettingKeys.h"

namespace ostrak {

class TOstrakEngineManager;
class TOstrakDatabaseManager;
class TOstrakSessionManager;
struct TOstrakTraceRecord;
struct TOstrakServerProcedureCall;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

// The built-in key text of encrypted remote messages: the default of the
// dbEncryptionPassword setting. Never logged or shown.
inline constexpr const char* DefaultRemoteEncryptionPassword = platform::kDbDefaultPassword;
inline constexpr int32_t MaxSessionDatabases = 512;

class TOstrakPassword : public TOstrakBaseObject {
 public:
  explicit TOstrakPassword(TOstrakSessionManager* session);
  ~TOstrakPassword() override;
  TOstrakPassword(const TOstrakPassword&) = delete;
  TOstrakPassword& operator=(const TOstrakPassword&) = delete;

  TOstrakSessionManager* Session;
  std::string Text;
  TOstrakMD5Digest Digest{};
  void* KeySchedule = nullptr;
  int32_t KeyScheduleSize = 0;

  // Stores the text, its digest and a new key schedule built from the digest.
  void SetPassword(const std::string& text);
  // Decrypts a copy of the 16 bytes with the schedule and compares them with
  // the digest.
  bool MatchesDigest(const uint8_t encrypted[16]);
  bool SameText(const std::string& text) const { return Text == text; }
  // Copies text, digest and the schedule reference (not owned by the copy).
  void Assign(const TOstrakPassword& source);

 private:
  void FreeSchedule();
  TOstrakEngineManager& Engine();
  bool ownsSchedule_ = false;
};

using TOstrakLoginEvent = std::function<bool(std::string& userName, std::string& password)>;
using TOstrakTimeoutEvent = std::function<void(bool& stayConnected)>;
using TOstrakProgressEvent = std::function<void(int32_t numBytes, int32_t percentDone)>;
using TOstrakTraceEvent = std::function<void(const TOstrakTraceRecord& record)>;
using TOstrakReconnectEvent = std::function<void(bool& continueReconnect, bool& stopAsking)>;
using TOstrakDatabaseDirectoryEvent =
    std::function<void(const std::string& databaseName, std::string& directory)>;
using TOstrakDatabaseRightsEvent =
    std::function<void(const std::string& databaseName, uint32_t& rights)>;
using TOstrakCheckDatabaseRightEvent =
    std::function<void(TOstrakDatabaseManager* database, int32_t right)>;
using TOstrakPasswordEvent = std::function<bool()>;
using TOstrakProcedureProgressEvent =
    std::function<void(const std::string& status, int32_t percentDone, bool& abort)>;
using TOstrakObjectClosedEvent = std::function<void(TOstrakBaseObject* object)>;

class TOstrakSessionManager : public TOstrakBaseObject, public TOstrakEngineSession {
 public:
  explicit TOstrakSessionManager(TOstrakEngineManager* owner);
  ~TOstrakSessionManager() override;
  TOstrakSessionManager(const TOstrakSessionManager&) = delete;
  TOstrakSessionManager& operator=(const TOstrakSessionManager&) = delete;

  TOstrakEngineManager* Owner;

  // Settings.
  std::string Name;
  uint16_t ProgressSteps = 20;
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;
  uint8_t LockRetryCount = 15;
  uint16_t LockWaitTime = 100;
  TLockProtocol LockProtocol = lpPessimistic;
  // The last auto-increment value an append of this session gave (the SQL
  // engine reads it back).
  uint32_t LastAutoIncValue = 0;
  bool Remote = false;
  bool ClientSession = false;
  bool RemoteEncryption = false;
  std::string RemoteEncryptionPassword = DefaultRemoteEncryptionPassword;
  uint8_t RemoteCompression = 0;
  std::string RemoteHost;
  std::string RemoteAddress = "127.0.0.1";
  int32_t RemotePort = 12005;
  std::string RemoteService;
  std::string RemoteUser;
  std::string RemotePassword;
  bool RemoteTrace = false;
  uint16_t RemoteTimeout = 300;
  bool RemotePing = false;
  uint16_t RemotePingInterval = 60;

  // Collections and state.
  TOstrakHandleObjects Databases{MaxSessionDatabases, false};
  std::vector<std::unique_ptr<TOstrakPassword>> Passwords;
  std::vector<std::unique_ptr<TOstrakPassword>> RemovedPasswords;
  TOstrakCriticalSection RequestLock;
  TOstrakThreadTimer PingTimer;
  // Connection state (set by the remote connection).
  bool Connected = false;
  bool LoggedIn = false;
  int64_t ServerVersion = 0;

  // Callbacks; an empty one is not called.
  TOstrakLoginEvent OnLogin;
  TOstrakTimeoutEvent OnTimeout;
  TOstrakProgressEvent OnSendProgress;
  TOstrakProgressEvent OnReceiveProgress;
  TOstrakTraceEvent OnTrace;
  TOstrakReconnectEvent OnReconnect;
  TOstrakDatabaseDirectoryEvent OnDatabaseDirectory;
  TOstrakDatabaseRightsEvent OnDatabaseRights;
  TOstrakCheckDatabaseRightEvent OnCheckDatabaseRight;
  TOstrakProcedureProgressEvent OnProcedureProgress;
  TOstrakObjectClosedEvent OnStatementClosed;
  TOstrakObjectClosedEvent OnCursorClosed;

  // Setters.
  void SetProgressSteps(uint16_t value);
  void SetForceBufferFlush(bool value);
  void SetStrictChangeDetection(bool value);
  void SetLockRetryCount(uint8_t value);
  void SetLockWaitTime(uint16_t value);
  void SetLockProtocol(TLockProtocol value);
  // Only while not connected.
  void SetRemote(bool value);
  void SetRemoteEncryption(bool value);
  void SetRemoteEncryptionPassword(const std::string& value);
  void SetPrivateDirectory(const std::string& value);
  // The folder under which the session's own private directory is made
  // (default: the user's temporary folder). Only before it is made.
  void SetOwnPrivateDirectoryBase(const std::string& folder);
  // The stored directory, or the current directory with a trailing "/".
  std::string GetPrivateDirectory();
  const std::string& StoredPrivateDirectory() const { return privateDirectory_; }
  uint16_t GetProgressPercentStep() const;
  bool IsServerSession() const;
  bool GetClientSession() const override { return ClientSession; }
  void SetClientSession(bool value) override;
  // Writes the reserve slot while the session is a client session.
  void SetPasswordHandler(const TOstrakPasswordEvent& handler);
  const TOstrakPasswordEvent& ActivePasswordHandler() const { return passwordHandler_; }
  const TOstrakPasswordEvent& ReservePasswordHandler() const { return reservePasswordHandler_; }
  std::string GetRemoteServerAddress() const;

  // Passwords.
  void AddPassword(const std::string& text);
  void RemovePassword(const std::string& text);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& text);
  TOstrakPassword* FindPassword(const std::string& text);
  TOstrakPassword* FindPasswordForDigest(const uint8_t encrypted[16]);

  // Databases.
  TOstrakDatabaseManager* OpenDataDirectory(const std::string& name, const std::string& directory,
                                            bool matchName, bool noServerRequest,
                                            bool keepTablesOpen);
  void CloseDataDirectory(TOstrakDatabaseManager* database, bool noServerRequest);
  void CloseAllDatabases(bool includingTables);

  // Callback calls.
  void DoGetDatabaseDirectory(const std::string& databaseName, std::string& directory);
  void DoGetDatabaseRights(const std::string& databaseName, uint32_t& rights);
  void DoCheckDatabaseRight(TOstrakDatabaseManager* database, int32_t right);
  bool DoPassword();
  void DoProcedureProgress(const std::string& status, int32_t percentDone, bool& abort);
  void DoStatementClosed(TOstrakBaseObject* statement);
  void DoCursorClosed(TOstrakBaseObject* cursor);
  void CallServerProcedure(TOstrakServerProcedureCall& call);

  // The remote connection. On a remote session Connect, Login,
  // SendSessionParams and GetRemoteServerName raise 11276 until the remote
  // client is there; on a local one they do nothing and the server name is
  // "". Logout never raises and acts only on a logged-in session.
  void Connect();
  void Login();
  void SendSessionParams();
  void Logout();
  std::string GetRemoteServerName();

  // The component that wraps this session (not owned), and a wrapper that a
  // handler bridge made for it: owned, freed with the session after its
  // databases (whose wrappers refer to it).
  TOstrakBaseObject* Component = nullptr;
  std::unique_ptr<TOstrakBaseObject> OwnedComponent;

 private:
  // A changed setting goes to the server of a logged-in remote session.
  void SessionParamsChanged();
  [[noreturn]] void RaiseRemoteUnavailable();
  void MakeOwnPrivateDirectory();
  void RemoveOwnPrivateDirectory();

  std::string privateDirectory_;
  std::string ownPrivateDirectory_;  // made by this session, removed with it
  std::string ownPrivateDirectoryBase_;  // empty: the user's temporary folder
  bool usesOwnPrivateDirectory_ = true;
  TOstrakPasswordEvent passwordHandler_;
  TOstrakPasswordEvent reservePasswordHandler_;
};

}  // namespace ostrak

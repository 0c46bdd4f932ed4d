// TOstrakServerManager: the database server. It owns the two listeners, the
// configuration, the session list, the log routine, the dead-session sweep
// and the event timer, and serves the connection threads as their host.
//
// Rules kept:
// - Lock order: the session list's read/write lock is never held while a
//   session's own lock is waited for; a session is freed only by the thread
//   that holds its lock. The log lock serialises the host's log handlers.
// - Logging never raises: a failing host log handler is dropped, so an error
//   logged from a catch branch or a timer cannot end the process.
// - Ages (uptime, dead sessions) come from a monotonic clock the manager
//   owns (tests replace it); local and UTC times from the wall clock.
// - Admin sessions share the session list but are never counted, listed or
//   swept as the main port's sessions; each call acts on one class only.
// - The main listener starts and stops at an administrator's request, on
//   the port it first listened on; never again once shutdown began. The
//   admin listener listens on the loopback address unless an address is
//   named for it.
// - Before login (both listeners alike): connections are admitted within
//   the engine's per-address and total bounds (PreLoginConnections.h) and
//   closed when they have not logged in within ServerLoginTimeoutSeconds;
//   the handshake's connection limit counts logged-in sessions only, so
//   connections that never log in lock nobody out.
// - The warning that "Admin" still has the built-in password is written
//   when a listener opens and that password still logs in, once.
// - The listeners' own warnings (accept failures, refusals) reach the log;
//   a timer writes the counts of pre-login refusals still pending.
// - Logging never lets a peer's text forge a line: control characters in
//   every text of an entry are written escaped (ServerLogRecord.h).
// - Scheduled events: the check marks an event running (under the
//   configuration's lock) before its thread starts, and only its thread
//   clears the mark, so one event never runs on two threads. Event threads
//   are joinable and kept here until they end.
// - Shutdown: timers stopped and joined, event threads joined (a host job
//   that is still running delays the shutdown until it returns), listeners
//   closed (their threads joined), sessions freed, configuration saved.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/server/PreLoginConnections.h"
#include "dbengine/server/RequestBudget.h"
#include "dbengine/server/ServerConfiguration.h"
#include "dbengine/server/ServerHost.h"
#include "dbengine/server/ServerSession.h"
#include "dbengine/server/ServerSocket.h"
#include "dbengine/server/SessionHost.h"

namespace ostrak {

class TOstrakServerThread;
class TOstrakScheduledEventThread;

// How long a session lookup waits for a session busy with a request.
inline constexpr uint32_t SessionLockTimeoutMs = 2000;

class TOstrakServerManager : public TOstrakServerManagerIntf, public IOstrakServerHost, public IOstrakSessionHost {
 public:
  // Raises when the configuration file exists but cannot be read (the
  // engine then stays inactive and the file untouched).
  TOstrakServerManager(TOstrakEngineManager& engine, const TOstrakServerSettings& settings);
  ~TOstrakServerManager() override;

  // Listeners.
  void StartMainServer() override;
  void StopMainServer();
  void StartAdminServer() override;
  void StopAdminServer();
  uint16_t MainPort() { return mainSocket_.GetBoundPort(); }
  uint16_t AdminPort() { return adminSocket_.GetBoundPort(); }
  // Whole seconds since the main listener started; -1 while it is stopped.
  int64_t GetUptime();
  double GetMemoryUsage() { return 0.0; }

  // Configuration (TOstrakServerManagerIntf).
  std::string GetServerName() const override { return serverName_; }
  void GetUserNames(std::vector<std::string>& list) override;
  void GetDatabaseNames(std::vector<std::string>& list) override;
  bool AddUser(const std::string& userName, const std::string& password, const std::string& description,
               bool administrator, uint16_t maxConnections) override;
  bool AddDatabase(const std::string& databaseName, const std::string& description, bool& invalid,
                   const std::string& directory) override;
  bool GetDatabase(const std::string& databaseName, std::string& description, std::string& directory) override;
  bool AddDatabaseUser(const std::string& databaseName, const std::string& userName, uint32_t rights) override;
  bool EnsureUserPassword(const std::string& userName, const std::string& password) override;
  TOstrakServerConfiguration& Configuration() { return *configuration_; }
  const std::string& ConfigFileName() const { return configFileName_; }

  // Log.
  void LogEvent(const TOstrakLogEntry& entry) override;
  void LogEvent(const TOstrakServerLogEntry& entry) override;
  int32_t GetLogCount();
  TLogRecord GetLogRecord(int32_t number);

  // IOstrakServerHost.
  void GetKeySchedule(const void*& schedule, int32_t& size) override;
  uint32_t ConnectionTimeoutMs() override;
  uint32_t LoginTimeoutMs() override;
  uint32_t InflatedRequestCap() override;
  bool ClaimRequestMemory(uint64_t bytes, int64_t deadlineMs,
                          const std::function<bool()>& stopping) override;
  void ReleaseRequestMemory(uint64_t bytes) override;
  TOstrakRequestBudget& RequestBudget() { return requestBudget_; }
  bool ClaimReplyMemory(uint64_t bytes, int64_t deadlineMs, const std::function<bool()>& stopping) override;
  void ReleaseReplyMemory(uint64_t bytes) override;
  TOstrakRequestBudget& ReplyBudget() { return replyBudget_; }
  void ConnectionLoggedIn(const TOstrakServerClientSocketWrapper* connection) override;
  void DetachConnection(TOstrakBaseServerThread& thread) override;
  TOstrakServerClientThread* CreateServerThread(TOstrakServerSocketWrapper& owner) override;

  // IOstrakSessionHost.
  TOstrakEngineManager& Engine() override { return engine_; }
  std::string ServerName() override { return serverName_; }
  std::string ServerDescription() override { return serverDescription_; }
  std::string TempDirectory() override;
  int64_t MonotonicNowMs() override { return MonotonicClock(); }
  double LocalNow() override;
  double UtcNow() override;
  bool IsAdministrator(const std::string& userName) override;
  uint32_t GetDatabaseRights(const std::string& userName, const std::string& databaseName) override;
  bool GetDatabaseDirectory(const std::string& userName, const std::string& databaseName,
                            std::string& directory) override;
  bool DatabaseExists(const std::string& databaseName) override;
  bool GetDatabaseUser(const std::string& databaseName, const std::string& userName, uint32_t& rights) override;
  void GetDatabaseNamesForUser(const std::string& userName, std::vector<std::string>& list) override;
  void GetProcedureNamesForUser(const std::string& userName, std::vector<std::string>& list) override;
  bool CanExecuteProcedure(const std::string& userName, const std::string& procedureName) override;
  bool SetUserPassword(const std::string& userName, const std::string& password) override;
  // At most the engine's ServerPasswordChangesPerMinute per user in any 60 s.
  bool TakePasswordChange(const std::string& userName) override;

  // Sessions. A session returned locked is unlocked with UnlockSession.
  // A new session for the thread, registered, attached and locked; its
  // connect event fired.
  TOstrakServerSession* CreateServerSession(IOstrakServerConnection& thread);
  // The session of `handle`, locked when asked (10243 after the time-out);
  // nullptr when there is none or it is not a server session.
  TOstrakServerSession* FindServerSession(uint32_t handle, bool lock);
  // Takes the session back for the thread: the identity, encryption and
  // proof of ownership must hold (TOstrakBaseSession::JudgeReconnection),
  // and the proof's number is claimed, before the wait for the session and
  // before its other connection is closed; a connection of its user is
  // counted. Attached: left locked, as the re-connection answers under it.
  // A session whose user is at the limit stays dead. A session taken from
  // another address than its last one is logged as a warning.
  enum class TReconnect { NotFound, NotProved, EncryptionRequired, UserLimit, Attached };
  TReconnect ReconnectServerSession(IOstrakServerConnection& thread, uint32_t handle,
                                    const std::string& sessionId,
                                    const TOstrakReconnectProof& proof,
                                    TOstrakServerSession*& session);
  bool EncryptedOnly() const { return encryptedOnly_; }
  // A checked login: the user name set and the session's proof secret made
  // from the password it logged in with.
  void LoginServerSession(TOstrakServerSession& session, const std::string& userName,
                          const std::string& password);
  void UnlockSession(TOstrakBaseSession* session);
  // The end of `thread`'s connection: its session is detached (freed when
  // never logged in). Acts only on a session attached to that thread.
  bool DisconnectSession(uint32_t handle, const IOstrakServerConnection* thread);
  // Logout or removal: the session is freed. With `closeOther` (an
  // administrator's request) its connection is closed first, so that a
  // request it is busy with lets go; 10243 when it does not within the
  // lookup's time-out.
  bool RemoveSession(uint32_t handle, bool closeOther = false);
  // An administrator's disconnect: the session's connection is closed (as
  // above) and the session detached, staying as a dead session when logged in.
  bool DisconnectSessionByAdmin(uint32_t handle);

  // Admin sessions, by the same rules as the main port's for their own
  // class: never counted among the server's sessions nor in its limit.
  TOstrakAdminSession* CreateAdminSession(IOstrakServerConnection& thread);
  TOstrakAdminSession* FindAdminSession(uint32_t handle, bool lock);
  TReconnect ReconnectAdminSession(IOstrakServerConnection& thread, uint32_t handle,
                                   const std::string& sessionId, const TOstrakReconnectProof& proof,
                                   TOstrakAdminSession*& session);
  void LoginAdminSession(TOstrakAdminSession& session, const std::string& userName,
                         const std::string& password);
  bool DetachAdminSession(uint32_t handle, const IOstrakServerConnection* thread);
  bool LogoutAdminSession(uint32_t handle);

  // The dead-session sweep runs every `seconds` (0 stops it).
  void SetDeadSessionInterval(uint16_t seconds);
  // Whether the sweep's timer runs, and its interval.
  bool DeadSessionSweepRunning();
  uint32_t DeadSessionSweepIntervalMs();
  const std::string& MainAddress() const { return mainAddress_; }
  const std::string& AdminAddress() const { return adminAddress_; }
  void RemoveDeadSessions();
  int32_t GetSessionCount();
  int32_t GetConnectedSessionCount();
  bool GetSessionInfo(int32_t number, TOstrakSessionInfo& info);
  // Logged-in main-port sessions attached to a connection.
  int32_t GetLoggedInConnectionCount();
  // A handshake is taken while the logged-in connections are fewer than
  // MaxConnections.
  bool CanAcceptConnection();
  // Connections of both listeners that have not logged in yet.
  TOstrakPreLoginConnections& PreLogin() { return preLogin_; }

  // Scheduled events. Called by the event timer every minute: starts every
  // event due at the local time, each on a thread of its own.
  void CheckScheduledEvents();
  // Waits for the end of every event thread started so far.
  void WaitScheduledEvents();

  // Test seams: the monotonic clock (ms), and the wait of a refused login
  // (false when the server stopped meanwhile).
  std::function<int64_t()> MonotonicClock;
  std::function<void(uint32_t ms)> LoginDelayWait;
  void WaitLoginDelay(uint32_t ms);

 private:
  // Server sessions for which `keep` holds, under the sessions lock.
  int32_t CountServerSessions(bool (*keep)(TOstrakBaseSession&));
  // Locks the session of `handle` within the time-out (10243 after it),
  // closing its other connection first when asked and its owner is proved.
  // False when there is no such session or the identity does not match.
  bool LockSession(uint32_t handle, TOstrakBaseSession*& session, uint32_t timeoutMs, bool closeOther,
                   const std::function<bool(TOstrakBaseSession&)>& identity);
  // The session of `handle` when it is of the wanted class (server or
  // admin), locked; nullptr otherwise.
  TOstrakBaseSession* LockSessionOf(uint32_t handle, bool server, bool closeOther);
  TOstrakBaseSession* FindSessionOf(uint32_t handle, bool server, bool lock);
  // Registers, attaches and fires the connect hook; returned locked.
  TOstrakBaseSession* RegisterSession(std::unique_ptr<TOstrakBaseSession> session,
                                      IOstrakServerConnection& thread);
  TReconnect ReconnectSession(IOstrakServerConnection& thread, uint32_t handle,
                              const std::string& sessionId, const TOstrakReconnectProof& proof,
                              bool server, TOstrakBaseSession*& session);
  // Of a locked session: detached (freed when never logged in), or freed.
  void DetachLocked(TOstrakBaseSession* session);
  // Detaches a main-port (`serverSession`) or admin session from `thread`,
  // the connection it is attached to; false for any other connection.
  bool DetachFromConnection(uint32_t handle, const IOstrakServerConnection* thread, bool serverSession);
  bool GoneAfterClose(uint32_t handle, bool existed);
  void RemoveLocked(TOstrakBaseSession* session);
  TOstrakBaseSession* SessionAt(uint32_t handle);
  void FreeSession(TOstrakBaseSession* session, uint8_t category, const std::string& failureText);
  void FreeAllSessions();
  void StartListener(TOstrakServerSocket& socket, const std::string& address, int32_t port, int32_t cacheSize,
                     const std::string& what, const std::string& internalText);
  void StopListener(TOstrakServerSocket& socket, const std::string& address, int32_t port,
                    const std::string& what, const std::string& internalText);
  void Log(uint8_t eventType, uint8_t category, const std::string& message);
  // An entry about a session, with its connection's fields when attached.
  void LogSession(uint8_t eventType, uint8_t category, const std::string& message, TOstrakBaseSession& session,
                  const std::string& userName);
  void FreeKeySchedule();
  friend class TOstrakScheduledEventThread;
  // Starts the thread of an event already marked running.
  void StartScheduledEvent(const std::string& name);
  // An event thread's body: the host's job, its outcome logged and recorded.
  void RunScheduledEvent(const std::string& name);

  TOstrakEngineManager& engine_;
  std::string serverName_, serverDescription_;
  std::string mainAddress_, adminAddress_;
  int32_t mainPort_, adminPort_, mainCacheSize_, adminCacheSize_;
  bool encryptedOnly_;
  std::string configFileName_;
  void* keySchedule_ = nullptr;
  int32_t keyScheduleSize_ = 0;
  std::unique_ptr<TOstrakServerConfiguration> configuration_;
  TOstrakPreLoginConnections preLogin_;
  TOstrakRequestBudget requestBudget_;
  TOstrakRequestBudget replyBudget_;
  TOstrakServerSocket mainSocket_, adminSocket_;
  std::atomic<bool> stopped_{true};
  // Once per server: the warning that "Admin" opens it with the built-in password.
  std::atomic<bool> builtInAdminWarned_{false};
  std::atomic<int64_t> startMs_{0};
  TOstrakReadWriteLock sessionsLock_;
  TOstrakHandleObjects sessions_{4096, true};
  std::recursive_mutex logLock_;
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool closing_ = false;
  std::recursive_mutex listenerLock_;
  std::mutex timerLock_;
  std::unique_ptr<TOstrakThreadTimer> deadSessionTimer_;
  std::unique_ptr<TOstrakThreadTimer> eventTimer_;
  std::unique_ptr<TOstrakThreadTimer> preLoginLogTimer_;
  std::mutex eventCheckLock_;    // one check at a time
  std::mutex eventThreadsLock_;  // guards eventThreads_
  std::vector<TOstrakThreadPtr> eventThreads_;
  struct TIgnoreCase {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct TPasswordChanges {
    std::deque<int64_t> Times;  // monotonic ms of the changes of the last minute
    uint32_t Refused = 0;       // since the last entry
    int64_t LoggedMs = INT64_MIN;
  };
  std::mutex passwordChangesLock_;
  std::map<std::string, TPasswordChanges, TIgnoreCase> passwordChanges_;
};

// Lets a server-mode engine start create the server. Whoever links the
// server installs it before the engine starts.
void InstallServerManagerFactory(TOstrakEngineManager& engine);

}  // namespace ostrak

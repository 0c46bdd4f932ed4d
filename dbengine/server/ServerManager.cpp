// The database server (see ServerManager.h).
#include "dbengine/server/ServerManager.h"

#include <unistd.h>

#include <chrono>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/PageBuffer.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/server/ServerRequests.h"
#include "dbengine/server/ServerThread.h"
#include "dbengine/storage/LeftoverSweep.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/util/Md5.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/FdWait.h"
#include "platform/SettingKeys.h"
#include "platform/TrimBlanks.h"
#include "platform/WallClock.h"

namespace ostrak {

namespace {

// Log categories of the manager's own entries.
constexpr uint8_t kCategoryStart = 1, kCategoryStop = 2, kCategoryReconnected = 4,
                  kCategoryClosed = 5, kCategoryLogout = 7, kCategoryDeadSession = 8,
                  kCategoryConfiguration = 14;

// Both intervals are milliseconds for TOstrakThreadTimer: scheduled events are looked at once a
// minute, and pre-login log entries still held back are flushed every five seconds.
constexpr uint32_t kEventCheckIntervalMs = 60000;
constexpr uint32_t kPreLoginLogCheckMs = 5000;

// "Cannot lock the session (ID: %u)".
constexpr uint16_t kSessionLockTimeout = 10243;

// Turns the configured name into the path the configuration is loaded from and saved to. Blanks
// are trimmed, an empty name gets the default, and a name without the .scf extension gets it
// appended: "site" becomes "site.scf" and "site.cfg" becomes "site.cfg.scf". The result has a
// folder in front, so a later change of the current directory does not move the file.
std::string ConfigFileNameOf(const std::string& given) {
  std::string name(platform::TrimBlanks(given));
  if (name.empty()) name = "dbsrvr.scf";
  const size_t dot = name.find_last_of('.');
  const size_t slash = name.find_last_of('/');
  // A dot counts as the start of an extension only behind the last slash. In "/data.scf/site" the
  // dot belongs to the folder, so the name still gets its extension: "/data.scf/site.scf".
  const bool hasScf = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                      CompareTextIgnoreCase(name.substr(dot), ".scf") == 0;
  if (!hasScf) name += ".scf";
  // A relative name is the current directory's; the program passes an
  // absolute one outside every database folder.
  if (name[0] != '/') {
    std::string folder;
    IncludeTrailingPathDelimiter(OsGetCurrentDir(), folder);
    name = folder + name;
  }
  return name;
}

// The "connection closed" text of a session's class.
std::string ClosedText(const TOstrakBaseSession& session) {
  return session.IsServerSession() ? "Connection closed" : "Admin connection closed";
}

constexpr const char* kLoopbackAddress = "127.0.0.1";

// Any address beginning with "127." counts, not just kLoopbackAddress. An empty address does not:
// a listener given one is logged as serving all addresses.
bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "localhost"; }

// A session probe: the container's slot locks need only the handle.
struct THandleProbe : TOstrakHandleObject {
  explicit THandleProbe(uint32_t handle) { Handle = static_cast<int32_t>(handle); }
};

// Holds the read side of a lock for its scope and waits for it without a time limit. For
// sessionsLock_ the order is session slot lock first, list lock second: a thread waiting for a
// slot must not hold one of these.
class TReadGuard {
 public:
  explicit TReadGuard(TOstrakReadWriteLock& lock) : lock_(lock) { lock_.ReadLock(OSTRAK_INFINITE); }
  ~TReadGuard() { lock_.ReadUnlock(); }

 private:
  TOstrakReadWriteLock& lock_;
};

// The writing counterpart, for changes to the session list. Code run in its scope must not call
// the session queries below, which take the same lock for reading.
class TWriteGuard {
 public:
  explicit TWriteGuard(TOstrakReadWriteLock& lock) : lock_(lock) { lock_.WriteLock(OSTRAK_INFINITE); }
  ~TWriteGuard() { lock_.WriteUnlock(); }

 private:
  TOstrakReadWriteLock& lock_;
};

}  // namespace

// Builds everything a listener will need but opens none; StartMainServer and StartAdminServer do
// that. The order matters: hooks and key schedule first, then the configuration, then the timers,
// whose callbacks use all of these. The budgets are given functions instead of numbers, so they
// can ask the engine for its current limits. An unreadable configuration file makes the
// constructor throw.
TOstrakServerManager::TOstrakServerManager(TOstrakEngineManager& engine,
                                           const TOstrakServerSettings& settings)
    : MonotonicClock([] { return platform::MonotonicMs(); }),
      engine_(engine),
      serverName_(settings.ServerName),
      serverDescription_(settings.ServerDescription),
      mainAddress_(settings.ServerMainAddress),
      // Administration from the machine itself, unless an address is named.
      adminAddress_(platform::TrimBlanks(settings.ServerAdminAddress).empty()
                        ? std::string(kLoopbackAddress)
                        : settings.ServerAdminAddress),
      mainPort_(settings.ServerMainPort),
      adminPort_(settings.ServerAdminPort),
      mainCacheSize_(settings.ServerMainThreadCacheSize),
      adminCacheSize_(settings.ServerAdminThreadCacheSize),
      encryptedOnly_(settings.ServerEncryptedOnly),
      configFileName_(ConfigFileNameOf(settings.ServerConfigFileName)),
      preLogin_([this](const std::string& text) { Log(letWarning, kCategoryStart, text); },
                [this] { return MonotonicClock(); }),
      requestBudget_([this] { return engine_.ServerRequestMemory.load(); }),
      replyBudget_([this] { return engine_.ServerReplyMemory.load(); }) {
  for (TOstrakServerSocket* socket : {&mainSocket_, &adminSocket_}) {
    TOstrakServerSocketWrapper& wrapper = socket->Wrapper();
    // The limits are read from the engine for each connection that asks to be admitted, so a
    // changed setting applies to the next one without a restart of the listener.
    wrapper.SetAdmitHook([this](TOstrakServerClientSocketWrapper& connection) {
      const TOstrakPreLoginConnections::TLimits limits{engine_.ServerPreLoginPerAddress.load(),
                                                       engine_.ServerPreLoginTotal.load()};
      return preLogin_.Admit(connection, connection.GetPeerAddress(), limits);
    });
    wrapper.SetClientDisconnectHook(
        [this](TOstrakServerClientSocketWrapper& connection) { preLogin_.Closed(&connection); });
    wrapper.SetLogHook([this](uint8_t eventType, const std::string& text) { Log(eventType, kCategoryStart, text); });
  }
  // Both branches of the conditional give a temporary string, and binding it to this reference
  // keeps it alive to the end of the constructor. It is still needed below, for the comparison
  // with the default.
  const std::string& password =
      settings.ServerEncryptionPassword.empty() ? std::string(platform::kDbDefaultPassword) : settings.ServerEncryptionPassword;
  // The cipher key is the MD5 digest of the password, 16 bytes whatever the password's length.
  // CryptoInit turns it into the schedule that GetKeySchedule lends to the connections, and the
  // digest is cleared once that is done.
  TOstrakMD5Digest digest{};
  MD5DigestOfStr(password, digest);
  engine_.CryptoInit(digest.data(), static_cast<int32_t>(digest.size()), keySchedule_, keyScheduleSize_);
  digest.fill(0);
  // Decided by comparing the text, so a password set explicitly to the default value counts as
  // built-in just like an empty setting.
  const bool builtInKey = password == platform::kDbDefaultPassword;

  // The configuration reports through the manager's own log, so its entries get the same time
  // stamp, lock and host handler as all others written by LogEvent.
  configuration_ = std::make_unique<TOstrakServerConfiguration>(
      engine_, [this](uint8_t eventType, uint8_t category, const std::string& message) { Log(eventType, category, message); },
      settings.ServerDefaultAdminPassword);
  // File name and password must both be set before LoadServerConfiguration, which needs them to
  // find and read the file.
  configuration_->SetConfigFileName(configFileName_);
  configuration_->SetConfigPassword(settings.ServerConfigPassword.empty() ? std::string(platform::kDbDefaultPassword)
                                                                          : settings.ServerConfigPassword);
  if (!configuration_->LoadServerConfiguration()) {
    const std::string file = configFileName_;
    const std::string backup = configuration_->GetBackupFileName();
    // A constructor that throws gets no destructor call, and the schedule is a raw block that no
    // member frees. It is therefore released here by hand; configuration_ and the other members
    // clean up after themselves.
    FreeKeySchedule();
    throw platform::Exception("The server configuration file '" + file + "' cannot be read; '" + backup +
                              "' holds its previous version");
  }
  // Runs after the load because the folder comes from the loaded settings; the sweep that follows
  // works in that same folder.
  configuration_->EnsureTempDirectory();
  // Folders of sessions of a server that was killed.
  TOstrakLeftoverSweep::SweepSessionFolders(TempDirectory());
  if (builtInKey && (!IsLoopback(mainAddress_) || !IsLoopback(adminAddress_)))
    Log(letWarning, kCategoryConfiguration,
        "Connections are enciphered with the built-in key on an address other than the loopback");

  // The timers come last, since their callbacks run on other threads and may fire as soon as they
  // are enabled. By then the configuration, the log and the session list they use are complete.
  deadSessionTimer_ = std::make_unique<TOstrakThreadTimer>();
  deadSessionTimer_->SetInterval(uint32_t(configuration_->DeadSessionCheckInterval.load()) * 1000u);
  deadSessionTimer_->SetOnTimer([this](TOstrakBaseObject*) { RemoveDeadSessions(); });
  deadSessionTimer_->SetEnabled(true);
  eventTimer_ = std::make_unique<TOstrakThreadTimer>();
  eventTimer_->SetInterval(kEventCheckIntervalMs);
  eventTimer_->SetOnTimer([this](TOstrakBaseObject*) { CheckScheduledEvents(); });
  eventTimer_->SetEnabled(true);
  // The refusals of an attack that stopped reach the log without a new one.
  preLoginLogTimer_ = std::make_unique<TOstrakThreadTimer>();
  preLoginLogTimer_->SetInterval(kPreLoginLogCheckMs);
  preLoginLogTimer_->SetOnTimer([this](TOstrakBaseObject*) { preLogin_.FlushLog(); });
  preLoginLogTimer_->SetEnabled(true);
}

// Takes things down in the reverse order of their use: first the timers and scheduled events, then
// both listeners, then the sessions, then the configuration, and the key schedule at the very end,
// because connections may copy it as long as a listener runs.
TOstrakServerManager::~TOstrakServerManager() {
  {
    // The lock keeps SetDeadSessionInterval and the two sweep queries away from the pointer while
    // it is reset. The timer's thread is joined with the lock held, so nothing RemoveDeadSessions
    // calls may take timerLock_, or the join would wait for ever.
    std::lock_guard<std::mutex> timer(timerLock_);
    deadSessionTimer_.reset();  // its thread is stopped and joined
  }
  eventTimer_.reset();
  preLoginLogTimer_.reset();
  // No check starts another run now; the running ones still use the
  // configuration and the log.
  WaitScheduledEvents();
  {
    // Set under the mutex that WaitLoginDelay tests its condition with. Without it, a waiter
    // between its test and its sleep could miss the notification and sit out the whole delay.
    // StartMainServer reads the same flag and refuses to open the listener again.
    std::lock_guard<std::mutex> guard(stopLock_);
    closing_ = true;
  }
  stopSignal_.notify_all();
  // StopListener passes its exception on, and one that left a destructor would end the process.
  // Each stop has its own try block, so a failure of the first does not skip the second.
  try {
    StopMainServer();
  } catch (...) {
    // Logged by the stop; the rest of the shutdown goes on.
  }
  try {
    StopAdminServer();
  } catch (...) {
    // As above.
  }
  preLogin_.FlushLog(true);
  // Only after both listeners are stopped, so that no new connection can register a session behind
  // the walk through the list.
  FreeAllSessions();
  configuration_->SaveServerConfiguration();
  FreeKeySchedule();
}

// Called by the destructor and by a constructor that fails, and harmless when repeated because the
// pointer is nulled. The zeros are written through a volatile pointer; plain writes to memory that
// is freed right afterwards could be dropped by the compiler.
void TOstrakServerManager::FreeKeySchedule() {
  if (keySchedule_ == nullptr) return;
  volatile uint8_t* bytes = static_cast<uint8_t*>(keySchedule_);
  for (int32_t i = 0; i < keyScheduleSize_; ++i) bytes[i] = 0;
  std::free(keySchedule_);
  keySchedule_ = nullptr;
  keyScheduleSize_ = 0;
}

// ------------------------------------------------------------ listeners

void TOstrakServerManager::StartListener(TOstrakServerSocket& socket, const std::string& address, int32_t port,
                                         int32_t cacheSize, const std::string& what, const std::string& internalText) {
  // Logged before the attempt, so that in the log an error entry always follows the address and
  // port it belongs to.
  Log(letInformation, kCategoryStart,
      address.empty() ? "Starting " + what + " on all addresses and port " + std::to_string(port)
                      : "Starting " + what + " on address " + address + " and port " + std::to_string(port));
  try {
    // Address, port, cache size and thread hook are all in place before Open, because from then on
    // connections can arrive and need the hook to get their thread.
    socket.SetAddress(address);
    socket.SetPort(static_cast<uint16_t>(port));
    socket.SetThreadCacheSize(cacheSize);
    socket.SetThreadHook([this](TOstrakServerSocketWrapper& owner) { return CreateServerThread(owner); });
    socket.Open();
  } catch (const std::exception& e) {
    // The failure is logged and then passed on. StartMainServer thus leaves before it clears
    // stopped_, and a failed start can simply be tried again.
    Log(letError, kCategoryStart, "Internal error starting " + internalText + " [" + e.what() + "]");
    throw;
  }
  // Looked at when a listener opens, not when the configuration is read: a
  // host sets the site's password between the two.
  if (!builtInAdminWarned_.load() && configuration_->UsesBuiltInAdminPassword() &&
      !builtInAdminWarned_.exchange(true))
    Log(letWarning, kCategoryConfiguration, "The administrator \"Admin\" still has the built-in password");
}

void TOstrakServerManager::StopListener(TOstrakServerSocket& socket, const std::string& address, int32_t port,
                                        const std::string& what, const std::string& internalText) {
  Log(letInformation, kCategoryStop,
      address.empty() ? "Stopping " + what + " on all addresses and port " + std::to_string(port)
                      : "Stopping " + what + " on address " + address + " and port " + std::to_string(port));
  try {
    // As with the start, a failure is logged here and passed on, so each caller decides whether it
    // ends the work; the destructor carries on regardless.
    socket.Close();
  } catch (const std::exception& e) {
    Log(letError, kCategoryStop, "Internal error stopping " + internalText + " [" + e.what() + "]");
    throw;
  }
}

void TOstrakServerManager::StartMainServer() {
  // The mutex is recursive because the host's handlers run under it: one that starts or stops the
  // main server from within DoServerStart or DoServerStop does so on the same thread and must not
  // block itself.
  std::lock_guard<std::recursive_mutex> listeners(listenerLock_);
  // stopped_ is the real state of the main server: a second start returns without an error and
  // without another DoServerStart.
  if (!stopped_.load()) return;
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    if (closing_) return;  // an administrator's start during shutdown
  }
  // What a request's handlers free goes back to the system, not to an arena
  // of its thread (the budgets bound what requests and replies hold, not
  // what the allocator keeps after them).
  ReturnLargeBlocksToSystem();
  StartListener(mainSocket_, mainAddress_, mainPort_, mainCacheSize_, "server", "server");
  // A later restart listens on the same port, even when the system chose it.
  if (mainPort_ == 0) mainPort_ = mainSocket_.GetBoundPort();
  // The start time is stored before stopped_ is cleared. GetUptime tests stopped_ first and then
  // reads the time, so in the other order it could count from an earlier start.
  startMs_ = MonotonicClock();
  stopped_ = false;
  engine_.DoServerStart();
}

void TOstrakServerManager::StopMainServer() {
  std::lock_guard<std::recursive_mutex> listeners(listenerLock_);
  if (stopped_.load()) return;
  {
    // Refused logins waiting out their delay let go of their sessions.
    std::lock_guard<std::mutex> guard(stopLock_);
    // Changed under stopLock_ for the same reason as closing_ in the destructor: a login delay
    // about to sleep must see it. This happens before the listener is closed, so the waiting
    // threads are released first.
    stopped_ = true;
  }
  stopSignal_.notify_all();
  StopListener(mainSocket_, mainAddress_, mainPort_, "server", "server");
  engine_.DoServerStop();
}

void TOstrakServerManager::StartAdminServer() {
  // The socket's own state decides here; there is no separate flag as for the main server, and the
  // host gets no start or stop call for this listener.
  if (adminSocket_.Active()) return;
  StartListener(adminSocket_, adminAddress_, adminPort_, adminCacheSize_, "admin server", "admin server");
}

void TOstrakServerManager::StopAdminServer() {
  if (!adminSocket_.Active()) return;
  StopListener(adminSocket_, adminAddress_, adminPort_, "admin server", "admin server");
}

// Can be called at any time, even while the destructor runs: the pointer is tested under
// timerLock_. The largest argument, 65535 seconds, gives 65,535,000 ms and fits into 32 bits.
void TOstrakServerManager::SetDeadSessionInterval(uint16_t seconds) {
  std::lock_guard<std::mutex> timer(timerLock_);
  // An interval of 0 leaves the timer without a thread: no sweep.
  if (deadSessionTimer_) deadSessionTimer_->SetInterval(uint32_t(seconds) * 1000u);
}

bool TOstrakServerManager::DeadSessionSweepRunning() {
  std::lock_guard<std::mutex> timer(timerLock_);
  // Looks at the timer's thread, not at its enabled state, because with an interval of 0 the timer
  // is enabled and yet does nothing.
  return deadSessionTimer_ && deadSessionTimer_->TimerThread() != nullptr;
}

uint32_t TOstrakServerManager::DeadSessionSweepIntervalMs() {
  std::lock_guard<std::mutex> timer(timerLock_);
  return deadSessionTimer_ ? deadSessionTimer_->Interval() : 0;
}

// Whole seconds, rounded down: 2500 ms after the start the result is 2. -1 means stopped, which
// keeps it apart from the 0 of a server in its first second. The clock is monotonic, so a change
// of the system time has no effect.
int64_t TOstrakServerManager::GetUptime() {
  if (stopped_.load()) return -1;
  return (MonotonicClock() - startMs_.load()) / 1000;
}

// ------------------------------------------------------------ host services

void TOstrakServerManager::GetKeySchedule(const void*& schedule, int32_t& size) {
  // Lends the manager's own block without a copy; the caller must not free or change it. It stays
  // in place until the last step of the destructor.
  schedule = keySchedule_;
  size = keyScheduleSize_;
}

uint32_t TOstrakServerManager::ConnectionTimeoutMs() { return uint32_t(configuration_->ConnectionTimeout.load()) * 1000u; }

uint32_t TOstrakServerManager::LoginTimeoutMs() {
  // Multiplied in 64 bits and then capped: 4,294,968 seconds would be 4,294,968,000 ms, just above
  // UINT32_MAX, and in 32 bits would wrap round to a delay of under a second. 0 stays 0, meaning
  // no bound.
  const uint64_t ms = uint64_t{engine_.ServerLoginTimeoutSeconds.load()} * 1000u;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint32_t TOstrakServerManager::InflatedRequestCap() { return engine_.MaxInflatedRequestSize.load(); }

bool TOstrakServerManager::ClaimRequestMemory(uint64_t bytes, int64_t deadlineMs,
                                              const std::function<bool()>& stopping) {
  return requestBudget_.Claim(bytes, deadlineMs, stopping);
}

void TOstrakServerManager::ReleaseRequestMemory(uint64_t bytes) {
  requestBudget_.Release(bytes);
}

bool TOstrakServerManager::ClaimReplyMemory(uint64_t bytes, int64_t deadlineMs,
                                            const std::function<bool()>& stopping) {
  // Replies draw on their own budget, so those held up by clients that read slowly do not use up
  // what incoming requests need.
  return replyBudget_.Claim(bytes, deadlineMs, stopping);
}

void TOstrakServerManager::ReleaseReplyMemory(uint64_t bytes) { replyBudget_.Release(bytes); }

void TOstrakServerManager::ConnectionLoggedIn(const TOstrakServerClientSocketWrapper* connection) {
  preLogin_.LoggedIn(connection);
}

TOstrakServerClientThread* TOstrakServerManager::CreateServerThread(TOstrakServerSocketWrapper& owner) {
  // The listener is recognised by the address of its wrapper. With just two sockets, whatever is
  // not the main one is the admin listener.
  if (&owner == &mainSocket_.Wrapper()) return TOstrakThread::Create<TOstrakServerThread>(owner, *this);
  return TOstrakThread::Create<TOstrakAdminThread>(owner, *this);
}

void TOstrakServerManager::DetachConnection(TOstrakBaseServerThread& thread) {
  // The thread's type tells which kind of session it can hold. The thread itself is passed along
  // so that DetachFromConnection can check that the session is still attached to it. A connection
  // that never got a session passes handle 0, which LockSession turns down at once.
  if (auto* serverThread = dynamic_cast<TOstrakServerThread*>(&thread))
    DisconnectSession(serverThread->AttachedSession(), serverThread);
  else if (auto* adminThread = dynamic_cast<TOstrakAdminThread*>(&thread))
    DetachAdminSession(adminThread->AttachedSession(), adminThread);
}

// The configured folder, or the system's when none is set, with a trailing delimiter so that
// callers can append a name directly. The settings are read on each call, so a change is picked
// up.
std::string TOstrakServerManager::TempDirectory() {
  TOstrakConfigServerSettings settings;
  configuration_->GetServerSettings(settings);
  std::string folder;
  IncludeTrailingPathDelimiter(settings.TempDirectory.empty() ? OsGetTempPath() : settings.TempDirectory, folder);
  return folder;
}

double TOstrakServerManager::LocalNow() { return platform::DateTimeFromMs(platform::LocalNowMs()); }
double TOstrakServerManager::UtcNow() { return OsGetUtcNow(); }

bool TOstrakServerManager::IsAdministrator(const std::string& userName) { return configuration_->IsAdministrator(userName); }

uint32_t TOstrakServerManager::GetDatabaseRights(const std::string& userName, const std::string& databaseName) {
  return configuration_->GetDatabaseRights(userName, databaseName);
}

bool TOstrakServerManager::GetDatabaseDirectory(const std::string& userName, const std::string& databaseName,
                                                std::string& directory) {
  return configuration_->GetDatabaseDirectory(userName, databaseName, directory);
}

bool TOstrakServerManager::DatabaseExists(const std::string& databaseName) {
  std::string description, directory;
  return configuration_->GetDatabase(databaseName, description, directory);
}

bool TOstrakServerManager::GetDatabaseUser(const std::string& databaseName, const std::string& userName,
                                           uint32_t& rights) {
  return configuration_->GetDatabaseUser(databaseName, userName, rights);
}

void TOstrakServerManager::GetDatabaseNamesForUser(const std::string& userName, std::vector<std::string>& list) {
  configuration_->GetDatabaseNamesForUser(userName, true, list);
}

void TOstrakServerManager::GetProcedureNamesForUser(const std::string& userName, std::vector<std::string>& list) {
  configuration_->GetProcedureNamesForUser(userName, true, list);
}

bool TOstrakServerManager::CanExecuteProcedure(const std::string& userName, const std::string& procedureName) {
  return configuration_->CanExecuteProcedure(userName, procedureName);
}

bool TOstrakServerManager::SetUserPassword(const std::string& userName, const std::string& password) {
  return configuration_->SetUserPassword(userName, password);
}

// A strict less-than that ignores case. "Anna" and "ANNA" are each not less than the other, so a
// container ordered by it treats them as one key.
bool TOstrakServerManager::TIgnoreCase::operator()(const std::string& a,
                                                   const std::string& b) const {
  return CompareTextIgnoreCase(a, b) < 0;
}

// Grants or refuses one password change by a sliding window of a minute per user. With a limit of
// 3 and changes granted at 0, 10 and 20 s, one at 30 s is refused; at 60 s the first is exactly a
// minute old, drops out, and a new one is granted. Refusals are not put into the window, so asking
// again does not lengthen the wait. A limit of 0 refuses every change.
bool TOstrakServerManager::TakePasswordChange(const std::string& userName) {
  constexpr int64_t kMinuteMs = 60000;
  const int64_t now = MonotonicClock();
  std::lock_guard<std::mutex> guard(passwordChangesLock_);
  TPasswordChanges& changes = passwordChanges_[userName];
  while (!changes.Times.empty() && now - changes.Times.front() >= kMinuteMs)
    changes.Times.pop_front();
  if (changes.Times.size() < engine_.ServerPasswordChangesPerMinute.load()) {
    changes.Times.push_back(now);
    return true;
  }
  // One entry a minute at most, with the refusals since the one before.
  ++changes.Refused;
  // INT64_MIN means that nothing has been logged for this user yet. It has to be tested first,
  // because subtracting it from the current time would overflow a signed integer.
  if (changes.LoggedMs == INT64_MIN || now - changes.LoggedMs >= kMinuteMs) {
    TOstrakLogEntry entry;
    entry.EventType = letWarning;
    entry.Category = kCategoryConfiguration;
    entry.Message = "Password change refused: " + std::to_string(changes.Times.size()) +
                    " changes in the last minute (" + std::to_string(changes.Refused) +
                    " refused since the last entry)";
    entry.UserName = userName;
    entry.RequestCode = REQUEST_CHANGEPASSWORD;
    // Called with passwordChangesLock_ held, and LogEvent then takes logLock_. Code that holds
    // logLock_, a host's log handler included, must therefore not ask for a password change.
    LogEvent(entry);
    changes.LoggedMs = now;
    changes.Refused = 0;
  }
  return false;
}

void TOstrakServerManager::GetUserNames(std::vector<std::string>& list) { configuration_->GetUserNames(list); }
void TOstrakServerManager::GetDatabaseNames(std::vector<std::string>& list) { configuration_->GetDatabaseNames(list); }

bool TOstrakServerManager::AddUser(const std::string& userName, const std::string& password,
                                   const std::string& description, bool administrator, uint16_t maxConnections) {
  return configuration_->AddUser(userName, password, description, administrator, maxConnections);
}

bool TOstrakServerManager::AddDatabase(const std::string& databaseName, const std::string& description, bool& invalid,
                                       const std::string& directory) {
  return configuration_->AddDatabase(databaseName, description, directory, invalid);
}

bool TOstrakServerManager::GetDatabase(const std::string& databaseName, std::string& description,
                                       std::string& directory) {
  return configuration_->GetDatabase(databaseName, description, directory);
}

bool TOstrakServerManager::AddDatabaseUser(const std::string& databaseName, const std::string& userName,
                                           uint32_t rights) {
  return configuration_->AddDatabaseUser(databaseName, userName, rights);
}

bool TOstrakServerManager::EnsureUserPassword(const std::string& userName, const std::string& password) {
  // A host sets its user's password at each start: unchanged, nothing is
  // written.
  if (configuration_->CheckUserPassword(userName, password)) return true;
  return configuration_->SetUserPassword(userName, password);
}

void TOstrakServerManager::WaitLoginDelay(uint32_t ms) {
  // A function set in LoginDelayWait replaces the real wait entirely, including its early end when
  // the server stops.
  if (LoginDelayWait) {
    LoginDelayWait(ms);
    return;
  }
  // The condition is checked before the first sleep and after each wake-up: a spurious wake-up
  // goes back to waiting for the remaining time, and a stop that has already happened means no
  // wait at all.
  std::unique_lock<std::mutex> guard(stopLock_);
  stopSignal_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return closing_ || stopped_.load(); });
}

// ------------------------------------------------------------ log

void TOstrakServerManager::Log(uint8_t eventType, uint8_t category, const std::string& message) {
  TOstrakLogEntry entry;
  entry.EventType = eventType;
  entry.Category = category;
  entry.Message = message;
  LogEvent(entry);
}

void TOstrakServerManager::LogEvent(const TOstrakLogEntry& entry) {
  // A copy, because the caller's entry is const and may still need its time. 0 marks an entry
  // without a time; one that brings its own keeps it.
  TOstrakLogEntry stamped = entry;
  if (stamped.LogDateTime == 0) stamped.LogDateTime = LocalNow();
  // Stamped and packed before the lock is taken, so the lock covers just the host's handler. It is
  // recursive, so a handler that logs or reads the log again on its own thread does not block
  // itself.
  const TLogRecord record = PackLogRecord(stamped);
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  try {
    engine_.DoServerLogEvent(record);
  } catch (...) {
    // Entries are logged from catch branches, timers and connection threads:
    // a failing host handler must not end any of them.
  }
}

// The form the connection threads use, converted to the manager's. LogDateTime stays 0 and so is
// filled in by the other overload, and ServerVersion keeps its default.
void TOstrakServerManager::LogEvent(const TOstrakServerLogEntry& entry) {
  TOstrakLogEntry converted;
  converted.EventType = entry.EventType;
  converted.Category = entry.Category;
  converted.Message = entry.Message;
  converted.ClientVersion = entry.ClientVersion;
  converted.ClientAddress = entry.ClientAddress;
  converted.Encrypted = entry.Encrypted;
  converted.UserName = entry.UserName;
  converted.RequestCode = entry.RequestCode;
  converted.ThreadID = entry.ThreadId;
  converted.SessionID = entry.SessionHandle;
  LogEvent(converted);
}

int32_t TOstrakServerManager::GetLogCount() {
  // The lock LogEvent holds while the host writes an entry, so the host is not asked for a count
  // in the middle of one.
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  try {
    return engine_.DoServerLogCount();
  } catch (...) {
    return 0;  // as without a host handler
  }
}

TLogRecord TOstrakServerManager::GetLogRecord(int32_t number) {
  std::lock_guard<std::recursive_mutex> guard(logLock_);
  TLogRecord record{};
  try {
    engine_.DoServerLogRecord(number, record);
  } catch (...) {
    // Cleared again because the handler may have filled part of the record before it threw; the
    // caller gets either a whole record or zeros.
    record = TLogRecord{};
  }
  return record;
}

// ------------------------------------------------------------ sessions

TOstrakBaseSession* TOstrakServerManager::SessionAt(uint32_t handle) {
  // The caller must hold sessionsLock_. The pointer stays good only while that lock or the
  // session's slot lock is held, since FreeSession needs both to take a session away.
  const auto h = static_cast<int32_t>(handle);
  return sessions_.IsValidHandle(h) ? static_cast<TOstrakBaseSession*>(sessions_.GetObject(h)) : nullptr;
}

// Finds a session and locks it for the caller in three steps: look it up and judge it, wait for
// its slot lock, look it up and judge it again. True means that `session` is locked, and the
// caller must end with UnlockSession or FreeSession. False means no such session, or one that
// `identity` refused; a lock not obtained in time raises an error instead. `identity` can run
// twice in one call and must allow for that.
bool TOstrakServerManager::LockSession(uint32_t handle, TOstrakBaseSession*& session, uint32_t timeoutMs,
                                       bool closeOther, const std::function<bool(TOstrakBaseSession&)>& identity) {
  session = nullptr;
  if (handle == 0) return false;
  {
    // Under the list's read lock the session cannot be freed.
    TReadGuard guard(sessionsLock_);
    TOstrakBaseSession* found = SessionAt(handle);
    // The judgement comes before the other connection is closed, so a refused caller changes
    // nothing about the session.
    if (found == nullptr || (identity && !(identity)(*found))) return false;
    if (closeOther) {
      // A request still running on the other connection may hold the slot lock; closing that
      // connection helps it to end before the wait below times out.
      if (IOstrakServerConnection* other = found->Connection()) other->CloseConnection();
    }
  }
  // The list lock has been released by now, and must be. The thread holding the slot may be on its
  // way into FreeSession, which needs the write lock; waiting here with the read lock would hold
  // both threads up until the time-out.
  THandleProbe probe(handle);
  if (!sessions_.LockObject(&probe, timeoutMs))
    engine_.RaiseError(kSessionLockTimeout, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0, 0, static_cast<int32_t>(handle));
  TReadGuard guard(sessionsLock_);
  TOstrakBaseSession* found = SessionAt(handle);
  // Freed, or replaced by another one meanwhile: its identity is checked again.
  if (found == nullptr || (identity && !(identity)(*found))) {
    // Unlocked through the probe, because `found` may be null and the session behind the slot
    // already freed.
    sessions_.UnlockObject(&probe);
    return false;
  }
  session = found;
  return true;
}

void TOstrakServerManager::LogSession(uint8_t eventType, uint8_t category, const std::string& message,
                                      TOstrakBaseSession& session, const std::string& userName) {
  // Takes address, version, encryption and thread from the connection while the session has one,
  // and otherwise just the last known address. Callers that report a closed connection therefore
  // log before they call Detach.
  TOstrakLogEntry entry;
  entry.EventType = eventType;
  entry.Category = category;
  entry.Message = message;
  entry.UserName = userName;
  entry.SessionID = static_cast<uint32_t>(session.Handle);
  if (const IOstrakServerConnection* c = session.Connection()) {
    entry.ClientVersion = c->ClientVersion();
    entry.ClientAddress = c->PeerAddress();
    entry.Encrypted = c->ConnectionEncrypted();
    entry.ThreadID = c->ServingThreadId();
  } else {
    entry.ClientAddress = session.LastConnectAddress();
  }
  LogEvent(entry);
}

void TOstrakServerManager::UnlockSession(TOstrakBaseSession* session) {
  if (session != nullptr) sessions_.UnlockObject(session);
}

TOstrakBaseSession* TOstrakServerManager::RegisterSession(std::unique_ptr<TOstrakBaseSession> session,
                                                          IOstrakServerConnection& thread) {
  {
    // The write lock ends with this block, before Attach and DoConnect. A host handler called from
    // there may count or list the sessions, which needs the read lock.
    TWriteGuard guard(sessionsLock_);
    sessions_.Add(session.get(), true);
  }
  try {
    // Until release() the unique_ptr owns the session, so an exception here frees it once the
    // catch block has taken it off the list.
    session->Attach(thread);
    session->DoConnect();
  } catch (...) {
    // The host's connect handler failed: the connection gets the error, and
    // neither it nor the list may keep the session that is freed here.
    thread.SetAttachedSession(0);
    TWriteGuard guard(sessionsLock_);
    sessions_.Remove(session.get(), true);
    throw;
  }
  // Ownership passes to the session list at this point; from now on FreeSession is what deletes
  // it.
  return session.release();
}

TOstrakServerSession* TOstrakServerManager::CreateServerSession(IOstrakServerConnection& thread) {
  return static_cast<TOstrakServerSession*>(
      RegisterSession(std::make_unique<TOstrakServerSession>(*this, thread.ClientVersion()), thread));
}

TOstrakAdminSession* TOstrakServerManager::CreateAdminSession(IOstrakServerConnection& thread) {
  return static_cast<TOstrakAdminSession*>(
      RegisterSession(std::make_unique<TOstrakAdminSession>(*this, thread.ClientVersion()), thread));
}

// Server and admin sessions share one container and one range of handles, so the kind is checked
// on top of the handle. A handle of the wrong kind gives null, the same as an unknown one, and
// leaves nothing locked.
TOstrakBaseSession* TOstrakServerManager::LockSessionOf(uint32_t handle, bool server, bool closeOther) {
  TOstrakBaseSession* session = nullptr;
  if (!LockSession(handle, session, SessionLockTimeoutMs, closeOther, nullptr)) return nullptr;
  if (session->IsServerSession() != server) {
    UnlockSession(session);
    return nullptr;
  }
  return session;
}

// With `lock` the session comes back locked and the caller must unlock it. Without it the list
// lock is gone on return, so the pointer shows only that the session existed at that moment; to
// use it, the caller needs another way to keep it from being freed.
TOstrakBaseSession* TOstrakServerManager::FindSessionOf(uint32_t handle, bool server, bool lock) {
  if (lock) return LockSessionOf(handle, server, false);
  TReadGuard guard(sessionsLock_);
  TOstrakBaseSession* found = SessionAt(handle);
  return found != nullptr && found->IsServerSession() == server ? found : nullptr;
}

TOstrakServerSession* TOstrakServerManager::FindServerSession(uint32_t handle, bool lock) {
  return static_cast<TOstrakServerSession*>(FindSessionOf(handle, true, lock));
}

TOstrakAdminSession* TOstrakServerManager::FindAdminSession(uint32_t handle, bool lock) {
  return static_cast<TOstrakAdminSession*>(FindSessionOf(handle, false, lock));
}

// Hands an existing session to a new connection: the claim is judged inside LockSession, a
// connection still attached is replaced, the user's connection count is brought up to date, and
// the session is attached. On Attached, `result` is still locked and the caller has to unlock it;
// with any other outcome it is null and nothing stays locked.
TOstrakServerManager::TReconnect TOstrakServerManager::ReconnectSession(
    IOstrakServerConnection& thread, uint32_t handle, const std::string& sessionId,
    const TOstrakReconnectProof& proof, bool server, TOstrakBaseSession*& result) {
  result = nullptr;
  // Judged before the session's other connection is closed: a client that
  // cannot take the session back cannot cut its owner off either. A proof's
  // number is claimed at that first judgement, before the wait for a busy
  // session, so of two connections sending one proof only the first gets
  // past it; after the wait the claim must still be the last one.
  TOstrakReconnectVerdict verdict = TOstrakReconnectVerdict::NotFound;
  TOstrakBaseSession* session = nullptr;
  const bool byProof = proof.Given && proof.Tagged;
  // Tells the two runs of the lambda apart: the first claims the proof's number, the second checks
  // that the claim still stands. If one connection claims 7 and waits, and another claims 8
  // meanwhile, the first fails its second check and gets NotProved.
  bool claimed = false;
  if (!LockSession(handle, session, SessionLockTimeoutMs, true, [&](TOstrakBaseSession& s) {
        verdict = s.IsServerSession() == server ? s.JudgeReconnection(thread, sessionId, proof)
                                                : TOstrakReconnectVerdict::NotFound;
        // A number is claimed only once the verdict is Allowed, so a refused attempt does not use
        // one up.
        if (verdict == TOstrakReconnectVerdict::Allowed && byProof) {
          const bool holds = claimed ? s.HoldsClaim(proof.Number) : s.ClaimProof(proof.Number);
          claimed = true;
          if (!holds) verdict = TOstrakReconnectVerdict::NotProved;
        }
        return verdict == TOstrakReconnectVerdict::Allowed;
      })) {
    // `verdict` is that of the last judgement made. The default also covers a handle that matched
    // no session, where the lambda never ran, and a session that was allowed at first but freed
    // during the wait, where the verdict still reads Allowed.
    switch (verdict) {
      case TOstrakReconnectVerdict::NotProved:
        return TReconnect::NotProved;
      case TOstrakReconnectVerdict::EncryptionRequired:
        return TReconnect::EncryptionRequired;
      default:
        return TReconnect::NotFound;
    }
  }
  // Both are copied before Attach, which gives the session a new connection; the address is
  // compared with the new one at the end.
  const std::string user = session->UserName();
  const std::string previousAddress = session->LastConnectAddress();
  if (session->Connection() != nullptr) {
    // Taken over from a connection still attached: that one's count goes.
    LogSession(letInformation, kCategoryClosed, ClosedText(*session), *session, user);
    // The old connection's count is given back before the new one is asked for. A user with a
    // limit of 1 can so take over their own session: the count goes from 1 to 0 and back to 1.
    if (!user.empty()) configuration_->RemoveUserConnection(user);
    session->Detach();
  }
  if (user.empty() || !configuration_->AddUserConnection(user)) {
    // Also reached by a session without a user name, which nobody is logged in to. The session
    // stays in the list without a connection, so it can be asked for again or removed later as a
    // dead one.
    UnlockSession(session);
    return TReconnect::UserLimit;
  }
  // Attached before the host is told and before the entry is written, so that the entry carries
  // the new connection's address and the previous one appears in its text.
  session->Attach(thread);
  session->DoReconnect();
  if (thread.PeerAddress() != previousAddress)
    LogSession(letWarning, kCategoryReconnected,
               "Session taken back from another address than " + previousAddress, *session, user);
  result = session;
  return TReconnect::Attached;
}

TOstrakServerManager::TReconnect TOstrakServerManager::ReconnectServerSession(
    IOstrakServerConnection& thread, uint32_t handle, const std::string& sessionId,
    const TOstrakReconnectProof& proof, TOstrakServerSession*& session) {
  TOstrakBaseSession* found = nullptr;
  const TReconnect result = ReconnectSession(thread, handle, sessionId, proof, true, found);
  session = static_cast<TOstrakServerSession*>(found);
  return result;
}

TOstrakServerManager::TReconnect TOstrakServerManager::ReconnectAdminSession(
    IOstrakServerConnection& thread, uint32_t handle, const std::string& sessionId,
    const TOstrakReconnectProof& proof, TOstrakAdminSession*& session) {
  TOstrakBaseSession* found = nullptr;
  const TReconnect result = ReconnectSession(thread, handle, sessionId, proof, false, found);
  session = static_cast<TOstrakAdminSession*>(found);
  return result;
}

void TOstrakServerManager::LoginServerSession(TOstrakServerSession& session, const std::string& userName,
                                              const std::string& password) {
  // DoLogin comes last, so that whatever it runs already finds the session with its secret and
  // user name.
  session.KeepProofSecret(password);
  session.SetUserName(userName);
  session.DoLogin();
}

void TOstrakServerManager::LoginAdminSession(TOstrakAdminSession& session, const std::string& userName,
                                             const std::string& password) {
  session.KeepProofSecret(password);
  session.SetUserName(userName);
}

// Takes a session out of the list and deletes it; the caller holds its slot lock and must not use
// the pointer afterwards. Errors are logged under `category` and not passed on, so loops such as
// RemoveDeadSessions go on with the next session.
void TOstrakServerManager::FreeSession(TOstrakBaseSession* session, uint8_t category, const std::string& failureText) {
  try {
    {
      TWriteGuard guard(sessionsLock_);
      sessions_.Remove(session, true);
    }
    // Outside the list lock: the session can no longer be found, and closing what it holds does
    // not keep other connections from the list. A thread still waiting for its slot notices
    // through the second lookup in LockSession.
    delete session;
  } catch (const std::exception& e) {
    Log(letError, category, failureText + " [" + e.what() + "]");
  }
}

// Ends the session's connection and uses up the caller's lock, by freeing or by unlocking. A
// session with a user stays in the list for ReconnectSession to give back; one that never logged
// in has nothing to come back to and is freed.
void TOstrakServerManager::DetachLocked(TOstrakBaseSession* session) {
  const std::string user = session->UserName();
  if (session->Connection() != nullptr) {
    LogSession(letInformation, kCategoryClosed, ClosedText(*session), *session, user);
    // Taken off only while a connection is attached, so a session detached twice is not subtracted
    // twice.
    if (!user.empty()) configuration_->RemoveUserConnection(user);
  }
  session->Detach();
  if (user.empty())
    FreeSession(session, kCategoryClosed, "Internal error removing session");
  else
    UnlockSession(session);
}

// The final form of DetachLocked: the session is freed even when it has a user. The log entries
// come first, while the connection and the user name are still there to be recorded.
void TOstrakServerManager::RemoveLocked(TOstrakBaseSession* session) {
  const std::string user = session->UserName();
  if (session->Connection() != nullptr) {
    LogSession(letInformation, kCategoryClosed, ClosedText(*session), *session, user);
    if (!user.empty()) configuration_->RemoveUserConnection(user);
  }
  if (!user.empty())
    LogSession(letInformation, kCategoryLogout, session->IsServerSession() ? "Logout" : "Admin logout", *session,
               user);
  // With the name cleared, the session counts as logged out for whatever Detach and the destructor
  // still do with it.
  session->SetUserName({});
  session->Detach();
  FreeSession(session, kCategoryClosed, "Internal error removing session");
}

bool TOstrakServerManager::DisconnectSession(uint32_t handle, const IOstrakServerConnection* thread) {
  return DetachFromConnection(handle, thread, true);
}

bool TOstrakServerManager::DetachAdminSession(uint32_t handle, const IOstrakServerConnection* thread) {
  return DetachFromConnection(handle, thread, false);
}

bool TOstrakServerManager::DetachFromConnection(uint32_t handle, const IOstrakServerConnection* thread,
                                                bool serverSession) {
  // A session without a connection returns null from Connection(), which would equal a null
  // `thread`; the extra test below keeps such a call from detaching it.
  TOstrakBaseSession* session = LockSessionOf(handle, serverSession, false);
  if (session == nullptr) return false;
  // Only the connection a session is attached to gives it up: a handle
  // reused by another session is not this connection's.
  if (session->Connection() != thread || thread == nullptr) {
    UnlockSession(session);
    return false;
  }
  DetachLocked(session);
  return true;
}

// Closing a busy session's connection may let that connection's own end
// free the session before the lock is taken: it is then gone as asked.
bool TOstrakServerManager::GoneAfterClose(uint32_t handle, bool existed) {
  return existed && FindServerSession(handle, false) == nullptr;
}

bool TOstrakServerManager::DisconnectSessionByAdmin(uint32_t handle) {
  // Asked before the lock, because LockSessionOf closes the connection and the session may be gone
  // afterwards. Without this answer an unknown handle could not be told from a session that has
  // just ended, and both would report success.
  const bool existed = FindServerSession(handle, false) != nullptr;
  TOstrakBaseSession* session = LockSessionOf(handle, true, true);
  if (session == nullptr) return GoneAfterClose(handle, existed);
  DetachLocked(session);
  return true;
}

bool TOstrakServerManager::RemoveSession(uint32_t handle, bool closeOther) {
  // Without closeOther nothing here makes the session go away, so a failed lock then plainly means
  // false.
  const bool existed = closeOther && FindServerSession(handle, false) != nullptr;
  TOstrakBaseSession* session = LockSessionOf(handle, true, closeOther);
  if (session == nullptr) return GoneAfterClose(handle, existed);
  RemoveLocked(session);
  return true;
}

bool TOstrakServerManager::LogoutAdminSession(uint32_t handle) {
  TOstrakBaseSession* session = LockSessionOf(handle, false, false);
  if (session == nullptr) return false;
  RemoveLocked(session);
  return true;
}

// The dead-session timer's work: sessions without a connection are removed once they have been
// idle for too long or exceed the number to be kept. With MaxDeadSessions at 2 and five such
// sessions, none expired, the first two met in the list stay and the other three go. An expiry of
// 0 switches the age test off and leaves just the number.
void TOstrakServerManager::RemoveDeadSessions() {
  if (GetSessionCount() == 0) {
    TWriteGuard guard(sessionsLock_);
    DeleteMemoryFiles(engine_, "*/*.*");
    return;
  }
  const uint32_t keep = configuration_->MaxDeadSessions.load();
  const int64_t expiryMs = int64_t(configuration_->DeadSessionExpiry.load()) * 1000;
  uint32_t dead = 0;
  int32_t handle = 0;
  for (;;) {
    TOstrakHandleObject* object = nullptr;
    {
      // The list lock is taken anew for each step and `handle` remembers the place, so the list
      // may change while a session is being removed, and FreeSession can get the write lock.
      TReadGuard guard(sessionsLock_);
      if (!sessions_.FindNext(handle, object)) break;
      if (!static_cast<TOstrakBaseSession*>(object)->IsServerSession()) continue;
    }
    TOstrakBaseSession* session = nullptr;
    try {
      // Waits 1 ms at most: a session whose lock is held is in use and is left for the next sweep.
      // A false result means that it was freed since the step above.
      if (!LockSession(static_cast<uint32_t>(handle), session, 1, false, nullptr)) continue;
    } catch (const std::exception&) {
      continue;  // busy with a request: not dead
    }
    // Tested only now that the session is locked, because a client may have taken it back since it
    // was found.
    if (session->Connection() != nullptr) {
      UnlockSession(session);
      continue;
    }
    ++dead;
    const bool expired = expiryMs > 0 && MonotonicClock() - session->LastActivityMs() > expiryMs;
    if (dead <= keep && !expired) {
      UnlockSession(session);
      continue;
    }
    // Logout and log entry need the session and its user name, so both come before the free. The
    // user's connection count is left alone: it was given back when the session lost its
    // connection.
    session->DoLogout();
    LogSession(letWarning, kCategoryDeadSession, "Dead session removed", *session, session->UserName());
    FreeSession(session, kCategoryDeadSession, "Internal error removing dead session");
  }
}

// Frees server and admin sessions alike, connected or not. One whose lock is not obtained in time
// is passed over, because a request may still be using it; `handle` has already moved on, so the
// loop ends all the same.
void TOstrakServerManager::FreeAllSessions() {
  int32_t handle = 0;
  for (;;) {
    TOstrakHandleObject* object = nullptr;
    {
      TReadGuard guard(sessionsLock_);
      if (!sessions_.FindNext(handle, object)) break;
    }
    TOstrakBaseSession* session = nullptr;
    try {
      if (!LockSession(static_cast<uint32_t>(handle), session, SessionLockTimeoutMs, false, nullptr)) continue;
    } catch (const std::exception&) {
      continue;
    }
    FreeSession(session, kCategoryClosed, "Internal error removing session");
  }
}

// Counts the server sessions `keep` accepts; admin sessions are left out. `keep` runs under the
// list's read lock, so it must be quick and must not add or remove sessions. As a plain function
// pointer it takes lambdas without captures only.
int32_t TOstrakServerManager::CountServerSessions(bool (*keep)(TOstrakBaseSession&)) {
  TReadGuard guard(sessionsLock_);
  int32_t count = 0, handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (sessions_.FindNext(handle, object)) {
    auto* session = static_cast<TOstrakBaseSession*>(object);
    count += session->IsServerSession() && keep(*session);
  }
  return count;
}

int32_t TOstrakServerManager::GetSessionCount() {
  return CountServerSessions([](TOstrakBaseSession&) { return true; });
}

int32_t TOstrakServerManager::GetConnectedSessionCount() {
  return CountServerSessions([](TOstrakBaseSession& session) { return session.Connection() != nullptr; });
}

// `number` is a position counted from 1 among the server sessions, not a handle: in a list of
// server, admin, server, number 2 is the third entry. 0 or a number past the end gives false and
// leaves `info` as it was. Positions shift when sessions come and go between calls.
bool TOstrakServerManager::GetSessionInfo(int32_t number, TOstrakSessionInfo& info) {
  TReadGuard guard(sessionsLock_);
  int32_t handle = 0, seen = 0;
  TOstrakHandleObject* object = nullptr;
  while (sessions_.FindNext(handle, object)) {
    auto* session = static_cast<TOstrakBaseSession*>(object);
    if (!session->IsServerSession() || ++seen != number) continue;
    info = session->Info();
    return true;
  }
  return false;
}

int32_t TOstrakServerManager::GetLoggedInConnectionCount() {
  return CountServerSessions(
      [](TOstrakBaseSession& session) { return session.Connection() != nullptr && !session.UserName().empty(); });
}

// The limit is the number of logged-in connections itself: with MaxConnections at 50 a further one
// is accepted while 49 are counted, and refused at 50.
bool TOstrakServerManager::CanAcceptConnection() {
  // Sessions still logging in are bounded apart (PreLogin): a hundred of
  // them that never log in must not shut real clients out.
  return GetLoggedInConnectionCount() < int32_t(configuration_->MaxConnections.load());
}

void InstallServerManagerFactory(TOstrakEngineManager& engine) {
  // The lambda keeps this pointer, so the engine must outlive every use of the factory. As the
  // factory is stored in the engine itself, that holds unless it is copied elsewhere. No manager
  // is made until the factory is called.
  TOstrakEngineManager* e = &engine;
  engine.ServerManagerFactory = [e](const TOstrakServerSettings& settings) -> std::unique_ptr<TOstrakServerManagerIntf> {
    return std::make_unique<TOstrakServerManager>(*e, settings);
  };
}

}  // namespace ostrak

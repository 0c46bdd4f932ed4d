// The session component: a local or remote engine session, the database
// components opened through it and the temporary ones it opens on demand.
//
// Rules kept:
// - Active exactly while an engine session is held. A bound session wraps a
//   session someone else owns (a server's, for a handler bridge): closing it
//   only unhooks it.
// - Opening any session starts the engine and opens "Default" first; any
//   failure after the engine session was made closes it again (the engine
//   session freed, OnShutdown run) before the error passes on.
// - The databases lock guards the database list; the list is walked from a
//   copy, so a database that leaves it meanwhile is never touched twice.
// - PrivateDir is empty by default, which keeps the engine session's own
//   0700 folder; only a value the program set is passed on.
// - The remote keys default to the dbEncryptionPassword setting; they go
//   only to the engine session, never into logs or messages.
// - Remote settings change only while inactive ("Cannot perform this
//   operation on an active session"); an equal value is always taken.
// - An auto-named session names every database and dataset of its owner:
//   those there when the name is applied (switching it on, renaming,
//   loading) and those added later (made with the owner: their
//   constructors ask AutoSessionNameOf; moved into it: Notification).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/components/QueryParams.h"
#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/storage/SessionManager.h"

namespace ostraktb {

class TOstrakDatabase;
class TOstrakEngineInstance;

enum TSessionType : uint8_t { stLocal, stRemote };
using ostrak::TLockProtocol;

using TPasswordEvent = std::function<void(datalayer::TObject* sender, bool& continueIt)>;
using TLoginEvent = std::function<void(datalayer::TObject* sender, std::string& userName, std::string& password,
                                       bool& continueIt)>;
using TTimeoutEvent = std::function<void(datalayer::TObject* sender, bool& stayConnected)>;
using TSendReceiveProgressEvent =
    std::function<void(datalayer::TObject* sender, int32_t numBytes, uint16_t percentDone)>;
using TTraceEvent = std::function<void(datalayer::TObject* sender, const ostrak::TOstrakTraceRecord& traceRecord)>;
using TReconnectEvent = std::function<void(datalayer::TObject* sender, bool& continueIt, bool& stopAsking)>;
using TProcedureProgressEvent = std::function<void(datalayer::TObject* sender, const std::string& status,
                                                   uint16_t percentDone, bool& abort)>;

class TOstrakSession : public datalayer::TComponent, public ostrak::TOstrakBaseObject {
 public:
  // Registers with the engine instance; "This auto-session already exists"
  // when the owner holds an auto-named session.
  explicit TOstrakSession(datalayer::TComponent* owner);
  ~TOstrakSession() override;
  const char* ClassName() const override { return "TOstrakSession"; }

  bool Active() const { return engineSession_ != nullptr; }
  void SetActive(bool value);
  bool Bound() const { return bound_; }
  ostrak::TOstrakSessionManager* Handle() const { return engineSession_; }
  void CheckActive() const;
  void CheckInactive() const;

  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool value);
  void SetName(const std::string& name) override;
  bool StoreActive = true;
  bool KeepConnections = true;

  // Settings passed to an active engine session at once.
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value);
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  uint16_t ProgressSteps() const { return progressSteps_; }
  // Above 100 ignored.
  void SetProgressSteps(uint16_t value);
  const std::string& PrivateDir() const { return privateDir_; }
  // NUL refused.
  void SetPrivateDir(const std::string& value);

  // Remote settings (inactive only unless noted).
  TSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TSessionType value);
  bool RemoteEncryption() const { return remoteEncryption_; }
  void SetRemoteEncryption(bool value);
  void SetRemoteEncryptionPassword(const std::string& value);
  uint8_t RemoteCompression() const { return remoteCompression_; }
  void SetRemoteCompression(uint8_t value);  // also while active
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value);
  int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(int32_t value);
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& value);
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value);  // also while active
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value);
  void SetRemotePassword(const std::string& value);
  uint16_t RemoteTimeout() const { return remoteTimeout_; }
  void SetRemoteTimeout(uint16_t value);  // below 60 becomes 60; also while active
  bool RemotePing() const { return remotePing_; }
  void SetRemotePing(bool value);
  uint16_t RemotePingInterval() const { return remotePingInterval_; }
  void SetRemotePingInterval(uint16_t value);  // below 30 becomes 30
  TOstrakParams& RemoteParams() { return remoteParams_; }

  // Databases.
  TOstrakDatabase* OpenDatabase(const std::string& name);
  void CloseDatabase(TOstrakDatabase* database);
  TOstrakDatabase* FindDatabase(const std::string& name);
  TOstrakDatabase* FindNamedDatabase(const std::string& name);
  void AddDatabase(TOstrakDatabase* database);
  void RemoveDatabase(TOstrakDatabase* database);
  std::vector<TOstrakDatabase*> Databases();

  // Passwords of encrypted tables and the server's name (active only).
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  std::string GetRemoteServerName();

  // A handler bridge's wrapper: takes the engine session's name and
  // settings, installs its password callback, and is active and bound.
  void BindEngineSession(ostrak::TOstrakSessionManager* engineSession);
  // The engine instance is gone: forget the engine session and registry.
  void InstanceGone();

  // While AutoSessionName is on, a database or dataset put into the owner
  // takes this session.
  void Notification(datalayer::TComponent* component, datalayer::TOperation operation) override;

  datalayer::TNotifyEvent OnStartup, OnShutdown;
  TPasswordEvent OnPassword;
  TLoginEvent OnRemoteLogin;
  TTimeoutEvent OnRemoteTimeout;
  TSendReceiveProgressEvent OnRemoteSendProgress, OnRemoteReceiveProgress;
  TTraceEvent OnRemoteTrace;
  TReconnectEvent OnRemoteReconnect;
  TProcedureProgressEvent OnRemoteProcedureProgress;

 protected:
  void Loaded() override;

 private:
  friend class TOstrakEngineInstance;
  void Open();
  void Close();
  void CloseDatabases();
  void ReleaseEngineSession();
  void PassSettings();
  void PassRemoteSettings();
  void InstallRemoteCallbacks();
  void RemoveRemoteCallbacks();
  void InstallPasswordCallback();
  bool IsDefault() const;
  void ApplyAutoName();
  // A database or dataset of another session name takes this one.
  void GiveAutoName(datalayer::TComponent* component);
  template <class T>
  void SetInactive(T& field, const T& value);

  TOstrakEngineInstance* instance_;
  ostrak::TOstrakSessionManager* engineSession_ = nullptr;
  bool bound_ = false;
  std::recursive_mutex databasesLock_;
  std::vector<TOstrakDatabase*> databases_;
  bool loadedActive_ = false;
  bool autoSessionName_ = false;
  bool naming_ = false;
  std::string sessionName_;
  int32_t sessionNumber_ = -1;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = ostrak::lpPessimistic;
  TSessionType sessionType_ = stLocal;
  bool remoteEncryption_ = false;
  std::string remoteEncryptionPassword_;
  uint8_t remoteCompression_ = 0;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  int32_t remotePort_ = 12005;
  std::string remoteService_;
  bool remoteTrace_ = false;
  std::string remoteUser_;
  std::string remotePassword_;
  uint16_t remoteTimeout_ = 300;
  bool remotePing_ = true;
  uint16_t remotePingInterval_ = 60;
  TOstrakParams remoteParams_{nullptr};
};

// The name of the auto-named session `owner` holds, "" when none: the
// session a database or dataset made with that owner takes.
std::string AutoSessionNameOf(const datalayer::TComponent* owner);

}  // namespace ostraktb

// The process's one engine instance, the scope that makes it, and the engine
// component through which the program configures, starts and stops it.
//
// Rules kept:
// - One TOstrakEngineScope (held by main, or by a test fixture) makes and
//   frees the instance, the default engine component and the session
//   "Default", and registers the instance and its engine manager for its
//   lifetime; nothing else is static.
// - The activation lock serialises Active and every change of an engine
//   setting or service event; the session registry has its own lock; the
//   events have their own lock, under which the bridges copy a handler
//   before calling it, so a server thread never sees a half-assigned one.
// - Settings the engine holds for table files, and the nine service events,
//   change only while the engine is inactive ("Cannot perform this
//   operation when the engine is active"); an equal value is always taken.
// - The server keys come from the settings source the scope is given
//   (dbEncryptionPassword, dbConfigPassword, ServerDefaultAdminPassword;
//   built-in default without one, and for an empty or blank
//   dbEncryptionPassword or ServerDefaultAdminPassword)
//   and go only to the engine manager's Startup: never to logs, events or
//   messages.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/components/EngineEvents.h"
#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/core/EngineManager.h"
#include "platform/SettingsSource.h"

namespace ostraktb {

class TOstrakFunctions;
class TOstrakEngine;
class TOstrakDatabase;
class TOstrakParams;

// Runs a SQL text on a database with optional parameters through a query
// (the given one or one of its own) and answers the rows affected. The query
// side installs it; without one a database's Execute raises.
using TOstrakSqlExecutor = std::function<int32_t(TOstrakDatabase& database, const std::string& sql,
                                                 TOstrakParams* params, datalayer::TComponent* query)>;

enum TEngineType : uint8_t { etClient, etServer };

// The connection limit handed to Startup: the capacity of the server's
// session list.
inline constexpr uint16_t ServerConnectionLimit = 4096;
inline constexpr const char* EngineVersionText = "4.46 Build 1";

struct TOstrakEngineSettings : ostrak::TOstrakTableSettings {
  bool FilterRecordCounts = true;
  std::string LockFileName = "ostrak.lck";
  std::string ServerName = "DBSRVR";
  std::string ServerDescription = "OSTRAK Database Server";
  std::string ServerMainAddress;
  int32_t ServerMainPort = 12005;
  int32_t ServerMainThreadCacheSize = 10;
  std::string ServerAdminAddress;
  int32_t ServerAdminPort = 12006;
  int32_t ServerAdminThreadCacheSize = 1;
  bool ServerEncryptedOnly = false;
  std::string ServerEncryptionPassword;
  std::string ServerConfigFileName = "dbsrvr.scf";
  std::string ServerConfigPassword;
  std::string ServerDefaultAdminPassword;
  // Activation of a server engine opens the admin and the main listener. A
  // host that sets up its users first, and needs no admin port, clears this
  // and opens the main listener itself (StartMainServer).
  bool ServerListenAtStart = true;
};

class TOstrakEngineInstance {
 public:
  // `settings` may be null (built-in defaults); it must outlive the instance.
  explicit TOstrakEngineInstance(const platform::SettingsSource* settings);
  // Stops the engine; unhooks the sessions still registered.
  ~TOstrakEngineInstance();
  TOstrakEngineInstance(const TOstrakEngineInstance&) = delete;
  TOstrakEngineInstance& operator=(const TOstrakEngineInstance&) = delete;

  ostrak::TOstrakEngineManager& Manager() { return *manager_; }
  const platform::SettingsSource* SettingsSource() const { return settingsSource_; }

  // Start and stop.
  bool Active();
  void SetActive(bool value);
  void CheckActive();
  void CheckInactive();
  // Every setting to its default, no functions, client mode.
  void SetEngineDefaults();

  TEngineType EngineType() const { return engineType_; }
  void SetEngineType(TEngineType value);
  const std::string& EngineSignature() const { return signature_; }
  void SetEngineSignature(const std::string& value);
  TOstrakFunctions& Functions() { return *functions_; }

  // Settings (read), and their setters: the clamps, ignored values and the
  // extension rule apply; settings the engine holds are handed on at once.
  const TOstrakEngineSettings& Settings() const { return settings_; }
  void SetFilterRecordCounts(bool value) { settings_.FilterRecordCounts = value; }
  void SetLockFileName(const std::string& value);
  void SetMaxTableDataBufferSize(int32_t value);
  void SetMaxTableDataBufferCount(int32_t value);
  void SetMaxTableIndexBufferSize(int32_t value);
  void SetMaxTableIndexBufferCount(int32_t value);
  void SetMaxTableBlobBufferSize(int32_t value);
  void SetMaxTableBlobBufferCount(int32_t value);
  // Which extension: the TOstrakEngineSettings member.
  void SetExtension(std::string TOstrakEngineSettings::*which, const std::string& value);
  void SetCreateTempTablesInDatabase(bool value);
  void SetTableFilterIndexThreshhold(uint8_t value);
  void SetTableReadLockTimeout(uint16_t value);
  void SetTableWriteLockTimeout(uint16_t value);
  void SetTableTransLockTimeout(uint16_t value);
  void SetTableMaxReadLockCount(uint16_t value);
  // The server settings, handed on at the start.
  void SetServerText(std::string TOstrakEngineSettings::*which, const std::string& value);
  void SetServerNumber(int32_t TOstrakEngineSettings::*which, int32_t value);
  void SetServerEncryptedOnly(bool value);
  void SetServerListenAtStart(bool value);
  // Opens the main listener of an active server engine (nothing when it
  // listens already, or on a client engine).
  void StartMainServer();

  // Events: a copy taken under the event lock, and the assignment. A service
  // event (the first nine) is refused while the engine is active and
  // installs or clears its bridge in the engine manager.
  template <class E>
  E Event(E TOstrakEngineEvents::*member) const {
    std::lock_guard<std::mutex> guard(eventLock_);
    return events_.*member;
  }
  template <class E>
  void SetEvent(E TOstrakEngineEvents::*member, E handler) {
    std::lock_guard<std::recursive_mutex> activation(activationLock_);
    const bool service = IsServiceEvent(&(events_.*member));
    if (service) CheckInactive();
    {
      std::lock_guard<std::mutex> guard(eventLock_);
      events_.*member = std::move(handler);
    }
    if (service) InstallServiceSlots();
  }

  // The trigger record made for a cursor and the SQL executor (the dataset
  // side installs both).
  void SetTriggerRecordFactory(TOstrakTriggerRecordFactory factory) { triggerRecordFactory_ = std::move(factory); }
  void SetSqlExecutor(TOstrakSqlExecutor executor) { sqlExecutor_ = std::move(executor); }
  const TOstrakSqlExecutor& SqlExecutor() const { return sqlExecutor_; }

  // Server administration (engine active only).
  void GetServerUserNames(std::vector<std::string>& list);
  void AddServerUser(const std::string& userName, const std::string& password, const std::string& description,
                     bool administrator, uint16_t maxConnections);
  // Gives an existing user this password (left as it is when it matches).
  void SetServerUserPassword(const std::string& userName, const std::string& password);
  void GetServerDatabaseNames(std::vector<std::string>& list);
  void AddServerDatabase(const std::string& databaseName, const std::string& description,
                         const std::string& directory);
  // Right n is bit n (rights 0 to 10).
  void AddServerDatabaseUser(const std::string& databaseName, const std::string& userName, uint32_t rights);

  // Session registry.
  void AddSession(TOstrakSession* session);
  void RemoveSession(TOstrakSession* session);
  // "" gives the default session.
  TOstrakSession* FindSession(const std::string& name);
  TOstrakSession* GetSession(const std::string& name);
  // Under the registry lock: false when another session has the name
  // (ignoring case) and `unique` is asked for, else the session takes it.
  bool ClaimSessionName(TOstrakSession* session, const std::string& name, bool unique = true);
  int32_t NextSessionNumber();
  void ReleaseSessionNumber(int32_t number);
  std::vector<TOstrakSession*> Sessions();
  // A session the instance makes and owns (for a database that names a
  // session no component defines); freed with the instance.
  TOstrakSession* MakeOwnedSession(const std::string& name);
  void SetDefaultSession(TOstrakSession* session) { defaultSession_ = session; }
  TOstrakSession* DefaultSession() const { return defaultSession_; }
  void SetDefaultEngine(TOstrakEngine* engine) { defaultEngine_ = engine; }
  TOstrakEngine* DefaultEngine() const { return defaultEngine_; }

 private:
  friend class TOstrakEngineBridges;
  bool IsServiceEvent(const void* member) const;
  void InstallServiceSlots();
  void InstallFixedSlots();
  void Start();
  void Stop();
  void PushTableSettings();
  template <class T>
  void SetInactive(T& field, const T& value);

  std::unique_ptr<ostrak::TOstrakEngineManager> manager_;
  const platform::SettingsSource* settingsSource_;
  std::recursive_mutex activationLock_;
  mutable std::mutex eventLock_;
  std::mutex sessionsLock_;
  std::atomic<bool> tornDown_{false};
  TEngineType engineType_ = etClient;
  std::string signature_;
  TOstrakEngineSettings settings_;
  TOstrakEngineEvents events_;
  std::unique_ptr<TOstrakFunctions> functions_;
  TOstrakTriggerRecordFactory triggerRecordFactory_;
  TOstrakSqlExecutor sqlExecutor_;
  std::vector<TOstrakSession*> sessions_;
  std::vector<std::unique_ptr<TOstrakSession>> ownedSessions_;
  std::vector<bool> sessionNumbers_;
  TOstrakSession* defaultSession_ = nullptr;
  TOstrakEngine* defaultEngine_ = nullptr;
};

// The instance registered by the scope, or null.
TOstrakEngineInstance* GetEngineInstance();

// The engine component: every property reads and writes the instance.
class TOstrakEngine : public datalayer::TComponent {
 public:
  explicit TOstrakEngine(datalayer::TComponent* owner);
  ~TOstrakEngine() override;
  const char* ClassName() const override { return "TOstrakEngine"; }

  TOstrakEngineInstance& Instance() { return *instance_; }
  std::string EngineVersion() const { return EngineVersionText; }
  bool Active() { return instance_->Active(); }
  // While loading only remembered (and the engine stopped); applied by Loaded.
  void SetActive(bool value);
  bool StoreActive = true;

  void GetServerUserNames(datalayer::TStringList& list);
  void GetServerDatabaseNames(datalayer::TStringList& list);
  void AddServerUser(const std::string& userName, const std::string& password, const std::string& description,
                     bool administrator, uint16_t maxConnections) {
    instance_->AddServerUser(userName, password, description, administrator, maxConnections);
  }
  void AddServerDatabase(const std::string& databaseName, const std::string& description,
                         const std::string& directory) {
    instance_->AddServerDatabase(databaseName, description, directory);
  }
  void SetServerUserPassword(const std::string& userName, const std::string& password) {
    instance_->SetServerUserPassword(userName, password);
  }
  void AddServerDatabaseUser(const std::string& databaseName, const std::string& userName, uint32_t rights) {
    instance_->AddServerDatabaseUser(databaseName, userName, rights);
  }
  // The password a server without a configuration file gives its default
  // administrator (inactive engine only).
  void SetServerDefaultAdminPassword(const std::string& value) {
    instance_->SetServerText(&TOstrakEngineSettings::ServerDefaultAdminPassword, value);
  }

 protected:
  void Loaded() override;

 private:
  TOstrakEngineInstance* instance_;
  bool loadedActive_ = false;
};

// Makes the instance, the default engine and the session "Default".
class TOstrakEngineScope {
 public:
  explicit TOstrakEngineScope(const platform::SettingsSource* settings = nullptr);
  ~TOstrakEngineScope();
  TOstrakEngineScope(const TOstrakEngineScope&) = delete;
  TOstrakEngineScope& operator=(const TOstrakEngineScope&) = delete;

  TOstrakEngineInstance& Instance() { return *instance_; }
  TOstrakEngine& DefaultEngine() { return *engine_; }
  TOstrakSession& DefaultSession() { return *session_; }

 private:
  ostrak::TOstrakEngineManager* previousManager_;
  TOstrakEngineInstance* previousInstance_;
  std::unique_ptr<TOstrakEngineInstance> instance_;
  std::unique_ptr<TOstrakEngine> engine_;
  std::unique_ptr<TOstrakSession> session_;
};

}  // namespace ostraktb

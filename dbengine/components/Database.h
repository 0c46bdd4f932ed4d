// The database component: one database of a session (a folder of tables,
// a server's database, or the in-memory one) and its engine handle while
// connected, with the transaction operations.
//
// Rules kept:
// - Disconnecting tells each registered client once, from a copy of the
//   list taken first (last registered first), then unregisters whatever
//   stayed; while it runs the session leaves the database alone, and the
//   handle is released once.
// - A rollback tells each client still registered, from a copy of the list,
//   once the engine has rolled back; every client is told even when one of
//   them fails, and the first failure is raised after OnRollback.
// - A borrowed handle (a handler bridge's wrapper) is never closed here,
//   only unlinked.
// - Folder and name texts with NUL are refused; a name with a path is
//   refused unless the database is temporary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/Connection.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/util/ObjectLists.h"

namespace ostraktb {

class TOstrakSession;
class TOstrakDatabase;
class TOstrakParams;

// A dataset of the database, as the database closes it or rolls back.
class IOstrakDatabaseClient {
 public:
  virtual ~IOstrakDatabaseClient() = default;
  virtual void CloseFromDatabase(TOstrakDatabase* database) = 0;
  // The database's transaction was rolled back: what the client shows may
  // be gone.
  virtual void RolledBackInDatabase(TOstrakDatabase* /*database*/) {}
};

class TOstrakDatabase : public datalayer::TCustomConnection, public ostrak::TOstrakBaseObject {
 public:
  // The session is the owner when it is a TOstrakSession, else "Default".
  explicit TOstrakDatabase(datalayer::TComponent* owner);
  ~TOstrakDatabase() override;
  const char* ClassName() const override { return "TOstrakDatabase"; }

  std::string EngineVersion() const;
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const { return directory_; }
  void SetDirectory(const std::string& directory);
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool value);
  bool KeepTablesOpen() const { return keepTablesOpen_; }
  void SetKeepTablesOpen(bool value);
  bool StoreConnected = true;

  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  int32_t UseCount() const { return useCount_; }
  void AddUse() { ++useCount_; }
  void ReleaseUse() { if (useCount_ > 0) --useCount_; }
  bool Borrowed() const { return borrowed_; }
  bool Disconnecting() const { return disconnecting_; }
  TOstrakSession* Session() const { return session_; }
  // Binds the component, with activation, to the session its SessionName
  // names (made when missing).
  void BindToOwnSession() { BindSession(true); }
  ostrak::TOstrakDatabaseManager* Handle() const { return handle_; }

  // Transactions (connected only).
  bool InTransaction();
  // No names: all tables.
  void StartTransaction(const std::vector<std::string>& tables = {});
  void Commit(bool forceFlush = true);
  void Rollback();

  // Through the engine instance's SQL executor (the query side's).
  int32_t Execute(const std::string& sql, TOstrakParams* params = nullptr, datalayer::TComponent* query = nullptr);

  // Datasets that use the database.
  void AddClient(IOstrakDatabaseClient* client);
  void RemoveClient(IOstrakDatabaseClient* client);
  int ClientCount() const { return static_cast<int>(clients_.size()); }

  // A handler bridge's wrapper of an engine handle, in `session`.
  void BindEngineDatabase(TOstrakSession* session, ostrak::TOstrakDatabaseManager* handle);
  // The session is being freed.
  void SessionGone(TOstrakSession* session);

  datalayer::TNotifyEvent OnStartTransaction, OnCommit, OnRollback;
  // Stored only: the component has no backup or restore of its own.
  std::function<void(datalayer::TObject*, const std::string&, uint16_t)> OnBackupProgress, OnRestoreProgress;
  std::function<void(datalayer::TObject*, const std::string&)> OnBackupLog, OnRestoreLog;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() override { return handle_ != nullptr; }
  void Loaded() override;
  void Notification(datalayer::TComponent* component, datalayer::TOperation operation) override;

 private:
  void CheckConnected() const;
  void CheckDisconnected() const;
  void CheckNoNul(const std::string& text, const char* what) const;
  // With `activate` the session is made (when missing) and opened.
  void BindSession(bool activate);
  void MoveToSession(TOstrakSession* session);
  void CheckNameInSession();
  void OpenHandle();

  TOstrakSession* session_ = nullptr;
  ostrak::TOstrakDatabaseManager* handle_ = nullptr;
  std::string sessionName_;
  std::string databaseName_;
  std::string directory_;
  std::string remoteDatabase_;
  bool keepConnection_ = true;
  bool keepTablesOpen_ = false;
  bool temporary_ = false;
  bool borrowed_ = false;
  bool disconnecting_ = false;
  int32_t useCount_ = 0;
  std::vector<IOstrakDatabaseClient*> clients_;
};

}  // namespace ostraktb

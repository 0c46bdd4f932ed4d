// A database server that does nothing but record what the engine asked of
// it: the settings it was made with, its starts and its configuration calls.
// The engine tests and the component tests install it through the engine
// manager's ServerManagerFactory.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"

namespace ostrak {

// What the fake server saw; outlives the server object.
struct FakeServerLog {
  TOstrakServerSettings settings;
  int created = 0;
  int destroyed = 0;
  int configCalls = 0;
  int adminStarts = 0;
  int mainStarts = 0;
  int passwordChanges = 0;
  // What the configuration calls were given, by user and by "database/user".
  std::map<std::string, std::string> userPasswords;
  std::map<std::string, uint16_t> userConnections;
  std::map<std::string, std::string> databaseFolders;
  std::map<std::string, uint32_t> grantRights;
};

class FakeServer : public TOstrakServerManagerIntf {
 public:
  explicit FakeServer(FakeServerLog& log) : log_(log) { ++log_.created; }
  ~FakeServer() override { ++log_.destroyed; }

  std::string GetServerName() const override { return log_.settings.ServerName; }
  void StartAdminServer() override { ++log_.adminStarts; }
  void StartMainServer() override { ++log_.mainStarts; }
  void GetUserNames(std::vector<std::string>& list) override {
    ++log_.configCalls;
    list.insert(list.end(), users.begin(), users.end());
  }
  void GetDatabaseNames(std::vector<std::string>& list) override {
    ++log_.configCalls;
    list.insert(list.end(), databases.begin(), databases.end());
  }
  bool AddUser(const std::string& userName, const std::string& password, const std::string&, bool,
               uint16_t maxConnections) override {
    ++log_.configCalls;
    log_.userPasswords[userName] = password;
    log_.userConnections[userName] = maxConnections;
    return users.insert(userName).second;
  }
  bool AddDatabase(const std::string& name, const std::string&, bool& invalid,
                   const std::string& directory) override {
    ++log_.configCalls;
    invalid = directory == "/unwritable";
    if (invalid) return false;
    log_.databaseFolders[name] = directory;
    return databases.insert(name).second;
  }
  bool GetDatabase(const std::string& name, std::string&, std::string&) override {
    ++log_.configCalls;
    return databases.count(name) != 0;
  }
  bool AddDatabaseUser(const std::string& database, const std::string& user, uint32_t rights) override {
    ++log_.configCalls;
    log_.grantRights[database + "/" + user] = rights;
    return grants.insert(database + "/" + user).second;
  }
  bool EnsureUserPassword(const std::string& userName, const std::string& password) override {
    ++log_.configCalls;
    if (users.count(userName) == 0) return false;
    log_.userPasswords[userName] = password;
    ++log_.passwordChanges;
    return true;
  }

  std::set<std::string> users;
  std::set<std::string> databases;
  std::set<std::string> grants;

 private:
  FakeServerLog& log_;
};

}  // namespace ostrak

// The remote rerun of a test program: when the environment asks for it
// (KORVEX_ENGINE_REMOTE=1), one database server runs in the program on its
// own engine, and the fixtures' sessions are remote sessions on it.
//
// The server's engine is not the registered one: the tests keep theirs, and
// the two share the folders as two programs would. The server starts with
// the first session a fixture asks for and stops after the last test; a
// folder is offered under the name the fixture gives it.
#include <memory>
#include <mutex>

#include "dbengine/server/ServerManager.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

class RerunServer {
 public:
  RerunServer() {
    engine_.Startup("ostrak.lck", {}, {}, {}, 0, 0, {}, 0, 0, false, {}, {}, {}, 0);
    server_ = std::make_unique<InProcessServer>(engine_, databases_.Path(), scratch_.Path());
  }
  ~RerunServer() {
    server_.reset();
    engine_.Shutdown();
  }
  uint16_t Port() const { return server_->Port(); }
  void Offer(const std::string& name, const std::string& directory) {
    TOstrakServerManager& m = server_->Manager();
    std::string description, current;
    bool invalid = false;
    if (!m.GetDatabase(name, description, current)) {
      m.AddDatabase(name, "", invalid, directory);
      m.AddDatabaseUser(name, kRemoteUser, kAllRights);
    } else if (current != directory) {
      // Another fixture's folder under the same name: the latest one holds.
      m.Configuration().ModifyDatabase(name, "", directory, invalid);
    }
  }

 private:
  TempFolder databases_, scratch_;
  TOstrakEngineManager engine_;
  std::unique_ptr<InProcessServer> server_;
};

std::mutex gLock;
std::unique_ptr<RerunServer> gServer;

RerunServer& Server() {
  std::lock_guard<std::mutex> guard(gLock);
  if (!gServer) gServer = std::make_unique<RerunServer>();
  return *gServer;
}

// Stops the server before the program's statics go.
class StopServer : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> guard(gLock);
    gServer.reset();
  }
};

RemoteFixtureHooks gHooks{
    [](TOstrakEngineManager& engine) { return LoggedInSession(engine, Server().Port()); },
    [](const std::string& name, const std::string& directory) { Server().Offer(name, directory); },
    [] { return Server().Port(); }};

const bool gInstalled = [] {
  if (!RemoteRerunAsked()) return false;
  InstallRemoteHooks(&gHooks);
  ::testing::AddGlobalTestEnvironment(new StopServer);
  return true;
}();

}  // namespace
}  // namespace ostrak::testing

// The remote rerun of a test program: when the environment asks for it
// (KORVEX_ENGINE_REMOTE=1), the fixtures' sessions are remote sessions on one
// database server per test program.
//
// The server runs in a child forked from the program at the first fixture
// that needs it, on an engine of its own: the tests' engines come and go
// (and with them the process's registered engine), which a server's threads
// must not see. The child offers folders under the names the fixtures give
// them, one line of the pipe each ("offer NAME DIRECTORY" -> "ok"), and ends
// when the program does.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "dbengine/server/ServerManager.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

void Offer(TOstrakServerManager& m, const std::string& name, const std::string& directory) {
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

// In the child: the server, and the parent's requests until it goes.
void Serve(Child& child) {
  TempFolder databases, scratch;
  TOstrakEngineManager engine;
  engine.Startup("ostrak.lck", {}, {}, {}, 0, 0, {}, 0, 0, false, {}, {}, {}, 0);
  RegisterEngineManager(&engine);
  {
    InProcessServer server(engine, databases.Path(), scratch.Path());
    child.Report("port " + std::to_string(server.Port()));
    for (std::string line = child.AwaitSignal(); line.rfind("offer ", 0) == 0; line = child.AwaitSignal()) {
      const size_t space = line.find(' ', 6);
      Offer(server.Manager(), line.substr(6, space - 6), line.substr(space + 1));
      child.Report("ok");
    }
  }
  engine.Shutdown();
  RegisterEngineManager(nullptr);
}

class RerunServer {
 public:
  RerunServer() : child_(Serve) {
    const std::string line = child_.ReadLine();
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  }
  ~RerunServer() {
    child_.Signal("stop");
    child_.Wait();
  }
  uint16_t Port() const { return port_; }
  void Offer(const std::string& name, const std::string& directory) {
    child_.Signal("offer " + name + " " + directory);
    child_.ReadLine();
  }

 private:
  Child child_;
  uint16_t port_ = 0;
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

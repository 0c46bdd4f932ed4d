// The in-process database server of the remote tests (see InProcessServer.h).
#include "tests/support/remote/InProcessServer.h"

#include "dbengine/server/ServerManager.h"

namespace ostrak::testing {

// Runs a database server inside the test process and makes client sessions for it. The constructor
// puts the shared engine into server mode, sets up the manager with two users and one database,
// and starts listening last, so no client meets a half-configured server. Tests pass Port() to the
// session helpers, of which only LoggedInSession connects. The destructor stops the server before
// it takes the engine out of server mode.
InProcessServer::InProcessServer(TOstrakEngineManager& engine, const std::string& databaseFolder,
                                 const std::string& scratchFolder, uint32_t readerRights, int32_t threadCacheSize)
    : engine_(engine) {
  engine_.ServerEngine = true;
  TOstrakServerSettings settings;
  settings.ServerName = "Track";
  settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
  settings.ServerMainThreadCacheSize = threadCacheSize;
  settings.ServerEncryptionPassword = DefaultRemoteEncryptionPassword;
  settings.ServerConfigFileName = scratchFolder + "dbsrvr.scf";
  manager_ = std::make_unique<TOstrakServerManager>(engine_, settings);
  // An empty wait, so a login delay the manager asks for costs the tests no time.
  manager_->LoginDelayWait = [](uint32_t) {};
  TOstrakConfigServerSettings limits;
  // Read first and written back with one field changed, so the other limits keep their values.
  manager_->Configuration().GetServerSettings(limits);
  limits.TempDirectory = scratchFolder;
  manager_->Configuration().ModifyServerSettings(limits);
  bool invalid = false;
  manager_->AddUser(kRemoteUser, kRemotePassword, "", false, 100);
  manager_->AddUser(kReaderUser, kRemotePassword, "", false, 100);
  manager_->AddDatabase(kRemoteDatabase, "", invalid, databaseFolder);
  // The users and the database are added above because these calls refer to them by name. The two
  // users differ only in their rights.
  manager_->AddDatabaseUser(kRemoteDatabase, kRemoteUser, kAllRights);
  manager_->AddDatabaseUser(kRemoteDatabase, kReaderUser, readerRights);
  manager_->StartMainServer();
}

InProcessServer::~InProcessServer() {
  Stop();
  engine_.ServerEngine = false;
}

uint16_t InProcessServer::Port() const { return manager_->MainPort(); }

// A second call does nothing, so the destructor may follow an explicit Stop. Port() needs the
// manager and must not be called afterwards.
void InProcessServer::Stop() { manager_.reset(); }

std::unique_ptr<TOstrakSessionManager> MakeRemoteSession(TOstrakEngineManager& engine, uint16_t port,
                                                         const std::string& user, const std::string& password) {
  auto session = std::make_unique<TOstrakSessionManager>(&engine);
  session->SetClientSession(true);
  session->RemoteAddress = "127.0.0.1";
  session->RemotePort = port;
  session->RemoteUser = user;
  session->RemotePassword = password;
  session->RemoteTimeout = 60;
  session->SetRemote(true);
  return session;
}

std::unique_ptr<TOstrakSessionManager> LoggedInSession(TOstrakEngineManager& engine, uint16_t port,
                                                       const std::string& user, const std::string& password) {
  auto session = MakeRemoteSession(engine, port, user, password);
  session->Connect();
  session->Login();
  session->SendSessionParams();
  return session;
}

}  // namespace ostrak::testing

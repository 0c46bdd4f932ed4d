// The engine instance and component: setters with their clamps and the
// inactive rule (service events included), shared settings, start and stop
// on a fake server, administration, and the server keys from the settings.
#include "dbengine/components/EngineInstance.h"

#include <gtest/gtest.h>

#include "dbengine/components/CustomFunctions.h"
#include "dbengine/components/QueryParams.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "tests/dbengine/components/ComponentTestSupport.h"
#include "tests/support/FakeServer.h"

namespace {

using namespace ostraktb;
using ktest::DatabaseErrorOf;

// Compared in full with the raised message, so a change to the engine's wording has to be made
// here too.
constexpr char kActive[] = "Cannot perform this operation when the engine is active";
constexpr char kInactive[] = "Cannot perform this operation when the engine is not active";

class EngineComponent : public ktest::ComponentTest {
 protected:
  // Must be called before the engine starts, since the factory runs during the start. It keeps a
  // copy of the settings it was given, and passes the server on to the engine while server_
  // remembers its address.
  void UseFakeServer() {
    Instance().Manager().ServerManagerFactory = [this](const ostrak::TOstrakServerSettings& settings) {
      log_.settings = settings;
      auto server = std::make_unique<ostrak::FakeServer>(log_);
      server_ = server.get();
      return server;
    };
  }
  // Belongs to the fixture and not to the server, so its counts can still be read after the server
  // is destroyed.
  ostrak::FakeServerLog log_;
  // Not owned. It is null until the factory runs and may be used only while the engine is active,
  // because stopping destroys the server.
  ostrak::FakeServer* server_ = nullptr;
};

TEST_F(EngineComponent, SettersClampIgnoreAndHandOn) {
  TOstrakEngineInstance& e = Instance();
  ostrak::TOstrakEngineManager& m = e.Manager();
  // A buffer size below the lower limit is raised to it without an error: 1000 becomes 32768.
  e.SetMaxTableIndexBufferSize(1000);
  EXPECT_EQ(e.Settings().MaxTableIndexBufferSize, 32768);
  e.SetMaxTableDataBufferCount(0);
  EXPECT_EQ(e.Settings().MaxTableDataBufferCount, 16);
  // The manager has to get the corrected value and not the 0 that was passed in.
  EXPECT_EQ(m.MaxTableDataBufferCount, 16);
  e.SetMaxTableDataBufferSize(100);
  e.SetMaxTableIndexBufferCount(1);
  e.SetMaxTableBlobBufferSize(1);
  e.SetMaxTableBlobBufferCount(1);
  EXPECT_EQ(m.MaxTableDataBufferSize, 8192);
  EXPECT_EQ(m.MaxTableIndexBufferCount, 8);
  EXPECT_EQ(m.MaxTableBlobBufferSize, 8192);
  EXPECT_EQ(m.MaxTableBlobBufferCount, 32);
  // A threshold that is too large is not cut to the upper end: after 150 the setting is 1, while
  // 100 itself is accepted.
  e.SetTableFilterIndexThreshhold(150);
  EXPECT_EQ(e.Settings().TableFilterIndexThreshhold, 1);
  e.SetTableFilterIndexThreshhold(100);
  EXPECT_EQ(m.TableFilterIndexThreshhold, 100);
  e.SetTableMaxReadLockCount(0);
  EXPECT_EQ(e.Settings().TableMaxReadLockCount, 100);
  e.SetTableReadLockTimeout(5);
  EXPECT_EQ(m.TableReadLockTimeout, 5);
  // The member pointer chooses which extension is set. A missing leading dot is added, and one
  // that is there, as in .ix3 below, is not doubled.
  e.SetExtension(&TOstrakEngineSettings::TableIndexExtension, "ix2");
  EXPECT_EQ(e.Settings().TableIndexExtension, ".ix2");
  EXPECT_EQ(m.TableIndexExtension, ".ix2");
  e.SetExtension(&TOstrakEngineSettings::TableIndexExtension, ".ix3");
  EXPECT_EQ(m.TableIndexExtension, ".ix3");
  e.SetCreateTempTablesInDatabase(true);
  EXPECT_TRUE(m.CreateTempTablesInDatabase);

  // Defaults again; the engine type and signature too.
  e.SetEngineType(etServer);
  EXPECT_TRUE(m.ServerEngine);
  e.SetEngineSignature("Other sig");
  EXPECT_EQ(m.EngineSignature, "Other sig");
  // Has to restore the settings and the manager together, so both are checked: the extension is
  // .idx again, the buffer count 8192 and the engine a client.
  e.SetEngineDefaults();
  EXPECT_EQ(m.TableIndexExtension, ".idx");
  EXPECT_EQ(m.MaxTableDataBufferCount, 8192);
  EXPECT_EQ(e.EngineType(), etClient);
  EXPECT_FALSE(m.ServerEngine);
  EXPECT_EQ(e.Settings().ServerName, "DBSRVR");
  EXPECT_EQ(e.Settings().ServerMainPort, 12005);
}

TEST_F(EngineComponent, ActiveEngineRefusesChangesButTakesEqualValues) {
  TOstrakEngineInstance& e = Instance();
  e.SetActive(true);
  ASSERT_TRUE(e.Active());
  // The setter compares before it looks at the active state, so setting the value already in force
  // is no error.
  EXPECT_NO_THROW(e.SetServerNumber(&TOstrakEngineSettings::ServerMainPort, 12005));
  EXPECT_EQ(DatabaseErrorOf([&] { e.SetServerNumber(&TOstrakEngineSettings::ServerMainPort, 1); }), kActive);
  EXPECT_EQ(e.Settings().ServerMainPort, 12005);
  // The calls are only collected here and run in the loop below, while the engine is active.
  const std::vector<std::function<void()>> refused = {
      [&] { e.SetLockFileName("other.lck"); },
      [&] { e.SetMaxTableDataBufferSize(65536); },
      [&] { e.SetExtension(&TOstrakEngineSettings::TableDataExtension, "dx"); },
      [&] { e.SetTableFilterIndexThreshhold(50); },
      [&] { e.SetTableWriteLockTimeout(1); },
      [&] { e.SetServerText(&TOstrakEngineSettings::ServerEncryptionPassword, "x"); },
      [&] { scope_->DefaultEngine().SetServerDefaultAdminPassword("x"); },
      [&] { e.SetServerEncryptedOnly(true); },
      [&] { e.SetEngineType(etServer); },
      [&] { e.SetEngineSignature("changed"); },
      [&] { e.SetEngineDefaults(); },
      [&] { e.Functions().AddFunction("F", datalayer::ftInteger); },
      // Service events: a cipher or compressor changed under open tables
      // would make their files unreadable.
      [&] { e.SetEvent(&TOstrakEngineEvents::OnCompress, TCompressEvent([](auto...) {})); },
      [&] { e.SetEvent(&TOstrakEngineEvents::OnCryptoInit, TCryptoInitEvent()); },
      [&] { e.SetEvent(&TOstrakEngineEvents::OnCustomFunction, TCustomFunctionEvent([](TOstrakEngineInstance*, const std::string&, TOstrakParams&, datalayer::Variant&) {})); },
  };
  // The printed number is the position in the list, counted from 0, since the message is the same
  // for each entry.
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(DatabaseErrorOf(refused[i]), kActive) << i;
  // The refusal has to come before the change: no compress handler reached the manager and no
  // function was added.
  EXPECT_FALSE(e.Manager().CompressHandler);
  EXPECT_EQ(e.Functions().Count(), 0);
  // Other events and the record-count flag change at any time.
  EXPECT_NO_THROW(e.SetEvent(&TOstrakEngineEvents::OnServerLogin, TServerLoginEvent([](auto...) {})));
  EXPECT_NO_THROW(e.SetFilterRecordCounts(false));

  e.SetActive(false);
  // The same kind of event is accepted once the engine is stopped, and it reaches the manager as
  // its handler. An empty event takes the handler away again.
  EXPECT_NO_THROW(e.SetEvent(&TOstrakEngineEvents::OnCompress, TCompressEvent([](auto...) {})));
  EXPECT_TRUE(e.Manager().CompressHandler);
  e.SetEvent(&TOstrakEngineEvents::OnCompress, TCompressEvent());
  EXPECT_FALSE(e.Manager().CompressHandler);
}

TEST_F(EngineComponent, ComponentsShareTheInstance) {
  TOstrakEngine first(nullptr);
  TOstrakEngine second(nullptr);
  // The setting is made through one component and read through the other, and below also through
  // the fixture's own access, so there is just one set of settings.
  first.Instance().SetLockFileName("karts.lck");
  EXPECT_EQ(second.Instance().Settings().LockFileName, "karts.lck");
  EXPECT_EQ(second.EngineVersion(), "4.46 Build 1");
  second.SetActive(true);
  EXPECT_TRUE(first.Active());
  EXPECT_EQ(Instance().Manager().LockFileName, "karts.lck");

  // Loading a form stored inactive stops the shared engine when it ends.
  TOstrakEngine loaded(nullptr);
  loaded.BeginLoading();
  loaded.SetActive(true);
  EXPECT_FALSE(Instance().Active());
  loaded.EndLoading();
  EXPECT_TRUE(Instance().Active());
  // This load does not set Active, so it ends with the engine stopped; the true from the load
  // before is not carried over.
  loaded.BeginLoading();
  loaded.EndLoading();
  EXPECT_FALSE(Instance().Active());
}

TEST_F(EngineComponent, StartAndStopAServer) {
  settings_.Set("dbEncryptionPassword", "wire-key-7");
  settings_.Set("dbConfigPassword", "config-key-9");
  settings_.Set("ServerDefaultAdminPassword", "admin-key-3");
  // The keys are read from the settings only here, so they have to be set first. The engine type
  // and server name follow later because this call would put them back to their defaults.
  Instance().SetEngineDefaults();  // reads the settings again
  UseFakeServer();
  std::vector<std::string> events;
  Instance().SetEvent(&TOstrakEngineEvents::OnStartup,
                      TEngineNotifyEvent([&](TOstrakEngineInstance* s) {
                        EXPECT_EQ(s, &Instance());
                        events.push_back("startup");
                      }));
  Instance().SetEvent(&TOstrakEngineEvents::OnShutdown,
                      TEngineNotifyEvent([&](TOstrakEngineInstance*) { events.push_back("shutdown"); }));
  std::vector<std::string> diagnostics;
  // Collects each diagnostic line from before the start until after the stop, to be searched for
  // the keys at the end.
  Instance().Manager().DiagnosticLog = [&](const std::string& line) { diagnostics.push_back(line); };
  Instance().SetEngineType(etServer);
  Instance().SetServerText(&TOstrakEngineSettings::ServerName, "RevaZEDE");
  Instance().SetActive(true);
  EXPECT_EQ(log_.created, 1);
  EXPECT_EQ(log_.adminStarts, 1);
  EXPECT_EQ(log_.mainStarts, 1);
  EXPECT_EQ(log_.settings.ServerName, "RevaZEDE");
  EXPECT_EQ(log_.settings.ServerMainPort, 12005);
  EXPECT_EQ(log_.settings.ServerAdminPort, 12006);
  // The connection limit comes from the constant, not from a property of the engine.
  EXPECT_EQ(log_.settings.ConnectionLimit, ServerConnectionLimit);
  EXPECT_EQ(ServerConnectionLimit, 4096);
  EXPECT_EQ(log_.settings.ServerEncryptionPassword, "wire-key-7");
  EXPECT_EQ(log_.settings.ServerConfigPassword, "config-key-9");
  EXPECT_EQ(log_.settings.ServerDefaultAdminPassword, "admin-key-3");

  // Administration errors name the server and never carry the keys.
  TOstrakEngine& engine = scope_->DefaultEngine();
  std::vector<std::string> messages;
  // Runs a call and records exactly one entry for it, the error text or an empty text if it
  // succeeds, so a call that should fail but does not is found in the loop below.
  auto message = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      messages.push_back(e.what());
      return;
    }
    messages.push_back("");
  };
  // Called directly because it has to succeed; the same call inside message then fails as a
  // duplicate.
  engine.AddServerUser("kart", "pw", "", false, 3);
  message([&] { engine.AddServerUser("kart", "pw", "", false, 3); });
  message([&] { engine.AddServerUser("", "pw", "", false, 3); });
  message([&] { engine.AddServerDatabase("memory", "", "/data"); });
  message([&] { engine.AddServerDatabase("laps", "", "/unwritable"); });
  // The add for the same name was refused just before because of its folder. It must leave no
  // entry behind, and the name list below shows laps once.
  engine.AddServerDatabase("laps", "", "/data/laps");
  message([&] { engine.AddServerDatabaseUser("none", "kart", 1u << 3); });
  // The rights are a bit mask: bits 0 and 10 give 1 + 1024 = 1025.
  engine.AddServerDatabaseUser("laps", "kart", (1u << 0) | (1u << 10));
  // A second entry for the same database and user is refused even though it asks for other rights.
  message([&] { engine.AddServerDatabaseUser("laps", "kart", 1); });
  // One entry for each call made through message; calls made directly are not counted.
  ASSERT_EQ(messages.size(), 6u);
  for (const std::string& m : messages) {
    EXPECT_NE(m, "");
    EXPECT_EQ(m.find("wire-key-7"), std::string::npos) << m;
    EXPECT_EQ(m.find("config-key-9"), std::string::npos) << m;
    EXPECT_EQ(m.find("admin-key-3"), std::string::npos) << m;
  }
  // The fake files a grant under database and user joined by a slash. It can be asked here because
  // the engine is still running.
  EXPECT_EQ(server_->grants.count("laps/kart"), 1u);
  datalayer::TStringList names;
  // The list is not empty on purpose: the names have to replace what was in it, or stale would
  // show up in the text.
  names.Add("stale");
  engine.GetServerUserNames(names);
  EXPECT_EQ(names.Text(), "kart\n");
  engine.GetServerDatabaseNames(names);
  EXPECT_EQ(names.Text(), "laps\n");

  Instance().SetActive(false);
  EXPECT_EQ(log_.destroyed, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"startup", "shutdown"}));
  // Searched only after the stop, so that lines written while shutting down are covered too.
  for (const std::string& line : diagnostics) {
    EXPECT_EQ(line.find("wire-key-7"), std::string::npos) << line;
    EXPECT_EQ(line.find("config-key-9"), std::string::npos) << line;
  }
}

TEST_F(EngineComponent, AdministrationNeedsAnActiveEngine) {
  TOstrakEngine& engine = scope_->DefaultEngine();
  datalayer::TStringList names;
  // Both reading and changing are refused while the engine is stopped, before it matters whether
  // there is a server.
  EXPECT_EQ(DatabaseErrorOf([&] { engine.GetServerUserNames(names); }), kInactive);
  EXPECT_EQ(DatabaseErrorOf([&] { engine.AddServerDatabase("laps", "", "/d"); }), kInactive);
  // A client engine has no server: empty lists, no errors.
  Instance().SetActive(true);
  // Even with no server to ask, the list is emptied and does not keep its old content.
  names.Add("stale");
  EXPECT_NO_THROW(engine.GetServerUserNames(names));
  EXPECT_EQ(names.Count(), 0);
  EXPECT_NO_THROW(engine.AddServerUser("kart", "pw", "", false, 1));
}

TEST_F(EngineComponent, ServerModeWithoutAServerFailsClearly) {
  Instance().SetEngineType(etServer);
  EXPECT_EQ(DatabaseErrorOf([&] {
              try {
                // No factory was installed, so the start fails. The error is caught as a
                // platform::Exception and raised again as an EDatabaseError with the same text,
                // the type DatabaseErrorOf is used for here.
                Instance().SetActive(true);
              } catch (const platform::Exception& e) {
                throw platform::EDatabaseError(e.what());
              }
            }),
            "The database server is not available");
  // A failed start must not leave the engine marked as active.
  EXPECT_FALSE(Instance().Active());
}

TEST_F(EngineComponent, BuiltInKeysWithoutSettings) {
  // Without a setting the built-in text is the default; a setting replaces it.
  EXPECT_EQ(Instance().Settings().ServerEncryptionPassword, "quinbarrows");
  EXPECT_EQ(Instance().Settings().ServerConfigPassword, "quinbarrows");
  EXPECT_EQ(Instance().Settings().ServerDefaultAdminPassword, "QXTolve");
  settings_.Set("dbEncryptionPassword", "k");
  // Changing a setting has no effect on a running instance's values until the defaults are read
  // again.
  Instance().SetEngineDefaults();
  EXPECT_EQ(Instance().Settings().ServerEncryptionPassword, "k");
  // Each key falls back on its own: replacing one leaves the others at their built-in text.
  EXPECT_EQ(Instance().Settings().ServerConfigPassword, "quinbarrows");
  // The setting made above belongs to the fixture's scope, so a new scope starts from the built-in
  // text again.
  TOstrakEngineScope none;  // a scope of its own without settings
  EXPECT_EQ(none.Instance().Settings().ServerEncryptionPassword, "quinbarrows");
}

}  // namespace

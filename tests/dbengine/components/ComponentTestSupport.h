// Fixtures of the component tests: an engine scope over settings of the
// test's own, a private folder, and the one helper that makes every session
// (a remote run of these tests makes them over loopback instead).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/Database.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Session.h"
#include "dbengine/core/OstrakEngineError.h"
#include "platform/SettingsSource.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ktest {

using namespace ostraktb;

// The database error text `action` raises ("" for none).
template <class F>
std::string DatabaseErrorOf(F&& action) {
  try {
    action();
  } catch (const ostrak::EOstrakEngineError& e) {
    return "engine " + std::to_string(e.ErrorCode);
  } catch (const platform::EDatabaseError& e) {
    return e.what();
  }
  return {};
}

class ComponentTest : public ::testing::Test {
 protected:
  ComponentTest() : scope_(std::make_unique<TOstrakEngineScope>(&settings_)) {}
  ~ComponentTest() override {
    databases_.clear();
    sessions_.clear();
    scope_.reset();
  }

  TOstrakEngineInstance& Instance() { return scope_->Instance(); }
  TOstrakSession& Default() { return scope_->DefaultSession(); }

  // Every session of the tests comes from here; in a remote rerun a local
  // one becomes a remote session on the program's server.
  TOstrakSession* MakeSession(const std::string& name, TSessionType type = stLocal) {
    auto session = std::make_unique<TOstrakSession>(nullptr);
    session->SetSessionName(name);
    ostrak::testing::RemoteFixtureHooks* remote = ostrak::testing::RemoteHooks();
    if (remote != nullptr && type == stLocal) {
      type = stRemote;
      session->SetRemoteAddress("127.0.0.1");
      session->SetRemotePort(remote->Port());
      session->SetRemoteUser(ostrak::testing::kRemoteUser);
      session->SetRemotePassword(ostrak::testing::kRemotePassword);
    }
    session->SetSessionType(type);
    sessions_.push_back(std::move(session));
    return sessions_.back().get();
  }

  TOstrakDatabase* MakeDatabase(TOstrakSession* session, const std::string& name, const std::string& directory) {
    auto database = std::make_unique<TOstrakDatabase>(nullptr);
    database->SetSessionName(session->SessionName());
    database->SetDatabaseName(name);
    database->SetDirectory(directory);
    if (ostrak::testing::RemoteHooks() != nullptr) ostrak::testing::RemoteHooks()->OfferDatabase(name, directory);
    // A remote database is opened by the name the server offers it under.
    if (session->SessionType() == stRemote) database->SetRemoteDatabase(name);
    databases_.push_back(std::move(database));
    return databases_.back().get();
  }

  platform::MemorySettings settings_;
  ostrak_test::TempFolder folder_;
  std::unique_ptr<TOstrakEngineScope> scope_;
  std::vector<std::unique_ptr<TOstrakSession>> sessions_;
  std::vector<std::unique_ptr<TOstrakDatabase>> databases_;
};

}  // namespace ktest

// The data module's test fixture: a home of its own (HOME and the XDG
// folders point into a temporary folder, so the settings file and the data
// folders are the test's), an engine scope over the settings store, a
// recording notifier and the module's log lines, and an optional fake
// database server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/components/EngineInstance.h"
#include "laps/DataB.h"
#include "platform/UserNotifier.h"
#include "platform/settings/SettingsStore.h"
#include "tests/support/FakeServer.h"
#include "tests/support/TempFolder.h"

namespace laps_test {

class DataBTest : public ::testing::Test {
 protected:
  DataBTest() {
    setenv("HOME", home_.Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.Path("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home_.Path("data").c_str(), 1);
    store_ = std::make_unique<platform::SettingsStore>(home_.Path("config/Tarnquil/KorvexFree.ini"));
  }
  ~DataBTest() override { Stop(); }

  // Makes the engine scope (when there is none) and the module, and starts it.
  bool Start() {
    if (!scope_) {
      scope_ = std::make_unique<ostraktb::TOstrakEngineScope>(store_.get());
      if (useFakeServer_) InstallFakeServer();
    }
    db_ = std::make_unique<laps::TDataB>(*store_, notifier_);
    // Readers log from their own threads.
    db_->Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(logsMutex_);
      logs_.push_back(line);
    };
    return db_->DataBCreate();
  }
  void StopModule() { db_.reset(); }
  void Stop() {
    db_.reset();
    scope_.reset();
  }

  // The fake server keeps its users and databases across starts.
  void UseFakeServer() { useFakeServer_ = true; }
  void InstallFakeServer() {
    scope_->Instance().Manager().ServerManagerFactory = [this](const ostrak::TOstrakServerSettings& s) {
      serverLog_.settings = s;
      auto server = std::make_unique<ostrak::FakeServer>(serverLog_);
      for (const auto& user : serverLog_.userPasswords) server->users.insert(user.first);
      for (const auto& database : serverLog_.databaseFolders) server->databases.insert(database.first);
      return server;
    };
  }

  std::string DataFolder() const { return home_.Path("data") + "/Tarnquil/KorvexSplindar/"; }
  std::string DefaultArchiveFolder() const { return home_.Path("data") + "/Tarnquil/Korvex5/"; }
  int32_t Sql(const std::string& text) { return db_->DBDatabase1->Execute(text); }

  std::vector<std::string> NoticeTexts() const {
    std::vector<std::string> texts;
    for (const auto& n : notifier_.Notices()) texts.push_back(n.text);
    return texts;
  }

  korvextest::TempFolder home_;
  std::unique_ptr<platform::SettingsStore> store_;
  platform::RecordingNotifier notifier_;
  std::vector<std::string> logs_;
  std::mutex logsMutex_;
  std::unique_ptr<ostraktb::TOstrakEngineScope> scope_;
  std::unique_ptr<laps::TDataB> db_;
  bool useFakeServer_ = false;
  ostrak::FakeServerLog serverLog_;
};

// Another copy of the program, as a child process: it opens `table` of
// `folder` (running `createSql` on that folder first, when given) and holds
// it open, with a transaction on it when `inTransaction`, until the object
// is destroyed.
class TableHolder {
 public:
  TableHolder(const std::string& folder, const std::string& table, const std::string& createSql = {},
              bool inTransaction = false) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      char c = HoldInChild(folder, table, createSql, inTransaction) ? 1 : 0;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      (void)::read(done[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c = 0;
    holding_ = ::read(ready[0], &c, 1) == 1 && c == 1;
    ::close(ready[0]);
  }
  ~TableHolder() {
    ::close(done_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  bool Holding() const { return holding_; }

 private:
  static bool HoldInChild(const std::string& folder, const std::string& table, const std::string& createSql,
                          bool inTransaction) {
    try {
      static ostraktb::TOstrakEngineScope scope(nullptr);
      static ostraktb::TOstrakSession session(nullptr);
      session.SetSessionName("Holder");
      static ostraktb::TOstrakDatabase database(nullptr);
      database.SetSessionName("Holder");
      database.SetDatabaseName("Other");
      database.SetDirectory(folder);
      if (!createSql.empty()) {
        ostraktb::TOstrakQuery create(nullptr);
        create.SetSessionName("Holder");
        create.SetDatabaseName("Other");
        create.SetSQL(createSql);
        create.ExecSQL();
      }
      static ostraktb::TOstrakTable held(nullptr);
      held.SetSessionName("Holder");
      held.SetDatabaseName("Other");
      held.SetTableName(table);
      held.Open();
      if (inTransaction) database.StartTransaction({table});
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "table holder: %s\n", e.what());
      return false;
    }
  }

  pid_t child_ = -1;
  int done_ = -1;
  bool holding_ = false;
};

// Another session of this process with a transaction on `table` of
// `folder`, until Release or the object's end.
class TransactionHolder {
 public:
  TransactionHolder(const std::string& folder, const std::string& table) {
    session_.SetSessionName("TransactionHolder");
    database_.SetSessionName("TransactionHolder");
    database_.SetDatabaseName("Held");
    database_.SetDirectory(folder);
    database_.Open();
    database_.StartTransaction({table});
  }
  ~TransactionHolder() { Release(); }
  void Release() {
    if (database_.InTransaction()) database_.Rollback();
  }

 private:
  ostraktb::TOstrakSession session_{nullptr};
  ostraktb::TOstrakDatabase database_{nullptr};
};

}  // namespace laps_test

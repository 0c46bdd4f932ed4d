// The dataset that names its database and session and keeps the database
// connected exactly while it needs it, through a set of usage flags:
// 0 cursor open, 3 table operation, 4 field definitions, 5 index
// definitions, 6 provider work.
//
// Rules kept:
// - The database is taken when the first flag is set and let go (client
//   unregistered, one use less at its session) when the last one is cleared;
//   a failed take sets no flag.
// - A flag is held for an operation through TDatabaseFlagScope, which puts
//   it back as it was on every path.
// - The database's disconnect closes the dataset (CloseFromDatabase), which
//   leaves no flag set; its rollback cancels a pending edit and re-reads the
//   view (ResyncAfterRollback).
// - The provider operations' bodies live in DBDataSetProvider.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbengine/components/Database.h"
#include "dbengine/components/OstrakDataSet.h"

namespace ostraktb {

class TOstrakDBDataSet : public TOstrakDataSet, public IOstrakDatabaseClient {
 public:
  // Takes the auto-named session of its owner, when there is one.
  explicit TOstrakDBDataSet(datalayer::TComponent* owner);
  ~TOstrakDBDataSet() override;
  const char* ClassName() const override { return "TOstrakDBDataSet"; }

  const std::string& DatabaseName() const { return databaseName_; }
  virtual void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return sessionName_; }
  virtual void SetSessionName(const std::string& name);
  // The database component while a flag is set (else none).
  TOstrakDatabase* Database() const { return database_; }
  ostrak::TOstrakDatabaseManager* DatabaseHandle() const;
  uint16_t DatabaseFlags() const { return flags_; }

  void CloseFromDatabase(TOstrakDatabase* database) override;
  void RolledBackInDatabase(TOstrakDatabase* /*database*/) override { ResyncAfterRollback(); }
  // Answers whether the flag was set before (false for 16 and above).
  virtual bool SetDatabaseFlag(int flag, bool value);

  // Provider operations.
  bool PSUpdateRecord(datalayer::TUpdateKind kind, datalayer::TDataSet* delta) override;
  std::string PSGetQuoteChar() override { return "\""; }
  bool PSIsSQLBased() override { return false; }
  bool PSInTransaction() override;
  void PSStartTransaction() override;
  void PSEndTransaction(bool commit) override;
  int PSExecuteStatement(const std::string& sql, datalayer::TParams* params,
                         std::unique_ptr<datalayer::TDataSet>* resultSet) override;

 protected:
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  // The session named by SessionName ("Session name '%s' is not valid").
  TOstrakSession* NamedSession() const;

 private:
  void TakeDatabase();
  void MoveDatabaseFromDefaultSession() const;
  void ReleaseDatabase();

  uint16_t flags_ = 0;
  TOstrakDatabase* database_ = nullptr;
  std::string databaseName_;
  std::string sessionName_;
};

// Holds one usage flag for a scope and puts it back as it was.
class TDatabaseFlagScope {
 public:
  TDatabaseFlagScope(TOstrakDBDataSet& dataSet, int flag)
      : dataSet_(dataSet), flag_(flag), was_(dataSet.SetDatabaseFlag(flag, true)) {}
  ~TDatabaseFlagScope() {
    if (was_) return;
    try {
      dataSet_.SetDatabaseFlag(flag_, false);
    } catch (...) {
      // Letting go of the database must not hide the operation's outcome.
    }
  }
  TDatabaseFlagScope(const TDatabaseFlagScope&) = delete;
  TDatabaseFlagScope& operator=(const TDatabaseFlagScope&) = delete;

 private:
  TOstrakDBDataSet& dataSet_;
  int flag_;
  bool was_;
};

}  // namespace ostraktb

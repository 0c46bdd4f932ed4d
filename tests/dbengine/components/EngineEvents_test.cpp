// The handler bridges: record triggers and record errors through a real
// table with a stand-in trigger record, transaction and SQL triggers, the
// server events, custom functions called from SQL, server procedures, and
// the wrappers a bridge makes for sessions and databases nobody wraps.
#include "dbengine/components/EngineEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "dbengine/components/CustomFunctions.h"
#include "dbengine/components/QueryParams.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/sql/StatementTypes.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/LocaleStringList.h"
#include "platform/Exceptions.h"
#include "tests/dbengine/components/ComponentTestSupport.h"

namespace {

using namespace ostraktb;
using namespace datalayer;
using ktest::DatabaseErrorOf;
using Events = TOstrakEngineEvents;

// The trigger record's stand-in: what the bridge asked of it.
class FakeRecord : public TOstrakTriggerRecord {
 public:
  explicit FakeRecord(std::vector<std::string>& log) : log_(log) {}
  // Logs the record number exactly as the bridge passes it, so a row not yet appended shows as
  // "bind-1". The " none" suffix appears only for a null record, so an expected entry without it
  // also proves that a record buffer came along.
  void Bind(ostrak::TOstrakCursor*, int32_t recordNumber, void* record, void*) override {
    log_.push_back("bind" + std::to_string(recordNumber) + (record ? "" : " none"));
  }
  void Edit() override {
    editing_ = true;
    log_.push_back("edit");
  }
  void Finish() override {
    editing_ = false;
    log_.push_back("finish");
  }
  // Answers from the flag alone and logs nothing, so a bridge that asks leaves no trace in the
  // expected sequences.
  bool Editing() const override { return editing_; }

 private:
  std::vector<std::string>& log_;
  bool editing_ = false;
};

class EngineEvents : public ktest::ComponentTest {
 protected:
  EngineEvents() {
    // Each record made here writes to the fixture's one log_, held by reference, so the log must
    // outlive every use of the records.
    Instance().SetTriggerRecordFactory([this] { return std::make_unique<FakeRecord>(log_); });
  }

  // An engine session and database no component wraps, with a table.
  void OpenRaw() {
    Instance().SetActive(true);
    raw_ = Instance().Manager().CreateSession();
    rawDb_ = raw_->OpenDataDirectory("Karts", folder_.Path(), false, false, false);
    // The primary key on transp is what lets a second insert of the same number fail in the record
    // error test.
    Run("CREATE TABLE girifree (transp INTEGER, name VARCHAR(20), PRIMARY KEY (transp))");
  }

  // Runs one statement on `db`, or on rawDb_ when none is given, and returns the rows affected. An
  // engine error passes through to the caller, which the error tests rely on.
  uint32_t Run(const std::string& sql, ostrak::TOstrakDatabaseManager* db = nullptr) {
    ostrak::TOstrakStatementManager statement(db != nullptr ? db : rawDb_);
    statement.Prepare(sql, 1, 1);
    ostrak::TOstrakCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    return statement.RowsAffected;
  }

  // Makes a handler that checks its arguments and logs "name table". The name is captured by value
  // because the handler outlives the call that made it.
  TTriggerEvent Logging(const std::string& name) {
    return [this, name](TOstrakEngineInstance* sender, TOstrakSession* s, TOstrakDatabase* d,
                        const std::string& table, TOstrakTriggerRecord* record) {
      EXPECT_EQ(sender, &Instance());
      EXPECT_NE(s, nullptr);
      EXPECT_NE(d, nullptr);
      EXPECT_NE(record, nullptr);
      log_.push_back(name + " " + table);
    };
  }

  std::vector<std::string> log_;
  ostrak::TOstrakSessionManager* raw_ = nullptr;
  ostrak::TOstrakDatabaseManager* rawDb_ = nullptr;
};

TEST(EngineEventsTypes, StatementTypesMapByName) {
  const std::pair<uint8_t, TSQLStatementType> cases[] = {
      {ostrak::stUnknown, stUnknown},         {ostrak::stSelect, stSelect},
      {ostrak::stInsert, stInsert},           {ostrak::stUpdate, stUpdate},
      {ostrak::stDelete, stDelete},           {ostrak::stCreateTable, stCreateTable},
      {ostrak::stAlterTable, stAlterTable},   {ostrak::stEmptyTable, stEmptyTable},
      {ostrak::stOptimizeTable, stOptimizeTable}, {ostrak::stExportTable, stExportTable},
      {ostrak::stImportTable, stImportTable}, {ostrak::stVerifyTable, stVerifyTable},
      {ostrak::stRepairTable, stRepairTable}, {ostrak::stUpgradeTable, stUpgradeTable},
      {ostrak::stDropTable, stDropTable},     {ostrak::stRenameTable, stRenameTable},
      {ostrak::stCreateIndex, stCreateIndex}, {ostrak::stDropIndex, stDropIndex},
      {ostrak::stStartTransaction, stStartTransaction}, {ostrak::stRollbackTransaction, stRollbackTransaction},
      {ostrak::stCommitTransaction, stCommitTransaction}, {ostrak::stBackup, stBackup},
      {ostrak::stRestore, stRestore},         {23, stUnknown},
      {255, stUnknown}};
  for (auto [engine, component] : cases) EXPECT_EQ(ComponentStatementType(engine), component) << int(engine);
  // These three pin the component enum's own numbers. The table above compares by name and would
  // still pass if the enumerators were put in another order.
  EXPECT_EQ(int(ComponentStatementType(ostrak::stAlterTable)), 7);
  EXPECT_EQ(int(ComponentStatementType(ostrak::stCreateIndex)), 6);
  EXPECT_EQ(int(ComponentStatementType(ostrak::stDropTable)), 16);
}

TEST_F(EngineEvents, NoTriggersNoWrappers) {
  OpenRaw();
  // With no event set, even a statement that changes a record must leave both Component pointers
  // null: wrappers are made on demand, not when the session or the database opens.
  Run("INSERT INTO girifree VALUES (1, 'a')");
  EXPECT_EQ(raw_->Component, nullptr);
  EXPECT_EQ(rawDb_->Component, nullptr);
  EXPECT_TRUE(log_.empty());
}

TEST_F(EngineEvents, RecordTriggersEditBeforeAndFinishAfter) {
  OpenRaw();
  // The before-update trigger is left unset on purpose, so the update below shows what happens
  // when only the after side has a handler.
  Instance().SetEvent(&Events::BeforeInsertTrigger, Logging("before-insert"));
  Instance().SetEvent(&Events::AfterInsertTrigger, Logging("after-insert"));
  Instance().SetEvent(&Events::AfterUpdateTrigger, Logging("after-update"));
  Instance().SetEvent(&Events::BeforeDeleteTrigger, Logging("before-delete"));
  Run("INSERT INTO girifree VALUES (1, 'a')");
  // A before trigger is bound with record number -1, since the row has none yet, and runs between
  // edit and finish. The after trigger is bound to the stored row 1 and gets no edit, because the
  // record is already written.
  EXPECT_EQ(log_, (std::vector<std::string>{"bind-1", "edit", "before-insert girifree", "finish", "bind1",
                                            "after-insert girifree"}));
  log_.clear();
  Run("UPDATE girifree SET name = 'b'");
  // No edit and no finish here: without a before-update handler the record is never opened for
  // changes.
  EXPECT_EQ(log_, (std::vector<std::string>{"bind1", "after-update girifree"}));
  log_.clear();
  Run("DELETE FROM girifree");
  // A delete binds the existing row 1 and wraps the handler in an edit just as an insert does.
  // Nothing follows the finish, as no after-delete handler is set.
  EXPECT_EQ(log_, (std::vector<std::string>{"bind1", "edit", "before-delete girifree", "finish"}));

  // The wrappers belong to the engine session and database and are reused.
  auto* session = dynamic_cast<TOstrakSession*>(raw_->Component);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->Bound());
  EXPECT_EQ(session->Handle(), raw_);
  auto* database = dynamic_cast<TOstrakDatabase*>(rawDb_->Component);
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->Borrowed());
  EXPECT_EQ(database->Session(), session);
  EXPECT_EQ(database->Directory(), folder_.Path());
  // Counted while the wrapper is still listed, so that the drop by exactly one below shows it left
  // the instance's list together with the engine session.
  const size_t sessions = Instance().Sessions().size();
  Instance().Manager().FreeSession(raw_);  // frees the wrappers too, and never the engine objects twice
  EXPECT_EQ(Instance().Sessions().size(), sessions - 1);
}

TEST_F(EngineEvents, RecordErrorsHandTheActionBack) {
  OpenRaw();
  Run("INSERT INTO girifree VALUES (1, 'a')");
  int calls = 0;
  // The handler captures this by reference, so assigning a new answer later changes its behaviour
  // without setting the event again.
  TDataAction answer = daFail;
  Instance().SetEvent(&Events::OnInsertError,
                      TErrorEvent([&](TOstrakEngineInstance*, TOstrakSession* s, TOstrakDatabase* d,
                                      const std::string& table, TOstrakTriggerRecord* record, const std::exception& e,
                                      TDataAction& action) {
                        ++calls;
                        EXPECT_NE(s, nullptr);
                        EXPECT_NE(d, nullptr);
                        EXPECT_NE(record, nullptr);
                        EXPECT_EQ(table, "girifree");
                        EXPECT_NE(std::string(e.what()), "");
                        // The action arrives preset to daFail, so a handler that leaves it alone
                        // lets the error stand.
                        EXPECT_EQ(action, daFail);
                        // Only the first call gives the answer under test. The duplicate key never
                        // goes away, so a handler that kept answering daRetry would keep the
                        // insert going round without end.
                        action = calls == 1 ? answer : daFail;
                      }));
  // Transponder 1 is already stored, so the second insert breaks the primary key. With daFail the
  // caller gets the engine's own error code.
  EXPECT_EQ(ostrak_test::ErrorCodeOf([&] { Run("INSERT INTO girifree VALUES (1, 'dup')"); }), 9729);
  EXPECT_EQ(calls, 1);
  // The error handler's record is bound but never put into edit. The first insert left no entry
  // because the event was not set yet.
  EXPECT_EQ(log_, std::vector<std::string>{"bind-1"});
  calls = 0;
  answer = daRetry;  // tried again, then failed by the second answer
  EXPECT_EQ(ostrak_test::ErrorCodeOf([&] { Run("INSERT INTO girifree VALUES (1, 'dup')"); }), 9729);
  // One call for the first failure, answered with daRetry, and one for the retry that failed
  // again, answered with daFail.
  EXPECT_EQ(calls, 2);
  calls = 0;
  answer = daAbort;
  // daAbort replaces the engine error with a silent abort, and the handler is not asked a second
  // time.
  EXPECT_THROW(Run("INSERT INTO girifree VALUES (1, 'dup')"), platform::ESilentAbort);
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineEvents, TransactionAndSqlTriggers) {
  OpenRaw();
  std::vector<std::string> seen;
  Instance().SetEvent(&Events::StartTransactionTrigger,
                      TStartTransactionTriggerEvent([&](TOstrakEngineInstance*, TOstrakSession*, TOstrakDatabase*,
                                                        const TStringList& tables) {
                        // Text() ends each name with a line break, so one table gives "start
                        // girifree\n" and an empty list gives just "start ".
                        seen.push_back("start " + tables.Text());
                      }));
  // The generic lambda takes whatever arguments the event passes. Only the order of the calls
  // matters here, not their values.
  Instance().SetEvent(&Events::CommitTrigger, TEndTransactionTriggerEvent([&](auto...) { seen.push_back("commit"); }));
  Instance().SetEvent(&Events::RollbackTrigger,
                      TEndTransactionTriggerEvent([&](auto...) { seen.push_back("rollback"); }));
  rawDb_->StartTransaction(false, {"girifree"});
  rawDb_->Commit(false, true, false);
  rawDb_->StartTransaction(false, {});
  rawDb_->Rollback(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"start girifree\n", "commit", "start ", "rollback"}));

  std::vector<TSQLStatementType> types;
  std::string lastSql;
  // Set only after the transaction part, so that `types` holds nothing but the statements run from
  // here on.
  Instance().SetEvent(&Events::SQLTrigger,
                      TSQLTriggerEvent([&](TOstrakEngineInstance*, TOstrakSession* s, TOstrakDatabase* d,
                                           TSQLStatementType type, const std::string& sql, double, int32_t rows) {
                        EXPECT_NE(s, nullptr);
                        EXPECT_NE(d, nullptr);
                        types.push_back(type);
                        // SQL and row count are joined into one string. The check below reads only
                        // its last two characters, so it does not depend on how the engine hands
                        // over the statement's text.
                        lastSql = sql + "/" + std::to_string(rows);
                      }));
  Run("INSERT INTO girifree VALUES (4, 'x')");
  EXPECT_EQ(types, std::vector<TSQLStatementType>{stInsert});
  EXPECT_EQ(lastSql.substr(lastSql.size() - 2), "/1");
  types.clear();
  // Calls the trigger directly with every code from 0 to 23, including ones that would be awkward
  // to provoke with real statements. Code 23 has no counterpart and must still reach the handler,
  // as stUnknown.
  for (uint8_t t = 0; t <= 23; ++t) Instance().Manager().DoSQLTrigger(raw_, rawDb_, t, "x", 0.5, 0);
  ASSERT_EQ(types.size(), 24u);
  for (uint8_t t = 0; t <= 23; ++t) EXPECT_EQ(types[t], ComponentStatementType(t));
}

TEST_F(EngineEvents, ServerEventsReachTheApplication) {
  // The handlers below are called straight on the manager, so no connection is opened: the test
  // covers only the way from the engine's callbacks to the application's events.
  Instance().SetEngineType(etServer);
  ostrak::TOstrakEngineManager& m = Instance().Manager();
  std::vector<std::string> seen;
  auto sender = [&](TOstrakEngineInstance* s) { EXPECT_EQ(s, &Instance()); };
  Instance().SetEvent(&Events::OnServerLogin, TServerLoginEvent([&](TOstrakEngineInstance* s, const std::string& user,
                                                                    void*) {
                        sender(s);
                        seen.push_back("login " + user);
                      }));
  Instance().SetEvent(&Events::OnServerConnect,
                      TServerConnectEvent([&](TOstrakEngineInstance*, bool encrypted, const std::string& address,
                                              void*& data) {
                        seen.push_back("connect " + address + (encrypted ? " e" : ""));
                        // `data` is passed by reference. The handler stores a pointer in it, the
                        // caller sees that pointer after the connect, and the logout handler gets
                        // the same variable and clears it.
                        data = &seen;
                      }));
  Instance().SetEvent(&Events::OnServerLogout,
                      TServerLogoutEvent([&](TOstrakEngineInstance*, void*& data) { data = nullptr; }));
  Instance().SetEvent(&Events::OnServerLogCount,
                      TServerLogCountEvent([&](TOstrakEngineInstance*, int32_t& count) { count = 12; }));
  Instance().SetEvent(&Events::OnServerScheduledEvent,
                      TServerScheduledEvent([&](TOstrakEngineInstance*, const std::string& name, bool& completed) {
                        seen.push_back("event " + name);
                        completed = true;
                      }));
  m.ServerLoginHandler("kart", nullptr);
  void* data = nullptr;
  m.ServerConnectHandler(true, "10.1.1.5", data);
  EXPECT_EQ(data, &seen);
  m.ServerLogoutHandler(data);
  EXPECT_EQ(data, nullptr);
  int32_t count = 0;
  m.ServerLogCountHandler(count);
  EXPECT_EQ(count, 12);
  // An empty event takes the handler away again.
  Instance().SetEvent(&Events::OnServerLogCount, TServerLogCountEvent());
  // Reset from 12, so that a handler still in place would show up as a changed count.
  count = 0;
  m.ServerLogCountHandler(count);  // unassigned: the preset stays
  EXPECT_EQ(count, 0);
  bool completed = false;
  m.ServerScheduledEventHandler("Nightly", completed);
  EXPECT_TRUE(completed);
  m.ServerStartHandler();  // unassigned: nothing
  // The logout and log count handlers write nothing to `seen`, so only three of the calls leave an
  // entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"login kart", "connect 10.1.1.5 e", "event Nightly"}));
}

TEST_F(EngineEvents, ServerProceduresAndTheirCapacities) {
  OpenRaw();
  ostrak::TOstrakEngineManager& m = Instance().Manager();
  TOstrakParams in;
  in.CreateParam(ftInteger, "lap")->SetAsInteger(5);
  in.CreateParam(ftMemo, "note")->SetAsMemo(std::string(700, 'n'));
  TOstrakParamRecord inRecord;
  // Packs the parameters into field definitions, a record and a transfer for the memo. The call
  // below keeps pointers into inRecord, which must therefore stay alive and unchanged until the
  // last DoServerProcedure.
  in.BuildRecord(inRecord);
  int extra = 0;
  Instance().SetEvent(&Events::OnServerProcedure,
                      TServerProcedureEvent([&](TOstrakEngineInstance*, TOstrakSession* s, const std::string& name) {
                        EXPECT_EQ(name, "Archive");
                        // The same collection carries the parameters in both directions: the
                        // handler reads the incoming values from it, and what it changes or adds
                        // there is handed back to the caller.
                        TOstrakParams& p = s->RemoteParams();
                        EXPECT_EQ(p.ParamByName("lap")->AsInteger(), 5);
                        EXPECT_EQ(p.ParamByName("note")->AsString().size(), 700u);
                        p.ParamByName("lap")->SetAsInteger(6);
                        // `extra` is captured by reference, so the test can raise the number of
                        // returned parameters between calls without a new handler.
                        for (int i = 0; i < extra; ++i) p.CreateParam(ftInteger, "x" + std::to_string(i))->SetAsInteger(i);
                      }));
  std::vector<ostrak::TOstrakFieldDesc> outDefs(4);
  // Filled with 0xEE so that a byte the bridge wrote can be told from one it left alone.
  std::vector<uint8_t> outRecord(2000, 0xEE);
  ostrak::TOstrakServerProcedureCall call;
  call.ProcedureName = "Archive";
  call.InParamCount = 2;
  call.InFieldDefs = inRecord.Definitions.data();
  call.InRecord = inRecord.Record.data();
  call.InTransfer = &inRecord.Transfer;
  call.OutFieldDefs = outDefs.data();
  call.OutRecord = outRecord.data();
  call.OutFieldDefCapacity = 4;
  call.OutRecordCapacity = static_cast<int32_t>(outRecord.size());
  m.ServerEngine = true;
  m.DoServerProcedure(raw_, call);
  ASSERT_EQ(call.OutParamCount, 2);
  EXPECT_EQ(outDefs[0].Name(), "lap");
  int32_t lap = 0;
  // A field's value starts one byte after its offset, hence the + 1 in this and the next reads.
  std::memcpy(&lap, outRecord.data() + outDefs[0].Offset() + 1, 4);
  EXPECT_EQ(lap, 6);
  uint32_t length = 0, handle = 0;
  std::memcpy(&length, outRecord.data() + outDefs[1].Offset() + 1, 4);
  // The memo's text is not in the record. Its slot holds a length at + 1 and a handle at + 5, and
  // the transfer resolves the handle to the 700 bytes.
  std::memcpy(&handle, outRecord.data() + outDefs[1].Offset() + 5, 4);
  ASSERT_NE(call.OutTransfer.Resolve(handle), nullptr);
  EXPECT_EQ(*call.OutTransfer.Resolve(handle), std::string(700, 'n'));
  // Of the two parameters only the memo travels as a BLOB; the integer lies in the record itself.
  EXPECT_EQ(call.OutBlobCount, 1);

  // More parameters or bytes than the buffers hold: refused before writing.
  extra = 3;
  // The successful call above has written to the buffer, so it is filled again before the refusal
  // is checked.
  std::fill(outRecord.begin(), outRecord.end(), 0xEE);
  const ostrak::TOstrakFieldDesc untouched = outDefs[3];
  // lap and note plus three extras make five parameters, one more than the four definitions the
  // caller has room for.
  EXPECT_EQ(DatabaseErrorOf([&] { m.DoServerProcedure(raw_, call); }),
            "Procedure 'Archive' hands back more than 4 parameters");
  EXPECT_EQ(outRecord[0], 0xEE);
  EXPECT_EQ(outDefs[3].Bytes, untouched.Bytes);
  extra = 0;
  // With the extras gone the parameter count fits again, so the byte limit is what refuses. lap
  // takes 5 bytes and the memo's slot at least 9, well over 8.
  call.OutRecordCapacity = 8;
  EXPECT_EQ(DatabaseErrorOf([&] { m.DoServerProcedure(raw_, call); }),
            "Procedure 'Archive' hands back more than 8 bytes of parameters");
  EXPECT_EQ(outRecord[0], 0xEE);
}

// Adds nothing to the fixture; it gives the threaded tests a suite name of their own.
class ThreadedEngineEvents : public EngineEvents {};

TEST_F(ThreadedEngineEvents, BridgesWhileEventsChange) {
  ostrak::TOstrakEngineManager& m = Instance().Manager();
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  // Two threads call these bridges without pause while the main thread sets and clears the same
  // events. A bridge must cope with a handler that is replaced or removed during its call.
  auto bridge = [&] {
    while (!stop) {
      m.ServerLoginHandler("kart", nullptr);
      int32_t count = 0;
      m.ServerLogCountHandler(count);
    }
  };
  std::thread a(bridge), b(bridge);
  for (int i = 0; i < 500; ++i) {
    Instance().SetEvent(&Events::OnServerLogin, TServerLoginEvent([&](auto...) { ++calls; }));
    // `i` is captured by value, since a bridge may still be running this handler after the loop
    // has moved on.
    Instance().SetEvent(&Events::OnServerLogCount, TServerLogCountEvent([i](auto*, int32_t& n) { n = i; }));
    Instance().SetEvent(&Events::OnServerLogin, TServerLoginEvent());
  }
  stop = true;
  a.join();
  b.join();
  // The number of calls depends on timing, so it is only reported. The test passes by getting here
  // with both threads ended.
  SUCCEED() << calls.load();
}

// A result's rows and the insert events. SELECT k, MARK(k) FROM laps gives
// 300 rows; MARK runs for a row before its append, and at row `setAt` sets
// the case's events (0: they are set before the statement). Each insert
// event set sees every row from there on as a record change shows it, a
// refused row is asked about and appended once; events no append reaches
// (update, delete, the other errors) see nothing, and while no insert event
// is set the bridge makes no wrapper. The result keeps its 300 rows.
class ResultRowEvents : public EngineEvents {
 protected:
  static constexpr int kRows = 300;
  // Bits, so that a case can combine them. kOthers stands for four events together, none of which
  // an append may reach.
  enum : unsigned { kBefore = 1, kAfter = 2, kError = 4, kOthers = 8 };

  ResultRowEvents() {
    Instance().Functions().AddFunction("MARK", ftInteger)->Params().AddParam(ftInteger);
    Instance().SetEvent(&Events::OnCustomFunction,
                        TCustomFunctionEvent([this](TOstrakEngineInstance*, const std::string&, TOstrakParams& params,
                                                    Variant& result) {
                          const int k = params.Items(0)->AsInteger();
                          // Rows are numbered from 1, so a markAt_ of 0 never matches and mark_
                          // stays unused.
                          if (k == markAt_ && mark_) mark_();
                          result = Variant(k);
                        }));
    OpenRaw();
    Run("CREATE TABLE laps (k INTEGER)");
    // The rows are stored before any insert event is set, so filling the table leaves log_ empty.
    for (int k = 1; k <= kRows; ++k) Run("INSERT INTO laps VALUES (" + std::to_string(k) + ")");
  }

  // The case's events; the before-insert trigger refuses row `failAt` once.
  void SetEvents(unsigned events, int failAt) {
    // Calls are counted only in the before-insert handler, so without that event there is nothing
    // to refuse.
    if (events & kBefore) failAt_ = failAt;
    auto logged = [this](const std::string& name, bool refuses) {
      return TTriggerEvent([this, name, refuses](TOstrakEngineInstance*, TOstrakSession*, TOstrakDatabase*,
                                                 const std::string& table, TOstrakTriggerRecord*) {
        EXPECT_FALSE(table.empty());
        log_.push_back(name);
        // The counter moves on before it is compared, so the refusal happens once: the retried
        // call is already number failAt_ + 1. A failAt_ of 0 never matches, as the first call
        // counts as 1.
        if (refuses && ++befores_ == failAt_) throw std::runtime_error("refused");
      });
    };
    if (events & kBefore) Instance().SetEvent(&Events::BeforeInsertTrigger, logged("before", true));
    if (events & kAfter) Instance().SetEvent(&Events::AfterInsertTrigger, logged("after", false));
    if (events & kError)
      Instance().SetEvent(&Events::OnInsertError,
                          TErrorEvent([this](TOstrakEngineInstance*, TOstrakSession*, TOstrakDatabase*,
                                             const std::string&, TOstrakTriggerRecord*, const std::exception& e,
                                             TDataAction& action) {
                            log_.push_back(std::string("error ") + e.what());
                            // Retrying every time is fine here because the trigger refuses only
                            // once, so the second attempt goes through.
                            action = daRetry;
                          }));
    if (events & kOthers) {
      Instance().SetEvent(&Events::AfterUpdateTrigger, logged("after-update", false));
      Instance().SetEvent(&Events::BeforeDeleteTrigger, logged("before-delete", false));
      Instance().SetEvent(&Events::OnUpdateError, TErrorEvent([this](auto&&...) { log_.push_back("update-error"); }));
      Instance().SetEvent(&Events::OnDeleteError, TErrorEvent([this](auto&&...) { log_.push_back("delete-error"); }));
    }
  }

  void ClearEvents() {
    // Events stay on the instance from one case to the next, so each one that SetEvents can set
    // must be emptied here. A new event there needs an entry in one of these two lists.
    for (TTriggerEvent Events::*e : {&Events::BeforeInsertTrigger, &Events::AfterInsertTrigger,
                                     &Events::AfterUpdateTrigger, &Events::BeforeDeleteTrigger})
      Instance().SetEvent(e, TTriggerEvent());
    for (TErrorEvent Events::*e : {&Events::OnInsertError, &Events::OnUpdateError, &Events::OnDeleteError})
      Instance().SetEvent(e, TErrorEvent());
  }

  // What the stand-in record and the handlers log for rows `from` on, as
  // one record change at a time shows them.
  static std::vector<std::string> Expected(unsigned events, int from, int failAt) {
    std::vector<std::string> log;
    // An error handler alone has nothing to report, as no row fails without the refusing trigger,
    // and the update and delete events must stay silent.
    if ((events & (kBefore | kAfter)) == 0) return log;
    for (int n = from; n <= kRows; ++n) {
      if (events & kBefore) {
        log.insert(log.end(), {"bind-1", "edit", "before"});
        // The refused row: the error handler sees it, and the trigger runs
        // again on the record still in its edit.
        if (n == from + failAt - 1) log.insert(log.end(), {"bind-1", "error refused", "before"});
        // One finish per row, even for the refused one: the trigger ran twice but within a single
        // edit.
        log.push_back("finish");
      }
      if (events & kAfter) log.insert(log.end(), {"bind" + std::to_string(n), "after"});
    }
    return log;
  }

  uint32_t Select() { return Run("SELECT k, MARK(k) FROM laps"); }

  int markAt_ = 0;
  std::function<void()> mark_;
  // The number of the before-insert call that throws, counted from the first row seen and not by
  // row number. Set at row 120 with 81, it refuses row 200.
  int failAt_ = 0;
  // SetEvents does not reset this, so the test has to set it back to 0 before each case.
  int befores_ = 0;
};

TEST_F(ResultRowEvents, SetBeforeOrWhileTheStatementRuns) {
  const struct {
    const char* what;
    unsigned events;
    int setAt;
    int failAt;  // counted in before-insert calls from the first row seen
  } cases[] = {
      {"none", 0, 0, 0},
      {"update and delete events", kOthers, 0, 0},
      {"before insert", kBefore, 0, 0},
      {"after insert", kAfter, 0, 0},
      {"both, with the update and delete ones", kBefore | kAfter | kOthers, 0, 0},
      {"insert error, a row refused", kBefore | kError, 0, 40},
      {"insert error alone", kError, 0, 0},
      {"before insert while running", kBefore, 120, 0},
      {"both while running", kBefore | kAfter, 120, 0},
      {"insert error while running, a row refused", kBefore | kAfter | kError, 120, 81},
      {"insert error alone while running", kError, 120, 0},
      {"update and delete events while running", kOthers, 120, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearEvents();
    log_.clear();
    befores_ = 0;
    markAt_ = c.setAt;
    // Captures the case by reference, which holds because mark_ is only called during the Select
    // of the same round.
    mark_ = [&] { SetEvents(c.events, c.failAt); };
    if (c.setAt == 0) SetEvents(c.events, c.failAt);
    // All cases share one session, so an earlier one may already have made its wrapper. The check
    // below therefore compares with the state before the statement instead of with null.
    const bool wrapped = raw_->Component != nullptr;
    EXPECT_EQ(Select(), static_cast<uint32_t>(kRows));
    // MARK runs before its row is appended, so events set at row 120 already see row 120: 181
    // rows, up to 300.
    EXPECT_EQ(log_, Expected(c.events, c.setAt == 0 ? 1 : c.setAt, c.failAt));
    if ((c.events & (kBefore | kAfter)) == 0) {
      EXPECT_EQ(raw_->Component != nullptr, wrapped);
    }
  }
}

class ThreadedResultRowEvents : public ResultRowEvents {};

// Another thread sets the after-insert trigger while the statement runs:
// at row 120 (the statement waits for it there), or whenever it gets to it.
// From the row that first sees it, every row's after-insert fires.
TEST_F(ThreadedResultRowEvents, SetByAnotherThreadWhileTheStatementRuns) {
  markAt_ = 120;
  // The join inside MARK holds the statement at row 120 until the events are set, so the first row
  // seen is known exactly.
  mark_ = [this] { std::thread([this] { SetEvents(kAfter, 0); }).join(); };
  EXPECT_EQ(Select(), static_cast<uint32_t>(kRows));
  EXPECT_EQ(log_, Expected(kAfter, 120, 0));

  markAt_ = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ClearEvents();
    log_.clear();
    std::atomic<bool> started{false};
    std::thread setter([&] {
      while (!started) std::this_thread::yield();
      // Delays of 0 to 1500 microseconds let the event land at different points of the statement,
      // or before or after it.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
      SetEvents(kAfter, 0);
    });
    started = true;
    EXPECT_EQ(Select(), static_cast<uint32_t>(kRows));
    // The setter must be finished before the next round clears the events, or its late SetEvents
    // would undo that.
    setter.join();
    // A run of rows up to the last, each once.
    const int from = kRows - static_cast<int>(log_.size() / 2) + 1;
    EXPECT_EQ(log_, Expected(kAfter, from, 0));
  }
}

}  // namespace

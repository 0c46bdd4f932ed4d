// The query's handlers for the engine's long statements, as a program sets
// them: each statement reaches its own events (and no other), a repair of a
// damaged table delivers its log lines and steps, and a data-lost handler
// that refuses leaves the table as it was; every case both through a local
// session and through a remote one, where the server calls the handlers
// back in the middle of the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "dbengine/storage/TableLayouts.h"
#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using ktest::DatabaseErrorOf;

// Runs long table statements such as import, repair and alter, and checks which events of the
// query are raised, with what content, and what a handler's answer does to the table. QueryThrough
// gives a query on the same folder either locally or through a server, so the tests repeat their
// steps both ways. The remote session and server are made on first use and then shared. Listen
// records the names of events, while MakeRiders, BreakFirstRecord and Names prepare and read back
// the tables.
class QueryHandlers : public ktest::DataSetTest {
 protected:
  // Members are destroyed after this body has run, so server_ is still alive while the remote
  // session disconnects from it.
  ~QueryHandlers() override {
    // The server goes after the session that talks to it.
    if (remote_ != nullptr) remote_->SetActive(false);
  }

  // A query of the fixture's database, locally or through a database server
  // (the rerun's, else one in this program) that offers the same folder.
  std::unique_ptr<TOstrakQuery> QueryThrough(bool remote, const std::string& sql) {
    if (!remote) return Query(sql);
    // The session is set up once per test object; later remote queries find remote_ filled and go
    // straight to building the query.
    if (remote_ == nullptr) {
      ostrak::testing::RemoteFixtureHooks* hooks = ostrak::testing::RemoteHooks();
      if (hooks == nullptr) {
        // The engine starts as a client before the server shares it.
        Default().SetActive(true);
        server_ = std::make_unique<ostrak::testing::InProcessServer>(Instance().Manager(), folder_.Path(),
                                                                      scratch_.Path());
      }
      remote_ = MakeSession("Remote", stRemote);
      remote_->SetRemoteAddress("127.0.0.1");
      // The port comes from the rerun's server when there is one, otherwise from the server
      // started above, so server_ is not touched when it was never made.
      remote_->SetRemotePort(hooks != nullptr ? hooks->Port() : server_->Port());
      remote_->SetRemoteUser(ostrak::testing::kRemoteUser);
      remote_->SetRemotePassword(ostrak::testing::kRemotePassword);
      MakeDatabase(remote_, ostrak::testing::kRemoteDatabase, folder_.Path());
    }
    auto query = std::make_unique<TOstrakQuery>(nullptr);
    query->SetSessionName("Remote");
    query->SetDatabaseName(ostrak::testing::kRemoteDatabase);
    query->SetSQL(sql);
    return query;
  }

  // Every long-operation event of `query` notes its name in `heard`.
  static void Listen(TOstrakQuery& query, std::set<std::string>& heard) {
    const auto progress = [&heard](const char* name) {
      // The name is captured by value because it is a parameter of the outer lambda and is gone
      // once that returns.
      return [&heard, name](datalayer::TObject*, uint16_t) { heard.insert(name); };
    };
    const auto stepped = [&heard](const char* name) {
      return [&heard, name](datalayer::TObject*, const std::string&, uint16_t) { heard.insert(name); };
    };
    const auto log = [&heard](const char* name) {
      return [&heard, name](datalayer::TObject*, const std::string&) { heard.insert(name); };
    };
    query.OnImportProgress = progress("import");
    query.OnExportProgress = progress("export");
    query.OnIndexProgress = progress("index");
    query.OnOptimizeProgress = progress("optimize");
    query.OnAlterProgress = progress("alter");
    query.OnCopyProgress = progress("copy");
    query.OnSaveProgress = progress("save");
    query.OnVerifyProgress = stepped("verify steps");
    query.OnRepairProgress = stepped("repair steps");
    query.OnUpgradeProgress = stepped("upgrade steps");
    query.OnVerifyLog = log("verify log");
    query.OnRepairLog = log("repair log");
    query.OnUpgradeLog = log("upgrade log");
    // The two answer flags are left as they arrive, so listening does not change what the
    // statement does.
    query.OnDataLost = [&heard](datalayer::TObject*, TDataLossCause, const std::string&, bool&, bool&) {
      heard.insert("data lost");
    };
    query.OnQueryProgress = [&heard](datalayer::TObject*, uint16_t, bool&) { heard.insert("query"); };
  }

  // riders(id, nome, squadra): three riders, two of one team.
  void MakeRiders(const std::string& name) {
    Sql("CREATE TABLE " + name + " (id INTEGER, nome VARCHAR(20), squadra VARCHAR(10), PRIMARY KEY (id))");
    Sql("INSERT INTO " + name + " VALUES (1, 'Rossi', 'Blu')");
    Sql("INSERT INTO " + name + " VALUES (2, 'Bianchi', 'Blu')");
    Sql("INSERT INTO " + name + " VALUES (3, 'Verdi', 'Rosso')");
  }

  std::vector<std::string> Names(const std::string& table) {
    std::vector<std::string> names;
    auto t = Table(table);
    t->Open();
    for (; !t->Eof(); t->Next()) names.push_back(t->FieldByName("nome")->AsString());
    return names;
  }

  // Record 1's checksum no longer matches its data, as after a torn write.
  void BreakFirstRecord(const std::string& table) {
    uint32_t fieldCount = 0;
    {
      auto t = Table(table);
      t->Open();
      fieldCount = t->Cursor()->GetFieldCount();
    }
    database_->Close();
    const std::string path = folder_.Path(table + ".dat");
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    // The status byte, the physical number and RecordID come before the hash.
    const std::streamoff at = ostrak::kTableHeaderSize + std::streamoff{ostrak::kFieldDescSize} * fieldCount + 9;
    file.seekg(at);
    char byte = 0;
    file.read(&byte, 1);
    // The read moved the file position on by one, and a file stream also needs a seek between
    // reading and writing.
    file.seekp(at);
    // XOR with a non-zero mask changes the byte whatever it held, whereas writing a fixed value
    // could happen to store what was already there.
    byte = static_cast<char>(byte ^ 0x5A);
    file.write(&byte, 1);
  }

  // Declared before server_, the scratch folder is destroyed after it and so exists for as long as
  // the server that was given its path.
  ostrak_test::TempFolder scratch_;
  std::unique_ptr<ostrak::testing::InProcessServer> server_;
  // Stays null until the first remote query, which is how QueryThrough and the destructor know
  // whether there is a remote session.
  TOstrakSession* remote_ = nullptr;
};

TEST_F(QueryHandlers, EachStatementReachesItsOwnEvents) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    // The two passes use the same folder, so each gets a table name of its own.
    const std::string table = remote ? "laps_r" : "laps_l";
    MakeRiders(table);
    // A server takes a file name within its database's folder.
    const bool served = remote || ostrak::testing::RemoteHooks() != nullptr;
    const std::string file = served ? table + ".txt" : folder_.Path(table + ".txt");
    struct Case {
      std::string Sql;
      std::set<std::string> Heard;
    };
    // The order matters: the export writes the file that the import reads back after the table is
    // emptied. The later statements then work on a filled table, and the final check of names
    // covers the whole chain.
    const std::vector<Case> cases = {
        {"EXPORT TABLE " + table + " TO \"" + file + "\"", {"export"}},
        {"EMPTY TABLE " + table, {}},
        {"IMPORT TABLE " + table + " FROM \"" + file + "\"", {"import"}},
        {"CREATE INDEX bynome ON " + table + " (nome)", {"index"}},
        {"ALTER TABLE " + table + " ADD eta INTEGER", {"alter"}},
        {"OPTIMIZE TABLE " + table, {"optimize"}},
        {"VERIFY TABLE " + table, {"verify steps", "verify log"}},
        {"REPAIR TABLE " + table, {"repair steps", "repair log"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Sql);
      std::set<std::string> heard;
      auto query = QueryThrough(remote, c.Sql);
      Listen(*query, heard);
      query->ExecSQL();
      // The sets must be equal, so an event belonging to another statement fails the test just as
      // a missing one does.
      EXPECT_EQ(heard, c.Heard);
    }
    EXPECT_EQ(Names(table), (std::vector<std::string>{"Rossi", "Bianchi", "Verdi"})) << "exported, emptied, imported";
  }
}

TEST_F(QueryHandlers, ARepairOfADamagedTableDeliversItsLogAndSteps) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    const std::string table = remote ? "damaged_r" : "damaged_l";
    MakeRiders(table);
    BreakFirstRecord(table);
    const std::string finding =
        "Checksum for physical record # 1 (logical record ID of 1) is invalid and the data is most likely corrupted";
    // Runs one statement on a new query and collects its log lines and percentages. The handlers
    // also check that the sender is that query, which has to hold when a server raised the event.
    const auto run = [&](const std::string& sql, std::vector<std::string>& log, std::vector<uint16_t>& percents) {
      auto query = QueryThrough(remote, sql);
      const auto onLog = [&](datalayer::TObject* sender, const std::string& line) {
        EXPECT_EQ(sender, query.get());
        log.push_back(line);
      };
      const auto onStep = [&](datalayer::TObject* sender, const std::string& step, uint16_t percent) {
        EXPECT_EQ(sender, query.get());
        EXPECT_FALSE(step.empty());
        percents.push_back(percent);
      };
      query->OnVerifyLog = query->OnRepairLog = onLog;
      query->OnVerifyProgress = query->OnRepairProgress = onStep;
      query->ExecSQL();
    };
    // Whole lines are compared, so the repair's line with its added ending does not count as the
    // plain finding.
    const auto has = [](const std::vector<std::string>& lines, const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    std::vector<std::string> verified, repaired, again;
    std::vector<uint16_t> verifySteps, repairSteps, againSteps;
    run("VERIFY TABLE " + table, verified, verifySteps);
    EXPECT_TRUE(has(verified, finding)) << ::testing::PrintToString(verified);
    run("REPAIR TABLE " + table, repaired, repairSteps);
    EXPECT_TRUE(has(repaired, finding + ", error fixed")) << ::testing::PrintToString(repaired);
    ASSERT_FALSE(repairSteps.empty());
    EXPECT_EQ(repairSteps.back(), 100);
    run("VERIFY TABLE " + table, again, againSteps);
    EXPECT_FALSE(has(again, finding)) << "mended";
    // The first check logged one line more than the second, the finding itself: its size less one
    // must equal the size of the clean log.
    EXPECT_EQ(verified.size() - 1, again.size()) << "the same start and end lines around no finding";
    // The damage hit the stored checksum and not the data, so the repair has to keep all three
    // riders.
    EXPECT_EQ(Names(table), (std::vector<std::string>{"Rossi", "Bianchi", "Verdi"}));
  }
}

TEST_F(QueryHandlers, ADataLostHandlerThatRefusesLeavesTheTable) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    const std::string table = remote ? "riders_r" : "riders_l";
    MakeRiders(table);
    struct Case {
      std::string Sql;
      TDataLossCause Cause;
      std::string Context;
    };
    // Dropping a column loses its data and names the field; the unique index fails on the second
    // Blu and names the index. As both are refused, one table serves both cases.
    const std::vector<Case> cases = {
        {"ALTER TABLE " + table + " DROP squadra", dlFieldDeletion, "squadra"},
        {"CREATE UNIQUE INDEX byteam ON " + table + " (squadra)", dlKeyViolation, "byteam"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Sql);
      std::vector<std::pair<TDataLossCause, std::string>> asked;
      auto refused = QueryThrough(remote, c.Sql);
      refused->OnDataLost = [&](datalayer::TObject* sender, TDataLossCause cause, const std::string& context,
                                bool& continueIt, bool&) {
        EXPECT_EQ(sender, refused.get());
        asked.emplace_back(cause, context);
        // Refusing ends the statement quietly: ExecSQL returns without an exception, and the
        // checks below look at the table instead.
        continueIt = false;
      };
      refused->ExecSQL();
      // An assertion that ends the test is needed here, since the next lines read the first entry.
      ASSERT_EQ(asked.size(), 1u) << "asked once, then stopped";
      EXPECT_EQ(asked[0].first, c.Cause);
      EXPECT_EQ(asked[0].second, c.Context);
      auto t = Table(table);
      t->Open();
      EXPECT_EQ(t->RecordCount(), 3);
      EXPECT_NE(t->FindField("squadra"), nullptr) << "the table as it was";
      EXPECT_EQ(DatabaseErrorOf([&] { t->SetIndexName("byteam"); }).empty(), false) << "no index was made";
    }
    // Accepting the loss drops the field.
    auto accepted = QueryThrough(remote, cases[0].Sql);
    int asked = 0;
    accepted->OnDataLost = [&](datalayer::TObject*, TDataLossCause, const std::string&, bool& continueIt,
                               bool& stopAsking) {
      ++asked;
      continueIt = true;
      // Three riders have a squadra to lose, yet one question is expected, because this flag lets
      // the first answer stand for the others.
      stopAsking = true;
    };
    accepted->ExecSQL();
    EXPECT_EQ(asked, 1) << "stop asking holds for the remaining records";
    auto t = Table(table);
    t->Open();
    EXPECT_EQ(t->FindField("squadra"), nullptr);
    EXPECT_EQ(t->RecordCount(), 3);
  }
}

}  // namespace

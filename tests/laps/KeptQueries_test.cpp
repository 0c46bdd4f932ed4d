// The pit repeat check keeps its query prepared from one passing to the
// next, and the driver list's union merges its queries through one index.
// Between two pits (or reloads) another session of this process, or another
// copy of the program in a process of its own, changes the lap table or the
// driver archive; the next passing must act on the tables as they are then.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/laps/LapEngineTestSupport.h"

namespace laps_test {
namespace {

// Runs `sqls` on `folder` through a session and database of their own.
void RunStatements(const std::string& session, const std::string& folder, const std::vector<std::string>& sqls) {
  ostraktb::TOstrakSession s(nullptr);
  s.SetSessionName(session);
  ostraktb::TOstrakDatabase database(nullptr);
  database.SetSessionName(session);
  database.SetDatabaseName("Other");
  database.SetDirectory(folder);
  database.Open();
  for (const std::string& sql : sqls) database.Execute(sql);
  database.Close();
}

// Another copy of the program: a child process with an engine of its own
// runs `sqls` and ends; whether it ran them all.
bool RunInAnotherProcess(const std::string& folder, const std::vector<std::string>& sqls) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      static ostraktb::TOstrakEngineScope scope(nullptr);
      RunStatements("OtherCopy", folder, sqls);
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "other copy: %s\n", e.what());
      ::_exit(1);
    }
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Writer {
  const char* what;
  std::function<void(const std::string& folder, const std::vector<std::string>& sqls)> run;
};

const std::vector<Writer>& Writers() {
  static const std::vector<Writer> writers = {
      {"another session of this process",
       [](const std::string& folder, const std::vector<std::string>& sqls) {
         RunStatements("OtherSession", folder, sqls);
       }},
      {"another process",
       [](const std::string& folder, const std::vector<std::string>& sqls) {
         EXPECT_TRUE(RunInAnotherProcess(folder, sqls));
       }},
  };
  return writers;
}

class KeptQueries : public LapEngineTest {
 protected:
  size_t PitRows(uint32_t transp) {
    return LapRows("WHERE transp = " + std::to_string(transp) + " AND tipo = 1").size();
  }
};

// A pit row the other writer adds makes the next pit of its transponder a
// repeat; one it deletes no longer does.
TEST_F(KeptQueries, PitRepeatCheckSeesAnotherWritersRows) {
  StartEngine({{1, "1"}, {4, "4"}, {5, "5"}});
  const std::string folder = db_->DBDatabase1->Directory();
  uint32_t transp = 30;
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.what);
    const uint32_t mine = transp + 1, theirs = transp + 2;
    transp += 10;
    Pass(4, mine, 1000);  // stored: the check ran once
    ASSERT_EQ(PitRows(mine), 1u);
    // The other writer's pit for `theirs`, at the time of ours.
    writer.run(folder, {"INSERT INTO girifree (transp, data, tipo) SELECT " + std::to_string(theirs) +
                            ", data, 1 FROM girifree WHERE transp = " + std::to_string(mine) + " AND tipo = 1"});
    wall_->Advance(1000);
    const size_t sent = broadcast_->sent.size();
    Pass(4, theirs, 2000);
    EXPECT_EQ(PitRows(theirs), 1u) << "within 5 s of the other writer's pit: a repeat";
    EXPECT_EQ(broadcast_->sent.size(), sent);
    writer.run(folder, {"DELETE FROM girifree WHERE transp = " + std::to_string(mine)});
    wall_->Advance(1000);
    Pass(4, mine, 3000);
    EXPECT_EQ(PitRows(mine), 1u) << "its earlier pit is gone: no repeat";
    EXPECT_EQ(broadcast_->sent.size(), sent + 1);
    Pass(4, mine, 3500);
    EXPECT_EQ(PitRows(mine), 1u) << "the pit just stored makes the next a repeat";
    wall_->Advance(10000);
  }
}

// A driver renamed, a transponder linked and a category renamed by the other
// writer show in the laps after the next reload; a reload with nothing
// changed gives the same drivers.
TEST_F(KeptQueries, DriverReloadSeesAnotherWritersArchive) {
  StartEngine();
  Pass(1, 99, 0);  // the reload interval counts from the first passing
  const std::string folder = db_->DBDatabase1->Directory();
  uint32_t transp = 50;
  int64_t t = 1000;
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.what);
    const uint32_t driver = transp + 1, linked = transp + 2;
    transp += 10;
    AddDriver(driver, "PRIMA", "Nome", "Junior", true);
    db_->ReopenDrivers();  // nothing changed since the last reload
    ASSERT_NE(db_->FindDriver(static_cast<int32_t>(driver)), nullptr);
    EXPECT_EQ(db_->FindDriver(static_cast<int32_t>(driver))->cognome, "PRIMA");
    EXPECT_EQ(db_->FindDriver(static_cast<int32_t>(driver))->categoria, "Junior");
    const std::string n = std::to_string(driver);
    writer.run(folder, {"UPDATE nomi SET cognome = 'DOPO' WHERE transp = " + n,
                        "UPDATE cat SET descriz = 'Master' WHERE descriz = 'Junior'",
                        "INSERT INTO linkTransp (nomeid, transp) SELECT idx, " + std::to_string(linked) +
                            " FROM nomi WHERE transp = " + n});
    ticks_->Advance(laps::LapEngine::kDriverReloadMs + 1);
    Pass(1, linked, t);  // reloads, then looks its driver up
    Pass(1, driver, t + 1);
    t += 10000;
    const auto rows = LapRows("WHERE transp IN (" + n + ", " + std::to_string(linked) + ")");
    ASSERT_EQ(rows.size(), 2u);
    for (const LapRow& row : rows) {
      EXPECT_EQ(row.cognome, "DOPO") << row.transp;
      EXPECT_EQ(row.categ, "Master") << row.transp;
    }
  }
  EXPECT_EQ(engine_->Stats().driverReloads, 2u);
  EXPECT_EQ(engine_->Stats().driverReloadFailures, 0u);
}

}  // namespace
}  // namespace laps_test

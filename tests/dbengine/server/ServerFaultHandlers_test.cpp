// Host handlers that throw, in the log, connect and scheduled-event slots:
// the server goes on serving, a refused connection leaves no session
// behind, and an event whose job threw is due again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "dbengine/server/ServerManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "platform/DateTime.h"
#include "platform/WallClock.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

// Each test puts its throwing handlers into the engine's slots first, then calls Start, and uses
// ExpectServed to show that a normal client still gets through.
class ServerFaultHandlers : public EngineFolderTest {
 protected:
  void SetUp() override {
    TestDatabase seed(engine, folder.Path());
    MakeTable(*seed.Db, "laps", false, 3);
  }
  void TearDown() override {
    // The server goes first because its threads may still call the handlers, which capture this
    // fixture; emptying the slots earlier would change them under a running call.
    server.reset();
    engine.ServerLogEventHandler = nullptr;
    engine.ServerConnectHandler = nullptr;
    engine.ServerScheduledEventHandler = nullptr;
  }
  void Start() { server = std::make_unique<InProcessServer>(engine, folder.Path(), scratch.Path()); }
  // A whole client's work: login, a database, its tables, logout.
  void ExpectServed() {
    auto session = LoggedInSession(engine, server->Port());
    TOstrakDatabaseManager* db = session->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(db, nullptr);
    std::vector<std::string> names;
    db->GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"laps"});
    session->CloseDataDirectory(db, false);
    session->Logout();
  }

  // What the handlers see; they run until the server is gone in TearDown.
  std::atomic<int> calls{0};
  // Guards errors, which the log handler fills from the server's side.
  std::mutex lock;
  std::vector<std::string> errors;
  TempFolder scratch;
  std::unique_ptr<InProcessServer> server;
};

TEST_F(ServerFaultHandlers, AThrowingLogHandlerLosesOnlyTheEntries) {
  engine.ServerLogEventHandler = [this](const TLogRecord&) {
    ++calls;
    throw std::runtime_error("log store full");
  };
  Start();
  ExpectServed();
  ExpectServed();
  // Without this the test would also pass if the handler had never been called.
  EXPECT_GT(calls.load(), 0);
}

TEST_F(ServerFaultHandlers, AThrowingConnectHandlerRefusesTheConnectionAndFreesItsSession) {
  engine.ServerConnectHandler = [this](bool, const std::string&, void*&) {
    // fetch_add returns the count before the call, so the calls that see 0, 1 and 2 throw and the
    // fourth passes. The bound must match the loop below, or ExpectServed would be refused too.
    if (calls.fetch_add(1) < 3) throw std::runtime_error("no more karts");
  };
  Start();
  for (int i = 0; i < 3; ++i) {
    auto session = MakeRemoteSession(engine, server->Port());
    EXPECT_NE(ErrorCodeOf([&] { session->Connect(); }), 0);
  }
  // Counted before ExpectServed logs in, so a session found here could only come from a refused
  // connection.
  EXPECT_EQ(server->Manager().GetSessionCount(), 0);
  ExpectServed();
}

TEST_F(ServerFaultHandlers, AThrowingJobIsLoggedAndDueAgain) {
  engine.ServerScheduledEventHandler = [this](const std::string&, bool&) {
    // Not even a standard exception.
    if (++calls == 1) throw 42;
    throw std::runtime_error("timing loop cut");
  };
  engine.ServerLogEventHandler = [this](const TLogRecord& record) {
    std::lock_guard<std::mutex> guard(lock);
    // Byte 10 holds the text's length and the text starts at byte 11, so the string is built from
    // pointer and length without relying on a terminator. The entry is stored before the throw
    // below, which keeps it for the comparison at the end.
    if (record.Data[8] == 2) errors.emplace_back(reinterpret_cast<const char*>(record.Data + 11), record.Data[10]);
    throw std::runtime_error("log store full");
  };
  // Day number times milliseconds per day is midnight at the start of 4 March 2024. The clock is
  // in place before Start, so the server does not begin on real time.
  platform::FakeWallClock clock(platform::DayNumberOfCivil(2024, 3, 4) * platform::kMillisecondsPerDay);
  platform::ScopedWallClock useClock(&clock);
  Start();
  TOstrakConfigEventSchedule daily;
  // The end lies years past the faked date, so the schedule cannot run out during the test.
  daily.EndDate = platform::EncodeDate(2030, 1, 1);
  daily.EndTime = platform::EncodeTime(23, 59, 59, 999);
  ASSERT_TRUE(server->Manager().Configuration().AddEvent("Sync", "", daily));
  // The first round runs the job at 00:00, the second at 00:01 after the clock moved 60000 ms.
  // Waiting before the advance lets the thrown job finish before the event is checked again.
  for (int i = 0; i < 2; ++i) {
    server->Manager().CheckScheduledEvents();
    server->Manager().WaitScheduledEvents();
    clock.Advance(60000);
  }
  // Exactly two: a job that threw is neither dropped nor repeated within its own round.
  EXPECT_EQ(calls.load(), 2);
  // The first text comes from the thrown int, which has no message to show; the second carries
  // what() of the runtime_error.
  EXPECT_EQ(errors, (std::vector<std::string>{"Scheduled event Sync error [unknown exception]",
                                              "Scheduled event Sync error [timing loop cut]"}));
  ExpectServed();
}

}  // namespace
}  // namespace ostrak::testing

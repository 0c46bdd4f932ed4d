// The admin port against the server in this process: its connect, login
// and re-connection rules over raw frames, every administration request
// through an enciphered remote session's request routines, sessions removed
// while busy, many admin connects beside the main port, and a change that
// cannot be saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/ReconnectProof.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/ServerManager.h"
#include "platform/TickSource.h"
#include "tests/dbengine/server/ServerFakes.h"
#include "tests/dbengine/server/ServerTestSupport.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

constexpr const char* kBoss = "boss";
constexpr const char* kBossPassword = "pit-wall";

std::string T(const std::string& text) { return text; }
// The argument type picks the width of the value, and the width counts: the server refuses a U32
// where it reads a U16, as the step that adds "wide" with U32(5) shows with OSTRAK_UNCOMPRESS.
std::string U8(uint8_t v) { return Value(v); }
std::string U16(uint16_t v) { return Value(v); }
std::string U32(uint32_t v) { return Value(v); }
std::string I64(int64_t v) { return Value(v); }
std::string F64(double v) { return Value(v); }

// The values of an event schedule as the admin port sends them.
Values Schedule(uint8_t runKind, uint16_t interval, std::string weekdays = std::string(7, '\1')) {
  // Ten values in the order the port reads them: run kind, two dates, two times, interval, a byte
  // per weekday, two day bytes and a byte per month. REQUEST_GETEVENT gives the same ten back with
  // one more F64 behind them.
  return {U8(runKind), F64(46000), F64(47000), F64(0.25), F64(0.75), U16(interval), weekdays, U8(32),
          U8(2),       std::string(12, '\1')};
}

Values Join(std::initializer_list<Values> parts) {
  Values all;
  for (const Values& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Polls `done` until it holds or 30 s pass (a hang, not a speed limit).
template <class F>
bool Eventually(F&& done) {
  // 3000 waits of 10 ms make the 30 s. The condition is tested before each wait and once more for
  // the result, so one that can turn false again may be reported as not met.
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// One request through the session's request routines: its status, and
// the reply's values in `reply` when it succeeded.
uint16_t Request(TOstrakSessionManager& s, uint16_t code, const Values& values, Values* reply = nullptr) {
  // The lock covers the whole exchange, because the request code, the values written and the reply
  // are state of the session, and a second request in between would mix with them.
  s.LockRequest();
  try {
    s.SetRequestCode(code);
    s.BeginRequest();
    for (const std::string& value : values) s.WriteRequestData(value.data(), static_cast<uint32_t>(value.size()));
    s.PackRequest();
    s.SendAndReceive();
    const uint16_t status = s.GetReplyCode();
    if (reply != nullptr) {
      // Clearing first keeps the values of an earlier request out of a refused one: with a nonzero
      // status the loop reads nothing and the list stays empty.
      reply->clear();
      while (status == 0 && !s.ReplyAtEnd()) reply->push_back(s.ReadReplyString());
    }
    s.UnlockRequest();
    return status;
  } catch (...) {
    s.UnlockRequest();
    throw;
  }
}

class AdminRequests : public EngineFolderTest {
 protected:
  // The handlers, the clock and the administrator are in place before the admin listener starts,
  // so no request can meet a half-prepared server. A fatal failure of the AddUser check leaves
  // SetUp early and the test body does not run.
  void SetUp() override {
    // Server threads write the log while the test reads it, so both sides take logLock. A test
    // must not hold it while waiting for a reply: the handler would block on the server's side and
    // the reply would not come.
    engine.ServerLogEventHandler = [this](const TLogRecord& record) {
      std::lock_guard<std::mutex> guard(logLock);
      log.push_back(record);
    };
    engine.ServerLogCountHandler = [this](int32_t& count) {
      std::lock_guard<std::mutex> guard(logLock);
      count = static_cast<int32_t>(log.size());
    };
    // Record numbers count from 1, so number 1 is log[0]. A number of 0 or one past the end leaves
    // `record` as it came in, which is how a record of zeros reaches the client for number 100000.
    engine.ServerLogRecordHandler = [this](int32_t number, TLogRecord& record) {
      std::lock_guard<std::mutex> guard(logLock);
      if (number >= 1 && number <= static_cast<int32_t>(log.size())) record = log[number - 1];
    };
    Manager().MonotonicClock = [this] { return clock.load(); };
    ASSERT_TRUE(Manager().AddUser(kBoss, kBossPassword, "Race director", true, 100));
    Manager().StartAdminServer();
  }
  void TearDown() override {
    // Stopping comes first, because the handlers capture this fixture and server threads may still
    // be calling them. They are cleared because `engine` belongs to the base class and outlives
    // the log and the lock they use.
    server.Stop();
    engine.ServerLogEventHandler = nullptr;
    engine.ServerLogCountHandler = nullptr;
    engine.ServerLogRecordHandler = nullptr;
  }

  TOstrakServerManager& Manager() { return server.Manager(); }
  // Gives a logged-in administrator session owned by the caller. Encryption has to be switched on
  // before Connect, since the port refuses a plain handshake. For a user who is no administrator
  // the call throws, which the tests catch through ErrorCodeOf.
  std::unique_ptr<TOstrakSessionManager> Admin(const std::string& user = kBoss,
                                               const std::string& password = kBossPassword) {
    auto session = MakeRemoteSession(engine, Manager().AdminPort(), user, password);
    session->SetRemoteEncryption(true);
    session->Connect();
    session->Login();
    return session;
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> guard(logLock);
    return std::any_of(log.begin(), log.end(), [&](const TLogRecord& r) {
      // The text of a record starts at byte 11 and byte 10 holds its length: "Admin login" has 11
      // in byte 10 and fills bytes 11 to 21. The whole text has to match, not a part of it.
      return std::string(reinterpret_cast<const char*>(r.Data + 11), r.Data[10]) == text;
    });
  }

  std::atomic<int64_t> clock{50'000};
  std::mutex logLock;
  std::vector<TLogRecord> log;
  TempFolder scratch;
  // Declared last, so it is built after the scratch folder whose path it takes and destroyed
  // before the members that server threads may still use.
  InProcessServer server{engine, folder.Path(), scratch.Path()};
};

// ------------------------------------------------------------ connect and login

// The handshake's values: version, encrypted flag, computer text, thread id.
void ConnectValues(TOstrakRemoteMessage& m, int64_t version, bool encrypted) {
  m.WriteI64(version);
  m.WriteU8(encrypted ? 1 : 0);
  m.WriteString("PIT_7");
  m.WriteU32(7);
}

// The versions sit on both edges of the accepted range: 40000 and 49999 pass, 39999 and 50000 do
// not. The plain client comes with 44600, a version that would pass, so its refusal can come from
// the missing encryption alone.
TEST_F(AdminRequests, ConnectsOnlyEncryptedAndWithinTheMajorVersion) {
  const std::vector<uint8_t> key = KeyScheduleOf(DefaultRemoteEncryptionPassword);
  struct Case {
    int64_t version;
    bool encrypted;
    uint16_t status;
  };
  // The main port would take an unencrypted client here (ServerEncryptedOnly
  // is off); the admin port never does.
  for (const Case c : {Case{40000, true, 0}, Case{49999, true, 0}, Case{39999, true, OSTRAK_REMOTEVERSION},
                       Case{50000, true, OSTRAK_REMOTEVERSION}, Case{44600, false, OSTRAK_REMOTEENCRYPTREQ}}) {
    SCOPED_TRACE(c.version);
    TestClient client(Manager().AdminPort(), c.version);
    TOstrakRemoteMessage reply;
    ASSERT_TRUE(client.Open(REQUEST_CONNECTPARAMS, c.encrypted, key,
                            [&](TOstrakRemoteMessage& m) { ConnectValues(m, c.version, c.encrypted); }, reply));
    EXPECT_EQ(reply.Header.Code, c.status);
    // A refused connect closes the connection after its reply.
    if (c.status != 0) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
  EXPECT_TRUE(Logged("Admin connection rejected, encrypted connection required"));
  EXPECT_TRUE(Logged("Admin connection rejected, incorrect client version"));
}

TEST_F(AdminRequests, AReconnectionTakesTheSessionBackByItsIdWithoutAVersionCheck) {
  auto admin = Admin();
  const uint32_t handle = admin->ServerSessionId;
  const std::string id = admin->SessionText;
  const std::vector<uint8_t> key = KeyScheduleOf(DefaultRemoteEncryptionPassword);
  // `number` 0: no proof; else the proof the session's client sends.
  const auto reconnect = [&](int64_t version, const std::string& sessionId, uint64_t number) {
    TestClient client(Manager().AdminPort(), version);
    TOstrakRemoteMessage reply;
    EXPECT_TRUE(client.Open(REQUEST_RECONNECT, true, key,
                            [&](TOstrakRemoteMessage& m) {
                              m.WriteI64(version);
                              m.WriteU32(handle);
                              m.WriteU8(1);
                              m.WriteString("ELSEWHERE");
                              m.WriteU32(99);
                              m.WriteString(sessionId);
                              if (number == 0) return;
                              // The secret comes from the real id and the password, while the
                              // proof is made over the number and the id that was sent. The
                              // wrong-id attempt therefore differs from the good one in its id and
                              // not in its secret.
                              const TOstrakMD5Digest secret = SessionProofSecret(id, kBossPassword);
                              std::vector<uint8_t> proof = MakeReconnectProof(number, sessionId, &secret);
                              // EncryptBuffer takes the schedule through a pointer it may write
                              // to, so each call works on a copy and the shared `key` stays as it
                              // was.
                              std::vector<uint8_t> schedule = key;
                              engine.EncryptBuffer(schedule.data(), proof.data(), static_cast<int32_t>(proof.size()));
                              m.WriteData(proof.data(), static_cast<uint32_t>(proof.size()));
                            },
                            reply));
    return reply.Header.Code;
  };
  // The id names the session; an admin session, always enciphered, comes
  // back only with its client's proof.
  EXPECT_EQ(reconnect(44600, "not-the-id", 1), OSTRAK_REMOTECONNECT);
  EXPECT_TRUE(Logged("Admin re-connection rejected, session not found"));
  EXPECT_EQ(reconnect(44600, id, 0), OSTRAK_REMOTECONNECT);
  EXPECT_TRUE(Logged("Admin re-connection rejected, the key was not proved"));
  // Number 1 was already sent with the wrong id and is still accepted here, so the refused attempt
  // did not use it up. The next success sends a higher number.
  EXPECT_EQ(reconnect(44600, id, 1), 0);
  // The version is not checked again; the id is never logged.
  EXPECT_EQ(reconnect(50000, id, 2), 0);
  std::lock_guard<std::mutex> guard(logLock);
  for (const TLogRecord& record : log)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Data), sizeof record.Data).find(id),
              std::string::npos);
}

TEST_F(AdminRequests, OnlyAdministratorsLogInAndOnlyOnce) {
  // A correct password of a user who is no administrator reads in the log
  // as a wrong one.
  EXPECT_EQ(ErrorCodeOf([&] { Admin(kRemoteUser, kRemotePassword); }), OSTRAK_REMOTENOTADMIN);
  EXPECT_TRUE(Logged("Invalid admin login"));
  std::atomic<int> delays{0};
  // Returning at once stands in for the real wait, so the test counts the delay without sitting
  // through it. The hook is set after the first refusal, hence the count of 1 belongs to the
  // second attempt.
  Manager().LoginDelayWait = [&](uint32_t) { ++delays; };
  EXPECT_EQ(ErrorCodeOf([&] { Admin(kRemoteUser, kRemotePassword); }), OSTRAK_REMOTENOTADMIN);
  EXPECT_EQ(delays.load(), 1);

  // Logins are refused to everybody else, never to an administrator.
  Manager().Configuration().RejectNewLogins = true;
  auto admin = Admin();
  Values reply;
  EXPECT_EQ(Request(*admin, REQUEST_GETUSERNAMES, {}, &reply), 0);
  // A second login on the same session would count its user twice.
  EXPECT_EQ(Request(*admin, REQUEST_LOGIN, {U32(8), std::string(8, 'x')}), OSTRAK_REMOTEINVREQUEST);
  EXPECT_EQ(Request(*admin, REQUEST_GETUSERNAMES, {}, &reply), 0);
  // An administrator's sessions are none of the main port's.
  EXPECT_EQ(Manager().GetSessionCount(), 0);
}

// ------------------------------------------------------------ every request

struct Step {
  uint16_t code;
  Values values;
  // The table writes procedure and event refusals as numbers. For procedures 11299 is an empty
  // name, 11300 a missing one and 11301 a duplicate; for their users 11302 is an empty name, 11303
  // a missing entry and 11304 a duplicate. Events follow the procedures' pattern with 11305, 11306
  // and 11307.
  uint16_t status;
  // An empty list still counts as given: Values{} demands a successful reply without values, while
  // a step that leaves this out has just its status checked.
  std::optional<Values> reply = std::nullopt;  // checked when given
};

TEST_F(AdminRequests, EveryRequestWithItsRefusals) {
  const std::string pits = scratch.Path() + "pits";
  const std::string temp = scratch.Path();
  const Values noLists = {U32(0), U32(0)};
  // The two schedules differ in run kind, interval and weekdays, so reading the event back shows
  // that the modification replaced them. The length 7 is needed because the text starts with a
  // zero byte and would otherwise come out empty.
  const Values eventA = Schedule(3, 1), eventB = Schedule(4, 2, std::string("\0\1\0\0\0\0\0", 7));
  // The steps share one server and one session and rely on what earlier ones left behind: "pits"
  // must be added before it can get a user, and the last step counts 5 users because "gone" was
  // deleted and "wide" never added. Names are compared without regard to case, so "MARSHAL" is a
  // duplicate. Refusals have an order too: in the missing database "nowhere" an empty user name is
  // refused for the name, a good one for the database.
  const std::vector<Step> steps = {
      // Users.
      {REQUEST_GETUSERNAMES, {}, 0, Values{U32(4), "Admin", "boss", "reader", "tester"}},
      {REQUEST_ADDUSER, {T(""), T("pw"), T("d"), U8(0), U16(5)}, OSTRAK_REMOTEINVUSER},
      {REQUEST_ADDUSER, {T("marshal"), T("flag-pw"), T("Race control"), U8(0), U16(5)}, 0, Values{}},
      {REQUEST_ADDUSER, {T("MARSHAL"), T("x"), T(""), U8(0), U16(5)}, OSTRAK_REMOTEDUPUSER},
      // The password never leaves the server.
      {REQUEST_GETUSER, {T("marshal")}, 0, Values{T(""), T("Race control"), U8(0), U16(5)}},
      // An empty password keeps the stored one (checked by a login below).
      {REQUEST_MODIFYUSER, {T("marshal"), T(""), T("Steward"), U8(0), U16(7)}, 0, Values{}},
      {REQUEST_GETUSER, {T("marshal")}, 0, Values{T(""), T("Steward"), U8(0), U16(7)}},
      {REQUEST_MODIFYUSER, {T("ghost"), T("p"), T(""), U8(0), U16(1)}, OSTRAK_REMOTENOUSER},
      {REQUEST_GETUSER, {T("ghost")}, OSTRAK_REMOTENOUSER},
      {REQUEST_DELETEUSER, {T("ghost")}, OSTRAK_REMOTENOUSER},
      // A value wider than its field is refused, and nothing changes.
      {REQUEST_ADDUSER, {T("wide"), T("p"), T(""), U8(0), U32(5)}, OSTRAK_UNCOMPRESS},
      {REQUEST_GETUSER, {T("wide")}, OSTRAK_REMOTENOUSER},
      {REQUEST_ADDUSER, {T("gone"), T("p"), T(""), U8(1), U16(1)}, 0},
      {REQUEST_DELETEUSER, {T("gone")}, 0, Values{}},
      // Databases and their users.
      {REQUEST_GETDBNAMES, {}, 0, Values{U32(1), "db"}},
      {REQUEST_ADDDB, {T("memory"), T(""), T(pits)}, OSTRAK_REMOTEINVDB},
      {REQUEST_ADDDB, {T("REMOTE_QUERY"), T(""), T(pits)}, OSTRAK_REMOTEINVDB},
      {REQUEST_ADDDB, {T(""), T(""), T(pits)}, OSTRAK_REMOTEINVDB},
      {REQUEST_ADDDB, {T("pits"), T("Pit lane"), T(pits)}, 0, Values{}},
      {REQUEST_ADDDB, {T("Pits"), T(""), T(pits)}, OSTRAK_REMOTEDUPDB},
      // The name is not tested on a modification: a missing one is missing.
      {REQUEST_MODIFYDB, {T("Memory"), T(""), T(pits)}, OSTRAK_REMOTENODB},
      {REQUEST_MODIFYDB, {T("pits"), T("Pit road"), T(pits)}, 0},
      {REQUEST_GETDBUSERNAMES, {T("pits")}, 0, Values{U32(0)}},
      {REQUEST_GETDBUSERNAMES, {T("nowhere")}, OSTRAK_REMOTENODB},
      {REQUEST_ADDDBUSER, {T("nowhere"), T(""), U32(1)}, OSTRAK_REMOTEINVDBUSER},
      {REQUEST_ADDDBUSER, {T("nowhere"), T("marshal"), U32(1)}, OSTRAK_REMOTENODB},
      {REQUEST_ADDDBUSER, {T("pits"), T("marshal"), U32(3)}, 0, Values{}},
      {REQUEST_ADDDBUSER, {T("pits"), T("marshal"), U32(3)}, OSTRAK_REMOTEDUPDBUSER},
      {REQUEST_MODIFYDBUSER, {T("pits"), T("marshal"), U32(7)}, 0},
      {REQUEST_MODIFYDBUSER, {T("pits"), T("ghost"), U32(7)}, OSTRAK_REMOTENODBUSER},
      {REQUEST_MODIFYDBUSER, {T("nowhere"), T("marshal"), U32(7)}, OSTRAK_REMOTENODB},
      {REQUEST_GETDBUSER, {T("pits"), T("marshal")}, 0, Values{U32(7)}},
      {REQUEST_GETDBUSER, {T("pits"), T("ghost")}, OSTRAK_REMOTENODBUSER},
      {REQUEST_GETDBUSER, {T("nowhere"), T("marshal")}, OSTRAK_REMOTENODB},
      {REQUEST_GETDBUSERNAMES, {T("pits")}, 0, Values{U32(1), "marshal"}},
      {REQUEST_DELETEDBUSER, {T("pits"), T("marshal")}, 0, Values{}},
      {REQUEST_DELETEDBUSER, {T("pits"), T("marshal")}, OSTRAK_REMOTENODBUSER},
      {REQUEST_DELETEDBUSER, {T("nowhere"), T("marshal")}, OSTRAK_REMOTENODB},
      {REQUEST_DELETEDB, {T("pits")}, 0, Values{}},
      {REQUEST_DELETEDB, {T("pits")}, OSTRAK_REMOTENODB},
      {REQUEST_GETDB, {T("pits")}, OSTRAK_REMOTENODB},
      // Procedures and their users.
      {REQUEST_ADDPROC, {T(""), T("d")}, 11299},
      {REQUEST_ADDPROC, {T("sweep"), T("Cleanup")}, 0, Values{}},
      {REQUEST_ADDPROC, {T("SWEEP"), T("")}, 11301},
      {REQUEST_GETPROCNAMES, {}, 0, Values{U32(1), "sweep"}},
      {REQUEST_MODIFYPROC, {T("sweep"), T("Clean")}, 0, Values{}},
      {REQUEST_MODIFYPROC, {T("ghost"), T("")}, 11300},
      {REQUEST_GETPROC, {T("sweep")}, 0, Values{T("Clean")}},
      {REQUEST_GETPROC, {T("ghost")}, 11300},
      {REQUEST_ADDPROCUSER, {T("ghost"), T(""), U32(1)}, 11302},
      {REQUEST_ADDPROCUSER, {T("ghost"), T("marshal"), U32(1)}, 11300},
      {REQUEST_ADDPROCUSER, {T("sweep"), T("marshal"), U32(1)}, 0, Values{}},
      {REQUEST_ADDPROCUSER, {T("sweep"), T("marshal"), U32(1)}, 11304},
      {REQUEST_MODIFYPROCUSER, {T("sweep"), T("marshal"), U32(2)}, 0},
      {REQUEST_MODIFYPROCUSER, {T("sweep"), T("ghost"), U32(2)}, 11303},
      {REQUEST_MODIFYPROCUSER, {T("ghost"), T("marshal"), U32(2)}, 11300},
      {REQUEST_GETPROCUSER, {T("sweep"), T("marshal")}, 0, Values{U32(2)}},
      {REQUEST_GETPROCUSER, {T("sweep"), T("ghost")}, 11303},
      {REQUEST_GETPROCUSERNAMES, {T("sweep")}, 0, Values{U32(1), "marshal"}},
      {REQUEST_GETPROCUSERNAMES, {T("ghost")}, 11300},
      {REQUEST_DELETEPROCUSER, {T("sweep"), T("marshal")}, 0, Values{}},
      {REQUEST_DELETEPROCUSER, {T("sweep"), T("marshal")}, 11303},
      {REQUEST_DELETEPROC, {T("sweep")}, 0, Values{}},
      {REQUEST_DELETEPROC, {T("sweep")}, 11300},
      // Events: the record goes round whole.
      {REQUEST_ADDEVENT, Join({{T(""), T("")}, eventA}), 11305},
      {REQUEST_ADDEVENT, Join({{T("nightly"), T("Backup")}, eventA}), 0, Values{}},
      {REQUEST_ADDEVENT, Join({{T("NIGHTLY"), T("")}, eventA}), 11307},
      {REQUEST_GETEVENTNAMES, {}, 0, Values{U32(1), "nightly"}},
      {REQUEST_MODIFYEVENT, Join({{T("nightly"), T("Backup 2")}, eventB}), 0, Values{}},
      {REQUEST_MODIFYEVENT, Join({{T("ghost"), T("")}, eventB}), 11306},
      {REQUEST_GETEVENT, {T("nightly")}, 0, Join({{T("Backup 2")}, eventB, {F64(0)}})},
      {REQUEST_GETEVENT, {T("ghost")}, 11306},
      {REQUEST_ADDEVENT, Join({{T("wide"), T("")}, Schedule(3, 1, std::string(8, '\1'))}), OSTRAK_UNCOMPRESS},
      {REQUEST_DELETEEVENT, {T("nightly")}, 0, Values{}},
      {REQUEST_DELETEEVENT, {T("nightly")}, 11306},
      // Settings: the time-out has a floor, an interval of 0 is kept.
      {REQUEST_MODIFYCONFIG, Join({{U8(0), U16(90), U16(10), U16(0), U16(600), U16(12), T(temp)}, noLists}), 0,
       Values{}},
      {REQUEST_GETCONFIG, {}, 0,
       Join({{U8(0), U16(90), U16(60), U16(0), U16(600), U16(12), T(temp)}, noLists})},
      // The server itself.
      {REQUEST_GETSERVERNAME, {}, 0, Values{T("")}},
      {REQUEST_GETSERVERDESC, {}, 0, Values{T("")}},
      {REQUEST_GETMAINPORT, {}, 0, Values{U32(server.Port())}},
      {REQUEST_GETADMINPORT, {}, 0, Values{U32(Manager().AdminPort())}},
      {REQUEST_GETMAINADDRESS, {}, 0, Values{T("127.0.0.1")}},
      {REQUEST_GETADMINADDRESS, {}, 0, Values{T("127.0.0.1")}},
      {REQUEST_GETMEMORYUSAGE, {}, 0, Values{F64(0)}},
      {REQUEST_GETSESSIONS, {}, 0, Values{U32(0)}},
      {REQUEST_GETCONNECTEDSESSIONS, {}, 0, Values{U32(0)}},
      {REQUEST_GETSESSIONINFO, {U32(1)}, 0, Values{U8(0)}},
      {REQUEST_DISCONNECTSESSION, {U32(12345)}, 0, Values{U8(0)}},
      {REQUEST_REMOVESESSION, {U32(12345)}, 0, Values{U8(0)}},
      {REQUEST_SESSIONPARAMS, {U8(1), U16(2)}, 0, Values{}},
      // Unknown codes and wrong widths leave the connection serving.
      {777, {}, OSTRAK_REMOTEINVREQUEST},
      {REQUEST_GETLOGRECORD, {std::string(5, '\1')}, OSTRAK_UNCOMPRESS},
      {REQUEST_GETSESSIONINFO, {}, OSTRAK_UNCOMPRESS},
      {REQUEST_GETUSERNAMES, {}, 0, Values{U32(5), "Admin", "boss", "marshal", "reader", "tester"}},
  };
  auto admin = Admin();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code);
    Values reply;
    // Fatal, because a step that goes wrong leaves a state in which the later expectations no
    // longer hold. The trace above names the request code of the failing step.
    ASSERT_EQ(Request(*admin, step.code, step.values, &reply), step.status);
    if (step.reply) {
      EXPECT_EQ(reply, *step.reply);
    }
  }
  // The user kept the password it was added with.
  EXPECT_TRUE(Manager().Configuration().CheckUserPassword("marshal", "flag-pw"));
  EXPECT_FALSE(Manager().Configuration().IsAdministrator("marshal"));
  // An interval of 0 leaves the dead-session sweep without a thread.
  EXPECT_FALSE(Manager().DeadSessionSweepRunning());
  // The stored settings again with the fourth value changed from 0 to 5: the sweep thread starts
  // on the running server, and the 5 seconds read back as 5000 ms.
  EXPECT_EQ(Request(*admin, REQUEST_MODIFYCONFIG,
                Join({{U8(0), U16(90), U16(60), U16(5), U16(600), U16(12), T(temp)}, noLists})),
            0);
  EXPECT_TRUE(Manager().DeadSessionSweepRunning());
  EXPECT_EQ(Manager().DeadSessionSweepIntervalMs(), 5000u);
}

TEST_F(AdminRequests, TheLogTheClocksAndTheMainListener) {
  auto admin = Admin();
  Values reply;
  ASSERT_EQ(Request(*admin, REQUEST_GETLOGCOUNT, {}, &reply), 0);
  const uint32_t count = Number<uint32_t>(reply.at(0));
  ASSERT_GT(count, 0u);
  ASSERT_EQ(Request(*admin, REQUEST_GETLOGRECORD, {U32(count)}, &reply), 0);
  ASSERT_EQ(reply.size(), 1u);
  {
    // The block gives the lock back before the next request, whose log handler needs it on the
    // server's side.
    std::lock_guard<std::mutex> guard(logLock);
    EXPECT_EQ(reply[0], std::string(reinterpret_cast<const char*>(log[count - 1].Data), sizeof(TLogRecord)));
  }
  // A number the host does not know gives a record of zeros.
  ASSERT_EQ(Request(*admin, REQUEST_GETLOGRECORD, {U32(100000)}, &reply), 0);
  EXPECT_EQ(reply, Values{std::string(sizeof(TLogRecord), '\0')});

  for (uint16_t code : {REQUEST_GETDATETIME, REQUEST_GETUTCDATETIME}) {
    ASSERT_EQ(Request(*admin, code, {}, &reply), 0);
    const double now = code == REQUEST_GETDATETIME ? Manager().LocalNow() : Manager().UtcNow();
    // The times are in days, so 1.0 / 1440 allows one minute between the server's reading and the
    // one taken here after the reply.
    EXPECT_NEAR(Number<double>(reply.at(0)), now, 1.0 / 1440);
  }

  // Whole seconds of the server's monotonic clock.
  ASSERT_EQ(Request(*admin, REQUEST_GETUPTIME, {}, &reply), 0);
  const int64_t uptime = Number<int64_t>(reply.at(0));
  clock += 7'000;
  ASSERT_EQ(Request(*admin, REQUEST_GETUPTIME, {}, &reply), 0);
  EXPECT_EQ(reply, Values{I64(uptime + 7)});
  const uint16_t port = server.Port();
  ASSERT_EQ(Request(*admin, REQUEST_STOPSERVER, {}, &reply), 0);
  ASSERT_EQ(Request(*admin, REQUEST_GETUPTIME, {}, &reply), 0);
  // An uptime of -1 says that the main listener is not running; the admin port goes on answering
  // meanwhile.
  EXPECT_EQ(reply, Values{I64(-1)});
  EXPECT_EQ(ErrorCodeOf([&] { LoggedInSession(engine, port); }), OSTRAK_REMOTECONNECT);
  // The main listener comes back on its port, its uptime counting from 0.
  ASSERT_EQ(Request(*admin, REQUEST_STARTSERVER, {}, &reply), 0);
  ASSERT_EQ(Request(*admin, REQUEST_GETUPTIME, {}, &reply), 0);
  EXPECT_EQ(reply, Values{I64(0)});
  EXPECT_EQ(server.Port(), port);
  auto main = LoggedInSession(engine, port);
  EXPECT_EQ(main->GetRemoteServerName(), "Track");
  ASSERT_EQ(Request(*admin, REQUEST_GETSESSIONS, {}, &reply), 0);
  EXPECT_EQ(reply, Values{U32(1)});
  ASSERT_EQ(Request(*admin, REQUEST_GETCONNECTEDSESSIONS, {}, &reply), 0);
  EXPECT_EQ(reply, Values{U32(1)});
  ASSERT_EQ(Request(*admin, REQUEST_GETSESSIONINFO, {U32(1)}, &reply), 0);
  // A session that is found gives eight values, led by a 1 and its handle; one that is not gives a
  // single 0. Positions count from 1, so with one session number 2 is past the end.
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[0], U8(1));
  EXPECT_EQ(reply[1], U32(main->ServerSessionId));
  EXPECT_EQ(reply[4], T(kRemoteUser));
  EXPECT_EQ(reply[5], T("127.0.0.1"));
  ASSERT_EQ(Request(*admin, REQUEST_GETSESSIONINFO, {U32(2)}, &reply), 0);
  EXPECT_EQ(reply, Values{U8(0)});
  EXPECT_TRUE(Logged("Admin login"));
}

// A main-port session held busy by a refused login whose delay lasts until
// its connection is shut down, or until the test lets it go.
class BusySession {
 public:
  // The eight bytes sent as a login are refused, and the server then calls LoginDelayWait while it
  // still works on the request. The hook stays inside that call, which keeps the session busy for
  // as long as the test needs.
  BusySession(TOstrakServerManager& manager, uint16_t port, bool endsWithItsConnection)
      : client_(port), state_(std::make_shared<State>()) {
    // The hook stays in the manager after this object is gone, so it shares ownership of the
    // flags. The client is held by plain pointer, which is why the destructor must wait for the
    // hook to leave.
    std::shared_ptr<State> state = state_;
    TestClient* client = &client_;
    manager.LoginDelayWait = [state, client, endsWithItsConnection](uint32_t) {
      state->Entered = true;
      // In the first mode the wait ends when the server shuts the connection down, as a removal
      // does; in the second it ignores the connection and ends by Release or after the 30 s of
      // Eventually.
      if (endsWithItsConnection)
        client->ClosedByServer(20'000);
      else
        Eventually([&] { return state->Released.load(); });
      state->Left = true;
    };
    TOstrakRemoteMessage reply;
    if (!client_.Open(REQUEST_CONNECTPARAMS, false, {},
                      [](TOstrakRemoteMessage& m) { ConnectValues(m, 44600, false); }, reply))
      throw std::runtime_error("no handshake reply");
    // The handshake reply begins with the session's handle, by which the admin requests name it.
    // It has to be read now, as no login reply will arrive while the hook waits.
    Handle = reply.ReadU32();
    client_.Send(REQUEST_LOGIN, [](TOstrakRemoteMessage& m) {
      m.WriteU32(8);
      m.WriteData("12345678", 8);
    });
    // The constructor returns once the hook has been entered, so an admin request sent afterwards
    // meets a session that is already busy.
    if (!Eventually([this] { return state_->Entered.load(); })) throw std::runtime_error("the login never waited");
  }
  // The wait is over before the client goes (the next one replaces the hook).
  ~BusySession() {
    Release();
    Eventually([this] { return state_->Left.load(); });
  }
  void Release() { state_->Released = true; }

  uint32_t Handle = 0;

 private:
  struct State {
    std::atomic<bool> Entered{false}, Released{false}, Left{false};
  };
  TestClient client_;
  std::shared_ptr<State> state_;
};

TEST_F(AdminRequests, ABusySessionIsTakenAwayWithinTheLookupsTimeOut) {
  auto admin = Admin();
  Values reply;
  for (uint16_t code : {REQUEST_DISCONNECTSESSION, REQUEST_REMOVESESSION}) {
    SCOPED_TRACE(code);
    BusySession busy(Manager(), server.Port(), true);
    // Shutting the connection down ends the request it is busy with.
    ASSERT_EQ(Request(*admin, code, {U32(busy.Handle)}, &reply), 0);
    EXPECT_EQ(reply, Values{U8(1)});
    // Never logged in: gone either way, and its handle is refused.
    ASSERT_EQ(Request(*admin, REQUEST_REMOVESESSION, {U32(busy.Handle)}, &reply), 0);
    EXPECT_EQ(reply, Values{U8(0)});
  }
  {
    // A request that does not let go: 10243 once the lookup gives up.
    BusySession stuck(Manager(), server.Port(), false);
    EXPECT_EQ(Request(*admin, REQUEST_REMOVESESSION, {U32(stuck.Handle)}, &reply), 10243);
    stuck.Release();
  }
  EXPECT_TRUE(Eventually([&] { return Manager().GetSessionCount() == 0; }));
  ASSERT_EQ(Request(*admin, REQUEST_GETSESSIONS, {}, &reply), 0);
  EXPECT_EQ(reply, Values{U32(0)});
}

// ------------------------------------------------------------ load and fault

class ServerLoadAdmin : public AdminRequests {};

TEST_F(ServerLoadAdmin, EncryptedAdminConnectsLeaveTheMainPortServing) {
  auto main = LoggedInSession(engine, server.Port());
  // Taken after the main session is connected, so its descriptors are part of the baseline and the
  // later comparison sees what the admin connections leave behind.
  const int descriptors = OpenDescriptorCount();
  const std::vector<uint8_t> key = KeyScheduleOf(DefaultRemoteEncryptionPassword);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failures{0}, accepted{0};
  // The watcher is the one thread using `main` until it has been joined. It counts a wrong answer
  // and a throw as failures; an exception must not leave the thread function, since that would end
  // the process.
  std::thread watcher([&] {
    while (!done.load()) {
      try {
        (main->GetRemoteServerName() == "Track" ? answered : failures)++;
      } catch (const std::exception&) {
        ++failures;
      }
    }
  });
  const uint16_t adminPort = Manager().AdminPort();
  std::vector<std::thread> connectors;
  for (int t = 0; t < 4; ++t)
    connectors.emplace_back([&] {
      // 4 threads times 125 rounds give the 500 expected below. The client lives for one round, so
      // each connection closes without a login before the thread opens the next.
      for (int i = 0; i < 125; ++i) {
        try {
          TestClient client(adminPort);
          TOstrakRemoteMessage reply;
          if (client.Open(REQUEST_CONNECTPARAMS, true, key,
                          [](TOstrakRemoteMessage& m) { ConnectValues(m, 44600, true); }, reply) &&
              reply.Header.Code == 0)
            ++accepted;
        } catch (const std::exception&) {
          // counted as not accepted
        }
      }
    });
  for (std::thread& connector : connectors) connector.join();
  // Set after the connectors are joined, so the main port is asked for as long as the load lasts.
  done = true;
  watcher.join();
  EXPECT_EQ(accepted.load(), 500);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(main->GetRemoteServerName(), "Track");
  // Sessions that never logged in go with their connections.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptorCount() <= descriptors; }));
}

class ServerFaultAdmin : public EngineFolderTest {};

TEST_F(ServerFaultAdmin, AnAddedUserThatCannotBeSavedIsLoggedAndKeptInMemory) {
  // Root writes into any folder: the child gives up its rights first.
  TempFolder base;
  const std::string folder = base.Path() + "ro/";
  std::filesystem::create_directory(folder);
  // When the child runs as uid 65534 it must be able to pass through the base folder; the inner
  // one is handed to it, so it may write there and change its mode.
  ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  }
  Child child([&](Child& self) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The parent reads "no user" as its first line and skips the test.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return self.Report("no user");
    std::mutex lock;
    std::vector<std::string> messages;
    engine.ServerLogEventHandler = [&](const TLogRecord& record) {
      std::lock_guard<std::mutex> guard(lock);
      messages.emplace_back(reinterpret_cast<const char*>(record.Data + 11), record.Data[10]);
    };
    InProcessServer server(engine, folder, folder);
    server.Manager().AddUser(kBoss, kBossPassword, "", true, 100);
    server.Manager().StartAdminServer();
    auto admin = MakeRemoteSession(engine, server.Manager().AdminPort(), kBoss, kBossPassword);
    admin->SetRemoteEncryption(true);
    admin->Connect();
    admin->Login();
    const std::vector<uint8_t> before = base.Read("ro/dbsrvr.scf");
    // Mode 0500 takes away writing and leaves reading and passing through, so the save fails while
    // the file can still be compared.
    chmod(folder.c_str(), 0500);
    // The client is not told: the change holds in memory, the log says why.
    self.Report(std::to_string(Request(*admin, REQUEST_ADDUSER,
                                              {T("newcomer"), T("pw"), T(""), U8(0), U16(3)})));
    self.Report(server.Manager().Configuration().CheckUserPassword("newcomer", "pw") ? "in memory" : "lost");
    {
      std::lock_guard<std::mutex> guard(lock);
      self.Report(std::to_string(std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.rfind("Server could not save configuration file to disk - ", 0) == 0;
      })));
    }
    self.Report(base.Read("ro/dbsrvr.scf") == before ? "intact" : "changed");
    // Write permission comes back so that the folder can be removed afterwards. The client then
    // goes before the server, and the handler is cleared last because it refers to `lock` and
    // `messages`.
    chmod(folder.c_str(), 0700);
    admin.reset();
    server.Stop();
    engine.ServerLogEventHandler = nullptr;
  });
  const std::string first = child.ReadLine();
  if (first == "no user") GTEST_SKIP() << "cannot drop root";
  EXPECT_EQ(first, "0");
  EXPECT_EQ(child.ReadLine(), "in memory");
  EXPECT_EQ(child.ReadLine(), "1");
  EXPECT_EQ(child.ReadLine(), "intact");
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace ostrak::testing

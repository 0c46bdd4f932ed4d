// The client's side of the message protocol against a scripted server
// written apart from the engine (scripted_server.py): the handshake and login
// bytes, waits that run out, server callbacks and their answers, which
// requests go out again after a lost connection, and replies that break the
// protocol's bounds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/sql/StatementTypes.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/TestPaths.h"
#include "tests/support/remote/InProcessServer.h"

// A namespace of its own: the wire-script helpers (Step, U32, ...) share the
// test program with other files' helpers of the same names.
namespace ostrak::testing::remoteprotocol {
namespace {

using ostrak_test::ErrorCodeOf;

using Step = std::string;

// Puts quotes round the text without escaping it, so a text that itself holds a quote or a
// backslash would break the JSON of the whole script.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }
// The builders from here to Hex and F64 each make one typed value as a JSON object. The same form
// serves for values the script expects and for values it replies with. The width is part of the
// value: U8(5) and U16(5) differ on the wire, which the SizeAsAWord case relies on.
std::string U8(int n) { return "{\"u8\":" + std::to_string(n) + "}"; }
std::string U16(int n) { return "{\"u16\":" + std::to_string(n) + "}"; }
std::string U32(uint32_t n) { return "{\"u32\":" + std::to_string(n) + "}"; }
std::string I64(int64_t n) { return "{\"i64\":" + std::to_string(n) + "}"; }
std::string Str(const std::string& text) { return "{\"s\":" + Quote(text) + "}"; }
// Takes two digits for each byte, so a run of n zero bytes is written as a string of 2 * n '0'
// characters.
std::string Hex(const std::string& hex) { return "{\"hex\":" + Quote(hex) + "}"; }
// std::to_string writes six decimals, so 0.5 becomes 0.500000. Test values have to be exact within
// that.
std::string F64(double x) { return "{\"f64\":" + std::to_string(x) + "}"; }
// Stands in an expected list for a value that the test does not pin down. It still takes up a
// place, so the values after it keep their positions.
const std::string kAny = "{\"any\":1}";

// Joins ready-made JSON items, so {U8(1), U8(0)} gives [{"u8":1},{"u8":0}] and no items give [].
// It builds the value lists as well as the whole script.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

Step Accept() { return "{\"accept\":1}"; }
// The extra text is raw JSON spliced in before the closing brace, so it has to begin with its own
// comma, as in ",\"clear\":1".
Step Expect(uint16_t code, const std::string& extra = "") {
  return "{\"expect\":" + std::to_string(code) + extra + "}";
}
Step ExpectValues(uint16_t code, const std::vector<std::string>& values, const std::string& extra = "") {
  return Expect(code, ",\"values\":" + List(values) + extra);
}
// Status 0 is a normal reply and any other status is an error code or a callback. The extra text
// follows the same comma rule as in Expect; it carries the stalls and the forged header fields.
Step Reply(uint16_t status, const std::vector<std::string>& values = {}, const std::string& extra = "") {
  return "{\"reply\":" + std::to_string(status) + ",\"values\":" + List(values) + extra + "}";
}
// To the client a callback is a reply with a status of its own, whose first value is the kind as
// 16 bits. The vector is taken by value because the kind is put in front of the caller's values.
Step Callback(uint16_t kind, std::vector<std::string> values = {}) {
  values.insert(values.begin(), U16(kind));
  return Reply(OSTRAK_REMOTECALLBACK, values);
}
Step Close() { return "{\"close\":1}"; }
Step ExpectClosed() { return "{\"expect_closed\":1}"; }

// The id that the scripted handshake hands out. Reconnection expects the client to send the same
// id back.
constexpr uint32_t kSessionId = 7;

// The handshake of a new connection (request 0, always in the clear).
std::vector<Step> Handshake(bool encrypted = false) {
  // The reply carries, in order, the session id, the server's version, the server value, the
  // server's name and the session text. Version 44600 is past every gate tested below, so sessions
  // that start here use the newest layouts.
  std::vector<Step> steps = {
      Accept(),
      ExpectValues(REQUEST_CONNECTPARAMS, {I64(44600), U8(encrypted ? 1 : 0), kAny, kAny}, ",\"clear\":1"),
      Reply(0, {U32(kSessionId), I64(44600), U32(1), Str("TRACKENGINE"), Str("sid-1")})};
  // The cipher step comes after the connect reply, so both handshake messages stay in the clear
  // and the enciphering starts with the next message, the login.
  if (encrypted) steps.push_back("{\"cipher\":1}");
  return steps;
}

// A re-connection that resumes the session (request 10, in the clear), its
// first: the proof carries number 1, and once the session logged in with
// `password` the tag of the session's secret.
std::vector<Step> Reconnection(const std::string& password = {}) {
  // With the password "12345678" the expected proof is [1,"sid-1","12345678"], and without a login
  // it is [1,"sid-1"]. As the number is fixed at 1, a script can use this helper for only one
  // re-connection of a session.
  const std::string proof = password.empty() ? "[1,\"sid-1\"]" : "[1,\"sid-1\",\"" + password + "\"]";
  return {Accept(),
          ExpectValues(REQUEST_RECONNECT,
                       {I64(44600), U32(kSessionId), U8(0), kAny, kAny, Str("sid-1"), kAny},
                       ",\"clear\":1,\"proof\":" + proof),
          Reply(0)};
}

// Keeps the order of the parts, which is the order in which the server plays the steps. Braced
// step lists and helper results can be mixed freely.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The script's server process: started with the script, its port read from
// its first line; Finish waits for it and returns its failures.
class ScriptedServer {
 public:
  // Returns only once the server has printed its first line or ended, because fgets blocks until
  // then. The port can therefore be used as soon as the object exists.
  ScriptedServer(const TempFolder& folder, const std::vector<Step>& steps) {
    const std::string script = folder.File("script.json");
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before the server is started to read it. The file name is fixed, so a later
    // server in the same folder overwrites the script of an earlier one.
    std::ofstream(script) << List(steps);
    const std::string command = "python3 " + std::string(korvextest::SourceDir()) +
                                "/tests/dbengine/server/scripted_server.py " + script + " 2>&1";
    // The command sends stderr into the same pipe, so a Python traceback also ends up in the text
    // that Finish returns and fails the test with its reason.
    pipe_ = ::popen(command.c_str(), "r");
    char line[256] = {};
    // Without a line of the form "port N" the port stays 0 and the client's connect is what fails.
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) std::sscanf(line, "port %hu", &port_);
  }
  ~ScriptedServer() {
    // Reached with an open pipe when a test leaves before its own Finish. The child is still
    // waited for, but its output is dropped.
    if (pipe_ != nullptr) Finish();
  }
  uint16_t Port() const { return port_; }
  // Everything the server printed after its port; empty when all went well.
  std::string Finish() {
    // Reads to the end of the pipe first, which comes when the server process ends, and only then
    // collects the status. It therefore blocks for as long as the script still has steps to wait
    // for. It needs an open pipe, so a test calls it once.
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe_) != nullptr) output += buffer;
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    // A server that fails without printing anything would otherwise look like a success. The
    // number is the wait status from pclose, so on Linux an exit code of 1 shows as 256.
    if (status != 0 && output.empty()) output = "exit status " + std::to_string(status);
    return output;
  }

 private:
  // Null when the process could not be started and again after Finish, which is how the destructor
  // knows that nothing is left to collect.
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
};

class RemoteProtocol : public EngineFolderTest {
 protected:
  std::unique_ptr<TOstrakSessionManager> Client(const ScriptedServer& server, bool encrypted = false) {
    // The name and password are the ones the scripts expect in the login step and in the proof of
    // a re-connection. The session is not connected yet, so a test can still set its timeout and
    // handlers before Connect.
    auto session = MakeRemoteSession(engine, server.Port(), "Admin", "12345678");
    session->SetRemoteEncryption(encrypted);
    return session;
  }
  // One small request with a one-string reply. The tests use it as a probe: "Track" coming back
  // shows that the client and the script are still in step.
  std::string Name(TOstrakSessionManager& session) { return session.GetRemoteServerName(); }
};

class RemoteHandshake : public RemoteProtocol, public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteHandshake, ClearHandshakeEncipheredLoginBlock) {
  const bool encrypted = GetParam();
  // The values of the session parameters are those of a session on which nothing but the
  // encryption flag was set. ExpectClosed after the logout means that Logout itself has to drop
  // the connection, since the session object is still alive when Finish runs.
  ScriptedServer server(folder, Join({Handshake(encrypted),
                                      {Expect(REQUEST_LOGIN, ",\"login\":[\"Admin\",\"12345678\"]"), Reply(0),
                                       ExpectValues(REQUEST_SESSIONPARAMS,
                                                    {U8(0), U8(0), U8(15), U16(100), U8(0), U16(20)}),
                                       Reply(0), Expect(REQUEST_LOGOUT), ExpectClosed()}}));
  auto session = Client(server, encrypted);
  session->Connect();
  // Both values come from the connect reply and are kept by the session, because a later
  // re-connection has to present them.
  EXPECT_EQ(session->ServerSessionId, kSessionId);
  EXPECT_EQ(session->SessionText, "sid-1");
  session->Login();
  session->SendSessionParams();
  session->Logout();
  EXPECT_EQ(server.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Encryption, RemoteHandshake, ::testing::Bool());

// Once logged in, the session's re-connection proves that it is the
// session's owner: the proof is tagged with the secret of the session's id
// and the password it logged in with, which the site's key alone cannot make.
TEST_F(RemoteProtocol, TheProofAfterLoginIsTaggedWithTheSessionsSecret) {
  // The cut comes after the server has read the name request but before any reply. The client has
  // to reconnect with the tagged proof and then send the same request again, all inside the one
  // Name call below.
  ScriptedServer server(folder, Join({Handshake(),
                                      {Expect(REQUEST_LOGIN), Reply(0), Expect(REQUEST_GETSERVERNAME), Close()},
                                      Reconnection("12345678"),
                                      {Expect(REQUEST_GETSERVERNAME), Reply(0, {Str("Track")})}}));
  auto session = Client(server);
  session->Connect();
  session->Login();
  EXPECT_EQ(Name(*session), "Track");
  session.reset();
  EXPECT_EQ(server.Finish(), "");
}

struct StallCase {
  const char* name;
  // The offsets break the reply in different parts: 10 bytes end inside the 16-byte digest, 24
  // come after the length and 36 fall within the data. With 0 the client waits for a reply of
  // which nothing has arrived.
  uint32_t stallAfter;  // bytes of the reply sent before the stall
  // What the timeout handler answers: true goes on waiting for the rest of the reply, false gives
  // the connection up.
  bool stay;
};

class RemoteStall : public RemoteProtocol, public ::testing::WithParamInterface<StallCase> {};

TEST_P(RemoteStall, TheTimeoutCallbackDecides) {
  const StallCase& c = GetParam();
  std::vector<Step> steps = Join(
      {Handshake(),
       {Expect(REQUEST_GETSERVERNAME),
        Reply(0, {Str("Track")},
              ",\"stall_after\":" + std::to_string(c.stallAfter) + ",\"stall\":2.5,\"may_fail\":1")}});
  // Declining ends the connection without a resend.
  if (!c.stay) steps.push_back(ExpectClosed());
  ScriptedServer server(folder, steps);
  auto session = Client(server);
  // Shorter than the scripted stall of 2.5, so at least one wait runs out before the rest of the
  // reply arrives.
  session->RemoteTimeout = 1;
  int asked = 0;
  session->OnTimeout = [&](bool& stay) {
    ++asked;
    stay = c.stay;
  };
  session->Connect();
  // Staying must not lose the bytes that were read before the stall: the name comes back whole
  // although its reply arrived in two pieces.
  if (c.stay) {
    EXPECT_EQ(Name(*session), "Track");
  } else {
    // The name request is one that may be sent twice, as RemoteBadReply shows, yet here the loss
    // is reported to the caller. The refusal of the handler has to rule out the resend, and the
    // script holds no second connection to receive one.
    EXPECT_EQ(ErrorCodeOf([&] { Name(*session); }), OSTRAK_REMOTECOMMLOST);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(session->Connected);
  }
  // Only a lower bound when staying, because the number of waits that run out during the stall
  // depends on timing.
  EXPECT_GE(asked, 1);
  session.reset();
  EXPECT_EQ(server.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteStall,
                         ::testing::Values(StallCase{"InTheDigestStays", 10, true},
                                           StallCase{"AfterTheLengthStays", 24, true},
                                           StallCase{"InTheDataStays", 36, true},
                                           StallCase{"BeforeAnyByteDeclines", 0, false},
                                           StallCase{"AfterTheLengthDeclines", 24, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteProtocol, CallbacksAreAnsweredAndTheReplyFollows) {
  // All the callbacks arrive while the client waits for the one reply to its name request. Each is
  // answered with REQUEST_CALLBACKRESPONSE, except the last: rckProgress is followed directly by
  // the final reply, so an answer to it would put the two sides out of step. The filter callback
  // names handle 4, which this client does not know, and gets 0.
  ScriptedServer server(
      folder, Join({Handshake(),
                    {Expect(REQUEST_GETSERVERNAME), Callback(rckPassword),
                     ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(1)}),
                     Callback(rckProcedureProgress, {Str("half"), U16(50), U8(0)}),
                     ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(1)}),
                     // Nobody serves these: the flags go back as they came.
                     Callback(rckDataLost, {U8(2), Str("ctx"), U8(1), U8(0)}),
                     ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(1), U8(0)}),
                     Callback(rckQueryProgress, {U16(10), U8(1)}),
                     ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(1)}),
                     Callback(rckFilterRecord, {Hex("0102"), U32(4), U32(9)}),
                     ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(0)}), Callback(rckProgress, {U16(5)}),
                     Reply(0, {Str("Track")})}}));
  auto session = Client(server);
  int passwordAsked = 0;
  std::string status;
  // The handler of a session of the engine's own (not the components').
  session->SetClientSession(false);
  // Returns true for the first question only. That becomes the 1 the script expects, and the count
  // checked below shows that the handler ran once.
  session->SetPasswordHandler([&] { return ++passwordAsked == 1; });
  session->OnProcedureProgress = [&](const std::string& text, int32_t percent, bool& abort) {
    status = text + " " + std::to_string(percent);
    // The server sent the flag as 0, so the 1 that the script expects back can only come from this
    // handler.
    abort = true;
  };
  session->Connect();
  EXPECT_EQ(Name(*session), "Track");
  EXPECT_EQ(passwordAsked, 1);
  EXPECT_EQ(status, "half 50");
  session.reset();
  EXPECT_EQ(server.Finish(), "");
}

TEST_F(RemoteProtocol, AHandlersErrorWaitsForTheFinalReply) {
  // The second callback and the final reply come after the handler has failed. The client has to
  // read them all before it reports the error; otherwise the reply left unread would be taken for
  // the answer to the name request that follows.
  ScriptedServer server(folder, Join({Handshake(),
                                      {Expect(REQUEST_GETTABLENAMES), Callback(rckFilterRecord, {Hex("00"), U32(1)}),
                                       ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(0)}),
                                       Callback(rckSteppedProgress, {Str("step"), U16(10)}),
                                       Reply(0, {U32(0)}), Expect(REQUEST_GETSERVERNAME),
                                       Reply(0, {Str("Track")}), ExpectClosed()}}));
  auto session = Client(server);
  session->Connect();
  int served = 0;
  uint32_t count = 99;
  // Passed to RunRequest, it is called for each callback of that request, including
  // rckSteppedProgress, for which the script expects no answer.
  const auto serve = [&](uint16_t kind, TOstrakRemoteMessage&, TOstrakRemoteMessage& answer) {
    ++served;
    answer.Reset();
    answer.WriteU8(1);  // overruled: the handler fails after deciding
    // Fails for the first callback only. The script expects 0 as the answer, so the 1 written just
    // before must not reach the server, and the second callback has to be served as usual.
    if (kind == rckFilterRecord) session->Owner->RaiseError(OSTRAK_REMOTECALLBACKERR);
  };
  EXPECT_EQ(ErrorCodeOf([&] {
              session->RunRequest(
                  REQUEST_GETTABLENAMES, [&] { session->WriteRequestU32(1); },
                  [&] { count = session->ReadReplyU32(); }, serve);
            }),
            OSTRAK_REMOTECALLBACKERR);
  EXPECT_EQ(served, 2);
  // No resend, and the connection is still in step.
  EXPECT_TRUE(session->Connected);
  EXPECT_EQ(Name(*session), "Track");
  // The script ends with ExpectClosed and Finish waits for the script, so the session has to go
  // first. In the other order each side would wait for the other.
  session.reset();
  EXPECT_EQ(server.Finish(), "");
}

// One request whose connection is cut once the server has it.
struct CutCase {
  const char* name;
  // Only the code matters to the resend rule. The test sends the same made-up payload for every
  // code, and the script does not check its layout.
  uint16_t code;
  bool callbackFirst;  // a callback is answered before the cut
  bool resent;
};

class RemoteCut : public RemoteProtocol, public ::testing::WithParamInterface<CutCase> {};

TEST_P(RemoteCut, OnlySafeRequestsGoOutTwice) {
  const CutCase& c = GetParam();
  // Keeps the request under the name "first", so that a later step can compare the resent one with
  // it.
  std::vector<Step> steps = Join({Handshake(), {Expect(c.code, ",\"keep\":\"first\"")}});
  if (c.callbackFirst) {
    // After this exchange the last message the client sent is the callback's answer, no longer the
    // request. A client that simply repeated its last message would fail the comparison below.
    steps.push_back(Callback(rckFilterRecord, {Hex("00"), U32(1)}));
    steps.push_back(ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(0)}));
  }
  steps.push_back(Close());
  // A re-connection is expected in both outcomes. A request that may be sent twice needs it at
  // once, the others at the latest when Name asks for the server's name.
  steps = Join({steps, Reconnection()});
  if (c.resent) {
    // The kept request, byte for byte, never the callback's answer.
    steps.push_back(Expect(c.code, ",\"same_as\":\"first\""));
    steps.push_back(Reply(0, {U32(41)}));
  }
  steps.push_back(Expect(REQUEST_GETSERVERNAME));
  steps.push_back(Reply(0, {Str("Track")}));
  ScriptedServer server(folder, steps);
  auto session = Client(server);
  session->Connect();
  uint32_t answer = 0;
  // ErrorCodeOf gives 0 when nothing was raised, so the success cases and the failures can be
  // compared in the same way.
  const uint16_t error = ErrorCodeOf([&] {
    session->RunRequest(
        c.code, [&] { session->WriteRequestString("payload"); }, [&] { answer = session->ReadReplyU32(); });
  });
  if (c.resent) {
    EXPECT_EQ(error, 0);
    EXPECT_EQ(answer, 41u);
  } else {
    EXPECT_EQ(error, OSTRAK_REMOTECOMMLOST);
  }
  // Either way the session goes on, on its new connection.
  EXPECT_EQ(Name(*session), "Track");
  session.reset();
  EXPECT_EQ(server.Finish(), "");
}

// Two of the cases have a callback before the cut, one resent and one not, so it is the request's
// code that decides and not the callback. The first record block is resent while the next one is
// not, so similar requests cannot be assumed to share the rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteCut,
    ::testing::Values(CutCase{"TableNamesResent", REQUEST_GETTABLENAMES, false, true},
                      CutCase{"BlockReadResent", REQUEST_READFIRSTRECORDBLOCK, false, true},
                      CutCase{"NextRecordAfterACallbackResent", REQUEST_GETNEXTRECORD, true, true},
                      CutCase{"OpenDatabaseNotResent", REQUEST_OPENDATADIR, false, false},
                      CutCase{"AppendNotResent", REQUEST_APPENDRECORD, false, false},
                      CutCase{"ExecuteAfterACallbackNotResent", REQUEST_EXECUTESTMT, true, false},
                      CutCase{"NextBlockNotResent", REQUEST_READNEXTRECORDBLOCK, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The codes are written as numbers, so the test holds the wire values themselves: renumbering a
// constant in the engine does not change what is checked here.
TEST(RemoteResendTable, SafeCodesOnly) {
  for (uint16_t code : {40, 50, 80, 90, 100, 180, 190, 200, 210, 220, 250, 260, 330, 340, 350, 360, 370, 380, 440,
                        450, 451, 670, 700, 710, 900, 901, 990, 1090, 1100, 1240, 1250, 1290, 1300, 1310, 1320, 1330})
    EXPECT_TRUE(IsResendableRequest(code)) << code;
  // Neighbours can differ: 1250 is in the list above and 1251 in this one. A request whose rule
  // changes has to move from one list to the other.
  for (uint16_t code : {0, 1, 10, 20, 30, 60, 70, 110, 120, 130, 131, 133, 140, 150, 170, 230, 240, 270, 280, 290,
                        470, 510, 520, 580, 640, 680, 690, 720, 750, 780, 790, 800, 810, 820, 830, 1251, 1270, 1280,
                        1340, 1350, 1360})
    EXPECT_FALSE(IsResendableRequest(code)) << code;
}

// A reply that breaks the bounds ends the connection like a loss; the
// request (a safe one) goes out again on a new connection.
struct BadReplyCase {
  const char* name;
  // Raw JSON for the end of Reply, with its leading comma. It overrides one header field of a
  // reply that is otherwise correct, so each case breaks one bound.
  std::string forge;
};

class RemoteBadReply : public RemoteProtocol, public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(RemoteBadReply, IsALostConnection) {
  // Lowers the limit to 1048576 bytes, so that the total of 2147483640 in TotalBeyondTheLimit is
  // far past it. The 4000 of DataPastTheTotal stays well below, so that case depends on the
  // comparison with the message's own total.
  engine.MaxMessageSize = 1u << 20;
  // The caller sees no error: the first reply is thrown away with its connection, and Name returns
  // the second one.
  ScriptedServer server(folder, Join({Handshake(),
                                      {Expect(REQUEST_GETSERVERNAME), Reply(0, {Str("Track")}, GetParam().forge)},
                                      Reconnection(),
                                      {Expect(REQUEST_GETSERVERNAME), Reply(0, {Str("Track")})}}));
  auto session = Client(server);
  session->Connect();
  EXPECT_EQ(Name(*session), "Track");
  session.reset();
  EXPECT_EQ(server.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteBadReply,
                         ::testing::Values(BadReplyCase{"TotalBelowTheHeader", ",\"total\":24,\"may_fail\":1"},
                                           BadReplyCase{"TotalNotInSteps", ",\"total\":44,\"may_fail\":1"},
                                           BadReplyCase{"TotalBeyondTheLimit", ",\"total\":2147483640,\"may_fail\":1"},
                                           BadReplyCase{"DataPastTheTotal", ",\"data_length\":4000,\"may_fail\":1"},
                                           BadReplyCase{"ForeignDigest", ",\"digest\":\"00112233445566778899aabbccddeeff\",\"may_fail\":1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote cursor whose session moves to a scripted server: opened on the
// test's own server with its BLOB field open read-write and holding
// "abcdef", then disconnected and pointed at the script, where it
// reconnects for the requests under test.
class MovedCursor : public RemoteProtocol {
 protected:
  void SetUp() override {
    {
      // The inner scope ends the local database before the server is started on the same folder.
      TestDatabase local(engine, data.Path());
      MakeTable(*local.Db, "t", true);
    }
    real = std::make_unique<InProcessServer>(engine, data.Path(), scratch.Path());
    session = LoggedInSession(engine, real->Port());
    TOstrakDatabaseManager* db = session->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
    cursor.reset(TOstrakCursor::Create(db, false));
    cursor->SetTableName("t");
    cursor->Exclusive = true;
    cursor->Open();
    // The record size is known only once the cursor is open. The buffer is then filled by reading
    // the appended record back, and the BLOB calls of the tests all pass this same buffer.
    record.resize(cursor->GetRecordSize());
    cursor->AppendRecord(record.data(), true, true, false, false, false);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    uint32_t size = 0;
    cursor->OpenBlob(kMemo, record.data(), kBlobReadWrite, false, false, size);
    // Leaves six bytes in the field, which the cases build on: a put at offset 6 appends, and the
    // size they read is 6.
    cursor->PutBlob(kMemo, record.data(), 0, "abcdef", 6, false);
    // Kept because a connect reply from a script replaces both: the connect cases hand out id 9,
    // which means nothing to the real server.
    sessionId = session->ServerSessionId;
    sessionText = session->SessionText;
  }
  // Disconnects without logging out, so the real server keeps the session and its open cursor for
  // MoveBack. The next request then has to reconnect by itself, now to the script's port.
  void MoveTo(const ScriptedServer& script, int64_t serverVersion = 44600) {
    session->Disconnect();
    session->RemotePort = script.Port();
    // Set by hand because the reply to a re-connection carries no version. The client picks its
    // layouts by this value, so a test can play a server of any version.
    session->ServerVersion = serverVersion;
  }
  // Back to the test's server (the session it knows), where the cursor is
  // closed and freed.
  void MoveBack() {
    session->Disconnect();
    session->RemotePort = real->Port();
    // The connecting client announces RemoteClientVersion, which is 44600, and the real server is
    // driven with the same layouts. A version left over from a script would make the client use an
    // old layout against it.
    session->ServerVersion = RemoteClientVersion;
    session->ServerSessionId = sessionId;
    session->SessionText = sessionText;
  }
  void TearDown() override {
    // Has to come before the cursor is freed, since closing the cursor needs the server that holds
    // it. The cursor, the session and the server then go in the order in which each depends on the
    // next.
    if (session) MoveBack();
    cursor.reset();
    session.reset();
    real.reset();
  }
  static std::vector<Step> Reconnected(std::vector<Step> steps) {
    // Pins none of the re-connection's values, unlike Reconnection: the session id comes from the
    // real server here and is not kSessionId.
    return Join({{Accept(), Expect(REQUEST_RECONNECT), Reply(0)}, steps});
  }

  static constexpr uint16_t kMemo = 2;
  TempFolder data, scratch;
  std::unique_ptr<InProcessServer> real;
  std::unique_ptr<TOstrakSessionManager> session;
  std::unique_ptr<TOstrakCursor> cursor;
  std::vector<uint8_t> record;
  uint32_t sessionId = 0;
  std::string sessionText;
};

// What each BLOB request sends (as the server reads it) and how its reply
// is read; a reply short of what it announces, or past what was asked, is
// 15002.
const std::string kRecordOfT = "record";

struct BlobReplyCase {
  const char* name;
  // Also selects the cursor call in the test's switch, where any code not named there is treated
  // as a size request.
  uint16_t code;
  std::vector<std::string> sent;  // after the handle, the field and the record
  std::vector<std::string> reply;  // kRecordOfT: a record of the table's size
  // 0 for a reply that has to be accepted. The result is compared in that case only.
  uint16_t error;
  std::string result;  // read bytes, or the size, as text
};

class RemoteBlobReply : public MovedCursor, public ::testing::WithParamInterface<BlobReplyCase> {};

TEST_P(RemoteBlobReply, ReadAsTheServerWritesIt) {
  const BlobReplyCase& c = GetParam();
  std::vector<std::string> sent = {kAny, U16(kMemo), kAny};
  sent.insert(sent.end(), c.sent.begin(), c.sent.end());
  std::vector<std::string> reply = c.reply;
  // The cases are built before any cursor exists, so they can only mark the place of the record.
  // The mark is not JSON and has to be replaced here, by zero bytes of the open table's record
  // size.
  for (std::string& value : reply)
    if (value == kRecordOfT) value = Hex(std::string(2 * cursor->GetRecordSize(), '0'));
  ScriptedServer script(folder, Reconnected({ExpectValues(c.code, sent), Reply(0, reply)}));
  MoveTo(script);
  std::string result;
  const uint16_t error = ErrorCodeOf([&] {
    uint32_t n = 0;
    // Exactly as large as the four bytes asked for. GetMoreThanAsked sends five, and they have to
    // be refused before they are copied here.
    char bytes[4] = {};
    switch (c.code) {
      case REQUEST_GETBLOB:
        // Asks for four bytes from offset 1 of "abcdef". The accepted reply holds only three, so
        // the result is cut to the returned count, "bcd". Fewer bytes than asked for is no error.
        cursor->GetBlob(kMemo, record.data(), 1, bytes, 4, n, false);
        result.assign(bytes, n);
        break;
      case REQUEST_PUTBLOB:
        cursor->PutBlob(kMemo, record.data(), 6, "gh", 2, false);
        break;
      case REQUEST_TRUNCATEBLOB:
        cursor->TruncateBlob(kMemo, record.data(), 2, false);
        break;
      default:
        cursor->GetBlobSize(kMemo, record.data(), n, false);
        result = std::to_string(n);
    }
  });
  EXPECT_EQ(error, c.error);
  if (c.error == 0) { EXPECT_EQ(result, c.result); }
  EXPECT_EQ(script.Finish(), "");
}

// GetShortOfItsCount announces 3 bytes and sends 2, while GetMoreThanAsked is consistent in itself
// but exceeds the request. SizeAsAWord has two bytes where four are read. SizePastTheLimit sends
// 2147483648, one more than the largest signed 32-bit number.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteBlobReply,
    ::testing::Values(
        BlobReplyCase{"GetReads", REQUEST_GETBLOB, {U32(1), U32(4), U8(0)}, {U32(3), Str("bcd")}, 0, "bcd"},
        BlobReplyCase{"GetShortOfItsCount", REQUEST_GETBLOB, {U32(1), U32(4), U8(0)}, {U32(3), Str("bc")},
                      OSTRAK_UNCOMPRESS, ""},
        BlobReplyCase{"GetMoreThanAsked", REQUEST_GETBLOB, {U32(1), U32(4), U8(0)}, {U32(5), Str("bcdef")},
                      OSTRAK_UNCOMPRESS, ""},
        BlobReplyCase{"GetWithoutCount", REQUEST_GETBLOB, {U32(1), U32(4), U8(0)}, {}, OSTRAK_UNCOMPRESS, ""},
        BlobReplyCase{"PutWrites", REQUEST_PUTBLOB, {U32(6), U32(2), Str("gh"), U8(0)}, {kRecordOfT}, 0, ""},
        BlobReplyCase{"PutRecordShort", REQUEST_PUTBLOB, {U32(6), U32(2), Str("gh"), U8(0)}, {Hex("0001")},
                      OSTRAK_UNCOMPRESS, ""},
        BlobReplyCase{"TruncateShrinks", REQUEST_TRUNCATEBLOB, {U32(2), U8(0)}, {kRecordOfT}, 0, ""},
        BlobReplyCase{"TruncateWithoutRecord", REQUEST_TRUNCATEBLOB, {U32(2), U8(0)}, {}, OSTRAK_UNCOMPRESS, ""},
        BlobReplyCase{"SizeRead", REQUEST_GETBLOBSIZE, {U8(0)}, {U32(6)}, 0, "6"},
        BlobReplyCase{"SizeAsAWord", REQUEST_GETBLOBSIZE, {U8(0)}, {U16(6)}, OSTRAK_UNCOMPRESS, ""},
        BlobReplyCase{"SizePastTheLimit", REQUEST_GETBLOBSIZE, {U8(0)}, {U32(0x80000000u)}, OSTRAK_UNCOMPRESS, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every request whose layout depends on the server's version, just below
// and at each gate: the values the client sends (as the script expects
// them) and what it reads of the reply.
class RemoteVersionGates : public MovedCursor {
 protected:
  // A cursor state as the server writes it (the record counters in the
  // middle, the bookmark at the cursor's current size).
  std::vector<Step> State() const {
    // The bookmark size is read when the script is built, so this needs the cursor open and cannot
    // be a constant.
    return {U32(1), U32(1), U32(1), U32(1), U32(0), F64(45000), U32(1),
            Hex(std::string(2 * cursor->GetBookmarkSize(), '0')), U8(0), U8(0)};
  }
  static std::vector<Step> With(std::vector<Step> values, const std::vector<Step>& more) {
    // Works on its own copy, so a base list such as the expected values of a prepare can be
    // extended differently for several cases.
    values.insert(values.end(), more.begin(), more.end());
    return values;
  }
  struct Case {
    const char* name;
    int64_t version;
    std::vector<Step> steps;
    // Runs once the session points at the script but before it has connected, so the first thing
    // it causes is a re-connection or, for the connect cases, a new handshake.
    std::function<void()> act;
    int line;  // the error's line, or the server value read (-1: not asked)
    std::string seen = "";  // what the act read back, as text
  };
  // Each case against its script, the session moved there at its version.
  void Play(const std::vector<Case>& cases) {
    // The cases share the cursor and the session and run in the order given. A failed expectation
    // does not stop the loop, and the trace names the case it belongs to.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedServer script(folder, c.steps);
      MoveTo(script, c.version);
      // The acts report through these two members, so both are cleared for each case; a value left
      // by an earlier one could otherwise pass for a fresh result.
      line = -1;
      seen.clear();
      EXPECT_NO_THROW(c.act());
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(seen, c.seen);
      // Finish runs while the client is still connected, as MoveBack disconnects only afterwards.
      // A script played here must therefore not end by waiting for the client to close.
      EXPECT_EQ(script.Finish(), "");
      MoveBack();
    }
  }
  int line = -1;
  std::string seen;
};

TEST_F(RemoteVersionGates, BelowAndAtEachGate) {
  const Step size = Expect(REQUEST_GETBLOBSIZE), sized = Reply(0, {U32(6)});
  const std::vector<Step> texts(8, Str("x"));
  const std::vector<Step> reconnected = {Accept(), Expect(REQUEST_RECONNECT), Reply(0)};
  // Written by the callback filter cases and read by the activate cases further down, so their
  // order in the list matters. The script gives the filter handle 5, which is the handle the
  // activate requests have to name.
  uint32_t filter = 0;
  // The plainest request on the open cursor. It makes the client reconnect and shows that the
  // connection works afterwards.
  auto blobSize = [&] {
    uint32_t n = 0;
    cursor->GetBlobSize(kMemo, record.data(), n, false);
  };
  auto failingSize = [&] {
    // Play treats an exception as a failure, so the expected error is caught here and only its
    // line is handed on.
    try {
      blobSize();
    } catch (const EOstrakEngineError& e) {
      line = static_cast<int>(e.Line);
    }
  };
  auto callbackFilter = [&] {
    // The unary plus turns the lambda into a plain function pointer, which the cast to void* below
    // needs. That works only for a lambda that captures nothing.
    auto pass = +[](void*, TOstrakCursor*, uint16_t, const uint8_t*, uint32_t) { return true; };
    cursor->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(pass), nullptr}, false, false,
                      false, false, filter);
  };
  // Started on the script, ended here alone.
  auto transaction = [&] {
    // The empty table list is what the server sees as U32(0) from version 40600 on. No script has
    // a step for the rollback, so Rollback(true) has to end the transaction without sending
    // anything.
    cursor->Database()->StartTransaction(false, {});
    cursor->Database()->Rollback(true);
  };
  auto connect = [&] {
    session->Connect();
    line = static_cast<int>(session->ServerValue);
  };
  auto index = [&](const char* name) {
    // The name is captured by value because the parameter is gone by the time the returned
    // function runs. The two cases pass different names, as both indexes are added through the
    // same cursor.
    return [&, name] {
      TOstrakIndexDesc d;
      d.SetName(name);
      d.SetFieldNumber(0, 1);
      cursor->AddSecondaryIndex(d, false, false, false);
    };
  };
  // Each layout is played at the last version before its gate and at the gate itself. In the
  // connect cases the order changes: at 42200 the name follows the version directly and the 5
  // after it must be ignored, so ServerValue is 0. From 42300 on the 5 stands before the name and
  // is read.
  Play({
      {"reconnect, no session text",
       43700,
       {Accept(),
        ExpectValues(REQUEST_RECONNECT, {I64(RemoteClientVersion), kAny, U8(0), kAny, kAny}),
        Reply(0), size, sized},
       blobSize,
       -1},
      {"reconnect, session text",
       43800,
       {Accept(),
        ExpectValues(REQUEST_RECONNECT,
                     {I64(RemoteClientVersion), kAny, U8(0), kAny, kAny, kAny, kAny}),
        Reply(0), size, sized},
       blobSize,
       -1},
      {"connect reply, nothing after the name",
       42200,
       {Accept(), Expect(REQUEST_CONNECTPARAMS),
        Reply(0, {U32(9), I64(42200), Str("S"), U32(5), Str("t")})},
       connect,
       0},
      {"connect reply, the server value",
       42300,
       {Accept(), Expect(REQUEST_CONNECTPARAMS), Reply(0, {U32(9), I64(42300), U32(5), Str("S")})},
       connect,
       5},
      {"connect reply, value and session text",
       43800,
       {Accept(), Expect(REQUEST_CONNECTPARAMS),
        Reply(0, {U32(9), I64(43800), U32(5), Str("S"), Str("sid-9")})},
       connect,
       5},
      {"error reply, no position", 40800,
       With(reconnected, {size, Reply(OSTRAK_INVALIDBLOBHANDLE, With(texts, {U32(3), U32(4)}))}),
       failingSize, 0},
      {"error reply, line and column", 40900,
       With(reconnected, {size, Reply(OSTRAK_INVALIDBLOBHANDLE, With(texts, {U32(3), U32(4)}))}),
       failingSize, 3},
      {"transaction, no table list", 40500,
       With(reconnected, {ExpectValues(REQUEST_STARTTRANS, {kAny}), Reply(0)}), transaction, -1},
      {"transaction, the table list", 40600,
       With(reconnected, {ExpectValues(REQUEST_STARTTRANS, {kAny, U32(0)}), Reply(0)}), transaction,
       -1},
      {"open database, no keep-open flag", 41600,
       With(reconnected,
            {ExpectValues(REQUEST_OPENDATADIR, {Str("other")}), Reply(0, {U32(77), U8(0)})}),
       [&] {
         // The script ends with the reply to the open, so closing with true must send nothing. It
         // also lets the next case open "other" anew under the later layout.
         session->CloseDataDirectory(session->OpenDataDirectory("other", "", true, false, false),
                                     true);
       },
       -1},
      {"open database, the keep-open flag", 41700,
       With(reconnected,
            {ExpectValues(REQUEST_OPENDATADIR, {Str("other"), U8(0)}), Reply(0, {U32(77), U8(0)})}),
       [&] {
         session->CloseDataDirectory(session->OpenDataDirectory("other", "", true, false, false),
                                     true);
       },
       -1},
      {"callback filter, the old byte", 41000,
       With(reconnected, {ExpectValues(REQUEST_ADDCALLBACKFILTER, {kAny, U8(0), U8(0), U8(0)}),
                          Reply(0, {U32(5)})}),
       callbackFilter, -1},
      {"callback filter, two flags", 41100,
       With(reconnected,
            {ExpectValues(REQUEST_ADDCALLBACKFILTER, {kAny, U8(0), U8(0)}), Reply(0, {U32(5)})}),
       callbackFilter, -1},
      {"activate, the state alone", 40500,
       With(reconnected, {ExpectValues(REQUEST_ACTIVATEFILTER, {kAny, kAny, kAny, kAny, U32(5)}),
                          Reply(0, State())}),
       [&] { cursor->ActivateFilter(filter); }, -1},
      {"activate, the build time first", 40600,
       With(reconnected, {ExpectValues(REQUEST_ACTIVATEFILTER, {kAny, kAny, kAny, kAny, U32(5)}),
                          Reply(0, With({F64(1.5)}, State()))}),
       [&] { cursor->ActivateFilter(filter); }, -1},
      {"add index, no data-lost flag", 42400,
       With(reconnected,
            {ExpectValues(REQUEST_ADDSECONDARYINDEX, {kAny, kAny, kAny, kAny, kAny, U8(0)}),
             Reply(0, State())}),
       index("byN"), -1},
      {"add index, the data-lost flag", 42500,
       With(reconnected,
            {ExpectValues(REQUEST_ADDSECONDARYINDEX, {kAny, kAny, kAny, kAny, kAny, U8(0), U8(0)}),
             Reply(0, State())}),
       index("byNAgain"), -1},
  });
}

// The statement requests' gates, the copy's data flag and the older
// numbering of a filter tree's token kinds. The statement is made on the
// test's server and moved with the session.
TEST_F(RemoteVersionGates, StatementsCopiesAndFilterTreesBelowAndAtEachGate) {
  // The live result's table, known to the session through a cursor of its
  // own (the test's cursor holds "t" exclusively).
  {
    TestDatabase local(engine, data.Path());
    MakeTable(*local.Db, "u");
  }
  std::unique_ptr<TOstrakCursor> u(TOstrakCursor::Create(cursor->Database(), false));
  // Opened while the session is still on the real server, since no script sends the table's
  // definition.
  u->SetTableName("u");
  u->Open();
  TOstrakStatementManager statement(cursor->Database());
  const std::string text = "DELETE FROM t";
  // The length goes before the text, 13 for "DELETE FROM t". The byte after the text is the
  // request for a live result, which the live cases expect as 1.
  const std::vector<Step> sent = {kAny, U32(static_cast<uint32_t>(text.size())), Str(text), U8(0), U32(0xFFFFFFFFu)};
  const std::vector<Step> properties = {U8(stDelete), U8(0), U8(0), U8(0)};
  auto prepare = [&] {
    // 3 and 7 are the start position of the statement. They reach the server only from version
    // 40900 on.
    statement.Prepare(text, 3, 7);
    seen = std::to_string(statement.ParamCount) + " '" + statement.TableName + "'";
  };
  auto preparing = [&](int64_t version, const std::vector<Step>& reply) {
    const std::vector<Step> values = version >= 40900 ? With(sent, {U32(3), U32(7)}) : sent;
    return Reconnected({ExpectValues(REQUEST_PREPARESTMT, values), Reply(0, With(properties, reply))});
  };
  auto execute = [&] {
    // Each case has a fresh script, so the statement is prepared again on it before it is
    // executed.
    statement.Prepare(text, 3, 7);
    TOstrakCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, true, plan, false, false, false);
    seen = std::to_string(statement.RowsAffected) + " '" + plan + "'";
  };
  auto executing = [&](const std::vector<Step>& sentFlags, const std::vector<Step>& reply) {
    // Sends the start position and the parameter count without looking at the version, so this
    // helper fits only versions from 40900 on. The cases use 41000 and 41100.
    return Reconnected({ExpectValues(REQUEST_PREPARESTMT, With(sent, {U32(3), U32(7)})),
                        Reply(0, With(properties, {U32(0), Str("t")})),
                        ExpectValues(REQUEST_EXECUTESTMT, With({kAny, U16(0)}, sentFlags)),
                        Reply(0, With({F64(0.5), U32(5)}, reply))});
  };
  // A live SELECT's result: its database by name (and handle), then the
  // server's result cursor (a result set over an SQL source), opened on a
  // table the session already knows, so without a definition block.
  const std::string select = "SELECT n FROM u";
  auto live = [&] {
    // Set for this one Prepare only. The statement is shared by all the cases, and the scripts for
    // the DELETE expect the flag as 0.
    statement.RequestLive = true;
    statement.Prepare(select, 3, 7);
    statement.RequestLive = false;
    // The cursor handle shows whether the reply was read in step. At 42400 the database handle 77
    // stands before the 88, and a client that did not read it would take 77 for the cursor.
    seen = statement.ResultDatabaseName + " " + std::to_string(statement.ResultCursor->GetRemoteHandle());
  };
  auto liveReply = [&](const std::vector<Step>& handle) {
    return Reconnected(
        {ExpectValues(REQUEST_PREPARESTMT,
                      {kAny, U32(static_cast<uint32_t>(select.size())), Str(select), U8(1), U32(0xFFFFFFFFu), U32(3),
                       U32(7)}),
         Reply(0, With(With({U8(stSelect), U8(1), U8(0), U8(0), U32(0), Str(kRemoteDatabase)}, handle),
                       With({U32(88), Str("u"), U8(0), U8(0), U8(1), U8(1)}, With(State(), {U8(0)}))))});
  };
  // The last argument is the data flag. It is true in both cases, but goes out as a final U8(1)
  // only from version 43500 on.
  auto copy = [&] { cursor->CopyTable(kRemoteDatabase, "t2", true, false, true); };
  const std::vector<Step> copied = {kAny, Str(kRemoteDatabase), Str("t2"), U8(1), U8(0)};
  // "n > 10": an operator over a column and a constant, whose kinds differ
  // in the older numbering.
  auto exprFilter = [&] {
    uint32_t handle = 0;
    cursor->AddFilter("n > 10", nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
  };
  // Below 40500 the tree's kinds go out as 2, 4, 5 instead of 2, 5, 6: the operator keeps its
  // number, and the column and the constant are each one lower.
  auto filtering = [&](const std::string& kinds) {
    return Reconnected({ExpectValues(REQUEST_ADDEXPRFILTER,
                                     {kAny, kAny, "{\"tree_kinds\":" + kinds + "}", U8(1), U8(0), U8(0), U8(0)}),
                        Reply(0, {U32(6), U8(0)})});
  };
  // The expected text combines what was read from the reply: U32(2) and "t" give "2 't'", while
  // the shorter replies of older servers leave the count at 0. The pair at 40800 and 40900 reads
  // the same reply and differs only in what the client sends.
  Play({
      {"prepare, no table name", 40000, preparing(40000, {}), prepare, -1, "0 ''"},
      {"prepare, the table name", 40100, preparing(40100, {Str("t")}), prepare, -1, "0 't'"},
      {"prepare, no parameter count", 40300, preparing(40300, {Str("t")}), prepare, -1, "0 't'"},
      {"prepare, the parameter count", 40400, preparing(40400, {U32(2), Str("t")}), prepare, -1, "2 't'"},
      {"prepare, no start position", 40800, preparing(40800, {U32(2), Str("t")}), prepare, -1, "2 't'"},
      {"prepare, the start position", 40900, preparing(40900, {U32(2), Str("t")}), prepare, -1, "2 't'"},
      {"execute, no plan", 41000, executing({U8(0), U8(0), U8(0)}, {}), execute, -1, "5 ''"},
      {"execute, the plan", 41100, executing({U8(1), U8(0), U8(0), U8(0)}, {U32(4), Str("scan")}), execute, -1,
       "5 'scan'"},
      {"copy, no data flag", 43400, Reconnected({ExpectValues(REQUEST_COPYTABLE, copied), Reply(0, State())}), copy,
       -1},
      {"copy, the data flag", 43500,
       Reconnected({ExpectValues(REQUEST_COPYTABLE, With(copied, {U8(1)})), Reply(0, State())}), copy, -1},
      {"filter tree, older kinds", 40400, filtering("[2,4,5]"), exprFilter, -1},
      {"filter tree, current kinds", 40500, filtering("[2,5,6]"), exprFilter, -1},
      {"live result, no database handle", 42300, liveReply({}), live, -1, "db 88"},
      {"live result, the database handle", 42400, liveReply({U32(77)}), live, -1, "db 88"},
  });
}

// A filter callback as the server sends it (the record, the filter's handle,
// from 44000 on the cursor's handle): the client answers with the filter of
// that handle, and 0 for a handle it does not know.
TEST_F(RemoteVersionGates, AFilterCallbackIsAnsweredByTheFilterItNames) {
  auto no = +[](void*, TOstrakCursor*, uint16_t, const uint8_t*, uint32_t) { return false; };
  auto yes = +[](void*, TOstrakCursor*, uint16_t, const uint8_t*, uint32_t) { return true; };
  const Step record = Hex(std::string(2 * cursor->GetRecordSize(), '0'));
  // The last version without the cursor's handle in the callback and the first one with it.
  for (const int64_t version : {int64_t{43999}, int64_t{44000}}) {
    SCOPED_TRACE(version);
    std::vector<Step> cursorHandle;
    if (version >= 44000) cursorHandle.push_back(U32(cursor->GetRemoteHandle()));
    const auto ask = [&](uint32_t filter, uint8_t answer) {
      return std::vector<Step>{Callback(rckFilterRecord, With({record, U32(filter)}, cursorHandle)),
                               ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(answer)})};
    };
    // The refusing filter gets handle 5 and the passing one handle 6, and only 6 is activated.
    // While the activation waits for its reply, the server asks about 6, 5 and the unknown 7, and
    // expects 1, 0 and 0. The answer for 6 shows that the client picks the filter by its handle
    // and not simply the one added first.
    ScriptedServer script(
        folder, Join({Reconnected({Expect(REQUEST_ADDCALLBACKFILTER), Reply(0, {U32(5)}),
                                   Expect(REQUEST_ADDCALLBACKFILTER), Reply(0, {U32(6)}),
                                   ExpectValues(REQUEST_ACTIVATEFILTER, {kAny, kAny, kAny, kAny, U32(6)})}),
                      ask(6, 1), ask(5, 0), ask(7, 0), {Reply(0, With({F64(0.5)}, State()))}}));
    MoveTo(script, version);
    uint32_t refuses = 0, passes = 0;
    cursor->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(no), nullptr}, false, false,
                      false, false, refuses);
    cursor->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(yes), nullptr}, false, false,
                      false, false, passes);
    EXPECT_NO_THROW(cursor->ActivateFilter(passes));
    EXPECT_EQ(script.Finish(), "");
    MoveBack();
    // The two filters were created on the script alone, so they are dropped from the cursor before
    // the next version starts with the same handles.
    cursor->DropAllFilters(true);
  }
}

}  // namespace
}  // namespace ostrak::testing::remoteprotocol

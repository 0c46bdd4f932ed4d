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
#include "dbengine/storage/SessionManager.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/TestPaths.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

using Step = std::string;

std::string Quote(const std::string& text) { return "\"" + text + "\""; }
std::string U8(int n) { return "{\"u8\":" + std::to_string(n) + "}"; }
std::string U16(int n) { return "{\"u16\":" + std::to_string(n) + "}"; }
std::string U32(uint32_t n) { return "{\"u32\":" + std::to_string(n) + "}"; }
std::string I64(int64_t n) { return "{\"i64\":" + std::to_string(n) + "}"; }
std::string Str(const std::string& text) { return "{\"s\":" + Quote(text) + "}"; }
std::string Hex(const std::string& hex) { return "{\"hex\":" + Quote(hex) + "}"; }
const std::string kAny = "{\"any\":1}";

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

Step Accept() { return "{\"accept\":1}"; }
Step Expect(uint16_t code, const std::string& extra = "") {
  return "{\"expect\":" + std::to_string(code) + extra + "}";
}
Step ExpectValues(uint16_t code, const std::vector<std::string>& values, const std::string& extra = "") {
  return Expect(code, ",\"values\":" + List(values) + extra);
}
Step Reply(uint16_t status, const std::vector<std::string>& values = {}, const std::string& extra = "") {
  return "{\"reply\":" + std::to_string(status) + ",\"values\":" + List(values) + extra + "}";
}
Step Callback(uint16_t kind, std::vector<std::string> values = {}) {
  values.insert(values.begin(), U16(kind));
  return Reply(OSTRAK_REMOTECALLBACK, values);
}
Step Close() { return "{\"close\":1}"; }
Step ExpectClosed() { return "{\"expect_closed\":1}"; }

constexpr uint32_t kSessionId = 7;

// The handshake of a new connection (request 0, always in the clear).
std::vector<Step> Handshake(bool encrypted = false) {
  std::vector<Step> steps = {
      Accept(),
      ExpectValues(REQUEST_CONNECTPARAMS, {I64(44600), U8(encrypted ? 1 : 0), kAny, kAny}, ",\"clear\":1"),
      Reply(0, {U32(kSessionId), I64(44600), U32(1), Str("TRACKENGINE"), Str("sid-1")})};
  if (encrypted) steps.push_back("{\"cipher\":1}");
  return steps;
}

// A re-connection that resumes the session (request 10, in the clear).
std::vector<Step> Reconnection() {
  return {Accept(),
          ExpectValues(REQUEST_RECONNECT, {I64(44600), U32(kSessionId), U8(0), kAny, kAny, Str("sid-1")},
                       ",\"clear\":1"),
          Reply(0)};
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The script's server process: started with the script, its port read from
// its first line; Finish waits for it and returns its failures.
class ScriptedServer {
 public:
  ScriptedServer(const TempFolder& folder, const std::vector<Step>& steps) {
    const std::string script = folder.File("script.json");
    std::ofstream(script) << List(steps);
    const std::string command = "python3 " + std::string(korvextest::SourceDir()) +
                                "/tests/dbengine/server/scripted_server.py " + script + " 2>&1";
    pipe_ = ::popen(command.c_str(), "r");
    char line[256] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) std::sscanf(line, "port %hu", &port_);
  }
  ~ScriptedServer() {
    if (pipe_ != nullptr) Finish();
  }
  uint16_t Port() const { return port_; }
  // Everything the server printed after its port; empty when all went well.
  std::string Finish() {
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe_) != nullptr) output += buffer;
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    if (status != 0 && output.empty()) output = "exit status " + std::to_string(status);
    return output;
  }

 private:
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
};

class RemoteProtocol : public EngineFolderTest {
 protected:
  std::unique_ptr<TOstrakSessionManager> Client(const ScriptedServer& server, bool encrypted = false) {
    auto session = MakeRemoteSession(engine, server.Port(), "Admin", "12345678");
    session->SetRemoteEncryption(encrypted);
    return session;
  }
  std::string Name(TOstrakSessionManager& session) { return session.GetRemoteServerName(); }
};

class RemoteHandshake : public RemoteProtocol, public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteHandshake, ClearHandshakeEncipheredLoginBlock) {
  const bool encrypted = GetParam();
  ScriptedServer server(folder, Join({Handshake(encrypted),
                                      {Expect(REQUEST_LOGIN, ",\"login\":[\"Admin\",\"12345678\"]"), Reply(0),
                                       ExpectValues(REQUEST_SESSIONPARAMS,
                                                    {U8(0), U8(0), U8(15), U16(100), U8(0), U16(20)}),
                                       Reply(0), Expect(REQUEST_LOGOUT), ExpectClosed()}}));
  auto session = Client(server, encrypted);
  session->Connect();
  EXPECT_EQ(session->ServerSessionId, kSessionId);
  EXPECT_EQ(session->SessionText, "sid-1");
  session->Login();
  session->SendSessionParams();
  session->Logout();
  EXPECT_EQ(server.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Encryption, RemoteHandshake, ::testing::Bool());

struct StallCase {
  const char* name;
  uint32_t stallAfter;  // bytes of the reply sent before the stall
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
  session->RemoteTimeout = 1;
  int asked = 0;
  session->OnTimeout = [&](bool& stay) {
    ++asked;
    stay = c.stay;
  };
  session->Connect();
  if (c.stay) {
    EXPECT_EQ(Name(*session), "Track");
  } else {
    EXPECT_EQ(ErrorCodeOf([&] { Name(*session); }), OSTRAK_REMOTECOMMLOST);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(session->Connected);
  }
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
  session->SetPasswordHandler([&] { return ++passwordAsked == 1; });
  session->OnProcedureProgress = [&](const std::string& text, int32_t percent, bool& abort) {
    status = text + " " + std::to_string(percent);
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
  const auto serve = [&](uint16_t kind, TOstrakRemoteMessage&, TOstrakRemoteMessage& answer) {
    ++served;
    answer.Reset();
    answer.WriteU8(1);  // overruled: the handler fails after deciding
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
  session.reset();
  EXPECT_EQ(server.Finish(), "");
}

// One request whose connection is cut once the server has it.
struct CutCase {
  const char* name;
  uint16_t code;
  bool callbackFirst;  // a callback is answered before the cut
  bool resent;
};

class RemoteCut : public RemoteProtocol, public ::testing::WithParamInterface<CutCase> {};

TEST_P(RemoteCut, OnlySafeRequestsGoOutTwice) {
  const CutCase& c = GetParam();
  std::vector<Step> steps = Join({Handshake(), {Expect(c.code, ",\"keep\":\"first\"")}});
  if (c.callbackFirst) {
    steps.push_back(Callback(rckFilterRecord, {Hex("00"), U32(1)}));
    steps.push_back(ExpectValues(REQUEST_CALLBACKRESPONSE, {U8(0)}));
  }
  steps.push_back(Close());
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

TEST(RemoteResendTable, SafeCodesOnly) {
  for (uint16_t code : {40, 50, 80, 90, 100, 180, 190, 200, 210, 220, 250, 260, 330, 340, 350, 360, 370, 380, 440,
                        450, 451, 670, 700, 710, 900, 901, 990, 1090, 1100, 1240, 1250, 1290, 1300, 1310, 1320, 1330})
    EXPECT_TRUE(IsResendableRequest(code)) << code;
  for (uint16_t code : {0, 1, 10, 20, 30, 60, 70, 110, 120, 130, 131, 133, 140, 150, 170, 230, 240, 270, 280, 290,
                        470, 510, 520, 580, 640, 680, 690, 720, 750, 780, 790, 800, 810, 820, 830, 1251, 1270, 1280,
                        1340, 1350, 1360})
    EXPECT_FALSE(IsResendableRequest(code)) << code;
}

// A reply that breaks the bounds ends the connection like a loss; the
// request (a safe one) goes out again on a new connection.
struct BadReplyCase {
  const char* name;
  std::string forge;
};

class RemoteBadReply : public RemoteProtocol, public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(RemoteBadReply, IsALostConnection) {
  engine.MaxMessageSize = 1u << 20;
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

}  // namespace
}  // namespace ostrak::testing

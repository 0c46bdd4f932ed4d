// The callback routines on a connection over value lists: the values each
// kind sends by client version, the answers they read and their defaults.
#include <gtest/gtest.h>

#include <stdexcept>

#include "dbengine/server/ServerCallbacks.h"
#include "tests/dbengine/server/ServerFakes.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

// Calls the callback routines directly on a fake connection that records what is sent and plays
// back a chosen answer. One test compares the sent values with a table, covering versions on both
// sides of each format change; the other sets an answer, or none, and checks what the routine
// returns. The answer stays in force for every kind of callback until it is replaced, so the order
// of the steps matters.
class ServerCallbacks : public ::testing::Test {
 protected:
  StartedEngine started;
  FakeConnection c;
  void Answer(std::optional<Values> answer) {
    c.Answer = [answer](const SentCallback&) { return answer; };
  }
};

TEST_F(ServerCallbacks, ValuesByClientVersion) {
  const std::string record = "RECORD";
  // The pairs 43999/44000 and 41899/41900 sit right at a format change: from 44000 a record filter
  // also sends its last number, here 3, and from 41900 a stream error sends one more byte ahead of
  // the message. Buffer lengths such as 6 and 2 are not sent as values of their own.
  struct Case {
    int64_t version;
    std::function<void(IOstrakServerConnection&)> call;
    uint16_t kind;
    Values sent;
  } cases[] = {
      {43999, [&](IOstrakServerConnection& x) { CallbackFilterRecord(x, record.data(), 6, 12, 3); }, sckFilterRecord,
       {record, Value<uint32_t>(12)}},
      {44000, [&](IOstrakServerConnection& x) { CallbackFilterRecord(x, record.data(), 6, 12, 3); }, sckFilterRecord,
       {record, Value<uint32_t>(12), Value<uint32_t>(3)}},
      {41899,
       [&](IOstrakServerConnection& x) {
         CallbackStreamError(x, "AB", "CD", 2, 9, 1, 2, std::runtime_error("bad"));
       },
       sckStreamError, {"AB", "CD", Value<uint32_t>(9), Value<uint8_t>(1), "bad"}},
      {41900,
       [&](IOstrakServerConnection& x) {
         CallbackStreamError(x, "AB", "CD", 2, 9, 1, 2, std::runtime_error("bad"));
       },
       sckStreamError, {"AB", "CD", Value<uint32_t>(9), Value<uint8_t>(1), Value<uint8_t>(2), "bad"}},
      {44600, [](IOstrakServerConnection& x) { CallbackProgress(x, 40); }, sckProgress, {Value<uint16_t>(40)}},
      {44600, [](IOstrakServerConnection& x) { CallbackQueryProgress(x, 50, false); }, sckQueryProgress,
       {Value<uint16_t>(50), Value<uint8_t>(0)}},
      {44600, [](IOstrakServerConnection& x) { CallbackSteppedProgress(x, "laps (data)", 60); },
       sckSteppedProgress, {"laps (data)", Value<uint16_t>(60)}},
      {44600, [](IOstrakServerConnection& x) { CallbackLog(x, "line"); }, sckLog, {"line"}},
      {44600,
       [](IOstrakServerConnection& x) {
         // The two flags go out with their current values, so they must be set before the call;
         // true and false arrive as 1 and 0.
         bool goOn = true, stop = false;
         CallbackDataLost(x, 4, "field", goOn, stop);
       },
       sckDataLost, {Value<uint8_t>(4), "field", Value<uint8_t>(1), Value<uint8_t>(0)}},
      {44600, [](IOstrakServerConnection& x) { CallbackProcedureProgress(x, "step", 70, false); },
       sckProcedureProgress, {"step", Value<uint16_t>(70), Value<uint8_t>(0)}},
      {44600, [](IOstrakServerConnection& x) { CallbackPassword(x); }, sckPassword, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.kind) + " at " + std::to_string(k.version));
    c.Version = k.version;
    c.Callbacks.clear();
    c.Reply = {"kept"};
    k.call(c);
    ASSERT_EQ(c.Callbacks.size(), 1u);
    EXPECT_EQ(c.Callbacks[0].Kind, k.kind);
    EXPECT_EQ(c.Callbacks[0].Items, k.sent);
    // Plain progress, stepped progress and log lines are sent without waiting for a reply. Every
    // other kind waits, even where this table ignores the result.
    EXPECT_EQ(c.Callbacks[0].Awaited, k.kind != sckProgress && k.kind != sckSteppedProgress && k.kind != sckLog);
    EXPECT_EQ(c.Reply, Values{"kept"});  // the reply under construction survives
  }
}

TEST_F(ServerCallbacks, AnswersAndDefaults) {
  Answer(Values{Value<uint8_t>(1)});
  EXPECT_TRUE(CallbackPassword(c));
  EXPECT_TRUE(CallbackFilterRecord(c, "R", 1, 1, 1));
  Answer(Values{Value<uint8_t>(0)});
  // The flag passed in is the opposite of the answer, so a routine that merely returned its
  // argument would fail here.
  EXPECT_FALSE(CallbackQueryProgress(c, 1, true));
  EXPECT_FALSE(CallbackProcedureProgress(c, "s", 1, true));
  Answer(Values{Value<uint8_t>(1), Value<uint8_t>(1)});
  // Both flags start false, so each must have been set from its own answer value.
  bool goOn = false, stop = false;
  CallbackDataLost(c, 1, "", goOn, stop);
  EXPECT_TRUE(goOn);
  EXPECT_TRUE(stop);

  // No answer (time-out, lost connection): the defaults.
  Answer(std::nullopt);
  EXPECT_FALSE(CallbackPassword(c));
  EXPECT_FALSE(CallbackFilterRecord(c, "R", 1, 1, 1));
  EXPECT_TRUE(CallbackQueryProgress(c, 1, false));
  EXPECT_TRUE(CallbackProcedureProgress(c, "s", 1, false));
  EXPECT_EQ(CallbackStreamError(c, "A", "B", 1, 0, 0, 0, std::runtime_error("x")), 0);
  // Set to true first, so that the false expected below can only come from the default.
  goOn = true;
  CallbackDataLost(c, 1, "", goOn, stop);
  EXPECT_FALSE(goOn);

  // A short answer is an error of the operation, not a default.
  Answer(Values{});
  EXPECT_THROW(CallbackPassword(c), std::exception);

  // While the connection stops, the asking kinds take their default unsent;
  // progress and log lines still go out.
  c.Stop = true;
  c.Callbacks.clear();
  // This answer would make both progress calls return false, so the true results below show that
  // it was never asked for.
  Answer(Values{Value<uint8_t>(0)});
  EXPECT_TRUE(CallbackQueryProgress(c, 1, false));
  EXPECT_TRUE(CallbackProcedureProgress(c, "s", 1, false));
  EXPECT_EQ(CallbackStreamError(c, "A", "B", 1, 0, 0, 0, std::runtime_error("x")), 0);
  CallbackDataLost(c, 1, "", goOn, stop);
  EXPECT_TRUE(c.Callbacks.empty());
  CallbackProgress(c, 1);
  CallbackLog(c, "l");
  EXPECT_EQ(c.Callbacks.size(), 2u);
}

}  // namespace
}  // namespace ostrak::testing

// TThSerTranX: status, sync transponder, passings, commands and the silence
// status, on a pty with the fake clock.
#include "decoders/SerTranX.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tests/support/readers/TextReaderHarness.h"
#include "decoders/Decoder.h"
#include "platform/TickSource.h"

namespace decoders {
namespace {

using decodertest::Recorder;
using textreaders_test::TimeText;

// '$' flags(2) transponder(6) time(8) hits(2) strength(2), CR LF.
std::string Passing(int flags, int transponder, uint32_t time, int hits = 5, int strength = 0x50) {
  char line[64];
  std::snprintf(line, sizeof line, "$00%02X%06X%08X%02X%02X\r\n", flags, transponder, time, hits,
                strength);
  return line;
}
std::string TranXStatus(int noise) {
  char line[16];
  std::snprintf(line, sizeof line, "#00%02X\r\n", noise);
  return line;
}

struct PtyTranX : textreaders_test::PtyTextReader<TThSerTranX> {
  PtyTranX() : PtyTextReader(5, 3) { barrier = 0x80; }
  // Writes `bytes` and a status line with a fresh noise, and waits for it.
  void Send(const std::string& bytes) { SendWithNoiseBarrier(bytes, TranXStatus); }
};

TEST(TranXReader, Table) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyTranX r;
  EXPECT_EQ(r.reader->GetPortDescription(), "Com. " + r.pty.SlavePath());
  r.Send(TranXStatus(0x2A));
  auto statuses = r.window.Of(dmkStatus);
  ASSERT_GE(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].noise, 0x2A);
  EXPECT_TRUE(statuses[0].connected);
  EXPECT_EQ(statuses[0].role, 3u);

  r.Send(Passing(0, 9993, 1000) + Passing(0, 77, 2000));  // timing stopped
  r.reader->StartTiming();
  EXPECT_EQ(r.pty.Read(100), "t\r\n");
  r.Send(Passing(0, 77, 2000));  // before the sync passing
  EXPECT_FALSE(r.reader->IsTimeSynchronised());
  r.Send(Passing(0, 9993, 10000));
  EXPECT_TRUE(r.reader->IsTimeSynchronised());
  EXPECT_EQ(r.window.Count(dmkPassing), 0u);

  r.Send(Passing(0, 77, 10000));          // equal to the sync time
  r.Send(Passing(0, 0, 12000));           // transponder 0 is no kart
  r.Send("$00800000G1000030D40550\r\n");  // non-hex transponder reads 0
  EXPECT_EQ(r.window.Count(dmkPassing), 0u);
  r.Send(Passing(0x80, 77, 11000, 6, 0x42));
  auto passings = r.window.Of(dmkPassing);
  ASSERT_EQ(passings.size(), 1u);
  EXPECT_EQ(passings[0].transponder, 77u);
  EXPECT_EQ(TimeText(passings[0]), "0:00:01.000");
  EXPECT_TRUE(passings[0].batteryLow);
  EXPECT_EQ(passings[0].decoderFlags, 0u);
  EXPECT_EQ(passings[0].passingNumber, 0u);
  EXPECT_EQ(passings[0].hits, 6u);
  EXPECT_EQ(passings[0].strength, 0x42u);
  EXPECT_EQ(passings[0].transponderVoltage, -1.0f);

  // Cut lines overrun nothing and leave their absent fields at 0.
  const std::string full = Passing(0, 77, 12000);
  for (size_t cut : {5u, 11u, 19u, 22u}) r.Send(full.substr(0, cut) + "\r\n");
  passings = r.window.Of(dmkPassing);
  ASSERT_EQ(passings.size(), 3u);  // 5 and 11 have no transponder or time
  EXPECT_EQ(TimeText(passings[1]), "0:00:02.000");
  EXPECT_EQ(passings[1].hits, 0u);
  EXPECT_EQ(passings[2].hits, 5u);
  EXPECT_EQ(passings[2].strength, 0u);

  // A new StartTiming forgets the base.
  r.reader->StartTiming();
  EXPECT_EQ(r.pty.Read(100), "t\r\n");
  r.Send(Passing(0, 77, 13000));
  EXPECT_EQ(r.window.Count(dmkPassing), 3u);

  r.reader->SendCommand("abc");
  EXPECT_EQ(r.pty.Read(100), "abc\r\n");
  r.reader->StopTiming();
  r.Send(Passing(0, 9993, 1) + Passing(0, 77, 20000));
  EXPECT_EQ(r.window.Count(dmkPassing), 3u);
}

TEST(TranXReader, SilenceStatusOncePerSilence) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyTranX r;
  r.reader->StartTiming();
  ASSERT_TRUE(r.window.WaitFor(dmkClock, 1));  // the loop runs
  const auto silences = [&] {
    size_t n = 0;
    for (const auto& s : r.window.Of(dmkStatus)) n += !s.connected;
    return n;
  };
  clock.Advance(7001);
  ASSERT_TRUE(r.window.WaitFor(dmkStatus, 1));
  clock.Advance(7001);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(silences(), 1u);
  r.Send("");
  clock.Advance(7001);
  ASSERT_TRUE(r.window.WaitUntil([&] { return silences() == 2; }));
  clock.Advance(7001);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a third would come now
  EXPECT_EQ(silences(), 2u);
  const auto last = r.window.Of(dmkStatus).back();
  EXPECT_FALSE(last.connected);
  EXPECT_EQ(last.noise, -1);
}

TEST(TranXReader, FactoryBuildsItAndRefusesPortZero) {
  platform::PseudoTerminal pty;
  Recorder window{Recorder::Where::kOwnThread};
  TDecoder decoder(&window.Target(), pty.SlavePath(), 0, 5, 1, "", "", "", TReaderEnv{});
  EXPECT_EQ(decoder.GetDecoderType(), 5);
  EXPECT_EQ(decoder.GetPortDescription(), "Com. " + pty.SlavePath());
  EXPECT_THROW(TDecoder(&window.Target(), "x", 0, 5, 1, "", "", "", TReaderEnv{}),
               EInvalidPortNumber);
}

}  // namespace
}  // namespace decoders

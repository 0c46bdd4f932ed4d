// TThSerdHXtra: time reply, repeat filter and passings on a pty with the fake
// clock.
#include "decoders/SerdHXtra.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/readers/TextReaderHarness.h"
#include "decoders/Decoder.h"
#include "platform/TickSource.h"

namespace decoders {
namespace {

using decodertest::Recorder;
using textreaders_test::TimeText;

std::string Passing(uint32_t transponder, int32_t time, int hits = 7, int strength = 120) {
  return "$001/S" + std::to_string(transponder) + ":TA\\LAP1,2," + std::to_string(time) + ",4," +
         std::to_string(hits) + "," + std::to_string(strength) + "\r\n";
}

struct PtyXtra : textreaders_test::PtyTextReader<TThSerdHXtra> {
  PtyXtra() : PtyTextReader(7, 1) {}
  // Writes `bytes` followed by a passing of the barrier transponder far in the
  // future, and waits until that passing arrived (needs a time base).
  void Send(const std::string& bytes) {
    barrierTime += 10000;
    const size_t want = ++barriers;
    ASSERT_TRUE(pty.Write(bytes + Passing(kBarrier, barrierTime)));
    ASSERT_TRUE(window.WaitUntil([&] {
      size_t n = 0;
      for (const auto& p : window.Passings()) n += p.transponder == kBarrier;
      return n >= want;
    }));
  }
  // The passings other than the barrier's.
  std::vector<TDecoderRecord> Passings() const {
    std::vector<TDecoderRecord> out;
    for (const auto& p : window.Of(dmkPassing))
      if (p.transponder != kBarrier) out.push_back(p);
    return out;
  }
  static constexpr uint32_t kBarrier = 999999;
  int32_t barrierTime = 1000000;
  size_t barriers = 0;
};

TEST(XtraReader, TimeReplyFilterAndPassings) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyXtra r;
  EXPECT_EQ(r.reader->GetPortDescription(), "Com. " + r.pty.SlavePath());
  r.reader->StartTiming();
  EXPECT_EQ(r.pty.Read(100), "#0:2HOST TIME\r\n");
  // Before the time reply: not sent, but the filter takes it.
  ASSERT_TRUE(r.pty.Write(Passing(5, 10000)));
  ASSERT_TRUE(r.pty.Write("#0:2HOST TIME:1000\r\n"));
  r.Send(Passing(5, 13000));  // 3000 after the one before the reply: a repeat
  EXPECT_TRUE(r.Passings().empty());
  r.Send(Passing(5, 15000));
  auto passings = r.Passings();
  ASSERT_EQ(passings.size(), 1u);
  EXPECT_EQ(TimeText(passings[0]), "0:00:14.000");
  EXPECT_EQ(passings[0].hits, 7u);
  EXPECT_EQ(passings[0].strength, 120u);
  EXPECT_EQ(passings[0].passingNumber, 0u);
  EXPECT_FALSE(passings[0].batteryLow);
  EXPECT_EQ(passings[0].decoderFlags, 0u);
  EXPECT_EQ(passings[0].transponderTemperature, -1.0f);

  // Three detections at 0, 4000 and 8000 (decoder time) give two passings.
  r.Send(Passing(6, 100000) + Passing(6, 104000) + Passing(6, 108000));
  passings = r.Passings();
  ASSERT_EQ(passings.size(), 3u);
  EXPECT_EQ(TimeText(passings[1]), "0:01:39.000");
  EXPECT_EQ(TimeText(passings[2]), "0:01:47.000");

  // The filter survives StartTiming; a reply with a blank sets the base.
  r.reader->StartTiming();
  EXPECT_EQ(r.pty.Read(100), "#0:2HOST TIME\r\n");
  ASSERT_TRUE(r.pty.Write("$HOST TIME 2000\r\n"));
  r.Send(Passing(5, 17000) + Passing(7, 22000));
  passings = r.Passings();
  ASSERT_EQ(passings.size(), 4u);
  EXPECT_EQ(passings[3].transponder, 7u);
  EXPECT_EQ(TimeText(passings[3]), "0:00:20.000");

  // Malformed lines give no passing: no transponder, no ':'.
  r.Send("$001/S:TA\\LAP1,2,300000,4,5,6\r\n$001/S8TA\\LAP1,2,300000,4,5,6\r\n/S\r\n");
  EXPECT_EQ(r.Passings().size(), 4u);
  EXPECT_GE(r.reader->GetCounters().malformed, 2u);

  r.reader->StopTiming();
  r.reader->SendCommand("abc");
  EXPECT_EQ(r.pty.Read(100), "#0:2abc\r\n");
}

TEST(XtraReader, ReplyWithoutNumberSynchronisesAtZero) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyXtra r;
  r.reader->StartTiming();
  r.pty.Read(100);
  ASSERT_TRUE(r.pty.Write("#HOST TIME\r\n"));
  r.Send(Passing(8, 1500));
  EXPECT_TRUE(r.reader->IsTimeSynchronised());
  const auto passings = r.Passings();
  ASSERT_EQ(passings.size(), 1u);
  EXPECT_EQ(TimeText(passings[0]), "0:00:01.500");
}

TEST(XtraReader, FactoryBuildsIt) {
  platform::PseudoTerminal pty;
  Recorder window{Recorder::Where::kOwnThread};
  TDecoder decoder(&window.Target(), pty.SlavePath(), 0, 7, 2, "", "", "", TReaderEnv{});
  EXPECT_EQ(decoder.GetDecoderType(), 7);
  EXPECT_THROW(TDecoder(&window.Target(), "", 0, 7, 1, "", "", "", TReaderEnv{}),
               EInvalidPortNumber);
}

}  // namespace
}  // namespace decoders

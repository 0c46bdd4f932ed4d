// The reader base: CRC-16, time helpers, line assembly, senders and the
// common timing round.
#include "decoders/Seriale.h"

#include <gtest/gtest.h>

#include "decoders/MessageText.h"
#include "decoders/Tastiera.h"
#include "platform/TickSource.h"
#include "tests/support/readers/Recorder.h"

namespace decoders {
namespace {

using decodertest::ManualPassingLine;
using decodertest::Recorder;

// Exposes the base's senders.
class SerialeProbe : public TThSeriale {
 public:
  using TThSeriale::SendDecoderClock;
  using TThSeriale::SendNoDataStatus;
  using TThSeriale::SendPassing;
};

TEST(Crc16, Vectors) {
  const TThSeriale base;
  struct Case {
    std::string bytes;
    uint16_t buffer;
  };
  for (const Case& c : {Case{"", 0xFFFF}, Case{"abc", 0xD278}, Case{"123456789", 0xA69D},
                        Case{"\x80\x41", 0x9D4E}}) {
    EXPECT_EQ(base.Crc16Buffer(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                               static_cast<long>(c.bytes.size())),
              c.buffer)
        << c.bytes;
  }
  EXPECT_EQ(base.Crc16Buffer(nullptr, -1), 0xFFFF);
  EXPECT_EQ(base.Crc16Text("abc"), 0xD278);
  // Text characters above 0x7F enter sign-extended.
  EXPECT_EQ(base.Crc16Text("\x80\x41"), 0x83BE);
  // A NUL ends the text.
  EXPECT_EQ(base.Crc16Text(std::string("abc\0def", 7)), 0xD278);
}

TEST(Crc16, MatchesTheWireOracle) {
  // For a message M of two bytes or more: crc_hqx(M[:-2], 0x1D0F) ^ (M[-2] << 8 | M[-1]),
  // i.e. the same as the direct CCITT form over the message followed by two zero bytes.
  const TThSeriale base;
  const uint8_t msg[] = {0x01, 0x23, 0x45, 0x67};
  auto ccitt = [](const uint8_t* p, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i) {
      crc ^= static_cast<uint16_t>(p[i] << 8);
      for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return crc;
  };
  const uint16_t oracle = ccitt(msg, 2, 0x1D0F) ^ static_cast<uint16_t>(msg[2] << 8 | msg[3]);
  EXPECT_EQ(base.Crc16Buffer(msg, 4), oracle);
}

TEST(TimeHelpers, SplitKeepsHoursUnwrapped) {
  struct Case {
    uint64_t ms;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0:00:00.000"}, Case{3600000, "1:00:00.000"}, Case{86400000, "24:00:00.000"},
        Case{4294967295u, "1193:02:47.295"}, Case{45296990, "12:34:56.990"}}) {
    const TSplitTime t = SplitMilliseconds(c.ms);
    EXPECT_EQ(FormatElapsed(t.hours, t.minutes, t.seconds, t.milliseconds), c.text);
    TDecoderRecord r{};
    r.hours = static_cast<uint16_t>(t.hours);
    r.minutes = t.minutes;
    r.seconds = t.seconds;
    r.milliseconds = t.milliseconds;
    EXPECT_EQ(static_cast<uint64_t>(RecordTimeMs(r)), c.ms);
  }
}

TEST(TimeHelpers, ElapsedAcrossTheWrap) {
  EXPECT_EQ(ElapsedMs(0xFFFFFF00u, 0x00000100u), 0x200u);
  EXPECT_EQ(ElapsedMs(1000, 1000), 0u);
}

TEST(LineAssembler, StartRestartsLfEndsOverflowDiscards) {
  TLineAssembler a("@");
  std::vector<std::string> lines;
  auto feed = [&](const std::string& s) {
    for (char c : s)
      if (a.Feed(static_cast<uint8_t>(c))) lines.push_back(a.Line());
  };
  feed("junk@12@34\r\n");
  feed("no start\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"@34\r\n", "no start\n"}));
  lines.clear();
  feed("@" + std::string(TLineAssembler::kMaxLine, 'x') + "\r\n@5\r\n");
  // The overlong line is cut; its tail arrives without the start byte, which
  // every reader drops.
  EXPECT_EQ(lines, (std::vector<std::string>{"x\r\n", "@5\r\n"}));
  EXPECT_EQ(a.Overflows(), 1u);
}

TEST(Senders, NothingIsSentWithoutAWindow) {
  SerialeProbe p;
  EXPECT_FALSE(p.SendNoDataStatus(true));
  EXPECT_FALSE(p.SendDecoderClock(1, 0, 0, 1, 0));
}

TEST(Senders, EachKindCarriesItsNoValueMarkers) {
  Recorder rec;
  SerialeProbe p;
  p.SetWindow(&rec.Target());
  EXPECT_TRUE(p.SendNoDataStatus(false));
  EXPECT_TRUE(p.SendDecoderClock(3, 25, 1, 2, 0));
  EXPECT_EQ(rec.Lines(),
            (std::vector<std::string>{
                "status role=0 connected=0 noise=-1 satellites=-1 voltage=-1.0 temperature=-1.0 "
                "satdata=0",
                "clock role=3 time=25:01:02.000"}));
}

// A number queued while the previous one is being delivered is kept: the
// round takes it with exchange(0), not read-then-clear.
TEST(TimingRound, NumberQueuedDuringDeliveryIsKept) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource use(&clock);
  Recorder rec;
  TThTastiera kb;
  kb.SetWindow(&rec.Target());
  rec.OnMessage([&](const decodertest::Recorded& r) {
    if (r.kind == dmkPassing && r.record.transponder == 7) kb.SetManualTransponder(kStartSignal);
  });
  kb.SetManualTransponder(7);
  kb.Round();
  kb.Round();
  EXPECT_EQ(rec.Lines(),
            (std::vector<std::string>{ManualPassingLine(0, 7, "0:00:05.000"),
                                      ManualPassingLine(0, kStartSignal, "0:00:05.000")}));
}

}  // namespace
}  // namespace decoders

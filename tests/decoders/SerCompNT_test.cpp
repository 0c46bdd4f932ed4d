// The compatible-no-timer reader: passings timed by the computer's clock,
// sent whether or not timing runs; clock and manual passings only while it runs.
#include "decoders/SerCompNT.h"

#include <gtest/gtest.h>

#include "platform/PseudoTerminal.h"
#include "platform/TickSource.h"
#include "tests/support/readers/Recorder.h"

namespace decoders {
namespace {

using decodertest::ManualPassingLine;
using decodertest::Recorder;

class CompNT : public ::testing::Test {
 protected:
  void Feed(const std::string& bytes) {
    reader.HandleBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  platform::FakeTickSource clock{0};
  platform::ScopedTickSource use{&clock};
  platform::PseudoTerminal pty;
  Recorder rec;
  TThSerCompNT reader{1, platform::PortRef::Path(pty.SlavePath()), 1, TReaderEnv{}};
};

TEST_F(CompNT, PassingsAreTimedFromStartTiming) {
  ASSERT_EQ(reader.GetErrorCode(), 0);
  reader.SetWindow(&rec.Target());
  reader.StartTiming();
  clock.Set(60000);
  Feed("@07\r\n@00\r\n@xx\r\n@3\r\n");
  reader.IdleRound();  // a clock message for the new second
  reader.SetManualTransponder(9);
  reader.IdleRound();  // the manual passing, same second: no second clock
  clock.Set(60999);
  reader.IdleRound();
  clock.Set(61000);
  reader.IdleRound();  // the next second
  EXPECT_EQ(rec.Lines(),
            (std::vector<std::string>{
                ManualPassingLine(1, 7, "0:01:00.000"), ManualPassingLine(1, 3, "0:01:00.000"),
                "clock role=1 time=0:01:00.000", ManualPassingLine(1, 9, "0:01:00.000"),
                "clock role=1 time=0:01:01.000"}));
  EXPECT_EQ(reader.GetCounters().malformed, 1u);
  EXPECT_TRUE(reader.IsConnected());
}

TEST_F(CompNT, StoppedKeepsPassingsButDropsManualNumbers) {
  reader.SetWindow(&rec.Target());
  clock.Set(1500);
  Feed("@12\r\n");  // before any StartTiming: timed from StartTick 0
  reader.StartTiming();
  reader.StopTiming();
  clock.Set(2500);
  reader.SetManualTransponder(4);
  reader.IdleRound();
  Feed("@08\r\n");
  Feed("@09\n");  // no CR: dropped
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{ManualPassingLine(1, 12, "0:00:01.500"),
                                                   ManualPassingLine(1, 8, "0:00:01.000")}));
}

}  // namespace
}  // namespace decoders

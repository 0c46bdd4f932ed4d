// The keyboard reader: inline start-up status, role 0, clock per new second
// with milliseconds 0, manual passings whether or not timing runs.
#include "decoders/Tastiera.h"

#include <gtest/gtest.h>

#include "decoders/Decoder.h"
#include "platform/TickSource.h"
#include "tests/support/readers/Recorder.h"

namespace decoders {
namespace {

using decodertest::ManualPassingLine;
using decodertest::Recorder;

TEST(Keyboard, InitStatusArrivesInlineWithEveryMarker) {
  Recorder rec;
  TDecoder d(&rec.Target(), "", 0, 0, 1, "", "", "", TReaderEnv{});
  // Delivered on this thread before the constructor returned, without pumping.
  const auto msgs = rec.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].line,
            "status role=0 connected=1 noise=-1 satellites=-1 voltage=-1.0 temperature=-1.0 "
            "satdata=0");
  EXPECT_EQ(msgs[0].thread, std::this_thread::get_id());
  EXPECT_EQ(d.GetPortDescription(), "Kbd");
  EXPECT_EQ(d.GetDecoderType(), 0);
  EXPECT_TRUE(d.IsConnected());
  EXPECT_TRUE(d.IsTimeSynchronised());
}

TEST(Keyboard, ClockPerNewSecondAndManualPassingsEvenWhenStopped) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource use(&clock);
  Recorder rec;
  TThTastiera kb;
  kb.SetWindow(&rec.Target());

  // Stopped: the start signal still goes out, timed from a StartTick of 0.
  kb.SetManualTransponder(kStartSignal);
  kb.Round();
  kb.Round();  // no clock while stopped, nothing queued
  EXPECT_EQ(rec.Lines(),
            (std::vector<std::string>{ManualPassingLine(0, kStartSignal, "0:00:01.000")}));
  rec.Clear();

  // Clock messages carry whole seconds only, however far into the second
  // the round runs.
  EXPECT_EQ(kb.StartTiming(), 0u);
  clock.Set(1250);
  kb.Round();  // first round after start: a clock message
  clock.Set(1999);
  kb.Round();  // same second: nothing
  clock.Set(2730);
  kb.Round();  // new second
  kb.StopTiming();
  clock.Set(5000);
  kb.SetManualTransponder(9);
  kb.Round();
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"clock role=0 time=0:00:00.000",
                                                   "clock role=0 time=0:00:01.000",
                                                   ManualPassingLine(0, 9, "0:00:04.000")}));
}

}  // namespace
}  // namespace decoders

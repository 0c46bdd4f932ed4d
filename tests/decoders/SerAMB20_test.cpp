// The AMB20 reader: line parsing within the line's own bytes, garbled and
// short lines dropped, the start-up wait, RTS raised exactly while timing runs.
#include "decoders/SerAMB20.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "decoders/Decoder.h"
#include "platform/PseudoTerminal.h"
#include "platform/TickSource.h"
#include "tests/decoders/ClockWatchdog.h"
#include "tests/support/readers/Recorder.h"

namespace decoders {
namespace {

using decodertest::ManualPassingLine;
using decodertest::Recorder;

const char kPassing5[] =
    "passing role=1 transponder=5 time=12:34:56.990 number=4294967295 hits=5 "
    "strength=4294967295 battery=0 flags=0 voltage=-1.0 temperature=-1.0 extra=0 resend_end=0";

void Feed(TThSerAMB20& r, const std::string& bytes) {
  r.HandleBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Amb20Lines, ParsedWithinTheLineOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    uint64_t malformed;
  };
  const std::vector<Case> cases = {
      {"passing", "@051234569905\r\n", {kPassing5}, 0},
      {"clock line", "@00123456\r\n", {"clock role=1 time=12:34:56.000"}, 0},
      {"blank padded", "@ 51234569905\r\n", {kPassing5}, 0},
      {"extra characters ignored", "@051234569905ZZ\r\n", {kPassing5}, 0},
      // A garbled field drops the line instead of reusing the previous line's value.
      {"garbled transponder", "@051234569905\r\n@0x1234569905\r\n", {kPassing5}, 1},
      {"garbled hours", "@051234569905\r\n@05xx34569905\r\n", {kPassing5}, 1},
      {"garbled hits", "@051234569905\r\n@0512345699x5\r\n", {kPassing5}, 1},
      {"half a transponder", "@5?1234569905\r\n", {}, 1},
      {"negative minutes", "@0512-1569905\r\n", {}, 1},
      // Short lines never read bytes of earlier lines.
      {"short", "@051234569905\r\n@05\r\n", {kPassing5}, 1},
      {"passing without hits", "@0512345699\r\n", {}, 1},
      {"short clock", "@001234\r\n", {}, 1},
      {"no CR", "@051234569905\n", {}, 1},
      {"no start", "051234569905\r\n", {}, 1},
  };
  for (const Case& c : cases) {
    Recorder rec;
    TThSerAMB20 r(2, platform::PortRef{}, 1, TReaderEnv{});
    r.SetWindow(&rec.Target());
    Feed(r, c.input);
    EXPECT_EQ(rec.Lines(), c.lines) << c.name;
    EXPECT_EQ(r.GetCounters().malformed, c.malformed) << c.name;
  }
}

// A port double that records RTS; Connected from the start so the start-up
// wait ends at once under the fake clock.
class RecordingAmb20 : public TThSerAMB20 {
 public:
  using TThSerAMB20::TThSerAMB20;
  std::vector<int> rts;
  void PresetConnected() { Connected = true; }

 protected:
  void SetRts(bool on) override {
    rts.push_back(on ? 1 : 0);
    TThSerAMB20::SetRts(on);
  }
};

TEST(Amb20Reader, RtsRaisedExactlyWhileTimingRuns) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource use(&clock);
  platform::PseudoTerminal pty;
  Recorder rec;
  RecordingAmb20 r(2, platform::PortRef::Path(pty.SlavePath()), 1, TReaderEnv{});
  ASSERT_EQ(r.GetErrorCode(), 0);
  r.PresetConnected();
  r.SetWindow(&rec.Target());
  r.InitDecoder();
  r.SetManualTransponder(3);
  r.IdleRound();  // stopped: dropped
  r.StartTiming();
  clock.Set(3500);
  r.SetManualTransponder(4);
  r.IdleRound();
  r.StopTiming();
  EXPECT_EQ(r.rts, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(rec.Lines(),
            (std::vector<std::string>{
                "status role=1 connected=1 noise=-1 satellites=-1 voltage=-1.0 temperature=-1.0 "
                "satdata=0",
                ManualPassingLine(1, 4, "0:00:02.500")}));
}

// End to end over a pty, through the factory, with the reader's own thread.
TEST(ThreadedAmb20, OverAPty) {
  platform::PseudoTerminal pty;
  Recorder rec;
  platform::RecordingNotifier notices;

  // The decoder talks while InitDecoder waits: those lines only set Connected.
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    while (!stop.load()) {
      pty.Write("@00000000\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // A still clock: the wait can end only on the decoder's lines.
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource useClock(&clock);
  std::unique_ptr<TDecoder> d;
  {
    decodertest::ClockWatchdog watchdog(clock, 20000);
    d = std::make_unique<TDecoder>(&rec.Target(), pty.SlavePath(), 0, 2, 1, "", "", "",
                                   TReaderEnv{nullptr, &notices});
  }
  stop = true;
  talker.join();
  EXPECT_EQ(clock.Now(), 1000u) << "InitDecoder's wait ended on its time-out";
  EXPECT_EQ(rec.Lines(),
            (std::vector<std::string>{
                "status role=1 connected=1 noise=-1 satellites=-1 voltage=-1.0 temperature=-1.0 "
                "satdata=0"}));
  EXPECT_TRUE(notices.Notices().empty());
  EXPECT_EQ(d->GetPortDescription(), "Com: " + pty.SlavePath());

  pty.Write(
      "@051234569905\r\n@00123456\r\n@0x1234569905\r\n@05\r\n@051234569905\n"
      "@071234569905\r\n");
  auto done = [&] {
    for (const auto& m : rec.Messages())
      if (m.kind == dmkPassing && m.record.transponder == 7) return true;
    return false;
  };
  ASSERT_TRUE(rec.WaitUntil(done));
  std::vector<std::string> lines;
  for (const std::string& l : rec.Lines())
    if (l != "clock role=1 time=0:00:00.000" && l.rfind("status", 0) != 0) lines.push_back(l);
  std::string passing7 = kPassing5;
  passing7.replace(passing7.find("transponder=5"), 13, "transponder=7");
  EXPECT_EQ(lines,
            (std::vector<std::string>{kPassing5, "clock role=1 time=12:34:56.000", passing7}));
  EXPECT_EQ(d->GetCounters().malformed, 3u);
  d.reset();
}

}  // namespace
}  // namespace decoders

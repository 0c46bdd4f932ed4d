// TThSerAMBrc: framing and CRC, commands, timing, InitDecoder's wait, the
// silence status, and the USB variant, with ptys for ports and devices, a
// recording window and the fake clock.
#include "decoders/SerAMBrc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/support/readers/TextReaderHarness.h"
#include "tests/decoders/ClockWatchdog.h"
#include "decoders/Decoder.h"
#include "platform/TickSource.h"

namespace decoders {
namespace {

using decodertest::Recorder;
using textreaders_test::AMBrcCommand;
using textreaders_test::FrameAMBrc;
using textreaders_test::ReadLines;
using textreaders_test::TimeText;

// Golden lines; their CRCs were checked against an independent oracle.
const std::string kClock = "\x01$\t7\t0\t10\t100.000\txC412\r\n";
// Fields after the @, as the Timing test reads them back: passing number 1 in the third place,
// transponder 1234, decoder time 162.345 s, 5 hits, strength 80, flags 1. The time counts from the
// decoder's own zero, so it needs kClock's 100.000 as a base before it means anything.
const std::string kPassing = "\x01@\t0\t1\t1234\t162.345\t5\t80\t1\tx6880\r\n";
// Answer to the "37;0" command from decoder id 7. It both teaches the reader its id and ends
// InitDecoder's wait.
const std::string kAck = "\x01$\t7\t0\t37\t0\txE070\r\n";

// The noise value is the last field, so tests can tell one status from another by it.
std::string Status(int noise) {
  return FrameAMBrc("#\t1\t2\t" + std::to_string(noise) + "\t");
}

// A reader fed directly, without a port or thread.
struct Probe : TThSerAMBrc {
  Probe() : TThSerAMBrc(3, platform::PortRef{}, 1, TReaderEnv{}) {}
  // Sets the flag directly instead of going through StartTiming, so passings are accepted although
  // no command was sent.
  void RunTiming() { TimingRunning = true; }
  void Feed(const std::string& bytes) {
    HandleBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

// A serial reader on a pty, running, with a recording window.
struct PtyReader : textreaders_test::PtyTextReader<TThSerAMBrc> {
  // Status lines with noise values counted from 1000 mark the end of what Send wrote; small
  // literals such as Status(5) stay clear of that range.
  explicit PtyReader(int role = 1) : PtyTextReader(3, role) { barrier = 1000; }
  // Writes `bytes`, then a status line with a fresh noise value, and waits
  // for that status: every line before it has been handled.
  void Send(const std::string& bytes) { SendWithNoiseBarrier(bytes, Status); }
};

TEST(AMBrcReader, GoldenCrcsMatchTheOracle) {
  Probe p;
  // The checksum covers the text after SOH up to and including the TAB before the x. Commands
  // follow the same rule with semicolons, hence "?;7;0;10;" below.
  EXPECT_EQ(p.Crc16Text("$\t7\t0\t10\t100.000\t"), 0xC412);
  EXPECT_EQ(p.Crc16Text("@\t0\t1\t1234\t162.345\t5\t80\t1\t"), 0x6880);
  EXPECT_EQ(p.Crc16Text("$\t7\t0\t37\t0\t"), 0xE070);
  EXPECT_EQ(p.Crc16Text("?;7;0;10;"), 0x7477);
  // Holds the harness's own CRC routine to the same literal, so reader and test helper cannot
  // drift apart together.
  EXPECT_EQ(textreaders_test::OracleCrc("?;7;0;10;"), 0x7477);
}

TEST(AMBrcReader, FramingTable) {
  // 2 + 2000 + 5 = 2007 characters before the checksum is added. The SOH is cut off again because
  // FrameAMBrc supplies its own.
  std::string longLine = "\x01#\t" + std::string(2000, '1') + "\t2\t5\t";
  longLine = FrameAMBrc(longLine.substr(1));  // valid, but longer than the buffer
  // Most cases start with kClock because a passing without a clock base is dropped. In "lower-case
  // CRC" the clock line itself is refused, so the good passing after it yields nothing, and that
  // good line does not clear the -5. "no CR" leaves the line unfinished, which is no error; an SOH
  // inside a line discards the part before it; an overlong line is dropped silently and the next
  // one still counts.
  struct Case {
    const char* name;
    std::string bytes;
    size_t passings;
    size_t statuses;
    int errorCode;
  } cases[] = {
      {"upper-case CRC", kClock + kPassing, 1, 0, 0},
      {"lower-case CRC", "\x01$\t7\t0\t10\t100.000\txc412\r\n" + kPassing, 0, 0, -5},
      {"leading zero", kClock + "\x01@\t0\t1\t1234\t162.345\t5\t80\t1\tx06880\r\n", 0, 0, -5},
      {"no TAB", "\x01#\r\n", 0, 1, 0},
      {"TAB last", "\x01#\t1\t2\t30\t\r\n", 0, 0, -5},
      {"no CR", kClock + kPassing.substr(0, kPassing.size() - 2) + "\n", 0, 0, 0},
      {"SOH restarts", kClock + "\x01@\t0\t1\t99" + kPassing, 1, 0, 0},
      {"2000 bytes", kClock + longLine + kPassing, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder window{Recorder::Where::kOwnThread};
    // A new reader for each case, since the error code and the clock base would otherwise carry
    // over from the case before.
    Probe p;
    p.SetWindow(&window.Target());
    p.RunTiming();
    p.Feed(c.bytes);
    EXPECT_EQ(window.Count(dmkPassing), c.passings);
    EXPECT_EQ(window.Count(dmkStatus), c.statuses);
    EXPECT_EQ(p.GetErrorCode(), c.errorCode);
  }
}

TEST(AMBrcReader, VersionReplyAndStatus) {
  Recorder window{Recorder::Where::kOwnThread};
  Probe p;
  p.SetWindow(&window.Target());
  // Timing is not running here: version replies and statuses are taken regardless, unlike
  // passings.
  p.Feed(FrameAMBrc("$\t7\t0\t33\tV2.1.3\tAMBrc\t\t") + Status(42));
  // Text fields are joined with a space, and the empty last field still adds its space, hence the
  // trailing blank.
  EXPECT_EQ(p.GetVersionInfo(), "V2.1.3 AMBrc ");
  const auto statuses = window.Of(dmkStatus);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].noise, 42);
  EXPECT_TRUE(statuses[0].connected);
  // -1 stands for a value that this status line does not carry, so the window can tell it from a
  // measured 0.
  EXPECT_EQ(statuses[0].satellites, -1);
  EXPECT_EQ(statuses[0].inputVoltage, -1.0f);
  EXPECT_EQ(statuses[0].temperature, -1.0f);
}

TEST(AMBrcReader, MalformedTransponderGivesNoPassing) {
  Recorder window{Recorder::Where::kOwnThread};
  Probe p;
  p.SetWindow(&window.Target());
  p.RunTiming();
  // Both passings have a correct CRC and a clock base, so what stops them is the field check:
  // "x12" is not a number and "1.2.3" has two points. The closing status shows that reading goes
  // on afterwards.
  p.Feed(kClock + FrameAMBrc("@\t0\t1\tx12\t162.345\t5\t80\t1\t") +
         FrameAMBrc("@\t0\t1\t1234\t1.2.3\t5\t80\t1\t") + Status(1));
  EXPECT_EQ(window.Count(dmkPassing), 0u);
  EXPECT_EQ(p.GetCounters().malformed, 2u);
}

TEST(AMBrcReader, CommandsAndDecoderId) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  auto r = std::make_unique<PtyReader>();
  // The reader asks for acknowledgement as soon as it starts, with id 0 because no record has told
  // it the id yet.
  EXPECT_EQ(ReadLines(r->pty, 1), std::vector<std::string>{AMBrcCommand(0, "37;0")});
  EXPECT_EQ(r->reader->GetPortDescription(), "Com. " + r->pty.SlavePath());

  // 263 is 0x107, and the id kept is its low byte.
  r->Send(FrameAMBrc("$\t263\t0\t99\t0\t"));  // id 263: low byte 7
  EXPECT_EQ(r->reader->GetDecoderId(), 7);
  // Once a non-zero id is known, a record with another id changes nothing and triggers no command;
  // the two lines read below would otherwise have a third between them.
  r->Send(FrameAMBrc("$\t9\t0\t99\t0\t"));
  EXPECT_EQ(r->reader->GetDecoderId(), 7);
  r->reader->SendCommand("10");
  // Learning id 7 made the reader repeat "37;0" under that id, ahead of the "10" from SendCommand.
  // The second line is spelled out rather than built by the helper, to pin the whole frame.
  EXPECT_EQ(ReadLines(r->pty, 2),
            (std::vector<std::string>{AMBrcCommand(7, "37;0"), "\x01?;7;0;10;x7477\r\n"}));
  // Destruction says goodbye.
  r->reader.reset();
  // The pty outlives the reader, so what the destructor wrote can still be read.
  EXPECT_EQ(ReadLines(r->pty, 1), std::vector<std::string>{AMBrcCommand(7, "0")});
}

TEST(AMBrcReader, Timing) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyReader r;
  // Takes the start-up "37;0" out of the way, so that the next line read is the one from
  // StartTiming.
  ReadLines(r.pty, 1);
  r.Send(kPassing);  // timing stopped
  r.reader->StartTiming();
  EXPECT_EQ(ReadLines(r.pty, 1), std::vector<std::string>{AMBrcCommand(0, "10")});
  r.Send(kPassing);  // no clock reply yet
  EXPECT_EQ(r.window.Count(dmkPassing), 0u);

  // The clock reply sets the base: decoder time 100.000 becomes zero. The passing at 162.345 is
  // then 62.345 s later, shown as 0:01:02.345.
  r.Send(kClock);
  EXPECT_TRUE(r.reader->IsTimeSynchronised());
  r.Send(kPassing);
  auto passings = r.window.Of(dmkPassing);
  ASSERT_EQ(passings.size(), 1u);
  const TDecoderRecord& p = passings[0];
  EXPECT_EQ(p.role, 1u);
  EXPECT_EQ(p.transponder, 1234u);
  EXPECT_EQ(TimeText(p), "0:01:02.345");
  EXPECT_EQ(p.passingNumber, 1u);
  EXPECT_EQ(p.hits, 5u);
  EXPECT_EQ(p.strength, 80u);
  EXPECT_EQ(p.decoderFlags, 1u);
  // Follows from flags 1; the later passing with flags 0 reports the battery as good.
  EXPECT_TRUE(p.batteryLow);
  EXPECT_EQ(p.transponderVoltage, -1.0f);
  EXPECT_EQ(p.transponderTemperature, -1.0f);
  EXPECT_EQ(p.extraValue, 0u);

  // A passing must lie strictly after the base: 100.000 - 100.000 = 0 is dropped just like the
  // negative 99.999 - 100.000.
  r.Send(FrameAMBrc("@\t0\t2\t1234\t100.000\t5\t80\t0\t"));  // elapsed 0
  r.Send(FrameAMBrc("@\t0\t3\t1234\t99.999\t5\t80\t0\t"));   // before the base
  EXPECT_EQ(r.window.Count(dmkPassing), 1u);
  // 90100 - 100 = 90000 s, which is 25 hours: the hours run on past 24 instead of wrapping.
  r.Send(FrameAMBrc("@\t0\t4\t77\t90100.000\t5\t80\t0\t"));  // 25 hours
  passings = r.window.Of(dmkPassing);
  ASSERT_EQ(passings.size(), 2u);
  EXPECT_EQ(TimeText(passings[1]), "25:00:00.000");
  EXPECT_FALSE(passings[1].batteryLow);

  r.reader->StopTiming();
  r.Send(kPassing);
  EXPECT_EQ(r.window.Count(dmkPassing), 2u);
}

TEST(AMBrcReader, SilenceStatusOncePerSilence) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyReader r;
  r.reader->StartTiming();
  // Waiting for a clock message proves the reader thread is looping before the fake time jumps; a
  // jump made earlier could go unnoticed as silence.
  ASSERT_TRUE(r.window.WaitFor(dmkClock, 1));  // the loop runs
  // Counts disconnected statuses alone, because the barrier status from Send arrives as dmkStatus
  // too.
  const auto silences = [&] {
    size_t n = 0;
    for (const auto& s : r.window.Of(dmkStatus)) n += !s.connected;
    return n;
  };
  clock.Advance(7000);
  // Real time, as the fake clock does not make the thread run: it needs a few rounds in which it
  // could wrongly report.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(silences(), 0u);
  // The limit is exclusive: at exactly 7000 ms nothing is sent, at 7001 ms the silence is
  // reported.
  clock.Advance(1);  // a decoder that never spoke
  ASSERT_TRUE(r.window.WaitFor(dmkStatus, 1));
  clock.Advance(20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(silences(), 1u);
  EXPECT_FALSE(r.reader->IsConnected());

  // An empty Send still writes the barrier status, and that line arms the silence report again.
  r.Send("");  // a new line
  EXPECT_TRUE(r.reader->IsConnected());
  clock.Advance(7001);
  ASSERT_TRUE(r.window.WaitUntil([&] { return silences() == 2; }));
  clock.Advance(7001);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a third would come now
  EXPECT_EQ(silences(), 2u);
}

TEST(ThreadedAMBrcInit, AcknowledgementEndsTheWaitWhileTheReaderHandsOverAStatus) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  platform::PseudoTerminal pty;
  std::vector<uint32_t> kinds;
  // The handler runs on the thread that owns the target, here the test thread, so kinds needs no
  // lock.
  platform::MessageTarget window([&](uint32_t, platform::WParam w, platform::LParam) {
    kinds.push_back(static_cast<uint32_t>(w));
  });  // owned by this thread, which is not pumping yet
  TThSerAMBrc reader(3, platform::PortRef::Path(pty.SlavePath()), 1, TReaderEnv{});
  reader.Start();
  reader.SetWindow(&window);
  ReadLines(pty, 1);
  // The order matters: the status comes first, so the reader is stuck in its hand-over while the
  // acknowledgement still lies unread behind it.
  ASSERT_TRUE(pty.Write(Status(5) + kAck));
  // The reader is now blocked handing the status to this thread.
  pollfd pfd{window.WakeFd(), POLLIN, 0};
  // Returns once the hand-over is pending, so InitDecoder is sure to start in that state. It must
  // process window messages while it waits, or both threads would wait for each other.
  ASSERT_EQ(poll(&pfd, 1, 20000), 1);
  {
    // The fake clock stands still by itself, so a wait that missed the acknowledgement would have
    // no time-out to end it.
    decodertest::ClockWatchdog watchdog(clock, 20000);
    reader.InitDecoder();
  }
  EXPECT_EQ(clock.Now(), 5000u) << "the wait ended on its time-out";
  EXPECT_TRUE(reader.IsInitialised());
  EXPECT_EQ(kinds, std::vector<uint32_t>{dmkStatus});
  // "33" and "10" carry id 7, so InitDecoder sent them after its wait, when the acknowledgement
  // had supplied the id.
  EXPECT_EQ(ReadLines(pty, 3),
            (std::vector<std::string>{AMBrcCommand(7, "37;0"), AMBrcCommand(7, "33"),
                                      AMBrcCommand(7, "10")}));
}

// A call from inside the reader's own hand-over cannot get its reply (the
// reader waits for this very handler); it just ends after its time-out.
TEST(ThreadedAMBrcInit, CallInsideItsOwnHandOverEndsAfterItsTimeOut) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  platform::PseudoTerminal pty;
  TThSerAMBrc* reader = nullptr;
  // initialisedInside starts as true so that the final check passes only if the handler really ran
  // and stored false.
  bool nested = false, returned = false, initialisedInside = true;
  uint32_t waited = 0;
  platform::MessageTarget window([&](uint32_t, platform::WParam w, platform::LParam) {
    // nested keeps a further status from starting a second InitDecoder inside the first.
    if (w != dmkStatus || nested) return;
    nested = true;
    const uint32_t start = clock.Now();
    reader->InitDecoder();
    waited = clock.Now() - start;
    initialisedInside = reader->IsInitialised();
    returned = true;
  });
  TThSerAMBrc r(3, platform::PortRef::Path(pty.SlavePath()), 1, TReaderEnv{});
  reader = &r;
  r.Start();
  r.SetWindow(&window);
  ReadLines(pty, 1);
  ASSERT_TRUE(pty.Write(Status(5) + kAck));
  std::atomic<bool> stop{false};
  // Moves fake time 10 ms per real millisecond or so, letting the 3000 ms time-out pass in a
  // fraction of a second.
  std::thread ticker([&] {
    while (!stop) {
      clock.Advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Measured on the real clock, since the ticker drives the fake one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    // This is where the handler runs, and with it the nested InitDecoder, so the call blocks for
    // the whole time-out.
    window.ProcessPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Once the handler returned, the reader goes on and takes the acknowledgement.
  const bool initialisedAfter = window.WaitUntil([&] { return r.IsInitialised(); }, 5000);
  // The ticker is joined before any ASSERT, because a fatal check returns from the test and
  // destroying a running std::thread ends the program.
  stop = true;
  ticker.join();
  ASSERT_TRUE(returned);
  EXPECT_GE(waited, 3000u);
  EXPECT_FALSE(initialisedInside);
  EXPECT_TRUE(initialisedAfter);
}

TEST(ThreadedAMBrcInit, WithoutAcknowledgementReturnsAfter3000Ms) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyReader r;
  ReadLines(r.pty, 1);
  std::atomic<bool> returned{false};
  std::thread ticker([&] {
    while (!returned) {
      clock.Advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  r.reader->InitDecoder();
  returned = true;
  ticker.join();
  EXPECT_GE(clock.Now() - 5000u, 3000u);
  EXPECT_FALSE(r.reader->IsInitialised());
  // Both commands go out even without an acknowledgement, still with id 0, and the call leaves the
  // reader uninitialised.
  EXPECT_EQ(ReadLines(r.pty, 2),
            (std::vector<std::string>{AMBrcCommand(0, "33"), AMBrcCommand(0, "10")}));
}

// Fault: commands built on two threads at once garbled each other.
TEST(ThreadedAMBrcCommands, CommandsFromTwoThreadsArriveWhole) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  PtyReader r;
  constexpr int kEach = 150;
  std::vector<std::string> lines;
  // Reads while both sides write, so the pty's buffer does not fill up and hold them back. The 301
  // lines are one start-up "37;0", 150 answers to records and 150 user commands.
  std::thread collector([&] { lines = ReadLines(r.pty, 1 + 2 * kEach, 10000); });
  // Sends from this thread while the reader's own thread answers the records, so two threads build
  // commands at the same time.
  std::thread window([&] {
    for (int i = 0; i < kEach; ++i) r.reader->SendCommand("12345678901234567890");
  });
  // Id 256 has low byte 0, so every such line makes the reader send "37;0".
  std::string records;
  for (int i = 0; i < kEach; ++i) records += FrameAMBrc("$\t256\t0\t99\t0\t");
  ASSERT_TRUE(r.pty.Write(records.data(), records.size(), 10000));
  window.join();
  collector.join();
  ASSERT_EQ(lines.size(), 1u + 2 * kEach);
  size_t ack = 0, user = 0;
  for (const std::string& line : lines) {
    if (line == AMBrcCommand(0, "37;0"))
      ++ack;
    else if (line == AMBrcCommand(0, "12345678901234567890"))
      ++user;
    else
      ADD_FAILURE() << "garbled line: " << line;
  }
  EXPECT_EQ(ack, 1u + kEach);
  EXPECT_EQ(user, static_cast<size_t>(kEach));
}

// ---------------------------------------------------------------- USB

double ProcessCpuMs() {
  timespec ts{};
  // Counts CPU time of all threads in the process, so the reader thread is included while a
  // sleeping test adds almost nothing.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST(AMBrcUsb, EveryCaseOfUsbReachesTheUsbVariant) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  for (const char* text : {"usb", "USB", "Usb"}) {
    SCOPED_TRACE(text);
    platform::PseudoTerminal pty;
    platform::MemorySettings settings;
    // The first entry cannot be opened and is passed over, so the pty is the device that gets
    // used.
    settings.Set("usbDecoder", "/nonexistent/dev;" + pty.SlavePath());
    ASSERT_TRUE(pty.Write(kAck));  // so InitDecoder's wait ends at once
    Recorder window{Recorder::Where::kOwnThread};
    TReaderEnv env{&settings, nullptr};
    TDecoder decoder(&window.Target(), text, 0, 3, 1, "", "", "", env);
    EXPECT_EQ(decoder.GetDecoderType(), 3);
    EXPECT_EQ(decoder.GetPortDescription(), "USB");
    EXPECT_TRUE(decoder.IsConnected());
    // The first line comes from the start, the second from learning id 7 out of the
    // acknowledgement, the last two from InitDecoder.
    EXPECT_EQ(ReadLines(pty, 4),
              (std::vector<std::string>{AMBrcCommand(0, "37;0"), AMBrcCommand(7, "37;0"),
                                        AMBrcCommand(7, "33"), AMBrcCommand(7, "10")}));
  }
}

TEST(AMBrcUsb, ProtocolEndToEnd) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  platform::PseudoTerminal pty;
  platform::MemorySettings settings;
  settings.Set("usbDecoder", pty.SlavePath());
  Recorder window{Recorder::Where::kOwnThread};
  TThSerAMBrc reader(3, TUsbIndex{0}, 2, TReaderEnv{&settings, nullptr});
  reader.Start();
  reader.SetWindow(&window.Target());
  EXPECT_TRUE(reader.IsUsb());
  reader.StartTiming();
  // Without an InitDecoder call there is no "33"; the "10" here comes from StartTiming.
  EXPECT_EQ(ReadLines(pty, 2),
            (std::vector<std::string>{AMBrcCommand(0, "37;0"), AMBrcCommand(0, "10")}));
  ASSERT_TRUE(pty.Write(kClock + kPassing));
  ASSERT_TRUE(window.WaitFor(dmkPassing, 1));
  const auto p = window.Of(dmkPassing)[0];
  EXPECT_EQ(p.role, 2u);
  EXPECT_EQ(p.transponder, 1234u);
  EXPECT_EQ(TimeText(p), "0:01:02.345");
}

TEST(AMBrcUsb, NoDeviceGivesNoHandle) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  platform::PseudoTerminal pty;
  char dir[] = "/tmp/ambrc-usb-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string regular = std::string(dir) + "/file";
  const std::string missing = std::string(dir) + "/missing";
  std::ofstream(regular) << "keep";
  // Each setting leads to no usable device by another route; the regular file and the directory do
  // exist but are not devices.
  struct Case {
    const char* name;
    std::string setting;
    int index;
  } cases[] = {
      {"empty", "", 0},
      {"index past the list", pty.SlavePath(), 1},
      {"missing path", missing, 0},
      {"regular file", regular, 0},
      {"directory", dir, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemorySettings settings;
    settings.Set("usbDecoder", c.setting);
    Recorder window{Recorder::Where::kOwnThread};
    {
      // The inner scope destroys the reader before the messages are checked, so its shutdown is
      // covered as well.
      TThSerAMBrc reader(3, TUsbIndex{c.index}, 1, TReaderEnv{&settings, nullptr});
      reader.Start();
      reader.SetWindow(&window.Target());
      reader.InitDecoder();  // no handle: returns at once
      EXPECT_EQ(reader.StartTiming(), 0u);
      EXPECT_EQ(reader.GetPortDescription(), "USB");
      // Well past the 7000 ms silence limit: a reader without a handle reports no silence either.
      clock.Advance(8000);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_TRUE(window.Messages().empty());
  }
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);  // never created
  std::ifstream in(regular);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");  // never truncated or written
  // The pty was a working device at index 0, but index 1 was asked for; the reader must not fall
  // back to it, not even for a goodbye.
  EXPECT_EQ(pty.Read(100, 50), "");
  unlink(regular.c_str());
  rmdir(dir);
}

TEST(AMBrcUsb, HangUpGivesNoBusyLoopAndOneSilenceStatus) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  auto pty = std::make_unique<platform::PseudoTerminal>();
  platform::MemorySettings settings;
  settings.Set("usbDecoder", pty->SlavePath());
  Recorder window{Recorder::Where::kOwnThread};
  TThSerAMBrc reader(3, TUsbIndex{0}, 1, TReaderEnv{&settings, nullptr});
  reader.Start();
  reader.SetWindow(&window.Target());
  ASSERT_TRUE(pty->Write(Status(3)));
  ASSERT_TRUE(window.WaitFor(dmkStatus, 1));
  pty->ReleaseSlave();
  // With the master gone, the slave side counts as hung up and polls as ready at once, so a loop
  // that relies on poll to pause would spin.
  pty->CloseMaster();
  const double cpuBefore = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A spinning thread would use close to the full 500 ms of CPU; half of that leaves room for a
  // slow machine.
  EXPECT_LT(ProcessCpuMs() - cpuBefore, 250.0) << "the reader spins after the hang-up";
  clock.Advance(7001);
  ASSERT_TRUE(window.WaitFor(dmkStatus, 2));
  clock.Advance(7001);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto statuses = window.Of(dmkStatus);
  // One status from Status(3) and one for the silence; the second jump of 7001 ms adds none.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(statuses[1].connected);
  EXPECT_EQ(statuses[1].noise, -1);
}

// Fault: one process-wide pending-read flag let a second USB reader take or
// block the first one's reads.
TEST(ThreadedAMBrcUsb, TwoReadersDeliverTheirOwnPassings) {
  platform::FakeTickSource clock(5000);
  platform::ScopedTickSource scoped(&clock);
  platform::PseudoTerminal a, b;
  platform::MemorySettings settings;
  // The index given to each reader picks its entry from this list: 0 for a, 1 for b.
  settings.Set("usbDecoder", a.SlavePath() + ";" + b.SlavePath());
  Recorder window{Recorder::Where::kOwnThread};
  TReaderEnv env{&settings, nullptr};
  TThSerAMBrc first(3, TUsbIndex{0}, 1, env), second(3, TUsbIndex{1}, 2, env);
  for (TThSerAMBrc* r : {&first, &second}) {
    r->Start();
    // Both readers share one window, so the role is what tells their passings apart.
    r->SetWindow(&window.Target());
    r->StartTiming();
  }
  // Each reader needs its own clock line. With base 100.000, the times 101 to 120 give 1 to 20 s
  // elapsed, so no passing is dropped as too early.
  std::string linesA = kClock, linesB = kClock;
  for (int i = 1; i <= 20; ++i) {
    linesA += FrameAMBrc("@\t0\t" + std::to_string(i) + "\t111\t" + std::to_string(100 + i) +
                         ".000\t5\t80\t0\t");
    linesB += FrameAMBrc("@\t0\t" + std::to_string(i) + "\t222\t" + std::to_string(100 + i) +
                         ".000\t5\t80\t0\t");
  }
  // Writes b's lines alongside a's, so both readers have reads pending together.
  std::thread writeB([&] { EXPECT_TRUE(b.Write(linesB)); });
  ASSERT_TRUE(a.Write(linesA));
  writeB.join();
  ASSERT_TRUE(window.WaitFor(dmkPassing, 40));
  // Role 1 must carry 111 and role 2 must carry 222; a line taken by the wrong reader would show
  // up as a mismatch, and a lost or doubled one in the count of 2 * 20.
  for (const auto& p : window.Of(dmkPassing)) EXPECT_EQ(p.transponder, p.role == 1 ? 111u : 222u);
  EXPECT_EQ(window.Count(dmkPassing), 40u);
}

}  // namespace
}  // namespace decoders

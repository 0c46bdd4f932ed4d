// The P3 reader: records to messages, time base, status and texts, the
// start-up exchange with a loopback decoder, authentication, the serial
// variant over a pty, resend requests and replays, and discovery.
#include "decoders/SerAMBrc3.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "decoders/Decoder.h"
#include "decoders/P3Texts.h"
#include "platform/PseudoTerminal.h"
#include "platform/SettingsSource.h"
#include "platform/TickSource.h"
#include "platform/UserNotifier.h"
#include "tests/decoders/ClockWatchdog.h"
#include "tests/support/readers/P3Fakes.h"
#include "tests/support/readers/Recorder.h"

using decoders::P3BodyBuilder;
using decoders::TDecoderRecord;
using decoders::TThSerAMBrc3;
using decodertest::Recorder;
using p3test::Bytes;
using p3test::Frame;

namespace {

void Feed(TThSerAMBrc3& r, const Bytes& frame) {
  r.ParseP3Record(frame.data(), frame.size());
}

// Exposes what the tests check of the base's protected state.
class Rc3Probe : public TThSerAMBrc3 {
 public:
  using TThSerAMBrc3::TThSerAMBrc3;
  uint32_t LastData() const { return LastDataTick.load(); }
  // What the loop's silence check does after 7 s without data.
  void LoseConnection() { Connected = false; }
};

const Bytes kTimeRequest{0x8E, 0x02, 0x00, 0x00, 0x64, 0x34, 0x00, 0x00,
                         0x24, 0x00, 0x04, 0x00, 0x01, 0x00, 0x8F};
const Bytes kVersionRequest{0x8E, 0x02, 0x00, 0x00, 0xA1, 0x2E, 0x00, 0x00, 0x03, 0x00,
                            0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x8F};
const Bytes kNameRequest{0x8E, 0x02, 0x00, 0x00, 0x57, 0x06, 0x00, 0x00, 0x4A, 0x00,
                         0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x07, 0x00, 0x8F};
const Bytes kChallengeRequest{0x8E, 0x02, 0x00, 0x00, 0xFA, 0x0A, 0x00,
                              0x00, 0x1C, 0x00, 0x01, 0x00, 0x8F};
// Key 00112233 44556677 8899AABB CCDDEEFF, identifier 0x12345678, challenge
// 0x0123456789ABCDEF (computed independently).
const Bytes kChallengeAnswer{0x8E, 0x02, 0x00, 0x00, 0xB7, 0xAA, 0x00, 0x00, 0x1C,
                             0x00, 0x02, 0x08, 0x3E, 0x3A, 0x65, 0xC0, 0x92, 0x6B,
                             0x6C, 0x12, 0x03, 0x04, 0x78, 0x56, 0x34, 0x12, 0x8F};

constexpr uint64_t kDecoderClock = 5000000000ull;
// A first time reply at kDecoderClock makes this the base: the margin before
// it leaves room for passings stamped before the reply.
constexpr uint64_t kFirstBase = kDecoderClock - TThSerAMBrc3::kFirstBaseMarginUs;
constexpr int64_t kMarginMs = TThSerAMBrc3::kFirstBaseMarginUs / 1000;

Bytes TimeReply(uint64_t clock = kDecoderClock) {
  return Frame(P3BodyBuilder(36).U64(1, clock));
}

Bytes VersionReply() {
  P3BodyBuilder b(3);
  b.U32(1, 0x1234ABCD);
  p3test::Text(b, 2, "P3 decoder");
  p3test::Text(b, 3, std::string("4.2\0junk", 8));
  b.U32(4, 1700000000);
  return Frame(b);
}

Bytes NameReply() {
  P3BodyBuilder b(74);
  p3test::Text(b, 1, "Loop A");
  b.U32(2, 0xBEEF).U32(4, 3);
  return Frame(b);
}

Bytes StatusFrame(int noise = 12) {
  return Frame(P3BodyBuilder(2).U32(1, noise).U32(7, 31).U32(12, 125));
}

// Answers the start-up requests like a decoder.
std::vector<Bytes> DecoderAnswers(const decoders::P3Record& req) {
  switch (req.Type()) {
    case 36:
      return {TimeReply()};
    case 3:
      return {VersionReply()};
    case 74:
      return {NameReply()};
    case 28:
      if (req.Find(2)) return {};  // an answer
      return {Frame(P3BodyBuilder(28).U64(1, 0x0123456789ABCDEFull))};
    default:
      return {};
  }
}

platform::MemorySettings AuthSettings() {
  platform::MemorySettings s;
  s.Set("p3AuthKey", "00112233445566778899AABBCCDDEEFF");
  s.Set("p3ProgramId", "12345678");
  return s;
}

Bytes Passing(uint32_t number, uint32_t transponder, uint64_t clock) {
  return Frame(
      P3BodyBuilder(1).U32(1, number).U32(3, transponder).U64(4, clock).U32(5, 88).U32(6, 9));
}

// The log lines of a reader (it logs on its own thread).
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  decoders::TReaderEnv Env() {
    decoders::TReaderEnv env;
    env.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(line);
    };
    return env;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

// A reader without a port whose messages go to a target on this thread.
struct Bench {
  Recorder rec;
  platform::RecordingNotifier notifier;
  platform::MemorySettings settings;
  Rc3Probe reader{4, platform::PortRef{}, 1, decoders::TReaderEnv{&settings, &notifier}};
  Bench() {
    reader.SetWindow(&rec.Target());
    reader.StartTiming();  // no port: returns at once, timing runs
    reader.SetTimeReference(1000000);
  }
};

}  // namespace

// ---------------------------------------------------------------- passings

TEST(P3Passings, TableOfRecords) {
  struct Case {
    const char* name;
    P3BodyBuilder body;
    bool delivered;
    uint32_t transponder;
    int64_t timeMs;
  };
  auto p = [](uint64_t clock) { return P3BodyBuilder(1).U32(1, 5).U32(3, 77).U64(4, clock); };
  auto code = [](const std::string& text) {
    P3BodyBuilder b(1);
    b.U32(1, 5).U32(3, 77).U64(4, 2000000);
    return p3test::Text(b, 10, text);
  };
  const Case cases[] = {
      {"base 1 s, clock 63.345 s", p(63345000), true, 77, 62345},
      {"at the base", p(1000000), false, 0, 0},
      {"before the base", p(500000), false, 0, 0},
      {"less than 1 ms after", p(1000999), false, 0, 0},
      {"hours beyond 16 bits", p(1000000 + 65536ull * 3600000000ull), false, 0, 0},
      {"hours at 65535", p(1000000 + 65535ull * 3600000000ull), true, 77, 65535ll * 3600000},
      {"code with number", code("AB-1234567"), true, 1234567, 1000},
      {"code without number", code("AB-XYZ"), true, 11, 1000},
      {"code beyond 32 bits", code("AB-4294967296"), true, 11, 1000},
      {"three characters", code("ABC"), true, 77, 1000},
      {"no transponder", P3BodyBuilder(1).U32(1, 5).U64(4, 2000000), false, 0, 0},
  };
  for (const auto& c : cases) {
    Bench b;
    b.reader.ParseP3Record(Frame(c.body).data(), Frame(c.body).size());
    const auto got = b.rec.Passings();
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.name;
    if (!c.delivered) {
      EXPECT_EQ(b.reader.GetCounters().dropped, 1u) << c.name;
      continue;
    }
    EXPECT_EQ(got[0].transponder, c.transponder) << c.name;
    EXPECT_EQ(decoders::RecordTimeMs(got[0]), c.timeMs) << c.name;
  }
}

// Cut to 32 bits, 0x1_0000_0005 would be kart 5: such a passing is dropped
// as malformed.
TEST(P3Passings, TransponderWiderThan32BitsIsMalformed) {
  Bench b;
  const Bytes wide = Frame(P3BodyBuilder(1).U32(1, 5).U64(3, 0x1'0000'0005ull).U64(4, 2000000));
  b.reader.ParseP3Record(wide.data(), wide.size());
  EXPECT_TRUE(b.rec.Passings().empty());
  EXPECT_EQ(b.reader.GetCounters().malformed, 1u);
  const Bytes fits = Frame(P3BodyBuilder(1).U32(1, 6).U64(3, 0xFFFF'FFFFull).U64(4, 2000000));
  b.reader.ParseP3Record(fits.data(), fits.size());
  ASSERT_EQ(b.rec.Passings().size(), 1u);
  EXPECT_EQ(b.rec.Passings()[0].transponder, 0xFFFF'FFFFu);
}

// A passing whose length field claims 65,535 bytes, checksum and all: bad
// input, never a passing.
TEST(P3Passings, ALengthFieldThatLiesIsRefused) {
  Bench b;
  Bytes plain;
  const Bytes good = Passing(1, 4711, 63345000);
  ASSERT_TRUE(decoders::UnescapeP3Frame(good.data(), good.size(), plain));
  plain[2] = plain[3] = 0xFF;
  plain[4] = plain[5] = 0;
  const uint16_t crc = p3test::Crc(plain.data(), plain.size());
  plain[4] = crc & 0xFF;
  plain[5] = crc >> 8;
  Bytes lying{0x8E};
  for (size_t i = 1; i + 1 < plain.size(); ++i) {
    if (plain[i] >= 0x8D && plain[i] <= 0x8F) {
      lying.push_back(0x8D);
      lying.push_back(static_cast<uint8_t>(plain[i] + 0x20));
    } else {
      lying.push_back(plain[i]);
    }
  }
  lying.push_back(0x8F);
  Feed(b.reader, lying);
  EXPECT_TRUE(b.rec.Passings().empty());
  EXPECT_EQ(b.reader.GetCounters().malformed, 1u);
  EXPECT_EQ(b.reader.GetCounters().checksum, 0u);
  Feed(b.reader, good);
  EXPECT_EQ(b.rec.Passings().size(), 1u);
}

TEST(P3Passings, SignalDataAndDefaults) {
  Bench b;
  Feed(b.reader, Frame(P3BodyBuilder(1)
                           .U32(1, 42)
                           .U32(3, 1234)
                           .U64(4, 63345000)
                           .U32(5, 130)
                           .U32(6, 17)
                           .U32(8, 0x5)
                           .U32(0x30, 37)
                           .U32(0x31, 125)
                           .U32(0x40, 0xABCD)));
  Feed(b.reader, Frame(P3BodyBuilder(1).U32(3, 99).U64(4, 3000000)));
  const auto got = b.rec.Passings();
  ASSERT_EQ(got.size(), 2u);
  const TDecoderRecord& a = got[0];
  EXPECT_EQ(a.role, 1u);
  EXPECT_EQ(a.hours, 0);
  EXPECT_EQ(a.minutes, 1);
  EXPECT_EQ(a.seconds, 2);
  EXPECT_EQ(a.milliseconds, 345);
  EXPECT_EQ(a.passingNumber, 42u);
  EXPECT_EQ(a.strength, 130u);
  EXPECT_EQ(a.hits, 17u);
  EXPECT_TRUE(a.batteryLow);
  EXPECT_EQ(a.decoderFlags, 5u);
  EXPECT_FLOAT_EQ(a.transponderVoltage, 3.7f);
  EXPECT_FLOAT_EQ(a.transponderTemperature, 25.0f);
  EXPECT_EQ(a.extraValue, 0xABCDu);
  EXPECT_FALSE(a.resendEnd);
  const TDecoderRecord& d = got[1];  // absent fields: 0 and the defaults
  EXPECT_EQ(d.passingNumber, 0u);
  EXPECT_EQ(d.hits, 0u);
  EXPECT_EQ(d.strength, 0u);
  EXPECT_FALSE(d.batteryLow);
  EXPECT_EQ(d.extraValue, 0u);
  EXPECT_FLOAT_EQ(d.transponderVoltage, -1.0f);
  EXPECT_FLOAT_EQ(d.transponderTemperature, -1.0f);
}

// A passing dropped for its time is never dropped in silence.
TEST(P3Passings, APassingDroppedForItsTimeIsLogged) {
  std::vector<std::string> logs;
  Recorder rec;
  decoders::TReaderEnv env;
  env.log = [&](const std::string& line) { logs.push_back(line); };
  TThSerAMBrc3 reader(4, platform::PortRef{}, 1, env);
  reader.SetWindow(&rec.Target());
  reader.StartTiming();
  reader.SetTimeReference(5000000);
  Feed(reader, Passing(7, 1234, 4000000));
  Feed(reader, Passing(8, 1234, 5000000));
  reader.SetTimeReference(0);
  Feed(reader, Passing(9, 1234, 6000000));
  EXPECT_TRUE(rec.Passings().empty());
  EXPECT_EQ(reader.GetCounters().dropped, 3u);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0].find("passing 7 (transponder field 1234"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("at or before the time base (-1000 ms)"), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find("at or before the time base (0 ms)"), std::string::npos) << logs[1];
  EXPECT_NE(logs[2].find("no time base"), std::string::npos) << logs[2];
}

TEST(P3Passings, TimeBaseZeroAndStoppedTimingDrop) {
  Bench b;
  b.reader.SetTimeReference(0);
  Feed(b.reader, Passing(1, 5, 63345000));
  EXPECT_TRUE(b.rec.Passings().empty());
  EXPECT_EQ(b.reader.GetCounters().dropped, 1u);

  Bench s;
  s.reader.StopTiming();
  Feed(s.reader, Passing(1, 5, 63345000));
  EXPECT_TRUE(s.rec.Passings().empty());
}

TEST(P3Passings, ResendWindowAndEnd) {
  for (bool useTo : {false, true}) {
    Bench b;
    b.reader.StopTiming();  // a resend delivers without timing
    EXPECT_FALSE(b.reader.RequestResend(10, 20, useTo, 1000000, nullptr));  // no port: not sent
    EXPECT_TRUE(b.reader.IsResendMode());
    for (uint32_t n : {9u, 10u, 20u, 21u}) Feed(b.reader, Passing(n, 100 + n, 2000000));
    Feed(b.reader, Frame(P3BodyBuilder(4).U32(2, 21)));
    EXPECT_FALSE(b.reader.IsResendMode());
    Feed(b.reader, Passing(15, 115, 2000000));  // after the end, with timing stopped
    const auto got = b.rec.Passings();
    std::vector<uint32_t> numbers;
    for (const auto& p : got) numbers.push_back(p.passingNumber);
    const std::vector<uint32_t> want =
        useTo ? std::vector<uint32_t>{10, 20, 21} : std::vector<uint32_t>{10, 20, 21, 21};
    EXPECT_EQ(numbers, want) << useTo;
    const TDecoderRecord& end = got.back();
    EXPECT_EQ(end.transponder, 0u);
    EXPECT_TRUE(end.resendEnd);
    EXPECT_EQ(end.hits, decoders::kNoValue);
    EXPECT_EQ(end.strength, decoders::kNoValue);
    EXPECT_EQ(decoders::RecordTimeMs(end), 0);
  }
}

TEST(P3Passings, ChecksumFailureRefreshesConnection) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource scoped(&clock);
  Bench b;
  clock.Set(5000);
  Bytes bad = Passing(1, 5, 63345000);
  bad[12] ^= 1;
  Feed(b.reader, bad);
  EXPECT_EQ(b.reader.GetErrorCode(), -5);
  EXPECT_TRUE(b.reader.IsConnected());
  EXPECT_EQ(b.reader.LastData(), 5000u);
  EXPECT_EQ(b.reader.GetCounters().checksum, 1u);
  EXPECT_TRUE(b.rec.Passings().empty());
}

TEST(P3Passings, RawLogPrecedesTheRecord) {
  Bench b;
  b.reader.SetLogMode(true);
  std::vector<uint32_t> order;
  b.rec.OnMessage([&](const decodertest::Recorded& m) { order.push_back(m.kind); });
  P3BodyBuilder body(1);
  body.U32(1, 7)
      .U32(3, 1234)
      .U64(4, 63345000)
      .Bytes(0x81, reinterpret_cast<const uint8_t*>("\x01\x02\x03\x00"), 4);
  Feed(b.reader, Frame(body));
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 0}));
  const auto raws = b.rec.Raws();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].recordType, 1u);
  EXPECT_EQ(raws[0].length, raws[0].bytes.size());
  EXPECT_EQ(raws[0].text,
            "<1 = 7,\"\x07\"><3 = 1234,\"\xD2\x04\"><4 = 63345000,\"h\x91\xC6\x03\"><129 = "
            "197121,\"\x01\x02\x03\">");
}

// ---------------------------------------------------------------- status and texts

TEST(P3Status, ValuesPersistAndTexts) {
  Bench b;
  Feed(b.reader, Frame(P3BodyBuilder(2).U32(1, 40).U32(6, 1).U32(7, 27).U32(10, 9).U32(12, 124)));
  Feed(b.reader, Frame(P3BodyBuilder(2).U32(1, 41)));  // no 6, 7, 10, 12
  Feed(b.reader, VersionReply());
  Feed(b.reader, NameReply());
  const auto st = b.rec.Statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].noise, 40);
  EXPECT_FLOAT_EQ(st[0].temperature, 27.0f);
  EXPECT_NEAR(st[0].inputVoltage, 12.4f, 1e-5);
  EXPECT_TRUE(st[0].satelliteData);
  EXPECT_EQ(st[0].satellites, 9);
  EXPECT_TRUE(st[0].connected);
  EXPECT_EQ(st[1].noise, 41);
  EXPECT_FLOAT_EQ(st[1].temperature, -1.0f);
  EXPECT_FLOAT_EQ(st[1].inputVoltage, -1.0f);
  EXPECT_TRUE(st[1].satelliteData);
  EXPECT_EQ(st[1].satellites, 9);
  EXPECT_EQ(b.reader.GetVersionInfo(), "0x1234abcd \"P3 decoder\" \"4.2\" 14/11/2023");
  EXPECT_EQ(b.reader.GetNameInfo(), "0xbeef \"Loop A\" 3");
}

TEST(P3Status, UnsynchronisedStatusRepeatsTheRequests) {
  platform::PseudoTerminal pty;
  Recorder rec;
  platform::MemorySettings settings = AuthSettings();
  TThSerAMBrc3 r(4, platform::PortRef::Path(pty.SlavePath()), 1,
                 decoders::TReaderEnv{&settings, nullptr});
  r.SetWindow(&rec.Target());
  Feed(r, StatusFrame());  // no thread: parsed here
  Bytes want = kTimeRequest;
  for (const Bytes* b : {&kVersionRequest, &kNameRequest, &kChallengeRequest})
    want.insert(want.end(), b->begin(), b->end());
  const std::string got = pty.Read(want.size());
  EXPECT_EQ(p3test::Hex(Bytes(got.begin(), got.end())), p3test::Hex(want));
  Feed(r, TimeReply());
  Feed(r, StatusFrame());
  EXPECT_TRUE(pty.Read(1, 100).empty());
  EXPECT_EQ(rec.Statuses().size(), 2u);
}

// On a serial line a decoder that fell silent long enough to end the
// connection and then speaks again may have been restarted: it is asked its
// time, texts and challenge again, as at start-up.
TEST(P3Status, SpeakingAgainAfterASilenceAsksAgain) {
  platform::PseudoTerminal pty;
  Recorder rec;
  platform::MemorySettings settings = AuthSettings();
  Rc3Probe r(4, platform::PortRef::Path(pty.SlavePath()), 1, decoders::TReaderEnv{&settings, nullptr});
  r.SetWindow(&rec.Target());
  Feed(r, TimeReply());  // no thread: parsed here
  Feed(r, StatusFrame());
  EXPECT_TRUE(pty.Read(1, 100).empty());
  r.LoseConnection();
  Feed(r, StatusFrame());
  Bytes want = kTimeRequest;
  for (const Bytes* b : {&kVersionRequest, &kNameRequest, &kChallengeRequest})
    want.insert(want.end(), b->begin(), b->end());
  const std::string got = pty.Read(want.size());
  EXPECT_EQ(p3test::Hex(Bytes(got.begin(), got.end())), p3test::Hex(want));
  EXPECT_TRUE(r.IsConnected());
}

// ---------------------------------------------------------------- loopback decoder

TEST(P3Network, InitDecoderExchangesInOrderAndAnswersTheChallenge) {
  p3test::FakeTcpDecoder fake;
  fake.SetResponder(DecoderAnswers);
  Recorder rec;
  platform::MemorySettings settings = AuthSettings();
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource useClock(&clock);
  std::unique_ptr<decoders::TDecoder> made;
  {
    decodertest::ClockWatchdog watchdog(clock, 20000);
    made = std::make_unique<decoders::TDecoder>(&rec.Target(), fake.HostText(), 0, 4, 1, "", "", "",
                                                decoders::TReaderEnv{&settings, nullptr});
  }
  EXPECT_EQ(clock.Now(), 1000u) << "a wait of InitDecoder ended on its time-out";
  decoders::TDecoder& d = *made;
  ASSERT_TRUE(fake.WaitReceived(5));
  const auto got = fake.Received();
  const Bytes* want[] = {&kTimeRequest, &kVersionRequest, &kNameRequest, &kChallengeRequest,
                         &kChallengeAnswer};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p3test::Hex(got[i]), p3test::Hex(*want[i])) << i;
  EXPECT_TRUE(d.IsTimeSynchronised());
  EXPECT_EQ(d.GetVersionInfo(), "0x1234abcd \"P3 decoder\" \"4.2\" 14/11/2023");
  EXPECT_EQ(d.GetNameInfo(), "0xbeef \"Loop A\" 3");
  EXPECT_EQ(d.GetPortDescription(), fake.HostText());
  EXPECT_EQ(d.StartTiming(), kFirstBase);

  // Passings are timed against that clock, less the margin.
  fake.Send(Passing(1, 4711, kDecoderClock + 83456789));
  ASSERT_TRUE(rec.WaitUntil([&] { return !rec.Passings().empty(); }));
  EXPECT_EQ(decoders::RecordTimeMs(rec.Passings()[0]), kMarginMs + 83456);
}

TEST(P3Network, WithoutAuthSettingsNoChallengeIsAskedOrAnswered) {
  p3test::FakeTcpDecoder fake;
  fake.SetResponder(DecoderAnswers);
  Recorder rec;
  platform::MemorySettings settings;
  settings.Set("p3AuthKey", "00112233445566778899AABBCCDDEEF");  // 31 digits: malformed
  platform::RecordingNotifier notifier;
  decoders::TDecoder d(&rec.Target(), fake.HostText(), 0, 4, 1, "", "", "",
                       decoders::TReaderEnv{&settings, &notifier});
  ASSERT_TRUE(fake.WaitReceived(3));
  fake.Send(Frame(P3BodyBuilder(28).U64(1, 0x0123456789ABCDEFull)));
  fake.Send(StatusFrame());  // synchronised: no repeat of the requests
  ASSERT_TRUE(rec.WaitUntil([&] { return !rec.Statuses().empty(); }));
  rec.WaitUntil([] { return false; }, 150);
  EXPECT_EQ(fake.Received().size(), 3u);
  // No box from the reader: the program tells the operator once, in its
  // status bar (laps/DecoderBoard).
  EXPECT_TRUE(notifier.Notices().empty());
}

TEST(P3Network, ReconnectsAfterThePeerCloses) {
  p3test::FakeTcpDecoder fake;
  Recorder rec;
  TThSerAMBrc3 r(4, fake.HostText(), 1, decoders::TReaderEnv{});
  r.Start();
  r.SetWindow(&rec.Target());
  ASSERT_TRUE(fake.WaitAccepted(1));
  ASSERT_TRUE(rec.WaitUntil([&] { return r.IsTcpConnected(); }));
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(r.TcpFd(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(r.TcpFd(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 8);
  ASSERT_EQ(getsockopt(r.TcpFd(), IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 3);
  fake.CloseClient();
  ASSERT_TRUE(fake.WaitAccepted(2, 5000));
  ASSERT_TRUE(rec.WaitUntil([&] { return r.IsTcpConnected(); }));
  EXPECT_TRUE(r.WriteP3Frame(P3BodyBuilder(36).Empty(4).Empty(1).Body()));
  ASSERT_TRUE(fake.WaitReceived(1));
}

// A decoder whose session drops and comes back 120 s later: its passings are
// timed on from where the timing was, whether its clock ran on (a network
// break) or began again an hour lower (a restarted decoder); a passing that
// arrives before the new session's time reply waits for it. Before, every
// passing after a restart was dropped as "at or before the base".
TEST(P3Network, ANewSessionGetsATimeBaseThatCarriesTheTimingOn) {
  struct Case {
    const char* name;
    int64_t clockJumpUs;  // how far the decoder's clock moved besides the 120 s
    bool newBase;
  };
  const Case cases[] = {
      {"network break: the clock ran on", 2500, false},
      {"restarted decoder: the clock an hour back", -3600000000ll, true},
  };
  for (const Case& c : cases) {
    platform::FakeTickSource clock(1000);
    platform::ScopedTickSource useClock(&clock);
    std::atomic<uint64_t> decoderClock{kDecoderClock};
    std::atomic<bool> passingFirst{false};
    p3test::FakeTcpDecoder fake;
    fake.SetResponder([&](const decoders::P3Record& req) {
      if (req.Type() != 36) return DecoderAnswers(req);
      std::vector<Bytes> out;
      if (passingFirst.exchange(false)) out.push_back(Passing(2, 202, decoderClock + 1000000));
      out.push_back(TimeReply(decoderClock));
      return out;
    });
    Recorder rec;
    LogLines log;
    TThSerAMBrc3 r(4, fake.HostText(), 1, log.Env());
    r.Start();
    r.SetWindow(&rec.Target());
    {
      decodertest::ClockWatchdog watchdog(clock, 20000);
      r.InitDecoder();
      EXPECT_EQ(r.StartTiming(), kFirstBase) << c.name;
    }
    fake.Send(Passing(1, 101, kDecoderClock + 60000000));
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 1; })) << c.name;

    const size_t asked = fake.Received().size();
    fake.CloseClient();
    ASSERT_TRUE(rec.WaitUntil([&] { return !r.IsTcpConnected(); })) << c.name;
    decoderClock = kDecoderClock + 120000000 + c.clockJumpUs;
    passingFirst = true;
    clock.Advance(120000);  // the reconnection is paced on this clock
    // Pumped: the reader hands its clock and silence messages over meanwhile.
    ASSERT_TRUE(rec.WaitUntil([&] { return fake.Received().size() >= asked + 3; })) << c.name;
    EXPECT_EQ(fake.Received()[asked][8], 36) << c.name;
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 2; })) << c.name;
    for (uint32_t k = 1; k <= 8; ++k)
      fake.Send(Passing(10 + k, 300 + k, decoderClock + k * 10000000ull));
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 10; })) << c.name;

    const auto got = rec.Passings();
    const auto expectedMs = [&](uint64_t offsetUs) {
      return kMarginMs + static_cast<int64_t>(120000000 + (c.newBase ? 0 : c.clockJumpUs) + offsetUs) / 1000;
    };
    EXPECT_EQ(decoders::RecordTimeMs(got[0]), kMarginMs + 60000) << c.name;
    EXPECT_EQ(got[1].transponder, 202u) << c.name;
    EXPECT_EQ(decoders::RecordTimeMs(got[1]), expectedMs(1000000)) << c.name;
    for (uint32_t k = 1; k <= 8; ++k) {
      EXPECT_EQ(got[1 + k].transponder, 300 + k) << c.name;
      EXPECT_EQ(decoders::RecordTimeMs(got[1 + k]), expectedMs(k * 10000000ull)) << c.name << k;
    }
    EXPECT_EQ(r.GetCounters().dropped, 0u) << c.name;
    const std::vector<std::string> logs = log.Lines();
    ASSERT_EQ(logs.size(), c.newBase ? 1u : 0u) << c.name;
    if (c.newBase) {
      EXPECT_NE(logs[0].find("new time base"), std::string::npos) << logs[0];
    }
  }
}

// The window starts timing seconds after the decoders synchronised (the rest
// of the start-up, or the other decoders of a settings restart): what the
// decoder sends meanwhile is held and timed in the frame of the
// synchronisation, with the manual start signal in the same frame. Before,
// every passing of that gap was dropped without a trace.
TEST(P3Network, PassingsBetweenSynchronisationAndStartTimingAreAllTimed) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource useClock(&clock);
  p3test::FakeTcpDecoder fake;
  // The decoder's clock runs with the reader's: a later time request would
  // give a later base.
  fake.SetResponder([&](const decoders::P3Record& req) {
    if (req.Type() == 36) return std::vector<Bytes>{TimeReply(kDecoderClock + (clock.Now() - 1000) * 1000ull)};
    return DecoderAnswers(req);
  });
  Recorder rec;
  std::unique_ptr<decoders::TDecoder> d;
  {
    decodertest::ClockWatchdog watchdog(clock, 20000);
    d = std::make_unique<decoders::TDecoder>(&rec.Target(), fake.HostText(), 0, 4, 1, "", "", "",
                                             decoders::TReaderEnv{});
  }
  ASSERT_TRUE(d->IsTimeSynchronised());
  for (uint32_t k = 1; k <= 5; ++k) {
    clock.Advance(500);
    fake.Send(Passing(k, 100 + k, kDecoderClock + k * 500000ull));
  }
  fake.Send(StatusFrame());  // delivered at once: the passings before it were read
  ASSERT_TRUE(rec.WaitUntil([&] { return !rec.Statuses().empty(); }));
  EXPECT_TRUE(rec.Passings().empty()) << "timed before StartTiming";

  EXPECT_EQ(d->StartTiming(), kFirstBase);
  fake.Send(Passing(6, 106, kDecoderClock + 3000000));
  d->SetManualTransponder(decoders::kStartSignal);  // at 2.5 s of the reader's clock
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 7; }));
  const auto got = rec.Passings();
  for (uint32_t k = 1; k <= 5; ++k) {  // in order, before anything later
    EXPECT_EQ(got[k - 1].transponder, 100 + k);
    EXPECT_EQ(decoders::RecordTimeMs(got[k - 1]), kMarginMs + k * 500) << k;
  }
  std::map<uint32_t, int64_t> later;  // either may come first
  for (size_t i = 5; i < got.size(); ++i) later[got[i].transponder] = decoders::RecordTimeMs(got[i]);
  const std::map<uint32_t, int64_t> want{{106, kMarginMs + 3000}, {decoders::kStartSignal, kMarginMs + 2500}};
  EXPECT_EQ(later, want);
  EXPECT_EQ(d->GetCounters().dropped, 0u);
}

// InitDecoder gave up (the decoder was off); when it comes up, its first
// session asks the time, and the passings it sends before the reply are
// timed too. Before, that session asked nothing and every passing was
// dropped as "no time base" until a status record made the reader ask.
TEST(P3Network, ADecoderThatComesUpAfterInitDecoderGaveUpLosesNoPassing) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource useClock(&clock);
  decodertest::StubResolver resolver;  // the decoder is not there until resolved
  p3test::FakeTcpDecoder fake;
  fake.SetResponder([&](const decoders::P3Record& req) {
    if (req.Type() != 36) return DecoderAnswers(req);
    // Two passings were on their way when the request came, one of them
    // from before the margin.
    return std::vector<Bytes>{Passing(1, 101, kFirstBase - 400000), Passing(2, 102, kDecoderClock),
                              TimeReply()};
  });
  Recorder rec;
  std::vector<std::string> logs;
  decoders::TReaderEnv env{nullptr, nullptr, &resolver};
  env.log = [&](const std::string& line) { logs.push_back(line); };
  TThSerAMBrc3 r(4, "decoder.invalid:" + std::to_string(fake.Port()), 1, env);
  r.SetWindow(&rec.Target());
  r.Start();
  std::atomic<bool> gaveUp{false};
  std::thread time([&] {  // the connection wait runs out
    while (!gaveUp) {
      clock.Advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  r.InitDecoder();
  gaveUp = true;
  time.join();
  EXPECT_FALSE(r.IsTimeSynchronised());
  EXPECT_EQ(r.StartTiming(), 0u);  // nothing to ask yet

  resolver.Last()->Resolve(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 2; }));
  fake.Send(Passing(3, 103, kDecoderClock + 1000000));
  r.SetManualTransponder(decoders::kStartSignal);
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 4; }));
  std::map<uint32_t, int64_t> times;  // the manual one may come before 103
  for (const auto& p : rec.Passings()) times[p.transponder] = decoders::RecordTimeMs(p);
  // The base lies 1 ms before the earliest passing; the reader's clock with it.
  const int64_t reply = kMarginMs + 401;
  const std::map<uint32_t, int64_t> want{
      {101, 1}, {102, reply}, {103, reply + 1000}, {decoders::kStartSignal, reply}};
  EXPECT_EQ(times, want);
  EXPECT_EQ(r.GetCounters().dropped, 0u);
  EXPECT_TRUE(logs.empty()) << logs.front();
}

// A decoder reports a crossing once the kart has left the loop, so passings
// stamped before the first time reply come right behind it (0.4 ms and 50 ms
// before it, seen at starts), or after StartTiming. Each is timed within the
// first base's margin; one at the base itself is dropped and logged, as any
// passing before the base is. Before, all of them were dropped as "at or
// before the time base".
TEST(P3Network, PassingsStampedBeforeTheFirstTimeReplyAreTimed) {
  p3test::FakeTcpDecoder fake;
  fake.SetResponder([&](const decoders::P3Record& req) {
    std::vector<Bytes> out = DecoderAnswers(req);
    if (req.Type() == 36) {
      out.push_back(Passing(1, 101, kDecoderClock - 400));
      out.push_back(Passing(2, 102, kDecoderClock - 50000));
      out.push_back(Passing(3, 103, kFirstBase + 1000));
      out.push_back(Passing(4, 104, kFirstBase));
    }
    return out;
  });
  Recorder rec;
  LogLines log;
  decoders::TDecoder d(&rec.Target(), fake.HostText(), 0, 4, 1, "", "", "", log.Env());
  ASSERT_TRUE(d.IsTimeSynchronised());
  EXPECT_EQ(d.StartTiming(), kFirstBase);
  fake.Send(Passing(5, 105, kDecoderClock - 30000));
  fake.Send(Passing(6, 106, kDecoderClock + 1000000));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 5; }));
  std::map<uint32_t, int64_t> times;
  for (const auto& p : rec.Passings()) times[p.transponder] = decoders::RecordTimeMs(p);
  const std::map<uint32_t, int64_t> want{{101, 4999}, {102, 4950}, {103, 1}, {105, 4970}, {106, 6000}};
  EXPECT_EQ(times, want);
  EXPECT_EQ(d.GetCounters().dropped, 1u);
  const std::vector<std::string> logs = log.Lines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("passing 4 (transponder field 104"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("at or before the time base (0 ms)"), std::string::npos) << logs[0];
}

namespace {

// 60 passings of 45 bytes: more than one read of the reader (2000 bytes), so
// some are still unread on the line while it hands over the first.
Bytes PassingBurst(uint32_t first, uint32_t count, uint32_t transponder) {
  Bytes burst;
  for (uint32_t k = 0; k < count; ++k) {
    const Bytes f = Passing(first + k, transponder + k, kDecoderClock + (k + 1) * 1000000ull);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  return burst;
}

// Waits, without delivering, until a message of a reader waits on `target`.
bool MessagePending(platform::MessageTarget& target) {
  pollfd p{target.WakeFd(), POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

}  // namespace

// A reader being freed delivers what it has in hand: timing, the passing it
// is blocked handing over, those behind it in what it read and those still
// unread on the line; before StartTiming, those it holds. Without its final
// delivery (a stop alone) nothing goes unsaid: each passing the stop cancels
// or finds held is counted and logged. Before, the stop cancelled the
// hand-over and closed the line, the held passings went with the reader,
// and none of it was counted.
TEST(P3Network, AReaderBeingFreedDeliversWhatItHasInHand) {
  constexpr uint32_t kCount = 60;
  for (const bool timing : {true, false}) {
    for (const bool final : {true, false}) {
      SCOPED_TRACE(std::string(timing ? "timing" : "holding") + (final ? ", final delivery" : ", stop"));
      p3test::FakeTcpDecoder fake;
      fake.SetResponder(DecoderAnswers);
      Recorder rec;  // delivers only while the test waits on it
      LogLines log;
      auto d = std::make_unique<decoders::TDecoder>(&rec.Target(), fake.HostText(), 0, 4, 1, "", "",
                                                    "", log.Env());
      ASSERT_TRUE(d->IsTimeSynchronised());
      if (timing) d->StartTiming();
      Bytes burst = PassingBurst(1, timing ? kCount : 3, 1000);
      if (!timing) {  // the status comes once the passings before it are held
        const Bytes status = StatusFrame();
        burst.insert(burst.end(), status.begin(), status.end());
      }
      ASSERT_TRUE(fake.Send(burst));
      // Timing: the first is delivered, and the reader blocks on the second.
      if (timing) {
        ASSERT_TRUE(rec.WaitUntil([&] { return !rec.Passings().empty(); }));
      }
      ASSERT_TRUE(MessagePending(rec.Target()));
      const size_t sent = timing ? kCount : 3;
      if (final) {
        d->BeginFinalDelivery();
        ASSERT_TRUE(rec.WaitUntil([&] { return d->FinalDeliveryDone(); }, 10000));
        const auto counters = d->GetCounters();
        d.reset();
        ASSERT_EQ(rec.Passings().size(), sent);
        for (uint32_t k = 0; k < sent; ++k) EXPECT_EQ(rec.Passings()[k].transponder, 1000 + k);
        EXPECT_EQ(counters.dropped, 0u);
        EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
        continue;
      }
      d->GetReader().StopThread();
      const uint64_t dropped = d->GetCounters().dropped;
      d.reset();
      EXPECT_EQ(rec.Passings().size(), timing ? 1u : 0u);
      const std::vector<std::string> logs = log.Lines();
      EXPECT_GE(dropped, timing ? 1u : sent);
      ASSERT_EQ(logs.size(), dropped);
      for (const std::string& line : logs)
        EXPECT_NE(line.find(timing ? "not delivered: the reader was stopped" : "held when the reader stopped"),
                  std::string::npos)
            << line;
    }
  }
}

TEST(P3Network, SilenceGivesOneNotConnectedStatus) {
  platform::FakeTickSource clock(100);
  platform::ScopedTickSource scoped(&clock);
  p3test::FakeTcpDecoder fake;
  Recorder rec;
  TThSerAMBrc3 r(4, fake.HostText(), 1, decoders::TReaderEnv{});
  r.SetWindow(&rec.Target());
  r.Start();
  ASSERT_TRUE(fake.WaitAccepted(1));
  clock.Advance(7000);
  rec.WaitUntil([] { return false; }, 100);
  EXPECT_TRUE(rec.Statuses().empty());
  clock.Advance(1);
  ASSERT_TRUE(rec.WaitUntil([&] { return !rec.Statuses().empty(); }));
  clock.Advance(20000);
  rec.WaitUntil([] { return false; }, 150);
  const auto st = rec.Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].connected);
  EXPECT_EQ(st[0].noise, -1);
  EXPECT_FALSE(r.IsConnected());
  // The next record connects again.
  ASSERT_TRUE(fake.Send(StatusFrame()));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Statuses().size() == 2; }));
  EXPECT_TRUE(rec.Statuses()[1].connected);
}

TEST(P3Network, StatusDuringInitDecoderDoesNotSpoilTheWait) {
  p3test::FakeTcpDecoder fake;
  // The decoder reports its status before it answers the time request.
  fake.SetResponder([](const decoders::P3Record& req) {
    std::vector<Bytes> out;
    if (req.Type() == 36) out.push_back(StatusFrame());
    for (auto& b : DecoderAnswers(req)) out.push_back(b);
    return out;
  });
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource useClock(&clock);
  Recorder rec;
  TThSerAMBrc3 r(4, fake.HostText(), 1, decoders::TReaderEnv{});
  r.Start();
  r.SetWindow(&rec.Target());
  {
    decodertest::ClockWatchdog watchdog(clock, 20000);
    r.InitDecoder();
  }
  EXPECT_EQ(clock.Now(), 1000u) << "a wait of InitDecoder ended on its time-out";
  EXPECT_TRUE(r.IsTimeSynchronised());
  EXPECT_FALSE(r.GetNameInfo().empty());
  EXPECT_GE(rec.Statuses().size(), 1u);
}

TEST(P3Network, InitDecoderInsideOwnStatusHandlerReturnsAtOnce) {
  p3test::FakeTcpDecoder fake;
  // The decoder reports its status before it answers the session's first
  // time request: the handler runs while the reader has no time base.
  std::atomic<bool> statusSent{false};
  fake.SetResponder([&](const decoders::P3Record& req) {
    std::vector<Bytes> out;
    if (req.Type() == 36 && !statusSent.exchange(true)) out.push_back(StatusFrame());
    for (auto& b : DecoderAnswers(req)) out.push_back(b);
    return out;
  });
  Recorder rec;
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource useClock(&clock);
  TThSerAMBrc3 r(4, fake.HostText(), 1, decoders::TReaderEnv{});
  std::atomic<bool> handled{false};
  uint64_t started = 1;
  uint32_t waited = 1;
  rec.OnMessage([&](const decodertest::Recorded& m) {
    if (m.kind != decoders::dmkStatus || handled) return;
    const uint32_t t = clock.Now();
    {
      // Still clock: a wait here would end only through the watchdog.
      decodertest::ClockWatchdog watchdog(clock, 20000);
      r.InitDecoder();  // as the main window does for an unsynchronised decoder
      started = r.StartTiming();
    }
    waited = clock.Now() - t;
    handled = true;
  });
  r.SetWindow(&rec.Target());  // before the session's first status
  r.Start();
  ASSERT_TRUE(fake.WaitAccepted(1));
  ASSERT_TRUE(rec.WaitUntil([&] { return handled.load(); }, 60000));
  EXPECT_EQ(waited, 0u) << "a wait inside the handler ended on its time-out";
  EXPECT_EQ(started, 0u);
  // The replies still take effect once the handler has returned.
  ASSERT_TRUE(rec.WaitUntil(
      [&] { return r.GetDecoderTime() == kFirstBase && !r.GetNameInfo().empty(); }));
  EXPECT_TRUE(r.IsTimeSynchronised());
}

// A host name is looked up off the reader thread: with a name server that
// never answers the reader keeps its clock messages and manual passings, asks
// only once however long it waits, stops at once, and connects as soon as an
// answer comes.
TEST(ThreadedP3Network, ASilentNameServerNeverStallsTheReader) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource useClock(&clock);
  decodertest::StubResolver resolver;
  p3test::FakeTcpDecoder fake;
  Recorder rec;
  std::atomic<int> clocks{0};
  rec.OnMessage([&](const decodertest::Recorded& m) { clocks += m.kind == decoders::dmkClock; });
  auto r = std::make_unique<TThSerAMBrc3>(
      4, std::string("decoder.invalid:") + std::to_string(fake.Port()), 1,
      decoders::TReaderEnv{nullptr, nullptr, &resolver});
  r->Start();
  r->SetWindow(&rec.Target());
  EXPECT_EQ(r->StartTiming(), 0u);  // nothing to ask yet
  ASSERT_TRUE(rec.WaitUntil([&] { return clocks == 1; }));
  r->SetManualTransponder(decoders::kStartSignal);
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 1; }));
  for (int second = 1; second <= 6; ++second) {
    clock.Advance(1000);  // one connect attempt a second, were the lookup done
    ASSERT_TRUE(rec.WaitUntil([&] { return clocks == 1 + second; }));
  }
  EXPECT_EQ(resolver.Hosts(), std::vector<std::string>{"decoder.invalid"});
  EXPECT_FALSE(r->IsTcpConnected());

  resolver.Last()->Resolve(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(fake.WaitAccepted(1));
  ASSERT_TRUE(rec.WaitUntil([&] { return r->IsTcpConnected(); }));
  EXPECT_EQ(resolver.Hosts().size(), 1u);

  fake.CloseClient();  // a lost session looks the name up again
  ASSERT_TRUE(rec.WaitUntil([&] { return !r->IsTcpConnected(); }));
  clock.Advance(1000);
  ASSERT_TRUE(rec.WaitUntil([&] { return resolver.Hosts().size() == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  r.reset();  // with the second lookup still pending: a wait for it would hang
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// ---------------------------------------------------------------- serial variant

namespace {

// Answers the time request that StartTiming writes to the pty: a first base
// of 1 s.
uint64_t StartTimingOverPty(TThSerAMBrc3& r, platform::PseudoTerminal& pty) {
  std::thread answer([&] {
    pty.Read(kTimeRequest.size());
    const Bytes reply = TimeReply(1000000 + TThSerAMBrc3::kFirstBaseMarginUs);
    pty.Write(reply.data(), reply.size());
  });
  const uint64_t t = r.StartTiming();
  answer.join();
  return t;
}

}  // namespace

TEST(P3Serial, BytesOneByOneWithJunkAndOverflow) {
  platform::PseudoTerminal pty;
  Recorder rec;
  TThSerAMBrc3 r(4, platform::PortRef::Path(pty.SlavePath()), 2, decoders::TReaderEnv{});
  r.Start();
  r.SetWindow(&rec.Target());
  EXPECT_EQ(r.GetPortDescription(), "Com. " + pty.SlavePath());
  EXPECT_EQ(StartTimingOverPty(r, pty), 1000000u);

  Bytes stream{0x01, 0x02, 0x8F};
  for (uint32_t i = 1; i <= 3; ++i) {
    const Bytes f = Passing(i, 100 + i, 2000000 + i * 1000);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  stream.push_back(0x8E);
  stream.insert(stream.end(), 2100, 0x33);  // overflow
  for (uint8_t b : stream) ASSERT_TRUE(pty.Write(&b, 1));
  // An overflow discards what is queued on the port, so the next passing is
  // sent once the reader has met it (a slow reader would discard it too).
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 3 && r.GetCounters().malformed >= 1; }));
  const Bytes last = Passing(4, 104, 2004000);
  for (uint8_t b : last) ASSERT_TRUE(pty.Write(&b, 1));
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == 4; }));
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.Passings()[i].transponder, 101 + i);
    EXPECT_EQ(rec.Passings()[i].role, 2u);
    EXPECT_EQ(decoders::RecordTimeMs(rec.Passings()[i]), 1001 + i);
  }
  EXPECT_GE(r.GetCounters().malformed, 1u);
}

// The serial reader's idle wait, open to a test that calls it with a period
// no test would wait out.
class IdleWaitProbe : public TThSerAMBrc3 {
 public:
  using TThSerAMBrc3::TThSerAMBrc3;
  using TThSerAMBrc3::IdleWait;
};

// Stopping a serial reader wakes its idle wait on the stop event instead of
// letting it run out its period: a wait of an hour returns. Stops at every
// point of the loop's own waits end the thread too.
TEST(ThreadedP3Serial, StopWakesTheIdleWait) {
  {
    platform::PseudoTerminal pty;
    IdleWaitProbe r(4, platform::PortRef::Path(pty.SlavePath()), 1, decoders::TReaderEnv{});
    r.Start();
    std::promise<void> returned;
    std::thread waiter([&] {
      r.IdleWait(3'600'000);
      returned.set_value();
    });
    r.StopThread();
    if (returned.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "the idle wait runs on to its time-out after the stop\n");
      std::abort();
    }
    waiter.join();
  }
  for (int i = 0; i < 20; ++i) {
    platform::PseudoTerminal pty;
    TThSerAMBrc3 r(4, platform::PortRef::Path(pty.SlavePath()), 1, decoders::TReaderEnv{});
    r.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 7));  // somewhere in a wait
    r.StopThread();
  }
}

TEST(P3Serial, ResendRequestBytes) {
  platform::PseudoTerminal pty;
  TThSerAMBrc3 r(4, platform::PortRef::Path(pty.SlavePath()), 1, decoders::TReaderEnv{});
  const Bytes from{0x8E, 0x02, 0x00, 0x00, 0x50, 0x72, 0x00, 0x00, 0x04,
                   0x00, 0x01, 0x04, 0x64, 0x00, 0x00, 0x00, 0x8F};
  const Bytes fromTo{0x8E, 0x02, 0x00, 0x00, 0x6C, 0x9D, 0x00, 0x00, 0x04, 0x00, 0x01, 0x04,
                     0x64, 0x00, 0x00, 0x00, 0x02, 0x04, 0xC8, 0x00, 0x00, 0x00, 0x8F};
  EXPECT_TRUE(r.RequestResend(100, 200, false, 0, nullptr));
  std::string got = pty.Read(from.size());
  EXPECT_EQ(p3test::Hex(Bytes(got.begin(), got.end())), p3test::Hex(from));
  EXPECT_TRUE(r.RequestResend(100, 200, true, 0, nullptr));
  got = pty.Read(fromTo.size());
  EXPECT_EQ(p3test::Hex(Bytes(got.begin(), got.end())), p3test::Hex(fromTo));
}

// A replay runs on the reader thread with its own assembler: live frames
// arriving meanwhile and the replayed ones all come through intact.
TEST(ThreadedP3Serial, ReplayDuringLiveInput) {
  platform::PseudoTerminal pty;
  Recorder rec;
  TThSerAMBrc3 r(4, platform::PortRef::Path(pty.SlavePath()), 1, decoders::TReaderEnv{});
  r.Start();
  r.SetWindow(&rec.Target());
  ASSERT_EQ(StartTimingOverPty(r, pty), 1000000u);

  constexpr uint32_t kReplayed = 400, kLive = 150;
  std::string replay;
  for (uint32_t i = 1; i <= kReplayed; ++i) {
    const Bytes f = Passing(i, 10000 + i, 1000000 + i * 1000ull);
    replay.append(f.begin(), f.end());
  }
  const Bytes end = Frame(P3BodyBuilder(4).U32(2, kReplayed));
  replay.append(end.begin(), end.end());
  std::istringstream stream(replay);

  std::thread live([&] {
    for (uint32_t i = 1; i <= kLive; ++i) {
      const Bytes f = Passing(i, 50000 + i, 1000000 + i * 1000ull);
      // Split each frame in two writes so records straddle reads.
      pty.Write(f.data(), 5);
      pty.Write(f.data() + 5, f.size() - 5);
    }
  });
  EXPECT_TRUE(r.RequestResend(1, 0, false, 1000000, &stream));
  live.join();
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.Passings().size() == kReplayed + kLive + 1; }));
  std::set<uint32_t> seen;
  int ends = 0;
  for (const auto& p : rec.Passings()) {
    if (p.resendEnd) {
      ++ends;
      continue;
    }
    const uint32_t n = p.passingNumber;
    EXPECT_TRUE(p.transponder == 10000 + n || p.transponder == 50000 + n) << p.transponder;
    EXPECT_EQ(decoders::RecordTimeMs(p), n);
    EXPECT_EQ(p.hits, 9u);
    EXPECT_EQ(p.strength, 88u);
    EXPECT_TRUE(seen.insert(p.transponder).second);
  }
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(seen.size(), kReplayed + kLive);
  EXPECT_EQ(r.GetCounters().checksum, 0u);
  EXPECT_EQ(r.GetCounters().malformed, 0u);
}

// ---------------------------------------------------------------- discovery

namespace {

Bytes MacTail() {
  return Bytes{0x56, 0x34, 0x12, 0x00};
}

std::vector<Bytes> DiscoveryAnswers(const decoders::P3Record& req, const std::string& tag) {
  const Bytes mac = MacTail();
  switch (req.Type()) {
    case 3: {
      P3BodyBuilder v(3);
      p3test::Text(v, 2, "Desc " + tag);
      p3test::Text(v, 3, "1.7");
      v.U32(4, 951782400).Bytes(0x81, mac.data(), 4);
      Bytes bad = Frame(P3BodyBuilder(3).Bytes(0x81, mac.data(), 4));
      bad[bad.size() - 3] ^= 0x01;
      return {Frame(v), Frame(P3BodyBuilder(65535).U32(1, 1)), bad};
    }
    case 74: {
      P3BodyBuilder n(74);
      p3test::Text(n, 1, "Name " + tag);
      n.U32(2, 2).Bytes(0x81, mac.data(), 4);
      return {Frame(n)};
    }
    case 22: {
      const uint8_t ip[4] = {50, 1, 168, 192}, mask[4] = {0, 255, 255, 255};
      return {Frame(P3BodyBuilder(22)
                        .U32(7, 2)
                        .Bytes(8, ip, 4)
                        .Bytes(9, mask, 4)
                        .Bytes(0x81, mac.data(), 4))};
    }
    default:
      return {};
  }
}

struct DiscoveryBench {
  platform::FakeTickSource clock{1000};
  platform::ScopedTickSource scoped{&clock};
  p3test::FakeUdpDecoder fake;
  platform::MemorySettings settings;
  Recorder rec;
  std::unique_ptr<decoders::TDecoder> d;
  DiscoveryBench() {
    settings.Set("p3BroadcastAddress", "127.0.0.1");
    settings.Set("p3DiscoveryPort", std::to_string(fake.Port()));
    settings.Set("p3DiscoveryLocalPort", std::to_string(p3test::FreeUdpPort()));
    d = std::make_unique<decoders::TDecoder>(&rec.Target(), "", -1, 4, 0, "", "", "",
                                             decoders::TReaderEnv{&settings, nullptr});
  }
};

}  // namespace

TEST(P3Discovery, ThreeLinesFromThreeReplies) {
  DiscoveryBench b;
  b.fake.SetResponder([](const decoders::P3Record& r) { return DiscoveryAnswers(r, "A"); });
  EXPECT_EQ(b.d->GetPortDescription(), "");
  b.d->DiscoverDecoders();
  ASSERT_TRUE(b.fake.WaitReceived(3));
  while (b.fake.Answered() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  b.d->DiscoverDecoders();  // a second search during one is ignored
  b.rec.WaitUntil([] { return false; }, 100);
  EXPECT_EQ(b.fake.Received().size(), 3u);
  const auto reqs = b.fake.Received();
  EXPECT_EQ(p3test::Parse(reqs[0]).Type(), 3);
  EXPECT_EQ(p3test::Parse(reqs[1]).Type(), 74);
  EXPECT_EQ(p3test::Parse(reqs[2]).Type(), 22);
  EXPECT_EQ(p3test::Parse(reqs[2]).Fields().size(), 10u);

  b.clock.Advance(3001);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return !b.rec.Lists().empty(); }));
  const decoders::TStringList want = {
      "MAC: 00-04-B7-12-34-56; Desc: \"Desc A\"; Ver: \"1.7\"; Rel: 29/02/2000",
      "MAC: 00-04-B7-12-34-56; Name: \"Name A\"; Index: 2",
      "MAC: 00-04-B7-12-34-56; Active IP: 192.168.1.50; Active Subnet: 255.255.255.0; Obtained: "
      "DHCP",
  };
  EXPECT_EQ(b.rec.Lists()[0], want);
}

TEST(P3Discovery, EmptyListArrivesAfterThreeSeconds) {
  DiscoveryBench b;
  b.d->DiscoverDecoders();
  ASSERT_TRUE(b.fake.WaitReceived(3));
  b.clock.Advance(3000);
  b.rec.WaitUntil([] { return false; }, 100);
  EXPECT_TRUE(b.rec.Lists().empty());
  b.clock.Advance(1);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return !b.rec.Lists().empty(); }));
  EXPECT_TRUE(b.rec.Lists()[0].empty());
}

TEST(P3Discovery, ObtainedTexts) {
  for (auto [how, text] :
       {std::pair<uint32_t, const char*>{1, "Static"}, {2, "DHCP"}, {3, "APIPA"}, {7, "-"}}) {
    const auto line =
        decoders::FormatP3DiscoveryLine(p3test::Parse(Frame(P3BodyBuilder(22).U32(7, how))));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(
        *line,
        std::string(
            "MAC: 00-04-B7-00-00-00; Active IP: 0.0.0.0; Active Subnet: 0.0.0.0; Obtained: ") +
            text);
  }
  EXPECT_FALSE(
      decoders::FormatP3DiscoveryLine(p3test::Parse(Frame(P3BodyBuilder(65535)))).has_value());
}

TEST(P3Discovery, NetworkSettingsGoOutAsTwoRecords) {
  DiscoveryBench b;
  const uint8_t mac[3] = {0x12, 0x34, 0x56}, ip[4] = {192, 168, 1, 50},
                mask[4] = {255, 255, 255, 0};
  b.d->SetNetworkSettings(mac, ip, mask);
  ASSERT_TRUE(b.fake.WaitReceived(2));
  const Bytes settings{0x8E, 0x02, 0x00, 0x00, 0xD6, 0xBA, 0x00, 0x00, 0x16, 0x00, 0x02,
                       0x04, 0xC0, 0xA8, 0x01, 0x32, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0x00,
                       0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x00, 0x00, 0x00,
                       0x00, 0x81, 0x04, 0x12, 0x34, 0x56, 0x00, 0x8F};
  const Bytes follow{0x8E, 0x02, 0x00, 0x00, 0x8C, 0x08, 0x00, 0x00, 0x00,
                     0x00, 0x81, 0x04, 0x12, 0x34, 0x56, 0x00, 0x8F};
  EXPECT_EQ(p3test::Hex(b.fake.Received()[0]), p3test::Hex(settings));
  EXPECT_EQ(p3test::Hex(b.fake.Received()[1]), p3test::Hex(follow));
}

// Searches run as reader-thread commands: each delivered list holds exactly
// the replies of its own search.
TEST(ThreadedP3Discovery, RepeatedSearchesKeepTheirOwnReplies) {
  DiscoveryBench b;
  std::atomic<int> run{0};
  b.fake.SetResponder([&](const decoders::P3Record& r) {
    if (r.Type() == 3) run.fetch_add(1);
    return DiscoveryAnswers(r, std::to_string(run.load()));
  });
  constexpr int kRuns = 15;
  for (int k = 1; k <= kRuns; ++k) {
    b.d->DiscoverDecoders();
    ASSERT_TRUE(b.fake.WaitReceived(3u * k));
    while (b.fake.Answered() < 3u * k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    b.clock.Advance(3001);
    ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Lists().size() == static_cast<size_t>(k); }));
    const auto list = b.rec.Lists().back();
    ASSERT_EQ(list.size(), 3u) << k;
    EXPECT_NE(list[0].find("Desc " + std::to_string(k) + "\""), std::string::npos) << list[0];
    EXPECT_NE(list[1].find("Name " + std::to_string(k) + "\""), std::string::npos) << list[1];
  }
}

// ---------------------------------------------------------------- factory

TEST(P3Factory, TypeFourVariants) {
  Recorder rec;
  decoders::TDecoder discovery(&rec.Target(), "", -1, 4, 0, "", "", "", decoders::TReaderEnv{});
  auto* net = dynamic_cast<TThSerAMBrc3*>(&discovery.GetReader());
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->IsNetwork());
  EXPECT_FALSE(discovery.IsConnected());
  // A device path selects the serial variant (this one cannot open).
  decoders::TDecoder serial(&rec.Target(), "/nonexistent/tty", 0, 4, 1, "", "", "",
                            decoders::TReaderEnv{});
  auto* ser = dynamic_cast<TThSerAMBrc3*>(&serial.GetReader());
  ASSERT_NE(ser, nullptr);
  EXPECT_FALSE(ser->IsNetwork());
  EXPECT_EQ(serial.GetErrorCode(), -2);
  EXPECT_EQ(serial.GetPortDescription(), "");
}

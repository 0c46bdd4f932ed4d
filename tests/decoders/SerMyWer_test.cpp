// MyWer reader: frame bytes, base64, serial assembly, passing times, status,
// the request sequences against a fake decoder (pty and TCP), the delivering
// by-type waits, silence and reconnect, discovery on loopback, the factory.
#include "decoders/SerMyWer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoders/Decoder.h"
#include "decoders/MyWerFrame.h"
#include "platform/PseudoTerminal.h"
#include "platform/SettingsSource.h"
#include "tests/support/readers/MyWerFakes.h"
#include "tests/support/readers/P3Fakes.h"
#include "tests/support/readers/Recorder.h"

using decoders::TDecoderRecord;
using decoders::TThSerMyWer;
using decodertest::Recorder;
using mywertest::Bytes;
using mywertest::Padded;
using mywertest::Reply;

namespace {

std::string Hex(const Bytes& b) {
  return p3test::Hex(b);
}

// One fixed local time for all the requests these tests check, with 0 standing for Sunday. The
// benches hand the function to the reader through SetLocalClock, so the clock request has the same
// bytes on every run.
decoders::TMyWerLocalTime Sunday() {
  decoders::TMyWerLocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 10;
  t.dayOfWeek = 0;
  t.hour = 14;
  t.minute = 5;
  t.second = 9;
  return t;
}

// 0x85: year, month, day at 3-5, hour, minute, second at 7-9, ms at 12-13.
Bytes DateTimeReply(int year, int month, int day, int h, int m, int s, int ms) {
  // The lambda sees the payload, which begins at frame byte 3, so each index here is the frame
  // position less 3. p[3] is skipped: the hour starts at p[4], as in the clock request, where the
  // weekday sits between day and hour.
  return Padded(decoders::kMyWerDateTime, 20, [&](Bytes& p) {
    p[0] = static_cast<uint8_t>(year % 100);
    p[1] = static_cast<uint8_t>(month);
    p[2] = static_cast<uint8_t>(day);
    p[4] = static_cast<uint8_t>(h);
    p[5] = static_cast<uint8_t>(m);
    p[6] = static_cast<uint8_t>(s);
    // High byte first: 345 ms is 0x0159 and goes out as 0x01, 0x59.
    p[9] = static_cast<uint8_t>(ms >> 8);
    p[10] = static_cast<uint8_t>(ms);
  });
}

// 'P': date 3-8, transponder 13-16, ms 19-20, hits 21-22, battery 23.
Bytes PassingFrame(int year, int month, int day, int h, int m, int s, int ms, uint32_t transponder,
                   uint16_t hits = 7, bool battery = false) {
  // Unlike the date reply, a passing has no gap after the day, so the hour is at p[3] and not
  // p[4].
  return Padded(decoders::kMyWerPassing, 32, [&](Bytes& p) {
    p[0] = static_cast<uint8_t>(year % 100);
    p[1] = static_cast<uint8_t>(month);
    p[2] = static_cast<uint8_t>(day);
    p[3] = static_cast<uint8_t>(h);
    p[4] = static_cast<uint8_t>(m);
    p[5] = static_cast<uint8_t>(s);
    // Most significant byte first, by shifts of 24, 16, 8 and 0: 0x80000001 becomes 80 00 00 01.
    for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(transponder >> (24 - 8 * i));
    p[16] = static_cast<uint8_t>(ms >> 8);
    p[17] = static_cast<uint8_t>(ms);
    p[18] = static_cast<uint8_t>(hits >> 8);
    p[19] = static_cast<uint8_t>(hits);
    p[20] = battery ? 1 : 0;
  });
}

// 'Q': noise 13, kept 14, sign/magnitude 15-16, voltage 17, temperature 18-19, kept 20.
Bytes StatusFrame(uint8_t noise, uint8_t v14, uint8_t sign15, uint8_t mag16, uint8_t volt,
                  uint8_t tempSign, uint8_t temp, uint8_t v20) {
  // Signed values travel as a sign byte followed by a magnitude: tempSign 1 with temp 5 is read as
  // -5. The voltage is in tenths, so 124 is read as 12.4.
  return Padded(decoders::kMyWerStatus, 27, [&](Bytes& p) {
    p[10] = noise;
    p[11] = v14;
    p[12] = sign15;
    p[13] = mag16;
    p[14] = volt;
    p[15] = tempSign;
    p[16] = temp;
    p[17] = v20;
  });
}

Bytes SettingsFrame(uint8_t sensitivity, uint8_t level) {
  return Padded(decoders::kMyWerSettings, 11, [&](Bytes& p) {
    p[0] = sensitivity;
    p[1] = level;
  });
}

std::string MyWerTime(const TDecoderRecord& r) {
  char buf[64];
  // Hours are printed as they come, without folding into days, so a passing 86430 seconds after
  // the reference reads 24:00:30.000.
  std::snprintf(buf, sizeof buf, "%u:%02u:%02u.%03u", r.hours, r.minutes, r.seconds,
                r.milliseconds);
  return buf;
}

// A serial reader on a pty, not started: the test thread feeds it and owns
// the window, so every message is delivered inline.
struct SerialBench {
  // Member order matters. The clock is installed and the pty opened before the reader is built
  // from them, and since members are destroyed in reverse, the reader goes first while its clock,
  // pty and recorder still exist.
  mywertest::SteppingTickSource clock{1000, 50};
  platform::ScopedTickSource scoped{&clock};
  platform::PseudoTerminal pty;
  Recorder rec;
  TThSerMyWer reader{8, platform::PortRef::Path(pty.SlavePath()), 1, decoders::TReaderEnv{}};
  SerialBench() {
    reader.SetLocalClock(Sunday);
    reader.SetWindow(&rec.Target());
  }
  void Feed(const Bytes& b) { reader.FeedSerial(b.data(), b.size()); }
  // Timing running with the reference 2024-03-10 14:05:09.000.
  void StartWithReference() {
    // The reader is not running and nobody answers on the pty, so the date reply has to be fed by
    // hand after the call has returned.
    reader.StartTiming();  // unanswered: its two waits pass on the stepping clock
    Feed(DateTimeReply(2024, 3, 10, 14, 5, 9, 0));
    // ASSERT_TRUE needs a function returning void and leaves just this helper when it fails; the
    // calling test goes on.
    ASSERT_TRUE(reader.HasReference());
  }
};

}  // namespace

// ---------------------------------------------------------------- formats

TEST(MyWerFrame, ClockMessageGoldenBytes) {
  const Bytes frame =
      decoders::BuildMyWerFrame(decoders::kMyWerSetClock, decoders::MyWerClockPayload(Sunday()));
  // The layout is 00, type 03, 01, seven payload bytes, a four-byte checksum and CR LF. The
  // checksum takes in the type, the 01 and the payload: 3+1+24+3+10+0+14+5+9 is 69, and 69 >> 1 is
  // 34, or 0x22.
  EXPECT_EQ(Hex(frame), Hex({0x00, 0x03, 0x01, 0x18, 0x03, 0x0A, 0x00, 0x0E, 0x05, 0x09, 0x00, 0x00,
                             0x00, 0x22, 0x0D, 0x0A}));
  // On the network the whole frame, CR LF included, is base64 between braces: 16 bytes give 24
  // characters, the last two of them padding.
  EXPECT_EQ(decoders::WrapMyWerNetwork(frame), "{AAMBGAMKAA4FCQAAACINCg==}");
  // The checksum is the u32 sum shifted right, big-endian: large sums use all four bytes.
  const Bytes big = decoders::BuildMyWerFrame(0xFF, Bytes(40000, 0xFF));
  // The sum is 256 + 10200000 = 10200256, and half of it is 5100128, or 0x004DD260. The checksum
  // occupies the four bytes before the closing CR LF, which is why the indices below run from size
  // - 6 to size - 3.
  const uint32_t sum = (0xFFu + 1u + 40000u * 0xFFu) >> 1;
  EXPECT_EQ(big[big.size() - 6], static_cast<uint8_t>(sum >> 24));
  EXPECT_EQ(big[big.size() - 4], static_cast<uint8_t>(sum >> 8));
  EXPECT_EQ(big[big.size() - 3], static_cast<uint8_t>(sum));
}

TEST(MyWerFrame, Base64) {
  // The lengths 1 to 6 take the encoder through each tail twice: one byte left over (two '='), two
  // left over (one '=') and none.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(decoders::EncodeBase64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
              encoded);
    Bytes out;
    ASSERT_TRUE(decoders::DecodeBase64(encoded.data(), encoded.size(), out)) << encoded;
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  }
  EXPECT_EQ(decoders::EncodeBase64(nullptr, 0), "");
  struct Case {
    std::string text;
    bool ok;
    std::string plain;
  };
  // The multiple-of-4 rule applies after foreign characters are removed: "Zm 9v!" has six
  // characters but leaves Zm9v and decodes, while "Zm9vY" leaves five and fails.
  const std::vector<Case> cases = {
      {"{Zm9v\r\nYmFy}\r\n", true, "foobar"},  // braces, CR, LF ignored
      {"Zm9vY", false, ""},                    // not a multiple of 4
      {"{}", false, ""},                       // nothing
      {"Zg==Zm9v", true, "f"},                 // ends at the '=' group
      {"Zm8=Zm9v", true, "fo"},
      {"Zm 9v!", true, "foo"},  // other characters skipped
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(decoders::DecodeBase64(c.text.data(), c.text.size(), out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.plain) << c.text;
    }
  }
}

TEST(MyWerFrame, DateTimes) {
  // The result counts milliseconds from the start of 1970 and is an optional, empty when a field
  // is out of range.
  EXPECT_EQ(decoders::MyWerDateTimeMs(1970, 1, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(decoders::MyWerDateTimeMs(2024, 3, 1, 0, 0, 0, 0).value() -
                decoders::MyWerDateTimeMs(2024, 2, 28, 0, 0, 0, 0).value(),
            2 * 86400000LL);  // leap day
  // Each row breaks a single field, either just past its range or on a day its month lacks, such
  // as 29 February in 2023. The first row names std::vector<int> because the element type of the
  // list cannot be deduced from bare braces.
  for (auto bad : {std::vector<int>{2024, 13, 1, 0, 0, 0, 0},
                   {2024, 0, 1, 0, 0, 0, 0},
                   {2023, 2, 29, 0, 0, 0, 0},
                   {2024, 4, 31, 0, 0, 0, 0},
                   {2024, 1, 1, 24, 0, 0, 0},
                   {2024, 1, 1, 0, 60, 0, 0},
                   {2024, 1, 1, 0, 0, 60, 0},
                   {2024, 1, 1, 0, 0, 0, 1000}})
    EXPECT_FALSE(decoders::MyWerDateTimeMs(bad[0], bad[1], bad[2], bad[3], bad[4], bad[5], bad[6])
                     .has_value());
}

// ---------------------------------------------------------------- serial assembly and parsing

TEST(MyWerSerial, AssemblyByTypeMinimum) {
  SerialBench b;
  b.StartWithReference();
  // Transponder 0x0D0A0D0A puts CR LF inside the payload: complete only at 32 bytes.
  const Bytes p = PassingFrame(2024, 3, 10, 14, 5, 10, 0, 0x0D0A0D0Au);
  // One byte per call, stopping short of the last. The transponder fills frame bytes 13 to 16, so
  // after 15 bytes the buffer already ends in CR LF; a reader that looked for the line end alone
  // would cut the frame there.
  for (size_t i = 0; i + 1 < p.size(); ++i) b.reader.FeedSerial(&p[i], 1);
  EXPECT_TRUE(b.rec.Passings().empty());
  b.reader.FeedSerial(&p.back(), 1);
  ASSERT_EQ(b.rec.Passings().size(), 1u);
  EXPECT_EQ(b.rec.Passings()[0].transponder, 0x0D0A0D0Au);

  // 800 bytes without a message: purged, and the next frame parses.
  b.Feed(Bytes(800, 'x'));
  // The purge counts as one malformed message, however many bytes it throws away.
  EXPECT_EQ(b.reader.GetCounters().malformed, 1u);
  b.Feed(PassingFrame(2024, 3, 10, 14, 5, 11, 0, 5));
  EXPECT_EQ(b.rec.Passings().size(), 2u);

  // Type 0 is never complete.
  const uint32_t before = b.reader.ReplyCount(0);
  b.Feed(Reply(0, Bytes(200, 1)));
  EXPECT_EQ(b.reader.ReplyCount(0), before);
}

TEST(MyWerSerial, PassingTimes) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* time;  // nullptr: dropped
  };
  // Times are measured from the reference 14:05:09.000 on 10 March: 14:06:11.345 is 62.345 s
  // later. A passing must be strictly later than the reference, so an equal time is dropped. The
  // last three would be later if their fields were simply added up; it is the date and time check
  // that rejects them.
  const std::vector<Case> cases = {
      {"+62.345 s", PassingFrame(2024, 3, 10, 14, 6, 11, 345, 1), "0:01:02.345"},
      {"one day and 30 s", PassingFrame(2024, 3, 11, 14, 5, 39, 0, 2), "24:00:30.000"},
      {"equal", PassingFrame(2024, 3, 10, 14, 5, 9, 0, 3), nullptr},
      {"earlier", PassingFrame(2024, 3, 10, 14, 5, 8, 999, 4), nullptr},
      {"month 13", PassingFrame(2024, 13, 10, 14, 6, 0, 0, 5), nullptr},
      {"ms 1000", PassingFrame(2024, 3, 10, 14, 6, 0, 1000, 6), nullptr},
      {"day 31 of April", PassingFrame(2024, 4, 31, 14, 6, 0, 0, 7), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench for each case, so that no reference, buffered byte or recorded passing carries
    // over to the next.
    SerialBench b;
    b.StartWithReference();
    b.Feed(c.frame);
    const auto got = b.rec.Passings();
    if (!c.time) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(MyWerTime(got[0]), c.time);
  }
}

TEST(MyWerSerial, PassingFields) {
  SerialBench b;
  b.StartWithReference();
  // 513 is 0x0201: both bytes are non-zero and differ, so swapped bytes would read as 258 and show
  // up.
  b.Feed(PassingFrame(2024, 3, 10, 14, 6, 0, 0, 0x80000001u, 513, true));
  ASSERT_EQ(b.rec.Passings().size(), 1u);
  const TDecoderRecord p = b.rec.Passings()[0];
  EXPECT_EQ(p.role, 1u);
  EXPECT_EQ(p.transponder, 0x80000001u);  // beyond 2^31, intact
  EXPECT_EQ(p.hits, 513u);
  // The passing frame built above has no passing number, strength or transponder voltage, so the
  // record must carry the fixed values 0, kNoValue and -1 for them.
  EXPECT_EQ(p.passingNumber, 0u);
  EXPECT_EQ(p.strength, decoders::kNoValue);
  EXPECT_TRUE(p.batteryLow);
  EXPECT_FLOAT_EQ(p.transponderVoltage, -1.0f);
}

TEST(MyWerSerial, NoReferenceNoPassing) {
  SerialBench b;
  b.reader.StartTiming();  // never answered
  ASSERT_FALSE(b.reader.HasReference());
  b.Feed(PassingFrame(2024, 3, 10, 14, 6, 0, 0, 9));
  EXPECT_TRUE(b.rec.Passings().empty());
  // While timing runs, a passing without a reference is counted as dropped, so the loss shows in
  // the counters.
  EXPECT_EQ(b.reader.GetCounters().dropped, 1u);
  // Not timing: ignored altogether.
  b.reader.StopTiming();
  // A date reply and a passing 51 seconds after it both arrive, yet nothing reaches the window: a
  // stopped reader delivers no passing.
  b.Feed(DateTimeReply(2024, 3, 10, 14, 5, 9, 0));
  b.Feed(PassingFrame(2024, 3, 10, 14, 6, 0, 0, 9));
  EXPECT_TRUE(b.rec.Passings().empty());
}

TEST(MyWerSerial, StatusAndTexts) {
  SerialBench b;
  // Fed without StartTiming: status frames are delivered whether or not timing runs.
  b.Feed(StatusFrame(33, 14, 1, 7, 124, 1, 5, 20));
  ASSERT_EQ(b.rec.Statuses().size(), 1u);
  const TDecoderRecord s = b.rec.Statuses()[0];
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.noise, 33);
  EXPECT_FLOAT_EQ(s.temperature, -5.0f);
  EXPECT_NEAR(s.inputVoltage, 12.4f, 1e-5);
  EXPECT_EQ(s.satellites, -1);
  EXPECT_FALSE(s.satelliteData);
  int32_t v1 = 0, v2 = 0, v3 = 0, v5 = 0;
  float v4 = 0;
  // The values come back in frame order, with the signs applied: the kept byte 14, the signed pair
  // 15-16, the temperature as a whole number, the voltage as a float and the kept byte 20.
  b.reader.GetStatusValues(v1, v2, v3, v4, v5);
  EXPECT_EQ(v1, 14);
  EXPECT_EQ(v2, -7);
  EXPECT_EQ(v3, -5);
  EXPECT_NEAR(v4, 12.4f, 1e-5);
  EXPECT_EQ(v5, 20);

  // The decoder text ends at its NUL, or at the checksum without one.
  b.Feed(Reply(decoders::kMyWerText, {'M', 'C', 'I', 0, 'x'}));
  EXPECT_EQ(b.reader.GetVersionInfo(), "MCI");
  // A new text replaces the earlier one; nothing of "MCI" stays behind.
  b.Feed(Reply(decoders::kMyWerText, {'V', '2'}));
  EXPECT_EQ(b.reader.GetVersionInfo(), "V2");
  EXPECT_EQ(b.reader.GetLastReplyType(), decoders::kMyWerText);
}

// ---------------------------------------------------------------- against a fake decoder

namespace {

// A network reader on a loopback fake; the test thread owns the window and
// makes the waiting calls on a stepping clock.
struct TcpBench {
  // The reader is declared last and so destroyed first, while the clock, the fake decoder and the
  // recorder it works with are still alive.
  mywertest::SteppingTickSource clock{1000, 1};
  platform::ScopedTickSource scoped{&clock};
  mywertest::FakeMyWerTcp fake;
  Recorder rec;
  std::unique_ptr<TThSerMyWer> reader;
  TcpBench() {
    reader = std::make_unique<TThSerMyWer>(8, fake.HostText(), 1, decoders::TReaderEnv{});
    reader->SetLocalClock(Sunday);
    reader->Start();
    reader->SetWindow(&rec.Target());
    // Both ends have to see the connection before a test sends requests or frames. EXPECT is used
    // because googletest's fatal ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(fake.WaitAccepted(1));
    EXPECT_TRUE(rec.WaitUntil([&] { return reader->IsTcpConnected(); }));
  }
};

// Replies for the fake decoder. dateTries belongs to the test and counts date requests across
// calls; those before number answerDateAt get no answer. With answerDateAt 2 the first request is
// left to time out and the second is answered.
std::vector<Bytes> Answer(const mywertest::Request& r, int& dateTries, int answerDateAt) {
  switch (r.type) {
    case decoders::kMyWerSetClock:
      return {Reply(0x83, {0})};
    case decoders::kMyWerAskText:
      return {Reply(0x81, {'M', 'C', 'I', '3', '3', '0', 0})};
    case decoders::kMyWerAskDateTime:
      if (++dateTries < answerDateAt) return {};
      return {DateTimeReply(2024, 3, 10, 14, 5, 9, 0)};
    case decoders::kMyWerReadSettings:
      return {SettingsFrame(1, 3)};
    case decoders::kMyWerWriteSettings:
      return {Reply(0xB5, {0})};
    default:
      return {};
  }
}

}  // namespace

TEST(MyWerRequests, InitDecoderSequences) {
  {
    TcpBench b;
    b.clock.SetStep(20);
    b.reader->InitDecoder();  // nothing answers
    // Without answers each request is sent three times before the next kind gets its turn: clock
    // (3), text (1), then date and time (5). Even total silence does not end the sequence early.
    EXPECT_EQ(b.fake.RequestTypes(), (std::vector<uint8_t>{3, 3, 3, 1, 1, 1, 5, 5, 5}));
    EXPECT_EQ(Hex(b.fake.Requests()[0].payload), Hex({24, 3, 10, 0, 14, 5, 9}));
  }
  {
    TcpBench b;
    b.clock.SetStep(4);
    int dateTries = 0;
    b.fake.SetResponder([&](const mywertest::Request& r) { return Answer(r, dateTries, 2); });
    b.reader->InitDecoder();
    // An answer ends the repeats at once: clock and text go out once each, and the date twice
    // because its first request is ignored.
    EXPECT_EQ(b.fake.RequestTypes(), (std::vector<uint8_t>{3, 1, 5, 5}));
    EXPECT_EQ(b.reader->GetVersionInfo(), "MCI330");
    EXPECT_TRUE(b.reader->HasReference());
    EXPECT_TRUE(b.reader->IsTimeSynchronised());
  }
}

TEST(MyWerRequests, StartTimingTriesTwice) {
  TcpBench b;
  b.clock.SetStep(10);
  // The call returns 0 even when both date requests go unanswered, so callers must ask
  // HasReference whether passings can be timed.
  EXPECT_EQ(b.reader->StartTiming(), 0u);
  EXPECT_EQ(b.fake.RequestTypes(), (std::vector<uint8_t>{5, 5}));
  int dateTries = 0;
  b.fake.SetResponder([&](const mywertest::Request& r) { return Answer(r, dateTries, 1); });
  // A smaller step lets a wait run through more clock reads before it times out, which gives the
  // fake decoder's thread real time to answer the first request.
  b.clock.SetStep(1);
  b.reader->StartTiming();
  EXPECT_EQ(b.fake.RequestTypes(), (std::vector<uint8_t>{5, 5, 5}));
  EXPECT_TRUE(b.reader->HasReference());
}

TEST(MyWerRequests, SensitivityAndLevel) {
  struct Case {
    int32_t sensitivity, level;
    uint8_t sentSensitivity, sentLevel;
  };
  // Any non-zero sensitivity is sent as 1, so 7 and -1 both become 1. Levels 1 to 5 go out
  // unchanged, while 0 and 6 are replaced by 4.
  const std::vector<Case> cases = {
      {0, 0, 0, 4}, {7, 6, 1, 4}, {1, 3, 1, 3}, {-1, 5, 1, 5}, {0, 1, 0, 1}};
  TcpBench b;
  b.clock.SetStep(4);
  int dateTries = 0;
  b.fake.SetResponder([&](const mywertest::Request& r) { return Answer(r, dateTries, 1); });
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    b.reader->SetSensitivityLevel(c.sensitivity, c.level);
    const auto reqs = b.fake.Requests();
    // Each call sends the settings twice, even though the first write is acknowledged, and then
    // reads them back once. Stopping here on a wrong count also keeps the indexing below inside
    // the vector.
    ASSERT_EQ(reqs.size(), seen + 3);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(reqs[seen + i].type, '5');
      EXPECT_EQ(Hex(reqs[seen + i].payload), Hex({c.sentSensitivity, c.sentLevel}));
    }
    EXPECT_EQ(reqs[seen + 2].type, '6');
    seen += 3;
  }
  int32_t s = 0, l = 0;
  // The getter reports what the decoder answers, not what was last written: the last case sent 0
  // and 1, but the fake always replies with 1 and 3.
  b.reader->GetSensitivityLevel(s, l);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(l, 3);
}

// A status handed to the waiting window thread just before each reply: the
// waits deliver it, then end on the reply itself with fresh values.
TEST(ThreadedMyWerWaits, StatusBeforeEachReplyDoesNotHideIt) {
  TcpBench b;
  // Raised with every settings reply, so a wait that ended on the status and returned an older
  // level would differ from want.
  uint8_t level = 1;
  b.fake.SetResponder([&](const mywertest::Request& r) -> std::vector<Bytes> {
    const Bytes q = StatusFrame(10, 0, 0, 0, 120, 0, 20, 0);
    if (r.type == '5') return {q, Reply(0xB5, {0})};
    if (r.type == '6') return {q, SettingsFrame(1, level++)};
    return {};
  });
  for (uint8_t want = 1; want <= 3; ++want) {
    const uint32_t t0 = b.clock.Now();
    int32_t s = 0, l = 0;
    b.reader->GetSensitivityLevel(s, l);
    EXPECT_EQ(l, want);
    EXPECT_EQ(s, 1);
    EXPECT_LT(platform::TicksSince(t0, b.clock.Now()), 1000u);  // ended on the reply
  }
  const uint32_t t0 = b.clock.Now();
  b.reader->SetSensitivityLevel(1, 2);
  EXPECT_LT(platform::TicksSince(t0, b.clock.Now()), 1600u);  // 400 + 200 of pauses, no time-out
  // One status for each request: three reads in the loop, then two writes and one read from
  // SetSensitivityLevel.
  EXPECT_EQ(b.rec.Statuses().size(), 6u);
}

// A call made while the window handles this reader's own status cannot get
// its reply (the reader waits in that hand-over); it ends after its time-outs.
TEST(ThreadedMyWerWaits, CallFromInsideItsOwnHandOverEnds) {
  TcpBench b;
  b.clock.SetStep(10);
  b.fake.SetResponder([&](const mywertest::Request& r) -> std::vector<Bytes> {
    if (r.type == '6') return {SettingsFrame(1, 4)};
    return {};
  });
  bool nested = false;
  int32_t s = -1, l = -1;
  b.rec.OnMessage([&](const decodertest::Recorded& m) {
    // The flag is set before the call, so a status handled during the nested wait cannot start
    // another one.
    if (m.kind != decoders::dmkStatus || nested) return;
    nested = true;
    b.reader->GetSensitivityLevel(s, l);
  });
  ASSERT_TRUE(b.fake.SendFrame(StatusFrame(1, 0, 0, 0, 0, 0, 0, 0)));
  ASSERT_TRUE(b.rec.WaitUntil([&] { return nested; }));
  // s started at -1, so 0 shows that the getter did write its result, taken from the values held
  // before any settings reply.
  EXPECT_EQ(s, 0);  // not answered in time: the old values
  // The reply parsed after the hand-over takes effect.
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.reader->ReplyCount(decoders::kMyWerSettings) == 1; }));
  // Outside the hand-over the reader is free to parse, so the same call now gets its answer.
  b.reader->GetSensitivityLevel(s, l);
  EXPECT_EQ(l, 4);
}

TEST(MyWerRequests, SerialRequestsOverAPty) {
  mywertest::SteppingTickSource clock{1000, 1};
  platform::ScopedTickSource scoped{&clock};
  platform::PseudoTerminal pty;
  Recorder rec;
  TThSerMyWer reader(8, platform::PortRef::Path(pty.SlavePath()), 2, decoders::TReaderEnv{});
  reader.SetLocalClock(Sunday);
  reader.Start();
  reader.SetWindow(&rec.Target());
  EXPECT_EQ(reader.GetPortDescription(), "Com. " + pty.SlavePath());
  // The fake decoder on the master side answers every request; '6' with a
  // status first.
  std::atomic<bool> stop{false};
  // Guards types while the decoder thread fills it. The test reads the list without the lock,
  // which is sound only because the thread has been joined by then.
  std::mutex mu;
  std::vector<uint8_t> types;
  std::thread decoder([&] {
    // Kept across reads, since one read may end in the middle of a request and the rest comes with
    // the next.
    Bytes buffer;
    while (!stop) {
      const std::string got = pty.Read(256, 20);
      buffer.insert(buffer.end(), got.begin(), got.end());
      for (const auto& r : mywertest::TakeRequests(buffer)) {
        {
          std::lock_guard g(mu);
          types.push_back(r.type);
        }
        Bytes out;
        if (r.type == 3) out = Reply(0x83, {0});
        if (r.type == 1) out = Reply(0x81, {'M', 'C', 'I', 0});
        if (r.type == 5) out = DateTimeReply(2024, 3, 10, 14, 5, 9, 0);
        if (r.type == '6') {
          out = StatusFrame(1, 0, 0, 0, 0, 0, 0, 0);
          const Bytes s = SettingsFrame(0, 5);
          // Status and settings leave in a single write, so the reader has to split two frames
          // that may arrive in one read.
          out.insert(out.end(), s.begin(), s.end());
        }
        pty.Write(out.data(), out.size());
      }
    }
  });
  reader.InitDecoder();
  int32_t s = -1, l = -1;
  reader.GetSensitivityLevel(s, l);
  // Keep fatal ASSERTs out of the stretch between starting the thread and this join: an early
  // return would destroy a joinable std::thread, and that ends the whole program.
  stop = true;
  decoder.join();
  EXPECT_EQ(types, (std::vector<uint8_t>{3, 1, 5, '6'}));
  EXPECT_EQ(reader.GetVersionInfo(), "MCI");
  EXPECT_TRUE(reader.HasReference());
  EXPECT_EQ(s, 0);
  EXPECT_EQ(l, 5);
  EXPECT_EQ(rec.Statuses().size(), 1u);
}

// ---------------------------------------------------------------- silence and reconnect

TEST(MyWerNetwork, SilenceAndReconnect) {
  TcpBench b;
  // With step 0 the clock stands still between the Advance calls, so the silence is exactly as
  // long as the test makes it.
  b.clock.SetStep(0);
  ASSERT_TRUE(b.fake.SendFrame(StatusFrame(1, 0, 0, 0, 0, 0, 0, 0)));
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Statuses().size() == 1; }));
  b.clock.Advance(40000);
  // The condition cannot come true, so this simply gives an unwanted status 100 ms to show up. At
  // exactly 40000 ticks the reader is not yet silent; one tick more makes it so.
  b.rec.WaitUntil([] { return false; }, 100);
  EXPECT_EQ(b.rec.Statuses().size(), 1u);
  b.clock.Advance(1);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Statuses().size() == 2; }));
  EXPECT_FALSE(b.rec.Statuses()[1].connected);
  EXPECT_FALSE(b.reader->IsConnected());
  b.clock.Advance(100000);
  b.rec.WaitUntil([] { return false; }, 100);
  EXPECT_EQ(b.rec.Statuses().size(), 2u);  // once

  // The peer closes; the reader reconnects (its last attempt lies long
  // before) and goes on.
  b.fake.CloseClient();
  ASSERT_TRUE(b.fake.WaitAccepted(2));
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.reader->IsTcpConnected(); }));
  ASSERT_TRUE(b.fake.SendFrame(StatusFrame(2, 0, 0, 0, 0, 0, 0, 0)));
  // The third status is the one just sent: closing and reconnecting add no status of their own.
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Statuses().size() == 3; }));
  EXPECT_TRUE(b.rec.Statuses()[2].connected);
}

TEST(MyWerNetwork, LinesAreCheckedBeforeParsing) {
  TcpBench b;
  b.clock.SetStep(0);
  // Over 800 bytes: dropped to its end; the next line parses.
  ASSERT_TRUE(b.fake.SendRaw("{" + std::string(900, 'A') + "}"));
  ASSERT_TRUE(b.fake.SendRaw("{AAMB}"));                 // too short after decoding
  ASSERT_TRUE(b.fake.SendRaw("{AAMBGAMKAA4FCQAAACI}"));  // no CR LF at the end
  ASSERT_TRUE(b.fake.SendFrame(StatusFrame(3, 0, 0, 0, 0, 0, 0, 0)));
  ASSERT_TRUE(b.rec.WaitUntil([&] { return b.rec.Statuses().size() == 1; }));
  EXPECT_EQ(b.rec.Statuses()[0].noise, 3);
  // Each bad line counts once and the connection survives. The status was sent last on the same
  // connection, so once it has arrived the three lines before it have been dealt with and the
  // count is final.
  EXPECT_EQ(b.reader->GetCounters().malformed, 3u);
}

// ---------------------------------------------------------------- discovery

namespace {

// Runs discovery on loopback. The decoder holds a pointer to settings and posts to rec, so d is
// declared last and destroyed before them.
struct MyWerDiscoveryBench {
  platform::FakeTickSource clock{1000};
  platform::ScopedTickSource scoped{&clock};
  platform::MemorySettings settings;
  Recorder rec;
  std::unique_ptr<decoders::TDecoder> d;
  // Separate from construction because the ports come from sockets that the test opens first. The
  // settings must be in place before the decoder is built.
  void Make(uint16_t remotePort, uint16_t localPort) {
    settings.Set("myWerBroadcastAddress", "127.0.0.1");
    settings.Set("myWerDiscoveryPort", std::to_string(remotePort));
    settings.Set("myWerDiscoveryLocalPort", std::to_string(localPort));
    d = std::make_unique<decoders::TDecoder>(&rec.Target(), "", -1, 8, 0, "", "", "",
                                             decoders::TReaderEnv{&settings, nullptr});
  }
};

}  // namespace

TEST(MyWerDiscovery, TwoRespondersTwoLines) {
  MyWerDiscoveryBench b;
  mywertest::UdpPeer first, second;
  // The request goes to the first peer alone. The second gets no request and answers the reader's
  // port directly, learnt from the first one's Receive.
  b.Make(first.Port(), p3test::FreeUdpPort());
  EXPECT_EQ(b.d->GetPortDescription(), "");
  b.d->DiscoverDecoders();
  Bytes request;
  uint16_t from = 0;
  ASSERT_TRUE(first.Receive(request, from));
  // 29 characters of text and a closing NUL.
  EXPECT_EQ(request.size(), 30u);
  EXPECT_EQ(request.back(), 0);
  EXPECT_EQ(std::string(request.begin(), request.end() - 1), "W#@@@@MYWER@@@@DISCOVER@@@@##");
  b.d->DiscoverDecoders();  // mid-search: ignored
  // A reply's text ends at its NUL, so the two z bytes must not show in the list.
  first.SendTo(from, {'M', 'C', 'I', ' ', 'A', 0, 'z', 'z'});
  Bytes longReply(900, 'B');
  second.SendTo(from, longReply);
  // Both replies have to be received before the fake clock moves, or the search could end without
  // them. At exactly 3000 ticks it is still open; the list comes one tick later.
  b.rec.WaitUntil([] { return false; }, 100);
  b.clock.Advance(3000);
  b.rec.WaitUntil([] { return false; }, 100);
  EXPECT_TRUE(b.rec.Lists().empty());
  b.clock.Advance(1);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return !b.rec.Lists().empty(); }));
  const decoders::TStringList want = {"MCI A", std::string(800, 'B')};
  EXPECT_EQ(b.rec.Lists()[0], want);
  Bytes extra;
  EXPECT_FALSE(first.Receive(extra, from, 50));  // the second request was not sent
}

TEST(MyWerDiscovery, OwnEchoIsDropped) {
  MyWerDiscoveryBench b;
  const uint16_t port = p3test::FreeUdpPort();
  b.Make(port, port);  // bound to the port it sends to: it hears itself
  b.d->DiscoverDecoders();
  b.rec.WaitUntil([] { return false; }, 100);
  b.clock.Advance(3001);
  ASSERT_TRUE(b.rec.WaitUntil([&] { return !b.rec.Lists().empty(); }));
  // The list is delivered even when nothing was found, so the window still learns that the search
  // has ended.
  EXPECT_TRUE(b.rec.Lists()[0].empty());
}

TEST(ThreadedMyWerDiscovery, DestroyedMidSearch) {
  MyWerDiscoveryBench b;
  mywertest::UdpPeer peer;
  b.Make(peer.Port(), p3test::FreeUdpPort());
  b.d->DiscoverDecoders();
  Bytes request;
  uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(request, from));
  peer.SendTo(from, {'x'});
  // The clock has not moved, so the search is still open when the decoder goes. Destruction must
  // return without delivering a partial list, even with a reply already sent.
  b.d.reset();
  EXPECT_TRUE(b.rec.Lists().empty());
}

// ---------------------------------------------------------------- factory

TEST(MyWerFactory, TypeEightVariants) {
  mywertest::SteppingTickSource clock{1000, 100};
  platform::ScopedTickSource scoped{&clock};
  Recorder rec;
  decoders::TDecoder discovery(&rec.Target(), "", -1, 8, 0, "", "", "", decoders::TReaderEnv{});
  // The decoder hands out its reader by a general type; the cast proves which class was built. An
  // empty path with port number -1 gives the network variant, a device path the serial one.
  auto* net = dynamic_cast<TThSerMyWer*>(&discovery.GetReader());
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->IsNetwork());
  EXPECT_EQ(discovery.GetDecoderType(), 8);

  platform::PseudoTerminal pty;
  decoders::TDecoder serial(&rec.Target(), pty.SlavePath(), 0, 8, 1, "", "", "",
                            decoders::TReaderEnv{});
  auto* ser = dynamic_cast<TThSerMyWer*>(&serial.GetReader());
  ASSERT_NE(ser, nullptr);
  EXPECT_FALSE(ser->IsNetwork());

  // The empty path that is accepted above with -1 is refused here with port number 0, and the
  // exception comes out of the constructor, so no decoder exists afterwards.
  EXPECT_THROW(decoders::TDecoder(&rec.Target(), "", 0, 8, 1, "", "", "", decoders::TReaderEnv{}),
               decoders::EInvalidPortNumber);
}

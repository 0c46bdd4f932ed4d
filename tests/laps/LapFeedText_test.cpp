// The feed's text to the byte: lap and record blocks as one table (run again
// under an Italian locale, whose decimal comma must not leak in), the block
// counter's wrap, the client line assembler and the master's marker test.
#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cstdio>
#include <string>

#include "laps/DataNet.h"
#include "laps/LapFeedText.h"
#include "platform/DateTime.h"
#include "tests/laps/FeedTestSupport.h"

namespace laps_test {
namespace {

using laps::s_giri;
using laps::TDatiRecord;

constexpr int64_t kDay = platform::kMillisecondsPerDay;

// 10 March 2019, 14:05:00 (python3: day 43534, "%f" 43534.586806).
int64_t ExamplePassing() { return platform::DayNumberOfCivil(2019, 3, 10) * kDay + (14 * 3600 + 5 * 60) * 1000; }

// The passing time, lap number and speed set here are spelled out as literals in Lap(), so a
// change to one of them has to be made there too.
s_giri ExampleLap() {
  s_giri lap;
  lap.transp = 1234;
  lap.lapNumber = 5;
  lap.passingMs = ExamplePassing();
  lap.lapTimeMs = 62345;
  lap.name = "ABC DEF";
  lap.speed = 57.3f;  // python3: "%f" of the float is 57.299999
  return lap;
}

// The expected block is joined from plain string pieces, so no number formatting, and hence no
// locale, can reach it. The name goes in unescaped.
std::string Lap(const std::string& time, const std::string& transp, const std::string& name) {
  return "<LAP_FREE><Lap = " + time + ",D43534.586806,T" + transp + ",N\"" + name +
         "\",G5,V57.299999><id = 17><END_LAP_FREE>";
}

struct BlockCase {
  const char* what;
  std::function<std::string()> build;
  std::string expected;
};

std::vector<BlockCase> BlockCases() {
  const auto lapWith = [](std::function<void(s_giri&)> change) {
    return [change] {
      s_giri lap = ExampleLap();
      change(lap);
      return laps::LapBlockText(lap, 17);
    };
  };
  // The list is captured by value because RecordBlockText takes pointers: they point into the
  // closure's own copy, which lasts through the call. A reference to the parameter would dangle
  // once this lambda had returned.
  const auto records = [](std::vector<TDatiRecord> list, int32_t id) {
    return [list, id] {
      std::vector<const TDatiRecord*> chosen;
      for (const auto& r : list) chosen.push_back(&r);
      return laps::RecordBlockText(chosen, id);
    };
  };
  // A lap time of a day or more is expected as 00:00:00.000, not as its remainder: a day and
  // 120000 ms does not become 00:02:00.000. Transponders come out as signed 32-bit numbers:
  // 4294967295 - 2^32 = -1. Record times are fractions of a day with ten decimals: 60000 /
  // 86400000 = 0.0006944444.
  return {
      {"the example lap", lapWith([](s_giri&) {}), Lap("00:01:02.345", "1234", "ABC DEF")},
      {"one day and two minutes", lapWith([](s_giri& l) { l.lapTimeMs = kDay + 120000; }),
       Lap("00:00:00.000", "1234", "ABC DEF")},
      {"exactly one day", lapWith([](s_giri& l) { l.lapTimeMs = kDay; }), Lap("00:00:00.000", "1234", "ABC DEF")},
      {"a millisecond short of a day", lapWith([](s_giri& l) { l.lapTimeMs = kDay - 1; }),
       Lap("23:59:59.999", "1234", "ABC DEF")},
      {"transponder 2^31", lapWith([](s_giri& l) { l.transp = 2147483648u; }),
       Lap("00:01:02.345", "-2147483648", "ABC DEF")},
      {"transponder 2^32-1", lapWith([](s_giri& l) { l.transp = 4294967295u; }), Lap("00:01:02.345", "-1", "ABC DEF")},
      {"a quote in the name", lapWith([](s_giri& l) { l.name = "AB\"C"; }), Lap("00:01:02.345", "1234", "AB\"C")},
      {"an 8-bit name as stored", lapWith([](s_giri& l) { l.name = "NICOL\xC0"; }),
       Lap("00:01:02.345", "1234", "NICOL\xC0")},
      {"an empty name", lapWith([](s_giri& l) { l.name.clear(); }), Lap("00:01:02.345", "1234", "")},
      {"a record of 60 s", records({{60000, "ROSSI Ada", "Junior"}}, 4),
       "<RECORD_FREE><Record = T0.0006944444,N\"ROSSI Ada\",C\"Junior\"><id = 4><END_RECORD_FREE>"},
      {"no records", records({}, 9), "<RECORD_FREE><id = 9><END_RECORD_FREE>"},
      {"two records in list order, empty texts", records({{29000, "VERDI ", "Senior"}, {31250, "", ""}}, -3),
       "<RECORD_FREE><Record = T0.0003356481,N\"VERDI \",C\"Senior\">"
       "<Record = T0.0003616898,N\"\",C\"\"><id = -3><END_RECORD_FREE>"},
  };
}

void ExpectEveryBlock() {
  for (const BlockCase& c : BlockCases()) EXPECT_EQ(c.build(), c.expected) << c.what;
}

TEST(LapBroadcastText, BlocksToTheByte) { ExpectEveryBlock(); }

TEST(LapBroadcastText, BlocksIgnoreAnItalianLocale) {
  // Copied into a string because the text setlocale returns may be overwritten by the next call to
  // it.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "it_IT.UTF-8"))
    GTEST_SKIP() << "the it_IT.UTF-8 locale is not installed (./test generates it)";
  char comma[32];
  std::snprintf(comma, sizeof comma, "%f", 1.5);
  EXPECT_STREQ(comma, "1,500000");  // the locale is in force
  ExpectEveryBlock();
  // The locale belongs to the whole process, so later tests would inherit it. The checks above are
  // EXPECT, not ASSERT, so a failed one still reaches this line.
  std::setlocale(LC_ALL, before.c_str());
}

TEST(LapBroadcastText, TheCounterWrapsAndABadSlotLeavesItAlone) {
  EnsureQtApp();
  laps::LapRing ring{};
  ring[3] = ExampleLap();
  laps::TDataNet net(ring, nullptr);
  // The block carries the counter's value from before the step, so the last positive id goes out
  // and the counter then wraps. A plain signed increment would be undefined behaviour at this
  // value.
  net.blockCounter = INT32_MAX;
  EXPECT_NE(net.FormatLapBlock(3).find("<id = 2147483647>"), std::string::npos);
  EXPECT_EQ(net.blockCounter, INT32_MIN);
  // A refused slot gives empty text and uses up no id, which is why the next good block below
  // carries -2147483648.
  for (const int bad : {-1, 15, INT_MIN}) {
    EXPECT_EQ(net.FormatLapBlock(bad), "") << bad;
    EXPECT_EQ(net.blockCounter, INT32_MIN) << bad;
  }
  EXPECT_NE(net.FormatLapBlock(3).find("<id = -2147483648>"), std::string::npos);
  EXPECT_EQ(net.blockCounter, INT32_MIN + 1);
}

TEST(LapBroadcastText, ClientLinesAreTrimmedAndOverLongOnesDropped) {
  // The pieces are fed one after another, like separate reads; held counts the bytes left after
  // the last \x03, so "rest" leaves 4.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string lastLine;
    size_t held;
    uint64_t discarded;
  };
  const std::string long1001(1001, 'x'), exact1000(1000, 'y'), long5000(5000, 'z');
  // After 1001 bytes, "tail" still belongs to the dropped line: it goes too, "next" is held and
  // one discard is counted. A dropped line leaves the last good one in place, as "ok" shows. In a
  // new row, a digit or a letter from a to f straight after \x03 would be read as part of the
  // escape.
  const std::vector<Case> cases = {
      {"a trimmed line", {"hello \x03"}, "hello", 0, 0},
      {"a line in pieces", {"  he", "llo", "\x03rest"}, "hello", 4, 0},
      {"the last of two lines", {"one\x03two\x03"}, "two", 0, 0},
      {"an empty line replaces the last", {"one\x03\x03"}, "", 0, 0},
      {"1000 bytes are a line", {exact1000 + "\x03"}, exact1000, 0, 0},
      {"1001 bytes are dropped up to the line end", {long1001, "tail\x03next"}, "", 4, 1},
      {"5000 bytes without a line end", {"ok\x03", long5000}, "ok", 0, 1},
      {"stray line ends", {"\x03\x03 a \x03\x03"}, "", 0, 0},
  };
  for (const Case& c : cases) {
    laps::ClientLineAssembler in;
    // The peak is taken after each piece, since the final count alone would not show a buffer that
    // outgrew the limit and was emptied later.
    size_t most = 0;
    for (const auto& p : c.pieces) {
      in.Feed(p);
      most = std::max(most, in.Held());
    }
    EXPECT_EQ(in.LastLine(), c.lastLine) << c.what;
    EXPECT_EQ(in.Held(), c.held) << c.what;
    EXPECT_EQ(in.DiscardedLines(), c.discarded) << c.what;
    EXPECT_LE(most, laps::kClientLineLimit) << c.what;
  }
}

TEST(LapBroadcastText, MasterMarkersInOneRead) {
  const std::string lap = Lap("00:01:02.345", "1234", "A");
  // Both whole markers must be in the same read, in either order, so a lap block split over two
  // reads gives false for each half.
  const struct {
    std::string read;
    bool lap;
  } cases[] = {
      {lap, true},
      {"<END_LAP_FREE>x<LAP_FREE>", true},  // the end of one block and the start of the next
      {"<LAP_FREE><Lap = 00:01", false},
      {"02.345><id = 1><END_LAP_FREE>", false},
      {"<RECORD_FREE><id = 0><END_RECORD_FREE>\x03Welcome to KorvexSplindar\r\n\x03", false},
      {"<LAP_FREE", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(laps::HoldsLapMarkers(c.read), c.lap) << c.read;
}

}  // namespace
}  // namespace laps_test

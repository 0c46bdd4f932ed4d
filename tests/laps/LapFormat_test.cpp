// Lap times as the program shows them, transponder numbers, and splitting
// an address setting into host name, numeric address and port.
#include "laps/LapFormat.h"

#include <gtest/gtest.h>

#include "platform/DateTime.h"

namespace {

TEST(LapFormat, FormatLapTime) {
  struct Case {
    int64_t ms;
    bool force;
    const char* text;
  };
  // Minutes are left out below one minute unless forced: 9870 ms is 09.870, or 0:09.870 with
  // force. Hours do not roll over into days. INT64_MIN has no positive counterpart in 64 bits; its
  // expected text is that of INT64_MAX with a minus, hence .807.
  for (const Case& c : {Case{62345, false, "1:02.345"},
                        Case{9870, false, "09.870"},
                        Case{9870, true, "0:09.870"},
                        Case{0, false, "00.000"},
                        Case{3907004, false, "1:05:07.004"},
                        Case{26 * 3600000LL, false, "26:00:00.000"},
                        Case{86399999, false, "23:59:59.999"},
                        Case{3600000, true, "1:00:00.000"},
                        Case{-62345, false, "-1:02.345"},
                        Case{INT64_MIN, false, "-2562047788015:12:55.807"}}) {
    EXPECT_EQ(laps::FormatLapTime(c.force, c.ms), c.text) << c.ms;
    // The date-time form gives the same text once rounded to the millisecond.
    if (c.ms >= 0 && c.ms < 40 * 86400000LL) {
      EXPECT_EQ(laps::FormatLapTime(c.force, platform::DateTimeFromMs(c.ms)), c.text) << c.ms;
      // 0.4 ms more, as a fraction of a day, must round back down: 86399999.4 ms stays
      // 23:59:59.999.
      EXPECT_EQ(laps::FormatLapTime(c.force, platform::DateTimeFromMs(c.ms) + 0.4 / 86400000), c.text);
    }
  }
}

// Unsigned here, unlike in the lap feed, where 4294967295 goes out as -1.
TEST(LapFormat, FormatTransponder) {
  EXPECT_EQ(laps::FormatTransponder(4294967295u), "4294967295");
  EXPECT_EQ(laps::FormatTransponder(0), "0");
  EXPECT_EQ(laps::FormatTransponder(1234567), "1234567");
}

TEST(LapFormat, ParseHostPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* ip;
    int32_t port;
  };
  // Four dotted parts, the first three of them whole numbers with signs allowed, make a numeric
  // address; other text is a host name, and the field not used stays empty. A port that is
  // missing, too large or not a number, such as 12:13, gives 0 while the host is kept.
  for (const Case& c : {Case{"192.168.1.20:12005", "", "192.168.1.20", 12005},
                        Case{"server1", "server1", "", 0},
                        Case{"srv1:12010", "srv1", "", 12010},
                        Case{"10.0.0", "10.0.0", "", 0},
                        Case{"a.b.c.d", "a.b.c.d", "", 0},
                        Case{"1.2.3.4.5", "1.2.3.4.5", "", 0},
                        Case{"1.2.3.x", "", "1.2.3.x", 0},  // the last part is not checked
                        Case{"+1.-2.3.4:+80", "", "+1.-2.3.4", 80},
                        Case{"1..3.4", "1..3.4", "", 0},
                        Case{"host:99999999999", "host", "", 0},
                        Case{"host:12:13", "host", "", 0},
                        Case{"", "", "", 0},
                        Case{":5", "", "", 5}}) {
    const laps::THostPort r = laps::ParseHostPort(c.text);
    EXPECT_EQ(r.hostName, c.host) << c.text;
    EXPECT_EQ(r.ipAddress, c.ip) << c.text;
    EXPECT_EQ(r.port, c.port) << c.text;
  }
}

TEST(LapFormat, WholeNumbers) {
  int32_t v = 0;
  EXPECT_TRUE(laps::ParseWholeNumber("-2147483648", v));
  EXPECT_EQ(v, INT32_MIN);
  // The whole text must be a number that fits 32 bits: one sign at most, no blanks, and 2147483648
  // is one too many.
  for (const char* bad : {"", "+", "-", "2147483648", " 1", "1 ", "+-1", "1e3", "0x10"})
    EXPECT_FALSE(laps::ParseWholeNumber(bad, v)) << bad;
}

}  // namespace

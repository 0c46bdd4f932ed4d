// Splitting an address setting into host name, numeric address and port.
#include "laps/LapFormat.h"

#include <gtest/gtest.h>

namespace {

TEST(LapFormat, ParseHostPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* ip;
    int32_t port;
  };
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
  for (const char* bad : {"", "+", "-", "2147483648", " 1", "1 ", "+-1", "1e3", "0x10"})
    EXPECT_FALSE(laps::ParseWholeNumber(bad, v)) << bad;
}

}  // namespace

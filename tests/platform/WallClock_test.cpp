// The wall clock's local milliseconds agree with localtime_r on both sides of
// a daylight-saving change, and date-times round-trip through milliseconds.
#include "platform/WallClock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "platform/DateTime.h"

namespace {

// Sets the time zone of the whole process for one scope and puts the former one back, so that
// later tests see the zone they started with.
class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    // The text is copied before setenv, which may invalidate the pointer from getenv. had_ tells
    // an unset TZ from an empty one.
    if (const char* tz = getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
    tzset();
  }
  ~ZoneOverride() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(WallClock, LocalMillisecondsFollowTheZoneAcrossDaylightSaving) {
  // The rules are spelled out, so no zone database is needed: changes fall on the last Sundays of
  // March and October.
  ZoneOverride zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024-03-31 00:59:59.250 UTC is 01:59:59.250 CET; a second later it is
  // 03:00:00.250 CEST. Then the autumn change back.
  for (int64_t unixSec : {int64_t{1711846799}, int64_t{1711846800}, int64_t{1729990799},
                          int64_t{1729990800}}) {
    // In autumn 00:59:59.250 UTC is 02:59:59.250 CEST, and a second later it is 02:00:00.250 CET:
    // local milliseconds step back, so they are not monotonic.
    const int64_t unixMs = unixSec * 1000 + 250;
    const time_t t = static_cast<time_t>(unixSec);
    tm local{};
    localtime_r(&t, &local);
    const double expected =
        platform::EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
        platform::EncodeTime(local.tm_hour, local.tm_min, local.tm_sec, 250);
    EXPECT_EQ(platform::LocalMsFromUnixMs(unixMs), platform::MsFromDateTime(expected)) << unixSec;
  }
}

TEST(WallClock, FakeClockIsTheProcessClockWhileInstalled) {
  platform::FakeWallClock fake(1234);
  {
    platform::ScopedWallClock scope(&fake);
    fake.Advance(10);
    EXPECT_EQ(platform::LocalNowMs(), 1244);
  }
  // With the fake gone the real clock answers again. Day 45000, counted from 30 December 1899, is
  // in March 2023, far above the fake's 1244 ms.
  EXPECT_GT(platform::LocalNowMs(), int64_t{45000} * platform::kMillisecondsPerDay);
}

TEST(DateTimeMs, RoundTripsAndRoundsToTheNearestMillisecond) {
  const int64_t day = platform::kMillisecondsPerDay;
  // Negative values matter because the fraction of a date-time counts forward from midnight even
  // before day 0: two days back plus six hours is -2.25, not -1.75.
  for (int64_t ms : {int64_t{0}, int64_t{1}, day - 1, 45000 * day + 12345678, -day - 1,
                     -2 * day + 21600000}) {
    EXPECT_EQ(platform::MsFromDateTime(platform::DateTimeFromMs(ms)), ms) << ms;
  }
  // -1.25 is 29 December 1899, 06:00: one day back plus six hours.
  EXPECT_EQ(platform::MsFromDateTime(-1.25), -day + 21600000);
  EXPECT_DOUBLE_EQ(platform::DateTimeFromMs(-day + 21600000), -1.25);
  EXPECT_EQ(platform::MsFromDateTime(0.4 / day), 0);
  EXPECT_EQ(platform::MsFromDateTime(0.6 / day), 1);
  // A value far outside the 64-bit range gives 0.
  EXPECT_EQ(platform::MsFromDateTime(1e300), 0);
}

}  // namespace

// The splash's minimum time and the pit-time dialog's result.
#include <gtest/gtest.h>

#include <QTimeEdit>

#include "platform/WallClock.h"
#include "ui/PitManDialog.h"
#include "ui/StartSplash.h"

namespace ui {
namespace {

TEST(StartSplash, StaysThreeSecondsFromTheStartTick) {
  struct Case {
    uint32_t start, now, rest;
  } cases[] = {
      {1000, 2000, 2000},             // loaded in 1 s: 2 s more
      {1000, 6000, 0},                // loaded in 5 s: freed at once
      {1000, 4000, 0},
      {0xFFFFFF00u, 0x00000100u, 2488},  // across the wrap: 512 ms passed
  };
  for (const Case& c : cases) EXPECT_EQ(SplashRestMs(c.start, c.now), c.rest) << c.start;
}

constexpr int64_t kDay = 86400000;

TEST(PitManDialog, ShowsNowEachTimeAndKeepsTheDayOfShowing) {
  const int64_t day = 46000 * kDay;
  platform::FakeWallClock clock(day + 5 * 60000 + 7500);  // 00:05:07.5
  platform::ScopedWallClock use(&clock);
  TDLG_pitMan dlg;
  dlg.show();
  EXPECT_EQ(dlg.DTP_orario()->time(), QTime(0, 5, 7));
  dlg.DTP_orario()->setTime(QTime(23, 55, 0));
  EXPECT_EQ(dlg.ChosenMs(), day + (23 * 60 + 55) * 60000LL);
  dlg.hide();
  clock.Advance(kDay + 3600000);  // shown again the next day at 01:05
  dlg.show();
  EXPECT_EQ(dlg.DTP_orario()->time(), QTime(1, 5, 7));
  EXPECT_EQ(dlg.ChosenMs(), day + kDay + 3600000 + 5 * 60000 + 7000);
  dlg.hide();
}

}  // namespace
}  // namespace ui

// What lap grid cells show and how they are coloured, as pure functions of a
// row's values and the settings.
#include "ui/LapGridCells.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

const QLocale kC(QLocale::English, QLocale::UnitedStates);
const QLocale kIt(QLocale::Italian, QLocale::Italy);

TEST(LapGridCells, Texts) {
  const int64_t lap = 25000;
  struct Case {
    QString got, want;
  } cases[] = {
      {TimeCellText(TimeColumn::kLap, 61234, true, 0), "no"},
      {TimeCellText(TimeColumn::kTotal, 61234, true, 0), "no"},
      {TimeCellText(TimeColumn::kSplit, 61234, true, 0), "no"},
      {TimeCellText(TimeColumn::kLap, 0, false, 0), ""},
      {TimeCellText(TimeColumn::kLap, kNoLapMs, false, 0), ""},
      {TimeCellText(TimeColumn::kTotal, kNoLapMs, false, 0), ""},
      {TimeCellText(TimeColumn::kLap, lap, false, 30), "cut"},
      {TimeCellText(TimeColumn::kLap, 30000, false, 30), "30.000"},
      {TimeCellText(TimeColumn::kLap, lap, false, 0), "25.000"},
      {TimeCellText(TimeColumn::kTotal, lap, false, 30), "25.000"},  // never cut
      {TimeCellText(TimeColumn::kSplit, 0, false, 0), ""},
      {TimeCellText(TimeColumn::kLap, 61234, false, 0), "1:01.234"},
      {SpeedCellText(60000, 1000, kC), "60.0"},
      {SpeedCellText(60000, 1000, kIt), "60,0"},
      {SpeedCellText(0, 1000, kC), ""},
      {SpeedCellText(60000, 0, kC), ""},
      {BattLowCellText(true), "low"},
      {BattLowCellText(false), ""},
      {ReadingCellText(-1), ""},
      {ReadingCellText(0), "0"},
      {ReadingCellText(42), "42"},
      {TempCellText(-1, kC), " "},
      {TempCellText(0, kC), " "},
      {TempCellText(24.4, kC), "24"},
      {VoltCellText(0, kC), " "},
      {VoltCellText(3.74, kC), "3.7"},
      {VoltCellText(3.74, kIt), "3,7"},
      {PitCellText(1), "IN"},
      {PitCellText(2), "OUT"},
      {PitCellText(0), ""},
      {PitCellText(3), ""},
      {LapNumberCellText(0), ""},
      {LapNumberCellText(-2), ""},
      {LapNumberCellText(7), "7"},
      {PositionCellText(0), "1"},
      {PositionCellText(2), "3"},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "case " << i++;
}

TEST(LapGridCells, ColourPrecedence) {
  const QColor best(128, 255, 128), err(253, 82, 57), warn(255, 223, 223);
  LapRowReadings weakHits{.hits = 5, .strength = 50, .tempoMs = 30000};
  // Hits flag their own cell (bold); the rest of the row is pink.
  EXPECT_EQ(CellColours("hits", weakHits, 0, false).background, err);
  EXPECT_TRUE(CellColours("hits", weakHits, 0, false).bold);
  EXPECT_EQ(CellColours("strength", weakHits, 0, false).background, warn);
  EXPECT_FALSE(CellColours("strength", weakHits, 0, false).bold);
  // A selected row keeps its colour outside the flagged cell.
  EXPECT_FALSE(CellColours("cognome", weakHits, 0, true).background.has_value());
  EXPECT_EQ(CellColours("hits", weakHits, 0, true).background, err);
  // The battery comes before the hits.
  LapRowReadings battery = weakHits;
  battery.battlow = true;
  EXPECT_EQ(CellColours("battlow", battery, 0, false).background, err);
  EXPECT_EQ(CellColours("hits", battery, 0, false).background, warn);
  // Strength alone, and readings without value (-1) flag nothing.
  EXPECT_EQ(CellColours("strength", {.strength = 79}, 0, false).background, err);
  EXPECT_FALSE(CellColours("hits", {.hits = -1, .strength = -1}, 0, false).background);
  // The best lap wins when one is shown, and only then.
  EXPECT_EQ(CellColours("hits", weakHits, 30000, false).background, best);
  EXPECT_EQ(CellColours("hits", weakHits, 0, false).background, err);
  EXPECT_EQ(CellColours("cognome", {.tempoMs = 30000}, 30000, false).background, best);
  EXPECT_FALSE(CellColours("cognome", {.tempoMs = 30001}, 30000, false).background);
  // Pit kinds colour the pit column's font.
  EXPECT_EQ(CellColours("tipo", {.tipo = 1}, 0, false).foreground, QColor(255, 0, 0));
  EXPECT_EQ(CellColours("tipo", {.tipo = 2}, 0, false).foreground, QColor(0, 128, 0));
  EXPECT_FALSE(CellColours("nome", {.tipo = 1}, 0, false).foreground);
}

}  // namespace
}  // namespace ui

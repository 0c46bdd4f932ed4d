// LapGridCells; see LapGridCells.h.
#include "ui/LapGridCells.h"

#include "laps/LapFormat.h"
#include "ui/TextFormat.h"

namespace ui {

// Turns the values of one lap row into what its grid cells show. The text functions return an
// empty string where a value has nothing to show, such as a lap number of 0. CellColours works
// apart from them: FlaggedColumn picks the column to mark, and ColourFromBgr converts the legend
// values, taking red from the low byte. Nothing is kept between calls, so their order does not
// matter.
QColor ColourFromBgr(uint32_t bgr) {
  return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

// The black list is tested first, so such a lap reads "no" whatever its time. The minimum applies
// to kLap alone: at 10 seconds, 9999 ms reads "cut" and 10000 ms shows as a time.
QString TimeCellText(TimeColumn column, int64_t valueMs, bool blackListed, int tMinimoSeconds) {
  if (blackListed) return "no";
  if (valueMs == 0) return QString();
  if (column != TimeColumn::kSplit && valueMs == kNoLapMs) return QString();
  if (column == TimeColumn::kLap && valueMs < int64_t(tMinimoSeconds) * 1000) return "cut";
  return QString::fromStdString(laps::FormatLapTime(false, valueMs));
}

QString SpeedCellText(int64_t lapMs, int lengthMetres, const QLocale& locale) {
  if (lengthMetres == 0) return QString();
  // Seconds in single precision, as the speed was always worked out.
  const float seconds = static_cast<float>(lapMs) * 0.001f;
  // Keeps a lap of 0 ms out of the division below. For example, 250 m in 15000 ms gives 250 / 15 *
  // 3.6 = 60.0.
  if (seconds == 0) return QString();
  return FormatFloat("0.0", static_cast<double>(lengthMetres / seconds * 3.6f), locale);
}

QString BattLowCellText(bool low) { return low ? "low" : QString(); }

QString ReadingCellText(int32_t value) { return value < 0 ? QString() : QString::number(value); }

QString TempCellText(double degrees, const QLocale& locale) {
  return FormatFloat("0;' ';' '", degrees, locale);
}

QString VoltCellText(double volts, const QLocale& locale) {
  return FormatFloat("0.0;' ';' '", volts, locale);
}

QString PitCellText(int32_t tipo) {
  if (tipo == 1) return "IN";
  if (tipo == 2) return "OUT";
  return QString();
}

QString LapNumberCellText(int32_t lapNumber) {
  return lapNumber > 0 ? QString::number(lapNumber) : QString();
}

QString PositionCellText(int modelRow) { return QString::number(modelRow + 1); }

namespace {

// The column a weak reading flags, or empty.
QString FlaggedColumn(const LapRowReadings& row) {
  if (row.battlow) return "battlow";
  // 0 is not flagged: 1 to 9 hits are weak, 0 and 10 are not.
  if (row.hits > 0 && row.hits < 10) return "hits";
  if (row.strength > 0 && row.strength < 80) return "strength";
  return QString();
}

}  // namespace

LapCellColours CellColours(const QString& column, const LapRowReadings& row,
                           int64_t bestLapShownMs, bool rowSelected) {
  LapCellColours c;
  // A match colours every cell of the row, selected or not, and skips the weak readings.
  if (bestLapShownMs != 0 && row.tempoMs && *row.tempoMs == bestLapShownMs) {
    c.background = ColourFromBgr(colours::kMeglio);
  } else if (const QString flagged = FlaggedColumn(row); !flagged.isEmpty()) {
    if (column == flagged) {
      c.background = ColourFromBgr(colours::kErr);
      c.bold = true;
    } else if (!rowSelected) {
      c.background = ColourFromBgr(colours::kWarning);
    }
  }
  // Set apart from the background, so the pit font colour also shows on best and weak rows.
  if (column == "tipo") {
    if (row.tipo == 1) c.foreground = ColourFromBgr(colours::kPitIn);
    if (row.tipo == 2) c.foreground = ColourFromBgr(colours::kPitOut);
  }
  return c;
}

}  // namespace ui

// What a lap grid cell shows: its text by the column's field name and its
// colours by the row's readings. Pure functions of the row's values and the
// settings, so painting never moves a dataset.
// - Times are int64 milliseconds of the day; 23:59:59.999 is "no lap yet"
//   and shows empty, like 0.
// - Colour precedence: the best lap (when one is shown) wins over the weak
//   reading; of the readings the first that holds (battery, hits, strength)
//   flags its column; a selected row keeps the selection colour outside the
//   flagged cell; the pit column's font follows the pit kind.
// - The legend colours are written once here, from the values the program
//   gives them in blue-green-red order.
#pragma once

#include <QColor>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

namespace ui {

// A blue-green-red value (0x0000FF is red) as a colour.
QColor ColourFromBgr(uint32_t bgr);

namespace colours {
inline constexpr uint32_t kMeglio = 0x80FF80;   // best lap, light green
inline constexpr uint32_t kErr = 0x3952FD;      // weak reading, orange red
inline constexpr uint32_t kWarning = 0xDFDFFF;  // rest of a weak row, light pink
inline constexpr uint32_t kPitIn = 0x0000FF;    // red
inline constexpr uint32_t kPitOut = 0x008000;   // green
// The orange of an antenna panel's noise and the race bar: the program names
// the colour but gives no value; this is the common orange.
inline constexpr uint32_t kOrange = 0x0080FF;
}  // namespace colours

inline constexpr int64_t kNoLapMs = 86399999;

enum class TimeColumn { kLap, kTotal, kSplit };  // tempo/tgiro/best, ttotale, interm1..3

QString TimeCellText(TimeColumn column, int64_t valueMs, bool blackListed, int tMinimoSeconds);
// Speed in km/h of a lap over a track of `lengthMetres`; empty for no lap or
// no length.
QString SpeedCellText(int64_t lapMs, int lengthMetres, const QLocale& locale = QLocale());
QString BattLowCellText(bool low);
QString ReadingCellText(int32_t value);  // hits, strength
QString TempCellText(double degrees, const QLocale& locale = QLocale());
QString VoltCellText(double volts, const QLocale& locale = QLocale());
QString PitCellText(int32_t tipo);
QString LapNumberCellText(int32_t lapNumber);
QString PositionCellText(int modelRow);

struct LapRowReadings {
  bool battlow = false;
  int32_t hits = 0;
  int32_t strength = 0;
  std::optional<int64_t> tempoMs{};  // the row's lap time, when the row has one
  int32_t tipo = 0;
};

struct LapCellColours {
  std::optional<QColor> background;
  std::optional<QColor> foreground;
  bool bold = false;
};

// `column` is the field name in lower case; `bestLapShownMs` 0 means none.
LapCellColours CellColours(const QString& column, const LapRowReadings& row,
                           int64_t bestLapShownMs, bool rowSelected);

}  // namespace ui

// The windows' one formatter: filled texts, date-time pictures and number
// pictures in a fixed and in an Italian locale.
#include "ui/TextFormat.h"

#include <gtest/gtest.h>

#include <QDate>

namespace ui {
namespace {

// 2026-03-07 09:05:04.032 as wall-clock milliseconds since 30 December 1899.
int64_t Moment(int y, int mo, int d, int h, int mi, int s, int ms) {
  // daysTo is signed, so a date before the base day gives negative days while the time of day
  // still counts forward: 29 December 1899 23:00 is -86400000 + 82800000 = -3600000.
  const int64_t days = QDate(1899, 12, 30).daysTo(QDate(y, mo, d));
  return days * 86400000 + ((h * 60 + mi) * 60 + s) * 1000LL + ms;
}

TEST(TextFormat, FillsArgumentsWithoutReadingThemAsFormats) {
  // The "%s" inside the first text argument must come out as it is; were it read as a format, it
  // would take "Rossi" from the last place.
  EXPECT_EQ(FormatText("n. %d  %s %s", {12, "%s<b>", "Rossi"}), "n. 12  %s<b> Rossi");
  // A %s with no argument left becomes empty text, whereas the %x below stays as written.
  EXPECT_EQ(FormatText("Versione: %s  Build: %s", {"1.0"}), "Versione: 1.0  Build: ");
  EXPECT_EQ(FormatText("100%% %i %x", {7}), "100% 7 %x");
  EXPECT_EQ(FormatText("tail %", {}), "tail %");
}

TEST(TextFormat, DateTimePictures) {
  const QLocale c(QLocale::English, QLocale::UnitedStates);
  const QLocale de(QLocale::German, QLocale::Germany);
  // Month, day, hour, minute and second are all single digits, so padded and unpadded pictures
  // give different texts.
  const int64_t t = Moment(2026, 3, 7, 9, 5, 4, 32);
  struct Case {
    const char* picture;
    QLocale locale;
    const char* text;
  } cases[] = {
      {"hh:mm:ss", c, "09:05:04"},  // minutes after the hour
      {"hh:nn:ss", c, "09:05:04"},
      {"dd/mm/yyyy", c, "07/03/2026"},
      {"dd/mm/yyyy", de, "07.03.2026"},
      {"d/m/yy 'at' h:nn:ss.zzz", c, "7/3/26 at 9:05:04.032"},
      {"\"mm\" mm", c, "mm 03"},
      {"dd/mm/yyyy ?", c, "07/03/2026 ?"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(FormatDateTime(k.picture, t, k.locale), k.text) << k.picture;
  // A negative moment must round down to its day: -3600000 / 86400000 cut toward zero would give
  // day 0, 30/12/1899.
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", Moment(1899, 12, 29, 23, 0, 0, 0), c),
            "29/12/1899 23:00");
  EXPECT_EQ(LongTimeText(t, c), "09:05:04");
}

TEST(TextFormat, NumberPicturesBySign) {
  const QLocale c(QLocale::English, QLocale::UnitedStates);
  const QLocale it(QLocale::Italian, QLocale::Italy);
  // Sections apply to positive, negative and zero values in that order. The choice for zero
  // follows rounding: 0.04 becomes 0.0 and shows the blank, not "0.0". 0.25 is exact in binary, so
  // it is a true tie, which rounding to even would turn into 0.2.
  struct Case {
    const char* picture;
    double value;
    QLocale locale;
    const char* text;
  } cases[] = {
      {"0.0", 60.0, c, "60.0"},
      {"0.0", 60.0, it, "60,0"},
      {"0.0", 0.25, c, "0.3"},  // halves away from zero
      {"0.0", -0.25, c, "-0.3"},
      {"0;' ';' '", 21.5, c, "22"},
      {"0;' ';' '", -1, c, " "},
      {"0;' ';' '", 0, c, " "},
      {"0.0;' ';' '", 3.74, c, "3.7"},
      {"0.0;' ';' '", 0, c, " "},
      {"0.0;' ';' '", 0.04, c, " "},  // rounds to zero
      {"0.0;' ';' '", -2.5, it, " "},
      {"0.0 'km/h'", 12.34, it, "12,3 km/h"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(FormatFloat(k.picture, k.value, k.locale), k.text) << k.picture << " " << k.value;
}

}  // namespace
}  // namespace ui

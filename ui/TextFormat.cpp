// TextFormat; see TextFormat.h. Pictures are read left to right; each field
// takes the longest run of its letter it knows (yyyy before yy, zzz before z).
#include "ui/TextFormat.h"

#include <QDate>
#include <cmath>

#include "platform/TextEncoding.h"

namespace ui {

// Builds the texts the windows show from engine strings, argument templates, and date and number
// pictures. Times are milliseconds counted from 30 December 1899: MomentOf splits them into a date
// and a time of day, and FormatDateTime walks the picture field by field. FormatFloat splits its
// picture into sections, chooses one by the sign of the rounded value and lets FillSection write
// it. Both kinds of picture copy quoted text through CopyQuoted.
QString Shown(const std::string& engineText) { return QString::fromStdString(platform::Cp1252ToUtf8(engineText)); }

// The remainder of a negative number is negative, so it is moved up by a day: -1 gives -86400000,
// the start of the day before, not 0.
int64_t DayStartMs(int64_t ms) {
  int64_t rest = ms % 86400000;
  if (rest < 0) rest += 86400000;
  return ms - rest;
}

// Arguments are used in order; a missing one adds nothing and extra ones are ignored. "%s: %d%%"
// with "A" and 5 gives "A: 5%".
QString FormatText(const QString& format, std::initializer_list<QVariant> args) {
  QString out;
  auto next = args.begin();
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const QChar kind = format[i + 1];
    if (kind == '%') {
      out += '%';
      ++i;
    } else if (kind == 's' || kind == 'd' || kind == 'i') {
      if (next != args.end()) out += (next++)->toString();
      ++i;
    } else {
      // Only the percent sign is copied here; the unknown letter follows on the next pass.
      out += c;
    }
  }
  return out;
}

namespace {

constexpr int64_t kMsInDay = 86400000;

// The first character of a locale's format that is not a field letter.
QChar SeparatorOf(const QString& format, QChar fallback) {
  for (QChar c : format)
    if (!c.isLetter() && c != '\'' && !c.isSpace()) return c;
  return fallback;
}

// Case is ignored, so "Yyyy" is a run of 4. `i` must be a valid index.
qsizetype RunLength(const QString& s, qsizetype i) {
  qsizetype n = 1;
  while (i + n < s.size() && s[i + n].toLower() == s[i].toLower()) ++n;
  return n;
}

QString Pad(int64_t v, int width) { return QString::number(v).rightJustified(width, '0'); }

struct Moment {
  QDate date;
  int64_t msOfDay = 0;
};

Moment MomentOf(int64_t ms) {
  const int64_t start = DayStartMs(ms);
  // `start` is a whole number of days, so the division is exact for negative times too: -1 is 29
  // December 1899 at 86399999 ms.
  return {QDate(1899, 12, 30).addDays(start / kMsInDay), ms - start};
}

// Copies a quoted literal starting at `i` (the quote); returns the index past it.
qsizetype CopyQuoted(const QString& s, qsizetype i, QString& out) {
  // Without a closing quote, the rest of the text is copied and its size is returned.
  const QChar quote = s[i];
  qsizetype j = i + 1;
  while (j < s.size() && s[j] != quote) out += s[j++];
  return j < s.size() ? j + 1 : j;
}

}  // namespace

QString FormatDateTime(const QString& picture, int64_t ms, const QLocale& locale) {
  const Moment m = MomentOf(ms);
  const QChar dateSep = SeparatorOf(locale.dateFormat(QLocale::ShortFormat), '/');
  QString out;
  // Tells the two meanings of "m" apart: month, or minutes once an hour has been written. In
  // "dd/mm hh:mm" the first is the month and the second the minutes, after which the flag is
  // cleared.
  bool afterHour = false;
  for (qsizetype i = 0; i < picture.size();) {
    const QChar c = picture[i];
    const QChar lc = c.toLower();
    if (c == '\'' || c == '"') {
      i = CopyQuoted(picture, i, out);
      continue;
    }
    const qsizetype run = RunLength(picture, i);
    // At least 1 in every branch, so the loop moves on. Letters beyond the longest known field
    // start a new field.
    qsizetype used = 1;
    if (lc == 'y') {
      used = run >= 4 ? 4 : std::min<qsizetype>(run, 2);
      out += used == 4 ? Pad(m.date.year(), 4) : Pad(m.date.year() % 100, 2);
    } else if (lc == 'd') {
      used = std::min<qsizetype>(run, 2);
      out += used == 2 ? Pad(m.date.day(), 2) : QString::number(m.date.day());
    } else if (lc == 'm' || lc == 'n') {
      used = std::min<qsizetype>(run, 2);
      const bool minutes = lc == 'n' || afterHour;
      const int64_t v = minutes ? m.msOfDay / 60000 % 60 : m.date.month();
      out += used == 2 ? Pad(v, 2) : QString::number(v);
      if (minutes) afterHour = false;
    } else if (lc == 'h') {
      used = std::min<qsizetype>(run, 2);
      const int64_t v = m.msOfDay / 3600000;
      out += used == 2 ? Pad(v, 2) : QString::number(v);
      afterHour = true;
    } else if (lc == 's') {
      used = std::min<qsizetype>(run, 2);
      const int64_t v = m.msOfDay / 1000 % 60;
      out += used == 2 ? Pad(v, 2) : QString::number(v);
    } else if (lc == 'z') {
      used = run >= 3 ? 3 : 1;
      const int64_t v = m.msOfDay % 1000;
      out += used == 3 ? Pad(v, 3) : QString::number(v);
    } else if (c == '/') {
      // Only an unquoted slash takes the locale's separator; a colon is copied as it is.
      out += dateSep;
    } else {
      out += c;
    }
    i += used;
  }
  return out;
}

QString LongTimeText(int64_t ms, const QLocale& locale) {
  // The separator is quoted in the picture so that FormatDateTime copies it literally, even if it
  // is a slash.
  const QString sep = SeparatorOf(locale.timeFormat(QLocale::LongFormat), ':');
  return FormatDateTime(QString("hh'%1'nn'%1'ss").arg(sep), ms, locale);
}

namespace {

// The sections of a number picture, split at ';' outside quotes.
QStringList Sections(const QString& picture) {
  // Starts with one empty section, so sections[0] exists even for an empty picture.
  QStringList out{QString()};
  for (qsizetype i = 0; i < picture.size(); ++i) {
    const QChar c = picture[i];
    if (c == '\'' || c == '"') {
      const qsizetype end = picture.indexOf(c, i + 1);
      const qsizetype stop = end < 0 ? picture.size() : end + 1;
      // The quotes are kept because FillSection still has to recognise the literal.
      out.back() += picture.mid(i, stop - i);
      i = stop - 1;
    } else if (c == ';') {
      out.push_back(QString());
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Counts the placeholders directly after the first point: "0.00" gives 2, "0" gives 0.
int DecimalsOf(const QString& section) {
  const qsizetype dot = section.indexOf('.');
  if (dot < 0) return 0;
  int n = 0;
  for (qsizetype i = dot + 1; i < section.size() && (section[i] == '0' || section[i] == '#'); ++i) ++n;
  return n;
}

// Rounds half away from zero at `decimals` places.
double RoundAway(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// Writes `magnitude` (not negative, already rounded) into one section.
QString FillSection(const QString& section, double magnitude, const QLocale& locale) {
  const int decimals = DecimalsOf(section);
  // QString::number writes a point whatever the locale, hence the replacement below.
  QString number = QString::number(magnitude, 'f', decimals);
  number.replace('.', locale.decimalPoint());
  QString out;
  bool placed = false;
  for (qsizetype i = 0; i < section.size(); ++i) {
    const QChar c = section[i];
    if (c == '\'' || c == '"') {
      // CopyQuoted returns the index past the literal; the 1 taken off is added again by the loop.
      i = CopyQuoted(section, i, out) - 1;
    } else if (c == '0' || c == '#' || c == '.') {
      // The whole number goes in at the first placeholder and the others are dropped, so "000.0"
      // with 7 gives 7.0 without leading zeros.
      if (!placed) out += number;
      placed = true;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

QString FormatFloat(const QString& picture, double value, const QLocale& locale) {
  const QStringList sections = Sections(picture);
  // Rounding comes before the choice of section, so -0.004 under "0.00" counts as zero and gets no
  // minus sign.
  const double rounded = RoundAway(value, DecimalsOf(sections[0]));
  if (rounded == 0 && sections.size() >= 3) return FillSection(sections[2], 0, locale);
  // The negative section receives a positive number and must bring its own sign: "0.00;(0.00)"
  // turns -1.5 into (1.50) where the locale uses a point. If it is empty, the first section is
  // used with a minus in front.
  if (rounded < 0 && sections.size() >= 2 && !sections[1].isEmpty())
    return FillSection(sections[1], -RoundAway(value, DecimalsOf(sections[1])), locale);
  const QString text = FillSection(sections[0], std::fabs(rounded), locale);
  return rounded < 0 ? "-" + text : text;
}

}  // namespace ui

// See ReportFormat.h. Lap times are compared as integer milliseconds.
#include "ui/ReportFormat.h"

#include "laps/LapFormat.h"
#include "platform/DateTime.h"
#include "ui/TextFormat.h"

namespace ui {
namespace {

// Turns one report value into text for the format its template asks for. Texts, booleans and empty
// values go straight to the plain formatter, lap times, dates and times get the program's own
// formats, and other combinations fall back to the plain formatter.
constexpr int64_t kReportNoLapMs = platform::kMillisecondsPerDay - 1;  // 23:59:59.999

// A date-time becomes integer milliseconds, so the comparison with 86399999 is exact. Other types
// give 0, which prints as empty.
int64_t LapMs(const report::TReportValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<report::TDateTimeValue>(&value)) return platform::MsFromDateTime(d->days);
  return 0;
}

}  // namespace

std::string ProgramReportFormat(const report::TReportValue& value, report::TReportFormat format) {
  using report::TReportFormat;
  if (std::holds_alternative<std::string>(value) || std::holds_alternative<std::monostate>(value) ||
      std::holds_alternative<bool>(value))
    return report::PlainReportFormat(value, format);
  if (format == TReportFormat::LapTime) {
    const int64_t ms = LapMs(value);
    return ms == 0 || ms == kReportNoLapMs ? std::string() : laps::FormatLapTime(false, ms);
  }
  const auto* d = std::get_if<report::TDateTimeValue>(&value);
  if (d && (format == TReportFormat::Date || format == TReportFormat::Time))
    return FormatDateTime(format == TReportFormat::Date ? "dd/mm/yyyy" : "hh:nn:ss", platform::MsFromDateTime(d->days))
        .toStdString();
  return report::PlainReportFormat(value, format);
}

}  // namespace ui

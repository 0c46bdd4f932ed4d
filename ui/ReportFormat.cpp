// See ReportFormat.h. Lap times are compared as integer milliseconds.
#include "ui/ReportFormat.h"

#include "platform/DateTime.h"

namespace ui {
namespace {

constexpr int64_t kNoLapMs = platform::kMillisecondsPerDay - 1;  // 23:59:59.999

int64_t LapMs(const report::TReportValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<report::TDateTimeValue>(&value)) return platform::MsFromDateTime(d->days);
  return 0;
}

}  // namespace

std::string ProgramReportFormat(const report::TReportValue& value, report::TReportFormat format) {
  if (format == report::TReportFormat::LapTime && !std::holds_alternative<std::string>(value)) {
    const int64_t ms = LapMs(value);
    if (ms == 0 || ms == kNoLapMs) return {};
    return report::PlainReportFormat(int64_t{ms}, format);
  }
  return report::PlainReportFormat(value, format);
}

}  // namespace ui

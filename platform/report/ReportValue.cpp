// The plain formats and the lookups of a run's sources.
#include "platform/report/ReportValue.h"

#include <cstdio>
#include <strings.h>

#include "platform/DateTime.h"

namespace report {
namespace {

// "dd/mm/yyyy" or "hh:nn:ss"; "" for a value out of the date range.
std::string DateOrTimeText(double days, bool date) {
  platform::DateParts d;
  platform::TimeParts t;
  // Both halves are decoded whichever one is asked for, so a value that fails either decoding
  // gives "" for its date and its time alike.
  if (!platform::DecodeDate(days, d) || !platform::DecodeTime(days, t)) return {};
  char buf[16];
  if (date) std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.day, d.month, d.year);
  else std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

// Seconds are not split into minutes: 83456 gives "83.456" and 5007 gives "5.007". Zero and
// negative times give "".
std::string PlainLapTime(int64_t ms) {
  if (ms <= 0) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

}  // namespace

// The type held decides first; `format` matters only for integers, where LapTime alone changes the
// result, and for date-times.
std::string PlainReportFormat(const TReportValue& value, TReportFormat format) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value))
    return format == TReportFormat::LapTime ? PlainLapTime(*i) : std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* d = std::get_if<TDateTimeValue>(&value)) {
    switch (format) {
      case TReportFormat::Date: return DateOrTimeText(d->days, true);
      case TReportFormat::Time: return DateOrTimeText(d->days, false);
      case TReportFormat::LapTime: return PlainLapTime(platform::MsFromDateTime(d->days));
      default: return DateOrTimeText(d->days, true) + " " + DateOrTimeText(d->days, false);
    }
  }
  // Only an unset value gets here, and it draws as nothing.
  return {};
}

std::string VariableText(const std::string& value) {
  // The size test comes first because front() and back() need a non-empty string; it also leaves a
  // lone quote as it is.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    out += value[i];
    // The bound keeps the closing quote from being taken as the second of a pair: "a""b" with its
    // outer quotes gives a"b.
    if (value[i] == '"' && i + 2 < value.size() && value[i + 1] == '"') ++i;
  }
  return out;
}

IReportDataSet* TReportSources::FindDataSet(const std::string& name) const {
  for (const auto& [n, ds] : dataSets)
    if (n.size() == name.size() && strcasecmp(n.c_str(), name.c_str()) == 0) return ds;
  return nullptr;
}

// The pointer leads into `variables`, so changing that vector can leave it dangling. Among
// duplicate names the first wins.
const std::string* TReportSources::FindVariable(const std::string& name) const {
  for (const auto& [n, v] : variables)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace report

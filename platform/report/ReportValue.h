// The values and row sources a report reads. A data set is walked with
// First, Next and Eof and asked each field's value by name; a name it does
// not know gives an unset value. Texts are UTF-8: sources convert from the
// engine's 8-bit text before they hand a value over. Nothing a value holds is
// ever evaluated: it is drawn as plain text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace report {

// A date-time: days since 30 December 1899, the fraction the time of day.
struct TDateTimeValue {
  double days = 0;
};

using TReportValue = std::variant<std::monostate, std::string, int64_t, bool, TDateTimeValue>;

// The named formats a text object may ask for.
enum class TReportFormat { Text, Integer, LapTime, Date, Time };

class IReportDataSet {
 public:
  virtual ~IReportDataSet() = default;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual bool Eof() = 0;
  // `field` matches without regard to case.
  virtual TReportValue Value(const std::string& field) = 0;
};

// Turns a value into the text drawn; the caller gives the program's own
// formats (lap times in particular), which this library may not know.
using TReportFormatter = std::function<std::string(const TReportValue&, TReportFormat)>;

// Texts as they are, integers in decimal, booleans "True"/"False",
// date-times "dd/mm/yyyy hh:nn:ss" (Date and Time give one half each); a
// lap time is shown as the integer milliseconds or the time of day with
// milliseconds, "" for 0. Callers with lap-time rules of their own replace it.
std::string PlainReportFormat(const TReportValue& value, TReportFormat format);

// A report variable's value as drawn: a value enclosed in double quotes shows
// its content with doubled inner quotes made single; any other value shows as
// it is.
std::string VariableText(const std::string& value);

// Named data sets and variables of one run. Data set names match without
// regard to case; variable names exactly.
struct TReportSources {
  std::vector<std::pair<std::string, IReportDataSet*>> dataSets;
  std::vector<std::pair<std::string, std::string>> variables;
  TReportFormatter format = PlainReportFormat;
  IReportDataSet* FindDataSet(const std::string& name) const;
  const std::string* FindVariable(const std::string& name) const;
};

}  // namespace report

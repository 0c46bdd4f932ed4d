// Data sets and variables from a JSON text, the form of the built-in sample
// data, the report tool's data files and the tests' fixtures:
//   {"variables": {"name": "text", ...},
//    "dataSets": {"name": [{"field": value, ...}, ...], ...}}
// A value is a text, a whole number, true/false, {"dateTime": days} or null
// (unset). Field names match without regard to case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/report/ReportValue.h"

namespace report {

class JsonDataSet : public IReportDataSet {
 public:
  using Row = std::vector<std::pair<std::string, TReportValue>>;
  explicit JsonDataSet(std::vector<Row> rows) : rows_(std::move(rows)) {}
  void First() override { pos_ = 0; }
  void Next() override { ++pos_; }
  bool Eof() override { return pos_ >= rows_.size(); }
  TReportValue Value(const std::string& field) override;

 private:
  std::vector<Row> rows_;
  size_t pos_ = 0;
};

struct TJsonReportData {
  std::vector<std::pair<std::string, std::unique_ptr<JsonDataSet>>> dataSets;
  std::vector<std::pair<std::string, std::string>> variables;
  // Sources over these data sets (owned here) with `format`.
  TReportSources Sources(TReportFormatter format = PlainReportFormat) const;
};

// false with `error` set when the text is not of the form above.
bool ParseReportData(const std::string& json, TJsonReportData& out, std::string& error);

}  // namespace report

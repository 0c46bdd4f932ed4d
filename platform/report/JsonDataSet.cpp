// Reading the JSON data form of JsonDataSet.h.
#include "platform/report/JsonDataSet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <strings.h>

namespace report {
namespace {

// Turns a JSON text into named variables and in-memory data sets that a report can walk.
// ParseReportData checks the outer shape, ReadRows converts one data set's array and ReadValue one
// cell; the finished rows move into a JsonDataSet, whose cursor decides which row Value reads.
// Sources hands out plain pointers to those data sets, so the TJsonReportData must outlive each
// TReportSources taken from it. The first bad entry stops the parse, and entries read before it
// stay in the output.
bool ReadValue(const QJsonValue& v, TReportValue& out) {
  if (v.isNull()) out = std::monostate{};
  else if (v.isString()) out = v.toString().toStdString();
  else if (v.isBool()) out = v.toBool();
  else if (v.isDouble()) {
    const double d = v.toDouble();
    // Refuses fractions such as 2.5 and sizes past 9e15, which lies just below 2^53, so each
    // accepted number is held exactly by the double and converts to int64_t without loss.
    if (d != std::floor(d) || std::fabs(d) > 9e15) return false;
    out = static_cast<int64_t>(d);
  } else if (v.isObject() && v.toObject().size() == 1 && v.toObject().value("dateTime").isDouble()) {
    out = TDateTimeValue{v.toObject().value("dateTime").toDouble()};
  } else {
    return false;
  }
  return true;
}

bool ReadRows(const QJsonValue& v, std::vector<JsonDataSet::Row>& rows) {
  if (!v.isArray()) return false;
  for (const QJsonValue& r : v.toArray()) {
    if (!r.isObject()) return false;
    JsonDataSet::Row row;
    const QJsonObject o = r.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      TReportValue value;
      if (!ReadValue(it.value(), value)) return false;
      row.emplace_back(it.key().toStdString(), std::move(value));
    }
    rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace

// Scans the current row and returns the first field that matches; past the last row, or for an
// unknown field, the result is a default value.
TReportValue JsonDataSet::Value(const std::string& field) {
  if (Eof()) return {};
  for (const auto& [name, value] : rows_[pos_])
    if (strcasecmp(name.c_str(), field.c_str()) == 0) return value;
  return {};
}

TReportSources TJsonReportData::Sources(TReportFormatter format) const {
  TReportSources s;
  for (const auto& [name, ds] : dataSets) s.dataSets.emplace_back(name, ds.get());
  s.variables = variables;
  s.format = std::move(format);
  return s;
}

bool ParseReportData(const std::string& json, TJsonReportData& out, std::string& error) {
  QJsonParseError pe;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &pe);
  if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
    error = "offset " + std::to_string(pe.offset) + ": " + pe.errorString().toStdString();
    return false;
  }
  const QJsonObject root = doc.object();
  // An unknown key fails the parse, so a misspelt "dataSet" is reported instead of leaving the
  // report without rows.
  for (auto it = root.begin(); it != root.end(); ++it)
    if (it.key() != "variables" && it.key() != "dataSets") {
      error = it.key().toStdString() + ": unknown key";
      return false;
    }
  const QJsonObject vars = root.value("variables").toObject();
  for (auto it = vars.begin(); it != vars.end(); ++it) {
    if (!it.value().isString()) {
      error = "variables." + it.key().toStdString() + ": a text is needed";
      return false;
    }
    out.variables.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  }
  const QJsonObject sets = root.value("dataSets").toObject();
  for (auto it = sets.begin(); it != sets.end(); ++it) {
    std::vector<JsonDataSet::Row> rows;
    if (!ReadRows(it.value(), rows)) {
      error = "dataSets." + it.key().toStdString() + ": a list of rows of plain values is needed";
      return false;
    }
    out.dataSets.emplace_back(it.key().toStdString(), std::make_unique<JsonDataSet>(std::move(rows)));
  }
  return true;
}

}  // namespace report

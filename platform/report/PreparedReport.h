// A report laid out: every page with every object placed and every text
// substituted, ready to paint. Preparation walks the data sets once, before
// anything is shown or printed, and processes no events meanwhile, so no row
// can change halfway through a report.
//
// Layout rules: the report title opens the first page; the page header opens
// every page and the page footer closes it at the bottom margin; data bands
// follow in template order, one per row of their data set, a band that does
// not fit going to a new page; the summary comes last. A roll is one page as
// long as its content.
#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <optional>
#include <string>
#include <vector>

#include "platform/report/ReportTemplate.h"
#include "platform/report/ReportValue.h"

namespace report {

struct TPlacedObject {
  TObjectKind kind = TObjectKind::Text;
  QRectF rect;  // millimetres from the page's top left corner
  std::string text;
  TFontSpec font;
  TAlign align = TAlign::Left;
  bool frame = false;
  std::optional<QColor> fill;
  double lineWidth = 0.2;
  QImage image;
  std::vector<int> bars;  // barcode widths in modules, starting with a bar
  bool showText = false;
};

struct TPreparedPage {
  double width = 210, height = 297;  // millimetres
  std::vector<TPlacedObject> objects;
};

struct TPreparedReport {
  bool roll = false;
  std::vector<TPreparedPage> pages;
};

struct TPrepareResult {
  std::optional<TPreparedReport> value;
  std::string error;
};

// Rows beyond this make preparation fail instead of filling the disk.
inline constexpr int kMaxPreparedPages = 5000;

TPrepareResult PrepareReport(const TReportTemplate& tpl, const TReportSources& sources);

// The text with every `[name]` and `[dataset.field]` replaced by its value
// through `sources.format` (a variable through VariableText); `[row]`, unless
// a variable of that name exists, is `row`: the 1-based number of the data
// band's row being laid out (empty outside data bands). An unknown name gives
// "", a "[" without a name and "]" stays as it is.
std::string Substitute(const std::string& text, TReportFormat format, const TReportSources& sources, int row = 0);

}  // namespace report

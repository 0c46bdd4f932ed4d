// A report template: our own declarative format, a JSON text read strictly.
// It describes the page (A4 portrait with margins, or a roll of fixed width
// whose height grows with the content), the bands in the order they are laid
// out and the objects of each band. Nothing in a template runs: texts carry
// only `[dataset.field]` and `[variable]` substitutions, and images are files
// of the template's own folder.
//
// Invariants of a parsed template:
// - every key was known, every value of its type and within its range;
//   geometry is in millimetres, font sizes in pixels at 96 dpi;
// - at most one band of each kind but `data`, each `data` band names a data
//   set;
// - an image path was relative, without "..", and resolved (symbolic links
//   followed) to a readable file inside the template's folder.
#pragma once

#include <QColor>
#include <QImage>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/report/ReportValue.h"

namespace report {

inline constexpr int64_t kMaxTemplateBytes = 1024 * 1024;

struct TFontSpec {
  std::string family = "Arial";
  int pixelSize = 13;
  bool bold = false;
  bool italic = false;
};

enum class TObjectKind { Text, Line, Image, Barcode };
enum class TAlign { Left, Center, Right };

struct TReportObject {
  TObjectKind kind = TObjectKind::Text;
  double x = 0, y = 0, w = 0, h = 0;  // a line runs from (x, y) to (x + w, y + h)
  std::string text;                   // text and barcode: with substitutions
  TFontSpec font;
  TAlign align = TAlign::Left;
  TReportFormat format = TReportFormat::Text;
  bool frame = false;
  std::optional<QColor> fill;
  std::string highlightField;  // "dataset.field", a boolean
  std::optional<QColor> highlightFill;
  bool showText = false;  // barcode: the text under the bars
  double lineWidth = 0.2;
  QImage image;
};

enum class TBandKind { ReportTitle, PageHeader, Data, PageFooter, Summary };

struct TReportBand {
  TBandKind kind = TBandKind::Data;
  double height = 0;
  std::string dataSet;
  std::vector<TReportObject> objects;
};

struct TReportTemplate {
  bool roll = false;
  double pageWidth = 210, pageHeight = 297;  // a roll's height is the content's
  double marginLeft = 10, marginTop = 10, marginRight = 10, marginBottom = 10;
  TFontSpec font;
  std::vector<TReportBand> bands;
};

// The failure of a parse: what is wrong and where ("bands[2].objects[0].x",
// or "offset 120" for a JSON syntax error).
struct TTemplateError {
  std::string where;
  std::string message;
  std::string Text() const { return where.empty() ? message : where + ": " + message; }
};

struct TTemplateResult {
  std::optional<TReportTemplate> value;
  TTemplateError error;
};

// `folder` is where images are looked up; empty allows no image (a built-in
// template).
TTemplateResult ParseReportTemplate(const std::string& bytes, const std::string& folder);
// Reads and parses a file; a file over kMaxTemplateBytes is refused unread.
TTemplateResult LoadReportTemplate(const std::string& path);

}  // namespace report

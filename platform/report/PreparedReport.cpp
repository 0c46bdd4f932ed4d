// Preparation: the band walk of PreparedReport.h. `Layout` keeps the page
// being filled and the free space left above the footer; a band is placed
// whole or moved to a fresh page, never split. A band taller than a page's
// free space still goes on a fresh page of its own (clipped) rather than
// looping for ever.
#include "platform/report/PreparedReport.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/report/Code128.h"

namespace report {
namespace {

// Lays a template out into pages of placed objects with their texts filled in. PrepareReport runs
// one Layout, which visits the bands by kind; Place decides on page breaks, PlaceAt adds a band's
// objects to the last page, and Evaluate resolves each object through Substitute and IsTrue. Field
// values come from whichever row the data set's cursor stands on, so a row's band must be placed
// before Next is called. The height used so far, the fresh-page flag and the row number are shared
// by these steps.
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// Splits at the first dot: "cars.name" reads field "name" of data set "cars", while a name without
// a dot is a variable or the row number. A variable called "row" wins over the number.
std::string ValueText(const std::string& name, TReportFormat format, const TReportSources& s, int row) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    const std::string* v = s.FindVariable(name);
    if (!v && name == "row") return row > 0 ? std::to_string(row) : std::string();
    return v ? VariableText(*v) : std::string();
  }
  IReportDataSet* ds = s.FindDataSet(name.substr(0, dot));
  if (!ds) return {};
  return s.format(ds->Value(name.substr(dot + 1)), format);
}

bool IsTrue(const std::string& field, const TReportSources& s) {
  const size_t dot = field.find('.');
  IReportDataSet* ds = s.FindDataSet(field.substr(0, dot));
  if (!ds) return false;
  const TReportValue v = ds->Value(field.substr(dot + 1));
  return std::holds_alternative<bool>(v) && std::get<bool>(v);
}

class Layout {
 public:
  Layout(const TReportTemplate& t, const TReportSources& s) : t_(t), s_(s) {
    for (const auto& b : t.bands) {
      if (b.kind == TBandKind::PageHeader) header_ = &b;
      if (b.kind == TBandKind::PageFooter) footer_ = &b;
    }
  }

  TPrepareResult Run() {
    TPrepareResult r;
    try {
      // The first page must exist before any band, since PlaceAt and ClosePage use the last page.
      NewPage();
      for (const auto& b : t_.bands)
        if (b.kind == TBandKind::ReportTitle) Place(b);
      if (header_) Place(*header_);
      for (const auto& b : t_.bands)
        if (b.kind == TBandKind::Data) PlaceRows(b);
      for (const auto& b : t_.bands)
        if (b.kind == TBandKind::Summary) Place(b);
      ClosePage();
      r.value = std::move(report_);
    } catch (const std::string& e) {
      r.error = e;
    }
    return r;
  }

 private:
  double FooterHeight() const { return footer_ ? footer_->height : 0; }
  double Bottom() const { return t_.pageHeight - t_.marginBottom - FooterHeight(); }

  void NewPage() {
    if (static_cast<int>(report_.pages.size()) >= kMaxPreparedPages)
      throw std::string("more than " + std::to_string(kMaxPreparedPages) + " pages");
    TPreparedPage p;
    p.width = t_.pageWidth;
    p.height = t_.pageHeight;
    report_.pages.push_back(std::move(p));
    y_ = t_.marginTop;
    fresh_ = true;
  }

  void ClosePage() {
    TPreparedPage& page = report_.pages.back();
    if (t_.roll) {
      // A roll has no fixed bottom, so the footer follows the content directly and the height is
      // set from it.
      page.height = y_ + FooterHeight() + t_.marginBottom;
      if (footer_) PlaceAt(*footer_, y_);
    } else if (footer_) {
      PlaceAt(*footer_, Bottom());
    }
  }

  void PlaceRows(const TReportBand& band) {
    IReportDataSet* ds = s_.FindDataSet(band.dataSet);
    if (!ds) return;
    ds->First();
    for (row_ = 1; !ds->Eof(); ++row_) {
      Place(band);
      ds->Next();
    }
    row_ = 0;
  }

  void Place(const TReportBand& band) {
    // With Bottom() at 272, a band 5 high still fits at 267 but moves to a new page at 268.
    if (!t_.roll && !fresh_ && y_ + band.height > Bottom()) {
      ClosePage();
      NewPage();
      // A header that itself caused the break is placed below by the normal path, so it is not
      // drawn twice.
      if (header_ && &band != header_) {
        // The header belongs to no row, so [row] in it must be empty; the number is put back for
        // the band that caused the break.
        const int row = std::exchange(row_, 0);
        Place(*header_);
        row_ = row;
      }
    }
    PlaceAt(band, y_);
    y_ += band.height;
    fresh_ = false;
  }

  void PlaceAt(const TReportBand& band, double top) {
    for (const auto& o : band.objects) report_.pages.back().objects.push_back(Evaluate(o, top));
  }

  TPlacedObject Evaluate(const TReportObject& o, double top) const {
    TPlacedObject p;
    p.kind = o.kind;
    p.rect = QRectF(t_.marginLeft + o.x, top + o.y, o.w, o.h);
    p.font = o.font;
    p.align = o.align;
    p.frame = o.frame;
    p.fill = o.fill;
    p.lineWidth = o.lineWidth;
    p.showText = o.showText;
    if (!o.highlightField.empty() && IsTrue(o.highlightField, s_)) p.fill = o.highlightFill;
    if (o.kind == TObjectKind::Text || o.kind == TObjectKind::Barcode)
      p.text = Substitute(o.text, o.format, s_, row_);
    if (o.kind == TObjectKind::Barcode) {
      // A text that cannot be encoded leaves the bars empty, and PaintBarcode then draws nothing.
      auto bars = EncodeCode128(p.text);
      if (bars) p.bars = std::move(*bars);
    }
    if (o.kind == TObjectKind::Image) p.image = o.image;
    return p;
  }

  const TReportTemplate& t_;
  const TReportSources& s_;
  const TReportBand* header_ = nullptr;
  const TReportBand* footer_ = nullptr;
  TPreparedReport report_;
  double y_ = 0;
  bool fresh_ = true;
  int row_ = 0;
};

}  // namespace

std::string Substitute(const std::string& text, TReportFormat format, const TReportSources& sources, int row) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('[', i);
    if (open == std::string::npos) break;
    size_t end = open + 1;
    while (end < text.size() && NameChar(text[end])) ++end;
    out.append(text, i, open - i);
    if (end < text.size() && text[end] == ']' && end > open + 1) {
      // The value goes straight to the output and is not scanned again, so brackets inside data
      // stay as text.
      out += ValueText(text.substr(open + 1, end - open - 1), format, sources, row);
      i = end + 1;
    } else {
      // Only the bracket is copied and the scan resumes right after it, so "[[row]" for row 3
      // gives "[3".
      out += '[';
      i = open + 1;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

TPrepareResult PrepareReport(const TReportTemplate& tpl, const TReportSources& sources) {
  TPrepareResult r = Layout(tpl, sources).Run();
  if (r.value) r.value->roll = tpl.roll;
  return r;
}

}  // namespace report

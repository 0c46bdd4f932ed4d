// Painting and the print targets. Geometry is kept in millimetres until the
// last moment: `Px` turns it into the painter's 96-dpi units, and the painter
// is scaled to the device's resolution once per page.
#include "platform/report/ReportOutput.h"

#include <QFile>
#include <QFont>
#include <QPageSize>
#include <QPdfWriter>
#include <QPrinter>
#include <QPrinterInfo>
#include <cstdio>
#include <numeric>

namespace report {
namespace {

// Paints prepared pages onto a printer, a PDF file or an image. PaintPage scales and clips the
// painter, then PaintObject picks the drawing routine by kind, so all outputs share one picture.
// PaintAll walks the pages for the PDF and printer paths, whose callbacks set each following
// page's size before starting it. Both print targets return an empty text on success; the one in
// force is chosen by a process-wide pointer that falls back to the system's printers.
constexpr double kPxPerMm = 96.0 / 25.4;
// Blank modules kept on each side of a barcode, which a scanner needs to find where the symbol
// starts and ends.
constexpr int kQuietModules = 10;

QRectF Px(const QRectF& mm) {
  return QRectF(mm.x() * kPxPerMm, mm.y() * kPxPerMm, mm.width() * kPxPerMm, mm.height() * kPxPerMm);
}

QFont MakeFont(const TFontSpec& f) {
  QFont font(QString::fromStdString(f.family));
  font.setPixelSize(f.pixelSize);
  font.setBold(f.bold);
  font.setItalic(f.italic);
  return font;
}

Qt::Alignment Alignment(TAlign a) {
  const Qt::Alignment h = a == TAlign::Center ? Qt::AlignHCenter : a == TAlign::Right ? Qt::AlignRight : Qt::AlignLeft;
  return h | Qt::AlignVCenter;
}

void PaintText(QPainter& p, const TPlacedObject& o, const QRectF& r) {
  if (o.fill) p.fillRect(r, *o.fill);
  if (o.frame) {
    p.setPen(QPen(Qt::black, 0.2 * kPxPerMm));
    p.drawRect(r);
  }
  p.setFont(MakeFont(o.font));
  p.setPen(Qt::black);
  // The clip cuts a text too long for its box and must not reach later objects, hence the save and
  // restore.
  p.save();
  p.setClipRect(r);
  p.drawText(r.adjusted(0.5 * kPxPerMm, 0, -0.5 * kPxPerMm, 0), Alignment(o.align) | Qt::TextSingleLine,
             QString::fromStdString(o.text));
  p.restore();
}

void PaintBarcode(QPainter& p, const TPlacedObject& o, const QRectF& r) {
  if (o.bars.empty()) return;
  const int modules = std::accumulate(o.bars.begin(), o.bars.end(), 0) + 2 * kQuietModules;
  // Bars and spaces adding up to 68 modules take 88 with both quiet zones, so a rectangle 44 mm
  // wide gives modules of 0.5 mm.
  const double module = r.width() / modules;
  double textHeight = 0;
  if (o.showText) {
    p.setFont(MakeFont(o.font));
    // The caption takes 1.2 times the font size but at most half the height: size 10 takes 12
    // units of a box 40 high, and 10 of a box 20 high.
    textHeight = std::min(r.height() / 2, o.font.pixelSize * 1.2);
    p.setPen(Qt::black);
    p.drawText(QRectF(r.x(), r.bottom() - textHeight, r.width(), textHeight), Qt::AlignCenter,
               QString::fromStdString(o.text));
  }
  double x = r.x() + kQuietModules * module;
  for (size_t i = 0; i < o.bars.size(); ++i) {
    const double w = o.bars[i] * module;
    // Widths alternate from a bar, so even entries are painted black and odd ones only move x on.
    if (i % 2 == 0) p.fillRect(QRectF(x, r.y(), w, r.height() - textHeight), Qt::black);
    x += w;
  }
}

void PaintObject(QPainter& p, const TPlacedObject& o) {
  const QRectF r = Px(o.rect);
  switch (o.kind) {
    case TObjectKind::Text: PaintText(p, o, r); break;
    case TObjectKind::Line:
      p.setPen(QPen(Qt::black, o.lineWidth * kPxPerMm));
      // A line's width and height may be negative, which draws it leftwards or upwards from its
      // start.
      p.drawLine(r.topLeft(), r.topLeft() + QPointF(r.width(), r.height()));
      break;
    case TObjectKind::Image: p.drawImage(r, o.image); break;
    case TObjectKind::Barcode: PaintBarcode(p, o, r); break;
  }
}

QPageSize PageSizeOf(const TPreparedPage& page) {
  return QPageSize(QSizeF(page.width, page.height), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
}

// Paints every page on a device that `begin` opened; `next` starts the
// following page at its size.
template <class NextPage>
void PaintAll(QPainter& p, const TPreparedReport& report, double dpi, NextPage next) {
  for (size_t i = 0; i < report.pages.size(); ++i) {
    // The first page already has its size from before the painter began, so only later pages call
    // next.
    if (i > 0) next(report.pages[i]);
    PaintPage(p, report.pages[i], dpi);
  }
}

// The PDF writer rounds page sizes to whole points; each page's media box is
// written again with the exact size, in place and only when the text keeps
// its length, so no offset of the file moves.
void WriteExactMediaBoxes(const std::string& path, const TPreparedReport& report) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadWrite)) return;
  QByteArray bytes = f.readAll();
  const QByteArray key = "/MediaBox [0 0 ";
  qsizetype at = 0;
  for (const auto& page : report.pages) {
    at = bytes.indexOf(key, at);
    if (at < 0) return;
    at += key.size();
    const qsizetype end = bytes.indexOf(']', at);
    if (end < 0) return;
    const double pt = 72.0 / 25.4;
    const QByteArray exact = QByteArray::number(page.width * pt, 'f', 6) + ' ' +
                             QByteArray::number(page.height * pt, 'f', 6);
    // An A4 page gives "595.275591 841.889764", 21 characters, and is replaced only where the
    // writer left just as many.
    if (bytes.mid(at, end - at).trimmed().size() == exact.size()) bytes.replace(at, exact.size(), exact);
  }
  f.seek(0);
  f.write(bytes);
}

}  // namespace

void PaintPage(QPainter& painter, const TPreparedPage& page, double deviceDpi) {
  painter.save();
  // At 600 dpi one 96-dpi unit becomes 6.25 device pixels. The scale sits inside save and restore,
  // so it does not build up from page to page.
  painter.scale(deviceDpi / 96.0, deviceDpi / 96.0);
  painter.setClipRect(QRectF(0, 0, page.width * kPxPerMm, page.height * kPxPerMm));
  for (const auto& o : page.objects) PaintObject(painter, o);
  painter.restore();
}

QImage RenderPageImage(const TPreparedPage& page, double dpi) {
  const double scale = dpi / 25.4;
  // An A4 page at 96 dpi is 793 by 1122 pixels after truncation; the lower limit of 1 keeps a tiny
  // page from giving a null image.
  QImage image(std::max(1, static_cast<int>(page.width * scale)), std::max(1, static_cast<int>(page.height * scale)),
               QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  PaintPage(p, page, dpi);
  return image;
}

std::string WriteReportPdf(const TPreparedReport& report, const std::string& path, const std::string& title) {
  if (report.pages.empty()) return "the report has no page";
  QPdfWriter writer(QString::fromStdString(path));
  writer.setTitle(QString::fromStdString(title));
  writer.setCreator("Korvex");
  writer.setPageSize(PageSizeOf(report.pages.front()));
  // Object positions already include the template's margins, so the writer must add none.
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter p;
  if (!p.begin(&writer)) return "cannot write " + path;
  const double dpi = writer.resolution();
  PaintAll(p, report, dpi, [&](const TPreparedPage& page) {
    writer.setPageSize(PageSizeOf(page));
    writer.newPage();
  });
  if (!p.end()) return "cannot finish " + path;
  // Runs after the painter has ended, because only then is the PDF complete on disk.
  WriteExactMediaBoxes(path, report);
  return "";
}

std::string SystemPrintTarget::Print(const TPreparedReport& report, const std::string& printer,
                                     const std::string& jobName) {
  QPrinterInfo info = QPrinterInfo::printerInfo(QString::fromStdString(printer));
  if (info.isNull()) {
    info = QPrinterInfo::defaultPrinter();
    if (info.isNull()) return "no printer is installed";
    const std::string line = "printer \"" + printer + "\" not found; the default printer \"" +
                             info.printerName().toStdString() + "\" prints \"" + jobName + "\"";
    if (Log) Log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (report.pages.empty()) return "the report has no page";
  QPrinter device(info, QPrinter::HighResolution);
  device.setDocName(QString::fromStdString(jobName));
  device.setCopyCount(1);
  // Puts the origin at the paper's corner, where the placed rectangles are measured from.
  device.setFullPage(true);
  device.setPageSize(PageSizeOf(report.pages.front()));
  QPainter p;
  if (!p.begin(&device)) return "the printer \"" + info.printerName().toStdString() + "\" refused the job";
  PaintAll(p, report, device.resolution(), [&](const TPreparedPage& page) {
    device.setPageSize(PageSizeOf(page));
    device.newPage();
  });
  return p.end() ? "" : "the printer \"" + info.printerName().toStdString() + "\" did not take the job";
}

std::string PdfPrintTarget::Print(const TPreparedReport& report, const std::string& printer,
                                  const std::string& jobName) {
  auto it = jobs_.find(printer);
  if (it == jobs_.end() || printer.empty()) it = jobs_.find(defaultPrinter);
  if (it == jobs_.end()) return "no printer is installed";
  // The counter rises before writing, so a failed write uses up its number too: after a failed
  // "A-1.pdf" the next is "A-2.pdf".
  const std::string path = folder_ + "/" + it->first + "-" + std::to_string(++it->second) + ".pdf";
  const std::string error = WriteReportPdf(report, path, jobName);
  if (!error.empty()) return error;
  files.push_back(path);
  jobNames.push_back(jobName);
  return "";
}

namespace {
SystemPrintTarget& SystemTarget() {
  static SystemPrintTarget target;
  return target;
}
IPrintTarget* g_target = nullptr;
}  // namespace

IPrintTarget& PrintTarget() { return g_target ? *g_target : SystemTarget(); }
void SetPrintTarget(IPrintTarget* target) { g_target = target; }

}  // namespace report

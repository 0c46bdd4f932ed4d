// Where a prepared report goes. One painting path serves every output: a
// QPainter on a printer, on a PDF writer or on an image, with one logical
// unit per pixel at 96 dpi. Pages carry their own size (A4, or a roll's
// width and content height); nothing is painted outside them.
//
// Printing goes through the process's print target: the system's printers
// unless a test or tool installed another. A target prints one copy, shows
// no dialog and names the job after the report (plain text).
#pragma once

#include <QImage>
#include <QPainter>
#include <functional>
#include <map>
#include <string>

#include "platform/report/PreparedReport.h"

namespace report {

void PaintPage(QPainter& painter, const TPreparedPage& page, double deviceDpi);
QImage RenderPageImage(const TPreparedPage& page, double dpi);
// "" on success, else the failure.
std::string WriteReportPdf(const TPreparedReport& report, const std::string& path, const std::string& title);

class IPrintTarget {
 public:
  virtual ~IPrintTarget() = default;
  // "" when the printer took the job, else the failure.
  virtual std::string Print(const TPreparedReport& report, const std::string& printer,
                            const std::string& jobName) = 0;
};

// The system's printers. An empty or unknown name falls back to the default
// printer (logged); no printer at all is a failure.
class SystemPrintTarget : public IPrintTarget {
 public:
  std::string Print(const TPreparedReport& report, const std::string& printer,
                    const std::string& jobName) override;
  std::function<void(const std::string&)> Log;
};

// Printers that write PDF files: each known name (the empty name and unknown
// names fall back to `defaultPrinter`, as on a real system) writes
// `<folder>/<printer>-<n>.pdf`, n counting from 1. Without printers it fails
// as a machine without printers does. For tests and tools.
class PdfPrintTarget : public IPrintTarget {
 public:
  explicit PdfPrintTarget(std::string folder) : folder_(std::move(folder)) {}
  void AddPrinter(const std::string& name) { jobs_[name]; }
  std::string defaultPrinter;
  std::string Print(const TPreparedReport& report, const std::string& printer,
                    const std::string& jobName) override;
  // Files written so far, in order, and the job names they carried.
  std::vector<std::string> files, jobNames;

 private:
  std::string folder_;
  std::map<std::string, int> jobs_;
};

IPrintTarget& PrintTarget();
// nullptr restores the system's printers; the caller keeps `target` alive.
void SetPrintTarget(IPrintTarget* target);

}  // namespace report

// The preview renders one page at a time at 96 dpi times the zoom; the
// buttons carry object names ("BBT_print", "BBT_close", ...) so tests can
// press them.
#include "platform/report/ReportPreview.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "platform/report/ReportOutput.h"

namespace report {
namespace {

// Shows prepared pages in a modal dialog and reports whether they were printed. The buttons change
// the page index or the zoom, and Render then draws the current page anew from both. Print runs
// the callback it was given, stores the result and closes the dialog; ShowReportPreview blocks
// until then and returns the stored outcome. The dialog keeps only a reference to the report,
// which must outlive it.
QPushButton* AddButton(QHBoxLayout* row, const char* name, const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  // Without this, Enter in the dialog could press a button, Print being the first.
  b->setAutoDefault(false);
  row->addWidget(b);
  return b;
}

}  // namespace

TReportPreview::TReportPreview(const TPreparedReport& report, const std::string& title,
                               std::function<std::string()> print, QWidget* parent)
    : QDialog(parent), report_(report), print_(std::move(print)) {
  setWindowTitle(QString::fromStdString(title));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  layout->addLayout(row);
  connect(AddButton(row, "BBT_print", tr("Print"), this), &QPushButton::clicked, this, [this] { Print(); });
  connect(AddButton(row, "BBT_first", "|<", this), &QPushButton::clicked, this, [this] { ShowPage(0); });
  connect(AddButton(row, "BBT_prior", "<", this), &QPushButton::clicked, this, [this] { ShowPage(page_ - 1); });
  pageNumber_ = new QLabel(this);
  row->addWidget(pageNumber_);
  connect(AddButton(row, "BBT_next", ">", this), &QPushButton::clicked, this, [this] { ShowPage(page_ + 1); });
  connect(AddButton(row, "BBT_last", ">|", this), &QPushButton::clicked, this,
          [this] { ShowPage(static_cast<int>(report_.pages.size()) - 1); });
  connect(AddButton(row, "BBT_zoomIn", "+", this), &QPushButton::clicked, this, [this] { Zoom(1.25); });
  // 0.8 is the inverse of 1.25, so one step out undoes one step in, except where the limits cut
  // in.
  connect(AddButton(row, "BBT_zoomOut", "-", this), &QPushButton::clicked, this, [this] { Zoom(0.8); });
  // Closing leaves the outcome at its defaults, not printed and no error.
  connect(AddButton(row, "BBT_close", tr("Close"), this), &QPushButton::clicked, this, &QDialog::reject);
  row->addStretch();
  auto* scroll = new QScrollArea(this);
  pageView_ = new QLabel(scroll);
  scroll->setWidget(pageView_);
  scroll->setAlignment(Qt::AlignCenter);
  layout->addWidget(scroll, 1);
  resize(900, 1000);
  Render();
}

void TReportPreview::Print() {
  outcome_.error = print_();
  outcome_.printed = outcome_.error.empty();
  accept();
}

void TReportPreview::ShowPage(int index) {
  const int last = static_cast<int>(report_.pages.size()) - 1;
  // With no pages last is -1, so the upper bound is held at 0 to keep the clamp's range valid.
  page_ = std::clamp(index, 0, std::max(0, last));
  Render();
}

void TReportPreview::Zoom(double factor) {
  zoom_ = std::clamp(zoom_ * factor, 0.25, 4.0);
  Render();
}

void TReportPreview::Render() {
  pageNumber_->setText(QString("%1 / %2").arg(page_ + 1).arg(report_.pages.size()));
  if (report_.pages.empty()) return;
  // A zoom of 1.25 renders at 120 dpi, so the page is redrawn sharply rather than stretched.
  pageView_->setPixmap(QPixmap::fromImage(RenderPageImage(report_.pages[static_cast<size_t>(page_)], 96 * zoom_)));
  pageView_->adjustSize();
}

TPreviewOutcome ShowReportPreview(const TPreparedReport& report, const std::string& title,
                                  std::function<std::string()> print, QWidget* parent) {
  TReportPreview preview(report, title, std::move(print), parent);
  preview.exec();
  return preview.Outcome();
}

}  // namespace report

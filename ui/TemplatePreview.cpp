// See TemplatePreview.h. Editors often save by writing a new file and
// renaming it over the old one, which ends the watch on the old file: the
// watch is re-armed after every change.
#include "ui/TemplatePreview.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/report/JsonDataSet.h"
#include "platform/report/PreparedReport.h"
#include "platform/report/ReportOutput.h"
#include "ui/ReportFormat.h"

namespace ui {

// Opens a report template in the desktop's editor and shows its first page, drawn again whenever
// the file changes. The constructor makes sure the file exists, connects the watcher, starts the
// editor and calls Refresh, which loads the template, joins it with the sample data and updates
// the status line and page image. Refresh can run at any time because it starts again from the
// file.
TTemplatePreview::TTemplatePreview(const QString& file, const std::string& builtIn, const std::string& sampleData,
                                   int language, QWidget* parent)
    : QWidget(parent, Qt::Window), file_(file), sample_(sampleData), language_(language) {
  setWindowTitle(QFileInfo(file).fileName());
  auto* layout = new QVBoxLayout(this);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  layout->addWidget(status_);
  auto* scroll = new QScrollArea(this);
  page_ = new QLabel(scroll);
  scroll->setWidget(page_);
  layout->addWidget(scroll, 1);
  resize(820, 1000);

  // Only a missing file is written, so a template the user has edited is kept.
  if (!QFileInfo::exists(file)) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    if (out.open(QIODevice::WriteOnly)) out.write(QByteArray::fromStdString(builtIn));
  }
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { Refresh(); });
  // Set before the first Refresh, which reads it to decide whether the status must show the path.
  editorOpened_ = QDesktopServices::openUrl(QUrl::fromLocalFile(file));
  Refresh();
}

QString TTemplatePreview::StatusText() const { return status_->text(); }

void TTemplatePreview::Refresh() {
  if (!watcher_.files().contains(file_) && QFileInfo::exists(file_)) watcher_.addPath(file_);
  // Counts attempts, including those that end in an error.
  ++renders_;
  const QString where = editorOpened_ ? QString() : file_ + "\n";
  const report::TTemplateResult t = report::LoadReportTemplate(file_.toStdString());
  if (!t.value) {
    status_->setText(where + QString::fromStdString(t.error.Text()));
    // Cleared so that an older picture does not stay under the new error.
    page_->clear();
    return;
  }
  report::TJsonReportData data;
  std::string error;
  report::ParseReportData(sample_, data, error);
  const report::TPrepareResult r = report::PrepareReport(*t.value, data.Sources(ProgramReportFormat));
  // A prepared report can still have no pages, and front() below needs one.
  if (!r.value || r.value->pages.empty()) {
    status_->setText(where + QString::fromStdString(r.error));
    page_->clear();
    return;
  }
  status_->setText(where + QString(language_ == 2 ? "Pages: %1" : "Pagine: %1").arg(r.value->pages.size()));
  page_->setPixmap(QPixmap::fromImage(report::RenderPageImage(r.value->pages.front(), 96)));
  // The scroll area does not resize its widget, so the label must take the new picture's size
  // itself.
  page_->adjustSize();
}

}  // namespace ui

// LapGrid; see LapGrid.h.
#include "ui/LapGrid.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

#include "ui/LapCellDelegate.h"

namespace ui {

QFont FontOf(CellFont font, const QFont& base) {
  QFont f = base;
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  switch (font) {
    case CellFont::kPlain: break;
    case CellFont::kTransponder:
      f = fixed;
      f.setPixelSize(16);
      break;
    case CellFont::kName:
    case CellFont::kRaceName:
      f.setFamily("Verdana");
      f.setPixelSize(13);
      break;
    case CellFont::kLapTime:
    case CellFont::kRaceBest: f.setBold(true); break;
    case CellFont::kRaceTime:
      f = fixed;
      f.setBold(true);
      break;
  }
  return f;
}

LapGrid::LapGrid(const QString& name, QWidget* parent) : QTableView(parent) {
  setObjectName(name);
  setModel(&model_);
  setItemDelegate(new LapCellDelegate(this));
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, &LapGrid::VetoMove);
  connect(&model_, &DataSetModel::currentRowChanged, this, [this](int row) {
    if (row >= 0) selectRow(row);
  });
  connect(this, &QTableView::clicked, this, [this](const QModelIndex& index) {
    MakeRowCurrent(index);
    emit cellClicked();
  });
  repaintGate_.setSingleShot(true);
  connect(&repaintGate_, &QTimer::timeout, this, &LapGrid::ReleaseRepaint);
  connect(&model_, &QAbstractItemModel::rowsInserted, this, &LapGrid::HoldRepaint);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, &LapGrid::HoldRepaint);
  connect(&model_, &QAbstractItemModel::dataChanged, this, &LapGrid::HoldRepaint);
}

bool LapGrid::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Paint) sincePaint_.start();
  return QTableView::viewportEvent(event);
}

// A change soon after a paint holds the rows' and the scroll bar's repaints
// until the gap has passed; the release repaints them once.
void LapGrid::HoldRepaint() {
  if (repaintGate_.isActive() || !sincePaint_.isValid()) return;
  const qint64 since = sincePaint_.elapsed();
  if (since >= repaintGapMs_) return;
  viewport()->setUpdatesEnabled(false);
  verticalScrollBar()->setUpdatesEnabled(false);
  repaintGate_.start(int(repaintGapMs_ - since));
}

void LapGrid::ReleaseRepaint() {
  viewport()->setUpdatesEnabled(true);
  verticalScrollBar()->setUpdatesEnabled(true);
}

void LapGrid::SetColumns(std::vector<LapGridColumn> columns, int language) {
  columns_ = std::move(columns);
  ApplyLanguage(language);
  for (size_t i = 0; i < columns_.size(); ++i) setColumnHidden(int(i), columns_[i].hidden);
}

void LapGrid::ApplyLanguage(int language) {
  std::vector<DataSetColumn> columns;
  for (const LapGridColumn& c : columns_) {
    const char* title = language == 2 && c.english ? c.english : c.italian;
    columns.push_back({c.field, QString::fromUtf8(title),
                       c.hint ? QString::fromUtf8(c.hint).toHtmlEscaped() : QString()});
  }
  const QByteArray layout = SaveLayout();
  model_.SetColumns(std::move(columns));
  LoadLayout(layout);
}

int LapGrid::ColumnOf(const std::string& key) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].key == key) return int(i);
  return -1;
}

void LapGrid::SetColumnShown(const std::string& key, bool shown) {
  const int c = ColumnOf(key);
  if (c >= 0) setColumnHidden(c, !shown);
}

QByteArray LapGrid::SaveLayout() const { return horizontalHeader()->saveState(); }

void LapGrid::LoadLayout(const QByteArray& state) {
  if (state.isEmpty()) return;
  undoingMove_ = true;
  horizontalHeader()->restoreState(state);
  undoingMove_ = false;
}

void LapGrid::VetoMove(int, int oldVisual, int newVisual) {
  if (undoingMove_ || (oldVisual != 1 && newVisual != 1)) return;
  undoingMove_ = true;
  horizontalHeader()->moveSection(newVisual, oldVisual);
  undoingMove_ = false;
}

void LapGrid::MakeRowCurrent(const QModelIndex& index) {
  if (index.isValid()) model_.SetCurrentRow(index.row());
}

void LapGrid::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F5) {
    emit refreshRequested();
    return;
  }
  QTableView::keyPressEvent(event);
}

void LapGrid::mousePressEvent(QMouseEvent* event) {
  QTableView::mousePressEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  if (!index.isValid()) return;
  MakeRowCurrent(index);
  emit rowPressed();
}

void LapGrid::contextMenuEvent(QContextMenuEvent* event) {
  MakeRowCurrent(indexAt(event->pos()));
  QTableView::contextMenuEvent(event);
}

}  // namespace ui

// LapGrid; see LapGrid.h.
#include "ui/LapGrid.h"

#include <QAccessible>
#include <QBackingStore>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <utility>

#include "ui/LapCellDelegate.h"
#include "ui/LapGridScrollBars.h"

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
  new LapGridScrollBars(horizontalScrollBar(), verticalScrollBar(), this);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, &LapGrid::VetoMove);
  RepaintHeaderOnlyWhenHighlightChanges();
  // The row header stays hidden; its repaint of the current row's section
  // would work out every row's place after each new row.
  disconnect(selectionModel(), &QItemSelectionModel::currentChanged, verticalHeader(), nullptr);
  FollowRowCount();
  connect(&model_, &DataSetModel::currentRowChanged, this, [this](int row) {
    if (row >= 0 && !currentRowHeld_) SelectCurrentRow(row);
  });
  connect(this, &QTableView::clicked, this, [this](const QModelIndex& index) {
    MakeRowCurrent(index);
    emit cellClicked();
  });
  repaintGate_.setSingleShot(true);
  connect(&repaintGate_, &QTimer::timeout, this, &LapGrid::ReleaseRepaint);
  connect(&model_, &QAbstractItemModel::rowsInserted, this, &LapGrid::RowsInserted);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, &LapGrid::HoldRepaint);
  connect(&model_, &QAbstractItemModel::dataChanged, this, &LapGrid::HoldRepaint);
  WatchChanges();
}

namespace {

// The columns a selection touches, as sorted spans that neither overlap nor touch.
std::vector<std::pair<int, int>> ColumnsOf(const QItemSelection& selection) {
  std::vector<std::pair<int, int>> spans;
  for (const QItemSelectionRange& range : selection) spans.emplace_back(range.left(), range.right());
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int, int>> joined;
  for (const auto& span : spans) {
    if (!joined.empty() && span.first <= joined.back().second + 1)
      joined.back().second = std::max(joined.back().second, span.second);
    else
      joined.push_back(span);
  }
  return joined;
}

}  // namespace

// The header shares the view's selection model and repaints every section
// the selection changed in, at each move of the selected row. What it shows
// of the selection is per column: a section is highlighted while any of its
// cells is selected, and sunken while all are. When the cells selected and
// those deselected lie in the same columns, every such column had a selected
// cell before and has one after, and lacked one (the newly selected) before
// and lacks one (the deselected) after: no section's look changed. A row
// inserted above the selection signals a change with nothing in it (each new
// lap does), which changes nothing either.
void LapGrid::RepaintHeaderOnlyWhenHighlightChanges() {
  QHeaderView* header = horizontalHeader();
  disconnect(selectionModel(), &QItemSelectionModel::selectionChanged, header, nullptr);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, header,
          [header](const QItemSelection& selected, const QItemSelection& deselected) {
            if (!header->highlightSections() || !header->isVisible()) return;
            if (selected.isEmpty() && deselected.isEmpty()) return;
            if (!selected.isEmpty() && !deselected.isEmpty() && ColumnsOf(selected) == ColumnsOf(deselected))
              return;
            header->viewport()->update();
          });
}

// The view's parts outlive this class's part and signal while the view goes.
LapGrid::~LapGrid() {
  for (QObject* part : std::initializer_list<QObject*>{selectionModel(), verticalScrollBar(),
                                                      horizontalScrollBar(), horizontalHeader()})
    if (part) part->disconnect(this);
}

namespace {

// Events that change nothing the viewport shows.
bool LeavesPixels(QEvent::Type type) {
  switch (type) {
    case QEvent::Timer:
    case QEvent::MetaCall:
    case QEvent::UpdateRequest:
    case QEvent::UpdateLater:
    case QEvent::LayoutRequest:
    case QEvent::ToolTip:
    case QEvent::StatusTip:
    case QEvent::DeferredDelete:
      return true;
    default:
      return false;
  }
}

// True when the paint under way goes to the window's backing store, i.e. to
// the screen, rather than to a grab or a print.
bool PaintsOnScreen(QWidget* widget) {
  QBackingStore* store = widget->backingStore();
  if (store == nullptr) return false;
  QPainter probe(widget);
  return probe.paintEngine() != nullptr && probe.paintEngine()->paintDevice() == store->paintDevice();
}

}  // namespace

bool LapGrid::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Paint) {
    sincePaint_.start();
    NotePaint(static_cast<QPaintEvent*>(event)->region());
  } else if (!LeavesPixels(event->type())) {
    PlanWhole();
  }
  return QTableView::viewportEvent(event);
}

bool LapGrid::event(QEvent* event) {
  // The pointer entering the grid changes nothing; the viewport's hover
  // events, which do, are seen there.
  const QEvent::Type type = event->type();
  if (!LeavesPixels(type) && type != QEvent::Paint && type != QEvent::Enter) PlanWhole();
  return QTableView::event(event);
}

// A paint on screen leaves nothing to do where it painted, and the whole
// plan done only when it painted everything. One while the repaint is held
// (an exposure) or before the layout made the moves has drawn rows as they
// are now where the moves would shift old pixels, so all are drawn later.
// A grab changes nothing on screen.
void LapGrid::NotePaint(const QRegion& painted) {
  if (!PaintsOnScreen(viewport())) return;
  awaitingPaint_ = false;
  if (Held() || !planMoves_.empty()) {
    PlanWhole();
    return;
  }
  planDirty_ -= painted;
  if ((QRegion(viewport()->rect()) - painted).isEmpty()) {
    planDirty_ = QRegion();
    planWhole_ = false;
  }
}

// Every signal that changes what the rows show adds to the plan.
void LapGrid::WatchChanges() {
  connect(&model_, &QAbstractItemModel::rowsAboutToBeInserted, this,
          [this](const QModelIndex&, int first, int last) { PlanInsert(first, last); });
  connect(&model_, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& from, const QModelIndex& to) { PlanRows(from.row(), to.row()); });
  connect(&model_, &QAbstractItemModel::modelReset, this, &LapGrid::PlanWhole);
  connect(&model_, &QAbstractItemModel::layoutChanged, this, &LapGrid::PlanWhole);
  connect(&model_, &QAbstractItemModel::rowsMoved, this, &LapGrid::PlanWhole);
  connect(&model_, &QAbstractItemModel::columnsMoved, this, &LapGrid::PlanWhole);
  for (auto signal : {&QAbstractItemModel::rowsRemoved, &QAbstractItemModel::columnsInserted,
                      &QAbstractItemModel::columnsRemoved})
    connect(&model_, signal, this, &LapGrid::PlanWhole);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            for (const QItemSelection* s : {&selected, &deselected})
              for (const QItemSelectionRange& range : *s) PlanRows(range.top(), range.bottom());
          });
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& now, const QModelIndex& before) {
            PlanRows(now.row(), now.row());
            PlanRows(before.row(), before.row());
          });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &LapGrid::PlanWhole);
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &LapGrid::PlanWhole);
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, &LapGrid::PlanWhole);
  connect(horizontalHeader(), &QHeaderView::sectionMoved, this, &LapGrid::PlanWhole);
  connect(horizontalHeader(), &QHeaderView::sectionCountChanged, this, &LapGrid::PlanWhole);
  connect(horizontalHeader(), &QHeaderView::geometriesChanged, this, &LapGrid::PlanWhole);
}

// All of it is drawn: no move or region is left to make, so the next paint
// of all of it ends the plan.
void LapGrid::PlanWhole() {
  planWhole_ = true;
  planMoves_.clear();
  planDirty_ = QRegion();
}

// Rows inserted at `first`, seen before the insert: what is below it on
// screen moves down by their height and their band is drawn. Rows are all of
// the default height (they are never sized to their contents). Inserts at
// the same place make one move (new laps all come at the top).
void LapGrid::PlanInsert(int first, int last) {
  if (planWhole_) return;
  const int dy = (last - first + 1) * verticalHeader()->defaultSectionSize();
  const int y = std::max(0, RowTop(std::min(first, model_.rowCount())));
  const QRect port = viewport()->rect();
  if (y >= port.height()) return;  // below the rows shown
  const bool join = !planMoves_.empty() && planMoves_.back().first == y;
  const int moved = join ? planMoves_.back().second + dy : dy;
  if (moved >= port.height() - y || (!join && planMoves_.size() >= 64)) {
    PlanWhole();
    return;
  }
  const QRegion below = planDirty_ & QRect(0, y, port.width(), port.height() - y);
  planDirty_ -= below;
  planDirty_ += below.translated(0, dy);
  planDirty_ += QRect(0, y, port.width(), dy);
  if (join) planMoves_.back().second = moved;
  else planMoves_.emplace_back(y, dy);
}

// Where a row starts in the viewport (or where it would, just below the
// last). The header's own answer makes a pass over every row's place after
// each insert; the rows are never hidden or moved and all have the default
// height, so their places follow from their numbers.
int LapGrid::RowTop(int row) const {
  return row * verticalHeader()->defaultSectionSize() - verticalHeader()->offset();
}

// Rows whose look changed, at their places now.
void LapGrid::PlanRows(int first, int last) {
  if (planWhole_ || first < 0 || last < first) return;
  const int top = RowTop(first);
  const int bottom = RowTop(last + 1);
  const QRect port = viewport()->rect();
  planDirty_ += QRect(0, top, port.width(), bottom - top) & port;
}

// A change soon after a paint, or while a repaint asked for has not come,
// holds the rows' and the scroll bar's repaints until the gap has passed or
// the window repaints; the release repaints them once.
void LapGrid::HoldRepaint() {
  if (repaintGate_.isActive() || !sincePaint_.isValid()) return;
  const qint64 since = sincePaint_.elapsed();
  const bool awaiting = awaitingPaint_ && windowPrepares_;
  if (since >= repaintGapMs_ && !awaiting) return;
  viewport()->setUpdatesEnabled(false);
  verticalScrollBar()->setUpdatesEnabled(false);
  repaintGate_.start(int(awaiting ? repaintGapMs_ : repaintGapMs_ - since));
}

void LapGrid::PrepareWindowRepaint() {
  windowPrepares_ = true;
  if (Held()) {
    repaintGate_.stop();
    ReleaseRepaint();
  } else {
    executeDelayedItemsLayout();
  }
}

// Only a grid on screen gets the repaint it asks for.
void LapGrid::AwaitPaint() {
  if (isVisible()) awaitingPaint_ = true;
}

// The view's own layout runs first, while the viewport still drops updates
// (it would ask for the whole viewport); the plan then moves and draws only
// what changed.
void LapGrid::ReleaseRepaint() {
  LayOutHeldRows();
  QWidget* port = viewport();
  if (planWhole_ || !port->findChildren<QWidget*>().isEmpty()) {
    port->setUpdatesEnabled(true);
    AwaitPaint();
  } else {
    // setUpdatesEnabled(true) would also ask for the whole viewport.
    port->setAttribute(Qt::WA_ForceUpdatesDisabled, false);
    port->setAttribute(Qt::WA_UpdatesDisabled, false);
    ApplyPlan();
  }
  verticalScrollBar()->setUpdatesEnabled(true);
}

// The vertical header's count changes lay the view out (the view's own
// answer), but an insert's waits for the insert's end, where the hold is
// decided.
void LapGrid::FollowRowCount() {
  disconnect(verticalHeader(), &QHeaderView::sectionCountChanged, this, nullptr);
  connect(verticalHeader(), &QHeaderView::sectionCountChanged, this, &LapGrid::RowCountChanged);
  connect(&model_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { inserting_ = true; });
}

void LapGrid::RowCountChanged(int before, int now) {
  if (inserting_ && now > before) {
    insertCounts_ = {before, now};
    return;
  }
  QTableView::rowCountChanged(before, now);
}

// Rows inserted while the repaint is held are laid out at the release, with
// those inserted after them, not now.
void LapGrid::RowsInserted() {
  HoldRepaint();
  inserting_ = false;
  const auto [before, now] = std::exchange(insertCounts_, {-1, -1});
  if (before < 0) return;
  if (Held() && isVisible()) layoutHeld_ = true;
  else QTableView::rowCountChanged(before, now);
}

// A held layout is made pending again, so that the view makes it as its own.
void LapGrid::LayOutHeldRows() {
  if (layoutHeld_) scheduleDelayedItemsLayout();
  executeDelayedItemsLayout();
}

void LapGrid::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (layoutHeld_) LayOutHeldRows();  // the scroll range must count every row
  QTableView::scrollTo(index, hint);
}

// The view answers a new current row by repainting its cells and the
// previous one's and scrolling to it: that needs the rows laid out, so while
// their layout is held the answer waits for it, and answers the last change
// from the first one's previous row. (The repaints it asks for then are
// dropped as held anyway. Outside a hold it comes at once: a repaint of the
// new rows before the layout moved the others would show them over rows not
// yet moved.)
void LapGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (!layoutHeld_ && !currentChangeHeld_) {
    QTableView::currentChanged(current, previous);
    return;
  }
  if (!currentChangeHeld_) heldPrevious_ = previous;
  currentChangeHeld_ = true;
}

// The view repaints the rows whose selection changed; while the rows'
// repaint is held that repaint would be dropped, and finding where the rows
// are would cost a pass over every row's place after each insert.
void LapGrid::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  if (!viewport()->updatesEnabled() && !QAccessible::isActive()) return;
  QTableView::selectionChanged(selected, deselected);
}

// The view's own answer finds the changed cells' rectangle through the row
// header, which after each new row works out every row's place again: a
// pass over all the laps at the first intermediate time after each new lap.
// The rows' places follow from their numbers, and the grid has no editors
// to update; with accessibility on, the view answers as it would.
void LapGrid::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                          const QList<int>& roles) {
  if (QAccessible::isActive() || !topLeft.isValid() || !bottomRight.isValid()) {
    QTableView::dataChanged(topLeft, bottomRight, roles);
    return;
  }
  if (!isVisible()) return;
  const QRect port = viewport()->rect();
  const int top = RowTop(std::min(topLeft.row(), bottomRight.row()));
  const int bottom = RowTop(std::max(topLeft.row(), bottomRight.row()) + 1);
  const QRect rows = QRect(0, top, port.width(), bottom - top) & port;
  if (!rows.isEmpty()) viewport()->update(rows);
}

// As selectRow, without what needs the rows laid out (with moved columns
// selectRow selects through the cells' rectangles): the cell at the left
// edge becomes current and the whole row selected.
void LapGrid::SelectCurrentRow(int row) {
  if (row >= model_.rowCount()) return;
  const int column = horizontalHeader()->logicalIndexAt(isRightToLeft() ? viewport()->width() : 0);
  const QModelIndex index = model_.index(row, column);
  const QItemSelectionModel::SelectionFlags command = selectionCommand(index);
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  selectionModel()->select(QItemSelection(model_.index(row, 0), model_.index(row, model_.columnCount() - 1)),
                           command);
}

// A layout after rows were inserted asks for the whole viewport; outside a
// hold the plan is made instead (the moves at once, the region later). Then
// the view answers the current-row change that waited for it.
void LapGrid::doItemsLayout() {
  layoutHeld_ = false;
  QWidget* port = viewport();
  if (planWhole_ || !port->updatesEnabled() || !port->findChildren<QWidget*>().isEmpty()) {
    QTableView::doItemsLayout();
  } else {
    port->setAttribute(Qt::WA_UpdatesDisabled, true);
    QTableView::doItemsLayout();
    port->setAttribute(Qt::WA_UpdatesDisabled, false);
    if (planWhole_) {
      port->update();  // the layout scrolled or resized
      AwaitPaint();
    } else {
      ApplyPlan();
    }
  }
  if (std::exchange(currentChangeHeld_, false))
    QTableView::currentChanged(currentIndex(), std::exchange(heldPrevious_, QPersistentModelIndex()));
}

void LapGrid::ApplyPlan() {
  QWidget* port = viewport();
  if (!planMoves_.empty() || !planDirty_.isEmpty()) AwaitPaint();
  const QRect rect = port->rect();
  for (const auto& [y, dy] : planMoves_) port->scroll(0, dy, QRect(0, y, rect.width(), rect.height() - y));
  planMoves_.clear();
  port->update(planDirty_);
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
                       c.hint ? QString::fromUtf8(c.hint).toHtmlEscaped() : QString(), c.byRow,
                       c.textFromHook});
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

void LapGrid::HoldCurrentRow(bool hold) {
  if (currentRowHeld_ == hold) return;
  currentRowHeld_ = hold;
  if (hold) return;
  const int row = model_.CurrentRow();
  if (row >= 0) SelectCurrentRow(row);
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

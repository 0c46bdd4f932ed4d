// LapGrid: one of the main window's data grids (XDBGrid1..6). A read-only
// table view over a DataSetModel that selects whole rows, with the
// columns of its page: both titles, hints, fonts, hidden columns and computed
// columns (no field).
// - The column at visual index 1 (the transponder, or the race position)
//   stays in place: a move from or to it is undone.
// - Its layout (order, widths, hidden columns) saves and loads as one value.
// - A press on a row or a context-menu request makes that row current first.
// - Its selection follows the dataset's current row, except while held
//   (HoldCurrentRow): then new rows never move it, and the release selects
//   the dataset's current row again.
// - Its cells are painted by LapCellDelegate, its scroll bars copied by
//   LapGridScrollBars while they are unchanged.
// - Its header repaints on a selection change only when what it shows of
//   the selection (highlighted and sunken sections) may have changed.
// - Model changes repaint its rows at most once per repaint gap: a burst of
//   passings (each one inserting or changing a row) paints once at its end
//   instead of once per passing, so the passings are not kept waiting. In a
//   window that prepares its grids' repaints (the main window holds its own
//   repaints), changes are held too while a repaint already asked for has
//   not come, and the window's repaint releases them: one move and one
//   drawing per repaint, not one move per passing, and no repaint that finds
//   rows inserted but not yet moved (which would draw all of them).
// - A repaint after model changes (held or not) redraws only what changed
//   since the rows were last painted on screen: rows inserted at or above a
//   place move the pixels below it down (the view keeps its scroll position,
//   so what it shows moves by the inserted rows) and only the new, changed,
//   (de)selected and current rows are drawn. Anything else seen meanwhile (a
//   scroll, a resize, a reset, a removal, any other event) repaints the whole
//   viewport, and so does every repaint until one has painted all of it.
// - New rows are laid out once per repaint, not once per passing: while the
//   repaint is held, the view's layout after an insert waits for the
//   release, and the view's own answer to the new current row (repainting
//   the cells, scrolling to it), which needs that layout, comes after it. The
//   current row and the selection change at once.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QPersistentModelIndex>
#include <QRegion>
#include <QTableView>
#include <QTimer>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/DataSetModel.h"

namespace ui {

enum class CellFont { kPlain, kTransponder, kName, kLapTime, kRaceName, kRaceTime, kRaceBest };

struct LapGridColumn {
  std::string field;  // empty: computed (its key below)
  std::string key;    // lower-case name the cell texts go by
  const char* italian;
  const char* english;  // nullptr: as Italian
  const char* hint = nullptr;
  bool hidden = false;
  CellFont font = CellFont::kPlain;
  bool byRow = false;  // its text follows the row number (see DataSetColumn::ByRow)
  bool textFromHook = false;  // see DataSetColumn::TextFromHook
};

class LapGrid : public QTableView {
  Q_OBJECT

 public:
  static constexpr int kRepaintGapMs = 40;

  explicit LapGrid(const QString& name, QWidget* parent = nullptr);
  ~LapGrid() override;

  DataSetModel& Model() { return model_; }
  void SetRepaintGapMs(int ms) { repaintGapMs_ = ms; }
  // Called by its window just before each of its repaints: a held repaint is
  // released and a pending layout done now, so that this repaint moves and
  // draws what changed. Once its window does this, the grid also holds
  // changes while a repaint it asked for has not come.
  void PrepareWindowRepaint();
  void SetColumns(std::vector<LapGridColumn> columns, int language);
  const std::vector<LapGridColumn>& Columns() const { return columns_; }
  // The column of a key, or -1.
  int ColumnOf(const std::string& key) const;
  // Titles in the language (1 Italian, 2 English).
  void ApplyLanguage(int language);
  // Hides or shows the column of `key`.
  void SetColumnShown(const std::string& key, bool shown);
  // While held, the dataset's moves (new rows among them) leave the selected
  // row where it is; the release selects the dataset's current row.
  void HoldCurrentRow(bool hold);
  bool CurrentRowHeld() const { return currentRowHeld_; }

  QByteArray SaveLayout() const;
  void LoadLayout(const QByteArray& state);
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 signals:
  void refreshRequested();  // F5
  void rowPressed();        // a mouse press, the row now current
  void cellClicked();       // a click on a cell, the row now current

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  void doItemsLayout() override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;

 private:
  void VetoMove(int logical, int oldVisual, int newVisual);
  void RepaintHeaderOnlyWhenHighlightChanges();
  void MakeRowCurrent(const QModelIndex& index);
  void SelectCurrentRow(int row);
  void FollowRowCount();
  void RowCountChanged(int before, int now);
  void RowsInserted();
  void LayOutHeldRows();
  void HoldRepaint();
  void ReleaseRepaint();
  void WatchChanges();
  void NotePaint(const QRegion& painted);
  void PlanInsert(int first, int last);
  void PlanRows(int first, int last);
  int RowTop(int row) const;
  void PlanWhole();
  void ApplyPlan();
  bool Held() const { return repaintGate_.isActive(); }
  void AwaitPaint();

  DataSetModel model_;
  std::vector<LapGridColumn> columns_;
  bool undoingMove_ = false;
  bool currentRowHeld_ = false;
  int repaintGapMs_ = kRepaintGapMs;
  QElapsedTimer sincePaint_;  // since the rows were last painted
  QTimer repaintGate_;        // running: repaints wait for it
  // What the screen lacks since the rows were last painted there: pixel
  // moves (from y, by dy) not yet made, in order, then the region to draw
  // (asked for, but a hold may have dropped the request); or all of it.
  std::vector<std::pair<int, int>> planMoves_;
  QRegion planDirty_;
  bool planWhole_ = true;  // until the rows are first painted
  bool awaitingPaint_ = false;   // a repaint was asked for and has not come yet
  bool windowPrepares_ = false;  // its window calls PrepareWindowRepaint
  bool layoutHeld_ = false;  // rows inserted while held: their layout waits for the release
  bool inserting_ = false;  // between rowsAboutToBeInserted and rowsInserted
  std::pair<int, int> insertCounts_{-1, -1};  // the row counts that insert changed, before and after
  // A current-row change the view answers once the rows are laid out, and
  // the current row before it.
  bool currentChangeHeld_ = false;
  QPersistentModelIndex heldPrevious_;
};

// The font a cell of that kind shows in.
QFont FontOf(CellFont font, const QFont& base);

}  // namespace ui

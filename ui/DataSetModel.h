// DataSetModel: a read-only Qt table model over one dataset, seen through a
// data link on a data source. It keeps only windows of rows, never the table.
//
// Rules it keeps:
// - Rows: a sequenced dataset has RecordCount rows; any other (an active
//   filter, a live result) has the rows fetched so far, fetched forward from
//   the last fetched bookmark.
// - Reads: windows of consecutive rows, one ReadRows each, held in a small
//   least-recently-used cache; cached windows never overlap. A row not cached
//   is read with its aligned window of kWindowRows rows, cut short where
//   cached rows begin or end; such a short read joins the window after it.
//   Cell texts and styles are worked out when the window is read, except a
//   by-row column's text, worked out on each read of the cell; a column whose
//   text the hook gives gets no field text first.
// - Cached rows follow inserts and edits: rows inserted move the cached rows
//   at and below them down, so only the new rows are read; an edit forgets
//   only the rows it changed.
// - It reads only while the dataset is open, browsing, with controls and its
//   data source enabled: ReadRows moves the cursor, and a cursor holding an
//   edit, insert or key state must stay put. Otherwise it serves cached rows
//   or blanks and signals them changed once the dataset browses again.
// - Changes: the dataset's view-change notices alone (ViewChange.h): an
//   insert at a row moves the cached rows at and below it down and inserts
//   one row; a delete removes the row and moves the rows below it up; a
//   changed record signals the rows from where it was to where it is (read
//   again when asked); the whole view changed signals every row changed
//   when the count stayed, else resets the model (an unsequenced one always
//   resets). A notice that comes while the model cannot read, or in the
//   middle of its own read, resets the model once it can. Data events only
//   move the current row; a count that disagrees with the rows shown there
//   is a notice the dataset failed to give, which stops a debug build. A
//   reset to kRoomAtTopFrom rows or more is followed by one row inserted at
//   the top and removed at once (MakeRoomAtTop).
// - Columns: another set of columns resets the model at once, whatever the
//   dataset is doing; the cached rows go with the old columns.
// - Current row: the dataset's moves are signalled as currentRowChanged
//   (RecNo - 1); SetCurrentRow moves the dataset. While the model moves the
//   dataset it signals nothing back.
// - Sorting: a header click only raises sortRequested.
// No BLOB is opened: a BLOB column shows blank unless a hook gives a text.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QString>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DataSource.h"

namespace ui {

struct DataSetColumn {
  std::string FieldName;  // empty: a computed column, its text from the cell-text hook
  QString Header;
  QString Hint;  // the header's tool tip
  // Its text follows the row number ("Posizione"): the cell-text hook is
  // asked on every read of the cell, with no fields, as cached rows move.
  bool ByRow = false;
  // The cell-text hook gives its whole text: the field's own text is not
  // worked out for it.
  bool TextFromHook = false;
};

// The row a hook is asked about: while the hook runs, the fields read it.
// Cached texts and styles stay with their row when rows are inserted above
// it: only a by-row column's text may follow Row.
struct DataSetRowView {
  int Row = 0;         // model row
  int32_t RecNo = 0;   // the dataset's record number (0 in physical order)
  const std::vector<datalayer::TField*>* Fields = nullptr;  // per column, nullptr if none
};

struct DataSetCellStyle {
  std::optional<QFont> Font;
  std::optional<QColor> Foreground;
  std::optional<QColor> Background;
};

// Gets the column's text (Cp1252 converted) and may change it.
using DataSetCellTextHook = std::function<void(const DataSetRowView& row, int column, QString& text)>;
using DataSetStyleHook =
    std::function<void(const DataSetRowView& row, int column, DataSetCellStyle& style)>;

class DataSetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int kWindowRows = 64;
  static constexpr int kCachedWindows = 8;
  static constexpr int kMaxWindowRows = 2 * kWindowRows;  // a window grown by short reads
  // From this many rows a reset makes the views' room for rows at the top
  // (see MakeRoomAtTop); below it their first insert there costs little.
  static constexpr int kRoomAtTopFrom = 4096;

  explicit DataSetModel(QObject* parent = nullptr);
  ~DataSetModel() override;

  void SetDataSource(datalayer::TDataSource* source);
  datalayer::TDataSource* DataSource() const;
  void SetColumns(std::vector<DataSetColumn> columns);
  void SetCellTextHook(DataSetCellTextHook hook);
  void SetStyleHook(DataSetStyleHook hook);

  // Works every cell's text and style out again (what the hooks read changed).
  void RedrawAll();

  // Moves the dataset to the row (RecNo when sequenced, else its bookmark).
  void SetCurrentRow(int row);
  // The dataset's current row as a model row; -1 when there is none.
  int CurrentRow() { return CurrentModelRow(); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  void sort(int column, Qt::SortOrder order) override;

 signals:
  void currentRowChanged(int row);
  void sortRequested(int column, Qt::SortOrder order);
  // A read failed while painting or fetching (the text is UTF-8).
  void readFailed(const QString& message);

 private:
  class Link;
  struct Cell {
    QString Text;
    DataSetCellStyle Style;
  };
  struct CachedRow {
    int32_t RecNo = 0;
    datalayer::TBookmark Bookmark;
    std::vector<Cell> Cells;
  };
  struct Window {
    int First = 0;  // model row of Rows[0]
    std::vector<CachedRow> Rows;
    int End() const { return First + static_cast<int>(Rows.size()); }
  };

  // Events from the link.
  void OnActiveChanged();
  void OnDataSetChanged();
  void OnScrolled();
  void OnLayoutChanged();
  void OnViewChanged(const datalayer::TViewChange& change);

  bool CanRead() const;
  bool Sequenced() const;
  const CachedRow* RowAt(int row) const;
  Window* ReadWindow(int row) const;
  std::pair<int, int> SpanToRead(int row) const;
  Window* JoinNext(Window* window) const;
  void Evict() const;
  void FillWindow(Window& window, const datalayer::TRowWindow& rows) const;
  QString ByRowText(int row, const CachedRow& cached, int column) const;
  using WindowIt = std::list<Window>::iterator;
  WindowIt SplitAt(WindowIt window, int row);
  void DropWindowsFrom(int row);
  void ForgetRows(int first, int last);
  void MoveRowsDown(int row);
  void MoveRowsUp(int row);
  void DropAllWindows();
  void Reset();
  void ResetWhenReadable();
  void MakeRoomAtTop();
  void ResolveFields();
  void SignalCurrentRow();
  int CurrentModelRow();
  void SignalAllChanged();
  void FollowDataEvent();
  void ChangeRows(int first, int last);
  void InsertRow(int row);
  void RemoveRow(int row);

  std::unique_ptr<Link> link_;
  std::vector<DataSetColumn> columns_;
  std::vector<datalayer::TField*> fields_;
  DataSetCellTextHook textHook_;
  DataSetStyleHook styleHook_;

  int rows_ = 0;
  bool sequenced_ = true;
  bool atEnd_ = false;                              // a forward fetch found the end
  std::vector<datalayer::TBookmark> windowStarts_;  // unsequenced: first bookmark per window
  datalayer::TBookmark lastBookmark_;               // unsequenced: the last row fetched
  mutable std::list<Window> cache_;                 // most recently used first
  mutable bool servedStale_ = false;                // painted while it could not read

  bool resetPending_ = false;  // a reset waits for the dataset to browse
  mutable bool reading_ = false;          // the model's own ReadRows is running
  mutable bool changedWhileReading_ = false;  // a notice came during it
  bool moving_ = false;  // the model itself is moving the dataset
  bool makingRoom_ = false;  // a row stands at the top for MakeRoomAtTop only
};

}  // namespace ui

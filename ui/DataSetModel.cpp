// The grids' model (see DataSetModel.h for the rules it keeps).
//
// What changed in the dataset's view comes from the dataset itself, as
// notices (ViewChanged) told before the data event that ends its operation;
// the model keeps its rows and cache by them and by nothing else. The data
// events (DataSetChanged, DataSetScrolled, RecordChanged) only move the
// current row, and carry out a reset that waited for the dataset to browse.
#include "ui/DataSetModel.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <tuple>

#include "platform/TextEncoding.h"

namespace ui {

using datalayer::TDataSet;
using datalayer::TField;
using datalayer::TRowStart;
using datalayer::TRowWindow;

class DataSetModel::Link : public datalayer::TDataLink {
 public:
  explicit Link(DataSetModel& model) : model_(model) {}

 protected:
  void ActiveChanged() override { model_.OnActiveChanged(); }
  void DataSetChanged() override { model_.OnDataSetChanged(); }
  void DataSetScrolled(int /*distance*/) override { model_.OnScrolled(); }
  void RecordChanged(TField* /*field*/) override { model_.OnScrolled(); }
  void LayoutChanged() override { model_.OnLayoutChanged(); }
  void ViewChanged(const datalayer::TViewChange& change) override { model_.OnViewChanged(change); }

 private:
  DataSetModel& model_;
};

namespace {

// Marks the model as moving the dataset for as long as it lives.
class MovingGuard {
 public:
  explicit MovingGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~MovingGuard() { flag_ = false; }
  MovingGuard(const MovingGuard&) = delete;
  MovingGuard& operator=(const MovingGuard&) = delete;

 private:
  bool& flag_;
};

QString FieldText(const TField* field) {
  if (field == nullptr || field->IsBlob()) return {};
  return QString::fromStdString(platform::Cp1252ToUtf8(field->AsString()));
}

}  // namespace

DataSetModel::DataSetModel(QObject* parent)
    : QAbstractTableModel(parent), link_(std::make_unique<Link>(*this)) {}

DataSetModel::~DataSetModel() = default;

void DataSetModel::SetDataSource(datalayer::TDataSource* source) {
  link_->SetDataSource(source);
  Reset();
}

datalayer::TDataSource* DataSetModel::DataSource() const { return link_->DataSource(); }

// The cached cells are per column: they go with the old columns, at once,
// whether or not the dataset can be read now (the rows stay blank until it
// can, and a full reset follows then).
void DataSetModel::SetColumns(std::vector<DataSetColumn> columns) {
  if (CanRead() || link_->DataSet() == nullptr || !link_->DataSet()->Active()) {
    columns_ = std::move(columns);
    Reset();
    return;
  }
  beginResetModel();
  columns_ = std::move(columns);
  DropAllWindows();
  ResolveFields();
  resetPending_ = true;
  endResetModel();
  servedStale_ = true;
}

void DataSetModel::SetCellTextHook(DataSetCellTextHook hook) {
  textHook_ = std::move(hook);
  DropAllWindows();
  SignalAllChanged();
}

void DataSetModel::RedrawAll() {
  DropAllWindows();
  SignalAllChanged();
}

void DataSetModel::SetStyleHook(DataSetStyleHook hook) {
  styleHook_ = std::move(hook);
  DropAllWindows();
  SignalAllChanged();
}

// Reading.

bool DataSetModel::CanRead() const {
  const TDataSet* ds = link_->DataSet();
  return link_->Active() && ds != nullptr && ds->Active() && ds->State() == datalayer::dsBrowse &&
         !ds->ControlsDisabled() && link_->DataSource()->Enabled();
}

const DataSetModel::CachedRow* DataSetModel::RowAt(int row) const {
  auto found = std::find_if(cache_.begin(), cache_.end(),
                            [row](const Window& w) { return w.First <= row && row < w.End(); });
  Window* window = nullptr;
  if (found != cache_.end()) {
    cache_.splice(cache_.begin(), cache_, found);
    window = &cache_.front();
  } else if (CanRead()) {
    window = ReadWindow(row);
  }
  if (window == nullptr || row < window->First || row >= window->End()) return nullptr;
  return &window->Rows[static_cast<size_t>(row - window->First)];
}

// The aligned window of a row not cached, cut short by the cached rows
// around it: its first row and its row count.
std::pair<int, int> DataSetModel::SpanToRead(int row) const {
  int first = row / kWindowRows * kWindowRows;
  int end = first + kWindowRows;
  for (const Window& w : cache_) {
    if (w.End() <= row) first = std::max(first, w.End());
    else if (w.First > row) end = std::min(end, w.First);
  }
  return {first, end - first};
}

DataSetModel::Window* DataSetModel::ReadWindow(int row) const {
  TDataSet& ds = *link_->DataSet();
  int first = row / kWindowRows * kWindowRows;
  int count = kWindowRows;
  TRowStart start;
  if (sequenced_) {
    std::tie(first, count) = SpanToRead(row);
    start = TRowStart::AtRecNo(first + 1);
  } else if (const auto index = static_cast<size_t>(row / kWindowRows); index < windowStarts_.size()) {
    start = TRowStart::AtBookmark(windowStarts_[index], false);
  } else {
    return nullptr;
  }
  TRowWindow rows(ds);
  reading_ = true;
  changedWhileReading_ = false;
  try {
    ds.ReadRows(start, count, rows);
  } catch (const std::exception& error) {
    reading_ = false;
    if (changedWhileReading_) const_cast<DataSetModel*>(this)->ResetWhenReadable();
    // A paint cannot carry an error: the view is told and shows blanks.
    emit const_cast<DataSetModel*>(this)->readFailed(QString::fromStdString(platform::Cp1252ToUtf8(error.what())));
    return nullptr;
  }
  reading_ = false;
  if (changedWhileReading_) {
    // The read found the view changed: the rows cached before are not what
    // it holds now, and a paint cannot reset the model. This row is served
    // from the fresh read; the reset comes from the event loop.
    const_cast<DataSetModel*>(this)->ResetWhenReadable();
    cache_.clear();
    if (row < first || row >= first + rows.Count()) return nullptr;
  }
  cache_.push_front(Window{first, {}});
  FillWindow(cache_.front(), rows);
  Window* window = count < kWindowRows ? JoinNext(&cache_.front()) : &cache_.front();
  Evict();
  return window;
}

// A short read ends where cached rows begin: they join it, so that rows read
// one at a time above a window (new rows at the top) make one window, kept
// to kMaxWindowRows by dropping its last rows.
DataSetModel::Window* DataSetModel::JoinNext(Window* window) const {
  const int end = window->End();
  auto next = std::find_if(cache_.begin(), cache_.end(),
                           [window, end](const Window& w) { return &w != window && w.First == end; });
  if (next == cache_.end()) return window;
  window->Rows.insert(window->Rows.end(), std::make_move_iterator(next->Rows.begin()),
                      std::make_move_iterator(next->Rows.end()));
  cache_.erase(next);
  if (window->Rows.size() > static_cast<size_t>(kMaxWindowRows)) window->Rows.resize(kMaxWindowRows);
  return window;
}

void DataSetModel::Evict() const {
  while (static_cast<int>(cache_.size()) > kCachedWindows) cache_.pop_back();
}

void DataSetModel::FillWindow(Window& window, const TRowWindow& rows) const {
  TDataSet& ds = *link_->DataSet();
  window.Rows.resize(static_cast<size_t>(rows.Count()));
  for (int i = 0; i < rows.Count(); ++i) {
    const datalayer::TRowBuffer& buffer = rows.Row(i);
    CachedRow& row = window.Rows[static_cast<size_t>(i)];
    row.RecNo = buffer.RecNo;
    row.Bookmark = buffer.Bookmark;
    row.Cells.resize(columns_.size());
    datalayer::TRowView view(ds, buffer);
    const DataSetRowView rowView{window.First + i, buffer.RecNo, &fields_};
    for (size_t c = 0; c < columns_.size(); ++c) {
      Cell& cell = row.Cells[c];
      cell.Text = textHook_ && columns_[c].TextFromHook ? QString() : FieldText(fields_[c]);
      if (textHook_ && !columns_[c].ByRow) textHook_(rowView, static_cast<int>(c), cell.Text);
      if (styleHook_) styleHook_(rowView, static_cast<int>(c), cell.Style);
    }
  }
}

QString DataSetModel::ByRowText(int row, const CachedRow& cached, int column) const {
  QString text;
  if (textHook_) textHook_(DataSetRowView{row, cached.RecNo, nullptr}, column, text);
  return text;
}

void DataSetModel::DropWindowsFrom(int row) {
  cache_.remove_if([row](const Window& w) { return w.End() > row; });
}

// Moves a window's rows from `row` on into a window of their own, placed
// after it; returns that one.
DataSetModel::WindowIt DataSetModel::SplitAt(WindowIt window, int row) {
  Window below{row, {}};
  const auto from = window->Rows.begin() + (row - window->First);
  below.Rows.assign(std::make_move_iterator(from), std::make_move_iterator(window->Rows.end()));
  window->Rows.erase(from, window->Rows.end());
  return cache_.insert(std::next(window), std::move(below));
}

// The rows first..last are read again when next asked for; the other rows
// of their windows stay.
void DataSetModel::ForgetRows(int first, int last) {
  for (auto w = cache_.begin(); w != cache_.end(); ++w) {
    if (w->End() <= first || w->First > last) continue;
    if (w->End() > last + 1) SplitAt(w, last + 1);
    if (w->First < first) w = SplitAt(w, first);
    w->Rows.clear();
  }
  cache_.remove_if([](const Window& w) { return w.Rows.empty(); });
  Evict();
}

// One row was inserted at `row`: the cached rows from it on move down.
void DataSetModel::MoveRowsDown(int row) {
  for (auto w = cache_.begin(); w != cache_.end(); ++w) {
    if (w->End() <= row) continue;
    if (w->First < row) w = SplitAt(w, row);
    ++w->First;
    for (CachedRow& cached : w->Rows) ++cached.RecNo;
  }
  Evict();
}

// The row at `row` left the view: the cached rows after it move up.
void DataSetModel::MoveRowsUp(int row) {
  ForgetRows(row, row);
  for (Window& w : cache_) {
    if (w.First <= row) continue;
    --w.First;
    for (CachedRow& cached : w.Rows) --cached.RecNo;
  }
}

void DataSetModel::DropAllWindows() { cache_.clear(); }

// Qt's side.

int DataSetModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int DataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant DataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_ || index.column() >= columnCount() || makingRoom_) return {};
  if (role != Qt::DisplayRole && role != Qt::FontRole && role != Qt::ForegroundRole &&
      role != Qt::BackgroundRole) {
    return {};
  }
  if (!CanRead()) servedStale_ = true;
  const CachedRow* row = RowAt(index.row());
  if (row == nullptr) return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
  if (static_cast<size_t>(index.column()) >= row->Cells.size()) return {};
  const Cell& cell = row->Cells[static_cast<size_t>(index.column())];
  switch (role) {
    case Qt::DisplayRole:
      return columns_[static_cast<size_t>(index.column())].ByRow ? ByRowText(index.row(), *row, index.column())
                                                                 : cell.Text;
    case Qt::FontRole:
      return cell.Style.Font ? QVariant(*cell.Style.Font) : QVariant();
    case Qt::ForegroundRole:
      return cell.Style.Foreground ? QVariant(*cell.Style.Foreground) : QVariant();
    default:
      return cell.Style.Background ? QVariant(*cell.Style.Background) : QVariant();
  }
}

QVariant DataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  const DataSetColumn& column = columns_[static_cast<size_t>(section)];
  if (role == Qt::DisplayRole) return column.Header;
  if (role == Qt::ToolTipRole && !column.Hint.isEmpty()) return column.Hint;
  return {};
}

Qt::ItemFlags DataSetModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

bool DataSetModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && !sequenced_ && !atEnd_ && CanRead();
}

void DataSetModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  TDataSet& ds = *link_->DataSet();
  const TRowStart start =
      windowStarts_.empty() ? TRowStart::AtRecNo(1) : TRowStart::AtBookmark(lastBookmark_, true);
  TRowWindow rows(ds);
  reading_ = true;
  changedWhileReading_ = false;
  try {
    ds.ReadRows(start, kWindowRows, rows);
  } catch (const std::exception& error) {
    reading_ = false;
    atEnd_ = true;
    if (changedWhileReading_) Reset();
    emit readFailed(QString::fromStdString(platform::Cp1252ToUtf8(error.what())));
    return;
  }
  reading_ = false;
  if (changedWhileReading_) {
    Reset();  // the rows fetched so far are not what the view holds now
    return;
  }
  if (rows.Count() < kWindowRows) atEnd_ = true;
  if (rows.Count() == 0) return;
  windowStarts_.push_back(rows.Row(0).Bookmark);
  lastBookmark_ = rows.Row(rows.Count() - 1).Bookmark;
  beginInsertRows(QModelIndex(), rows_, rows_ + rows.Count() - 1);
  cache_.push_front(Window{rows_, {}});
  FillWindow(cache_.front(), rows);
  Evict();
  rows_ += rows.Count();
  endInsertRows();
}

void DataSetModel::sort(int column, Qt::SortOrder order) { emit sortRequested(column, order); }

// The current row.

void DataSetModel::SetCurrentRow(int row) {
  if (!CanRead() || row < 0 || row >= rows_ || row == CurrentModelRow()) return;
  {
    MovingGuard guard(moving_);
    try {
      if (sequenced_) {
        link_->DataSet()->SetRecNo(row + 1);
      } else if (const CachedRow* cached = RowAt(row)) {
        link_->DataSet()->GotoBookmark(cached->Bookmark);
      }
    } catch (const std::exception& error) {
      emit readFailed(QString::fromStdString(platform::Cp1252ToUtf8(error.what())));
    }
  }
  if (resetPending_ && CanRead()) Reset();
}

int DataSetModel::CurrentModelRow() {
  TDataSet* ds = link_->DataSet();
  if (!CanRead() || ds->IsEmpty()) return -1;
  if (sequenced_) return ds->RecNo() - 1;
  const datalayer::TBookmark bookmark = ds->GetBookmark();
  for (const Window& window : cache_) {
    for (size_t i = 0; i < window.Rows.size(); ++i) {
      if (window.Rows[i].Bookmark == bookmark) return window.First + static_cast<int>(i);
    }
  }
  return -1;
}

void DataSetModel::SignalCurrentRow() {
  if (!moving_) emit currentRowChanged(CurrentModelRow());
}

void DataSetModel::SignalAllChanged() {
  servedStale_ = false;
  if (rows_ > 0 && !columns_.empty()) emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
}

// Following the dataset.

void DataSetModel::ResolveFields() {
  fields_.assign(columns_.size(), nullptr);
  const TDataSet* ds = link_->DataSet();
  if (ds == nullptr || !ds->Active()) return;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (!columns_[c].FieldName.empty()) fields_[c] = ds->FindField(columns_[c].FieldName);
  }
}

void DataSetModel::Reset() {
  const TDataSet* ds = link_->DataSet();
  const bool open = link_->Active() && ds != nullptr && ds->Active();
  if (open && !CanRead()) {
    // Cached rows stay on show; the reset happens once the dataset browses.
    resetPending_ = true;
    return;
  }
  beginResetModel();
  DropAllWindows();
  windowStarts_.clear();
  lastBookmark_.clear();
  atEnd_ = false;
  resetPending_ = false;
  ResolveFields();
  rows_ = 0;
  if (open) {
    TDataSet& dataSet = *link_->DataSet();
    sequenced_ = dataSet.IsSequenced();
    if (sequenced_) rows_ = std::max(dataSet.RecordCount(), 0);
  }
  endResetModel();
  MakeRoomAtTop();
  servedStale_ = false;
  SignalCurrentRow();
}

// A reset asked for where none can be made (a paint, a notice while the
// dataset edits): made once the dataset browses, or from the event loop.
void DataSetModel::ResetWhenReadable() {
  resetPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (resetPending_ && CanRead()) Reset();
      },
      Qt::QueuedConnection);
}

// New laps come in at the top. A view keeps an entry per row in a list (its
// row header's sizes) that grows at its front by copying itself once into a
// room about twice as large; with a million rows that copy held up the first
// new lap after each reset by 10 to 30 ms. A row put in at the top and taken
// out again at once has the copy made now, within the reset. The row has no
// contents: nothing is read for it.
void DataSetModel::MakeRoomAtTop() {
  if (rows_ < kRoomAtTopFrom) return;
  makingRoom_ = true;
  beginInsertRows(QModelIndex(), 0, 0);
  ++rows_;
  endInsertRows();
  beginRemoveRows(QModelIndex(), 0, 0);
  --rows_;
  endRemoveRows();
  makingRoom_ = false;
}

void DataSetModel::OnActiveChanged() {
  const TDataSet* ds = link_->DataSet();
  if (!link_->Active() && ds != nullptr && ds->Active() && !link_->DataSource()->Enabled()) {
    return;  // suspended: the rows shown stay until the source is enabled again
  }
  Reset();
}

void DataSetModel::OnDataSetChanged() { FollowDataEvent(); }

void DataSetModel::OnScrolled() { FollowDataEvent(); }

void DataSetModel::OnLayoutChanged() {
  if (!moving_) Reset();
}

// A data event moves the current row only; what the view holds changed by
// the notices before it. A count other than the rows shown is a notice the
// dataset failed to give: a debug build stops there, since a model that
// read the rows anew would hide it.
void DataSetModel::FollowDataEvent() {
  if (!CanRead()) return;
  if (resetPending_ || sequenced_ != link_->DataSet()->IsSequenced()) {
    Reset();
    return;
  }
#ifndef NDEBUG
  if (sequenced_ && link_->DataSet()->RecordCount() != rows_) {
    qFatal("DataSetModel: the dataset holds %d rows, the model %d, and no view-change notice told why",
           link_->DataSet()->RecordCount(), rows_);
  }
#endif
  SignalCurrentRow();
  if (servedStale_) SignalAllChanged();
}

void DataSetModel::OnViewChanged(const datalayer::TViewChange& change) {
  if (reading_) {
    changedWhileReading_ = true;
    return;
  }
  if (!CanRead()) {
    // Told while it edits (a change found by an edit's lock): the rows are
    // read anew once it browses.
    DropAllWindows();
    resetPending_ = true;
    return;
  }
  if (resetPending_ || !sequenced_ || !link_->DataSet()->IsSequenced()) {
    Reset();
    return;
  }
  switch (change.Kind) {
    case datalayer::TViewChangeKind::Inserted:
      InsertRow(change.Row);
      return;
    case datalayer::TViewChangeKind::Deleted:
      RemoveRow(change.Row);
      return;
    case datalayer::TViewChangeKind::Changed:
      ChangeRows(change.Row, change.To);
      return;
    case datalayer::TViewChangeKind::Whole:
      if (link_->DataSet()->RecordCount() != rows_) {
        Reset();
        return;
      }
      // The rows stay; what they hold may not.
      DropAllWindows();
      SignalAllChanged();
      return;
  }
}

void DataSetModel::ChangeRows(int first, int last) {
  if (first > last) std::swap(first, last);
  first = std::max(first, 0);
  last = std::min(last, rows_ - 1);
  if (first > last) {
    Reset();  // a row the model does not have
    return;
  }
  ForgetRows(first, last);
  if (!columns_.empty()) emit dataChanged(index(first, 0), index(last, columnCount() - 1));
}

void DataSetModel::InsertRow(int row) {
  if (row < 0 || row > rows_) {
    Reset();
    return;
  }
  MoveRowsDown(row);
  beginInsertRows(QModelIndex(), row, row);
  ++rows_;
  endInsertRows();
}

void DataSetModel::RemoveRow(int row) {
  if (row < 0 || row >= rows_) {
    Reset();
    return;
  }
  MoveRowsUp(row);
  beginRemoveRows(QModelIndex(), row, row);
  --rows_;
  endRemoveRows();
}

}  // namespace ui

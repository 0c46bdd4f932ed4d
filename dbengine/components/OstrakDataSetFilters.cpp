// The dataset's filters, ranges, key editing and view state (see
// OstrakDataSet.h). The Filter text and OnFilterRecord become at most one
// expression filter and one callback filter of the cursor; key buffers
// become a cursor range.
#include <algorithm>
#include <cstring>

#include "dbengine/components/IndexDefinitions.h"
#include "dbengine/components/OstrakDataSet.h"
#include "dbengine/core/EngineErrorCodes.h"

namespace ostraktb {

using datalayer::DatabaseError;
using datalayer::DatabaseErrorFmt;
using datalayer::TField;

namespace {

// Keeps the cursor's filters and range in step with the dataset's properties and key buffers. A
// changed filter is added to the cursor first and then swapped in by ReplaceFilter, which
// activates it only while filtering is on. Keys edited in keyBuffers_ reach the cursor through
// SetCursorRange, which compares them with the range last applied. When the set of visible rows
// changes, WholeViewChanges announces it, and the property setters then reposition with First or
// Resync. SaveViewState parks this state in viewState_ and RestoreViewState brings it back.
constexpr char kIndexOutOfRange[] = "Field index out of range";
constexpr char kCannotAccessIndexField[] = "Cannot access index field '%s'";

}  // namespace

// ---------------------------------------------------------------- filters

uint32_t TOstrakDataSet::AddExpressionFilter(const std::string& text, datalayer::TFilterOptions options) {
  // Handle 0 means "no filter" throughout, so an empty text yields it without touching the cursor.
  if (text.empty()) return 0;
  uint32_t handle = 0;
  // The options are fixed when the filter is added, so changing them takes a new filter, just as
  // changing the text does.
  cursor_->AddFilter(text, nullptr, true, ostrak::TOstrakMethodRef{}, false, true,
                     options.Contains(datalayer::foCaseInsensitive), options.Contains(datalayer::foNoPartialCompare),
                     handle);
  return handle;
}

uint32_t TOstrakDataSet::AddCallbackFilter() {
  if (!OnFilterRecord()) return 0;
  ostrak::TOstrakMethodRef callback;
  // The cursor gets a bare code pointer plus `this` as data. The cast switches off type checking,
  // so FilterCallback's signature must stay exactly what the cursor calls.
  callback.Code = reinterpret_cast<void*>(&TOstrakDataSet::FilterCallback);
  callback.Data = this;
  uint32_t handle = 0;
  cursor_->AddFilter(nullptr, nullptr, false, callback, true, true, false, false, handle);
  return handle;
}

// Takes over newHandle and drops the filter behind the old one; a newHandle of 0 simply removes
// it. Only with Filtered or filtersForFind_ set is the new filter activated, so callers must set
// their flag before they come here.
void TOstrakDataSet::ReplaceFilter(uint32_t& handle, uint32_t newHandle) {
  if (!Filtered() && !filtersForFind_) {
    if (handle != 0) cursor_->DropFilter(handle, false);
    handle = newHandle;
    return;
  }
  CursorPosChanged();
  if (handle != 0) cursor_->DropFilter(handle, false);
  handle = newHandle;
  if (handle != 0) cursor_->ActivateFilter(handle);
}

// Builds both filters afresh and adds up their build times: 0.2 for the expression and 0.1 for the
// callback give 0.3. A text the cursor refuses raises before either handle is replaced.
void TOstrakDataSet::ApplyFilters() {
  filterTime_ = 0.0;
  uint32_t expression = AddExpressionFilter(Filter(), FilterOptions());
  ReplaceFilter(expressionHandle_, expression);
  filterTime_ += cursor_->GetFilterBuildTime();
  uint32_t callback = AddCallbackFilter();
  ReplaceFilter(callbackHandle_, callback);
  filterTime_ += cursor_->GetFilterBuildTime();
}

// Deactivates the filters but keeps their handles, so that the next ApplyFilters can drop them
// through ReplaceFilter.
void TOstrakDataSet::RemoveFilters() {
  if (cursor_ == nullptr) return;
  CursorPosChanged();
  if (callbackHandle_ != 0) cursor_->DeactivateFilter(callbackHandle_);
  if (expressionHandle_ != 0) cursor_->DeactivateFilter(expressionHandle_);
}

void TOstrakDataSet::SetFiltersForFind(bool value) {
  if (value == filtersForFind_) return;
  // Set before ApplyFilters, because ReplaceFilter reads it to decide whether to activate.
  filtersForFind_ = value;
  if (value) {
    try {
      ApplyFilters();
    } catch (...) {
      filtersForFind_ = false;
      RemoveFilters();
      throw;
    }
  } else {
    RemoveFilters();
  }
}

void TOstrakDataSet::SetFiltered(bool value) {
  if (!Active()) {
    StoreFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    // Stored before ApplyFilters for ReplaceFilter's sake; if building fails, the flag goes back
    // and the dataset stands unfiltered on its first row.
    StoreFiltered(value);
    if (value) {
      try {
        ApplyFilters();
      } catch (...) {
        StoreFiltered(false);
        RemoveFilters();
        First();
        throw;
      }
    } else {
      RemoveFilters();
    }
    WholeViewChanges(datalayer::TViewChangeCause::Filter);
  }
  // Reached even when the value did not change, so setting Filtered again on an active dataset
  // still moves to the first row.
  First();
}

void TOstrakDataSet::ChangeFilterExpression(const std::string& text, datalayer::TFilterOptions options) {
  const bool live = Active() && Filtered();
  if (live) {
    CheckBrowseMode();
    if (text != Filter() || !(options == FilterOptions())) {
      // A text the cursor refuses raises here, before the old filter goes.
      const uint32_t handle = AddExpressionFilter(text, options);
      filterTime_ = 0.0;
      ReplaceFilter(expressionHandle_, handle);
      filterTime_ = cursor_->GetFilterBuildTime();
      WholeViewChanges(datalayer::TViewChangeCause::Filter);
    }
  }
  // Stored only after the cursor has accepted the text, so a refused one leaves both the property
  // and the running filter as they were.
  StoreFilterText(text);
  StoreFilterOptions(options);
  if (live) First();
}

void TOstrakDataSet::SetFilterText(const std::string& text) { ChangeFilterExpression(text, FilterOptions()); }

void TOstrakDataSet::SetFilterOptions(datalayer::TFilterOptions options) { ChangeFilterExpression(Filter(), options); }

void TOstrakDataSet::SetOnFilterRecord(datalayer::TFilterRecordEvent handler) {
  if (!(Active() && Filtered())) {
    StoreOnFilterRecord(std::move(handler));
    return;
  }
  CheckBrowseMode();
  // The handler must be stored first, since AddCallbackFilter looks at it. A null handler yields
  // handle 0, and ReplaceFilter then just removes the old callback filter.
  StoreOnFilterRecord(std::move(handler));
  const uint32_t handle = AddCallbackFilter();
  filterTime_ = 0.0;
  ReplaceFilter(callbackHandle_, handle);
  filterTime_ = cursor_->GetFilterBuildTime();
  WholeViewChanges(datalayer::TViewChangeCause::Filter);
  First();
}

bool TOstrakDataSet::FilterCallback(void* data, ostrak::TOstrakCursor* /*cursor*/, uint16_t /*recordSize*/,
                                    const uint8_t* record, uint32_t /*recordNumber*/) {
  return static_cast<TOstrakDataSet*>(data)->FilterRecord(record);
}

// The handler sees a copy of the tested record: a write through a field
// (allowed while filtering) must not reach the cursor's own record.
bool TOstrakDataSet::FilterRecord(const uint8_t* record) {
  // A record passes unless the handler rejects it, which includes a handler that throws before
  // setting accept.
  bool accept = true;
  try {
    // Sized to the larger of the two and zeroed, because the cursor supplies recordSize_ bytes
    // only. With a buffer of 120 and a record of 100, the last 20 bytes are zero rather than left
    // from the previous record.
    filterCopy_.assign(std::max<size_t>(bufferSize_, recordSize_), 0);
    std::memcpy(filterCopy_.data(), record, recordSize_);
    // Unwinding ends this scope before the catch body runs, so the error is handled with the
    // filter buffer already released.
    TFilterBufferScope scope(*this, filterCopy_.data());
    if (OnFilterRecord()) OnFilterRecord()(this, accept);
  } catch (...) {
    // The record is judged as the handler left it; the user sees the error.
    InternalHandleException();
  }
  return accept;
}

// Moves the cursor to the next or prior record that passes the filters, even when Filtered is off,
// by switching them on just for the search. Without restart the search goes on from the current
// record, to which UpdateCursorPos has moved the cursor.
bool TOstrakDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  CursorPosChanged();
  UpdateCursorPos();
  uint16_t code = 0;
  {
    // Switches the filters off again however the block is left. The block closes before Resync, so
    // the rows around the found record are loaded from the unfiltered view.
    struct TFindFilters {
      TOstrakDataSet& dataSet;
      bool applied;
      ~TFindFilters() {
        if (!applied) return;
        try {
          dataSet.SetFiltersForFind(false);
        } catch (...) {
          // The find's own error, if any, is the one to report.
        }
      }
    } filters{*this, !Filtered()};
    // Skipped when Filtered is on, as those filters must outlive the search. If this call throws,
    // it has already cleared the flag, and the destructor's call returns at once.
    if (filters.applied) SetFiltersForFind(true);
    if (goForward) {
      if (restart) cursor_->SetToBegin();
      code = cursor_->GetNextRecord(nullptr);
    } else {
      if (restart) cursor_->SetToEnd();
      code = cursor_->GetPriorRecord(nullptr);
    }
  }
  if (code != 0) {
    TellViewChanges();  // the search may have found another writer's change
    return false;
  }
  Resync({datalayer::rmExact, datalayer::rmCenter});
  // Set only after Resync has succeeded, so an error there leaves Found false.
  SetFound(true);
  DoAfterScroll();
  return true;
}

// ---------------------------------------------------------------- key editing

TOstrakDataSet::TKeyScope::TKeyScope(TOstrakDataSet& dataSet, TKeyIndex index)
    : dataSet_(dataSet), saved_(dataSet.currentKey_), temp_(dataSet, datalayer::dsSetKey) {
  // The previous pointer is kept in saved_ and put back by the destructor, so scopes can nest.
  dataSet_.currentKey_ = &dataSet_.keyBuffers_[index];
}

TOstrakDataSet::TKeyScope::~TKeyScope() { dataSet_.currentKey_ = saved_; }

void TOstrakDataSet::SetKeyBuffer(TKeyIndex index, bool clear) {
  CheckBrowseMode();
  currentKey_ = &keyBuffers_[index];
  // Copied before the buffer is cleared, so PostKeyBuffer(false) brings back the old key even
  // after an edit that began with an empty one.
  keyBuffers_[kiSave] = *currentKey_;
  if (clear) InitKeyBuffer(*currentKey_);
  SetState(datalayer::dsSetKey);
  // The flag travels with the buffer: it is loaded here and written back on commit, so reopening a
  // key without touching it keeps it marked as given.
  SetModified(currentKey_->Modified);
  DataEvent(datalayer::deDataSetChange, nullptr);
}

void TOstrakDataSet::PostKeyBuffer(bool commit) {
  // Sent while the state is still dsSetKey, so that anything listeners write in answer is counted
  // in Modified and FieldCount below.
  DataEvent(datalayer::deCheckBrowseMode, nullptr);
  if (currentKey_ != nullptr) {
    if (commit) {
      currentKey_->Modified = Modified();
      currentKey_->FieldCount = GivenKeyFields(*currentKey_);
    } else {
      *currentKey_ = keyBuffers_[kiSave];
    }
  }
  SetState(datalayer::dsBrowse);
  DataEvent(datalayer::deDataSetChange, nullptr);
}

// The leading index fields that hold a value: a key set by hand bounds the
// range by those, so a later field left empty does not narrow it.
int32_t TOstrakDataSet::GivenKeyFields(const TKeyBuffer& key) const {
  if (cursor_ == nullptr || key.Record.empty()) return 0;
  int32_t given = 0;
  // Stops at the first null: index fields holding (5, null, 7) count as 1, and a null first field
  // gives 0.
  for (int i = 0; i < indexFieldCount_; ++i) {
    bool isNull = true;
    cursor_->GetFieldValue(indexFields_[static_cast<size_t>(i)], key.Record.data(), nullptr, isNull);
    if (isNull) break;
    ++given;
  }
  return given;
}

TField* TOstrakDataSet::IndexField(int index) {
  if (index < 0 || index >= indexFieldCount_) DatabaseError(kIndexOutOfRange, this);
  const uint16_t number = indexFields_[static_cast<size_t>(index)];
  TField* field = FieldByNumber(number);
  if (field != nullptr) return field;
  // The index can name a column for which the dataset has no field object; the rest only finds a
  // name for the error text.
  std::string name;
  if (number == RecordIDFieldNumber) {
    name = "RecordID";
  } else if (number == RecordHashFieldNumber) {
    name = "RecordHash";
  } else if (number >= 1 && number <= FieldDefs().Count()) {
    // Field numbers start at 1 and the definitions at 0, so number 3 reads Items(2).
    name = FieldDefs().Items(number - 1)->Name();
  } else {
    name = std::to_string(number);
  }
  DatabaseErrorFmt(kCannotAccessIndexField, {name}, this);
}

// ---------------------------------------------------------------- ranges

bool TOstrakDataSet::SetCursorRange() {
  if (cursor_ == nullptr) return false;
  const TKeyBuffer& start = keyBuffers_[kiRangeStart];
  const TKeyBuffer& end = keyBuffers_[kiRangeEnd];
  // The kiCurRange buffers mirror what the cursor was last given. Equal buffers mean nothing to
  // do, and the false result keeps ApplyRange from moving to the first row.
  if (start == keyBuffers_[kiCurRangeStart] && end == keyBuffers_[kiCurRangeEnd]) return false;
  // An open side is the lowest (start) or highest (end) key.
  std::vector<uint8_t> startKey(ostrak::kMaxKeyBufferSize);
  std::vector<uint8_t> endKey(ostrak::kMaxKeyBufferSize);
  const bool hasStart = start.Modified && !start.Record.empty();
  const bool hasEnd = end.Modified && !end.Record.empty();
  if (hasStart) cursor_->BuildKeyFromRecord(start.Record.data(), startKey.data());
  else cursor_->FillKeyLowest(startKey.data(), 0);
  if (hasEnd) cursor_->BuildKeyFromRecord(end.Record.data(), endKey.data());
  else cursor_->FillKeyHighest(endKey.data(), 0);
  // The counts say how many leading fields bind each side. With a start key holding only the first
  // of two fields and no end key, they are 1 and 0.
  cursor_->SetRange(true, startKey.data(), hasStart ? start.FieldCount : 0, endKey.data(),
                    hasEnd ? end.FieldCount : 0);
  // Recorded after SetRange returns, so a failed call is tried again next time.
  keyBuffers_[kiCurRangeStart] = start;
  keyBuffers_[kiCurRangeEnd] = end;
  WholeViewChanges(datalayer::TViewChangeCause::Range);
  return true;
}

bool TOstrakDataSet::ResetCursorRange() {
  // With no active range, this returns before clearing, so keys entered but not yet applied
  // survive.
  if (cursor_ == nullptr || !cursor_->IsRangeActive()) return false;
  cursor_->ResetRange();
  for (TKeyIndex index : {kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd}) InitKeyBuffer(keyBuffers_[index]);
  WholeViewChanges(datalayer::TViewChangeCause::Range);
  return true;
}

void TOstrakDataSet::ApplyRange() {
  CheckBrowseMode();
  if (SetCursorRange()) First();
}

void TOstrakDataSet::CancelRange() {
  CheckBrowseMode();
  // Puts the cursor on the current record before the range goes, so Resync can stay there instead
  // of jumping to the start.
  UpdateCursorPos();
  if (ResetCursorRange()) Resync({});
}

// ---------------------------------------------------------------- view state

void TOstrakDataSet::SaveViewState() {
  WholeViewChanges(datalayer::TViewChangeCause::Reload);
  viewState_.Saved = true;
  viewState_.Filtered = Filtered();
  viewState_.FiltersForFind = filtersForFind_;
  viewState_.FilterText = Filter();
  viewState_.FilterOptions = FilterOptions();
  viewState_.ExpressionHandle = expressionHandle_;
  viewState_.CallbackHandle = callbackHandle_;
  viewState_.FilterTime = filterTime_;
  // The filters are not dropped: their handles now live in viewState_ alone, out of
  // ReplaceFilter's reach until they are restored.
  expressionHandle_ = 0;
  callbackHandle_ = 0;
  filterTime_ = 0.0;
  filtersForFind_ = false;
  StoreFiltered(false);
  StoreFilterText({});
  StoreFilterOptions({});
  for (int i = 0; i < kKeyBufferCount; ++i) {
    viewState_.Keys[static_cast<size_t>(i)] = keyBuffers_[static_cast<size_t>(i)];
    InitKeyBuffer(keyBuffers_[static_cast<size_t>(i)]);
  }
}

void TOstrakDataSet::ClearViewState() {
  // Goes first, so that the filter setters below find the dataset unfiltered and only store their
  // values, without building filters or moving.
  SetFiltered(false);
  SetFiltersForFind(false);
  SetOnFilterRecord(nullptr);
  SetFilterText({});
  SetFilterOptions({});
  ResetCursorRange();
}

void TOstrakDataSet::RestoreViewState() {
  if (!viewState_.Saved) return;
  // Cleared at once, so a saved state is restored one time at most.
  viewState_.Saved = false;
  WholeViewChanges(datalayer::TViewChangeCause::Reload);
  filtersForFind_ = viewState_.FiltersForFind;
  expressionHandle_ = viewState_.ExpressionHandle;
  callbackHandle_ = viewState_.CallbackHandle;
  filterTime_ = viewState_.FilterTime;
  StoreFilterText(viewState_.FilterText);
  StoreFilterOptions(viewState_.FilterOptions);
  StoreFiltered(viewState_.Filtered);
  for (int i = 0; i < kKeyBufferCount; ++i) keyBuffers_[static_cast<size_t>(i)] = viewState_.Keys[static_cast<size_t>(i)];
  // Emptying the mirror of the applied range makes SetCursorRange see a difference and send the
  // restored range to the cursor again.
  InitKeyBuffer(keyBuffers_[kiCurRangeStart]);
  InitKeyBuffer(keyBuffers_[kiCurRangeEnd]);
  SetCursorRange();
}

}  // namespace ostraktb

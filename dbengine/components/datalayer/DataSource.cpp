// Data sources pass the dataset's events to their links; links turn them
// into the observer calls. A source follows its dataset's state only while
// enabled; a link is active while its source's state is not dsInactive.
#include "dbengine/components/datalayer/DataSource.h"

#include <algorithm>

#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DbErrors.h"

namespace datalayer {

// Dataset events enter through the source's DataEvent, which either recomputes the source's state
// or passes the event to the links and then to its own handlers. Each link caches active and
// editing flags derived from that state and calls its virtual methods when a flag flips or, while
// active, when an event arrives. Source and links hold raw pointers to each other, so attaching,
// detaching and both destructors keep the two sides in step. The master link adds a list of
// resolved fields, which decides whether its detail is told to follow or to disable.
TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  Destroying();
  // Cleared before detaching, so a state change during teardown cannot call them.
  OnStateChange = nullptr;
  OnDataChange = nullptr;
  if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
  while (!links_.empty()) RemoveDataLink(links_.back());
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  // Checked before the old dataset is let go, so a throw leaves the source attached as it was.
  if (IsLinkedTo(dataSet)) DatabaseError(texts::kCircularDataLink, this);
  if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
  if (dataSet != nullptr) dataSet->AddDataSource(this);
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  UpdateState();
}

void TDataSource::Edit() {
  if (autoEdit_ && state_ == dsBrowse && dataSet_ != nullptr) dataSet_->Edit();
}

// Climbs from the dataset to its master source, then to that source's dataset, and so on. If D
// takes its master from this source, the first step finds this source and SetDataSet(D) is
// refused. Null gives false, so detaching passes; the step cap ends a walk caught in a loop that
// excludes this source.
bool TDataSource::IsLinkedTo(TDataSet* dataSet) const {
  for (int steps = 0; dataSet != nullptr && steps < 10000; ++steps) {
    TDataSource* source = dataSet->GetDataSource();
    if (source == nullptr) return false;
    if (source == this) return true;
    dataSet = source->DataSet();
  }
  return false;
}

void TDataSource::UpdateState() {
  const TDataSetState value = enabled_ && dataSet_ != nullptr ? dataSet_->State() : dsInactive;
  if (value == state_) return;
  const TDataSetState prior = state_;
  // Stored before notifying, because the links read State() back from the source.
  state_ = value;
  NotifyLinks(deUpdateState, nullptr, 0);
  if (ComponentState().Contains(csDestroying)) return;
  if (OnStateChange) OnStateChange(this);
  // Opening also counts as a data change: dsInactive to dsBrowse fires both handlers, dsBrowse to
  // dsEdit only OnStateChange.
  if (prior == dsInactive && OnDataChange) OnDataChange(this, nullptr);
}

void TDataSource::DataEvent(TDataEvent event, TField* field, int distance) {
  // Handled ahead of the inactive check, otherwise an inactive source could never become active.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (state_ == dsInactive) return;
  NotifyLinks(event, field, distance);
  switch (event) {
    case deFieldChange:
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, event == deFieldChange ? field : nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default:
      break;
  }
}

void TDataSource::NotifyLinks(TDataEvent event, TField* field, int distance) {
  const std::vector<TDataLink*> links = links_;  // a link may unlink itself
  for (TDataLink* link : links) {
    // Looks the pointer up in the live list before using it, since an earlier link's reaction may
    // have removed or destroyed this one. Links added meanwhile miss this event.
    if (std::find(links_.begin(), links_.end(), link) != links_.end()) {
      link->DataEvent(event, field, distance);
    }
  }
}

void TDataSource::ViewChange(const TViewChange& change) {
  if (state_ == dsInactive) return;
  const std::vector<TDataLink*> links = links_;  // a link may unlink itself
  for (TDataLink* link : links) {
    if (std::find(links_.begin(), links_.end(), link) != links_.end() && link->Active()) link->ViewChanged(change);
  }
}

void TDataSource::AddDataLink(TDataLink* link) {
  links_.push_back(link);
  link->dataSource_ = this;
  link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  link->dataSource_ = nullptr;
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  // With no source the link reads dsInactive, so its hooks run while DataSource() is already null.
  link->UpdateState();
}

// Links.

TDataLink::~TDataLink() {
  // Derived parts are gone: unlink without calling the observers.
  if (dataSource_ != nullptr) {
    auto& links = dataSource_->links_;
    links.erase(std::remove(links.begin(), links.end(), this), links.end());
  }
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  // Moving between two active sources makes the link inactive, then active again, so ActiveChanged
  // runs twice.
  if (dataSource_ != nullptr) dataSource_->RemoveDataLink(this);
  if (source != nullptr) source->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const {
  return dataSource_ == nullptr ? nullptr : dataSource_->DataSet();
}

bool TDataLink::Edit() {
  if (!editing_ && dataSource_ != nullptr && !readOnly_) dataSource_->Edit();
  // True only if the state change has already come back through UpdateState.
  return editing_;
}

void TDataLink::UpdateState() {
  SetActive(dataSource_ != nullptr && dataSource_->State() != dsInactive);
  const TDataSetState s = dataSource_ == nullptr ? dsInactive : dataSource_->State();
  SetEditing((s == dsEdit || s == dsInsert || s == dsSetKey) && !readOnly_);
}

void TDataLink::SetActive(bool value) {
  if (active_ == value) return;
  active_ = value;
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (editing_ == value) return;
  editing_ = value;
  EditingChanged();
}

void TDataLink::DataEvent(TDataEvent event, TField* field, int distance) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      RecordChanged(field);
      break;
    case deDataSetChange:
      DataSetChanged();
      break;
    case deDataSetScroll:
      DataSetScrolled(distance);
      break;
    case deLayoutChange:
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateData();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(field);
      break;
    default:
      break;
  }
}

// Master links.

void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == fieldNames_) return;
  fieldNames_ = names;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (Active() && DataSet() != nullptr) {
    try {
      DataSet()->GetFieldList(fields_, fieldNames_);
    } catch (...) {
      // Drops a partly filled list, so RecordChanged cannot match against it.
      fields_.clear();
      throw;
    }
  }
  if (detail_ == nullptr || !detail_->Active() ||
      detail_->ComponentState().Contains(csDestroying)) {
    return;
  }
  // An active master with no resolved fields takes the disable branch too.
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange(this);
  } else if (OnMasterDisable) {
    OnMasterDisable(this);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (detail_ == nullptr) return;
  const TDataSetState s = detail_->State();
  if (s == dsEdit || s == dsInsert || s == dsSetKey) detail_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (DataSource() == nullptr || DataSource()->State() == dsSetKey) return;
  if (detail_ == nullptr || !detail_->Active() || fields_.empty()) return;
  // A null field means the whole record may differ, so it passes; a named field must be a master
  // field.
  if (field != nullptr && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange(this);
}

}  // namespace datalayer

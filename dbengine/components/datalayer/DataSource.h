// Data sources and data links: how observers follow a dataset.
//
// A dataset tells each of its data sources every event (unless controls are
// disabled: then one deDataSetChange, or deLayoutChange, when they are
// enabled again); a source passes it to its links while it is Enabled.
// Links see the dataset as active, editing or browsing through
// ActiveChanged, EditingChanged, DataSetChanged, DataSetScrolled,
// RecordChanged and LayoutChanged, and what changed in its view through
// ViewChanged (see ViewChange.h), told the same way: while the source is
// Enabled, and for changes made while the controls were off, one Whole
// before the event that enables them again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/ViewChange.h"

namespace datalayer {

class TDataSet;
class TDataLink;
class TField;

using TDataChangeEvent = std::function<void(TObject* sender, TField* field)>;

class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner);
  ~TDataSource() override;
  const char* ClassName() const override { return "TDataSource"; }

  TDataSet* DataSet() const { return dataSet_; }
  // "Circular data links are not allowed" when the dataset reaches this source.
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool value) { autoEdit_ = value; }
  TDataSetState State() const { return state_; }
  void Edit();
  bool IsLinkedTo(TDataSet* dataSet) const;

  TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, TField* field, int distance);
  void NotifyLinks(TDataEvent event, TField* field, int distance);
  void ViewChange(const TViewChange& change);
  void UpdateState();
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);

  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true;
  bool autoEdit_ = true;
  TDataSetState state_ = dsInactive;
  std::vector<TDataLink*> links_;
};

class TDataLink : public TPersistent {
 public:
  TDataLink() = default;
  ~TDataLink() override;
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  const char* ClassName() const override { return "TDataLink"; }

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const;
  // The source is enabled and its dataset open.
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool Edit();

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField* /*field*/) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void UpdateData() {}
  // What changed in the dataset's view (see ViewChange.h).
  virtual void ViewChanged(const TViewChange& /*change*/) {}

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent event, TField* field, int distance);
  void UpdateState();
  void SetActive(bool value);
  void SetEditing(bool value);

  TDataSource* dataSource_ = nullptr;
  bool active_ = false;
  bool editing_ = false;
  bool readOnly_ = false;
};

// A link that a detail dataset keeps to its master's source; the master
// finds its details through it (TDataSet::GetDetailDataSets).
class TDetailDataLink : public TDataLink {
 public:
  const char* ClassName() const override { return "TDetailDataLink"; }
  // The dataset that follows the master; none by default.
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// The link of a detail dataset to its master: the master fields by name,
// OnMasterChange when the master moves or one of them changes,
// OnMasterDisable when the master closes or the link loses its source.
class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}
  const char* ClassName() const override { return "TMasterDataLink"; }
  TDataSet* GetDetailDataSet() const override { return detail_; }
  const std::string& FieldNames() const { return fieldNames_; }
  void SetFieldNames(const std::string& names);
  const std::vector<TField*>& Fields() const { return fields_; }

  TNotifyEvent OnMasterChange;
  TNotifyEvent OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* detail_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

}  // namespace datalayer

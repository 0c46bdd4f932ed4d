// Field and index definitions of a dataset: what InternalInitFieldDefs fills
// and persistent fields are bound against at open.
//
// - A definition collection belongs to its dataset; it is "updated" while it
//   matches the open cursor. Update() refreshes it through the dataset
//   (InitFieldDefs / UpdateIndexDefs) when it is not.
// - Names are found without regard to case; Find raises the class library's
//   text, IndexOf answers -1.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/Classes.h"

namespace datalayer {

class TDataSet;
class TField;

class TNamedItem : public TCollectionItem {
 public:
  const char* ClassName() const override { return "TNamedItem"; }
  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name);
  std::string DisplayName() const override { return name_.empty() ? ClassName() : name_; }

 private:
  std::string name_;
};

class TDefCollection : public TOwnedCollection {
 public:
  explicit TDefCollection(TDataSet* dataSet);
  const char* ClassName() const override { return "TDefCollection"; }
  TDataSet* DataSet() const { return dataSet_; }
  bool Updated() const { return updated_; }
  void SetUpdated(bool updated) { updated_ = updated; }
  TNamedItem* Find(const std::string& name) const;
  int IndexOf(const std::string& name) const;
  std::vector<std::string> GetItemNames() const;

  TNotifyEvent OnUpdate;

 protected:
  void Update(TCollectionItem* item) override;
  // An item added without a name gets the dataset's name, the five
  // characters of its class name after the first, and its ID + 1
  // ("GiriOstra1"); none without a dataset.
  void SetItemName(TCollectionItem* item) override;

 private:
  TDataSet* dataSet_;
  bool updated_ = false;
};

class TFieldDef : public TNamedItem {
 public:
  const char* ClassName() const override { return "TFieldDef"; }
  int FieldNo() const { return fieldNo_; }
  void SetFieldNo(int fieldNo) { fieldNo_ = fieldNo; }
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType type);
  int Size() const { return size_; }
  void SetSize(int size);
  int Precision() const { return precision_; }
  void SetPrecision(int precision) { precision_ = precision; }
  TFieldAttributes Attributes() const { return attributes_; }
  void SetAttributes(TFieldAttributes attributes);
  bool Required() const { return attributes_.Contains(faRequired); }
  void SetRequired(bool required);
  bool InternalCalcField() const { return internalCalc_; }
  void SetInternalCalcField(bool value) { internalCalc_ = value; }
  // A field of the type's class for this definition, owned by `owner`.
  TField* CreateField(TComponent* owner);
  void Assign(const TPersistent* source) override;

 private:
  int fieldNo_ = 0;
  TFieldType dataType_ = ftUnknown;
  int size_ = 0;
  int precision_ = 0;
  TFieldAttributes attributes_;
  bool internalCalc_ = false;
};

class TFieldDefs : public TDefCollection {
 public:
  explicit TFieldDefs(TDataSet* dataSet) : TDefCollection(dataSet) {}
  const char* ClassName() const override { return "TFieldDefs"; }
  TFieldDef* Items(int index) const;
  TFieldDef* AddFieldDef();
  // Field number = position + 1 ("Field name missing", "Duplicate field name '%s'").
  TFieldDef* Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  TFieldDef* Find(const std::string& name) const;  // raises "Field '%s' not found"
  // Brings the definitions up to date from the dataset.
  void Update();

 protected:
  // The collection's own change notice, beside the update above.
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> NewItem() override;
};

class TIndexDef : public TNamedItem {
 public:
  const char* ClassName() const override { return "TIndexDef"; }
  const std::string& Fields() const { return fields_; }
  void SetFields(const std::string& fields) { fields_ = fields; }
  const std::string& DescFields() const { return descFields_; }
  void SetDescFields(const std::string& fields) { descFields_ = fields; }
  const std::string& CaseInsFields() const { return caseInsFields_; }
  void SetCaseInsFields(const std::string& fields) { caseInsFields_ = fields; }
  const std::string& Expression() const { return expression_; }
  void SetExpression(const std::string& expression) { expression_ = expression; }
  TIndexOptions Options() const { return options_; }
  void SetOptions(TIndexOptions options) { options_ = options; }
  void Assign(const TPersistent* source) override;

 private:
  std::string fields_, descFields_, caseInsFields_, expression_;
  TIndexOptions options_;
};

class TIndexDefs : public TDefCollection {
 public:
  explicit TIndexDefs(TDataSet* dataSet) : TDefCollection(dataSet) {}
  const char* ClassName() const override { return "TIndexDefs"; }
  TIndexDef* Items(int index) const;
  TIndexDef* AddIndexDef();
  TIndexDef* Add(const std::string& name, const std::string& fields, TIndexOptions options);
  TIndexDef* Find(const std::string& name) const;  // raises "Index '%s' not found"
  // Brings the definitions up to date from the dataset (UpdateIndexDefs).
  void Update();

 protected:
  // The collection's own change notice, beside the update above.
  using TDefCollection::Update;
  std::unique_ptr<TCollectionItem> NewItem() override;
};

}  // namespace datalayer

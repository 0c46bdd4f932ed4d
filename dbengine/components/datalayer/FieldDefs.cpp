// Definition collections. A change to any definition marks the collection
// out of date for its dataset (Updated false) unless the dataset itself is
// filling it inside an update block.
#include "dbengine/components/datalayer/FieldDefs.h"

#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/OsLocale.h"

namespace datalayer {

// Keeps the named field and index definitions of a dataset and turns a field definition into a
// live field. Setters that call Changed report to the owning collection, whose Update(item) clears
// the updated flag; the Update without arguments later has the dataset refill the collection and
// sets the flag again. IndexOf, a linear scan, serves both the duplicate checks in Add and the
// raising Find of the derived collections. CreateField copies a definition's settings to a new
// field and attaches it to the dataset last.
void TNamedItem::SetName(const std::string& name) {
  // The comparison is exact, so a change of case alone still counts as a new name and is reported.
  if (name == name_) return;
  name_ = name;
  Changed(false);
}

TDefCollection::TDefCollection(TDataSet* dataSet) : TOwnedCollection(dataSet), dataSet_(dataSet) {}

TNamedItem* TDefCollection::Find(const std::string& name) const {
  const int index = IndexOf(name);
  return index < 0 ? nullptr : static_cast<TNamedItem*>(TCollection::Items(index));
}

int TDefCollection::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    const auto* item = static_cast<const TNamedItem*>(TCollection::Items(i));
    if (ostrak::CompareTextIgnoreCase(item->Name(), name) == 0) return i;
  }
  return -1;
}

std::vector<std::string> TDefCollection::GetItemNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < Count(); ++i) {
    names.push_back(static_cast<const TNamedItem*>(TCollection::Items(i))->Name());
  }
  return names;
}

void TDefCollection::SetItemName(TCollectionItem* item) {
  auto* named = dynamic_cast<TNamedItem*>(item);
  // A name already given is kept, which also makes a second call harmless to it.
  if (named == nullptr || !named->Name().empty() || dataSet_ == nullptr) return;
  // With a dataset named Orders, the first TFieldDef (ID 0) becomes "OrdersField1", since "Field"
  // is what follows the T.
  named->SetName(dataSet_->Name() + std::string(named->ClassName()).substr(1, 5) + std::to_string(named->ID() + 1));
}

void TDefCollection::Update(TCollectionItem*) {
  updated_ = false;
  if (OnUpdate) OnUpdate(this);
}

void TFieldDef::SetDataType(TFieldType type) {
  dataType_ = type;
  Changed(false);
}

void TFieldDef::SetSize(int size) {
  size_ = size;
  Changed(false);
}

void TFieldDef::SetAttributes(TFieldAttributes attributes) {
  attributes_ = attributes;
  Changed(false);
}

void TFieldDef::SetRequired(bool required) {
  // Changes a copy of the set and stores it through SetAttributes, so the other attributes survive
  // and one notice goes out.
  TFieldAttributes a = attributes_;
  if (required) {
    a.Include(faRequired);
  } else {
    a.Exclude(faRequired);
  }
  SetAttributes(a);
}

TField* TFieldDef::CreateField(TComponent* owner) {
  TField* field = CreateFieldOfType(dataType_, owner);
  // Types without a field class give null, which callers must expect.
  if (field == nullptr) return nullptr;
  // Name and size are set while the field has no dataset, so SetSize needs no inactive check and
  // SetDataSet can test the finished name for duplicates. If a step raises, the half-built field
  // is deleted and the error goes on.
  try {
    field->SetSize(size_);
    field->SetFieldName(Name());
    field->SetRequired(Required());
    field->SetReadOnly(attributes_.Contains(faReadonly));
    if (internalCalc_) field->SetFieldKind(fkInternalCalc);
    auto* defs = dynamic_cast<TDefCollection*>(Collection());
    if (defs != nullptr && defs->DataSet() != nullptr) field->SetDataSet(defs->DataSet());
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

void TFieldDef::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TFieldDef*>(source);
  if (other == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  // The block joins the notices from SetName and Changed into one change of the collection.
  if (Collection() != nullptr) Collection()->BeginUpdate();
  fieldNo_ = other->fieldNo_;
  SetName(other->Name());
  dataType_ = other->dataType_;
  size_ = other->size_;
  precision_ = other->precision_;
  attributes_ = other->attributes_;
  internalCalc_ = other->internalCalc_;
  Changed(false);
  if (Collection() != nullptr) Collection()->EndUpdate();
}

TFieldDef* TFieldDefs::Items(int index) const {
  return static_cast<TFieldDef*>(TCollection::Items(index));
}

std::unique_ptr<TCollectionItem> TFieldDefs::NewItem() { return std::make_unique<TFieldDef>(); }

TFieldDef* TFieldDefs::AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }

TFieldDef* TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  // Both checks run before an item is added, so a refused name leaves the collection as it was.
  if (name.empty()) DatabaseError(texts::kFieldNameMissing, DataSet());
  if (IndexOf(name) >= 0) DatabaseErrorFmt(texts::kDuplicateFieldName, {name}, DataSet());
  BeginUpdate();
  TFieldDef* def = AddFieldDef();
  def->SetName(name);
  // Count already includes the new item: the third definition gets field number 3.
  def->SetFieldNo(Count());
  def->SetDataType(type);
  def->SetSize(size);
  def->SetRequired(required);
  EndUpdate();
  return def;
}

TFieldDef* TFieldDefs::Find(const std::string& name) const {
  auto* def = static_cast<TFieldDef*>(TDefCollection::Find(name));
  if (def == nullptr) DatabaseErrorFmt(texts::kFieldNotFound, {name}, DataSet());
  return def;
}

void TFieldDefs::Update() {
  if (Updated() || DataSet() == nullptr) return;
  DataSet()->InitFieldDefs();
  // Must come after the refill, because definitions changed while filling clear the flag again.
  SetUpdated(true);
}

void TIndexDef::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TIndexDef*>(source);
  if (other == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  SetName(other->Name());
  fields_ = other->fields_;
  descFields_ = other->descFields_;
  caseInsFields_ = other->caseInsFields_;
  expression_ = other->expression_;
  options_ = other->options_;
  Changed(false);
}

TIndexDef* TIndexDefs::Items(int index) const {
  return static_cast<TIndexDef*>(TCollection::Items(index));
}

std::unique_ptr<TCollectionItem> TIndexDefs::NewItem() { return std::make_unique<TIndexDef>(); }

TIndexDef* TIndexDefs::AddIndexDef() { return static_cast<TIndexDef*>(TCollection::Add()); }

TIndexDef* TIndexDefs::Add(const std::string& name, const std::string& fields,
                           TIndexOptions options) {
  // Unlike for fields, an empty name is not refused here; only a name already present is.
  if (IndexOf(name) >= 0) DatabaseErrorFmt(texts::kDuplicateIndexName, {name}, DataSet());
  BeginUpdate();
  TIndexDef* def = AddIndexDef();
  def->SetName(name);
  def->SetFields(fields);
  def->SetOptions(options);
  EndUpdate();
  return def;
}

TIndexDef* TIndexDefs::Find(const std::string& name) const {
  auto* def = static_cast<TIndexDef*>(TDefCollection::Find(name));
  if (def == nullptr) DatabaseErrorFmt(texts::kIndexNotFound, {name}, DataSet());
  return def;
}

void TIndexDefs::Update() {
  if (Updated() || DataSet() == nullptr) return;
  DataSet()->UpdateIndexDefs();
  // Set last for the same reason as in TFieldDefs::Update.
  SetUpdated(true);
}

}  // namespace datalayer

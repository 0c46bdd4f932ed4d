// Field and index definitions (see Definitions.h).
#include "dbengine/components/Definitions.h"

#include "dbengine/components/Table.h"
#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/OsLocale.h"

namespace ostraktb {

using namespace datalayer;

namespace {

// The result is the component that database errors name. It is null when there is no collection or
// its dataset is null.
const TComponent* OwnerOf(const TDefCollection* defs) {
  return defs != nullptr ? dynamic_cast<const TComponent*>(defs->DataSet()) : nullptr;
}

// An item in no collection, or in one that is not a TDefCollection, gives null, so its errors
// carry no component. The item itself must not be null.
const TComponent* OwnerOf(const TCollectionItem* item) {
  return OwnerOf(dynamic_cast<const TDefCollection*>(item->Collection()));
}

}  // namespace

// ---------------------------------------------------------------- fields

void TOstrakFieldDef::SetDataType(TFieldType type) {
  dataType_ = type;
  // This overwrites any size set earlier, so callers must set the type first and the size after
  // it.
  size_ = DefaultFieldSize(type);
  Changed(false);
}

void TOstrakFieldDef::SetSize(int32_t size) {
  // Size 0 and any size of an ftUnknown field are stored unchecked. A refused size raises before
  // the assignment below, so the old size stays.
  if (dataType_ != ftUnknown && size != 0) {
    // The range is tested before the cast below, which would turn -1 into 4294967295.
    if (size < 0 || size > 65535) DatabaseError("Invalid field size", OwnerOf(this));
    try {
      ValidateFieldSize(dataType_, static_cast<uint32_t>(size));
    } catch (const platform::EDatabaseError&) {
      // The error of ValidateFieldSize is replaced by one that names the owning dataset.
      DatabaseError("Invalid field size", OwnerOf(this));
    }
  }
  size_ = size;
  Changed(false);
}

void TOstrakFieldDef::SetAttributes(TFieldAttributes attributes) {
  attributes_ = attributes;
  Changed(false);
}

void TOstrakFieldDef::SetRequired(bool value) {
  TFieldAttributes a = attributes_;
  if (value) a.Include(faRequired);
  else a.Exclude(faRequired);
  SetAttributes(a);
}

TOstrakFieldValues TOstrakFieldDef::Values() const {
  TOstrakFieldValues v;
  v.Number = fieldNo_;
  v.Name = Name();
  v.DataType = dataType_;
  v.Size = size_;
  // Of the attributes only faRequired travels in the values; Assign copies the whole set
  // separately for that reason.
  v.Required = Required();
  v.DefaultValue = DefaultValue;
  v.MinValue = MinValue;
  v.MaxValue = MaxValue;
  v.Description = Description;
  v.CharCase = CharCase;
  v.Compression = Compression;
  return v;
}

void TOstrakFieldDef::SetValues(const TOstrakFieldValues& v) {
  TCollection* owner = Collection();
  // The setters below each report a change; the update bracket gathers them into one for the
  // collection. A definition without a collection does without it.
  if (owner != nullptr) owner->BeginUpdate();
  try {
    fieldNo_ = v.Number;
    SetName(v.Name);
    // The type goes before the size: SetDataType resets the size to the default, and SetSize then
    // checks the given size against the new type. The other way round the given size would be
    // lost.
    SetDataType(v.DataType);
    SetSize(v.Size);
    SetRequired(v.Required);
    DefaultValue = v.DefaultValue;
    MinValue = v.MinValue;
    MaxValue = v.MaxValue;
    Description = v.Description;
    // Values above fcUpperCase (2) have no enumerator, so a 3, for example, is stored as
    // fcNoChange.
    CharCase = v.CharCase <= fcUpperCase ? static_cast<TFieldCharCase>(v.CharCase) : fcNoChange;
    Compression = v.Compression;
  } catch (...) {
    // BeginUpdate must be matched on failure too. Members set before the failure keep their new
    // values: a refused size leaves the new number, name and type in place.
    if (owner != nullptr) owner->EndUpdate();
    throw;
  }
  if (owner != nullptr) owner->EndUpdate();
}

void TOstrakFieldDef::Assign(const TPersistent* source) {
  if (const auto* d = dynamic_cast<const TOstrakFieldDef*>(source)) {
    SetValues(d->Values());
    attributes_ = d->attributes_;
    return;
  }
  if (const auto* d = dynamic_cast<const TFieldDef*>(source)) {
    // Starting from the definition's own values keeps what a layer definition does not supply
    // here, such as the default value, the limits and the description.
    TOstrakFieldValues v = Values();
    v.Number = static_cast<uint32_t>(d->FieldNo());
    v.Name = d->Name();
    v.DataType = d->DataType();
    v.Size = d->Size();
    v.Required = d->Required();
    SetValues(v);
    attributes_ = d->Attributes();
    return;
  }
  TNamedItem::Assign(source);
}

void TOstrakFieldDef::AssignTo(TPersistent* dest) const {
  if (auto* d = dynamic_cast<TFieldDef*>(dest)) {
    d->SetFieldNo(static_cast<int>(fieldNo_));
    d->SetName(Name());
    d->SetDataType(dataType_);
    d->SetSize(size_);
    d->SetPrecision(0);
    d->SetAttributes(attributes_);
    d->SetInternalCalcField(false);
    return;
  }
  TNamedItem::AssignTo(dest);
}

// Items and AddFieldDef cast to TOstrakFieldDef without a check, so the items made here must be of
// that class.
std::unique_ptr<TCollectionItem> TOstrakFieldDefs::NewItem() { return std::make_unique<TOstrakFieldDef>(); }

TOstrakFieldDef* TOstrakFieldDefs::AddFieldDef(const TOstrakFieldValues& values) {
  // Tested before the item is added, so there is nothing to undo.
  if (values.Name.empty()) DatabaseError("Field name missing", OwnerOf(this));
  BeginUpdate();
  TOstrakFieldDef* def = nullptr;
  try {
    def = static_cast<TOstrakFieldDef*>(Add());
    def->SetValues(values);
  } catch (...) {
    // A definition whose values were refused is removed again, inside the same update. The pointer
    // is still null when Add itself failed.
    if (def != nullptr) Delete(def->Index());
    EndUpdate();
    throw;
  }
  EndUpdate();
  return def;
}

TOstrakFieldDef* TOstrakFieldDefs::FieldByName(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseErrorFmt("Field '%s' not found", {name}, OwnerOf(this));
  return Items(i);
}

void TOstrakFieldDefs::Update() {
  TDataSet* dataSet = DataSet();
  if (dataSet == nullptr) return;
  dataSet->FieldDefs().Update();
  // Taking over the layer definitions' state keeps the two collections agreeing on whether they
  // are up to date.
  SetUpdated(dataSet->FieldDefs().Updated());
}

// ---------------------------------------------------------------- indexes

std::string TOstrakIndexDef::DisplayName() const {
  if (Name().empty() && options_.Contains(ixPrimary)) return "<Primary>";
  return TNamedItem::DisplayName();
}

// The stored text is only hidden, not cleared; Assign and AssignTo read the member directly and
// still pass it on.
std::string TOstrakIndexDef::Fields() const { return options_.Contains(ixExpression) ? std::string() : fields_; }

void TOstrakIndexDef::SetFields(const std::string& fields) {
  // Equal text still goes through while ixExpression is set, because the call must also turn the
  // definition back into one on fields.
  if (fields == fields_ && !options_.Contains(ixExpression)) return;
  options_.Exclude(ixExpression);
  fields_ = fields;
  Changed(false);
}

void TOstrakIndexDef::SetDescFields(const std::string& fields) {
  if (fields == descFields_) return;
  // A non-empty list implies ixDescending; an empty one leaves the options alone.
  if (!fields.empty()) options_.Include(ixDescending);
  descFields_ = fields;
  Changed(false);
}

void TOstrakIndexDef::SetOptions(TIndexOptions options) {
  if (options == options_) return;
  options_ = options;
  // With fields "A;B", setting ixDescending while no descending fields are given makes them "A;B"
  // too. The fields must therefore be set before the options.
  if (options_.Contains(ixDescending) && descFields_.empty()) descFields_ = fields_;
  Changed(false);
}

TOstrakIndexValues TOstrakIndexDef::Values() const {
  TOstrakIndexValues v;
  v.Name = Name();
  v.Fields = Fields();
  v.DescFields = descFields_;
  v.Primary = options_.Contains(ixPrimary);
  v.Unique = options_.Contains(ixUnique);
  v.Descending = options_.Contains(ixDescending);
  v.CaseInsensitive = options_.Contains(ixCaseInsensitive);
  v.Compression = Compression;
  v.NoKeyStatistics = NoKeyStatistics;
  return v;
}

void TOstrakIndexDef::SetValues(const TOstrakIndexValues& v) {
  SetName(v.Name);
  // The members are written directly, so the filling in SetOptions does not run: descending values
  // with empty DescFields stay that way.
  fields_ = v.Fields;
  descFields_ = v.DescFields;
  // The set is built from empty, so options without a flag here, ixExpression among them, are
  // dropped.
  TIndexOptions options;
  if (v.Primary) options.Include(ixPrimary);
  if (v.Unique) options.Include(ixUnique);
  if (v.Descending) options.Include(ixDescending);
  if (v.CaseInsensitive) options.Include(ixCaseInsensitive);
  options_ = options;
  Compression = v.Compression <= icFull ? static_cast<TIndexCompression>(v.Compression) : icNone;
  NoKeyStatistics = v.NoKeyStatistics;
  Changed(false);
}

void TOstrakIndexDef::Assign(const TPersistent* source) {
  if (const auto* d = dynamic_cast<const TOstrakIndexDef*>(source)) {
    SetName(d->Name());
    // Copying the members keeps an expression index intact; SetFields would remove ixExpression.
    fields_ = d->fields_;
    descFields_ = d->descFields_;
    options_ = d->options_;
    Compression = d->Compression;
    NoKeyStatistics = d->NoKeyStatistics;
    Changed(false);
    return;
  }
  if (const auto* d = dynamic_cast<const TIndexDef*>(source)) {
    SetName(d->Name());
    fields_ = d->Fields();
    descFields_ = d->DescFields();
    options_ = d->Options();
    // Both are reset to their defaults here, whereas a field definition assigned from the layer
    // keeps its own extra settings.
    Compression = icNone;
    NoKeyStatistics = false;
    Changed(false);
    return;
  }
  TNamedItem::Assign(source);
}

void TOstrakIndexDef::AssignTo(TPersistent* dest) const {
  if (auto* d = dynamic_cast<TIndexDef*>(dest)) {
    d->SetName(Name());
    d->SetFields(fields_);
    d->SetDescFields(descFields_);
    d->SetOptions(options_);
    return;
  }
  TNamedItem::AssignTo(dest);
}

std::unique_ptr<TCollectionItem> TOstrakIndexDefs::NewItem() { return std::make_unique<TOstrakIndexDef>(); }

TOstrakIndexDef* TOstrakIndexDefs::AddIndexDef(const std::string& name, const std::string& fields,
                                               TIndexOptions options, const std::string& descFields,
                                               TIndexCompression compression, bool noKeyStatistics) {
  // Tested before Add, so a duplicate leaves the collection unchanged.
  if (IndexOf(name) >= 0) DatabaseErrorFmt("Duplicate index name '%s'", {name}, OwnerOf(this));
  auto* def = static_cast<TOstrakIndexDef*>(Add());
  def->SetName(name);
  // The order matters: SetOptions replaces the whole set and copies the fields into an empty
  // descending list, so the fields and descending fields must already be there.
  def->SetFields(fields);
  def->SetDescFields(descFields);
  // The descending mark the descending fields set stays.
  if (def->Options().Contains(ixDescending)) options.Include(ixDescending);
  def->SetOptions(options);
  def->Compression = compression;
  def->NoKeyStatistics = noKeyStatistics;
  return def;
}

TOstrakIndexDef* TOstrakIndexDefs::IndexByName(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseErrorFmt("Index '%s' not found", {name}, OwnerOf(this));
  return Items(i);
}

TOstrakIndexDef* TOstrakIndexDefs::FindIndexForFields(const std::string& fields, bool caseInsensitive) {
  Update();
  auto candidate = [&](const TOstrakIndexDef* d) {
    // Expression indexes are left out because their Fields reads empty. A case-insensitive index
    // also serves a search that does not ask for one, but not the reverse.
    return !d->Options().Contains(ixExpression) && (!caseInsensitive || d->Options().Contains(ixCaseInsensitive));
  };
  // A full pass for the exact list comes first, so a search for "A" finds an index on "A" even
  // when one on "A;B" stands before it.
  for (int i = 0; i < Count(); ++i) {
    TOstrakIndexDef* d = Items(i);
    if (candidate(d) && ostrak::CompareTextIgnoreCase(d->Fields(), fields) == 0) return d;
  }
  for (int i = 0; i < Count(); ++i) {
    TOstrakIndexDef* d = Items(i);
    const std::string list = d->Fields();
    if (!candidate(d) || list.size() < fields.size()) continue;
    if (ostrak::CompareTextIgnoreCase(std::string_view(list).substr(0, fields.size()), fields) != 0) continue;
    // The separator test keeps the match to whole field names: "Name" accepts "Name;City" but not
    // "NameEx".
    if (list.size() == fields.size() || list[fields.size()] == ';') return d;
  }
  return nullptr;
}

void TOstrakIndexDefs::Update() {
  if (Updated()) return;
  // For a dataset that is not a TOstrakTable, or for none, the definitions stay as they are.
  if (auto* table = dynamic_cast<TOstrakTable*>(DataSet())) table->UpdateTableIndexDefs();
}

TOstrakIndexDef* TOstrakIndexDefs::GetIndexForFields(const std::string& fields, bool caseInsensitive) {
  TOstrakIndexDef* d = FindIndexForFields(fields, caseInsensitive);
  // The error is raised here, so callers get a definition and never null, unlike with
  // FindIndexForFields.
  if (d == nullptr) DatabaseErrorFmt("No index for fields '%s'", {fields}, OwnerOf(this));
  return d;
}

}  // namespace ostraktb

// Parameters. A value set without a type takes the type of the value (a
// Variant Integer makes an ftInteger parameter), as the class library does;
// an explicit type is kept.
#include "dbengine/components/datalayer/Params.h"

#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/components/datalayer/Fields.h"
#include "dbengine/os/OsLocale.h"

namespace datalayer {

namespace {

// Keeps named values whose type is either given or taken from the value. A value arrives through
// SetValue, Set or AssignFieldValue, each of which stores it and marks the parameter bound;
// SetValue alone asks TypeOfValue, and only while the type is unknown. Assign copies another
// parameter whole or takes a field's value. TParams makes its items through NewItem and finds them
// by one linear search, which ParamByName and AssignValues share.
TFieldType TypeOfValue(const Variant& value) {
  switch (value.Type()) {
    case TVarType::Smallint:
    case TVarType::Byte:
      return ftSmallint;
    case TVarType::Integer:
      return ftInteger;
    case TVarType::Word:
      return ftWord;
    // A LongWord can reach 4294967295, past the int32 range, so it takes the wider type.
    case TVarType::LongWord:
    case TVarType::Int64:
      return ftLargeint;
    case TVarType::Single:
    case TVarType::Double:
      return ftFloat;
    case TVarType::Currency:
      return ftCurrency;
    case TVarType::Date:
      return ftDateTime;
    case TVarType::Boolean:
      return ftBoolean;
    case TVarType::String:
      return ftString;
    case TVarType::ByteArray:
      return ftBlob;
    default:
      return ftUnknown;
  }
}

}  // namespace

void TParam::SetValue(const Variant& value) {
  // Null, Empty and Array give ftUnknown, so the type stays open: after a Null, an Integer 5 makes
  // it ftInteger, and a later text leaves it ftInteger.
  if (dataType_ == ftUnknown) dataType_ = TypeOfValue(value);
  value_ = value;
  bound_ = true;
}

// The type and the bound mark stay, so a parameter that was bound becomes a bound NULL.
void TParam::Clear() { value_ = Variant::Null(); }

void TParam::Set(TFieldType type, Variant value) {
  dataType_ = type;
  value_ = std::move(value);
  bound_ = true;
}

void TParam::AssignField(const TField& field) {
  if (name_.empty()) name_ = field.FieldName();
  AssignFieldValue(field, field.IsNull() ? Variant::Null() : field.Value());
}

void TParam::AssignFieldValue(const TField& field, const Variant& value) {
  dataType_ = field.DataType();
  // Empty becomes Null here; the two are different values to operator==, which IsEqual uses.
  value_ = value.IsClear() ? Variant::Null() : value;
  bound_ = true;
}

void TParam::Assign(const TPersistent* source) {
  if (const auto* other = dynamic_cast<const TParam*>(source)) {
    name_ = other->name_;
    dataType_ = other->dataType_;
    paramType_ = other->paramType_;
    value_ = other->value_;
    bound_ = other->bound_;
    return;
  }
  // A field gives no paramType_, so that member keeps what it had.
  if (const auto* field = dynamic_cast<const TField*>(source)) {
    AssignField(*field);
    return;
  }
  TCollectionItem::Assign(source);
}

TParam* TParams::Items(int index) const { return static_cast<TParam*>(TCollection::Items(index)); }

std::unique_ptr<TCollectionItem> TParams::NewItem() { return std::make_unique<TParam>(); }

TParam* TParams::AddParam() { return static_cast<TParam*>(Add()); }

TParam* TParams::CreateParam(TFieldType type, const std::string& name, TParamType paramType) {
  TParam* param = AddParam();
  param->SetName(name);
  param->SetDataType(type);
  param->SetParamType(paramType);
  return param;
}

TParam* TParams::FindParam(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    if (ostrak::CompareTextIgnoreCase(Items(i)->Name(), name) == 0) return Items(i);
  }
  return nullptr;
}

TParam* TParams::ParamByName(const std::string& name) const {
  TParam* param = FindParam(name);
  if (param == nullptr) {
    DatabaseErrorFmt(texts::kParameterNotFound, {name}, dynamic_cast<const TComponent*>(Owner()));
  }
  return param;
}

void TParams::AssignValues(const TParams& source) {
  for (int i = 0; i < source.Count(); ++i) {
    TParam* target = FindParam(source.Items(i)->Name());
    // Assign copies the name too, so a target ID matched by id is renamed id. Source names with no
    // match here are skipped.
    if (target != nullptr) target->Assign(source.Items(i));
  }
}

bool TParams::IsEqual(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    const TParam* a = Items(i);
    const TParam* b = other.Items(i);
    // Compared by position, and names with regard to case, unlike FindParam. An Integer 1 and an
    // Int64 1 differ.
    if (a->Name() != b->Name() || a->DataType() != b->DataType() || a->ParamType() != b->ParamType() ||
        a->Bound() != b->Bound() || !(a->Value() == b->Value())) {
      return false;
    }
  }
  return true;
}

}  // namespace datalayer

// TParam/TParams: named values handed to and from statements.
//
// - A parameter holds a Variant, its DataType and whether the program set
//   it (Bound). A null or empty Value is NULL.
// - Setting a value through an As... setter also sets the DataType (as the
//   class library does); AssignFieldValue takes the field's DataType.
// - Names are found without regard to case.
#pragma once

#include <memory>
#include <string>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/Variant.h"

namespace datalayer {

class TField;

class TParam : public TCollectionItem {
 public:
  const char* ClassName() const override { return "TParam"; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  std::string DisplayName() const override { return name_.empty() ? ClassName() : name_; }
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType type) { dataType_ = type; }
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType type) { paramType_ = type; }
  bool Bound() const { return bound_; }
  void SetBound(bool value) { bound_ = value; }
  bool IsNull() const { return value_.IsClear(); }

  const Variant& Value() const { return value_; }
  void SetValue(const Variant& value);
  void Clear();
  std::string AsString() const { return value_.IsClear() ? std::string() : value_.AsString(); }
  int32_t AsInteger() const { return value_.IsClear() ? 0 : value_.AsInteger(); }
  double AsFloat() const { return value_.IsClear() ? 0.0 : value_.AsDouble(); }
  double AsDateTime() const { return value_.IsClear() ? 0.0 : value_.AsDate(); }
  bool AsBoolean() const { return value_.IsClear() ? false : value_.AsBoolean(); }
  void SetAsString(const std::string& value) { Set(ftString, Variant(value)); }
  void SetAsInteger(int32_t value) { Set(ftInteger, Variant(value)); }
  void SetAsSmallInt(int16_t value) { Set(ftSmallint, Variant(value)); }
  void SetAsWord(uint16_t value) { Set(ftWord, Variant(value)); }
  void SetAsLargeInt(int64_t value) { Set(ftLargeint, Variant(value)); }
  void SetAsFloat(double value) { Set(ftFloat, Variant(value)); }
  void SetAsCurrency(int64_t value) { Set(ftCurrency, Variant::FromCurrency(value)); }
  void SetAsBCD(int64_t value) { Set(ftBCD, Variant::FromCurrency(value)); }
  void SetAsBoolean(bool value) { Set(ftBoolean, Variant(value)); }
  void SetAsDate(double value) { Set(ftDate, Variant::FromDate(value)); }
  void SetAsTime(double value) { Set(ftTime, Variant::FromDate(value)); }
  void SetAsDateTime(double value) { Set(ftDateTime, Variant::FromDate(value)); }
  void SetAsMemo(const std::string& value) { Set(ftMemo, Variant(value)); }
  void SetAsBlob(const std::string& value) { Set(ftBlob, Variant(value)); }

  // The field's value and DataType (and its name when this one has none).
  void AssignField(const TField& field);
  void AssignFieldValue(const TField& field, const Variant& value);
  void Assign(const TPersistent* source) override;

 private:
  void Set(TFieldType type, Variant value);
  std::string name_;
  TFieldType dataType_ = ftUnknown;
  TParamType paramType_ = ptUnknown;
  Variant value_;
  bool bound_ = false;
};

class TParams : public TOwnedCollection {
 public:
  explicit TParams(TPersistent* owner = nullptr) : TOwnedCollection(owner) {}
  const char* ClassName() const override { return "TParams"; }
  TParam* Items(int index) const;
  TParam* AddParam();
  TParam* CreateParam(TFieldType type, const std::string& name, TParamType paramType);
  TParam* FindParam(const std::string& name) const;
  TParam* ParamByName(const std::string& name) const;  // "Parameter '%s' not found"
  // Each parameter of `source` is assigned to the same-named one here.
  void AssignValues(const TParams& source);
  bool IsEqual(const TParams& other) const;

 protected:
  std::unique_ptr<TCollectionItem> NewItem() override;
};

}  // namespace datalayer

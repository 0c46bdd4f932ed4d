// Fields: typed views of one value in the dataset's active record buffer.
//
// Buffer forms (native, what GetFieldData and SetFieldData move) are the
// engine's value forms:
//   string types   DataSize = Size + 1, zero-terminated CP1252 text
//   Smallint/Word  2 bytes;  Integer/AutoInc 4;  Largeint 8
//   Boolean        16-bit, 0 false, anything else true (1 written)
//   Float/Currency double
//   BCD            34-byte BCD; the field's value is Currency, converted
//                  by the dataset's DataConvert (precision 32, scale Size)
//   Date           i32 day number (1 January 0001 = 1)
//   Time           i32 milliseconds of the day
//   DateTime       double: day number x 86,400,000 + milliseconds
//   Bytes/VarBytes raw bytes, DataSize = Size
//   BLOB types     no buffer; read whole through GetBlobFieldData
// Text is CP1252 held in std::string: character limits are byte limits.
// NULL reads as "" through AsString, 0 through the numbers, 0.0 through
// AsDateTime and false through AsBoolean; Value gives Null.
// Date and time fields also take exact milliseconds (AsMilliseconds): the
// stored form as an integer, so no double rounding touches a lap time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/Variant.h"

namespace datalayer {

class TDataSet;
class TField;
using TFieldNotifyEvent = std::function<void(TField* sender)>;

class TField : public TComponent {
 public:
  explicit TField(TComponent* owner);
  ~TField() override;
  const char* ClassName() const override { return "TField"; }

  // Binding.
  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name);
  int FieldNo() const { return fieldNo_; }
  TFieldType DataType() const { return dataType_; }
  int Size() const { return size_; }
  virtual void SetSize(int size);
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind);
  bool Calculated() const { return fieldKind_ == fkCalculated; }
  // Offset of a calculated field's has-value byte within the calculated part.
  int Offset() const { return offset_; }
  // Bytes of the native value.
  virtual int DataSize() const { return 0; }
  int Index() const;
  virtual bool IsBlob() const { return false; }
  bool IsIndexField() const;

  // Presentation and rules.
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool Visible() const { return visible_; }
  void SetVisible(bool value) { visible_ = value; }
  const std::string& DisplayLabel() const;
  void SetDisplayLabel(const std::string& label) { displayLabel_ = label; }
  const std::string& DisplayName() const;
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& origin) { origin_ = origin; }
  bool CanModify() const;

  // Values.
  bool IsNull() const;
  virtual void Clear();
  Variant Value() const { return GetAsVariant(); }
  void SetValue(const Variant& value) { SetAsVariant(value); }
  Variant OldValue() const;
  Variant NewValue() const;
  // Writes through the dataset's SetStateFieldValue in that state.
  void SetOldValue(const Variant& value);
  void SetNewValue(const Variant& value);
  std::string AsString() const { return GetAsString(); }
  void SetAsString(const std::string& value) { SetAsStringValue(value); }
  int32_t AsInteger() const { return GetAsInteger(); }
  void SetAsInteger(int32_t value) { SetAsIntegerValue(value); }
  int64_t AsLargeInt() const { return GetAsLargeInt(); }
  void SetAsLargeInt(int64_t value) { SetAsLargeIntValue(value); }
  double AsFloat() const { return GetAsFloat(); }
  void SetAsFloat(double value) { SetAsFloatValue(value); }
  int64_t AsCurrency() const { return GetAsCurrency(); }
  void SetAsCurrency(int64_t value) { SetAsCurrencyValue(value); }
  double AsDateTime() const { return GetAsDateTime(); }
  void SetAsDateTime(double value) { SetAsDateTimeValue(value); }
  int64_t AsMilliseconds() const { return GetAsMilliseconds(); }
  void SetAsMilliseconds(int64_t value) { SetAsMillisecondsValue(value); }
  bool AsBoolean() const { return GetAsBoolean(); }
  void SetAsBoolean(bool value) { SetAsBooleanValue(value); }
  Variant AsVariant() const { return GetAsVariant(); }
  void SetAsVariant(const Variant& value);
  // Copies another field's value (and null state).
  void AssignValue(const TField& source);
  void Assign(const TPersistent* source) override;

  // The native value through the dataset; false for null. `native` false
  // reads the converted form of DataConvert (BCD as Currency).
  bool GetData(void* buffer, bool native = true) const;
  // Writes through the dataset; nullptr writes null.
  void SetData(const void* buffer, bool native = true);
  // OnValidate with the value about to be written readable through the field.
  virtual void Validate(const void* buffer);
  // OnChange (the dataset calls it after a write).
  virtual void Change();
  void FocusControl() {}

  TFieldNotifyEvent OnValidate;
  TFieldNotifyEvent OnChange;

 protected:
  friend class TDataSet;
  friend TField* CreateFieldOfType(TFieldType type, TComponent* owner);
  void SetDataType(TFieldType type) { dataType_ = type; }
  void SetFieldNo(int fieldNo) { fieldNo_ = fieldNo; }
  void SetOffset(int offset) { offset_ = offset; }
  // Checks a definition against this field's class at binding time.
  virtual void CheckTypeSize(int size) const;

  virtual std::string GetAsString() const;
  virtual int32_t GetAsInteger() const;
  virtual int64_t GetAsLargeInt() const;
  virtual double GetAsFloat() const;
  virtual int64_t GetAsCurrency() const;
  virtual double GetAsDateTime() const;
  virtual int64_t GetAsMilliseconds() const;
  virtual bool GetAsBoolean() const;
  virtual Variant GetAsVariant() const;
  virtual void SetAsStringValue(const std::string& value);
  virtual void SetAsIntegerValue(int32_t value);
  virtual void SetAsLargeIntValue(int64_t value);
  virtual void SetAsFloatValue(double value);
  virtual void SetAsCurrencyValue(int64_t value);
  virtual void SetAsDateTimeValue(double value);
  virtual void SetAsMillisecondsValue(int64_t value);
  virtual void SetAsBooleanValue(bool value);
  virtual void SetVarValue(const Variant& value);
  // "Cannot access field '%s' as type %s".
  [[noreturn]] void AccessError(const char* typeName) const;
  Variant ValueInState(TDataSetState state) const;

 private:
  TDataSet* dataSet_ = nullptr;
  std::string fieldName_;
  int fieldNo_ = 0;
  TFieldType dataType_ = ftUnknown;
  int size_ = 0;
  TFieldKind fieldKind_ = fkData;
  int offset_ = 0;
  bool required_ = false;
  bool readOnly_ = false;
  bool visible_ = true;
  std::string displayLabel_;
  std::string origin_;
  // While OnValidate runs: the value being written (nullptr: null).
  const void* validating_ = nullptr;
  bool inValidate_ = false;
};

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner);
  const char* ClassName() const override { return "TStringField"; }
  int DataSize() const override { return Size() + 1; }
  // Texts longer than Size are cut.
  bool GetValue(std::string& value) const;

 protected:
  void CheckTypeSize(int size) const override;
  std::string GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  double GetAsDateTime() const override;
  bool GetAsBoolean() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetAsIntegerValue(int32_t value) override;
  void SetAsLargeIntValue(int64_t value) override;
  void SetAsFloatValue(double value) override;
  void SetAsDateTimeValue(double value) override;
  void SetAsBooleanValue(bool value) override;
  void SetVarValue(const Variant& value) override;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(TComponent* owner);
  const char* ClassName() const override { return "TWideStringField"; }
};

class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* owner);
  const char* ClassName() const override { return "TGuidField"; }
};

class TNumericField : public TField {
 public:
  explicit TNumericField(TComponent* owner) : TField(owner) {}
  const char* ClassName() const override { return "TNumericField"; }
};

// Integer, Smallint, Word and AutoInc: 32-bit values of 4 or 2 bytes, range checked.
class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(TComponent* owner);
  const char* ClassName() const override { return "TIntegerField"; }
  int DataSize() const override;
  bool GetValue(int32_t& value) const;

 protected:
  int32_t MinValue() const;
  int32_t MaxValue() const;
  std::string GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  int64_t GetAsCurrency() const override;
  bool GetAsBoolean() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetAsIntegerValue(int32_t value) override;
  void SetAsLargeIntValue(int64_t value) override;
  void SetAsFloatValue(double value) override;
  void SetAsCurrencyValue(int64_t value) override;
  void SetAsBooleanValue(bool value) override;
  void SetVarValue(const Variant& value) override;
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner);
  const char* ClassName() const override { return "TSmallintField"; }
};

class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner);
  const char* ClassName() const override { return "TWordField"; }
};

class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner);
  const char* ClassName() const override { return "TAutoIncField"; }
};

class TLargeintField : public TNumericField {
 public:
  explicit TLargeintField(TComponent* owner);
  const char* ClassName() const override { return "TLargeintField"; }
  int DataSize() const override { return 8; }
  bool GetValue(int64_t& value) const;

 protected:
  std::string GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetAsIntegerValue(int32_t value) override;
  void SetAsLargeIntValue(int64_t value) override;
  void SetAsFloatValue(double value) override;
  void SetVarValue(const Variant& value) override;
};

class TFloatField : public TNumericField {
 public:
  explicit TFloatField(TComponent* owner);
  const char* ClassName() const override { return "TFloatField"; }
  int DataSize() const override { return 8; }
  bool Currency() const { return currency_; }
  void SetCurrency(bool value) { currency_ = value; }

 protected:
  std::string GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  int64_t GetAsCurrency() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetAsIntegerValue(int32_t value) override;
  void SetAsLargeIntValue(int64_t value) override;
  void SetAsFloatValue(double value) override;
  void SetAsCurrencyValue(int64_t value) override;
  void SetVarValue(const Variant& value) override;

 private:
  bool currency_ = false;
};

class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner);
  const char* ClassName() const override { return "TCurrencyField"; }
};

// A 34-byte BCD buffer read and written as Currency.
class TBCDField : public TNumericField {
 public:
  explicit TBCDField(TComponent* owner);
  const char* ClassName() const override { return "TBCDField"; }
  int DataSize() const override { return 34; }

 protected:
  void CheckTypeSize(int size) const override;
  std::string GetAsString() const override;
  int32_t GetAsInteger() const override;
  int64_t GetAsLargeInt() const override;
  double GetAsFloat() const override;
  int64_t GetAsCurrency() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetAsIntegerValue(int32_t value) override;
  void SetAsLargeIntValue(int64_t value) override;
  void SetAsFloatValue(double value) override;
  void SetAsCurrencyValue(int64_t value) override;
  void SetVarValue(const Variant& value) override;
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner);
  const char* ClassName() const override { return "TBooleanField"; }
  int DataSize() const override { return 2; }

 protected:
  std::string GetAsString() const override;
  bool GetAsBoolean() const override;
  int32_t GetAsInteger() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetAsBooleanValue(bool value) override;
  void SetAsIntegerValue(int32_t value) override;
  void SetVarValue(const Variant& value) override;
};

// Date, Time and DateTime in the engine's stored forms.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner);
  const char* ClassName() const override { return "TDateTimeField"; }
  int DataSize() const override;

 protected:
  std::string GetAsString() const override;
  double GetAsDateTime() const override;
  double GetAsFloat() const override;
  int64_t GetAsMilliseconds() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetAsDateTimeValue(double value) override;
  void SetAsFloatValue(double value) override;
  void SetAsMillisecondsValue(int64_t value) override;
  void SetVarValue(const Variant& value) override;
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner);
  const char* ClassName() const override { return "TDateField"; }
};

class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner);
  const char* ClassName() const override { return "TTimeField"; }
};

// Fixed raw bytes.
class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner);
  const char* ClassName() const override { return "TBytesField"; }
  int DataSize() const override { return Size(); }

 protected:
  void CheckTypeSize(int size) const override;
  std::string GetAsString() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetVarValue(const Variant& value) override;
};

class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* owner);
  const char* ClassName() const override { return "TVarBytesField"; }
};

// BLOB types: read whole through the dataset's GetBlobFieldData, written
// through its CreateBlobStream.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner);
  const char* ClassName() const override { return "TBlobField"; }
  bool IsBlob() const override { return true; }
  TBlobByteData GetBytes() const;
  void SetBytes(const void* data, int64_t size);
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;

 protected:
  void CheckTypeSize(int /*size*/) const override {}
  std::string GetAsString() const override;
  Variant GetAsVariant() const override;
  void SetAsStringValue(const std::string& value) override;
  void SetVarValue(const Variant& value) override;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner);
  const char* ClassName() const override { return "TMemoField"; }

 protected:
  Variant GetAsVariant() const override;
};

class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner);
  const char* ClassName() const override { return "TGraphicField"; }
};

// A field of the class for `type`, owned by `owner`; nullptr for types this
// layer has no field for (lookup, aggregate, ADT, array and reference fields
// are not built).
TField* CreateFieldOfType(TFieldType type, TComponent* owner);

// The dataset's list of its fields (not owning; fields belong to their owner).
class TFields {
 public:
  explicit TFields(TDataSet* dataSet) : dataSet_(dataSet) {}
  int Count() const { return static_cast<int>(list_.size()); }
  TField* operator[](int index) const { return list_.at(index); }
  TField* Fields(int index) const { return list_.at(index); }
  TField* FindField(const std::string& name) const;
  TField* FieldByName(const std::string& name) const;  // "Field '%s' not found"
  TField* FieldByNumber(int fieldNo) const;
  int IndexOf(const TField* field) const;
  void Add(TField* field);
  void Remove(TField* field);
  void Clear() { list_.clear(); }

 private:
  TDataSet* dataSet_;
  std::vector<TField*> list_;
};

}  // namespace datalayer

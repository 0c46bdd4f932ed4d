// Field values over the native buffer forms (see Fields.h). Every typed
// reader answers the NULL value of its type when the field is null; every
// writer range checks before it narrows, and writes through the dataset's
// SetFieldData so that the dataset's rules (states, read-only, OnValidate,
// events) apply to each write.
#include "dbengine/components/datalayer/Fields.h"

#include <cmath>
#include <cstring>

#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/TextConversions.h"

namespace datalayer {

namespace {

// Converts field values between the dataset's native record buffers and the types callers ask for.
// A typed getter goes through GetData to the dataset, or to the pending value while OnValidate
// runs; a typed setter converts and checks its value, then hands a native buffer to SetData.
// Within each class the setters funnel into one writer, such as SetAsLargeIntValue for integers,
// so the range rule sits in one place. A null buffer pointer means a null test on reading and a
// null value on writing. BLOB content bypasses these buffers and goes through the dataset's blob
// calls. CreateFieldOfType picks the class for a type, and TFields holds the dataset's fields in
// order.
constexpr int64_t kMsPerDay = 86400000;
// Stored day numbers of 0001-01-01 and 9999-12-31.
constexpr int64_t kFirstDayNumber = 1;
// Both bounds are inclusive; SetAsMillisecondsValue refuses days outside them.
constexpr int64_t kLastDayNumber = 3652059;

using Bytes = std::vector<uint8_t>;

// Takes the bounds as 64-bit numbers so that integer limits and millisecond limits share one
// message.
[[noreturn]] void RangeError(const TField& field, const std::string& value, int64_t low, int64_t high) {
  throw platform::EConvertError(FormatText(
      texts::kFieldRange,
      {value, field.DisplayName(), std::to_string(low), std::to_string(high)}));
}

int EngineDateType(TFieldType type) {
  switch (type) {
    case ftDate:
      return ostrak::kFieldTypeDate;
    case ftTime:
      return ostrak::kFieldTypeTime;
    // The remaining date type handled by TDateTimeField, ftDateTime, falls here.
    default:
      return ostrak::kFieldTypeTimestamp;
  }
}

std::string FormatDateTime(const std::string& format, double value) {
  std::string text;
  if (!ostrak::TryFormatDateTime(format, value, *ostrak::UserFormatSettings(), text)) {
    // The failing number is printed with a fixed point as decimal separator, independent of the
    // user's settings.
    throw platform::EConvertError(FormatText(texts::kInvalidDateTime, {ostrak::FloatToText(value, '.')}));
  }
  return text;
}

}  // namespace

// TField.

TField::TField(TComponent* owner) : TComponent(owner) {}

TField::~TField() {
  Destroying();
  // The dataset's list holds plain pointers, so the field must take itself out or leave a dangling
  // entry behind.
  if (dataSet_ != nullptr) dataSet_->Fields().Remove(this);
}

void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  // All checks on the old and the new dataset come before the first change, so a refusal leaves
  // the field attached where it was.
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  if (dataSet != nullptr) {
    dataSet->CheckInactive();
    // An unnamed field skips the duplicate test; its name is tested later, when SetFieldName is
    // called on the attached field.
    if (!fieldName_.empty() && dataSet->FindField(fieldName_) != nullptr) {
      DatabaseErrorFmt(texts::kDuplicateFieldName, {fieldName_}, dataSet);
    }
  }
  if (dataSet_ != nullptr) dataSet_->Fields().Remove(this);
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) dataSet_->Fields().Add(this);
}

void TField::SetFieldName(const std::string& name) {
  if (dataSet_ != nullptr && name != fieldName_) {
    TField* other = dataSet_->FindField(name);
    // Finding this same field is no duplicate, which lets a name change in case only.
    if (other != nullptr && other != this) DatabaseErrorFmt(texts::kDuplicateFieldName, {name}, dataSet_);
  }
  fieldName_ = name;
}

void TField::SetSize(int size) {
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  // Each class with a variable size overrides this check; it raises before size_ is touched.
  CheckTypeSize(size);
  size_ = size;
}

void TField::CheckTypeSize(int size) const {
  // Types of fixed width carry no size of their own, so only 0 is accepted here.
  if (size != 0) DatabaseError(texts::kInvalidFieldSize);
}

void TField::SetFieldKind(TFieldKind kind) {
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  // Data, calculated and internally calculated fields are the kinds accepted; lookup and aggregate
  // raise.
  if (kind == fkLookup || kind == fkAggregate) DatabaseError(texts::kInvalidFieldKind, this);
  fieldKind_ = kind;
}

int TField::Index() const { return dataSet_ == nullptr ? -1 : dataSet_->Fields().IndexOf(this); }

bool TField::IsIndexField() const {
  // A field number of 0 or less is answered with false without asking the dataset.
  return dataSet_ != nullptr && fieldNo_ > 0 && dataSet_->GetIsIndexField(const_cast<TField*>(this));
}

const std::string& TField::DisplayLabel() const {
  return displayLabel_.empty() ? fieldName_ : displayLabel_;
}

const std::string& TField::DisplayName() const { return DisplayLabel(); }

bool TField::CanModify() const {
  return !readOnly_ && dataSet_ != nullptr && dataSet_->CanModify();
}

// With a null buffer nothing is copied; the result of GetData only tells whether there is a value.
bool TField::IsNull() const { return !GetData(nullptr); }

// A null buffer is the write form of null, and it takes the same path through the dataset as any
// other write.
void TField::Clear() { SetData(nullptr); }

// Returns false for null and then leaves the buffer without a value, so callers preset their
// variable. With native true the buffer receives the stored form and must hold DataSize() bytes;
// with native false the dataset converts to the caller's form, as the BCD field uses for its
// scaled integer.
bool TField::GetData(void* buffer, bool native) const {
  if (dataSet_ == nullptr) DatabaseErrorFmt(texts::kDataSetMissing, {DisplayName()});
  // While OnValidate runs, a null validating_ means that null is being written, so the handler
  // sees the field as null.
  if (inValidate_) {
    // OnValidate reads the value being written.
    if (validating_ == nullptr) return false;
    if (buffer == nullptr) return true;
    if (native) {
      std::memcpy(buffer, validating_, static_cast<size_t>(DataSize()));
    } else {
      dataSet_->DataConvert(const_cast<TField*>(this), validating_, buffer, false);
    }
    return true;
  }
  auto* self = const_cast<TField*>(this);
  // A null test needs no conversion, so it goes straight to the dataset whatever native says.
  if (native || buffer == nullptr) return dataSet_->GetFieldData(self, buffer);
  Bytes raw(static_cast<size_t>(DataSize()));
  if (!dataSet_->GetFieldData(self, raw.data())) return false;
  dataSet_->DataConvert(self, raw.data(), buffer, false);
  return true;
}

void TField::SetData(const void* buffer, bool native) {
  if (dataSet_ == nullptr) DatabaseErrorFmt(texts::kDataSetMissing, {DisplayName()});
  // Null has no bytes to convert and is passed on as it is.
  if (native || buffer == nullptr) {
    dataSet_->SetFieldData(this, buffer);
    return;
  }
  // Conversion fills a temporary native buffer first, so an exception from DataConvert stops the
  // write before SetFieldData is reached.
  Bytes raw(static_cast<size_t>(DataSize()));
  dataSet_->DataConvert(this, buffer, raw.data(), true);
  dataSet_->SetFieldData(this, raw.data());
}

void TField::Validate(const void* buffer) {
  // Without a handler there is nothing to run, and reads keep coming from the dataset.
  if (!OnValidate) return;
  inValidate_ = true;
  // The buffer is borrowed, not copied: it must stay valid until the handler returns.
  validating_ = buffer;
  try {
    OnValidate(this);
  } catch (...) {
    // Both members are reset on the error path too; otherwise later reads would go on using a
    // buffer that may be gone. The handler's exception is passed on and is how it rejects a value.
    inValidate_ = false;
    validating_ = nullptr;
    throw;
  }
  inValidate_ = false;
  validating_ = nullptr;
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

Variant TField::ValueInState(TDataSetState state) const {
  if (dataSet_ == nullptr) DatabaseErrorFmt(texts::kDataSetMissing, {DisplayName()});
  // The temporary state must outlive the read in the next line, because the dataset picks the
  // buffer to read by its state.
  TTempState temp(*dataSet_, state);
  return GetAsVariant();
}

Variant TField::OldValue() const { return ValueInState(dsOldValue); }
Variant TField::NewValue() const { return ValueInState(dsNewValue); }

void TField::SetOldValue(const Variant& value) {
  if (dataSet_ == nullptr) DatabaseErrorFmt(texts::kDataSetMissing, {DisplayName()});
  dataSet_->SetStateFieldValue(dsOldValue, this, value);
}

void TField::SetNewValue(const Variant& value) {
  if (dataSet_ == nullptr) DatabaseErrorFmt(texts::kDataSetMissing, {DisplayName()});
  dataSet_->SetStateFieldValue(dsNewValue, this, value);
}

void TField::SetAsVariant(const Variant& value) {
  // An empty variant becomes a null write here, so the SetVarValue overrides reached from this
  // method get an actual value.
  if (value.IsClear()) {
    Clear();
  } else {
    SetVarValue(value);
  }
}

void TField::AssignValue(const TField& source) {
  // Null is tested on the source first, since its typed getters would turn null into 0 or empty
  // text.
  if (source.IsNull()) {
    Clear();
  } else {
    SetAsVariant(source.GetAsVariant());
  }
}

void TField::Assign(const TPersistent* source) {
  if (const auto* field = dynamic_cast<const TField*>(source)) {
    AssignValue(*field);
    return;
  }
  TComponent::Assign(source);
}

// Raises with the field's name and the refused type; the getters below rely on it not returning,
// as they have no return statement.
void TField::AccessError(const char* typeName) const {
  DatabaseErrorFmt(texts::kFieldAccessError, {DisplayName(), typeName});
}

std::string TField::GetAsString() const { AccessError("String"); }
int32_t TField::GetAsInteger() const { AccessError("Integer"); }
int64_t TField::GetAsLargeInt() const { AccessError("LargeInt"); }
double TField::GetAsFloat() const { AccessError("Float"); }
// Currency travels as a 64-bit integer scaled by 10000, so 12.5 is 125000. Going through
// GetAsFloat gives a class that overrides only the float getter a working currency getter as well.
int64_t TField::GetAsCurrency() const { return Variant(GetAsFloat()).AsCurrency(); }
double TField::GetAsDateTime() const { AccessError("DateTime"); }
int64_t TField::GetAsMilliseconds() const { AccessError("Milliseconds"); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
Variant TField::GetAsVariant() const { AccessError("Variant"); }
void TField::SetAsStringValue(const std::string&) { AccessError("String"); }
void TField::SetAsIntegerValue(int32_t) { AccessError("Integer"); }
void TField::SetAsLargeIntValue(int64_t) { AccessError("LargeInt"); }
void TField::SetAsFloatValue(double) { AccessError("Float"); }
void TField::SetAsCurrencyValue(int64_t value) {
  SetAsFloatValue(Variant::FromCurrency(value).AsDouble());
}
void TField::SetAsDateTimeValue(double) { AccessError("DateTime"); }
void TField::SetAsMillisecondsValue(int64_t) { AccessError("Milliseconds"); }
void TField::SetAsBooleanValue(bool) { AccessError("Boolean"); }
void TField::SetVarValue(const Variant&) { AccessError("Variant"); }

// Strings.

TStringField::TStringField(TComponent* owner) : TField(owner) {
  SetDataType(ftString);
  // The check called from here is TStringField's, since the object is already of that class in
  // this constructor; 20 is only the starting size.
  SetSize(20);
}

void TStringField::CheckTypeSize(int size) const {
  // Size 0 is allowed for strings, while TBytesField refuses it.
  if (size < 0 || size > 65535) DatabaseError(texts::kInvalidFieldSize);
}

bool TStringField::GetValue(std::string& value) const {
  Bytes raw(static_cast<size_t>(DataSize()), 0);
  if (!GetData(raw.data())) return false;
  const auto* text = reinterpret_cast<const char*>(raw.data());
  // The text ends at the first zero byte or after Size() bytes, whichever comes first, so a value
  // filling the whole size needs no terminator to be read correctly.
  value.assign(text, strnlen(text, static_cast<size_t>(Size())));
  return true;
}

std::string TStringField::GetAsString() const {
  std::string value;
  return GetValue(value) ? value : std::string();
}

// GetAsString gives empty text for null, so IsNull is asked first and the conversion is never run
// for a null field. The getters below follow the same pattern.
int32_t TStringField::GetAsInteger() const { return IsNull() ? 0 : Variant(GetAsString()).AsInteger(); }
int64_t TStringField::GetAsLargeInt() const { return IsNull() ? 0 : Variant(GetAsString()).AsInt64(); }
double TStringField::GetAsFloat() const { return IsNull() ? 0.0 : Variant(GetAsString()).AsDouble(); }
double TStringField::GetAsDateTime() const { return IsNull() ? 0.0 : Variant(GetAsString()).AsDate(); }
bool TStringField::GetAsBoolean() const { return IsNull() ? false : Variant(GetAsString()).AsBoolean(); }

Variant TStringField::GetAsVariant() const {
  std::string value;
  return GetValue(value) ? Variant(value) : Variant::Null();
}

void TStringField::SetAsStringValue(const std::string& value) {
  Bytes raw(static_cast<size_t>(DataSize()), 0);
  // Longer text is cut without an error, counted in bytes: with size 5, "abcdefg" is stored as
  // "abcde". The buffer starts as zeros, so shorter text is terminated. Empty text is passed on as
  // zero bytes and not as null, unlike in the numeric fields.
  std::memcpy(raw.data(), value.data(), std::min(value.size(), static_cast<size_t>(Size())));
  SetData(raw.data());
}

void TStringField::SetAsIntegerValue(int32_t value) { SetAsStringValue(ostrak::IntToAnsiStr(value)); }
void TStringField::SetAsLargeIntValue(int64_t value) { SetAsStringValue(ostrak::Int64ToAnsiStr(value)); }
void TStringField::SetAsFloatValue(double value) { SetAsStringValue(Variant(value).AsString()); }
void TStringField::SetAsDateTimeValue(double value) {
  SetAsStringValue(Variant::FromDate(value).AsString());
}
void TStringField::SetAsBooleanValue(bool value) { SetAsStringValue(Variant(value).AsString()); }
void TStringField::SetVarValue(const Variant& value) { SetAsStringValue(value.AsString()); }

TWideStringField::TWideStringField(TComponent* owner) : TStringField(owner) {
  // The base constructor has already set ftString and size 20; the type is replaced here and the
  // size stays.
  SetDataType(ftWideString);
}

TGuidField::TGuidField(TComponent* owner) : TStringField(owner) {
  SetDataType(ftGuid);
  SetSize(38);
}

// Integers of 2 and 4 bytes.

TIntegerField::TIntegerField(TComponent* owner) : TNumericField(owner) { SetDataType(ftInteger); }
TSmallintField::TSmallintField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftSmallint); }
TWordField::TWordField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftWord); }
TAutoIncField::TAutoIncField(TComponent* owner) : TIntegerField(owner) { SetDataType(ftAutoInc); }

int TIntegerField::DataSize() const {
  // GetValue and SetAsLargeIntValue copy exactly this many bytes, so the three must change
  // together.
  return DataType() == ftSmallint || DataType() == ftWord ? 2 : 4;
}

int32_t TIntegerField::MinValue() const {
  if (DataType() == ftSmallint) return INT16_MIN;
  if (DataType() == ftWord) return 0;
  return INT32_MIN;
}

int32_t TIntegerField::MaxValue() const {
  if (DataType() == ftSmallint) return INT16_MAX;
  // Fits in int32_t, which is why one signed type can serve as the bound for all these classes.
  if (DataType() == ftWord) return UINT16_MAX;
  return INT32_MAX;
}

bool TIntegerField::GetValue(int32_t& value) const {
  // Four zeroed bytes are enough for each of these types. On null, value is left untouched, so
  // callers start it at 0.
  uint8_t raw[4] = {};
  if (!GetData(raw)) return false;
  if (DataType() == ftSmallint) {
    // The same two bytes differ by type: FF FF is -1 for ftSmallint and 65535 for ftWord, so each
    // needs its own typed copy before widening.
    int16_t v;
    std::memcpy(&v, raw, 2);
    value = v;
  } else if (DataType() == ftWord) {
    uint16_t v;
    std::memcpy(&v, raw, 2);
    value = v;
  } else {
    std::memcpy(&value, raw, 4);
  }
  return true;
}

std::string TIntegerField::GetAsString() const {
  int32_t v = 0;
  return GetValue(v) ? ostrak::IntToAnsiStr(v) : std::string();
}

int32_t TIntegerField::GetAsInteger() const {
  int32_t v = 0;
  GetValue(v);
  return v;
}

int64_t TIntegerField::GetAsLargeInt() const { return GetAsInteger(); }
double TIntegerField::GetAsFloat() const { return GetAsInteger(); }
// Widened before the multiplication: 300000 * 10000 is 3000000000, which would overflow 32 bits.
int64_t TIntegerField::GetAsCurrency() const { return int64_t{GetAsInteger()} * 10000; }
bool TIntegerField::GetAsBoolean() const { return GetAsInteger() != 0; }

Variant TIntegerField::GetAsVariant() const {
  int32_t v = 0;
  if (!GetValue(v)) return Variant::Null();
  // The variant keeps the width and sign of the stored type instead of turning each value into a
  // 32-bit integer.
  if (DataType() == ftSmallint) return Variant(static_cast<int16_t>(v));
  if (DataType() == ftWord) return Variant(static_cast<uint16_t>(v));
  return Variant(v);
}

void TIntegerField::SetAsLargeIntValue(int64_t value) {
  // The one range check for the integer classes; the other setters pass their value here as 64
  // bits before anything is narrowed. Writing 70000 to an ftWord field raises with the bounds 0
  // and 65535.
  if (value < MinValue() || value > MaxValue()) {
    RangeError(*this, ostrak::Int64ToAnsiStr(value), MinValue(), MaxValue());
  }
  uint8_t raw[4] = {};
  if (DataSize() == 2) {
    // The check above guarantees that the cast keeps the value's bits: -1 in an ftSmallint field
    // becomes FFFF, which GetValue reads back as -1.
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(raw, &v, 2);
  } else {
    const auto v = static_cast<int32_t>(value);
    std::memcpy(raw, &v, 4);
  }
  SetData(raw);
}

void TIntegerField::SetAsIntegerValue(int32_t value) { SetAsLargeIntValue(value); }
void TIntegerField::SetAsStringValue(const std::string& value) {
  // Empty text stands for null, matching GetAsString, which prints null as empty text.
  if (value.empty()) {
    Clear();
    return;
  }
  SetAsLargeIntValue(Variant(value).AsInt64());
}
void TIntegerField::SetAsFloatValue(double value) { SetAsLargeIntValue(Variant(value).AsInt64()); }
void TIntegerField::SetAsCurrencyValue(int64_t value) {
  SetAsLargeIntValue(Variant::FromCurrency(value).AsInt64());
}
void TIntegerField::SetAsBooleanValue(bool value) { SetAsLargeIntValue(value ? 1 : 0); }
void TIntegerField::SetVarValue(const Variant& value) { SetAsLargeIntValue(value.AsInt64()); }

// 64-bit integers.

TLargeintField::TLargeintField(TComponent* owner) : TNumericField(owner) { SetDataType(ftLargeint); }

// The stored form is the 64-bit integer itself, so the bytes go straight into the variable.
bool TLargeintField::GetValue(int64_t& value) const { return GetData(&value); }

std::string TLargeintField::GetAsString() const {
  int64_t v = 0;
  return GetValue(v) ? ostrak::Int64ToAnsiStr(v) : std::string();
}

int64_t TLargeintField::GetAsLargeInt() const {
  int64_t v = 0;
  GetValue(v);
  return v;
}

int32_t TLargeintField::GetAsInteger() const { return Variant(GetAsLargeInt()).AsInteger(); }
// A double holds integers exactly up to 2^53; larger values are rounded.
double TLargeintField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }

Variant TLargeintField::GetAsVariant() const {
  int64_t v = 0;
  return GetValue(v) ? Variant(v) : Variant::Null();
}

// No range check is needed, since the parameter's type and the stored type have the same range.
void TLargeintField::SetAsLargeIntValue(int64_t value) { SetData(&value); }
void TLargeintField::SetAsIntegerValue(int32_t value) { SetAsLargeIntValue(value); }
void TLargeintField::SetAsStringValue(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  SetAsLargeIntValue(Variant(value).AsInt64());
}
void TLargeintField::SetAsFloatValue(double value) { SetAsLargeIntValue(Variant(value).AsInt64()); }
void TLargeintField::SetVarValue(const Variant& value) { SetAsLargeIntValue(value.AsInt64()); }

// Floats.

TFloatField::TFloatField(TComponent* owner) : TNumericField(owner) { SetDataType(ftFloat); }
// Stored as a double like its base class; only the type and the currency flag differ.
TCurrencyField::TCurrencyField(TComponent* owner) : TFloatField(owner) {
  SetDataType(ftCurrency);
  SetCurrency(true);
}

double TFloatField::GetAsFloat() const {
  // Stays 0.0 when the field is null, because GetData then copies nothing.
  double v = 0.0;
  GetData(&v);
  return v;
}

std::string TFloatField::GetAsString() const {
  double v = 0.0;
  return GetData(&v) ? ostrak::FloatToAnsiStr(v) : std::string();
}

// Conversion to an integer goes through Variant rather than a cast, whose result would be
// undefined for values outside the integer's range.
int32_t TFloatField::GetAsInteger() const { return IsNull() ? 0 : Variant(GetAsFloat()).AsInteger(); }
int64_t TFloatField::GetAsLargeInt() const { return IsNull() ? 0 : Variant(GetAsFloat()).AsInt64(); }
int64_t TFloatField::GetAsCurrency() const { return IsNull() ? 0 : Variant(GetAsFloat()).AsCurrency(); }

Variant TFloatField::GetAsVariant() const {
  double v = 0.0;
  return GetData(&v) ? Variant(v) : Variant::Null();
}

void TFloatField::SetAsFloatValue(double value) {
  // NaN and infinities have no stored form the engine orders or prints.
  if (!std::isfinite(value)) {
    throw platform::EConvertError(FormatText(texts::kInvalidFloat, {std::isnan(value) ? "NAN" : "INF"}));
  }
  SetData(&value);
}

void TFloatField::SetAsStringValue(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  SetAsFloatValue(Variant(value).AsDouble());
}
void TFloatField::SetAsIntegerValue(int32_t value) { SetAsFloatValue(value); }
void TFloatField::SetAsLargeIntValue(int64_t value) { SetAsFloatValue(static_cast<double>(value)); }
void TFloatField::SetAsCurrencyValue(int64_t value) {
  SetAsFloatValue(Variant::FromCurrency(value).AsDouble());
}
void TFloatField::SetVarValue(const Variant& value) { SetAsFloatValue(value.AsDouble()); }

// BCD.

TBCDField::TBCDField(TComponent* owner) : TNumericField(owner) {
  SetDataType(ftBCD);
  // Here the size must lie between 0 and 32, as CheckTypeSize below demands.
  SetSize(4);
}

void TBCDField::CheckTypeSize(int size) const {
  if (size < 0 || size > 32) DatabaseError(texts::kInvalidFieldSize);
}

int64_t TBCDField::GetAsCurrency() const {
  int64_t v = 0;
  // Asks for the converted form: the dataset turns the stored BCD into an integer scaled by 10000,
  // so 12.34 arrives as 123400. Null leaves 0.
  GetData(&v, false);
  return v;
}

std::string TBCDField::GetAsString() const {
  int64_t v = 0;
  // The result of GetData keeps null apart from a stored zero, which GetAsCurrency alone cannot
  // do.
  return GetData(&v, false) ? Variant::FromCurrency(v).AsString() : std::string();
}

int32_t TBCDField::GetAsInteger() const { return Variant::FromCurrency(GetAsCurrency()).AsInteger(); }
int64_t TBCDField::GetAsLargeInt() const { return Variant::FromCurrency(GetAsCurrency()).AsInt64(); }
double TBCDField::GetAsFloat() const { return Variant::FromCurrency(GetAsCurrency()).AsDouble(); }

Variant TBCDField::GetAsVariant() const {
  int64_t v = 0;
  return GetData(&v, false) ? Variant::FromCurrency(v) : Variant::Null();
}

// Passes the scaled integer with native false, so that SetData has the dataset build the BCD form;
// the setters below convert to this integer first.
void TBCDField::SetAsCurrencyValue(int64_t value) { SetData(&value, false); }
void TBCDField::SetAsStringValue(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  SetAsCurrencyValue(Variant(value).AsCurrency());
}
void TBCDField::SetAsIntegerValue(int32_t value) { SetAsCurrencyValue(Variant(value).AsCurrency()); }
void TBCDField::SetAsLargeIntValue(int64_t value) { SetAsCurrencyValue(Variant(value).AsCurrency()); }
void TBCDField::SetAsFloatValue(double value) { SetAsCurrencyValue(Variant(value).AsCurrency()); }
void TBCDField::SetVarValue(const Variant& value) { SetAsCurrencyValue(value.AsCurrency()); }

// Booleans (16-bit).

TBooleanField::TBooleanField(TComponent* owner) : TField(owner) { SetDataType(ftBoolean); }

bool TBooleanField::GetAsBoolean() const {
  uint16_t v = 0;
  // Any non-zero 16-bit value counts as true, while writing stores 1. Null reads as false.
  return GetData(&v) && v != 0;
}

std::string TBooleanField::GetAsString() const {
  uint16_t v = 0;
  // Null gives empty text, so here it can be told from false, which GetAsBoolean cannot show.
  return GetData(&v) ? ostrak::BooleanToEngineText(v != 0) : std::string();
}

int32_t TBooleanField::GetAsInteger() const { return GetAsBoolean() ? 1 : 0; }

Variant TBooleanField::GetAsVariant() const {
  uint16_t v = 0;
  return GetData(&v) ? Variant(v != 0) : Variant::Null();
}

void TBooleanField::SetAsBooleanValue(bool value) {
  const uint16_t v = value ? 1 : 0;
  SetData(&v);
}
void TBooleanField::SetAsStringValue(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  SetAsBooleanValue(Variant(value).AsBoolean());
}
void TBooleanField::SetAsIntegerValue(int32_t value) { SetAsBooleanValue(value != 0); }
void TBooleanField::SetVarValue(const Variant& value) { SetAsBooleanValue(value.AsBoolean()); }

// Dates and times.

TDateTimeField::TDateTimeField(TComponent* owner) : TField(owner) { SetDataType(ftDateTime); }
TDateField::TDateField(TComponent* owner) : TDateTimeField(owner) { SetDataType(ftDate); }
TTimeField::TTimeField(TComponent* owner) : TDateTimeField(owner) { SetDataType(ftTime); }

// ftDateTime is stored as an 8-byte double counting milliseconds, ftDate as a 4-byte day number
// and ftTime as 4 bytes of milliseconds within the day.
int TDateTimeField::DataSize() const { return DataType() == ftDateTime ? 8 : 4; }

double TDateTimeField::GetAsDateTime() const {
  // Sized for the largest of the three forms; the shorter ones leave the rest zero.
  uint8_t raw[8] = {};
  if (!GetData(raw)) return 0.0;
  double value = 0.0;
  // Stored bytes that cannot be decoded raise with the field's name rather than yield a made-up
  // date.
  if (!ostrak::LoadDateTime(raw, sizeof raw, EngineDateType(DataType()), value)) {
    throw platform::EConvertError(FormatText(texts::kInvalidDateTime, {DisplayName()}));
  }
  return value;
}

double TDateTimeField::GetAsFloat() const { return GetAsDateTime(); }

// Reads the stored number without going through the floating date value. Dates and date-times
// count from the start of day 0, while a time counts from midnight; null gives 0.
int64_t TDateTimeField::GetAsMilliseconds() const {
  uint8_t raw[8] = {};
  if (!GetData(raw)) return 0;
  if (DataType() == ftDateTime) {
    double stored = 0.0;
    std::memcpy(&stored, raw, 8);
    // Rounding a NaN or a number outside the 64-bit range has no defined result, so such values
    // are refused first; the limit lies well inside that range.
    if (!std::isfinite(stored) || std::fabs(stored) > 1e17) {
      throw platform::EConvertError(FormatText(texts::kInvalidDateTime, {DisplayName()}));
    }
    return std::llround(stored);
  }
  int32_t stored = 0;
  std::memcpy(&stored, raw, 4);
  // Day number 2 becomes 172800000. Widening comes first, as the product passes 32 bits from day
  // 25 on.
  return DataType() == ftDate ? int64_t{stored} * kMsPerDay : stored;
}

std::string TDateTimeField::GetAsString() const {
  // Tested before reading, because GetAsDateTime returns 0.0 for null and that would be printed as
  // a date.
  if (IsNull()) return std::string();
  const double value = GetAsDateTime();
  const auto settings = ostrak::UserFormatSettings();
  if (DataType() == ftDate) return FormatDateTime(settings->ShortDateFormat, value);
  if (DataType() == ftTime) return FormatDateTime(settings->LongTimeFormat, value);
  return Variant::FromDate(value).AsString();
}

Variant TDateTimeField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant::FromDate(GetAsDateTime());
}

void TDateTimeField::SetAsDateTimeValue(double value) {
  uint8_t raw[8] = {};
  if (!ostrak::StoreDateTime(raw, sizeof raw, EngineDateType(DataType()), value)) {
    // Raised before SetData, so a date that cannot be stored leaves the field unchanged.
    throw platform::EConvertError(FormatText(texts::kInvalidDateTime, {ostrak::FloatToText(value, '.')}));
  }
  SetData(raw);
}

void TDateTimeField::SetAsMillisecondsValue(int64_t value) {
  uint8_t raw[8] = {};
  // Floor division: the day a millisecond count falls in.
  const int64_t day = value >= 0 ? value / kMsPerDay : -((-value + kMsPerDay - 1) / kMsPerDay);
  // Times must be handled before the day check: each valid time lies in day 0, which that check
  // refuses. The accepted range is 0 to 86399999.
  if (DataType() == ftTime) {
    if (value < 0 || value >= kMsPerDay) RangeError(*this, std::to_string(value), 0, kMsPerDay - 1);
    const auto ms = static_cast<int32_t>(value);
    std::memcpy(raw, &ms, 4);
  } else if (day < kFirstDayNumber || day > kLastDayNumber) {
    RangeError(*this, std::to_string(value), kFirstDayNumber * kMsPerDay,
               (kLastDayNumber + 1) * kMsPerDay - 1);
  } else if (DataType() == ftDate) {
    // Only the day is kept, so the time part is dropped: 172800001 is stored as day 2.
    const auto d = static_cast<int32_t>(day);
    std::memcpy(raw, &d, 4);
  } else {
    // Exact, because the largest accepted count is about 3.2e14, far below the 2^53 up to which a
    // double holds whole numbers.
    const auto stored = static_cast<double>(value);
    std::memcpy(raw, &stored, 8);
  }
  SetData(raw);
}

void TDateTimeField::SetAsFloatValue(double value) { SetAsDateTimeValue(value); }
void TDateTimeField::SetAsStringValue(const std::string& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  SetAsDateTimeValue(Variant(value).AsDate());
}
void TDateTimeField::SetVarValue(const Variant& value) { SetAsDateTimeValue(value.AsDate()); }

// Raw bytes.

TBytesField::TBytesField(TComponent* owner) : TField(owner) {
  SetDataType(ftBytes);
  SetSize(16);
}
TVarBytesField::TVarBytesField(TComponent* owner) : TBytesField(owner) { SetDataType(ftVarBytes); }

void TBytesField::CheckTypeSize(int size) const {
  // A byte field needs at least one byte, so 0 is refused here, unlike for strings.
  if (size <= 0 || size > 65535) DatabaseError(texts::kInvalidFieldSize);
}

std::string TBytesField::GetAsString() const {
  Bytes raw(static_cast<size_t>(DataSize()));
  // The whole buffer is returned, including zero bytes inside the value and any padding at its
  // end.
  return GetData(raw.data()) ? std::string(raw.begin(), raw.end()) : std::string();
}

Variant TBytesField::GetAsVariant() const {
  Bytes raw(static_cast<size_t>(DataSize()));
  return GetData(raw.data()) ? Variant::FromBytes(std::move(raw)) : Variant::Null();
}

void TBytesField::SetAsStringValue(const std::string& value) {
  SetVarValue(Variant::FromBytes(Bytes(value.begin(), value.end())));
}

void TBytesField::SetVarValue(const Variant& value) {
  const Bytes bytes = value.AsBytes();
  Bytes raw(static_cast<size_t>(DataSize()), 0);
  // Longer input is cut and shorter input is padded with zeros: three bytes written to a 16-byte
  // buffer are followed by 13 zero bytes.
  std::memcpy(raw.data(), bytes.data(), std::min(bytes.size(), raw.size()));
  SetData(raw.data());
}

// BLOBs.

TBlobField::TBlobField(TComponent* owner) : TField(owner) { SetDataType(ftBlob); }
TMemoField::TMemoField(TComponent* owner) : TBlobField(owner) { SetDataType(ftMemo); }
TGraphicField::TGraphicField(TComponent* owner) : TBlobField(owner) { SetDataType(ftGraphic); }

TBlobByteData TBlobField::GetBytes() const {
  TBlobByteData data;
  if (DataSet() == nullptr) DatabaseErrorFmt(texts::kDataSetMissing, {DisplayName()});
  // Read by field number, not through GetData.
  const int size = DataSet()->GetBlobFieldData(FieldNo(), data);
  // The buffer may be longer than the content, so it is cut to the returned size; a negative size
  // counts as empty.
  data.resize(static_cast<size_t>(std::max(size, 0)));
  return data;
}

void TBlobField::SetBytes(const void* data, int64_t size) {
  if (DataSet() == nullptr) DatabaseErrorFmt(texts::kDataSetMissing, {DisplayName()});
  std::unique_ptr<TStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
  // The dataset may answer without a stream; the error is raised here before anything is written
  // through it.
  if (stream == nullptr) AccessError("Blob");
  stream->WriteBuffer(data, size);
}

void TBlobField::LoadFromStream(TStream& stream) {
  // The whole stream is loaded wherever its position stood, and the position is moved by the call.
  stream.SetPosition(0);
  Bytes bytes(static_cast<size_t>(stream.Size()));
  // Reading finishes before SetBytes opens the field's own stream, so an exception while reading
  // leaves the field as it was.
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  SetBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TBlobField::SaveToStream(TStream& stream) const {
  const TBlobByteData bytes = GetBytes();
  // Writes at the target's current position without rewinding it, so several values can be
  // appended to one stream.
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string TBlobField::GetAsString() const {
  // Bytes are taken over unchanged, zero bytes included, without any character conversion.
  const TBlobByteData bytes = GetBytes();
  return std::string(bytes.begin(), bytes.end());
}

Variant TBlobField::GetAsVariant() const {
  // GetBytes has no way to show null, so it is tested separately to keep null apart from an empty
  // BLOB.
  if (IsNull()) return Variant::Null();
  return Variant::FromBytes(GetBytes());
}

// Differs from the base class in giving text instead of a byte array.
Variant TMemoField::GetAsVariant() const {
  if (IsNull()) return Variant::Null();
  return Variant(GetAsString());
}

void TBlobField::SetAsStringValue(const std::string& value) {
  // Empty text writes zero bytes and does not call Clear, unlike in the numeric and date fields.
  SetBytes(value.data(), static_cast<int64_t>(value.size()));
}

void TBlobField::SetVarValue(const Variant& value) {
  const Bytes bytes = value.AsBytes();
  SetBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Creates the field class for a type, or returns null for one without a class here, such as
// ftVariant or ftTimeStamp. Several types share a class, so a new type needs a case here and, if
// its stored width differs, matching code in that class.
TField* CreateFieldOfType(TFieldType type, TComponent* owner) {
  TField* field = nullptr;
  switch (type) {
    case ftString:
    case ftFixedChar:
      field = new TStringField(owner);
      break;
    case ftWideString:
      field = new TWideStringField(owner);
      break;
    case ftGuid:
      field = new TGuidField(owner);
      break;
    case ftSmallint:
      field = new TSmallintField(owner);
      break;
    case ftInteger:
      field = new TIntegerField(owner);
      break;
    case ftWord:
      field = new TWordField(owner);
      break;
    case ftAutoInc:
      field = new TAutoIncField(owner);
      break;
    case ftLargeint:
      field = new TLargeintField(owner);
      break;
    case ftFloat:
      field = new TFloatField(owner);
      break;
    case ftCurrency:
      field = new TCurrencyField(owner);
      break;
    case ftBCD:
      field = new TBCDField(owner);
      break;
    case ftBoolean:
      field = new TBooleanField(owner);
      break;
    case ftDate:
      field = new TDateField(owner);
      break;
    case ftTime:
      field = new TTimeField(owner);
      break;
    case ftDateTime:
      field = new TDateTimeField(owner);
      break;
    case ftBytes:
      field = new TBytesField(owner);
      break;
    case ftVarBytes:
      field = new TVarBytesField(owner);
      break;
    case ftMemo:
    case ftFmtMemo:
    case ftOraClob:
      field = new TMemoField(owner);
      break;
    case ftGraphic:
      field = new TGraphicField(owner);
      break;
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftOraBlob:
      field = new TBlobField(owner);
      break;
    default:
      return nullptr;
  }
  // The constructor sets only its class's own type; this line restores the requested one, for
  // example ftFixedChar on a TStringField or ftOraClob on a TMemoField.
  field->SetDataType(type);
  return field;
}

// The field list.

TField* TFields::FindField(const std::string& name) const {
  // Names of another length never match: most fields cost one compare.
  for (TField* f : list_) {
    if (f->FieldName().size() == name.size() && ostrak::CompareTextIgnoreCase(f->FieldName(), name) == 0) return f;
  }
  return nullptr;
}

TField* TFields::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (f == nullptr) DatabaseErrorFmt(texts::kFieldNotFound, {name}, dataSet_);
  return f;
}

TField* TFields::FieldByNumber(int fieldNo) const {
  // A scan in list order: if several fields carry the same number, the first is returned, and null
  // if none does.
  for (TField* f : list_) {
    if (f->FieldNo() == fieldNo) return f;
  }
  return nullptr;
}

int TFields::IndexOf(const TField* field) const {
  for (size_t i = 0; i < list_.size(); ++i) {
    // Compares pointers, not names, so it answers for this very object; TField::Index reports this
    // position.
    if (list_[i] == field) return static_cast<int>(i);
  }
  return -1;
}

// Appends without a duplicate check; TField::SetDataSet does the name test before calling it.
void TFields::Add(TField* field) { list_.push_back(field); }

void TFields::Remove(TField* field) {
  const int index = IndexOf(field);
  // Only the pointer leaves the list and the field itself is not deleted, which lets a field's
  // destructor call this. A field that is not listed is ignored, and later fields move down by one
  // index.
  if (index >= 0) list_.erase(list_.begin() + index);
}

}  // namespace datalayer

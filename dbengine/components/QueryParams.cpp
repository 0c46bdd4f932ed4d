// Query parameters (see QueryParams.h).
#include "dbengine/components/QueryParams.h"

#include <cmath>
#include <cstring>

#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/components/datalayer/Fields.h"
#include "dbengine/components/datalayer/Params.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/TextConversions.h"

namespace ostraktb {

using namespace datalayer;

namespace {

// Holds query parameters as Variants and turns them into the engine's definitions plus one packed
// record, and back. Reads and writes of a parameter's value go through Ref, which leads same-named
// parameters to the first of them, so that item's fields are shared state. Rebuild refills the
// collection from a split statement and carries over old values by name. BuildRecord then encodes
// each parameter through EncodeParam and lays the results out slot by slot, while LoadFromEngine
// walks such slots in the other direction through DecodeValue. Cached references are raw pointers,
// so code that changes items or names must call ForgetReferences.
constexpr size_t kMaxInlineParamText = 512;
constexpr size_t kMaxRecordSize = 65535;
constexpr int64_t kMsPerDay = 86400000;

// Used by SetValue when a parameter has no type yet. Kinds without a case, a ByteArray among them,
// give ftUnknown, which EncodeParam later refuses with an error, so such values need a type set
// first.
TFieldType TypeOfVariant(const Variant& v) {
  switch (v.Type()) {
    case TVarType::Smallint: case TVarType::Byte: return ftSmallint;
    case TVarType::Integer: case TVarType::LongWord: return ftInteger;
    case TVarType::Word: return ftWord;
    case TVarType::Int64: return ftLargeint;
    case TVarType::Single: case TVarType::Double: return ftFloat;
    case TVarType::Currency: return ftBCD;
    case TVarType::Date: return ftDateTime;
    case TVarType::String: return ftString;
    case TVarType::Boolean: return ftBoolean;
    default: return ftUnknown;
  }
}

// One parameter in the engine's form.
struct TEncoded {
  TOstrakEngineType Engine;
  std::vector<uint8_t> Bytes;
  // Kept apart from Bytes because a NULL integer still takes its four zero bytes in the record;
  // this flag becomes the presence byte in front of them.
  bool Present = false;
  uint8_t Scale = 0;
};

// Copies the value's memory as it stands, in the machine's byte order, so T must be trivially
// copyable.
template <class T>
std::vector<uint8_t> BytesOf(T value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Builds the 8-byte slot of a BLOB value: length in bytes 0 to 3, transfer handle in bytes 4 to 7.
// The text "abc" gives length 3 and whatever handle Register returns.
std::vector<uint8_t> BlobSlot(const std::string& bytes, TOstrakParamRecord& out) {
  // The copy must be in the deque before its address is registered. A deque does not move its
  // elements on push_back, so addresses handed out for earlier parameters stay valid as more are
  // added.
  out.BlobCopies.push_back(bytes);
  const std::string& copy = out.BlobCopies.back();
  const auto length = static_cast<uint32_t>(copy.size());
  const uint32_t handle = out.Transfer.Register(copy.data(), length);
  std::vector<uint8_t> slot(8);
  std::memcpy(slot.data(), &length, 4);
  std::memcpy(slot.data() + 4, &handle, 4);
  return slot;
}

// A byte array is copied byte for byte, zeros included; other kinds go through their text form.
std::string ValueBytes(const Variant& v) {
  if (v.Type() == TVarType::ByteArray) {
    const std::vector<uint8_t> bytes = v.AsBytes();
    return std::string(bytes.begin(), bytes.end());
  }
  return v.AsString();
}

// A NULL leaves the buffer zeroed but at full size, so the slot keeps its width. A value that
// StoreDateTime refuses raises an error naming the parameter.
std::vector<uint8_t> DateTimeBytes(const TOstrakParam& p, int engineType, size_t size) {
  std::vector<uint8_t> bytes(size);
  if (!p.IsNull() && !ostrak::StoreDateTime(bytes.data(), size, engineType, p.Value().AsDate()))
    throw platform::EConvertError("Parameter '" + p.Name() + "' is not a valid date and time");
  return bytes;
}

// Cleans the text first, then decides on presence and form from the cleaned length. Short text
// goes inline with a closing zero, long text as a BLOB slot.
TEncoded EncodeText(const TOstrakParam& p, TOstrakParamRecord& out) {
  TEncoded e;
  e.Engine = FieldTypeToEngine(p.DataType());
  std::string text = p.IsNull() ? std::string() : p.Value().AsString();
  // Cuts the text at its first zero byte, since the inline form ends there; "ab\0cd" is sent as
  // "ab".
  text.resize(strnlen(text.c_str(), text.size()));
  // Trailing spaces and control characters are dropped unless the subtype is 31, so "ab \t"
  // becomes "ab".
  if (e.Engine.SubType != 31)
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  // Empty text counts as NULL. Because this follows the trimming, a value of three spaces is also
  // sent as NULL, except with subtype 31.
  e.Present = !p.IsNull() && !text.empty();
  // The limit leaves out the closing zero: 512 characters stay inline as 513 bytes, while 513
  // characters become a BLOB slot with a different engine type. A GUID stays inline at whatever
  // length.
  if (text.size() > kMaxInlineParamText && p.DataType() != ftGuid) {
    e.Engine = {3, 22};
    e.Bytes = BlobSlot(text, out);
    return e;
  }
  e.Bytes.assign(text.c_str(), text.c_str() + text.size() + 1);  // with its closing zero
  return e;
}

// Picks the byte form by data type. For the fixed-width types a NULL is encoded as zeros of the
// same width, so the type alone sets the slot size. Type and value are read through the shared
// reference, so a repeated name is encoded again with the first one's value.
TEncoded EncodeParam(const TOstrakParam& p, TOstrakParamRecord& out) {
  const TFieldType type = p.DataType();
  const bool null = p.IsNull();
  const Variant& v = p.Value();
  TEncoded e;
  e.Engine = FieldTypeToEngine(type);
  e.Present = !null;
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return EncodeText(p, out);
    case ftMemo: case ftBlob: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary:
      // A NULL still registers an empty copy and gets a full 8-byte slot; Present tells it from an
      // empty BLOB.
      e.Bytes = BlobSlot(null ? std::string() : ValueBytes(v), out);
      return e;
    case ftSmallint: e.Bytes = BytesOf<int16_t>(null ? 0 : v.AsSmallint()); return e;
    case ftWord: e.Bytes = BytesOf<uint16_t>(null ? 0 : v.AsWord()); return e;
    case ftBoolean: e.Bytes = BytesOf<uint16_t>(!null && v.AsBoolean() ? 1 : 0); return e;
    case ftInteger: case ftAutoInc: e.Bytes = BytesOf<int32_t>(null ? 0 : v.AsInteger()); return e;
    case ftLargeint: e.Bytes = BytesOf<int64_t>(null ? 0 : v.AsInt64()); return e;
    case ftFloat: case ftCurrency: e.Bytes = BytesOf<double>(null ? 0.0 : v.AsDouble()); return e;
    case ftDate: e.Bytes = DateTimeBytes(p, ostrak::kFieldTypeDate, 4); return e;
    case ftTime: e.Bytes = DateTimeBytes(p, ostrak::kFieldTypeTime, 4); return e;
    case ftDateTime: e.Bytes = DateTimeBytes(p, ostrak::kFieldTypeTimestamp, 8); return e;
    case ftBCD: {
      ostrak::TBcd bcd;
      // AsCurrency counts ten-thousandths, which is why the scale is 4 here and in the definition:
      // 12.5 arrives as 125000.
      if (!null) ostrak::CurrToBcdScaled(4, bcd, v.AsCurrency());
      e.Bytes = BytesOf(bcd);
      e.Scale = 4;
      return e;
    }
    case ftBytes: case ftVarBytes:
      if (!null && v.Type() == TVarType::ByteArray) e.Bytes = v.AsBytes();
      return e;
    case ftUnknown:
      DatabaseErrorFmt("Field '%s' is of an unknown type", {p.Name()});
    default:
      DatabaseErrorFmt("Field '%s' is of an unsupported type", {p.Name()});
  }
}

// An engine value as a Variant; Empty when it has none.
Variant DecodeValue(const ostrak::TOstrakFieldDesc& def, const uint8_t* value,
                    const ostrak::TOstrakFieldTransfer* transfer) {
  double d = 0;
  // Types without a case give Empty, which LoadFromEngine stores as NULL rather than raising an
  // error.
  switch (def.DataType()) {
    // The length is bounded by the defined size, so text that fills its slot without a closing
    // zero is not read past the end.
    case 1: return Variant(std::string(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), def.Size())));
    case 5: return Variant(ostrak::LoadBytes<int16_t>(value));
    case 12: return Variant(ostrak::LoadBytes<uint16_t>(value));
    case 6: return Variant(ostrak::LoadBytes<int32_t>(value));
    case 18: return Variant(ostrak::LoadBytes<int64_t>(value));
    case 4: return Variant(ostrak::LoadBytes<uint16_t>(value) != 0);
    case 7: {
      d = ostrak::LoadBytes<double>(value);
      if (def.SubType() != 21) return Variant(d);
      // Subtype 21 turns the double into ten-thousandths, so 12.34 becomes 123400. When
      // RoundToInt64 reports failure the result is Empty.
      int64_t currency = 0;
      return ostrak::RoundToInt64(static_cast<long double>(d) * 10000, currency) ? Variant::FromCurrency(currency)
                                                                                 : Variant();
    }
    case 8: {
      try {
        return Variant::FromCurrency(ostrak::BcdToCurrency(ostrak::LoadBytes<ostrak::TBcd>(value)));
      } catch (const platform::EConvertError&) {
        return Variant::FromCurrency(0);
      }
    }
    case 2: case 10:
      return ostrak::LoadDateTime(value, 4, def.DataType(), d) ? Variant::FromDate(d) : Variant();
    case 11:
      return ostrak::LoadDateTime(value, 8, def.DataType(), d) ? Variant::FromDate(d) : Variant();
    case 3: {
      const auto length = ostrak::LoadBytes<uint32_t>(value);
      const auto handle = ostrak::LoadBytes<uint32_t>(value + 4);
      const ostrak::TOstrakFieldTransfer::Entry* entry = transfer ? transfer->Resolve(handle) : nullptr;
      // The length comes from the record and the data from the transfer, so they are checked
      // against each other before copying. An unknown handle, a null transfer or a length beyond
      // the entry gives Empty.
      if (entry == nullptr || length > entry->Length) return Variant();
      return Variant(std::string(static_cast<const char*>(entry->Data), length));
    }
    default: return Variant();
  }
}

}  // namespace

// ---------------------------------------------------------------- parameter

TOstrakParam& TOstrakParam::Ref() const {
  // The lookup runs once and is cached until ForgetReferences. The parameter starts as its own
  // reference, which remains when it is outside a TOstrakParams or has no name; unnamed parameters
  // therefore do not share values with each other. FindParam compares names without using
  // references, so this does not recurse.
  if (reference_ == nullptr) {
    reference_ = const_cast<TOstrakParam*>(this);
    auto* params = dynamic_cast<TOstrakParams*>(Collection());
    if (params != nullptr && !name_.empty()) {
      if (TOstrakParam* first = params->FindParam(name_)) reference_ = first;
    }
  }
  return *reference_;
}

void TOstrakParam::SetName(const std::string& name) {
  name_ = name;
  // A new name can change which item is first for the old and the new name, so the whole
  // collection looks up again. The next line covers a parameter that is in no collection.
  if (auto* params = dynamic_cast<TOstrakParams*>(Collection())) params->ForgetReferences();
  reference_ = nullptr;
}

void TOstrakParam::SetDataType(TFieldType type) {
  TOstrakParam& r = Ref();
  // Works on the shared item, so retyping one parameter also clears the value seen by the others
  // of that name.
  r.dataType_ = type;
  r.value_ = Variant();
  r.null_ = true;
}

void TOstrakParam::SetValue(const Variant& value) {
  TOstrakParam& r = Ref();
  // An Empty value unbinds the parameter, so callers that want another bound state must call
  // SetBound after this.
  r.bound_ = !value.IsEmpty();
  r.null_ = value.IsClear();
  if (r.dataType_ == ftUnknown) r.dataType_ = TypeOfVariant(value);
  r.value_ = value;
}

void TOstrakParam::SetTyped(TFieldType type, const Variant& value) {
  // Set before SetValue, which would otherwise derive a type from the value when none is set.
  Ref().dataType_ = type;
  SetValue(value);
}

void TOstrakParam::Clear() {
  TOstrakParam& r = Ref();
  r.null_ = true;
  r.value_ = Variant();
}

void TOstrakParam::SetAsTimeMs(int32_t ms) {
  // Accepts 0 to 86399999. The time is placed on the zero day, so the stored date-time has no day
  // part.
  if (ms < 0 || ms >= kMsPerDay)
    throw platform::EConvertError("Parameter '" + name_ + "': " + std::to_string(ms) + " is not a time of day");
  SetTyped(ftTime, Variant::FromDate(ostrak::DayNumberToDateTime(ostrak::kDateTimeZeroDayNumber, ms)));
}

void TOstrakParam::SetAsDateTimeMs(int64_t ms) {
  // Day 1 is 1 January of year 1; day 3652059 is 31 December 9999.
  constexpr int64_t kLastDay = 3652059;
  // The day number is ms divided by 86400000, so values below one full day would give day 0,
  // before the calendar starts. 129600000 splits into day 1 and 43200000 ms, which is noon on 1
  // January of year 1.
  if (ms < kMsPerDay || ms / kMsPerDay > kLastDay)
    throw platform::EConvertError("Parameter '" + name_ + "': " + std::to_string(ms) + " is not a date and time");
  SetTyped(ftDateTime, Variant::FromDate(ostrak::DayNumberToDateTime(static_cast<int32_t>(ms / kMsPerDay),
                                                                      static_cast<int32_t>(ms % kMsPerDay))));
}

std::string TOstrakParam::AsString() const {
  if (IsNull()) return {};
  if (DataType() == ftBoolean) return Value().AsBoolean() ? "True" : "False";
  return Value().AsString();
}

int32_t TOstrakParam::AsInteger() const { return IsNull() ? 0 : Value().AsInteger(); }
int64_t TOstrakParam::AsLargeInt() const { return IsNull() ? 0 : Value().AsInt64(); }
double TOstrakParam::AsFloat() const { return IsNull() ? 0.0 : Value().AsDouble(); }
int64_t TOstrakParam::AsCurrency() const { return IsNull() ? 0 : Value().AsCurrency(); }
bool TOstrakParam::AsBoolean() const { return IsNull() ? false : Value().AsBoolean(); }
double TOstrakParam::AsDateTime() const { return IsNull() ? 0.0 : Value().AsDate(); }

// Reads the whole stream from its start, whatever its position was, and leaves it at the end.
void TOstrakParam::SetStreamValue(TFieldType type, TStream& stream) {
  const int64_t size = stream.Size();
  std::string bytes(static_cast<size_t>(size), '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), size);
  SetTyped(type, Variant(std::move(bytes)));
}

// Tries the source types in order, and the order matters: an object that offers both a table
// stream and stream persistence is stored as a BLOB, not as a graphic.
void TOstrakParam::Assign(const TPersistent* source) {
  if (const auto* p = dynamic_cast<const TOstrakParam*>(source)) {
    Ref().dataType_ = p->DataType();
    if (p->IsNull()) Clear();
    else SetValue(p->Value());
    // Must follow SetValue, which sets the bound flag from the value and would overwrite the
    // copied one.
    SetBound(p->Bound());
    SetName(p->Name());
  } else if (const auto* p = dynamic_cast<const TParam*>(source)) {
    Ref().dataType_ = p->DataType();
    // Byte arrays become strings holding the same bytes.
    if (p->IsNull()) Clear();
    else if (p->Value().Type() == TVarType::ByteArray) SetValue(Variant(ValueBytes(p->Value())));
    else SetValue(p->Value());
    SetBound(p->Bound());
    SetName(p->Name());
  } else if (const auto* f = dynamic_cast<const TField*>(source)) {
    AssignFieldValue(*f, f->Value());
    SetName(f->FieldName());
  } else if (const auto* list = dynamic_cast<const TStringList*>(source)) {
    SetAsMemo(list->Text());
  } else if (auto* table = dynamic_cast<IOstrakTableStream*>(const_cast<TPersistent*>(source))) {
    TMemoryStream stream;
    table->SaveTableToStream(stream);
    SetStreamValue(ftBlob, stream);
  } else if (auto* persist = dynamic_cast<IStreamPersist*>(const_cast<TPersistent*>(source))) {
    TMemoryStream stream;
    persist->SaveToStream(stream);
    SetStreamValue(ftGraphic, stream);
  } else {
    TCollectionItem::Assign(source);
  }
}

void TOstrakParam::AssignFieldValue(const TField& field, const Variant& value) {
  TFieldType type = field.DataType();
  // A memo field with a declared size above 512 is treated as a string, so EncodeText later
  // chooses inline or BLOB form by the actual length.
  if (type == ftMemo && field.Size() > static_cast<int>(kMaxInlineParamText)) type = ftString;
  Ref().dataType_ = type;
  if (value.IsClear()) Clear();
  else SetValue(value);
  // Clear leaves the flag alone and SetValue derives it, so it is set last to make a NULL field
  // value count as bound.
  SetBound(true);
}

void TOstrakParam::AssignTo(TPersistent* dest) const {
  if (auto* field = dynamic_cast<TField*>(dest)) {
    field->SetValue(IsNull() ? Variant::Null() : Value());
  } else if (auto* p = dynamic_cast<TParam*>(dest)) {
    p->SetDataType(DataType());
    if (IsNull()) p->Clear();
    else p->SetValue(Value());
    p->SetBound(Bound());
    p->SetName(Name());
  } else if (auto* table = dynamic_cast<IOstrakTableStream*>(dest)) {
    TMemoryStream stream;
    const std::string bytes = IsNull() ? std::string() : ValueBytes(Value());
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing left the position at the end; without the rewind the table would start reading
    // there. A NULL loads from an empty stream.
    stream.SetPosition(0);
    table->LoadTableFromStream(stream);
  } else {
    TCollectionItem::AssignTo(dest);
  }
}

// ---------------------------------------------------------------- collection

std::unique_ptr<TCollectionItem> TOstrakParams::NewItem() { return std::make_unique<TOstrakParam>(); }

const TComponent* TOstrakParams::OwnerComponent() const { return dynamic_cast<const TComponent*>(Owner()); }

// Must run after a change of names, order or membership; a kept reference could point to a deleted
// item or to one that is no longer first.
void TOstrakParams::ForgetReferences() const {
  for (int i = 0; i < Count(); ++i) Items(i)->reference_ = nullptr;
}

void TOstrakParams::Update(TCollectionItem* item) {
  ForgetReferences();
  TOwnedCollection::Update(item);
}

void TOstrakParams::Notify(TCollectionItem* item, TCollectionNotification action) {
  ForgetReferences();
  TOwnedCollection::Notify(item, action);
}

TOstrakParam* TOstrakParams::CreateParam(TFieldType type, const std::string& name) {
  TOstrakParam* p = AddParam();
  p->name_ = name;
  // The name was written directly, so stale lookups are dropped before Ref is used. With a
  // repeated name the type then goes to the first item, and the last type given wins.
  ForgetReferences();
  p->Ref().dataType_ = type;
  return p;
}

// A linear search that ignores case and returns the first match, which is what makes the first
// item the holder of shared values.
TOstrakParam* TOstrakParams::FindParam(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (ostrak::SameNameIgnoreCase(Items(i)->Name(), name)) return Items(i);
  return nullptr;
}

TOstrakParam* TOstrakParams::ParamByName(const std::string& name) const {
  TOstrakParam* p = FindParam(name);
  if (p == nullptr) DatabaseErrorFmt("Parameter '%s' not found", {name}, OwnerComponent());
  return p;
}

// Assign copies type, bound flag and the source's spelling of the name along with the value.
// Source parameters without a match here are skipped.
void TOstrakParams::AssignValues(const TOstrakParams& source) {
  for (int i = 0; i < source.Count(); ++i) {
    TOstrakParam* from = source.Items(i);
    if (TOstrakParam* to = FindParam(from->Name())) to->Assign(from);
  }
}

// Compares by position and with case-sensitive names, so the same parameters in another order are
// not equal. Value kinds are compared first, so an integer 1 differs from a string "1".
bool TOstrakParams::IsEqual(const TOstrakParams& other) const {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    const TOstrakParam* a = Items(i);
    const TOstrakParam* b = other.Items(i);
    if (a->Value().Type() != b->Value().Type()) return false;
    if (!a->Value().IsEmpty() && !(a->Value() == b->Value())) return false;
    if (a->Name() != b->Name() || a->DataType() != b->DataType() || a->IsNull() != b->IsNull() ||
        a->Bound() != b->Bound())
      return false;
  }
  return true;
}

void TOstrakParams::AssignTo(TPersistent* dest) const {
  if (auto* other = dynamic_cast<TOstrakParams*>(dest)) other->Assign(this);
  else TOwnedCollection::AssignTo(dest);
}

TOstrakSplitStatement TOstrakParams::SplitStatement(std::string_view script, TOstrakScriptPosition& position,
                                                    bool build) {
  TOstrakSplitStatement statement = SplitNextStatement(script, position);
  // Without build the collection and its values stay untouched.
  if (build) Rebuild(statement.Params);
  return statement;
}

void TOstrakParams::Rebuild(const std::vector<TOstrakScriptParam>& statementParams) {
  // Checked before anything changes, so a refused statement leaves the old parameters in place.
  if (statementParams.size() > static_cast<size_t>(MaxStatementParams))
    DatabaseError("A statement has more than 1024 parameters", OwnerComponent());
  TOstrakParams fresh(nullptr);
  for (const TOstrakScriptParam& sp : statementParams) fresh.CreateParam(sp.DataType, sp.Name);
  // Old values must be collected before Clear deletes them. For a surviving name the old data type
  // also replaces the one from the statement.
  fresh.AssignValues(*this);
  BeginUpdate();
  Clear();
  for (int i = 0; i < fresh.Count(); ++i) {
    TOstrakParam* p = AddParam();
    // Fields are copied raw, not through Ref, so each item gets its own state; the setters would
    // redirect repeated names to the first item.
    p->name_ = fresh.Items(i)->name_;
    p->dataType_ = fresh.Items(i)->dataType_;
    p->value_ = fresh.Items(i)->value_;
    p->null_ = fresh.Items(i)->null_;
    p->bound_ = fresh.Items(i)->bound_;
  }
  ForgetReferences();
  EndUpdate();
}

// Works in two passes: the first encodes the values and fixes each offset, the second fills a
// record of the final size. A slot is one presence byte plus the value. An integer followed by the
// string "ab" takes 5 bytes at offset 0 and 4 bytes at offset 5, 9 in all.
void TOstrakParams::BuildRecord(TOstrakParamRecord& out) const {
  if (Count() > MaxStatementParams) DatabaseError("A statement has more than 1024 parameters", OwnerComponent());
  out.Definitions.assign(static_cast<size_t>(Count()), ostrak::TOstrakFieldDesc{});
  out.Record.clear();
  // Leftovers of an earlier build are dropped, so a record object can be reused; handles from that
  // build no longer apply.
  out.BlobCopies.clear();
  out.Transfer.Clear();
  std::vector<TEncoded> encoded;
  size_t offset = 0;
  for (int i = 0; i < Count(); ++i) {
    const TOstrakParam* p = Items(i);
    encoded.push_back(EncodeParam(*p, out));
    const TEncoded& e = encoded.back();
    // Tested before the casts below, so size and offset fit in 16 bits. A record of exactly 65535
    // bytes is accepted.
    if (offset + 1 + e.Bytes.size() > kMaxRecordSize)
      DatabaseError("The values of the parameters are larger than 65535 bytes", OwnerComponent());
    ostrak::TOstrakFieldDesc& d = out.Definitions[static_cast<size_t>(i)];
    d.SetNumber(static_cast<uint16_t>(i + 1));
    d.SetName(p->Name());
    d.SetDataType(e.Engine.Type);
    d.SetSubType(e.Engine.SubType);
    d.SetSize(static_cast<uint16_t>(e.Bytes.size()));
    d.SetPhysicalSize(static_cast<uint16_t>(e.Bytes.size()));
    d.SetScale(e.Scale);
    d.SetOffset(static_cast<uint16_t>(offset));
    offset += 1 + e.Bytes.size();
  }
  // Zero filling leaves the presence byte and the value of a NULL in a defined state.
  out.Record.assign(offset, 0);
  for (size_t i = 0; i < encoded.size(); ++i) {
    uint8_t* slot = out.Record.data() + out.Definitions[i].Offset();
    slot[0] = encoded[i].Present ? 1 : 0;
    if (!encoded[i].Bytes.empty()) std::memcpy(slot + 1, encoded[i].Bytes.data(), encoded[i].Bytes.size());
  }
}

// Replaces the whole collection, so earlier values are lost even when count is 0. Each offset
// points at the presence byte, with the value right behind it.
void TOstrakParams::LoadFromEngine(uint16_t count, const ostrak::TOstrakFieldDesc* definitions,
                                   const uint8_t* record, const ostrak::TOstrakFieldTransfer* transfer) {
  BeginUpdate();
  Clear();
  for (uint16_t i = 0; i < count; ++i) {
    const ostrak::TOstrakFieldDesc& def = definitions[i];
    TOstrakParam* p = CreateParam(EngineToFieldType(def.DataType(), def.SubType()), def.Name());
    const uint8_t* slot = record + def.Offset();
    const Variant value = slot[0] != 0 ? DecodeValue(def, slot + 1, transfer) : Variant();
    if (value.IsEmpty()) {
      p->null_ = true;
      continue;
    }
    // Written to the item itself rather than through SetValue, so the type from the definition
    // stays as it is and the bound flag remains false.
    p->value_ = value;
    p->null_ = false;
  }
  ForgetReferences();
  EndUpdate();
}

}  // namespace ostraktb

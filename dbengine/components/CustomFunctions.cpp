// Custom functions (see CustomFunctions.h).
#include "dbengine/components/CustomFunctions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/expr/EngineFunctionTable.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/TextConversions.h"

namespace ostraktb {

using namespace datalayer;

namespace {

// Keeps the list of custom SQL functions and turns it into definition records, and converts the
// values those functions return into engine bytes. Setters check that the engine is inactive
// before they change anything, then write through Ref, which sends functions of one name to the
// first of them. BuildDefinitions resolves the items the same way, so a record shows the shared
// definition. Results go the other way through CustomFunctionResult: a Variant is laid out as
// bytes of its own type, then converted to the declared type, while BLOB results and long text
// skip that conversion.
constexpr size_t kMaxInlineText = 512;
constexpr uint8_t kEngineString = 1, kEngineBlob = 3, kEngineMemo = 22;

// With no engine instance there is nothing to protect, so the change goes ahead; otherwise
// CheckInactive decides.
void CheckEngineInactive() {
  if (TOstrakEngineInstance* instance = GetEngineInstance()) instance->CheckInactive();
}

// The engine type of a function's result or parameter type; BLOB types
// keep their field mapping's subtype.
TOstrakEngineType FunctionEngineType(TFieldType type) { return FieldTypeToEngine(type); }

void* MallocCopy(const void* data, size_t size) {
  // An empty value still gets a one-byte block, because a null pointer already means NULL to the
  // caller. An empty text for a BLOB that is not a memo thus gives a block with size 0.
  void* block = std::malloc(std::max<size_t>(size, 1));
  if (block == nullptr) throw std::bad_alloc();
  if (size > 0) std::memcpy(block, data, size);
  return block;
}

// The Result in the engine form of its own variant type; false for a type
// the engine does not take.
bool ScratchValue(const Variant& v, uint8_t& type, std::vector<uint8_t>& bytes, uint8_t& scale) {
  // The byte count follows the accessor's return type, so the type code set beside each call must
  // match that width.
  auto put = [&bytes](const auto& value) {
    bytes.resize(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
  };
  switch (v.Type()) {
    // Byte has no code of its own here and is widened to the Smallint form.
    case TVarType::Smallint: case TVarType::Byte: type = 5; put(v.AsSmallint()); return true;
    case TVarType::Integer: type = 6; put(v.AsInteger()); return true;
    case TVarType::Single: case TVarType::Double: type = 7; put(v.AsDouble()); return true;
    case TVarType::Int64: type = 18; put(v.AsInt64()); return true;
    case TVarType::Boolean: type = 4; put(static_cast<uint16_t>(v.AsBoolean() ? 1 : 0)); return true;
    case TVarType::Currency: {
      ostrak::TBcd bcd;
      // Currency is held as a BCD with 4 decimals, and the scale is handed back so that the
      // conversion reads the digits correctly.
      ostrak::CurrToBcdScaled(4, bcd, v.AsCurrency());
      type = 8;
      scale = 4;
      put(bcd);
      return true;
    }
    case TVarType::Date:
      type = 11;
      bytes.resize(8);
      // A date that StoreDateTime refuses ends as false, which the caller turns into a null
      // result.
      return ostrak::StoreDateTime(bytes.data(), 8, ostrak::kFieldTypeTimestamp, v.AsDate());
    case TVarType::String: {
      const std::string text = v.AsString();
      type = kEngineString;
      bytes.assign(text.begin(), text.end());
      // The terminator counts as part of the value: "abc" is passed on as 4 bytes.
      bytes.push_back(0);
      return true;
    }
    default: return false;
  }
}

// Copies a text whole, past the inline limit. String results and memo BLOBs count the terminator
// in the size and other BLOBs do not: 600 characters give 601 or 600. A value that is not text
// gives null and leaves the size as it was, which is 0 when called from CustomFunctionResult.
void* LongTextResult(const Variant& result, uint8_t resultType, uint8_t resultSubType, int32_t& size) {
  if (result.Type() != TVarType::String) return nullptr;
  const std::string text = result.AsString();
  const bool terminated = resultType == kEngineString || resultSubType == kEngineMemo;
  size = static_cast<int32_t>(text.size() + (terminated ? 1 : 0));
  return MallocCopy(text.c_str(), static_cast<size_t>(size));
}

}  // namespace

void* CustomFunctionResult(const Variant& result, uint8_t resultType, uint8_t resultSubType, int32_t& size) {
  size = 0;
  if (result.IsClear()) return nullptr;
  // Text of up to 512 bytes takes the conversion path below; from 513 on, a string result is
  // copied directly, since the conversion target holds 512 bytes and a terminator.
  const bool longText = result.Type() == TVarType::String && result.AsString().size() > kMaxInlineText;
  if (resultType == kEngineBlob || (resultType == kEngineString && longText))
    return LongTextResult(result, resultType, resultSubType, size);
  uint8_t fromType = 0, fromScale = 0;
  std::vector<uint8_t> value;
  try {
    // Text that cannot be read as the variant's own type raises EConvertError here; it becomes a
    // null result rather than an exception for the engine.
    if (!ScratchValue(result, fromType, value, fromScale)) return nullptr;
  } catch (const platform::EConvertError&) {
    return nullptr;
  }
  const int32_t fixed = ostrak::FixedValueSize(resultType);
  const auto fromSize = static_cast<int32_t>(value.size());
  // Types of fixed size set the target size themselves, a string gets the full inline room of 513
  // bytes, and other types keep the source size.
  const int32_t toSize = fixed > 0 ? fixed : resultType == kEngineString ? int32_t{kMaxInlineText + 1} : fromSize;
  // The scratch holds the whole value and the target, whichever is longer.
  std::vector<uint8_t> scratch(std::max<size_t>({kMaxInlineText + 1, value.size(), size_t(toSize)}) + 1, 0);
  // ConvertDataValue works in place: the source bytes go in at the front and the converted value
  // replaces them. That is why the buffer must fit both forms; a text of 600 characters bound for
  // a number needs 601 bytes going in.
  std::memcpy(scratch.data(), value.data(), value.size());
  // Type 8 is the BCD form, which takes the same 4 decimals as Currency above.
  const uint8_t toScale = resultType == 8 ? 4 : 0;
  if (!ostrak::ConvertDataValue(fromType, fromSize, fromScale, scratch.data(), toScale, toSize, resultType))
    return nullptr;
  // A string gives back just the part in use: "abc" ends as 4 bytes, not the 513 offered as the
  // target size.
  size = resultType == kEngineString
             ? static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(scratch.data()), kMaxInlineText) + 1)
             : toSize;
  return MallocCopy(scratch.data(), static_cast<size_t>(size));
}

// ---------------------------------------------------------------- parameters

void TOstrakFunctionParam::SetDataType(TFieldType type) {
  if (type == dataType_) return;
  CheckEngineInactive();
  dataType_ = type;
  Changed(false);
}

void TOstrakFunctionParam::Assign(const TPersistent* source) {
  if (const auto* p = dynamic_cast<const TOstrakFunctionParam*>(source)) {
    CheckEngineInactive();
    dataType_ = p->dataType_;
    return;
  }
  TCollectionItem::Assign(source);
}

std::unique_ptr<TCollectionItem> TOstrakFunctionParams::NewItem() {
  return std::make_unique<TOstrakFunctionParam>();
}

TOstrakFunctionParam* TOstrakFunctionParams::AddParam(TFieldType type) {
  CheckEngineInactive();
  auto* p = static_cast<TOstrakFunctionParam*>(Add());
  p->SetDataType(type);
  return p;
}

void TOstrakFunctionParams::Assign(const TPersistent* source) {
  CheckEngineInactive();
  TOwnedCollection::Assign(source);
}

// ---------------------------------------------------------------- function

TOstrakFunction::TOstrakFunction() : params_(std::make_unique<TOstrakFunctionParams>(this)) {}

// Finds the function that holds the shared definition and caches it until ForgetReferences clears
// it. The scan stops at this item, so only earlier ones can win: among "Tax", "Net" and "TAX", the
// third resolves to the first. A function without a name or outside a collection stands for
// itself.
TOstrakFunction& TOstrakFunction::Ref() const {
  if (reference_ == nullptr) {
    reference_ = const_cast<TOstrakFunction*>(this);
    auto* functions = dynamic_cast<TOstrakFunctions*>(Collection());
    if (functions != nullptr && !name_.empty()) {
      for (int i = 0; i < functions->Count(); ++i) {
        // The base class's Items gives the stored item itself, whereas this class's own Items
        // would resolve it through Ref again.
        auto* f = static_cast<TOstrakFunction*>(functions->TCollection::Items(i));
        if (f == this) break;
        if (ostrak::CompareTextIgnoreCase(f->name_, name_) == 0) {
          reference_ = f;
          break;
        }
      }
    }
  }
  return *reference_;
}

void TOstrakFunction::SetName(const std::string& name) {
  TOstrakFunction& r = Ref();
  // The comparison is exact although lookups ignore case, so "tax" to "Tax" counts as a change and
  // needs an inactive engine.
  if (name == r.name_) return;
  CheckEngineInactive();
  r.name_ = name;
  // A new name can change which function is first for others too, so the whole collection drops
  // its cached references.
  if (auto* functions = dynamic_cast<TOstrakFunctions*>(Collection())) functions->ForgetReferences();
  reference_ = nullptr;
}

void TOstrakFunction::SetResultType(TFieldType type) {
  TOstrakFunction& r = Ref();
  if (type == r.resultType_) return;
  CheckEngineInactive();
  r.resultType_ = type;
}

void TOstrakFunction::SetParams(const TOstrakFunctionParams& params) {
  // Parameters are not compared first, so even an identical list is refused while the engine is
  // active.
  CheckEngineInactive();
  Ref().params_->Assign(&params);
}

void TOstrakFunction::Assign(const TPersistent* source) {
  if (const auto* f = dynamic_cast<const TOstrakFunction*>(source)) {
    CheckEngineInactive();
    SetResultType(f->ResultType());
    SetName(f->Name());
    SetParams(f->Params());
    return;
  }
  TCollectionItem::Assign(source);
}

// ---------------------------------------------------------------- collection

std::unique_ptr<TCollectionItem> TOstrakFunctions::NewItem() { return std::make_unique<TOstrakFunction>(); }

void TOstrakFunctions::ForgetReferences() const {
  for (int i = 0; i < Count(); ++i) static_cast<TOstrakFunction*>(TCollection::Items(i))->reference_ = nullptr;
}

void TOstrakFunctions::Update(TCollectionItem* item) {
  ForgetReferences();
  TOwnedCollection::Update(item);
}

void TOstrakFunctions::Notify(TCollectionItem* item, TCollectionNotification action) {
  // This comes before the base class acts, so that no cached reference outlives an item that is
  // being removed.
  ForgetReferences();
  TOwnedCollection::Notify(item, action);
}

TOstrakFunction* TOstrakFunctions::Items(int index) const {
  return &static_cast<TOstrakFunction*>(TCollection::Items(index))->Ref();
}

TOstrakFunction* TOstrakFunctions::AddFunction(const std::string& name, TFieldType resultType) {
  CheckEngineInactive();
  auto* f = static_cast<TOstrakFunction*>(Add());
  // The name is set first because it decides where the result type goes: if an earlier function
  // already has this name, SetResultType changes that one's definition.
  f->SetName(name);
  f->SetResultType(resultType);
  return f;
}

TOstrakFunction* TOstrakFunctions::FindFunction(const std::string& name) const {
  for (int i = 0; i < Count(); ++i)
    if (ostrak::CompareTextIgnoreCase(Items(i)->Name(), name) == 0) return Items(i);
  return nullptr;
}

TOstrakFunction* TOstrakFunctions::FunctionByName(const std::string& name) const {
  TOstrakFunction* f = FindFunction(name);
  if (f == nullptr) DatabaseErrorFmt("Function '%s' not found", {name});
  return f;
}

void TOstrakFunctions::Assign(const TPersistent* source) {
  CheckEngineInactive();
  TOwnedCollection::Assign(source);
}

void TOstrakFunctions::AssignTo(TPersistent* dest) const {
  if (auto* other = dynamic_cast<TOstrakFunctions*>(dest)) other->Assign(this);
  else TOwnedCollection::AssignTo(dest);
}

std::vector<uint8_t> TOstrakFunctions::BuildDefinition(const TOstrakFunction& function) const {
  const std::string& name = function.Name();
  ostrak::TOstrakCustomFunctionInfo info;
  info.Name = name;
  const TOstrakEngineType result = FunctionEngineType(function.ResultType());
  // Type 0 marks a field type without an engine counterpart, here and for the parameters below.
  if (result.Type == 0) DatabaseErrorFmt("No function result type for function '%s'", {name});
  info.ResultType = result.Type;
  info.ResultSubType = result.SubType;
  const TOstrakFunctionParams& params = function.Params();
  if (params.Count() > ostrak::kFunctionSlots)
    DatabaseErrorFmt("Function '%s' has more than 64 parameters", {name});
  for (int i = 0; i < params.Count(); ++i) {
    const TOstrakEngineType t = FunctionEngineType(params.Items(i)->DataType());
    if (t.Type == 0) DatabaseErrorFmt("Function parameter data type missing for function '%s'", {name});
    info.ParamTypes.push_back(t.Type);
    info.ParamSubTypes.push_back(t.SubType);
  }
  std::vector<uint8_t> record(ostrak::kFunctionDefinitionSize);
  ostrak::TOstrakEngineFunctionTable::EncodeDefinition(info, record.data());
  return record;
}

uint16_t TOstrakFunctions::BuildDefinitions(uint8_t** records, uint16_t capacity) const {
  if (Count() > capacity)
    DatabaseError("More than " + std::to_string(capacity) + " custom functions are defined");
  // Every record is built before any is handed over.
  std::vector<std::vector<uint8_t>> built;
  // Items resolves references, so a repeated name still gives one record per item, filled from the
  // first function's definition.
  for (int i = 0; i < Count(); ++i) built.push_back(BuildDefinition(*Items(i)));
  for (size_t i = 0; i < built.size(); ++i) records[i] = static_cast<uint8_t*>(MallocCopy(built[i].data(), built[i].size()));
  return static_cast<uint16_t>(built.size());
}

}  // namespace ostraktb

// Expression tree node: value buffer, parameters, copying, comparison,
// field transfer and the node's wire record (see ExprToken.h).
#include "dbengine/expr/ExprToken.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/Bitmaps.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

// Smallest buffer a node gets, so that values changing within this size need no new allocation.
constexpr int32_t kMinCapacity = 1024;
// Longest text, without its terminator, that is still handed over as a string field; longer ones
// go as memos.
constexpr int32_t kLongTextLimit = 512;

// BCD values compare as the currency they stand for; a malformed one equals
// nothing.
bool BcdCurrency(const void* p, int64_t& value) {
  TBcd bcd;
  // Copied into a local because the bytes may come from a record buffer with no alignment for
  // TBcd.
  std::memcpy(&bcd, p, sizeof bcd);
  try {
    value = BcdToCurrency(bcd);
    return true;
  } catch (const platform::EConvertError&) {
    return false;
  }
}

void PutU32(std::vector<uint8_t>& buffer, size_t at, uint32_t v) { std::memcpy(&buffer[at], &v, 4); }

[[noreturn]] void RaiseBadRecord() {
  RaiseExprError(ExprRecordErrorCode, std::string(), std::string(), "Invalid expression record", 0, 0);
}

// Reads items of a node record, every length checked against the buffer.
class RecordReader {
 public:
  RecordReader(const uint8_t* buffer, int32_t length, int32_t position)
      : buffer_(buffer), length_(length), pos_(position) {
    // A position equal to the length is accepted; the first item read from there then fails. From
    // here on pos_ never passes length_, so Left() is never negative.
    if (buffer_ == nullptr || length_ < 0 || pos_ < 0 || pos_ > length_) RaiseBadRecord();
  }

  int32_t Position() const { return pos_; }
  int32_t Left() const { return length_ - pos_; }

  // One item: its bytes stay in the buffer; `data` points at them.
  uint32_t Item(const uint8_t*& data) {
    if (Left() < 4) RaiseBadRecord();
    const uint32_t len = LoadBytes<uint32_t>(buffer_ + pos_);
    pos_ += 4;
    // The comparison is unsigned, so a length such as 0xFFFFFFFF is refused instead of turning
    // negative. Once it has passed, the cast below is exact and the position stays inside the
    // buffer. A four-byte item moves it by 8 in all.
    if (len > static_cast<uint32_t>(Left())) RaiseBadRecord();
    data = buffer_ + pos_;
    pos_ += static_cast<int32_t>(len);
    return len;
  }

  template <typename T>
  T Fixed() {
    const uint8_t* data = nullptr;
    // The stored length must match the type exactly; a longer or shorter item is an error and is
    // not cut or padded.
    if (Item(data) != sizeof(T)) RaiseBadRecord();
    return LoadBytes<T>(data);
  }

  std::string Text() {
    const uint8_t* data = nullptr;
    const uint32_t len = Item(data);
    return std::string(reinterpret_cast<const char*>(data), len);
  }

 private:
  const uint8_t* buffer_;
  int32_t length_;
  int32_t pos_;
};

}  // namespace

// Parameter lists are short (operands, arguments) except for long IN lists,
// which the vector's own doubling serves; the engine lists' step of 256 slots
// would cost 2 KB for every function call in a tree.
class TOstrakExprToken::ParamList : public TOstrakObjectList {
 public:
  ParamList() : TOstrakObjectList(false) {}
  int32_t GrowthDelta() const override { return 4; }
};

// Any size up to kMinCapacity is rounded up to it, so a new node starts with a capacity of 1024,
// not 513.
TOstrakExprToken::TOstrakExprToken() : Params(new ParamList()) { ResizeValueBuffer(513); }

// Frees only what belongs to this one node. Left and Right are not deleted, so whoever owns the
// tree has to free the children separately.
TOstrakExprToken::~TOstrakExprToken() {
  FreeBitmap();
  ClearValueBuffer();
  delete Params;
}

void TOstrakExprToken::ClearValueBuffer() { Value.SetCapacity(0); }

void TOstrakExprToken::ResizeValueBuffer(int32_t size) {
  if (size <= 0) {
    ClearValueBuffer();
    return;
  }
  const int32_t wanted = size <= kMinCapacity ? kMinCapacity : size;
  // Keeps the buffer when it already fits. With a capacity of 2000, a size of 1500 keeps it and
  // 3000 grows it to 3000, but 600 shrinks it to 1024, so a node does not hold on to a large
  // buffer for a small value.
  if (ValueCapacity != 0 && (wanted == ValueCapacity || (size > kMinCapacity && wanted < ValueCapacity))) {
    return;
  }
  Value.SetCapacity(wanted);
}

void TOstrakExprToken::SetDataSize(int32_t size) {
  if (size < 0) throw std::invalid_argument("negative value size");
  // The capacity is part of the test because ClearValueBuffer leaves DataSize as it was; an
  // unchanged size may then still need a new buffer.
  if (size == DataSize && ValueCapacity != 0) return;
  // ResizeValueBuffer takes 0 as a request to free the buffer, so an empty value asks for one byte
  // to keep it.
  ResizeValueBuffer(size == 0 ? 1 : size);
  // Read views reach the whole value and the zero byte after it.
  Value.Reach(size);
  DataSize = size;
}

void TOstrakExprToken::SetValue(const void* data, int32_t size) {
  // The buffer may be reallocated here before `data` is read, so `data` must not point into this
  // node's own value.
  SetDataSize(size);
  Value.Store(data, size);
}

int32_t TOstrakExprToken::ParamCount() const { return Params->Count(); }

TOstrakExprToken* TOstrakExprToken::GetParam(int32_t index) const {
  if (index < 0 || index >= Params->Count()) return nullptr;
  // The list holds untyped pointers that were stored as TOstrakBaseObject. The way back has to go
  // through the same base, or the address could be wrong.
  return static_cast<TOstrakExprToken*>(static_cast<TOstrakBaseObject*>(Params->GetItem(index)));
}

void TOstrakExprToken::SetParam(int32_t index, TOstrakExprToken* token) {
  if (index < 0) return;
  // Setting index 3 in an empty list leaves slots 0 to 2 null. Parent is not touched; the caller
  // links the token to this node.
  if (index >= Params->Count()) Params->SetCount(index + 1);
  Params->SetItem(index, static_cast<TOstrakBaseObject*>(token));
}

void TOstrakExprToken::AddParam(TOstrakExprToken* token) {
  Params->Add(static_cast<TOstrakBaseObject*>(token));
}

// A shallow copy: afterwards both nodes point at the same children, so one of them must be given
// others or be detached before the trees are freed. Bitmap is not copied, because each node
// deletes its own.
void TOstrakExprToken::Assign(const TOstrakExprToken& source) {
  if (&source == this) return;
  // Every step that can fail comes first and changes nothing visible: a
  // copy that fails half-way must not leave this node sharing the source's
  // children (its owner would free them).
  std::string name = source.Name;
  std::string columnName = source.ColumnName;
  std::string tableName = source.TableName;
  const int32_t count = Params->Count();
  if (source.ParamCount() > count) {
    Params->SetCount(source.ParamCount());  // room for the items; nil slots
    Params->SetCount(count);
  }
  AssignValue(source);
  // Nothing below allocates.
  Name.swap(name);
  ColumnName.swap(columnName);
  TableName.swap(tableName);
  Kind = source.Kind;
  Code = source.Code;
  OptimizeState = source.OptimizeState;
  EstimatedRecordCount = source.EstimatedRecordCount;
  EstimatedCost = source.EstimatedCost;
  NestingDepth = source.NestingDepth;
  FieldNumber = source.FieldNumber;
  Source = source.Source;
  Context = source.Context;
  MaxCompareLength = source.MaxCompareLength;
  CaseInsensitive = source.CaseInsensitive;
  ExtraOption = source.ExtraOption;
  Parent = source.Parent;
  Left = source.Left;
  Right = source.Right;
  Params->Assign(*source.Params);
}

void TOstrakExprToken::AssignValue(const TOstrakExprToken& source) {
  if (&source == this) return;
  // The source's capacity and its value with the zero after it: bytes past
  // DataSize belong to no value. Strong guarantee.
  Value.CopyValueFrom(source.Value, source.DataSize);
  IsNull = source.IsNull;
  EvalState = source.EvalState;
  DataType = source.DataType;
  SubType = source.SubType;
  DataSize = source.DataSize;
  Scale = source.Scale;
}

// Compares this node alone. Whoever compares trees has to walk the children as well.
bool TOstrakExprToken::SameAs(const TOstrakExprToken& other) const {
  if (Kind != other.Kind || Code != other.Code) return false;
  if (CompareTextIgnoreCase(ColumnName, other.ColumnName) != 0) return false;
  if (CompareTextIgnoreCase(TableName, other.TableName) != 0) return false;
  if (MaxCompareLength != other.MaxCompareLength || CaseInsensitive != other.CaseInsensitive ||
      ExtraOption != other.ExtraOption || DataType != other.DataType || SubType != other.SubType ||
      DataSize != other.DataSize || Scale != other.Scale) {
    return false;
  }
  // Only a constant's value is part of the expression; in other nodes the buffer is no part of
  // what they say.
  if (Kind != tkConstant) return true;
  if (IsNull != other.IsNull) return false;
  // The whole value: a cut at 16 bits would call long texts equal.
  const int32_t n = DataSize;
  if (n <= 0) return true;
  const char* mine = Value;
  const char* theirs = other.Value;
  // A size beyond either buffer gives "different", so that memcmp cannot read past the end.
  if (n > ValueCapacity || n > other.ValueCapacity || mine == nullptr || theirs == nullptr) return false;
  return std::memcmp(mine, theirs, static_cast<size_t>(n)) == 0;
}

// Only texts and blobs look at `size`. For the other types `buffer` must hold the full width of
// this node's type, which is not tested.
bool TOstrakExprToken::ValueEquals(const void* buffer, int32_t size) const {
  const char* value = Value;
  if (buffer == nullptr || value == nullptr) return false;
  const auto* b = static_cast<const uint8_t*>(buffer);
  switch (DataType) {
    case dtString:
    case dtBlob:
      // Lengths must agree as well, so texts that differ only in trailing blanks are unequal here.
      return size == DataSize && DataSize >= 0 && DataSize <= ValueCapacity &&
             std::memcmp(value, b, static_cast<size_t>(DataSize)) == 0;
    case dtDate:
    case dtInteger:
      return LoadBytes<int32_t>(value) == LoadBytes<int32_t>(b);
    case dtBoolean:
      // Any non-zero value is true, so 1 equals 0xFFFF.
      return (LoadBytes<uint16_t>(value) != 0) == (LoadBytes<uint16_t>(b) != 0);
    case dtSmallInt:
    case dtWord:
      return LoadBytes<uint16_t>(value) == LoadBytes<uint16_t>(b);
    case dtFloat:
    case dtTimestamp:
      return LoadBytes<double>(value) == LoadBytes<double>(b);
    case dtBCD:
    {
      if (ValueCapacity < BcdValueSize) return false;
      int64_t mine = 0, theirs = 0;
      return BcdCurrency(value, mine) && BcdCurrency(b, theirs) && mine == theirs;
    }
    case dtLargeInt:
      return LoadBytes<int64_t>(value) == LoadBytes<int64_t>(b);
    default:
      return false;
  }
}

bool TOstrakExprToken::CreateBitmap() {
  // An existing bitmap is kept with its contents; the result tells the caller whether a fresh one
  // was made.
  if (Bitmap != nullptr) return false;
  Bitmap = new TOstrakSparseBitmap(true, false, 1);
  return true;
}

void TOstrakExprToken::FreeBitmap() {
  delete Bitmap;
  Bitmap = nullptr;
}

// This is the code for exchanged operands, not the negation: a > b becomes b < a. Equality and
// inequality read the same both ways and stay.
void TOstrakExprToken::MirrorComparison() {
  switch (Code) {
    case opGT: Code = opLT; break;
    case opLT: Code = opGT; break;
    case opGE: Code = opLE; break;
    case opLE: Code = opGE; break;
    default: break;
  }
}

void TOstrakExprToken::SwapOperands() { std::swap(Left, Right); }

// Both steps belong together; either alone would change the result. It suits comparisons only: a
// subtraction would keep its code and still have its operands exchanged.
TOstrakExprToken* TOstrakExprToken::ReverseComparison() {
  MirrorComparison();
  SwapOperands();
  return this;
}

namespace {
// DataSize includes the terminator: 513 is a text of 512 and still short, 514 is the first long
// one.
bool IsLongText(const TOstrakExprToken& t) { return t.DataType == dtString && t.DataSize - 1 > kLongTextLimit; }
}  // namespace

uint8_t TOstrakExprToken::GetFieldDataType() const { return IsLongText(*this) ? dtBlob : DataType; }

uint8_t TOstrakExprToken::GetFieldSubType() const { return IsLongText(*this) ? stMemo : SubType; }

int32_t TOstrakExprToken::GetFieldDataSize() const {
  // Eight bytes are the length and the handle that GetFieldValue writes for blobs and long texts.
  // The three field getters and GetFieldValue must use the same test, or the caller's field would
  // not fit the data.
  return (IsLongText(*this) || DataType == dtBlob) ? 8 : DataSize;
}

void TOstrakExprToken::GetFieldValue(void* destination, TOstrakFieldTransfer& transfer) const {
  auto* d = static_cast<uint8_t*>(destination);
  if (IsLongText(*this) || DataType == dtBlob) {
    int32_t length = DataSize;
    // A memo's terminator is not part of the field: a DataSize of 601 registers 600 bytes.
    if (SubType == stMemo && length > 0) --length;
    if (length < 0) length = 0;
    const uint32_t len = static_cast<uint32_t>(length);
    const uint32_t handle = transfer.Register(Value, len);
    std::memcpy(d, &len, 4);
    std::memcpy(d + 4, &handle, 4);
    return;
  }
  if (DataSize > 0 && Value != nullptr) {
    std::memcpy(d, Value, static_cast<size_t>(DataSize <= ValueCapacity ? DataSize : ValueCapacity));
  }
}

int32_t TOstrakExprToken::GetRecordSize() const {
  // The record has 19 items, each with a four-byte length in front. With empty names and no value
  // that is 76 bytes of lengths and 35 of data, 111 in all. SaveNode places the children by this
  // sum, so a new item must be added here, in WriteRecord and in ReadRecord alike.
  return 19 * 4 + static_cast<int32_t>(Name.size()) + 3 + static_cast<int32_t>(ColumnName.size()) + 2 +
         4 + DataSize + 1 + 4 + 1 + 1 + 1 + 1 + 1 + 4 + 4 + 4 + 4;
}

void TOstrakExprToken::WriteItem(std::vector<uint8_t>& buffer, uint32_t length, const void* data) {
  const size_t at = static_cast<size_t>(WritePos);
  if (buffer.size() < at + 4 + length) buffer.resize(at + 4 + length);
  PutU32(buffer, at, length);
  // With length 0 the index at + 4 may lie just past the end of the buffer, so nothing is
  // addressed then.
  if (length > 0) std::memcpy(&buffer[at + 4], data, length);
  WritePos += 4 + static_cast<int32_t>(length);
}

int32_t TOstrakExprToken::WriteRecord(std::vector<uint8_t>& buffer, int32_t position) {
  WritePos = position;
  const size_t end = static_cast<size_t>(position) + static_cast<size_t>(GetRecordSize());
  // Room for the whole record is made up front, since the value below is written without
  // WriteItem's own size test.
  if (buffer.size() < end) buffer.resize(end);
  auto u8 = [&](uint8_t v) { WriteItem(buffer, 1, &v); };
  auto u32 = [&](uint32_t v) { WriteItem(buffer, 4, &v); };
  WriteItem(buffer, static_cast<uint32_t>(Name.size()), Name.data());
  u8(Kind);
  u8(Code);
  u8(OptimizeState);
  WriteItem(buffer, static_cast<uint32_t>(ColumnName.size()), ColumnName.data());
  WriteItem(buffer, 2, &FieldNumber);
  // The size travels twice, here as an item of its own and again as the length of the value item;
  // ReadRecord insists that both agree.
  u32(static_cast<uint32_t>(DataSize));
  // A value larger than its buffer cannot exist; write what the buffer holds
  // and pad, so the record stays self-consistent.
  const int32_t have = DataSize <= ValueCapacity ? DataSize : ValueCapacity;
  {
    const size_t at = static_cast<size_t>(WritePos);
    PutU32(buffer, at, static_cast<uint32_t>(DataSize));
    const TOstrakExprValue& value = Value;  // read view: no allocation
    if (have > 0) std::memcpy(&buffer[at + 4], static_cast<const char*>(value), static_cast<size_t>(have));
    if (DataSize > have) std::memset(&buffer[at + 4 + static_cast<size_t>(have)], 0, static_cast<size_t>(DataSize - have));
    WritePos += 4 + DataSize;
  }
  u8(IsNull ? 1 : 0);
  u32(MaxCompareLength);
  u8(CaseInsensitive ? 1 : 0);
  u8(ExtraOption);
  u8(DataType);
  u8(SubType);
  u8(Scale);
  u32(static_cast<uint32_t>(LeftOffset));
  u32(static_cast<uint32_t>(RightOffset));
  u32(static_cast<uint32_t>(ParamCount()));
  u32(static_cast<uint32_t>(ParamsOffset));
  return WritePos;
}

int32_t TOstrakExprToken::ReadRecord(const uint8_t* buffer, int32_t length, int32_t position) {
  // Everything is checked and read into locals first; the node changes only
  // when the whole record is sound.
  RecordReader r(buffer, length, position);
  std::string name = r.Text();
  const auto kind = r.Fixed<uint8_t>();
  const auto code = r.Fixed<uint8_t>();
  const auto optimize = r.Fixed<uint8_t>();
  std::string columnName = r.Text();
  const auto fieldNumber = r.Fixed<uint16_t>();
  const auto dataSize = r.Fixed<uint32_t>();
  const uint8_t* valueBytes = nullptr;
  // The size was just read; the value item must carry exactly that many bytes.
  if (dataSize > static_cast<uint32_t>(r.Left())) RaiseBadRecord();
  if (r.Item(valueBytes) != dataSize) RaiseBadRecord();
  const auto isNull = r.Fixed<uint8_t>();
  const auto maxCompare = r.Fixed<uint32_t>();
  const auto caseInsensitive = r.Fixed<uint8_t>();
  const auto extra = r.Fixed<uint8_t>();
  const auto dataType = r.Fixed<uint8_t>();
  const auto subType = r.Fixed<uint8_t>();
  const auto scale = r.Fixed<uint8_t>();
  const auto leftOffset = r.Fixed<uint32_t>();
  const auto rightOffset = r.Fixed<uint32_t>();
  const auto paramCount = r.Fixed<uint32_t>();
  // Every parameter needs a record of its own in what is left.
  if (paramCount > static_cast<uint32_t>(r.Left()) / MinExprRecordSize) RaiseBadRecord();
  const auto paramsOffset = r.Fixed<uint32_t>();
  // The offsets are stored as signed 32-bit fields, so larger values are refused before the casts.
  if (leftOffset > static_cast<uint32_t>(INT32_MAX) || rightOffset > static_cast<uint32_t>(INT32_MAX) ||
      paramsOffset > static_cast<uint32_t>(INT32_MAX)) {
    RaiseBadRecord();
  }

  ReadPos = r.Position();
  Name = std::move(name);
  Kind = kind;
  Code = code;
  OptimizeState = optimize;
  ColumnName = std::move(columnName);
  FieldNumber = fieldNumber;
  const auto size = static_cast<int32_t>(dataSize);
  ResizeValueBuffer(size == 0 ? 1 : size);
  // The rest of the buffer is zero, so the byte after the value ends a text.
  Value.Store(valueBytes, size);
  DataSize = size;
  IsNull = isNull != 0;
  MaxCompareLength = maxCompare;
  CaseInsensitive = caseInsensitive != 0;
  ExtraOption = extra;
  DataType = dataType;
  SubType = subType;
  Scale = scale;
  LeftOffset = static_cast<int32_t>(leftOffset);
  RightOffset = static_cast<int32_t>(rightOffset);
  // Clearing first drops the old entries, so that every slot starts out empty for the caller to
  // fill. Left and Right are not touched here; the loader attaches them according to the offsets.
  Params->Clear();
  Params->SetCount(static_cast<int32_t>(paramCount));
  ParamsOffset = static_cast<int32_t>(paramsOffset);
  return ReadPos;
}

}  // namespace ostrak

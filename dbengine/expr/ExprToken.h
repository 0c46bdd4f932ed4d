// One node of an expression tree, its numbering and its wire record.
//
// The kind, operator/function code and data type numbers below travel in
// serialised trees between engines: they are a wire format and never change.
//
// Invariants:
// - A node owns its value buffer, its Params list object (never the items)
//   and its Bitmap. A tree owns its nodes through Left, Right and Params, but
//   no node frees its children: FreeExprTree (ExprTreeUtil.h) does.
// - The value buffer holds ValueCapacity bytes plus one hidden zero byte, so
//   a text at full capacity, or raw bytes read as text, always end inside the
//   allocation. ValueCapacity is 0 (no buffer), 1024, or a larger size asked
//   for; new bytes are zero. The bytes are allocated as they are written
//   (ExprValue.h): Value used as char* on a non-const token reaches the whole
//   capacity; through a const token it reaches DataSize bytes and the zero
//   after them. SetValue stores a value holding only its own bytes.
// - Params is a list with a small growth step: a node with one argument
//   does not reserve hundreds of slots.
// - DataSize is never negative.
// - ReadRecord checks every length against the buffer before it allocates;
//   a malformed record raises OSTRAK_UNCOMPRESS (15002) and leaves the node's
//   value buffer and Params count as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/expr/ExprValue.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakSparseBitmap;
class TOstrakFieldTransfer;

// Token kinds.
inline constexpr uint8_t tkUnaryOp = 1;
inline constexpr uint8_t tkBinaryOp = 2;
inline constexpr uint8_t tkCompareOp = 3;
inline constexpr uint8_t tkExtBinaryOp = 4;
inline constexpr uint8_t tkColumn = 5;
inline constexpr uint8_t tkConstant = 6;
inline constexpr uint8_t tkFunction = 8;

// Operator codes.
inline constexpr uint8_t opEQ = 3, opNE = 4, opGT = 5, opLT = 6, opGE = 7, opLE = 8;
inline constexpr uint8_t opNot = 9, opAnd = 10, opOr = 11;
inline constexpr uint8_t opNeg = 15, opPos = 16;
inline constexpr uint8_t opAdd = 17, opSub = 18, opMul = 19, opDiv = 20, opMod = 72;
inline constexpr uint8_t opLike = 28, opNotLike = 35, opIn = 29, opNotIn = 36;
inline constexpr uint8_t opInSelect = 30, opNotInSelect = 37, opBetween = 33, opNotBetween = 34;

// Function codes.
inline constexpr uint8_t fnSum = 21, fnRunSum = 22, fnCount = 23, fnMin = 24, fnMax = 25, fnAvg = 26,
                         fnStdDev = 27, fnList = 109;
inline constexpr uint8_t fnUpper = 31, fnLower = 32, fnSubstring = 38, fnReplace = 39, fnPos = 40,
                         fnOccurs = 41, fnTrimLeading = 42, fnTrimTrailing = 43, fnTrimBoth = 44,
                         fnLength = 45, fnLeft = 46, fnRight = 47, fnRepeat = 48, fnConcat = 49,
                         fnTextSearch = 94, fnTextOccurs = 95;
inline constexpr uint8_t fnCast = 50;
inline constexpr uint8_t fnYear = 51, fnMonth = 52, fnWeek = 53, fnDay = 54, fnDayOfWeek = 55,
                         fnDayOfYear = 56, fnHour = 57, fnMinute = 58, fnSecond = 59, fnMSecond = 60;
inline constexpr uint8_t fnYearsFromMSecs = 61, fnMSecsFromMSecs = 66;
inline constexpr uint8_t fnIf = 67, fnCoalesce = 68, fnIfNull = 69, fnNullIf = 105, fnCase = 106,
                         fnWhenList = 107, fnThenList = 108;
inline constexpr uint8_t fnAbs = 70, fnRound = 71, fnMod = 72, fnAcos = 73, fnAsin = 74, fnAtan = 75,
                         fnAtan2 = 76, fnCeiling = 77, fnCos = 78, fnCot = 79, fnDegrees = 80,
                         fnExp = 81, fnFloor = 82, fnLog = 83, fnLog10 = 84, fnPi = 85, fnPower = 86,
                         fnRadians = 87, fnRand = 88, fnSign = 89, fnSin = 90, fnSqrt = 91, fnTan = 92,
                         fnTruncate = 93;
inline constexpr uint8_t fnLastAutoInc = 96, fnIdentCurrent = 97, fnCustom = 98, fnCurrentDate = 99,
                         fnCurrentTime = 100, fnCurrentTimestamp = 101, fnCurrentGuid = 102;

// Data types and subtypes.
inline constexpr uint8_t dtNull = 0, dtString = 1, dtDate = 2, dtBlob = 3, dtBoolean = 4,
                         dtSmallInt = 5, dtInteger = 6, dtFloat = 7, dtBCD = 8, dtBytes = 9,
                         dtTime = 10, dtTimestamp = 11, dtWord = 12, dtVarBytes = 15,
                         dtLargeInt = 18;
inline constexpr uint8_t stNone = 0, stCurrency = 21, stMemo = 22, stGraphic = 26, stAutoInc = 29,
                         stFixedChar = 31, stWideChar = 32, stGuid = 50;

// Size of a BCD value in a node.
inline constexpr int32_t BcdValueSize = 34;
// Smallest node record: 19 item lengths and the fixed-width items.
inline constexpr int32_t MinExprRecordSize = 111;

// State the evaluator builds once for a node and keeps with it (a custom
// function's argument definitions and record). Owned by the node; Assign,
// copies and serialised trees never carry it.
class TOstrakExprEvalCache {
 public:
  virtual ~TOstrakExprEvalCache() = default;
};

class TOstrakExprToken : public TOstrakBaseObject {
 public:
  TOstrakExprToken();
  ~TOstrakExprToken() override;
  TOstrakExprToken(const TOstrakExprToken&) = delete;
  TOstrakExprToken& operator=(const TOstrakExprToken&) = delete;

  int32_t ValueCapacity = 0;
  std::string Name;
  uint8_t Kind = 0;
  uint8_t Code = 0;
  uint8_t OptimizeState = 0;
  // The table cursor's filter words, in order; never interpreted here.
  uint32_t EstimatedRecordCount = 0;
  uint32_t FilterWord2 = 0;
  uint64_t EstimatedCost = 0;
  uint32_t NestingDepth = 0;
  std::string ColumnName;
  uint16_t FieldNumber = 0;
  std::string TableName;
  TOstrakBaseObject* Source = nullptr;   // not owned
  TOstrakBaseObject* Context = nullptr;  // not owned
  TOstrakExprValue Value{ValueCapacity};  // ValueCapacity bytes (+1 hidden zero)
  bool IsNull = false;
  uint8_t EvalState = 0;
  uint32_t MaxCompareLength = 0;
  bool CaseInsensitive = false;
  uint8_t ExtraOption = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  int32_t DataSize = 0;
  uint8_t Scale = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  TOstrakExprToken* Parent = nullptr;
  TOstrakExprToken* Left = nullptr;
  TOstrakExprToken* Right = nullptr;
  TOstrakBaseObject* FilterData = nullptr;  // not owned
  TOstrakObjectList* Params = nullptr;      // owned list, items not owned
  int32_t LeftOffset = 0;
  int32_t RightOffset = 0;
  int32_t ParamsOffset = 0;
  int32_t WritePos = 0;
  int32_t ReadPos = 0;
  const void* CustomFunction = nullptr;  // evaluator's cache, not owned
  std::unique_ptr<TOstrakExprEvalCache> EvalCache;  // owned, see above
  TOstrakSparseBitmap* Bitmap = nullptr;  // owned

  void ResizeValueBuffer(int32_t size);
  // Refuses a negative size (std::invalid_argument): no caller may ask one.
  void SetDataSize(int32_t size);
  // DataSize becomes `size` and the value these bytes (the rest of the buffer
  // zero); only these bytes are allocated. The buffer is sized as by
  // SetDataSize.
  void SetValue(const void* data, int32_t size);

  int32_t ParamCount() const;
  TOstrakExprToken* GetParam(int32_t index) const;
  void SetParam(int32_t index, TOstrakExprToken* token);
  void AddParam(TOstrakExprToken* token);

  // A full copy sharing the children. Strong guarantee: when an allocation
  // fails nothing changed, so this node never holds the source's children
  // unless the whole copy succeeded.
  void Assign(const TOstrakExprToken& source);
  void AssignValue(const TOstrakExprToken& source);
  bool SameAs(const TOstrakExprToken& other) const;
  bool ValueEquals(const void* buffer, int32_t size) const;

  bool CreateBitmap();
  void FreeBitmap();

  // Comparison codes mirrored so the operands can trade places: ">" with
  // "<", ">=" with "<="; "=", "<>" and other codes kept.
  void MirrorComparison();
  // Left and Right exchanged.
  void SwapOperands();
  // Mirrored, then the operands exchanged: the same comparison read from
  // the other side. Returns this token.
  TOstrakExprToken* ReverseComparison();

  // Handing the value over as a field value. A string longer than 512
  // characters travels as a memo BLOB reference.
  uint8_t GetFieldDataType() const;
  uint8_t GetFieldSubType() const;
  int32_t GetFieldDataSize() const;
  // Writes GetFieldDataSize() bytes. A reference is an 8-byte slot: a u32
  // length, then a u32 handle registered in `transfer` for the value bytes.
  void GetFieldValue(void* destination, TOstrakFieldTransfer& transfer) const;

  // The node's wire record.
  int32_t GetRecordSize() const;
  // Appends the record at `position` (the buffer grows, never shrinks) and
  // returns the position after it.
  int32_t WriteRecord(std::vector<uint8_t>& buffer, int32_t position);
  // Reads a record of `length`-byte `buffer` at `position`; returns the
  // position after it. Raises 15002 for a malformed record.
  int32_t ReadRecord(const uint8_t* buffer, int32_t length, int32_t position);

  void WriteItem(std::vector<uint8_t>& buffer, uint32_t length, const void* data);

 private:
  class ParamList;
  void ClearValueBuffer();
};

// Engine error raised for a malformed node record.
inline constexpr uint16_t ExprRecordErrorCode = 15002;

}  // namespace ostrak

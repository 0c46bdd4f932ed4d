// SELECT result generation: the candidate loop over the driver table and its
// joins, DISTINCT, TOP and row limits, SELECT @@IDENTITY and the filter that
// answers IN (SELECT ...) (TOstrakQueryManager).
//
// Rules kept:
// - Rows are built in two buffers of the result's record size, started from
//   a cleared buffer with the result's defaults, so equal rows are equal
//   bytes and hash alike (DISTINCT).
// - Result appends keep AUTOINC values as copied (a NULL stays NULL) and
//   compute the row hash, once: a DISTINCT row carries the digest it was
//   told apart by, the one the append would stamp (the digest leaves the
//   record's fixed part out); they never touch the database's last identity.
//   They search no unique key while every unique index of the result ends
//   with the RecordID, which no two rows share (as BuildResultIndexDefs
//   makes them; a set operation's merge index is unique on the hash alone).
// - Progress reads the driver's record count once per loop, never reports
//   more than 100 and, for an empty driver, only the final 100.
// - A stop asked by the progress handler ends the loop; the rows appended so
//   far stay.
// - A private result is generated inside change units of many appends; a
//   failure empties it rather than putting back the one change that failed.
#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/storage/TableManager.h"

namespace ostrak {

namespace {

constexpr size_t kHashOffset = 9;
constexpr size_t kHashSize = 16;
// Result appends per change unit of a private result (GenerateWithoutUndo).
constexpr uint32_t kAppendsPerUnit = 1024;
// The longest row part (past the fixed part) that DISTINCT keeps to tell
// repeated rows apart before their digest: the copies cost memory per kept
// row, as the result's own records do.
constexpr size_t kMaxRepeatCheckBytes = 128;

// A set of byte strings of one length in an open addressing table (DISTINCT
// asks once per candidate row). A string of up to 16 bytes is kept in its
// slot as two words that hold every byte of it (at a fixed length the words
// tell strings apart as their bytes do); a longer one is kept back to back
// with the others, its slot holding its position. No string is allocated on
// its own.
class TByteStringSet {
 public:
  explicit TByteStringSet(size_t length) : length_(length) {}
  TByteStringSet(const TByteStringSet&) = delete;
  TByteStringSet& operator=(const TByteStringSet&) = delete;

  // Adds the string at `bytes`; false when it was in already. Most strings
  // asked for are in already: they are looked up as they are, and only a
  // new one is kept.
  bool Insert(const uint8_t* bytes) {
    if (length_ == 0) {
      // Every string is the empty one.
      const bool fresh = count_ == 0;
      count_ = 1;
      return fresh;
    }
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const TWords words = length_ <= kShortLength ? Words(bytes) : TWords{};
    const uint64_t hash = length_ <= kShortLength ? Mix(words) : HashLong(bytes);
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32) | 1u;  // 0: an empty slot
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      TSlot& slot = slots_[i];
      if (slot.Tag == 0) {
        slot.Tag = tag;
        if (length_ <= kShortLength) {
          slot.Words = words;
        } else {
          slot.Words.A = count_;
          bytes_.insert(bytes_.end(), bytes, bytes + length_);
        }
        ++count_;
        return true;
      }
      if (slot.Tag != tag) continue;
      if (length_ <= kShortLength ? slot.Words.A == words.A && slot.Words.B == words.B
                                  : std::memcmp(At(slot.Words.A), bytes, length_) == 0)
        return false;
    }
  }

 private:
  static constexpr size_t kShortLength = 16;
  static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

  struct TWords {
    uint64_t A = 0, B = 0;
  };
  // A short string's words (or a long one's position in A) and the high
  // half of its hash, odd, which rules out most other strings at once.
  struct TSlot {
    TWords Words;
    uint32_t Tag = 0;
  };

  const uint8_t* At(uint64_t n) const { return bytes_.data() + n * length_; }

  // Overlapping reads that cover every byte: the first and last eight, the
  // first and last four, or the first, middle and last byte.
  TWords Words(const uint8_t* bytes) const {
    TWords w;
    if (length_ >= 8) {
      std::memcpy(&w.A, bytes, 8);
      std::memcpy(&w.B, bytes + length_ - 8, 8);
    } else if (length_ >= 4) {
      uint32_t first, last;
      std::memcpy(&first, bytes, 4);
      std::memcpy(&last, bytes + length_ - 4, 4);
      w.A = first | static_cast<uint64_t>(last) << 32;
    } else {
      w.A = bytes[0] | static_cast<uint64_t>(bytes[length_ / 2]) << 8 | static_cast<uint64_t>(bytes[length_ - 1]) << 16;
    }
    return w;
  }

  // Mixed so that the low bits (the slot) and the high ones (the tag)
  // depend on every bit of both words.
  static uint64_t Mix(TWords w) {
    uint64_t h = w.A * kMul;
    h ^= (w.B + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
  }

  uint64_t HashLong(const uint8_t* bytes) const {
    TWords w{length_ * kMul, 0};
    size_t i = 0;
    for (; i + 8 <= length_; i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      w.B = (w.B ^ word) * kMul;
      w.B ^= w.B >> 29;
    }
    if (i < length_) {
      uint64_t word;
      std::memcpy(&word, bytes + length_ - 8, 8);  // the last eight again
      w.B = (w.B ^ word) * kMul;
    }
    return Mix(w);
  }

  void Grow() {
    std::vector<TSlot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, TSlot{});
    const size_t mask = slots_.size() - 1;
    for (const TSlot& slot : old) {
      if (slot.Tag == 0) continue;
      const uint64_t hash = length_ <= kShortLength ? Mix(slot.Words) : HashLong(At(slot.Words.A));
      size_t i = static_cast<size_t>(hash) & mask;
      while (slots_[i].Tag != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  size_t length_;
  size_t count_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<TSlot> slots_;
};

// Whether every unique index of the result ends with the RecordID.
bool RecordIDKeepsKeysUnique(const TOstrakCursor& result) {
  for (uint32_t i = 0; i <= result.GetSecondaryIndexCount(); ++i) {
    const TOstrakIndexDesc& index = result.GetIndexDef(i);
    if (index.Unique() == 0) continue;
    if (index.FieldCount() == 0 || index.FieldNumber(index.FieldCount() - 1u) != kRecordIDFieldNumber) return false;
  }
  return true;
}

// Gives a node a fixed-size value of its own type.
template <typename T>
void SetValue(TOstrakExprToken& node, uint8_t type, T value) {
  node.DataType = type;
  node.SetDataSize(sizeof(T));
  WriteValue(node, value);
}

// A constant node holding `value`.
template <typename T>
void SetConstant(TOstrakExprToken& node, uint8_t type, T value) {
  node.Kind = tkConstant;
  SetValue(node, type, value);
}

}  // namespace

void TOstrakQueryManager::AppendResultRecord(uint8_t* row, bool reposition, bool hashed) {
  TOstrakCursor& result = *ResultCursor;
  if (unitTable_ != nullptr && ++unitAppends_ % kAppendsPerUnit == 0) {
    // The kept pages go; a later failure rolls back to here.
    result.FinishHeldAppends();
    unitTable_->CommitChange();
    unitTable_->BeginChange();
  }
  // Inside the unit a failure empties the whole result: the append needs no
  // unit of its own.
  if (unitTable_ != nullptr && !reposition)
    result.AppendHeldRecord(row, !hashed, unitKeysUnique_);
  else
    result.AppendRecord(row, reposition, !hashed, RecordIDKeepsKeysUnique(result), true, false);
}

// Appends a result row; repositioned only when the next step reads the
// result's view (TOP). The row's BLOBs are written by the append and closed
// after it, so open BLOBs do not pile up over a long result.
void TOstrakQueryManager::AppendResultRow(uint8_t* row, bool reposition, bool hashed) {
  AppendResultRecord(row, reposition, hashed);
  if (ResultCursor->GetBlobFieldCount() > 0) ResultCursor->FreeRecordBlobs(row);
}

bool TOstrakQueryManager::GenerateWithoutUndo(const std::function<bool()>& generate) {
  TOstrakTableManager* table = ResultCursor != nullptr ? ResultCursor->Table() : nullptr;
  if (table == nullptr || !TargetTableName.empty() || ResultIsSourceCursor) return generate();
  if (!table->BeginChange()) {
    // Inside a unit already (never for a result): that one stays in charge.
    table->CommitChange();
    return generate();
  }
  unitTable_ = table;
  unitAppends_ = 0;
  unitKeysUnique_ = RecordIDKeepsKeysUnique(*ResultCursor);
  struct Release {
    TOstrakQueryManager& query;
    ~Release() { query.unitTable_ = nullptr; }
  } release{*this};
  bool completed = false;
  try {
    completed = generate();
    ResultCursor->FinishHeldAppends();
  } catch (...) {
    // Back to the unit's start, a state between two appends; nothing of
    // the result stays.
    ResultCursor->DropHeldAppends();
    Quietly([&] { table->RollbackChange(); });
    Quietly([&] { ResultCursor->EmptyTable(); });
    throw;
  }
  table->CommitChange();
  return completed;
}

// Preparation helpers.

void TOstrakQueryManager::PrepareSourceTables() {
  for (size_t i = 0; i < SourceTables.size(); ++i) {
    TOstrakSourceTable& table = *SourceTables[i];
    table.Position = static_cast<uint16_t>(i + 1);
    // Only the table an INSERT, UPDATE or DELETE changes is opened writable.
    const bool readOnly = StatementType == stSelect || i > 0;
    table.OpenTable(readOnly);
    if (i == 0 && !LocaleGiven) LocaleID = table.Cursor->GetLocaleID();
  }
}

void TOstrakQueryManager::PrepareFunctionTables() {
  for (auto& table : FunctionTables) table->OpenTable(true);
}

void TOstrakQueryManager::AllocateRecordBuffers() {
  for (auto& table : SourceTables) table->AllocateRecordBuffer();
}

// Column readers and evaluation.

void TOstrakQueryManager::ReadSourceColumn(void* /*query*/, void* /*row*/, TOstrakExprToken& column) {
  // Called for every column of every candidate row: the source table class
  // is final, so an exact type compare answers what a dynamic_cast would,
  // without walking its two bases.
  TOstrakSourceTable* table = column.Source != nullptr && typeid(*column.Source) == typeid(TOstrakSourceTable)
                                  ? static_cast<TOstrakSourceTable*>(column.Source)
                                  : nullptr;
  if (table == nullptr || table->NoCurrentRow || table->Cursor == nullptr || table->RecordBuffer.empty()) {
    SetNullClear(column);
    return;
  }
  table->Cursor->ReadColumnValue(table->RecordBuffer.data(), column);
}

void TOstrakQueryManager::ReadResultColumn(void* query, void* row, TOstrakExprToken& column) {
  auto* self = static_cast<TOstrakQueryManager*>(query);
  if (self->ResultCursor == nullptr || row == nullptr) {
    SetNullClear(column);
    return;
  }
  self->ResultCursor->ReadColumnValue(static_cast<const uint8_t*>(row), column);
}

TOstrakGetColumnValue TOstrakQueryManager::SourceReader() {
  TOstrakGetColumnValue reader;
  reader.Code = &TOstrakQueryManager::ReadSourceColumn;
  reader.Object = this;
  return reader;
}

TOstrakGetColumnValue TOstrakQueryManager::ResultReader() {
  TOstrakGetColumnValue reader;
  reader.Code = &TOstrakQueryManager::ReadResultColumn;
  reader.Object = this;
  return reader;
}

void TOstrakQueryManager::EvaluateOnSourceRow(TOstrakExprToken* expression) {
  EvaluateExpression(expression, nullptr, LocaleID, SourceReader());
}

void TOstrakQueryManager::EvaluateOnResultRow(TOstrakExprToken* expression, uint8_t* row) {
  EvaluateExpression(expression, row, LocaleID, ResultReader());
}

bool TOstrakQueryManager::EvaluateConstant(TOstrakExprToken* expression) {
  EvaluateOnSourceRow(expression);
  return ValueIsTrue(*expression);
}

bool TOstrakQueryManager::ScanExpressionHolds() {
  return ScanExpression == nullptr || ConditionHolds(ScanExpression, scanTest_);
}

bool TOstrakQueryManager::RemainderHolds() {
  return UnoptimizedWhere == nullptr || ConditionHolds(UnoptimizedWhere, remainderTest_);
}

// Comparisons of a column with a constant, judged on the record's bytes.

namespace {

bool IsComparisonCode(uint8_t code) { return code >= opEQ && code <= opLE; }

// The bytes of an integer value of the type, 0 for other types.
uint32_t IntegerWidth(uint8_t type) {
  switch (type) {
    case dtSmallInt: case dtWord: return 2;
    case dtInteger: return 4;
    case dtLargeInt: return 8;
    default: return 0;
  }
}

// The value as ReadInteger reads it from a node holding these bytes.
int64_t LoadInteger(uint8_t type, const uint8_t* bytes) {
  switch (type) {
    case dtSmallInt: return LoadBytes<int16_t>(bytes);
    case dtWord: return LoadBytes<uint16_t>(bytes);
    case dtInteger: return LoadBytes<int32_t>(bytes);
    default: return LoadBytes<int64_t>(bytes);
  }
}

// A comparison `column op constant` (either side) whose column is an
// integer field of a source table read by ReadSourceColumn and whose
// constant is an integer, both of the classes the evaluation compares as
// integers; false for any other node.
bool QuickCompareOf(const TOstrakExprToken& node, TOstrakQueryManager::TQuickCompare& quick) {
  if ((node.Kind != tkCompareOp && node.Kind != tkBinaryOp) || !IsComparisonCode(node.Code & 0x7F) ||
      node.Left == nullptr || node.Right == nullptr)
    return false;
  const bool columnLeft = node.Left->Kind == tkColumn;
  const TOstrakExprToken& column = columnLeft ? *node.Left : *node.Right;
  const TOstrakExprToken& constant = columnLeft ? *node.Right : *node.Left;
  if (column.Kind != tkColumn || constant.Kind != tkConstant || IntegerWidth(constant.DataType) == 0) return false;
  const uint32_t width = IntegerWidth(column.DataType);
  if (width == 0 || column.Source == nullptr || typeid(*column.Source) != typeid(TOstrakSourceTable)) return false;
  const auto* table = static_cast<const TOstrakSourceTable*>(column.Source);
  if (table->Cursor == nullptr) return false;
  const TOstrakFieldDesc* def = table->Cursor->GetTableFieldDef(column.FieldNumber);
  if (def == nullptr || def->Number() >= kRecordHashFieldNumber || def->DataType() != column.DataType ||
      def->PhysicalSize() != width)
    return false;
  quick.Table = table;
  quick.Constant = &constant;
  quick.Offset = def->Offset();
  quick.ColumnType = column.DataType;
  quick.ConstantType = constant.DataType;
  quick.Code = node.Code & 0x7F;
  quick.ColumnLeft = columnLeft;
  return true;
}

// The operands of an AND chain in the order the evaluation meets them (left
// operand first); false when one is missing (the chain is then left to the
// evaluation).
bool ChainOperands(TOstrakExprToken* node, std::vector<TOstrakExprToken*>& operands) {
  if (node == nullptr) return false;
  if (node->Kind == tkBinaryOp && node->Code == opAnd)
    return ChainOperands(node->Left, operands) && ChainOperands(node->Right, operands);
  operands.push_back(node);
  return true;
}

enum class TJudged { False, True, Unknown };

// As the evaluation compares the two operands (ReadSourceColumn's read, then
// the comparison of two integers with its rules for NULL): unknown when the
// record buffer or the constant is not what the test was settled for.
TJudged JudgeQuickCompare(const TOstrakQueryManager::TQuickCompare& quick) {
  const TOstrakSourceTable& table = *quick.Table;
  bool columnNull = true;
  int64_t columnValue = 0;
  if (!table.NoCurrentRow && table.Cursor != nullptr && !table.RecordBuffer.empty()) {
    if (static_cast<size_t>(quick.Offset) + 1u + IntegerWidth(quick.ColumnType) > table.RecordBuffer.size())
      return TJudged::Unknown;
    const uint8_t* bytes = table.RecordBuffer.data() + quick.Offset;
    columnNull = bytes[0] != 1;
    if (!columnNull) columnValue = LoadInteger(quick.ColumnType, bytes + 1);
  }
  const TOstrakExprToken& constant = *quick.Constant;
  if (constant.DataType != quick.ConstantType) return TJudged::Unknown;
  const bool constantNull = constant.IsNull;
  const int64_t constantValue = constantNull ? 0 : ReadInteger(constant);
  const bool leftNull = quick.ColumnLeft ? columnNull : constantNull;
  const bool rightNull = quick.ColumnLeft ? constantNull : columnNull;
  const int64_t left = quick.ColumnLeft ? columnValue : constantValue;
  const int64_t right = quick.ColumnLeft ? constantValue : columnValue;
  bool holds = false;
  if (leftNull || rightNull) {
    holds = quick.Code == opEQ ? leftNull && rightNull : quick.Code == opNE ? leftNull != rightNull : false;
  } else {
    switch (quick.Code) {
      case opEQ: holds = left == right; break;
      case opNE: holds = left != right; break;
      case opGT: holds = left > right; break;
      case opLT: holds = left < right; break;
      case opGE: holds = left >= right; break;
      default: holds = left <= right; break;
    }
  }
  return holds ? TJudged::True : TJudged::False;
}

}  // namespace

void TOstrakQueryManager::SettleConditionTest(TOstrakExprToken* expression, TConditionTest& test) {
  test = {};
  std::vector<TOstrakExprToken*> operands;
  if (!ChainOperands(expression, operands)) return;
  size_t i = 0;
  for (TQuickCompare quick; i < operands.size() && QuickCompareOf(*operands[i], quick); ++i)
    test.Leading.push_back(quick);
  if (test.Leading.empty()) return;
  test.Rest.assign(operands.begin() + static_cast<std::ptrdiff_t>(i), operands.end());
}

bool TOstrakQueryManager::ConditionHolds(TOstrakExprToken* expression, const TConditionTest& test) {
  if (test.Leading.empty()) return EvaluateConstant(expression);
  for (const TQuickCompare& quick : test.Leading) {
    switch (JudgeQuickCompare(quick)) {
      case TJudged::False:
        return false;
      case TJudged::Unknown:
        return EvaluateConstant(expression);
      case TJudged::True:
        break;
    }
  }
  for (TOstrakExprToken* operand : test.Rest) {
    if (!EvaluateConstant(operand)) return false;
  }
  return true;
}

// Candidates.

bool TOstrakQueryManager::FirstCandidate() {
  if (ScanExpression != nullptr && !ExprReferencesColumn(ScanExpression) && !EvaluateConstant(ScanExpression)) {
    return false;
  }
  if (UnoptimizedWhere != nullptr && !ExprReferencesColumn(UnoptimizedWhere) && !EvaluateConstant(UnoptimizedWhere)) {
    return false;
  }
  TOstrakSourceTable* driver = FirstSourceTable();
  return driver != nullptr && driver->First();
}

bool TOstrakQueryManager::NextCandidate() { return FirstSourceTable()->Next(); }
bool TOstrakQueryManager::LastCandidate() { return FirstSourceTable()->Last(); }
bool TOstrakQueryManager::PriorCandidate() { return FirstSourceTable()->Prior(); }
bool TOstrakQueryManager::NextCandidateAfterDelete() { return FirstSourceTable()->NextAfterDelete(); }

void TOstrakQueryManager::ReleaseSourceBlobs() {
  if (!HasBlobColumns) return;
  for (auto& table : SourceTables) {
    if (table->Cursor != nullptr && table->Cursor->IsOpen()) table->Cursor->FreeAllBlobs(true, true);
  }
}

// Limits.

bool TOstrakQueryManager::RowLimitReached(int32_t rows) const {
  if (MaxRowCount >= 0 && rows >= MaxRowCount) return true;
  if (TopCount < 0 || !SetQueries.empty() || HasHaving || HasGroupBy || HasAggregateColumns ||
      HasAggregateExpressions || Distinct || (HasOrderBy && !OrderByIndexUsable)) {
    return false;
  }
  return rows == TopCount;
}

// The result keeps the first TopCount rows in ORDER BY order: the row is
// added and, past the count, the last row by the primary index leaves again
// (a row sorting after the kept ones leaves at once).
void TOstrakQueryManager::AddTopRow(uint8_t* row, uint8_t* spare, bool hashed) {
  TOstrakCursor& result = *ResultCursor;
  const uint32_t active = result.IndexNumber();
  if (active != 0) result.SetIndexKeepingView(0);
  AppendResultRow(row, true, hashed);
  if (result.GetRecordCount() > static_cast<uint32_t>(TopCount)) {
    result.SetToEnd();
    if (result.GetPriorRecord(spare) == 0) result.DeleteRecord(spare, true);
  }
  if (active != 0) result.SetIndexKeepingView(active);
}

// Progress.

bool TOstrakQueryManager::ReportRowProgress(TRowProgress& progress, bool final) {
  uint16_t percent = 100;
  if (!final) {
    const uint32_t record = FirstSourceTable()->CandidateRecord();
    if (!progress.Started || record != progress.LastRecord) {
      progress.Started = true;
      progress.LastRecord = record;
      ++progress.Visited;
    }
    // An empty driver reports only the final 100.
    if (progress.Count == 0) return true;
    const uint64_t scaled = (static_cast<uint64_t>(progress.Visited) * 100 + progress.Count / 2) / progress.Count;
    percent = static_cast<uint16_t>(std::min<uint64_t>(100, scaled));
    // Every candidate row comes here: the step is asked for once, and again
    // only after the handler ran.
    if (progress.Step < 0) progress.Step = GetProgressStep();
    if (percent < progress.Reported + std::max<int32_t>(1, progress.Step)) return true;
    progress.Step = -1;
  }
  return PassProgress(percent, GetProgressStep(), progress.Reported, final);
}

// A percentage goes to the handler when it rose by at least the step (1 at
// least) since the last one passed; the final 100 unless 100 was passed.
bool TOstrakQueryManager::PassProgress(uint16_t percent, uint16_t step, uint16_t& reported, bool final) {
  if (final ? reported == 100 : percent < reported + std::max<uint16_t>(1, step)) return true;
  reported = percent;
  bool abort = false;
  Statement->DoQueryProgress(percent, abort);
  return !abort;
}

// Row computation.

void TOstrakQueryManager::PrepareAggregateValue(uint8_t kind, uint8_t sourceType, TOstrakExprToken& value) {
  if (value.IsNull) return;
  switch (kind) {
    case akSum:
    case akRunSum:
    case akAvg:
      if (sourceType == dtSmallInt) {
        SetValue(value, dtInteger, int32_t{static_cast<int16_t>(ReadValue<uint16_t>(value))});
      } else if (sourceType == dtWord) {
        SetValue(value, dtInteger, int32_t{ReadValue<uint16_t>(value)});
      } else if (sourceType == dtInteger) {
        SetValue(value, dtLargeInt, int64_t{ReadValue<int32_t>(value)});
      }
      break;
    case akStdDev: {
      const double v = ValueAsFloat(value);
      SetValue(value, dtFloat, v * v);
      break;
    }
    case akCount:
      SetValue(value, dtInteger, int32_t{1});
      break;
    default:
      break;
  }
}

namespace {

// Stores a value into a result field: NULL, a BLOB's content (a text or memo
// without its terminator, other bytes whole: a zero byte there is data), a
// text cut to the field (always terminated and zero filled), or the value
// brought to the field's type.
void StoreValue(TOstrakCursor& result, uint16_t fieldNo, uint8_t* row, TOstrakExprToken& value) {
  const TOstrakFieldDesc& def = result.GetFieldDef(fieldNo);
  if (value.IsNull) {
    result.SetFieldValueByDef(def, row, nullptr, true, 0);
    return;
  }
  if (def.DataType() == kTypeBlob) {
    size_t length = static_cast<size_t>(value.DataSize);
    const bool text = value.DataType == dtString || (value.DataType == dtBlob && value.SubType == stMemo);
    if (text) length = std::strlen(TerminatedText(value));
    uint32_t size = 0;
    result.OpenBlob(fieldNo, row, 2, false, true, size);
    if (size > 0) result.TruncateBlob(fieldNo, row, 0, false);
    if (length > 0) {
      result.PutBlob(fieldNo, row, 0, static_cast<const char*>(std::as_const(value).Value),
                     static_cast<uint32_t>(length), false);
    }
    return;
  }
  if (def.DataType() == kTypeString) {
    const uint16_t size = def.PhysicalSize();
    // Most text fields fit the stack buffer; a longer one takes the heap.
    char local[256];
    std::vector<char> heap;
    const size_t capacity = std::max<uint16_t>(size, 1);
    char* text = local;
    if (capacity > sizeof local) {
      heap.resize(capacity);
      text = heap.data();
    }
    std::memset(text, 0, capacity);
    if (value.DataType == dtString || value.DataType == dtBlob) {
      size_t length = 0;
      const char* source = TerminatedText(value, length);
      // At most size - 1 characters: the stored text always ends.
      std::memcpy(text, source, std::min<size_t>(length, capacity - 1));
    } else {
      TOstrakExprToken converted;
      converted.Kind = tkConstant;
      converted.DataType = dtString;
      converted.SetDataSize(size);
      AssignConvertedValue(converted, value);
      size_t length = 0;
      const char* source = TerminatedText(converted, length);
      std::memcpy(text, source, std::min<size_t>(length, capacity - 1));
    }
    result.SetFieldValueByDef(def, row, text, true, 0);
    return;
  }
  if (value.DataType != def.DataType()) {
    TOstrakExprToken converted;
    converted.Kind = tkConstant;
    converted.DataType = def.DataType();
    converted.SubType = def.SubType();
    converted.Scale = def.Scale();
    converted.SetDataSize(def.PhysicalSize());
    AssignConvertedValue(converted, value);
    result.SetFieldValueByDef(def, row, static_cast<const char*>(std::as_const(converted).Value), true, 0);
    return;
  }
  result.SetFieldValueByDef(def, row, static_cast<const char*>(std::as_const(value).Value), true, 0);
}

}  // namespace

void TOstrakQueryManager::StoreResultValue(const TOstrakResultField& field, uint8_t* row, TOstrakExprToken& value) {
  TOstrakCursor& result = *ResultCursor;
  const uint16_t fieldNo = field.ResultNumber;
  if (value.IsNull || field.ResultDataType == dtBlob) {
    StoreValue(result, fieldNo, row, value);
    return;
  }
  if (field.AggregateKind == akStdDev) {
    TOstrakExprToken sum;
    SetConstant(sum, dtFloat, static_cast<double>(ValueAsFloat(value)));
    if (field.HiddenSumNumber != 0) StoreValue(result, field.HiddenSumNumber, row, sum);
  }
  // The value is the argument's own node, read again for the next row:
  // it keeps its type (a column reader fills the bytes only).
  const uint8_t type = value.DataType;
  PrepareAggregateValue(field.AggregateKind, field.SourceDataType, value);
  StoreValue(result, fieldNo, row, value);
  value.DataType = type;
  if ((field.AggregateKind == akAvg || field.AggregateKind == akStdDev) && field.HiddenCountNumber != 0) {
    TOstrakExprToken one;
    SetConstant(one, dtInteger, int32_t{1});
    StoreValue(result, field.HiddenCountNumber, row, one);
  }
}

// A plain column stored into a result field of its own type and size: the
// field takes the column's bytes as the column's value would give them,
// without the value's copy in between (every candidate row of a SELECT).
// The definitions (null: not such a column) depend on the tables' layouts
// alone; the row's checks on the candidate.
// The column a field stores per candidate as its value: the field's own
// expression, or a MIN's or MAX's argument (the candidate's value, which the
// fold then compares); null for any other field.
static const TOstrakExprToken* StoredColumn(const TOstrakResultField& field) {
  if (field.Calculated || field.Expression == nullptr) return nullptr;
  if (field.AggregateKind == akNone) return field.Expression;
  if (field.AggregateKind != akMin && field.AggregateKind != akMax) return nullptr;
  return field.Expression->GetParam(0);
}

static bool DirectColumnDefs(TOstrakCursor& result, const TOstrakResultField& field, const TOstrakSourceTable*& table,
                             const TOstrakFieldDesc*& from, const TOstrakFieldDesc*& to) {
  const TOstrakExprToken* stored = StoredColumn(field);
  if (stored == nullptr) return false;
  const TOstrakExprToken& column = *stored;
  if (column.Kind != tkColumn || column.Source == nullptr || typeid(*column.Source) != typeid(TOstrakSourceTable))
    return false;
  table = static_cast<const TOstrakSourceTable*>(column.Source);
  if (table->Cursor == nullptr) return false;
  from = table->Cursor->GetTableFieldDef(column.FieldNumber);
  if (from == nullptr || from->Number() >= kRecordHashFieldNumber) return false;
  to = &result.GetFieldDef(field.ResultNumber);
  const uint8_t type = to->DataType();
  return type != kTypeBlob && from->DataType() == type && from->PhysicalSize() == to->PhysicalSize();
}

static bool StoreColumnBytes(TOstrakCursor& result, const TOstrakResultField& field, const TOstrakSourceTable& table,
                             const TOstrakFieldDesc& from, const TOstrakFieldDesc& to, uint8_t* row) {
  if (table.NoCurrentRow || table.RecordBuffer.empty() || StoredColumn(field)->DataType != to.DataType() ||
      static_cast<size_t>(from.Offset()) + 1u + from.PhysicalSize() > table.RecordBuffer.size())
    return false;
  const uint8_t* bytes = table.RecordBuffer.data() + from.Offset();
  result.SetFieldValueByDef(to, row, bytes[0] == 1 ? bytes + 1 : nullptr, true, 0);
  return true;
}

// False when the column is not such a one, or has no row now.
static bool StoreColumnDirectly(TOstrakCursor& result, const TOstrakResultField& field, uint8_t* row) {
  const TOstrakSourceTable* table = nullptr;
  const TOstrakFieldDesc *from = nullptr, *to = nullptr;
  return DirectColumnDefs(result, field, table, from, to) && StoreColumnBytes(result, field, *table, *from, *to, row);
}

// Whether SetFieldValueByDef stores a value of the field's type as its bytes
// as they are, behind a null byte of 1, and nothing else in the record.
static bool StoredAsGiven(const TOstrakCursor& result, const TOstrakFieldDesc& to) {
  const uint8_t type = to.DataType();
  return type != kTypeString && type != kTypeBlob && type != kTypeBoolean && !result.HasComputedFields() &&
         to.Calculated() == 0 && to.Number() < kRecordHashFieldNumber &&
         static_cast<size_t>(to.Offset()) + 1u + to.PhysicalSize() <= result.GetRecordSize();
}

// Whether COUNT(*)'s 1 for a candidate goes into the field as its null byte
// and four bytes, as storing the INTEGER 1 writes it.
static bool CountOneAsGiven(const TOstrakCursor& result, const TOstrakResultField& field) {
  if (!field.CountStar || field.AggregateKind != akCount) return false;
  const TOstrakFieldDesc& to = result.GetFieldDef(field.ResultNumber);
  return to.DataType() == kTypeInteger && to.PhysicalSize() == 4 && StoredAsGiven(result, to);
}

static void StoreCountOne(uint8_t* bytes) {
  const int32_t one = 1;
  bytes[0] = 1;
  std::memcpy(bytes + 1, &one, sizeof one);
}

void TOstrakQueryManager::SettleDirectColumns() {
  SettleConditionTest(ScanExpression, scanTest_);
  SettleConditionTest(UnoptimizedWhere, remainderTest_);
  foldFields_.clear();
  directColumns_.assign(ResultFields.size(), TDirectColumn{});
  plainColumnsOnly_ = true;
  plainColumns_.clear();
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    const TOstrakResultField& field = *ResultFields[i];
    TDirectColumn& direct = directColumns_[i];
    if (CountOneAsGiven(*ResultCursor, field)) {
      direct.CountOne = true;
      direct.ToOffset = ResultCursor->GetFieldDef(field.ResultNumber).Offset();
      plainColumnsOnly_ = false;
      continue;
    }
    if (!DirectColumnDefs(*ResultCursor, field, direct.Table, direct.From, direct.To)) {
      direct = {};
      if (!field.Calculated && field.Expression != nullptr) plainColumnsOnly_ = false;
      continue;
    }
    if (StoredAsGiven(*ResultCursor, *direct.To)) {
      direct.Column = StoredColumn(field);
      direct.FromOffset = direct.From->Offset();
      direct.ToOffset = direct.To->Offset();
      direct.Bytes = 1u + direct.To->PhysicalSize();
      plainColumns_.push_back(static_cast<uint32_t>(i));
    } else {
      plainColumnsOnly_ = false;
    }
  }
}

// A plain direct column (TDirectColumn::Bytes): the source's null byte and
// value, or zeros for NULL (a null byte other than 1), as SetFieldValueByDef
// stores them. False where StoreColumnBytes would refuse.
static bool CopyPlainColumn(const TOstrakExprToken& column, const TOstrakSourceTable& table, uint8_t type,
                            uint32_t from, uint32_t to, uint32_t bytes, uint8_t* row) {
  if (table.NoCurrentRow || column.DataType != type ||
      static_cast<size_t>(from) + bytes > table.RecordBuffer.size())
    return false;
  const uint8_t* source = table.RecordBuffer.data() + from;
  uint8_t* target = row + to;
  if (source[0] != 1) {
    std::memset(target, 0, bytes);
    return true;
  }
  // The common widths as fixed copies, which need no call.
  switch (bytes) {
    case 3: std::memcpy(target, source, 3); break;
    case 5: std::memcpy(target, source, 5); break;
    case 9: std::memcpy(target, source, 9); break;
    default: std::memcpy(target, source, bytes); break;
  }
  return true;
}

// Every column of the row copied in one pass (plainColumnsOnly_); false
// when one cannot be (no row now): the general pass then stores them all,
// the copied ones again alike.
bool TOstrakQueryManager::CopyPlainColumns(uint8_t* row) {
  for (const uint32_t i : plainColumns_) {
    const TDirectColumn& direct = directColumns_[i];
    if (!CopyPlainColumn(*direct.Column, *direct.Table, direct.To->DataType(), direct.FromOffset, direct.ToOffset,
                         direct.Bytes, row))
      return false;
  }
  return true;
}

void TOstrakQueryManager::ComputeResultColumns(uint8_t* row) {
  const bool settled = directColumns_.size() == ResultFields.size();
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    TOstrakResultField& field = *ResultFields[i];
    if (field.Calculated || field.Expression == nullptr) continue;
    if (settled) {
      const TDirectColumn& direct = directColumns_[i];
      if (direct.CountOne) {
        StoreCountOne(row + direct.ToOffset);
        continue;
      }
      if (direct.Bytes != 0 && CopyPlainColumn(*direct.Column, *direct.Table, direct.To->DataType(), direct.FromOffset,
                                               direct.ToOffset, direct.Bytes, row))
        continue;
      if (direct.From != nullptr &&
          StoreColumnBytes(*ResultCursor, field, *direct.Table, *direct.From, *direct.To, row))
        continue;
    } else if (field.AggregateKind == akNone && StoreColumnDirectly(*ResultCursor, field, row)) {
      continue;
    }
    TOstrakExprToken* source = field.Expression;
    if (field.AggregateKind != akNone) {
      if (CountOneAsGiven(*ResultCursor, field)) {
        StoreCountOne(row + ResultCursor->GetFieldDef(field.ResultNumber).Offset());
        continue;
      }
      if (field.CountStar) {
        TOstrakExprToken one;
        SetConstant(one, dtInteger, int32_t{1});
        StoreResultValue(field, row, one);
        continue;
      }
      source = field.Expression->GetParam(0);
      if (source == nullptr) continue;
    }
    EvaluateOnSourceRow(source);
    StoreResultValue(field, row, *source);
  }
}

void TOstrakQueryManager::ComputeExpressionColumns(uint8_t* row) {
  for (const auto& owned : ResultFields) {
    TOstrakResultField& field = *owned;
    if (!field.Calculated || field.HoldsAggregates || field.Expression == nullptr) continue;
    EvaluateOnSourceRow(field.Expression);
    StoreResultValue(field, row, *field.Expression);
  }
}

void TOstrakQueryManager::ComputePostAggregateColumns(uint8_t* row) {
  for (const auto& owned : ResultFields) {
    TOstrakResultField& field = *owned;
    if (!field.HoldsAggregates || field.Expression == nullptr) continue;
    EvaluateOnResultRow(field.Expression, row);
    StoreValue(*ResultCursor, field.ResultNumber, row, *field.Expression);
  }
}

// A candidate's row from a cleared buffer with the result's defaults;
// `perRow` is HasPerRowExpressions(), asked once per loop.
void TOstrakQueryManager::ComputeCandidateRow(uint8_t* row, bool perRow) {
  TOstrakCursor& result = *ResultCursor;
  // Without defaults ApplyDefaultValues clears the buffer itself.
  if (result.HasDefaultValues()) result.ClearRecordBuffer(row);
  result.ApplyDefaultValues(row);
  if (!plainColumnsOnly_ || !CopyPlainColumns(row)) ComputeResultColumns(row);
  if (perRow) ComputeExpressionColumns(row);
}

// The candidate loops.

bool TOstrakQueryManager::HasPerRowExpressions() const {
  for (const auto& field : ResultFields) {
    if (field->Calculated && !field->HoldsAggregates) return true;
  }
  return false;
}

bool TOstrakQueryManager::GenerateRows(bool distinct) {
  TOstrakCursor& result = *ResultCursor;
  TOstrakSourceTable* driver = FirstSourceTable();
  const size_t size = result.GetRecordSize();
  std::vector<uint8_t> row(size, 0), spare(size, 0);
  const TOstrakIndexDesc& primary = result.GetIndexDef(0);
  const bool keepIDs = SourceTables.size() == 1 && primary.FieldCount() == 1 &&
                       primary.FieldNumber(0) == kRecordIDFieldNumber;
  const bool savedKeep = result.KeepRecordIDs;
  if (keepIDs) result.KeepRecordIDs = true;
  struct RestoreKeep {
    TOstrakCursor& c;
    bool v;
    ~RestoreKeep() { c.KeepRecordIDs = v; }
  } restore{result, savedKeep};
  if (OrderByIndexUsable && driver != nullptr) driver->Cursor->SetIndexKeepingView(OrderByIndexNumber);
  const bool perRow = HasPerRowExpressions();
  SettleDirectColumns();
  const TUnsettle unsettle{*this};
  // The TOP row count is a limit of the loop unless the rows are kept in a
  // temporary index order (AddTopRow) or trimmed after it (DISTINCT).
  const bool top = TopCount >= 0 && SetQueries.empty() && (!HasOrderBy || !OrderByIndexUsable);
  TRowProgress progress;
  progress.Count = driver != nullptr ? driver->CandidateCount() : 0;
  // After the count: progress reports stay those of the walk of records.
  if (OrderByIndexUsable && !distinct) TakeOrderedKeyRows(driver);
  // The distinct rows kept so far, by the hash index's key prefix; under TOP
  // rows may leave again, and the table answers. The hash field is binary,
  // so the index compares two prefixes equal exactly when their bytes are:
  // a set of the prefixes tells the rows apart without the ordered compares.
  TByteStringSet kept(distinct ? result.KeyPrefixLength(1) : 0);
  std::vector<uint8_t> key(distinct ? kMaxKeyBufferSize : 0);
  // The digest depends on the row's bytes past the fixed part alone: a
  // candidate whose bytes equal a row seen before has a digest kept already
  // and is passed over without computing it (most DISTINCT candidates
  // repeat). Other candidates go through the digest as always, so the rows
  // kept are the same. Only while the rows are told apart by the digest
  // (the hash index), not under TOP, where kept rows may leave again, nor
  // with BLOB fields, whose bytes a candidate's own BLOB writes.
  const size_t repeatLength = size > kRecordFixedSize ? size - kRecordFixedSize : 0;
  const auto& keyFields = result.CurrentIndex().FieldNumbers;
  const bool byDigest = !keyFields.empty() && keyFields[0] == kRecordHashFieldNumber;
  const bool repeatCheck = distinct && !top && byDigest && repeatLength > 0 &&
                           repeatLength <= kMaxRepeatCheckBytes && result.GetBlobFieldCount() == 0;
  TByteStringSet seen(repeatCheck ? repeatLength : 0);
  int32_t rows = 0;
  bool candidate = FirstCandidate();
  while (candidate) {
    if (!ReportRowProgress(progress, false)) return false;
    if (!ScanExpressionHolds() || !RemainderHolds()) {
      ReleaseSourceBlobs();
      candidate = NextCandidate();
      continue;
    }
    ComputeCandidateRow(row.data(), perRow);
    if (RowLimitReached(rows)) break;
    if (keepIDs) std::memcpy(row.data() + 5, driver->RecordBuffer.data() + 5, 4);
    bool add = true;
    if (repeatCheck) add = seen.Insert(row.data() + kRecordFixedSize);
    if (distinct && add) {
      uint8_t digest[kHashSize];
      result.ComputeRecordHash(row.data(), digest);
      std::memcpy(row.data() + kHashOffset, digest, kHashSize);
      // "Distinct" is not unique: the hash is compared without the
      // RecordID tail of its keys.
      if (top) {
        add = !result.Find(false, row.data(), 1, false, 0, spare.data());
      } else {
        result.BuildKeyFromRecord(row.data(), key.data());
        add = kept.Insert(key.data());
      }
    }
    if (add) {
      if (top) {
        AddTopRow(row.data(), spare.data(), distinct);
      } else {
        // Only TOP reads the view while rows come: a private result's count
        // is settled when the view is rebuilt after the loop. An INTO table
        // keeps today's bytes, which the repositioned appends write.
        AppendResultRow(row.data(), distinct && !TargetTableName.empty(), distinct);
      }
      ++rows;
    }
    ReleaseSourceBlobs();
    candidate = NextCandidate();
  }
  return ReportRowProgress(progress, true);
}

bool TOstrakQueryManager::GeneratePlainRows() { return GenerateRows(false); }

bool TOstrakQueryManager::GenerateDistinctRows() {
  TOstrakCursor& result = *ResultCursor;
  const bool completed = GenerateRows(true);
  if (completed && TopCount >= 0 && SetQueries.empty()) TrimToTop();
  result.SetIndexKeepingView(0);
  return completed;
}

bool TOstrakQueryManager::GenerateIdentityRow() {
  TOstrakCursor& result = *ResultCursor;
  std::vector<uint8_t> row(result.GetRecordSize(), 0);
  result.ClearRecordBuffer(row.data());
  const TOstrakDatabaseManager* database = GetDatabase();
  const int32_t identity = database != nullptr ? database->LastIdentity : 0;
  result.SetFieldValue(1, row.data(), &identity, true, 0);
  AppendResultRow(row.data(), false);
  return true;
}

// IN (SELECT ...): this query is the sub-query; its result is filtered by
// its first column = the outer value of the current row.

TOstrakExprToken* TOstrakQueryManager::BuildSubQueryFilter(TOstrakExprToken& inToken) {
  TOstrakExprToken* outer = inToken.GetParam(0);
  TOstrakExprToken* column = inToken.GetParam(1);
  if (outer == nullptr || column == nullptr) RaiseExecutionError("Internal error: sub-query filter error");
  auto node = NewBooleanNode(tkBinaryOp, opEQ, "=");
  TOstrakExprToken* left = CopyExprTree(column);
  left->Context = nullptr;
  // The IN token carries the sub-query's text; the condition names the
  // column it stands for.
  const TOstrakResultField* named = ResultFields.empty() ? nullptr : ResultFields.front().get();
  left->Name = named != nullptr ? named->DisplayName : column->ColumnName;
  node->Left = left;
  left->Parent = node.get();
  TOstrakExprToken* right = FoldToConstant(*left, *outer, nullptr, LocaleID, SourceReader());
  right->Source = outer;
  node->Right = right;
  right->Parent = node.get();
  const TOstrakResultField* first = ResultFields.empty() ? nullptr : ResultFields.front().get();
  if (first != nullptr && first->Expression != nullptr && TOstrakExprVerifier::IsUpperLowerOfColumn(outer) &&
      TOstrakExprVerifier::IsUpperLowerOfColumn(first->Expression) && outer->Code == first->Expression->Code) {
    node->CaseInsensitive = true;
  }
  return node.release();
}

bool TOstrakQueryManager::FilterSubQueryResult(TOstrakExprToken& inToken) {
  if (ResultCursor == nullptr) RaiseExecutionError("Internal error: sub-query has no result");
  TOstrakCursor& result = *ResultCursor;
  if (SubQueryFilter == 0) {
    TOstrakExprToken* tree = BuildSubQueryFilter(inToken);
    std::string text;
    if (PlanWanted()) ExprTreeToText(tree, text);
    uint32_t handle = 0;
    result.AddFilter(nullptr, tree, true, TOstrakMethodRef{}, true, true, false, false, handle);
    if (PlanWanted()) {
      const TOstrakFilter* filter = result.GetFilter(handle);
      const uint8_t level = filter != nullptr ? filter->OptimizeLevel : 0;
      const uint64_t cost = filter != nullptr && filter->Tree != nullptr ? filter->Tree->EstimatedCost : 0;
      AddPlanLine("Sub-Query Execution");
      AddPlanLine(std::string(19, '-'));
      AddPlanLine("");
      AddPlanExpression(text);
      AddPlanLine(std::string(filter != nullptr && filter->Reordered ? "has been rewritten and is " : "is ") +
                  OptimizationLevelText(level) + " and is estimated to cost " + std::to_string(cost) +
                  " bytes per candidate row");
      AddPlanLine("");
    }
    result.ActivateFilter(handle);
    SubQueryFilter = handle;
  } else {
    result.RefreshFilterParams(SubQueryFilter, SourceReader(), LocaleID);
  }
  return result.GetRecordCount() > 0;
}

}  // namespace ostrak

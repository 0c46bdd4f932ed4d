// Aggregates, GROUP BY and HAVING (TOstrakQueryManager): the one grouped row
// of a query with aggregates only, the grouped rows of GROUP BY, the
// running-sum, finishing and HAVING passes, and the preparation check that
// ties HAVING aggregates to the select list.
//
// Rules kept:
// - The accumulator of a group is its row, kept in memory (in the result
//   table for list aggregates and BLOB columns); every later candidate of
//   the group is computed into a second buffer and folded in. Groups are
//   told apart as the group index's first key fields compare.
// - A null field has zeroed value bytes, so an accumulator that started from
//   a NULL adds from zero. A row that starts an accumulator stores a NULL
//   COUNT as 0: SQL's COUNT is never NULL.
// - An AVG whose sum lives in a 32-bit column (INTEGER from SMALLINT or
//   WORD, DATE, TIME) keeps its sum in 64 bits beside the row, keyed by the
//   row's physical record number (0 for the single aggregate row), so long
//   groups do not wrap; the column itself still carries the 32-bit sum.
// - Integer adds wrap explicitly; DECIMAL goes through currency.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/util/Bcd.h"

namespace ostrak {

namespace {

constexpr uint32_t kPhysical = 255;
constexpr uint8_t kReadWrite = 2;

template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int64_t Add64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t Currency(const uint8_t* p) {
  TBcd bcd;
  std::memcpy(&bcd, p, sizeof bcd);
  return BcdToCurrency(bcd);
}

void StoreCurrency(uint8_t* p, int64_t currency, uint8_t scale) {
  TBcd bcd;
  CurrToBcdScaled(scale, bcd, currency);
  std::memcpy(p, &bcd, sizeof bcd);
}

// Quotient rounded to the nearest integer, ties to even.
int64_t DivideRoundEven(int64_t value, int64_t count) {
  int64_t q = value / count;
  const int64_t r = value % count;
  const uint64_t twice = static_cast<uint64_t>(r < 0 ? -r : r) * 2;
  const uint64_t c = static_cast<uint64_t>(count);
  const bool negative = (value < 0) != (count < 0);
  if (twice > c || (twice == c && (q % 2) != 0)) q += negative ? -1 : 1;
  return q;
}

bool IsThirtyTwoBitSum(uint8_t type) { return type == dtInteger || type == dtDate || type == dtTime; }

// An aggregate node of HAVING against a select-list aggregate: same shape,
// same functions and constants, columns by name (a table name only when the
// HAVING side gives one). Columns inside HAVING aggregates are not resolved
// yet, so the typed comparison of whole trees may miss.
bool SameAggregate(const TOstrakExprToken* having, const TOstrakExprToken* column) {
  if (having == nullptr || column == nullptr) return having == column;
  if (having->Kind != column->Kind) return false;
  if (having->Kind == tkColumn) {
    if (CompareTextIgnoreCase(having->ColumnName, column->ColumnName) != 0) return false;
    return having->TableName.empty() || CompareTextIgnoreCase(having->TableName, column->TableName) == 0;
  }
  if (having->Kind == tkConstant) return having->SameAs(*column);
  if (having->Code != column->Code || having->ParamCount() != column->ParamCount()) return false;
  if (!SameAggregate(having->Left, column->Left) || !SameAggregate(having->Right, column->Right)) return false;
  for (int32_t i = 0; i < having->ParamCount(); ++i) {
    if (!SameAggregate(having->GetParam(i), column->GetParam(i))) return false;
  }
  return true;
}

// The groups met so far, by the key prefix of the cursor's current index
// that holds the group fields. Keys whose steps all compare as bytes are
// equal exactly when their bytes are, so they are hashed; a text compared
// by locale can be equal in other bytes, so such keys are kept in the
// index's order.
class TGroupKeys {
 public:
  TGroupKeys(const TOstrakCursor& cursor, uint32_t fieldCount)
      : length_(cursor.KeyPrefixLength(fieldCount)),
        bytewise_(cursor.KeyPrefixBytewise(fieldCount)),
        ordered_(Less{&cursor, length_}) {}

  // The group of `key` (a whole key buffer), or SIZE_MAX.
  size_t Find(const uint8_t* key) const {
    const std::string prefix = Prefix(key);
    if (bytewise_) {
      const auto found = hashed_.find(prefix);
      return found != hashed_.end() ? found->second : SIZE_MAX;
    }
    const auto found = ordered_.find(prefix);
    return found != ordered_.end() ? found->second : SIZE_MAX;
  }

  void Add(const uint8_t* key, size_t group) {
    if (bytewise_) {
      hashed_.emplace(Prefix(key), group);
    } else {
      ordered_.emplace(Prefix(key), group);
    }
  }

 private:
  struct Less {
    const TOstrakCursor* cursor;
    uint16_t length;
    bool operator()(const std::string& a, const std::string& b) const {
      return cursor->CompareKeys(a.data(), b.data(), length) < 0;
    }
  };
  std::string Prefix(const uint8_t* key) const { return std::string(reinterpret_cast<const char*>(key), length_); }

  uint16_t length_;
  bool bytewise_;
  std::unordered_map<std::string, size_t> hashed_;
  std::map<std::string, size_t, Less> ordered_;
};

}  // namespace

// Preparation.

void TOstrakQueryManager::CheckHavingAggregates() { MatchHavingAggregates(HavingExpr); }

void TOstrakQueryManager::MatchHavingAggregates(TOstrakExprToken* node) {
  if (node == nullptr) return;
  if (node->Kind == tkFunction && IsAggregateCode(node->Code)) {
    TOstrakResultField* field = FindResultFieldByExpression(node);
    for (size_t i = 0; field == nullptr && i < ResultFields.size(); ++i) {
      const TOstrakResultField& f = *ResultFields[i];
      if (f.AggregateKind != akNone && SameAggregate(node, f.Expression)) field = ResultFields[i].get();
    }
    if (field == nullptr) {
      Verifier().RaiseErrorAt(node->Line, node->Column, "Expression in HAVING clause not found in source columns");
    }
    node->Source = field;
    ReplaceAggregateReferences(node);
    return;
  }
  MatchHavingAggregates(node->Left);
  MatchHavingAggregates(node->Right);
  for (int32_t i = 0; i < node->ParamCount(); ++i) MatchHavingAggregates(node->GetParam(i));
}

// Folding one value.

void TOstrakQueryManager::CombineAggregate(uint8_t kind, uint8_t dataType, bool accumulatorNull,
                                           uint8_t* accumulator, const uint8_t* value, uint8_t scale,
                                           uint16_t size) {
  switch (kind) {
    case akCount:
      Store(accumulator, Add32(LoadBytes<int32_t>(accumulator), 1));
      return;
    case akStdDev:
      Store(accumulator, LoadBytes<double>(accumulator) + LoadBytes<double>(value));
      return;
    case akSum:
    case akRunSum:
    case akAvg:
      switch (dataType) {
        case dtDate: case dtInteger: case dtTime:
          Store(accumulator, Add32(LoadBytes<int32_t>(accumulator), LoadBytes<int32_t>(value)));
          return;
        case dtFloat: case dtTimestamp:
          Store(accumulator, LoadBytes<double>(accumulator) + LoadBytes<double>(value));
          return;
        case dtBCD:
          StoreCurrency(accumulator,
                        Add64(accumulatorNull ? 0 : Currency(accumulator), Currency(value)), scale);
          return;
        case dtLargeInt:
          Store(accumulator, Add64(LoadBytes<int64_t>(accumulator), LoadBytes<int64_t>(value)));
          return;
        default:
          return;
      }
    case akMin:
    case akMax:
      break;
    default:
      return;
  }
  const bool wantLess = kind == akMin;
  if (accumulatorNull) {
    std::memcpy(accumulator, value, size);
    return;
  }
  int order = 0;
  switch (dataType) {
    case dtString: {
      // Field texts end within their size; compared as terminated copies.
      std::string a(reinterpret_cast<const char*>(accumulator), size);
      std::string b(reinterpret_cast<const char*>(value), size);
      order = LocaleCompareStr(LocaleID, b.c_str(), a.c_str(), false, 0);
      break;
    }
    case dtDate: case dtInteger: case dtTime: {
      const int32_t a = LoadBytes<int32_t>(accumulator), b = LoadBytes<int32_t>(value);
      order = b < a ? -1 : (b > a ? 1 : 0);
      break;
    }
    case dtSmallInt: {
      const int16_t a = LoadBytes<int16_t>(accumulator), b = LoadBytes<int16_t>(value);
      order = b < a ? -1 : (b > a ? 1 : 0);
      break;
    }
    case dtWord: {
      const uint16_t a = LoadBytes<uint16_t>(accumulator), b = LoadBytes<uint16_t>(value);
      order = b < a ? -1 : (b > a ? 1 : 0);
      break;
    }
    case dtFloat: case dtTimestamp: {
      const double a = LoadBytes<double>(accumulator), b = LoadBytes<double>(value);
      order = b < a ? -1 : (b > a ? 1 : 0);
      break;
    }
    case dtBCD: {
      const int64_t a = Currency(accumulator), b = Currency(value);
      if ((wantLess && b < a) || (!wantLess && b > a)) StoreCurrency(accumulator, b, scale);
      return;
    }
    case dtLargeInt: {
      const int64_t a = LoadBytes<int64_t>(accumulator), b = LoadBytes<int64_t>(value);
      order = b < a ? -1 : (b > a ? 1 : 0);
      break;
    }
    default:
      return;
  }
  if ((wantLess && order < 0) || (!wantLess && order > 0)) std::memcpy(accumulator, value, size);
}

// One field's value bytes and null state out of a result row.
struct TOstrakQueryManager::TFieldValue {
  std::vector<uint8_t> Bytes;
  bool IsNull = true;
};

void TOstrakQueryManager::ReadAggregateField(uint16_t fieldNo, const uint8_t* row, TFieldValue& value) {
  const TOstrakFieldDesc& def = ResultCursor->GetFieldDef(fieldNo);
  value.Bytes.assign(static_cast<size_t>(def.PhysicalSize()) + 8, 0);
  ResultCursor->GetFieldValue(fieldNo, row, value.Bytes.data(), value.IsNull);
  if (value.IsNull) std::fill(value.Bytes.begin(), value.Bytes.end(), 0);
}

// The bytes a fold of `kind` reads and writes for a value of `type`; 0 when
// the fold is not a plain load and store of that many bytes (texts, DECIMAL,
// BOOLEAN, sums of small integers).
static uint16_t FoldWidth(uint8_t kind, uint8_t type) {
  switch (kind) {
    case akCount:
      return type == dtInteger ? 4 : 0;
    case akStdDev:
      return type == dtFloat ? 8 : 0;
    case akSum:
    case akRunSum:
    case akAvg:
    case akMin:
    case akMax:
      switch (type) {
        case dtDate: case dtInteger: case dtTime: return 4;
        case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
        case dtSmallInt: case dtWord: return kind == akMin || kind == akMax ? 2 : 0;
        default: return 0;
      }
    default:
      return 0;
  }
}

// The field a fold may work on in the rows themselves, or null: a value of
// exactly FoldWidth bytes behind its null byte, in a result without computed
// fields, so that reading it out, folding and storing it back (FoldValue)
// would change those bytes alone, and as the fold does here.
static const TOstrakFieldDesc* InPlaceFoldField(const TOstrakCursor& result, uint16_t fieldNo, uint8_t kind) {
  if (fieldNo == 0 || result.HasComputedFields()) return nullptr;
  const TOstrakFieldDesc& def = result.GetFieldDef(fieldNo);
  if (def.Number() >= kRecordHashFieldNumber || def.Calculated() != 0) return nullptr;
  const uint16_t width = FoldWidth(kind, def.DataType());
  if (width == 0 || def.PhysicalSize() != width ||
      static_cast<size_t>(def.Offset()) + 1u + width > result.GetRecordSize())
    return nullptr;
  return &def;
}

const TOstrakFieldDesc* TOstrakQueryManager::FoldFieldInPlace(uint16_t fieldNo, uint8_t kind) {
  // The result's layout stands while a loop folds into it: each field is
  // looked at once per loop (a field is folded by one kind; another kind
  // looks again).
  if (fieldNo >= foldFields_.size()) foldFields_.resize(fieldNo + 1u);
  TFoldField& known = foldFields_[fieldNo];
  if (!known.Known || known.Kind != kind) {
    known.Def = InPlaceFoldField(*ResultCursor, fieldNo, kind);
    known.Kind = kind;
    known.Known = true;
  }
  return known.Def;
}

bool TOstrakQueryManager::FoldInPlace(uint16_t fieldNo, uint8_t kind, const uint8_t* newRow, uint8_t* accumulator) {
  const TOstrakFieldDesc* def = FoldFieldInPlace(fieldNo, kind);
  if (def == nullptr) return false;
  const uint8_t* value = newRow + def->Offset();
  uint8_t* acc = accumulator + def->Offset();
  const uint16_t size = def->PhysicalSize();
  const bool accNull = acc[0] != 1;
  // A null value leaves the accumulator, but a COUNT is never NULL. A null
  // accumulator folds (or is stored) as zeros, as its value read out would.
  if (value[0] != 1 && kind != akCount) return true;
  if (accNull) std::memset(acc + 1, 0, size);
  if (value[0] != 1) {
    acc[0] = 1;
    return true;
  }
  CombineAggregate(kind, def->DataType(), accNull, acc + 1, value + 1, def->Scale(), size);
  acc[0] = 1;
  return true;
}

void TOstrakQueryManager::FoldField(uint16_t fieldNo, uint8_t kind, const uint8_t* newRow, uint8_t* accumulator) {
  if (fieldNo == 0 || FoldInPlace(fieldNo, kind, newRow, accumulator)) return;
  TFieldValue value;
  ReadAggregateField(fieldNo, newRow, value);
  FoldValue(fieldNo, kind, value, accumulator);
}

void TOstrakQueryManager::FoldValue(uint16_t fieldNo, uint8_t kind, const TFieldValue& value, uint8_t* accumulator) {
  TFieldValue acc;
  ReadAggregateField(fieldNo, accumulator, acc);
  if (value.IsNull) {
    if (kind == akCount) ResultCursor->SetFieldValue(fieldNo, accumulator, acc.Bytes.data(), true, 0);
    return;
  }
  const TOstrakFieldDesc& def = ResultCursor->GetFieldDef(fieldNo);
  CombineAggregate(kind, def.DataType(), acc.IsNull, acc.Bytes.data(), value.Bytes.data(), def.Scale(),
                   def.PhysicalSize());
  ResultCursor->SetFieldValue(fieldNo, accumulator, acc.Bytes.data(), true, 0);
}

void TOstrakQueryManager::AppendListValue(uint16_t fieldNo, const std::string& separator, uint8_t* newRow,
                                          uint8_t* accumulator) {
  TOstrakCursor& result = *ResultCursor;
  TFieldValue value;
  ReadAggregateField(fieldNo, newRow, value);
  if (value.IsNull) return;
  uint32_t size = 0;
  result.GetBlobSize(fieldNo, newRow, size, false);
  std::vector<char> content(size);
  uint32_t read = 0;
  if (size > 0) result.GetBlob(fieldNo, newRow, 0, content.data(), size, read, false);
  result.FreeBlob(fieldNo, newRow, false);
  uint32_t at = 0;
  result.OpenBlob(fieldNo, accumulator, kReadWrite, false, false, at);
  // The first value of a group that began with NULL has nothing before it.
  if (at > 0 && !separator.empty()) {
    result.PutBlob(fieldNo, accumulator, at, separator.data(), static_cast<uint32_t>(separator.size()), false);
    at += static_cast<uint32_t>(separator.size());
  }
  if (read > 0) result.PutBlob(fieldNo, accumulator, at, content.data(), read, false);
}

void TOstrakQueryManager::AccumulateAggregates(uint8_t* newRow, uint8_t* accumulator) {
  const uint32_t key = TOstrakCursor::GetRecordPhysicalNo(accumulator);
  size_t wide = 0;
  for (const auto& owned : ResultFields) {
    const TOstrakResultField& field = *owned;
    if (field.AggregateKind == akNone) continue;
    if (field.AggregateKind == akList) {
      AppendListValue(field.ResultNumber, field.ListSeparator, newRow, accumulator);
      continue;
    }
    // Folded in the rows where the field allows it, else through the value
    // read out: the same bytes either way.
    const TOstrakFieldDesc* def = FoldFieldInPlace(field.ResultNumber, field.AggregateKind);
    TFieldValue value;
    if (def == nullptr) ReadAggregateField(field.ResultNumber, newRow, value);
    const bool isNull = def != nullptr ? newRow[def->Offset()] != 1 : value.IsNull;
    if (IsWideAvg(field)) {
      if (!isNull) {
        const uint8_t* bytes = def != nullptr ? newRow + def->Offset() + 1 : value.Bytes.data();
        std::vector<int64_t>& sums = wideAvgSums_[key];
        sums.resize(std::max(sums.size(), wide + 1), 0);
        sums[wide] = Add64(sums[wide], LoadBytes<int32_t>(bytes));
      }
      ++wide;
    }
    if (def != nullptr)
      FoldInPlace(field.ResultNumber, field.AggregateKind, newRow, accumulator);
    else
      FoldValue(field.ResultNumber, field.AggregateKind, value, accumulator);
    if (isNull) continue;
    if (field.AggregateKind == akAvg) FoldField(field.HiddenCountNumber, akCount, newRow, accumulator);
    if (field.AggregateKind == akStdDev) {
      FoldField(field.HiddenSumNumber, akSum, newRow, accumulator);
      FoldField(field.HiddenCountNumber, akCount, newRow, accumulator);
    }
  }
}

bool TOstrakQueryManager::IsWideAvg(const TOstrakResultField& field) const {
  return field.AggregateKind == akAvg && IsThirtyTwoBitSum(field.ResultDataType);
}

// A row that starts an accumulator: NULL counts become 0, and the 64-bit
// sums of the row's wide AVG columns are returned.
std::vector<int64_t> TOstrakQueryManager::StartAccumulator(uint8_t* row) {
  std::vector<int64_t> sums;
  for (const auto& owned : ResultFields) {
    const TOstrakResultField& field = *owned;
    if (field.AggregateKind == akCount) {
      TFieldValue value;
      ReadAggregateField(field.ResultNumber, row, value);
      if (value.IsNull) ResultCursor->SetFieldValue(field.ResultNumber, row, value.Bytes.data(), true, 0);
    } else if (IsWideAvg(field)) {
      TFieldValue value;
      ReadAggregateField(field.ResultNumber, row, value);
      sums.push_back(value.IsNull ? 0 : LoadBytes<int32_t>(value.Bytes.data()));
    }
  }
  return sums;
}

// Finishing.

void TOstrakQueryManager::FinalizeAggregates(uint8_t* row) {
  const auto found = wideAvgSums_.find(TOstrakCursor::GetRecordPhysicalNo(row));
  size_t wide = 0;
  for (const auto& owned : ResultFields) {
    const TOstrakResultField& field = *owned;
    if (field.AggregateKind == akAvg) {
      int64_t wideSum = 0;
      if (IsWideAvg(field)) {
        if (found != wideAvgSums_.end() && wide < found->second.size()) wideSum = found->second[wide];
        ++wide;
      }
      FinalizeAvg(field, row, wideSum);
    } else if (field.AggregateKind == akStdDev) {
      FinalizeStdDev(field, row);
    }
  }
}

void TOstrakQueryManager::FinalizeAvg(const TOstrakResultField& field, uint8_t* row, int64_t wideSum) {
  TFieldValue sum, count;
  ReadAggregateField(field.ResultNumber, row, sum);
  if (sum.IsNull) return;
  if (field.HiddenCountNumber != 0) ReadAggregateField(field.HiddenCountNumber, row, count);
  const int64_t n = count.IsNull ? 0 : LoadBytes<int32_t>(count.Bytes.data());
  const TOstrakFieldDesc& def = ResultCursor->GetFieldDef(field.ResultNumber);
  uint8_t* bytes = sum.Bytes.data();
  switch (def.DataType()) {
    case dtDate: case dtInteger: case dtTime:
      Store(bytes, static_cast<int32_t>(n == 0 ? 0 : wideSum / n));
      break;
    case dtFloat: case dtTimestamp:
      Store(bytes, n == 0 ? 0.0 : LoadBytes<double>(bytes) / static_cast<double>(n));
      break;
    case dtBCD:
      StoreCurrency(bytes, n == 0 ? 0 : DivideRoundEven(Currency(bytes), n), def.Scale());
      break;
    case dtLargeInt: {
      const int64_t s = LoadBytes<int64_t>(bytes);
      // The one quotient that overflows is the lowest value over -1.
      Store(bytes, n == 0 ? int64_t{0} : (s == std::numeric_limits<int64_t>::min() && n == -1 ? s : s / n));
      break;
    }
    default:
      return;
  }
  ResultCursor->SetFieldValue(field.ResultNumber, row, bytes, true, 0);
}

void TOstrakQueryManager::FinalizeStdDev(const TOstrakResultField& field, uint8_t* row) {
  TFieldValue squares, sum, count;
  ReadAggregateField(field.ResultNumber, row, squares);
  if (field.HiddenSumNumber == 0) return;
  ReadAggregateField(field.HiddenSumNumber, row, sum);
  if (sum.IsNull) return;
  if (field.HiddenCountNumber != 0) ReadAggregateField(field.HiddenCountNumber, row, count);
  const int64_t n = count.IsNull ? 0 : LoadBytes<int32_t>(count.Bytes.data());
  const double s = LoadBytes<double>(sum.Bytes.data());
  const double q = LoadBytes<double>(squares.Bytes.data());
  double x = q - (n == 0 ? 0.0 : s * s / static_cast<double>(n));
  // Rounding leaves equal values slightly below zero; their spread is 0.
  if (x < 0 || std::isnan(x)) x = 0;
  const double deviation = n <= 1 ? 0.0 : std::sqrt(x / static_cast<double>(n - 1));
  ResultCursor->SetFieldValue(field.ResultNumber, row, &deviation, true, 0);
}

// Running sums over the grouped rows.

void TOstrakQueryManager::StartRunningSums(uint8_t* row, uint8_t* running) {
  for (const auto& owned : ResultFields) {
    const TOstrakResultField& field = *owned;
    if (field.AggregateKind != akRunSum) continue;
    TFieldValue value;
    ReadAggregateField(field.ResultNumber, row, value);
    if (!value.IsNull) ResultCursor->SetFieldValue(field.ResultNumber, running, value.Bytes.data(), true, 0);
  }
}

void TOstrakQueryManager::AddRunningSums(uint8_t* row, uint8_t* running) {
  for (const auto& owned : ResultFields) {
    const TOstrakResultField& field = *owned;
    if (field.AggregateKind != akRunSum) continue;
    const uint16_t fieldNo = field.ResultNumber;
    TFieldValue value, total;
    ReadAggregateField(fieldNo, row, value);
    ReadAggregateField(fieldNo, running, total);
    if (!value.IsNull) {
      const TOstrakFieldDesc& def = ResultCursor->GetFieldDef(fieldNo);
      CombineAggregate(akRunSum, def.DataType(), total.IsNull, total.Bytes.data(), value.Bytes.data(), def.Scale(),
                       def.PhysicalSize());
      total.IsNull = false;
      ResultCursor->SetFieldValue(fieldNo, running, total.Bytes.data(), true, 0);
    }
    if (!total.IsNull) ResultCursor->SetFieldValue(fieldNo, row, total.Bytes.data(), true, 0);
  }
}

bool TOstrakQueryManager::HavingHolds(uint8_t* row) {
  if (HavingExpr == nullptr) return true;
  EvaluateOnResultRow(HavingExpr, row);
  return ValueIsTrue(*HavingExpr);
}

// The single grouped row.

// MIN or MAX read through an index of the driver: the first candidate whose
// argument is not null, from the end the index orders it first.
bool TOstrakQueryManager::AggregateFromIndex(const TOstrakResultField& column, uint8_t* row, bool& found) {
  TOstrakSourceTable* driver = FirstSourceTable();
  TOstrakCursor& cursor = *driver->Cursor;
  cursor.SetIndexKeepingView(AggregateIndexNumber);
  const bool ascending = cursor.GetIndexDef(AggregateIndexNumber).FieldDescending(0) == 0;
  const bool forward = (column.AggregateKind == akMin) == ascending;
  TOstrakExprToken* argument = column.Expression->GetParam(0);
  TRowProgress progress;
  progress.Count = cursor.GetRecordCount();
  bool completed = true;
  found = false;
  try {
    bool candidate = forward ? FirstCandidate() : LastCandidate();
    while (candidate) {
      if (!ReportRowProgress(progress, false)) {
        completed = false;
        break;
      }
      EvaluateOnSourceRow(argument);
      if (!argument->IsNull && ScanExpressionHolds() && RemainderHolds()) {
        ComputeCandidateRow(row, HasPerRowExpressions());
        found = true;
        break;
      }
      ReleaseSourceBlobs();
      candidate = forward ? NextCandidate() : PriorCandidate();
    }
  } catch (...) {
    cursor.SetIndexKeepingView(kPhysical);
    throw;
  }
  cursor.SetIndexKeepingView(kPhysical);
  ReleaseSourceBlobs();
  return completed;
}

bool TOstrakQueryManager::GenerateAggregateRow() {
  TOstrakCursor& result = *ResultCursor;
  wideAvgSums_.clear();
  const size_t size = result.GetRecordSize();
  std::vector<uint8_t> row(size, 0), next(size, 0);
  bool completed = true;
  bool any = false;
  const TOstrakResultField* first = nullptr;
  for (const auto& field : ResultFields) {
    if (!field->Hidden) {
      first = field.get();
      break;
    }
  }
  const bool shortcut = AggregateIndexUsable && first != nullptr && !HasScanExpression && UnoptimizedWhere == nullptr;
  TRowProgress progress;
  if (shortcut && first->AggregateKind == akCount) {
    result.ClearRecordBuffer(row.data());
    const int32_t count = static_cast<int32_t>(FirstSourceTable()->Cursor->GetRecordCount());
    result.SetFieldValue(first->ResultNumber, row.data(), &count, true, 0);
    any = true;
  } else if (shortcut && (first->AggregateKind == akMin || first->AggregateKind == akMax)) {
    completed = AggregateFromIndex(*first, row.data(), any);
    if (any) wideAvgSums_[0] = StartAccumulator(row.data());
  } else {
    progress.Count = FirstSourceTable() != nullptr ? FirstSourceTable()->Cursor->GetRecordCount() : 0;
    const bool perRow = HasPerRowExpressions();
    SettleDirectColumns();
    const TUnsettle unsettle{*this};
    bool candidate = FirstCandidate();
    while (candidate) {
      if (!ReportRowProgress(progress, false)) {
        completed = false;
        break;
      }
      if (ScanExpressionHolds() && RemainderHolds()) {
        if (!any) {
          ComputeCandidateRow(row.data(), perRow);
          wideAvgSums_[0] = StartAccumulator(row.data());
          any = true;
        } else {
          ComputeCandidateRow(next.data(), perRow);
          AccumulateAggregates(next.data(), row.data());
        }
      }
      ReleaseSourceBlobs();
      candidate = NextCandidate();
    }
  }
  if (!completed) return false;
  if (!any) {
    result.ClearRecordBuffer(row.data());
    StartAccumulator(row.data());
  }
  if (HasAvg || HasStdDev) FinalizeAggregates(row.data());
  if (HasAggregateExpressions) ComputePostAggregateColumns(row.data());
  if (!RowLimitReached(0)) AppendResultRecord(row.data(), false);
  wideAvgSums_.clear();
  return ReportRowProgress(progress, true);
}

// GROUP BY.

// The groups in memory: a candidate's group is found by the first key
// fields of the group index (TGroupKeys), and its accumulator row is folded
// in memory; each group row is appended once, in the order the groups
// appeared, when the candidates are done or a stop ends them (the rows made
// so far stay, as in the table path).
bool TOstrakQueryManager::GenerateGroupedRows() {
  TOstrakCursor& result = *ResultCursor;
  if (HasListColumns() || result.GetBlobFieldCount() > 0) return GenerateGroupedRowsInTable();
  wideAvgSums_.clear();
  const size_t size = result.GetRecordSize();
  TOstrakSourceTable* driver = FirstSourceTable();
  TRowProgress progress;
  progress.Count = driver != nullptr ? driver->Cursor->GetRecordCount() : 0;
  result.SetIndexKeepingView(1);
  TGroupKeys groupOf(result, static_cast<uint32_t>(GroupByFields.size()));
  std::vector<std::vector<uint8_t>> groups;
  std::vector<uint8_t> row(size, 0), key(kMaxKeyBufferSize, 0);
  const bool perRow = HasPerRowExpressions();
  SettleDirectColumns();
  const TUnsettle unsettle{*this};
  bool completed = true;
  bool candidate = FirstCandidate();
  while (candidate) {
    if (!ReportRowProgress(progress, false)) {
      completed = false;
      break;
    }
    if (ScanExpressionHolds() && RemainderHolds()) {
      ComputeCandidateRow(row.data(), perRow);
      result.BuildKeyFromRecord(row.data(), key.data());
      const size_t found = groupOf.Find(key.data());
      if (found < groups.size()) {
        AccumulateAggregates(row.data(), groups[found].data());
      } else {
        if (MaxRowCount >= 0 && groups.size() >= static_cast<size_t>(MaxRowCount)) break;
        // The ordinal stands for the record number until the append.
        const uint32_t ordinal = static_cast<uint32_t>(groups.size() + 1);
        TOstrakCursor::SetRecordPhysicalNo(row.data(), ordinal);
        std::vector<int64_t> sums = StartAccumulator(row.data());
        if (!sums.empty()) wideAvgSums_[ordinal] = std::move(sums);
        groupOf.Add(key.data(), groups.size());
        groups.push_back(row);
      }
    }
    ReleaseSourceBlobs();
    candidate = NextCandidate();
  }
  AppendGroupRows(groups);
  if (!completed) return false;
  FinishGroups();
  wideAvgSums_.clear();
  if (TopCount >= 0 && SetQueries.empty()) TrimToTop();
  result.SetIndexKeepingView(0);
  return ReportRowProgress(progress, true);
}

void TOstrakQueryManager::AppendGroupRows(std::vector<std::vector<uint8_t>>& groups) {
  std::unordered_map<uint32_t, std::vector<int64_t>> byOrdinal;
  byOrdinal.swap(wideAvgSums_);
  for (size_t i = 0; i < groups.size(); ++i) {
    uint8_t* row = groups[i].data();
    // Repositioned: the next steps read the result's view.
    AppendResultRecord(row, true);
    const auto sums = byOrdinal.find(static_cast<uint32_t>(i + 1));
    if (sums != byOrdinal.end()) wideAvgSums_[TOstrakCursor::GetRecordPhysicalNo(row)] = std::move(sums->second);
  }
}

bool TOstrakQueryManager::GenerateGroupedRowsInTable() {
  TOstrakCursor& result = *ResultCursor;
  wideAvgSums_.clear();
  const size_t size = result.GetRecordSize();
  std::vector<uint8_t> row(size, 0), found(size, 0);
  const int32_t keyFields = static_cast<int32_t>(GroupByFields.size());
  const bool lists = HasListColumns();
  TOstrakSourceTable* driver = FirstSourceTable();
  TRowProgress progress;
  progress.Count = driver != nullptr ? driver->Cursor->GetRecordCount() : 0;
  result.SetIndexKeepingView(1);
  const bool perRow = HasPerRowExpressions();
  SettleDirectColumns();
  const TUnsettle unsettle{*this};
  int32_t groups = 0;
  bool candidate = FirstCandidate();
  while (candidate) {
    if (!ReportRowProgress(progress, false)) return false;
    if (ScanExpressionHolds() && RemainderHolds()) {
      ComputeCandidateRow(row.data(), perRow);
      if (result.Find(false, row.data(), keyFields, false, 0, found.data())) {
        TOstrakCursor::SetRecordPhysicalNo(found.data(), result.GetPhysicalRecNo());
        AccumulateAggregates(row.data(), found.data());
        result.ModifyRecord(found.data(), true, false, false);
      } else {
        if (MaxRowCount >= 0 && groups >= MaxRowCount) break;
        std::vector<int64_t> sums = StartAccumulator(row.data());
        // Repositioned: the next lookup reads the result's view.
        AppendResultRecord(row.data(), true);
        if (!sums.empty()) wideAvgSums_[TOstrakCursor::GetRecordPhysicalNo(row.data())] = std::move(sums);
        ++groups;
      }
      if (lists) result.FreeAllBlobs(true, true);
    }
    ReleaseSourceBlobs();
    candidate = NextCandidate();
  }
  FinishGroups();
  wideAvgSums_.clear();
  if (TopCount >= 0 && SetQueries.empty()) TrimToTop();
  result.SetIndexKeepingView(0);
  return ReportRowProgress(progress, true);
}

bool TOstrakQueryManager::HasListColumns() const {
  for (const auto& field : ResultFields) {
    if (field->AggregateKind == akList) return true;
  }
  return false;
}

void TOstrakQueryManager::FinishGroups() {
  TOstrakCursor& result = *ResultCursor;
  std::vector<uint8_t> record(result.GetRecordSize(), 0), running(result.GetRecordSize(), 0);
  if (HasRunSum) {
    result.SetIndexKeepingView(0);
    result.ClearRecordBuffer(running.data());
    result.SetToBegin();
    bool first = true;
    while (result.GetNextRecord(record.data()) == 0) {
      if (first) {
        StartRunningSums(record.data(), running.data());
        first = false;
      } else {
        AddRunningSums(record.data(), running.data());
      }
      result.ModifyRecord(record.data(), true, false, false);
    }
  }
  if (HasAvg || HasStdDev || HasAggregateExpressions) {
    result.SetIndexKeepingView(1);
    result.SetToBegin();
    while (result.GetNextRecord(record.data()) == 0) {
      TOstrakCursor::SetRecordPhysicalNo(record.data(), result.GetPhysicalRecNo());
      if (HasAvg || HasStdDev) FinalizeAggregates(record.data());
      if (HasAggregateExpressions) ComputePostAggregateColumns(record.data());
      result.ModifyRecord(record.data(), true, false, false);
    }
  }
  if (HasHaving && HavingExpr != nullptr) {
    result.SetToBegin();
    uint16_t status = result.GetNextRecord(record.data());
    while (status == 0) {
      if (HavingHolds(record.data())) {
        status = result.GetNextRecord(record.data());
      } else {
        // The cursor lands on a neighbour, which is examined next (a kept
        // one again costs one more test).
        result.DeleteRecord(record.data(), true);
        status = result.GetRecordCount() == 0 ? 1 : result.GetCurRecord(record.data(), false);
      }
    }
  }
}

void TOstrakQueryManager::TrimToTop() {
  TOstrakCursor& result = *ResultCursor;
  result.SetIndexKeepingView(0);
  // Rows appended without repositioning (UNION ALL) are not in the view's
  // count until the view is rebuilt.
  result.ResetView();
  std::vector<uint8_t> last(result.GetRecordSize(), 0);
  while (result.GetRecordCount() > static_cast<uint32_t>(TopCount)) {
    result.SetToEnd();
    if (result.GetPriorRecord(last.data()) != 0) break;
    result.DeleteRecord(last.data(), true);
  }
}

}  // namespace ostrak

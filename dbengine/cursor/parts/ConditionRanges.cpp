// TOstrakConditions: the record set of a filter condition taken from an index:
// which conditions an index answers, their key ranges on the index's first
// field, counting the keys of a range and marking their records. Two
// conditions of an AND on the same index are walked once, over the cut of
// their ranges.
//
// Why the index path selects exactly what evaluation selects:
// - Only a column (or UPPER/LOWER of it under the case flag the rewriting
//   sets) against constants of the column's own type is answered. The first
//   field's keys compare as the evaluator compares the values: the same
//   locale routine on the whole text (texts are stored whole in keys), the
//   same upper-case map for a case-insensitive index, numbers in value order.
//   Forms where that does not hold are left to evaluation: constants of
//   another type (the rewriting keeps those exact that way), raw bytes and
//   BLOBs, texts longer than the field, NaN constants, and at a locale with a
//   collation table prefix and case-insensitive compare operators and LOWER
//   (cut texts and case folding do not follow the table's order there);
//   LOWER with an ordering never (lower and upper case order differently).
// - Records whose column is null all compare alike, and so do NaN floats;
//   evaluation decides once, on a record holding such a value, whether the
//   condition takes them. Every other value lies in the ranges below.
// - "<>", NOT BETWEEN and NOT IN are exactly the complement of "=", BETWEEN
//   and IN in the evaluator (nulls included), so their set is the positive
//   set's complement among the live records.
// A range is one run of index entries because both bound tests are
// monotone along the index (KeyRange.h); a descending first field swaps the
// bounds. Walks hold one page across a fetch and restart when the table
// changed.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/TextIndex.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"

namespace ostrak {

namespace {

bool IsLeafLevel(const TOstrakPage& page) {
  return page.GetPageType() == kPageLeaf || page.GetPageType() == kPageRootLeaf;
}

bool IsNullConstant(const TOstrakExprToken& t) { return t.IsNull || t.DataType == dtNull; }

// The first entry of 1..n for which `pred` holds (n + 1 when none); `pred`
// is false then true along the page.
template <typename P>
uint32_t FirstWhere(const TOstrakPage& page, P pred) {
  uint32_t lo = 1, hi = page.GetEntryCount() + 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (pred(page.GetEntryKey(mid)))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

const TOstrakExprToken* ColumnOf(const TOstrakExprToken* operand, bool caseFlag, uint8_t& function) {
  function = 0;
  if (operand == nullptr) return nullptr;
  if (operand->Kind == tkColumn) return operand;
  if (caseFlag && TOstrakExprVerifier::IsUpperLowerOfColumn(operand)) {
    function = operand->Code;
    return operand->GetParam(0);
  }
  return nullptr;
}

// Whether a constant's keys order as evaluation compares it against the
// field (see the head of this file).
bool KeyableConstant(const TOstrakExprToken* k, const TOstrakFieldDesc& def) {
  if (k == nullptr || k->Kind != tkConstant) return false;
  if (IsNullConstant(*k)) return true;
  const uint8_t type = def.DataType();
  if (k->DataType != type) return false;
  const char* value = k->Value;
  if (type == kTypeString) {
    const size_t length = value == nullptr ? 0 : strnlen(value, static_cast<size_t>(k->DataSize));
    return length < def.PhysicalSize();
  }
  if (type == kTypeFloat || type == kTypeTimestamp) return value != nullptr && !std::isnan(LoadBytes<double>(value));
  return k->DataSize >= FixedValueSize(type);
}

// The constant's bytes its key is made of: a text up to its end, any other
// value the field's size; false when those would run past the value. A
// seek's kept records are filed under them too, so that equal values meet
// without building the key.
bool ConstantKeyBytes(const TOstrakExprToken& k, const TOstrakFieldDesc& def, std::string_view& bytes) {
  const char* value = k.Value;
  if (value == nullptr || k.DataSize < 0) return false;
  const size_t size = static_cast<size_t>(k.DataSize);
  if (def.DataType() == kTypeString) {
    bytes = {value, strnlen(value, size)};
    return true;
  }
  if (size < def.PhysicalSize()) return false;
  bytes = {value, def.PhysicalSize()};
  return true;
}

// A constant's value in the field's stored form into `value` (the field's
// size and one, zeroed); a null text orders as the empty text.
void StoreConstant(const TOstrakExprToken& k, const TOstrakFieldDesc& def, uint8_t* value) {
  std::string_view bytes;
  if (!IsNullConstant(k) && ConstantKeyBytes(k, def, bytes)) std::memcpy(value, bytes.data(), bytes.size());
}

// Marks a walk's records in a bitmap. A walk over many keys meets their
// records scattered over the table: past a share of it they go into a flat
// array of bits, added to the bitmap in one pass at the end, instead of a
// descent of the bitmap's tree each. Records met as 1, 2, 3, ... (the
// primary index) stay with the bitmap, which holds those as one number.
class TRecordMarks {
 public:
  explicit TRecordMarks(TOstrakSparseBitmap& bitmap)
      : bitmap_(bitmap), flatAfter_(std::max<uint32_t>(256, static_cast<uint32_t>(bitmap.Size()) / 1024)) {}
  TRecordMarks(const TRecordMarks&) = delete;
  TRecordMarks& operator=(const TRecordMarks&) = delete;

  void Mark(uint32_t record) {
    if (flat_) {
      const uint32_t bit = record - 1;
      if (bit / 64 < words_.size()) {
        words_[bit / 64] |= uint64_t(1) << (bit % 64);
        return;
      }
    }
    bitmap_.SetBit(static_cast<int32_t>(record));
    if (flat_) return;
    inOrder_ = inOrder_ && record == marked_ + 1;
    if (++marked_ >= flatAfter_ && !inOrder_) {
      words_.assign((static_cast<size_t>(bitmap_.Size()) + 63) / 64, 0);
      flat_ = true;
    }
  }
  // Hands the flat array's records to the bitmap.
  void Finish() {
    if (flat_) bitmap_.OrWords(words_.data(), static_cast<int32_t>(words_.size()));
  }

 private:
  TOstrakSparseBitmap& bitmap_;
  const uint32_t flatAfter_;
  uint32_t marked_ = 0;
  bool inOrder_ = true;
  bool flat_ = false;
  std::vector<uint64_t> words_;
};

// Calls `take(record, entry)` for each entry from `first` to `last` of a
// leaf that points at a record.
template <typename F>
void ForEachRecord(const TOstrakPage& page, uint32_t first, uint32_t last, F&& take) {
  for (uint32_t entry = first; entry <= last; ++entry) {
    const uint32_t record = page.GetEntryPointer(entry);
    if (record >= 1 && record <= 0x7FFFFFFFu) take(record, entry);
  }
}

}  // namespace

// Which conditions an index answers.

bool TOstrakConditions::AnalyzeCondition(const TOstrakExprToken& node, TIndexCondition& c) {
  c = TIndexCondition{};
  uint8_t function = 0;
  if (node.Kind == tkBinaryOp && (node.Code == opEQ || node.Code == opNE) &&
      TOstrakExprVerifier::IsTextSearchFunction(node.Left))
    return AnalyzeTextSearch(node, c);
  if (node.Kind == tkBinaryOp && node.Code >= opEQ && node.Code <= opLE) {
    c.Shape = TIndexCondition::Compare;
    c.Column = ColumnOf(node.Left, node.CaseInsensitive, function);
    c.CaseInsensitive = function != 0;
    c.Constants.push_back(node.Right);
  } else if (node.Kind == tkCompareOp && (node.Code == opEQ || node.Code == opNE)) {
    c.Shape = TIndexCondition::Compare;
    c.Column = ColumnOf(node.Left, node.CaseInsensitive, function);
    c.CaseInsensitive = node.CaseInsensitive;
    c.PartialLength = static_cast<uint16_t>(std::min<uint32_t>(node.MaxCompareLength, UINT16_MAX));
    if (node.MaxCompareLength > UINT16_MAX) return false;
    c.Constants.push_back(node.Right);
  } else if (node.Kind == tkExtBinaryOp &&
             (node.Code == opBetween || node.Code == opNotBetween || node.Code == opIn || node.Code == opNotIn)) {
    c.Shape = node.Code == opBetween || node.Code == opNotBetween ? TIndexCondition::Between
                                                                   : TIndexCondition::InList;
    c.Column = ColumnOf(node.GetParam(0), node.CaseInsensitive, function);
    c.CaseInsensitive = function != 0;
    for (int32_t i = 1; i < node.ParamCount(); ++i) c.Constants.push_back(node.GetParam(i));
    if (c.Shape == TIndexCondition::Between && c.Constants.size() != 2) return false;
    if (c.Constants.empty()) return false;
  } else {
    return false;
  }
  c.Code = node.Code;
  c.Negated = node.Code == opNE || node.Code == opNotBetween || node.Code == opNotIn;
  if (c.Column == nullptr || c.Column->Kind != tkColumn) return false;
  const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDef(c.Column->FieldNumber);
  if (def == nullptr) return false;
  const uint8_t type = def->DataType();
  if (type == kTypeBlob || type == kTypeBytes || type == kTypeVarBytes) return false;
  const bool text = type == kTypeString;
  const bool collated = OsIsValidLocale(core_.LocaleID);
  if (!text) {
    // Numbers compare alike whatever the flags of a compare operator say.
    if (function != 0) return false;
    c.CaseInsensitive = false;
    c.PartialLength = 0;
  } else {
    const bool ordering = (node.Kind == tkBinaryOp && node.Code != opEQ && node.Code != opNE) ||
                          c.Shape == TIndexCondition::Between;
    if (function == fnLower && (collated || ordering)) return false;
    if (collated && node.Kind == tkCompareOp && (c.PartialLength > 0 || c.CaseInsensitive)) return false;
    if (c.PartialLength >= def->PhysicalSize()) return false;
  }
  for (const TOstrakExprToken* k : c.Constants) {
    if (!KeyableConstant(k, *def)) return false;
  }
  return true;
}

// TEXTSEARCH(words IN column) = TRUE (or <> FALSE; the other truth is the
// complement) on a field of the full-text index. The evaluator takes a
// record when its field's words hold every search word, stop words counting
// as present; the index holds each non-stop word once per record. So the
// records of a word are its keys, those of "prefix*" the keys starting with
// the prefix, unless a stop word starts with it (evaluation finds stop words
// in the text, the index does not), and the set is their intersection.
// Only where the locale compares bytes: the index's upper-cased words and
// the word list's comparison agree there.
bool TOstrakConditions::AnalyzeTextSearch(const TOstrakExprToken& node, TIndexCondition& c) {
  const TOstrakExprToken* function = node.Left;
  const TOstrakExprToken* truth = node.Right;
  const TOstrakExprToken* words = function->GetParam(0);
  const TOstrakExprToken* column = function->GetParam(1);
  if (OsIsValidLocale(core_.LocaleID) || truth == nullptr || truth->Kind != tkConstant || IsNullConstant(*truth) ||
      truth->DataType != dtBoolean || words == nullptr || words->Kind != tkConstant || IsNullConstant(*words) ||
      words->DataType != dtString || column == nullptr || column->Kind != tkColumn ||
      !core_.Indexes().IsTextIndexField(column->FieldNumber))
    return false;
  c.Shape = TIndexCondition::TextSearch;
  c.Code = node.Code;
  c.Column = column;
  c.Constants.push_back(words);
  c.Negated = (node.Code == opEQ) != ValueIsTrue(*truth);
  std::vector<std::pair<std::string, bool>> terms;
  return TextSearchTerms(c, terms);
}

bool TOstrakConditions::TextSearchTerms(const TIndexCondition& c, std::vector<std::pair<std::string, bool>>& terms) {
  terms.clear();
  const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDef(c.Column->FieldNumber);
  const TOstrakExprToken& words = *c.Constants[0];
  const char* text = words.Value;
  const int32_t length = static_cast<int32_t>(strnlen(text, static_cast<size_t>(words.DataSize)));
  TOstrakLocaleStringList list;
  core_.Text().SplitWords(core_.GetTableName(), def->Name(), text, length, list, false, true);
  const TOstrakLocaleStringList& stopWords = core_.Text().GetTextIndexStopWords();
  for (int i = 0; i < list.Count(); ++i) {
    std::string word = list.Strings(i);
    if (word.empty() || word.back() != '*') {
      if (!core_.Text().IsStopWord(word)) terms.emplace_back(word, false);
      continue;
    }
    word.pop_back();
    if (word.empty()) return false;
    const int n = static_cast<int>(word.size());
    for (int s = 0; s < stopWords.Count(); ++s) {
      const std::string& stop = stopWords.Strings(s);
      if (static_cast<int>(stop.size()) >= n &&
          LocaleCompareStr(core_.LocaleID, stop.c_str(), word.c_str(), true, n) == 0)
        return false;
    }
    terms.emplace_back(word, true);
  }
  return !terms.empty();
}

bool TOstrakConditions::BuildTextSearchFromIndex(const TIndexCondition& c,
                                                 TOstrakSparseBitmap& bitmap, bool& complement) {
  complement = false;
  std::vector<std::pair<std::string, bool>> terms;
  if (!TextSearchTerms(c, terms)) return false;
  constexpr uint32_t kWordStart = 3, kWordEnd = 63, kIdStart = 64;
  // Writers get in before each walk (see BuildConditionFromIndex).
  core_.TableAccess().YieldReadLock();
  {
    const TIndexDescription& tree = core_.Text().TextTree();
    const int32_t size = static_cast<int32_t>(std::min<uint32_t>(core_.table_->GetPhysicalRecordCount(), 0x7FFFFFFFu));
    bitmap.SetSize(size);
    TOstrakSparseBitmap word(true, false);
    word.SetSize(size);
    bool first = true;
    for (const auto& [term, prefix] : terms) {
      TOstrakKeyRange range;
      range.Lower.Present = range.Upper.Present = true;
      range.Lower.Length = range.Upper.Length = tree.KeySize;
      range.Lower.Key.assign(tree.KeySize, 0);
      range.Upper.Key.assign(tree.KeySize, 0);
      core_.Text().BuildWordKey(c.Column->FieldNumber, term, 0, range.Lower.Key.data());
      core_.Text().BuildWordKey(c.Column->FieldNumber, term, 0, range.Upper.Key.data());
      std::fill(range.Lower.Key.begin() + kIdStart, range.Lower.Key.end(), 0x00);
      std::fill(range.Upper.Key.begin() + kIdStart, range.Upper.Key.end(), 0xFF);
      // Upper-cased words never hold byte 255: every word with the prefix
      // sorts before the prefix followed by it.
      if (prefix)
        std::fill(range.Upper.Key.begin() + kWordStart + std::min<size_t>(term.size(), kWordEnd - kWordStart),
                  range.Upper.Key.begin() + kWordEnd, 0xFF);
      core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
        word.Clear();
        return MarkRangeAttempt(tree, range, word);
      });
      if (first)
        bitmap.Assign(word);
      else
        bitmap.AndWith(word);
      first = false;
    }
    complement = c.Negated;
  }
  return true;
}

// Keys of values.

std::vector<uint8_t> TOstrakConditions::FirstFieldKey(const TIndexDescription& tree, const void* value) const {
  std::vector<uint8_t> key(tree.Steps[0].Length, 0);
  std::vector<uint8_t> zeros;
  if (value == nullptr) zeros.assign(static_cast<size_t>(tree.FieldDefs[0].PhysicalSize()) + 1, 0);
  WriteFirstFieldKey(tree, value != nullptr ? value : zeros.data(), key.data());
  // A null's key is flagged so, but a system field is never null.
  if (value == nullptr && tree.FieldDefs[0].Number() < kRecordHashFieldNumber) key[0] = 0;
  return key;
}

void TOstrakConditions::WriteFirstFieldKey(const TIndexDescription& tree, const void* value, uint8_t* key) const {
  const TOstrakFieldDesc& def = tree.FieldDefs[0];
  key[0] = 1;
  FieldValueToKey(def.View(), value, key, tree.CaseInsensitive != 0 && def.DataType() == kTypeString,
                  core_.LocaleID);
}

void TOstrakConditions::ConditionRanges(const TIndexDescription& tree, TOstrakExprToken& node,
                                        const TIndexCondition& c, std::vector<TOstrakKeyRange>& ranges) {
  ranges.clear();
  const TOstrakFieldDesc& def = tree.FieldDefs[0];
  const uint16_t length = tree.Steps[0].Length;
  const bool descending = tree.Steps[0].Descending;
  const bool text = def.DataType() == kTypeString;
  const bool floats = def.DataType() == kTypeFloat || def.DataType() == kTypeTimestamp;
  const bool system = def.Number() >= kRecordHashFieldNumber;
  // The null and NaN keys, made when first needed (a join seeks per row).
  std::vector<uint8_t> nullKey, nanKey;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto nullKeyOf = [&]() -> const std::vector<uint8_t>& {
    if (nullKey.empty()) nullKey = FirstFieldKey(tree, nullptr);
    return nullKey;
  };
  const auto nanKeyOf = [&]() -> const std::vector<uint8_t>& {
    if (nanKey.empty()) nanKey = FirstFieldKey(tree, &nan);
    return nanKey;
  };

  // A constant's value in the field's stored form; a null text orders as
  // the empty text.
  auto stored = [&](const TOstrakExprToken& k) {
    std::vector<uint8_t> value(static_cast<size_t>(def.PhysicalSize()) + 1, 0);
    StoreConstant(k, def, value.data());
    return value;
  };
  auto bound = [&](const TOstrakExprToken& k, bool inclusive, uint16_t bytes) {
    TOstrakKeyBound b;
    b.Present = true;
    b.Inclusive = inclusive;
    b.Length = bytes;
    b.Key = FirstFieldKey(tree, stored(k).data());
    return b;
  };
  auto exclusive = [&](const std::vector<uint8_t>& key) {
    TOstrakKeyBound b;
    b.Present = true;
    b.Inclusive = false;
    b.Length = length;
    b.Key = key;
    return b;
  };
  // Values between `low` and `high` (a missing one open), nulls and NaNs
  // left out; as index bounds.
  const auto noNulls = [&] { return exclusive(nullKeyOf()); };
  const auto noNaNs = [&] { return floats ? exclusive(nanKeyOf()) : TOstrakKeyBound{}; };
  auto add = [&](TOstrakKeyBound low, TOstrakKeyBound high) {
    TOstrakKeyRange r;
    if (!descending) {
      r.Lower = low.Present ? std::move(low) : noNulls();
      r.Upper = high.Present ? std::move(high) : noNaNs();
    } else {
      r.Lower = high.Present ? std::move(high) : noNaNs();
      r.Upper = low.Present ? std::move(low) : noNulls();
    }
    ranges.push_back(std::move(r));
  };
  const TOstrakKeyBound open;
  switch (c.Shape) {
    case TIndexCondition::Compare: {
      const TOstrakExprToken& k = *c.Constants[0];
      const uint8_t code = c.Negated ? opEQ : c.Code;
      const bool isNull = IsNullConstant(k);
      if (code == opEQ) {
        if (isNull) break;
        const uint16_t bytes = c.PartialLength > 0 ? static_cast<uint16_t>(1 + c.PartialLength) : length;
        add(bound(k, true, bytes), bound(k, true, bytes));
      } else if (!isNull || text) {
        if (code == opGT) add(bound(k, false, length), open);
        if (code == opGE) add(bound(k, true, length), open);
        if (code == opLT) add(open, bound(k, false, length));
        if (code == opLE) add(open, bound(k, true, length));
      }
      break;
    }
    case TIndexCondition::Between: {
      const TOstrakExprToken& a = *c.Constants[0];
      const TOstrakExprToken& b = *c.Constants[1];
      if (!text && (IsNullConstant(a) || IsNullConstant(b))) break;
      add(bound(a, true, length), bound(b, true, length));
      break;
    }
    case TIndexCondition::InList:
      for (const TOstrakExprToken* k : c.Constants)
        if (!IsNullConstant(*k)) add(bound(*k, true, length), bound(*k, true, length));
      break;
    default:
      break;
  }
  // Nulls, and NaN floats, as evaluation takes them.
  auto judge = [&](const void* value) {
    std::vector<uint8_t> record(core_.Fields().RecordSize, 0);
    if (value != nullptr) {
      uint8_t* field = core_.FieldBytes(def, record.data());
      field[0] = 1;
      std::memcpy(field + 1, value, sizeof(double));
    }
    EvaluateExpression(&node, record.data(), core_.LocaleID, core_.ColumnReader());
    return ValueIsTrue(node) != c.Negated;
  };
  auto point = [&](const std::vector<uint8_t>& key) {
    TOstrakKeyRange r;
    r.Lower.Present = r.Upper.Present = true;
    r.Lower.Length = r.Upper.Length = length;
    r.Lower.Key = r.Upper.Key = key;
    ranges.push_back(std::move(r));
  };
  if (!system && judge(nullptr)) point(nullKeyOf());
  if (floats && judge(&nan)) point(nanKeyOf());
}

bool TOstrakConditions::BuildConditionFromIndex(TOstrakExprToken& node, TOstrakSparseBitmap& bitmap,
                                                bool& complement) {
  complement = false;
  TIndexCondition c;
  if (!AnalyzeCondition(node, c)) return false;
  if (c.Shape == TIndexCondition::TextSearch)
    return BuildTextSearchFromIndex(c, bitmap, complement);
  const TIndexDescription* tree = TreeForField(c.Column->FieldNumber, c.CaseInsensitive);
  if (tree == nullptr) return false;
  // Writers get in before each walk, which is between two walks of one
  // build; the operation's tail (count, position) reads on under the lock
  // the last walk took, which its bracket gives up, instead of taking it
  // once more.
  core_.TableAccess().YieldReadLock();
  std::vector<TOstrakKeyRange> ranges;
  ConditionRanges(*tree, node, c, ranges);
  MarkRanges(*tree, ranges, bitmap);
  complement = c.Negated;
  return true;
}

namespace {

// The tighter of two bounds on the same side, compared over their common
// length; false when their lengths differ (no order between them).
bool TighterBound(const TOstrakCursorCore& cursor, const TOstrakCursorCore::TIndexDescription& tree,
                  const TOstrakKeyBound& a, const TOstrakKeyBound& b, bool lower, TOstrakKeyBound& out) {
  if (!a.Present || !b.Present) {
    out = a.Present ? a : b;
    return true;
  }
  if (a.Length != b.Length) return false;
  const int c = cursor.CompareKeys(tree, a.Key.data(), b.Key.data(), a.Length);
  if (c == 0) {
    out = a;
    out.Inclusive = a.Inclusive && b.Inclusive;
  } else {
    out = (c > 0) == lower ? a : b;
  }
  return true;
}

// A record has one key: it lies in a range of each of two conditions
// exactly when it lies in the cut of some pair of their ranges. False when
// two bounds cannot be compared.
bool CutRanges(const TOstrakCursorCore& cursor, const TOstrakCursorCore::TIndexDescription& tree,
               const std::vector<TOstrakKeyRange>& first, const std::vector<TOstrakKeyRange>& second,
               std::vector<TOstrakKeyRange>& both) {
  for (const TOstrakKeyRange& x : first) {
    for (const TOstrakKeyRange& y : second) {
      TOstrakKeyRange cut;
      if (!TighterBound(cursor, tree, x.Lower, y.Lower, true, cut.Lower) ||
          !TighterBound(cursor, tree, x.Upper, y.Upper, false, cut.Upper))
        return false;
      both.push_back(std::move(cut));
    }
  }
  return true;
}

}  // namespace

bool TOstrakConditions::BuildConjunctionFromIndex(TOstrakExprToken& left, TOstrakExprToken& right,
                                              TOstrakSparseBitmap& bitmap) {
  TIndexCondition a, b;
  if (!AnalyzeCondition(left, a) || !AnalyzeCondition(right, b)) return false;
  const auto ranged = [](const TIndexCondition& c) { return c.Shape != TIndexCondition::TextSearch && !c.Negated; };
  if (!ranged(a) || !ranged(b) || a.Column->FieldNumber != b.Column->FieldNumber ||
      a.CaseInsensitive != b.CaseInsensitive)
    return false;
  const TIndexDescription* tree = TreeForField(a.Column->FieldNumber, a.CaseInsensitive);
  if (tree == nullptr) return false;
  core_.TableAccess().YieldReadLock();
  std::vector<TOstrakKeyRange> first, second, both;
  ConditionRanges(*tree, left, a, first);
  ConditionRanges(*tree, right, b, second);
  if (!CutRanges(core_, *tree, first, second, both)) return false;
  MarkRanges(*tree, both, bitmap);
  return true;
}

// Index-only reads. An integer field's key is its value most significant
// byte first, the sign bit flipped: read back, it is the stored value
// exactly. Text keys may be case-folded or cut at the field's end, and
// float keys join -0.0 with 0.0 and every NaN: those fields are read from
// their records.
namespace {

// Where key step `step` holds field `def` exactly, its place in the key and
// the record; false for any other field.
bool ExactKeyField(const TOstrakFieldDesc& def, const TOstrakCursorCore::TKeyStep& step, size_t recordSize,
                   TOstrakKeyRows::TField& field) {
  uint8_t width = 0;
  bool sign = true;
  switch (def.DataType()) {
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime:
      width = 4;
      break;
    case kTypeSmallInt:
      width = 2;
      break;
    case kTypeWord:
      width = 2;
      sign = false;
      break;
    case kTypeLargeInt:
      width = 8;
      break;
    default:
      return false;
  }
  if (def.Calculated() != 0 || def.Number() >= kRecordHashFieldNumber || def.PhysicalSize() != width ||
      step.Length != 1u + width || static_cast<size_t>(def.Offset()) + 1u + width > recordSize)
    return false;
  field.KeyOffset = step.Offset;
  field.RecordOffset = def.Offset();
  field.Width = width;
  field.Signed = sign;
  return true;
}

// Keys hold values most significant byte first; records little-endian.
uint64_t ReadKeyValue(const uint8_t* p, uint8_t width) {
  static_assert(std::endian::native == std::endian::little);
  switch (width) {
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return __builtin_bswap16(v);
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
  }
}

// An exact key field's value (or null: a zero null byte and value) from a
// key into its place in a record.
void KeyFieldInto(const TOstrakKeyRows::TField& f, const uint8_t* key, uint8_t* record) {
  uint8_t* field = record + f.RecordOffset;
  if (key[f.KeyOffset] != 1) {
    std::memset(field, 0, 1u + f.Width);
    return;
  }
  uint64_t v = ReadKeyValue(key + f.KeyOffset + 1, f.Width);
  if (f.Signed) v ^= uint64_t{1} << (8 * f.Width - 1);
  field[0] = 1;
  std::memcpy(field + 1, &v, f.Width);
}

// A value of `width` bytes, little-endian as a record or constant holds it,
// widened keeping its sign.
int64_t ValueOfWidth(const void* p, uint8_t width, bool sign) {
  switch (width) {
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return sign ? int64_t{static_cast<int16_t>(v)} : int64_t{v};
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return sign ? int64_t{static_cast<int32_t>(v)} : int64_t{v};
    }
    default: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// "column op constant" on an exact key field, decided on a key; a null
// column as evaluation decided it once.
struct TKeyComparison {
  TOstrakKeyRows::TField Field;
  uint8_t Code = 0;
  int64_t Constant = 0;
  bool NullHolds = false;

  bool Holds(const uint8_t* key) const {
    if (key[Field.KeyOffset] != 1) return NullHolds;
    uint64_t bits = ReadKeyValue(key + Field.KeyOffset + 1, Field.Width);
    if (Field.Signed) bits ^= uint64_t{1} << (8 * Field.Width - 1);
    const int64_t v = ValueOfWidth(&bits, Field.Width, Field.Signed);
    switch (Code) {
      case opEQ:
        return v == Constant;
      case opNE:
        return v != Constant;
      case opGT:
        return v > Constant;
      case opLT:
        return v < Constant;
      case opGE:
        return v >= Constant;
      default:
        return v <= Constant;
    }
  }
};

}  // namespace

bool TOstrakConditions::ConditionKeyRows(TOstrakExprToken& condition, const std::vector<uint16_t>& fields,
                                     TOstrakKeyRows& rows) {
  rows = TOstrakKeyRows{};
  core_.RequireOpen();
  if (core_.Fields().HasCalculatedFields) return false;
  TOstrakExprToken* left = &condition;
  TOstrakExprToken* right = nullptr;
  if (condition.Kind == tkBinaryOp && condition.Code == opAnd) {
    left = condition.Left;
    right = condition.Right;
    if (left == nullptr || right == nullptr) return false;
  }
  const auto ranged = [](const TIndexCondition& c) { return c.Shape != TIndexCondition::TextSearch && !c.Negated; };
  TIndexCondition a, b;
  if (!AnalyzeCondition(*left, a) || !ranged(a)) return false;
  if (right != nullptr && (!AnalyzeCondition(*right, b) || !ranged(b) ||
                           b.Column->FieldNumber != a.Column->FieldNumber || b.CaseInsensitive != a.CaseInsensitive))
    return false;
  const bool built = core_.Bracketed([&] {
    const TIndexDescription* found = TreeForField(a.Column->FieldNumber, a.CaseInsensitive);
    if (found == nullptr) return false;
    const TIndexDescription& tree = *found;
    core_.TableAccess().YieldReadLock();
    // A RecordID tail: the key alone gives the record's RecordID too.
    if (tree.Unique != 0 || tree.Number >= kTextIndexSlot || tree.KeySize < 4) return false;
    if (!KeyRowFields(tree, fields, rows)) return false;
    std::vector<TOstrakKeyRange> ranges;
    ConditionRanges(tree, *left, a, ranges);
    if (right != nullptr) {
      std::vector<TOstrakKeyRange> second, both;
      ConditionRanges(tree, *right, b, second);
      if (!CutRanges(core_, tree, ranges, second, both)) return false;
      ranges = std::move(both);
    }
    // The keys are kept in memory for the statement: only as many as a
    // condition seek keeps; larger sets are read through a filter.
    constexpr uint64_t kMostKeyRows = 65536;
    uint64_t count = 0;
    for (const TOstrakKeyRange& range : ranges) count += CountKeysInRange(tree, range);
    if (count > kMostKeyRows) return false;
    const size_t keySize = tree.KeySize;
    rows.Records.reserve(static_cast<size_t>(count));
    rows.Keys.reserve(static_cast<size_t>(count) * keySize);
    WalkRanges(
        tree, ranges,
        [&] {
          rows.Records.clear();
          rows.Keys.clear();
        },
        [&](uint32_t record, const uint8_t* key) {
          rows.Records.push_back(record);
          rows.Keys.insert(rows.Keys.end(), key, key + keySize);
        });
    // Read under the lock the walk took: the tree the keys are of.
    rows.Mark = core_.NoteTree(tree.Number);
    rows.IndexNumber = tree.Number;
    rows.KeySize = tree.KeySize;
    return true;
  });
  if (!built) {
    rows = TOstrakKeyRows{};
    return false;
  }
  // Record-number order, each record once (ranges of an IN list may meet):
  // number and walk position in one word, sorted as plain integers.
  const size_t n = rows.Records.size(), keySize = rows.KeySize;
  std::vector<uint64_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = (uint64_t{rows.Records[i]} << 32) | i;
  std::sort(order.begin(), order.end());
  std::vector<uint32_t> records;
  std::vector<uint8_t> keys(n * keySize);
  records.reserve(n);
  for (const uint64_t packed : order) {
    const uint32_t record = static_cast<uint32_t>(packed >> 32);
    if (!records.empty() && records.back() == record) continue;
    std::memcpy(keys.data() + records.size() * keySize,
                rows.Keys.data() + static_cast<size_t>(packed & 0xFFFFFFFFu) * keySize, keySize);
    records.push_back(record);
  }
  keys.resize(records.size() * keySize);
  rows.Records = std::move(records);
  rows.Keys = std::move(keys);
  return true;
}

bool TOstrakConditions::KeyRowFields(const TIndexDescription& tree, const std::vector<uint16_t>& fields,
                                     TOstrakKeyRows& rows) const {
  for (const uint16_t number : fields) {
    size_t i = 0;
    while (i < tree.FieldDefs.size() && tree.FieldDefs[i].Number() != number) ++i;
    if (i == tree.FieldDefs.size() || i >= tree.Steps.size()) return false;
    TOstrakKeyRows::TField field;
    if (!ExactKeyField(tree.FieldDefs[i], tree.Steps[i], core_.Fields().RecordSize, field))
      return false;
    rows.Fields.push_back(field);
  }
  return true;
}

bool TOstrakConditions::OrderedKeyRows(uint8_t indexNumber, const std::vector<uint16_t>& fields,
                                       const std::vector<uint8_t>& after, size_t limit, TOstrakKeyRows& rows) {
  rows = TOstrakKeyRows{};
  core_.RequireOpen();
  if (core_.Fields().HasCalculatedFields || indexNumber >= kTextIndexSlot) return false;
  const bool built = core_.Bracketed([&] {
    core_.TableAccess().YieldReadLock();
    const TIndexDescription& tree = core_.Indexes().Tree(indexNumber);
    // As ConditionKeyRows: a RecordID tail gives the record's RecordID.
    if (tree.Number != indexNumber || tree.Unique != 0 || tree.KeySize < 4 ||
        (!after.empty() && after.size() != tree.KeySize))
      return false;
    if (!KeyRowFields(tree, fields, rows)) return false;
    // The whole key, RecordID tail included, is one entry's alone: the
    // walk goes on exactly after the entry given last.
    TOstrakKeyRange range;
    if (!after.empty()) {
      range.Lower.Present = true;
      range.Lower.Inclusive = false;
      range.Lower.Length = tree.KeySize;
      range.Lower.Key = after;
    }
    const size_t keySize = tree.KeySize;
    bool full = limit == 0;
    core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
      rows.Records.clear();
      rows.Keys.clear();
      full = limit == 0;
      return full || WalkRangeRuns(
                         tree, range,
                         [&](const TOstrakPage& page, uint32_t first, uint32_t last) {
                           for (uint32_t entry = first; entry <= last && !full; ++entry) {
                             const uint32_t record = page.GetEntryPointer(entry);
                             if (record < 1 || record > 0x7FFFFFFFu) continue;
                             const uint8_t* key = page.GetEntryKey(entry);
                             rows.Records.push_back(record);
                             rows.Keys.insert(rows.Keys.end(), key, key + keySize);
                             full = rows.Records.size() >= limit;
                           }
                         },
                         &full);
    });
    rows.Mark = core_.NoteTree(tree.Number);
    rows.IndexNumber = tree.Number;
    rows.KeySize = tree.KeySize;
    return true;
  });
  if (!built) rows = TOstrakKeyRows{};
  return built;
}

bool TOstrakConditions::KeyRowsStand(const TOstrakKeyRows& rows) {
  core_.RequireOpen();
  // As a condition seek's kept records; else a bracket's change check first.
  if (KeptWithoutBracket(rows.Mark)) return true;
  return core_.Bracketed([&] { return core_.TreeAsNoted(rows.Mark); });
}

void TOstrakConditions::KeyRowInto(const TOstrakKeyRows& rows, size_t i, uint8_t* record) const {
  std::memset(record, 0, core_.Fields().RecordSize);
  const uint8_t* key = rows.Keys.data() + i * rows.KeySize;
  TOstrakCursor::SetRecordPhysicalNo(record, rows.Records[i]);
  TOstrakCursor::SetRecordID(record, static_cast<uint32_t>(ReadKeyValue(key + rows.KeySize - 4, 4)) ^ 0x80000000u);
  for (const TOstrakKeyRows::TField& f : rows.Fields) KeyFieldInto(f, key, record);
}

// An AND chain from one index: the conditions on its first field narrow the
// walk (their ranges cut to one another, as for two), and the others are
// evaluated on each entry's key made into a record. That record holds every
// field they read as the record itself holds it (exact key fields only: see
// above) and nothing else they could reach (columns, constants and operators
// only, no function), so each takes exactly the entries its evaluation on the
// record would take; an AND is true when every operand is. A plain
// comparison of such a field with a constant of its type is decided on the
// key's value without the evaluator. A condition that reads more than the
// key and that no index answers (rated 0) is evaluated on the records of
// the entries the key let through, after the walk, as the plain AND would
// evaluate it on the records of the lead's set.
bool TOstrakConditions::BuildAndChainFromIndexKeys(const std::vector<TOstrakExprToken*>& leaves,
                                                   TOstrakSparseBitmap& bitmap,
                                                   std::vector<TOstrakExprToken*>& onRecords) {
  onRecords.clear();
  if (core_.Fields().HasCalculatedFields) return false;
  const auto ranged = [](const TIndexCondition& c) { return c.Shape != TIndexCondition::TextSearch && !c.Negated; };
  // The first condition an index answers leads (the rating put the best
  // first) and selects that index; the others on its field join its walk.
  std::vector<TIndexCondition> analyzed(leaves.size());
  std::vector<bool> answered(leaves.size(), false);
  const TIndexDescription* leading = nullptr;
  int32_t lead = -1;
  for (size_t i = 0; i < leaves.size(); ++i) {
    answered[i] = leaves[i] != nullptr && AnalyzeCondition(*leaves[i], analyzed[i]) && ranged(analyzed[i]);
    if (lead < 0 && answered[i] &&
        (leading = TreeForField(analyzed[i].Column->FieldNumber, analyzed[i].CaseInsensitive)) != nullptr)
      lead = static_cast<int32_t>(i);
  }
  if (lead < 0) return false;
  const TIndexDescription& tree = *leading;
  const TIndexCondition& a = analyzed[static_cast<size_t>(lead)];
  std::vector<TOstrakExprToken*> narrowing, rest;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const bool joins = answered[i] && analyzed[i].Column->FieldNumber == a.Column->FieldNumber &&
                       analyzed[i].CaseInsensitive == a.CaseInsensitive;
    (joins ? narrowing : rest).push_back(leaves[i]);
  }
  bool built = false;
  core_.TableAccess().YieldReadLock();
  [&] {
    if (tree.Number >= kTextIndexSlot) return;
    const size_t recordSize = core_.Fields().RecordSize;
    // Field `number` as the index's key holds it exactly; false when it
    // does not.
    const auto keyField = [&](uint16_t number, TOstrakKeyRows::TField& field) {
      const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDef(number);
      if (def == nullptr) return false;
      for (size_t i = 0; i < tree.FieldDefs.size() && i < tree.Steps.size(); ++i) {
        if (tree.FieldDefs[i].Number() == def->Number() && tree.FieldDefs[i].Offset() == def->Offset())
          return ExactKeyField(*def, tree.Steps[i], recordSize, field);
      }
      return false;
    };
    // The key fields the evaluated conditions read, by field number.
    std::vector<std::pair<uint16_t, TOstrakKeyRows::TField>> fields;
    const std::function<bool(const TOstrakExprToken*)> readable = [&](const TOstrakExprToken* t) {
      if (t == nullptr) return true;
      switch (t->Kind) {
        case tkConstant:
          return true;
        case tkColumn: {
          for (const auto& [number, field] : fields)
            if (number == t->FieldNumber) return true;
          TOstrakKeyRows::TField field;
          if (!keyField(t->FieldNumber, field)) return false;
          fields.emplace_back(t->FieldNumber, field);
          return true;
        }
        case tkUnaryOp:
          return readable(t->Left);
        case tkBinaryOp:
        case tkCompareOp:
          return readable(t->Left) && readable(t->Right);
        case tkExtBinaryOp:
          for (int32_t i = 0; i < t->ParamCount(); ++i)
            if (!readable(t->GetParam(i))) return false;
          return true;
        default:
          return false;
      }
    };
    // A column compared with a constant of its own type that is not null is
    // decided on the key's value alone: the key holds it exactly. Whether a
    // null column passes is evaluation's answer on a record of nulls.
    std::vector<TKeyComparison> compared;
    std::vector<TOstrakExprToken*> evaluated;
    std::vector<uint8_t> record(recordSize, 0);
    const TOstrakGetColumnValue reader = core_.ColumnReader();
    const uint32_t locale = core_.LocaleID;
    for (TOstrakExprToken* node : rest) {
      TKeyComparison c;
      const TOstrakExprToken* k = node->Right;
      if (node->Kind == tkBinaryOp && node->Code >= opEQ && node->Code <= opLE && node->Left != nullptr &&
          node->Left->Kind == tkColumn && k != nullptr && k->Kind == tkConstant && !IsNullConstant(*k) &&
          keyField(node->Left->FieldNumber, c.Field) && k->Value != nullptr && k->DataSize >= c.Field.Width &&
          k->DataType == core_.Fields().GetTableFieldDef(node->Left->FieldNumber)->DataType()) {
        c.Code = node->Code;
        c.Constant = ValueOfWidth(k->Value, c.Field.Width, c.Field.Signed);
        EvaluateExpression(node, record.data(), locale, reader);
        c.NullHolds = ValueIsTrue(*node);
        compared.push_back(c);
        continue;
      }
      // Any other condition the rating left to the records is evaluated on
      // the records of the entries that passed the rest, after the walk;
      // one an index answers stays with the plain AND's sets.
      std::vector<std::pair<uint16_t, TOstrakKeyRows::TField>> read = fields;
      if (readable(node)) {
        evaluated.push_back(node);
        continue;
      }
      fields = std::move(read);
      if (node->OptimizeState != 0) return;
      onRecords.push_back(node);
    }
    std::vector<TOstrakKeyRange> ranges;
    for (size_t i = 0; i < narrowing.size(); ++i) {
      TIndexCondition c;
      AnalyzeCondition(*narrowing[i], c);
      std::vector<TOstrakKeyRange> next, both;
      ConditionRanges(tree, *narrowing[i], c, next);
      if (i == 0) {
        ranges = std::move(next);
        continue;
      }
      if (!CutRanges(core_, tree, ranges, next, both)) return;
      ranges = std::move(both);
    }
    MarkRanges(tree, ranges, bitmap, [&](const uint8_t* key) {
      for (const TKeyComparison& c : compared)
        if (!c.Holds(key)) return false;
      if (evaluated.empty()) return true;
      for (const auto& [number, field] : fields) KeyFieldInto(field, key, record.data());
      for (TOstrakExprToken* node : evaluated) {
        EvaluateExpression(node, record.data(), locale, reader);
        if (!ValueIsTrue(*node)) return false;
      }
      return true;
    });
    built = true;
  }();
  if (!built) onRecords.clear();
  return built;
}

const TOstrakConditions::TIndexDescription* TOstrakConditions::TreeForField(uint16_t fieldNumber,
                                                                          bool caseInsensitive) {
  uint32_t slot = 0;
  if (!IndexSlotForField(fieldNumber, caseInsensitive, false, slot)) return nullptr;
  return &core_.Indexes().Tree(slot);
}

void TOstrakConditions::KeepLiveComplement(TOstrakSparseBitmap& bitmap,
                                           const TOstrakSparseBitmap& live) {
  bitmap.Invert();
  bitmap.AndWith(live);
}

bool TOstrakConditions::ConditionRecords(TOstrakExprToken& condition, std::vector<uint32_t>& records) {
  records.clear();
  core_.RequireOpen();
  TIndexCondition c;
  if (!AnalyzeCondition(condition, c) || c.Negated || c.Shape == TIndexCondition::TextSearch) return false;
  // A join seeks per driver row: the records go straight into the list,
  // put in number order at the end (a range of one key is already).
  const bool found = core_.Bracketed([&] {
    const TIndexDescription* tree = TreeForField(c.Column->FieldNumber, c.CaseInsensitive);
    if (tree == nullptr) return false;
    core_.TableAccess().YieldReadLock();
    std::vector<TOstrakKeyRange> ranges;
    ConditionRanges(*tree, condition, c, ranges);
    WalkRanges(
        *tree, ranges, [&] { records.clear(); },
        [&](uint32_t record, const uint8_t*) { records.push_back(record); });
    return true;
  });
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  return found;
}

// Only "=" of the column itself qualifies: with a constant that is not null
// it never takes a record whose column is null (a null side equals only a
// null) or NaN (unordered), so the records are those of the constant's one
// key and evaluation need not judge nulls and NaNs per value.
bool TOstrakConditions::PrepareConditionSeek(TOstrakExprToken& condition, TOstrakConditionSeek& seek) {
  seek = TOstrakConditionSeek{};
  core_.RequireOpen();
  TIndexCondition c;
  if (!AnalyzeCondition(condition, c) || c.Shape != TIndexCondition::Compare || c.Code != opEQ || c.Negated ||
      c.PartialLength != 0 || c.Column != condition.Left)
    return false;
  return core_.Bracketed([&] {
    const TIndexDescription* tree = TreeForField(c.Column->FieldNumber, c.CaseInsensitive);
    if (tree == nullptr) return false;
    core_.TableAccess().YieldReadLock();
    seek.IndexNumber = tree->Number;
    seek.Range.Lower.Present = seek.Range.Upper.Present = true;
    seek.Range.Lower.Length = seek.Range.Upper.Length = tree->Steps[0].Length;
    seek.Range.Lower.Key.assign(tree->Steps[0].Length, 0);
    seek.Range.Upper.Key.assign(tree->Steps[0].Length, 0);
    seek.Value.assign(static_cast<size_t>(tree->FieldDefs[0].PhysicalSize()) + 1, 0);
    seek.Condition = &condition;
    seek.Constant = c.Constants[0];
    return true;
  });
}

// The constant's key into both bounds of the seek's range; false when the
// seek no longer fits the current index or the constant has no key.
bool TOstrakConditions::WriteSeekKey(TOstrakConditionSeek& seek) {
  const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDef(seek.Condition->Left->FieldNumber);
  if (!core_.IsOpenNow() || core_.Index.Number != seek.IndexNumber ||
      core_.Index.Steps[0].Length != seek.Range.Lower.Length ||
      seek.Value.size() != static_cast<size_t>(core_.Index.FieldDefs[0].PhysicalSize()) + 1 || def == nullptr ||
      !KeyableConstant(seek.Constant, *def))
    return false;
  std::fill(seek.Value.begin(), seek.Value.end(), 0);
  StoreConstant(*seek.Constant, core_.Index.FieldDefs[0], seek.Value.data());
  std::vector<uint8_t>& key = seek.Range.Lower.Key;
  std::fill(key.begin(), key.end(), 0);
  WriteFirstFieldKey(core_.Index, seek.Value.data(), key.data());
  std::copy(key.begin(), key.end(), seek.Range.Upper.Key.begin());
  return true;
}

// Whether what was kept under `stamp` stands for the table as it is now
// without an operation bracket: it may be trusted in place of a walk
// (MayTrustInsteadOfRead), and no read lock is held that a bracket would
// give back (a read lock held now is an enclosing bracket's, which gives it
// back; a bracket of this call would find nothing to check and leave that
// lock alone).
bool TOstrakConditions::KeptWithoutBracket(const TTreeStamp& stamp) const {
  return core_.MayTrustInsteadOfRead(stamp) && !core_.table_->StrayReadLock();
}

bool TOstrakConditions::SeekConditionRecords(TOstrakConditionSeek& seek, std::vector<uint32_t>& records) {
  core_.RequireOpen();
  const TOstrakExprToken& k = *seek.Constant;
  if (IsNullConstant(k)) return ConditionRecords(*seek.Condition, records);
  // Driver rows mostly repeat values sought before: those need no page, so
  // neither a bracket (its change check and lock) nor a key while the kept
  // records hold.
  std::string_view bytes;
  if (!seek.Found.empty() && KeptWithoutBracket(seek.Stamp) && core_.Index.Number == seek.IndexNumber &&
      k.DataType == core_.Index.FieldDefs[0].DataType() && ConstantKeyBytes(k, core_.Index.FieldDefs[0], bytes)) {
    if (const auto kept = seek.Found.find(bytes); kept != seek.Found.end()) {
      records = kept->second;
      return true;
    }
  }
  const bool sought = core_.Bracketed([&] {
    if (!WriteSeekKey(seek)) return false;
    const bool keepable = ConstantKeyBytes(k, core_.Index.FieldDefs[0], bytes);
    if (!core_.TreeAsNoted(seek.Stamp)) {
      seek.Found.clear();
      seek.FoundRecords = 0;
      seek.Walks = 0;
      seek.Filled = false;
      seek.Stamp = core_.NoteTree();
    }
    if (keepable && core_.MayTrustInsteadOfRead(seek.Stamp)) {
      if (const auto kept = seek.Found.find(bytes); kept != seek.Found.end()) {
        records = kept->second;
        core_.TableAccess().YieldReadLock();
        return true;
      }
    }
    core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
      records.clear();
      return WalkRangeAttempt(core_.Index, seek.Range,
                              [&](uint32_t record, const uint8_t*) { records.push_back(record); });
    });
    // One key's entries follow record numbers already.
    if (!std::is_sorted(records.begin(), records.end())) {
      std::sort(records.begin(), records.end());
      records.erase(std::unique(records.begin(), records.end()), records.end());
    }
    // Kept only when the walk saw the contents the stamp stands for (a
    // restart moves it); bounded, for targets with many distinct keys.
    constexpr size_t kMostKeys = 16384, kMostRecords = 65536;
    if (keepable && core_.TreeAsNoted(seek.Stamp) && seek.Found.size() < kMostKeys &&
        seek.FoundRecords + records.size() <= kMostRecords) {
      seek.Found.emplace(bytes, records);
      seek.FoundRecords += records.size();
    }
    if (keepable && core_.TreeAsNoted(seek.Stamp)) KeepEveryKey(seek);
    core_.TableAccess().YieldReadLock();
    return true;
  });
  return sought || ConditionRecords(*seek.Condition, records);
}

// A small target met by many distinct driver keys (names joined to laps):
// one walk of its whole index keeps every key's records, where a walk per
// key costs a descent and an operation bracket each. Only once the keys
// walked for reach an eighth of the target's records, so a few lookups in
// a large target do not read it all. Runs inside the seek's bracket, at the
// stamp the kept records stand for; a change of the target clears them all
// as it clears the others. Each key is kept under the value bytes of one
// of its records, and only where those bytes give that key again as a
// sought constant's would (a text index without case keeps one spelling;
// other spellings walk as before), and only values a constant sought could
// have.
void TOstrakConditions::KeepEveryKey(TOstrakConditionSeek& seek) {
  constexpr size_t kMostKeys = 16384, kMostRecords = 65536;
  if (seek.Filled) return;
  const uint64_t records = core_.TableAccess().GetTableRecordCount();
  if (++seek.Walks < 16 || seek.Walks * 8 < records || records > kMostRecords - seek.FoundRecords) return;
  seek.Filled = true;
  const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDef(seek.Condition->Left->FieldNumber);
  if (def == nullptr || core_.Index.Number != seek.IndexNumber) return;
  const uint16_t length = core_.Index.Steps[0].Length;
  // Every entry: its record and its first field's key, in key order.
  std::vector<uint32_t> numbers;
  std::vector<uint8_t> keys;
  numbers.reserve(static_cast<size_t>(records));
  keys.reserve(static_cast<size_t>(records) * length);
  TOstrakKeyRange all;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    numbers.clear();
    keys.clear();
    return WalkRangeAttempt(core_.Index, all, [&](uint32_t record, const uint8_t* key) {
      numbers.push_back(record);
      keys.insert(keys.end(), key, key + length);
    });
  });
  if (!core_.TreeAsNoted(seek.Stamp)) return;
  // The value's bytes as a sought constant's are taken (ConstantKeyBytes).
  const TOstrakFieldDesc& keyed = core_.Index.FieldDefs[0];
  const size_t physical = static_cast<size_t>(keyed.PhysicalSize());
  std::vector<uint8_t> record(core_.Fields().RecordSize), value(physical + 1), own(length);
  seek.Found.reserve(seek.Found.size() + numbers.size());
  for (size_t first = 0; first < numbers.size() && seek.Found.size() < kMostKeys;) {
    const uint8_t* key = keys.data() + first * length;
    size_t end = first + 1;
    while (end < numbers.size() && std::memcmp(keys.data() + end * length, key, length) == 0) ++end;
    core_.ReadRecordInto(numbers[first], record.data());
    const uint8_t* field = core_.FieldBytes(*def, record.data());
    const char* bytes = reinterpret_cast<const char*>(field + 1);
    const bool text = keyed.DataType() == kTypeString;
    const std::string_view view(bytes, text ? strnlen(bytes, physical) : physical);
    // Only bytes a constant that can be sought has (KeyableConstant): a text
    // shorter than the field, a number other than NaN.
    const bool floats = keyed.DataType() == kTypeFloat || keyed.DataType() == kTypeTimestamp;
    const bool keyable = text     ? view.size() < physical
                         : !floats || (physical >= sizeof(double) && !std::isnan(LoadBytes<double>(field + 1)));
    if (TOstrakCursor::GetRecordStatus(record.data()) != 1 && field[0] == 1 && keyable) {
      std::fill(value.begin(), value.end(), 0);
      std::memcpy(value.data(), view.data(), view.size());
      std::fill(own.begin(), own.end(), 0);
      WriteFirstFieldKey(core_.Index, value.data(), own.data());
      if (std::memcmp(own.data(), key, length) == 0 && seek.Found.find(view) == seek.Found.end()) {
        std::vector<uint32_t> found(numbers.begin() + static_cast<std::ptrdiff_t>(first),
                                    numbers.begin() + static_cast<std::ptrdiff_t>(end));
        // One key's entries follow record numbers already.
        if (!std::is_sorted(found.begin(), found.end())) {
          std::sort(found.begin(), found.end());
          found.erase(std::unique(found.begin(), found.end()), found.end());
        }
        seek.FoundRecords += found.size();
        seek.Found.emplace(view, std::move(found));
      }
    }
    first = end;
  }
}

uint64_t TOstrakConditions::ContentMark() const { return core_.IsOpenNow() ? core_.table_->ChangeStamp() : 0; }

bool TOstrakConditions::ContentUnchanged(uint64_t mark) const {
  return core_.IsOpenNow() && core_.table_->ChangeStamp() == mark && core_.table_->CommitsShutOut();
}

TTreeStamp TOstrakConditions::NoteTreeStamp() const { return core_.IsOpenNow() ? core_.NoteTree() : TTreeStamp{}; }

bool TOstrakConditions::TreeStampStands(const TTreeStamp& stamp) const {
  return core_.IsOpenNow() && stamp.Content != 0 && KeptWithoutBracket(stamp);
}

bool TOstrakConditions::SelectConditionIndex(const TOstrakExprToken& condition) {
  core_.RequireOpen();
  TIndexCondition c;
  if (!AnalyzeCondition(condition, c) || c.Shape == TIndexCondition::TextSearch) return false;
  return core_.Bracketed([&] { return SelectIndexForField(c.Column->FieldNumber, c.CaseInsensitive, false); });
}

// Walks of one index's tree (its handle given).

bool TOstrakConditions::KeyAboveLower(const TIndexDescription& tree, const TOstrakKeyBound& bound,
                                      const uint8_t* key) const {
  if (!bound.Present) return true;
  const int c = core_.CompareKeys(tree, key, bound.Key.data(), bound.Length);
  return bound.Inclusive ? c >= 0 : c > 0;
}

bool TOstrakConditions::KeyBelowUpper(const TIndexDescription& tree, const TOstrakKeyBound& bound,
                                      const uint8_t* key) const {
  if (!bound.Present) return true;
  const int c = core_.CompareKeys(tree, key, bound.Key.data(), bound.Length);
  return bound.Inclusive ? c <= 0 : c < 0;
}

bool TOstrakConditions::RangeLowerEdge(const TIndexDescription& tree, const TOstrakKeyBound& bound, TLeafWalk& walk,
                                       bool& found, bool& retry) {
  found = false;
  TPageRef page;
  if (!core_.Tree().GetRootPageChecked(tree, page, retry)) return !retry;
  const auto inside = [&](const uint8_t* key) { return KeyAboveLower(tree, bound, key); };
  uint64_t sequence = 1;
  for (uint32_t depth = 1;; ++depth) {
    const uint32_t first = FirstWhere(*page, inside);
    if (IsLeafLevel(*page)) {
      const uint32_t n = page->GetEntryCount();
      walk.Entry = std::min(first, n);
      walk.Sequence = static_cast<uint32_t>(sequence + walk.Entry - 1);
      walk.Page = std::move(page);
      if (first <= n) {
        found = true;
        return true;
      }
      // Every key of this leaf lies below: the range starts with the next
      // leaf, if anywhere.
      const TStepResult r = core_.Tree().StepEntry(tree, walk, true);
      if (r.Retry) {
        retry = true;
        return false;
      }
      found = r.Accepted && inside(walk.Page->GetEntryKey(walk.Entry));
      return true;
    }
    // The last entry whose subtree starts below the bound holds the first
    // key inside it (or the next subtree starts with it).
    const uint32_t chosen = std::max<uint32_t>(first, 2) - 1;
    sequence += page->GetKeysBefore(chosen);
    const uint32_t child = page->GetEntryPointer(chosen);
    page.Release();
    if (depth >= kMaxPathDepth) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    if (!core_.Tree().FetchChild(tree, child, page)) {
      retry = true;
      return false;
    }
  }
}

bool TOstrakConditions::RangeUpperEdge(const TIndexDescription& tree, const TOstrakKeyBound& bound, TLeafWalk& walk,
                                       bool& found, bool& retry) {
  found = false;
  TPageRef page;
  if (!core_.Tree().GetRootPageChecked(tree, page, retry)) return !retry;
  const auto outside = [&](const uint8_t* key) { return !KeyBelowUpper(tree, bound, key); };
  uint64_t sequence = 1;
  for (uint32_t depth = 1;; ++depth) {
    const uint32_t last = FirstWhere(*page, outside) - 1;
    if (last == 0) return true;
    if (IsLeafLevel(*page)) {
      walk.Entry = last;
      walk.Sequence = static_cast<uint32_t>(sequence + last - 1);
      walk.Page = std::move(page);
      found = true;
      return true;
    }
    sequence += page->GetKeysBefore(last);
    const uint32_t child = page->GetEntryPointer(last);
    page.Release();
    if (depth >= kMaxPathDepth) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    if (!core_.Tree().FetchChild(tree, child, page)) {
      retry = true;
      return false;
    }
  }
}

void TOstrakConditions::NoteWalkedLeaf(const TIndexDescription& tree, const TLeafWalk& walk) {
  if (walk.Page.Number() == 0 || walk.Entry == 0) return;
  walkedLeaf_.Leaf = {walk.Page.Number(), walk.Entry, walk.Sequence, core_.NoteTree(tree.Number)};
  ++walkedLeaf_.Walks;
}

bool TOstrakConditions::WalkRangeRuns(const TIndexDescription& tree, const TOstrakKeyRange& range,
                                      const std::function<void(const TOstrakPage&, uint32_t, uint32_t)>& run,
                                      const bool* stop) {
  TLeafWalk walk;
  bool found = false, retry = false;
  if (!RangeLowerEdge(tree, range.Lower, walk, found, retry)) return false;
  while (found) {
    // The upper bound test is monotone along the leaf: when its last key is
    // inside, every entry from here is.
    const TOstrakPage& page = *walk.Page;
    const uint32_t count = page.GetEntryCount();
    uint32_t last = count;
    if (!KeyBelowUpper(tree, range.Upper, page.GetEntryKey(count))) {
      uint32_t lo = walk.Entry, hi = count;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (KeyBelowUpper(tree, range.Upper, page.GetEntryKey(mid)))
          lo = mid + 1;
        else
          hi = mid;
      }
      last = lo - 1;
    }
    if (last >= walk.Entry) {
      NoteWalkedLeaf(tree, walk);
      run(page, walk.Entry, last);
    }
    if (last < count || (stop != nullptr && *stop)) break;
    walk.Sequence += count - walk.Entry;
    walk.Entry = count;
    const TStepResult r = core_.Tree().StepEntry(tree, walk, true);
    if (r.Retry) return false;
    found = r.Accepted;
  }
  return true;
}

bool TOstrakConditions::WalkRangeAttempt(const TIndexDescription& tree, const TOstrakKeyRange& range,
                                         const std::function<void(uint32_t, const uint8_t*)>& take) {
  return WalkRangeRuns(tree, range, [&](const TOstrakPage& page, uint32_t first, uint32_t last) {
    ForEachRecord(page, first, last, [&](uint32_t record, uint32_t entry) { take(record, page.GetEntryKey(entry)); });
  });
}

bool TOstrakConditions::MarkRangeAttempt(const TIndexDescription& tree, const TOstrakKeyRange& range,
                                         TOstrakSparseBitmap& bitmap) {
  TRecordMarks marks(bitmap);
  const bool done = WalkRangeRuns(tree, range, [&](const TOstrakPage& page, uint32_t first, uint32_t last) {
    ForEachRecord(page, first, last, [&](uint32_t record, uint32_t) { marks.Mark(record); });
  });
  marks.Finish();
  return done;
}

void TOstrakConditions::WalkRanges(const TIndexDescription& tree, const std::vector<TOstrakKeyRange>& ranges,
                                   const std::function<void()>& restart,
                                   const std::function<void(uint32_t, const uint8_t*)>& take) {
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    restart();
    for (const TOstrakKeyRange& range : ranges)
      if (!WalkRangeAttempt(tree, range, take)) return false;
    return true;
  });
}

void TOstrakConditions::MarkRanges(const TIndexDescription& tree, const std::vector<TOstrakKeyRange>& ranges,
                                   TOstrakSparseBitmap& bitmap, const std::function<bool(const uint8_t*)>& keyTest) {
  bitmap.SetSize(static_cast<int32_t>(std::min<uint32_t>(core_.table_->GetPhysicalRecordCount(), 0x7FFFFFFFu)));
  TWalkKeys& kept = walkKeys_;
  const bool keep = kept.Users > 0 && tree.Number == kept.IndexNumber && tree.Number < kTextIndexSlot;
  const size_t keySize = tree.KeySize;
  bool again = false;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    bitmap.Clear();
    // The table changed under the walk: keys taken so far may be old.
    if (again && keep) DropWalkKeys();
    again = true;
    TRecordMarks marks(bitmap);
    bool done = true;
    for (const TOstrakKeyRange& range : ranges) {
      done = WalkRangeRuns(tree, range, [&](const TOstrakPage& page, uint32_t first, uint32_t last) {
        ForEachRecord(page, first, last, [&](uint32_t record, uint32_t entry) {
          if (keyTest && !keyTest(page.GetEntryKey(entry))) return;
          marks.Mark(record);
          if (keep && kept.IndexNumber == tree.Number && kept.Records.size() < kept.Limit) {
            kept.Records.push_back(record);
            const uint8_t* key = page.GetEntryKey(entry);
            kept.Bytes.insert(kept.Bytes.end(), key, key + keySize);
          }
        });
      });
      if (!done) break;
    }
    marks.Finish();
    return done;
  });
}

// The keys index walks keep for the view's key list.

void TOstrakConditions::StartWalkKeys(bool rangeActive) {
  DropWalkKeys();
  if (core_.IsPhysicalOrder() || rangeActive || core_.Index.Number >= kTextIndexSlot) return;
  walkKeys_.IndexNumber = core_.Index.Number;
  // No more than a key list that is wanted holds.
  walkKeys_.Limit = static_cast<size_t>(uint64_t{core_.Engine().TableFilterIndexThreshhold} *
                                        core_.table_->GetPhysicalRecordCount() / 100);
}

void TOstrakConditions::DropWalkKeys() {
  walkKeys_.IndexNumber = kNoIndexChosen;
  walkKeys_.Limit = 0;
  walkKeys_.Records.clear();
  walkKeys_.Bytes.clear();
  // Small buffers stay for the next build (a filter of a few records is
  // made and dropped over and over); large ones go.
  constexpr size_t kKeptRecords = 1024, kKeptBytes = 64 * 1024;
  if (walkKeys_.Records.capacity() > kKeptRecords || walkKeys_.Bytes.capacity() > kKeptBytes) {
    std::vector<uint32_t>().swap(walkKeys_.Records);
    std::vector<uint8_t>().swap(walkKeys_.Bytes);
  }
}

uint32_t TOstrakConditions::CountKeysInRange(const TIndexDescription& tree, const TOstrakKeyRange& range) {
  uint32_t count = 0;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    count = 0;
    TLeafWalk low;
    bool found = false, retry = false;
    if (!RangeLowerEdge(tree, range.Lower, low, found, retry)) return false;
    if (!found || !KeyBelowUpper(tree, range.Upper, low.Page->GetEntryKey(low.Entry))) return true;
    const uint32_t first = low.Sequence;
    low.Page.Release();
    TLeafWalk high;
    if (!RangeUpperEdge(tree, range.Upper, high, found, retry)) return false;
    if (found && high.Sequence >= first) count = high.Sequence - first + 1;
    return true;
  });
  core_.TableAccess().YieldReadLock();
  return count;
}

void TOstrakConditions::BuildIndexRangeBitmap(const TIndexDescription& tree, const TOstrakKeyRange& range,
                                              TOstrakSparseBitmap& bitmap) {
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] { return MarkRangeAttempt(tree, range, bitmap); });
  core_.TableAccess().YieldReadLock();
}

}  // namespace ostrak

// TOstrakPosition: finding records by key (Find, FindRecordByKey, FindKey),
// by field values (Locate, through an index or a temporary filter) and by
// another cursor's record (SetToCursor). The index that serves a field
// list is the index set's (IndexSet.h); the rules kept here are in Position.h.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/View.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

// Turns a field count and a text prefix into the number of key bytes to compare. With steps of 5
// and 21 bytes, one whole field and a prefix of 3 give 5 + 1 + 3 = 9. The result never exceeds the
// key size, so comparisons on it stay inside a key.
uint16_t TOstrakPosition::PartialKeyLength(int32_t fieldCount, uint16_t partialLength) const {
  const auto& index = core_.Index;
  const uint32_t fields = static_cast<uint32_t>(index.Steps.size());
  const uint32_t whole = fieldCount <= 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(fieldCount), fields);
  // Zero whole fields must give length 0 here, because KeyPrefixLength(0) stands for all the
  // fields of the index, as SeekForFind uses it.
  uint32_t length = whole == 0 ? 0 : core_.Indexes().KeyPrefixLength(whole);
  if (partialLength > 0 && whole < fields) {
    // The step length counts the flag byte, so it comes off before the prefix is cut and is added
    // back below. For a 21-byte step a prefix of 30 is cut to 19 and adds 20 bytes.
    const uint32_t keySize = index.Steps[whole].Length > 0 ? index.Steps[whole].Length - 1u : 0u;
    const uint32_t cut = std::min<uint32_t>(partialLength, keySize > 0 ? keySize - 1u : 0u);
    length += cut + 1;
  }
  return static_cast<uint16_t>(std::min<uint32_t>(length, index.KeySize));
}

// Compares the index entry the held leaf copy stands on, not the loaded record, so it can be asked
// right after a seek and before any load.
bool TOstrakPosition::CurrentEntryEquals(const uint8_t* key, uint16_t length) const {
  if (ViewEmpty() || (Bof && Eof)) return false;
  const uint8_t* entry = GetCurrentEntryKey();
  return entry != nullptr && core_.CompareKeys(entry, key, length) == 0;
}

// Hands back in `length` how many bytes decide a match. 0 means the whole key was sought, and
// callers then compare the full key size. A partial search overwrites the key beyond `length`, so
// the caller's buffer no longer holds the original tail.
bool TOstrakPosition::SeekForFind(uint8_t* key, int32_t fieldCount, bool nearest, uint16_t partialLength,
                                  uint16_t& length) {
  const bool unique = core_.Index.Unique != 0;
  // A non-unique index counts as partial even with all its fields given: its keys end with the
  // RecordID, which a search by values does not know.
  const bool partial = (fieldCount > 0 && fieldCount < core_.Index.FieldCount) || !unique ||
                       (fieldCount == 0 && partialLength > 0);
  if (!partial) {
    length = 0;
    return SeekKey(key, nearest, false);
  }
  // A non-unique index searched on all its fields ignores the RecordID tail.
  length = (fieldCount == 0 && partialLength == 0) ? core_.Indexes().KeyPrefixLength(0)
                                                   : PartialKeyLength(fieldCount, partialLength);
  core_.Indexes().FillKeyLowest(key, length);
  // The filled key need not exist in the index, so the seek's own answer is dropped. It serves to
  // stand at the first entry not below the prefix, and the comparison after it decides.
  SeekKey(key, true, false);
  return CurrentEntryEquals(key, length);
}

// Leaves a record loaded even when everything from the landing entry onward is rejected: it then
// turns round and takes the last record the view shows. The match a seek reported may no longer
// hold afterwards, so callers compare the current record's key again.
void TOstrakPosition::LandOnViewRecord() {
  LoadCurrentRecord(kForward);
  SkipRejectedRecords(kForward);
  if (Eof) {
    SetToLastRecord();
    LoadCurrentRecord(kBackward);
    SkipRejectedRecords(kBackward);
  }
}

// A null source or physical order gives false without moving. Otherwise the cursor moves whether
// or not the key is found, and `result` receives the record it landed on in both cases.
bool TOstrakPosition::Find(bool isKey, const uint8_t* source, int32_t fieldCount, bool nearest,
                           uint16_t partialLength, uint8_t* result) {
  core_.RequireOpen();
  return core_.Bracketed([&] {
    if (source == nullptr || core_.IsPhysicalOrder()) return false;
    std::vector<uint8_t> key = core_.Indexes().SearchKey(isKey, source);
    uint16_t length = 0;
    bool found = SeekForFind(key.data(), fieldCount, nearest, partialLength, length);
    LandOnViewRecord();
    // Skipping rejected records may have left the entry the seek matched, so an exact search tests
    // the loaded record again. A nearest search keeps the seek's answer.
    if (found && !nearest) found = CurrentKeyEquals(key.data(), length != 0 ? length : core_.Index.KeySize);
    if (result != nullptr) std::memcpy(result, core_.CurrentRecord(), core_.Fields().RecordSize);
    return found;
  });
}

// Needs the complete key, with no prefix and no nearest landing. On a miss nothing is loaded and
// `result` stays untouched.
bool TOstrakPosition::FindRecordByKey(const uint8_t* record, uint8_t* result) {
  core_.RequireOpen();
  return core_.Bracketed([&] {
    if (record == nullptr || core_.IsPhysicalOrder()) return false;
    std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
    core_.BuildKeyFromRecord(record, key.data());
    if (!FindExactKey(key.data())) return false;
    LoadCurrentRecord(kNoDirection);
    if (result != nullptr) std::memcpy(result, core_.CurrentRecord(), core_.Fields().RecordSize);
    return true;
  });
}

bool TOstrakPosition::FindKey(const uint8_t* record, int32_t fieldCount) {
  core_.RequireOpen();
  return core_.Bracketed([&] {
    if (record == nullptr || core_.IsPhysicalOrder()) return false;
    std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
    core_.BuildKeyFromRecord(record, key.data());
    bool result = false;
    // Only counts from 1 to one less than the index's field count search by prefix. 0, or a count
    // covering the index, seeks the full key built from the record.
    if (fieldCount >= 1 && fieldCount < core_.Index.FieldCount) {
      const uint16_t length = core_.Indexes().KeyPrefixLength(static_cast<uint32_t>(fieldCount));
      core_.Indexes().FillKeyLowest(key.data(), length);
      SeekKey(key.data(), true, false);
      result = !ViewEmpty() && !(Bof && Eof) && core_.CompareKeys(GetCurrentEntryKey(), key.data(), length) <= 0;
    } else {
      result = SeekKey(key.data(), true, false);
    }
    // A seek that ends past the last entry is brought back to the last record, so the load below
    // has a record to read.
    if (Eof) SetToLastRecord();
    LoadCurrentRecord(kNoDirection);
    return result;
  });
}

// Locate.

bool TOstrakPosition::Locate(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                             bool caseInsensitive, uint16_t partialLength, uint8_t* result) {
  core_.RequireOpen();
  // Counts and numbers come from peers: the 128-number array is not read
  // past, and every number must name a field.
  if (fieldCount > kMaxKeyFields) core_.RaiseOutOfRange(std::to_string(fieldCount));
  // Checked before the bracket opens, so a bad number raises before the search starts or the
  // cursor moves.
  for (uint32_t i = 0; i < fieldCount; ++i)
    if (fieldNumbers == nullptr || core_.Fields().GetTableFieldDef(fieldNumbers[i]) == nullptr)
      core_.RaiseOutOfRange(std::to_string(fieldNumbers == nullptr ? 0 : fieldNumbers[i]));
  return core_.Bracketed([&] {
    if (values == nullptr || fieldCount == 0) return false;
    uint32_t slot = 0;
    // A range belongs to the current index, so while one is active another index may not serve,
    // and the search goes through a filter instead.
    if (core_.Indexes().FindIndexForFields(fieldCount, fieldNumbers, caseInsensitive, false, slot) &&
        (!core_.View().IsRangeActive() || slot == core_.Index.Number)) {
      // The last field is matched by its prefix, so only the fields before it count as whole. A
      // single field with a prefix of 4 passes 0 whole fields and a partial length of 4.
      if (partialLength > 0) return LocateByIndex(slot, values, result, partialLength, true, fieldCount - 1);
      return LocateByIndex(slot, values, result, 0, false, fieldCount);
    }
    return LocateByFilter(fieldCount, fieldNumbers, values, caseInsensitive, partialLength, result);
  });
}

// Works in three steps: switch to the serving index, seek and land there, then return to the
// cursor's own index. `values` is a record image from which the key is built, so SelectIndex must
// come before BuildKeyFromRecord.
bool TOstrakPosition::LocateByIndex(uint32_t indexNumber, const uint8_t* values, uint8_t* result,
                                    uint16_t partialLength, bool nearest, int32_t fieldCount) {
  const uint8_t own = core_.Index.Number;
  std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
  uint16_t length = 0;
  bool found = false;
  core_.SelectIndex(indexNumber);
  try {
    core_.BuildKeyFromRecord(values, key.data());
    found = SeekForFind(key.data(), fieldCount, nearest, partialLength, length);
    LandOnViewRecord();
    // The record the view lands on (rejected ones skipped) must match.
    if (found) found = CurrentKeyEquals(key.data(), length != 0 ? length : core_.Index.KeySize);
  } catch (...) {
    // The own index is chosen again before repositioning, since the position must belong to the
    // current index when the exception leaves.
    Quietly([&] {
      core_.SelectIndex(own);
      RepositionToCurrentRecord();
    });
    throw;
  }
  core_.SelectIndex(own);
  if (indexNumber != own) {
    // Stand on the same record in the cursor's own order.
    std::vector<uint8_t> mine(kMaxKeyBufferSize, 0);
    // Built only after the own index is selected again, because the key takes the form of the
    // current index. This runs for a miss too, so the cursor ends in its own order either way.
    core_.BuildKeyFromRecord(core_.CurrentRecord(), mine.data());
    const bool same = SeekKey(mine.data(), true, false);
    LandOnViewRecord();
    found = found && same;
  }
  if (found && result != nullptr) std::memcpy(result, core_.CurrentRecord(), core_.Fields().RecordSize);
  return found;
}

// Stands on the first record whose listed fields hold the values, through a
// temporary filter; on failure the cursor returns to its bookmark.
bool TOstrakPosition::LocateByFilter(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                                       bool caseInsensitive, uint16_t partialLength, uint8_t* result) {
  // Must be taken before the filter is added, as activating it moves the position. The crack flags
  // are kept apart because a bookmark holds only a key or a record number.
  std::vector<uint8_t> bookmark(std::max<size_t>(core_.GetBookmarkSize(), 4));
  GetBookmark(bookmark.data());
  const TOstrakPosition::TCrackFlags crack = CrackFlags();
  // ((c1 AND c2) AND c3) ...: one compare operator per field, column left,
  // the wanted value (or a null constant) right.
  TOstrakExprToken* tree = nullptr;
  try {
    for (uint32_t i = 0; i < fieldCount; ++i) {
      const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDef(fieldNumbers[i]);
      if (def == nullptr) core_.RaiseOutOfRange(std::to_string(fieldNumbers[i]));
      auto compare = NewBooleanNode(tkCompareOp, opEQ, "=");
      compare->CaseInsensitive = caseInsensitive;
      // The partial length limits the last field alone, and only when it is a string; the other
      // fields are compared whole.
      if (i + 1 == fieldCount && def->DataType() == kTypeString) compare->MaxCompareLength = partialLength;
      auto column = std::make_unique<TOstrakExprToken>();
      column->Kind = tkColumn;
      column->Name = column->ColumnName = def->Name();
      if (!core_.Fields().ResolveColumn(*column)) core_.RaiseOutOfRange(def->Name());
      auto constant = std::make_unique<TOstrakExprToken>();
      constant->Kind = tkConstant;
      constant->DataType = def->DataType();
      constant->SubType = def->SubType();
      constant->Scale = def->Scale();
      // Read as the field's own column, then a constant again.
      constant->FieldNumber = def->Number();
      core_.ReadColumnValue(values, *constant);
      constant->FieldNumber = 0;
      if (constant->IsNull) SetNullClear(*constant);
      column->Parent = constant->Parent = compare.get();
      compare->Left = column.release();
      compare->Right = constant.release();
      if (tree == nullptr) {
        tree = compare.release();
        continue;
      }
      // The AND node is made before anything is linked to it, so if making it fails, `tree` still
      // holds the finished left part for the handler to free.
      auto both = NewBooleanNode(tkBinaryOp, opAnd, "AND");
      both->Left = tree;
      both->Right = compare.get();
      tree->Parent = both.get();
      compare.release()->Parent = both.get();
      tree = both.release();
    }
  } catch (...) {
    FreeExprTree(tree);
    throw;
  }
  // The tree stays this routine's: the filter only borrows it, so it is
  // freed here on every path, also when adding the filter fails.
  const auto freeTree = [](TOstrakExprToken* t) { FreeExprTree(t); };
  std::unique_ptr<TOstrakExprToken, decltype(freeTree)> owned(tree, freeTree);
  uint32_t handle = 0;
  bool found = false;
  try {
    core_.View().AddFilter(nullptr, tree, false, TOstrakMethodRef{}, true, true, caseInsensitive, false, handle);
    ActivateFilter(handle);
    if (!ViewEmpty()) found = StandOnFirstViewRecord();
    // Copied while the cursor stands on the match, because dropping the filter positions again.
    if (found && result != nullptr) std::memcpy(result, core_.CurrentRecord(), core_.Fields().RecordSize);
    DropFilter(handle, false);
    // Marks the filter as gone, so a failure in the return to the bookmark below does not drop it
    // a second time.
    handle = 0;
    if (!found) {
      SetToBookmark(bookmark.data(), true, false);
      // Comes after the bookmark seek, which sets the flags its own way.
      RestoreCrackFlags(crack);
    }
  } catch (...) {
    // The view and the position are as before the locate, whatever failed
    // (also the drop itself, after the filter left the list).
    if (handle != 0 && core_.View().FindFilter(handle) != nullptr) Quietly([&] { DropFilter(handle, false); });
    // The bounds, counts and key list may still reflect the temporary filter, so they are rebuilt
    // before the bookmark seek that relies on them.
    Quietly([&] {
      core_.Bracketed([&] {
        core_.View().ComputeRangeBounds();
        core_.View().CountFilteredRecords();
        core_.View().BuildFilterKeyList();
      });
    });
    Quietly([&] { SetToBookmark(bookmark.data(), true, false); });
    RestoreCrackFlags(crack);
    throw;
  }
  return found;
}

// One cursor onto another's record.
void TOstrakPosition::SetToCursor(TOstrakCursor& source) {
  core_.RequireOpen();
  core_.Bracketed([&] {
    bool found = false;
    if (core_.IsPhysicalOrder()) {
      const uint32_t wanted = CoreOf(source).Position().CurrentRecordNumber();
      if (wanted != 0) {
        // The seek takes a signed number, so larger ones are cut to the highest positive value;
        // the comparison with `wanted` below then reports them as not found.
        SeekPhysicalRecordNumber(static_cast<int32_t>(std::min<uint32_t>(wanted, 0x7FFFFFFFu)));
        LoadCurrentRecord(kForward);
        SkipRejectedRecords(kForward);
        found = !(IsBof() || IsEof()) && GetPhysicalRecNo() == wanted;
      }
    } else {
      std::vector<uint8_t> key(kMaxKeyBufferSize);
      core_.BuildKeyFromRecord(source.CurrentRecord(), key.data());
      found = SeekKey(key.data(), false, false);
      LoadCurrentRecord(kForward);
      SkipRejectedRecords(kForward);
      // Skipping may have moved on from a record this view rejects, so the whole key is compared
      // again.
      if (found) found = CurrentKeyEquals(key.data(), core_.Index.KeySize);
    }
    if (!found) core_.RaiseNamedByTable(OSTRAK_RECNOTFOUND);
  });
}

// Builds the key from the loaded record in the current index's form, so a record must be loaded
// first and `length` must not exceed the key size.
bool TOstrakPosition::CurrentKeyEquals(const uint8_t* key, uint16_t length) const {
  std::vector<uint8_t> current(std::max<size_t>(core_.Index.KeySize, 1));
  core_.BuildKeyFromRecord(core_.CurrentRecord(), current.data());
  return core_.CompareKeys(current.data(), key, length) == 0;
}

// The pointer leads into the held leaf copy and lasts only as long as that copy is unchanged. It
// is null with no leaf held or an entry outside 1 to the entry count.
const uint8_t* TOstrakPosition::GetCurrentEntryKey() const {
  const TOstrakPage* leaf = HeldLeaf();
  const uint32_t entry = HeldEntry();
  if (leaf == nullptr || entry < 1 || entry > leaf->GetEntryCount()) return nullptr;
  return leaf->GetEntryKey(entry);
}

}  // namespace ostrak

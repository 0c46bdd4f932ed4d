// TOstrakView: filters record by record: the record test, evaluating the
// records of a bitmap, the hooks that keep the bitmaps right while this
// cursor changes records, and the sorted key list of a small filtered view.
//
// Rules kept here:
// - A record evaluation holds the table's read lock for at most a step of
//   max(1, N div TableMaxReadLockCount) records, then lets writers in (not
//   in strict mode); a deleted record is never in a filter's set.
// - The hooks touch bitmaps only while the view is active; a record re-test
//   sets and tests the record in every active filter, so a filter's set
//   follows the records this cursor changes.
// - The key list holds the keys of the visible records of the current index
//   in its order; it exists only when the view is at most
//   TableFilterIndexThreshhold percent of the table's records (filtered x 100
//   <= threshold x physical count) and no range is set. The record hooks keep
//   it as a new build would make it: emptied, grown, dropped above the
//   threshold and built when the view falls below it.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/View.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/storage/BlobFile.h"

namespace ostrak {

namespace {

TOstrakFilter* FilterInListAt(const TOstrakObjectList& list, int32_t i) {
  return static_cast<TOstrakFilter*>(static_cast<TOstrakBaseObject*>(list.GetItem(i)));
}

int32_t BitmapSize(uint32_t physical) { return static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu)); }

// Tables up to this many record slots are evaluated into flat words (16 MB
// at most); larger ones clear the failing records in the bitmap itself.
constexpr int32_t kFlatEvaluationBits = 1 << 27;

}  // namespace

// The record test and record evaluation.

bool TOstrakView::TestFilterRecord(const uint8_t* record, uint32_t recordNumber, TOstrakSparseBitmap* bitmap,
                                   TOstrakExprToken* tree, const TOstrakMethodRef& callback) {
  bool pass = false;
  if (callback.Code == nullptr) {
    EvaluateExpression(tree, const_cast<uint8_t*>(record), core_.LocaleID, core_.ColumnReader());
    pass = tree != nullptr && ValueIsTrue(*tree);
  } else {
    pass = reinterpret_cast<TOstrakFilterProc>(callback.Code)(callback.Data, &core_.face_,
                                                              core_.Fields().RecordSize, record, recordNumber);
  }
  if (!pass && bitmap != nullptr && recordNumber <= 0x7FFFFFFFu) bitmap->ClearBit(static_cast<int32_t>(recordNumber));
  return pass;
}

void TOstrakView::EvaluateFilterRecords(TOstrakSparseBitmap& bitmap, TOstrakExprToken* tree, uint8_t mode,
                                        const TOstrakMethodRef& callback) {
  const uint32_t physical = core_.table_->GetPhysicalRecordCount();
  bitmap.SetSize(BitmapSize(physical));
  if (mode != kEvaluateSet) bitmap.SetAll();
  const uint32_t locks = std::max<uint32_t>(core_.Engine().TableMaxReadLockCount, 1);
  const uint32_t total = mode == kEvaluateSet ? static_cast<uint32_t>(bitmap.Count()) : physical;
  const uint32_t step = std::max<uint32_t>(1, total / locks);
  std::vector<uint8_t> record(core_.Fields().RecordSize);
  core_.evaluationRun_ = &bitmap;
  const bool yields = core_.TableAccess().YieldReleasesReadLock();
  // An expression over every record: the bitmap stays whole while the
  // records are read (the run their read-ahead follows is every record up to
  // its size) and the records that pass go into flat words, added at the
  // end, instead of a search for the next position and a clear of each
  // record that fails.
  const int32_t size = bitmap.Size();
  if (mode != kEvaluateSet && callback.Code == nullptr && size <= kFlatEvaluationBits) {
    std::vector<uint64_t> passed((static_cast<size_t>(size) + 63) / 64);
    // The records are copied a block at a time, never past the next yield:
    // a block is the disk's only under the lock it was copied under.
    constexpr uint32_t kBlockRecords = 256;
    TOstrakCursorCore::TRecordBlock block;
    uint32_t blockEnd = 0;
    try {
      uint32_t done = 0;
      for (int32_t position = 1; position <= size; ++position) {
        const uint32_t number = static_cast<uint32_t>(position);
        core_.evaluationRecord_ = number;
        core_.evaluationLeft_ = yields ? step - done % step : 0;
        if (number > blockEnd) {
          const uint32_t count = std::min({kBlockRecords, yields ? step - done % step : kBlockRecords,
                                           static_cast<uint32_t>(size) - number + 1});
          blockEnd = number + count - 1;
          core_.CopyRecordBlock(number, count, block);
        }
        if (!core_.ReadFromRecordBlock(block, number, record.data()))
          core_.ReadRecordInto(number, record.data(), kForward);
        if (TOstrakCursor::GetRecordStatus(record.data()) != 1 &&
            TestFilterRecord(record.data(), number, nullptr, tree, callback))
          passed[static_cast<size_t>(position - 1) / 64] |= uint64_t{1} << ((position - 1) % 64);
        if (++done % step == 0) core_.TableAccess().YieldReadLock();
      }
    } catch (...) {
      core_.evaluationRun_ = nullptr;
      throw;
    }
    core_.evaluationRun_ = nullptr;
    bitmap.Clear();
    bitmap.OrWords(passed.data(), static_cast<int32_t>(passed.size()));
    core_.TableAccess().YieldReadLock();
    return;
  }
  try {
    uint32_t done = 0;
    int32_t position = 0;
    while (bitmap.FindNext(position)) {
      const uint32_t number = static_cast<uint32_t>(position);
      core_.evaluationRecord_ = number;
      core_.evaluationLeft_ = yields ? step - done % step : 0;
      core_.ReadRecordInto(number, record.data(), kForward);
      if (TOstrakCursor::GetRecordStatus(record.data()) == 1)
        bitmap.ClearBit(position);
      else
        TestFilterRecord(record.data(), number, &bitmap, tree, callback);
      if (++done % step == 0) core_.TableAccess().YieldReadLock();
    }
  } catch (...) {
    core_.evaluationRun_ = nullptr;
    throw;
  }
  core_.evaluationRun_ = nullptr;
  core_.TableAccess().YieldReadLock();
}

void TOstrakView::LiveRecords(TOstrakSparseBitmap& bitmap) {
  bitmap.SetSize(BitmapSize(core_.table_->GetPhysicalRecordCount()));
  bitmap.Clear();
  // The primary index's entries, walked by its tree's handle.
  const TOstrakCursorCore::TIndexDescription& primary = core_.Indexes().Tree(0);
  const TOstrakKeyRange everything;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    bitmap.Clear();
    return core_.Conditions().MarkRangeAttempt(primary, everything, bitmap);
  });
}

const TOstrakSparseBitmap& TOstrakView::LiveSet() {
  if (!liveSet_ || liveSetUsers_ == 0) {
    if (!liveSet_) liveSet_ = std::make_unique<TOstrakSparseBitmap>(true, false);
    LiveRecords(*liveSet_);
  }
  return *liveSet_;
}

// Record hooks.

bool TOstrakView::FilterAppendedRecord(uint32_t recordNumber, const uint8_t* record) {
  if (!core_.IsOpenNow() || core_.table_->GetPhysicalRecordCount() == 0) return false;
  if (core_.IsPhysicalOrder()) return PhysicalRecordPasses(recordNumber, record);
  if (TOstrakCursor::GetRecordStatus(record) == 1) {
    // An index entry of a deleted record: never visible.
    if (FilterActive) ClearFromViewBitmaps(recordNumber);
    return false;
  }
  bool inside = true;
  if (RangeActive) {
    std::vector<uint8_t>& key = rangeCheckKey_;
    key.assign(std::max<size_t>(core_.Index.KeySize, 1), 0);
    core_.BuildKeyFromRecord(record, key.data());
    inside = core_.CompareKeys(key.data(), RangeStartKey.data(), core_.Index.KeySize) >= 0 &&
             core_.CompareKeys(key.data(), RangeEndKey.data(), core_.Index.KeySize) <= 0;
    if (FilterActive && recordNumber <= 0x7FFFFFFFu) {
      RangeBitmap->SetSize(BitmapSize(core_.table_->GetPhysicalRecordCount()));
      if (inside)
        RangeBitmap->SetBit(static_cast<int32_t>(recordNumber));
      else
        RangeBitmap->ClearBit(static_cast<int32_t>(recordNumber));
    }
  }
  if (!FilterActive) return inside;
  bool pass = true;
  for (int32_t i = 0; i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterInListAt(*Filters, i);
    if (f->Active && f->Bitmap) pass = f->TestRecord(recordNumber, record) && pass;
  }
  return inside && pass;
}

bool TOstrakView::PhysicalRecordPasses(uint32_t recordNumber, const uint8_t* record) {
  // The physical order shows every slot, a deleted one too, unless a filter
  // is on: then the record as just read is judged, not the bitmap, which
  // may be older than another writer's change to it (or to its slot).
  bool pass = true;
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterInListAt(*Filters, i);
    if (!f->Active || !f->Bitmap) continue;
    if (TOstrakCursor::GetRecordStatus(record) == 1) {
      f->RemoveRecord(recordNumber);
      pass = false;
    } else if (f->OptimizeLevel == 2 && recordNumber < static_cast<uint32_t>(f->Bitmap->Size()) &&
               f->Bitmap->IsSet(static_cast<int32_t>(recordNumber)) && core_.MayTrustInsteadOfRead(f->BuiltAt)) {
      // Nothing changed since the build judged this record: its bit is the
      // verdict, and evaluating the tree again would only repeat it.
    } else {
      pass = f->TestRecord(recordNumber, record) && pass;
    }
  }
  return pass;
}

void TOstrakView::FilterModifiedRecord(uint32_t recordNumber, const uint8_t* record) {
  if (!FilterActive || !core_.IsOpenNow()) return;
  ViewBitmap->SetSize(BitmapSize(core_.table_->GetPhysicalRecordCount()));
  if (core_.IsPhysicalOrder()) {
    // Physical order has no range; the filters still judge the record.
    for (int32_t i = 0; i < Filters->Count(); ++i) {
      TOstrakFilter* f = FilterInListAt(*Filters, i);
      if (f->Active && f->Bitmap) f->TestRecord(recordNumber, record);
    }
    return;
  }
  (void)FilterAppendedRecord(recordNumber, record);
}

void TOstrakView::ClearFromViewBitmaps(uint32_t recordNumber) {
  if (recordNumber > 0x7FFFFFFFu) return;
  if (RangeActive && RangeBitmap) RangeBitmap->ClearBit(static_cast<int32_t>(recordNumber));
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterInListAt(*Filters, i);
    if (f->Active && f->Bitmap) f->RemoveRecord(recordNumber);
  }
}

void TOstrakView::FilterDeletedRecord(uint32_t recordNumber) {
  if (!FilterActive) return;
  ClearFromViewBitmaps(recordNumber);
  if (FilteredCount > 0) --FilteredCount;
}

// The key list.

bool TOstrakView::FilterKeyListWanted() const {
  if (!FilterActive || core_.IsPhysicalOrder() || RangeActive || core_.Index.Number >= kTextIndexSlot) return false;
  const uint64_t physical = core_.table_->GetPhysicalRecordCount();
  return static_cast<uint64_t>(FilteredCount) * 100 <= uint64_t{core_.Engine().TableFilterIndexThreshhold} * physical;
}

void TOstrakView::BuildFilterKeyList() {
  ClearFilterKeyList();
  if (!FilterKeyListWanted()) return;
  // An empty view keeps an empty list for its index, which the record hooks
  // fill as records enter the view.
  FilterKeyListIndex = core_.Index.Number;
  if (FilteredCount == 0) return;
  FilterKeyList.reserve(FilteredCount);
  // A record an index walk of this build passed on this index has its key
  // from the walk (the entry's key is the key the record builds); only the
  // others are read.
  const TWalkKeys& walked = core_.Conditions().WalkKeys();
  auto takeWalked = [&]() -> bool {
    // When the walks passed every record of the view, each once, in rising key
    // order (one walk over one range does), the walk's order is the list's
    // order: no record is read, no key sorted.
    const size_t keySize = core_.Index.KeySize;
    if (walked.Records.size() < FilteredCount) return false;
    std::vector<uint32_t> inView;
    inView.reserve(FilteredCount);
    for (size_t i = 0; i < walked.Records.size(); ++i) {
      const uint32_t number = walked.Records[i];
      if (number > 0x7FFFFFFFu || !ViewBitmap->IsSet(static_cast<int32_t>(number))) continue;
      if (inView.size() == FilteredCount) return false;
      if (!inView.empty() &&
          CompareCursorRecordCallback(core_, walked.Bytes.data() + static_cast<size_t>(inView.back()) * keySize,
                                      walked.Bytes.data() + i * keySize) >= 0)
        return false;
      inView.push_back(static_cast<uint32_t>(i));
    }
    if (inView.size() != FilteredCount) return false;
    // Distinct records: with the count equal to the view's, exactly the view.
    std::vector<uint32_t> records(inView.size());
    for (size_t i = 0; i < inView.size(); ++i) records[i] = walked.Records[inView[i]];
    std::sort(records.begin(), records.end());
    if (std::adjacent_find(records.begin(), records.end()) != records.end()) return false;
    for (const uint32_t i : inView) {
      const uint8_t* key = walked.Bytes.data() + static_cast<size_t>(i) * keySize;
      std::vector<uint8_t>& entry = FilterKeyList.emplace_back(std::max<size_t>(keySize, 1));
      std::memcpy(entry.data(), key, keySize);
    }
    return true;
  };
  if (walked.IndexNumber == core_.Index.Number && takeWalked()) return;
  std::vector<uint32_t> byRecord;
  if (walked.IndexNumber == core_.Index.Number) {
    byRecord.resize(walked.Records.size());
    std::iota(byRecord.begin(), byRecord.end(), 0u);
    std::sort(byRecord.begin(), byRecord.end(),
              [&](uint32_t a, uint32_t b) { return walked.Records[a] < walked.Records[b]; });
  }
  size_t next = 0;
  std::vector<uint8_t> record(core_.Fields().RecordSize);
  int32_t position = 0;
  while (ViewBitmap->FindNext(position)) {
    const uint32_t number = static_cast<uint32_t>(position);
    while (next < byRecord.size() && walked.Records[byRecord[next]] < number) ++next;
    if (next < byRecord.size() && walked.Records[byRecord[next]] == number) {
      std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
      std::memcpy(key.data(), walked.Bytes.data() + static_cast<size_t>(byRecord[next]) * core_.Index.KeySize,
                  core_.Index.KeySize);
      FilterKeyList.push_back(std::move(key));
      continue;
    }
    core_.ReadRecordInto(number, record.data(), kNoDirection);
    if (TOstrakCursor::GetRecordStatus(record.data()) == 1) continue;
    std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
    core_.BuildKeyFromRecord(record.data(), key.data());
    FilterKeyList.push_back(std::move(key));
  }
  std::sort(FilterKeyList.begin(), FilterKeyList.end(),
            [this](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
              return CompareCursorRecordCallback(core_, a.data(), b.data()) < 0;
            });
}

void TOstrakView::SettleFilterKeyList() {
  const bool kept = FilterKeyListIndex == core_.Index.Number;
  if (!FilterKeyListWanted()) {
    if (kept || !FilterKeyList.empty()) ClearFilterKeyList();
  } else if (!kept) {
    BuildFilterKeyList();
  }
}

void TOstrakView::UpdateFilterKeyList(uint32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord) {
  if (FilterKeyListIndex == core_.Index.Number) {
    std::vector<uint8_t> entry(std::max<size_t>(core_.Index.KeySize, 1));
    core_.BuildKeyFromRecord(oldRecord, entry.data());
    int32_t position = 0;
    if (FindFilterKey(entry.data(), position)) FilterKeyList.erase(FilterKeyList.begin() + position);
    const bool visible = recordNumber <= 0x7FFFFFFFu && ViewBitmap->IsSet(static_cast<int32_t>(recordNumber));
    if (core_.TableAccess().GetTableRecordCount() > 0 && FilteredCount > 0 && visible) {
      core_.BuildKeyFromRecord(newRecord, entry.data());
      if (!FindFilterKey(entry.data(), position))
        FilterKeyList.insert(FilterKeyList.begin() + position, std::move(entry));
    }
  }
  // The list follows the view's share of the table as a new build would.
  SettleFilterKeyList();
}

void TOstrakView::RemoveFilterKey(const uint8_t* record) {
  if (FilterKeyListIndex == core_.Index.Number) {
    std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
    core_.BuildKeyFromRecord(record, key.data());
    int32_t position = 0;
    if (FindFilterKey(key.data(), position)) FilterKeyList.erase(FilterKeyList.begin() + position);
  }
  SettleFilterKeyList();
}

void TOstrakView::StandAtFilterKey(const uint8_t* record, bool forward) {
  if (!FilterKeyListInUse()) return;
  std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
  core_.BuildKeyFromRecord(record, key.data());
  int32_t position = 0;
  // A record without an entry stands in the crack before the entry that
  // follows it: a step forward lands on that entry, a step back on the one
  // before.
  if (!FindFilterKey(key.data(), position) && forward) --position;
  FilterKeyPosition = position;
}

void TOstrakView::ClearFilterKeyList() {
  FilterKeyList.clear();
  FilterKeyListIndex = kNoIndexChosen;
}

bool TOstrakView::FindFilterKey(const uint8_t* key, int32_t& position) const {
  int32_t lo = 0, hi = static_cast<int32_t>(FilterKeyList.size()) - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = CompareCursorRecordCallback(core_, FilterKeyList[static_cast<size_t>(mid)].data(), key);
    if (c == 0) {
      position = mid;
      return true;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  position = lo;
  return false;
}

}  // namespace ostrak

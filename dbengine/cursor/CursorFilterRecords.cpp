// TOstrakCursor: filters record by record: the column reader, the record
// test, evaluating the records of a bitmap, the hooks that keep the bitmaps
// right while this cursor changes records, and the sorted key list of a
// small filtered view.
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
#include "dbengine/cursor/parts/Parts.h"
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

// The column reader.

TOstrakGetColumnValue TOstrakCursorCore::ColumnReader() {
  return TOstrakGetColumnValue{[](void* object, void* row, TOstrakExprToken& column) {
                                 static_cast<TOstrakCursorCore*>(object)->ReadColumnValue(
                                     static_cast<const uint8_t*>(row), column);
                               },
                               this};
}

void TOstrakCursorCore::ReadColumnValue(const uint8_t* record, TOstrakExprToken& column) {
  const TOstrakFieldDesc* def = record != nullptr ? parts_->fields.GetTableFieldDef(column.FieldNumber) : nullptr;
  if (def == nullptr) {
    column.IsNull = true;
    return;
  }
  const uint8_t* bytes = FieldBytes(*def, record);
  const uint16_t size = def->PhysicalSize();
  if (def->Number() >= kRecordHashFieldNumber) {
    column.IsNull = false;
    column.SetDataSize(size);
    std::memcpy(static_cast<char*>(column.Value), bytes, size);
    return;
  }
  column.IsNull = bytes[0] != 1;
  const uint8_t type = def->DataType();
  if (type == kTypeString) {
    const char* text = reinterpret_cast<const char*>(bytes + 1);
    const size_t length = column.IsNull ? 0 : strnlen(text, size > 0 ? size - 1u : 0u);
    column.SetDataSize(static_cast<int32_t>(length + 1));
    char* value = column.Value;
    std::memcpy(value, text, length);
    value[length] = 0;
    return;
  }
  if (type == kTypeBlob) {
    const bool memo = def->SubType() == kSubTypeMemo;
    std::vector<uint8_t> content;
    if (!column.IsNull) {
      // Opened on a copy: an open BLOB writes its handle into the record.
      std::vector<uint8_t> copy(record, record + parts_->fields.RecordSize);
      const uint16_t fieldNo = static_cast<uint16_t>(AlterMode ? def->Number() : column.FieldNumber);
      uint32_t blobSize = 0;
      // A remote cursor's BLOB comes from its server, whole.
      if (IsRemote())
        parts_->blobs.OpenBlob(fieldNo, copy.data(), kBlobRead, true, true, blobSize, false);
      else
        parts_->blobs.OpenBlobHere(fieldNo, copy.data(), kBlobRead, true, true, blobSize);
      content.resize(blobSize);
      uint32_t read = 0;
      try {
        if (blobSize > 0) parts_->blobs.GetBlob(fieldNo, copy.data(), 0, content.data(), blobSize, read, true);
      } catch (...) {
        Quietly([&] { parts_->blobs.FreeBlob(fieldNo, copy.data(), true); });
        throw;
      }
      parts_->blobs.FreeBlob(fieldNo, copy.data(), true);
      content.resize(read);
    }
    const size_t length = content.size();
    column.SetDataSize(static_cast<int32_t>(length + (memo ? 1 : 0)));
    char* value = column.Value;
    if (length > 0) std::memcpy(value, content.data(), length);
    if (memo) value[length] = 0;
    return;
  }
  column.SetDataSize(size);
  std::memcpy(static_cast<char*>(column.Value), bytes + 1, size);
}

// The record test and record evaluation.

bool TOstrakCursorCore::TestFilterRecord(const uint8_t* record, uint32_t recordNumber, TOstrakSparseBitmap* bitmap,
                                     TOstrakExprToken* tree, const TOstrakMethodRef& callback) {
  bool pass = false;
  if (callback.Code == nullptr) {
    EvaluateExpression(tree, const_cast<uint8_t*>(record), LocaleID, ColumnReader());
    pass = tree != nullptr && ValueIsTrue(*tree);
  } else {
    pass = reinterpret_cast<TOstrakFilterProc>(callback.Code)(callback.Data, &face_, parts_->fields.RecordSize, record,
                                                              recordNumber);
  }
  if (!pass && bitmap != nullptr && recordNumber <= 0x7FFFFFFFu) bitmap->ClearBit(static_cast<int32_t>(recordNumber));
  return pass;
}

void TOstrakCursorCore::EvaluateFilterRecords(TOstrakSparseBitmap& bitmap, TOstrakExprToken* tree, uint8_t mode,
                                          const TOstrakMethodRef& callback) {
  const uint32_t physical = table_->GetPhysicalRecordCount();
  bitmap.SetSize(BitmapSize(physical));
  if (mode != kEvaluateSet) bitmap.SetAll();
  const uint32_t locks = std::max<uint32_t>(Engine().TableMaxReadLockCount, 1);
  const uint32_t total = mode == kEvaluateSet ? static_cast<uint32_t>(bitmap.Count()) : physical;
  const uint32_t step = std::max<uint32_t>(1, total / locks);
  std::vector<uint8_t> record(parts_->fields.RecordSize);
  evaluationRun_ = &bitmap;
  const bool yields = YieldReleasesReadLock();
  // An expression over every record: the bitmap stays whole while the
  // records are read (the run their read-ahead follows is every record up to
  // its size) and the records that pass go into flat words, added at the
  // end, instead of a search for the next position and a clear of each
  // record that fails.
  const int32_t size = bitmap.Size();
  if (mode != kEvaluateSet && callback.Code == nullptr && size <= kFlatEvaluationBits) {
    std::vector<uint64_t> passed((static_cast<size_t>(size) + 63) / 64);
    try {
      uint32_t done = 0;
      for (int32_t position = 1; position <= size; ++position) {
        const uint32_t number = static_cast<uint32_t>(position);
        evaluationRecord_ = number;
        evaluationLeft_ = yields ? step - done % step : 0;
        ReadRecordInto(number, record.data(), kForward);
        if (GetRecordStatus(record.data()) != 1 &&
            TestFilterRecord(record.data(), number, nullptr, tree, callback))
          passed[static_cast<size_t>(position - 1) / 64] |= uint64_t{1} << ((position - 1) % 64);
        if (++done % step == 0) YieldReadLock();
      }
    } catch (...) {
      evaluationRun_ = nullptr;
      throw;
    }
    evaluationRun_ = nullptr;
    bitmap.Clear();
    bitmap.OrWords(passed.data(), static_cast<int32_t>(passed.size()));
    YieldReadLock();
    return;
  }
  try {
    uint32_t done = 0;
    int32_t position = 0;
    while (bitmap.FindNext(position)) {
      const uint32_t number = static_cast<uint32_t>(position);
      evaluationRecord_ = number;
      evaluationLeft_ = yields ? step - done % step : 0;
      ReadRecordInto(number, record.data(), kForward);
      if (GetRecordStatus(record.data()) == 1)
        bitmap.ClearBit(position);
      else
        TestFilterRecord(record.data(), number, &bitmap, tree, callback);
      if (++done % step == 0) YieldReadLock();
    }
  } catch (...) {
    evaluationRun_ = nullptr;
    throw;
  }
  evaluationRun_ = nullptr;
  YieldReadLock();
}

void TOstrakCursorCore::LiveRecords(TOstrakSparseBitmap& bitmap) {
  bitmap.SetSize(BitmapSize(table_->GetPhysicalRecordCount()));
  bitmap.Clear();
  const uint8_t saved = Index.Number;
  SelectIndex(0);
  try {
    const TOstrakKeyRange everything;
    Restarting(OSTRAK_INDEXCORRUPT, [&] {
      bitmap.Clear();
      return MarkRangeAttempt(everything, bitmap);
    });
  } catch (...) {
    Quietly([&] { SelectIndex(saved); });
    throw;
  }
  SelectIndex(saved);
}

const TOstrakSparseBitmap& TOstrakCursorCore::LiveSet() {
  if (!liveSet_ || liveSetUsers_ == 0) {
    if (!liveSet_) liveSet_ = std::make_unique<TOstrakSparseBitmap>(true, false);
    LiveRecords(*liveSet_);
  }
  return *liveSet_;
}

// Record hooks.

bool TOstrakCursorCore::FilterAppendedRecord(uint32_t recordNumber, const uint8_t* record) {
  if (!IsOpenNow() || table_->GetPhysicalRecordCount() == 0) return false;
  if (IsPhysicalOrder()) return PhysicalRecordPasses(recordNumber, record);
  if (GetRecordStatus(record) == 1) {
    // An index entry of a deleted record: never visible.
    if (FilterActive) ClearFromViewBitmaps(recordNumber);
    return false;
  }
  bool inside = true;
  if (RangeActive) {
    std::vector<uint8_t>& key = rangeCheckKey_;
    key.assign(std::max<size_t>(Index.KeySize, 1), 0);
    BuildKeyFromRecord(record, key.data());
    inside = CompareKeys(key.data(), RangeStartKey.data(), Index.KeySize) >= 0 &&
             CompareKeys(key.data(), RangeEndKey.data(), Index.KeySize) <= 0;
    if (FilterActive && recordNumber <= 0x7FFFFFFFu) {
      RangeBitmap->SetSize(BitmapSize(table_->GetPhysicalRecordCount()));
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

bool TOstrakCursorCore::PhysicalRecordPasses(uint32_t recordNumber, const uint8_t* record) {
  // The physical order shows every slot, a deleted one too, unless a filter
  // is on: then the record as just read is judged, not the bitmap, which
  // may be older than another writer's change to it (or to its slot).
  bool pass = true;
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterInListAt(*Filters, i);
    if (!f->Active || !f->Bitmap) continue;
    if (GetRecordStatus(record) == 1) {
      f->RemoveRecord(recordNumber);
      pass = false;
    } else if (f->OptimizeLevel == 2 && recordNumber < static_cast<uint32_t>(f->Bitmap->Size()) &&
               f->Bitmap->IsSet(static_cast<int32_t>(recordNumber)) && MayTrustInsteadOfRead(f->BuiltAt)) {
      // Nothing changed since the build judged this record: its bit is the
      // verdict, and evaluating the tree again would only repeat it.
    } else {
      pass = f->TestRecord(recordNumber, record) && pass;
    }
  }
  return pass;
}

void TOstrakCursorCore::FilterModifiedRecord(uint32_t recordNumber, const uint8_t* record) {
  if (!FilterActive || !IsOpenNow()) return;
  ViewBitmap->SetSize(BitmapSize(table_->GetPhysicalRecordCount()));
  if (IsPhysicalOrder()) {
    // Physical order has no range; the filters still judge the record.
    for (int32_t i = 0; i < Filters->Count(); ++i) {
      TOstrakFilter* f = FilterInListAt(*Filters, i);
      if (f->Active && f->Bitmap) f->TestRecord(recordNumber, record);
    }
    return;
  }
  (void)FilterAppendedRecord(recordNumber, record);
}

void TOstrakCursorCore::ClearFromViewBitmaps(uint32_t recordNumber) {
  if (recordNumber > 0x7FFFFFFFu) return;
  if (RangeActive && RangeBitmap) RangeBitmap->ClearBit(static_cast<int32_t>(recordNumber));
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterInListAt(*Filters, i);
    if (f->Active && f->Bitmap) f->RemoveRecord(recordNumber);
  }
}

void TOstrakCursorCore::FilterDeletedRecord(uint32_t recordNumber) {
  if (!FilterActive) return;
  ClearFromViewBitmaps(recordNumber);
  if (FilteredCount > 0) --FilteredCount;
}

// The key list.

bool TOstrakCursorCore::FilterKeyListWanted() const {
  if (!FilterActive || IsPhysicalOrder() || RangeActive || Index.Number >= kTextIndexSlot) return false;
  const uint64_t physical = table_->GetPhysicalRecordCount();
  return static_cast<uint64_t>(FilteredCount) * 100 <= uint64_t{Engine().TableFilterIndexThreshhold} * physical;
}

void TOstrakCursorCore::BuildFilterKeyList() {
  ClearFilterKeyList();
  if (!FilterKeyListWanted()) return;
  // An empty view keeps an empty list for its index, which the record hooks
  // fill as records enter the view.
  FilterKeyListIndex = Index.Number;
  if (FilteredCount == 0) return;
  FilterKeyList.reserve(FilteredCount);
  // A record an index walk of this build passed on this index has its key
  // from the walk (the entry's key is the key the record builds); only the
  // others are read.
  const TWalkKeys& walked = walkKeys_;
  auto takeWalked = [&]() -> bool {
    // When the walks passed every record of the view, each once, in rising key
    // order (one walk over one range does), the walk's order is the list's
    // order: no record is read, no key sorted.
    const size_t keySize = Index.KeySize;
    if (walked.Records.size() < FilteredCount) return false;
    std::vector<uint32_t> inView;
    inView.reserve(FilteredCount);
    for (size_t i = 0; i < walked.Records.size(); ++i) {
      const uint32_t number = walked.Records[i];
      if (number > 0x7FFFFFFFu || !ViewBitmap->IsSet(static_cast<int32_t>(number))) continue;
      if (inView.size() == FilteredCount) return false;
      if (!inView.empty() &&
          CompareCursorRecordCallback(*this, walked.Bytes.data() + static_cast<size_t>(inView.back()) * keySize,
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
  if (walked.IndexNumber == Index.Number && takeWalked()) return;
  std::vector<uint32_t> byRecord;
  if (walked.IndexNumber == Index.Number) {
    byRecord.resize(walked.Records.size());
    std::iota(byRecord.begin(), byRecord.end(), 0u);
    std::sort(byRecord.begin(), byRecord.end(),
              [&](uint32_t a, uint32_t b) { return walked.Records[a] < walked.Records[b]; });
  }
  size_t next = 0;
  std::vector<uint8_t> record(parts_->fields.RecordSize);
  int32_t position = 0;
  while (ViewBitmap->FindNext(position)) {
    const uint32_t number = static_cast<uint32_t>(position);
    while (next < byRecord.size() && walked.Records[byRecord[next]] < number) ++next;
    if (next < byRecord.size() && walked.Records[byRecord[next]] == number) {
      std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
      std::memcpy(key.data(), walked.Bytes.data() + static_cast<size_t>(byRecord[next]) * Index.KeySize,
                  Index.KeySize);
      FilterKeyList.push_back(std::move(key));
      continue;
    }
    ReadRecordInto(number, record.data(), kNoDirection);
    if (GetRecordStatus(record.data()) == 1) continue;
    std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
    BuildKeyFromRecord(record.data(), key.data());
    FilterKeyList.push_back(std::move(key));
  }
  std::sort(FilterKeyList.begin(), FilterKeyList.end(),
            [this](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
              return CompareCursorRecordCallback(*this, a.data(), b.data()) < 0;
            });
}

void TOstrakCursorCore::StartWalkKeys() {
  DropWalkKeys();
  if (IsPhysicalOrder() || RangeActive || Index.Number >= kTextIndexSlot) return;
  walkKeys_.IndexNumber = Index.Number;
  // No more than a key list that is wanted holds.
  walkKeys_.Limit = static_cast<size_t>(uint64_t{Engine().TableFilterIndexThreshhold} *
                                        table_->GetPhysicalRecordCount() / 100);
}

void TOstrakCursorCore::DropWalkKeys() {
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

void TOstrakCursorCore::SettleFilterKeyList() {
  const bool kept = FilterKeyListIndex == Index.Number;
  if (!FilterKeyListWanted()) {
    if (kept || !FilterKeyList.empty()) ClearFilterKeyList();
  } else if (!kept) {
    BuildFilterKeyList();
  }
}

void TOstrakCursorCore::UpdateFilterKeyList(uint32_t recordNumber, const uint8_t* newRecord,
                                        const uint8_t* oldRecord) {
  if (FilterKeyListIndex == Index.Number) {
    std::vector<uint8_t> entry(std::max<size_t>(Index.KeySize, 1));
    BuildKeyFromRecord(oldRecord, entry.data());
    int32_t position = 0;
    if (FindFilterKey(entry.data(), position)) FilterKeyList.erase(FilterKeyList.begin() + position);
    const bool visible = recordNumber <= 0x7FFFFFFFu && ViewBitmap->IsSet(static_cast<int32_t>(recordNumber));
    if (GetTableRecordCount() > 0 && FilteredCount > 0 && visible) {
      BuildKeyFromRecord(newRecord, entry.data());
      if (!FindFilterKey(entry.data(), position))
        FilterKeyList.insert(FilterKeyList.begin() + position, std::move(entry));
    }
  }
  // The list follows the view's share of the table as a new build would.
  SettleFilterKeyList();
}

void TOstrakCursorCore::RemoveFilterKey(const uint8_t* record) {
  if (FilterKeyListIndex == Index.Number) {
    std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
    BuildKeyFromRecord(record, key.data());
    int32_t position = 0;
    if (FindFilterKey(key.data(), position)) FilterKeyList.erase(FilterKeyList.begin() + position);
  }
  SettleFilterKeyList();
}

void TOstrakCursorCore::StandAtFilterKey(const uint8_t* record, bool forward) {
  if (!FilterKeyListInUse()) return;
  std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
  BuildKeyFromRecord(record, key.data());
  int32_t position = 0;
  // A record without an entry stands in the crack before the entry that
  // follows it: a step forward lands on that entry, a step back on the one
  // before.
  if (!FindFilterKey(key.data(), position) && forward) --position;
  FilterKeyPosition = position;
}

}  // namespace ostrak

// The rows a seeking join keeps per driver key (see Join.h).
//
// Rules kept:
// - Rows are kept only under one tree stamp of the target, noted before the
//   seek whose records they are and standing after their reads: a change of
//   the target (this process's or another writer's found by a read) or
//   another writer able to commit unseen (the table manager's
//   CommitsShutOut) makes it fall, and every kept row goes.
// - Only a SELECT keeps rows (its tables are not changed by it), only of a
//   target without blobs or computed fields (a kept image stands for the
//   record read, and nothing is read or evaluated again), and only for a
//   driver value taken straight from a column of this query's tables: the
//   same bytes give the same seek.
// - A kept row is served as the seek's read would give it; rows read while
//   the stamp no longer stands go back to the seek from the same place.
#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SourceTable.h"

namespace ostrak {

namespace {

// Bounds for targets met by many distinct driver values.
constexpr size_t kMostKeptKeys = 16384;
constexpr size_t kMostKeptBytes = size_t{8} << 20;

}  // namespace

void TOstrakJoin::ForgetKeptRows() {
  if (Target != nullptr && Target->KeptBy == this) {
    Target->Kept = nullptr;
    Target->KeptBy = nullptr;
  }
  KeptRows.clear();
  KeptBytes = 0;
  KeptMisses = 0;
  KeptAll = false;
  KeptStamp = TTreeStamp{};
  KeptTarget = nullptr;
  KeptCursor = nullptr;
  KeptDriver = nullptr;
  KeptField = 0;
  KeptRecordSize = 0;
}

bool TOstrakJoin::RowsKeepable() const {
  return (Seeks || Scans) && KeySource.Table != nullptr;
}

void TOstrakJoin::FindKeySource() {
  KeySource = TKeySource{};
  const TOstrakCursor* cursor = Target != nullptr ? Target->Cursor : nullptr;
  if ((!Seeks && !Scans) || Lookup.Condition == nullptr || Owner->Owner->StatementType != stSelect ||
      cursor == nullptr || cursor->IsRemote() || Target->KeyOnly() || Target->RecordSize == 0 ||
      Target->RecordBuffer.size() != Target->RecordSize || cursor->GetBlobFieldCount() != 0 ||
      cursor->HasComputedFields())
    return;
  TKeySource source;
  if (FindDriverColumn(source)) KeySource = source;
}

bool TOstrakJoin::FindDriverColumn(TKeySource& source) const {
  const TOstrakExprToken* constant = Lookup.Constant;
  if (constant == nullptr || constant->Source == nullptr || typeid(*constant->Source) != typeid(TOstrakExprToken))
    return false;
  const auto* column = static_cast<const TOstrakExprToken*>(constant->Source);
  if (column->Kind != tkColumn || column->Source == nullptr) return false;
  const auto* table = dynamic_cast<const TOstrakSourceTable*>(column->Source);
  if (table == nullptr || table == Target || table->Owner != Owner->Owner || table->Cursor == nullptr ||
      table->KeyOnly())
    return false;
  const TOstrakFieldDesc* def = table->Cursor->GetTableFieldDef(column->FieldNumber);
  if (def == nullptr || def->DataType() == kTypeBlob) return false;
  // The null flag and the value, as the record holds them.
  source.Table = table;
  source.Field = column->FieldNumber;
  source.Offset = def->Offset();
  source.Size = 1u + static_cast<size_t>(def->PhysicalSize());
  source.Null.assign(source.Size, '\0');
  return source.Offset + source.Size <= table->RecordBuffer.size();
}

bool TOstrakJoin::DriverKey(const TOstrakSourceTable*& driver, uint16_t& field, std::string_view& key) const {
  const TOstrakSourceTable* table = KeySource.Table;
  if (table == nullptr || table->NoCurrentRow || table->KeyOnly() ||
      KeySource.Offset + KeySource.Size > table->RecordBuffer.size())
    return false;
  driver = table;
  field = KeySource.Field;
  const uint8_t* bytes = table->RecordBuffer.data() + KeySource.Offset;
  key = bytes[0] == 0 ? std::string_view(KeySource.Null)
                      : std::string_view(reinterpret_cast<const char*>(bytes), KeySource.Size);
  return true;
}

bool TOstrakJoin::KeptFor(const TOstrakSourceTable* driver, uint16_t field) const {
  return KeptStamp.Content != 0 && driver == KeptDriver && field == KeptField && Target == KeptTarget &&
         Target->Cursor == KeptCursor && Target->RecordSize == KeptRecordSize;
}

void TOstrakJoin::StampForKeeping() {
  if (!RowsKeepable()) return;
  const TOstrakSourceTable* driver = nullptr;
  uint16_t field = 0;
  std::string_view key;
  if (!DriverKey(driver, field, key)) return;
  if (KeptFor(driver, field) && Target->Cursor->TreeStampStands(KeptStamp)) return;
  BeginKeeping(driver, field);
}

void TOstrakJoin::BeginKeeping(const TOstrakSourceTable* driver, uint16_t field) {
  ForgetKeptRows();
  KeptTarget = Target;
  KeptCursor = Target->Cursor;
  KeptDriver = driver;
  KeptField = field;
  KeptRecordSize = Target->RecordSize;
  KeptStamp = Target->Cursor->NoteTreeStamp();
}

bool TOstrakJoin::ServeKeptRows() {
  if (Target->KeptBy == this) Target->Kept = nullptr;
  if (KeptRows.empty() || !RowsKeepable()) return false;
  const TOstrakSourceTable* driver = nullptr;
  uint16_t field = 0;
  std::string_view key;
  if (!DriverKey(driver, field, key)) return false;
  if (!KeptFor(driver, field) || !Target->Cursor->TreeStampStands(KeptStamp)) {
    ForgetKeptRows();
    return false;
  }
  static const TKeptRows kNone;
  const auto kept = KeptRows.find(key);
  // Every row kept: a value without kept rows has none (a null flag byte
  // other than 0 or 1 is never kept that way: it is sought).
  if (kept == KeptRows.end() && (!KeptAll || static_cast<uint8_t>(key[0]) > 1)) return false;
  Target->Kept = kept != KeptRows.end() ? &kept->second : &kNone;
  Target->KeptBy = this;
  Target->SeekPosition = -1;
  return true;
}

void TOstrakJoin::KeepSoughtRows() {
  if (!Target->Seeking || !RowsKeepable()) return;
  const TOstrakSourceTable* driver = nullptr;
  uint16_t field = 0;
  std::string_view key;
  if (!DriverKey(driver, field, key) || !KeptFor(driver, field)) return;
  TOstrakCursor& cursor = *Target->Cursor;
  const size_t size = Target->RecordSize;
  const size_t bytes = Target->SeekRecords.size() * size;
  if (++KeptMisses >= 16 && KeepEveryRow()) {
    ServeKeptRows();
    return;
  }
  if (KeptRows.size() >= kMostKeptKeys || KeptBytes + bytes > kMostKeptBytes) return;
  TKeptRows rows;
  rows.Numbers = Target->SeekRecords;
  rows.Images.resize(bytes);
  for (size_t i = 0; i < rows.Numbers.size(); ++i)
    cursor.ReadRecordByNumber(rows.Numbers[i], rows.Images.data() + i * size);
  // Read under the stamp noted before the seek: else they may be of two
  // states of the table, and nothing is kept (the seek serves this row).
  if (!cursor.TreeStampStands(KeptStamp)) {
    ForgetKeptRows();
    return;
  }
  const auto [kept, added] = KeptRows.emplace(std::string(key), std::move(rows));
  if (!added) return;
  KeptBytes += bytes;
  Target->Kept = &kept->second;
  Target->KeptBy = this;
  Target->SeekPosition = -1;
}

// A small target met by many distinct driver values (names joined to laps):
// one pass over its records keeps every value's rows, where a seek and the
// reads per value cost a bracket each (a pass costs about a third of a
// miss per record: it is made once the misses reach a thirty-second of the
// records). Only where a record's stored value
// is the driver value that seeks it (an integer column of the driver's type
// and size: equal values, equal bytes), so the rows kept under a value are
// exactly the seek's for it, in record-number order; NULLs are kept under
// one key, as a NULL driver value seeks them.
bool TOstrakJoin::KeepEveryRow() {
  const uint32_t count = Target->Cursor->GetPhysicalRecordCount();
  return !KeptAll && KeptMisses * 32 >= count && EveryRowKeepable() && PassEveryRow(false);
}

bool TOstrakJoin::EveryRowKeepable() const {
  const TOstrakCursor& cursor = *Target->Cursor;
  const uint32_t count = cursor.GetPhysicalRecordCount();
  const size_t size = Target->RecordSize;
  if (count > kMostKeptKeys * 4 || size_t{count} * size > kMostKeptBytes) return false;
  const TOstrakExprToken* column = Lookup.Condition != nullptr ? Lookup.Condition->Left : nullptr;
  const TOstrakFieldDesc* own = column != nullptr ? cursor.GetTableFieldDef(column->FieldNumber) : nullptr;
  const TOstrakFieldDesc* driver = KeySource.Table->Cursor->GetTableFieldDef(KeySource.Field);
  if (own == nullptr || driver == nullptr || own->DataType() != driver->DataType() ||
      own->PhysicalSize() != driver->PhysicalSize() || 1u + static_cast<size_t>(own->PhysicalSize()) != KeySource.Size)
    return false;
  switch (own->DataType()) {
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt:
      break;
    default:
      return false;
  }
  return own->Offset() + KeySource.Size <= size;
}

bool TOstrakJoin::PassEveryRow(bool taken) {
  TOstrakCursor& cursor = *Target->Cursor;
  const uint32_t count = cursor.GetPhysicalRecordCount();
  const size_t size = Target->RecordSize;
  const size_t offset = cursor.GetTableFieldDef(Lookup.Condition->Left->FieldNumber)->Offset();
  decltype(KeptRows) all;
  std::vector<uint8_t> record(size);
  for (uint32_t number = 1; number <= count; ++number) {
    cursor.ReadRecordByNumber(number, record.data());
    if (record[0] != 0) continue;  // not live
    // A NULL equals a NULL here, as the seek and the filter take it.
    if (record[offset] > 1) return false;
    TKeptRows& rows =
        all[record[offset] == 0 ? KeySource.Null
                                : std::string(reinterpret_cast<const char*>(record.data()) + offset, KeySource.Size)];
    rows.Numbers.push_back(number);
    rows.Images.insert(rows.Images.end(), record.begin(), record.end());
  }
  if (!taken && !cursor.TreeStampStands(KeptStamp)) {
    ForgetKeptRows();
    return false;
  }
  if (Target->KeptBy == this) Target->Kept = nullptr;
  KeptRows = std::move(all);
  KeptBytes = size_t{count} * size;
  KeptAll = true;
  return true;
}

// A target no index answers: its filter reads every record of it for each
// driver row, where one pass keeps them all. Only for a filter that is the
// target's one view change (physical order, no range) and a plain "column =
// driver column" whose values agree byte for byte (EveryRowKeepable): the
// rows kept under a value are then the filter's for it, in record-number
// order, as the filter shows them in physical order.
void TOstrakJoin::PrepareScanKeeping() {
  Scans = false;
  ScanPassesFailed = 0;
  TOstrakCursor& cursor = *Target->Cursor;
  TOstrakFilter* filter = cursor.GetFilter(FilterHandle);
  TOstrakExprToken* tree = filter != nullptr ? filter->Tree : nullptr;
  if (tree == nullptr || !cursor.IsPhysicalOrder() || cursor.IsRangeActive() || cursor.FilterCount() != 1 ||
      (tree->Kind != tkCompareOp && tree->Kind != tkBinaryOp) || tree->Code != opEQ || tree->Left == nullptr ||
      tree->Left->Kind != tkColumn || tree->Right == nullptr)
    return;
  Lookup = TOstrakConditionSeek{};
  Lookup.Condition = tree;
  Lookup.Constant = tree->Right;
  Scans = true;
  FindKeySource();
  if (KeySource.Table != nullptr && EveryRowKeepable()) return;
  Scans = false;
  Lookup = TOstrakConditionSeek{};
  KeySource = TKeySource{};
}

bool TOstrakJoin::ServeScannedRows() {
  if (Target->KeptBy == this) {
    Target->Kept = nullptr;
    Target->KeptBy = nullptr;
  }
  ScanAgainCount = 0;
  ScanTakenAsRead = false;
  if (!Scans) return false;
  const TOstrakSourceTable* driver = nullptr;
  uint16_t field = 0;
  std::string_view key;
  if (!DriverKey(driver, field, key) || static_cast<uint8_t>(key[0]) > 1) return false;
  TOstrakCursor& cursor = *Target->Cursor;
  if (!KeptAll || !KeptFor(driver, field) || !cursor.TreeStampStands(KeptStamp)) {
    // A pass that cannot stand (another writer may commit unseen, or
    // commits while it reads) twice: the filter for the rest of the
    // execution.
    if (ScanPassesFailed >= 2) return false;
    BeginKeeping(driver, field);
    if (!PassEveryRow(false)) {
      ++ScanPassesFailed;
      ForgetKeptRows();
      return false;
    }
  }
  static const TKeptRows kNone;
  const auto kept = KeptRows.find(key);
  Target->Kept = kept != KeptRows.end() ? &kept->second : &kNone;
  Target->KeptBy = this;
  Target->Seeking = false;
  Target->SeekPosition = -1;
  return true;
}

void TOstrakJoin::ScanAgain(uint32_t number, bool forward) {
  const TOstrakSourceTable* driver = KeptDriver;
  const uint16_t field = KeptField;
  for (;;) {
    BeginKeeping(driver, field);
    // Bounded: a table that changes under every pass is taken as read.
    ScanTakenAsRead = ++ScanAgainCount >= 3;
    if (PassEveryRow(ScanTakenAsRead)) break;
    if (ScanTakenAsRead)
      Owner->Owner->RaiseExecutionError("The table " + Target->TableName + " changed while it was read");
  }
  static const TKeptRows kNone;
  const TOstrakSourceTable* ignored = nullptr;
  uint16_t ignoredField = 0;
  std::string_view key;
  const auto kept = DriverKey(ignored, ignoredField, key) ? KeptRows.find(key) : KeptRows.end();
  const TKeptRows* rows = kept != KeptRows.end() ? &kept->second : &kNone;
  Target->Kept = rows;
  Target->KeptBy = this;
  // The next read takes the first record from `number` on (back: up to it).
  const auto first = rows->Numbers.begin();
  Target->SeekPosition = forward ? std::lower_bound(first, rows->Numbers.end(), number) - first - 1
                                 : std::upper_bound(first, rows->Numbers.end(), number) - first;
}

void TOstrakJoin::LeaveKeptRows() {
  TOstrakQueryManager& query = *Owner->Owner;
  std::vector<uint32_t> numbers = Target->Kept != nullptr ? Target->Kept->Numbers : std::vector<uint32_t>{};
  ForgetKeptRows();
  // The seek's constant takes the current driver row's value (a served row
  // skipped the refresh); a mark no read gives makes the next read seek
  // again and go on from its record number among the records found.
  if (TOstrakFilter* filter = Target->Cursor->GetFilter(FilterHandle); filter != nullptr)
    filter->RefreshParams(query.SourceReader(), query.LocaleID);
  Target->SeekRecords = std::move(numbers);
  Target->Seeking = true;
  Target->SoughtBy = this;
  SoughtMark = 0;
}

}  // namespace ostrak

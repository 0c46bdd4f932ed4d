// Test tables for the cursor tests: see CursorTables.h.
#include <cmath>
#include "tests/dbengine/cursor/CursorTables.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cstring>
#include <regex>

#include "dbengine/util/Bcd.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {

namespace {

// PreparePhysical runs last, once type, size, scale and the rest are set; MakeIndexDesc then asks
// the finished description for its KeySize.
TOstrakFieldDesc MakeField(const FieldShape& f) {
  TOstrakFieldDesc d;
  d.SetName(f.Name);
  d.SetDataType(f.Type);
  d.SetSubType(f.SubType);
  d.SetSize(f.Size);
  d.SetScale(f.Scale);
  d.SetCharCase(f.CharCase);
  d.SetRequired(f.Required ? 1 : 0);
  d.SetMinValue(f.MinValue);
  d.SetMaxValue(f.MaxValue);
  d.SetDefaultValue(f.DefaultValue);
  d.SetHidden(f.Hidden ? 1 : 0);
  d.SetCompression(f.Compression);
  d.PreparePhysical();
  return d;
}

}  // namespace

// The key size is a sum over the index's fields: each table field gives its KeySize plus one byte,
// the two system fields a fixed size. Field numbers count from 1, and a number beyond the shape's
// fields makes at() throw.
TOstrakIndexDesc MakeIndexDesc(const TableShape& tableShape, const IndexShape& index) {
  TOstrakIndexDesc d;
  d.SetName(index.Name);
  d.SetUnique(index.Unique ? 1 : 0);
  d.SetCaseInsensitive(index.CaseInsensitive ? 1 : 0);
  d.SetCompression(index.Compression);
  d.SetNoKeyStats(index.NoKeyStats ? 1 : 0);
  d.SetFieldCount(static_cast<uint8_t>(index.Fields.size()));
  uint32_t keySize = 0;
  bool anyDescending = false;
  for (size_t i = 0; i < index.Fields.size(); ++i) {
    const uint16_t n = index.Fields[i];
    d.SetFieldNumber(static_cast<uint32_t>(i), n);
    // Fields past the end of Descending are ascending, so {1} on a two-field index turns only the
    // first one round.
    const uint8_t desc = i < index.Descending.size() ? index.Descending[i] : 0;
    d.SetFieldDescending(static_cast<uint32_t>(i), desc);
    anyDescending = anyDescending || desc != 0;
    // The RecordID and record hash numbers have no entry in tableShape.Fields, so they must be
    // caught before the lookup by n - 1.
    if (n == kRecordIDFieldNumber)
      keySize += 5;
    else if (n == kRecordHashFieldNumber)
      keySize += 17;
    else
      keySize += MakeField(tableShape.Fields.at(n - 1u)).KeySize() + 1u;
  }
  // Keys of a non-unique index are four bytes longer. In the lap table byNDesc comes to the
  // KeySize of n plus 1 plus 4, while the unique byName stops at the KeySize of name plus 1.
  if (!index.Unique) keySize += 4;
  d.SetDescending(anyDescending ? 1 : 0);
  d.SetKeySize(static_cast<uint16_t>(keySize));
  return d;
}

void CreateTestTable(TOstrakDatabaseManager& db, const std::string& name, const TableShape& tableShape) {
  if (!LocalFolderOf(db).empty()) {
    // A remote rerun makes its tables on the folder the server offers.
    OnLocalDatabase(db, [&](TOstrakDatabaseManager& local) { CreateTestTable(local, name, tableShape); });
    // The nested call has made the table by now; going on would create it again through db.
    return;
  }
  TOstrakTableManager::TCreateParams p;
  for (const FieldShape& f : tableShape.Fields) p.Fields.push_back(MakeField(f));
  p.IndexPageSize = tableShape.PageSize;
  p.BlobBlockSize = tableShape.BlockSize;
  p.LocaleID = tableShape.LocaleID;
  // A shape that names no index at all leaves p.Indexes as it was constructed. As soon as one is
  // named, the whole slot array is laid out here, with slot 0 filled even when only secondary or
  // text fields were asked for.
  if (tableShape.Primary || !tableShape.Secondary.empty() || !tableShape.TextFields.empty()) {
    p.Indexes.assign(kIndexSlotCount, TOstrakIndexDesc{});
    p.Indexes[0] = tableShape.Primary ? MakeIndexDesc(tableShape, *tableShape.Primary) : MakeDefaultPrimaryIndexDesc();
    // Secondary index i goes to slot i + 1, as slot 0 is the primary: byName of the lap table
    // lands in slot 1 and byNDesc in slot 2, the numbers the tests pass to SelectIndex.
    for (size_t i = 0; i < tableShape.Secondary.size(); ++i)
      p.Indexes[i + 1] = MakeIndexDesc(tableShape, tableShape.Secondary[i]);
    // The text slot gets its description even without text fields; its field count is then 0.
    p.Indexes[kTextIndexSlot] = MakeTextIndexDesc();
    for (size_t i = 0; i < tableShape.TextFields.size(); ++i)
      p.Indexes[kTextIndexSlot].SetFieldNumber(static_cast<uint32_t>(i), tableShape.TextFields[i]);
    p.Indexes[kTextIndexSlot].SetFieldCount(static_cast<uint8_t>(tableShape.TextFields.size()));
    // Secondary slots are filled from 1 without gaps, so their count is also the highest slot
    // used. The text slot is not counted in it.
    p.HighestIndexSlot = static_cast<uint8_t>(tableShape.Secondary.size());
  }
  TOstrakTableManager* table = db.CreateTable(name, false, p);
  db.CloseTable(table, false, false, false, false);
}

// The variant's alternative decides between null, text and number; for a number the field's data
// type, not the alternative, decides which bytes are written.
void SetValue(TOstrakCursor& cursor, uint8_t* record, uint32_t field, const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    cursor.SetFieldValue(field, record, nullptr, false, 0);
    return;
  }
  const TOstrakFieldDesc& def = cursor.GetFieldDef(field);
  // Zero-filled and at least 64 bytes long, so a field wider than the bytes copied below finds
  // zeros after them.
  std::vector<uint8_t> storage(std::max<size_t>(64, def.PhysicalSize()), 0);
  uint8_t* bytes = storage.data();
  // Text is handed over as a C string whatever the field's type, so it ends at its first zero
  // byte.
  if (const auto* text = std::get_if<std::string>(&value)) {
    cursor.SetFieldValue(field, record, text->c_str(), false, 0);
    return;
  }
  // Both a double and an integer form are prepared, since either alternative may meet either kind
  // of field: int64 5 is stored as 5.0 in a float field, and 3.7 as 3 in an integer field.
  const double d = std::holds_alternative<double>(value) ? std::get<double>(value)
                                                         : static_cast<double>(std::get<int64_t>(value));
  // Float cases hold infinities and NaN; only in-range doubles convert to an integer.
  const int64_t i = std::holds_alternative<int64_t>(value) ? std::get<int64_t>(value)
                    : (std::isfinite(d) && std::fabs(d) < 9.2e18) ? static_cast<int64_t>(d)
                                                                  : 0;
  switch (def.DataType()) {
    case kTypeSmallInt:
    case kTypeWord:
    case kTypeBoolean: {
      // Only the low 16 bits are kept: -1 becomes 0xFFFF, which IntOf reads back as -1 from a
      // small integer and as 65535 from a word.
      const uint16_t v = static_cast<uint16_t>(i);
      std::memcpy(bytes, &v, 2);
      break;
    }
    case kTypeInteger:
    case kTypeDate:
    case kTypeTime: {
      const int32_t v = static_cast<int32_t>(i);
      std::memcpy(bytes, &v, 4);
      break;
    }
    case kTypeLargeInt:
      std::memcpy(bytes, &i, 8);
      break;
    case kTypeFloat:
    case kTypeTimestamp:
      std::memcpy(bytes, &d, 8);
      break;
    // The integer form counts ten-thousandths, so 12.5 is passed as int64 125000. A double is not
    // scaled up on the way: 12.5 would arrive as 12 ten-thousandths.
    case kTypeBcd: {
      TBcd bcd{};
      CurrToBcdScaled(def.Scale(), bcd, i);
      std::memcpy(bytes, &bcd, sizeof bcd);
      break;
    }
    default:
      std::memcpy(bytes, &i, 8);
  }
  cursor.SetFieldValue(field, record, bytes, false, 0);
}

std::vector<uint32_t> TableFiller::IndexSlots() const {
  std::vector<uint32_t> slots{0};
  for (uint32_t s = 1; s <= cursor_.Table()->GetSecondaryIndexCount(); ++s) slots.push_back(s);
  return slots;
}

// The callback runs while its index is still selected, so it may use CurrentIndex() to insert or
// delete. The key buffer lives only for that one call.
void TableFiller::ForEachIndex(const uint8_t* record, const std::function<void(const uint8_t*)>& f) {
  const uint8_t before = cursor_.IndexNumber();
  for (uint32_t slot : IndexSlots()) {
    CoreOf(cursor_).SelectIndex(slot);
    std::vector<uint8_t> key(cursor_.KeySize());
    cursor_.BuildKeyFromRecord(record, key.data());
    f(key.data());
  }
  // The caller's index is selected again before the view is updated, so the update works on that
  // index and not on the last slot visited.
  CoreOf(cursor_).SelectIndex(before);
  PartsOf(cursor_).view.UpdateViewActive();
}

// Everything from taking the slot to the flush happens under one table write lock. Fields without
// a value keep the zero bytes of the new buffer; unlike NewRecord, no defaults are applied.
uint32_t TableFiller::Append(const std::vector<FieldValue>& values) {
  std::vector<uint8_t> record(cursor_.GetRecordSize());
  for (size_t i = 0; i < values.size(); ++i) SetValue(cursor_, record.data(), static_cast<uint32_t>(i + 1), values[i]);
  PartsOf(cursor_).table.WriteLock();
  TOstrakRecord* slot = nullptr;
  // TakeFreeRecord is repeated until it returns true; slot is used only after that.
  while (!PartsOf(cursor_).table.TakeFreeRecord(slot)) {
  }
  // The number is copied out now because slot must not be touched once its buffer is released, and
  // the index keys still need it.
  const uint32_t number = slot->RecordNumber();
  // Status 0 marks a live record; a deleted slot reads as 1. Status, number and RecordID go into
  // the buffer before SetData and before the keys are built, so slot and keys come from the same
  // finished record.
  TOstrakCursor::SetRecordStatus(record.data(), 0);
  TOstrakCursor::SetRecordPhysicalNo(record.data(), number);
  TOstrakCursor::SetRecordID(record.data(), PartsOf(cursor_).table.NextRecordID());
  slot->SetData(record.data());
  PartsOf(cursor_).table.ReleaseRecordBuffer(slot);
  if (WithKeys)
    ForEachIndex(record.data(), [&](const uint8_t* key) {
      PartsOf(cursor_).tree.InsertKey(CoreOf(cursor_).CurrentIndex(), key, number);
    });
  PartsOf(cursor_).table.IncTableRecordCount();
  // Flushed before the lock is given up, so that another cursor taking its turn finds record, keys
  // and count together.
  PartsOf(cursor_).table.FlushBuffers(false, false, true, true, false);
  PartsOf(cursor_).table.WriteUnlock();
  return number;
}

void TableFiller::Delete(uint32_t number) {
  PartsOf(cursor_).table.WriteLock();
  std::vector<uint8_t> record(cursor_.GetRecordSize());
  // The record is read before its slot is marked deleted, because the keys to remove are rebuilt
  // from its field values.
  CoreOf(cursor_).ReadRecordInto(number, record.data());
  if (WithKeys)
    ForEachIndex(record.data(), [&](const uint8_t* key) {
      PartsOf(cursor_).tree.DeleteKey(CoreOf(cursor_).CurrentIndex(), key);
    });
  TOstrakRecord* slot = nullptr;
  while (!PartsOf(cursor_).table.GetRecordBuffer(number, slot, false)) {
  }
  // The slot stays in the file: after two deletes in a table of five, the record count is 3 but a
  // walk in physical order still meets slots 2 and 3.
  PartsOf(cursor_).table.MarkRecordDeleted(*slot);
  PartsOf(cursor_).table.ReleaseRecordBuffer(slot);
  PartsOf(cursor_).table.DecTableRecordCount();
  PartsOf(cursor_).table.FlushBuffers(false, false, true, true, false);
  PartsOf(cursor_).table.WriteUnlock();
}

// Defaults go in first so that the values can replace them: a monostate turns a default into null,
// while fields past the end of the list keep theirs.
std::vector<uint8_t> NewRecord(TOstrakCursor& cursor, const std::vector<FieldValue>& values) {
  std::vector<uint8_t> record(cursor.GetRecordSize());
  cursor.ApplyDefaultValues(record.data());
  for (size_t i = 0; i < values.size(); ++i) SetValue(cursor, record.data(), static_cast<uint32_t>(i + 1), values[i]);
  return record;
}

uint32_t AppendValues(TOstrakCursor& cursor, const std::vector<FieldValue>& values) {
  std::vector<uint8_t> record = NewRecord(cursor, values);
  cursor.AppendRecord(record.data(), true, true, false, false, false);
  // The physical number is read from the buffer after the append, as the caller's values do not
  // contain it.
  return TOstrakCursor::GetRecordPhysicalNo(record.data());
}

// Meant for fields whose value fits 16 bytes. The type sets both width and sign: types without a
// case of their own are read as a signed 32-bit number, which suits integers, dates and times.
int64_t IntOf(const TOstrakCursor& cursor, const uint8_t* record, uint32_t field) {
  const TOstrakFieldDesc& def = cursor.GetFieldDef(field);
  uint8_t value[16] = {};
  bool isNull = false;
  cursor.GetFieldValue(field, record, value, isNull);
  if (isNull) return 0;
  switch (def.DataType()) {
    case kTypeSmallInt: return static_cast<int16_t>(GetLE16(value));
    case kTypeWord:
    case kTypeBoolean: return GetLE16(value);
    case kTypeLargeInt: return static_cast<int64_t>(GetLE64(value));
    default: return static_cast<int32_t>(GetLE32(value));
  }
}

std::string TextOf(const TOstrakCursor& cursor, const uint8_t* record, uint32_t field) {
  const TOstrakFieldDesc& def = cursor.GetFieldDef(field);
  // One zero byte more than the field's size, so a text that fills the field completely is still
  // terminated.
  std::vector<char> value(def.PhysicalSize() + 1u, 0);
  bool isNull = false;
  cursor.GetFieldValue(field, record, value.data(), isNull);
  return isNull ? std::string() : std::string(value.data());
}

bool IsNullOf(const TOstrakCursor& cursor, const uint8_t* record, uint32_t field) {
  bool isNull = false;
  // With no destination buffer, the call is made for the null flag alone.
  cursor.GetFieldValue(field, record, nullptr, isNull);
  return isNull;
}

std::string BlobText(TOstrakCursor& cursor, uint8_t* record, uint16_t field) {
  uint32_t size = 0, read = 0;
  cursor.OpenBlob(field, record, 1, false, true, size);
  std::string text(size, '\0');
  cursor.GetBlob(field, record, 0, text.data(), size, read, false);
  cursor.FreeBlob(field, record, false);
  // Checked after the BLOB is freed, so a short read fails the test without leaving it open; the
  // text returned then still has the full size.
  EXPECT_EQ(read, size);
  return text;
}

// The BLOB is left open on the cursor, unlike in BlobText: posting or freeing it is up to the
// caller.
void PutBlobText(TOstrakCursor& cursor, uint8_t* record, uint16_t field, const std::string& text,
                 bool transient) {
  uint32_t size = 0;
  cursor.OpenBlob(field, record, 2, false, transient, size);
  cursor.PutBlob(field, record, 0, text.data(), static_cast<uint32_t>(text.size()), false);
}

// Physical order has to be selected and the view rebuilt before positioning by slot. The cursor
// stays in physical order afterwards, also for callers of DeletePhysical and ChangePhysical, so a
// test that needs an index must select it again.
void GoToPhysical(TOstrakCursor& cursor, uint32_t n) {
  CoreOf(cursor).SelectIndex(kPhysicalOrder);
  PartsOf(cursor).view.RebuildRangeAndFilter();
  PartsOf(cursor).position.LoadPhysicalRecord(n);
  PartsOf(cursor).position.SeekPhysicalRecordNumber(static_cast<int32_t>(n));
  PartsOf(cursor).position.LoadCurrentRecord(kNoDirection);
}

void DeletePhysical(TOstrakCursor& cursor, uint32_t n, bool reposition) {
  GoToPhysical(cursor, n);
  // A copy, so that the record handed to DeleteRecord does not share memory with the cursor's own
  // buffer.
  std::vector<uint8_t> r(cursor.CurrentRecord(), cursor.CurrentRecord() + cursor.GetRecordSize());
  cursor.DeleteRecord(r.data(), reposition);
}

bool ChangePhysical(TOstrakCursor& cursor, uint32_t n, uint32_t field, const FieldValue& value) {
  GoToPhysical(cursor, n);
  std::vector<uint8_t> w(cursor.CurrentRecord(), cursor.CurrentRecord() + cursor.GetRecordSize());
  // A result other than 0 ends the change before any value is set or posted.
  if (cursor.GetCurRecord(w.data(), true) != 0) return false;
  SetValue(cursor, w.data(), field, value);
  cursor.ModifyRecord(w.data(), true, false, false);
  return true;
}

bool IndexesVerify(TOstrakCursor& cursor) {
  const uint8_t before = cursor.IndexNumber();
  bool ok = true;
  // The loop ends at the first index that fails, through its condition and not by a return, so the
  // caller's index is restored in that case too.
  for (uint32_t slot = 0; slot <= cursor.Table()->GetSecondaryIndexCount() && ok; ++slot) {
    CoreOf(cursor).SelectIndex(slot);
    const uint32_t root = cursor.GetIndexRootPage();
    // Root page 0 means the index has no tree, which is right only while the table has no records.
    if (root == 0)
      ok = cursor.GetTableRecordCount() == 0;
    else
      ok = PartsOf(cursor).tree.VerifyIndexSubtree(CoreOf(cursor).CurrentIndex(), root, nullptr,
                                                   cursor.GetTableRecordCount());
  }
  CoreOf(cursor).SelectIndex(before);
  PartsOf(cursor).view.UpdateViewActive();
  return ok;
}

uint32_t OpenBlobCount(const TOstrakCursor& cursor) {
  uint32_t n = 0;
  cursor.ForEachOpenBlob([&](const TOstrakBlobBuffer&) { ++n; });
  return n;
}

std::vector<uint8_t> TableFileImage(const std::string& path, int64_t logicalSize, int kind) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cut or padded with zeros to the logical size, so bytes beyond it do not count in a comparison.
  // A file that cannot be read gives an image of zeros, and a negative size an empty one.
  bytes.resize(static_cast<size_t>(std::max<int64_t>(logicalSize, 0)), 0);
  // An image shorter than the table header is returned unmasked. Otherwise the first four bytes
  // are cleared for every kind, and the flag's offset depends on it: 197 for kind 0, 290 for kind
  // 1, 33 for the rest.
  if (bytes.size() >= kTableHeaderSize) {
    std::fill(bytes.begin(), bytes.begin() + 4, 0);  // change counter
    if (kind == 0) {
      std::fill(bytes.begin() + 63, bytes.begin() + 71, 0);  // last update
      bytes[197] = 0;
    } else if (kind == 1) {
      bytes[290] = 0;
    } else {
      bytes[33] = 0;
    }
  }
  return bytes;
}

// Padding makes name order equal number order: lap00009 sorts before lap00010, where lap9 would
// follow lap10. This holds up to 99999; longer numbers get no padding.
std::string LapName(uint32_t n) {
  std::string digits = std::to_string(n);
  return "lap" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

void MakeLapTable(TOstrakDatabaseManager& db, const std::string& name, uint32_t count,
                  uint32_t pageSize) {
  if (!LocalFolderOf(db).empty()) {
    // The filler writes through a local cursor's steps: a remote rerun fills
    // the folder the server offers.
    OnLocalDatabase(db, [&](TOstrakDatabaseManager& local) { MakeLapTable(local, name, count, pageSize); });
    return;
  }
  TableShape tableShape;
  tableShape.PageSize = pageSize;
  tableShape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 20}};
  // byName and the numbers run the same way, so tests can check a walk over names by n, while
  // byNDesc gives the reverse order.
  tableShape.Secondary = {{"byName", {2}, {}, true}, {"byNDesc", {1}, {1}, false}};
  CreateTestTable(db, name, tableShape);
  // Closed when the pointer goes out of scope at the end, so the table is free for the test's own
  // cursors.
  auto cursor = OpenCursor(db, name, true);
  TableFiller fill(*cursor);
  for (uint32_t n = 1; n <= count; ++n) fill.Append({int64_t{n}, LapName(n)});
}

// Field 1 is copied straight into a 32-bit integer, so it must be of an integer type no wider than
// that. Laps start at 1, so in a lap table 0 can stand for no record, as after a load of a slot
// that does not exist.
int32_t CurrentN(const TOstrakCursor& cursor) {
  int32_t n = 0;
  bool isNull = false;
  cursor.GetFieldValue(1, cursor.CurrentRecord(), &n, isNull);
  return isNull ? 0 : n;
}

std::unique_ptr<TOstrakCursor> NamedCursor(TOstrakDatabaseManager& db, const std::string& table, bool exclusive) {
  std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(&db, false));
  cursor->SetTableName(table);
  cursor->Exclusive = exclusive;
  return cursor;
}

std::unique_ptr<TOstrakCursor> OpenCursor(TOstrakDatabaseManager& db, const std::string& table,
                                          bool exclusive, bool sqlSource) {
  std::unique_ptr<TOstrakCursor> cursor = NamedCursor(db, table, exclusive);
  // Set between naming and Open, as it is one of the options the cursor is opened with.
  cursor->SqlSource = sqlSource;
  cursor->Open();
  return cursor;
}

// The callback is a plain function pointer plus the address of `lines`, so the vector must outlive
// the cursor's logging. The lambda captures nothing, which is what lets the plus sign turn it into
// such a pointer.
void CollectLog(TOstrakCursor& cursor, std::vector<std::string>& lines) {
  cursor.LogCallback = {reinterpret_cast<void*>(+[](void* d, const std::string& line) {
                          // Anchored to the end of the line: a date and time elsewhere in it stays
                          // as it is.
                          static const std::regex kEndTime("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$");
                          static_cast<std::vector<std::string>*>(d)->push_back(std::regex_replace(line, kEndTime, "T"));
                        }),
                        &lines};
}

bool ReadByteLocked(TOstrakCursor& cursor, const std::string& lockFile) {
  const TOstrakTableLockManager* entry = cursor.Table()->LockFileEntry();
  if (entry == nullptr || (entry->Locks & TOstrakTableLockManager::ReadLockHeld) == 0) return false;
  // ReadByte counts from 1 within the region: with a region starting at 1000, read byte 3 is file
  // byte 1002.
  const uint64_t byte = entry->RegionStart() + entry->ReadByte - 1;
  return HasLock(OfdLocksOf(lockFile), byte, byte);
}

}  // namespace ostrak::testing

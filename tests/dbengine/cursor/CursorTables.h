// Test tables for the cursor tests: a table made from a short description
// through the database manager, and a filler that appends and deletes
// records through a cursor the way a record edit does (free slot, RecordID,
// keys of every index, flush). The filler stays here: appending records is
// the record-edit code's job, not the cursor core's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {

struct FieldShape {
  std::string Name;
  uint8_t Type = kTypeInteger;
  uint16_t Size = 0;  // declared size (strings, bytes)
  uint8_t SubType = 0;
  uint8_t Scale = 0;
  uint8_t CharCase = 0;
  bool Required = false;
  std::string MinValue = {}, MaxValue = {}, DefaultValue = {};
  bool Hidden = false;
  uint8_t Compression = 0;  // BLOB fields
};

struct IndexShape {
  std::string Name;                   // empty for the primary index
  std::vector<uint16_t> Fields;       // field numbers
  std::vector<uint8_t> Descending;    // per field, may be shorter
  bool Unique = false;
  bool CaseInsensitive = false;
  uint8_t Compression = 0;
  bool NoKeyStats = false;
};

struct TableShape {
  std::vector<FieldShape> Fields;
  std::optional<IndexShape> Primary;  // none: the default primary index
  std::vector<IndexShape> Secondary;  // slots 1, 2, ...
  uint32_t PageSize = 1024;
  uint32_t LocaleID = 0;
  uint32_t BlockSize = 512;
  std::vector<uint16_t> TextFields = {};  // the full-text index's fields
};

// The definition of one index (key size computed from the fields).
TOstrakIndexDesc MakeIndexDesc(const TableShape& tableShape, const IndexShape& index);
// Creates the table's files and closes it.
void CreateTestTable(TOstrakDatabaseManager& db, const std::string& name, const TableShape& tableShape);

// One field value: null, a number (integer types, date and time as int32,
// boolean, BCD as a currency of ten-thousandths), a double (float,
// timestamp) or a text.
using FieldValue = std::variant<std::monostate, int64_t, double, std::string>;

// Writes `value` into a record buffer through the cursor's SetFieldValue.
void SetValue(TOstrakCursor& cursor, uint8_t* record, uint32_t field, const FieldValue& value);

class TableFiller {
 public:
  explicit TableFiller(TOstrakCursor& cursor) : cursor_(cursor) {}
  // Appends a record (values by field position) and returns its physical
  // record number.
  uint32_t Append(const std::vector<FieldValue>& values);
  // Deletes physical record `record`: its keys from every index, its slot
  // onto the free list.
  void Delete(uint32_t record);
  // The slots of the table's indexes: 0 and 1 .. the secondary count.
  std::vector<uint32_t> IndexSlots() const;
  // Off: records only, no index keys (for tests that fill an index alone).
  bool WithKeys = true;

 private:
  void ForEachIndex(const uint8_t* record, const std::function<void(const uint8_t* key)>& f);
  TOstrakCursor& cursor_;
};

// A table of `count` laps: field 1 "n" = 1..count, field 2 "name" = "lap"
// and n in five digits; index 1 "byName" on name, index 2 "byNDesc" on n
// descending (not unique). Made through an exclusive cursor and closed.
void MakeLapTable(TOstrakDatabaseManager& db, const std::string& name, uint32_t count,
                  uint32_t pageSize = 1024);
std::string LapName(uint32_t n);
// Field 1 of the cursor's current record (0 for null).
int32_t CurrentN(const TOstrakCursor& cursor);

// Records through the record edit: a buffer with the table's defaults and
// then `values` by position (monostate sets null), appended; the new
// record's physical number.
std::vector<uint8_t> NewRecord(TOstrakCursor& cursor, const std::vector<FieldValue>& values);
uint32_t AppendValues(TOstrakCursor& cursor, const std::vector<FieldValue>& values);
// Field values of a record buffer (0, empty for null).
int64_t IntOf(const TOstrakCursor& cursor, const uint8_t* record, uint32_t field);
std::string TextOf(const TOstrakCursor& cursor, const uint8_t* record, uint32_t field);
bool IsNullOf(const TOstrakCursor& cursor, const uint8_t* record, uint32_t field);
// The whole content of a BLOB field of a record, opened read-only and freed
// again (the record buffer is left as it was).
std::string BlobText(TOstrakCursor& cursor, uint8_t* record, uint16_t field);
// Opens a BLOB field of a record for writing and puts `text` in it whole.
void PutBlobText(TOstrakCursor& cursor, uint8_t* record, uint16_t field, const std::string& text,
                 bool transient = true);
// Stands the cursor on the record of physical number `n`, in physical order.
void GoToPhysical(TOstrakCursor& cursor, uint32_t n);
// Deletes the record of physical number `n` through the cursor's record edit.
void DeletePhysical(TOstrakCursor& cursor, uint32_t n, bool reposition = true);
// Sets field `field` of the record of physical number `n` to `value` under
// the record's lock and posts it; false when the lock is refused.
bool ChangePhysical(TOstrakCursor& cursor, uint32_t n, uint32_t field, const FieldValue& value);
// Every index of the table (0 .. the secondary count) passes the B-tree
// walk with the table's record count; the cursor's index is kept.
bool IndexesVerify(TOstrakCursor& cursor);
// The BLOBs open on the cursor.
uint32_t OpenBlobCount(const TOstrakCursor& cursor);
// The bytes of a table file up to its logical size with what moves on every
// header write masked (change counters, the last-update time, the working
// flags): equal images mean equal tables.
std::vector<uint8_t> TableFileImage(const std::string& path, int64_t logicalSize, int kind);

// Whether the cursor's table holds its read byte in the lock file
// `lockFile` now (the cursor's flag and the kernel's lock both).
bool ReadByteLocked(TOstrakCursor& cursor, const std::string& lockFile);

// A cursor of the database named for a table, not opened (for the
// operations on a closed table, or to set more options before Open).
std::unique_ptr<TOstrakCursor> NamedCursor(TOstrakDatabaseManager& db, const std::string& table,
                                           bool exclusive = false);
// A cursor of the database on a table, opened with the options given.
std::unique_ptr<TOstrakCursor> OpenCursor(TOstrakDatabaseManager& db, const std::string& table,
                                          bool exclusive = false, bool sqlSource = false);
// Collects the cursor's log lines into `lines`, with the date and time that
// ends a line (the start and end of a run) written as "T".
void CollectLog(TOstrakCursor& cursor, std::vector<std::string>& lines);

}  // namespace ostrak::testing

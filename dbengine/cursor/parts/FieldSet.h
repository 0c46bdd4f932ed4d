// TOstrakFieldSet: what the cursor knows of its record's fields: their
// definitions (taken from the table's at open, or given by a statement over
// its result), the record's size and the fields' places in it, the
// calculated fields and their trees, the definition checks of create and
// alter, and field values read and written in record buffers (RecordID and
// RecordHash included). The record buffers themselves are the core's; this
// part tells it their size.
//
// Rules it keeps:
// - A field's bytes are its null byte (1 = value) and its stored value at the
//   definition's offset; RecordID and RecordHash have no null byte and cannot
//   be set. Every offset is checked against the record size before use.
//   Text values are read at most up to the stored size, so an input without
//   a terminator is cut, never overrun.
// - A calculated field takes no room in the table's record: the cursor's
//   record is the table's record followed by each calculated field's null
//   byte and stored bytes, in the order of the definitions, and the record
//   buffers grow with it. The layout always starts from the table's record
//   size, so giving definitions again never grows the record twice.
// - New definitions are checked and laid out on a copy; the cursor's
//   definitions, trees and sizes change only when everything passed.
// - A calculated field's tree is kept beside the cursor's copy of its
//   definition (the owner reference at 481 stays 0). The tree stays the
//   caller's: the cursor evaluates it in place, so values bound into its
//   parameters later are seen, and never frees it.
// - Columns are read through GetComputedColumnValue, which holds the
//   computing guard while it reads: a BLOB opened for the read writes its
//   handle into a record copy through the field setter, and that write must
//   not evaluate again. Storing a calculated value never evaluates either.
// - The table keeps the last cursor's build of its definitions: a cursor
//   opened again takes a copy while the table's definitions are the same ones
//   (their stamp), never for a result table or a remote cursor.
// - The field spans (the digest's fields, the auto-increment offsets) are
//   used only while every field lies within the record and the table's field
//   count is still the one they were taken with (FieldSpansUsable); else the
//   per-definition loops run (and raise).
// - Definition checks raise at their first failure; what was completed
//   before (names trimmed, sizes, offsets, key sizes) keeps its new value and
//   nothing has been created. Errors name the cursor's display name; field
//   errors the field's name, index errors the index's ("Primary" for slot 0)
//   and the field number as text where one is wrong.
// - A key holds at most 4106 bytes of fields and at most a third of the
//   usable page; a non-unique index adds its 4-byte RecordID tail after the
//   check, so keys reach 4110 bytes (kMaxKeyBufferSize).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/cursor/parts/Core.h"

namespace ostrak {

class TOstrakFieldSet {
 public:
  explicit TOstrakFieldSet(TOstrakCursorCore& core);
  TOstrakFieldSet(const TOstrakFieldSet&) = delete;
  TOstrakFieldSet& operator=(const TOstrakFieldSet&) = delete;

  // The table's field count, record length and definitions as the cursor
  // works with them: taken at open, and again once a repair has mended the
  // table's header.
  void TakeTableLayout();
  void BuildFieldDefs();
  void BuildFieldDefsFromTable(const std::string& databaseText);
  void BuildFieldSpans();
  void FreeFieldDefs();
  // Everything forgotten at close.
  void Clear();

  // Field values and definitions.
  uint16_t GetPhysicalRecordSize() const;
  uint16_t GetBlobFieldCount() const;
  void GetFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const;
  void SetFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, bool force,
                     uint8_t blobNull);
  void GetTableFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const;
  void SetTableFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, uint8_t blobNull);
  void GetFieldValueByDef(const TOstrakFieldDesc& def, const uint8_t* buffer, void* value,
                          bool& isNull) const;
  void SetFieldValueByDef(const TOstrakFieldDesc& def, uint8_t* buffer, const void* value,
                          bool force, uint8_t blobNull);
  const TOstrakFieldDesc& GetFieldDef(uint32_t fieldNo) const;
  const TOstrakFieldDesc& GetFieldDefByPosition(uint32_t position) const;
  const TOstrakFieldDesc* GetTableFieldDef(uint32_t fieldNo) const;
  const TOstrakFieldDesc* GetTableFieldDefByPosition(uint32_t position) const;
  const TOstrakFieldDesc& GetFieldDefByName(const std::string& name) const;
  bool FieldExists(const std::string& name) const;
  const TOstrakFieldDesc* GetTableFieldDefByName(const std::string& name) const;
  const TOstrakFieldDesc* FindTableFieldDef(const std::string& name) const;
  uint16_t GetTableFieldNumber(const std::string& name) const;
  // RecordID's and RecordHash's definitions by number, fixed for the
  // cursor's life; none for any other number.
  const TOstrakFieldDesc* BuiltInField(uint32_t number) const;
  // The verifier's column callback: a table field (or RecordID, RecordHash)
  // by name ignoring case.
  bool ResolveColumn(TOstrakExprToken& token) const;

  // Field definitions of a local cursor over a statement's result, with
  // calculated fields (ComputedFields.cpp); they replace the cursor's.
  // `expressions[i]` is the tree of a calculated `definitions[i]` (nil or
  // missing: its value is null); the trees stay the caller's, are evaluated
  // in place and must live until the definitions are replaced or the cursor
  // closes. Calculated fields follow the table's record; the record size
  // grows by stored size + 1 for each.
  void SetFieldDefs(const std::vector<TOstrakFieldDesc>& definitions,
                    const std::vector<TOstrakExprToken*>& expressions);
  void SetFieldOrigins();
  // The tree of the calculated field at `position` (nil for any other).
  TOstrakExprToken* CalculatedTree(uint32_t position) const {
    return position >= 1 && position <= calculatedTrees_.size() ? calculatedTrees_[position - 1] : nullptr;
  }
  // The calculated fields' reader: the column as ReadColumnValue gives it,
  // with the computing guard set while it reads.
  void GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column);
  void EvaluateComputedFields(uint8_t* record);
  // Calculated fields: offsets after the table's record (the record size
  // they give), the record buffers sized for them, a value stored.
  uint16_t LayOutCalculatedFields(std::vector<TOstrakFieldDesc>& definitions) const;
  void ApplyRecordSize(uint16_t recordSize);
  void StoreComputedValue(const TOstrakFieldDesc& def, uint8_t* record, TOstrakExprToken& result);
  std::string OriginDatabaseText() const;
  void CompleteFieldOrigin(TOstrakFieldDesc& def, const std::string& databaseText) const;

  // Definition checks for create and alter (FieldDefinitions.cpp). The
  // index definitions are the 32 slots (0 primary, 1..30 secondary, 31
  // full text); the vectors are completed in place.
  void CheckTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                            std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                            std::vector<TOstrakIndexDesc>& indexes, uint32_t indexPageSize,
                            uint32_t blobBlockSize, uint32_t lastAutoIncValue, bool calculatedAllowed);
  void CheckFieldDefs(bool assignOffsets, std::vector<TOstrakFieldDesc>& fields, bool calculatedAllowed);
  void CheckIndexDefs(uint32_t indexPageSize, const std::vector<TOstrakFieldDesc>& fields,
                      uint8_t secondaryCount, std::vector<TOstrakIndexDesc>& indexes);
  // Completes the indexes of a result table; its index page size.
  uint32_t BuildIndexDefs(std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                          std::vector<TOstrakIndexDesc>& indexes);
  // The key size of an index's fields (RecordID and RecordHash counted when
  // `systemFields`), raising the definition errors when `raise`; `count` the
  // key fields up to the first 0.
  uint16_t IndexKeySize(const std::vector<TOstrakFieldDesc>& fields, TOstrakIndexDesc& index, bool systemFields,
                        bool raise, uint32_t& count);
  void CompleteDefaultPrimary(TOstrakIndexDesc& primary);

  // Taken with the field definitions from the table's own (BuildFieldDefs),
  // for the work every appended record repeats: the fields its digest covers
  // and where its auto-increment fields lie.
  struct TFieldSpan {
    uint32_t Offset;
    uint16_t Size;  // PhysicalSize, without the presence byte
    uint8_t Type;
    uint8_t SubType;
  };
  const std::vector<TFieldSpan>& DigestFields() const { return digestFields_; }
  // Every digested field lies past the record's fixed part and inside the
  // table's record (DigestInPlace).
  bool DigestSpansPastFixed() const { return digestSpansPastFixed_; }
  const std::vector<uint32_t>& AutoIncOffsets() const { return autoIncOffsets_; }
  bool FieldSpansUsable() const {
    return fieldSpansValid_ && core_.IsOpenNow() && FieldCount == core_.Table()->GetFieldCount();
  }

  std::vector<TOstrakFieldDesc> FieldDefs;  // position p at p - 1
  uint16_t FieldCount = 0;
  // The record buffer's size: the table's record and any calculated fields.
  uint16_t RecordSize = 0;
  bool HasConstraints = false;
  bool HasDefaults = false;
  bool HasCalculatedFields = false;
  bool HasAutoInc = false;
  bool Computing = false;

 private:
  TOstrakCursorCore& core_;
  std::vector<TFieldSpan> digestFields_;
  bool digestSpansPastFixed_ = false;
  std::vector<uint32_t> autoIncOffsets_;
  bool fieldSpansValid_ = false;
  std::vector<TOstrakExprToken*> calculatedTrees_;  // beside FieldDefs, not owned
  // Fixed for the cursor's life: a kept index description need not check
  // these again (TakeKeptIndexDescription).
  const TOstrakFieldDesc recordIdDef_;
  const TOstrakFieldDesc recordHashDef_;
};

}  // namespace ostrak

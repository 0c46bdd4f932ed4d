// Small routines over field definitions that the table files, the cursor and
// the SQL engine share: sizes of field values and index keys, the key bytes of
// one field's value, value-text checks, table-file version texts, and the
// comparison rules of the engine's sorted lists.
//
// Rules kept here:
// - These routines see a field definition through `TOstrakFieldDefView`, the
//   six fields they read or write; the stored 768-byte record belongs to the
//   table files, which fill the view and write it back.
// - A BCD value keys as its 64-bit currency (8 bytes): the count of
//   ten-thousandths after rounding half away from zero to 4 decimals.
// - A string key never reads past the field's physical size nor writes past
//   the key's: it is always terminated inside the key (a value without a
//   terminator is cut), and the rest of the key is zero.
// - Every comparison returns exactly -1, 0 or 1. Each is written over the
//   values it reads; the unit that owns the compared object adds the adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrak {

// Engine data types.
inline constexpr uint8_t kTypeString = 1;
inline constexpr uint8_t kTypeDate = 2;
inline constexpr uint8_t kTypeBlob = 3;
inline constexpr uint8_t kTypeBoolean = 4;
inline constexpr uint8_t kTypeSmallInt = 5;
inline constexpr uint8_t kTypeInteger = 6;
inline constexpr uint8_t kTypeFloat = 7;
inline constexpr uint8_t kTypeBcd = 8;
inline constexpr uint8_t kTypeBytes = 9;
inline constexpr uint8_t kTypeTime = 10;
inline constexpr uint8_t kTypeTimestamp = 11;
inline constexpr uint8_t kTypeWord = 12;
inline constexpr uint8_t kTypeVarBytes = 15;
inline constexpr uint8_t kTypeLargeInt = 18;

// String subtypes that change sizes.
inline constexpr uint8_t kSubTypeWideChar = 32;
inline constexpr uint8_t kSubTypeGuid = 50;

// The fields of a field definition these routines use.
struct TOstrakFieldDefView {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint16_t Size = 0;  // declared size
  uint8_t Scale = 0;  // declared scale of a BCD
  uint16_t PhysicalSize = 0;
  uint8_t PhysicalScale = 0;
};

void SetFieldPhysicalSize(TOstrakFieldDefView& field);
void SetFieldPhysicalScale(TOstrakFieldDefView& field);
uint16_t GetTypeDataSize(uint8_t dataType, uint8_t subType);
uint16_t GetFieldKeySize(const TOstrakFieldDefView& field);

// Writes the value's key bytes at key + 1 (key[0], the null flag, is the
// caller's); key + 1 must hold GetFieldKeySize bytes. `value` holds the
// field's physical size in bytes. A malformed BCD raises EConvertError.
void FieldValueToKey(const TOstrakFieldDefView& field, const void* value, uint8_t* key,
                     bool upperCase, uint32_t localeId);

// Whether a text is acceptable as a default, minimum or maximum of the type.
bool IsValidValueText(std::string_view text, uint8_t dataType);

bool IsValidTableVersion(uint8_t version);
std::string GetTableVersionText(uint8_t version);

// Comparison rules.
// The start of a held byte range with an offset.
int CompareLockRangeOffset(int64_t rangeStart, int64_t offset);
// A cached buffer's number with a number.
int CompareBufferNumber(uint32_t bufferNumber, uint32_t number);
// Names trimmed of blanks at both ends, compared ignoring case.
int CompareSharedFileName(std::string_view fileName, std::string_view name);
int CompareOpenTableName(std::string_view tableName, std::string_view name);
// Two transaction-table entries by the lock-entry slot of the table each
// refers to; an entry without a table (no slot) comes first.
int CompareTransactionTable(std::optional<uint32_t> slotA, std::optional<uint32_t> slotB);

// What a filter-key-list comparison needs of the cursor owning the list.
class TOstrakKeyComparer {
 public:
  virtual ~TOstrakKeyComparer() = default;
  virtual uint16_t KeySize() const = 0;
  virtual int CompareKeys(const void* keyA, const void* keyB, uint16_t keySize) const = 0;
};
// Two entries of a filter key list, compared by the owning cursor over its key size.
int CompareCursorRecordCallback(const TOstrakKeyComparer& owner, const void* keyA,
                                const void* keyB);

}  // namespace ostrak

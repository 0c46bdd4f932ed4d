// Field sizes, index keys, value-text checks and comparison rules. See FieldHelpers.h.
#include "dbengine/core/FieldHelpers.h"

#include <cstring>

#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/TextConversions.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {

// Compares instead of subtracting, so distant operands cannot overflow and unsigned ones cannot
// wrap: for uint32_t 1 and 2 this gives -1, where 1 - 2 would be 4294967295.
template <typename T>
int CompareValues(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Copies the bytes out instead of casting the pointer, since a value inside a record buffer need
// not be aligned for T. The caller guarantees sizeof(T) readable bytes.
template <typename T>
T Read(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool SameKeyword(std::string_view text, std::string_view keyword) {
  return CompareTextIgnoreCase(text, keyword) == 0;
}

}  // namespace

// Derives PhysicalSize from the type, subtype and declared size. It has to be set before
// GetFieldKeySize or FieldValueToKey sees the field, as both rely on it.
void SetFieldPhysicalSize(TOstrakFieldDefView& field) {
  uint32_t size = field.Size;
  switch (field.DataType) {
    case kTypeString:
      // A declared size of 20 gives 21 bytes, or 41 for the wide subtype.
      size = field.SubType == kSubTypeWideChar ? 2u * size + 1u : size + 1u;
      break;
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      size = 4;
      break;
    case kTypeBlob:
      size = 8;
      break;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord:
      size = 2;
      break;
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt:
      size = 8;
      break;
    case kTypeBcd:
      size = 34;
      break;
    default:
      break;  // the declared size
  }
  // Declared sizes are validated by the table files; a size beyond 16 bits
  // wraps explicitly rather than by accident.
  field.PhysicalSize = static_cast<uint16_t>(size & 0xFFFFu);
}

void SetFieldPhysicalScale(TOstrakFieldDefView& field) {
  field.PhysicalScale = field.Scale;
}

// Works from the type alone, so variable-length types get a fixed figure: a plain string is 513
// here even where SetFieldPhysicalSize gives a 20-character field 21. Unknown types give 0.
uint16_t GetTypeDataSize(uint8_t dataType, uint8_t subType) {
  switch (dataType) {
    case kTypeString:
      if (subType == kSubTypeWideChar) return 256;
      if (subType == kSubTypeGuid) return 39;
      return 513;
    case kTypeBlob:
    case kTypeBytes:
    case kTypeVarBytes:
      return 513;
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      return 4;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord:
      return 2;
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt:
      return 8;
    case kTypeBcd:
      return 34;
    default:
      return 0;
  }
}

// Size of the key's value part, without the leading byte that FieldValueToKey skips. BCD differs
// from its 34 stored bytes because it is keyed as a currency value.
uint16_t GetFieldKeySize(const TOstrakFieldDefView& field) {
  return field.DataType == kTypeBcd ? 8 : field.PhysicalSize;
}

// Writes the value part of an index key from key + 1 on and leaves key[0] to the caller, so the
// buffer needs GetFieldKeySize(field) + 1 bytes.
void FieldValueToKey(const TOstrakFieldDefView& field, const void* value, uint8_t* key,
                     bool upperCase, uint32_t localeId) {
  uint8_t* out = key + 1;
  switch (field.DataType) {
    case kTypeString: {
      // The value may come from a damaged file or a peer: copy at most the
      // physical size and terminate inside the key whatever the value holds.
      const size_t size = field.PhysicalSize;
      // With size 0 the fallback length size - 1 would wrap to a huge count and the copy would
      // overrun the key.
      if (size == 0) return;
      const void* end = std::memchr(value, 0, size);
      // Without a terminator in 21 bytes, 20 are copied and the last becomes zero.
      const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) -
                                                                 static_cast<const uint8_t*>(value))
                                           : size - 1;
      std::memcpy(out, value, length);
      // Clearing the whole tail keeps leftover bytes behind the value's terminator out of the key,
      // so equal strings give equal keys.
      std::memset(out + length, 0, size - length);
      // Runs only after the terminator is in place, because the call is given no length.
      if (upperCase) LocaleUpperCase(localeId, reinterpret_cast<char*>(out));
      return;
    }
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime:
      EncodeInt32Key(Read<int32_t>(value), out);
      return;
    case kTypeSmallInt:
      EncodeSmallIntKey(Read<int16_t>(value), out);
      return;
    case kTypeBoolean:
    case kTypeWord:
      EncodeWordKey(Read<uint16_t>(value), out);
      return;
    case kTypeFloat:
    case kTypeTimestamp:
      EncodeFloatKey(Read<double>(value), out);
      return;
    case kTypeBcd:
      EncodeCurrencyKey(BcdToCurrency(Read<TBcd>(value)), out);
      return;
    case kTypeLargeInt:
      EncodeLargeIntKey(Read<int64_t>(value), out);
      return;
    default:
      std::memcpy(out, value, field.PhysicalSize);
      return;
  }
}

// Empty text passes for every type, even BLOB, because it is accepted before the type is looked
// at.
bool IsValidValueText(std::string_view text, uint8_t dataType) {
  if (text.empty()) return true;
  switch (dataType) {
    case kTypeString:
    case kTypeBytes:
    case kTypeVarBytes:
      return true;
    case kTypeDate:
      return SameKeyword(text, "CURRENT_DATE") || IsValidDateText(text);
    case kTypeTime:
      return SameKeyword(text, "CURRENT_TIME") || IsValidTimeText(text);
    case kTypeTimestamp:
      // A timestamp also accepts a date or a time alone, as text or as keyword.
      return SameKeyword(text, "CURRENT_TIMESTAMP") || SameKeyword(text, "CURRENT_DATE") ||
             SameKeyword(text, "CURRENT_TIME") || IsValidDateText(text) ||
             IsValidTimestampText(text) || IsValidTimeText(text);
    case kTypeBlob:
      return false;
    case kTypeBoolean:
      return IsValidBooleanText(text);
    case kTypeSmallInt:
      return IsValidSmallIntText(text);
    case kTypeInteger:
      return IsValidIntegerText(text);
    case kTypeFloat:
      return IsValidFloatText(text);
    case kTypeBcd:
      return IsValidCurrencyText(text);
    case kTypeWord:
      return IsValidWordText(text);
    case kTypeLargeInt:
      return IsValidLargeIntText(text);
    default:
      return true;  // types without a rule
  }
}

bool IsValidTableVersion(uint8_t version) {
  return version <= 6;
}

// The version is the index into the texts: 3 gives "1.08", and 7 or more gives an empty string.
// The bound here and in IsValidTableVersion must grow together with the array.
std::string GetTableVersionText(uint8_t version) {
  static const char* const kTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  return version <= 6 ? kTexts[version] : "";
}

// Only the start of the range counts, so 0 means an exact match, not that the offset lies inside
// the range.
int CompareLockRangeOffset(int64_t rangeStart, int64_t offset) {
  return CompareValues(rangeStart, offset);
}

int CompareBufferNumber(uint32_t bufferNumber, uint32_t number) {
  return CompareValues(bufferNumber, number);
}

int CompareSharedFileName(std::string_view fileName, std::string_view name) {
  return SignOf(CompareTextIgnoreCase(platform::TrimBlanks(fileName), platform::TrimBlanks(name)));
}

int CompareOpenTableName(std::string_view tableName, std::string_view name) {
  return SignOf(CompareTextIgnoreCase(platform::TrimBlanks(tableName), platform::TrimBlanks(name)));
}

// A missing slot sorts before every present one, slot 0 included, and two missing slots are equal.
int CompareTransactionTable(std::optional<uint32_t> slotA, std::optional<uint32_t> slotB) {
  if (!slotA || !slotB) return slotA ? 1 : (slotB ? -1 : 0);
  return CompareValues(*slotA, *slotB);
}

// Compares over the owner's full key size and reduces the result to its sign.
int CompareCursorRecordCallback(const TOstrakKeyComparer& owner, const void* keyA,
                                const void* keyB) {
  return SignOf(owner.CompareKeys(keyA, keyB, owner.KeySize()));
}

}  // namespace ostrak

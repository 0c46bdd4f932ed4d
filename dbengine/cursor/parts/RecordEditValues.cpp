// TOstrakRecordEdits: what a record edit does to a record image on its way to the
// data file: default values, constraints and their limits, auto-increment
// values, RecordID and RecordHash.
//
// Rules kept here:
// - Texts of defaults and limits are read by the engine's fixed text forms
//   ("." decimals, yyyy-mm-dd) with the table locale's settings; a bad text
//   raises its conversion error before anything is stored.
// - The before-write forms of the counters only read the data header; the
//   after-write forms move it, so a change refused before its record is
//   written leaves the header as it was.
// - RecordID and auto-increment values go from 2147483647 to 1; after the
//   write the table's last value becomes the record's when the last value
//   was 2147483647, else the larger of the two.
// - Every field is read within the record (FieldBytes checks its place).
// - A result set's digest (the duplicate test of DISTINCT and the set
//   operations) hashes each value in one canonical form, so values that
//   compare equal are duplicates; the records keep their own bytes. A
//   table's stored RecordHash stays the digest of the raw bytes.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/RecordEdits.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/Md5.h"
#include "dbengine/util/TextConversions.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

constexpr uint8_t kLimitMinimum = 1;
constexpr uint8_t kLimitMaximum = 2;
constexpr uint32_t kMaxAutoIncCounter = 2147483647u;

template <typename T>
void WriteBytes(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// A result field's bytes (presence byte first) in the one form of the values
// that compare equal, as the grouping keys see them: a null keeps no data,
// -0.0 is 0.0 and every NaN one NaN (FLOAT, TIMESTAMP), a BCD is its
// currency units, a BOOLEAN 0 or 1, and a text holds nothing after its end.
void CanonicalizeDigestField(uint8_t type, uint8_t subType, size_t size, uint8_t* field) {
  uint8_t* data = field + 1;
  if (field[0] != 1) {
    field[0] = 0;
    std::memset(data, 0, size);
    return;
  }
  switch (type) {
    case kTypeFloat:
    case kTypeTimestamp:
      if (size >= sizeof(double)) {
        const double value = LoadBytes<double>(data);
        if (value == 0) WriteBytes(data, 0.0);
        if (std::isnan(value)) WriteBytes(data, std::numeric_limits<double>::quiet_NaN());
      }
      return;
    case kTypeBcd:
      if (size >= sizeof(TBcd)) {
        // A malformed value keeps its bytes: it equals only itself.
        int64_t currency = 0;
        try {
          currency = BcdToCurrency(LoadBytes<TBcd>(data));
        } catch (const platform::EConvertError&) {
          return;
        }
        std::memset(data, 0, size);
        WriteBytes(data, currency);
      }
      return;
    case kTypeBoolean:
      if (size >= sizeof(uint16_t)) WriteBytes<uint16_t>(data, LoadBytes<uint16_t>(data) != 0 ? 1 : 0);
      return;
    case kTypeString:
      if (subType != kSubTypeWideChar) {
        const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
        std::memset(data + length, 0, size - length);
      }
      return;
    default:
      return;
  }
}

bool IsAutoInc(const TOstrakFieldDesc& def) {
  return def.DataType() == kTypeInteger && def.SubType() == kSubTypeAutoInc;
}

bool Keyword(const std::string& text, const char* keyword) {
  return CompareTextIgnoreCase(text, keyword) == 0;
}

// The counter after `last`: 2147483647 (or a damaged value above it) is
// followed by 1.
uint32_t NextAutoIncCounter(uint32_t last) { return last >= kMaxAutoIncCounter ? 1 : last + 1; }

// The last value after a write of `value`.
uint32_t CounterAfterWrite(uint32_t last, uint32_t value) {
  if (last == kMaxAutoIncCounter) return value;
  return static_cast<int32_t>(value) > static_cast<int32_t>(last) ? value : last;
}

std::vector<uint8_t> Stored(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return std::vector<uint8_t>(p, p + size);
}

template <typename T>
std::vector<uint8_t> StoredValue(T value) {
  return Stored(&value, sizeof value);
}

// A date-time in a DATE, TIME or TIMESTAMP field's stored form.
std::vector<uint8_t> StoredDateTime(uint8_t type, double value) {
  std::vector<uint8_t> out(8, 0);
  if (!StoreDateTime(out.data(), out.size(), type, value))
    RaiseConvertError("'%s' is not a valid date and time", {FloatToText(value, '.')});
  out.resize(type == kTypeTimestamp ? 8 : 4);
  return out;
}

int32_t CheckedInteger(const std::string& text, int64_t low, int64_t high) {
  const int32_t v = AnsiStrToInt(text);
  if (v < low || v > high) RaiseConvertError("'%s' is not a valid integer value", {text});
  return v;
}

int Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int Sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

void TOstrakRecordEdits::ClearRecordBuffer(uint8_t* buffer) const {
  core_.Position().ClearRecordBuffer(buffer);
}

// Defaults.

void TOstrakRecordEdits::ApplyDefaultValues(uint8_t* buffer) {
  if (!core_.Fields().HasDefaults) {
    // Without defaults the record is all zeros (a result row starts here
    // for every candidate): nothing to build apart.
    std::memset(buffer, 0, core_.Fields().RecordSize);
    return;
  }
  // Built apart and copied at the end: a bad default leaves Buffer alone.
  std::vector<uint8_t> record(core_.Fields().RecordSize, 0);
  {
    TOstrakLocaleSettings settings;
    core_.Engine().GetLocaleSettings(core_.LocaleID, settings);
    for (uint32_t p = 1; p <= core_.table_->GetFieldCount(); ++p) {
      const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDefByPosition(p);
      if (def == nullptr) continue;
      const std::string text = def->DefaultValue();
      if (text.empty() || def->DataType() == kTypeBlob) continue;
      std::vector<uint8_t> value;
      switch (def->DataType()) {
        case kTypeString:
          if (Keyword(text, "CURRENT_GUID")) {
            const std::string guid = OsNewGuidString();
            // An empty GUID would pass for a value: refuse instead.
            if (guid.empty()) throw platform::Exception("A new GUID could not be made");
            value = Stored(guid.c_str(), guid.size() + 1);
          } else {
            value = Stored(text.c_str(), text.size() + 1);
          }
          break;
        case kTypeDate:
          value = StoredDateTime(kTypeDate, Keyword(text, "CURRENT_DATE") ? Today() : EngineTextToDate(text));
          break;
        case kTypeTime:
          value = StoredDateTime(kTypeTime, Keyword(text, "CURRENT_TIME") ? Today() : EngineTextToTime(text));
          break;
        case kTypeTimestamp: {
          double v = 0;
          if (Keyword(text, "CURRENT_TIMESTAMP")) {
            v = Today();
          } else if (Keyword(text, "CURRENT_DATE") || Keyword(text, "CURRENT_TIME")) {
            int32_t day = 0, ms = 0;
            if (!platform::SplitDateTime(Today(), day, ms))
              RaiseConvertError("'%s' is not a valid date and time", {text});
            v = Keyword(text, "CURRENT_DATE")
                    ? static_cast<double>(day)
                    : platform::ComposeDateTime(0, static_cast<double>(ms) / 86400000.0);
          } else {
            v = EngineTextToTimestamp(text);
          }
          value = StoredDateTime(kTypeTimestamp, v);
          break;
        }
        case kTypeBoolean:
          value = StoredValue<uint16_t>(EngineTextToBoolean(text) ? 1 : 0);
          break;
        case kTypeSmallInt:
          value = StoredValue<int16_t>(static_cast<int16_t>(CheckedInteger(text, -32768, 32767)));
          break;
        case kTypeWord:
          value = StoredValue<uint16_t>(static_cast<uint16_t>(CheckedInteger(text, 0, 65535)));
          break;
        case kTypeInteger:
          value = StoredValue<int32_t>(AnsiStrToInt(text));
          break;
        case kTypeLargeInt:
          value = StoredValue<int64_t>(AnsiStrToInt64(text));
          break;
        case kTypeFloat:
          value = StoredValue<double>(EngineTextToFloat(text, settings));
          break;
        case kTypeBcd: {
          TBcd bcd{};
          CurrToBcdScaled(def->PhysicalScale(), bcd, EngineTextToCurrency(text, settings));
          value = Stored(&bcd, sizeof bcd);
          break;
        }
        default:
          // Bytes and other types have no default text form: left null.
          continue;
      }
      value.resize(std::max<size_t>(value.size(), def->PhysicalSize()), 0);
      core_.Fields().SetFieldValueByDef(*def, record.data(), value.data(), false, 0);
    }
  }
  std::memcpy(buffer, record.data(), core_.Fields().RecordSize);
}

// Constraints.

void TOstrakRecordEdits::CheckConstraints(const uint8_t* buffer) {
  for (uint32_t p = 1; p <= core_.table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDefByPosition(p);
    if (def == nullptr) continue;
    const std::string minimum = def->MinValue(), maximum = def->MaxValue();
    if (def->Required() == 0 && minimum.empty() && maximum.empty()) continue;
    const uint8_t* bytes = core_.FieldBytes(*def, buffer);
    const bool isNull = bytes[0] != 1;
    if (def->Required() != 0 && isNull) core_.RaiseNamedByDisplay(OSTRAK_REQDERR, def->Name());
    const bool text = def->DataType() == kTypeString;
    if (isNull && !text) continue;
    // A null string is tested as the empty string; a stored text is read
    // within its field.
    std::string value;
    if (text && !isNull)
      value.assign(reinterpret_cast<const char*>(bytes + 1), strnlen(reinterpret_cast<const char*>(bytes + 1),
                                                                   def->PhysicalSize()));
    const uint8_t* v = text ? reinterpret_cast<const uint8_t*>(value.c_str()) : bytes + 1;
    if (!minimum.empty() && !CheckFieldLimit(minimum, kLimitMinimum, def->DataType(), v))
      core_.RaiseNamedByDisplay(OSTRAK_MINVALERR, def->Name());
    if (!maximum.empty() && !CheckFieldLimit(maximum, kLimitMaximum, def->DataType(), v))
      core_.RaiseNamedByDisplay(OSTRAK_MAXVALERR, def->Name());
  }
}

bool TOstrakRecordEdits::CheckFieldLimit(const std::string& limitText, uint8_t which,
                                         uint8_t fieldType, const uint8_t* value) const {
  TOstrakLocaleSettings settings;
  core_.Engine().GetLocaleSettings(core_.LocaleID, settings);
  int order = 0;  // the value against the limit
  switch (fieldType) {
    case kTypeString:
      order = LocaleCompareStr(core_.LocaleID, reinterpret_cast<const char*>(value),
                               limitText.c_str(), false, 0);
      break;
    case kTypeDate:
    case kTypeTime: {
      const double limit = fieldType == kTypeDate ? EngineTextToDate(limitText) : EngineTextToTime(limitText);
      int32_t limitStored = 0, v = 0;
      const std::vector<uint8_t> l = StoredDateTime(fieldType, limit);
      std::memcpy(&limitStored, l.data(), 4);
      std::memcpy(&v, value, 4);
      order = Sign(int64_t{v}, int64_t{limitStored});
      break;
    }
    case kTypeTimestamp: {
      double limitStored = 0, v = 0;
      const std::vector<uint8_t> l = StoredDateTime(kTypeTimestamp, EngineTextToTimestamp(limitText));
      std::memcpy(&limitStored, l.data(), 8);
      std::memcpy(&v, value, 8);
      order = Sign(v, limitStored);
      break;
    }
    case kTypeBoolean:
      order = Sign(int64_t{GetLE16(value) != 0}, int64_t{EngineTextToBoolean(limitText)});
      break;
    case kTypeSmallInt:
      order = Sign(int64_t{static_cast<int16_t>(GetLE16(value))}, int64_t{AnsiStrToInt(limitText)});
      break;
    case kTypeWord:
      order = Sign(int64_t{GetLE16(value)}, int64_t{AnsiStrToInt(limitText)});
      break;
    case kTypeInteger:
      order = Sign(int64_t{static_cast<int32_t>(GetLE32(value))}, int64_t{AnsiStrToInt(limitText)});
      break;
    case kTypeLargeInt:
      order = Sign(static_cast<int64_t>(GetLE64(value)), AnsiStrToInt64(limitText));
      break;
    case kTypeFloat:
      order = Sign(GetLEDouble(value), EngineTextToFloat(limitText, settings));
      break;
    case kTypeBcd: {
      TBcd bcd{};
      std::memcpy(&bcd, value, sizeof bcd);
      order = Sign(BcdToCurrency(bcd), EngineTextToCurrency(limitText, settings));
      break;
    }
    default:
      return true;
  }
  return which == kLimitMinimum ? order >= 0 : order <= 0;
}

// Counters.

void TOstrakRecordEdits::AssignAutoIncValues(uint8_t* buffer, bool afterWrite) {
  // Runs inside an append to the open table, twice per record: the table's
  // own definitions (their places taken at open when every field fits).
  const auto assign = [&](uint8_t* bytes) {
    const uint32_t last = core_.table_->GetLastAutoIncValue();
    if (!afterWrite) {
      if (bytes[0] == 1) return;
      SetLE32(bytes + 1, NextAutoIncCounter(last));
      bytes[0] = 1;
      return;
    }
    if (bytes[0] != 1) return;
    core_.TableAccess().SetLastAutoIncValue(CounterAfterWrite(last, GetLE32(bytes + 1)));
    if (core_.Session() != nullptr)
      core_.Session()->LastAutoIncValue = core_.table_->GetLastAutoIncValue();
  };
  if (core_.Fields().FieldSpansUsable() && !core_.AlterMode) {
    for (const uint32_t offset : core_.Fields().AutoIncOffsets()) assign(buffer + offset);
    return;
  }
  const uint32_t count = core_.table_->GetFieldCount();
  for (uint32_t p = 1; p <= count; ++p) {
    const TOstrakFieldDesc* def = core_.table_->GetFieldDef(p);
    if (IsAutoInc(*def)) assign(core_.FieldBytes(*def, buffer));
  }
}

void TOstrakRecordEdits::AssignRecordID(uint8_t* buffer, bool afterWrite) {
  const uint32_t last = core_.TableAccess().GetLastRecordID();
  if (afterWrite) {
    core_.TableAccess().SetLastRecordID(CounterAfterWrite(last, TOstrakCursor::GetRecordID(buffer)));
    return;
  }
  if (core_.KeepRecordIDs) return;
  uint32_t id = NextAutoIncCounter(last);
  // After the counter wrapped, records of the first round may still hold
  // the next numbers: with the default primary index (unique on RecordID)
  // those are skipped. A free number lies within the record count + 1.
  if (core_.table_->IsDefaultPrimaryIndex()) {
    const TIndexDescription& tree = core_.Indexes().Tree(0);
    std::vector<uint8_t> key(std::max<size_t>(tree.KeySize, 5));
    for (uint64_t tries = 0; tries <= core_.TableAccess().GetTableRecordCount(); ++tries) {
      TOstrakCursor::SetRecordID(buffer, id);
      core_.BuildKeyFromRecord(tree, buffer, key.data());
      if (!core_.Tree().KeyExists(tree, key.data())) break;
      id = NextAutoIncCounter(id);
    }
  }
  TOstrakCursor::SetRecordID(buffer, id);
}

bool TOstrakRecordEdits::DigestInPlace(const uint8_t* buffer, uint32_t size,
                                       TOstrakMD5Digest& digest) {
  // This runs for every result row. The digested bytes (those after the
  // fixed part) are laid out straight into MD5's padded blocks on the stack,
  // which start zeroed: a null field or a text's end is left as zeros, and
  // no scratch image of the whole record is cleared, copied and padded
  // again. The fields' places were taken at open (not in alter mode, whose
  // record layout may be another one).
  constexpr size_t kMostBytes = 256;
  const size_t length = size - kRecordFixedSize;
  if (!core_.Fields().FieldSpansUsable() || core_.AlterMode ||
      !core_.Fields().DigestSpansPastFixed() || MD5PaddedSize(length) > kMostBytes)
    return false;
  alignas(16) uint8_t blocks[kMostBytes];
  if (MD5PaddedSize(length) == 64)
    std::memset(blocks, 0, 64);
  else
    std::memset(blocks, 0, MD5PaddedSize(length));
  const bool canonical = core_.ResultSet;
  for (const TOstrakFieldSet::TFieldSpan& f : core_.Fields().DigestFields()) {
    const uint8_t* from = buffer + f.Offset;
    uint8_t* to = blocks + (f.Offset - kRecordFixedSize);
    if (!canonical) {
      std::memcpy(to, from, f.Size + 1u);
      continue;
    }
    // The canonical form of a null is all zeros.
    if (from[0] != 1) continue;
    if (f.Type == kTypeString && f.SubType != kSubTypeWideChar) {
      to[0] = 1;
      std::memcpy(to + 1, from + 1, strnlen(reinterpret_cast<const char*>(from + 1), f.Size));
      continue;
    }
    std::memcpy(to, from, f.Size + 1u);
    if (f.Type == kTypeFloat || f.Type == kTypeTimestamp || f.Type == kTypeBcd || f.Type == kTypeBoolean)
      CanonicalizeDigestField(f.Type, f.SubType, f.Size, to);
  }
  MD5DigestOfPaddedBlocks(blocks, length, digest);
  return true;
}

void TOstrakRecordEdits::StampRecordHash(uint8_t* record) {
  uint8_t digest[16];
  ComputeRecordHash(record, digest);
  core_.TableAccess().SetRecordHash(record, digest);
}

void TOstrakRecordEdits::ComputeRecordHash(const uint8_t* buffer, uint8_t* digest) {
  const uint32_t size = core_.table_->GetRecordSize();
  TOstrakMD5Digest d{};
  if (core_.Fields().GetBlobFieldCount() == 0 && !core_.ResultSet) {
    MD5DigestOfBuffer(buffer + kRecordFixedSize, size - kRecordFixedSize, d);
  } else if (DigestInPlace(buffer, size, d)) {
  } else {
    // Hidden fields and BLOB references (which change with every post) are
    // left out: the scratch image holds only the other fields' bytes.
    uint8_t* scratch = core_.HashScratch();
    std::memset(scratch, 0, size);
    if (core_.Fields().FieldSpansUsable() && !core_.AlterMode) {
      // This runs for every result row: the fields' places taken at open
      // (not in alter mode, whose record layout may be another one).
      for (const TOstrakFieldSet::TFieldSpan& f : core_.Fields().DigestFields()) {
        std::memcpy(scratch + f.Offset, buffer + f.Offset, f.Size + 1u);
        if (core_.ResultSet) CanonicalizeDigestField(f.Type, f.SubType, f.Size, scratch + f.Offset);
      }
    } else {
      // Positions run below the built-in field numbers: the table's own
      // definitions, read directly.
      const uint32_t fields = core_.IsOpenNow() ? core_.table_->GetFieldCount() : 0;
      for (uint32_t p = 1; p <= fields; ++p) {
        const TOstrakFieldDesc* def = core_.table_->GetFieldDef(p);
        if (def->DataType() == kTypeBlob || def->Hidden() != 0 || def->Calculated() != 0) continue;
        const uint8_t* from = core_.FieldBytes(*def, buffer);
        uint8_t* to = core_.FieldBytes(*def, scratch);
        std::memcpy(to, from, def->PhysicalSize() + 1u);
        if (core_.ResultSet)
          CanonicalizeDigestField(def->DataType(), def->SubType(), def->PhysicalSize(), to);
      }
    }
    MD5DigestOfBuffer(scratch + kRecordFixedSize, size - kRecordFixedSize, d);
  }
  std::memcpy(digest, d.data(), d.size());
}

}  // namespace ostrak

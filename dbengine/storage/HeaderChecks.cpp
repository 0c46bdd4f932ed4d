// Validation, verification and repair of the three table files' headers and
// definitions.
//
// Rules kept here:
// - Validation raises on the first fault (8961, or 15878 for an unknown
//   locale) and writes nothing; the physical sizes recomputed in memory stay.
// - Verification logs one line per fault and changes nothing; repair logs the
//   same line with ", error fixed" or ", error cannot be fixed" appended and
//   corrects the images in memory, which the table's flush writes later
//   (except a partial unit at a file's end, which is cut at once).
// - Unit counts: verification wants the data and BLOB headers' to match
//   their files exactly (repair sets them from the file's size); the index
//   header's may count fewer pages than the file holds, never more (repair
//   lowers it).
// - Name tests look at a name as it was read; duplicates are compared with
//   the other entries' current names, so that of two equal names only the
//   first is changed.
// - Nothing here divides by a size that could be 0 or reads outside a
//   definition.
#include <algorithm>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/storage/BlobFile.h"
#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/IndexFile.h"

namespace ostrak {

namespace {

bool IsSizedType(uint8_t type) { return type == kTypeString || type == kTypeBytes || type == kTypeVarBytes; }

// One finding: logged as is when verifying, with its ending when repairing.
class TFindings {
 public:
  TFindings(const TOstrakLogLine& log, bool verifyOnly) : log_(log), verifyOnly_(verifyOnly) {}
  // True when the caller should correct the fault.
  bool Fixed(const std::string& text, const char* ending = ", error fixed") {
    found_ = true;
    if (log_) log_(verifyOnly_ ? text : text + ending);
    return !verifyOnly_;
  }
  void CannotFix(const std::string& text) {
    found_ = true;
    if (log_) log_(verifyOnly_ ? text : text + ", error cannot be fixed");
  }
  bool Found() const { return found_; }
  bool Repair() const { return !verifyOnly_; }

 private:
  const TOstrakLogLine& log_;
  bool verifyOnly_;
  bool found_ = false;
};

std::string Cut60(const std::string& s) { return s.substr(0, 60); }

// "_" before a name, appended rather than prepended: g++ 12 at -O2 reports a
// false overlap in the prepending operator+.
std::string Underscored(const std::string& name) {
  std::string s(1, '_');
  s += name;
  return s;
}

std::string TypeText(const TOstrakFieldDesc& f) {
  std::string text;
  // The declared length of a string counts its terminator in the SQL text.
  const int size = f.DataType() == kTypeString ? f.Size() + 1 : f.Size();
  FieldTypeToSqlText(f.DataType(), f.SubType(), size, text, f.Scale());
  return text;
}

}  // namespace

// Data file.

void TOstrakDataFile::ValidateHeader() {
  // The checks below complete each definition's physical part in place.
  FieldDefsTouched();
  const uint32_t locale = header_.LocaleID();
  if (locale != 0 && !OsIsValidLocale(locale)) Raise(OSTRAK_CANNOTLOADLDDRV);
  const uint32_t count = static_cast<uint32_t>(fields_.size());
  // Every pair of fields is compared: each name is read and trimmed once.
  std::vector<std::string> names(count), trimmed(count);
  for (uint32_t i = 0; i < count; ++i) {
    names[i] = fields_[i].Name();
    trimmed[i] = TrimName(names[i]);
  }
  uint64_t expected = kRecordFixedSize;
  for (uint32_t i = 1; i <= count; ++i) {
    TOstrakFieldDesc& f = fields_[i - 1];
    f.PreparePhysical();
    const std::string& name = names[i - 1];
    if (name.empty() || !IsValidNameStart(name) || f.NameLengthByte() > 60) Raise(OSTRAK_HEADERCORRUPT);
    for (uint32_t j = 1; j <= count; ++j) {
      if (j == i) continue;
      const TOstrakFieldDesc& g = fields_[j - 1];
      if (g.Number() == f.Number() || SameNameIgnoreCase(trimmed[j - 1], name)) Raise(OSTRAK_HEADERCORRUPT);
    }
    const uint8_t type = f.DataType();
    if (type == 0) Raise(OSTRAK_HEADERCORRUPT);
    if (!IsSizedType(type) && f.Size() != 0) Raise(OSTRAK_HEADERCORRUPT);
    if (IsSizedType(type) && f.Size() > (f.SubType() == kSubTypeWideChar ? 256 : 512)) Raise(OSTRAK_HEADERCORRUPT);
    if (!IsValidValueText(f.DefaultValue(), type) || !IsValidValueText(f.MinValue(), type) ||
        !IsValidValueText(f.MaxValue(), type))
      Raise(OSTRAK_HEADERCORRUPT);
    if (f.Scale() != 0 && type != kTypeBcd) Raise(OSTRAK_HEADERCORRUPT);
    if (f.Offset() != expected) Raise(OSTRAK_HEADERCORRUPT);
    expected += f.PhysicalSize() + 1u;
    if (f.Number() != i) Raise(OSTRAK_HEADERCORRUPT);
  }
  const uint32_t recordSize = header_.RecordSize();
  if (RoundUp8(expected) != recordSize || recordSize == 0) Raise(OSTRAK_HEADERCORRUPT);
  const int64_t area = GetFileSizeChecked() - UnitsOffset();
  if (area > 0 && area % recordSize != 0) Raise(OSTRAK_HEADERCORRUPT);
  const int64_t records = std::max<int64_t>(area, 0) / recordSize;
  if (records + 1 != header_.NextUnit()) Raise(OSTRAK_HEADERCORRUPT);
  const int32_t head = static_cast<int32_t>(header_.FreeHead());
  if (head < 0 || head > records) Raise(OSTRAK_HEADERCORRUPT);
}

bool TOstrakDataFile::VerifyRepairHeader(const TOstrakLogLine& log, bool verifyOnly) {
  // A repair may rewrite definitions in place.
  FieldDefsTouched();
  TFindings out(log, verifyOnly);
  const uint32_t count = static_cast<uint32_t>(fields_.size());
  uint64_t expected = kRecordFixedSize;
  uint32_t blobFields = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    TOstrakFieldDesc& f = fields_[i - 1];
    f.PreparePhysical();
    const std::string readName = f.Name();
    const uint8_t readLength = f.NameLengthByte();
    const std::string n = std::to_string(f.Number());
    auto N = [&] { return f.Name(); };
    if (TrimName(readName).empty()) {
      if (out.Fixed("Invalid field name (blank) for field # " + n + " in table header"))
        f.SetName("Repaired_Fld" + n);
    } else if (!IsValidNameStart(readName)) {
      if (out.Fixed("Invalid field name (first character) for field " + N() + " in table header"))
        f.SetName(Cut60(Underscored(Cut60(N()))));
    }
    if (readLength > 60) {
      if (out.Fixed("Invalid field name (too long) for field " + N() + " in table header")) f.SetName(Cut60(N()));
    }
    for (uint32_t j = 1; j <= count; ++j) {
      if (j == i) continue;
      if (!SameNameIgnoreCase(TrimName(fields_[j - 1].Name()), readName)) continue;
      if (out.Fixed("Invalid field name (duplicate) for field " + N() + " in table header"))
        f.SetName(Cut60(n + Cut60(N())));
    }
    const uint8_t type = f.DataType();
    if (type == kTypeBlob) ++blobFields;
    if (type == 0) out.CannotFix("Invalid field data type (Unknown) for field " + N() + " in table header");
    if (!IsSizedType(type) && f.Size() != 0) {
      if (out.Fixed("Invalid field length for field " + N() + " in table header")) {
        f.SetSize(0);
        f.PreparePhysical();
      }
    }
    if (IsSizedType(type)) {
      const uint16_t limit = f.SubType() == kSubTypeWideChar ? 256 : 512;
      if (f.Size() > limit) {
        if (out.Fixed("Invalid field length for field " + N() + " in table header (" + std::to_string(f.Size()) +
                      ")")) {
          f.SetSize(limit);
          f.PreparePhysical();
        }
      }
      if (f.Size() == 0) out.CannotFix("Invalid field length for field " + N() + " in table header (0)");
    }
    if (!IsValidValueText(f.DefaultValue(), type) &&
        out.Fixed("Invalid default value for field " + N() + " in table header"))
      f.SetDefaultValue("");
    if (!IsValidValueText(f.MinValue(), type) &&
        out.Fixed("Invalid minimum value for field " + N() + " in table header"))
      f.SetMinValue("");
    if (!IsValidValueText(f.MaxValue(), type) &&
        out.Fixed("Invalid maximum value for field " + N() + " in table header"))
      f.SetMaxValue("");
    if (f.Scale() != 0 && type != kTypeBcd && out.Fixed("Invalid field decimals for field " + N() + " in table header")) {
      f.SetScale(0);
      f.PreparePhysical();
    }
    if (f.Offset() != expected && out.Fixed("Invalid field offset for field " + N() + " in table header"))
      f.SetOffset(static_cast<uint16_t>(std::min<uint64_t>(expected, UINT16_MAX)));
    expected += f.PhysicalSize() + 1u;
    if (f.Number() != i && out.Fixed("Invalid field number for field " + N() + " in table header"))
      f.SetNumber(static_cast<uint16_t>(i));
  }

  const uint32_t rounded = RoundUp8(expected);
  if (rounded != header_.RecordSize()) {
    if (rounded > kMaxStoredRecordSize) {
      // A record this long cannot be stored in the header's 16 bits.
      out.CannotFix("Invalid physical record length in table header");
      return false;
    }
    if (out.Fixed("Invalid physical record length in table header")) {
      header_.SetRecordSize(static_cast<uint16_t>(rounded));
      // Records cached at the old length (the open rebuilds a recreated
      // primary index from them) are read again at this one.
      FreeAllBuffers();
    }
  }
  const uint32_t recordSize = header_.RecordSize();
  if (recordSize != 0) {
    int64_t area = GetFileSizeChecked() - UnitsOffset();
    if (area > 0 && area % recordSize != 0) {
      if (out.Fixed("Physical records not aligned on even record size boundaries")) {
        CutFile(UnitsOffset() + area / recordSize * recordSize);
        area = GetFileSizeChecked() - UnitsOffset();
      }
    }
    const int64_t records = std::max<int64_t>(area, 0) / recordSize;
    if (records + 1 != header_.NextUnit() && out.Fixed("Physical record count not correct"))
      header_.SetNextUnit(static_cast<uint32_t>(records + 1));
    const int32_t head = static_cast<int32_t>(header_.FreeHead());
    if ((head < 0 || head > records) && out.Fixed("Invalid next free record pointer")) header_.SetFreeHead(0);
  }
  if (blobFields != header_.BlobFieldCount() && out.Fixed("Invalid BLOB field count in table header"))
    header_.SetBlobFieldCount(static_cast<uint16_t>(blobFields));
  if (out.Repair()) {
    header_.SetVersion(kCurrentTableVersion);
    header_.SetFreeHead(0);
    SetChanged();
    fieldsChanged_ = true;
  }
  return !out.Found();
}

// Index file.

void TOstrakIndexFile::ValidateHeader() {
  if (!CheckFreePagePointer(header_.FreeHead())) Raise(OSTRAK_HEADERCORRUPT);
  const uint32_t count = std::min<uint32_t>(header_.SecondaryIndexCount(), kMaxSecondaryIndexes);
  const uint32_t pageSize = UnitSize();
  const uint32_t keyLimit = pageSize > kPageHeaderSize ? (pageSize - kPageHeaderSize) / 3 : 0;
  auto walk = [&](const TOstrakIndexDesc& d, bool textSlot) {
    uint32_t sum = 0;
    for (uint32_t p = 0; p < kMaxKeyFields; ++p) {
      const uint16_t f = d.FieldNumber(p);
      if (f == 0) {
        if (p + 1 < kMaxKeyFields && d.FieldNumber(p + 1) != 0) Raise(OSTRAK_HEADERCORRUPT);
        break;
      }
      if (!textSlot && f == kRecordIDFieldNumber) sum += 5;
      else if (!textSlot && f == kRecordHashFieldNumber) sum += 17;
      else {
        const TOstrakFieldDesc* field = f >= kRecordHashFieldNumber ? nullptr : dataFile_->FindFieldDefByNumber(f);
        if (field == nullptr) Raise(OSTRAK_HEADERCORRUPT);
        if (textSlot) {
          if (field->DataType() != kTypeString && !(field->DataType() == kTypeBlob && field->SubType() == kSubTypeMemo))
            Raise(OSTRAK_HEADERCORRUPT);
        } else {
          if (field->DataType() == kTypeBlob) Raise(OSTRAK_HEADERCORRUPT);
          sum += field->KeySize() + 1u;
        }
      }
    }
    return sum;
  };
  for (uint32_t s = 0; s <= count; ++s) {
    const TOstrakIndexDesc& d = defs_[s];
    const std::string name = d.Name();
    if (s >= 1) {
      if (!IsValidNameStart(name) || d.NameLengthByte() > 60) Raise(OSTRAK_HEADERCORRUPT);
      for (uint32_t o = 1; o <= count; ++o)
        if (o != s && SameNameIgnoreCase(TrimName(defs_[o].Name()), name)) Raise(OSTRAK_HEADERCORRUPT);
    } else if (!name.empty() || d.Unique() == 0 || d.FieldNumber(0) == 0) {
      Raise(OSTRAK_HEADERCORRUPT);
    }
    if (d.FieldCount() == 0 || d.FieldCount() > kMaxKeyFields) Raise(OSTRAK_HEADERCORRUPT);
    const uint32_t sum = walk(d, false);
    if (sum == 0 || sum > kMaxKeySum || sum > keyLimit) Raise(OSTRAK_HEADERCORRUPT);
    if (!CheckFreePagePointer(header_.RootPage(s)) || !CheckFreePagePointer(header_.DataRootPage(s)))
      Raise(OSTRAK_HEADERCORRUPT);
  }
  const TOstrakIndexDesc& t = defs_[kTextIndexSlot];
  if (t.FieldCount() > kMaxKeyFields || !SameNameIgnoreCase(t.Name(), kTextIndexName) || t.KeySize() != 68 ||
      t.Compression() != 3 || t.NoKeyStats() == 0)
    Raise(OSTRAK_HEADERCORRUPT);
  walk(t, true);
  if (!CheckFreePagePointer(header_.RootPage(kTextIndexSlot)) ||
      !CheckFreePagePointer(header_.DataRootPage(kTextIndexSlot)))
    Raise(OSTRAK_HEADERCORRUPT);
}

bool TOstrakIndexFile::VerifyRepairHeader(const TOstrakLogLine& log, bool verifyOnly) {
  // A repair may rewrite or drop definitions in place.
  IndexDefsTouched();
  TFindings out(log, verifyOnly);
  // Pages counted past the file's end would take the next append there. A
  // file holding more pages than counted is sound (pages reach the disk
  // before the header). The count repaired, the pointers are judged by it;
  // the finding also makes the table repair rebuild the whole index file.
  const int64_t held = UnitsHeld(kIndexPagesOffset, UnitSize());
  if (StoredUnitCount() > held && out.Fixed("Physical index page count not correct"))
    header_.SetNextUnit(static_cast<uint32_t>(held + 1));
  if (!CheckFreePagePointer(header_.FreeHead())) out.Fixed("Invalid free index page pointer");
  const uint32_t count = std::min<uint32_t>(header_.SecondaryIndexCount(), kMaxSecondaryIndexes);
  const uint32_t pageSize = UnitSize();
  const uint32_t keyLimit = pageSize > kPageHeaderSize ? (pageSize - kPageHeaderSize) / 3 : 0;

  // Walks the field list, removing bad fields in repair mode; returns the key
  // size sum and the number of fields walked.
  auto walk = [&](TOstrakIndexDesc& d, bool textSlot, uint32_t& walked) {
    uint32_t sum = 0;
    walked = 0;
    uint32_t p = 0;
    while (p < kMaxKeyFields) {
      const uint16_t f = d.FieldNumber(p);
      const std::string N = d.Name();
      std::string fault;
      if (f == 0) {
        if (p + 1 >= kMaxKeyFields || d.FieldNumber(p + 1) == 0) break;
        fault = "Invalid field number 0 in index " + N;
      } else if (!textSlot && f == kRecordIDFieldNumber) {
        sum += 5;
      } else if (!textSlot && f == kRecordHashFieldNumber) {
        sum += 17;
      } else {
        const TOstrakFieldDesc* field = f >= kRecordHashFieldNumber ? nullptr : dataFile_->FindFieldDefByNumber(f);
        if (field == nullptr) {
          fault = "Invalid field number " + std::to_string(f) + " in index " + N;
        } else if (textSlot ? (field->DataType() != kTypeString &&
                               !(field->DataType() == kTypeBlob && field->SubType() == kSubTypeMemo))
                            : field->DataType() == kTypeBlob) {
          fault = "Invalid field type " + TypeText(*field) + " in index " + N;
        } else if (!textSlot) {
          sum += field->KeySize() + 1u;
        }
      }
      if (fault.empty()) {
        ++walked;
        ++p;
        continue;
      }
      if (out.Fixed(fault, ", error fixed and field removed from index")) {
        for (uint32_t q = p; q + 1 < kMaxKeyFields; ++q) {
          d.SetFieldNumber(q, d.FieldNumber(q + 1));
          d.SetFieldDescending(q, d.FieldDescending(q + 1));
        }
        d.SetFieldNumber(kMaxKeyFields - 1, 0);
        d.SetFieldDescending(kMaxKeyFields - 1, 0);
      } else {
        ++p;  // verifying: report and go on
      }
    }
    return sum;
  };
  auto checkCountsAndPages = [&](TOstrakIndexDesc& d, uint32_t s, uint32_t walked) {
    const std::string N = d.Name();
    if (d.FieldCount() != walked &&
        out.Fixed("Invalid key field count of " + std::to_string(d.FieldCount()) + " for index " + N))
      d.SetFieldCount(static_cast<uint8_t>(walked));
    // The root pages stay: a failed header check makes the repair rebuild the
    // whole index file, which resets them.
    if (!CheckFreePagePointer(header_.RootPage(s))) out.Fixed("Invalid root page pointer for index " + d.Name());
    if (!CheckFreePagePointer(header_.DataRootPage(s)))
      out.Fixed("Invalid data root page pointer for index " + d.Name());
  };

  for (uint32_t s = 0; s <= count; ++s) {
    TOstrakIndexDesc& d = defs_.Write(s);
    d.SetDamaged(0);
    if (s >= 1) {
      const std::string readName = d.Name();
      const std::string trimmed = TrimName(readName);
      if ((trimmed.empty() || !IsValidNameStart(trimmed)) && out.Fixed("Invalid index name for index " + d.Name()))
        d.SetName(Cut60(Underscored(d.Name())));
      if (d.NameLengthByte() > 60 && out.Fixed("Invalid index name (too long) for index " + d.Name()))
        d.SetName(Cut60(d.Name()));
      for (uint32_t o = 1; o <= count; ++o) {
        if (o == s || !SameNameIgnoreCase(TrimName(defs_[o].Name()), trimmed)) continue;
        if (out.Fixed("Duplicate index name for index " + d.Name())) d.SetName(Cut60(Underscored(d.Name())));
      }
    } else if (!d.Name().empty() || d.Unique() == 0 || d.FieldNumber(0) == 0) {
      if (out.Fixed("Invalid primary index definition")) {
        if (d.FieldNumber(0) == 0) {
          d = MakeDefaultPrimaryIndexDesc();
        } else {
          d.SetName("");
          d.SetUnique(1);
        }
      }
    }
    uint32_t walked = 0;
    const uint32_t sum = walk(d, false, walked);
    bool damaged = false;
    if (sum == 0 || sum > kMaxKeySum || sum > keyLimit) {
      damaged = true;
      if (out.Fixed("Invalid key size of " + std::to_string(sum) + " for index " + d.Name(),
                    ", error fixed and index removed"))
        d.SetDamaged(1);
    }
    if (!damaged) {
      const uint32_t expectedKey = sum + (d.Unique() ? 0 : 4);
      if (d.KeySize() != expectedKey &&
          out.Fixed("Invalid key size of " + std::to_string(d.KeySize()) + " for index " + d.Name()))
        d.SetKeySize(static_cast<uint16_t>(expectedKey));
    }
    checkCountsAndPages(d, s, walked);
  }

  TOstrakIndexDesc& t = defs_.Write(kTextIndexSlot);
  if ((!SameNameIgnoreCase(t.Name(), kTextIndexName) || t.KeySize() != 68 || t.Compression() != 3 ||
       t.NoKeyStats() == 0) &&
      out.Fixed("Invalid index definition for index " + t.Name())) {
    t.SetName(kTextIndexName);
    t.SetKeySize(68);
    t.SetCompression(3);
    t.SetNoKeyStats(1);
  }
  uint32_t walked = 0;
  walk(t, true, walked);
  checkCountsAndPages(t, kTextIndexSlot, walked);

  if (out.Repair()) {
    for (uint32_t s = count + 1; s-- > 0;)
      if (defs_[s].Damaged()) DeleteIndex(s, true);
    header_.SetVersion(kCurrentTableVersion);
    SetChanged();
    defsChanged_ = true;
  }
  return !out.Found();
}

// BLOB file.

void TOstrakBlobFile::ValidateHeader() {
  if (!CheckFreeBlockPointer(header_.FreeHead())) Raise(OSTRAK_HEADERCORRUPT);
}

bool TOstrakBlobFile::VerifyRepairHeader(const TOstrakLogLine& log, bool verifyOnly) {
  TFindings out(log, verifyOnly);
  const uint32_t bs = UnitSize();
  if (bs != 0) {
    int64_t area = GetFileSizeChecked() - static_cast<int64_t>(kTableHeaderSize);
    if (area > 0 && area % bs != 0 && out.Fixed("BLOB blocks not aligned on even block size boundaries")) {
      CutFile(kTableHeaderSize + area / bs * bs);
      area = GetFileSizeChecked() - static_cast<int64_t>(kTableHeaderSize);
    }
    const int64_t blocks = std::max<int64_t>(area, 0) / bs;
    if (blocks + 1 != header_.NextUnit() && out.Fixed("Physical BLOB block count not correct"))
      header_.SetNextUnit(static_cast<uint32_t>(blocks + 1));
  }
  if (!CheckFreeBlockPointer(header_.FreeHead()) && out.Fixed("Invalid free BLOB block pointer in header"))
    header_.SetFreeHead(0);
  if (out.Repair()) {
    header_.SetVersion(kCurrentTableVersion);
    SetChanged();
  }
  return !out.Found();
}

}  // namespace ostrak

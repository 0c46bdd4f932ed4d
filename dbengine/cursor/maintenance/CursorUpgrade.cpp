// TOstrakMaintenance: the upgrade of a table of versions 0 to 5 to version 6.
// Its three files are converted into new files beside it, a repair pass on
// them rebuilds the indexes, gives BLOB chains their stamps and sets the
// counters, and they are swapped in together.
//
// Rules kept here:
// - Everything read from the old files is validated before anything is
//   written (8961): counts, offsets and sizes, block sizes, index and key
//   field counts; a new record larger than 65528 bytes is 9477.
// - The three new files are complete, and repaired, before any old file
//   moves; they are then swapped in together by the database's one table swap
//   (ReplaceTableFiles, the old files kept under the upgrade extensions),
//   and a failed swap puts back what moved, so the table is either the old
//   one (and can be upgraded again) or the new one.
// - Conversions take the table locale's format settings explicitly; no
//   process-wide setting is switched.
// - A full-text parameter chain is copied as pages 1, 2, 3, ... with fresh
//   links, stopping at a page met before or after as many pages as the old
//   file holds (8961).
// - An old primary index that is not unique, or has no key field, moves to
//   a secondary slot (when one is free) and the default RecordID index takes
//   slot 0, so the repair removes no record for its duplicate keys.
// - Encrypted older tables need the older engines' scramble seeds, which
//   are not shipped: without them the upgrade logs one line and raises 12035
//   before anything is written. With seeds every part is unscrambled as it
//   is read and each new unit enciphered with the table password's key.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/maintenance/OldTableFormat.h"
#include "dbengine/cursor/ProgressSteps.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/storage/LocalTimeText.h"
#include "dbengine/storage/PrivateFiles.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/Md5.h"
#include "dbengine/util/TextConversions.h"

namespace ostrak {

namespace {

constexpr const char* kVersionText = "4.00";
constexpr uint32_t kNewPageSize = 4096;
constexpr uint32_t kOldPageSize = 4096;
constexpr uint32_t kIndexDefsOffset = kTableHeaderSize + kIndexSlotCount * kIndexDescSize;
constexpr uint32_t kMaxRecordSize = 65528;

// An engine file closed at the end of its scope.
struct TFile {
  explicit TFile(TOstrakEngineManager& engine, const std::string& name, bool memory) : f(&engine) {
    f.FileName = name;
    f.InMemory = memory;
    f.Exclusive = true;
  }
  ~TFile() { Quietly([&] { f.Close(); }); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  TOstrakEngineFile f;
};

}  // namespace

std::string TOstrakMaintenance::ConvertOldValueText(uint8_t type, const std::string& text,
                                               const TOstrakLocaleSettings& settings) {
  if (text.empty()) return text;
  const auto localTime = [&](const std::string& t) {
    try {
      return FormattedTextToTime(t, settings.LongTimeFormat, settings);
    } catch (const std::exception&) {
      return FormattedTextToTime(t, settings.ShortTimeFormat, settings);
    }
  };
  switch (type) {
    case kTypeDate:
      if (SameNameIgnoreCase(text, "DATE")) return "CURRENT_DATE";
      if (IsValidLocalDateText(text, settings))
        return DateToEngineText(FormattedTextToDate(text, settings.ShortDateFormat, settings));
      return text;
    case kTypeFloat:
      return FloatToEngineText(TextToFloat(text, settings.DecimalSeparator));
    case kTypeBcd:
      return CurrencyToEngineText(TextToCurrency(text, settings.DecimalSeparator));
    case kTypeTime:
      if (SameNameIgnoreCase(text, "TIME")) return "CURRENT_TIME";
      if (IsValidLocalTimeText(text, settings)) return TimeToEngineText(1, localTime(text));
      return text;
    case kTypeTimestamp:
      if (SameNameIgnoreCase(text, "NOW")) return "CURRENT_TIMESTAMP";
      if (SameNameIgnoreCase(text, "DATE")) return "CURRENT_DATE";
      if (SameNameIgnoreCase(text, "TIME")) return "CURRENT_TIME";
      if (IsValidLocalDateTimeText(text, settings)) {
        try {
          return TimestampToEngineText(
              1, FormattedTextToDateTime(text, settings.ShortDateFormat, settings.LongTimeFormat, settings));
        } catch (const std::exception&) {
          // A date alone, or a time alone, reads below.
        }
      }
      if (IsValidLocalDateText(text, settings))
        return DateToEngineText(FormattedTextToDate(text, settings.ShortDateFormat, settings));
      if (IsValidLocalTimeText(text, settings)) return TimeToEngineText(1, localTime(text));
      return text;
    default:
      return text;
  }
}

void TOstrakMaintenance::ComputeUpgradeRecordHash(const std::vector<TOstrakFieldDesc>& fields, uint16_t recordSize,
                                             const uint8_t* record, uint8_t* digest) {
  std::vector<uint8_t> image(recordSize, 0);
  for (const TOstrakFieldDesc& d : fields) {
    if (d.DataType() == kTypeBlob || d.Calculated() != 0) continue;
    const uint32_t end = uint32_t{d.Offset()} + 1u + d.PhysicalSize();
    if (end > recordSize) continue;
    std::memcpy(image.data() + d.Offset(), record + d.Offset(), end - d.Offset());
  }
  TOstrakMD5Digest md5;
  MD5DigestOfBuffer(image.data() + 25, recordSize > 25 ? recordSize - 25u : 0u, md5);
  std::memcpy(digest, md5.data(), 16);
}

namespace {

// One upgrade: the old table read and validated, the new files written.
class TTableUpgrade {
 public:
  explicit TTableUpgrade(TOstrakCursorCore& cursor)
      : cursor_(cursor),
        engine_(cursor.Engine()),
        memory_(cursor.Database()->IsMemoryDatabase()),
        names_(cursor.Database()),
        table_(cursor.GetTableName()),
        created_(engine_, memory_),
        seeds_(cursor.OldTableSeeds) {}

  std::string TableFile(const std::string& ext) const {
    return names_.FileNameWith(cursor_.Database()->Directory, table_, ext);
  }
  // The new files form a closed table of the same database, named after
  // the old one, which the swap then puts in its place.
  std::string NewTable() const { return "~upgrade~" + table_; }
  std::string NewFile(const std::string& ext) const {
    return names_.FileNameWith(cursor_.Database()->Directory, NewTable(), ext);
  }

  // False when the table needs no upgrade (logged).
  bool Start() {
    TFile in(engine_, TableFile(engine_.TableDataExtension), memory_);
    in.f.Open();
    std::vector<uint8_t> header(TOstrakOldTable::kHeaderSize, 0);
    const int32_t got = in.f.Read(header.data(), static_cast<int32_t>(header.size()), true);
    if (got < 9) cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    const uint8_t version = header[8];
    if (version == kCurrentTableVersion) {
      cursor_.DoLog(table_ + " is already at the highest table version of " + kVersionText + ", upgrade aborted");
      return false;
    }
    if (version > kCurrentTableVersion) {
      cursor_.DoLog(table_ + " is already at a higher table version then the current engine version, upgrade aborted");
      return false;
    }
    if (got < static_cast<int32_t>(TOstrakOldTable::kHeaderSize)) cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    old_.ReadHeader(header.data());
    cursor_.DoLog("Upgrade of table " + table_ + " to version " + kVersionText + " started at " + LocalTimeText());
    if (old_.Encrypted) {
      if (seeds_ == nullptr) {
        cursor_.DoLog(table_ + " is encrypted by an older engine version and cannot be upgraded, upgrade aborted");
        cursor_.RaiseNamedByTable(OSTRAK_OLDVERSION);
      }
      TakePassword();
    }
    if (old_.FieldCount < 1 || old_.FieldCount > TOstrakOldTable::kMaxFields)
      cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    std::vector<uint8_t> defs(old_.FieldCount * old_.FieldDefSize());
    if (in.f.Read(defs.data(), static_cast<int32_t>(defs.size()), true) != static_cast<int32_t>(defs.size()))
      cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    Unscramble(defs.data(), old_.FieldDefsScrambleLength());
    old_.ReadFields(defs.data());
    hasIndexFile_ = OsFileExistsIn(TableFile(engine_.TableIndexExtension));
    if (hasIndexFile_) ReadIndexHeader();
    if (const uint16_t code = old_.Validate()) cursor_.RaiseNamedByTable(code);
    BuildFields();
    return true;
  }

  void WriteData() {
    TFile in(engine_, TableFile(engine_.TableDataExtension), memory_);
    in.f.Open();
    TFile out(engine_, NewFile(engine_.TableDataExtension), memory_);
    out.f.CreateFile();
    created_.Add(out.f.FileName);
    TOstrakDataHeader h;
    h.SetChangeCount(old_.ChangeCount);
    h.SetVersion(kCurrentTableVersion);
    h.SetSignature(engine_.EngineSignatureDigest.data());
    h.SetFreeHead(old_.FreeHead);
    h.SetNextUnit(old_.NextRecord);
    h.SetLastRecordID(old_.LastCounter);
    h.SetLastAutoInc(old_.LastCounter);
    h.SetRecordCount(0);
    h.SetRecordSize(recordSize_);
    h.SetFieldCount(old_.FieldCount);
    h.SetBlobFieldCount(old_.BlobFieldCount);
    h.SetBlobBlockSize(RoundUp8(old_.BlockSize));
    const uint32_t records = old_.NextRecord > 0 ? old_.NextRecord - 1 : 0;
    h.SetBlobStamp(old_.Version >= 4 ? old_.BlobStamp : old_.BlobFieldCount * records);
    h.SetIndexPageSize(kNewPageSize);
    std::memcpy(&h.Bytes[63], old_.LastUpdate.data(), 8);
    h.SetDescription(old_.Description.substr(0, 100));
    h.SetEncrypted(key_ != nullptr ? 1 : 0);
    if (key_ != nullptr) h.SetPasswordDigest(digest_.data());
    h.SetLocaleID(locale_);
    h.SetUserMajorVersion(old_.UserMajor);
    h.SetUserMinorVersion(old_.UserMinor);
    out.f.Write(h.Bytes.data(), static_cast<int32_t>(kTableHeaderSize));
    std::vector<uint8_t> image(fields_.size() * kFieldDescSize);
    for (size_t i = 0; i < fields_.size(); ++i) EncodeStoredFieldDesc(fields_[i], image.data() + i * kFieldDescSize);
    Encipher(image.data(), image.size());
    out.f.Write(image.data(), static_cast<int32_t>(image.size()));
    cursor_.DoLog("Field definitions of " + table_ + " upgraded to latest table version " + kVersionText);
    in.f.Seek(0, TOstrakOldTable::kHeaderSize + old_.FieldCount * old_.FieldDefSize());
    std::vector<uint8_t> oldRecord(old_.RecordSize), record(recordSize_);
    TOstrakProgressSteps progress(cursor_.GetProgressStep(), [&](uint16_t p) {
      cursor_.DoSteppedProgress("Upgrading records for " + table_, p);
    });
    for (uint32_t n = 1; n <= records; ++n) {
      if (in.f.Read(oldRecord.data(), old_.RecordSize, true) != old_.RecordSize)
        cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
      Unscramble(oldRecord.data(), old_.RecordSize);
      ConvertRecord(n, oldRecord.data(), record.data());
      Encipher(record.data(), recordSize_);
      out.f.Write(record.data(), recordSize_);
      progress.Report(n, records);
    }
    progress.Finish();
    cursor_.DoLog(std::to_string(records) + " records of " + table_ + " upgraded to latest table version " +
                  kVersionText);
  }

  void WriteIndex() {
    if (!hasIndexFile_) return;
    std::vector<TOstrakIndexDesc> slots(kIndexSlotCount);
    uint8_t secondary = BuildIndexes(slots);
    TFile out(engine_, NewFile(engine_.TableIndexExtension), memory_);
    out.f.CreateFile();
    created_.Add(out.f.FileName);
    TOstrakIndexHeader h;
    h.SetChangeCount(oldIndexChangeCount_);
    h.SetVersion(kCurrentTableVersion);
    h.SetSignature(engine_.EngineSignatureDigest.data());
    h.SetFreeHead(0);
    h.SetNextUnit(1);
    h.SetSecondaryIndexCount(secondary);
    const auto writeHeader = [&] {
      TOstrakIndexHeader image = h;
      Encipher(image.Bytes.data(), kTableHeaderSize);
      out.f.Write(image.Bytes.data(), static_cast<int32_t>(kTableHeaderSize));
    };
    writeHeader();
    std::vector<uint8_t> defs(kIndexSlotCount * kIndexDescSize);
    for (uint32_t slot = 0; slot < kIndexSlotCount; ++slot)
      std::memcpy(&defs[slot * kIndexDescSize], slots[slot].Bytes.data(), kIndexDescSize);
    Encipher(defs.data(), defs.size());
    out.f.Write(defs.data(), static_cast<int32_t>(defs.size()));
    cursor_.DoLog("Index definitions of " + table_ + " upgraded to latest table version " + kVersionText);
    const uint32_t pages = CopyTextChain(out.f);
    if (pages > 0) {
      h.SetNextUnit(pages + 1);
      h.SetDataRootPage(kTextIndexSlot, 1);
      out.f.Seek(0, 0);
      writeHeader();
    }
  }

  void WriteBlobs() {
    if (old_.BlobFieldCount == 0) return;
    TFile in(engine_, TableFile(engine_.TableBlobExtension), memory_);
    in.f.Open();
    std::vector<uint8_t> header(kTableHeaderSize, 0);
    if (in.f.Read(header.data(), static_cast<int32_t>(header.size()), true) != static_cast<int32_t>(header.size()))
      cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    Unscramble(header.data(), static_cast<uint32_t>(header.size()));
    const bool offsets = old_.ByteOffsets();
    const uint32_t freeHead = offsets ? old_.BlockNumberOf(GetLE32(&header[9])) : GetLE32(&header[9]);
    const uint32_t nextBlock =
        offsets ? (GetLE32(&header[13]) == 0 ? 1 : old_.BlockNumberOf(GetLE32(&header[13]))) : GetLE32(&header[13]);
    const int64_t blocksInFile = (in.f.GetFileSize() - 512) / old_.BlockSize;
    if (nextBlock < 1 || int64_t{nextBlock} - 1 > std::max<int64_t>(blocksInFile, 0))
      cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    TOstrakBlobHeader h;
    h.SetChangeCount(GetLE32(&header[0]));
    h.SetVersion(kCurrentTableVersion);
    h.SetSignature(engine_.EngineSignatureDigest.data());
    h.SetFreeHead(freeHead);
    h.SetNextUnit(nextBlock);
    cursor_.DoLog("BLOB header of " + table_ + " upgraded to latest table version " + kVersionText);
    TFile out(engine_, NewFile(engine_.TableBlobExtension), memory_);
    out.f.CreateFile();
    created_.Add(out.f.FileName);
    Encipher(h.Bytes.data(), kTableHeaderSize);
    out.f.Write(h.Bytes.data(), static_cast<int32_t>(kTableHeaderSize));
    const uint32_t newSize = RoundUp8(old_.BlockSize);
    std::vector<uint8_t> block(old_.BlockSize);
    in.f.Seek(0, 512);
    TOstrakProgressSteps progress(cursor_.GetProgressStep(), [&](uint16_t p) {
      cursor_.DoSteppedProgress("Upgrading BLOB blocks for " + table_, p);
    });
    const uint32_t count = nextBlock - 1;
    std::vector<uint8_t> blocks(size_t{count} * newSize, 0);
    for (uint32_t b = 1; b <= count; ++b) {
      if (in.f.Read(block.data(), static_cast<int32_t>(block.size()), true) != static_cast<int32_t>(block.size()))
        cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
      if (key_ != nullptr) old_.UnscrambleBlock(block.data(), old_.BlockSize, *seeds_);
      if (offsets) {
        SetLE32(&block[0], old_.BlockNumberOf(GetLE32(&block[0])));
        SetLE32(&block[4], old_.BlockNumberOf(GetLE32(&block[4])));
      }
      std::memcpy(&blocks[size_t{b - 1} * newSize], block.data(), block.size());
      progress.Report(b, count);
    }
    if (newSize != old_.BlockSize) RepackChains(blocks, count, newSize);
    for (uint32_t b = 0; b < count; ++b) Encipher(&blocks[size_t{b} * newSize], newSize);
    if (!blocks.empty()) out.f.Write(blocks.data(), static_cast<int32_t>(blocks.size()));
    progress.Finish();
    cursor_.DoLog(std::to_string(count) + " BLOB blocks of " + table_ + " upgraded to latest table version " +
                  kVersionText);
  }

  // The new files replace the old ones together through the database's one
  // table swap; the old ones stay under the upgrade extensions, and a
  // failure puts back what moved. New files not swapped in are removed when
  // the upgrade ends.
  void Swap() {
    TOstrakDatabaseManager* database = cursor_.Database();
    database->ReplaceTableFiles(table_, database, NewTable(), true,
                                TOstrakDatabaseManager::TKeptFiles::Upgrade);
    for (const std::string& ext : {engine_.TableDataExtension, engine_.TableIndexExtension, engine_.TableBlobExtension})
      created_.Forget(NewFile(ext));
  }

  const TOstrakOldTable& Old() const { return old_; }

 private:
  bool OsFileExistsIn(const std::string& name) {
    TOstrakEngineFile f(&engine_);
    f.FileName = name;
    f.InMemory = memory_;
    return f.FileExists();
  }

  void ReadIndexHeader() {
    TFile in(engine_, TableFile(engine_.TableIndexExtension), memory_);
    in.f.Open();
    std::vector<uint8_t> header(old_.IndexHeaderSize(), 0);
    const int32_t got = in.f.Read(header.data(), static_cast<int32_t>(header.size()), true);
    if (got != static_cast<int32_t>(header.size())) cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    Unscramble(header.data(), static_cast<uint32_t>(header.size()));
    oldIndexChangeCount_ = GetLE32(header.data());
    oldIndexFileSize_ = in.f.GetFileSize();
    old_.ReadIndexHeader(header.data(), header.size());
  }

  // A block size rounded up to a multiple of 8 gives every block more room
  // than its old content fills: each chain's content is packed again into
  // its own blocks (the same blocks, in chain order), so that the blocks'
  // used sizes match the new size and no zero bytes enter the content.
  void RepackChains(std::vector<uint8_t>& blocks, uint32_t count, uint32_t newSize) const {
    const uint32_t oldUsable = old_.BlockSize - 18, newUsable = newSize - 18;
    for (uint32_t first : firstBlocks_) {
      if (first < 1 || first > count) continue;
      std::vector<uint32_t> chain;
      std::vector<uint8_t> content;
      std::vector<bool> seen(count + 1u, false);
      for (uint32_t b = first; b >= 1 && b <= count && !seen[b];) {
        seen[b] = true;
        chain.push_back(b);
        const uint8_t* at = &blocks[size_t{b - 1} * newSize];
        const uint32_t used = std::min<uint32_t>(GetLE16(at + 8), oldUsable);
        content.insert(content.end(), at + 18, at + 18 + used);
        b = GetLE32(at + 4);
      }
      size_t from = 0;
      for (uint32_t b : chain) {
        uint8_t* at = &blocks[size_t{b - 1} * newSize];
        const size_t n = std::min<size_t>(newUsable, content.size() - from);
        std::fill(at + 18, at + newSize, 0);
        if (n > 0) std::memcpy(at + 18, content.data() + from, n);
        SetLE16(at + 8, static_cast<uint16_t>(n));
        from += n;
      }
    }
  }

  // The old value's bytes in the old record: null flag and value.
  uint32_t OldValueSize(const TOstrakOldTable::TField& f, const TOstrakFieldDesc& d) const {
    if (f.Type == kTypeBlob) return old_.Family() == 'A' || old_.Family() == 'B' ? 5 : 9;
    if (f.Type == kTypeBcd && old_.Family() != 'D') return 9;
    return 1u + d.PhysicalSize();
  }

  void BuildFields() {
    TOstrakLocaleSettings settings;
    locale_ = (uint32_t{old_.SortId} << 16) | old_.LanguageId;
    engine_.GetLocaleSettings(locale_, settings);
    TOstrakProgressSteps progress(cursor_.GetProgressStep(), [&](uint16_t p) {
      cursor_.DoSteppedProgress("Upgrading field definitions for " + table_, p);
    });
    uint32_t offset = 25;
    for (size_t i = 0; i < old_.Fields.size(); ++i) {
      const TOstrakOldTable::TField& f = old_.Fields[i];
      TOstrakFieldDesc d;
      d.SetNumber(f.Number);
      d.SetDescription(f.Description.substr(0, 100));
      d.SetDataType(f.Type);
      d.SetSubType(f.Type == kTypeBlob && f.SubType != 0 && f.SubType != 22 && f.SubType != 26 ? 0 : f.SubType);
      d.SetSize(f.Length);
      d.SetScale(f.Decimals);
      d.SetRequired(f.Required);
      d.SetCharCase(f.CharCase);
      std::string minText = f.MinValue, maxText = f.MaxValue, defaultText = f.DefaultValue;
      if (old_.Version <= 4) {
        minText = TOstrakMaintenance::ConvertOldValueText(f.Type, minText, settings);
        maxText = TOstrakMaintenance::ConvertOldValueText(f.Type, maxText, settings);
        defaultText = TOstrakMaintenance::ConvertOldValueText(f.Type, defaultText, settings);
      }
      d.SetMinValue(minText.substr(0, 100));
      d.SetMaxValue(maxText.substr(0, 100));
      d.SetDefaultValue(defaultText.substr(0, 100));
      std::string name = f.Name;
      if (SameNameIgnoreCase(name, "RecordID") || SameNameIgnoreCase(name, "RecordHash")) {
        cursor_.DoLog("Field name '" + name + "' is a reserved field name and has been changed to '_" + name + "'");
        name = "_" + name;
      }
      d.SetName(name.substr(0, 60));
      d.SetCompression(0);
      d.PreparePhysical();
      if (uint32_t{f.Offset} + OldValueSize(f, d) > old_.RecordSize) cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
      d.SetOffset(static_cast<uint16_t>(std::min<uint32_t>(offset, 65535)));
      offset += d.PhysicalSize() + 1u;
      fields_.push_back(d);
      progress.Report(i + 1, old_.Fields.size());
    }
    progress.Finish();
    if (RoundUp8(offset) > kMaxRecordSize) cursor_.RaiseNamedByTable(OSTRAK_RECTOOBIG);
    recordSize_ = static_cast<uint16_t>(RoundUp8(offset));
  }

  void ConvertRecord(uint32_t n, const uint8_t* from, uint8_t* to) {
    std::memset(to, 0, recordSize_);
    std::memcpy(to, from, 9);
    uint32_t blobIndex = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const TOstrakOldTable::TField& f = old_.Fields[i];
      const TOstrakFieldDesc& d = fields_[i];
      const uint8_t* src = from + f.Offset;
      uint8_t* dst = to + d.Offset();
      if (f.Type == kTypeBlob) {
        ++blobIndex;
        dst[0] = src[0];
        const uint32_t reference = GetLE32(src + 1);
        SetLE32(dst + 1, old_.ByteOffsets() ? old_.BlockNumberOf(reference) : reference);
        if (src[0] != 0 && from[0] != 1) firstBlocks_.push_back(GetLE32(dst + 1));
        if (old_.Family() == 'A' || old_.Family() == 'B')
          SetLE32(dst + 5, (n - 1) * old_.BlobFieldCount + blobIndex);
        else
          std::memcpy(dst + 5, src + 5, 4);
      } else if (f.Type == kTypeBcd && old_.Family() != 'D') {
        dst[0] = src[0];
        if (src[0] != 0) StoreScaledDecimal(static_cast<int64_t>(GetLE64(src + 1)), f.StoredScale, d, dst + 1);
      } else if (f.Type == kTypeInteger && f.SubType == kSubTypeAutoInc) {
        dst[0] = 1;
        std::memcpy(dst + 1, src + 1, d.PhysicalSize());
      } else {
        dst[0] = src[0];
        std::memcpy(dst + 1, src + 1, d.PhysicalSize());
      }
    }
    uint8_t digest[16];
    TOstrakMaintenance::ComputeUpgradeRecordHash(fields_, recordSize_, to, digest);
    std::memcpy(to + 9, digest, 16);
  }

  static uint64_t GetLE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }

  // The integer's digits and scale digit as a BCD of the old scale, rounded
  // half away from zero only when that scale is smaller.
  void StoreScaledDecimal(int64_t value, uint8_t oldScale, const TOstrakFieldDesc& d, uint8_t* to) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const int digitScale = static_cast<int>(magnitude % 10);
    TBcd bcd;
    try {
      DecimalToBcdScaled(oldScale, bcd, magnitude / 10, negative, digitScale, false);
    } catch (const std::exception&) {
      cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    }
    std::memcpy(to, &bcd, std::min<size_t>(sizeof bcd, d.PhysicalSize()));
  }

  uint16_t KeySizeOf(const TOstrakIndexDesc& x) const {
    uint32_t size = 0;
    for (uint32_t k = 0; k < x.FieldCount(); ++k) {
      const uint16_t number = x.FieldNumber(k);
      if (number == kRecordIDFieldNumber) {
        size += 5;
        continue;
      }
      if (number == kRecordHashFieldNumber) {
        size += 17;
        continue;
      }
      for (const TOstrakFieldDesc& d : fields_)
        if (d.Number() == number) size += d.KeySize() + 1u;
    }
    if (x.Unique() == 0) size += 4;
    return static_cast<uint16_t>(std::min<uint32_t>(size, 65535));
  }

  TOstrakIndexDesc NewIndexDef(const TOstrakOldTable::TIndex& o) const {
    TOstrakIndexDesc x;
    x.SetName(o.Name.substr(0, 60));
    x.SetDescending(o.Descending);
    x.SetCaseInsensitive(o.CaseInsensitive);
    x.SetUnique(o.Unique);
    x.SetCompression(old_.Family() == 'A' ? 0 : o.Compression);
    x.SetFieldCount(o.FieldCount);
    for (uint32_t k = 0; k < 16; ++k) x.SetFieldNumber(k, o.FieldNumbers[k]);
    for (uint32_t k = 0; k < kMaxKeyFields; ++k) x.SetFieldDescending(k, o.Descending);
    // The key size follows the new fields (their stored sizes changed).
    x.SetKeySize(KeySizeOf(x));
    return x;
  }

  // Slots 0 .. the secondary count and 31; the new secondary count.
  uint8_t BuildIndexes(std::vector<TOstrakIndexDesc>& slots) {
    uint8_t secondary = 0;
    for (size_t s = 1; s < old_.Indexes.size(); ++s) slots[++secondary] = NewIndexDef(old_.Indexes[s]);
    if (!old_.Indexes.empty()) {
      const TOstrakOldTable::TIndex& primary = old_.Indexes[0];
      TOstrakIndexDesc kept = NewIndexDef(primary);
      kept.SetName("");
      if (old_.ReplacePrimary != 0) {
        slots[0] = MakeDefaultPrimaryIndexDesc();
      } else if (primary.Unique == 0 || primary.FieldCount == 0) {
        // Kept as a secondary index: as a primary the repair would delete
        // every record with a duplicate key.
        slots[0] = MakeDefaultPrimaryIndexDesc();
        if (primary.FieldCount > 0 && secondary < TOstrakOldTable::kMaxSecondary) {
          kept.SetName(primary.Name.empty() ? std::string("Old Primary") : primary.Name.substr(0, 60));
          slots[++secondary] = kept;
          cursor_.DoLog("Primary index of " + table_ + " is not unique and has been moved to secondary index '" +
                        kept.Name() + "'");
        } else {
          cursor_.DoLog("Primary index of " + table_ + " is not unique and has been dropped");
        }
      } else {
        slots[0] = kept;
      }
    } else {
      slots[0] = MakeDefaultPrimaryIndexDesc();
    }
    slots[kTextIndexSlot] = MakeTextIndexDesc();
    if (old_.Family() == 'D') {
      slots[kTextIndexSlot].SetFieldCount(old_.TextFieldCount);
      for (uint32_t k = 0; k < 16; ++k) slots[kTextIndexSlot].SetFieldNumber(k, old_.TextFields[k]);
    }
    return secondary;
  }

  // The family-D full-text parameter chain as new pages 1, 2, 3, ...; the
  // number of pages copied.
  uint32_t CopyTextChain(TOstrakEngineFile& out) {
    if (old_.Family() != 'D' || old_.TextChain == 0) return 0;
    TFile in(engine_, TableFile(engine_.TableIndexExtension), memory_);
    in.f.Open();
    const int64_t pagesInFile = std::max<int64_t>((oldIndexFileSize_ - kOldPageSize) / kOldPageSize, 0);
    TOstrakSparseBitmap seen(true, false);
    seen.SetSize(static_cast<int32_t>(std::min<int64_t>(pagesInFile + 1, 0x7FFFFFFF)));
    std::vector<uint8_t> page(kOldPageSize);
    uint32_t copied = 0;
    for (uint32_t p = old_.TextChain; p != 0;) {
      if (int64_t{p} > pagesInFile || seen.IsSet(static_cast<int32_t>(p)) || int64_t{copied} >= pagesInFile)
        cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
      seen.SetBit(static_cast<int32_t>(p));
      in.f.Seek(0, int64_t{kOldPageSize} * p);
      if (in.f.Read(page.data(), static_cast<int32_t>(page.size()), true) != static_cast<int32_t>(page.size()))
        cursor_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
      Unscramble(page.data(), kOldPageSize);
      const uint32_t next = GetLE32(&page[7]);
      ++copied;
      SetLE32(&page[7], next == 0 ? 0 : copied + 1);
      Encipher(page.data(), page.size());
      out.Seek(0, int64_t{kIndexDefsOffset} + int64_t{kNewPageSize} * (copied - 1));
      out.Write(page.data(), static_cast<int32_t>(page.size()));
      p = next;
    }
    return copied;
  }

  TOstrakCursorCore& cursor_;
  TOstrakEngineManager& engine_;
  bool memory_;
  TOstrakTableManager names_;
  std::string table_;
  TOstrakOldTable old_;
  bool hasIndexFile_ = false;
  uint32_t oldIndexChangeCount_ = 0;
  int64_t oldIndexFileSize_ = 0;
  uint32_t locale_ = 0;
  std::vector<TOstrakFieldDesc> fields_;
  uint16_t recordSize_ = 0;
  TOstrakPrivateFiles created_;  // the new files, removed unless swapped in
  std::vector<uint32_t> firstBlocks_;  // of the live records' BLOBs
  const TOstrakScrambleSeeds* seeds_;
  void* key_ = nullptr;  // the table password's key schedule when encrypted
  std::array<uint8_t, 16> digest_{};

  void Unscramble(uint8_t* bytes, uint32_t length) const {
    if (key_ != nullptr) TOstrakOldTable::Unscramble(bytes, length, seeds_->DataLow, seeds_->DataHigh);
  }
  void Encipher(uint8_t* bytes, size_t length) {
    if (key_ != nullptr) engine_.EncryptBuffer(key_, bytes, static_cast<int32_t>(length));
  }
  // The session's password of the old table (asked for while missing).
  void TakePassword() {
    old_.UnscrambleTexts(*seeds_);
    TOstrakSessionManager* session = cursor_.Session();
    while (session == nullptr || !session->HasPassword(old_.Password))
      if (session == nullptr || !session->DoPassword()) cursor_.RaiseNamedByTable(OSTRAK_NOTSUFFTABLERIGHTS);
    TOstrakPassword* password = session->FindPassword(old_.Password);
    if (password == nullptr) cursor_.RaiseNamedByTable(OSTRAK_NOTSUFFTABLERIGHTS);
    key_ = password->KeySchedule;
    std::memcpy(digest_.data(), password->Digest.data(), 16);
    engine_.EncryptBuffer(key_, digest_.data(), 16);
  }
};

}  // namespace

void TOstrakMaintenance::UpgradeTable(bool relaySteppedProgress, bool relayLog) {
  if (!(core_.ResultSet && !core_.SqlSource)) core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  if (!core_.Exclusive) core_.RaiseNamedByTable(OSTRAK_NEEDEXCLACCESS);
  core_.CheckWritable();
  {
    TTableUpgrade upgrade(core_);
    if (!upgrade.Start()) return;
    upgrade.WriteData();
    upgrade.WriteIndex();
    upgrade.WriteBlobs();
    // The repair pass runs on the new files before they take the table's
    // place: a table swapped in is whole, whenever the process stops.
    {
      std::unique_ptr<TOstrakCursor> repair(TOstrakCursorCore::Create(core_.database_, false));
      repair->SetTableName(upgrade.NewTable());
      repair->SetDisplayName(core_.tableName_);
      repair->Exclusive = true;
      repair->LogCallback = core_.LogCallback;
      repair->SteppedProgressCallback = core_.SteppedProgressCallback;
      repair->RepairTable(false, true, relaySteppedProgress, relayLog, false);
    }
    upgrade.Swap();
  }
  core_.DoLog("Upgrade of table " + core_.tableName_ + " to version " + kVersionText + " completed at " + LocalTimeText());
  core_.LogCallback = {};
  core_.SteppedProgressCallback = {};
}

}  // namespace ostrak

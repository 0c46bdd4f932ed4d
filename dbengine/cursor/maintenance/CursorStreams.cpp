// TOstrakMaintenance: table streams. SaveToStream writes the records of the view
// (modes 0 and 1) or the changed slots (mode 2) with a description of the
// fields; LoadFromStream adds, changes or deletes records from such a block,
// matching the stream's fields to the table's by name.
//
// Rules kept here:
// - Layout: signature digest (16), engine version (i64), field count (u16),
//   per field type, stored size (u16; u8 below 40200), scale, counted name;
//   then records: in modes 1 and 2 a prefix (u32 physical number, u32
//   RecordID, 16-byte RecordHash from 41800 on, status), then per field a
//   value flag and, when set, the stored bytes or a u32 length and a BLOB.
// - The saver writes version 44600 with 2-byte sizes through a 64 KB chunk
//   into an output that grows geometrically and is trimmed to the size at
//   the end; no block passes 2^31 - 1 bytes (11313).
// - The loader trusts nothing in the block: every read is checked in 64 bits
//   (11312), each value is copied into zeroed scratch as large as both the
//   stream's and the table's value plus a terminator, BLOB lengths are
//   checked against the bytes left, and nothing is allocated from a count.
// - Mode 2 changes and deletes only a live slot inside the table (8708
//   otherwise, into the record-error callback); errors of the block itself
//   end the load in every mode.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/ProgressSteps.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/util/Md5.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

constexpr int64_t kStreamVersion = 44600;
constexpr int64_t kWideSizeVersion = 40200;
constexpr int64_t kHashVersion = 41800;
constexpr size_t kChunkSize = 65536;
constexpr uint64_t kMaxStreamSize = std::numeric_limits<int32_t>::max();
constexpr uint16_t kMaxStreamFields = 1024;
constexpr size_t kWidestValue = 64;
constexpr uint8_t kDeleted = 1;
constexpr uint8_t kKindAppend = 0;
constexpr uint8_t kKindModify = 1;
constexpr uint8_t kKindDelete = 2;

// The saver's output: a 64 KB chunk in front of a geometrically grown block.
class TStreamWriter {
 public:
  TStreamWriter(TOstrakCursorCore& cursor, std::vector<uint8_t>& out) : cursor_(cursor), out_(out) {
    chunk_.reserve(kChunkSize);
  }
  void Write(const void* data, size_t count) {
    if (chunk_.size() + count > kChunkSize) FlushChunk();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    chunk_.insert(chunk_.end(), bytes, bytes + count);
  }
  void U8(uint8_t v) { Write(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2];
    SetLE16(b, v);
    Write(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    SetLE32(b, v);
    Write(b, 4);
  }
  void I64(int64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    Write(b, 8);
  }
  // Room for `count` bytes at the output's end (after the chunk); the
  // place where they go.
  uint8_t* Extend(size_t count) {
    FlushChunk();
    Grow(count);
    const size_t at = out_.size();
    out_.resize(at + count);
    return out_.data() + at;
  }
  // Erase, not resize: only ever shrinks, so no fill is needed.
  void Shrink(size_t count) { out_.erase(out_.end() - static_cast<std::ptrdiff_t>(count), out_.end()); }
  void FlushChunk() {
    if (chunk_.empty()) return;
    Grow(chunk_.size());
    out_.insert(out_.end(), chunk_.begin(), chunk_.end());
    chunk_.clear();
  }
  // The block trimmed to its size.
  int32_t Finish() {
    FlushChunk();
    out_.shrink_to_fit();
    return static_cast<int32_t>(out_.size());
  }

 private:
  void Grow(size_t count) {
    const uint64_t wanted = static_cast<uint64_t>(out_.size()) + chunk_.size() + count;
    if (wanted > kMaxStreamSize) cursor_.RaiseNamedByTable(OSTRAK_SAVESTREAMERROR, "Stream data too large");
    if (out_.size() + count <= out_.capacity()) return;
    const uint64_t grown = std::min<uint64_t>(kMaxStreamSize, std::max<uint64_t>(wanted, out_.capacity() * 2));
    out_.reserve(static_cast<size_t>(grown));
    ++cursor_.StreamGrowths;
  }
  TOstrakCursorCore& cursor_;
  std::vector<uint8_t>& out_;
  std::vector<uint8_t> chunk_;
};

// A checked reader over the caller's block.
class TStreamReader {
 public:
  TStreamReader(const uint8_t* data, int32_t size) : data_(data), size_(static_cast<uint64_t>(size)) {}
  uint64_t Left() const { return size_ - pos_; }
  uint64_t Position() const { return pos_; }
  bool Has(uint64_t count) const { return count <= Left(); }
  const uint8_t* Take(uint64_t count) {
    const uint8_t* at = data_ + pos_;
    pos_ += count;
    return at;
  }
  uint8_t U8() { return *Take(1); }
  uint16_t U16() { return GetLE16(Take(2)); }
  uint32_t U32() { return GetLE32(Take(4)); }
  int64_t I64() {
    const uint8_t* b = Take(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return static_cast<int64_t>(v);
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

struct TStreamField {
  uint8_t Type = 0;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  const TOstrakFieldDesc* Def = nullptr;  // the table's field
  uint16_t Position = 0;                  // of the table's field
};

struct TPrefix {
  uint32_t Number = 0;
  uint32_t RecordID = 0;
  uint8_t Hash[16] = {};
  uint8_t Status = 0;
};

// The cursor's index and range while a mode-2 save or load runs in
// physical order; put back at the end.
class TPhysicalOrderScope {
 public:
  TPhysicalOrderScope(TOstrakCursorCore& cursor, bool active) : cursor_(cursor), active_(active) {
    if (!active_) return;
    index_ = cursor_.IndexNumber();
    range_ = cursor_.parts_->view.SuspendRange();
    cursor_.SelectIndex(kPhysicalOrder);
  }
  ~TPhysicalOrderScope() {
    if (!active_) return;
    Quietly([&] {
      cursor_.SelectIndex(index_);
      cursor_.parts_->view.ResumeRange(range_);
      cursor_.parts_->view.UpdateViewActive();
    });
  }
  TPhysicalOrderScope(const TPhysicalOrderScope&) = delete;
  TPhysicalOrderScope& operator=(const TPhysicalOrderScope&) = delete;

 private:
  TOstrakCursorCore& cursor_;
  bool active_;
  uint8_t index_ = kPhysicalOrder;
  bool range_ = false;
};

}  // namespace

// Saving.

void TOstrakMaintenance::SaveToStream(std::vector<uint8_t>& buffer, int32_t& size, uint8_t mode, bool relayProgress) {
  (void)relayProgress;  // only tells a server what to relay
  buffer.clear();
  size = 0;
  core_.StreamGrowths = 0;
  core_.RequireOpen();
  TPhysicalOrderScope physical(core_, mode == 2);
  TStreamWriter out(core_, buffer);
  std::vector<uint8_t> record(core_.parts_->fields.RecordSize);
  out.Write(core_.Engine().EngineSignatureDigest.data(), 16);
  out.I64(kStreamVersion);
  out.U16(static_cast<uint16_t>(core_.parts_->fields.FieldDefs.size()));
  for (const TOstrakFieldDesc& d : core_.parts_->fields.FieldDefs) {
    const std::string name = d.Name();
    out.U8(d.DataType());
    out.U16(d.PhysicalSize());
    out.U8(d.PhysicalScale());
    out.U8(static_cast<uint8_t>(name.size()));
    out.Write(name.data(), name.size());
  }
  const auto writeValues = [&](uint8_t status) {
    for (size_t p = 0; p < core_.parts_->fields.FieldDefs.size(); ++p) {
      const TOstrakFieldDesc& d = core_.parts_->fields.FieldDefs[p];
      bool isNull = true;
      std::vector<uint8_t> value(d.DataType() == kTypeBlob ? 4u : d.PhysicalSize(), 0);
      core_.parts_->fields.GetFieldValueByDef(d, record.data(), value.data(), isNull);
      out.U8(isNull ? 0 : 1);
      if (isNull) continue;
      if (d.DataType() != kTypeBlob) {
        out.Write(value.data(), value.size());
        continue;
      }
      // A deleted slot's BLOBs were emptied with the record.
      if (status == kDeleted) {
        out.U32(0);
        continue;
      }
      const uint16_t position = static_cast<uint16_t>(p + 1);
      uint32_t length = 0;
      core_.parts_->blobs.OpenBlob(position, record.data(), kBlobRead, false, true, length);
      try {
        out.U32(length);
        uint8_t* to = out.Extend(length);
        uint32_t read = 0;
        core_.parts_->blobs.GetBlob(position, record.data(), 0, to, length, read, false);
        if (read < length) out.Shrink(length - read);
      } catch (...) {
        Quietly([&] { core_.parts_->blobs.FreeBlob(position, record.data(), false); });
        throw;
      }
      core_.parts_->blobs.FreeBlob(position, record.data(), false);
    }
  };
  const auto writePrefix = [&] {
    out.U32(TOstrakCursor::GetRecordPhysicalNo(record.data()));
    out.U32(TOstrakCursor::GetRecordID(record.data()));
    uint8_t hash[16];
    core_.parts_->table.GetRecordHash(record.data(), hash);
    out.Write(hash, 16);
    out.U8(TOstrakCursor::GetRecordStatus(record.data()));
  };
  TOstrakProgressSteps progress(core_.GetProgressStep(), [this](uint16_t p) { core_.DoProgress(p); });
  if (mode == 2) {
    const uint32_t count = core_.parts_->table.GetPhysicalRecordCount();
    for (uint32_t n = 1; n <= count; ++n) {
      core_.parts_->position.LoadPhysicalRecord(n);
      std::memcpy(record.data(), core_.CurrentRecord(), core_.parts_->fields.RecordSize);
      const uint8_t status = TOstrakCursor::GetRecordStatus(record.data());
      if (status != 0) {
        writePrefix();
        writeValues(status);
      }
      progress.Report(n, count);
    }
  } else {
    const uint32_t count = core_.parts_->position.GetRecordCount();
    core_.parts_->position.SetToBegin();
    uint32_t n = 0;
    while (core_.parts_->position.GetNextRecord(record.data()) == 0) {
      TOstrakCursor::SetRecordPhysicalNo(record.data(), core_.parts_->position.GetPhysicalRecNo());
      if (mode == 1) writePrefix();
      writeValues(0);
      progress.Report(++n, count);
    }
  }
  size = out.Finish();
  progress.Finish();
}

// Loading.

namespace {

// One load: the block's description and the record being built.
class TStreamLoad {
 public:
  TStreamLoad(TOstrakCursorCore& cursor, const uint8_t* data, int32_t size, uint8_t mode)
      : cursor_(cursor),
        in_(data, size),
        mode_(mode),
        record_(cursor.parts_->fields.RecordSize),
        current_(cursor.parts_->fields.RecordSize) {}

  // The header and descriptors; false when no records follow.
  bool ReadHeader(TOstrakProgressSteps& progress, uint64_t total) {
    if (!in_.Has(16)) Fail("Invalid signature in stream data");
    TOstrakMD5Digest digest, defaultDigest;
    std::memcpy(digest.data(), in_.Take(16), 16);
    MD5DigestOfStr(DefaultEngineSignature, defaultDigest);
    if (!SameMD5Digest(digest, cursor_.Engine().EngineSignatureDigest) && !SameMD5Digest(digest, defaultDigest))
      Fail("Invalid signature in stream data");
    if (!in_.Has(8)) Fail("Invalid engine version number in stream data");
    version_ = in_.I64();
    if (!in_.Has(2)) Fail("Invalid field count in stream data");
    const uint16_t count = in_.U16();
    if (count > kMaxStreamFields) Fail("Invalid field count in stream data");
    const uint64_t sizeBytes = version_ < kWideSizeVersion ? 1 : 2;
    for (uint16_t i = 0; i < count; ++i) {
      if (!in_.Has(1 + sizeBytes + 2)) Fail("Invalid field definitions in stream data");
      TStreamField f;
      f.Type = in_.U8();
      f.Size = sizeBytes == 1 ? in_.U8() : in_.U16();
      f.Scale = in_.U8();
      const uint8_t length = in_.U8();
      if (!in_.Has(length)) Fail("Invalid field definitions in stream data");
      const uint8_t* name = in_.Take(length);
      f.Def = &cursor_.parts_->fields.GetFieldDefByName(std::string(reinterpret_cast<const char*>(name), length));
      f.Position = static_cast<uint16_t>(f.Def - cursor_.parts_->fields.FieldDefs.data() + 1);
      fields_.push_back(f);
      progress.Report(in_.Position(), total);
    }
    return in_.Left() > 0;
  }

  void Records(TOstrakProgressSteps& progress, uint64_t total) {
    // Without fields a mode-0 record is empty: bytes after the descriptors
    // would append records without end.
    if (fields_.empty() && mode_ == 0 && in_.Left() > 0) Fail("Invalid data value in stream data");
    while (in_.Left() > 0) {
      OneRecord();
      progress.Report(in_.Position(), total);
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& message, const std::string& field = {}) const {
    cursor_.RaiseNamedByTable(OSTRAK_LOADSTREAMERROR, message, field);
  }

  void ReadPrefix() {
    if (mode_ == 0) return;
    const uint64_t need = 4 + 4 + (version_ >= kHashVersion ? 16 : 0) + 1;
    if (!in_.Has(need)) Fail("Invalid data value in stream data");
    prefix_ = TPrefix{};
    prefix_.Number = in_.U32();
    prefix_.RecordID = in_.U32();
    if (version_ >= kHashVersion) std::memcpy(prefix_.Hash, in_.Take(16), 16);
    prefix_.Status = in_.U8();
  }

  void ReadValues() {
    const bool deleted = mode_ != 0 && prefix_.Status == kDeleted;
    for (const TStreamField& f : fields_) {
      const std::string name = f.Def->Name();
      if (!in_.Has(1)) Fail("Invalid NULL byte in stream data", name);
      if (in_.U8() == 0) {
        if (!deleted) cursor_.parts_->fields.SetFieldValueByDef(*f.Def, record_.data(), nullptr, false, 0);
        continue;
      }
      const bool tableBlob = f.Def->DataType() == kTypeBlob;
      if (tableBlob != (f.Type == kTypeBlob)) Fail("Invalid data value in stream data", name);
      if (tableBlob) {
        if (!in_.Has(4)) Fail("Invalid BLOB field size in stream data", name);
        const uint32_t length = in_.U32();
        if (!in_.Has(length)) Fail("Invalid BLOB data value in stream data", name);
        const uint8_t* content = in_.Take(length);
        if (!deleted) WriteBlob(f, content, length);
        continue;
      }
      if (!in_.Has(f.Size)) Fail("Invalid data value in stream data", name);
      const uint8_t* bytes = in_.Take(f.Size);
      if (deleted) continue;
      const uint16_t tableSize = f.Def->PhysicalSize();
      // Room for the widest fixed value too, whatever size the block claims.
      std::vector<uint8_t> scratch(std::max<size_t>({f.Size, tableSize, kWidestValue}) + 1, 0);
      std::memcpy(scratch.data(), bytes, f.Size);
      if ((f.Type != f.Def->DataType() || f.Size != tableSize) &&
          !ConvertDataValue(f.Type, f.Size, f.Scale, scratch.data(), f.Def->Scale(), tableSize, f.Def->DataType()))
        Fail("Invalid data value in stream data", name);
      cursor_.parts_->fields.SetFieldValueByDef(*f.Def, record_.data(), scratch.data(), false, 0);
    }
  }

  void WriteBlob(const TStreamField& f, const uint8_t* content, uint32_t length) {
    uint32_t size = 0;
    // Transient: freed after each attempt with the load's other BLOBs.
    cursor_.parts_->blobs.OpenBlob(f.Position, record_.data(), kBlobReadWrite, false, true, size);
    cursor_.parts_->blobs.TruncateBlob(f.Position, record_.data(), 0, false);
    if (length > 0) cursor_.parts_->blobs.PutBlob(f.Position, record_.data(), 0, content, length, false);
  }

  void SetIdentity() {
    SetRecordPhysicalNo(prefix_.Number);
    TOstrakCursor::SetRecordID(record_.data(), prefix_.RecordID);
    uint8_t hash[16];
    if (version_ >= kHashVersion)
      std::memcpy(hash, prefix_.Hash, 16);
    else
      cursor_.parts_->edits.ComputeRecordHash(record_.data(), hash);
    TOstrakTableAccess::SetRecordHash(record_.data(), hash);
  }
  void SetRecordPhysicalNo(uint32_t n) { TOstrakCursor::SetRecordPhysicalNo(record_.data(), n); }

  // Stands on slot `n`, which must be a live record of the table.
  void StandOnSlot(uint32_t n) {
    if (n < 1 || n > cursor_.parts_->table.GetPhysicalRecordCount()) cursor_.RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
    cursor_.parts_->position.LoadPhysicalRecord(n);
    if (TOstrakCursor::GetRecordStatus(cursor_.CurrentRecord()) == kDeleted)
      cursor_.RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
  }

  // One attempt; the kind of change it made.
  void Attempt(bool retry, uint8_t& kind) {
    kind = kKindAppend;
    if (!retry) {
      ReadPrefix();
      cursor_.parts_->edits.ApplyDefaultValues(record_.data());
      ReadValues();
    }
    if (mode_ == 0) {
      cursor_.parts_->edits.AppendRecord(record_.data(), false, true, false, false, false);
      return;
    }
    if (mode_ == 1) {
      SetIdentity();
      cursor_.parts_->edits.AppendRecord(record_.data(), false, false, false, true, true);
      return;
    }
    if (prefix_.Number == 0 && prefix_.Status == kDeleted) return;
    SetIdentity();
    if (prefix_.Number == 0) {
      std::memcpy(current_.data(), record_.data(), record_.size());
      cursor_.parts_->edits.AppendRecord(record_.data(), false, false, false, false, false);
    } else if (prefix_.Status == kDeleted) {
      kind = kKindDelete;
      StandOnSlot(prefix_.Number);
      try {
        cursor_.parts_->edits.DeleteRecord(record_.data(), false);
      } catch (...) {
        std::memcpy(current_.data(), cursor_.CurrentRecord(), current_.size());
        throw;
      }
    } else {
      kind = kKindModify;
      StandOnSlot(prefix_.Number);
      if (!retry) {
        // Read under a record lock, checked against the hash the block
        // carries; the built values go back afterwards.
        const std::vector<uint8_t> built(record_);
        cursor_.parts_->position.GetCurRecord(record_.data(), true);
        current_ = record_;
        record_ = built;
      }
      cursor_.parts_->edits.ModifyRecord(record_.data(), true, false, false);
    }
  }

  void OneRecord() {
    uint8_t action = daRetry;
    bool retry = false;
    while (action == daRetry) {
      action = daFail;
      uint8_t kind = kKindAppend;
      try {
        Attempt(retry, kind);
        cursor_.parts_->blobs.FreeAllBlobs(false, true);
        return;
      } catch (const platform::ESilentAbort&) {
        Quietly([&] { cursor_.parts_->blobs.FreeAllBlobs(false, true); });
        throw;
      } catch (const std::exception& e) {
        Quietly([&] { cursor_.parts_->blobs.FreeAllBlobs(false, true); });
        // A malformed block cannot be resumed: its errors end the load.
        const auto* engineError = dynamic_cast<const EOstrakEngineError*>(&e);
        if (mode_ != 2 || (engineError != nullptr && engineError->ErrorCode == OSTRAK_LOADSTREAMERROR)) throw;
        TOstrakMaintenance(cursor_).DoRecordError(prefix_.Number, record_.data(), current_.data(), e, kind, retry, action);
        if (action == daFail) throw;
      }
      if (action == daAbort) throw platform::ESilentAbort();
      retry = true;
    }
  }

  TOstrakCursorCore& cursor_;
  TStreamReader in_;
  uint8_t mode_;
  int64_t version_ = 0;
  std::vector<TStreamField> fields_;
  TPrefix prefix_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> current_;
};

}  // namespace

void TOstrakMaintenance::LoadFromStream(const uint8_t* data, int32_t size, uint8_t mode, bool relayProgress,
                                   bool relayRecordErrors) {
  (void)relayProgress;  // both flags only tell a server what to relay
  (void)relayRecordErrors;
  core_.RequireOpen();
  TOstrakProgressSteps progress(core_.GetProgressStep(), [this](uint16_t p) { core_.DoProgress(p); });
  if (size <= 0 || data == nullptr) {
    progress.Finish();
    return;
  }
  TStreamLoad load(core_, data, size, mode);
  const uint64_t total = static_cast<uint64_t>(size);
  if (!load.ReadHeader(progress, total)) {
    progress.Finish();
    return;
  }
  try {
    TPhysicalOrderScope physical(core_, mode == 2);
    core_.KeepRecordIDs = mode == 1;
    load.Records(progress, total);
  } catch (...) {
    core_.KeepRecordIDs = false;
    if (mode != 1) Quietly([&] { core_.ResetView(); });
    throw;
  }
  core_.KeepRecordIDs = false;
  if (mode != 1) core_.ResetView();
  progress.Finish();
}

// The record-error callback.

void TOstrakMaintenance::DoRecordError(uint32_t recordNumber, uint8_t* record, uint8_t* current,
                                  const std::exception& error, uint8_t kind, bool valuesRead, uint8_t& action) {
  action = daFail;
  const auto release = [&] {
    if (core_.parts_->fields.GetBlobFieldCount() > 0) core_.parts_->blobs.ReleaseRecordBlobHandles(current, true);
  };
  try {
    if (core_.RecordErrorCallback.Code != nullptr)
      reinterpret_cast<TOstrakRecordErrorProc>(core_.RecordErrorCallback.Code)(core_.RecordErrorCallback.Data, recordNumber,
                                                                         core_.parts_->fields.RecordSize, record, current,
                                                                         error, kind, valuesRead, action);
  } catch (...) {
    Quietly(release);
    throw;
  }
  release();
}

}  // namespace ostrak

// TOstrakPosition: records read where the position stands: the current
// record (optionally locked for an edit), a copy of it prepared as a new
// record, the next and prior records, and one record by its number
// whatever the view. The blocks of records are in PositionRecordBlocks.cpp.
//
// Rules kept here:
// - The ends of the view are status codes (8705 before the first record,
//   8706 after the last, 8709 for an empty view), never exceptions; a buffer
//   that receives no record is zeroed.
// - Every operation is bracketed: change check first, read lock released
//   last, also on failure.
#include "dbengine/cursor/parts/Position.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/Blobs.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

void TOstrakPosition::ClearRecordBuffer(uint8_t* buffer) const {
  if (buffer != nullptr && core_.Fields().RecordSize > 0)
    std::memset(buffer, 0, core_.Fields().RecordSize);
}

uint16_t TOstrakPosition::CopyCurrentInto(uint8_t* buffer, uint16_t endStatus) {
  uint16_t status = 0;
  if (Bof && Eof)
    status = OSTRAK_NOCURRREC;
  else if (endStatus != 0)
    status = endStatus;
  if (buffer != nullptr) {
    if (status != 0)
      ClearRecordBuffer(buffer);
    else
      std::memcpy(buffer, core_.CurrentRecord(), core_.Fields().RecordSize);
  }
  return status;
}

uint16_t TOstrakPosition::GetCurRecord(uint8_t* buffer, bool lock) {
  core_.RequireOpen();
  return core_.Bracketed([&]() -> uint16_t {
    uint8_t* current = core_.CurrentRecord();
    const uint32_t number = CurrentRecordNumber();
    if (lock && number != 0 && !(Bof && Eof)) {
      std::memcpy(core_.BeforeImage(), current, core_.Fields().RecordSize);
      const bool pessimistic = core_.Session() == nullptr || core_.Session()->LockProtocol == lpPessimistic;
      if (pessimistic) core_.LockRecord(number);
      // The caller's copy must still be the stored record.
      if (!core_.Exclusive && buffer != nullptr &&
          (std::memcmp(buffer + 9, current + 9, 16) != 0 || TOstrakCursor::GetRecordStatus(current) == 1)) {
        if (pessimistic) Quietly([&] { core_.UnlockRecord(number); });
        core_.RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
      }
    }
    return CopyCurrentInto(buffer, Bof ? OSTRAK_BOF : (Eof ? OSTRAK_EOF : 0));
  });
}

uint16_t TOstrakPosition::GetCurRecord(uint8_t* buffer, bool lock, TOstrakCursorCore::TWriteResult& result) {
  const uint64_t met = core_.otherWritersMet_;
  const uint16_t status = GetCurRecord(buffer, lock);
  result = core_.MetSince(met);
  return status;
}

uint16_t TOstrakPosition::CloneCurRecord(uint8_t* buffer) {
  core_.RequireOpen();
  return core_.Bracketed([&]() -> uint16_t {
    LoadCurrentRecord(kNoDirection);
    SkipRejectedRecords(kForward);
    if (Bof && Eof) return OSTRAK_NOCURRREC;
    if (buffer == nullptr) return 0;
    ClearRecordBuffer(buffer);
    uint8_t* current = core_.CurrentRecord();
    std::vector<uint8_t> value;
    for (uint32_t p = 1; p <= core_.Fields().FieldDefs.size(); ++p) {
      const TOstrakFieldDesc& def = core_.Fields().FieldDefs[p - 1];
      if (def.Calculated() != 0) continue;
      bool isNull = true;
      core_.Fields().GetFieldValue(p, current, nullptr, isNull);
      if (isNull) continue;
      if (def.DataType() == kTypeInteger && def.SubType() == kSubTypeAutoInc) continue;
      if (def.DataType() != kTypeBlob) {
        value.assign(std::max<size_t>(def.PhysicalSize(), 4) + 1, 0);
        core_.Fields().GetFieldValue(p, current, value.data(), isNull);
        core_.Fields().SetFieldValue(p, buffer, value.data(), false, 0);
        continue;
      }
      // A BLOB of its own with a copy of the content.
      uint32_t size = 0;
      TOstrakBlobBuffer& source =
          core_.Blobs().OpenBlobHere(static_cast<uint16_t>(p), current, kBlobRead, false, true, size);
      try {
        uint32_t copySize = 0;
        core_.Blobs().OpenBlobHere(static_cast<uint16_t>(p), buffer, kBlobReadWrite, false, false, copySize);
        core_.Blobs().PutBlob(static_cast<uint16_t>(p), buffer, 0, source.Content.data(), size, false);
      } catch (...) {
        Quietly([&] { core_.Blobs().FreeBlob(static_cast<uint16_t>(p), current, false); });
        throw;
      }
      core_.Blobs().FreeBlob(static_cast<uint16_t>(p), current, false);
    }
    return 0;
  });
}

uint16_t TOstrakPosition::GetNextRecord(uint8_t* buffer) {
  core_.RequireOpen();
  return core_.Bracketed([&]() -> uint16_t {
    if (Bof)
      SetToFirstRecord();
    else if (StepThroughWalkBatch(true))
      return CopyCurrentInto(buffer, 0);
    else
      MoveBy(1);
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
    return CopyCurrentInto(buffer, Eof ? OSTRAK_EOF : 0) == 0 ? 0 : OSTRAK_EOF;
  });
}

void TOstrakPosition::ReadRecordByNumber(uint32_t number, uint8_t* buffer) {
  core_.RequireOpen();
  core_.Bracketed([&] {
    if (number == 0 || number > core_.table_->GetPhysicalRecordCount()) core_.RaiseNamedByDisplay(OSTRAK_FILECORRUPT);
    core_.ReadRecordInto(number, buffer, kForward);
    core_.Fields().EvaluateComputedFields(buffer);
  });
}

uint16_t TOstrakPosition::GetPriorRecord(uint8_t* buffer) {
  core_.RequireOpen();
  return core_.Bracketed([&]() -> uint16_t {
    if (Eof)
      SetToLastRecord();
    else if (StepThroughWalkBatch(false))
      return CopyCurrentInto(buffer, 0);
    else
      MoveBy(-1);
    LoadCurrentRecord(kBackward);
    SkipRejectedRecords(kBackward);
    return CopyCurrentInto(buffer, Bof ? OSTRAK_BOF : 0) == 0 ? 0 : OSTRAK_BOF;
  });
}

}  // namespace ostrak

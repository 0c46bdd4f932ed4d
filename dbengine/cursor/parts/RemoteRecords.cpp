// TOstrakRemote: the remote forms of the record edits, the BLOB opening,
// the record locks, flushing and the current record's read. The face hands
// each over here first; each checks what the local one checks before its
// request (the rules are in Remote.h).
#include <cstring>
#include <vector>

#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/Remote.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

// Edits. A remote cursor holds no appends (the local appends hold keys only
// on an exclusive local table): nothing waits to be placed first.

TOstrakCursor::TWriteResult TOstrakRemote::AppendRecord(uint8_t* buffer, bool reposition) {
  core_.CheckWritable();
  core_.RequireOpen();
  const uint64_t met = core_.otherWritersMet_;
  RemoteRecordChange(REQUEST_APPENDRECORD, buffer, {reposition}, true);
  // The new record's number, as a local append leaves it, when the record
  // is in the view: the state names the record the cursor stands on.
  SetLE32(buffer + 1, core_.Position().PhysicalRecord());
  return core_.MetSince(met);
}

void TOstrakRemote::AppendHeldRecord(uint8_t* buffer) { AppendRecord(buffer, false); }

// Appends of a remote cursor went to the server one by one.
void TOstrakRemote::FinishHeldAppends() {}

TOstrakCursor::TWriteResult TOstrakRemote::ModifyRecord(uint8_t* buffer, bool unlockAfter, bool reposition) {
  core_.CheckWritable();
  core_.RequireOpen();
  const uint64_t met = core_.otherWritersMet_;
  const uint32_t number = core_.Position().PhysicalRecord();
  RemoteRecordChange(REQUEST_MODIFYRECORD, buffer, {unlockAfter, reposition}, true);
  if (unlockAfter && core_.Session()->LockProtocol == lpPessimistic) core_.table_->ForgetServerRecordLock(number);
  return core_.MetSince(met);
}

TOstrakCursor::TWriteResult TOstrakRemote::DeleteRecord(uint8_t* buffer, bool reposition) {
  core_.CheckWritable();
  core_.RequireOpen();
  const uint64_t met = core_.otherWritersMet_;
  RemoteRecordChange(REQUEST_DELETERECORD, buffer, {reposition}, false);
  return core_.MetSince(met);
}

void TOstrakRemote::CancelRecord() {
  if (!core_.IsOpenNow()) return;
  const uint32_t number = core_.Position().PhysicalRecord();
  RemoteCall(REQUEST_CANCELRECORD, {}, {});
  if (core_.Session()->LockProtocol == lpPessimistic) core_.table_->ForgetServerRecordLock(number);
}

// BLOBs.

void TOstrakRemote::OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                             uint32_t& size, bool noRequest) {
  size = 0;
  OpenRemoteBlob(fieldNo, record, mode, useTableDefs, transient, size, noRequest);
}

// Flushing and record locks.

void TOstrakRemote::FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged, bool blobChanged) {
  RemoteCall(
      REQUEST_FLUSHBUFFERS,
      [&] {
        for (bool flag : {force, trimCache, dataChanged, indexChanged, blobChanged}) WriteRequestU8(flag ? 1 : 0);
      },
      {});
}

void TOstrakRemote::LockRecord(uint32_t recNo) {
  if (!core_.IsOpenNow() || core_.Exclusive || core_.TableAccess().FilesReadOnly()) return;
  // The position's number is the one the last reply stated.
  if (recNo == 0) recNo = core_.Position().CurrentRecordNumber(core_.Position().PhysicalRecord());
  // A remote cursor's lock was taken by its server (GetCurRecord); the
  // client only notes it, to let it go at the edit's end.
  core_.table_->NoteServerRecordLock(recNo);
}

void TOstrakRemote::UnlockRecord(uint32_t recNo, bool localOnly) {
  if (!core_.IsOpenNow() || core_.Exclusive || core_.TableAccess().FilesReadOnly()) return;
  if (recNo == 0) recNo = core_.Position().CurrentRecordNumber(core_.Position().PhysicalRecord());
  if (!localOnly) {
    RemoteCall(
        REQUEST_UNLOCKRECORD,
        [&] {
          WritePositionValues();
          WriteRequestU32(recNo);
        },
        {});
  }
  core_.table_->ForgetServerRecordLock(recNo);
}

// The current record.

uint16_t TOstrakRemote::GetCurRecord(uint8_t* buffer, bool lock) {
  core_.RequireOpen();
  uint16_t status = 0;
  std::vector<uint8_t> sent(core_.Fields().RecordSize, 0);
  if (buffer != nullptr) std::memcpy(sent.data(), buffer, core_.Fields().RecordSize);
  RemoteCall(
      REQUEST_GETCURRECORD,
      [&] {
        WritePositionValues();
        WriteRequestRecord(sent.data());
        WriteRequestU8(lock ? 1 : 0);
      },
      [&] { status = ReadRemoteRecordEntry(buffer); });
  if (status == 0 && lock && core_.Session()->LockProtocol == lpPessimistic)
    LockRecord(core_.Position().PhysicalRecord());
  return status;
}

uint16_t TOstrakRemote::GetCurRecord(uint8_t* buffer, bool lock, TOstrakCursor::TWriteResult& result) {
  const uint64_t met = core_.otherWritersMet_;
  const uint16_t status = GetCurRecord(buffer, lock);
  result = core_.MetSince(met);
  return status;
}

}  // namespace ostrak

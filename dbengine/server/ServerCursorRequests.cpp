// The cursor requests of a remote client: creating, opening, closing and
// freeing server cursors, positioning, record reads and writes, record
// blocks, locks and the table figures read through a cursor.
//
// Each handler reads the cursor handle, looks the cursor up in its session
// (right checked, cursor and database marked busy), reads all its values,
// brings the cursor to the client's position when the request carries one,
// runs the cursor operation and writes its reply; the cursor state follows
// every operation that can move the cursor.
//
// Rules kept beyond ServerCursorSupport.h:
// - Bookmarks, records and keys are exactly the cursor's current sizes;
//   block and run counts are clamped so one reply carries at most
//   kMaxRecordBlockBytes of records and bookmarks; the records and bookmarks
//   values of 1330 and 1360 are exactly count times their sizes.
// - BLOB changes of an append or modify name open BLOBs of this cursor only
//   (11308 otherwise), opened for writing; the bytes received are the size.
// - A statement's result cursor is freed by its statement, never by 170.
// - The positioned reads and the record writes end their reply with the
//   other-writers mark when the client asks for it after its values
//   (TOstrakCursorRequest::ReadOtherWritersAsk); to other clients they reply
//   as before.
#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RemoteMessage.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/os/PageBuffer.h"
#include "dbengine/server/ProcedureParams.h"
#include "dbengine/server/ServerCursorSupport.h"
#include "dbengine/storage/BlobFile.h"
#include "dbengine/util/LocaleStringList.h"

namespace ostrak {

namespace {

// The Locate request carries its field-number array at this full length whatever count it names,
// so 128 * 2 = 256 bytes are read each time and the count is checked against it.
constexpr uint32_t kMaxLocateFields = 128;
// Values of a cursor state besides the bookmark, and a run entry's status.
constexpr uint64_t kStateBytes = 5 * 4 + 8 + 4 + 2, kRunEntryBytes = 2 + kStateBytes;

using Bytes = std::vector<uint8_t>;

// A count from the client within what one reply may carry.
int32_t ClampCount(uint32_t asked, uint64_t bytesEach) {
  // The divisor is at least 1, so a zero size cannot divide by zero. With a limit of 1,000,000
  // bytes and 300 bytes each, most is 3333: a request for 5000 becomes 3333, one for 10 stays 10.
  // An entry larger than the whole limit gives 0.
  const uint64_t most = kMaxRecordBlockBytes / std::max<uint64_t>(bytesEach, 1);
  // INT32_MAX is among the candidates so that the cast cannot turn a huge count negative.
  return static_cast<int32_t>(std::min<uint64_t>({asked, most, INT32_MAX}));
}

// ------------------------------------------------------------ life cycle

void CreateCursor(TOstrakRequestContext& x) {
  // No cursor exists yet, so the request names a database handle and does not go through
  // TOstrakCursorRequest.
  TOstrakDatabaseManager* database = x.Session.GetRequestDatabase(ReadU32(C(x)));
  TOstrakCursor* cursor = TOstrakCursor::Create(database, false);
  uint32_t handle = 0;
  // Until AddCursor returns, this function is the new cursor's sole owner and must delete it on
  // failure; afterwards it is reached through its handle.
  try {
    handle = x.Session.AddCursor(cursor);
  } catch (...) {
    delete cursor;
    throw;
  }
  // The cursor carries its own handle so that a callback filter can tell the client which cursor
  // its question is about.
  cursor->AssignRemoteHandle(handle);
  BeginReply(x);
  WriteU32(C(x), handle);
}

// The name and both flags are set before Open, and the reply is begun after it, so a failed open
// writes nothing of a successful reply. The reply ends with the active index number, which no
// other cursor reply in these handlers adds.
void OpenCursor(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_OPENCURSOR);
  const std::string name = ReadString(C(x));
  // The two declarators are evaluated left to right, so the exclusive byte is read before the
  // read-only byte, as the request orders them.
  const uint8_t exclusive = ReadU8(C(x)), readOnly = ReadU8(C(x));
  r.Cursor.SetTableName(name);
  r.Cursor.Exclusive = exclusive != 0;
  r.Cursor.ReadOnly = readOnly != 0;
  r.Cursor.Open();
  BeginReply(x);
  // The definition goes out just when this cursor is the table's sole holder; otherwise the reply
  // starts directly with the cursor state. The rights are passed along because they decide the
  // read-only byte the client sees.
  if (FirstHoldOfTable(r.Cursor)) WriteTableDefinition(C(x), r.Cursor, x.Session.RightsOn(*r.Cursor.Database()));
  WriteCursorState(C(x), r.Cursor);
  WriteU8(C(x), r.Cursor.IndexNumber());
}

// Looks the cursor up for removal as FreeCursor does, but nothing here deletes the object; that is
// left to FreeCursor.
void CloseCursor(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_CLOSECURSOR, true);
  r.Cursor.Close();
  BeginReply(x);
}

void FreeCursor(TOstrakRequestContext& x) {
  TOstrakCursor* cursor = nullptr;
  {
    // The inner scope ends the request object, and with it the busy marks on cursor and database,
    // before the delete. Without it the marks would be released on a cursor that is already gone.
    TOstrakCursorRequest r(x, REQUEST_FREECURSOR, true);
    if (x.Session.IsResultCursor(&r.Cursor)) RaiseInvalidRequest();
    cursor = &r.Cursor;
  }
  // It leaves the session's list through the closed notice.
  delete cursor;
  BeginReply(x);
}

// ------------------------------------------------------------ positioning

void SetIndexName(TOstrakRequestContext& x) {
  // The physical order has no index of its own to look up by name, so its reserved name is turned
  // into an index number; other names go to the cursor as they are. Position, state and reply are
  // handled by ServeNamedOnPosition.
  ServeNamedOnPosition(x, REQUEST_SETINDEXNAME, [](TOstrakCursor& cursor, const std::string& name) {
    if (name == kPhysicalOrderIndexName)
      cursor.SetIndexNumber(kPhysicalOrder);
    else
      cursor.SetIndexName(name);
  });
}

// Reads no client position, since the target does not depend on where the client stands. The mark
// is asked for before the move because it is the last request value, and it is written after the
// state because it ends the reply.
void SetToBegin(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_SETTOBEGIN);
  r.ReadOtherWritersAsk(C(x));
  r.Cursor.SetToBegin();
  ReplyState(x, r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

void SetToEnd(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_SETTOEND);
  r.ReadOtherWritersAsk(C(x));
  r.Cursor.SetToEnd();
  ReplyState(x, r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

void SetToRecNo(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_SETTORECNO);
  const uint32_t recNo = ReadU32(C(x));
  r.ReadOtherWritersAsk(C(x));
  // The limit is applied before the cast: a record number of 3,000,000,000 becomes 2,147,483,647
  // rather than a negative number.
  r.Cursor.SetToRecNo(static_cast<int32_t>(std::min<uint32_t>(recNo, INT32_MAX)));
  ReplyState(x, r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

// The request holds two handles, each followed by its own position. Both request objects live to
// the end of the call, so both cursors stay marked busy and both pass the right check. All values
// are read before either cursor is moved, so a request cut short leaves both where they were.
void SetToCursor(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_SETTOCURSOR);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  TOstrakCursorRequest source(x, REQUEST_SETTOCURSOR);
  const TOstrakClientPosition sourcePosition = ReadPosition(C(x), source.Cursor);
  SyncPosition(r.Cursor, p);
  // The source is brought to where its client stands, whatever it did since.
  source.Cursor.ForgetClientPosition();
  SyncPosition(source.Cursor, sourcePosition);
  // Both cursors have to be in place by now: the first takes its new position from where the
  // source stands.
  r.Cursor.SetToCursor(source.Cursor);
  ReplyState(x, r.Cursor);
}

// The position is synced before the refresh, so the refresh works around the record the client
// shows and not around one this cursor reached on its own.
void Refresh(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_REFRESH);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  r.Cursor.Refresh();
  ReplyState(x, r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

// The bookmark is the target itself, so no client position is synced first. A bookmark that is not
// found is reported as a 0 byte, not as an error, and the state that follows tells the client
// where the cursor stands now.
void SetToBookmark(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_SETTOBOOKMARK);
  const Bytes bookmark = ReadBookmark(C(x), r.Cursor);
  const uint8_t keep = ReadU8(C(x)), skip = ReadU8(C(x));
  r.ReadOtherWritersAsk(C(x));
  const bool found = r.Cursor.SetToBookmark(bookmark.data(), keep != 0, skip != 0);
  BeginReply(x);
  WriteU8(C(x), found ? 1 : 0);
  WriteCursorState(C(x), r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

// Shared reply of Find and Locate. A client that asked for the record gets a full record even when
// found is 0, so it can read the reply by its own request alone; the buffer starts as zeros in
// both callers.
void ReplyFound(TOstrakRequestContext& x, TOstrakCursorRequest& r, bool found, bool wanted,
                const Bytes& record) {
  BeginReply(x);
  WriteU8(C(x), found ? 1 : 0);
  WriteCursorState(C(x), r.Cursor);
  if (wanted) WriteBytes(C(x), record);
  r.WriteOtherWritersMark(C(x));
}

// Values are read strictly in request order, and the cursor is moved only after the last of them.
// The record buffer is sized after the sync, from the cursor as it is when the search runs.
void Find(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_FIND);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const Bytes key = ReadKey(C(x), r.Cursor);
  const uint32_t fieldCount = ReadU32(C(x));
  const uint8_t nearest = ReadU8(C(x));
  const uint16_t partial = ReadU16(C(x));
  const bool wanted = ReadU8(C(x)) != 0;
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  Bytes record(r.Cursor.GetRecordSize());
  // A null record pointer tells the cursor that the client does not want the record. The field
  // count is capped so that a value above INT32_MAX does not become negative.
  const bool found = r.Cursor.Find(true, key.data(), static_cast<int32_t>(std::min<uint32_t>(fieldCount, INT32_MAX)),
                                   nearest != 0, partial, wanted ? record.data() : nullptr);
  ReplyFound(x, r, found, wanted, record);
}

// The searched values travel as a whole record image, and fieldNumbers says which of its fields
// count. The record found goes into a second buffer, so the search values stay untouched during
// the search.
void Locate(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_LOCATE);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const uint16_t fieldCount = ReadU16(C(x));
  // Keeps the count within the 128 entries of fieldNumbers, which Locate is handed together with
  // it.
  if (fieldCount > kMaxLocateFields) RaiseMalformedRequest();
  const std::string numbers = ReadExact(C(x), kMaxLocateFields * 2);
  const Bytes values = ReadRecord(C(x), r.Cursor);
  const uint8_t caseInsensitive = ReadU8(C(x));
  const uint16_t partial = ReadU16(C(x));
  const bool wanted = ReadU8(C(x)) != 0;
  r.ReadOtherWritersAsk(C(x));
  uint16_t fieldNumbers[kMaxLocateFields];
  // The source holds exactly 256 bytes because ReadExact was asked for that many, so this fills
  // the array completely, entries beyond fieldCount included.
  std::memcpy(fieldNumbers, numbers.data(), sizeof fieldNumbers);
  SyncPosition(r.Cursor, p);
  Bytes record(r.Cursor.GetRecordSize());
  const bool found = r.Cursor.Locate(fieldCount, fieldNumbers, values.data(), caseInsensitive != 0, partial,
                                     wanted ? record.data() : nullptr);
  ReplyFound(x, r, found, wanted, record);
}

// Each bound is a key followed by the number of its fields that count. ReadKey pads both keys to
// the longest key size, so SetRange gets full buffers even for a short index key.
void SetRange(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_SETRANGE);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const Bytes start = ReadKey(C(x), r.Cursor);
  const uint32_t startCount = ReadU32(C(x));
  const Bytes end = ReadKey(C(x), r.Cursor);
  const uint32_t endCount = ReadU32(C(x));
  SyncPosition(r.Cursor, p);
  r.Cursor.SetRange(true, start.data(), static_cast<int32_t>(std::min<uint32_t>(startCount, INT32_MAX)), end.data(),
                    static_cast<int32_t>(std::min<uint32_t>(endCount, INT32_MAX)));
  ReplyState(x, r.Cursor);
}

void ResetRange(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_RESETRANGE);
  // The argument is evaluated before the call, so the whole position is read before the cursor
  // moves.
  SyncPosition(r.Cursor, ReadPosition(C(x), r.Cursor));
  r.Cursor.ResetRange();
  ReplyState(x, r.Cursor);
}

// ------------------------------------------------------------ records

void ReplyRecord(TOstrakRequestContext& x, TOstrakCursor& cursor, uint16_t status, const Bytes& record) {
  // Does not begin the reply itself, because a run writes several of these entries one after
  // another into one reply.
  WriteU16(C(x), status);
  WriteCursorState(C(x), cursor);
  WriteBytes(C(x), record);
}

// The client sends its record buffer and gets it back, so where GetCurRecord leaves bytes alone
// the client sees its own and not zeros. The status travels as a value ahead of the state.
void GetCurRecord(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_GETCURRECORD);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  Bytes record = ReadRecord(C(x), r.Cursor);
  const uint8_t lock = ReadU8(C(x));
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  const uint16_t status = r.Cursor.GetCurRecord(record.data(), lock != 0);
  BeginReply(x);
  ReplyRecord(x, r.Cursor, status, record);
  r.WriteOtherWritersMark(C(x));
}

// Unlike GetCurRecord it takes no record from the client and starts from a zeroed buffer. The open
// BLOBs follow the record, and the mark comes after the last of them.
void CloneCurRecord(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_CLONECURRECORD);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  Bytes record(r.Cursor.GetRecordSize());
  const uint16_t status = r.Cursor.CloneCurRecord(record.data());
  BeginReply(x);
  ReplyRecord(x, r.Cursor, status, record);
  // Every open BLOB in handle order, each its size and bytes; no count.
  r.Cursor.ForEachOpenBlob([&](const TOstrakBlobBuffer& blob) {
    WriteU32(C(x), static_cast<uint32_t>(blob.Size()));
    // An empty BLOB is just its zero size; no value follows it, and the client must not wait for
    // one.
    if (blob.Size() > 0) C(x).WriteValue(blob.Content.data(), blob.Content.size());
  });
  r.WriteOtherWritersMark(C(x));
}

// Reads up to the asked number of records in one direction and writes an entry for each: status,
// cursor state, record. The state is taken right after its own read, so the client can later stand
// on any of these records as if it had fetched them one at a time. A count of 0 reads nothing and
// leaves the reply without entries.
void RunOfRecords(TOstrakRequestContext& x, uint16_t code, bool forward) {
  TOstrakCursorRequest r(x, code);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const uint32_t asked = ReadU32(C(x));
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  // One entry is 2 + 34 fixed bytes plus bookmark and record: with a record of 200 and a bookmark
  // of 20 it takes 256 bytes. Counting the record alone would let a long run of short records
  // outgrow the limit.
  const int32_t count = ClampCount(asked, kRunEntryBytes + r.Cursor.GetRecordSize() + r.Cursor.GetBookmarkSize());
  // The cursor runs ahead of the record its client stands on.
  if (count > 1) r.Cursor.ForgetClientPosition();
  BeginReply(x);
  Bytes record(r.Cursor.GetRecordSize());
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t status = forward ? r.Cursor.GetNextRecord(record.data()) : r.Cursor.GetPriorRecord(record.data());
    ReplyRecord(x, r.Cursor, status, record);
    // The entry with the nonzero status has already been written, so the client learns why the run
    // stopped before its count.
    if (status != 0) break;
  }
  r.WriteOtherWritersMark(C(x));
}

void GetNextRecord(TOstrakRequestContext& x) { RunOfRecords(x, REQUEST_GETNEXTRECORD, true); }
void GetPriorRecord(TOstrakRequestContext& x) { RunOfRecords(x, REQUEST_GETPRIORRECORD, false); }

// The open BLOBs an append or modify brings new contents for.
struct TBlobChange {
  // 0 stands for a handle that cannot be valid; ApplyBlobChanges refuses it.
  int32_t Handle = 0;
  bool Transient = false;
  std::string Content;
};

// Parses the changes without looking at the cursor, so the whole request is read before a BLOB is
// touched. Each change is a handle, the transient mark, a size and, if the size is not 0, that
// many bytes.
std::vector<TBlobChange> ReadBlobChanges(IOstrakServerConnection& c) {
  const uint32_t count = ReadU32(c);
  // Checked before the vector is sized, so the client's count cannot make it allocate more than
  // the open-BLOB limit.
  if (count > kMaxOpenBlobs) RaiseMalformedRequest();
  std::vector<TBlobChange> changes(count);
  for (TBlobChange& change : changes) {
    const uint32_t handle = ReadU32(c);
    // A handle above INT32_MAX would turn negative in the cast, so it is mapped to 0 and refused
    // later as an invalid request, not as a malformed one.
    change.Handle = handle > INT32_MAX ? 0 : static_cast<int32_t>(handle);
    // The transient mark travels as a byte; older writers sent a word.
    const std::string state = c.ReadValue(4);
    if (state.size() != 1 && state.size() != 4) RaiseMalformedRequest();
    // Works for both widths: the mark is set when at least one of its 1 or 4 bytes is not zero,
    // wherever in the word that byte stands.
    change.Transient = state.find_first_not_of('\0') != std::string::npos;
    const uint32_t size = ReadU32(c);
    if (size > 0) change.Content = ReadExact(c, size);
  }
  return changes;
}

// Puts the client's contents into the cursor's open BLOB buffers and makes the record point at
// them. It has to run before the append or modify, which takes both the record and these buffers.
void ApplyBlobChanges(TOstrakCursor& cursor, const std::vector<TBlobChange>& changes, Bytes& record) {
  for (const TBlobChange& change : changes) {
    // The handle is tested before GetOpenBlob, which is asked only for BLOBs this cursor has open.
    if (change.Handle <= 0 || !cursor.IsOpenBlob(change.Handle)) RaiseInvalidRequest();
    TOstrakBlobBuffer& blob = cursor.GetOpenBlob(change.Handle);
    if (blob.Mode != kBlobReadWrite || blob.FieldDef == nullptr) RaiseInvalidRequest();
    const size_t at = blob.FieldDef->Offset();
    // The field takes a null byte and a 4-byte reference. In a record of 100 bytes the last offset
    // that fits is 95, since 95 + 5 = 100.
    if (at + 5 > record.size()) RaiseInvalidRequest();
    blob.Content.assign(change.Content.begin(), change.Content.end());
    blob.Transient = change.Transient ? 1 : 0;
    blob.Modified = 1;
    // The null byte is 0 for an empty BLOB, so empty contents store the field as null.
    record[at] = blob.Content.empty() ? 0 : 1;
    // A negative number marks the reference as an open handle rather than a stored BLOB: handle 3
    // is written as -3, the bytes FD FF FF FF.
    SetLE32(record.data() + at + 1, static_cast<uint32_t>(-blob.Handle));
  }
}

// The other-writers ask is read after the BLOB changes because it is the last value. Then the
// order is sync, BLOB references into the record, append; the state in the reply is taken after
// the append and so shows where the reposition flag left the cursor.
void AppendRecord(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_APPENDRECORD);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  Bytes record = ReadRecord(C(x), r.Cursor);
  const uint8_t reposition = ReadU8(C(x));
  const std::vector<TBlobChange> blobs = ReadBlobChanges(C(x));
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  ApplyBlobChanges(r.Cursor, blobs, record);
  r.Cursor.AppendRecord(record.data(), reposition != 0, true, false, false, false);
  ReplyState(x, r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

// Follows the steps of AppendRecord with one more flag, read ahead of the reposition flag: whether
// the record is unlocked once it is written.
void ModifyRecord(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_MODIFYRECORD);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  Bytes record = ReadRecord(C(x), r.Cursor);
  const uint8_t unlockAfter = ReadU8(C(x)), reposition = ReadU8(C(x));
  const std::vector<TBlobChange> blobs = ReadBlobChanges(C(x));
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  // This changes the record image in place, so ModifyRecord must be given this same buffer
  // afterwards.
  ApplyBlobChanges(r.Cursor, blobs, record);
  r.Cursor.ModifyRecord(record.data(), unlockAfter != 0, reposition != 0, false);
  ReplyState(x, r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

// The client sends the record as it knows it along with its position. No BLOB changes are read
// here, so the ask follows the reposition flag directly.
void DeleteRecord(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_DELETERECORD);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  Bytes record = ReadRecord(C(x), r.Cursor);
  const uint8_t reposition = ReadU8(C(x));
  r.ReadOtherWritersAsk(C(x));
  SyncPosition(r.Cursor, p);
  r.Cursor.DeleteRecord(record.data(), reposition != 0);
  ReplyState(x, r.Cursor);
  r.WriteOtherWritersMark(C(x));
}

// Reads no value after the handle and replies without a cursor state.
void CancelRecord(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_CANCELRECORD);
  r.Cursor.CancelRecord();
  BeginReply(x);
}

// ------------------------------------------------------------ locks, flushing, figures

void FlushBuffers(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_FLUSHBUFFERS);
  uint8_t flags[5];
  // Read in a loop and not inside the call below, because C++ leaves the order in which arguments
  // are evaluated open and the flags could then be swapped.
  for (uint8_t& flag : flags) flag = ReadU8(C(x));
  r.Cursor.FlushBuffers(flags[0] != 0, flags[1] != 0, flags[2] != 0, flags[3] != 0, flags[4] != 0);
  BeginReply(x);
}

void FlushOSBuffers(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_FLUSHOSBUFFERS);
  r.Cursor.FlushOSBuffers();
  BeginReply(x);
}

void LockTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_LOCKTABLE);
  // The reply carries the cursor state after the lock, while UnlockTable replies with no values; a
  // client must read the two differently.
  r.Cursor.LockTable();
  ReplyState(x, r.Cursor);
}

void UnlockTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_UNLOCKTABLE);
  r.Cursor.UnlockTable();
  BeginReply(x);
}

// The record number is read before the sync, like the other values, and the reply has no state
// although the sync may have moved the cursor.
void UnlockRecord(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_UNLOCKRECORD);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const uint32_t recNo = ReadU32(C(x));
  SyncPosition(r.Cursor, p);
  r.Cursor.UnlockRecord(recNo, false);
  BeginReply(x);
}

// Common body of the two semaphore requests. The request code is handed through because the right
// check depends on it. A semaphore that could not be locked or unlocked is a 0 byte in a normal
// reply, not an error.
void Semaphore(TOstrakRequestContext& x, uint16_t code, bool lock) {
  TOstrakCursorRequest r(x, code);
  const uint32_t number = ReadU32(C(x));
  const bool result = lock ? r.Cursor.LockSemaphore(number) : r.Cursor.UnlockSemaphore(number);
  BeginReply(x);
  WriteU8(C(x), result ? 1 : 0);
}

void LockSemaphore(TOstrakRequestContext& x) { Semaphore(x, REQUEST_LOCKSEMAPHORE, true); }
void UnlockSemaphore(TOstrakRequestContext& x) { Semaphore(x, REQUEST_UNLOCKSEMAPHORE, false); }

void GetDataHeader(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_GETDATAHEADER);
  // The cursor need not be open: the table is named by the request itself, and the name is set
  // before the header is read from it.
  r.Cursor.SetTableName(ReadString(C(x)));
  // Starts as zeros, so bytes that GetDataHeader does not fill go out as zeros and not as leftover
  // stack contents.
  uint8_t header[kTableHeaderSize] = {};
  std::string password;
  r.Cursor.GetDataHeader(header, password);
  BeginReply(x);
  C(x).WriteValue(header, sizeof header);
  WriteString(C(x), password);
  std::fill(password.begin(), password.end(), '\0');
}

void TableExists(TOstrakRequestContext& x) {
  // Works on a database handle alone, so no cursor is looked up or marked busy.
  TOstrakDatabaseManager* database = x.Session.GetRequestDatabase(ReadU32(C(x)));
  const bool exists = database->TableExists(ReadString(C(x)), false, false);
  BeginReply(x);
  WriteU8(C(x), exists ? 1 : 0);
}

void TableSize(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_TABLESIZE);
  const int64_t size = r.Cursor.GetTableSize();
  BeginReply(x);
  WriteI64(C(x), size);
}

void TextIndexParams(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_TEXTINDEXPARAMS);
  // A reference to the cursor's own list, which stays valid for the reply because the request
  // object keeps the cursor busy until the end.
  const TOstrakLocaleStringList& words = r.Cursor.GetTextIndexStopWords();
  TOstrakCharSet space, include;
  r.Cursor.GetTextIndexSpaceChars(space);
  r.Cursor.GetTextIndexIncludeChars(include);
  BeginReply(x);
  // The count leads so that the client knows how many strings to read. Words, space characters and
  // include characters follow in the same order in which ReadTextIndexParams takes them from a
  // request.
  WriteU32(C(x), static_cast<uint32_t>(words.Count()));
  for (int i = 0; i < words.Count(); ++i) WriteString(C(x), words.Strings(i));
  WriteCharSet(C(x), space);
  WriteCharSet(C(x), include);
}

// ------------------------------------------------------------ record blocks

// Mapped from the system: a block asked for a count the table never fills
// costs only the records read, and all of it goes back when the request
// ends.
struct TBlock {
  // Two separate arrays, each packed end to end, so a reply can send the first n records and the
  // first n bookmarks as one value each without copying.
  TOstrakPageBuffer Records, Bookmarks;
};

// The values around a block's records in its reply: the result, the cursor
// state with its bookmark, the count and the other-writers mark.
constexpr uint64_t kBlockReplyExtra = 4096;

// Room for the reply first: a block that waits for the server's memory for
// replies waits before it takes any.
TBlock MakeBlock(TOstrakRequestContext& x, const TOstrakCursor& cursor, int32_t count) {
  // The cast comes before the multiplication, so the product is computed in size_t and not in 32
  // bits.
  const auto records = static_cast<size_t>(count) * cursor.GetRecordSize();
  const auto bookmarks = static_cast<size_t>(count) * cursor.GetBookmarkSize();
  // For 100 records of 200 bytes with bookmarks of 20 this asks for 20,000 + 2,000 + 20 + 4,096 =
  // 26,116 bytes. The single extra bookmark is the one inside the cursor state.
  C(x).ReserveReply(records + bookmarks + cursor.GetBookmarkSize() + kBlockReplyExtra);
  TBlock block;
  block.Records.Resize(records);
  block.Bookmarks.Resize(bookmarks);
  return block;
}

void WriteBlockPart(IOstrakServerConnection& c, const TOstrakPageBuffer& part) {
  c.WriteValue(part.Data(), part.Size());
}

// Writes result, state, count, the delivered records, their bookmarks and the mark. The count is
// ahead of the data because the client needs it to tell how many records the two values hold.
void ReplyBlock(TOstrakRequestContext& x, TOstrakCursorRequest& r, uint16_t result, int32_t delivered,
                const TBlock& block, uint16_t bookmarkSize) {
  // A negative count would become enormous as a size_t, so it is raised to 0 first.
  const auto n = static_cast<size_t>(std::max(delivered, 0));
  BeginReply(x);
  WriteU16(C(x), result);
  WriteCursorState(C(x), r.Cursor);
  WriteU32(C(x), static_cast<uint32_t>(n));
  // Only the filled front part is sent: 3 delivered records of 200 bytes are 600 bytes even if the
  // block has room for 1000. The second bound keeps the write inside the block should the record
  // size have grown during the read.
  C(x).WriteValue(block.Records.Data(), std::min(n * r.Cursor.GetRecordSize(), block.Records.Size()));
  C(x).WriteValue(block.Bookmarks.Data(), std::min(n * bookmarkSize, block.Bookmarks.Size()));
  r.WriteOtherWritersMark(C(x));
}

int32_t BlockCount(const TOstrakCursor& cursor, uint32_t asked) {
  // The first operand is widened to 64 bits, so the sum of both sizes cannot wrap.
  return ClampCount(asked, uint64_t{cursor.GetRecordSize()} + cursor.GetBookmarkSize());
}

// Common path of the four block reads that need nothing but a count. The read callback gets the
// count by reference: it goes in as the room in the block and comes back as the number of records
// delivered.
template <class Read>
void ReadBlock(TOstrakRequestContext& x, uint16_t code, Read read) {
  TOstrakCursorRequest r(x, code);
  int32_t count = BlockCount(r.Cursor, ReadU32(C(x)));
  r.ReadOtherWritersAsk(C(x));
  TBlock block = MakeBlock(x, r.Cursor, count);
  // Taken before the read because the block was laid out with this size; if the read changed the
  // cursor's bookmark size, the new value would not fit the bookmarks already stored.
  const uint16_t bookmarkSize = r.Cursor.GetBookmarkSize();
  // Keeps the clamped count, since the read overwrites count. The smaller of the two is delivered,
  // so the reply never claims more records than the block has room for.
  const int32_t room = count;
  const uint16_t result = read(r.Cursor, count, block);
  ReplyBlock(x, r, result, std::min(count, room), block, bookmarkSize);
}

// The four wrappers differ in the request code, which selects the right to check, and in the
// cursor method they call.
void ReadNextBlock(TOstrakRequestContext& x) {
  ReadBlock(x, REQUEST_READNEXTRECORDBLOCK, [](TOstrakCursor& cursor, int32_t& count, TBlock& b) {
    return cursor.ReadNextRecordBlock(count, b.Records.Data(), b.Bookmarks.Data());
  });
}
void ReadPriorBlock(TOstrakRequestContext& x) {
  ReadBlock(x, REQUEST_READPRIORRECORDBLOCK, [](TOstrakCursor& cursor, int32_t& count, TBlock& b) {
    return cursor.ReadPriorRecordBlock(count, b.Records.Data(), b.Bookmarks.Data());
  });
}
void ReadFirstBlock(TOstrakRequestContext& x) {
  ReadBlock(x, REQUEST_READFIRSTRECORDBLOCK, [](TOstrakCursor& cursor, int32_t& count, TBlock& b) {
    return cursor.ReadFirstRecordBlock(count, b.Records.Data(), b.Bookmarks.Data());
  });
}
void ReadLastBlock(TOstrakRequestContext& x) {
  ReadBlock(x, REQUEST_READLASTRECORDBLOCK, [](TOstrakCursor& cursor, int32_t& count, TBlock& b) {
    return cursor.ReadLastRecordBlock(count, b.Records.Data(), b.Bookmarks.Data());
  });
}

// Has its own body because a record number comes ahead of the count in the request; from the count
// on it follows the steps of ReadBlock.
void ReadAbsoluteBlock(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_READABSOLUTERECORDBLOCK);
  const uint32_t recNo = ReadU32(C(x));
  int32_t count = BlockCount(r.Cursor, ReadU32(C(x)));
  r.ReadOtherWritersAsk(C(x));
  const int32_t room = count;
  TBlock block = MakeBlock(x, r.Cursor, count);
  const uint16_t bookmarkSize = r.Cursor.GetBookmarkSize();
  const uint16_t result = r.Cursor.ReadAbsoluteRecordBlock(static_cast<int32_t>(std::min<uint32_t>(recNo, INT32_MAX)),
                                                           count, block.Records.Data(), block.Bookmarks.Data());
  ReplyBlock(x, r, result, std::min(count, room), block, bookmarkSize);
}

// The offset, a bookmark and the restore flag precede the count here. The bookmark must be read
// with the cursor's current size, before the read gets a chance to change the cursor.
void ReadBookmarkBlock(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_READBOOKMARKRECORDBLOCK);
  // The offset is signed but travels as a u32: FF FF FF FF arrives as 4,294,967,295 and becomes
  // -1, one record before the bookmark's side of zero.
  const auto offset = static_cast<int32_t>(ReadU32(C(x)));
  const Bytes bookmark = ReadBookmark(C(x), r.Cursor);
  const uint8_t restore = ReadU8(C(x));
  int32_t count = BlockCount(r.Cursor, ReadU32(C(x)));
  r.ReadOtherWritersAsk(C(x));
  const int32_t room = count;
  TBlock block = MakeBlock(x, r.Cursor, count);
  const uint16_t bookmarkSize = r.Cursor.GetBookmarkSize();
  const uint16_t result = r.Cursor.ReadBookmarkRecordBlock(offset, bookmark.data(), restore != 0, count,
                                                           block.Records.Data(), block.Bookmarks.Data());
  ReplyBlock(x, r, result, std::min(count, room), block, bookmarkSize);
}

// A u32 count, then the records and the bookmarks, each exactly count times
// its size.
TBlock ReadClientBlock(IOstrakServerConnection& c, const TOstrakCursor& cursor, int32_t& count) {
  const uint32_t asked = ReadU32(c);
  // A count that does not fit int32_t is refused and not clamped: the values that follow are sized
  // by the client's count, so a smaller one would no longer match them.
  if (asked > INT32_MAX) RaiseMalformedRequest();
  count = static_cast<int32_t>(asked);
  TBlock block;
  // The product is formed in 64 bits: 2,000,000,000 records of 4 bytes are 8,000,000,000 and would
  // wrap in 32 bits. Because ReadExact demands exactly that size, the block matches count when the
  // cursor works on it.
  const std::string records = ReadExact(c, uint64_t{asked} * cursor.GetRecordSize());
  const std::string bookmarks = ReadExact(c, uint64_t{asked} * cursor.GetBookmarkSize());
  block.Records.Resize(records.size());
  block.Bookmarks.Resize(bookmarks.size());
  // With a count of 0 there is nothing to copy, and memcpy must not be handed a null pointer even
  // for zero bytes.
  if (!records.empty()) std::memcpy(block.Records.Data(), records.data(), records.size());
  if (!bookmarks.empty()) std::memcpy(block.Bookmarks.Data(), bookmarks.data(), bookmarks.size());
  return block;
}

// The block goes both ways: the client's records and bookmarks are changed in place and sent back
// whole, in the same sizes. That is why no count is written, as the client still has its own.
void RefreshBlock(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_REFRESHRECORDBLOCK);
  int32_t count = 0;
  TBlock block = ReadClientBlock(C(x), r.Cursor, count);
  r.Cursor.RefreshRecordBlock(count, block.Records.Data(), block.Bookmarks.Data());
  ReplyState(x, r.Cursor);
  WriteBlockPart(C(x), block.Records);
  WriteBlockPart(C(x), block.Bookmarks);
}

// Sends back the number of deleted records and the whole record block as the operation left it.
// The bookmarks are not returned, unlike in RefreshBlock.
void DeleteBlock(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_DELETERECORDBLOCK);
  int32_t count = 0;
  TBlock block = ReadClientBlock(C(x), r.Cursor, count);
  int32_t deleted = 0;
  r.Cursor.DeleteRecordBlock(count, deleted, block.Records.Data(), block.Bookmarks.Data());
  ReplyState(x, r.Cursor);
  WriteU32(C(x), static_cast<uint32_t>(deleted));
  WriteBlockPart(C(x), block.Records);
}

// The field-values block: one value per field of the cursor in order, a
// BLOB as a 5 to 13 byte slot (null byte, u32 length) and its bytes.
struct TFieldValues {
  // The three members belong together: Packed names BLOBs by handles that Transfer gave out, and
  // Transfer was given pointers into Blobs. They must stay alive until the block operation has
  // finished.
  Bytes Packed;
  std::vector<std::string> Blobs;
  TOstrakFieldTransfer Transfer;
};

void ReadFieldValues(IOstrakServerConnection& c, const TOstrakCursor& cursor, TFieldValues& values) {
  const uint16_t fields = cursor.GetFieldCount();
  // Room for every field up front keeps emplace_back from moving the strings. A short string holds
  // its bytes inside the object itself, so a move would leave the pointers handed to Register
  // dangling.
  values.Blobs.reserve(fields);
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc& def = cursor.GetFieldDefByPosition(p);
    if (def.DataType() != kTypeBlob) {
      // The null byte and the value travel as one, so a 4-byte field is 5 bytes here and is copied
      // to Packed as it came.
      const std::string value = ReadExact(c, 1u + def.PhysicalSize());
      values.Packed.insert(values.Packed.end(), value.begin(), value.end());
      continue;
    }
    values.Blobs.emplace_back();
    const uint8_t present = ReadBlobSlot(c, values.Blobs.back());
    const auto length = static_cast<uint32_t>(values.Blobs.back().size());
    const uint32_t handle = values.Transfer.Register(values.Blobs.back().data(), length);
    // A BLOB takes 9 bytes in Packed whatever its length: null byte, length, handle. A present
    // BLOB of 300 bytes starts with its null byte and then 2C 01 00 00 for the length.
    uint8_t entry[9] = {present};
    SetLE32(entry + 1, length);
    SetLE32(entry + 5, handle);
    values.Packed.insert(values.Packed.end(), entry, entry + sizeof entry);
  }
}

// Common body of adding and updating. The record and bookmark are buffers the operation works in,
// and both are sent back afterwards with the number of records written, so the client sees the
// values as they were left.
void WriteRecordBlock(TOstrakRequestContext& x, uint16_t code, bool add) {
  TOstrakCursorRequest r(x, code);
  Bytes record = ReadRecord(C(x), r.Cursor);
  Bytes bookmark = ReadBookmark(C(x), r.Cursor);
  TFieldValues values;
  ReadFieldValues(C(x), r.Cursor, values);
  // The operation counts the records it wrote from 0.
  int32_t count = 0;
  if (add)
    r.Cursor.AddRecordBlock(count, values.Packed.data(), values.Packed.size(), &values.Transfer, record.data(),
                            bookmark.data());
  else
    r.Cursor.UpdateRecordBlock(count, values.Packed.data(), values.Packed.size(), &values.Transfer, record.data(),
                               bookmark.data());
  ReplyState(x, r.Cursor);
  WriteU32(C(x), static_cast<uint32_t>(count));
  WriteBytes(C(x), record);
  WriteBytes(C(x), bookmark);
}

void AddBlock(TOstrakRequestContext& x) { WriteRecordBlock(x, REQUEST_ADDRECORDBLOCK, true); }
void UpdateBlock(TOstrakRequestContext& x) { WriteRecordBlock(x, REQUEST_UPDATERECORDBLOCK, false); }

}  // namespace

// Fills the dispatch table, indexed by request code, which must have room for the highest code
// used here. The handlers are local to this source, so a new one is reached only after it gets a
// row here; slots of other codes are left as they are.
void AddCursorRequestHandlers(TOstrakRequestHandler* t) {
  t[REQUEST_CREATECURSOR] = CreateCursor;
  t[REQUEST_OPENCURSOR] = OpenCursor;
  t[REQUEST_CLOSECURSOR] = CloseCursor;
  t[REQUEST_FREECURSOR] = FreeCursor;
  t[REQUEST_SETINDEXNAME] = SetIndexName;
  t[REQUEST_SETTOBEGIN] = SetToBegin;
  t[REQUEST_SETTOEND] = SetToEnd;
  t[REQUEST_SETTORECNO] = SetToRecNo;
  t[REQUEST_SETTOCURSOR] = SetToCursor;
  t[REQUEST_GETCURRECORD] = GetCurRecord;
  t[REQUEST_CLONECURRECORD] = CloneCurRecord;
  t[REQUEST_GETNEXTRECORD] = GetNextRecord;
  t[REQUEST_GETPRIORRECORD] = GetPriorRecord;
  t[REQUEST_APPENDRECORD] = AppendRecord;
  t[REQUEST_MODIFYRECORD] = ModifyRecord;
  t[REQUEST_DELETERECORD] = DeleteRecord;
  t[REQUEST_CANCELRECORD] = CancelRecord;
  t[REQUEST_FLUSHBUFFERS] = FlushBuffers;
  t[REQUEST_FLUSHOSBUFFERS] = FlushOSBuffers;
  t[REQUEST_REFRESH] = Refresh;
  t[REQUEST_SETTOBOOKMARK] = SetToBookmark;
  t[REQUEST_FIND] = Find;
  t[REQUEST_LOCATE] = Locate;
  t[REQUEST_SETRANGE] = SetRange;
  t[REQUEST_RESETRANGE] = ResetRange;
  t[REQUEST_LOCKTABLE] = LockTable;
  t[REQUEST_UNLOCKTABLE] = UnlockTable;
  t[REQUEST_UNLOCKRECORD] = UnlockRecord;
  t[REQUEST_LOCKSEMAPHORE] = LockSemaphore;
  t[REQUEST_UNLOCKSEMAPHORE] = UnlockSemaphore;
  t[REQUEST_GETDATAHEADER] = GetDataHeader;
  t[REQUEST_TABLEEXISTS] = TableExists;
  t[REQUEST_TABLESIZE] = TableSize;
  t[REQUEST_TEXTINDEXPARAMS] = TextIndexParams;
  t[REQUEST_READNEXTRECORDBLOCK] = ReadNextBlock;
  t[REQUEST_READPRIORRECORDBLOCK] = ReadPriorBlock;
  t[REQUEST_READFIRSTRECORDBLOCK] = ReadFirstBlock;
  t[REQUEST_READLASTRECORDBLOCK] = ReadLastBlock;
  t[REQUEST_READABSOLUTERECORDBLOCK] = ReadAbsoluteBlock;
  t[REQUEST_READBOOKMARKRECORDBLOCK] = ReadBookmarkBlock;
  t[REQUEST_REFRESHRECORDBLOCK] = RefreshBlock;
  t[REQUEST_ADDRECORDBLOCK] = AddBlock;
  t[REQUEST_UPDATERECORDBLOCK] = UpdateBlock;
  t[REQUEST_DELETERECORDBLOCK] = DeleteBlock;
}

}  // namespace ostrak

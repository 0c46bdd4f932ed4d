// TOstrakRemote: the request and reply plumbing of a remote cursor, its
// callbacks, its state, and the remote forms of its record operations (see
// Remote.h); and the core's forwarders to it for the parts listed before it.
#include "dbengine/cursor/parts/Remote.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprSerial.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/cursor/RemoteRequest.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/Blobs.h"
#include "dbengine/cursor/parts/View.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/RecordEdits.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Servers from these versions send the values named.
constexpr int64_t kFilterCursorHandleVersion = 44000;
constexpr int64_t kStreamErrorFlagVersion = 41900;
constexpr int64_t kErrorPositionVersion = 40900;
constexpr int64_t kFilterFlagsVersion = 41100;
constexpr int64_t kFilterBuildTimeVersion = 40600;

// The longest run an exclusive cursor's walk asks for, in entries and in
// reply bytes.
constexpr uint64_t kLongestStepRun = 256;
constexpr uint64_t kStepRunBytes = 256 * 1024;

// Requests whose reply carries no cursor state: they leave the last request
// header as it was.
bool IsStatelessRequest(uint16_t code) {
  switch (code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_CALLBACKRESPONSE:
      return true;
    default:
      return false;
  }
}

// The session's reply as the table files read it.
class TSessionReplyReader final : public TOstrakRemoteReplyReader {
 public:
  explicit TSessionReplyReader(TOstrakSessionManager& session) : session_(session) {}
  uint32_t ReadReplyData(void* buffer, uint32_t capacity) override {
    return session_.ReadReplyData(buffer, capacity);
  }
  std::string ReadReplyString() override { return session_.ReadReplyString(); }
  int64_t GetServerVersion() const override { return session_.ServerVersion; }

 private:
  TOstrakSessionManager& session_;
};

// The cursor's kept reply as the table files read it.
class TReplyCopyReader final : public TOstrakRemoteReplyReader {
 public:
  explicit TReplyCopyReader(TOstrakRemote& cursor) : cursor_(cursor) {}
  uint32_t ReadReplyData(void* buffer, uint32_t capacity) override {
    return cursor_.ReadRemoteReplyData(buffer, capacity);
  }
  std::string ReadReplyString() override {
    std::string text(cursor_.GetRemoteReplyRemaining(), '\0');
    text.resize(cursor_.ReadRemoteReplyData(text.data(), static_cast<uint32_t>(text.size())));
    return text;
  }
  int64_t GetServerVersion() const override { return cursor_.GetRemoteEngineVersion(); }

 private:
  TOstrakRemote& cursor_;
};

// Holds the session's request lock for one request.
class TRequestLockScope {
 public:
  explicit TRequestLockScope(TOstrakSessionManager& session) : session_(session) { session_.LockRequest(); }
  ~TRequestLockScope() { session_.UnlockRequest(); }
  TRequestLockScope(const TRequestLockScope&) = delete;
  TRequestLockScope& operator=(const TRequestLockScope&) = delete;

 private:
  TOstrakSessionManager& session_;
};

}  // namespace

bool RemoteReplyMarksOtherWriters(uint16_t code) {
  switch (code) {
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_SETTORECNO:
    case REQUEST_SETTOBOOKMARK:
    case REQUEST_REFRESH:
    case REQUEST_FIND:
    case REQUEST_LOCATE:
    case REQUEST_GETCURRECORD:
    case REQUEST_CLONECURRECORD:
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD:
    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READNEXTRECORDBLOCK:
    case REQUEST_READPRIORRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK:
      return true;
    default:
      return false;
  }
}

void RunRemoteRequest(TOstrakSessionManager& session, uint16_t code, const std::function<void()>& values,
                      const TOstrakCallbackServer& serve, const std::function<void()>& reply) {
  TRequestLockScope lock(session);
  session.EnsureConnected(true);
  session.SetRequestCode(code);
  session.BeginRequest();
  if (values) values();
  session.PackRequest();
  session.SendAndReceive(serve);
  session.CheckReplyError();
  if (reply) reply();
}

TOstrakRemote::TOstrakRemote(TOstrakCursorCore& core) : core_(core) {}

bool TOstrakRemote::TakeOtherWritersMark() {
  const bool met = core_.otherWritersMet_ != OtherWritersMarked;
  OtherWritersMarked = core_.otherWritersMet_;
  return met;
}

void TOstrakRemote::FreeReplyCopy() {
  ReplyCopy.clear();
  ReplyCopy.shrink_to_fit();
}

// Request building.

TOstrakSessionManager& TOstrakRemote::RemoteSession() const { return *core_.Session(); }

int64_t TOstrakRemote::GetRemoteEngineVersion() const { return RemoteSession().ServerVersion; }

void TOstrakRemote::RemoteCall(uint16_t code, const std::function<void()>& values,
                               const std::function<void()>& reply) {
  const bool carriesState = !IsStatelessRequest(code);
  if (carriesState) {
    // Whatever comes of it, the cursor may move: a kept read-ahead is over.
    SetLE16(&LastRequestHeader[21], code);
    ReplyReadPosition = ReplyCopyTotal();
  }
  RunRemoteRequest(
      RemoteSession(), code,
      [&] {
        if (code != REQUEST_CREATECURSOR) WriteRequestU32(RemoteHandle);
        if (values) values();
        if (RemoteReplyMarksOtherWriters(code)) WriteRequestU8(1);  // the mark asked for
      },
      [this](uint16_t kind, TOstrakRemoteMessage& in, TOstrakRemoteMessage& answer) { ServeCallback(kind, in, answer); },
      [&] {
        if (carriesState) RemoteSession().LastRequestHeader().WriteTo(LastRequestHeader.data());
        if (reply) reply();
        if (RemoteReplyMarksOtherWriters(code)) ReadOtherWritersMark();
      });
}

void TOstrakRemote::ReadOtherWritersMark() {
  // A run's mark is read from the run's kept copy (TakeRunOtherWritersMark).
  const TOstrakRemoteMessage& reply = RemoteSession().Reply();
  if (reply.Header.TotalLength - std::min(reply.ReadPosition(), reply.Header.TotalLength) != 4 + 1 ||
      PeekReplyValueLength() != 1)
    return;
  if (ReadReplyU8() != 0) ++core_.otherWritersMet_;
}

void TOstrakRemote::TakeRunOtherWritersMark() {
  // Entries end with a record, never one byte long: a last value of one byte
  // is the mark.
  const uint32_t total = ReplyCopyTotal();
  uint32_t at = ReplyReadPosition, last = total;
  while (uint64_t{at} + 4 <= total) {
    const uint32_t length = GetLE32(&ReplyCopy[at]);
    if (uint64_t{at} + 4 + length > total) return;  // read as a bad entry later (15002)
    last = at;
    at += 4 + length;
  }
  if (last == total || GetLE32(&ReplyCopy[last]) != 1) return;
  const bool met = ReplyCopy[last + 4] != 0;
  ReplyCopy.resize(last);
  if (met) ++core_.otherWritersMet_;
}

void TOstrakRemote::RemoteStateCall(uint16_t code, const std::function<void()>& values) {
  RemoteCall(code, values, [&] { ReadRemoteCursorState(); });
}

bool TOstrakRemote::RemoteFindCall(uint16_t code, uint8_t* result, const std::function<void()>& values) {
  bool found = false;
  RemoteCall(
      code,
      [&] {
        WritePositionValues();
        values();
        WriteRequestU8(result != nullptr ? 1 : 0);
      },
      [&] {
        found = ReadReplyU8() != 0;
        ReadRemoteCursorState();
        if (result != nullptr) ReadReplyRecord(result);
      });
  return found;
}

bool TOstrakRemote::RemoteSemaphoreCall(uint16_t code, uint32_t number) {
  bool done = false;
  RemoteCall(code, [&] { WriteRequestU32(number); }, [&] { done = ReadReplyU8() != 0; });
  return done;
}

void TOstrakRemote::QuietRemoteCall(uint16_t code) {
  // Closing and freeing never fail because of the server: a lost connection
  // must not keep a cursor open on the client. A session that logged out
  // has no server objects left to free.
  if (!RemoteSession().LoggedIn.load()) return;
  Quietly([&] { RemoteCall(code, {}, {}); });
}

void TOstrakRemote::WriteRequestData(const void* data, uint32_t size) {
  static const uint8_t kNothing = 0;
  RemoteSession().WriteRequestData(size == 0 ? &kNothing : data, size);
}

void TOstrakRemote::WriteRequestString(const std::string& text) { RemoteSession().WriteRequestString(text); }

void TOstrakRemote::WriteRequestU8(uint8_t value) { WriteRequestData(&value, 1); }

void TOstrakRemote::WriteRequestU16(uint16_t value) {
  uint8_t b[2];
  SetLE16(b, value);
  WriteRequestData(b, 2);
}

void TOstrakRemote::WriteRequestU32(uint32_t value) {
  uint8_t b[4];
  SetLE32(b, value);
  WriteRequestData(b, 4);
}

void TOstrakRemote::WritePositionValues() {
  std::vector<uint8_t> bookmark(core_.GetBookmarkSize());
  GetBookmark(bookmark.data());
  WriteRequestData(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  WriteRequestU8(core_.Position().IsBof() ? 1 : 0);
  WriteRequestU8(core_.Position().IsEof() ? 1 : 0);
}

void TOstrakRemote::WriteRequestRecord(const uint8_t* record) {
  WriteRequestData(record, core_.Fields().RecordSize);
}

// Reply reading.

uint32_t TOstrakRemote::ReadReplyData(void* buffer, uint32_t capacity) {
  return RemoteSession().ReadReplyData(buffer, capacity);
}

void TOstrakRemote::ReadReplyExact(void* buffer, uint32_t size) {
  uint8_t nothing = 0;
  if (ReadReplyData(size == 0 ? &nothing : buffer, size) != size) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
}

std::string TOstrakRemote::ReadReplyString() { return RemoteSession().ReadReplyString(); }

uint8_t TOstrakRemote::ReadReplyU8() {
  uint8_t v = 0;
  ReadReplyExact(&v, 1);
  return v;
}

uint16_t TOstrakRemote::ReadReplyU16() {
  uint8_t b[2];
  ReadReplyExact(b, 2);
  return GetLE16(b);
}

uint32_t TOstrakRemote::ReadReplyU32() {
  uint8_t b[4];
  ReadReplyExact(b, 4);
  return GetLE32(b);
}

int64_t TOstrakRemote::ReadReplyI64() {
  uint8_t b[8];
  ReadReplyExact(b, 8);
  return static_cast<int64_t>(GetLE64(b));
}

void TOstrakRemote::ReadReplyRecord(uint8_t* record) {
  if (record != nullptr) {
    ReadReplyExact(record, core_.Fields().RecordSize);
    return;
  }
  std::vector<uint8_t> ignored(core_.Fields().RecordSize);
  ReadReplyExact(ignored.data(), core_.Fields().RecordSize);
}

// Sending and the callback loop.

uint16_t TOstrakRemote::GetLastRequestCode() const { return GetLE16(&LastRequestHeader[21]); }

void TOstrakRemote::ServeCallback(uint16_t kind, TOstrakRemoteMessage& reply, TOstrakRemoteMessage& answer) {
  // The session holds the neutral answer; it is replaced only once the
  // handler returned, so a handler's error leaves it.
  switch (kind) {
    case rckFilterRecord: {
      const bool passes = ServeFilterCallback(reply);
      answer.Reset();
      answer.WriteU8(passes ? 1 : 0);
      return;
    }
    case rckProgress:
      core_.DoProgress(reply.ReadU16());
      return;
    case rckSteppedProgress: {
      const std::string step = reply.ReadString();
      core_.DoSteppedProgress(step, reply.ReadU16());
      return;
    }
    case rckLog:
      core_.DoLog(reply.ReadString());
      return;
    case rckDataLost: {
      const uint8_t cause = reply.ReadU8();
      const std::string context = reply.ReadString();
      bool continueOn = reply.ReadU8() != 0;
      bool stopAsking = reply.ReadU8() != 0;
      core_.DoDataLost(cause, context, continueOn, stopAsking);
      answer.Reset();
      answer.WriteU8(continueOn ? 1 : 0);
      answer.WriteU8(stopAsking ? 1 : 0);
      return;
    }
    case rckRecordError: {
      const uint8_t action = ServeRecordErrorCallback(reply);
      answer.Reset();
      answer.WriteU8(action);
      return;
    }
    default:
      return;
  }
}

bool TOstrakRemote::ServeFilterCallback(TOstrakRemoteMessage& reply) {
  std::vector<uint8_t> record(UINT16_MAX);
  const uint32_t length = reply.ReadBytesMax(record.data(), UINT16_MAX);
  const uint32_t filter = reply.ReadU32();
  const uint32_t handle = GetRemoteEngineVersion() >= kFilterCursorHandleVersion ? reply.ReadU32() : RemoteHandle;
  auto* target = static_cast<TOstrakCursor*>(core_.database_->FindCursor(handle));
  if (target == nullptr) return false;  // no such cursor: the record does not pass
  if (length != CoreOf(*target).Fields().RecordSize) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  return CoreOf(*target).Remote().CallFilterCallback(filter, record.data());
}

uint8_t TOstrakRemote::ServeRecordErrorCallback(TOstrakRemoteMessage& reply) {
  std::vector<uint8_t> values(core_.Fields().RecordSize), current(core_.Fields().RecordSize);
  reply.ReadBytesExact(values.data(), core_.Fields().RecordSize);
  reply.ReadBytesExact(current.data(), core_.Fields().RecordSize);
  const uint32_t recordNumber = reply.ReadU32();
  const uint8_t kind = reply.ReadU8();
  const bool valuesRead = GetRemoteEngineVersion() >= kStreamErrorFlagVersion && reply.ReadU8() != 0;
  uint8_t action = 0;
  try {
    RaiseCallbackError(reply);
  } catch (const std::exception& error) {
    if (core_.RecordErrorCallback.Code == nullptr) return 0;
    reinterpret_cast<TOstrakRecordErrorProc>(core_.RecordErrorCallback.Code)(
        core_.RecordErrorCallback.Data, recordNumber, core_.Fields().RecordSize, values.data(), current.data(),
        error, kind, valuesRead, action);
    if (core_.table_ != nullptr && core_.table_->GetBlobFieldCount() > 0)
      Quietly([&] { core_.Blobs().ReleaseRecordBlobHandles(current.data(), false); });
  }
  return action;
}

void TOstrakRemote::RaiseCallbackError(TOstrakRemoteMessage& reply) {
  // The error a record-error callback carries, as an error reply does: eight
  // texts, then line and column from servers that send them.
  std::string texts[8];
  for (std::string& t : texts) t = reply.ReadString();
  int32_t line = 0, column = 0;
  if (GetRemoteEngineVersion() >= kErrorPositionVersion) {
    line = static_cast<int32_t>(reply.ReadU32());
    column = static_cast<int32_t>(reply.ReadU32());
  }
  core_.Engine().RaiseError(OSTRAK_REMOTECALLBACK, RemoteSession().GetRemoteServerAddress(), texts[0], texts[1], texts[2],
                      texts[3], texts[4], texts[5], texts[6], texts[7], line, column, 0);
}

bool TOstrakRemote::CallFilterCallback(uint32_t remoteFilter, const uint8_t* record) {
  const int32_t count = static_cast<int32_t>(core_.View().FilterCount());
  for (int32_t i = 0; i < count; ++i) {
    TOstrakFilter* f = core_.View().ListedFilter(i);
    if (!f->IsCallback || f->RemoteHandle != remoteFilter) continue;
    if (f->Callback.Code == nullptr) return false;
    // The server's question names the filter, not the record's number.
    return reinterpret_cast<TOstrakFilterProc>(f->Callback.Code)(f->Callback.Data, &core_.face_,
                                                                 core_.Fields().RecordSize, record, 0);
  }
  return false;
}

// Cursor state.

void TOstrakRemote::ReadRemoteCursorState() {
  TSessionReplyReader reader(RemoteSession());
  ReadRemoteCursorStateFrom(reader);
}

void TOstrakRemote::RenewRemoteResult() {
  core_.Blobs().FreeAllBlobs(true, true);
  DropAllFilters(true);
  core_.View().ServerFiltersDropped();
  ReadRemoteCursorState();
}

void TOstrakRemote::ReadRemoteCursorStateFromCopy() {
  TReplyCopyReader reader(*this);
  ReadRemoteCursorStateFrom(reader);
}

void TOstrakRemote::ReadRemoteCursorStateFrom(TOstrakRemoteReplyReader& reply) {
  auto exact = [&](void* to, uint32_t size) {
    if (reply.ReadReplyData(to, size) != size) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  };
  uint8_t v[4];
  exact(v, 4);
  const uint32_t sequence = GetLE32(v);
  exact(v, 4);
  const uint32_t physical = GetLE32(v);
  exact(v, 4);
  const uint32_t viewCount = GetLE32(v);
  core_.table_->ReadRemoteCounters(reply);
  // Exactly the current bookmark size; while an open reads its first state
  // no index is chosen yet, and the open checks the size once it is.
  std::vector<uint8_t> bookmark(kMaxKeyBufferSize);
  const uint32_t length = reply.ReadReplyData(bookmark.data(), kMaxKeyBufferSize);
  const bool indexChosen = core_.Index.Number != kNoIndexChosen;
  if (length > kMaxKeyBufferSize || (indexChosen && length != core_.GetBookmarkSize())) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  bookmark.resize(length);
  uint8_t bof = 0, eof = 0;
  exact(&bof, 1);
  exact(&eof, 1);
  core_.Position().Adopt({sequence, physical, bof != 0, eof != 0});
  RemoteRecordCount = viewCount;
  RemoteBookmark = std::move(bookmark);
}

// The reply copy.

void TOstrakRemote::KeepReplyCopy() {
  const TOstrakRemoteMessage& reply = RemoteSession().Reply();
  const uint32_t total = reply.Header.TotalLength;
  ReplyCopy.assign(reply.Bytes(), reply.Bytes() + total);
  std::memcpy(ReplyHeader.data(), reply.Bytes(), kRemoteHeaderSize);
  ReplyReadPosition = kRemoteHeaderSize;
}

uint32_t TOstrakRemote::ReplyCopyTotal() const {
  return std::min<uint32_t>(GetLE32(&ReplyHeader[16]), static_cast<uint32_t>(ReplyCopy.size()));
}

uint32_t TOstrakRemote::NextCopyValueLength() {
  const uint64_t total = ReplyCopyTotal();
  if (uint64_t{ReplyReadPosition} + 4 > total) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  const uint32_t length = GetLE32(&ReplyCopy[ReplyReadPosition]);
  if (uint64_t{ReplyReadPosition} + 4 + length > total) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  ReplyReadPosition += 4;
  return length;
}

uint32_t TOstrakRemote::ReadRemoteReplyData(void* buffer, uint32_t capacity) {
  const uint32_t length = NextCopyValueLength();
  if (length > capacity) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  if (length > 0) std::memcpy(buffer, &ReplyCopy[ReplyReadPosition], length);
  ReplyReadPosition += length;
  return length;
}

uint32_t TOstrakRemote::SkipRemoteReplyData() {
  const uint32_t length = NextCopyValueLength();
  ReplyReadPosition += length;
  return length;
}

uint32_t TOstrakRemote::GetRemoteReplyRemaining() const {
  const uint32_t total = ReplyCopyTotal();
  return total > ReplyReadPosition ? total - ReplyReadPosition : 0;
}

// Records.

uint16_t TOstrakRemote::ReadRemoteRecordEntry(uint8_t* buffer) {
  const uint16_t status = ReadReplyU16();
  ReadRemoteCursorState();
  ReadReplyRecord(buffer);
  if (status != 0 && buffer != nullptr) core_.Edits().ClearRecordBuffer(buffer);
  return status;
}

uint16_t TOstrakRemote::CloneCurRecord(uint8_t* buffer) {
  core_.RequireOpen();
  uint16_t status = 0;
  RemoteCall(
      REQUEST_CLONECURRECORD, [&] { WritePositionValues(); },
      [&] {
        std::vector<uint8_t> record(core_.Fields().RecordSize, 0);
        status = ReadRemoteRecordEntry(record.data());
        // The server opened a BLOB of the new record for every BLOB field
        // that holds one; their contents follow, in handle order.
        if (status == 0) AdoptClonedBlobs(record.data());
        if (buffer != nullptr) std::memcpy(buffer, record.data(), core_.Fields().RecordSize);
      });
  return status;
}

void TOstrakRemote::ReadRecordByNumber(uint32_t number, uint8_t* buffer) {
  core_.RequireOpen();
  if (number == 0) core_.RaiseNamedByDisplay(OSTRAK_FILECORRUPT);
  if (!numberReader_) {
    // The table opened once more in this session: an exclusive open refuses
    // it (11013), as it refuses any second cursor.
    std::unique_ptr<TOstrakCursor> reader(core_.Create(core_.database_, false));
    reader->SetTableName(core_.tableName_);
    reader->ReadOnly = true;
    reader->Open();
    reader->SetIndexNumber(kPhysicalOrder);
    numberReader_ = std::move(reader);
  }
  uint8_t bookmark[4];
  SetLE32(bookmark, number);
  // The reader has no filter or range: it misses only a record the table
  // no longer holds, which reads as a deleted slot (its stale values stay
  // on the server).
  const bool found = numberReader_->SetToBookmark(bookmark, false, false);
  if (number > core_.table_->GetPhysicalRecordCount()) core_.RaiseNamedByDisplay(OSTRAK_FILECORRUPT);
  if (!found || numberReader_->GetCurRecord(buffer, false) != 0) {
    std::memset(buffer, 0, core_.Fields().RecordSize);
    buffer[0] = 1;
  }
}

void TOstrakRemote::Refresh() {
  RemoteStateCall(REQUEST_REFRESH, [&] { WritePositionValues(); });
}

void TOstrakRemote::LockTable() { RemoteStateCall(REQUEST_LOCKTABLE); }
void TOstrakRemote::UnlockTable() { RemoteCall(REQUEST_UNLOCKTABLE, {}, {}); }
bool TOstrakRemote::LockSemaphore(uint32_t number) { return RemoteSemaphoreCall(REQUEST_LOCKSEMAPHORE, number); }
bool TOstrakRemote::UnlockSemaphore(uint32_t number) { return RemoteSemaphoreCall(REQUEST_UNLOCKSEMAPHORE, number); }
void TOstrakRemote::FlushOSBuffers() { RemoteCall(REQUEST_FLUSHOSBUFFERS, {}, {}); }

int64_t TOstrakRemote::GetTableSize() {
  if (!core_.IsOpenNow()) return 0;
  // The request changes nothing the caller sees of the cursor.
  int64_t size = 0;
  RemoteCall(REQUEST_TABLESIZE, {}, [&] { size = ReadReplyI64(); });
  return size;
}

void TOstrakRemote::DeleteTable() {
  core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  RemoteCall(REQUEST_DELETETABLE, [&] { WriteRequestString(core_.tableName_); }, {});
}

void TOstrakRemote::EmptyTable() {
  core_.CommitBeforeTableChange();
  core_.CheckExclusive();
  core_.CheckWritable();
  core_.RequireOpen();
  RemoteStateCall(REQUEST_EMPTYTABLE);
}

void TOstrakRemote::SetToCursor(TOstrakCursor& source) {
  core_.RequireOpen();
  RemoteStateCall(REQUEST_SETTOCURSOR, [&] {
    WritePositionValues();
    WriteRequestU32(CoreOf(source).Remote().GetRemoteHandle());
    CoreOf(source).Remote().WritePositionValues();
  });
}

uint16_t TOstrakRemote::GetNextRecord(uint8_t* buffer) {
  core_.RequireOpen();
  return RemoteStepRecord(REQUEST_GETNEXTRECORD, buffer);
}

uint16_t TOstrakRemote::GetPriorRecord(uint8_t* buffer) {
  core_.RequireOpen();
  return RemoteStepRecord(REQUEST_GETPRIORRECORD, buffer);
}

uint32_t TOstrakRemote::StepRunLength(uint16_t code) {
  const uint32_t asked = std::max<uint32_t>(core_.RemoteReadAhead, 1);
  // Rows read ahead go stale only through a writer the server's cursor would
  // meet between two steps. An exclusive cursor has none: no other cursor can
  // open its table, and its own state-carrying requests end a kept run. So
  // while its walk goes on in one direction, each run asks for twice the one
  // before (a lap sheet's hundreds of rows in a few requests, a lookup's one
  // row in one); a shared cursor asks for the read-ahead it was given.
  if (!core_.Exclusive || GetLastRequestCode() != code) return stepRun_ = asked;
  const uint32_t entry = core_.Fields().RecordSize + core_.GetBookmarkSize() + 16;
  const uint64_t bound = std::max<uint64_t>(std::min<uint64_t>(kLongestStepRun, kStepRunBytes / entry), 1);
  stepRun_ = static_cast<uint32_t>(std::max<uint64_t>(asked, std::min<uint64_t>(uint64_t{stepRun_} * 2, bound)));
  return stepRun_;
}

uint16_t TOstrakRemote::RemoteStepRecord(uint16_t code, uint8_t* buffer) {
  // A next or prior request brings up to StepRunLength entries; the
  // following calls in the same direction are served from the kept reply
  // until it is used up or another request moved the cursor.
  if (GetRemoteReplyRemaining() == 0 || GetLastRequestCode() != code) {
    const uint32_t run = StepRunLength(code);
    RemoteCall(
        code,
        [&] {
          WritePositionValues();
          WriteRequestU32(run);
        },
        [&] {
          KeepReplyCopy();
          TakeRunOtherWritersMark();
        });
    ++core_.ReadAheadRequests;
  }
  uint8_t statusBytes[2];
  if (ReadRemoteReplyData(statusBytes, 2) != 2) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  const uint16_t status = GetLE16(statusBytes);
  ReadRemoteCursorStateFromCopy();
  std::vector<uint8_t> record(core_.Fields().RecordSize);
  if (ReadRemoteReplyData(record.data(), core_.Fields().RecordSize) != core_.Fields().RecordSize)
    core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  if (buffer != nullptr) {
    if (status == 0)
      std::memcpy(buffer, record.data(), core_.Fields().RecordSize);
    else
      core_.Edits().ClearRecordBuffer(buffer);
  }
  // The server stopped after the first entry that was not a record.
  if (status != 0) ReplyReadPosition = ReplyCopyTotal();
  return status;
}

uint16_t TOstrakRemote::ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return RemoteReadBlock(REQUEST_READFIRSTRECORDBLOCK, count, records, bookmarks, {});
}

uint16_t TOstrakRemote::ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return RemoteReadBlock(REQUEST_READNEXTRECORDBLOCK, count, records, bookmarks, {});
}

uint16_t TOstrakRemote::ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return RemoteReadBlock(REQUEST_READPRIORRECORDBLOCK, count, records, bookmarks, {});
}

uint16_t TOstrakRemote::ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return RemoteReadBlock(REQUEST_READLASTRECORDBLOCK, count, records, bookmarks, {});
}

uint16_t TOstrakRemote::ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return RemoteReadBlock(REQUEST_READABSOLUTERECORDBLOCK, count, records, bookmarks,
                         [&] { WriteRequestU32(static_cast<uint32_t>(recNo)); });
}

uint16_t TOstrakRemote::ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition,
                                                int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return RemoteReadBlock(REQUEST_READBOOKMARKRECORDBLOCK, count, records, bookmarks, [&] {
    WriteRequestU32(static_cast<uint32_t>(offset));
    WriteRequestData(bookmark, core_.GetBookmarkSize());
    WriteRequestU8(restorePosition ? 1 : 0);
  });
}

uint16_t TOstrakRemote::RemoteReadBlock(uint16_t code, int32_t& count, uint8_t* records, uint8_t* bookmarks,
                                        const std::function<void()>& values) {
  const uint32_t requested = static_cast<uint32_t>(std::max(count, 0));
  uint16_t status = 0;
  RemoteCall(
      code,
      [&] {
        if (values) values();
        WriteRequestU32(requested);
      },
      [&] {
        status = ReadReplyU16();
        ReadRemoteCursorState();
        const uint32_t delivered = ReadReplyU32();
        if (delivered > requested) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
        const uint64_t recordBytes = uint64_t{delivered} * core_.Fields().RecordSize;
        const uint64_t bookmarkBytes = uint64_t{delivered} * core_.GetBookmarkSize();
        if (recordBytes > UINT32_MAX || bookmarkBytes > UINT32_MAX) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
        ReadReplyExact(records, static_cast<uint32_t>(recordBytes));
        ReadReplyExact(bookmarks, static_cast<uint32_t>(bookmarkBytes));
        count = static_cast<int32_t>(delivered);
      });
  return status;
}

void TOstrakRemote::RemoteRecordChange(uint16_t code, uint8_t* buffer, std::initializer_list<bool> flags,
                                       bool withBlobs) {
  const std::vector<uint8_t> record = ServerRecordImage(buffer);
  RemoteStateCall(code, [&] {
    WritePositionValues();
    WriteRequestRecord(record.data());
    for (bool flag : flags) WriteRequestU8(flag ? 1 : 0);
    if (withBlobs) WriteModifiedRemoteBlobs();
  });
  // The server posted the BLOBs; the client's copies of them are done.
  if (withBlobs && core_.table_->GetBlobFieldCount() > 0) core_.Blobs().FreeAllBlobs(true, true);
}

// Filters. The server keeps the filter on its cursor; the client keeps the
// filter object for its callback, flags and the server's handle.

void TOstrakRemote::AddRemoteFilter(TOstrakFilter& filter, bool ownsTree) {
  const bool olderServer = GetRemoteEngineVersion() < kFilterFlagsVersion;
  if (filter.IsCallback) {
    RemoteCall(
        REQUEST_ADDCALLBACKFILTER,
        [&] {
          WriteRequestU8(filter.EvaluateLast ? 1 : 0);
          if (olderServer) WriteRequestU8(0);
          WriteRequestU8(filter.UseStatistics ? 1 : 0);
        },
        [&] { filter.RemoteHandle = ReadReplyU32(); });
    return;
  }
  // The tree goes already rewritten; older servers number its kinds the
  // older way, so the copy sent is downgraded, never the filter's own tree.
  std::vector<uint8_t> bytes = SaveExprTree(filter.Tree);
  if (IsOlderExprPeer(GetRemoteEngineVersion())) {
    TOstrakExprToken* copy = nullptr;
    LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), copy);
    DowngradeExprTokenKinds(copy);
    bytes = SaveExprTree(copy);
    FreeExprTree(copy);
  }
  RemoteCall(
      REQUEST_ADDEXPRFILTER,
      [&] {
        WriteRequestU32(static_cast<uint32_t>(bytes.size()));
        WriteRequestData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        WriteRequestU8(ownsTree ? 1 : 0);
        WriteRequestU8(filter.EvaluateLast ? 1 : 0);
        if (olderServer) WriteRequestU8(0);
        WriteRequestU8(filter.UseStatistics ? 1 : 0);
      },
      [&] {
        filter.RemoteHandle = ReadReplyU32();
        filter.OptimizeLevel = ReadReplyU8();
      });
}

void TOstrakRemote::RemoteFilterCall(uint16_t code, uint32_t remoteHandle) {
  RemoteCall(
      code,
      [&] {
        WritePositionValues();
        WriteRequestU32(remoteHandle);
      },
      [&] {
        if (code == REQUEST_ACTIVATEFILTER && GetRemoteEngineVersion() >= kFilterBuildTimeVersion) {
          uint8_t time[8];
          ReadReplyExact(time, 8);
          core_.View().ServerBuildTime(GetLEDouble(time));
        }
        ReadRemoteCursorState();
      });
}

// Open.

void TOstrakRemote::OpenRemote(bool replyReceived) {
  if (replyReceived) {
    ReadOpenReply();
  } else {
    RemoteCall(
        REQUEST_OPENCURSOR,
        [&] {
          WriteRequestString(core_.tableName_);
          WriteRequestU8(core_.Exclusive ? 1 : 0);
          WriteRequestU8(core_.ReadOnly ? 1 : 0);
        },
        [&] { ReadOpenReply(); });
  }
  core_.LocaleID = core_.table_->GetLocaleID();
  core_.SortTable = &core_.Engine().GetLocaleSortTable(core_.LocaleID);
  core_.Fields().TakeTableLayout();
  for (auto& r : core_.RecordBuffers) r = core_.AllocRecordBuffer();
  core_.View().ServerViewOpened();
  core_.SelectIndex(remoteOpenIndex_);
  // The state's bookmark was read before its index was known.
  if (RemoteBookmark.size() != core_.GetBookmarkSize()) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
}

void TOstrakRemote::ReadOpenReply() {
  // A definition block opens with a 1-byte value, the cursor state with a
  // 4-byte one. The server sends the block when its table was opened for the
  // first time in the session; it is loaded when this table has no headers
  // yet (or the open takes no hold) and read past otherwise.
  if (PeekReplyValueLength() == 1) {
    TSessionReplyReader reader(RemoteSession());
    const bool takesHold = core_.ResultSet == core_.SqlSource;
    if (!core_.table_->RemoteHeadersRead || !takesHold) {
      core_.table_->ReadRemoteHeaders(reader);
    } else {
      TOstrakTableManager scratch(core_.database_);
      scratch.ReadRemoteHeaders(reader);
    }
  }
  if (!core_.table_->RemoteHeadersRead) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  if (core_.table_->ReadOnly) core_.ReadOnly = true;
  core_.TableAccess().TakeFilesReadOnly();
  ReadRemoteCursorState();
  remoteOpenIndex_ = ReadReplyU8();
}

uint32_t TOstrakRemote::PeekReplyValueLength() const {
  const TOstrakRemoteMessage& reply = RemoteSession().Reply();
  const uint32_t at = reply.ReadPosition();
  if (uint64_t{at} + 4 > reply.Header.TotalLength) return 0;
  return GetLE32(reply.Bytes() + at);
}

// A cursor over a remote statement's result.

void TOstrakRemote::ReadRemoteCursorInfo() {
  RemoteHandle = ReadReplyU32();
  core_.SetTableName(ReadReplyString());
  core_.Exclusive = ReadReplyU8() != 0;
  core_.TemporaryTable = ReadReplyU8() != 0;
  core_.ResultSet = ReadReplyU8() != 0;
  core_.SqlSource = ReadReplyU8() != 0;
}

void TOstrakRemote::ReadRemoteFieldDefs() {
  const uint16_t count = ReadReplyU16();
  if (count > kMaxFields) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  std::vector<TOstrakFieldDesc> definitions(count);
  std::vector<TOstrakExprToken*> trees(count, nullptr);
  auto freeTrees = [&] {
    for (TOstrakExprToken*& t : trees) FreeExprTree(t);
  };
  try {
    std::array<uint8_t, kFieldDescSize> image;
    for (uint16_t i = 0; i < count; ++i) {
      ReadReplyExact(image.data(), kFieldDescSize);
      DecodeRemoteFieldDesc(image.data(), definitions[i]);
      if (definitions[i].Calculated() != 0) trees[i] = ReadRemoteExpression();
    }
    core_.Fields().SetFieldDefs(definitions, trees);
  } catch (...) {
    freeTrees();
    throw;
  }
  FreeOwnedTrees();
  ownedTrees_ = std::move(trees);
}

TOstrakExprToken* TOstrakRemote::ReadRemoteExpression() {
  const uint32_t size = ReadReplyU32();
  if (size > RemoteSession().Reply().Header.TotalLength) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  std::vector<uint8_t> bytes(size);
  ReadReplyExact(bytes.data(), size);
  TOstrakExprToken* tree = nullptr;
  LoadExprTree(bytes.data(), static_cast<int32_t>(size), tree);
  try {
    if (IsOlderExprPeer(GetRemoteEngineVersion())) UpgradeExprTokenKinds(tree);
    core_.PrepareFilterExpression();
    CheckLoadedExprTree(tree, *core_.Verifier, false);
  } catch (...) {
    FreeExprTree(tree);
    core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  }
  return tree;
}

void TOstrakRemote::FreeOwnedTrees() {
  for (TOstrakExprToken*& t : ownedTrees_) FreeExprTree(t);
  ownedTrees_.clear();
}

// The steps the parts listed before this one reach through the core.

TOstrakSessionManager& TOstrakCursorCore::RemoteSession() const { return Remote().RemoteSession(); }
void TOstrakCursorCore::RemoteCall(uint16_t code, const std::function<void()>& values,
                                   const std::function<void()>& reply) {
  Remote().RemoteCall(code, values, reply);
}
uint32_t TOstrakCursorCore::ReadReplyU32() { return Remote().ReadReplyU32(); }
std::string TOstrakCursorCore::ReadReplyString() { return Remote().ReadReplyString(); }
void TOstrakCursorCore::FreeRemoteFieldTrees() { Remote().FreeOwnedTrees(); }
uint32_t TOstrakCursorCore::RemoteRecordCount() const { return Remote().RecordCount(); }
bool TOstrakCursorCore::IsServerPositioned() const { return Remote().IsServerPositioned(); }
void TOstrakCursorCore::MarkServerPositioned() { Remote().MarkServerPositioned(); }

}  // namespace ostrak

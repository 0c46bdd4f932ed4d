// Shared steps of the cursor, table, BLOB, filter and statement requests
// (see ServerCursorSupport.h).
#include "dbengine/server/ServerCursorSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "dbengine/core/DatabaseRights.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/server/ServerCallbacks.h"
#include "dbengine/storage/TableManager.h"
#include "dbengine/util/LocaleStringList.h"

namespace ostrak {

namespace {

// A count with this value means that no stop word list was sent. It differs from a count of 0,
// which is a list that was given and is empty.
constexpr uint32_t kDefaultStopWords = 0xFFFFFFFFu;
// Full-text parameters of a table: far below what a message holds.
constexpr uint32_t kMaxStopWords = 1u << 20;

// The data pointer must have been made from an IOstrakServerConnection pointer, as CallbackMethod
// does. A pointer to a derived class stored directly could have another address, and this cast
// would not correct it.
IOstrakServerConnection& ConnectionOf(void* data) { return *static_cast<IOstrakServerConnection*>(data); }

void SteppedProgressProc(void* data, const std::string& step, uint16_t percent) {
  CallbackSteppedProgress(ConnectionOf(data), step, percent);
}
void LogProc(void* data, const std::string& text) { CallbackLog(ConnectionOf(data), text); }
void ProgressProc(void* data, uint16_t percent) { CallbackProgress(ConnectionOf(data), percent); }
// Both flags are passed on by reference, so the client's answer lands directly in the engine's
// variables.
void DataLostProc(void* data, uint8_t cause, const std::string& context, bool& continueOn, bool& stopAsking) {
  CallbackDataLost(ConnectionOf(data), cause, context, continueOn, stopAsking);
}
void QueryProgressProc(void* data, uint16_t percent, bool& abort) {
  // The present value goes along as an argument, and the answer replaces it.
  abort = CallbackQueryProgress(ConnectionOf(data), percent, abort);
}
void RecordErrorProc(void* data, uint32_t recordNumber, uint16_t recordSize, uint8_t* record, uint8_t* current,
                     const std::exception& error, uint8_t kind, bool valuesRead, uint8_t& action) {
  // The order of the arguments differs from this procedure's own: both record images come first,
  // then their size, then the record number.
  action = CallbackStreamError(ConnectionOf(data), record, current, recordSize, recordNumber, kind,
                               valuesRead ? 1 : 0, error);
}

// Callback filters outlive the request that made them, so they ask the
// session's current connection (a re-connected client gets the question).
// Each names its own handle, so the client asks the matching filter of its
// cursor; the filter keeps this target alive.
struct TFilterTarget {
  // Not owned. The session has to outlive the filter, which calls through this pointer each time a
  // record is tested.
  TOstrakServerSession* Session = nullptr;
  // Stays 0 until AddFilter has handed out the filter's number.
  uint32_t Handle = 0;
};

bool FilterProc(void* data, TOstrakCursor* cursor, uint16_t recordSize, const uint8_t* record,
                uint32_t /*recordNumber: the question names the filter instead*/) {
  const auto& target = *static_cast<const TFilterTarget*>(data);
  IOstrakServerConnection* c = target.Session->Connection();
  // With no client connected there is nobody to ask, so the answer is false without a callback.
  if (c == nullptr) return false;
  return CallbackFilterRecord(*c, record, recordSize, target.Handle, cursor != nullptr ? cursor->GetRemoteHandle() : 0);
}

// Pairs a callback with its data. The function's type is lost in the cast, so whoever calls it
// must use exactly the signature the procedure has; the compiler can no longer check this.
template <class F>
TOstrakMethodRef Method(F* code, void* data) {
  return TOstrakMethodRef{reinterpret_cast<void*>(code), data};
}

void CharSetToText(const TOstrakCharSet& set, std::string& text) {
  text.clear();
  // Starts at 1, so character 0 is left out and the text has at most 255 characters, the limit
  // ReadTextIndexParams sets for reading one. The counter is an int because an 8-bit one could
  // never reach 256.
  for (int c = 1; c < 256; ++c)
    if (set.Contains(static_cast<uint8_t>(c))) text.push_back(static_cast<char>(c));
}

// Collects the fields by position and sends them by number: positions holding the numbers 3, 1, 2
// go out as 1, 2, 3. The pointers are sorted and not the table's fields, so the table keeps its
// order. No count is written here.
void WriteFieldDefsInNumberOrder(IOstrakServerConnection& c, TOstrakTableManager& table) {
  std::vector<const TOstrakFieldDesc*> fields;
  for (uint32_t p = 1; p <= table.GetFieldCount(); ++p) fields.push_back(table.GetFieldDef(p));
  std::stable_sort(fields.begin(), fields.end(),
                   [](const TOstrakFieldDesc* a, const TOstrakFieldDesc* b) { return a->Number() < b->Number(); });
  uint8_t image[kFieldDescSize];
  for (const TOstrakFieldDesc* field : fields) {
    EncodeRemoteFieldDesc(*field, image);
    c.WriteValue(image, sizeof image);
  }
}

}  // namespace

// For values that break the layout of a request, such as a count beyond its limit. Callers go on
// to use the checked value without a return, so this must not come back to them.
void RaiseMalformedRequest() { GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS); }
// For a request that can be read but asks for something this cursor cannot do, such as an
// operation on a table that is not open.
void RaiseInvalidRequest() { GetEngineManager()->RaiseError(OSTRAK_REMOTEINVREQUEST); }

// Called once the operation has succeeded, so an error raised before it leaves no half-written
// reply with a success status.
void BeginReply(TOstrakRequestContext& x) {
  x.Connection.SetReplyStatus(0);
  x.Connection.ResetReply();
}

// ------------------------------------------------------------ the cursor

TOstrakCursor& TOstrakCursorRequest::Lookup(TOstrakRequestContext& x, uint32_t handle, bool forRemoval) {
  // The result is dereferenced at once, so an unknown handle has to be refused inside
  // GetRequestCursor.
  return *static_cast<TOstrakCursor*>(x.Session.GetRequestCursor(handle, forRemoval));
}

// A cursor whose table open or creation failed part way may still say it
// is open; without its table it has no record buffer to serve from either.
static bool HasOpenTable(const TOstrakCursor& cursor) { return cursor.IsOpen() && cursor.Table() != nullptr; }

// Requests that move the cursor or read its record: a cursor that was
// created but never opened has no record buffer or position to serve them.
static bool NeedsOpenCursor(uint16_t code) {
  // Several of these requests carry no client position, so the check in ReadPosition would not
  // catch them; the constructor asks here instead.
  switch (code) {
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_SETTORECNO:
    case REQUEST_GETCURRECORD:
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
    case REQUEST_REFRESH:
    case REQUEST_SETTOBOOKMARK:
    case REQUEST_TEXTINDEXPARAMS:
      return true;
    default:
      return false;
  }
}

// The cursor handle is the first value of such a request, so it is read here before the handler
// reads its own. The marks are built from Cursor, which must therefore be declared ahead of them
// in the class. If a check in the body throws, the members already built are destroyed and both
// marks end.
TOstrakCursorRequest::TOstrakCursorRequest(TOstrakRequestContext& x, uint16_t code, bool forRemoval)
    : Cursor(Lookup(x, ReadU32(x.Connection), forRemoval)),
      cursorMark_(x.Session, static_cast<TOstrakHandleObject*>(&Cursor)),
      databaseMark_(x.Session, static_cast<TOstrakHandleObject*>(Cursor.Database())) {
  if (NeedsOpenCursor(code) && !HasOpenTable(Cursor)) RaiseInvalidRequest();
  const int32_t right = RequiredDatabaseRight(code);
  // The check needs the cursor's database, so it comes after the lookup; codes without a required
  // right skip it.
  if (right != NoDatabaseRight) x.Session.CheckRight(Cursor.Database(), right);
}

void TOstrakCursorRequest::ReadOtherWritersAsk(IOstrakServerConnection& c) {
  // Must be called after the handler's last other value, since what is still left in the request
  // is taken as the ask. A request that has ended counts as no, and the test on the left keeps
  // ReadU8 from reading past its end.
  markAsked_ = c.RequestValuesLeft() && ReadU8(c) != 0;
}

void TOstrakCursorRequest::WriteOtherWritersMark(IOstrakServerConnection& c) {
  // Without the ask nothing is written and the cursor's mark is not taken either, so the reply
  // keeps its older layout.
  if (!markAsked_) return;
  WriteU8(c, Cursor.TakeOtherWritersMark() ? 1 : 0);
}

// ------------------------------------------------------------ values

TOstrakClientPosition ReadPosition(IOstrakServerConnection& c, const TOstrakCursor& cursor) {
  // A position needs a bookmark and a record to stand on.
  if (!HasOpenTable(cursor)) RaiseInvalidRequest();
  // The position is only read here, in the order bookmark, begin flag, end flag. Moving the cursor
  // is left to SyncPosition, so a handler can read its remaining values first.
  TOstrakClientPosition position;
  position.Bookmark = ReadBookmark(c, cursor);
  position.Bof = ReadU8(c) != 0;
  position.Eof = ReadU8(c) != 0;
  return position;
}

void SyncPosition(TOstrakCursor& cursor, const TOstrakClientPosition& position) {
  cursor.SyncToBookmark(position.Bookmark.data(), position.Bof, position.Eof);
}

static std::vector<uint8_t> ReadBytes(IOstrakServerConnection& c, size_t size) {
  // ReadExact settles the length, so the callers below can pass the result on as a buffer of
  // exactly the cursor's size.
  const std::string bytes = ReadExact(c, size);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> ReadRecord(IOstrakServerConnection& c, const TOstrakCursor& cursor) {
  return ReadBytes(c, cursor.GetRecordSize());
}

std::vector<uint8_t> ReadBookmark(IOstrakServerConnection& c, const TOstrakCursor& cursor) {
  return ReadBytes(c, cursor.GetBookmarkSize());
}

std::vector<uint8_t> ReadKey(IOstrakServerConnection& c, const TOstrakCursor& cursor) {
  // Room for the longest key the cursor builds, whatever the index.
  std::vector<uint8_t> key = ReadBytes(c, cursor.KeySize());
  // If the cursor's key size is 20, the client sends 20 bytes and the rest of the buffer is zeros.
  key.resize(kMaxKeyBufferSize, 0);
  return key;
}

std::vector<TOstrakFieldDesc> ReadFieldDefs(IOstrakServerConnection& c, uint32_t capacity) {
  const uint16_t count = ReadU16(c);
  // The capacity is the caller's limit, and a count equal to it is still accepted. The check
  // stands before the vector is sized.
  if (count > capacity) RaiseMalformedRequest();
  std::vector<TOstrakFieldDesc> fields(count);
  for (auto& field : fields) {
    const std::string image = ReadExact(c, kFieldDescSize);
    DecodeRemoteFieldDesc(reinterpret_cast<const uint8_t*>(image.data()), field);
  }
  return fields;
}

// The image is copied as it came, while field definitions are decoded one by one.
TOstrakIndexDesc ReadIndexDef(IOstrakServerConnection& c) {
  const std::string image = ReadExact(c, kIndexDescSize);
  TOstrakIndexDesc index;
  std::memcpy(index.Bytes.data(), image.data(), kIndexDescSize);
  return index;
}

// Returns false when the client sent no stop word list; stopWords is then left as the caller
// passed it. The two character sets are read in both cases, because they are in the request either
// way.
bool ReadTextIndexParams(IOstrakServerConnection& c, TOstrakLocaleStringList& stopWords,
                         TOstrakCharSet& spaceChars, TOstrakCharSet& includeChars) {
  const uint32_t count = ReadU32(c);
  const bool given = count != kDefaultStopWords;
  // Each word is a value of its own: a count beyond the message ends at its
  // end (15002), and no list is reserved from it.
  if (given && count > kMaxStopWords) RaiseMalformedRequest();
  for (uint32_t i = 0; given && i < count; ++i) stopWords.Add(ReadString(c));
  // Both sets are emptied first, so characters the caller had in them do not mix with the
  // client's.
  spaceChars = TOstrakCharSet{};
  includeChars = TOstrakCharSet{};
  for (unsigned char ch : ReadString(c, 255)) spaceChars.Include(ch);
  for (unsigned char ch : ReadString(c, 255)) includeChars.Include(ch);
  return given;
}

void WriteCharSet(IOstrakServerConnection& c, const TOstrakCharSet& set) {
  std::string text;
  CharSetToText(set, text);
  WriteString(c, text);
}

// ------------------------------------------------------------ replies

void WriteCursorState(IOstrakServerConnection& c, TOstrakCursor& cursor) {
  // The order and widths are part of the protocol. Apart from the bookmark they come to 5 * 4 + 8
  // + 4 + 2 = 34 bytes, which kStateBytes in the cursor requests repeats; a value added here must
  // be added there too, or runs are clamped too loosely.
  WriteU32(c, cursor.GetRecNo());
  WriteU32(c, cursor.GetPhysicalRecNo());
  WriteU32(c, cursor.GetRecordCount());
  WriteU32(c, cursor.GetPhysicalRecordCount());
  WriteU32(c, cursor.GetLastAutoIncValue());
  WriteF64(c, cursor.GetLastUpdated());
  WriteU32(c, cursor.GetTableRecordCount());
  std::vector<uint8_t> bookmark(cursor.GetBookmarkSize());
  cursor.GetBookmark(bookmark.data());
  c.WriteValue(bookmark.data(), bookmark.size());
  WriteU8(c, cursor.IsBof() ? 1 : 0);
  WriteU8(c, cursor.IsEof() ? 1 : 0);
}

// Serves requests made of a handle, a position and a name. The operation runs on the synced cursor
// and writes nothing itself, since the reply is begun after it returns.
void ServeNamedOnPosition(TOstrakRequestContext& x, uint16_t code,
                          const std::function<void(TOstrakCursor&, const std::string& name)>& operation) {
  TOstrakCursorRequest r(x, code);
  const TOstrakClientPosition p = ReadPosition(x.Connection, r.Cursor);
  const std::string name = ReadString(x.Connection);
  SyncPosition(r.Cursor, p);
  operation(r.Cursor, name);
  BeginReply(x);
  WriteCursorState(x.Connection, r.Cursor);
}

bool FirstHoldOfTable(const TOstrakCursor& cursor) {
  // True while exactly one holder has the table, so it must be asked after the open, when this
  // cursor's own hold is counted.
  return cursor.Table() != nullptr && cursor.Table()->HoldCount == 1;
}

void WriteTableDefinition(IOstrakServerConnection& c, TOstrakCursor& cursor, uint32_t rights) {
  TOstrakTableManager& table = *cursor.Table();
  // A user who may not write sees a read-only table; then the table's
  // files-read-only flag, which the client's table takes as its own (an
  // exclusive open must stay writable there).
  WriteU8(c, (rights & kDataChangeRights) == 0 || table.ReadOnly || table.FilesReadOnly ? 1 : 0);
  WriteU8(c, table.FilesReadOnly ? 1 : 0);
  // One buffer serves the data, index and BLOB headers in turn. It is cleared before each use, so
  // bytes one header leaves unset do not carry over from the one before.
  uint8_t header[kTableHeaderSize] = {};
  std::string text;
  cursor.GetDataHeader(header, text);
  c.WriteValue(header, sizeof header);
  // Clients older than 41600 do not expect this value; sending it would shift everything they read
  // after it.
  if (c.ClientVersion() >= 41600) WriteString(c, text);
  std::fill(text.begin(), text.end(), '\0');
  WriteFieldDefsInNumberOrder(c, table);
  std::memset(header, 0, sizeof header);
  cursor.GetIndexHeader(header);
  c.WriteValue(header, sizeof header);
  // The cap keeps the loop below the text index slot, which is written on its own afterwards. With
  // two secondary indexes the slots 0, 1 and 2 go out, then the text index.
  const uint32_t secondary = std::min<uint32_t>(table.GetSecondaryIndexCount(), kTextIndexSlot - 1);
  for (uint32_t slot = 0; slot <= secondary; ++slot) c.WriteValue(cursor.GetIndexDef(slot).Bytes.data(), kIndexDescSize);
  c.WriteValue(cursor.GetIndexDef(kTextIndexSlot).Bytes.data(), kIndexDescSize);
  std::memset(header, 0, sizeof header);
  cursor.GetBlobHeader(header);
  c.WriteValue(header, sizeof header);
}

// ------------------------------------------------------------ callbacks

TOstrakCursorCallbacks::TOstrakCursorCallbacks(IOstrakServerConnection& c, TOstrakCursor& cursor,
                                               const TWanted& wanted)
    : cursor_(cursor) {
  // A callback the client did not want becomes an empty method. The others hold the address of c,
  // so the connection must outlive this object.
  auto method = [&c](bool wanted, uint16_t kind) { return wanted ? CallbackMethod(kind, c) : TOstrakMethodRef{}; };
  cursor_.SetCallbacks(method(wanted.SteppedProgress, sckSteppedProgress), method(wanted.Log, sckLog),
                       method(wanted.Progress, sckProgress), method(wanted.DataLost, sckDataLost));
  cursor_.SetRecordErrorCallback(method(wanted.StreamError, sckStreamError));
}

TOstrakCursorCallbacks::~TOstrakCursorCallbacks() {
  // The cursor stays on after the request, so its callbacks are cleared before they can point at a
  // connection that is no longer there.
  cursor_.SetCallbacks({}, {}, {}, {});
  cursor_.SetRecordErrorCallback({});
}

TOstrakMethodRef CallbackMethod(uint16_t kind, IOstrakServerConnection& c) {
  void* data = &c;
  // The case decides the procedure's signature, so each kind must be paired with the procedure its
  // caller expects. An unknown kind gives an empty method, not an error.
  switch (kind) {
    case sckProgress:
      return Method(&ProgressProc, data);
    case sckQueryProgress:
      return Method(&QueryProgressProc, data);
    case sckSteppedProgress:
      return Method(&SteppedProgressProc, data);
    case sckLog:
      return Method(&LogProc, data);
    case sckDataLost:
      return Method(&DataLostProc, data);
    case sckStreamError:
      return Method(&RecordErrorProc, data);
    default:
      return TOstrakMethodRef{};
  }
}

uint32_t AddClientCallbackFilter(TOstrakCursor& cursor, TOstrakServerSession& session, bool evaluateLast,
                                 bool useStatistics) {
  // Allocated on the heap so that its address stays the same after this function returns; the
  // filter is given that address as callback data.
  auto target = std::make_shared<TFilterTarget>();
  target->Session = &session;
  uint32_t handle = 0;
  // A new filter is inactive: nothing asks it before its handle is set.
  cursor.AddFilter(nullptr, nullptr, false, Method(&FilterProc, target.get()), evaluateLast, useStatistics, false,
                   false, handle);
  target->Handle = handle;
  // The filter takes over the ownership here. Moving the shared pointer leaves the target where it
  // is, so the address given to AddFilter stays valid for as long as the filter keeps it.
  cursor.GetFilter(handle)->CallbackData = std::move(target);
  return handle;
}

}  // namespace ostrak

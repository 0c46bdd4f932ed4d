// What the cursor, table, BLOB, filter and statement requests share: the
// cursor a request names, the client's position, fixed-size values, the
// cursor state and the table-definition block, and the callbacks a request
// installs for its own duration. Internal to the server's request handlers.
//
// Rules kept:
// - A cursor is looked up in the request's own session, the right is checked
//   on its database, and cursor and database stay marked busy while the
//   request runs, so a request nested in a callback cannot close or free
//   either.
// - A cursor created but never opened serves no request that moves it,
//   reads its record or carries a position (11308).
// - Every fixed-size value from a client (bookmark, record, key, definition)
//   is read at exactly its size, else 15002; counts are clamped or checked in
//   64 bits before anything is allocated from them.
// - Nothing a client sends is used until all of a request's values are read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/server/ServerRequests.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

class TOstrakCursor;
class TOstrakLocaleStringList;
struct TOstrakCharSet;

[[noreturn]] void RaiseMalformedRequest();  // 15002
[[noreturn]] void RaiseInvalidRequest();    // 11308

// Status 0 and an empty reply.
void BeginReply(TOstrakRequestContext& x);

// The request's connection: the handlers read and write through it on
// nearly every line, hence the short name.
inline IOstrakServerConnection& C(TOstrakRequestContext& x) { return x.Connection; }

// The cursor named by the request's first value.
class TOstrakCursorRequest {
 public:
  // `forRemoval`: the cursor is about to be closed or freed.
  TOstrakCursorRequest(TOstrakRequestContext& x, uint16_t code, bool forRemoval = false);
  TOstrakCursor& Cursor;
  // The other-writers mark (RemoteReplyMarksOtherWriters, Cursor.h): the
  // ask, a byte after the request's values from clients that know it, and
  // the reply's last value when asked: whether the cursor built its view
  // again for another writer's change since its last mark (so also in a
  // request whose reply has none).
  void ReadOtherWritersAsk(IOstrakServerConnection& c);
  void WriteOtherWritersMark(IOstrakServerConnection& c);

 private:
  static TOstrakCursor& Lookup(TOstrakRequestContext& x, uint32_t handle, bool forRemoval);
  TOstrakServerSession::TBusyMark cursorMark_;
  TOstrakServerSession::TBusyMark databaseMark_;
  bool markAsked_ = false;
};

// The position block: the client's bookmark (exactly the cursor's current
// bookmark size) and its before-first and after-last marks.
struct TOstrakClientPosition {
  std::vector<uint8_t> Bookmark;
  bool Bof = false;
  bool Eof = false;
};
TOstrakClientPosition ReadPosition(IOstrakServerConnection& c, const TOstrakCursor& cursor);
void SyncPosition(TOstrakCursor& cursor, const TOstrakClientPosition& position);

std::vector<uint8_t> ReadRecord(IOstrakServerConnection& c, const TOstrakCursor& cursor);
std::vector<uint8_t> ReadBookmark(IOstrakServerConnection& c, const TOstrakCursor& cursor);
// A key of the current index's key size.
std::vector<uint8_t> ReadKey(IOstrakServerConnection& c, const TOstrakCursor& cursor);
// A u16 count (at most `capacity`), then that many 768-byte definitions.
std::vector<TOstrakFieldDesc> ReadFieldDefs(IOstrakServerConnection& c, uint32_t capacity);
TOstrakIndexDesc ReadIndexDef(IOstrakServerConnection& c);
// A u32 count; 0 when the count was -1 (the defaults asked for).
bool ReadTextIndexParams(IOstrakServerConnection& c, TOstrakLocaleStringList& stopWords,
                         TOstrakCharSet& spaceChars, TOstrakCharSet& includeChars);
void WriteCharSet(IOstrakServerConnection& c, const TOstrakCharSet& set);

void WriteCursorState(IOstrakServerConnection& c, TOstrakCursor& cursor);
// Status 0 and the cursor's state.
inline void ReplyState(TOstrakRequestContext& x, TOstrakCursor& cursor) {
  BeginReply(x);
  WriteCursorState(C(x), cursor);
}
// Bytes as one length-prefixed value.
inline void WriteBytes(IOstrakServerConnection& c, const std::vector<uint8_t>& bytes) {
  c.WriteValue(bytes.data(), bytes.size());
}
// A positioned request whose one further value is a name: the cursor is
// synchronised, `operation` runs with the name, the reply is the state.
void ServeNamedOnPosition(TOstrakRequestContext& x, uint16_t code,
                          const std::function<void(TOstrakCursor&, const std::string& name)>& operation);
// The table-definition block as an open reply or a statement's result
// carries it; `rights` are the session's rights on the cursor's database.
void WriteTableDefinition(IOstrakServerConnection& c, TOstrakCursor& cursor, uint32_t rights);
// Whether the session's table manager holds the cursor's table exactly once.
bool FirstHoldOfTable(const TOstrakCursor& cursor);

// Installs the asked cursor callbacks (each reaching the request's
// connection) and removes them again whatever happens.
class TOstrakCursorCallbacks {
 public:
  struct TWanted {
    bool SteppedProgress = false, Log = false, Progress = false, DataLost = false, StreamError = false;
  };
  TOstrakCursorCallbacks(IOstrakServerConnection& c, TOstrakCursor& cursor, const TWanted& wanted);
  ~TOstrakCursorCallbacks();
  TOstrakCursorCallbacks(const TOstrakCursorCallbacks&) = delete;
  TOstrakCursorCallbacks& operator=(const TOstrakCursorCallbacks&) = delete;

 private:
  TOstrakCursor& cursor_;
};

// The method the engine calls for callback `kind` (2 to 6 or 8), asking
// connection `c`.
TOstrakMethodRef CallbackMethod(uint16_t kind, IOstrakServerConnection& c);

// Adds a callback filter to `cursor` whose callback asks whichever
// connection `session` has when it runs, naming the filter by its handle;
// returns that handle.
uint32_t AddClientCallbackFilter(TOstrakCursor& cursor, TOstrakServerSession& session, bool evaluateLast,
                                 bool useStatistics);

// The handler tables of the cursor, table, BLOB and filter, and statement
// requests.
void AddCursorRequestHandlers(TOstrakRequestHandler* table);
void AddTableRequestHandlers(TOstrakRequestHandler* table);
void AddBlobFilterRequestHandlers(TOstrakRequestHandler* table);
void AddSqlRequestHandlers(TOstrakRequestHandler* table);

}  // namespace ostrak

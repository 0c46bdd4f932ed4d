// The table and index maintenance requests of a remote client: create,
// alter, repair, upgrade, empty, delete, rename, optimise and copy a table,
// import and export text, load and save record streams, add and delete
// indexes. Each goes through a cursor of the session.
//
// Rules kept beyond ServerCursorSupport.h:
// - At most 1024 field definitions for a create, 1023 for alter, import
//   and export; at most 30 secondary indexes; a stop-word list is read word
//   by word, never reserved from its count.
// - The callbacks the client asks for live on the cursor for the request
//   only (TOstrakCursorCallbacks); the cursor operation's own relay flags
//   are passed false, since they only tell a server what to relay.
// - File and table names reach the cursor's own server rules (the table key
//   of one component, names confined to the database folders).
#include <algorithm>

#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/server/ServerCursorSupport.h"
#include "dbengine/util/LocaleStringList.h"

namespace ostrak {

namespace {

// Turns each maintenance request into one operation on a cursor. A handler builds a
// TOstrakCursorRequest for its code, takes the cursor from it, reads its values in the order they
// were sent, prepares the cursor, runs the operation and only then replies. Requests for a whole
// table go through NameTable and are answered without cursor state; import, export, the streams
// and the index additions first move the cursor to the client's position and send its state back.
// The read order is part of the protocol, so a value skipped or read twice shifts all that follow.
// AddTableRequestHandlers links the request codes to the handlers.
constexpr uint32_t kCreateFieldCapacity = 1024, kAlterFieldCapacity = 1023;
constexpr uint8_t kMaxSecondaryIndexes = 30;
// With the full 30 secondary indexes, ReadDefinitions fills slots 0 to 30 in its loop, which
// leaves slot 31 as the one the loop can never reach.
constexpr uint32_t kIndexSlots = 32;
constexpr uint8_t kStreamErrorMode = 2;

bool Flag(TOstrakRequestContext& x) { return ReadU8(C(x)) != 0; }
// The version test must stay on the left: an older client sends no such byte, and reading one
// would take the first byte of whatever comes next. In AddIndex, for example, a client of version
// 42400 asked for 42500 gets false and nothing is read.
bool FlagFrom(TOstrakRequestContext& x, int64_t version) { return C(x).ClientVersion() >= version && Flag(x); }

// The table a whole-table request works on. Its client checked the
// operation's exclusive access before sending; the server's cursor takes the
// table the same way (SetTableName refuses an open cursor).
void NameTable(TOstrakCursor& cursor, const std::string& name) {
  cursor.SetTableName(name);
  // Set after the name, so a cursor that refuses the name keeps the modes it had.
  cursor.Exclusive = true;
  cursor.ReadOnly = false;
}

// The definition part of create and alter: fields, secondary count, the
// index definitions 0..n and the full-text index's.
struct TDefinitions {
  std::vector<TOstrakFieldDesc> Fields;
  uint8_t SecondaryCount = 0;
  // Sized in full from the start, because the slots are assigned by number and not appended; those
  // no definition is read for keep their default value.
  std::vector<TOstrakIndexDesc> Indexes = std::vector<TOstrakIndexDesc>(kIndexSlots);
};

// Raises on a bad count before the caller has touched the cursor, since both callers name the
// table only after this returns.
TDefinitions ReadDefinitions(IOstrakServerConnection& c, uint32_t fieldCapacity) {
  TDefinitions d;
  d.Fields = ReadFieldDefs(c, fieldCapacity);
  d.SecondaryCount = ReadU8(c);
  // The count is one byte and could say up to 255, while the loop below writes slots 0 to count
  // without a check of its own. A count of 40 would write past the 32 entries.
  if (d.SecondaryCount > kMaxSecondaryIndexes) RaiseMalformedRequest();
  // The bound is inclusive because slot 0 comes on top of the secondary indexes: a count of 2
  // reads three definitions, into slots 0, 1 and 2.
  for (uint32_t slot = 0; slot <= d.SecondaryCount; ++slot) d.Indexes[slot] = ReadIndexDef(c);
  // Read whatever the count was, even when it is 0, so the definition must be present in every
  // create and alter request.
  d.Indexes[kTextIndexSlot] = ReadIndexDef(c);
  return d;
}

// Table attributes as create and alter take them.
struct TAttributes {
  uint32_t Locale = 0;
  uint16_t Major = 0, Minor = 0;
  bool Encrypted = false;
  std::string Password, Description;
  uint32_t IndexPageSize = 0, BlobBlockSize = 0, LastAutoInc = 0;
  TOstrakLocaleStringList StopWords;
  bool StopWordsGiven = false;
  TOstrakCharSet Space, Include;

  ~TAttributes() { std::fill(Password.begin(), Password.end(), '\0'); }
};

// Holds just the run of values create and alter have in common; the flags around it differ, so
// each handler reads its own.
void ReadAttributes(IOstrakServerConnection& c, TAttributes& a) {
  a.Locale = ReadU32(c);
  a.Major = ReadU16(c);
  a.Minor = ReadU16(c);
  a.Encrypted = ReadU8(c) != 0;
  a.Password = ReadString(c);
  a.Description = ReadString(c);
  a.IndexPageSize = ReadU32(c);
  a.BlobBlockSize = ReadU32(c);
  a.LastAutoInc = ReadU32(c);
  // Kept apart from the list so the handlers can pass a null pointer when no stop words were
  // given, which an empty list alone could not tell them.
  a.StopWordsGiven = ReadTextIndexParams(c, a.StopWords, a.Space, a.Include);
}

void CreateTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_CREATETABLE);
  const std::string name = ReadString(C(x));
  const bool temporary = Flag(x);
  TAttributes a;
  ReadAttributes(C(x), a);
  const bool replace = Flag(x);
  TDefinitions d = ReadDefinitions(C(x), kCreateFieldCapacity);
  // Comes after the last read, so a request refused while its definitions are read leaves the
  // cursor's name and modes alone.
  NameTable(r.Cursor, name);
  r.Cursor.TemporaryTable = temporary;
  // The field and index lists are moved out of d here, so d must not be used for them afterwards.
  r.Cursor.CreateTable(a.Locale, a.Major, a.Minor, a.Encrypted, a.Password, a.Description, a.IndexPageSize,
                       a.BlobBlockSize, a.LastAutoInc, a.StopWordsGiven ? &a.StopWords : nullptr, a.Space, a.Include,
                       replace, std::move(d.Fields), d.SecondaryCount, std::move(d.Indexes), false);
  BeginReply(x);
}

void AlterTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_ALTERTABLE);
  const std::string name = ReadString(C(x));
  TAttributes a;
  ReadAttributes(C(x), a);
  const bool noBackup = Flag(x);
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.Progress = Flag(x);
  wanted.DataLost = Flag(x);
  TDefinitions d = ReadDefinitions(C(x), kAlterFieldCapacity);
  NameTable(r.Cursor, name);
  TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
  // LastAutoInc is read as unsigned but passed on as signed here, unlike in create: 0xFFFFFFFF
  // arrives as -1.
  r.Cursor.AlterTable(a.Locale, a.Major, a.Minor, a.Encrypted, a.Password, a.Description, a.IndexPageSize,
                      a.BlobBlockSize, static_cast<int32_t>(a.LastAutoInc), a.StopWordsGiven ? &a.StopWords : nullptr,
                      a.Space, a.Include, noBackup, false, false, std::move(d.Fields), d.SecondaryCount,
                      std::move(d.Indexes));
  BeginReply(x);
}

void RepairTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_REPAIRTABLE);
  const std::string name = ReadString(C(x));
  // Variables in one declaration are initialised from left to right, so the first byte is
  // verifyOnly and the second assignStamps. Function arguments have no such fixed order, so these
  // reads must not be folded into the RepairTable call.
  const bool verifyOnly = Flag(x), assignStamps = Flag(x);
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.SteppedProgress = Flag(x);
  wanted.Log = Flag(x);
  // Follows the two callback flags in the request, so it cannot be read together with the other
  // repair options above.
  const bool forceRebuild = Flag(x);
  NameTable(r.Cursor, name);
  bool result;
  {
    // The inner block takes the callbacks off the cursor before the reply is begun; result is
    // declared outside it to outlive them.
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
    result = r.Cursor.RepairTable(verifyOnly, assignStamps, false, false, forceRebuild);
  }
  BeginReply(x);
  WriteU8(C(x), result ? 1 : 0);
}

void UpgradeTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_UPGRADETABLE);
  const std::string name = ReadString(C(x));
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.SteppedProgress = Flag(x);
  wanted.Log = Flag(x);
  NameTable(r.Cursor, name);
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
    r.Cursor.UpgradeTable(false, false);
  }
  BeginReply(x);
}

// Reads no name and does not call NameTable: it empties the table the cursor already has, and the
// client gets the cursor's new state.
void EmptyTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_EMPTYTABLE);
  r.Cursor.EmptyTable();
  ReplyState(x, r.Cursor);
}

void DeleteTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_DELETETABLE);
  NameTable(r.Cursor, ReadString(C(x)));
  r.Cursor.DeleteTable();
  BeginReply(x);
}

void RenameTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_RENAMETABLE);
  // The current name comes first, then the new one. Only the current name goes to NameTable; the
  // new one is just an argument of the rename.
  const std::string name = ReadString(C(x)), newName = ReadString(C(x));
  NameTable(r.Cursor, name);
  r.Cursor.RenameTable(newName);
  BeginReply(x);
}

void OptimizeTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_OPTIMIZETABLE);
  const std::string name = ReadString(C(x)), indexName = ReadString(C(x));
  const bool noBackup = Flag(x);
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.Progress = Flag(x);
  NameTable(r.Cursor, name);
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
    r.Cursor.OptimizeTable(indexName, noBackup, false);
  }
  BeginReply(x);
}

// The names read here are arguments of the copy. They do not go through NameTable, since the
// cursor must keep its own table as the source.
void CopyTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_COPYTABLE);
  const std::string database = ReadString(C(x)), table = ReadString(C(x));
  const bool copyIndexes = Flag(x);
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.Progress = Flag(x);
  const bool copyData = FlagFrom(x, 43500);
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
    r.Cursor.CopyTable(database, table, copyIndexes, false, copyData);
  }
  ReplyState(x, r.Cursor);
}

// Import and export share their values.
struct TTextTransfer {
  TOstrakClientPosition Position;
  std::string FileName, DateFormat, TimeFormat;
  char Delimiter = 0, DecimalChar = 0;
  std::vector<TOstrakFieldDesc> Fields;
  // One entry per element of Fields, pointing into that vector, with null for a skipped column:
  // three definitions with the second one empty give first, null, third. Changing the size of
  // Fields or copying this struct would leave the pointers aimed at the wrong storage, so it is
  // filled in place by reference.
  std::vector<const TOstrakFieldDesc*> FieldPointers;
  bool FirstLineNames = false;
  TOstrakCursorCallbacks::TWanted Wanted;
};

void ReadTextTransfer(TOstrakRequestContext& x, const TOstrakCursor& cursor, TTextTransfer& t) {
  // Sent first but only kept here; the handlers apply it with SyncPosition once all the other
  // values are in.
  t.Position = ReadPosition(C(x), cursor);
  t.FileName = ReadString(C(x));
  t.Delimiter = static_cast<char>(ReadU8(C(x)));
  t.Fields = ReadFieldDefs(C(x), kAlterFieldCapacity);
  // A client sends a nil entry (a column the import skips) as an empty
  // definition: it stays nil here.
  for (const auto& field : t.Fields)
    t.FieldPointers.push_back(field.Number() == 0 && field.Name().empty() ? nullptr : &field);
  t.DateFormat = ReadString(C(x));
  t.TimeFormat = ReadString(C(x));
  t.DecimalChar = static_cast<char>(ReadU8(C(x)));
  t.FirstLineNames = Flag(x);
  t.Wanted.Progress = Flag(x);
}

void ImportTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_IMPORTTABLE);
  TTextTransfer t;
  ReadTextTransfer(x, r.Cursor, t);
  SyncPosition(r.Cursor, t.Position);
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, t.Wanted);
    // The count includes the skipped columns, as both lists have the same length. With at most
    // 1023 fields the cast to 16 bits loses nothing.
    r.Cursor.ImportTable(t.FileName, t.Delimiter, static_cast<uint16_t>(t.Fields.size()), t.FieldPointers.data(),
                         kAlterFieldCapacity, t.DateFormat, t.TimeFormat, t.DecimalChar, t.FirstLineNames, false);
  }
  ReplyState(x, r.Cursor);
}

void ExportTable(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_EXPORTTABLE);
  TTextTransfer t;
  ReadTextTransfer(x, r.Cursor, t);
  SyncPosition(r.Cursor, t.Position);
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, t.Wanted);
    r.Cursor.ExportTable(t.FileName, t.Delimiter, static_cast<uint16_t>(t.Fields.size()), t.FieldPointers.data(),
                         t.DateFormat, t.TimeFormat, t.DecimalChar, t.FirstLineNames, false);
  }
  ReplyState(x, r.Cursor);
}

void LoadFromStream(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_LOADFROMSTREAM);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const uint32_t size = ReadU32(C(x));
  // The size is later passed as a signed 32-bit number, where 0x80000000 would turn negative.
  // Checking before ReadExact also refuses such a request without reading its data.
  if (size > INT32_MAX) RaiseMalformedRequest();
  const std::string stream = ReadExact(C(x), size);
  // Clients before 41700 send no mode byte and get mode 0, which also rules out the stream error
  // callback below.
  const uint8_t mode = C(x).ClientVersion() >= 41700 ? ReadU8(C(x)) : 0;
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.Progress = Flag(x);
  // FlagFrom must stand before the mode test. The other way round, a mode other than 2 would skip
  // the read and leave the flag's byte behind in the request.
  wanted.StreamError = FlagFrom(x, 41700) && mode == kStreamErrorMode;
  SyncPosition(r.Cursor, p);
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
    r.Cursor.LoadFromStream(reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int32_t>(size), mode, false,
                            false);
  }
  ReplyState(x, r.Cursor);
}

void SaveToStream(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_SAVETOSTREAM);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const uint8_t mode = C(x).ClientVersion() >= 41700 ? ReadU8(C(x)) : 0;
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.Progress = Flag(x);
  SyncPosition(r.Cursor, p);
  std::vector<uint8_t> stream;
  int32_t size = 0;
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
    r.Cursor.SaveToStream(stream, size, mode, false);
  }
  // Never more than the buffer holds and never negative: a size of 500 with 300 bytes in the
  // buffer sends 300, and a size of -1 sends none.
  const size_t length = std::min(static_cast<size_t>(std::max(size, 0)), stream.size());
  BeginReply(x);
  // The length goes ahead of the bytes because the cursor state follows them directly, and the
  // client needs it to find where that state starts.
  WriteU32(C(x), static_cast<uint32_t>(length));
  C(x).WriteValue(stream.data(), length);
  WriteCursorState(C(x), r.Cursor);
}

// Both kinds of index share one request layout; primary only picks the cursor method, and code
// must be the request code that belongs to it.
void AddIndex(TOstrakRequestContext& x, uint16_t code, bool primary) {
  TOstrakCursorRequest r(x, code);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const TOstrakIndexDesc definition = ReadIndexDef(C(x));
  TOstrakCursorCallbacks::TWanted wanted;
  wanted.Progress = Flag(x);
  wanted.DataLost = FlagFrom(x, 42500);
  SyncPosition(r.Cursor, p);
  {
    TOstrakCursorCallbacks callbacks(C(x), r.Cursor, wanted);
    if (primary)
      r.Cursor.AddPrimaryIndex(definition, false, false, false);
    else
      r.Cursor.AddSecondaryIndex(definition, false, false, false);
  }
  ReplyState(x, r.Cursor);
}

// The handler table takes functions of the context alone, so these two supply the code and the
// kind.
void AddPrimaryIndex(TOstrakRequestContext& x) { AddIndex(x, REQUEST_ADDPRIMARYINDEX, true); }
void AddSecondaryIndex(TOstrakRequestContext& x) { AddIndex(x, REQUEST_ADDSECONDARYINDEX, false); }

void DeleteIndex(TOstrakRequestContext& x) {
  // The shared helper does the reading and the reply, and is told which cursor method to run
  // through the member pointer.
  ServeNamedOnPosition(x, REQUEST_DELETEINDEX, &TOstrakCursor::DeleteIndex);
}

void DeleteAllIndexes(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_DELETEALLINDEXES);
  SyncPosition(r.Cursor, ReadPosition(C(x), r.Cursor));
  r.Cursor.DeleteAllIndexes();
  ReplyState(x, r.Cursor);
}

}  // namespace

// Writes only the slots of its own codes and leaves the others as they are, so the array must
// reach past the highest code used here. Each code must match the one its handler gives to
// TOstrakCursorRequest, and a new handler needs a line here, as nothing outside can name it.
void AddTableRequestHandlers(TOstrakRequestHandler* t) {
  t[REQUEST_CREATETABLE] = CreateTable;
  t[REQUEST_ALTERTABLE] = AlterTable;
  t[REQUEST_REPAIRTABLE] = RepairTable;
  t[REQUEST_UPGRADETABLE] = UpgradeTable;
  t[REQUEST_EMPTYTABLE] = EmptyTable;
  t[REQUEST_DELETETABLE] = DeleteTable;
  t[REQUEST_RENAMETABLE] = RenameTable;
  t[REQUEST_OPTIMIZETABLE] = OptimizeTable;
  t[REQUEST_COPYTABLE] = CopyTable;
  t[REQUEST_IMPORTTABLE] = ImportTable;
  t[REQUEST_EXPORTTABLE] = ExportTable;
  t[REQUEST_LOADFROMSTREAM] = LoadFromStream;
  t[REQUEST_SAVETOSTREAM] = SaveToStream;
  t[REQUEST_ADDPRIMARYINDEX] = AddPrimaryIndex;
  t[REQUEST_ADDSECONDARYINDEX] = AddSecondaryIndex;
  t[REQUEST_DELETEINDEX] = DeleteIndex;
  t[REQUEST_DELETEALLINDEXES] = DeleteAllIndexes;
}

}  // namespace ostrak

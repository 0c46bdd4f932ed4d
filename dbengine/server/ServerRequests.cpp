// The main port's request table and the session requests' handlers (see
// ServerRequests.h).
#include "dbengine/server/ServerRequests.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dbengine/core/DatabaseRights.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/server/ProcedureParams.h"
#include "dbengine/server/ServerCallbacks.h"
#include "dbengine/server/ServerCursorSupport.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Dispatches the requests of the server's main port: a code is looked up in a table of function
// pointers, and the handler found reads its parameters from the connection, does the work through
// the session or the host, and writes the reply. ServeSessionRequest drives this path and turns an
// exception from a handler into an error reply, so handlers report most failures by throwing. A
// code must be listed in kMainPortCodes to be served, whatever the table holds. The table is
// indexed directly by code, so this size must stay above the highest listed code, now 1360.
constexpr uint16_t kCodeCount = 1400;
// "The procedure '%s' does not exist on the database server at '%s'".
constexpr uint16_t kProcedureNotAllowed = 11300;

// Every code the main port serves.
constexpr uint16_t kMainPortCodes[] = {
    0,    1,    10,   20,   30,                                                          // connection
    40,   41,   50,   60,   70,   80,   90,   100,  110,  120,  130,  131,  132,  133,   // session
    840,  900,  901,  990,  1090, 1100, 1240, 1250, 1251,                              //
    140,  150,  160,  170,  180,  190,  200,  210,  220,  230,  240,  250,  260,  270,   // cursor
    280,  290,  300,  310,  320,  330,  340,  350,  360,  370,  380,  390,  400,  410,   //
    420,  430,  440,  450,  451,  710,  1270, 1280, 1290, 1300, 1310, 1320, 1330, 1340,  //
    1350, 1360,                                                                        //
    470,  480,  490,  500,  510,  520,  530,  540,  550,  560,  570,  580,  590,  600,   // maintenance
    610,  620,  630,                                                                   //
    640,  650,  660,  670,  680,  690,  700,  720,  730,  740,  750,  760,               // BLOB, filter
    790,  800,  810,  820,  830};                                                      // statements

// Pairs a request code with the database right that RequestDatabase demands for it. A code without
// an entry yields NoDatabaseRight, which skips the check, so a new request that needs a right must
// be added to kRights as well as to the handler table.
struct TRight {
  uint16_t code;
  int32_t right;
};
// Starting a transaction (110) and locking a table (390) hold every writer
// of the tables up: only a user who may change rows does either. An export
// (570) writes a file into the database's folder, as a backup does.
constexpr TRight kRights[] = {
    {150, 0},  {270, 1},  {560, 1},  {580, 1},  {1340, 1}, {280, 2}, {1350, 2}, {290, 3}, {510, 3},
    {1360, 3}, {470, 4},  {550, 4},  {600, 4},  {610, 4},  {830, 4}, {480, 5},  {520, 6}, {620, 6},
    {630, 6},  {530, 7},  {490, 8},  {500, 8},  {540, 8},  {131, 9}, {132, 10}, {133, 10},
    {570, kWriteFileRight}, {110, kDataChangeRight}, {390, kDataChangeRight}};

std::array<TOstrakRequestHandler, kCodeCount>& Handlers();

// ------------------------------------------------------------ helpers

[[noreturn]] void Raise(TOstrakRequestContext& x, uint16_t code, const std::string& database = {},
                        const std::string& procedure = {}) {
  // The four empty arguments keep the procedure name in its own later position; the parameters are
  // positional, so dropping one would put the name into a different slot.
  x.Host.Engine().RaiseError(code, x.Host.ServerName(), x.Session.UserName(), database, {}, {}, {}, {}, procedure);
}

// Marks the reply as successful and empties it. Handlers call it once the work that may throw is
// done and before their first Write call, because anything written earlier would be discarded by
// the reset.
void Succeed(TOstrakRequestContext& x) {
  x.Connection.SetReplyStatus(0);
  x.Connection.ResetReply();
}

// Reads the database handle from the request, so it must run before a handler reads its other
// parameters. The code passed in selects the right to check and has to be the handler's own. The
// check comes before any work on the database and ends the request by throwing.
TOstrakDatabaseManager* RequestDatabase(TOstrakRequestContext& x, uint16_t code) {
  TOstrakDatabaseManager* database = x.Session.GetRequestDatabase(ReadU32(x.Connection));
  const int32_t right = RequiredDatabaseRight(code);
  if (right != NoDatabaseRight) x.Session.CheckRight(database, right);
  return database;
}

// ------------------------------------------------------------ handlers

void SessionParams(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  // Each declarator is a full expression, so these reads happen strictly left to right, matching
  // the order of the bytes in the request. The same reads placed as arguments of one call would
  // have no guaranteed order.
  const uint8_t forceFlush = ReadU8(c), strict = ReadU8(c), retries = ReadU8(c);
  const uint16_t waitTime = ReadU16(c);
  const uint8_t protocol = ReadU8(c);
  const uint16_t steps = ReadU16(c);
  TOstrakSessionManager& s = x.Session.EngineSession();
  s.SetForceBufferFlush(forceFlush != 0);
  s.SetStrictChangeDetection(strict != 0);
  s.SetLockRetryCount(retries);
  s.SetLockWaitTime(waitTime);
  // Zero selects pessimistic locking and every other value optimistic, so an unexpected byte is
  // not rejected.
  s.SetLockProtocol(protocol == 0 ? lpPessimistic : lpOptimistic);
  s.SetProgressSteps(steps);
  Succeed(x);
}

void DeleteAllMemoryTables(TOstrakRequestContext& x) {
  // The client names its memory database; only this session's own is ever
  // touched, so the text is read and ignored.
  ReadString(x.Connection);
  x.Session.DeleteMemoryTables();
  Succeed(x);
}

void GetTableNames(TOstrakRequestContext& x) {
  TOstrakDatabaseManager* database = RequestDatabase(x, REQUEST_GETTABLENAMES);
  std::vector<std::string> names;
  // The names are gathered before the reply is begun, so a failure here leaves no half-written
  // list behind.
  database->GetTableNames(names);
  Succeed(x);
  WriteStringList(x.Connection, names);
}

void OpenDataDirectory(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  const std::string name = ReadString(c);
  // Clients below 41700 do not send this byte, and reading it anyway would run past their request.
  // A client at 41600 therefore gets 0, which opens with the last argument false.
  const uint8_t openFlag = c.ClientVersion() >= 41700 ? ReadU8(c) : 0;
  std::string directory;
  x.Session.GetDatabaseDirectory(name, directory);  // 11294 when not allowed
  // Its rights are the session's, asked at every check (RightsOn).
  TOstrakDatabaseManager* database =
      x.Session.EngineSession().OpenDataDirectory(name, directory, true, true, openFlag != 0);
  Succeed(x);
  // The handle sent here is what the client passes back in later requests, where RequestDatabase
  // or CloseDataDirectory turns it into the database again.
  WriteU32(c, static_cast<uint32_t>(database->Handle));
  WriteU8(c, database->KeepTablesOpen ? 1 : 0);
}

void CloseDataDirectory(TOstrakRequestContext& x) {
  // Looks the handle up directly instead of through RequestDatabase, so closing consults no entry
  // of kRights.
  TOstrakDatabaseManager* database = x.Session.GetRequestDatabase(ReadU32(x.Connection), true);
  x.Session.EngineSession().CloseDataDirectory(database, true);
  Succeed(x);
}

void AddPassword(TOstrakRequestContext& x) {
  x.Session.EngineSession().AddPassword(ReadString(x.Connection));
  Succeed(x);
}

void RemovePassword(TOstrakRequestContext& x) {
  x.Session.EngineSession().RemovePassword(ReadString(x.Connection));
  Succeed(x);
}

void RemoveAllPasswords(TOstrakRequestContext& x) {
  x.Session.EngineSession().RemoveAllPasswords();
  Succeed(x);
}

void StartTransaction(TOstrakRequestContext& x) {
  TOstrakDatabaseManager* database = RequestDatabase(x, REQUEST_STARTTRANS);
  // Older clients send no list; an empty list means every table.
  const std::vector<std::string> tables =
      x.Connection.ClientVersion() >= 40600 ? ReadStringList(x.Connection) : std::vector<std::string>();
  database->StartTransaction(false, tables);
  Succeed(x);
}

void CommitTransaction(TOstrakRequestContext& x) {
  TOstrakDatabaseManager* database = RequestDatabase(x, REQUEST_COMMITTRANS);
  // The end flag travels first, then the flush flag.
  const uint8_t end = ReadU8(x.Connection), forceFlush = ReadU8(x.Connection);
  database->Commit(forceFlush != 0, end != 0, false);
  Succeed(x);
}

void RollbackTransaction(TOstrakRequestContext& x) {
  RequestDatabase(x, REQUEST_ROLLBACKTRANS)->Rollback(false);
  Succeed(x);
}

// Installs the stepped-progress and log callbacks the client asked for on
// the database, and removes them again whatever happens.
class TBackupCallbacks {
 public:
  // The lambdas capture a plain pointer to the connection, so they must not outlive the request;
  // the destructor sees to that. A callback that was not asked for is left as it was.
  TBackupCallbacks(TOstrakRequestContext& x, TOstrakDatabaseManager* database, bool progress, bool log)
      : database_(database), mark_(x.Session, database) {
    IOstrakServerConnection* c = &x.Connection;
    if (progress)
      database_->OnProgress = [c](const std::string& step, uint16_t percent) {
        CallbackSteppedProgress(*c, step, percent);
      };
    if (log) database_->OnLog = [c](const std::string& text) { CallbackLog(*c, text); };
  }
  // Clears both callbacks, whether or not this object set them. The body runs before the members
  // are destroyed, so the callbacks are gone before mark_ is released.
  ~TBackupCallbacks() {
    database_->OnProgress = nullptr;
    database_->OnLog = nullptr;
  }

 private:
  TOstrakDatabaseManager* database_;
  // Held from construction until after the callbacks are cleared, so the mark spans the whole
  // backup or restore.
  TOstrakServerSession::TBusyMark mark_;
};

void Backup(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  TOstrakDatabaseManager* database = RequestDatabase(x, REQUEST_BACKUP);
  const std::string fileName = ReadString(c), description = ReadString(c);
  const uint8_t compression = ReadU8(c);
  const std::vector<std::string> tables = ReadStringList(c);
  const uint8_t progress = ReadU8(c), log = ReadU8(c);
  bool result;
  {
    TBackupCallbacks callbacks(x, database, progress != 0, log != 0);
    result = database->Backup(fileName, description, compression, tables, progress != 0, log != 0);
  }
  Succeed(x);
  // A false result still travels in a successful reply, as a 0 byte; only an exception gives the
  // client an error reply.
  WriteU8(c, result ? 1 : 0);
}

void BackupInfo(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  TOstrakDatabaseManager* database = RequestDatabase(x, REQUEST_BACKUPINFO);
  const std::string fileName = ReadString(c);
  std::string description;
  double backupTime = 0;
  std::vector<std::string> tables;
  const bool result = database->GetBackupInfo(fileName, description, backupTime, tables);
  Succeed(x);
  // The three values after the result are sent even when it is false, so the client can read the
  // same layout in both cases.
  WriteU8(c, result ? 1 : 0);
  WriteString(c, description);
  WriteF64(c, backupTime);
  WriteStringList(c, tables);
}

void Restore(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  TOstrakDatabaseManager* database = RequestDatabase(x, REQUEST_RESTORE);
  const std::string fileName = ReadString(c);
  const std::vector<std::string> tables = ReadStringList(c);
  const uint8_t progress = ReadU8(c), log = ReadU8(c);
  bool result;
  {
    TBackupCallbacks callbacks(x, database, progress != 0, log != 0);
    result = database->Restore(fileName, tables, progress != 0, log != 0);
  }
  Succeed(x);
  WriteU8(c, result ? 1 : 0);
}

void ChangePassword(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  const std::string userName = ReadString(c), password = ReadString(c);
  // The new password is a plain value: only an enciphered connection may
  // carry it.
  if (!c.ConnectionEncrypted()) Raise(x, OSTRAK_REMOTEENCRYPTREQ);
  // The host is asked for a password change only when the name is the session's own; the && keeps
  // a request naming another user from reaching TakePasswordChange.
  if (CompareTextIgnoreCase(userName, x.Session.UserName()) == 0 &&
      !x.Host.TakePasswordChange(userName)) {
    // Refused without an error line each time: the host logs a burst once.
    try {
      // Thrown and caught on the spot to get an exception object whose details can be written into
      // the reply. The handler then returns normally, so ServeSessionRequest packs this reply and
      // does not call SendErrorReply.
      Raise(x, OSTRAK_REMOTENOTAUTH);
    } catch (const std::exception& e) {
      c.ResetReply();
      c.WriteErrorInfo(e);
      c.SetReplyStatus(OSTRAK_REMOTENOTAUTH);
    }
    return;
  }
  // A name other than the session's own and a failed update end in the same error. The || stops at
  // a foreign name, so SetUserPassword runs only for the session's user.
  if (CompareTextIgnoreCase(userName, x.Session.UserName()) != 0 || !x.Host.SetUserPassword(x.Session.UserName(), password))
    x.Host.Engine().RaiseError(OSTRAK_REMOTENOUSER, {}, userName);
  Succeed(x);
}

void GetDatabaseNames(TOstrakRequestContext& x) {
  std::vector<std::string> names;
  x.Host.GetDatabaseNamesForUser(x.Session.UserName(), names);
  Succeed(x);
  WriteStringList(x.Connection, names);
}

void GetProcedureNames(TOstrakRequestContext& x) {
  std::vector<std::string> names;
  x.Host.GetProcedureNamesForUser(x.Session.UserName(), names);
  Succeed(x);
  WriteStringList(x.Connection, names);
}

void GetDatabaseUser(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  const std::string databaseName = ReadString(c), userName = ReadString(c);
  // A session may ask only about its own user, and the comparison ignores case. The lookup further
  // down uses the session's spelling of the name, not the request's.
  if (CompareTextIgnoreCase(userName, x.Session.UserName()) != 0)
    x.Host.Engine().RaiseError(OSTRAK_REMOTENODBUSER, {}, userName, databaseName);
  if (!x.Host.DatabaseExists(databaseName)) Raise(x, OSTRAK_REMOTENODB, databaseName);
  uint32_t rights = 0;
  if (!x.Host.GetDatabaseUser(databaseName, x.Session.UserName(), rights))
    Raise(x, OSTRAK_REMOTENODBUSER, databaseName);
  Succeed(x);
  WriteU32(c, rights);
}

void GetServerName(TOstrakRequestContext& x) {
  Succeed(x);
  WriteString(x.Connection, x.Host.ServerName());
}

void GetServerDescription(TOstrakRequestContext& x) {
  Succeed(x);
  WriteString(x.Connection, x.Host.ServerDescription());
}

void GetDateTime(TOstrakRequestContext& x) {
  Succeed(x);
  WriteF64(x.Connection, x.Host.LocalNow());
}

void GetUtcDateTime(TOstrakRequestContext& x) {
  Succeed(x);
  WriteF64(x.Connection, x.Host.UtcNow());
}

void Procedure(TOstrakRequestContext& x) {
  IOstrakServerConnection& c = x.Connection;
  TOstrakServerProcedureCall call;
  call.ProcedureName = ReadString(c);
  TOstrakProcedureParams in;
  ReadProcedureParams(c, in);
  // The parameters have already been read in full, but nothing has been executed yet; the check
  // has to stay ahead of CallServerProcedure.
  if (!x.Host.CanExecuteProcedure(x.Session.UserName(), call.ProcedureName))
    Raise(x, kProcedureNotAllowed, {}, call.ProcedureName);
  call.InParamCount = static_cast<uint16_t>(in.Definitions.size());
  // The call borrows its buffers: these pointers refer into in, and the output pointers into the
  // two vectors below. None of them may be resized or destroyed until the reply has been written.
  call.InFieldDefs = in.Definitions.data();
  call.InRecord = in.Record.data();
  call.InRecordSize = static_cast<int32_t>(in.Record.size());
  call.InTransfer = &in.Transfer;
  std::vector<TOstrakFieldDesc> outDefinitions(MaxProcedureParams);
  std::vector<uint8_t> outRecord(kMaxRecordSize + 1);
  call.OutFieldDefs = outDefinitions.data();
  call.OutRecord = outRecord.data();
  call.OutFieldDefCapacity = MaxProcedureParams;
  call.OutRecordCapacity = static_cast<int32_t>(outRecord.size());
  x.Session.EngineSession().CallServerProcedure(call);
  Succeed(x);
  // Guards the size reported by the procedure: a negative value such as -5 becomes 0, and one
  // larger than outRecord is cut to the buffer's size when passed on, so the writer is never told
  // to read beyond the record.
  const auto recordSize = static_cast<size_t>(call.OutRecordSize < 0 ? 0 : call.OutRecordSize);
  WriteProcedureParams(c, call.OutParamCount, outDefinitions.data(), outRecord.data(),
                       recordSize < outRecord.size() ? recordSize : outRecord.size(), [&](uint32_t handle) {
                         // Resolves a handle to bytes owned by call.OutTransfer, which lives until
                         // this function returns. An unknown handle yields an empty view instead
                         // of a null dereference.
                         const std::string* bytes = call.OutTransfer.Resolve(handle);
                         return bytes == nullptr ? std::string_view() : std::string_view(*bytes);
                       });
}

std::array<TOstrakRequestHandler, kCodeCount> MakeHandlers() {
  // Value initialization sets every entry to null, which is how FindRequestHandler's callers
  // recognize a code that has no handler.
  std::array<TOstrakRequestHandler, kCodeCount> table{};
  table[REQUEST_SESSIONPARAMS] = SessionParams;
  table[REQUEST_DELALLMEMTABLES] = DeleteAllMemoryTables;
  table[REQUEST_GETTABLENAMES] = GetTableNames;
  table[REQUEST_OPENDATADIR] = OpenDataDirectory;
  table[REQUEST_CLOSEDATADIR] = CloseDataDirectory;
  table[REQUEST_ADDPASSWORD] = AddPassword;
  table[REQUEST_DELPASSWORD] = RemovePassword;
  table[REQUEST_DELALLPASSWORDS] = RemoveAllPasswords;
  table[REQUEST_STARTTRANS] = StartTransaction;
  table[REQUEST_COMMITTRANS] = CommitTransaction;
  table[REQUEST_ROLLBACKTRANS] = RollbackTransaction;
  table[REQUEST_BACKUP] = Backup;
  table[REQUEST_BACKUPINFO] = BackupInfo;
  table[REQUEST_RESTORE] = Restore;
  table[REQUEST_CHANGEPASSWORD] = ChangePassword;
  table[REQUEST_GETDBNAMES] = GetDatabaseNames;
  table[REQUEST_GETPROCNAMES] = GetProcedureNames;
  table[REQUEST_GETDBUSER] = GetDatabaseUser;
  table[REQUEST_GETSERVERNAME] = GetServerName;
  table[REQUEST_GETSERVERDESC] = GetServerDescription;
  table[REQUEST_GETDATETIME] = GetDateTime;
  table[REQUEST_GETUTCDATETIME] = GetUtcDateTime;
  table[REQUEST_PROCEDURE] = Procedure;
  // These functions receive only a raw pointer to the table, so the codes they fill must be below
  // kCodeCount. They run last, so an entry they set replaces one assigned above for the same code.
  AddCursorRequestHandlers(table.data());
  AddTableRequestHandlers(table.data());
  AddBlobFilterRequestHandlers(table.data());
  AddSqlRequestHandlers(table.data());
  return table;
}

std::array<TOstrakRequestHandler, kCodeCount>& Handlers() {
  // Built on the first call, and the language guarantees that this happens once even with
  // concurrent callers. The reference returned is writable, which InstallRequestHandler relies on.
  static std::array<TOstrakRequestHandler, kCodeCount> table = MakeHandlers();
  return table;
}

}  // namespace

int32_t RequiredDatabaseRight(uint16_t code) {
  for (const auto& entry : kRights)
    if (entry.code == code) return entry.right;
  return NoDatabaseRight;
}

// Gives requests that can carry large contents, such as BLOBs, record blocks or statements, the
// full cap, and holds all others to the smaller limit. The result never exceeds cap, even when cap
// is below kSmallRequestInflation. A new request with a large body must be added to the list.
uint32_t RequestInflationLimit(uint16_t code, uint32_t cap) {
  switch (code) {
    case REQUEST_CREATETABLE:
    case REQUEST_ALTERTABLE:
    case REQUEST_IMPORTTABLE:
    case REQUEST_LOADFROMSTREAM:
    case REQUEST_ADDSECONDARYINDEX:
    case REQUEST_PUTBLOB:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_PREPARESTMT:
    case REQUEST_EXECUTESTMT:
    case REQUEST_PROCEDURE:
    case REQUEST_REFRESHRECORDBLOCK:
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK:
    case REQUEST_DELETERECORDBLOCK:
      return cap;
    default:
      return std::min(cap, kSmallRequestInflation);
  }
}

bool IsMainPortRequest(uint16_t code) {
  for (uint16_t served : kMainPortCodes)
    if (served == code) return true;
  return false;
}

TOstrakRequestHandler FindRequestHandler(uint16_t code) {
  // The range test protects the array index and the list test decides what is served: 1400 fails
  // the first, while 1000 would fit the table but is not listed. A listed code may still return
  // null if no handler was set.
  if (code >= kCodeCount || !IsMainPortRequest(code)) return nullptr;
  return Handlers()[code];
}

void ServeSessionRequest(uint16_t code, TOstrakRequestContext& context) {
  const TOstrakRequestHandler handler = FindRequestHandler(code);
  if (handler == nullptr) {
    context.Connection.SendInvalidRequestReply();
    return;
  }
  try {
    handler(context);
    // Packing sits inside the try block, so an exception raised by it is also answered with an
    // error reply. Exceptions not derived from std::exception pass through to the caller.
    context.Connection.PackReply();
  } catch (const std::exception& error) {
    context.Connection.SendErrorReply(error, context.Session.UserName(), context.AdditionalInfo);
  }
}

void InstallRequestHandler(uint16_t code, TOstrakRequestHandler handler) {
  // Replaces any handler already set and silently ignores a code that is out of range or not
  // listed. Installing null makes the code answer as an invalid request.
  if (code < kCodeCount && IsMainPortRequest(code)) Handlers()[code] = handler;
}

}  // namespace ostrak

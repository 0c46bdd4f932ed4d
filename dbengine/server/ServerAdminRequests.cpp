// The admin port's request handlers (see ServerAdminRequests.h).
#include "dbengine/server/ServerAdminRequests.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/server/ServerConfiguration.h"
#include "dbengine/server/ServerManager.h"

namespace ostrak {

namespace {

// Codes with a message but no symbolic name.
constexpr uint16_t kProcedureInvalid = 11299, kProcedureMissing = 11300, kProcedureExists = 11301,
                   kProcedureUserInvalid = 11302, kProcedureUserMissing = 11303, kProcedureUserExists = 11304,
                   kEventInvalid = 11305, kEventMissing = 11306, kEventExists = 11307;
// Clients from this version send and receive a user's connection limit.
constexpr int64_t kUserLimitVersion = 40900;
// Applies when the client is too old to send a limit, because ReadUser then leaves the field
// untouched.
constexpr uint16_t kDefaultUserConnections = 100;
// An administrator may not set a connection time-out below this (seconds).
constexpr uint16_t kMinConnectionTimeout = 60;

using TAdminHandler = void (*)(TOstrakAdminContext& x);

// The error contexts a refusal names.
struct TNames {
  // The order matters: UserNamed, DatabaseNamed, ProcedureNamed and EventNamed fill these by
  // position. A context left empty is handed to RaiseError as an empty string.
  std::string User, Database, Procedure, Event;
};

// Does not return. The exception leaves the handler at once and ServeAdminRequest turns it into
// the error reply, so code after a failed check can count on the check having passed.
[[noreturn]] void Raise(TOstrakAdminContext& x, uint16_t code, const TNames& names = {}) {
  x.Manager.Engine().RaiseError(code, x.Manager.ServerName(), names.User, names.Database, {}, {}, {}, {},
                                names.Procedure, names.Event);
}

// The condition is an ordinary argument, evaluated before the call, so handlers can pass the
// result of the change itself: the configuration is asked to do the work, and a false answer
// becomes the given code.
void RaiseUnless(TOstrakAdminContext& x, bool done, uint16_t code, const TNames& names = {}) {
  if (!done) Raise(x, code, names);
}

TNames UserNamed(const std::string& name) { return {name, {}, {}, {}}; }
TNames DatabaseNamed(const std::string& name) { return {{}, name, {}, {}}; }
TNames ProcedureNamed(const std::string& name) { return {{}, {}, name, {}}; }
TNames EventNamed(const std::string& name) { return {{}, {}, {}, name}; }

TOstrakServerConfiguration& Config(TOstrakAdminContext& x) { return x.Manager.Configuration(); }

// Begins a successful reply by dropping what the reply holds and setting status 0. It has to run
// before the first value is written, since a reset afterwards would discard that value. Handlers
// make their checks before it.
void Succeed(TOstrakAdminContext& x) {
  x.Connection.ResetReply();
  x.Connection.SetReplyStatus(0);
}

// Like the other Reply helpers, this starts the reply itself. Its arguments are computed before
// the call, so a getter that throws does so before the reply is begun. More values may be written
// after it, as GetSessionInfo does, but a second helper call would wipe the first one's value.
void ReplyList(TOstrakAdminContext& x, const std::vector<std::string>& names) {
  Succeed(x);
  WriteStringList(x.Connection, names);
}

void ReplyU8(TOstrakAdminContext& x, uint8_t value) {
  Succeed(x);
  WriteU8(x.Connection, value);
}

void ReplyU32(TOstrakAdminContext& x, uint32_t value) {
  Succeed(x);
  WriteU32(x.Connection, value);
}

void ReplyText(TOstrakAdminContext& x, const std::string& text) {
  Succeed(x);
  WriteString(x.Connection, text);
}

void ReplyF64(TOstrakAdminContext& x, double value) {
  Succeed(x);
  WriteF64(x.Connection, value);
}

// ------------------------------------------------------------ users

struct TUserValues {
  std::string Name, Password, Description;
  bool Administrator = false;
  uint16_t MaxConnections = kDefaultUserConnections;

  // Runs when the handler ends, whether it returns or a refusal's exception unwinds the stack, so
  // AddUser and ModifyUser need no clean-up of their own.
  ~TUserValues() { std::fill(Password.begin(), Password.end(), '\0'); }
};

// Shared by AddUser and ModifyUser, whose messages have one layout. The reads follow the order on
// the wire and cannot be rearranged.
void ReadUser(TOstrakAdminContext& x, TUserValues& user) {
  IOstrakServerConnection& c = x.Connection;
  user.Name = ReadString(c);
  user.Password = ReadString(c);
  user.Description = ReadString(c);
  user.Administrator = ReadU8(c) != 0;
  // The limit is the last field, so a message without it still lines up: version 40900 sends it,
  // while for 40899 nothing more is read and the value stays 100. GetUser applies the same test
  // when it answers.
  if (c.ClientVersion() >= kUserLimitVersion) user.MaxConnections = ReadU16(c);
}

void GetUserNames(TOstrakAdminContext& x) {
  std::vector<std::string> names;
  Config(x).GetUserNames(names);
  ReplyList(x, names);
}

void AddUser(TOstrakAdminContext& x) {
  TUserValues u;
  ReadUser(x, u);
  // No name is passed as context here, because the refusal is about the name being empty.
  RaiseUnless(x, !u.Name.empty(), OSTRAK_REMOTEINVUSER);
  // A false from the configuration is answered as a duplicate user, with the name in the error.
  RaiseUnless(x, Config(x).AddUser(u.Name, u.Password, u.Description, u.Administrator, u.MaxConnections),
              OSTRAK_REMOTEDUPUSER, UserNamed(u.Name));
  Succeed(x);
}

void ModifyUser(TOstrakAdminContext& x) {
  TUserValues u;
  ReadUser(x, u);
  // An empty password keeps the stored one: the password a client got is
  // always empty, and sending it back must not clear the real one.
  RaiseUnless(x, Config(x).ModifyUser(u.Name, u.Password, u.Description, u.Administrator, u.MaxConnections),
              OSTRAK_REMOTENOUSER, UserNamed(u.Name));
  Succeed(x);
}

void DeleteUser(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection);
  RaiseUnless(x, Config(x).DeleteUser(name), OSTRAK_REMOTENOUSER, UserNamed(name));
  Succeed(x);
}

void GetUser(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection);
  std::string hash, description;
  uint16_t maxConnections = 0;
  bool administrator = false;
  // The getter hands out the stored hash along with the other values. The result is kept in a
  // variable instead of being checked at once, so that the hash is overwritten before RaiseUnless
  // can leave the function.
  const bool found = Config(x).GetUser(name, hash, maxConnections, administrator, description);
  std::fill(hash.begin(), hash.end(), '\0');
  RaiseUnless(x, found, OSTRAK_REMOTENOUSER, UserNamed(name));
  Succeed(x);
  // The empty string keeps the password's place, so the client finds the description where it
  // expects it, in second position.
  WriteString(x.Connection, {});  // the password never leaves the server
  WriteString(x.Connection, description);
  WriteU8(x.Connection, administrator ? 1 : 0);
  if (x.Connection.ClientVersion() >= kUserLimitVersion) WriteU16(x.Connection, maxConnections);
}

// ------------------------------------------------------------ databases and procedures

bool IsReservedDatabaseName(const std::string& name) {
  // Case is ignored, so "MEMORY" is refused just like "Memory". AddDatabase is the caller, which
  // means the test applies when a name is created.
  return CompareTextIgnoreCase(name, "Memory") == 0 || CompareTextIgnoreCase(name, "Remote_Query") == 0;
}

void GetDatabaseNames(TOstrakAdminContext& x) {
  std::vector<std::string> names;
  // The list is asked for under the name of the user who sent the request, not for a user named in
  // the message.
  Config(x).GetDatabaseNamesForUser(x.UserName, false, names);
  ReplyList(x, names);
}

void AddDatabase(TOstrakAdminContext& x) {
  IOstrakServerConnection& c = x.Connection;
  // Declarators in one declaration are initialized from left to right, so these reads follow the
  // wire order. Written as arguments of a single call, they could run in another order and swap
  // the texts.
  const std::string name = ReadString(c), description = ReadString(c), directory = ReadString(c);
  RaiseUnless(x, !name.empty() && !IsReservedDatabaseName(name), OSTRAK_REMOTEINVDB);
  // AddDatabase returns false for more than one reason and this flag tells them apart: set, the
  // reply is OSTRAK_REMOTEINVDB; clear, it is OSTRAK_REMOTEDUPDB.
  bool directoryFailed = false;
  if (!Config(x).AddDatabase(name, description, directory, directoryFailed))
    Raise(x, directoryFailed ? OSTRAK_REMOTEINVDB : OSTRAK_REMOTEDUPDB, DatabaseNamed(name));
  Succeed(x);
}

void ModifyDatabase(TOstrakAdminContext& x) {
  IOstrakServerConnection& c = x.Connection;
  const std::string name = ReadString(c), description = ReadString(c), directory = ReadString(c);
  // Serves as in AddDatabase, except that a false result with the flag clear means a missing
  // database instead of a duplicate.
  bool directoryFailed = false;
  if (!Config(x).ModifyDatabase(name, description, directory, directoryFailed))
    Raise(x, directoryFailed ? OSTRAK_REMOTEINVDB : OSTRAK_REMOTENODB, DatabaseNamed(name));
  Succeed(x);
}

void GetDatabase(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection);
  std::string description, directory;
  RaiseUnless(x, Config(x).GetDatabase(name, description, directory), OSTRAK_REMOTENODB, DatabaseNamed(name));
  // The reply starts only after the lookup has succeeded. It holds the description and then the
  // directory; the name is not repeated, as the client sent it.
  Succeed(x);
  WriteString(x.Connection, description);
  WriteString(x.Connection, directory);
}

void GetProcedureNames(TOstrakAdminContext& x) {
  std::vector<std::string> names;
  Config(x).GetProcedureNamesForUser(x.UserName, true, names);
  ReplyList(x, names);
}

void AddProcedure(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection), description = ReadString(x.Connection);
  // Checked before the configuration is called, so an empty name gives kProcedureInvalid and not
  // kProcedureExists.
  RaiseUnless(x, !name.empty(), kProcedureInvalid);
  RaiseUnless(x, Config(x).AddProcedure(name, description), kProcedureExists, ProcedureNamed(name));
  Succeed(x);
}

void ModifyProcedure(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection), description = ReadString(x.Connection);
  // There is no separate test for an empty name here: whatever name the configuration turns down
  // is answered as missing.
  RaiseUnless(x, Config(x).ModifyProcedure(name, description), kProcedureMissing, ProcedureNamed(name));
  Succeed(x);
}

void GetProcedure(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection);
  std::string description;
  RaiseUnless(x, Config(x).GetProcedure(name, description), kProcedureMissing, ProcedureNamed(name));
  ReplyText(x, description);
}

// What databases and procedures share: named items with user entries and
// their rights, each kind with its own error codes and context.
struct TItemKind {
  // Tells ItemNames which context to fill with the item's name: the procedure when true, the
  // database when false.
  bool Procedure;
  // The codes for an absent item, an empty user name, an absent user entry and a user entry that
  // is already there.
  uint16_t Missing, UserInvalid, UserMissing, UserExists;
  // A plain function pointer, unlike the members below, because GetDatabase and GetProcedure take
  // different parameters. A captureless lambda brings each of them to this one signature.
  bool (*Exists)(TOstrakServerConfiguration& config, const std::string& name);
  // From here on the fields are pointers to configuration methods, called as
  // (config.*pointer)(...). This works because the database and procedure methods have matching
  // signatures; a change to one kind's parameters has to be made in the other kind too.
  bool (TOstrakServerConfiguration::*Delete)(const std::string& name);
  bool (TOstrakServerConfiguration::*UserNames)(const std::string& name, std::vector<std::string>& list);
  bool (TOstrakServerConfiguration::*AddUser)(const std::string& name, const std::string& user, uint32_t rights);
  bool (TOstrakServerConfiguration::*ModifyUser)(const std::string& name, const std::string& user, uint32_t rights);
  bool (TOstrakServerConfiguration::*DeleteUser)(const std::string& name, const std::string& user);
  bool (TOstrakServerConfiguration::*GetUser)(const std::string& name, const std::string& user, uint32_t& rights);
};

// The values are matched to TItemKind's fields by position. The four codes share one type, so
// swapping two of them would still compile and would just send the wrong error. The object has to
// stay at namespace scope with static storage, as the handler templates below take it as a
// reference argument.
constexpr TItemKind kDatabases{
    false,
    OSTRAK_REMOTENODB,
    OSTRAK_REMOTEINVDBUSER,
    OSTRAK_REMOTENODBUSER,
    OSTRAK_REMOTEDUPDBUSER,
    [](TOstrakServerConfiguration& config, const std::string& name) {
      // Fetched because the getter requires them, then dropped: just the result says whether the
      // database exists.
      std::string description, directory;
      return config.GetDatabase(name, description, directory);
    },
    &TOstrakServerConfiguration::DeleteDatabase,
    &TOstrakServerConfiguration::GetDatabaseUserNames,
    &TOstrakServerConfiguration::AddDatabaseUser,
    &TOstrakServerConfiguration::ModifyDatabaseUser,
    &TOstrakServerConfiguration::DeleteDatabaseUser,
    &TOstrakServerConfiguration::GetDatabaseUser};

// The procedure side of the same table, in the same field order. Its codes are the numeric
// constants at the top, since they have no symbolic names.
constexpr TItemKind kProcedures{
    true,
    kProcedureMissing,
    kProcedureUserInvalid,
    kProcedureUserMissing,
    kProcedureUserExists,
    [](TOstrakServerConfiguration& config, const std::string& name) {
      std::string description;
      return config.GetProcedure(name, description);
    },
    &TOstrakServerConfiguration::DeleteProcedure,
    &TOstrakServerConfiguration::GetProcedureUserNames,
    &TOstrakServerConfiguration::AddProcedureUser,
    &TOstrakServerConfiguration::ModifyProcedureUser,
    &TOstrakServerConfiguration::DeleteProcedureUser,
    &TOstrakServerConfiguration::GetProcedureUser};

// Builds the error context for either kind. The conditional yields the member itself, not a copy,
// so the assignment lands in names.Procedure or names.Database. Without a user argument the user
// context stays empty.
TNames ItemNames(const TItemKind& kind, const std::string& item, const std::string& user = {}) {
  TNames names;
  names.User = user;
  (kind.Procedure ? names.Procedure : names.Database) = item;
  return names;
}

// The configuration's user methods give a single false, which the callers report as a problem with
// the user entry. Asking for the item first keeps a mistyped database name from being answered as
// a missing or duplicate user.
void RequireItem(TOstrakAdminContext& x, const TItemKind& kind, const std::string& item) {
  RaiseUnless(x, kind.Exists(Config(x), item), kind.Missing, ItemNames(kind, item));
}

// The kind is a template argument and not a function parameter so that each instantiation has the
// signature of TAdminHandler and can be put in kHandlers directly.
template <const TItemKind& Kind>
void DeleteItem(TOstrakAdminContext& x) {
  const std::string item = ReadString(x.Connection);
  // RequireItem is not needed here: a false result is answered as the item missing, and there is
  // no user entry it could be confused with.
  RaiseUnless(x, (Config(x).*Kind.Delete)(item), Kind.Missing, ItemNames(Kind, item));
  Succeed(x);
}

template <const TItemKind& Kind>
void GetItemUserNames(TOstrakAdminContext& x) {
  const std::string item = ReadString(x.Connection);
  std::vector<std::string> names;
  // As in DeleteItem, a false result is reported about the item. An item without users is a
  // different case from a missing one as long as the configuration returns true for it.
  RaiseUnless(x, (Config(x).*Kind.UserNames)(item, names), Kind.Missing, ItemNames(Kind, item));
  ReplyList(x, names);
}

template <const TItemKind& Kind>
void AddItemUser(TOstrakAdminContext& x) {
  IOstrakServerConnection& c = x.Connection;
  const std::string item = ReadString(c), user = ReadString(c);
  const uint32_t rights = ReadU32(c);
  // The order of the checks decides which error the client sees. An empty user for an unknown
  // database gives OSTRAK_REMOTEINVDBUSER; a named user for that database gives OSTRAK_REMOTENODB;
  // if both names are good but the entry exists, the answer is OSTRAK_REMOTEDUPDBUSER.
  RaiseUnless(x, !user.empty(), Kind.UserInvalid);
  RequireItem(x, Kind, item);
  RaiseUnless(x, (Config(x).*Kind.AddUser)(item, user, rights), Kind.UserExists, ItemNames(Kind, item, user));
  Succeed(x);
}

template <const TItemKind& Kind>
void ModifyItemUser(TOstrakAdminContext& x) {
  IOstrakServerConnection& c = x.Connection;
  const std::string item = ReadString(c), user = ReadString(c);
  const uint32_t rights = ReadU32(c);
  // With the item known to exist, a false from the call below can be reported as a missing user
  // entry.
  RequireItem(x, Kind, item);
  RaiseUnless(x, (Config(x).*Kind.ModifyUser)(item, user, rights), Kind.UserMissing, ItemNames(Kind, item, user));
  Succeed(x);
}

template <const TItemKind& Kind>
void DeleteItemUser(TOstrakAdminContext& x) {
  const std::string item = ReadString(x.Connection), user = ReadString(x.Connection);
  RequireItem(x, Kind, item);
  // The error names both the item and the user, as the entry is identified by the pair.
  RaiseUnless(x, (Config(x).*Kind.DeleteUser)(item, user), Kind.UserMissing, ItemNames(Kind, item, user));
  Succeed(x);
}

template <const TItemKind& Kind>
void GetItemUser(TOstrakAdminContext& x) {
  const std::string item = ReadString(x.Connection), user = ReadString(x.Connection);
  RequireItem(x, Kind, item);
  // Sent only when the lookup succeeds; otherwise RaiseUnless leaves before the reply, so this
  // zero is not mistaken for a user without rights.
  uint32_t rights = 0;
  RaiseUnless(x, (Config(x).*Kind.GetUser)(item, user, rights), Kind.UserMissing, ItemNames(Kind, item, user));
  ReplyU32(x, rights);
}

// ------------------------------------------------------------ events

template <size_t N>
void ReadArray(IOstrakServerConnection& c, std::array<uint8_t, N>& into) {
  // N is deduced from the array, so the number of bytes read follows the field's declaration, and
  // changing an array's size changes the message format. The copy relies on ReadExact giving N
  // bytes.
  const std::string bytes = ReadExact(c, N);
  std::memcpy(into.data(), bytes.data(), N);
}

// The counterpart of WriteSchedule. Both go through the same fields in the same order and widths,
// so a change to one has to be made in the other. AddEvent and ModifyEvent read the schedule after
// the name and description.
void ReadSchedule(IOstrakServerConnection& c, TOstrakConfigEventSchedule& s) {
  s.RunKind = ReadU8(c);
  s.StartDate = ReadF64(c);
  s.EndDate = ReadF64(c);
  s.StartTime = ReadF64(c);
  s.EndTime = ReadF64(c);
  s.Interval = ReadU16(c);
  ReadArray(c, s.Weekdays);
  s.MonthDay = ReadU8(c);
  s.MonthWeekday = ReadU8(c);
  ReadArray(c, s.Months);
}

void WriteSchedule(IOstrakServerConnection& c, const TOstrakConfigEventSchedule& s) {
  WriteU8(c, s.RunKind);
  // The braced list sets the wire order: both dates come first, then both times, just as
  // ReadSchedule takes them.
  for (double value : {s.StartDate, s.EndDate, s.StartTime, s.EndTime}) WriteF64(c, value);
  WriteU16(c, s.Interval);
  c.WriteValue(s.Weekdays.data(), s.Weekdays.size());
  WriteU8(c, s.MonthDay);
  WriteU8(c, s.MonthWeekday);
  c.WriteValue(s.Months.data(), s.Months.size());
}

void GetEventNames(TOstrakAdminContext& x) {
  std::vector<std::string> names;
  Config(x).GetEventNames(names);
  ReplyList(x, names);
}

void AddEvent(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection), description = ReadString(x.Connection);
  TOstrakConfigEventSchedule schedule;
  ReadSchedule(x.Connection, schedule);
  // The schedule has already been read at this point; the name is tested before the configuration
  // sees any of it.
  RaiseUnless(x, !name.empty(), kEventInvalid);
  RaiseUnless(x, Config(x).AddEvent(name, description, schedule), kEventExists, EventNamed(name));
  Succeed(x);
}

void ModifyEvent(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection), description = ReadString(x.Connection);
  TOstrakConfigEventSchedule schedule;
  ReadSchedule(x.Connection, schedule);
  // The new schedule is passed as a whole, so a client changing one field has to send the others
  // with it.
  RaiseUnless(x, Config(x).ModifyEvent(name, description, schedule), kEventMissing, EventNamed(name));
  Succeed(x);
}

void DeleteEvent(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection);
  RaiseUnless(x, Config(x).DeleteEvent(name), kEventMissing, EventNamed(name));
  Succeed(x);
}

void GetEvent(TOstrakAdminContext& x) {
  const std::string name = ReadString(x.Connection);
  std::string description;
  TOstrakConfigEventSchedule schedule;
  double lastRun = 0;
  // The getter needs somewhere to put this value, but it does not go into the reply, which ends
  // with the time of the last run.
  bool running = false;
  RaiseUnless(x, Config(x).GetEvent(name, description, schedule, lastRun, running), kEventMissing, EventNamed(name));
  Succeed(x);
  WriteString(x.Connection, description);
  WriteSchedule(x.Connection, schedule);
  WriteF64(x.Connection, lastRun);
}

// ------------------------------------------------------------ settings, log, server

void ModifyConfig(TOstrakAdminContext& x) {
  IOstrakServerConnection& c = x.Connection;
  // The message carries a complete set of settings, which replaces the current one in a single
  // call. A client that wants to change one value has to send the rest as well, usually from an
  // earlier GetConfig.
  TOstrakConfigServerSettings s;
  s.RejectNewLogins = ReadU8(c) != 0;
  s.MaxConnections = ReadU16(c);
  // A low value is raised, not refused: 10 or 0 becomes 60, while 300 stays 300. The client gets
  // no sign of this in the reply and sees the value in effect by asking with GetConfig.
  s.ConnectionTimeout = std::max(ReadU16(c), kMinConnectionTimeout);
  s.DeadSessionCheckInterval = ReadU16(c);
  s.DeadSessionExpiry = ReadU16(c);
  s.MaxDeadSessions = ReadU16(c);
  s.TempDirectory = ReadString(c);
  s.AllowedAddresses = ReadStringList(c);
  s.BlockedAddresses = ReadStringList(c);
  Config(x).ModifyServerSettings(s);
  // The manager is told the interval separately, after the configuration has accepted the
  // settings; if that call throws, the manager keeps the interval it had.
  x.Manager.SetDeadSessionInterval(s.DeadSessionCheckInterval);
  Succeed(x);
}

void GetConfig(TOstrakAdminContext& x) {
  IOstrakServerConnection& c = x.Connection;
  TOstrakConfigServerSettings s;
  Config(x).GetServerSettings(s);
  Succeed(x);
  // The reply lists the settings in the order ModifyConfig reads them, so a client can change a
  // value and send the set back.
  WriteU8(c, s.RejectNewLogins ? 1 : 0);
  // A braced list like this compiles only while its five fields share one type, so widening one of
  // them shows up here at build time.
  for (uint16_t value : {s.MaxConnections, s.ConnectionTimeout, s.DeadSessionCheckInterval, s.DeadSessionExpiry,
                         s.MaxDeadSessions})
    WriteU16(c, value);
  WriteString(c, s.TempDirectory);
  WriteStringList(c, s.AllowedAddresses);
  WriteStringList(c, s.BlockedAddresses);
}

void GetLogCount(TOstrakAdminContext& x) { ReplyU32(x, static_cast<uint32_t>(x.Manager.GetLogCount())); }

void GetLogRecord(TOstrakAdminContext& x) {
  const uint32_t number = ReadU32(x.Connection);
  const TLogRecord record = x.Manager.GetLogRecord(static_cast<int32_t>(number));
  Succeed(x);
  // The record goes out as one block with no fields picked apart. The size relies on Data being an
  // array; for a pointer, sizeof would give the pointer's own size.
  x.Connection.WriteValue(record.Data, sizeof(record.Data));
}

// The server name itself is never sent: both answer the description.
void GetServerDescription(TOstrakAdminContext& x) { ReplyText(x, x.Manager.ServerDescription()); }

void StartServer(TOstrakAdminContext& x) {
  // Called before Succeed, so that an exception from starting the server reaches the client as an
  // error and not as status 0.
  x.Manager.StartMainServer();
  Succeed(x);
}

void StopServer(TOstrakAdminContext& x) {
  // The reply is built once this call has returned. It is the main server that stops; the admin
  // connection is still used for the answer.
  x.Manager.StopMainServer();
  Succeed(x);
}

void GetUptime(TOstrakAdminContext& x) {
  Succeed(x);
  // The one 64-bit integer among these replies, hence written directly instead of through a Reply
  // helper.
  WriteI64(x.Connection, x.Manager.GetUptime());
}

void GetMemoryUsage(TOstrakAdminContext& x) { ReplyF64(x, x.Manager.GetMemoryUsage()); }
// Port numbers travel as u32 values, like the counts.
void GetMainPort(TOstrakAdminContext& x) { ReplyU32(x, x.Manager.MainPort()); }
void GetAdminPort(TOstrakAdminContext& x) { ReplyU32(x, x.Manager.AdminPort()); }
void GetMainAddress(TOstrakAdminContext& x) { ReplyText(x, x.Manager.MainAddress()); }
void GetAdminAddress(TOstrakAdminContext& x) { ReplyText(x, x.Manager.AdminAddress()); }
void GetSessions(TOstrakAdminContext& x) { ReplyU32(x, static_cast<uint32_t>(x.Manager.GetSessionCount())); }

void GetConnectedSessions(TOstrakAdminContext& x) {
  ReplyU32(x, static_cast<uint32_t>(x.Manager.GetConnectedSessionCount()));
}

void GetSessionInfo(TOstrakAdminContext& x) {
  IOstrakServerConnection& c = x.Connection;
  const uint32_t number = ReadU32(c);
  TOstrakSessionInfo info;
  // The range test has to come first: && then skips the lookup for numbers that do not fit an
  // int32_t. 2147483648, for example, is answered as not found instead of being cast to a negative
  // index.
  const bool found = number <= INT32_MAX && x.Manager.GetSessionInfo(static_cast<int32_t>(number), info);
  // This byte tells the client whether anything follows. An unknown number is a normal answer,
  // with status 0 and a single 0 byte, not an error.
  ReplyU8(x, found ? 1 : 0);
  if (!found) return;
  WriteU32(c, info.Handle);
  WriteF64(c, info.CreationTime);
  WriteF64(c, info.LastActivityTime);
  WriteString(c, info.UserName);
  WriteString(c, info.ConnectAddress);
  WriteU8(c, info.Encrypted ? 1 : 0);
  WriteString(c, info.LastConnectAddress);
}

// Both close the session's connection first, so that a request it is busy
// with ends; 10243 when it has not let go within the lookup's time-out.
void DisconnectSession(TOstrakAdminContext& x) {
  const uint32_t handle = ReadU32(x.Connection);
  // The byte reports the manager's result. A failure it raises takes the other path and arrives as
  // an error reply, so the client has three outcomes to handle.
  ReplyU8(x, x.Manager.DisconnectSessionByAdmin(handle) ? 1 : 0);
}

void RemoveSession(TOstrakAdminContext& x) {
  const uint32_t handle = ReadU32(x.Connection);
  ReplyU8(x, x.Manager.RemoveSession(handle, true) ? 1 : 0);
}

// Local time and UTC are separate requests, both answered as a double.
void GetDateTime(TOstrakAdminContext& x) { ReplyF64(x, x.Manager.LocalNow()); }
void GetUtcDateTime(TOstrakAdminContext& x) { ReplyF64(x, x.Manager.UtcNow()); }

// Accepted for the client's sake; its values mean nothing here.
void SessionParams(TOstrakAdminContext& x) { Succeed(x); }

struct TEntry {
  uint16_t Code;
  TAdminHandler Handler;
};

// The single list of what the admin port serves: IsAdminRequest and ServeAdminRequest both look
// here, so a new request needs a handler and an entry. A handler may appear under more than one
// code, as GetServerDescription does, but each code should appear once, because the search stops
// at the first match.
constexpr TEntry kHandlers[] = {
    {REQUEST_SESSIONPARAMS, SessionParams},
    {REQUEST_GETUSERNAMES, GetUserNames},
    {REQUEST_ADDUSER, AddUser},
    {REQUEST_MODIFYUSER, ModifyUser},
    {REQUEST_DELETEUSER, DeleteUser},
    {REQUEST_GETUSER, GetUser},
    {REQUEST_GETDBNAMES, GetDatabaseNames},
    {REQUEST_ADDDB, AddDatabase},
    {REQUEST_MODIFYDB, ModifyDatabase},
    {REQUEST_DELETEDB, DeleteItem<kDatabases>},
    {REQUEST_GETDB, GetDatabase},
    {REQUEST_GETDBUSERNAMES, GetItemUserNames<kDatabases>},
    {REQUEST_ADDDBUSER, AddItemUser<kDatabases>},
    {REQUEST_MODIFYDBUSER, ModifyItemUser<kDatabases>},
    {REQUEST_DELETEDBUSER, DeleteItemUser<kDatabases>},
    {REQUEST_GETDBUSER, GetItemUser<kDatabases>},
    {REQUEST_GETPROCNAMES, GetProcedureNames},
    {REQUEST_ADDPROC, AddProcedure},
    {REQUEST_MODIFYPROC, ModifyProcedure},
    {REQUEST_DELETEPROC, DeleteItem<kProcedures>},
    {REQUEST_GETPROC, GetProcedure},
    {REQUEST_GETPROCUSERNAMES, GetItemUserNames<kProcedures>},
    {REQUEST_ADDPROCUSER, AddItemUser<kProcedures>},
    {REQUEST_MODIFYPROCUSER, ModifyItemUser<kProcedures>},
    {REQUEST_DELETEPROCUSER, DeleteItemUser<kProcedures>},
    {REQUEST_GETPROCUSER, GetItemUser<kProcedures>},
    {REQUEST_GETEVENTNAMES, GetEventNames},
    {REQUEST_ADDEVENT, AddEvent},
    {REQUEST_MODIFYEVENT, ModifyEvent},
    {REQUEST_DELETEEVENT, DeleteEvent},
    {REQUEST_GETEVENT, GetEvent},
    {REQUEST_MODIFYCONFIG, ModifyConfig},
    {REQUEST_GETCONFIG, GetConfig},
    {REQUEST_GETLOGCOUNT, GetLogCount},
    {REQUEST_GETLOGRECORD, GetLogRecord},
    {REQUEST_GETSERVERNAME, GetServerDescription},
    {REQUEST_GETSERVERDESC, GetServerDescription},
    {REQUEST_STARTSERVER, StartServer},
    {REQUEST_STOPSERVER, StopServer},
    {REQUEST_GETUPTIME, GetUptime},
    {REQUEST_GETMEMORYUSAGE, GetMemoryUsage},
    {REQUEST_GETMAINPORT, GetMainPort},
    {REQUEST_GETADMINPORT, GetAdminPort},
    {REQUEST_GETMAINADDRESS, GetMainAddress},
    {REQUEST_GETADMINADDRESS, GetAdminAddress},
    {REQUEST_GETSESSIONS, GetSessions},
    {REQUEST_GETCONNECTEDSESSIONS, GetConnectedSessions},
    {REQUEST_GETSESSIONINFO, GetSessionInfo},
    {REQUEST_DISCONNECTSESSION, DisconnectSession},
    {REQUEST_REMOVESESSION, RemoveSession},
    {REQUEST_GETDATETIME, GetDateTime},
    {REQUEST_GETUTCDATETIME, GetUtcDateTime},
};

// A linear search in table order. The result is null for a code without an entry, which both
// callers test for.
TAdminHandler FindHandler(uint16_t code) {
  for (const TEntry& entry : kHandlers)
    if (entry.Code == code) return entry.Handler;
  return nullptr;
}

}  // namespace

// Uses the same search as ServeAdminRequest, so a code is accepted here exactly when a handler
// exists for it.
bool IsAdminRequest(uint16_t code) { return FindHandler(code) != nullptr; }

// Finds the handler and lets it read the request from the connection and build the reply there,
// then packs that reply. Handlers signal refusals by exception, so this is the one place where an
// error reply is made.
void ServeAdminRequest(uint16_t code, TOstrakAdminContext& context) {
  const TAdminHandler handler = FindHandler(code);
  if (handler == nullptr) {
    // An unknown code is answered too, outside the try block, and no handler runs.
    context.Connection.SendInvalidRequestReply();
    return;
  }
  try {
    handler(context);
    // Inside the try block, so an exception while packing is also answered with an error reply.
    context.Connection.PackReply();
  } catch (const std::exception& error) {
    // Covers what derives from std::exception; anything else thrown passes on to the caller.
    context.Connection.SendErrorReply(error, context.UserName, {});
  }
}

}  // namespace ostrak

// The engine's error table and message formatting.
//
// The table is data transcribed once from the engine's list of errors: code,
// name, template and the context values that fill the template, in ascending
// code order. Tests pin its size and a digest of its contents, so a changed
// entry shows up at once.
#include "dbengine/core/EngineErrors.h"

#include <algorithm>
#include <iterator>

#include "dbengine/core/EngineManager.h"

namespace ostrak {
namespace {

// Turns an error code and its context into message text. A lookup finds the code's row by binary
// search, and the formatter walks that row's template, replacing each placeholder with the next
// context value named in the row. The manager overloads take the context from the engine manager
// and pass it to the same formatter, so the results differ only in how they are delivered. Rows
// must stay in strictly ascending code order. In each row the count, the order of the fills and
// the %s or %u they stand for must agree, because the compile-time checks below cover only the row
// count and the code order.
constexpr TOstrakErrorEntry kErrorTable[] = {
    {0, "OSTRAK_NONE", "", 0, {}},
    {8705, "OSTRAK_BOF", "Beginning of table '%s' unexpectedly encountered", 1, {efTable}},
    {8706, "OSTRAK_EOF", "End of table '%s' unexpectedly encountered", 1, {efTable}},
    {8708, "OSTRAK_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", 1, {efTable}},
    {8709, "OSTRAK_NOCURRREC", "No current record in the table '%s'", 1, {efTable}},
    {8710, "OSTRAK_RECNOTFOUND", "Record not found in the table '%s'", 1, {efTable}},
    {8711, "OSTRAK_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely", 1, {efTable}},
    {8961, "OSTRAK_HEADERCORRUPT", "Header information corrupt in the table '%s'", 1, {efTable}},
    {8962, "OSTRAK_FILECORRUPT", "Data record buffers corrupt in the table '%s'", 1, {efTable}},
    {8963, "OSTRAK_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", 1, {efTable}},
    {8965, "OSTRAK_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", 1, {efTable}},
    {9217, "OSTRAK_READERR", "Error reading from the table or backup file '%s'", 1, {efTable}},
    {9218, "OSTRAK_WRITEERR", "Error writing to the table or backup file '%s'", 1, {efTable}},
    {9477, "OSTRAK_RECTOOBIG", "Maximum record size exceeded in the table '%s'", 1, {efTable}},
    {9479, "OSTRAK_TABLEFULL", "The table '%s' is full and cannot contain any more data", 1, {efTable}},
    {9480, "OSTRAK_DATABASEFULL", "The database '%s' is full and cannot contain any more tables", 1, {efDatabase}},
    {9482, "OSTRAK_INTERNALLIMIT", "Too many filters defined for the table '%s'", 1, {efTable}},
    {9487, "OSTRAK_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", 1, {efTable}},
    {9492, "OSTRAK_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'", 1, {efTable}},
    {9494, "OSTRAK_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", 1, {efTable}},
    {9498, "OSTRAK_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", 1, {efTable}},
    {9729, "OSTRAK_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", 2, {efIndex, efTable}},
    {9730, "OSTRAK_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", 2, {efField, efTable}},
    {9731, "OSTRAK_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", 2, {efField, efTable}},
    {9732, "OSTRAK_REQDERR", "A value must be provided for the field '%s' in the table '%s'", 2, {efField, efTable}},
    {9985, "OSTRAK_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", 2, {efField, efTable}},
    {9993, "OSTRAK_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", 1, {efTable}},
    {9998, "OSTRAK_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified", 1, {efTable}},
    {10000, "OSTRAK_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", 2, {efField, efTable}},
    {10006, "OSTRAK_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", 2, {efField, efTable}},
    {10010, "OSTRAK_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", 1, {efTable}},
    {10015, "OSTRAK_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", 1, {efTable}},
    {10022, "OSTRAK_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", 2, {efIndex, efTable}},
    {10023, "OSTRAK_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", 3, {efField, efIndex, efTable}},
    {10026, "OSTRAK_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", 2, {efIndex, efTable}},
    {10027, "OSTRAK_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", 2, {efIndex, efTable}},
    {10029, "OSTRAK_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", 1, {efTable}},
    {10030, "OSTRAK_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified", 1, {efTable}},
    {10031, "OSTRAK_TABLEOPEN", "The table '%s' is already in use", 1, {efTable}},
    {10038, "OSTRAK_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", 2, {efField, efTable}},
    {10050, "OSTRAK_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", 1, {efTable}},
    {10051, "OSTRAK_INVALIDFILTER", "Filter error for the table '%s' - %s at line %u, column %u", 4, {efTable, efMessage, efLine, efColumn}},
    {10221, "OSTRAK_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'", 1, {efDatabase}},
    {10222, "OSTRAK_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'", 1, {efDatabase}},
    {10223, "OSTRAK_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'", 1, {efDatabase}},
    {10224, "OSTRAK_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'", 1, {efDatabase}},
    {10225, "OSTRAK_READLOCK", "Cannot read lock the table '%s'", 1, {efTable}},
    {10226, "OSTRAK_READUNLOCK", "Cannot read unlock the table '%s'", 1, {efTable}},
    {10227, "OSTRAK_WRITELOCK", "Cannot write lock the table '%s'", 1, {efTable}},
    {10228, "OSTRAK_WRITEUNLOCK", "Cannot write unlock the table '%s'", 1, {efTable}},
    {10229, "OSTRAK_TRANSLOCK", "Transaction cannot lock the database '%s'", 1, {efDatabase}},
    {10230, "OSTRAK_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", 1, {efDatabase}},
    {10241, "OSTRAK_LOCKED", "Cannot lock the table '%s'", 1, {efTable}},
    {10242, "OSTRAK_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'", 1, {efTable}},
    {10243, "", "Cannot lock the session (ID: %u)", 1, {efNumber}},
    {10253, "OSTRAK_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", 1, {efTable}},
    {10258, "OSTRAK_RECLOCKFAILED", "Cannot lock record in the table '%s'", 1, {efTable}},
    {10498, "OSTRAK_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", 1, {efTable}},
    {10753, "OSTRAK_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'", 2, {efField, efTable}},
    {11010, "OSTRAK_OSENOENT", "Table or backup file '%s' does not exist", 1, {efTable}},
    {11012, "OSTRAK_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", 1, {efTable}},
    {11013, "OSTRAK_OSEACCES", "Access denied to table or backup file '%s'", 1, {efTable}},
    {11014, "OSTRAK_OSEBADF", "Invalid operating system file handle for the table '%s'", 1, {efTable}},
    {11016, "OSTRAK_OSENOMEM", "There is insufficient operating system memory available for the current operation", 0, {}},
    {11023, "OSTRAK_OSENODEV", "Access denied to logical operating system device for the table '%s'", 1, {efTable}},
    {11025, "OSTRAK_OSENOTSAM", "The table or backup file '%s' has been moved", 1, {efTable}},
    {11047, "OSTRAK_OSUNKNOWN", "An unknown operating system error %u occurred with the table or backup file '%s'", 2, {efOSError, efTable}},
    {11276, "OSTRAK_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", 1, {efServer}},
    {11277, "OSTRAK_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection", 1, {efServer}},
    {11279, "OSTRAK_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", 2, {efMessage, efServer}},
    {11280, "OSTRAK_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", 1, {efServer}},
    {11281, "OSTRAK_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", 1, {efServer}},
    {11282, "OSTRAK_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached", 1, {efServer}},
    {11283, "OSTRAK_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", 1, {efServer}},
    {11284, "OSTRAK_REMOTECALLBACK", "", 0, {}},
    {11285, "OSTRAK_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", 1, {efServer}},
    {11286, "OSTRAK_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", 1, {efServer}},
    {11287, "OSTRAK_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", 1, {efServer}},
    {11288, "OSTRAK_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", 3, {efUser, efDatabase, efServer}},
    {11289, "OSTRAK_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", 2, {efUser, efServer}},
    {11290, "OSTRAK_REMOTEINVUSER", "The user name is either invalid or blank", 0, {}},
    {11291, "OSTRAK_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", 2, {efUser, efServer}},
    {11292, "OSTRAK_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", 2, {efUser, efServer}},
    {11293, "OSTRAK_REMOTEINVDB", "The database name or directory is either invalid or blank", 0, {}},
    {11294, "OSTRAK_REMOTENODB", "The database '%s' does not exist on the database server at '%s'", 2, {efDatabase, efServer}},
    {11295, "OSTRAK_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", 2, {efDatabase, efServer}},
    {11296, "OSTRAK_REMOTEINVDBUSER", "The database user name is either invalid or blank", 0, {}},
    {11297, "OSTRAK_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", 3, {efUser, efDatabase, efServer}},
    {11298, "OSTRAK_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", 3, {efUser, efDatabase, efServer}},
    {11299, "", "The procedure name is either invalid or blank", 0, {}},
    {11300, "", "The procedure '%s' does not exist on the database server at '%s'", 2, {efProcedure, efServer}},
    {11301, "", "The procedure '%s' already exists on the database server at '%s'", 2, {efProcedure, efServer}},
    {11302, "", "The procedure user name is either invalid or blank", 0, {}},
    {11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'", 3, {efUser, efProcedure, efServer}},
    {11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'", 3, {efUser, efProcedure, efServer}},
    {11305, "", "The event name is either invalid or blank", 0, {}},
    {11306, "", "The event '%s' does not exist on the database server at '%s'", 2, {efEvent, efServer}},
    {11307, "", "The event '%s' already exists on the database server at '%s'", 2, {efEvent, efServer}},
    {11308, "OSTRAK_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", 1, {efServer}},
    {11309, "OSTRAK_IMPORTERROR", "An error occurred during the import into the table '%s' - %s", 2, {efTable, efMessage}},
    {11310, "OSTRAK_EXPORTERROR", "An error occurred during the export from the table '%s' - %s", 2, {efTable, efMessage}},
    {11312, "OSTRAK_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - %s", 2, {efTable, efMessage}},
    {11313, "OSTRAK_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - %s", 2, {efTable, efMessage}},
    {11314, "OSTRAK_TRIGGERERROR", "An error occurred during a trigger on the table '%s' - %s", 2, {efTable, efMessage}},
    {11315, "", "An error occurred during a transaction trigger on the database '%s' - %s", 2, {efDatabase, efMessage}},
    {11949, "OSTRAK_SQLPARSE", "SQL parsing error - %s at line %u, column %u", 3, {efMessage, efLine, efColumn}},
    {11950, "OSTRAK_SQLEXEC", "SQL execution error - %s", 1, {efMessage}},
    {12035, "OSTRAK_OLDVERSION", "The table '%s' is not the correct version", 1, {efTable}},
    {12036, "OSTRAK_BADSIGNATURE", "The table or backup file '%s' is not valid", 1, {efTable}},
    {12292, "OSTRAK_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", 3, {efField, efIndex, efTable}},
    {13060, "OSTRAK_TABLEEXISTS", "The table '%s' already exists", 1, {efTable}},
    {15001, "OSTRAK_COMPRESS", "Error compressing data", 0, {}},
    {15002, "OSTRAK_UNCOMPRESS", "Error uncompressing data", 0, {}},
    {15878, "OSTRAK_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed", 1, {efTable}},
};

// Compares each row with the one before it, starting at 1 so that i - 1 is a valid index. It runs
// at compile time, for the assertion below.
constexpr bool TableIsSorted() {
  for (size_t i = 1; i < std::size(kErrorTable); ++i) {
    // Equal codes fail as well as descending ones. With two rows for one code the search would
    // only ever return the first, and the second would be dead data.
    if (kErrorTable[i - 1].Code >= kErrorTable[i].Code) return false;
  }
  return true;
}
// The 114 rows are the 95 names declared in EngineErrorCodes.h (OSTRAK_NONE included), 8
// operating-system codes and 11 codes that have a message but no name. Adding or removing a row
// means changing this number too.
static_assert(std::size(kErrorTable) == 114, "the engine knows 114 error codes");
// A row out of order would make the binary search miss codes that are present, and they would then
// get the default message; this stops the build instead.
static_assert(TableIsSorted(), "lookups search the table by code");

// Serves the %s placeholders. The value is appended unchanged, without quotes, since the templates
// carry their own.
void AppendText(std::string& out, const TOstrakErrorInfo& info, TOstrakErrorField field) {
  switch (field) {
    case efServer: out += info.Server; break;
    case efUser: out += info.User; break;
    case efDatabase: out += info.Database; break;
    case efTable: out += info.Table; break;
    case efField: out += info.Field; break;
    case efIndex: out += info.Index; break;
    case efMessage: out += info.Message; break;
    case efProcedure: out += info.Procedure; break;
    case efEvent: out += info.Event; break;
    // Numeric fields end up here and add nothing, so a row that paired %s with efLine would lose
    // the value without any error.
    default: break;
  }
}

// Serves the %u placeholders by bringing the numeric context values to one unsigned type, which
// the formatter then turns into decimal digits.
uint32_t NumberOf(const TOstrakErrorInfo& info, TOstrakErrorField field) {
  switch (field) {
    case efLine: return static_cast<uint32_t>(info.Line);
    case efColumn: return static_cast<uint32_t>(info.Column);
    case efNumber: return static_cast<uint32_t>(info.Number);
    case efOSError: return info.OSError;
    // A text field paired with %u would print as 0.
    default: return 0;
  }
}

}  // namespace

// The span is a view of the constant table, not a copy. It stays valid for the life of the program
// and keeps the ascending code order.
std::span<const TOstrakErrorEntry> EngineErrorTable() { return kErrorTable; }

// Returns a pointer into the static table, which the caller must not free, or null for a code that
// has no row. With 114 rows a search takes about seven comparisons.
const TOstrakErrorEntry* FindEngineError(uint16_t code) {
  const auto* end = std::end(kErrorTable);
  // Finds the first row whose code is not below the wanted one, which is not yet a match: 11311
  // has no row and lands on 11312.
  const auto* it = std::lower_bound(std::begin(kErrorTable), end, code,
                                    [](const TOstrakErrorEntry& e, uint16_t c) { return e.Code < c; });
  // The end test has to come first. For a code above 15878 the search returns the position past
  // the last row, which must not be read. The equality test then turns a near hit, such as 11312
  // for 11311, into null.
  return (it != end && it->Code == code) ? it : nullptr;
}

// An empty result has two meanings: the code is unknown, as with 11311, or it has a message but no
// name, as with 11299. Use FindEngineError to tell them apart.
std::string GetEngineErrorName(uint16_t code) {
  const TOstrakErrorEntry* entry = FindEngineError(code);
  return entry ? entry->Name : "";
}

// Depends only on the code and the info passed in, not on an engine manager. For 9729 with Index
// "ByName" and Table "orders", the first %s takes efIndex and the second efTable, giving
// "Duplicate key found in the index 'ByName' of the table 'orders'".
std::string FormatEngineErrorMessage(uint16_t code, const TOstrakErrorInfo& info) {
  const TOstrakErrorEntry* entry = FindEngineError(code);
  // Covers codes without a row and rows with an empty template, which are 0 and 11284. The null
  // test must stay on the left, as the right side reads the row.
  if (entry == nullptr || entry->Template[0] == '\0') return DefaultEngineErrorMessage;
  std::string out;
  // Index of the next fill to use. It moves on by one per placeholder whatever its kind, so for
  // 10051 the two %s take fills 0 and 1 (table, message) and the two %u take fills 2 and 3 (line,
  // column).
  size_t next = 0;
  for (const char* p = entry->Template; *p != '\0'; ++p) {
    // Reading p[1] stays inside the template, because p[0] is '%' and so at worst p[1] is the
    // terminating zero. A '%' followed by another letter, or a placeholder beyond FillCount, is
    // copied as ordinary text. Only the template is scanned: a table named "%s" appears in the
    // message as it is and uses up no fill.
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'u') && next < entry->FillCount) {
      TOstrakErrorField field = entry->Fills[next++];
      if (p[1] == 's') {
        AppendText(out, info, field);
      } else {
        out += std::to_string(NumberOf(info, field));
      }
      // Steps over the 's' or 'u'; the loop's own increment then leaves the placeholder. Without
      // it the letter would be printed after the value.
      ++p;
    } else {
      out += *p;
    }
    // Stops once the text is over the limit, since the rest would be cut off anyway. A text of
    // exactly the limit goes on, because nothing has been lost yet.
    if (out.size() > MaxEngineErrorMessage) break;
  }
  // One long value can carry the text well past the limit in a single step, so the cut is made
  // here. The condition matters: resize on a shorter text would lengthen it with zero characters.
  if (out.size() > MaxEngineErrorMessage) out.resize(MaxEngineErrorMessage);
  return out;
}

// Uses the error info the manager gives at the time of this call, so call it while that info still
// describes the error that `code` belongs to.
std::string GetEngineErrorMessage(TOstrakEngineManager& manager, uint16_t code) {
  return FormatEngineErrorMessage(code, manager.GetErrorInfo());
}

// Writes the same message into the caller's buffer, cut to fit and ended with a zero. The function
// does not report whether the text was cut.
void GetEngineErrorMessage(TOstrakEngineManager& manager, uint16_t code, char* buffer,
                           size_t bufferSize) {
  // With a size of 0 there is no room even for the terminator, and bufferSize - 1 below would wrap
  // round to the largest size_t, so nothing is written.
  if (buffer == nullptr || bufferSize == 0) return;
  std::string text = GetEngineErrorMessage(manager, code);
  // One place is kept for the terminator: a 30-character message in a buffer of 10 gives n = 9, so
  // characters 0 to 8 are copied and the zero goes to index 9. With a size of 1 the result is an
  // empty string.
  size_t n = std::min(text.size(), bufferSize - 1);
  std::copy_n(text.data(), n, buffer);
  // copy_n adds no terminator, so it is set here. As n is at most bufferSize - 1, the index is
  // within the buffer.
  buffer[n] = '\0';
}

}  // namespace ostrak

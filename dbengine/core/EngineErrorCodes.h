// Engine error codes: category * 256 + n, unsigned 16-bit, the same numbers
// on disk, on the wire and in every exception. The operating-system group
// (11010 .. 11047), what `OsErrorToEngineError` produces, is in
// dbengine/os/OsErrorCodes.h and included here. Names, message
// templates and the context each template shows are in EngineErrors.cpp;
// codes 10243, 11299 .. 11307 and 11315 have a message but no name.
#pragma once

#include <cstdint>

#include "dbengine/os/OsErrorCodes.h"

namespace ostrak {

// Every other named code, in numeric order.
inline constexpr uint16_t OSTRAK_NONE = 0;
// 34 * 256 + 1. Dividing by 256 gives the category and the remainder gives n, so category 34
// covers 8704 to 8959 and this group ends at n = 7.
inline constexpr uint16_t OSTRAK_BOF = 8705;
inline constexpr uint16_t OSTRAK_EOF = 8706;
inline constexpr uint16_t OSTRAK_KEYORRECDELETED = 8708;
inline constexpr uint16_t OSTRAK_NOCURRREC = 8709;
inline constexpr uint16_t OSTRAK_RECNOTFOUND = 8710;
inline constexpr uint16_t OSTRAK_ENDOFBLOB = 8711;
// Category 35 (8960 + 1). The four codes separate the damaged part: header, record buffers, BLOB
// blocks and index pages. 8964 is not in the error table, so the run is not contiguous.
inline constexpr uint16_t OSTRAK_HEADERCORRUPT = 8961;
inline constexpr uint16_t OSTRAK_FILECORRUPT = 8962;
inline constexpr uint16_t OSTRAK_MEMOCORRUPT = 8963;
inline constexpr uint16_t OSTRAK_INDEXCORRUPT = 8965;
// The texts of this pair speak of a table or backup file, and both names travel in the Table value
// of the error info.
inline constexpr uint16_t OSTRAK_READERR = 9217;
inline constexpr uint16_t OSTRAK_WRITEERR = 9218;
inline constexpr uint16_t OSTRAK_RECTOOBIG = 9477;
inline constexpr uint16_t OSTRAK_TABLEFULL = 9479;
// Unlike its neighbours in category 37, this code's message is filled from the Database value, so
// that value must be set before the message is built.
inline constexpr uint16_t OSTRAK_DATABASEFULL = 9480;
// The message for this code is about too many filters on one table, which is narrower than the
// name suggests.
inline constexpr uint16_t OSTRAK_INTERNALLIMIT = 9482;
inline constexpr uint16_t OSTRAK_INDEXLIMIT = 9487;
inline constexpr uint16_t OSTRAK_FLDLIMIT = 9492;
inline constexpr uint16_t OSTRAK_OPENBLOBLIMIT = 9494;
inline constexpr uint16_t OSTRAK_BLOBLIMIT = 9498;
inline constexpr uint16_t OSTRAK_KEYVIOL = 9729;
inline constexpr uint16_t OSTRAK_MINVALERR = 9730;
inline constexpr uint16_t OSTRAK_MAXVALERR = 9731;
inline constexpr uint16_t OSTRAK_REQDERR = 9732;
inline constexpr uint16_t OSTRAK_OUTOFRANGE = 9985;
inline constexpr uint16_t OSTRAK_PRIMARYKEYREDEFINE = 9993;
inline constexpr uint16_t OSTRAK_INVALIDBLOBOFFSET = 9998;
inline constexpr uint16_t OSTRAK_INVALIDFLDTYPE = 10000;
inline constexpr uint16_t OSTRAK_INVALIDVCHKSTRUCT = 10006;
inline constexpr uint16_t OSTRAK_INDEXNAMEREQUIRED = 10010;
inline constexpr uint16_t OSTRAK_INVALIDPASSWORD = 10015;
inline constexpr uint16_t OSTRAK_INVALIDINDEXNAME = 10022;
inline constexpr uint16_t OSTRAK_INVALIDIDXDESC = 10023;
inline constexpr uint16_t OSTRAK_INVALIDKEY = 10026;
inline constexpr uint16_t OSTRAK_INDEXEXISTS = 10027;
inline constexpr uint16_t OSTRAK_INVALIDBLOBLEN = 10029;
inline constexpr uint16_t OSTRAK_INVALIDBLOBHANDLE = 10030;
inline constexpr uint16_t OSTRAK_TABLEOPEN = 10031;
inline constexpr uint16_t OSTRAK_INVALIDFIELDNAME = 10038;
inline constexpr uint16_t OSTRAK_NOSUCHFILTER = 10050;
inline constexpr uint16_t OSTRAK_INVALIDFILTER = 10051;
// 39 * 256 + 237, so the codes from here to 10230 share category 39 with the invalid-definition
// codes above, while 10241 is 40 * 256 + 1. A test on code / 256 therefore does not gather the
// lock failures. The first four and the last two of this run name a database in their message; the
// four between them name a table.
inline constexpr uint16_t OSTRAK_LOCKREADLOCK = 10221;
inline constexpr uint16_t OSTRAK_LOCKREADUNLOCK = 10222;
inline constexpr uint16_t OSTRAK_LOCKWRITELOCK = 10223;
inline constexpr uint16_t OSTRAK_LOCKWRITEUNLOCK = 10224;
inline constexpr uint16_t OSTRAK_READLOCK = 10225;
inline constexpr uint16_t OSTRAK_READUNLOCK = 10226;
inline constexpr uint16_t OSTRAK_WRITELOCK = 10227;
inline constexpr uint16_t OSTRAK_WRITEUNLOCK = 10228;
inline constexpr uint16_t OSTRAK_TRANSLOCK = 10229;
inline constexpr uint16_t OSTRAK_TRANSUNLOCK = 10230;
inline constexpr uint16_t OSTRAK_LOCKED = 10241;
inline constexpr uint16_t OSTRAK_UNLOCKFAILED = 10242;
inline constexpr uint16_t OSTRAK_NEEDEXCLACCESS = 10253;
inline constexpr uint16_t OSTRAK_RECLOCKFAILED = 10258;
inline constexpr uint16_t OSTRAK_NOTSUFFTABLERIGHTS = 10498;
inline constexpr uint16_t OSTRAK_NOTABLOB = 10753;
// 44 * 256 + 12. The messages of this category mostly need the Server value, and those about users
// or databases may need User and Database as well.
inline constexpr uint16_t OSTRAK_REMOTECOMMLOST = 11276;
inline constexpr uint16_t OSTRAK_REMOTEENCRYPTREQ = 11277;
inline constexpr uint16_t OSTRAK_REMOTEUNKNOWN = 11279;
inline constexpr uint16_t OSTRAK_REMOTECONNECT = 11280;
inline constexpr uint16_t OSTRAK_REMOTENOLOGIN = 11281;
inline constexpr uint16_t OSTRAK_REMOTEMAXCONNECT = 11282;
inline constexpr uint16_t OSTRAK_REMOTEADDRESSBLOCK = 11283;
// The table row for this code has an empty template, so formatting it yields the default message
// instead of a text of its own.
inline constexpr uint16_t OSTRAK_REMOTECALLBACK = 11284;
inline constexpr uint16_t OSTRAK_REMOTECALLBACKERR = 11285;
inline constexpr uint16_t OSTRAK_REMOTEVERSION = 11286;
inline constexpr uint16_t OSTRAK_REMOTEINVLOGIN = 11287;
inline constexpr uint16_t OSTRAK_REMOTENOTAUTH = 11288;
inline constexpr uint16_t OSTRAK_REMOTENOTADMIN = 11289;
inline constexpr uint16_t OSTRAK_REMOTEINVUSER = 11290;
inline constexpr uint16_t OSTRAK_REMOTENOUSER = 11291;
inline constexpr uint16_t OSTRAK_REMOTEDUPUSER = 11292;
inline constexpr uint16_t OSTRAK_REMOTEINVDB = 11293;
inline constexpr uint16_t OSTRAK_REMOTENODB = 11294;
inline constexpr uint16_t OSTRAK_REMOTEDUPDB = 11295;
inline constexpr uint16_t OSTRAK_REMOTEINVDBUSER = 11296;
inline constexpr uint16_t OSTRAK_REMOTENODBUSER = 11297;
inline constexpr uint16_t OSTRAK_REMOTEDUPDBUSER = 11298;
inline constexpr uint16_t OSTRAK_REMOTEINVREQUEST = 11308;
inline constexpr uint16_t OSTRAK_IMPORTERROR = 11309;
inline constexpr uint16_t OSTRAK_EXPORTERROR = 11310;
inline constexpr uint16_t OSTRAK_LOADSTREAMERROR = 11312;
inline constexpr uint16_t OSTRAK_SAVESTREAMERROR = 11313;
inline constexpr uint16_t OSTRAK_TRIGGERERROR = 11314;
// 46 * 256 + 173. The parse message takes a text, a line and a column; the execution message below
// takes the text alone, so a position set for it is not shown.
inline constexpr uint16_t OSTRAK_SQLPARSE = 11949;
inline constexpr uint16_t OSTRAK_SQLEXEC = 11950;
inline constexpr uint16_t OSTRAK_OLDVERSION = 12035;
inline constexpr uint16_t OSTRAK_BADSIGNATURE = 12036;
inline constexpr uint16_t OSTRAK_SEARCHCOLREQD = 12292;
inline constexpr uint16_t OSTRAK_TABLEEXISTS = 13060;
// This code and the next have fixed texts without placeholders, so no error context reaches their
// messages.
inline constexpr uint16_t OSTRAK_COMPRESS = 15001;
inline constexpr uint16_t OSTRAK_UNCOMPRESS = 15002;
inline constexpr uint16_t OSTRAK_CANNOTLOADLDDRV = 15878;

}  // namespace ostrak

// Fuzz target: the requests of a logged-in session (session, cursor, table,
// BLOB, filter and statement requests) and of a logged-in administrator on
// the admin port. The first byte picks a request code; the rest is cut into request values by a small
// grammar (a length byte, then that many bytes; 248 stands for a field
// definition's 768 bytes, 250 and up for 1, 2, 4, 8, 16 and 32), so counts, lengths and
// handles come out both right and wrong. Each input's session has database
// 1, cursor 1 open on table "t" (a number, a memo, a primary index) and
// statement 1; the administrator's requests go to a server manager whose
// configuration lives in the input's scratch folder (a directory an input
// names is replaced by one in it). After every input the session and the
// administrator still answer the server's clock, and the open database is
// still there.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/ServerAdminRequests.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/server/ServerRequests.h"
#include "dbengine/server/ServerSession.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/server/ServerFakes.h"

namespace requestsfuzz {

namespace {

using namespace ostrak;
using namespace ostrak::testing;

// New codes go at the end: a seed's first byte keeps its request.
constexpr uint16_t kCodes[] = {40,   41,   50,   60,   70,   80,   90,   100,  110,  120,  130,  131,  132,
                               133,  840,  900,  901,  990,  1090, 1100, 1240, 1250, 1251, 140,  150,  160,
                               170,  180,  190,  200,  210,  220,  230,  240,  250,  260,  270,  280,  290,
                               300,  310,  320,  330,  340,  350,  360,  370,  380,  390,  400,  410,  420,
                               430,  440,  450,  451,  710,  1270, 1280, 1290, 1300, 1310, 1320, 1330, 1340,
                               1350, 1360, 470,  480,  490,  500,  510,  520,  530,  540,  550,  560,  570,
                               580,  590,  600,  610,  620,  630,  640,  650,  660,  670,  680,  690,  700,
                               720,  730,  740,  750,  760,  790,  800,  810,  820,  830};
// The admin port's codes, picked by the first bytes after the session's.
constexpr uint16_t kAdminCodes[] = {40,   850,  860,  870,  880,  890,  900,  901,  910,  911,  920,  921,  930,
                                    931,  940,  941,  950,  951,  960,  961,  970,  971,  980,  981,  990,  991,
                                    1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070, 1080, 1090, 1100, 1110, 1120,
                                    1130, 1140, 1150, 1160, 1170, 1180, 1190, 1200, 1210, 1220, 1230, 1240, 1250};
constexpr size_t kSessionCodeCount = sizeof kCodes / sizeof kCodes[0];
constexpr size_t kAdminCodeCount = sizeof kAdminCodes / sizeof kAdminCodes[0];

// Serves one request with `values`; its status.
uint16_t Serve(TOstrakRequestContext& context, FakeConnection& connection, uint16_t code, Values values) {
  connection.Set(std::move(values));
  ServeSessionRequest(code, context);
  return connection.Status;
}

// A statement's text run to its end on the session.
void Exec(TOstrakRequestContext& context, FakeConnection& connection, const std::string& text) {
  Serve(context, connection, REQUEST_CREATESTMT, {Value<uint32_t>(1)});
  const uint32_t statement = Number<uint32_t>(connection.Reply.at(0));
  Serve(context, connection, REQUEST_PREPARESTMT,
        {Value<uint32_t>(statement), Value<uint32_t>(static_cast<uint32_t>(text.size())), text, Value<uint8_t>(0),
         Value<uint32_t>(0xFFFFFFFF), Value<uint32_t>(1), Value<uint32_t>(1)});
  Serve(context, connection, REQUEST_EXECUTESTMT,
        {Value<uint32_t>(statement), Value<uint16_t>(0), Value<uint8_t>(0), Value<uint8_t>(0), Value<uint8_t>(0),
         Value<uint8_t>(0)});
  Serve(context, connection, REQUEST_FREESTMT, {Value<uint32_t>(statement)});
}

struct Server {
  Server() {
    RegisterEngineManager(&engine);
    engine.Startup("ostrak.lck", {}, {}, {}, 0, 0, {}, 0, 0, false, {}, {}, {}, 0);
    engine.ServerEngine = true;
    char base[] = "/tmp/fuzz-server-XXXXXX";
    root = mkdtemp(base);
    root += "/";
    host = std::make_unique<FakeHost>(engine, root);
    host->Databases["laps"] = {root, {{"ann", 2047}}};
    host->Passwords = {{"ann", "a"}};
    host->Procedures["p"] = {"ann"};
    TOstrakServerSettings settings;
    settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerConfigFileName = root + "dbsrvr.scf";
    manager = std::make_unique<TOstrakServerManager>(engine, settings);
  }
  TOstrakEngineManager engine;
  std::string root;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<TOstrakServerManager> manager;
};

Server& TheServer() {
  static Server* server = new Server;
  return *server;
}

Values Grammar(const uint8_t* data, size_t size) {
  Values values;
  size_t at = 0;
  while (at < size) {
    const uint8_t length = data[at++];
    size_t take = length;
    if (length == 248) take = 768;
    if (length >= 250) take = std::string::size_type(1) << (length - 250);
    if (take > size - at) take = size - at;
    values.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  return values;
}

// One administrator's request; its reply to the clock afterwards.
void ServeAdmin(Server& server, uint16_t code, Values values) {
  FakeConnection connection;
  TOstrakAdminContext context{connection, "ann", *server.manager};
  // Databases get folders only inside the scratch folder.
  if ((code == REQUEST_ADDDB || code == REQUEST_MODIFYDB) && values.size() > 2) values[2] = server.root + "d";
  connection.Set(std::move(values));
  ServeAdminRequest(code, context);
  connection.Set({});
  ServeAdminRequest(REQUEST_GETDATETIME, context);
  if (connection.Status != 0 || connection.Reply.size() != 1) abort();
}

}  // namespace

int ServeRequest(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Server& server = TheServer();
  if (data[0] % (kSessionCodeCount + kAdminCodeCount) >= kSessionCodeCount) {
    ServeAdmin(server, kAdminCodes[data[0] % (kSessionCodeCount + kAdminCodeCount) - kSessionCodeCount],
               Grammar(data + 1, size - 1));
    return 0;
  }
  FakeConnection connection;
  TOstrakServerSession session(*server.host, 44600);
  session.Handle = 1;
  session.Attach(connection);
  session.SetUserName("ann");
  TOstrakRequestContext context{connection, session, *server.host};
  if (Serve(context, connection, REQUEST_OPENDATADIR, {std::string("laps"), std::string(1, '\0')}) != 0) abort();
  // The fixture table, made again when an input deleted or changed it.
  Exec(context, connection, "CREATE TABLE t (n INTEGER, notes MEMO, PRIMARY KEY (n))");
  Exec(context, connection, "INSERT INTO t (n, notes) VALUES (1, 'one')");
  Exec(context, connection, "INSERT INTO t (n, notes) VALUES (2, 'two')");
  Serve(context, connection, REQUEST_CREATECURSOR, {Value<uint32_t>(1)});
  Serve(context, connection, REQUEST_OPENCURSOR,
        {Value<uint32_t>(1), std::string("t"), std::string(1, '\0'), std::string(1, '\0')});
  Serve(context, connection, REQUEST_CREATESTMT, {Value<uint32_t>(1)});
  connection.Answer = [](const SentCallback&) { return std::optional<Values>(Values{std::string(1, '\1')}); };
  connection.Set(Grammar(data + 1, size - 1));
  ServeSessionRequest(kCodes[data[0] % kSessionCodeCount], context);
  connection.Set({});
  ServeSessionRequest(REQUEST_GETDATETIME, context);
  if (connection.Status != 0 || connection.Reply.size() != 1) abort();
  return 0;
}

}  // namespace requestsfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return requestsfuzz::ServeRequest(data, size); }
#endif

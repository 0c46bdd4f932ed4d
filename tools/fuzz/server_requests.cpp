// Fuzz target: the session requests of a logged-in session. The first byte
// picks a request code; the rest is cut into request values by a small
// grammar (a length byte, then that many bytes; 248 stands for a field
// definition's 768 bytes, 250 and up for 1, 2, 4, 8, 16 and 32), so counts, lengths and
// handles come out both right and wrong. After every input the session still
// answers the server's clock, and its open database is still there.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/ServerRequests.h"
#include "dbengine/server/ServerSession.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/server/ServerFakes.h"

namespace {

using namespace ostrak;
using namespace ostrak::testing;

constexpr uint16_t kCodes[] = {40,  41,  50,  60,  70,  80,  90,   100,  110,  120,  130,  131,
                               132, 133, 840, 900, 901, 990, 1090, 1100, 1240, 1250, 1251};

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
  }
  TOstrakEngineManager engine;
  std::string root;
  std::unique_ptr<FakeHost> host;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Server& server = TheServer();
  FakeConnection connection;
  TOstrakServerSession session(*server.host, 44600);
  session.Handle = 1;
  session.Attach(connection);
  session.SetUserName("ann");
  TOstrakRequestContext context{connection, session, *server.host};
  connection.Set({std::string("laps"), std::string(1, '\0')});
  ServeSessionRequest(REQUEST_OPENDATADIR, context);
  if (connection.Status != 0) abort();
  connection.Answer = [](const SentCallback&) { return std::optional<Values>(Values{std::string(1, '\1')}); };
  connection.Set(Grammar(data + 1, size - 1));
  ServeSessionRequest(kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])], context);
  connection.Set({});
  ServeSessionRequest(REQUEST_GETDATETIME, context);
  if (connection.Status != 0 || connection.Reply.size() != 1) abort();
  return 0;
}

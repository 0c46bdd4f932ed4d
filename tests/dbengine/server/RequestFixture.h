// Logged-in server sessions over lists of values, for the request handlers'
// tests: clients with their own connection and session, one request at a
// time, and the small client steps (statements, cursors, states) the cursor,
// table, BLOB and SQL tests share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/server/ServerRequests.h"
#include "dbengine/server/ServerSession.h"
#include "dbengine/storage/TableLayouts.h"
#include "tests/dbengine/server/ServerFakes.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {

inline std::string Str(const char* text) { return text; }

// Values of a cursor state: seven figures, the bookmark, two flags.
inline constexpr size_t kStateValues = 10;

class RequestFixture : public EngineFolderTest {
 protected:
  RequestFixture() { engine.ServerEngine = true; }
  ~RequestFixture() override {
    sessions.clear();
    engine.ServerEngine = false;
  }

  struct Client {
    FakeConnection c;
    std::unique_ptr<TOstrakServerSession> s;
  };
  Client& Login(const std::string& user, int64_t version = 44600, const std::string& computer = "PC1_100");
  // Serves one request; the status of its reply.
  uint16_t Run(Client& x, uint16_t code, Values values);
  uint32_t Open(Client& x, const std::string& name);
  // A statement prepared and executed, then freed unless kept (its handle);
  // the status in `status`, the reply and error as the execution left them.
  uint32_t Sql(Client& x, uint32_t database, const std::string& text, uint16_t* status = nullptr,
               bool keep = false);
  // A new cursor opened on `table`; the open reply stays in x.c.Reply.
  uint32_t OpenCursor(Client& x, uint32_t database, const std::string& table);
  // The position block of the state that starts at `at` in the reply.
  static Values PositionOf(const Values& reply, size_t at);

  TempFolder temp;
  FakeHost host{engine, temp.Path()};
  std::vector<std::unique_ptr<Client>> sessions;
};

}  // namespace ostrak::testing

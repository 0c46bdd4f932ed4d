/*
 * Drives server sessions through fake connections: the request's values are put into the client's
 * connection, ServeSessionRequest serves them, and status, reply and error code are read back from
 * there. Login comes first, since the other steps need its client; Open then gives the database
 * handle that Sql and OpenCursor take. Handles are read from the reply before the next request
 * runs.
 */
#include "tests/dbengine/server/RequestFixture.h"

#include <gtest/gtest.h>

#include "dbengine/core/RequestCodes.h"

namespace ostrak::testing {

RequestFixture::Client& RequestFixture::Login(const std::string& user, int64_t version,
                                              const std::string& computer) {
  auto client = std::make_unique<Client>();
  client->c.Version = version;
  client->c.Computer = computer;
  client->s = std::make_unique<TOstrakServerSession>(host, version);
  // Handles count from 1: the first client gets 0 + 1.
  client->s->Handle = static_cast<int32_t>(sessions.size() + 1);
  client->s->Attach(client->c);
  client->s->SetUserName(user);
  sessions.push_back(std::move(client));
  // The vector holds pointers, so this reference stays valid when later logins make it grow.
  return *sessions.back();
}

uint16_t RequestFixture::Run(Client& x, uint16_t code, Values values) {
  x.c.Set(std::move(values));
  TOstrakRequestContext context{x.c, *x.s, host};
  ServeSessionRequest(code, context);
  return x.c.Status;
}

uint32_t RequestFixture::Open(Client& x, const std::string& name) {
  EXPECT_EQ(Run(x, REQUEST_OPENDATADIR, {name, Value<uint8_t>(0)}), 0) << x.c.ErrorCode;
  return Number<uint32_t>(x.c.Reply.at(0));
}

uint32_t RequestFixture::Sql(Client& x, uint32_t database, const std::string& text, uint16_t* status, bool keep) {
  EXPECT_EQ(Run(x, REQUEST_CREATESTMT, {Value<uint32_t>(database)}), 0) << x.c.ErrorCode;
  const uint32_t statement = Number<uint32_t>(x.c.Reply.at(0));
  uint16_t s = Run(x, REQUEST_PREPARESTMT,
                   {Value<uint32_t>(statement), Value<uint32_t>(static_cast<uint32_t>(text.size())), text,
                    Value<uint8_t>(0), Value<uint32_t>(0xFFFFFFFF), Value<uint32_t>(1), Value<uint32_t>(1)});
  // A failed prepare skips the execution, so its own status is the one handed out.
  if (s == 0)
    s = Run(x, REQUEST_EXECUTESTMT,
            {Value<uint32_t>(statement), Value<uint16_t>(0), Value<uint8_t>(0), Value<uint8_t>(0),
             Value<uint8_t>(0), Value<uint8_t>(0)});
  if (status != nullptr)
    *status = s;
  else
    EXPECT_EQ(s, 0) << text << ": " << x.c.ErrorCode;
  if (keep) return statement;
  // Freeing the statement is a request too and would overwrite what the execution left, so that is
  // saved and put back.
  const FakeConnection kept = x.c;
  EXPECT_EQ(Run(x, REQUEST_FREESTMT, {Value<uint32_t>(statement)}), 0);
  x.c.Status = kept.Status;
  x.c.Reply = kept.Reply;
  x.c.ErrorCode = kept.ErrorCode;
  return 0;
}

uint32_t RequestFixture::OpenCursor(Client& x, uint32_t database, const std::string& table) {
  EXPECT_EQ(Run(x, REQUEST_CREATECURSOR, {Value<uint32_t>(database)}), 0) << x.c.ErrorCode;
  const uint32_t cursor = Number<uint32_t>(x.c.Reply.at(0));
  EXPECT_EQ(Run(x, REQUEST_OPENCURSOR, {Value<uint32_t>(cursor), table, Value<uint8_t>(0), Value<uint8_t>(0)}), 0)
      << x.c.ErrorCode;
  return cursor;
}

Values RequestFixture::PositionOf(const Values& reply, size_t at) {
  // Seven figures come first, so with at = 0 these are values 7, 8 and 9. A reply that is too
  // short makes at() throw.
  return {reply.at(at + 7), reply.at(at + 8), reply.at(at + 9)};
}

}  // namespace ostrak::testing

// The table and index maintenance requests of a logged-in session: create
// from definitions a client sends (and the counts it may not exceed), file
// and table names that must stay inside the database folder, streams and
// their version gates, and the callbacks a repair asks for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "tests/dbengine/server/RequestFixture.h"

namespace ostrak::testing {
namespace {

namespace fs = std::filesystem;

class TableRequests : public RequestFixture {
 protected:
  void SetUp() override {
    host.Databases["laps"] = {folder.Path(), {{"ann", 0x7FF}}};
    x = &Login("ann");
    db = Open(*x, "laps");
    Sql(*x, db, "CREATE TABLE t (n INTEGER, s VARCHAR(10), PRIMARY KEY (n))");
    for (int i = 1; i <= 3; ++i) Sql(*x, db, "INSERT INTO t (n, s) VALUES (" + std::to_string(i) + ", 'x')");
    cursor = OpenCursor(*x, db, "t");
    block = x->c.Reply;  // flags, header, text, n, s, index header, slot 0, slot 31, BLOB header, ...
    state = Values(block.end() - 1 - kStateValues, block.end() - 1);
    Run(*x, REQUEST_CLOSECURSOR, {Value<uint32_t>(cursor)});
  }
  Values Position() const { return {state.at(7), state.at(8), state.at(9)}; }
  // Request 470 for `name` with `fields` field definitions (copies of n and
  // s) and `secondary` secondary indexes.
  Values Create(const std::string& name, uint16_t fields, uint8_t secondary, uint32_t stopWords = 0xFFFFFFFF) {
    Values v{Value<uint32_t>(cursor), name, Value<uint8_t>(0), Value<uint32_t>(0), Value<uint16_t>(1),
             Value<uint16_t>(0), Value<uint8_t>(0), Str(""), Str(""), Value<uint32_t>(4096), Value<uint32_t>(512),
             Value<uint32_t>(0), Value<uint32_t>(stopWords)};
    v.insert(v.end(), {Str(" "), Str(""), Value<uint8_t>(0), Value<uint16_t>(fields)});
    for (uint16_t i = 0; i < fields; ++i) v.push_back(block.at(4 + i % 2));
    v.push_back(Value<uint8_t>(secondary));
    for (uint8_t i = 0; i <= secondary; ++i) v.push_back(block.at(7));
    v.push_back(block.at(8));
    return v;
  }

  Client* x = nullptr;
  uint32_t db = 0, cursor = 0;
  Values block, state;
};

TEST_F(TableRequests, CreateTakesTheClientsDefinitionsWithinTheirCounts) {
  Values fine = Create("u", 2, 0);
  // An expression reference a client sets in a definition is not kept.
  fine[17].replace(481, 4, "\x11\x22\x33\x44");
  ASSERT_EQ(Run(*x, REQUEST_CREATETABLE, fine), 0) << x->c.ErrorCode;
  ASSERT_EQ(Run(*x, REQUEST_OPENCURSOR, {Value<uint32_t>(cursor), Str("u"), Value<uint8_t>(0), Value<uint8_t>(0)}), 0);
  EXPECT_EQ(x->c.Reply.at(4).substr(481, 4), std::string(4, '\0'));
  ASSERT_EQ(Run(*x, REQUEST_CLOSECURSOR, {Value<uint32_t>(cursor)}), 0);
  struct Case {
    const char* what;
    Values values;
  } cases[] = {{"1025 fields", Create("v", 1025, 0)},
               {"31 secondary indexes", Create("v", 2, 31)},
               {"a stop-word count past the message", Create("v", 2, 0, 0x7FFFFFFF)}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_NE(Run(*x, REQUEST_CREATETABLE, k.values), 0);
    EXPECT_EQ(x->c.ErrorCode, OSTRAK_UNCOMPRESS);
    EXPECT_FALSE(fs::exists(fs::path(folder.Path()) / "v.dat"));
  }
}

TEST_F(TableRequests, NamesFromTheClientStayInsideTheDatabaseFolder) {
  TempFolder outside;
  const std::string abs = outside.Path() + "/out.txt";
  const Values before = {Value<uint32_t>(cursor)};
  auto exportTo = [&](const std::string& file) {
    Values v{Value<uint32_t>(cursor)};
    for (const auto& p : Position()) v.push_back(p);
    v.insert(v.end(), {file, Value<uint8_t>(','), Value<uint16_t>(2), block.at(4), block.at(5), Str(""), Str(""),
                       Value<uint8_t>('.'), Value<uint8_t>(1), Value<uint8_t>(0)});
    return v;
  };
  ASSERT_EQ(Run(*x, REQUEST_OPENCURSOR, {Value<uint32_t>(cursor), Str("t"), Value<uint8_t>(0), Value<uint8_t>(0)}), 0);
  for (const std::string& file : {abs, std::string("../out.txt"), std::string("sub/../../out.txt")}) {
    SCOPED_TRACE(file);
    EXPECT_NE(Run(*x, REQUEST_EXPORTTABLE, exportTo(file)), 0);
  }
  EXPECT_FALSE(fs::exists(abs));
  EXPECT_FALSE(fs::exists(fs::path(folder.Path()).parent_path() / "out.txt"));
  ASSERT_EQ(Run(*x, REQUEST_EXPORTTABLE, exportTo("inside.txt")), 0) << x->c.ErrorCode;
  EXPECT_TRUE(fs::exists(fs::path(folder.Path()) / "inside.txt"));
  ASSERT_EQ(Run(*x, REQUEST_CLOSECURSOR, {Value<uint32_t>(cursor)}), 0);
  for (const char* name : {"../evil", "a/b", "a\\b", "..", "/tmp/evil"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(Run(*x, REQUEST_RENAMETABLE, {Value<uint32_t>(cursor), Str("t"), Str(name)}), 0);
  }
  EXPECT_TRUE(fs::exists(fs::path(folder.Path()) / "t.dat"));
  // A created table's name loses any folder it names.
  ASSERT_EQ(Run(*x, REQUEST_CREATETABLE, Create("../../made", 2, 0)), 0) << x->c.ErrorCode;
  EXPECT_TRUE(fs::exists(fs::path(folder.Path()) / "made.dat"));
  EXPECT_FALSE(fs::exists(fs::path(folder.Path()).parent_path().parent_path() / "made.dat"));
}

TEST_F(TableRequests, StreamsRoundTripAndOlderClientsSendNoMode) {
  ASSERT_EQ(Run(*x, REQUEST_OPENCURSOR, {Value<uint32_t>(cursor), Str("t"), Value<uint8_t>(1), Value<uint8_t>(0)}), 0)
      << x->c.ErrorCode;
  Values save{Value<uint32_t>(cursor)};
  for (const auto& p : Position()) save.push_back(p);
  save.insert(save.end(), {Value<uint8_t>(0), Value<uint8_t>(0)});
  ASSERT_EQ(Run(*x, REQUEST_SAVETOSTREAM, save), 0) << x->c.ErrorCode;
  const std::string stream = x->c.Reply.at(1);
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(0)), stream.size());
  ASSERT_EQ(Run(*x, REQUEST_EMPTYTABLE, {Value<uint32_t>(cursor)}), 0) << x->c.ErrorCode;
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(2)), 0u);
  // A client of 41600: size, bytes, the progress flag and nothing more.
  x->c.Version = 41600;
  Values load{Value<uint32_t>(cursor)};
  for (const auto& p : Position()) load.push_back(p);
  load.insert(load.end(), {Value<uint32_t>(static_cast<uint32_t>(stream.size())), stream, Value<uint8_t>(0)});
  ASSERT_EQ(Run(*x, REQUEST_LOADFROMSTREAM, load), 0) << x->c.ErrorCode;
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(2)), 3u);
  // The announced size is the bytes' size.
  load[4] = Value<uint32_t>(static_cast<uint32_t>(stream.size() + 1));
  EXPECT_NE(Run(*x, REQUEST_LOADFROMSTREAM, load), 0);
  EXPECT_EQ(x->c.ErrorCode, OSTRAK_UNCOMPRESS);
}

TEST_F(TableRequests, ARepairSendsOnlyTheCallbacksAskedFor) {
  for (uint8_t flags : {0, 1}) {
    SCOPED_TRACE(int(flags));
    x->c.Callbacks.clear();
    ASSERT_EQ(Run(*x, REQUEST_REPAIRTABLE,
                  {Value<uint32_t>(cursor), Str("t"), Value<uint8_t>(1), Value<uint8_t>(0), Value<uint8_t>(flags),
                   Value<uint8_t>(flags), Value<uint8_t>(0)}),
              0)
        << x->c.ErrorCode;
    EXPECT_EQ(x->c.Reply, (Values{Value<uint8_t>(1)}));
    EXPECT_EQ(x->c.Callbacks.empty(), flags == 0);
    // Nothing stays installed once the request is over.
    auto& server = *static_cast<TOstrakCursor*>(x->s->GetRequestCursor(cursor));
    EXPECT_EQ(server.SteppedProgressCallback.Code, nullptr);
    EXPECT_EQ(server.LogCallback.Code, nullptr);
  }
}

}  // namespace
}  // namespace ostrak::testing

namespace ostrak::testing {
namespace {

// Each row: a client version and a request with exactly the values that
// version sends; the reply's value count tells what the version receives.
TEST_F(TableRequests, RequestsAndRepliesFollowTheClientsVersion) {
  Sql(*x, db, "CREATE TABLE g (n INTEGER, s VARCHAR(10))");
  ASSERT_EQ(Run(*x, REQUEST_CREATECURSOR, {Value<uint32_t>(db)}), 0);
  const uint32_t other = Number<uint32_t>(x->c.Reply.at(0));
  // Indexes are added under exclusive access.
  ASSERT_EQ(Run(*x, REQUEST_OPENCURSOR, {Value<uint32_t>(other), Str("g"), Value<uint8_t>(1), Value<uint8_t>(0)}), 0);
  const Values gState(x->c.Reply.end() - 1 - kStateValues, x->c.Reply.end() - 1);
  const Values gPosition{gState.at(7), gState.at(8), gState.at(9)};
  const std::string definition = block.at(7);  // t's primary index on its first field, named again
  auto positioned = [&](Values tail) {
    Values v{Value<uint32_t>(other)};
    v.insert(v.end(), gPosition.begin(), gPosition.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    int64_t version;
    uint16_t code;
    Values values;
    size_t replyValues;
  } cases[] = {
      {42400, REQUEST_ADDPRIMARYINDEX, positioned({definition, Value<uint8_t>(0)}), kStateValues},
      {42500, REQUEST_DELETEALLINDEXES, positioned({}), kStateValues},
      {42500, REQUEST_ADDPRIMARYINDEX, positioned({definition, Value<uint8_t>(0), Value<uint8_t>(0)}), kStateValues},
      {43400, REQUEST_COPYTABLE, {Value<uint32_t>(other), Str("laps"), Str("c1"), Value<uint8_t>(0), Value<uint8_t>(0)},
       kStateValues},
      {43500, REQUEST_COPYTABLE,
       {Value<uint32_t>(other), Str("laps"), Str("c2"), Value<uint8_t>(0), Value<uint8_t>(0), Value<uint8_t>(1)},
       kStateValues},
      {41600, REQUEST_SAVETOSTREAM, positioned({Value<uint8_t>(0)}), 2 + kStateValues},
      {41700, REQUEST_SAVETOSTREAM, positioned({Value<uint8_t>(0), Value<uint8_t>(0)}), 2 + kStateValues},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.version) + " " + std::to_string(k.code));
    x->c.Version = k.version;
    ASSERT_EQ(Run(*x, k.code, k.values), 0) << x->c.ErrorCode;
    EXPECT_TRUE(x->c.Request.empty()) << "every value read";
    EXPECT_EQ(x->c.Reply.size(), k.replyValues);
  }
  // The definition block carries the table's text from 41600 on.
  for (int64_t version : {41500, 41600}) {
    Client& y = Login("ann", version);
    OpenCursor(y, Open(y, "laps"), "t");
    EXPECT_EQ(y.c.Reply.size(), (version >= 41600 ? 10u : 9u) + kStateValues + 1) << version;
  }
}

}  // namespace
}  // namespace ostrak::testing

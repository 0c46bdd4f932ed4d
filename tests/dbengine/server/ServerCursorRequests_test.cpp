// The cursor requests of a logged-in session, run on a connection over
// lists of values: opening with and without the table-definition block,
// record reads and runs, block counts, fixed-size values from a hostile
// client, rights of the record writes, and re-connection.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "tests/dbengine/server/RequestFixture.h"

namespace ostrak::testing {
namespace {

// Each test starts with a table t of five records, n from 1 to 5, in a database where three users
// hold different rights. Tests log in again by name and get their handles from Open and
// OpenCursor. The rights are bit sets: 0x7FF is everything, 1 is reading, and 3 is reading plus
// adding.
class CursorRequests : public RequestFixture {
 protected:
  void SetUp() override {
    // ann all rights, bob reads only, cat reads and adds.
    host.Databases["laps"] = {folder.Path(), {{"ann", 0x7FF}, {"bob", 1}, {"cat", 3}}};
    Client& ann = Login("ann");
    const uint32_t db = Open(ann, "laps");
    Sql(ann, db, "CREATE TABLE t (n INTEGER, memo BLOB, PRIMARY KEY (n))");
    for (int i = 1; i <= 5; ++i) Sql(ann, db, "INSERT INTO t (n) VALUES (" + std::to_string(i) + ")");
  }

  // What a test needs to build requests by hand: the session, its two handles and the exact
  // lengths the server expects of one record and one bookmark.
  struct Opened {
    Client* x;
    uint32_t db, cursor;
    uint16_t recordSize, bookmarkSize;
  };
  // The sizes are measured, not assumed: a block read of one record returns the record at 2 +
  // kStateValues and its bookmark at 3 + kStateValues, so the lengths of those values are the
  // sizes. This needs at least one record in the table.
  Opened OpenT(Client& x) {
    Opened o{&x, Open(x, "laps"), 0, 0, 0};
    o.cursor = OpenCursor(x, o.db, "t");
    EXPECT_EQ(Run(x, REQUEST_READFIRSTRECORDBLOCK, {Value<uint32_t>(o.cursor), Value<uint32_t>(1)}), 0);
    o.recordSize = static_cast<uint16_t>(x.c.Reply.at(2 + kStateValues).size());
    o.bookmarkSize = static_cast<uint16_t>(x.c.Reply.at(3 + kStateValues).size());
    return o;
  }
  // The records of the table, counted through a block read.
  uint32_t Count(Opened& o) {
    // The answer is capped by the 100 records asked for, so it is a true count only while the
    // table holds no more than that.
    EXPECT_EQ(Run(*o.x, REQUEST_READFIRSTRECORDBLOCK, {Value<uint32_t>(o.cursor), Value<uint32_t>(100)}), 0);
    return Number<uint32_t>(o.x->c.Reply.at(1 + kStateValues));
  }
};

// The definition travels once per session and table: the first open gets ten values of definition
// before the state, a second open by the same session only the state and the index number. Bob's
// is a new session, so he receives the block again, with his own read-only flag.
TEST_F(CursorRequests, OpenSendsTheDefinitionBlockOnlyWithTheTablesFirstHold) {
  Client& ann = Login("ann");
  const uint32_t db = Open(ann, "laps");
  OpenCursor(ann, db, "t");
  // Copied, because the next request replaces the reply.
  Values first = ann.c.Reply;
  // Flags, data header, its text, two fields, index header, slot 0, slot 31,
  // BLOB header; then the state and the index number.
  ASSERT_EQ(first.size(), 2 + 2 + 2 + 1 + 1 + 1 + 1 + kStateValues + 1);
  EXPECT_EQ(first[0], Value<uint8_t>(0));  // ann may write
  EXPECT_EQ(first[1], Value<uint8_t>(0));
  EXPECT_EQ(first[2].size(), kTableHeaderSize);
  TOstrakFieldDesc n;
  DecodeRemoteFieldDesc(reinterpret_cast<const uint8_t*>(first[4].data()), n);
  EXPECT_EQ(n.Name(), "n");
  EXPECT_EQ(std::string(first[4].substr(481, 4)), std::string(4, '\0'));
  // The ten definition values take places 0 to 9, so the state begins at size - 1 - kStateValues =
  // 10, and its value 6, at place 16, is the record count.
  EXPECT_EQ(Number<uint32_t>(first.at(first.size() - 1 - kStateValues + 6)), 5u);  // table record count
  OpenCursor(ann, db, "t");
  EXPECT_EQ(ann.c.Reply.size(), kStateValues + 1);
  // The first value is now four bytes wide, not the one-byte flag, so the reply starts directly
  // with the state.
  EXPECT_EQ(ann.c.Reply[0].size(), 4u);
  // Bob holds no write right: he is told the table is read-only.
  Client& bob = Login("bob");
  OpenCursor(bob, Open(bob, "laps"), "t");
  EXPECT_EQ(bob.c.Reply[0], Value<uint8_t>(1));
}

// The count in a request is only an upper bound. Asking for 100 or for 0xFFFFFFFF of five records
// delivers five, and 0 is a valid request that delivers nothing.
TEST_F(CursorRequests, RunsAndBlocksDeliverWhatTheViewHoldsWhateverTheCount) {
  Client& ann = Login("ann");
  Opened o = OpenT(ann);
  struct Case {
    uint16_t code;
    uint32_t count;
    uint32_t delivered;
  } blocks[] = {{REQUEST_READFIRSTRECORDBLOCK, 100, 5},
                {REQUEST_READFIRSTRECORDBLOCK, 0xFFFFFFFF, 5},
                {REQUEST_READLASTRECORDBLOCK, 2, 2},
                {REQUEST_READFIRSTRECORDBLOCK, 0, 0}};
  for (const auto& k : blocks) {
    SCOPED_TRACE(k.count);
    ASSERT_EQ(Run(ann, k.code, {Value<uint32_t>(o.cursor), Value<uint32_t>(k.count)}), 0) << ann.c.ErrorCode;
    const Values& r = ann.c.Reply;
    EXPECT_EQ(Number<uint32_t>(r.at(1 + kStateValues)), k.delivered);
    // Records and bookmarks each come as one joined value, so their lengths must be exact
    // multiples: five records give 5 * recordSize bytes.
    EXPECT_EQ(r.at(2 + kStateValues).size(), k.delivered * o.recordSize);
    EXPECT_EQ(r.at(3 + kStateValues).size(), k.delivered * o.bookmarkSize);
  }
  // A run of next records from the start: five records, then the end.
  ASSERT_EQ(Run(ann, REQUEST_SETTOBEGIN, {Value<uint32_t>(o.cursor)}), 0);
  // The client sends its position along with the request, so the run starts from the one reported
  // after the move to the beginning.
  Values position = PositionOf(ann.c.Reply, 0);
  Values run{Value<uint32_t>(o.cursor)};
  run.insert(run.end(), position.begin(), position.end());
  run.push_back(Value<uint32_t>(0xFFFFFFFF));
  ASSERT_EQ(Run(ann, REQUEST_GETNEXTRECORD, run), 0) << ann.c.ErrorCode;
  // Each step of a run repeats its status, the state and one more value. Five records make five
  // entries with status 0, and a sixth with another status marks the end, hence six entries
  // although far more were asked for.
  const size_t entry = 1 + kStateValues + 1;
  ASSERT_EQ(ann.c.Reply.size(), 6 * entry);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Number<uint16_t>(ann.c.Reply[i * entry]), 0);
  EXPECT_NE(Number<uint16_t>(ann.c.Reply[5 * entry]), 0);
}

// Lengths and counts that disagree with the cursor's own sizes must be refused before they are
// used, and the session must go on serving requests. Sizes that do not fit give OSTRAK_UNCOMPRESS,
// while a handle that names nothing gives OSTRAK_REMOTEINVREQUEST.
TEST_F(CursorRequests, FixedSizeValuesOfAHostileClientGetAnErrorReply) {
  Client& ann = Login("ann");
  Opened o = OpenT(ann);
  const std::string record(o.recordSize, '\0'), bookmark(o.bookmarkSize, '\0');
  const Values position{bookmark, Value<uint8_t>(0), Value<uint8_t>(0)};
  // Puts the cursor handle and, unless told otherwise, a position of the right size in front. Each
  // case then differs from a well-formed request only in the value under test; cases that bring
  // their own bookmark or need no position pass false.
  auto with = [&](Values tail, bool positioned = true) {
    Values v{Value<uint32_t>(o.cursor)};
    if (positioned) v.insert(v.end(), position.begin(), position.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* what;
    uint16_t code;
    Values values;
    uint16_t error;
  } cases[] = {
      {"bookmark of 4111 bytes", REQUEST_SETTOBOOKMARK,
       with({std::string(4111, 'b'), Value<uint8_t>(0), Value<uint8_t>(0)}, false), OSTRAK_UNCOMPRESS},
      {"bookmark one byte long", REQUEST_SETTOBOOKMARK,
       with({bookmark + "x", Value<uint8_t>(0), Value<uint8_t>(0)}, false), OSTRAK_UNCOMPRESS},
      {"position bookmark short", REQUEST_REFRESH,
       with({bookmark.substr(1), Value<uint8_t>(0), Value<uint8_t>(0)}, false), OSTRAK_UNCOMPRESS},
      {"record one byte short", REQUEST_APPENDRECORD, with({record.substr(1), Value<uint8_t>(1), Value<uint32_t>(0)}),
       OSTRAK_UNCOMPRESS},
      {"1360 records and count differ", REQUEST_DELETERECORDBLOCK,
       with({Value<uint32_t>(2), record, bookmark + bookmark}, false), OSTRAK_UNCOMPRESS},
      {"1330 bookmarks and count differ", REQUEST_REFRESHRECORDBLOCK,
       with({Value<uint32_t>(1), record, bookmark + bookmark}, false), OSTRAK_UNCOMPRESS},
      {"1360 count 0xFFFFFFFF", REQUEST_DELETERECORDBLOCK, with({Value<uint32_t>(0xFFFFFFFF), record, bookmark}, false),
       OSTRAK_UNCOMPRESS},
      {"a key of the wrong size", REQUEST_FIND,
       with({std::string(3, 'k'), Value<uint32_t>(0), Value<uint8_t>(0), Value<uint16_t>(0), Value<uint8_t>(0)}),
       OSTRAK_UNCOMPRESS},
      {"locate over 128 fields", REQUEST_LOCATE,
       with({Value<uint16_t>(129), std::string(256, '\0'), record, Value<uint8_t>(0), Value<uint16_t>(0),
             Value<uint8_t>(0)}),
       OSTRAK_UNCOMPRESS},
      {"a foreign BLOB handle", REQUEST_APPENDRECORD,
       with({record, Value<uint8_t>(1), Value<uint32_t>(1), Value<uint32_t>(7), Value<uint8_t>(0), Value<uint32_t>(0)}),
       OSTRAK_REMOTEINVREQUEST},
      {"BLOB bytes fewer than their size", REQUEST_APPENDRECORD,
       with({record, Value<uint8_t>(1), Value<uint32_t>(1), Value<uint32_t>(1), Value<uint8_t>(0), Value<uint32_t>(9),
             Str("short")}),
       OSTRAK_UNCOMPRESS},
      {"a cursor handle of nothing", REQUEST_SETTOBEGIN, {Value<uint32_t>(999)}, OSTRAK_REMOTEINVREQUEST},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_NE(Run(ann, k.code, k.values), 0);
    EXPECT_EQ(ann.c.ErrorCode, k.error);
    // The session goes on.
    EXPECT_EQ(Run(ann, REQUEST_GETDATETIME, {}), 0);
  }
  // Several cases were appends and deletions, so an unchanged count shows that none of them took
  // partial effect.
  EXPECT_EQ(Count(o), 5u);
}

// A client may send cursor requests on a cursor it created but never opened
// (a mutated session did): each gets a reply, and the session goes on.
TEST_F(CursorRequests, ACursorNeverOpenedServesNoPositionOrRecord) {
  Client& ann = Login("ann");
  const uint32_t db = Open(ann, "laps");
  ASSERT_EQ(Run(ann, REQUEST_CREATECURSOR, {Value<uint32_t>(db)}), 0);
  const std::string cursor = ann.c.Reply.at(0);
  // The requests differ in the values they expect. These shapes cover a handle alone, a handle
  // with a number, with a position, with a position and a number, and with two positions, so that
  // more requests get past the reading of their values and reach the unopened cursor.
  const Values shapes[] = {{cursor},
                           {cursor, Value<uint32_t>(1)},
                           {cursor, Str(""), Value<uint8_t>(0), Value<uint8_t>(0)},
                           {cursor, Str(""), Value<uint8_t>(0), Value<uint8_t>(0), Value<uint32_t>(1)},
                           {cursor, Str(""), Value<uint8_t>(0), Value<uint8_t>(0), cursor, Str(""),
                            Value<uint8_t>(0), Value<uint8_t>(0)}};
  std::vector<uint16_t> codes = {REQUEST_TABLESIZE};
  // Request codes lie 10 apart, so the two loops visit whole ranges without naming each code.
  for (uint16_t code = REQUEST_SETINDEXNAME; code <= REQUEST_GETFILTEROPTIMIZELEVEL; code += 10) codes.push_back(code);
  for (uint16_t code = REQUEST_READNEXTRECORDBLOCK; code <= REQUEST_DELETERECORDBLOCK; code += 10) codes.push_back(code);
  // Those move or read the cursor: they need an open one.
  const std::set<uint16_t> positioned = {REQUEST_SETTOBEGIN, REQUEST_SETTOEND, REQUEST_SETTORECNO,
                                         REQUEST_GETCURRECORD, REQUEST_GETNEXTRECORD, REQUEST_GETPRIORRECORD,
                                         REQUEST_REFRESH, REQUEST_SETTOBOOKMARK, REQUEST_READNEXTRECORDBLOCK,
                                         REQUEST_READPRIORRECORDBLOCK, REQUEST_READFIRSTRECORDBLOCK,
                                         REQUEST_READLASTRECORDBLOCK, REQUEST_READABSOLUTERECORDBLOCK};
  for (const uint16_t code : codes) {
    for (const Values& values : shapes) {
      SCOPED_TRACE(::testing::Message() << "code " << code << " with " << values.size() << " values");
      const uint16_t status = Run(ann, code, values);
      // The other codes may succeed or fail on an unopened cursor. For them the test asks only
      // that the session still answers afterwards.
      if (positioned.count(code) != 0) { EXPECT_NE(status, 0); }
      EXPECT_EQ(Run(ann, REQUEST_GETDATETIME, {}), 0);
    }
  }
}

TEST_F(CursorRequests, RecordWritesNeedTheirRights) {
  Client& bob = Login("bob");
  Opened b = OpenT(bob);
  // Bob may read, so he sends back a genuine record and bookmark. The refusals below then come
  // from his missing rights and not from malformed values.
  ASSERT_EQ(Run(bob, REQUEST_READFIRSTRECORDBLOCK, {Value<uint32_t>(b.cursor), Value<uint32_t>(1)}), 0);
  const std::string record = bob.c.Reply.at(2 + kStateValues), bookmark = bob.c.Reply.at(3 + kStateValues);
  // The value for n is the byte 1 followed by the four-byte integer 77, five bytes in all.
  const Values fields{Value<uint8_t>(1) + Value<int32_t>(77), std::string(5, '\0'), Str("")};
  // Adding and updating share one layout: cursor, record, bookmark, then the field values.
  auto block = [&](Values head) {
    Values v{Value<uint32_t>(b.cursor)};
    v.insert(v.end(), head.begin(), head.end());
    v.insert(v.end(), fields.begin(), fields.end());
    return v;
  };
  struct Case {
    uint16_t code;
    Values values;
  } cases[] = {{REQUEST_ADDRECORDBLOCK, block({record, bookmark})},
               {REQUEST_UPDATERECORDBLOCK, block({record, bookmark})},
               {REQUEST_DELETERECORDBLOCK, {Value<uint32_t>(b.cursor), Value<uint32_t>(1), record, bookmark}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    EXPECT_NE(Run(bob, k.code, k.values), 0);
    EXPECT_EQ(bob.c.ErrorCode, OSTRAK_REMOTENOTAUTH);
  }
  EXPECT_EQ(Count(b), 5u);

  // Cat may add, not change.
  Client& cat = Login("cat");
  Opened c = OpenT(cat);
  EXPECT_EQ(Run(cat, REQUEST_ADDRECORDBLOCK,
                {Value<uint32_t>(c.cursor), record, bookmark, Value<uint8_t>(1) + Value<int32_t>(77),
                 std::string(5, '\0'), Str("")}),
            0)
      << cat.c.ErrorCode;
  EXPECT_EQ(Number<uint32_t>(cat.c.Reply.at(kStateValues)), 1u);
  // The values have the same shape as in the add that just succeeded, so only the missing right to
  // change records can explain the refusal.
  EXPECT_NE(Run(cat, REQUEST_UPDATERECORDBLOCK,
                {Value<uint32_t>(c.cursor), record, bookmark, Value<uint8_t>(1) + Value<int32_t>(78),
                 std::string(5, '\0'), Str("")}),
            0);
  EXPECT_EQ(cat.c.ErrorCode, OSTRAK_REMOTENOTAUTH);
  uint16_t status = 0;
  // SQL statements reach the table by another route than the record requests, and the same rights
  // must hold there.
  Sql(cat, c.db, "UPDATE t SET n = 99 WHERE n = 1", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(cat.c.ErrorCode, OSTRAK_REMOTENOTAUTH);
  Sql(bob, b.db, "INSERT INTO t (n) VALUES (50)", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(bob.c.ErrorCode, OSTRAK_REMOTENOTAUTH);
  // Five records plus the one cat added; the refused update and bob's refused insert left the
  // count alone.
  EXPECT_EQ(Count(c), 6u);
}

// The cursor of a SELECT belongs to its statement. The client may read through it but not free it,
// and freeing the statement takes the cursor along.
TEST_F(CursorRequests, AResultCursorIsFreedByItsStatementOnly) {
  Client& ann = Login("ann");
  const uint32_t db = Open(ann, "laps");
  const uint32_t statement = Sql(ann, db, "SELECT n FROM t WHERE n > 2", nullptr, true);
  ASSERT_EQ(Run(ann, REQUEST_PREPARESTMT,
                {Value<uint32_t>(statement), Value<uint32_t>(27), Str("SELECT n FROM t WHERE n > 2"), Value<uint8_t>(0),
                 Value<uint32_t>(0xFFFFFFFF), Value<uint32_t>(1), Value<uint32_t>(1)}),
            0)
      << ann.c.ErrorCode;
  const Values prepared = ann.c.Reply;
  EXPECT_EQ(prepared[0], Value<uint8_t>(1));  // SELECT
  // The cursor's handle already arrives with the reply to the prepare, before the statement is
  // executed, and stays valid for reading the result afterwards.
  const uint32_t result = Number<uint32_t>(prepared.at(5));
  ASSERT_EQ(Run(ann, REQUEST_EXECUTESTMT,
                {Value<uint32_t>(statement), Value<uint16_t>(0), Value<uint8_t>(0), Value<uint8_t>(0),
                 Value<uint8_t>(0), Value<uint8_t>(0)}),
            0)
      << ann.c.ErrorCode;
  // Of n = 1 to 5, the condition n > 2 leaves 3, 4 and 5.
  EXPECT_EQ(Number<uint32_t>(ann.c.Reply.at(1)), 3u);
  ASSERT_EQ(Run(ann, REQUEST_READFIRSTRECORDBLOCK, {Value<uint32_t>(result), Value<uint32_t>(100)}), 0)
      << ann.c.ErrorCode;
  EXPECT_EQ(Number<uint32_t>(ann.c.Reply.at(1 + kStateValues)), 3u);
  EXPECT_NE(Run(ann, REQUEST_FREECURSOR, {Value<uint32_t>(result)}), 0);
  EXPECT_EQ(ann.c.ErrorCode, OSTRAK_REMOTEINVREQUEST);
  EXPECT_EQ(Run(ann, REQUEST_FREESTMT, {Value<uint32_t>(statement)}), 0);
  // The same handle served reads a moment ago; now it must be unknown.
  EXPECT_NE(Run(ann, REQUEST_SETTOBEGIN, {Value<uint32_t>(result)}), 0);
  EXPECT_EQ(ann.c.ErrorCode, OSTRAK_REMOTEINVREQUEST);
}

}  // namespace
}  // namespace ostrak::testing

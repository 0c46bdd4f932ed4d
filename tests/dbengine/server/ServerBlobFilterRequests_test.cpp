// The BLOB and filter requests of a logged-in session: offsets and lengths
// from a hostile client, BLOB changes riding on an append, expression trees
// checked before use, and callback filters answered while nested requests
// run on the filtered cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprSerial.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "tests/dbengine/server/RequestFixture.h"

namespace ostrak::testing {
namespace {

// Drives BLOB and filter requests through a fake client connection against a four-row table, and
// checks both the replies and the state of the server cursor behind them. A request is a list of
// binary values in a fixed order, and for some requests the client version set on the connection
// changes which values belong in it. Replies feed later requests: an opened record carries its
// BLOB handle, position values go into the next move or change, and a filter must be added before
// its handle can be activated. Setup gives each test a fresh session, table and cursor.
constexpr uint16_t kMemo = 2;

// Holds what nearly every request here needs: the client session and the database and cursor
// handles, which the server returned as plain numbers and which go back as the first request
// value.
class BlobFilterRequests : public RequestFixture {
 protected:
  void SetUp() override {
    host.Databases["laps"] = {folder.Path(), {{"ann", 0x7FF}}};
    Client& ann = Login("ann");
    db = Open(ann, "laps");
    Sql(ann, db, "CREATE TABLE t (n INTEGER, notes MEMO, PRIMARY KEY (n))");
    // Every memo is eight bytes long, and the BLOB tests pick their offsets and lengths around
    // that size. The keys 1 to 4 make the record count behind each filter easy to work out by
    // hand.
    for (int i = 1; i <= 4; ++i) Sql(ann, db, "INSERT INTO t (n, notes) VALUES (" + std::to_string(i) + ", 'abcdefgh')");
    cursor = OpenCursor(ann, db, "t");
    x = &ann;
  }
  // The first record, and the position block the cursor state gives.
  std::string FirstRecord() {
    EXPECT_EQ(Run(*x, REQUEST_READFIRSTRECORDBLOCK, {Value<uint32_t>(cursor), Value<uint32_t>(1)}), 0);
    // The cursor state and two further values come before the record in this reply, hence the
    // index.
    return x->c.Reply.at(2 + kStateValues);
  }
  // The record with its memo opened for writing.
  std::string OpenMemo() {
    // Fields count from 1, so kMemo names notes and 1 names n. The record sent is a fresh copy of
    // the first row, which makes this request independent of any earlier one.
    EXPECT_EQ(Run(*x, REQUEST_OPENBLOB,
                  {Value<uint32_t>(cursor), Value<uint16_t>(kMemo), FirstRecord(), Value<uint8_t>(kBlobReadWrite),
                   Value<uint8_t>(1), Value<uint8_t>(0)}),
              0)
        << x->c.ErrorCode;
    EXPECT_EQ(x->c.Reply.at(2), "abcdefgh");
    // The returned record differs from the one sent: its memo slot now refers to the open BLOB.
    // Later BLOB requests must send this copy, not the one from FirstRecord.
    return x->c.Reply.at(0);
  }
  // Looks the cursor up by its handle on each call, giving tests direct access to field offsets,
  // bookmark size and filter count on the server side.
  TOstrakCursor& ServerCursor() { return *static_cast<TOstrakCursor*>(x->s->GetRequestCursor(cursor)); }
  // A request served inside a callback: the outer request's values and
  // reply are kept around it, as the connection does.
  uint16_t Nested(uint16_t code, Values values, int* error = nullptr) {
    FakeConnection& c = x->c;
    // Both lists must be copied before Run, which uses the same connection and replaces them.
    // Without the copies the outer request would go on with the nested one's values.
    const Values request = c.Request, reply = c.Reply;
    const uint16_t status = Run(*x, code, std::move(values));
    // The error code is not put back afterwards, so it has to be handed out here if the caller
    // wants it.
    if (error != nullptr) *error = c.ErrorCode;
    c.Request = request;
    c.Reply = reply;
    return status;
  }

  Client* x = nullptr;
  uint32_t db = 0, cursor = 0;
};

TEST_F(BlobFilterRequests, OffsetsAndLengthsStayInsideTheBlob) {
  const std::string record = OpenMemo();
  // Prefixes the values common to these BLOB requests: cursor, field number and the record holding
  // the open BLOB. The tail is what differs between them.
  auto head = [&](Values tail) {
    Values v{Value<uint32_t>(cursor), Value<uint16_t>(kMemo), record};
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Reads are clipped to the eight bytes, not refused: offset 6 with length 100 gives the last
  // two, and offsets 8 and 100 give none. In the last case offset plus length would wrap to 1 in
  // 32 bits, yet the read must still return the six bytes from offset 2.
  struct Read {
    uint32_t offset, length;
    std::string bytes;
  } reads[] = {{0, 3, "abc"}, {6, 100, "gh"}, {8, 1, ""}, {100, 5, ""}, {2, 0xFFFFFFFF, "cdefgh"}};
  for (const auto& k : reads) {
    SCOPED_TRACE(k.offset);
    ASSERT_EQ(Run(*x, REQUEST_GETBLOB, head({Value<uint32_t>(k.offset), Value<uint32_t>(k.length), Value<uint8_t>(1)})),
              0)
        << x->c.ErrorCode;
    EXPECT_EQ(x->c.Reply, (Values{Value<uint32_t>(static_cast<uint32_t>(k.bytes.size())), k.bytes}));
  }
  // Writes and truncations are refused instead of clipped. Offset 9 would leave a gap after byte
  // 8, while offset 8 is a plain append and is accepted further down. Offset 8 with length
  // 0xFFFFFFFF would wrap to 7 in 32 bits, so a sum of that width would seem to fit.
  struct Refused {
    const char* what;
    uint16_t code;
    Values values;
    uint16_t error;
  } refused[] = {
      {"write past the end", REQUEST_PUTBLOB, head({Value<uint32_t>(9), Value<uint32_t>(1), Str("z"), Value<uint8_t>(1)}),
       OSTRAK_INVALIDBLOBOFFSET},
      {"write beyond 32 bits", REQUEST_PUTBLOB,
       head({Value<uint32_t>(8), Value<uint32_t>(0xFFFFFFFF), Str("z"), Value<uint8_t>(1)}), OSTRAK_UNCOMPRESS},
      {"length and bytes differ", REQUEST_PUTBLOB,
       head({Value<uint32_t>(0), Value<uint32_t>(5), Str("zz"), Value<uint8_t>(1)}), OSTRAK_UNCOMPRESS},
      {"truncate to grow", REQUEST_TRUNCATEBLOB, head({Value<uint32_t>(0xFFFFFFFF), Value<uint8_t>(1)}),
       OSTRAK_INVALIDBLOBLEN},
      {"truncate by one more", REQUEST_TRUNCATEBLOB, head({Value<uint32_t>(9), Value<uint8_t>(1)}),
       OSTRAK_INVALIDBLOBLEN},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.what);
    EXPECT_NE(Run(*x, k.code, k.values), 0);
    EXPECT_EQ(x->c.ErrorCode, k.error);
  }
  // Runs after the refusals, which rely on the BLOB still being eight bytes long. Appending two
  // bytes makes it ten, and truncating then leaves four, the size expected at the end.
  ASSERT_EQ(Run(*x, REQUEST_PUTBLOB, head({Value<uint32_t>(8), Value<uint32_t>(2), Str("ij"), Value<uint8_t>(1)})), 0)
      << x->c.ErrorCode;
  ASSERT_EQ(Run(*x, REQUEST_TRUNCATEBLOB, head({Value<uint32_t>(4), Value<uint8_t>(1)})), 0);
  ASSERT_EQ(Run(*x, REQUEST_GETBLOBSIZE, head({Value<uint8_t>(1)})), 0);
  EXPECT_EQ(x->c.Reply, (Values{Value<uint32_t>(4)}));
}

TEST_F(BlobFilterRequests, AnAppendTakesTheBlobBytesItCarries) {
  std::string record = OpenMemo();
  // While a BLOB is open, the memo slot holds its handle negated. The slot starts with a one-byte
  // flag, so the number is read one byte past the field's offset.
  const uint32_t handle = static_cast<uint32_t>(-Number<int32_t>(record.substr(ServerCursor().GetFieldDef(kMemo).Offset() + 1, 4)));
  // A new key for the new row.
  const size_t n = ServerCursor().GetFieldDef(1).Offset();
  // Five bytes are replaced: the flag byte, set to 1 for a present value, and the four-byte
  // integer. Keeping key 1 would collide with the existing row's primary key.
  record.replace(n, 5, Value<uint8_t>(1) + Value<int32_t>(40));
  // The bookmark is all zeros but must have the cursor's exact bookmark size. After the record
  // comes the number of BLOBs carried, here 1, then for that BLOB its handle, a flag, the length 3
  // and the bytes.
  Values append{Value<uint32_t>(cursor), std::string(ServerCursor().GetBookmarkSize(), '\0'), Value<uint8_t>(0),
                Value<uint8_t>(0), record, Value<uint8_t>(1), Value<uint32_t>(1), Value<uint32_t>(handle),
                Value<uint8_t>(0), Value<uint32_t>(3), Str("new")};
  ASSERT_EQ(Run(*x, REQUEST_APPENDRECORD, append), 0) << x->c.ErrorCode;
  uint16_t status = 0;
  Sql(*x, db, "SELECT notes FROM t WHERE n = 40", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(1)), 1u);
}

// A record changed with its BLOB written leaves no table lock behind: the
// next append of the same cursor takes the write lock at once.
TEST_F(BlobFilterRequests, AModifyWithABlobWriteLeavesNoLockBehind) {
  // A lock left behind shows as a refused append, not as a long wait.
  engine.TableWriteLockTimeout = 1;
  const std::string first = FirstRecord();
  // Position values are passed along the whole chain: these serve the clone and the move, the
  // move's reply gives those for the modify, and the modify's reply gives those for the append.
  const Values at = PositionOf(x->c.Reply, 1);
  // A clone of the current record opens its BLOB on the server cursor too.
  Values clone{Value<uint32_t>(cursor)};
  clone.insert(clone.end(), at.begin(), at.end());
  ASSERT_EQ(Run(*x, REQUEST_CLONECURRECORD, clone), 0) << x->c.ErrorCode;
  Values seek{Value<uint32_t>(cursor), at.at(0), Value<uint8_t>(0), Value<uint8_t>(0)};
  ASSERT_EQ(Run(*x, REQUEST_SETTOBOOKMARK, seek), 0) << x->c.ErrorCode;
  const Values found = PositionOf(x->c.Reply, 1);
  ASSERT_EQ(Run(*x, REQUEST_OPENBLOB,
                {Value<uint32_t>(cursor), Value<uint16_t>(kMemo), first, Value<uint8_t>(kBlobReadWrite),
                 Value<uint8_t>(1), Value<uint8_t>(0)}),
            0);
  const std::string opened = x->c.Reply.at(0);
  ASSERT_EQ(Run(*x, REQUEST_PUTBLOB,
                {Value<uint32_t>(cursor), Value<uint16_t>(kMemo), opened, Value<uint32_t>(8), Value<uint32_t>(2),
                 Str("ij"), Value<uint8_t>(1)}),
            0)
      << x->c.ErrorCode;
  // Sends the record with the open memo, so the server can tie the change to the BLOB written just
  // before. The closing zero says that no BLOB bytes travel with this request.
  Values modify{Value<uint32_t>(cursor)};
  modify.insert(modify.end(), found.begin(), found.end());
  modify.insert(modify.end(), {opened, Value<uint8_t>(1), Value<uint8_t>(1), Value<uint32_t>(0)});
  ASSERT_EQ(Run(*x, REQUEST_MODIFYRECORD, modify), 0) << x->c.ErrorCode;
  const Values after = PositionOf(x->c.Reply, 0);
  ASSERT_EQ(Run(*x, REQUEST_FREEBLOB, {Value<uint32_t>(cursor), Value<uint16_t>(kMemo), opened, Value<uint8_t>(1),
                                       Value<uint8_t>(0)}),
            0);
  ASSERT_EQ(Run(*x, REQUEST_FREEALLBLOBS, {Value<uint32_t>(cursor), Value<uint8_t>(1)}), 0);
  // Starts from the copy read before the memo was opened, because the opened one refers to a BLOB
  // that has been freed by now.
  std::string record = first;
  record.replace(ServerCursor().GetFieldDef(1).Offset(), 5, Value<uint8_t>(1) + Value<int32_t>(40));
  Values append{Value<uint32_t>(cursor)};
  append.insert(append.end(), after.begin(), after.end());
  append.insert(append.end(), {record, Value<uint8_t>(1), Value<uint32_t>(0)});
  EXPECT_EQ(Run(*x, REQUEST_APPENDRECORD, append), 0) << x->c.ErrorCode;
  uint16_t status = 0;
  Sql(*x, db, "SELECT notes FROM t WHERE n = 1 AND notes = 'abcdefghij'", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(BlobFilterRequests, FilterTreesAreCheckedBeforeTheCursorGetsThem) {
  TOstrakCursor& server = ServerCursor();
  // The parsed tree belongs to the caller, so it is freed once its serialized bytes have been
  // taken.
  auto treeOf = [&](const char* text) {
    TOstrakExprToken* tree = server.ParseFilterText(text);
    std::vector<uint8_t> bytes = SaveExprTree(tree);
    FreeExprTree(tree);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string good = treeOf("n > 2"), number = treeOf("n + 1");
  // A fixed seed produces the same 200 bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(200, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  auto filter = [&](const std::string& tree, uint32_t size) {
    return Values{Value<uint32_t>(cursor), Value<uint32_t>(size), tree, Value<uint8_t>(1), Value<uint8_t>(0),
                  Value<uint8_t>(0)};
  };
  // The shortened tree states its own reduced size, so comparing size with bytes cannot catch it;
  // reading the tree has to. The last tree, n + 1, is well formed but yields a number.
  struct Case {
    const char* what;
    Values values;
  } cases[] = {{"random bytes", filter(noise, 200)},
               {"cut short", filter(good.substr(0, good.size() - 3), static_cast<uint32_t>(good.size() - 3))},
               {"size above the bytes", filter(good, static_cast<uint32_t>(good.size() + 1))},
               {"not a Boolean", filter(number, static_cast<uint32_t>(number.size()))}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_NE(Run(*x, REQUEST_ADDEXPRFILTER, k.values), 0);
    EXPECT_EQ(server.FilterCount(), 0u);
  }
  // A client before 40500 numbers token kinds the older way, and before
  // 41100 sends a value between the flags.
  TOstrakExprToken* older = server.ParseFilterText("n > 3");
  DowngradeExprTokenKinds(older);
  const std::vector<uint8_t> olderBytes = SaveExprTree(older);
  FreeExprTree(older);
  x->c.Version = 40400;
  ASSERT_EQ(Run(*x, REQUEST_ADDEXPRFILTER,
                {Value<uint32_t>(cursor), Value<uint32_t>(static_cast<uint32_t>(olderBytes.size())),
                 std::string(olderBytes.begin(), olderBytes.end()), Value<uint8_t>(1), Value<uint8_t>(0),
                 Value<uint16_t>(0), Value<uint8_t>(0)}),
            0)
      << x->c.ErrorCode;
  // An empty request list shows that every value was consumed, including the extra one this
  // version sends.
  EXPECT_TRUE(x->c.Request.empty());
  x->c.Version = 44600;
  ASSERT_EQ(Run(*x, REQUEST_DROPFILTER,
                {Value<uint32_t>(cursor), std::string(server.GetBookmarkSize(), '\0'), Value<uint8_t>(1),
                 Value<uint8_t>(1), Value<uint32_t>(0)}),
            0);
  ASSERT_EQ(Run(*x, REQUEST_ADDEXPRFILTER, filter(good, static_cast<uint32_t>(good.size()))), 0) << x->c.ErrorCode;
  const uint32_t handle = Number<uint32_t>(x->c.Reply.at(0));
  const std::string bookmark(server.GetBookmarkSize(), '\0');
  ASSERT_EQ(Run(*x, REQUEST_ACTIVATEFILTER,
                {Value<uint32_t>(cursor), bookmark, Value<uint8_t>(1), Value<uint8_t>(1), Value<uint32_t>(handle)}),
            0)
      << x->c.ErrorCode;
  ASSERT_EQ(x->c.Reply.size(), 1 + kStateValues);
  // Index 0 holds the build time, so the state starts at 1 and its third value is the count. Of
  // the keys 1 to 4, n > 2 keeps 3 and 4.
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(1 + 2)), 2u);  // the view's record count
  // A client of 40500 gets no build time.
  x->c.Version = 40500;
  // The filter has to be inactive again before a second activation can show the shorter reply.
  ASSERT_EQ(Run(*x, REQUEST_DEACTIVATEFILTER,
                {Value<uint32_t>(cursor), bookmark, Value<uint8_t>(1), Value<uint8_t>(1), Value<uint32_t>(handle)}),
            0);
  ASSERT_EQ(Run(*x, REQUEST_ACTIVATEFILTER,
                {Value<uint32_t>(cursor), bookmark, Value<uint8_t>(1), Value<uint8_t>(1), Value<uint32_t>(handle)}),
            0);
  EXPECT_EQ(x->c.Reply.size(), kStateValues);
}

TEST_F(BlobFilterRequests, ACallbackFilterAsksTheClientWhileNestedRequestsRun) {
  const std::string record = OpenMemo();
  // Clients before 41100 send a value between the flags.
  x->c.Version = 41000;
  ASSERT_EQ(Run(*x, REQUEST_ADDCALLBACKFILTER,
                {Value<uint32_t>(cursor), Value<uint8_t>(0), Value<uint16_t>(0), Value<uint8_t>(0)}),
            0)
      << x->c.ErrorCode;
  x->c.Version = 44600;
  const uint32_t handle = Number<uint32_t>(x->c.Reply.at(0));
  int freeError = 0;
  uint16_t freeStatus = 0, readStatus = 0;
  size_t asked = 0;
  // Skips the flag byte in front of the integer, so the callback can read n straight from the raw
  // record.
  const size_t n = ServerCursor().GetFieldDef(1).Offset() + 1;
  x->c.Answer = [&](const SentCallback& sent) -> std::optional<Values> {
    if (sent.Kind != 1) return std::nullopt;
    // Nests only on the first question. Freeing the cursor here would destroy it under the filter
    // that is still running, so it must be refused, while reading the open memo must work.
    if (asked++ == 0) {
      freeStatus = Nested(REQUEST_FREECURSOR, {Value<uint32_t>(cursor)}, &freeError);
      readStatus = Nested(REQUEST_GETBLOB, {Value<uint32_t>(cursor), Value<uint16_t>(kMemo), record,
                                            Value<uint32_t>(0), Value<uint32_t>(2), Value<uint8_t>(1)});
    }
    EXPECT_EQ(Number<uint32_t>(sent.Items.at(2)), cursor);
    const int32_t value = Number<int32_t>(sent.Items.at(0).substr(n, 4));
    // Odd keys pass, so records 1 and 3 stay in the view.
    return Values{Value<uint8_t>(value % 2 == 1 ? 1 : 0)};
  };
  const std::string bookmark(ServerCursor().GetBookmarkSize(), '\0');
  ASSERT_EQ(Run(*x, REQUEST_ACTIVATEFILTER,
                {Value<uint32_t>(cursor), bookmark, Value<uint8_t>(1), Value<uint8_t>(1), Value<uint32_t>(handle)}),
            0)
      << x->c.ErrorCode;
  // Each of the four rows has to be asked about at least once; the exact number of questions is
  // left open.
  EXPECT_GE(asked, 4u);
  EXPECT_NE(freeStatus, 0);
  EXPECT_EQ(freeError, OSTRAK_REMOTEINVREQUEST);
  EXPECT_EQ(readStatus, 0);
  // Still reads the activation's own reply, which is intact because Nested put it back.
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(1 + 2)), 2u);
  // Without an answer no record passes.
  x->c.Answer = nullptr;
  ASSERT_EQ(Run(*x, REQUEST_REFRESH, {Value<uint32_t>(cursor), bookmark, Value<uint8_t>(1), Value<uint8_t>(1)}), 0);
  // A refresh reply has no build time in front, so the count is at 2 and not at 3.
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(2)), 0u);
}

// Each callback filter names its own handle when it asks, so the client can
// answer for the filter that asks: n even, and n of 3 or more, leave n = 4.
TEST_F(BlobFilterRequests, EachCallbackFilterNamesItselfWhenItAsks) {
  const Values add = {Value<uint32_t>(cursor), Value<uint8_t>(0), Value<uint8_t>(0)};
  ASSERT_EQ(Run(*x, REQUEST_ADDCALLBACKFILTER, add), 0) << x->c.ErrorCode;
  const uint32_t evens = Number<uint32_t>(x->c.Reply.at(0));
  ASSERT_EQ(Run(*x, REQUEST_ADDCALLBACKFILTER, add), 0) << x->c.ErrorCode;
  const uint32_t high = Number<uint32_t>(x->c.Reply.at(0));
  ASSERT_NE(evens, high);
  const size_t at = ServerCursor().GetFieldDef(1).Offset() + 1;
  std::map<uint32_t, int> asked;
  x->c.Answer = [&](const SentCallback& sent) -> std::optional<Values> {
    EXPECT_EQ(sent.Kind, 1);
    EXPECT_EQ(sent.Items.size(), 3u);
    const uint32_t filter = Number<uint32_t>(sent.Items.at(1));
    ++asked[filter];
    const int32_t n = Number<int32_t>(sent.Items.at(0).substr(at, 4));
    // An unknown handle passes nothing. Evens accepts 2 and 4, high accepts 3 and 4, and a record
    // must satisfy both filters to remain.
    const bool passes = filter == evens ? n % 2 == 0 : filter == high && n >= 3;
    return Values{Value<uint8_t>(passes ? 1 : 0)};
  };
  const std::string bookmark(ServerCursor().GetBookmarkSize(), '\0');
  for (uint32_t handle : {evens, high})
    ASSERT_EQ(Run(*x, REQUEST_ACTIVATEFILTER,
                  {Value<uint32_t>(cursor), bookmark, Value<uint8_t>(1), Value<uint8_t>(1), Value<uint32_t>(handle)}),
              0)
        << x->c.ErrorCode;
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(1 + 2)), 1u);
  // Exactly two different handles were seen, so no question came under a handle other than the two
  // added.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_GT(asked[evens], 0);
  EXPECT_GT(asked[high], 0);
}

}  // namespace
}  // namespace ostrak::testing

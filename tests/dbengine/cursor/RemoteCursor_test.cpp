// Cursors of a remote session against the database server in the test
// program: navigation, record reads with read-ahead, edits, record blocks,
// ranges, filters (expression and callback), BLOBs, the open reply's flags,
// the reply copy's bounds and a handler's error during a callback.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <tuple>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/FieldTransfer.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

constexpr uint32_t kLaps = 30;

class RemoteCursor : public EngineFolderTest {
 protected:
  void SetUp() override {
    {
      TestDatabase local(engine, folder.Path());
      MakeLapTable(*local.Db, "laps", kLaps);
      TableShape shape;
      shape.Fields = {{"n", kTypeInteger}, {"notes", kTypeBlob}};
      CreateTestTable(*local.Db, "notes", shape);
    }
    server = std::make_unique<InProcessServer>(engine, folder.Path(), scratch.Path());
    session = LoggedInSession(engine, server->Port());
    db = session->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
  }
  void TearDown() override {
    session.reset();
    server.reset();
  }
  // Field 1 of the cursor's current record, read from the server.
  int32_t Current(TOstrakCursor& c) {
    std::vector<uint8_t> record(c.GetRecordSize());
    if (c.GetCurRecord(record.data(), false) != 0) return 0;
    return static_cast<int32_t>(IntOf(c, record.data(), 1));
  }
  std::vector<int32_t> Forward(TOstrakCursor& c) {
    std::vector<int32_t> seen;
    std::vector<uint8_t> record(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) seen.push_back(static_cast<int32_t>(IntOf(c, record.data(), 1)));
    return seen;
  }

  TempFolder scratch;
  std::unique_ptr<InProcessServer> server;
  std::unique_ptr<TOstrakSessionManager> session;
  TOstrakDatabaseManager* db = nullptr;
};

std::vector<int32_t> Range(int32_t from, int32_t to, int32_t step = 1) {
  std::vector<int32_t> v;
  for (int32_t n = from; step > 0 ? n <= to : n >= to; n += step) v.push_back(n);
  return v;
}

TEST_F(RemoteCursor, ReadsEveryRecordInIndexOrderWhateverTheReadAhead) {
  auto c = OpenCursor(*db, "laps");
  EXPECT_EQ(c->GetRecordCount(), kLaps);
  for (uint32_t readAhead : {1u, 4u, 7u, 64u}) {
    SCOPED_TRACE(readAhead);
    c->RemoteReadAhead = readAhead;
    EXPECT_EQ(Forward(*c), Range(1, kLaps));
    std::vector<int32_t> back;
    std::vector<uint8_t> record(c->GetRecordSize());
    c->SetToEnd();
    while (c->GetPriorRecord(record.data()) == 0) back.push_back(static_cast<int32_t>(IntOf(*c, record.data(), 1)));
    EXPECT_EQ(back, Range(kLaps, 1, -1));
  }
  c->SetIndexName("byNDesc");
  c->RemoteReadAhead = 5;
  EXPECT_EQ(Forward(*c), Range(kLaps, 1, -1)) << "the state's bookmark is the new index's";
}

// The requests a walk takes: a shared cursor asks for the read-ahead it was
// given; an exclusive one starts there and asks for longer runs while its
// walk goes on in one direction, starting again after any other request
// (by how much longer is the cursor's choice). 30 records and the end make
// 31 entries. Every walk reads every record in order.
TEST_F(RemoteCursor, AnExclusiveWalkAsksForLongerRunsAndASharedOneDoesNot) {
  // Walks from where the cursor stands to the end in one direction: the
  // field values met, and per request the entries (records and the end)
  // it served.
  struct Walk {
    std::vector<int32_t> Seen;
    std::vector<uint32_t> Runs;
  };
  const auto walk = [](TOstrakCursor& c, bool forward) {
    Walk w;
    std::vector<uint8_t> record(c.GetRecordSize());
    for (;;) {
      const uint32_t requests = CoreOf(c).ReadAheadRequests;
      const uint16_t status =
          forward ? c.GetNextRecord(record.data()) : c.GetPriorRecord(record.data());
      if (CoreOf(c).ReadAheadRequests != requests || w.Runs.empty())
        w.Runs.push_back(1);
      else
        ++w.Runs.back();
      if (status != 0) return w;
      w.Seen.push_back(static_cast<int32_t>(IntOf(c, record.data(), 1)));
    }
  };
  // Every run but the last is full; the last one met the end.
  const auto check = [](const Walk& w, bool exclusive, uint32_t readAhead, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(w.Runs.empty());
    if (!exclusive) {
      EXPECT_LE(w.Runs.back(), readAhead);
    }
    if (w.Runs.size() > 1) {
      EXPECT_EQ(w.Runs.front(), readAhead) << "the first run is the read-ahead";
    }
    for (size_t i = 1; i + 1 < w.Runs.size(); ++i) {
      if (exclusive)
        EXPECT_GT(w.Runs[i], w.Runs[i - 1]) << "run " << i << " is no longer than the one before";
      else
        EXPECT_EQ(w.Runs[i], readAhead) << "run " << i;
    }
  };
  const struct Case {
    const char* name;
    bool exclusive;
    uint32_t readAhead;
  } cases[] = {
      {"shared, one at a time", false, 1},
      {"shared, four at a time", false, 4},
      {"exclusive, from one", true, 1},
      {"exclusive, from four", true, 4},
  };
  std::map<uint32_t, size_t> sharedRequests;  // by read-ahead
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = OpenCursor(*db, "laps", k.exclusive);
    c->RemoteReadAhead = k.readAhead;
    c->SetToBegin();
    const Walk forward = walk(*c, true);
    EXPECT_EQ(forward.Seen, Range(1, kLaps));
    check(forward, k.exclusive, k.readAhead, "forward");
    if (!k.exclusive)
      sharedRequests[k.readAhead] = forward.Runs.size();
    else
      EXPECT_LT(forward.Runs.size(), sharedRequests.at(k.readAhead))
          << "no fewer requests than a shared walk";
    c->SetToEnd();
    const Walk backward = walk(*c, false);
    EXPECT_EQ(backward.Seen, Range(kLaps, 1, -1));
    check(backward, k.exclusive, k.readAhead, "backward");
    EXPECT_EQ(backward.Runs, forward.Runs);
    // Another request in the middle of a run: the walk goes on from where
    // the cursor stands, and its runs start again from the read-ahead.
    std::vector<uint8_t> record(c->GetRecordSize());
    c->SetToBegin();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    EXPECT_EQ(Current(*c), 10);
    ASSERT_TRUE(c->SetToRecNo(20));
    const Walk rest = walk(*c, true);
    EXPECT_EQ(rest.Seen, Range(21, kLaps));
    check(rest, k.exclusive, k.readAhead, "after another request");
  }
}

// Rows read ahead by an exclusive walk never miss another writer's change:
// no other session can open the table while the walk's cursor holds it, so
// none can write it. A shared walk asks its server at each step and meets
// another session's append between two of them.
TEST_F(RemoteCursor, NoWriterCommitsUnseenBesideAWalkReadAhead) {
  auto other = LoggedInSession(engine, server->Port());
  TOstrakDatabaseManager* otherDb = other->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
  std::vector<uint8_t> record;
  {
    auto c = OpenCursor(*db, "laps", true);
    record.resize(c->GetRecordSize());
    c->SetToBegin();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    ASSERT_GT(c->GetRemoteReplyRemaining(), 0u) << "the walk has rows read ahead";
    EXPECT_NE(EngineErrorOf([&] { OpenCursor(*otherDb, "laps"); }), 0) << "another session cannot open the table";
    std::vector<int32_t> rest;
    while (c->GetNextRecord(record.data()) == 0) rest.push_back(static_cast<int32_t>(IntOf(*c, record.data(), 1)));
    EXPECT_EQ(rest, Range(11, kLaps));
  }
  // Under strict change detection each step of the shared walk is checked
  // against the table as it is then.
  session->SetStrictChangeDetection(true);
  auto c = OpenCursor(*db, "laps");
  c->SetToBegin();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  {
    // Between two steps another session appends lap 31 and deletes lap 15.
    auto writer = OpenCursor(*otherDb, "laps");
    std::vector<uint8_t> added = NewRecord(*writer, {int64_t{kLaps + 1}, LapName(kLaps + 1)});
    writer->AppendRecord(added.data(), true, true, false, false, false);
    ASSERT_TRUE(writer->SetToRecNo(15));
    std::vector<uint8_t> gone(writer->GetRecordSize());
    ASSERT_EQ(writer->GetCurRecord(gone.data(), false), 0);
    writer->DeleteRecord(gone.data(), true);
  }
  std::vector<int32_t> rest;
  while (c->GetNextRecord(record.data()) == 0) rest.push_back(static_cast<int32_t>(IntOf(*c, record.data(), 1)));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), kLaps + 1) << "the shared walk reaches the lap appended beside it";
  std::vector<int32_t> expected = Range(1, kLaps + 1);
  expected.erase(expected.begin() + 14);
  EXPECT_EQ(rest, std::vector<int32_t>(expected.begin() + 10, expected.end()))
      << "the shared walk gives the lap deleted beside it";
  c.reset();
  session->SetStrictChangeDetection(false);
  // And an exclusive walk opened after the writes reads them.
  auto exclusive = OpenCursor(*db, "laps", true);
  EXPECT_EQ(Forward(*exclusive), expected);
  exclusive.reset();
  other->CloseDataDirectory(otherDb, false);
}

TEST_F(RemoteCursor, PositionsByNumberBookmarkAndKey) {
  auto c = OpenCursor(*db, "laps");
  ASSERT_TRUE(c->SetToRecNo(12));
  EXPECT_EQ(c->GetRecNo(), 12u);
  EXPECT_EQ(Current(*c), 12);
  std::vector<uint8_t> mark(c->GetBookmarkSize());
  c->GetBookmark(mark.data());
  c->SetToEnd();
  EXPECT_TRUE(c->IsEof());
  EXPECT_TRUE(c->SetToBookmark(mark.data(), false, false));
  EXPECT_EQ(Current(*c), 12);
  c->SetIndexName("byName");
  std::vector<uint8_t> wanted = NewRecord(*c, {int64_t{0}, LapName(21)}), found(c->GetRecordSize());
  EXPECT_TRUE(c->Find(false, wanted.data(), 1, false, 0, found.data()));
  EXPECT_EQ(IntOf(*c, found.data(), 1), 21);
  const uint16_t fields[] = {1};
  std::vector<uint8_t> values = NewRecord(*c, {int64_t{7}});
  EXPECT_TRUE(c->Locate(1, fields, values.data(), false, 0, nullptr));
  EXPECT_EQ(Current(*c), 7);
  values = NewRecord(*c, {int64_t{700}});
  EXPECT_FALSE(c->Locate(1, fields, values.data(), false, 0, nullptr));
}

TEST_F(RemoteCursor, EditsReachTheTableAndTheState) {
  auto c = OpenCursor(*db, "laps");
  std::vector<uint8_t> record = NewRecord(*c, {int64_t{31}, LapName(31)});
  c->AppendRecord(record.data(), true, true, false, false, false);
  EXPECT_EQ(GetLE32(record.data() + 1), c->GetPhysicalRecNo()) << "the new record's number, as locally";
  EXPECT_EQ(c->GetRecordCount(), kLaps + 1);
  EXPECT_EQ(Current(*c), 31);
  // An edit locks the record as the caller last read it.
  ASSERT_TRUE(c->SetToRecNo(3));
  std::vector<uint8_t> edit(c->GetRecordSize());
  ASSERT_EQ(c->GetCurRecord(edit.data(), false), 0);
  ASSERT_EQ(c->GetCurRecord(edit.data(), true), 0);
  SetValue(*c, edit.data(), 2, std::string("renamed"));
  c->ModifyRecord(edit.data(), true, true, false);
  // A delete takes its lock itself.
  ASSERT_TRUE(c->SetToRecNo(5));
  ASSERT_EQ(c->GetCurRecord(edit.data(), false), 0);
  c->DeleteRecord(edit.data(), true);
  EXPECT_EQ(c->GetRecordCount(), kLaps);
  // A second cursor sees what the first wrote.
  auto other = OpenCursor(*db, "laps");
  std::vector<int32_t> expected = Range(1, kLaps + 1);
  expected.erase(expected.begin() + 4);
  EXPECT_EQ(Forward(*other), expected);
  ASSERT_TRUE(other->SetToRecNo(3));
  std::vector<uint8_t> read(other->GetRecordSize());
  ASSERT_EQ(other->GetCurRecord(read.data(), false), 0);
  EXPECT_EQ(TextOf(*other, read.data(), 2), "renamed");
}

TEST_F(RemoteCursor, BlockReadsDeliverWhatTheViewHolds) {
  auto c = OpenCursor(*db, "laps");
  struct Case {
    const char* name;
    std::function<uint16_t(int32_t&, uint8_t*, uint8_t*)> read;
    int32_t asked;
    std::vector<int32_t> expected;
  } cases[] = {
      {"first", [&](int32_t& n, uint8_t* r, uint8_t* b) { return c->ReadFirstRecordBlock(n, r, b); }, 4, Range(1, 4)},
      {"next", [&](int32_t& n, uint8_t* r, uint8_t* b) { return c->ReadNextRecordBlock(n, r, b); }, 3, Range(5, 7)},
      {"last", [&](int32_t& n, uint8_t* r, uint8_t* b) { return c->ReadLastRecordBlock(n, r, b); }, 3, Range(28, 30)},
      {"absolute", [&](int32_t& n, uint8_t* r, uint8_t* b) { return c->ReadAbsoluteRecordBlock(10, n, r, b); }, 2,
       Range(10, 11)},
      {"past the end", [&](int32_t& n, uint8_t* r, uint8_t* b) { return c->ReadAbsoluteRecordBlock(29, n, r, b); },
       5, Range(29, 30)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int32_t count = k.asked;
    std::vector<uint8_t> records(size_t(k.asked) * c->GetRecordSize()), bookmarks(size_t(k.asked) * c->GetBookmarkSize());
    k.read(count, records.data(), bookmarks.data());
    std::vector<int32_t> got;
    for (int32_t i = 0; i < count; ++i) got.push_back(static_cast<int32_t>(IntOf(*c, &records[size_t(i) * c->GetRecordSize()], 1)));
    EXPECT_EQ(got, k.expected);
  }
}

TEST_F(RemoteCursor, RangesAndFiltersNarrowTheViewOnTheServer) {
  auto c = OpenCursor(*db, "laps");
  uint32_t handle = 0;
  c->AddFilter("n > 25 OR n < 3", nullptr, false, TOstrakMethodRef{}, false, true, false, false, handle);
  c->ActivateFilter(handle);
  EXPECT_EQ(Forward(*c), (std::vector<int32_t>{1, 2, 26, 27, 28, 29, 30}));
  c->DeactivateFilter(handle);
  EXPECT_EQ(Forward(*c).size(), kLaps);
  c->DropFilter(handle, false);
  // A callback filter asks the client about each record (kind 1).
  auto even = +[](void*, TOstrakCursor* cursor, uint16_t, const uint8_t* record, uint32_t) {
    return IntOf(*cursor, record, 1) % 2 == 0;
  };
  c->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(even), nullptr}, false, false,
               false, false, handle);
  c->ActivateFilter(handle);
  EXPECT_EQ(Forward(*c), Range(2, kLaps, 2));
  c->DropAllFilters(false);
  c->SetIndexName("byName");
  std::vector<uint8_t> low = NewRecord(*c, {int64_t{0}, LapName(10)}), high = NewRecord(*c, {int64_t{0}, LapName(13)});
  c->SetRange(false, low.data(), 1, high.data(), 1);
  EXPECT_EQ(Forward(*c), Range(10, 13));
  c->ResetRange();
  EXPECT_EQ(Forward(*c).size(), kLaps);
}

// Each callback filter of a cursor answers for itself: the server names the
// filter it asks, so evens and multiples of three leave multiples of six.
TEST_F(RemoteCursor, EachCallbackFilterAnswersForItself) {
  struct Divisor {
    int64_t by;
    int asked = 0;
  };
  auto divides = +[](void* data, TOstrakCursor* cursor, uint16_t, const uint8_t* record, uint32_t) {
    auto& d = *static_cast<Divisor*>(data);
    ++d.asked;
    return IntOf(*cursor, record, 1) % d.by == 0;
  };
  auto c = OpenCursor(*db, "laps");
  auto other = OpenCursor(*db, "laps");
  Divisor two{2}, three{3}, five{5};
  uint32_t evens = 0, thirds = 0, fifths = 0;
  for (auto [d, handle, last] : {std::tuple{&two, &evens, false}, std::tuple{&three, &thirds, true}})
    c->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(divides), d}, last, false, false,
                 false, *handle);
  other->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(divides), &five}, false, false,
                   false, false, fifths);
  c->ActivateFilter(evens);
  c->ActivateFilter(thirds);
  other->ActivateFilter(fifths);
  EXPECT_EQ(Forward(*c), Range(6, kLaps, 6));
  EXPECT_EQ(Forward(*other), Range(5, kLaps, 5));
  EXPECT_GT(two.asked, 0);
  EXPECT_GT(three.asked, 0);
  c->DeactivateFilter(evens);
  EXPECT_EQ(Forward(*c), Range(3, kLaps, 3));
  c->DropFilter(thirds, false);
  c->ActivateFilter(evens);
  EXPECT_EQ(Forward(*c), Range(2, kLaps, 2));
}

TEST_F(RemoteCursor, BlobsTravelWithTheirRecords) {
  auto c = OpenCursor(*db, "notes");
  const std::string text(70000, 'k');
  std::vector<uint8_t> record = NewRecord(*c, {int64_t{1}});
  PutBlobText(*c, record.data(), 2, text);
  c->AppendRecord(record.data(), true, true, false, false, false);
  EXPECT_EQ(OpenBlobCount(*c), 0u) << "the client's mirrors end with the append";
  auto reader = OpenCursor(*db, "notes");
  reader->SetToBegin();
  std::vector<uint8_t> read(reader->GetRecordSize());
  ASSERT_EQ(reader->GetNextRecord(read.data()), 0);
  EXPECT_EQ(BlobText(*reader, read.data(), 2), text);
  EXPECT_EQ(OpenBlobCount(*reader), 0u);
}

// A block whose BLOB entry names bytes the transfer does not hold, or that
// is cut short, fails its record as a local fill does: the call returns, the
// record carries the code, and nothing reaches the table.
TEST_F(RemoteCursor, ABadPackedBlockFailsItsRecordAndWritesNothing) {
  auto c = OpenCursor(*db, "notes");
  const std::string text = "handed over";
  TOstrakFieldTransfer transfer;
  const uint32_t handle = transfer.Register(text.data(), static_cast<uint32_t>(text.size()));
  auto packed = [&](uint32_t length, uint32_t blob) {
    std::vector<uint8_t> p(1 + 4 + 9, 0);
    p[0] = 1;
    SetLE32(p.data() + 1, 7);
    p[5] = 1;
    SetLE32(p.data() + 6, length);
    SetLE32(p.data() + 10, blob);
    return p;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> block;
    uint32_t code;
  } cases[] = {{"an unknown handle", packed(5, 99), OSTRAK_INVALIDBLOBLEN},
               {"more bytes than the handle holds", packed(static_cast<uint32_t>(text.size() + 1), handle),
                OSTRAK_INVALIDBLOBLEN},
               {"a block cut short", std::vector<uint8_t>(3, 1), OSTRAK_OUTOFRANGE}};
  std::vector<uint8_t> record(c->GetRecordSize()), bookmark(c->GetBookmarkSize());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (bool add : {true, false}) {
      int32_t count = 5;
      c->ApplyDefaultValues(record.data());
      if (add)
        c->AddRecordBlock(count, k.block.data(), k.block.size(), &transfer, record.data(), bookmark.data());
      else
        c->UpdateRecordBlock(count, k.block.data(), k.block.size(), &transfer, record.data(), bookmark.data());
      EXPECT_EQ(count, add ? 0 : 5);
      EXPECT_EQ(record[0], 2);
      EXPECT_EQ(GetLE32(record.data() + 1), k.code);
    }
  }
  EXPECT_EQ(c->GetTableRecordCount(), 0u);
  int32_t count = 0;
  const std::vector<uint8_t> good = packed(static_cast<uint32_t>(text.size()), handle);
  c->ApplyDefaultValues(record.data());
  c->AddRecordBlock(count, good.data(), good.size(), &transfer, record.data(), bookmark.data());
  EXPECT_EQ(count, 1) << "the session goes on";
  EXPECT_EQ(c->GetTableRecordCount(), 1u);
}

// An open BLOB stays on the server: reads, writes, truncation and the size
// are requests of their own, and the post that stores it carries no content.
// The records of an exclusive walk come several to a reply while the
// server's cursor runs ahead of them: each record's BLOB is still its own,
// read during the walk or after it.
TEST_F(RemoteCursor, ABlobOfARecordReadAheadIsItsOwn) {
  const auto text = [](int n) { return std::string(100 + n * 37, static_cast<char>('a' + n % 26)); };
  {
    auto c = OpenCursor(*db, "notes");
    for (int n = 1; n <= 12; ++n) {
      std::vector<uint8_t> record = NewRecord(*c, {int64_t{n}});
      PutBlobText(*c, record.data(), 2, text(n));
      c->AppendRecord(record.data(), true, true, false, false, false);
    }
  }
  auto c = OpenCursor(*db, "notes", true);
  std::vector<std::vector<uint8_t>> records;
  c->SetToBegin();
  for (std::vector<uint8_t> r(c->GetRecordSize()); c->GetNextRecord(r.data()) == 0;) {
    const int n = static_cast<int>(IntOf(*c, r.data(), 1));
    EXPECT_EQ(BlobText(*c, r.data(), 2), text(n)) << "during the walk, record " << n;
    records.push_back(r);
  }
  ASSERT_EQ(records.size(), 12u);
  EXPECT_LT(CoreOf(*c).ReadAheadRequests, 12u) << "the records came several to a reply";
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const int n = static_cast<int>(IntOf(*c, it->data(), 1));
    EXPECT_EQ(BlobText(*c, it->data(), 2), text(n)) << "after the walk, record " << n;
  }
}

TEST_F(RemoteCursor, BlobsAreReadWrittenAndSizedOnTheServer) {
  std::map<uint16_t, uint32_t> sent, largest;
  session->RemoteTrace = true;
  session->OnTrace = [&](const TOstrakTraceRecord& r) {
    if (r.EventType != tetRequest) return;
    ++sent[r.RequestCode];
    largest[r.RequestCode] = std::max(largest[r.RequestCode], r.RequestSize);
  };
  auto c = OpenCursor(*db, "notes");
  std::string model(70000, 'k');
  std::vector<uint8_t> record = NewRecord(*c, {int64_t{1}});
  PutBlobText(*c, record.data(), 2, model);
  c->AppendRecord(record.data(), true, true, false, false, false);
  EXPECT_LT(largest[REQUEST_APPENDRECORD], 4096u) << "the content went by PUTBLOB";
  auto reader = OpenCursor(*db, "notes");
  auto stored = [&] {
    std::vector<uint8_t> read(reader->GetRecordSize());
    reader->SetToBegin();
    EXPECT_EQ(reader->GetNextRecord(read.data()), 0);
    return BlobText(*reader, read.data(), 2);
  };
  EXPECT_EQ(stored(), model);

  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  uint32_t size = 0, read = 0;
  c->OpenBlob(2, record.data(), kBlobReadWrite, false, false, size);
  EXPECT_EQ(size, model.size());
  const auto put = [&](uint32_t offset, const std::string& bytes) {
    c->PutBlob(2, record.data(), offset, bytes.data(), static_cast<uint32_t>(bytes.size()), false);
    if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), '\0');
    model.replace(offset, bytes.size(), bytes);
  };
  const auto truncate = [&](uint32_t newSize) {
    c->TruncateBlob(2, record.data(), newSize, false);
    model.resize(newSize, '\0');
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    c->GetBlobSize(2, record.data(), size, false);
    EXPECT_EQ(size, model.size());
    std::string all(model.size() + 10, '?');
    c->GetBlob(2, record.data(), 0, all.data(), static_cast<uint32_t>(all.size()), read, false);
    EXPECT_EQ(all.substr(0, read), model) << "a read past the end gives what there is";
    EXPECT_EQ(record[c->GetFieldDef(2).Offset()], model.empty() ? 0 : 1) << "null exactly when empty";
  };
  put(69990, "XYZ");
  check("inside");
  put(80000, "end");
  check("past the end: zeros between");
  char past[4];
  c->GetBlob(2, record.data(), 90000, past, 4, read, false);
  EXPECT_EQ(read, 0u);
  truncate(5);
  check("shrunk");
  truncate(9);
  check("grown with zeros");
  truncate(0);
  check("emptied");
  put(0, "fresh");
  check("written again");
  c->ModifyRecord(record.data(), true, true, false);
  EXPECT_EQ(stored(), model);

  // A read-only open changes nothing and asks nothing of the server.
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  c->OpenBlob(2, record.data(), kBlobRead, false, false, size);
  const uint32_t puts = sent[REQUEST_PUTBLOB];
  c->PutBlob(2, record.data(), 0, "no", 2, false);
  c->TruncateBlob(2, record.data(), 0, false);
  EXPECT_EQ(sent[REQUEST_PUTBLOB], puts);
  EXPECT_EQ(sent[REQUEST_TRUNCATEBLOB], 2u);
  EXPECT_EQ(stored(), model);
  EXPECT_GE(sent[REQUEST_GETBLOB], 7u);
  EXPECT_GE(sent[REQUEST_GETBLOBSIZE], 6u);
}

// A read-write open of a BLOB open as transient keeps it open once and
// lasting, on the server too: freeing the transient BLOBs leaves it, and
// one free closes it.
TEST_F(RemoteCursor, AReadWriteOpenMakesATransientBlobLasting) {
  auto c = OpenCursor(*db, "notes");
  std::vector<uint8_t> record = NewRecord(*c, {int64_t{1}});
  PutBlobText(*c, record.data(), 2, "lap notes");
  c->AppendRecord(record.data(), true, true, false, false, false);
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(record.data()), 0);
  uint32_t size = 0, read = 0;
  c->OpenBlob(2, record.data(), kBlobReadWrite, false, true, size);
  c->OpenBlob(2, record.data(), kBlobReadWrite, false, false, size);
  EXPECT_EQ(size, 9u);
  c->FreeAllBlobs(false, false);
  ASSERT_EQ(OpenBlobCount(*c), 1u);
  std::string text(9, '?');
  c->GetBlob(2, record.data(), 0, text.data(), 9, read, false);
  EXPECT_EQ(text.substr(0, read), "lap notes") << "the server still holds it";
  c->PutBlob(2, record.data(), 0, "LAP", 3, false);
  c->FreeBlob(2, record.data(), false, false);
  EXPECT_EQ(OpenBlobCount(*c), 0u);
  EXPECT_EQ(BlobText(*c, record.data(), 2), "lap notes") << "freed unposted: the change is gone";
}

// The client's copy of the index definitions follows an index added or
// deleted through it, without a reopen.
TEST_F(RemoteCursor, AddedAndDeletedIndexesAreKnownAtOnce) {
  auto c = OpenCursor(*db, "laps", true);
  TOstrakIndexDesc again = c->GetIndexDef(2);
  again.SetName("byNAgain");
  c->AddSecondaryIndex(again, false, false, false);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 3u);
  c->SetIndexName("byNAgain");
  EXPECT_EQ(Forward(*c), Range(kLaps, 1, -1));
  c->DeleteIndex("byNAgain");
  EXPECT_EQ(c->GetSecondaryIndexCount(), 2u);
  EXPECT_EQ(Forward(*c), Range(1, kLaps)) << "back on the primary index";
  EXPECT_EQ(EngineErrorOf([&] { c->SetIndexName("byNAgain"); }), OSTRAK_INVALIDINDEXNAME);
  c->SetIndexName("byName");
  c->DeleteAllIndexes();
  EXPECT_EQ(c->GetSecondaryIndexCount(), 0u);
  EXPECT_EQ(EngineErrorOf([&] { c->SetIndexName("byNDesc"); }), OSTRAK_INVALIDINDEXNAME);
  EXPECT_EQ(Forward(*c).size(), kLaps);
  c.reset();
  auto after = OpenCursor(*db, "laps");
  EXPECT_EQ(after->GetSecondaryIndexCount(), 0u);
}

TEST_F(RemoteCursor, AnExclusiveOpenWritesAndAReadOnlyOneRefuses) {
  auto exclusive = OpenCursor(*db, "laps", true);
  EXPECT_FALSE(exclusive->ReadOnly);
  std::vector<uint8_t> record = NewRecord(*exclusive, {int64_t{31}, LapName(31)});
  exclusive->AppendRecord(record.data(), true, true, false, false, false);
  EXPECT_EQ(exclusive->GetRecordCount(), kLaps + 1);
  exclusive.reset();
  auto readOnly = NamedCursor(*db, "laps");
  readOnly->ReadOnly = true;
  readOnly->Open();
  record = NewRecord(*readOnly, {int64_t{32}, LapName(32)});
  EXPECT_EQ(EngineErrorOf([&] { readOnly->AppendRecord(record.data(), true, true, false, false, false); }),
            OSTRAK_OSEACCES);
}

// A read by physical number answers as a local cursor's does, whatever the
// view (a deleted record, one outside the filter, numbers out of range), and
// leaves the cursor where it stood. An exclusive open leaves no room for the
// second server cursor the read takes.
TEST_F(RemoteCursor, ReadsARecordByPhysicalNumberAsALocalCursorDoes) {
  {
    auto other = OpenCursor(*db, "laps");
    ASSERT_TRUE(other->SetToRecNo(25));
    std::vector<uint8_t> gone(other->GetRecordSize());
    ASSERT_EQ(other->GetCurRecord(gone.data(), false), 0);
    other->DeleteRecord(gone.data(), true);
  }
  auto c = OpenCursor(*db, "laps");
  c->SetIndexName("byNDesc");
  uint32_t handle = 0;
  c->AddFilter("n > 20", nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
  c->ActivateFilter(handle);
  ASSERT_TRUE(c->SetToRecNo(3));
  ASSERT_EQ(Current(*c), 28);
  TestDatabase local(engine, folder.Path());
  auto l = OpenCursor(*local.Db, "laps");
  std::vector<uint8_t> remote(c->GetRecordSize()), mine(l->GetRecordSize());
  for (const uint32_t n : {1u, 7u, kLaps, 25u}) {
    SCOPED_TRACE(n);
    c->ReadRecordByNumber(n, remote.data());
    l->ReadRecordByNumber(n, mine.data());
    if (n == 25) {
      EXPECT_EQ(remote[0], 1) << "deleted";
      EXPECT_EQ(mine[0], 1);
    } else {
      EXPECT_EQ(remote, mine);
      EXPECT_EQ(IntOf(*c, remote.data(), 1), int64_t{n});
    }
  }
  for (const uint32_t n : {0u, kLaps + 1}) {
    EXPECT_EQ(EngineErrorOf([&] { c->ReadRecordByNumber(n, remote.data()); }), OSTRAK_FILECORRUPT) << n;
    EXPECT_EQ(EngineErrorOf([&] { l->ReadRecordByNumber(n, mine.data()); }), OSTRAK_FILECORRUPT) << n;
  }
  EXPECT_EQ(c->GetRecNo(), 3u);
  EXPECT_EQ(Current(*c), 28);
  ASSERT_EQ(c->GetNextRecord(remote.data()), 0);
  EXPECT_EQ(IntOf(*c, remote.data(), 1), 27) << "the server's cursor stayed on 28";
  c.reset();
  l.reset();
  auto exclusive = OpenCursor(*db, "laps", true);
  EXPECT_EQ(EngineErrorOf([&] { exclusive->ReadRecordByNumber(1, remote.data()); }), OSTRAK_OSEACCES);
}

TEST_F(RemoteCursor, TheReplyCopyIsReadInsideItsTotal) {
  auto c = OpenCursor(*db, "laps");
  c->RemoteReadAhead = 3;
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(nullptr), 0);
  EXPECT_EQ(c->GetLastRequestCode(), REQUEST_GETNEXTRECORD);
  ASSERT_GT(c->GetRemoteReplyRemaining(), 0u);
  // Requests without cursor state leave the last request header.
  c->LockSemaphore(3);
  c->UnlockSemaphore(3);
  EXPECT_EQ(c->GetLastRequestCode(), REQUEST_GETNEXTRECORD);
  ASSERT_EQ(c->GetNextRecord(nullptr), 0);
  EXPECT_EQ(Current(*c), 2) << "served from the kept reply";
  while (c->GetRemoteReplyRemaining() > 0) c->SkipRemoteReplyData();
  uint8_t byte = 0;
  EXPECT_EQ(EngineErrorOf([&] { c->ReadRemoteReplyData(&byte, 1); }), OSTRAK_UNCOMPRESS);
  c->SetToBegin();
  EXPECT_EQ(c->GetLastRequestCode(), REQUEST_SETTOBEGIN);
}

TEST_F(RemoteCursor, AHandlersErrorReachesTheCallerAfterTheRequestDone) {
  // A stepped-progress handler that throws during a server-side repair: the
  // repair runs to its end, its error comes back, nothing is sent twice.
  auto thrower = +[](void*, const std::string&, uint16_t) { throw std::runtime_error("handler failed"); };
  auto c = NamedCursor(*db, "laps", true);
  c->SetCallbacks(TOstrakMethodRef{reinterpret_cast<void*>(thrower), nullptr}, {}, {}, {});
  try {
    c->RepairTable(false, false, true, false, false);
    ADD_FAILURE() << "the handler's error is raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler failed");
  }
  auto after = OpenCursor(*db, "laps");
  EXPECT_EQ(Forward(*after), Range(1, kLaps));
}

// The callbacks a server sends before its reply, served on their own: what
// each kind reads at each server version and what it answers.
TEST_F(RemoteCursor, CallbacksAreAnsweredByKindAndServerVersion) {
  auto c = OpenCursor(*db, "laps");
  auto even = +[](void*, TOstrakCursor* cursor, uint16_t, const uint8_t* record, uint32_t) {
    return IntOf(*cursor, record, 1) % 2 == 0;
  };
  auto third = +[](void*, TOstrakCursor* cursor, uint16_t, const uint8_t* record, uint32_t) {
    return IntOf(*cursor, record, 1) % 3 == 0;
  };
  uint32_t handle = 0;
  c->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(even), nullptr}, false, false,
               false, false, handle);
  const uint32_t evens = c->GetFilter(handle)->RemoteHandle;
  c->AddFilter(nullptr, nullptr, false, TOstrakMethodRef{reinterpret_cast<void*>(third), nullptr}, false, false,
               false, false, handle);
  const uint32_t thirds = c->GetFilter(handle)->RemoteHandle;
  ASSERT_NE(evens, thirds);
  const std::vector<uint8_t> two = NewRecord(*c, {int64_t{2}}), three = NewRecord(*c, {int64_t{3}});
  const std::string record2(two.begin(), two.end()), record3(three.begin(), three.end());
  using Writer = std::function<void(TOstrakRemoteMessage&)>;
  auto bytes = [](const std::string& b) { return Writer([b](TOstrakRemoteMessage& m) { m.WriteString(b); }); };
  auto u8 = [](uint8_t v) { return Writer([v](TOstrakRemoteMessage& m) { m.WriteU8(v); }); };
  auto u32 = [](uint32_t v) { return Writer([v](TOstrakRemoteMessage& m) { m.WriteU32(v); }); };
  auto text = bytes;
  const uint32_t self = c->GetRemoteHandle();
  const struct Case {
    const char* name;
    int64_t version;
    uint16_t kind;
    std::vector<Writer> values;
    std::vector<uint8_t> answer;  // as the session's neutral answer when empty
  } cases[] = {
      {"filter, record passes", 44600, 1, {bytes(record2), u32(evens), u32(self)}, {1}},
      {"filter, record fails", 44600, 1, {bytes(record3), u32(evens), u32(self)}, {0}},
      {"filter, the second filter passes", 44600, 1, {bytes(record3), u32(thirds), u32(self)}, {1}},
      {"filter, the second filter fails", 44600, 1, {bytes(record2), u32(thirds), u32(self)}, {0}},
      {"filter, unknown filter", 44600, 1, {bytes(record2), u32(thirds + 100), u32(self)}, {0}},
      {"filter, unknown cursor", 44600, 1, {bytes(record2), u32(evens), u32(self + 100)}, {0}},
      {"filter, older server names no cursor", 43900, 1, {bytes(record3), u32(thirds)}, {1}},
      {"data lost, no handler", 44600, 6, {u8(1), text("idx"), u8(1), u8(0)}, {1, 0}},
      {"record error, no handler", 44600, 8,
       {bytes(record2), bytes(record3), u32(2), u8(0), u8(1), text(""), text(""), text("laps"), text(""), text(""),
        text("key violation"), text(""), text(""), u32(0), u32(0)},
       {0}},
      {"record error, older server without the flag", 41800, 8,
       {bytes(record2), bytes(record3), u32(2), u8(0), text(""), text(""), text("laps"), text(""), text(""),
        text("key violation"), text(""), text(""), u32(0), u32(0)},
       {0}},
  };
  const int64_t version = session->ServerVersion;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    session->ServerVersion = k.version;
    TOstrakRemoteMessage in, answer;
    in.Reset();
    for (const Writer& w : k.values) w(in);
    const uint32_t total = in.WritePosition();
    in.Reset();
    in.Header.TotalLength = total;
    answer.Reset();
    EXPECT_EQ(EngineErrorOf([&] { PartsOf(*c).remote.ServeCallback(k.kind, in, answer); }), 0);
    EXPECT_TRUE(in.AtEnd()) << "every value of the kind is read";
    std::vector<uint8_t> got;
    answer.Header.TotalLength = answer.WritePosition();
    answer.Reset();
    answer.Header.TotalLength = static_cast<uint32_t>(kRemoteHeaderSize + 5 * k.answer.size());
    for (size_t i = 0; i < k.answer.size(); ++i) got.push_back(answer.ReadU8());
    EXPECT_EQ(got, k.answer);
  }
  session->ServerVersion = version;
  // A filter record of another size than the cursor's is refused.
  TOstrakRemoteMessage in, answer;
  in.Reset();
  in.WriteString(record2 + "x");
  in.WriteU32(2);
  in.WriteU32(self);
  const uint32_t total = in.WritePosition();
  in.Reset();
  in.Header.TotalLength = total;
  EXPECT_EQ(EngineErrorOf([&] { PartsOf(*c).remote.ServeCallback(1, in, answer); }), OSTRAK_UNCOMPRESS);
}

}  // namespace
}  // namespace ostrak::testing

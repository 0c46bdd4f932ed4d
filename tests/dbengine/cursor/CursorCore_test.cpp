// The cursor's life cycle: names, open and close, failing opens, the primary
// index rebuilt once after the index file was recreated, callbacks, the
// database freeing its cursors, remote call sites and the error context.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "platform/Exceptions.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// The tests take TOstrakCursor from creation through naming, opening and closing to its release,
// on small lap tables written to a temporary database folder. A test first makes its tables, then
// changes their files if it needs damage, and then opens cursors, so that the open is what meets
// the damage. Refusals are compared by error code through EngineErrorOf; a try block is used where
// the fields of the exception matter too. Walk reads an index back in order, which shows lost,
// doubled or misplaced keys.
class CursorCore : public DatabaseTest {
 protected:
  // Every entry of the current index, walked from the beginning.
  static std::vector<int32_t> Walk(TOstrakCursor& c) {
    std::vector<int32_t> seen;
    c.SetToBegin();
    // With no entry at all the cursor stands at both ends at once, and there is no record to load
    // below.
    if (c.IsBof() && c.IsEof()) return seen;
    for (;;) {
      PartsOf(c).position.LoadCurrentRecord(kForward);
      seen.push_back(CurrentN(c));
      PartsOf(c).position.MoveBy(1);
      // The end shows only once a step has gone past the last entry, so the test follows the move:
      // three entries give three pushes, and the third move ends the loop.
      if (c.IsEof()) break;
    }
    return seen;
  }
};

TEST_F(CursorCore, TableNamesLoseDirectoryAndDataExtension) {
  // Both kinds of slash end a directory, .dat is dropped in either letter case, another extension
  // stays part of the name, and 70 characters are cut to 60.
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"C:\\x\\Laps.DAT", "Laps"},
      {"data/laps.dat", "laps"},
      {"laps.txt", "laps.txt"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {"plain", "plain"},
  };
  auto c = NamedCursor(*db.Db, "first");
  for (const Case& k : cases) {
    c->SetTableName(k.given);
    EXPECT_EQ(c->GetTableName(), k.stored) << k.given;
  }
  // Relies on the case order: "plain" is the last name the loop has set.
  EXPECT_EQ(c->GetDisplayName(), "plain") << "no display name: the table name";
  c->SetDisplayName(std::string(70, 'D'));
  EXPECT_EQ(c->GetDisplayName(), std::string(60, 'D'));
}

TEST_F(CursorCore, OpenAndCloseTwiceAndReopenUnderAnotherName) {
  MakeLapTable(*db.Db, "one", 3);
  MakeLapTable(*db.Db, "two", 5);
  auto c = NamedCursor(*db.Db, "one");
  c->Open();
  // A second Open must change nothing, and likewise the second Close below.
  c->Open();
  EXPECT_TRUE(c->IsOpen());
  EXPECT_EQ(c->GetFieldCount(), 2);
  EXPECT_EQ(c->GetRecordCount(), 3u);
  // The name may change only while the cursor is closed; the same call succeeds after Close.
  EXPECT_EQ(EngineErrorOf([&] { c->SetTableName("two"); }), OSTRAK_TABLEOPEN);
  c->Close();
  c->Close();
  EXPECT_FALSE(c->IsOpen());
  c->SetTableName("two");
  c->Open();
  EXPECT_EQ(c->GetRecordCount(), 5u);
  EXPECT_TRUE(c->IsBof());
  EXPECT_EQ(CurrentN(*c), 1) << "open stands before the first record, which is loaded";
}

TEST_F(CursorCore, SqlSourceOpensInPhysicalOrderOthersOnThePrimaryIndex) {
  MakeLapTable(*db.Db, "laps", 4);
  auto source = OpenCursor(*db.Db, "laps", false, true);
  EXPECT_TRUE(source->IsPhysicalOrder());
  // Active although no filter was added: opening as an SQL source is enough.
  EXPECT_TRUE(source->IsFilterActive());
  auto plain = OpenCursor(*db.Db, "laps");
  EXPECT_EQ(plain->IndexNumber(), 0);
  EXPECT_FALSE(plain->IsFilterActive());
  EXPECT_EQ(source->GetRecordCount(), 4u);
}

TEST_F(CursorCore, AFailingOpenLeavesTheCursorClosedAndTheTableAsItWas) {
  MakeLapTable(*db.Db, "laps", 2);
  auto first = OpenCursor(*db.Db, "laps");
  TOstrakTableManager* table = first->Table();
  // Taken while the first cursor alone has the table open, so the refused open must give back
  // whatever hold it took for this number to match again.
  const uint16_t holds = table->HoldCount;
  auto second = NamedCursor(*db.Db, "laps");
  second->Exclusive = true;  // refused while the first holds it
  EXPECT_EQ(EngineErrorOf([&] { second->Open(); }), OSTRAK_OSEACCES);
  EXPECT_FALSE(second->IsOpen());
  EXPECT_EQ(second->GetFieldCount(), 0);
  EXPECT_EQ(second->Table(), nullptr);
  EXPECT_EQ(table->HoldCount, holds);

  auto missing = NamedCursor(*db.Db, "nothere");
  EXPECT_EQ(EngineErrorOf([&] { missing->Open(); }), OSTRAK_OSENOENT);
  EXPECT_FALSE(missing->IsOpen());

  first.reset();
  MakeLapTable(*db.Db, "damaged", 2);
  {
    std::fstream f(folder.File("damaged.dat"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(45);  // the record size
    // The two bytes give a record size of 7, low byte first, which does not fit the table's two
    // fields.
    const char bad[2] = {7, 0};
    f.write(bad, 2);
  }
  // Counted before the open, so a table object left behind by the failure would show as one more.
  const int32_t tables = db->Tables.Count();
  auto damaged = NamedCursor(*db.Db, "damaged");
  EXPECT_NE(EngineErrorOf([&] { damaged->Open(); }), 0);
  EXPECT_FALSE(damaged->IsOpen());
  EXPECT_EQ(damaged->GetFieldCount(), 0);
  EXPECT_EQ(db->Tables.Count(), tables);
}

// The primary index is rebuilt once per recreation of the index file: a
// second cursor opening the table meanwhile must not insert every key again.
TEST_F(CursorCore, ARecreatedIndexFileIsRebuiltOnceWhateverOpensNext) {
  MakeLapTable(*db.Db, "laps", 40);
  std::filesystem::remove(folder.File("laps.idx"));
  auto first = OpenCursor(*db.Db, "laps");
  // The first open has done the rebuild and cleared the flag. Were it still set, the next open
  // would add the 40 keys a second time.
  EXPECT_FALSE(first->Table()->IndexFileRecreated);
  auto second = OpenCursor(*db.Db, "laps");
  std::vector<int32_t> expected;
  for (int32_t n = 1; n <= 40; ++n) expected.push_back(n);
  EXPECT_EQ(Walk(*second), expected);
  EXPECT_EQ(Walk(*first), expected);
  EXPECT_EQ(second->GetTableRecordCount(), 40u);
  // Both cursors go before the third opens, so it does not share the table with a cursor that saw
  // the rebuild.
  first.reset();
  second.reset();
  auto third = OpenCursor(*db.Db, "laps");
  EXPECT_EQ(Walk(*third), expected) << "the rebuilt index reached the file";
}

TEST_F(CursorCore, AFailedRebuildKeepsTheFlagAndFailsTheOpen) {
  MakeLapTable(*db.Db, "laps", 10);
  std::filesystem::remove(folder.File("laps.idx"));
  // Records 6..10 are gone from the file while the header still counts them.
  const auto size = std::filesystem::file_size(folder.File("laps.dat"));
  // The data file is a 512-byte header, 768 bytes for each of the two fields, then the records;
  // what remains divided by 10 is one record's size, and five of them are cut off.
  const auto recordSize = (size - 512 - 2 * 768) / 10;
  std::filesystem::resize_file(folder.File("laps.dat"), size - 5 * recordSize);
  auto c = NamedCursor(*db.Db, "laps");
  // The rebuild runs inside Open, so its failure on the missing records comes out of Open itself.
  EXPECT_NE(EngineErrorOf([&] { c->Open(); }), 0);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(db->FindTable("laps"), nullptr);
}

// The function is passed as a void pointer, so the compiler cannot check its parameters against
// the engine's call; they must be kept in step by hand. The data pointer is the vector given
// beside it.
void CountProgress(void* data, uint16_t percent) { static_cast<std::vector<uint16_t>*>(data)->push_back(percent); }
void CountLog(void* data, const std::string& line) { static_cast<std::vector<std::string>*>(data)->push_back(line); }

TEST_F(CursorCore, CallbacksAreCalledOnlyWhenSetAndCloseClearsThem) {
  MakeLapTable(*db.Db, "laps", 1);
  auto c = OpenCursor(*db.Db, "laps");
  std::vector<uint16_t> percents;
  std::vector<std::string> lines;
  c->DoProgress(5);  // no callback: nothing happens
  // Four callbacks by position: the second takes log lines, the third progress. The data-lost
  // callback is among those left empty.
  c->SetCallbacks({}, {reinterpret_cast<void*>(&CountLog), &lines},
                  {reinterpret_cast<void*>(&CountProgress), &percents}, {});
  c->DoProgress(10);
  c->LogLine()("a line");
  bool go = true, stop = false;
  c->DoDataLost(dlKeyViolation, "x", go, stop);  // unassigned: untouched
  EXPECT_TRUE(go);
  EXPECT_EQ(percents, std::vector<uint16_t>{10});
  EXPECT_EQ(lines, std::vector<std::string>{"a line"});
  // The vectors are declared after the cursor and are destroyed before it; by then this Close has
  // dropped the pointers to them.
  c->Close();
  c->Open();
  c->DoProgress(20);
  EXPECT_EQ(percents.size(), 1u) << "a reopened cursor reports nothing until set again";
}

TEST_F(CursorCore, TheDatabaseFreesTheCursorsStillRegistered) {
  MakeLapTable(*db.Db, "laps", 3);
  // A plain pointer, because the database frees it; an owner here would free it twice.
  TOstrakCursor* c = TOstrakCursor::Create(db.Db.get(), false);
  c->SetTableName("laps");
  c->Open();
  TOstrakCursor* idle = TOstrakCursor::Create(db.Db.get(), false);
  (void)idle;
  // The idle cursor was never opened, yet it counts: a cursor is registered when it is created.
  EXPECT_EQ(db->Cursors.Count(), 2);
  db.Db.reset();  // frees both; the sanitizer sees no leak and no stale use
  SUCCEED();
}

// A server nobody answers for (port 1 refuses at once): every request
// fails with the connection error naming the server, and nothing is kept.
TEST_F(CursorCore, RemoteCursorsWithoutTheirServerRaiseTheConnectionError) {
  TOstrakSessionManager session(&engine);
  session.SetClientSession(true);
  session.Remote = true;
  session.RemoteAddress = "127.0.0.1";
  session.RemotePort = 1;
  // Keeps a pointer to the session, so it is declared after it and destroyed first.
  TOstrakDatabaseManager remote(&session, "race", "");
  try {
    delete TOstrakCursor::Create(&remote, false);
    ADD_FAILURE() << "creating a remote cursor needs the server";
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_REMOTECONNECT);
    EXPECT_EQ(e.RemoteServer, "127.0.0.1");
  }
  EXPECT_EQ(remote.Cursors.Count(), 0);
  // With true the cursor is created without asking the server, so the first request that needs the
  // server is the one that fails.
  std::unique_ptr<TOstrakCursor> attached(TOstrakCursor::Create(&remote, true));
  attached->SetTableName("laps");
  EXPECT_EQ(EngineErrorOf([&] { attached->Open(); }), OSTRAK_REMOTECONNECT);
  EXPECT_FALSE(attached->IsOpen());
  EXPECT_EQ(EngineErrorOf([&] { attached->SetToBegin(); }), OSTRAK_REMOTECONNECT);
  EXPECT_EQ(EngineErrorOf([&] { attached->Refresh(); }), OSTRAK_REMOTECONNECT);
}

TEST_F(CursorCore, ErrorsNameTheTableAsEachRuleSays) {
  MakeLapTable(*db.Db, "laps", 1);
  auto c = OpenCursor(*db.Db, "laps");
  c->RaiseError(0, "ignored");  // returns
  // Differs from the table name, so the checks below can tell which of the two an error carries.
  c->SetDisplayName("Today's laps");
  try {
    c->RaiseError(OSTRAK_RECNOTFOUND, "gone");
    ADD_FAILURE();
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_RECNOTFOUND);
    EXPECT_EQ(e.TableName, "laps") << "the general routine names the table";
    EXPECT_EQ(e.MessageText, "gone");
    EXPECT_EQ(e.DatabaseName, c->GetDatabaseName());
  }
  try {
    c->RaiseKeyViolation();
    ADD_FAILURE();
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.TableName, "Today's laps") << "index maintenance names the display name";
    EXPECT_EQ(e.IndexName, "Primary");
  }
  try {
    (void)c->GetFieldDef(9);
    ADD_FAILURE();
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_OUTOFRANGE);
    // No field has this number, so the error gives the number itself as the field's name.
    EXPECT_EQ(e.FieldName, "9");
  }
}

bool KeepAll(void*, TOstrakCursor*, uint16_t, const uint8_t*, uint32_t) { return true; }

TEST_F(CursorCore, FilterCallbacksReachOnlyCallbackFilters) {
  MakeLapTable(*db.Db, "laps", 1);
  auto c = OpenCursor(*db.Db, "laps");
  // The data pointer starts as null, so any later value must come from SetCursorCallbacks.
  const TOstrakMethodRef original{reinterpret_cast<void*>(&KeepAll), nullptr};
  auto* expression = new TOstrakFilter(&CoreOf(*c), "n > 1", nullptr, false, {}, false, false);
  auto* callback1 = new TOstrakFilter(&CoreOf(*c), {}, nullptr, false, original, true, false);
  auto* callback2 = new TOstrakFilter(&CoreOf(*c), {}, nullptr, false, original, true, false);
  for (auto* f : {expression, callback1, callback2}) {
    uint32_t handle = 0;
    // The view takes ownership; the plain pointers stay usable for the checks as long as the
    // cursor keeps its filters.
    PartsOf(*c).view.JoinFilter(std::unique_ptr<TOstrakFilter>(f), f->EvaluateLast, handle);
  }
  int marker = 0;
  // The fifth argument is the filter callback. It is set on the database and has to reach the
  // filters of its open cursors; two callback filters show that it does not stop at the first.
  db->SetCursorCallbacks({}, {}, {}, {}, {reinterpret_cast<void*>(&KeepAll), &marker});
  EXPECT_EQ(expression->Callback.Data, nullptr);
  EXPECT_EQ(callback1->Callback.Data, &marker);
  EXPECT_EQ(callback2->Callback.Data, &marker);
  EXPECT_FALSE(expression->IsCallback);
}

TEST_F(CursorCore, FilterTextsParseAndVerifyAgainstTheTablesFields) {
  MakeLapTable(*db.Db, "laps", 1);
  auto c = OpenCursor(*db.Db, "laps");
  auto parse = [&](const std::string& text) { return c->ParseFilterText(text); };
  // Field names match in any letter case, and recordid and RecordHash are accepted although the
  // table defines only n and name.
  TOstrakExprToken* tree = parse("NAME like 'lap%' and recordid > 3 and RecordHash is not null");
  TOstrakExprToken* column = FirstColumnToken(tree);
  ASSERT_NE(column, nullptr);
  // Fields count from 1, so name is 2.
  EXPECT_EQ(column->FieldNumber, 2);
  EXPECT_EQ(column->DataType, kTypeString);
  // The caller owns the parsed tree and must free it.
  FreeExprTree(tree);
  try {
    parse("speed > 3");
    ADD_FAILURE();
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_INVALIDFILTER);
    EXPECT_EQ(e.TableName, "laps");
  }
}

TEST_F(CursorCore, AClosedTableGivesTheDataHeaderItHasOpen) {
  MakeLapTable(*db.Db, "laps", 3, 2048);
  auto c = NamedCursor(*db.Db, "laps");
  TOstrakDataHeader closed, open;
  c->GetDataHeader(closed.Bytes.data());
  EXPECT_EQ(c->GetIndexPageSize(), 2048u) << "the header values of a closed cursor come from the file";
  EXPECT_EQ(c->GetLocaleID(), 0u);
  c->Open();
  c->GetDataHeader(open.Bytes.data());
  // Compared byte for byte: opening the table must leave its header as the file has it.
  EXPECT_EQ(closed.Bytes, open.Bytes);
  EXPECT_EQ(closed.Version(), kCurrentTableVersion);
}

}  // namespace
}  // namespace ostrak::testing

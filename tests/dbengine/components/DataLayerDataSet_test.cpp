// The dataset state machine over the in-memory record source: event order,
// ends of the data, insert and cancel, required fields, disabled controls,
// persistent and calculated fields, row windows, and buffers shared by
// every ring slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataLayerMemoryDataSet.h"
#include "dbengine/components/datalayer/DataSource.h"
#include "platform/Exceptions.h"

namespace datalayer::testing {
namespace {

// Each spec gives name, type, size and whether a value is required. Nothing is required here, so a
// record with empty fields can be posted. The order decides the field numbers: tempo is third, and
// PersistentFieldsBindByNameAtOpen expects its FieldNo to be 3.
std::vector<FieldSpec> LapSpecs() {
  return {{"idx", ftInteger, 0, false}, {"transp", ftString, 10, false}, {"tempo", ftInteger, 0, false}};
}

// Row i holds idx i, transp "T" plus i, and tempo 60000 + i, so row 2 is 2, "T2", 60002 and one
// field is enough to tell which record is shown. The table comes back closed. Its name matters
// because it leads the dataset's error texts ("Laps: ...").
std::unique_ptr<MemoryDataSet> LapTable(int rows) {
  auto ds = std::make_unique<MemoryDataSet>(nullptr, LapSpecs());
  ds->SetName("Laps");
  for (int i = 1; i <= rows; ++i) {
    const std::string idx = std::to_string(i);
    const std::string tempo = std::to_string(60000 + i);
    // The "T" string is a temporary that lives to the end of this statement, so its pointer is
    // valid during the call only.
    ds->AddRow({idx.c_str(), ("T" + idx).c_str(), tempo.c_str()});
  }
  return ds;
}

// Records every dataset event by name.
void RecordEvents(TDataSet& ds, std::vector<std::string>& log) {
  // Builds one handler per event. The name is captured by value because the parameter is gone by
  // the time the event fires.
  auto on = [&log](const char* name) { return [&log, name](TDataSet*) { log.push_back(name); }; };
  ds.BeforeOpen = on("BeforeOpen");
  ds.AfterOpen = on("AfterOpen");
  ds.BeforeClose = on("BeforeClose");
  ds.AfterClose = on("AfterClose");
  ds.BeforeInsert = on("BeforeInsert");
  ds.AfterInsert = on("AfterInsert");
  ds.BeforeEdit = on("BeforeEdit");
  ds.AfterEdit = on("AfterEdit");
  ds.BeforePost = on("BeforePost");
  ds.AfterPost = on("AfterPost");
  ds.BeforeCancel = on("BeforeCancel");
  ds.AfterCancel = on("AfterCancel");
  ds.BeforeDelete = on("BeforeDelete");
  ds.AfterDelete = on("AfterDelete");
  ds.BeforeScroll = on("BeforeScroll");
  ds.AfterScroll = on("AfterScroll");
  ds.OnNewRecord = on("OnNewRecord");
}

using Log = std::vector<std::string>;

// Counts what a data link is told.
class CountingLink : public TDataLink {
 public:
  // Public so that a test can zero the counts after its set-up and then see only what the step
  // under test sends.
  int changed = 0;
  int scrolled = 0;
  int records = 0;
  int activeChanges = 0;

 protected:
  void ActiveChanged() override { ++activeChanges; }
  void DataSetChanged() override { ++changed; }
  void DataSetScrolled(int) override { ++scrolled; }
  void RecordChanged(TField*) override { ++records; }
};


// The log is cleared between steps, so each comparison covers a single operation, and it compares
// the whole list: an extra event fails the test as much as a missing one.
TEST(DataLayerDataSet, EventsComeInTheClassLibraryOrder) {
  auto ds = LapTable(2);
  Log log;
  RecordEvents(*ds, log);
  ds->Open();
  // Opening lands on the first record, which counts as a scroll, but there was no record to leave,
  // so BeforeScroll is absent.
  EXPECT_EQ(log, (Log{"BeforeOpen", "AfterOpen", "AfterScroll"}));
  log.clear();
  ds->Next();
  EXPECT_EQ(log, (Log{"BeforeScroll", "AfterScroll"}));
  log.clear();
  ds->Edit();
  // Writing a field fires no dataset event; the four expected names come from Edit and Post.
  ds->FieldByName("tempo")->SetAsInteger(1);
  ds->Post();
  EXPECT_EQ(log, (Log{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"}));
  log.clear();
  ds->Insert();
  ds->Cancel();
  // Both calls move the active record, so each nests a scroll pair. Insert fills the new record
  // (OnNewRecord) before AfterInsert, and Cancel scrolls back to the old record before AfterCancel
  // is followed by AfterScroll.
  EXPECT_EQ(log, (Log{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll",
                      "BeforeCancel", "BeforeScroll", "AfterCancel", "AfterScroll"}));
  log.clear();
  ds->Delete();
  EXPECT_EQ(log, (Log{"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}));
  log.clear();
  ds->Close();
  EXPECT_EQ(log, (Log{"BeforeClose", "AfterClose"}));
}

TEST(DataLayerDataSet, BofAndEofOnZeroOneAndThreeRows) {
  struct Case {
    int rows;
    // After Open, after Next, after Last, after Prior, after First.
    std::vector<std::pair<bool, bool>> bofEof;
    std::vector<int> idx;  // idx shown after each step (0: empty)
  };
  // Bof and Eof report a move that hit the end, not just the position. With one row, Next has
  // nowhere to go: idx stays 1 while the flags turn from (true, false) to (false, true), and Prior
  // turns them back. With three rows, Last sets Eof at once, and Prior to record 2 clears both.
  // With no rows both flags hold throughout.
  const std::vector<Case> cases = {
      {0, {{true, true}, {true, true}, {true, true}, {true, true}, {true, true}}, {0, 0, 0, 0, 0}},
      {1, {{true, false}, {false, true}, {false, true}, {true, false}, {true, false}}, {1, 1, 1, 1, 1}},
      {3, {{true, false}, {false, false}, {false, true}, {false, false}, {true, false}}, {1, 2, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    auto ds = LapTable(c.rows);
    ds->Open();
    std::vector<std::pair<bool, bool>> seen;
    std::vector<int> idx;
    // Reading idx on the empty table is allowed and gives 0, which is why the zero-row case can
    // share this step.
    auto note = [&] {
      seen.emplace_back(ds->Bof(), ds->Eof());
      idx.push_back(ds->FieldByName("idx")->AsInteger());
    };
    note();
    ds->Next();
    note();
    ds->Last();
    note();
    ds->Prior();
    note();
    ds->First();
    note();
    EXPECT_EQ(seen, c.bofEof);
    EXPECT_EQ(idx, c.idx);
    EXPECT_EQ(ds->IsEmpty(), c.rows == 0);
  }
}

TEST(DataLayerDataSet, NextPastTheLastRecordKeepsShowingIt) {
  auto ds = LapTable(3);
  ds->Open();
  while (!ds->Eof()) ds->Next();
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 3);
  EXPECT_EQ(ds->RecNo(), 3);
  // MoveBy returns how many records it really moved, so 0 means that the end was already reached.
  EXPECT_EQ(ds->MoveBy(1), 0);
}

TEST(DataLayerDataSet, SequentialNextReadsOneRecord) {
  auto ds = LapTable(5);
  ds->Open();
  // Opening reads records too, so the counts are taken afterwards and compared as differences. Two
  // Next calls may cost two reads and no repositioning.
  const int reads = ds->GetRecordCalls();
  const int positions = ds->PositionCalls();
  ds->Next();
  ds->Next();
  EXPECT_EQ(ds->GetRecordCalls() - reads, 2);
  EXPECT_EQ(ds->PositionCalls(), positions);
}

TEST(DataLayerDataSet, BookmarksAndRefreshReturnToTheirRecord) {
  auto ds = LapTable(4);
  ds->Open();
  EXPECT_TRUE(ds->GetBookmark().size() == 4);
  ds->Next();
  ds->Next();
  // Taken on record 3 of 4. It must still lead there after First has moved the active record away,
  // and Refresh must then stay on that record.
  const TBookmark third = ds->GetBookmark();
  ds->First();
  ds->GotoBookmark(third);
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 3);
  EXPECT_EQ(ds->RecNo(), 3);
  ds->Refresh();
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 3);
  // Deleting shows the record that took its place, then the new last one.
  ds->Delete();
  // Rows 1, 2, 4 remain and 4 moves up into the gap. Deleting 4 leaves nothing after it, so the
  // step below shows 2.
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 4);
  ds->Delete();
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 2);
  // The bookmark outlives its record: row 3 was deleted above, so going to it is an error and not
  // a jump to a neighbour.
  EXPECT_THROW(ds->GotoBookmark(third), platform::EDatabaseError);
  // Two empty bookmarks are equal, and an empty one sorts after a filled one, whichever side it is
  // on.
  EXPECT_EQ(ds->CompareBookmarks({}, {}), 0);
  EXPECT_EQ(ds->CompareBookmarks({}, third), 1);
  EXPECT_EQ(ds->CompareBookmarks(third, {}), -1);
}

TEST(DataLayerDataSet, BlockReadsBrowseWithoutTellingTheLinks) {
  auto ds = LapTable(3);
  TDataSource source(nullptr);
  source.SetDataSet(ds.get());
  CountingLink link;
  link.SetDataSource(&source);
  ds->Open();
  // Clears what connecting and opening have already counted, so that the sum below covers the
  // block read alone.
  link.changed = link.scrolled = link.records = 0;
  // A size above zero switches the state to dsBlockRead, where Next still moves the fields (idx
  // reaches 3) but the link hears nothing. Setting the size back to 0 returns to dsBrowse.
  ds->SetBlockReadSize(10);
  EXPECT_EQ(ds->State(), dsBlockRead);
  ds->Next();
  ds->Next();
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 3);
  EXPECT_EQ(link.changed + link.scrolled + link.records, 0);
  ds->SetBlockReadSize(0);
  EXPECT_EQ(ds->State(), dsBrowse);
  ds->Close();
  EXPECT_EQ(ds->BlockReadSize(), 0);
}

TEST(DataLayerDataSet, InsertThenCancelRestoresTheRecordAndTheCount) {
  auto ds = LapTable(2);
  ds->Open();
  ds->Next();
  // Inserting at record 2 shows a blank record, so idx is null and not 2. The 99 written to it
  // must vanish with Cancel, leaving two rows and record 2 active again.
  ds->Insert();
  EXPECT_EQ(ds->State(), dsInsert);
  EXPECT_TRUE(ds->FieldByName("idx")->IsNull());
  ds->FieldByName("idx")->SetAsInteger(99);
  ds->Cancel();
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->RowCount(), 2);
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 2);

  // With no rows there is no earlier record to return to, so Cancel has to bring back the empty
  // state, with Bof and Eof both true.
  auto empty = LapTable(0);
  empty->Open();
  empty->Append();
  empty->FieldByName("idx")->SetAsInteger(7);
  empty->Cancel();
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_TRUE(empty->Bof());
  EXPECT_TRUE(empty->Eof());
}

TEST(DataLayerDataSet, AppendThenPostAddsARowAndShowsIt) {
  auto ds = LapTable(2);
  ds->Open();
  ds->Append();
  ds->FieldByName("idx")->SetAsInteger(3);
  ds->FieldByName("transp")->SetAsString("T3");
  ds->Post();
  EXPECT_EQ(ds->RowCount(), 3);
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 3);
  // The posted row becomes the active record, at the end of the table, so it is number 3 of 3.
  EXPECT_EQ(ds->RecNo(), 3);
}

TEST(DataLayerDataSet, RequiredFieldKeepsInsertStateAndItsValues) {
  MemoryDataSet ds(nullptr, {{"idx", ftInteger, 0, false}, {"nome", ftString, 20, true}});
  ds.SetName("Nomi");
  ds.Open();
  ds.Append();
  ds.FieldByName("idx")->SetAsInteger(5);
  try {
    ds.Post();
    // FAIL ends the test here if Post lets the record through; otherwise the handler below checks
    // the text.
    FAIL() << "posted without a required value";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Nomi: Field 'nome' must have a value");
  }
  // A refused Post must not leave insert state or drop the values already typed, so that the
  // missing one can be filled in and Post repeated. The row count of 1 after the second Post shows
  // that the first one stored nothing.
  EXPECT_EQ(ds.State(), dsInsert);
  EXPECT_EQ(ds.FieldByName("idx")->AsInteger(), 5);
  ds.FieldByName("nome")->SetAsString("Rossi");
  ds.Post();
  EXPECT_EQ(ds.RowCount(), 1);
  EXPECT_EQ(ds.FieldByName("nome")->AsString(), "Rossi");
}

TEST(DataLayerDataSet, DisableControlsHoldsLinkEventsUntilTheLastEnable) {
  auto ds = LapTable(4);
  TDataSource source(nullptr);
  source.SetDataSet(ds.get());
  CountingLink link;
  link.SetDataSource(&source);
  ds->Open();
  EXPECT_TRUE(link.Active());
  ds->Next();
  EXPECT_EQ(link.scrolled, 1);

  link.changed = link.scrolled = link.records = 0;
  ds->DisableControls();
  // Disabling is counted. After two calls the first EnableControls brings the count to one and
  // stays silent; the second brings it to zero and releases the events.
  ds->DisableControls();
  ds->Next();
  ds->Edit();
  ds->FieldByName("tempo")->SetAsInteger(5);
  ds->Post();
  ds->Last();
  ds->EnableControls();
  EXPECT_EQ(link.changed + link.scrolled + link.records, 0);
  ds->EnableControls();
  // The scrolls, the edit and the post made while disabled are not replayed one by one. A single
  // DataSetChanged stands for all of them.
  EXPECT_EQ(link.changed, 1);
  EXPECT_EQ(link.scrolled + link.records, 0);

  ds->Close();
  EXPECT_FALSE(link.Active());
}

TEST(DataLayerDataSet, CircularDataLinksAreRefused) {
  // Detail datasets that follow a master through a data source.
  class Detail : public MemoryDataSet {
   public:
    using MemoryDataSet::MemoryDataSet;
    // Returned by GetDataSource, which is how the check for circular links can walk from a dataset
    // to the source it follows.
    TDataSource* master = nullptr;
    TDataSource* GetDataSource() const override { return master; }
  };
  Detail d1(nullptr, LapSpecs());
  Detail d2(nullptr, LapSpecs());
  TDataSource s1(nullptr);
  TDataSource s2(nullptr);
  s2.SetName("S2");
  s1.SetDataSet(&d1);
  d2.master = &s1;  // d2 follows d1
  // Showing d2 through s2 would close the ring s2, d2, s1, d1 and back to s2.
  d1.master = &s2;  // d1 follows s2: s2 may not show d2
  try {
    s2.SetDataSet(&d2);
    FAIL() << "a circular link was made";
  } catch (const platform::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "S2: Circular data links are not allowed");
  }
  // The refused link must leave the source as it was, without a dataset.
  EXPECT_EQ(s2.DataSet(), nullptr);
  // The shortest ring: a dataset that follows the very source asked to show it.
  Detail self(nullptr, LapSpecs());
  self.master = &s2;
  EXPECT_THROW(s2.SetDataSet(&self), platform::EDatabaseError);
  // With d1 no longer following s2 the chain ends at d1, so the call refused above now succeeds.
  d1.master = nullptr;
  s2.SetDataSet(&d2);
  EXPECT_EQ(s2.DataSet(), &d2);
}

TEST(DataLayerDataSet, MasterLinksFollowTheMastersFieldsAndItsClose) {
  auto master = LapTable(3);
  auto detail = LapTable(1);
  TDataSource source(nullptr);
  source.SetDataSet(master.get());
  TMasterDataLink link(detail.get());
  std::vector<std::string> log;
  link.OnMasterChange = [&](TObject*) {
    // Logs the master field's value at the time of the event, so the list shows which record or
    // edit the detail would follow and not only that something changed.
    log.push_back("change " + std::to_string(link.Fields().at(0)->AsInteger()));
  };
  link.OnMasterDisable = [&](TObject*) { log.push_back("disable"); };
  link.SetFieldNames("idx");
  link.SetDataSource(&source);
  detail->Open();
  master->Open();
  master->Next();
  master->Edit();
  // This write must add nothing to the log: a detail depends on the named master fields only.
  master->FieldByName("tempo")->SetAsInteger(1);  // not a master field
  master->FieldByName("idx")->SetAsInteger(20);
  master->Cancel();
  master->Close();
  // Open, scroll, the edit's record change, the master field's change, the
  // cancel's resync, the close.
  EXPECT_EQ(log, (std::vector<std::string>{"change 1", "change 2", "change 2", "change 20", "change 2",
                                           "disable"}));
  EXPECT_TRUE(link.Fields().empty());
  // Setting an unknown name while the master is closed raises nothing. Names are looked up when
  // the master opens, so the error appears there.
  link.SetFieldNames("giro");
  EXPECT_THROW(master->Open(), platform::EDatabaseError) << "an unknown master field";
}

TEST(DataLayerDataSet, PersistentFieldsBindByNameAtOpen) {
  TComponent form(nullptr);
  auto ds = LapTable(2);
  auto* tempo = new TIntegerField(&form);
  tempo->SetName("Q_selGiritempo");
  tempo->SetFieldName("tempo");
  // Attaching a field before Open makes it persistent. Opening then creates no default fields, so
  // the dataset has this one alone and idx cannot be found although the table has that column. The
  // match is by field name, not by the component's name.
  tempo->SetDataSet(ds.get());
  ds->Open();
  EXPECT_FALSE(ds->DefaultFields());
  EXPECT_EQ(ds->FieldCount(), 1);
  EXPECT_EQ(tempo->FieldNo(), 3);
  EXPECT_EQ(tempo->AsInteger(), 60001);
  EXPECT_EQ(ds->FindField("idx"), nullptr);
  ds->Close();
  EXPECT_EQ(ds->FieldCount(), 1) << "persistent fields stay after close";

  struct Bad {
    const char* fieldName;
    // A plain function pointer is enough because the lambdas below capture nothing. It lets each
    // case choose its field class.
    TField* (*make)(TComponent*);
    // 0 leaves the field's own size alone. In the last case 30 is set against a column of 10.
    int size;
    const char* message;
  };
  const Bad bad[] = {
      {"giro", [](TComponent* o) -> TField* { return new TIntegerField(o); }, 0, "Laps: Field 'giro' not found"},
      {"transp", [](TComponent* o) -> TField* { return new TIntegerField(o); }, 0,
       "Laps: Type mismatch for field 'transp', expecting: Integer actual: String"},
      {"transp", [](TComponent* o) -> TField* { return new TStringField(o); }, 30,
       "Laps: Size mismatch for field 'transp', expecting: 30 actual: 10"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    auto table = LapTable(1);
    TComponent owner(nullptr);
    TField* f = b.make(&owner);
    if (b.size != 0) f->SetSize(b.size);
    f->SetFieldName(b.fieldName);
    f->SetDataSet(table.get());
    try {
      table->Open();
      FAIL() << "opened";
    } catch (const platform::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
    // An open that fails while binding must leave the dataset closed.
    EXPECT_FALSE(table->Active());
  }
}

TEST(DataLayerDataSet, CalculatedFieldsFollowTheRecordAndItsEdits) {
  TComponent form(nullptr);
  auto ds = LapTable(3);
  // The calculated field is persistent, which turns default fields off, so tempo has to be added
  // by hand as well for the handler to read it.
  auto* tempo = new TIntegerField(&form);
  tempo->SetFieldName("tempo");
  tempo->SetDataSet(ds.get());
  auto* label = new TStringField(&form);
  label->SetFieldName("label");
  // The table has no "label" column. The calculated kind keeps Open from looking for one and
  // failing as it does for 'giro' in the test above.
  label->SetFieldKind(fkCalculated);
  label->SetDataSet(ds.get());
  int calls = 0;
  ds->OnCalcFields = [&](TDataSet*) {
    ++calls;
    // Writing the label is allowed inside this handler even while browsing; the same write from
    // outside is refused further down.
    label->SetAsString("t=" + tempo->AsString());
  };
  ds->Open();
  EXPECT_EQ(label->AsString(), "t=60001");
  ds->Next();
  EXPECT_EQ(label->AsString(), "t=60002");
  ds->Edit();
  tempo->SetAsInteger(42);
  EXPECT_EQ(label->AsString(), "t=42") << "recalculated on a field change";
  ds->Cancel();
  // Cancel restores tempo to 60002, and the label must be worked out again from it and not keep
  // "t=42".
  EXPECT_EQ(label->AsString(), "t=60002");
  EXPECT_THROW(label->SetAsString("x"), platform::EDatabaseError) << "browse state";
  // Only asks that the handler ran; how often it runs is not fixed by this test.
  EXPECT_GT(calls, 0);
}

TEST(DataLayerDataSet, OldValueKeepsTheValueBeforeTheEdit) {
  auto ds = LapTable(1);
  ds->Open();
  ds->Edit();
  ds->FieldByName("tempo")->SetAsInteger(1234);
  EXPECT_EQ(ds->FieldByName("tempo")->AsInteger(), 1234);
  // OldValue reads the record as it was before Edit, while AsInteger goes on giving the new 1234.
  // Reading it needs a short change of state, so the state is checked afterwards.
  EXPECT_EQ(ds->FieldByName("tempo")->OldValue().AsInteger(), 60001);
  EXPECT_EQ(ds->State(), dsEdit) << "the temporary state is undone";
}

TEST(DataLayerDataSet, OnValidateSeesTheNewValueAndCanRefuseIt) {
  auto ds = LapTable(1);
  ds->Open();
  TField* tempo = ds->FieldByName("tempo");
  int seen = 0;
  tempo->OnValidate = [&](TField* f) {
    // Inside the handler the field already reads as the new value, although it has not been
    // accepted yet.
    seen = f->AsInteger();
    if (seen < 0) throw platform::EDatabaseError("negative lap time");
  };
  int changes = 0;
  tempo->OnChange = [&](TField*) { ++changes; };
  ds->Edit();
  tempo->SetAsInteger(500);
  EXPECT_EQ(seen, 500);
  EXPECT_THROW(tempo->SetAsInteger(-1), platform::EDatabaseError);
  // The refused -1 leaves 500 in place, and OnChange has run once only, for the accepted write.
  EXPECT_EQ(tempo->AsInteger(), 500);
  EXPECT_EQ(changes, 1);
}

TEST(DataLayerDataSet, ReadRowsKeepsTheActiveRecordAndTheNextNext) {
  auto ds = LapTable(6);
  ds->Open();
  ds->Next();  // record 2
  Log log;
  // Attached after Open and Next, so an empty log later proves that ReadRows and the row view
  // fired no events of their own.
  RecordEvents(*ds, log);
  CountingLink link;
  TDataSource source(nullptr);
  source.SetDataSet(ds.get());
  link.SetDataSource(&source);
  link.changed = link.scrolled = link.records = 0;

  TRowWindow window(*ds);
  ASSERT_EQ(ds->ReadRows(TRowStart::AtRecNo(4), 2, window), 2);
  EXPECT_EQ(window.Row(0).RecNo, 4);
  EXPECT_EQ(window.Row(1).RecNo, 5);
  {
    // While the view lives, the fields read from the window's row. The inner block ends it, after
    // which they must show active record 2 again.
    TRowView view(*ds, window.Row(1));
    EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 5);
    EXPECT_EQ(ds->FieldByName("transp")->AsString(), "T5");
  }
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 2);
  EXPECT_EQ(ds->RecNo(), 2);
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(link.changed + link.scrolled + link.records, 0);

  // From a bookmark: the record itself, or the ones after it.
  TRowWindow after(*ds);
  // True starts after the bookmarked record: beyond record 5 only 6 is left, so one row comes back
  // although ten were asked for. False, below, starts at the record itself, and the new read
  // replaces what the window held.
  ASSERT_EQ(ds->ReadRows(TRowStart::AtBookmark(window.Row(1).Bookmark, true), 10, after), 1);
  EXPECT_EQ(after.Row(0).RecNo, 6);
  ASSERT_EQ(ds->ReadRows(TRowStart::AtBookmark(window.Row(0).Bookmark, false), 1, after), 1);
  EXPECT_EQ(after.Row(0).RecNo, 4);

  // Reading rows 4 to 6 must not shift where browsing goes on: the next record after 2 is 3.
  ds->Next();
  EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 3);
  EXPECT_FALSE(ds->Eof());
}

TEST(DataLayerDataSet, ReadRowsOnlyWhileBrowsing) {
  auto ds = LapTable(3);
  ds->Open();
  TRowWindow window(*ds);
  // A start past the last record or before the first gives no rows and no error.
  EXPECT_EQ(ds->ReadRows(TRowStart::AtRecNo(9), 3, window), 0);
  EXPECT_EQ(ds->ReadRows(TRowStart::AtRecNo(0), 3, window), 0);
  ds->Edit();
  EXPECT_THROW(ds->ReadRows(TRowStart::AtRecNo(1), 3, window), platform::EDatabaseError);
  EXPECT_EQ(ds->State(), dsEdit);
  // A window row is not shown while editing.
  ds->Cancel();
  ASSERT_EQ(ds->ReadRows(TRowStart::AtRecNo(3), 1, window), 1);
  ds->Edit();
  {
    // The window holds record 3, but during an edit the view has no effect and the fields keep
    // showing record 1, the one being edited.
    TRowView view(*ds, window.Row(0));
    EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 1);
  }
  ds->Cancel();
}

// One record over a caller's buffer, given to every ring slot (as the
// engine's trigger record is).
class AliasedRecord : public TDataSet {
 public:
  // The buffer stays the caller's: it is not copied, and it must outlive the dataset.
  AliasedRecord(uint8_t* record) : TDataSet(nullptr), record_(record) {}
  // Close has to run here. Once the base destructor starts, virtual calls no longer reach this
  // class's overrides, such as InternalClose.
  ~AliasedRecord() override {
    Destroying();
    Close();
  }

 protected:
  TRecordBuffer AllocRecordBuffer() override { return record_; }
  // Only the slot's pointer is cleared. The memory belongs to the caller, and every slot holds the
  // same address.
  void FreeRecordBuffer(TRecordBuffer& buffer) override { buffer = nullptr; }
  void GetBookmarkData(TRecordBuffer, void*) override {}
  void SetBookmarkData(TRecordBuffer, const void*) override {}
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer) override { return bfCurrent; }
  void SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) override {}
  // The cursor is 0 before the record, 1 on it and 2 after it. A step past either end is clamped,
  // so one step back finds the record again: from 2, gmNext gives 3, which is set back to 2, and
  // gmPrior then reaches 1. No bytes are copied, as the buffer already is the record.
  TGetResult GetRecord(TRecordBuffer, TGetMode mode, bool) override {
    if (mode == gmNext) ++position_;
    if (mode == gmPrior) --position_;
    if (position_ < 1) {
      position_ = 0;
      return grBOF;
    }
    if (position_ > 1) {
      position_ = 2;
      return grEOF;
    }
    return grOK;
  }
  // Two fields of 5 bytes each, a presence byte and a 4-byte integer.
  int GetRecordSize() override { return 10; }
  void InternalAddRecord(TRecordBuffer, bool) override {}
  void InternalClose() override {
    BindFields(false);
    DestroyFields();
  }
  void InternalDelete() override {}
  // Stands before the record, so that the following gmNext lands on it.
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  void InternalGotoBookmark(const void*) override {}
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    FieldDefs().Add("a", ftInteger);
    FieldDefs().Add("b", ftInteger);
  }
  void InternalOpen() override {
    // The definitions must exist before fields are created from them, and the fields before they
    // can be bound.
    FieldDefs().Update();
    CreateFields();
    BindFields(true);
    position_ = 0;
    open_ = true;
  }
  void InternalPost() override {}
  void InternalSetToRecord(TRecordBuffer) override {}
  bool IsCursorOpen() override { return open_; }
  int GetRecordCount() override { return 1; }

 public:
  bool GetFieldData(TField* field, void* buffer) override {
    // Field numbers start at 1, so "b", number 2, begins at byte 5 and has its value at byte 6. A
    // null buffer only asks whether a value is present.
    const uint8_t* slot = record_ + (field->FieldNo() - 1) * 5;
    if (slot[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, slot + 1, 4);
    return true;
  }
  using TDataSet::GetFieldData;
  void SetFieldData(TField* field, const void* buffer) override {
    // Writes outside edit and insert state are ignored without an error.
    if (State() != dsEdit && State() != dsInsert) return;
    uint8_t* slot = record_ + (field->FieldNo() - 1) * 5;
    // A null buffer clears the presence byte and leaves the old value bytes behind it.
    slot[0] = buffer != nullptr;
    if (buffer != nullptr) std::memcpy(slot + 1, buffer, 4);
    DataEvent(deFieldChange, field);
  }

 private:
  uint8_t* record_;
  int position_ = 0;
  bool open_ = false;
};

// All ring slots point at one record, so clearing or copying a slot during a move would damage the
// caller's bytes. The test compares the whole buffer after browsing, after an edit and after
// destruction.
TEST(DataLayerDataSet, SlotsThatShareOneBufferKeepItsBytes) {
  uint8_t record[10];
  const int32_t a = 11, b = 22;
  record[0] = 1;
  std::memcpy(record + 1, &a, 4);
  record[5] = 1;
  std::memcpy(record + 6, &b, 4);
  uint8_t expected[10];
  std::memcpy(expected, record, sizeof record);
  {
    AliasedRecord ds(record);
    ds.Open();
    EXPECT_EQ(ds.FieldByName("a")->AsInteger(), 11);
    ds.Next();
    EXPECT_TRUE(ds.Eof());
    ds.First();
    ds.Last();
    ds.Refresh();
    EXPECT_EQ(ds.FieldByName("b")->AsInteger(), 22);
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);

    ds.Edit();
    ds.FieldByName("b")->SetAsInteger(33);
    ds.Post();
    const int32_t b2 = 33;
    // Only the four value bytes of "b" may differ after the edit.
    std::memcpy(expected + 6, &b2, 4);
    EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
  }
  EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0) << "closing and freeing leave it alone";
}

}  // namespace
}  // namespace datalayer::testing

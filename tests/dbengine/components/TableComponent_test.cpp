// The table component: names, indexes, table operations on open and closed
// tables, and the auto-increment value of the row just posted.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

// Tests here get their base session, the folder and the giri data from DataSetTest, and add two
// helpers: one describes fields for CreateTable, the other brings in a competing session, so a
// test can see what one component's work does to another's.
class TableComponent : public ktest::DataSetTest {
 protected:
  // Only adds a definition to the component's own list; no table exists until the test calls
  // CreateTable. Size stays 0 for the integer and auto-increment fields and is given for the
  // strings.
  static void AddField(TOstrakTable& t, const char* name, datalayer::TFieldType type, int size = 0,
                       bool required = false) {
    TOstrakFieldValues field;
    field.Name = name;
    field.DataType = type;
    field.Size = size;
    field.Required = required;
    t.OstrakFieldDefs().AddFieldDef(field);
  }
  // A table of the same database through a second session.
  std::unique_ptr<TOstrakTable> OtherWriter(const std::string& name) {
    // The second session and its database are made on the first call and reused after that, since
    // their names are fixed. A test that never calls this runs with one session.
    if (other_ == nullptr) {
      other_ = MakeSession("Other");
      MakeDatabase(other_, "Korvex2", folder_.Path());
    }
    // The table comes back closed and bound by names only, so the caller decides when to open it
    // and can check that the open fails.
    auto t = std::make_unique<TOstrakTable>(nullptr);
    t->SetSessionName("Other");
    t->SetDatabaseName("Korvex2");
    t->SetTableName(name);
    return t;
  }
  // Null until OtherWriter has run, so a test that uses it directly, as the password test does,
  // must call OtherWriter first.
  TOstrakSession* other_ = nullptr;
};

TEST_F(TableComponent, NamesWithAFolderPart) {
  auto t = std::make_unique<TOstrakTable>(nullptr);
  // The name is split at its last separator: the front, with its closing slash, becomes the
  // database name and the rest the table name.
  t->SetTableName(folder_.Path() + "/girifree");
  EXPECT_EQ(t->TableName(), "girifree");
  EXPECT_EQ(t->DatabaseName(), folder_.Path() + "/");
  // Backslashes split too and come back as forward slashes, so C:\dati\giri gives C:/dati/ and
  // giri.
  t->SetTableName("C:\\dati\\giri");
  EXPECT_EQ(t->TableName(), "giri");
  EXPECT_EQ(t->DatabaseName(), "C:/dati/");
  EXPECT_EQ(t->EngineVersion(), "4.46 Build 1");
  auto empty = std::make_unique<TOstrakTable>(nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { empty->Open(); }), "Missing table name");
  // The length 5 is passed because a plain literal would end at the zero byte. With it the name
  // holds g, i, r, the zero and i, and the message shows the zero as a question mark.
  EXPECT_EQ(DatabaseErrorOf([&] { empty->SetTableName(std::string("gir\0i", 5)); }),
            "Table name 'gir?i' is not valid");
  // A table opened through its folder works without a named database.
  MakeGiri(2);
  auto direct = std::make_unique<TOstrakTable>(nullptr);
  direct->SetTableName(folder_.Path() + "/girifree");
  direct->Open();
  EXPECT_EQ(direct->RecordCount(), 2);
}

TEST_F(TableComponent, LastAutoIncValueIsThisComponentsPost) {
  MakeGiri(3);
  auto t = Table("girifree");
  EXPECT_EQ(t->GetLastAutoIncValue(), 3);  // closed: from the header
  EXPECT_FALSE(t->Active());
  // Reading the value from the closed table must leave no hold on the database behind.
  EXPECT_EQ(t->DatabaseFlags(), 0);
  t->Open();
  // Two components on one table: t posts first and gets 4, then u posts and gets 5. Each must
  // report its own number although the table's counter has moved on to 5.
  auto u = OtherWriter("girifree");
  u->Open();
  t->Append();
  t->FieldByName("transp")->SetAsInteger(5);
  t->Post();
  u->Append();
  u->FieldByName("transp")->SetAsInteger(6);
  u->Post();
  EXPECT_EQ(t->GetLastAutoIncValue(), 4);
  EXPECT_EQ(u->GetLastAutoIncValue(), 5);
  t->Close();
  // Closing drops the component's own value, so the answer is again the table's latest, 5, which u
  // produced.
  EXPECT_EQ(t->GetLastAutoIncValue(), 5);
}

// The posted record's value, also when the record falls outside the filter
// or range and the dataset shows a neighbour afterwards (the lap engine
// reads a new row's idx this way with giri filtered).
TEST_F(TableComponent, LastAutoIncValueIsThePostedRecordsWhereverTheViewStands) {
  MakeGiri(5);  // idx 1..5; transp 100: idx 3
  Sql("CREATE INDEX bytransp ON girifree (transp)");
  // One view to post through: index is the order to open with (empty for the primary one), narrow
  // sets the filter or range once the table is open, transp is the value posted, and shown says
  // whether the dataset stands on a record with that value afterwards.
  struct Case {
    const char* name;
    const char* index;
    std::function<void(TOstrakTable&)> narrow;
    int transp;
    bool shown;
  };
  // Between SetRangeStart or SetRangeEnd and the next step, field assignments fill that bound
  // instead of a record. Both bounds are 100, so only records with transp 100 stay in view; it
  // needs an index that starts with transp.
  const auto rangeOn100 = [](TOstrakTable& t) {
    t.SetRangeStart();
    t.FieldByName("transp")->SetAsInteger(100);
    t.SetRangeEnd();
    t.FieldByName("transp")->SetAsInteger(100);
    t.ApplyRange();
  };
  const std::vector<Case> cases = {
      {"no view", "", [](TOstrakTable&) {}, 55, true},
      {"filter", "",
       [](TOstrakTable& t) {
         t.SetFilterText("transp = 100");
         t.SetFiltered(true);
       },
       55, false},
      {"range", "bytransp",
       rangeOn100,
       55, false},
      {"range, posted inside it", "bytransp",
       rangeOn100,
       100, true},
  };
  // All cases post into the same table, which starts with idx 5 as its highest, so the four posts
  // must give 6, 7, 8 and 9.
  int expected = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Table("girifree", c.index);
    t->Open();
    c.narrow(*t);
    t->Append();
    t->FieldByName("transp")->SetAsInteger(c.transp);
    t->Post();
    ++expected;
    EXPECT_EQ(t->GetLastAutoIncValue(), expected);
    // Compares two truths: with the filter on 100 and a posted 55, the dataset has moved to a
    // record that isn't 55, so the left side is false and matches shown. The auto-increment check
    // above must hold all the same.
    EXPECT_EQ(t->FieldByName("transp")->AsInteger() == c.transp, c.shown);
  }
}

TEST_F(TableComponent, EmptyAndOptimize) {
  MakeGiri(6);
  auto t = Table("girifree");
  // Optimizing works on the closed table and lets its hold go again. The table still opens in
  // primary order, so the first record below is idx 1 and not the first of indice1.
  t->OptimizeTable("indice1", true);
  EXPECT_EQ(t->DatabaseFlags(), 0);
  t->Open();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  EXPECT_EQ(DatabaseErrorOf([&] { t->OptimizeTable("indice1", true); }),
            "Cannot perform this operation on an open dataset");
  // The engine empties a table only for a cursor that has it alone.
  EXPECT_EQ(DatabaseErrorOf([&] { t->EmptyTable(); }), "engine 10253");
  EXPECT_EQ(t->RecordCount(), 6);
  t->Close();
  // Exclusive is set between Close and Open, so that the new cursor has the table alone and
  // EmptyTable is accepted. The component stays open through it and takes new records.
  t->SetExclusive(true);
  t->Open();
  t->EmptyTable();
  EXPECT_TRUE(t->Active());
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_EQ(t->RecordCount(), 0);
  t->Append();
  t->FieldByName("transp")->SetAsInteger(1);
  t->Post();
  EXPECT_EQ(t->RecordCount(), 1);
  t->Close();
  // The same call on a closed component: it has to remove the one record posted above, so the
  // count goes from 1 to 0.
  t->EmptyTable();
  t->Open();
  EXPECT_EQ(t->RecordCount(), 0);
}

TEST_F(TableComponent, IndexesSwitchKeepingTheRecord) {
  MakeGiri(6);
  auto t = Table("girifree", "indice1");
  t->Open();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 6);  // data descending
  // Record 4 is first in neither order (indice1 starts at 6, tempo at 1), so finding it current
  // after the switch shows that the record was kept and not just the first one read.
  ASSERT_TRUE(t->Locate("idx", Variant(4), {}));
  // Choosing an index by its fields clears the index name; the two properties are alternatives,
  // and the last one set decides the order.
  t->SetIndexFieldNames("tempo;transp");
  EXPECT_EQ(t->IndexName(), "");
  EXPECT_EQ(t->IndexFieldNames(), "tempo;transp");
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 4);
  t->First();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  // A switch that finds no index must change nothing: the old order and the current record are
  // checked right after it.
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetIndexFieldNames("nome"); }), "No index for fields 'nome'");
  EXPECT_EQ(t->IndexFieldNames(), "tempo;transp");
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
  // An empty index name goes back to the primary order, where the last record is idx 6.
  t->SetIndexName("");
  t->Last();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 6);
  EXPECT_NE(DatabaseErrorOf([&] { t->SetIndexName("nothere"); }), "");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  t->UpdateTableIndexDefs();
  // The three are the primary key, indice1 and indice2.
  EXPECT_EQ(t->OstrakIndexDefs().Count(), 3);
  t->Close();
  // On a closed table the error comes at open, and the open leaves nothing held.
  t->SetIndexFieldNames("nome");
  EXPECT_EQ(DatabaseErrorOf([&] { t->Open(); }), "No index for fields 'nome'");
  EXPECT_EQ(t->DatabaseFlags(), 0);
  // The failed open must also have signed off from the database, or the database would go on
  // counting a client that isn't open.
  EXPECT_EQ(database_->ClientCount(), 0);
}

TEST_F(TableComponent, ReadOnlyAndExclusiveTables) {
  MakeGiri(2);
  auto t = Table("girifree");
  t->SetReadOnly(true);
  t->Open();
  // The refusal comes at Edit, before any field can be changed, and the setting itself can't be
  // switched while the table is open.
  EXPECT_EQ(DatabaseErrorOf([&] { t->Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetReadOnly(false); }), "Cannot perform this operation on an open dataset");
  t->Close();
  t->SetReadOnly(false);
  t->SetExclusive(true);
  t->Open();
  // While t holds the table exclusively, the other session's open must fail and leave its
  // component inactive and without a hold on the database.
  auto u = OtherWriter("girifree");
  EXPECT_NE(DatabaseErrorOf([&] { u->Open(); }), "");
  EXPECT_FALSE(u->Active());
  EXPECT_EQ(u->DatabaseFlags(), 0);
}

// The search by fields reads the table's indexes first, on an open table
// (whose definitions the open marked stale) and on a closed one.
TEST_F(TableComponent, AnIndexIsFoundByItsFieldsWithoutAnUpdateFirst) {
  MakeGiri(2);
  // The index has transp and then data, so the search below for transp alone has to match on the
  // leading field of a longer index.
  Sql("CREATE INDEX bytd ON girifree (transp, data)");
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open);
    auto t = Table("girifree");
    if (open) t->Open();
    TOstrakIndexDef* found = t->OstrakIndexDefs().FindIndexForFields("transp");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Name(), "bytd");
    // Field names match without regard to case, and again a leading field is enough: indice2 is on
    // tempo and transp. GetIndexForFields raises when nothing matches, as the next check shows.
    EXPECT_EQ(t->OstrakIndexDefs().GetIndexForFields("TEMPO")->Name(), "indice2");
    EXPECT_EQ(DatabaseErrorOf([&] { t->OstrakIndexDefs().GetIndexForFields("nome"); }), "No index for fields 'nome'");
    if (!open) EXPECT_EQ(t->DatabaseFlags(), 0) << "the temporary cursor let go";
  }
}

// ReadOnly keeps a table's records from being changed, not a table from
// being made: CreateTable makes it, the component still refuses edits.
TEST_F(TableComponent, CreateTableOnAReadOnlyComponent) {
  auto t = Table("blacklist");
  AddField(*t, "transp", datalayer::ftInteger);
  // Set before CreateTable, so that the creation itself runs on a read-only component.
  t->SetReadOnly(true);
  t->CreateTable();
  EXPECT_TRUE(t->Exists());
  EXPECT_TRUE(t->ReadOnly());
  t->Open();
  EXPECT_EQ(DatabaseErrorOf([&] { t->Append(); }), "Cannot modify a read-only dataset");
}

// EmptyTable and DeleteTable on a closed component work through a cursor of their own. When its
// open fails, each must undo its hold, which is checked on the component after each call and on
// the database at the end.
TEST_F(TableComponent, FailingTemporaryCursorLeavesNothingHeld) {
  auto t = Table("nosuchtable");
  EXPECT_NE(DatabaseErrorOf([&] { t->EmptyTable(); }), "");
  EXPECT_EQ(t->DatabaseFlags(), 0);
  EXPECT_NE(DatabaseErrorOf([&] { t->DeleteTable(); }), "");
  EXPECT_EQ(t->DatabaseFlags(), 0);
  EXPECT_FALSE(t->Exists());
  EXPECT_EQ(database_->ClientCount(), 0);
  EXPECT_EQ(database_->UseCount(), 0);
}

TEST_F(TableComponent, CreateTableFromDefinitions) {
  auto t = Table("blacklist");
  AddField(*t, "transp", datalayer::ftInteger, 0, true);
  AddField(*t, "nota", datalayer::ftString, 40);
  t->OstrakIndexDefs().AddIndexDef("bynota", "nota", {});
  // The primary key is added second and without a name, yet it must come first once the
  // definitions are read back from the table, with bynota after it.
  t->OstrakIndexDefs().AddIndexDef("", "transp", {datalayer::ixPrimary, datalayer::ixUnique});
  t->CreateTable();
  EXPECT_TRUE(t->Exists());
  t->Open();
  t->Append();
  t->FieldByName("transp")->SetAsInteger(9);
  t->FieldByName("nota")->SetAsString("lenta");
  t->Post();
  t->SetIndexName("bynota");
  EXPECT_EQ(t->FieldByName("nota")->AsString(), "lenta");
  t->Close();
  // Replaces the definitions written by hand with what the table really holds, so the checks below
  // test the created table and not the input.
  t->UpdateTableIndexDefs();
  ASSERT_EQ(t->OstrakIndexDefs().Count(), 2);
  EXPECT_TRUE(t->OstrakIndexDefs().Items(0)->Options().Contains(datalayer::ixPrimary));
  EXPECT_EQ(t->OstrakIndexDefs().Items(1)->Name(), "bynota");
}

// Every setting of CreateTable reaches the table: an encrypted table with a
// full-text index of its own words, which a cursor opens only with the
// password and then searches; the data file holds no text in the clear.
TEST_F(TableComponent, CreateTableWithEverySetting) {
  auto t = Table("note");
  AddField(*t, "id", datalayer::ftAutoInc);
  AddField(*t, "testo", datalayer::ftString, 60);
  t->OstrakIndexDefs().AddIndexDef("", "id", {datalayer::ixPrimary, datalayer::ixUnique});
  const std::vector<std::string> stopWords = {"con", "la"};
  // The 100 is the starting auto-increment value: the new table reports it before it has any
  // record, and the three records posted below get 101, 102 and 103.
  t->CreateTable(0, 2, 7, true, "segreto", "Note di gara", 4096, 1024, 100, "testo", &stopWords, " /", "");
  EXPECT_TRUE(t->Exists());
  EXPECT_EQ(t->GetLastAutoIncValue(), 100);

  // Another session opens the table only once it has the password.
  auto u = OtherWriter("note");
  // Only the start of the message is compared, which shows that the engine refused the open
  // without tying the test to a number.
  EXPECT_EQ(DatabaseErrorOf([&] { u->Open(); }).substr(0, 7), "engine ");
  EXPECT_FALSE(u->Active());
  // The password is given to the session, not to the table component; the same component then
  // opens without any other change.
  other_->AddPassword("segreto");
  u->Open();
  // The lines are chosen for the counts below: gomma is in the first two, pista in the first and
  // third, and asciutta only in the first, right after a slash.
  for (const char* line : {"gomma dura/pista asciutta", "pioggia con la gomma da bagnato", "pista lenta"}) {
    u->Append();
    u->FieldByName("testo")->SetAsString(line);
    u->Post();
  }
  EXPECT_EQ(u->GetLastAutoIncValue(), 103);
  u->Close();
  // Table and database are closed before the file is read from disk. The word looked for was
  // posted in the second line, so finding it would mean plain text in the file.
  other_->FindDatabase("Korvex2")->Close();
  std::ifstream data(folder_.Path("note.dat"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("pioggia"), std::string::npos) << "records are stored encrypted";

  // Setting a flag makes u hold its database without opening the table, which gives the raw cursor
  // a database handle to work on. The cursor is closed before the flag is cleared at the end.
  u->SetDatabaseFlag(3, true);
  std::unique_ptr<ostrak::TOstrakCursor> c(ostrak::TOstrakCursor::Create(u->DatabaseHandle(), false));
  c->SetTableName("note");
  c->Open();
  EXPECT_TRUE(c->IsEncrypted());
  EXPECT_EQ(c->GetDescription(), "Note di gara");
  const ostrak::TOstrakLocaleStringList& words = c->GetTextIndexStopWords();
  ASSERT_EQ(words.Count(), 2);
  EXPECT_EQ(words.Strings(0), "con");
  EXPECT_EQ(words.Strings(1), "la");
  ostrak::TOstrakCharSet spaces;
  c->GetTextIndexSpaceChars(spaces);
  EXPECT_TRUE(spaces.Contains(' ') && spaces.Contains('/'));
  EXPECT_FALSE(spaces.Contains(','));
  // Counts the records one filter lets through. The filter is dropped again before returning, so
  // that each search is counted on its own and not together with the one before.
  const auto found = [&](const std::string& filter) {
    uint32_t handle = 0;
    c->AddFilter(filter, nullptr, true, ostrak::TOstrakMethodRef{}, false, false, false, false, handle);
    c->ActivateFilter(handle);
    const uint32_t count = c->GetRecordCount();
    c->DropFilter(handle, false);
    return count;
  };
  EXPECT_EQ(found("TEXTSEARCH('gomma' IN testo)"), 2u);
  EXPECT_EQ(found("TEXTSEARCH('asciutta' IN testo)"), 1u) << "'/' parts words";
  EXPECT_EQ(found("TEXTSEARCH('pista' IN testo)"), 2u);
  c->Close();
  u->SetDatabaseFlag(3, false);
}

// The table's field definitions come from the table at open, and can be
// read without opening it; the table's own filling leaves StoreDefs off.
TEST_F(TableComponent, FieldDefsComeFromTheTable) {
  MakeGiri(1);
  auto t = Table("girifree");
  // Fills the definitions while the component stays closed. Field numbers start at 1, and the list
  // of the base dataset class, FieldDefs, is filled along with this one.
  t->OstrakFieldDefs().Update();
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(t->DatabaseFlags(), 0) << "read on a cursor of its own, then let go";
  ASSERT_EQ(t->OstrakFieldDefs().Count(), 8);
  const TOstrakFieldDef* idx = t->OstrakFieldDefs().FieldByName("idx");
  EXPECT_EQ(idx->DataType(), datalayer::ftAutoInc);
  EXPECT_EQ(idx->FieldNo(), 1u);
  const TOstrakFieldDef* nome = t->OstrakFieldDefs().FieldByName("nome");
  EXPECT_EQ(nome->DataType(), datalayer::ftString);
  EXPECT_EQ(nome->Size(), 30);
  EXPECT_EQ(t->OstrakFieldDefs().FieldByName("note")->DataType(), datalayer::ftMemo);
  EXPECT_EQ(t->FieldDefs().Count(), 8);
  EXPECT_FALSE(t->StoreDefs());

  t->OstrakIndexDefs().Update();
  EXPECT_EQ(t->OstrakIndexDefs().Count(), 3);
  EXPECT_NE(t->OstrakIndexDefs().FindIndexForFields("tempo"), nullptr);

  // Another table's definitions replace them when it opens.
  MakeNomi({100});
  // The name can change because the table is closed. The eight definitions of girifree are still
  // in the list and must give way to the two of nomi at open.
  t->SetTableName("nomi");
  t->Open();
  ASSERT_EQ(t->OstrakFieldDefs().Count(), 2) << "filled again at open";
  EXPECT_EQ(t->OstrakFieldDefs().Items(1)->Name(), "nome");
  EXPECT_EQ(t->OstrakFieldDefs().Items(1)->Size(), 20);
  EXPECT_TRUE(t->OstrakFieldDefs().Updated());
  t->OstrakIndexDefs().Update();
  EXPECT_EQ(t->OstrakIndexDefs().Count(), 1);
  EXPECT_FALSE(t->StoreDefs());
  // Any fill from a table has left StoreDefs off so far; changing one size through the definition
  // turns it on.
  t->OstrakFieldDefs().FieldByName("nome")->SetSize(12);
  EXPECT_TRUE(t->StoreDefs()) << "a change by hand is the program's";
}

// What a provider asks of a table: its name, key, order, indexes, and a
// range from parameters.
TEST_F(TableComponent, ProviderOperations) {
  MakeGiri(6);
  auto t = Table("girifree");
  EXPECT_EQ(t->PSGetTableName(), "girifree");
  t->PSSetCommandText("");
  EXPECT_EQ(t->TableName(), "girifree") << "an empty text changes nothing";
  // The key needs the table's fields, so it is empty until the open and idx after it.
  EXPECT_EQ(t->PSGetKeyFields(), "") << "no field of the closed table is known";
  t->Open();
  EXPECT_EQ(t->PSGetKeyFields(), "idx");
  std::unique_ptr<datalayer::TIndexDef> order = t->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Fields(), "idx");
  t->Close();
  t->SetIndexFieldNames("tempo");
  t->Open();
  // With no index chosen the default order was the primary key; now it follows the current index,
  // indice2. The caller owns the returned definition, and the assignment frees the earlier one.
  order = t->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Name(), "indice2");
  std::unique_ptr<datalayer::TIndexDefs> all = t->PSGetIndexDefs({});
  EXPECT_EQ(all->Count(), 3);
  // The options select: an empty set gives all three indexes, ixDescending only indice1.
  std::unique_ptr<datalayer::TIndexDefs> descending = t->PSGetIndexDefs({datalayer::ixDescending});
  ASSERT_EQ(descending->Count(), 1);
  EXPECT_EQ(descending->Items(0)->Name(), "indice1");

  // Parameters become a range on the current index (tempo;transp).
  datalayer::TParams params;
  // A parameter without a name goes by position to the first field of the index, tempo. One value
  // for a two-field index is enough: 30003 is the tempo of idx 3 alone.
  params.AddParam()->SetAsInteger(30003);
  t->PSSetParams(&params);
  ASSERT_EQ(t->RecordCount(), 1);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 3);
  datalayer::TParams named;
  // A parameter with a name goes to the field of that name. The new range replaces the earlier
  // one, so idx 5 is found although it lay outside the first range.
  named.CreateParam(datalayer::ftInteger, "tempo", datalayer::ptInput)->SetAsInteger(30005);
  t->PSSetParams(&named);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 5);
  datalayer::TParams none;
  t->PSSetParams(&none);
  EXPECT_EQ(t->RecordCount(), 6) << "no parameters: no range";
  EXPECT_EQ(DatabaseErrorOf([&] { t->PSSetCommandText("nomi"); }).empty(), false) << "an open table keeps its name";
  t->Close();
  t->PSSetCommandText("nomi");
  EXPECT_EQ(t->PSGetTableName(), "nomi");
}

}  // namespace

// The cursor-backed dataset: navigation, editing, record counts, bookmarks,
// Locate and Lookup, key and read-only rules.
#include <gtest/gtest.h>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

class DataSetCore : public ktest::DataSetTest {};

// RecNo counts from 1 and, without an index, follows idx, so one counter raised before the checks
// serves for both.
TEST_F(DataSetCore, ScansToEofKeepingTheLastRecord) {
  MakeGiri(5);
  auto t = Table("girifree");
  t->Open();
  EXPECT_EQ(t->RecordCount(), 5);
  EXPECT_TRUE(t->IsSequenced());
  int seen = 0;
  while (!t->Eof()) {
    ++seen;
    EXPECT_EQ(t->RecNo(), seen);
    EXPECT_EQ(t->FieldByName("idx")->AsInteger(), seen);
    t->Next();
  }
  // The Next that raised Eof did not leave record 5: its row number and its tempo, 30000 + 5,
  // still read through the fields.
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(t->RecNo(), 5);
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 30005);
}

}  // namespace

namespace {

TEST_F(DataSetCore, EditPostCancelAndOldValues) {
  MakeGiri(3);
  auto t = Table("girifree");
  t->Open();
  t->Edit();
  t->FieldByName("tempo")->SetAsInteger(41000);
  // The field already holds 41000 here. OldValue still gives what the record held when the edit
  // began.
  EXPECT_EQ(t->FieldByName("tempo")->OldValue().AsInteger(), 30001);
  t->Post();
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  t->Edit();
  t->FieldByName("cognome")->SetAsString("Neri");
  t->Cancel();
  // Closing and opening again makes the checks below read the table and not a record buffer: the
  // posted 41000 is stored, the cancelled 'Neri' is not.
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 41000);
  EXPECT_EQ(t->FieldByName("cognome")->AsString(), "rossi");

  t->Append();
  // Only transp is set. The post fills in idx, 4 after laps 1 to 3, and tempo stays NULL.
  t->FieldByName("transp")->SetAsInteger(7);
  t->Post();
  EXPECT_EQ(t->RecordCount(), 4);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 4);
  EXPECT_EQ(t->FieldByName("transp")->AsInteger(), 7);
  // NULL reads as nothing through every accessor.
  EXPECT_TRUE(t->FieldByName("tempo")->IsNull());
  EXPECT_EQ(t->FieldByName("tempo")->AsString(), "");
  // A NULL and a stored 0 look the same through AsInteger, so code that must tell them apart has
  // to ask IsNull.
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 0);

  t->First();
  t->Delete();
  EXPECT_EQ(t->RecordCount(), 3);
  // After the delete the dataset stands on the record that followed, lap 2, not on an empty place.
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 2);
}

TEST_F(DataSetCore, KeyViolationKeepsTheInsertAndItsBuffer) {
  Sql("CREATE TABLE nomi (nome VARCHAR(20), categ INTEGER, PRIMARY KEY (nome))");
  Sql("INSERT INTO nomi VALUES ('Rossi', 1)");
  auto t = Table("nomi");
  t->Open();
  t->Append();
  t->FieldByName("nome")->SetAsString("Rossi");
  t->FieldByName("categ")->SetAsInteger(2);
  // The primary key on nome refuses a second 'Rossi'. The failed post must leave the insert open
  // with its values, so that the user can correct the key instead of typing the record again.
  EXPECT_EQ(DatabaseErrorOf([&] { t->Post(); }), "engine 9729");
  EXPECT_EQ(t->State(), datalayer::dsInsert);
  EXPECT_EQ(t->FieldByName("categ")->AsInteger(), 2);
  // Changing the key alone is enough for the second post. The count of 2 is the first 'Rossi' and
  // this 'Verdi'.
  t->FieldByName("nome")->SetAsString("Verdi");
  t->Post();
  EXPECT_EQ(t->RecordCount(), 2);
}

TEST_F(DataSetCore, RecordLockedByAnotherSessionKeepsBrowse) {
  MakeGiri(2);
  auto t = Table("girifree");
  t->Open();
  TOstrakSession* other = MakeSession("Other");
  TOstrakDatabase* otherDb = MakeDatabase(other, "Korvex2", folder_.Path());
  (void)otherDb;
  // This table is opened through the other session's database on the same folder, so the lock its
  // edit takes belongs to that session and not to t's.
  auto u = std::make_unique<TOstrakTable>(nullptr);
  u->SetSessionName("Other");
  u->SetDatabaseName("Korvex2");
  u->SetTableName("girifree");
  u->Open();
  // Both tables stand on their first record after Open, so this edit locks the very record t asks
  // for next.
  u->Edit();
  EXPECT_NE(DatabaseErrorOf([&] { t->Edit(); }), "");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  // Cancel gives up the lock, and t's edit then succeeds without a move or a reopen.
  u->Cancel();
  t->Edit();
  EXPECT_EQ(t->State(), datalayer::dsEdit);
  t->Cancel();
}

TEST_F(DataSetCore, LocateCases) {
  MakeGiri(8);
  // Lap 6 has the cognome 'Bianchi', so the two-field cases below can match it only when both
  // values fit the same record.
  Sql("UPDATE girifree SET nome = 'Anna' WHERE idx = 6");
  auto t = Table("girifree");
  t->Open();
  struct Case {
    const char* fields;
    Variant values;
    datalayer::TLocateOptions options;
    int idx;  // 0: not found
  };
  // Each pair of cases differs in one respect. 'Bia' finds 'Bianchi' by partial key, 'ROSSI' finds
  // the stored 'rossi' only when case is ignored, and 'anna' is found beside 'BIANCHI' but not
  // beside 'ROSSI'. A NULL value finds no lap here.
  const Case cases[] = {
      {"idx", Variant(5), {}, 5},
      {"idx", Variant(99), {}, 0},
      {"cognome", Variant("Bia"), {datalayer::loPartialKey}, 2},
      {"cognome", Variant("ROSSI"), {}, 0},
      {"cognome", Variant("ROSSI"), {datalayer::loCaseInsensitive}, 1},
      {"cognome;nome", Variant::FromArray({Variant("ROSSI"), Variant("anna")}), {datalayer::loCaseInsensitive}, 0},
      {"cognome;nome", Variant::FromArray({Variant("BIANCHI"), Variant("anna")}), {datalayer::loCaseInsensitive}, 6},
      {"tempo", Variant::Null(), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Going back to the first record keeps the record found by one case from passing as the result
    // of the next.
    t->First();
    const bool found = t->Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.idx != 0);
    if (c.idx != 0) { EXPECT_EQ(t->FieldByName("idx")->AsInteger(), c.idx); }
    EXPECT_EQ(t->State(), datalayer::dsBrowse);
  }
  EXPECT_EQ(t->Lookup("idx", Variant(3), "cognome").AsString(), "Verdi");
  // With 8 laps there is no idx 30, and a Lookup that finds nothing answers with a null value
  // instead of raising.
  EXPECT_TRUE(t->Lookup("idx", Variant(30), "cognome").IsNull());
}

TEST_F(DataSetCore, FailedLocateLeavesBrowseIntact) {
  MakeGiri(4);
  auto t = Table("girifree");
  // Persistent fields as the program's lap query has them, and one
  // calculated field the table lacks.
  const auto add = [&t](datalayer::TField* f, const char* name, datalayer::TFieldKind kind = datalayer::fkData) {
    f->SetFieldName(name);
    f->SetFieldKind(kind);
    f->SetDataSet(t.get());
  };
  add(new datalayer::TAutoIncField(t.get()), "idx");
  add(new datalayer::TIntegerField(t.get()), "tempo");
  auto* cognome = new datalayer::TStringField(t.get());
  cognome->SetSize(30);
  add(cognome, "cognome");
  add(new datalayer::TMemoField(t.get()), "note");
  add(new datalayer::TIntegerField(t.get()), "doppio", datalayer::fkCalculated);
  t->OnCalcFields = [](datalayer::TDataSet* d) {
    d->FieldByName("doppio")->SetAsInteger(2 * d->FieldByName("tempo")->AsInteger());
  };
  t->Open();
  t->Locate("idx", Variant(3), {});
  // The memo field is refused for its type. The error must not leave the dataset in some search
  // state, hence the check for dsBrowse after it.
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate("note", Variant("x"), {}); }),
            "Blob field 'note' not allowed in locate or lookup");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  // The dataset does have a field 'doppio', but it is calculated and the table has no such column,
  // so a search cannot use it.
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate("doppio", Variant(1), {}); }), "Field 'doppio' not found");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate("", Variant(1), {}); }), "No fields specified for locate");
  std::string many;
  // This builds 129 entries, all naming the same field. The error is about their number, although
  // only one value is passed with them.
  for (int i = 0; i < 129; ++i) many += "idx;";
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate(many, Variant(1), {}); }), "Too many fields for locate");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  // The dataset still works.
  EXPECT_TRUE(t->Locate("idx", Variant(2), {}));
  // The calculated field follows the record found: lap 2 has tempo 30002, and twice that is 60004.
  // After the post below it is worked out again from the new tempo, 2 * 1.
  EXPECT_EQ(t->FieldByName("doppio")->AsInteger(), 60004);
  t->Edit();
  t->FieldByName("tempo")->SetAsInteger(1);
  t->Post();
  EXPECT_EQ(t->FieldByName("doppio")->AsInteger(), 2);
}

}  // namespace

namespace {

TEST_F(DataSetCore, RowWindowsReadBlocksWithoutMovingTheRecord) {
  MakeGiri(50);
  // This index runs from the newest data to the oldest, so with 50 laps row n holds idx 51 - n:
  // row 11 is lap 40, and lap 30 stands at row 21.
  auto t = Table("girifree", "indice1");
  t->Open();
  ASSERT_TRUE(t->Locate("idx", Variant(30), {}));
  const datalayer::TBookmark active = t->GetBookmark();
  datalayer::TRowWindow window(*t);
  ASSERT_EQ(t->ReadRows(datalayer::TRowStart::AtRecNo(11), 10, window), 10);
  for (int i = 0; i < window.Count(); ++i) {
    // While the view lives, the dataset's fields read the window's row. It must go out of scope
    // before the fields are used for the current record again, which is also why the later view
    // has a block of its own.
    datalayer::TRowView view(*t, window.Row(i));
    EXPECT_EQ(window.Row(i).RecNo, 11 + i);
    EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 40 - i);  // data descending
  }
  // Rows 45 to 50 are all that is left, so a request for 10 rows gets 6.
  EXPECT_EQ(t->ReadRows(datalayer::TRowStart::AtRecNo(45), 10, window), 6);
  const datalayer::TBookmark from = window.Row(0).Bookmark;
  // With true the read starts after the bookmarked row: the bookmark is of row 45, and the first
  // row read is 46, lap 5.
  ASSERT_EQ(t->ReadRows(datalayer::TRowStart::AtBookmark(from, true), 3, window), 3);
  {
    datalayer::TRowView view(*t, window.Row(0));
    EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 5);
    EXPECT_EQ(window.Row(0).RecNo, 46);
  }
  // Row numbers outside 1 to 50 give no rows and raise no error.
  EXPECT_EQ(t->ReadRows(datalayer::TRowStart::AtRecNo(0), 3, window), 0);
  EXPECT_EQ(t->ReadRows(datalayer::TRowStart::AtRecNo(-4), 3, window), 0);
  EXPECT_EQ(t->ReadRows(datalayer::TRowStart::AtRecNo(51), 3, window), 0);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 30);
  EXPECT_EQ(t->CompareBookmarks(t->GetBookmark(), active), 0);
  // The move starts from the dataset's own record, lap 30, and not from a row of the last window.
  // In index order the next one is lap 29.
  t->Next();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 29);
  // An open edit forbids window reads altogether.
  t->Edit();
  EXPECT_EQ(DatabaseErrorOf([&] { t->ReadRows(datalayer::TRowStart::AtRecNo(1), 3, window); }),
            "Dataset not in browse mode");
  t->Cancel();
}

TEST_F(DataSetCore, RecNoBookmarksAndScrollEvents) {
  MakeGiri(10);
  auto t = Table("girifree");
  t->Open();
  int scrolls = 0;
  t->AfterScroll = [&](datalayer::TDataSet*) { ++scrolls; };
  t->SetRecNo(4);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 4);
  EXPECT_EQ(scrolls, 1);
  // Setting the row number the dataset already has is no move, so no scroll event follows.
  t->SetRecNo(4);
  EXPECT_EQ(scrolls, 1);
  const datalayer::TBookmark four = t->GetBookmark();
  t->Last();
  EXPECT_EQ(t->CompareBookmarks(four, t->GetBookmark()), -1);
  EXPECT_EQ(t->CompareBookmarks(t->GetBookmark(), four), 1);
  // Two empty bookmarks are equal, and an empty one sorts after a real one whichever side it
  // stands on.
  EXPECT_EQ(t->CompareBookmarks({}, {}), 0);
  EXPECT_EQ(t->CompareBookmarks({}, four), 1);
  EXPECT_EQ(t->CompareBookmarks(four, {}), -1);
  EXPECT_TRUE(t->BookmarkValid(four));
  EXPECT_FALSE(t->BookmarkValid({}));
  EXPECT_FALSE(t->BookmarkValid({1}));
  t->GotoBookmark(four);
  EXPECT_EQ(t->RecNo(), 4);
}

// Insert copies the current record; Append first moves to the end, so it
// copies the last one.
TEST_F(DataSetCore, CopyOnAppendStartsFromTheCurrentRecord) {
  MakeGiri(3);
  auto t = Table("girifree");
  t->SetCopyOnAppend(true);
  t->Open();
  t->Locate("idx", Variant(2), {});
  t->Insert();
  EXPECT_EQ(t->FieldByName("cognome")->AsString(), "Bianchi");
  EXPECT_EQ(t->FieldByName("cognome")->OldValue().AsString(), "Bianchi");
  // The copy leaves out idx, so the post can give the new record its own number, 4.
  EXPECT_TRUE(t->FieldByName("idx")->IsNull());
  t->Post();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 4);
  EXPECT_EQ(t->FieldByName("cognome")->AsString(), "Bianchi");
  t->Append();
  EXPECT_EQ(t->FieldByName("cognome")->AsString(), "Bianchi");
  // The last record is now the copy posted above, which took its tempo from lap 2: 30000 + 2.
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 30002);
  t->Cancel();
  t->SetCopyOnAppend(false);
  t->Append();
  EXPECT_TRUE(t->FieldByName("cognome")->IsNull());
  EXPECT_TRUE(t->FieldByName("cognome")->OldValue().IsNull());
  EXPECT_EQ(DatabaseErrorOf([&] { t->FieldByName("cognome")->SetOldValue(Variant("x")); }),
            "Field 'cognome' cannot be modified");
  t->Cancel();
  // Three laps and the one posted copy: the two cancelled appends added nothing.
  EXPECT_EQ(t->RecordCount(), 4);
}

TEST_F(DataSetCore, KeyAndReadOnlyFieldRules) {
  MakeGiri(3);
  auto physical = Table("girifree");
  physical->Open();
  // The primary index has fields: only they take key values.
  physical->SetRangeStart();
  EXPECT_EQ(DatabaseErrorOf([&] { physical->FieldByName("tempo")->SetAsInteger(1); }),
            "Field 'tempo' is not in the current index");
  physical->FieldByName("idx")->SetAsInteger(2);
  physical->Cancel();

  datalayer::TField* cognome = physical->FieldByName("cognome");
  cognome->SetReadOnly(true);
  physical->Edit();
  EXPECT_EQ(DatabaseErrorOf([&] { cognome->SetAsString("x"); }), "Field 'cognome' cannot be modified");
  physical->Cancel();
  // Filtering may still write it (the filter buffer).
  physical->SetOnFilterRecord([](datalayer::TDataSet* d, bool& accept) {
    d->FieldByName("cognome")->SetAsString("scritto");
    accept = true;
  });
  physical->SetFiltered(true);
  EXPECT_EQ(physical->RecordCount(), 3);
  EXPECT_NE(physical->FieldByName("cognome")->AsString(), "scritto");
  // The field is still read-only, but in browse mode the message is about the mode: that rule is
  // checked first.
  EXPECT_EQ(DatabaseErrorOf([&] { cognome->SetAsString("x"); }), "Dataset not in edit or insert mode");
}

// The lap query's shape: persistent fields of a query result, a time
// shown from milliseconds, a calculated field.
TEST_F(DataSetCore, PersistentFieldsOfAQuery) {
  MakeGiri(4);
  auto q = Query("SELECT idx, transp, tempo, cognome FROM girifree ORDER BY idx");
  const auto add = [&q](datalayer::TField* f, const char* name, datalayer::TFieldKind kind = datalayer::fkData) {
    f->SetFieldName(name);
    f->SetFieldKind(kind);
    f->SetDataSet(q.get());
  };
  add(new datalayer::TIntegerField(q.get()), "idx");
  add(new datalayer::TIntegerField(q.get()), "tempo");
  add(new datalayer::TStringField(q.get()), "giro", datalayer::fkCalculated);
  q->OnCalcFields = [](datalayer::TDataSet* d) {
    d->FieldByName("giro")->SetAsString("#" + d->FieldByName("idx")->AsString());
  };
  q->Open();
  // With persistent fields the dataset has just those: idx, tempo and the calculated giro. The
  // selected transp and cognome get no field.
  EXPECT_EQ(q->FieldCount(), 3);
  EXPECT_EQ(q->FindField("transp"), nullptr);
  q->Last();
  EXPECT_EQ(q->FieldByName("giro")->AsString(), "#4");
  EXPECT_EQ(q->FieldByName("tempo")->AsInteger(), 30004);
  // A calculated field may be the result of a Lookup. It is worked out for the row found, lap 2,
  // while the query stands on lap 4.
  EXPECT_EQ(q->Lookup("idx", Variant(2), "giro").AsString(), "#2");
  q->Close();
  // The alias puts a text column under the name that the integer field is bound to, so the open
  // must fail and leave the query closed with no flags set.
  auto wrong = Query("SELECT idx, cognome AS tempo FROM girifree");
  auto* f = new datalayer::TIntegerField(wrong.get());
  f->SetFieldName("tempo");
  f->SetDataSet(wrong.get());
  // The first 26 characters end just after the t of the field name, so the rest of the message is
  // left open.
  EXPECT_EQ(DatabaseErrorOf([&] { wrong->Open(); }).substr(0, 26), "Type mismatch for field 't");
  EXPECT_FALSE(wrong->Active());
  EXPECT_EQ(wrong->DatabaseFlags(), 0);
}

}  // namespace

namespace {

// A memo written through a parameter reads back whole through the table
// (one open, read and free of the BLOB).
TEST_F(DataSetCore, MemosReadWhole) {
  MakeGiri(2);
  std::string text(3 * 1024 * 1024 + 7, 'a');
  // The text is 3 MiB and 7 bytes of 'a' with a letter from 'b' to 'u' every 4093 bytes, for
  // example 'b' at 0 and 'o' at 4093, as 4093 % 20 is 13. A block lost or put in the wrong place
  // would then show in the comparison.
  for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('b' + i % 20);
  auto q = Query("UPDATE girifree SET note = :P WHERE idx = 2");
  q->ParamByName("P")->SetAsMemo(text);
  q->ExecSQL();
  auto t = Table("girifree");
  t->Open();
  // The update touched lap 2 only, so the memo of lap 1 is still NULL.
  EXPECT_TRUE(t->FieldByName("note")->IsNull());
  t->Next();
  EXPECT_EQ(t->FieldByName("note")->AsString(), text);
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
}

}  // namespace

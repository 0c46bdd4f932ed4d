// The cursor-backed dataset: navigation, editing, record counts, bookmarks,
// Locate and Lookup, key and read-only rules.
#include <gtest/gtest.h>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

class DataSetCore : public ktest::DataSetTest {};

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
  EXPECT_EQ(t->FieldByName("tempo")->OldValue().AsInteger(), 30001);
  t->Post();
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  t->Edit();
  t->FieldByName("cognome")->SetAsString("Neri");
  t->Cancel();
  t->Close();
  t->Open();
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 41000);
  EXPECT_EQ(t->FieldByName("cognome")->AsString(), "rossi");

  t->Append();
  t->FieldByName("transp")->SetAsInteger(7);
  t->Post();
  EXPECT_EQ(t->RecordCount(), 4);
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 4);
  EXPECT_EQ(t->FieldByName("transp")->AsInteger(), 7);
  // NULL reads as nothing through every accessor.
  EXPECT_TRUE(t->FieldByName("tempo")->IsNull());
  EXPECT_EQ(t->FieldByName("tempo")->AsString(), "");
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 0);

  t->First();
  t->Delete();
  EXPECT_EQ(t->RecordCount(), 3);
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
  EXPECT_EQ(DatabaseErrorOf([&] { t->Post(); }), "engine 9729");
  EXPECT_EQ(t->State(), datalayer::dsInsert);
  EXPECT_EQ(t->FieldByName("categ")->AsInteger(), 2);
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
  auto u = std::make_unique<TOstrakTable>(nullptr);
  u->SetSessionName("Other");
  u->SetDatabaseName("Korvex2");
  u->SetTableName("girifree");
  u->Open();
  u->Edit();
  EXPECT_NE(DatabaseErrorOf([&] { t->Edit(); }), "");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  u->Cancel();
  t->Edit();
  EXPECT_EQ(t->State(), datalayer::dsEdit);
  t->Cancel();
}

TEST_F(DataSetCore, LocateCases) {
  MakeGiri(8);
  Sql("UPDATE girifree SET nome = 'Anna' WHERE idx = 6");
  auto t = Table("girifree");
  t->Open();
  struct Case {
    const char* fields;
    Variant values;
    datalayer::TLocateOptions options;
    int idx;  // 0: not found
  };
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
    t->First();
    const bool found = t->Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.idx != 0);
    if (c.idx != 0) EXPECT_EQ(t->FieldByName("idx")->AsInteger(), c.idx);
    EXPECT_EQ(t->State(), datalayer::dsBrowse);
  }
  EXPECT_EQ(t->Lookup("idx", Variant(3), "cognome").AsString(), "Verdi");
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
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate("note", Variant("x"), {}); }),
            "Blob field 'note' not allowed in locate or lookup");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate("doppio", Variant(1), {}); }), "Field 'doppio' not found");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate("", Variant(1), {}); }), "No fields specified for locate");
  std::string many;
  for (int i = 0; i < 129; ++i) many += "idx;";
  EXPECT_EQ(DatabaseErrorOf([&] { t->Locate(many, Variant(1), {}); }), "Too many fields for locate");
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
  // The dataset still works.
  EXPECT_TRUE(t->Locate("idx", Variant(2), {}));
  EXPECT_EQ(t->FieldByName("doppio")->AsInteger(), 60004);
  t->Edit();
  t->FieldByName("tempo")->SetAsInteger(1);
  t->Post();
  EXPECT_EQ(t->FieldByName("doppio")->AsInteger(), 2);
}

}  // namespace

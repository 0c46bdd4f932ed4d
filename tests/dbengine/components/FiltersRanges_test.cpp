// Dataset filters, FindFirst, ranges and the master link, checked through
// the records they leave visible.
#include <gtest/gtest.h>

#include <optional>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;
using ktest::DatabaseErrorOf;

class FiltersRanges : public ktest::DataSetTest {
 protected:
  // girifree of 9 laps and `plain`, the same rows without an index but the
  // primary one, each with a null, a negative and a tipo 1 transponder more.
  void MakeGiriAndPlainCopy() {
    MakeGiri(9);
    Sql("CREATE TABLE plain (idx AUTOINC, transp INTEGER, tempo INTEGER, data TIMESTAMP, tipo SMALLINT, "
        "nome VARCHAR(30), cognome VARCHAR(30), note MEMO, PRIMARY KEY (idx))");
    Sql("INSERT INTO plain (transp, tempo, data, tipo, nome, cognome) "
        "SELECT transp, tempo, data, tipo, nome, cognome FROM girifree");
    for (const char* table : {"girifree", "plain"}) {
      const std::string t = table;
      Sql("INSERT INTO " + t + " (transp, tempo, data, tipo) VALUES (NULL, 30010, '2026-05-01 10:05:30', 0)");
      Sql("INSERT INTO " + t + " (transp, tempo, data, tipo) VALUES (-3, 30011, '2026-05-01 10:06:30', 0)");
      Sql("INSERT INTO " + t + " (transp, tempo, data, tipo) VALUES (5, 30012, '2026-05-01 10:07:30', 1)");
    }
  }

  std::vector<int> Ids(datalayer::TDataSet& d) {
    std::vector<int> ids;
    for (d.First(); !d.Eof(); d.Next()) ids.push_back(d.FieldByName("idx")->AsInteger());
    return ids;
  }

  // `nomi` open as the master of `girifree` on `bytransp`, linked by transp.
  struct MasterDetail {
    std::unique_ptr<TOstrakTable> master;
    std::unique_ptr<datalayer::TDataSource> source;
    std::unique_ptr<TOstrakTable> detail;
  };
  MasterDetail OpenMasterDetail(int laps, const std::vector<int>& transps) {
    MakeGiri(laps);
    MakeNomi(transps);
    Sql("CREATE INDEX bytransp ON girifree (transp)");
    MasterDetail md{Table("nomi"), std::make_unique<datalayer::TDataSource>(nullptr), Table("girifree", "bytransp")};
    md.master->Open();
    md.source->SetDataSet(md.master.get());
    md.detail->SetMasterSource(md.source.get());
    md.detail->SetMasterFields("transp");
    md.detail->Open();
    return md;
  }
};

TEST_F(FiltersRanges, FilterTextAndOptions) {
  MakeGiri(8);
  auto t = Table("girifree");
  t->Open();
  t->SetFilter("cognome = 'rossi'");
  EXPECT_EQ(Ids(*t).size(), 8u);  // stored only while Filtered is off
  t->SetFiltered(true);
  EXPECT_EQ(Ids(*t), (std::vector<int>{1, 5}));
  t->SetFilterOptions({datalayer::foCaseInsensitive});  // an options-only change rebuilds
  EXPECT_EQ(Ids(*t), (std::vector<int>{1, 4, 5, 8}));
  EXPECT_FALSE(t->IsSequenced());
  EXPECT_EQ(t->RecordCount(), 4);
  Instance().SetFilterRecordCounts(false);
  EXPECT_EQ(t->RecordCount(), 8);
  EXPECT_TRUE(t->IsSequenced());
  Instance().SetFilterRecordCounts(true);
  // A text the engine refuses keeps the filter that was there.
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetFilter("cognome = = 'x'"); }), "engine 10051");
  EXPECT_EQ(t->Filter(), "cognome = 'rossi'");
  EXPECT_EQ(Ids(*t), (std::vector<int>{1, 4, 5, 8}));
  EXPECT_EQ(DatabaseErrorOf([&] { t->SetFilter("nosuchfield > 1"); }).substr(0, 7), "engine ");
  EXPECT_EQ(Ids(*t), (std::vector<int>{1, 4, 5, 8}));
  t->SetFiltered(false);
  EXPECT_EQ(Ids(*t).size(), 8u);
  EXPECT_TRUE(t->IsSequenced());
  // Filtered with nothing to filter shows every record.
  t->SetFilter("");
  t->SetFiltered(true);
  EXPECT_EQ(Ids(*t).size(), 8u);
}

TEST_F(FiltersRanges, FilterRecordEventAndItsErrors) {
  MakeGiri(6);
  auto t = Table("girifree");
  std::vector<std::string> reported;
  datalayer::SetExceptionHook([&](const std::exception& e) { reported.push_back(e.what()); });
  t->SetOnFilterRecord([](datalayer::TDataSet* d, bool& accept) {
    const int idx = d->FieldByName("idx")->AsInteger();
    if (idx == 4) throw platform::EDatabaseError("bad record");
    accept = idx % 2 == 0;
  });
  t->SetFiltered(true);
  t->Open();
  EXPECT_EQ(Ids(*t), (std::vector<int>{2, 4, 6}));
  EXPECT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), "bad record");
  // Both filters together: every one must accept.
  t->SetFilter("transp = 101");
  EXPECT_EQ(Ids(*t), (std::vector<int>{4}));
  t->SetOnFilterRecord(nullptr);
  EXPECT_EQ(Ids(*t), (std::vector<int>{1, 4}));
  datalayer::SetExceptionHook(nullptr);
}

TEST_F(FiltersRanges, FindFirstUsesTheFilterWithoutKeepingIt) {
  MakeGiri(6);
  auto t = Table("girifree");
  t->Open();
  t->SetFilter("transp = 102");
  EXPECT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 2);
  EXPECT_TRUE(t->FindNext());
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 5);
  EXPECT_FALSE(t->FindNext());
  EXPECT_TRUE(t->FindLast());
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 5);
  EXPECT_EQ(Ids(*t).size(), 6u);  // the view stays unfiltered
  t->SetFilter("transp = = 1");
  EXPECT_EQ(DatabaseErrorOf([&] { t->FindFirst(); }), "engine 10051");
  EXPECT_EQ(Ids(*t).size(), 6u);
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
}

TEST_F(FiltersRanges, RangesOnTheCurrentIndex) {
  MakeGiri(9);
  auto t = Table("girifree", "indice2");
  t->Open();
  t->SetRangeStart();
  t->FieldByName("tempo")->SetAsInteger(30004);
  EXPECT_EQ(DatabaseErrorOf([&] { t->FieldByName("cognome")->SetAsString("x"); }),
            "Field 'cognome' is not in the current index");
  t->ApplyRange();
  EXPECT_EQ(Ids(*t), (std::vector<int>{4, 5, 6, 7, 8, 9}));
  t->SetRangeEnd();
  t->FieldByName("tempo")->SetAsInteger(30006);
  t->ApplyRange();
  EXPECT_EQ(Ids(*t), (std::vector<int>{4, 5, 6}));
  t->First();
  t->Next();
  t->ApplyRange();  // the same bounds: no move
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 5);
  t->CancelRange();
  EXPECT_EQ(Ids(*t).size(), 9u);
  // Cancelling a key edit restores the buffer.
  t->SetRangeStart();
  t->FieldByName("tempo")->SetAsInteger(1);
  t->Cancel();
  EXPECT_EQ(t->State(), datalayer::dsBrowse);
}

TEST_F(FiltersRanges, DetailTableFollowsItsMaster) {
  auto [master, source, detail] = OpenMasterDetail(6, {100, 102});
  EXPECT_EQ(Ids(*detail), (std::vector<int>{3, 6}));
  master->Next();
  EXPECT_EQ(Ids(*detail), (std::vector<int>{2, 5}));
  detail->Append();
  EXPECT_EQ(detail->FieldByName("transp")->AsInteger(), 102);
  detail->Post();
  EXPECT_EQ(Ids(*detail).size(), 3u);
  // The link's fields: the master's by MasterFields, the detail's by the
  // index the link ranges on.
  std::vector<datalayer::TField*> masterFields, detailFields;
  detail->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  ASSERT_EQ(detailFields.size(), 1u);
  EXPECT_EQ(masterFields[0], master->FieldByName("transp"));
  EXPECT_EQ(detailFields[0], detail->FieldByName("transp"));
  detail->SetMasterFields("");
  detail->GetDetailLinkFields(masterFields, detailFields);
  EXPECT_TRUE(masterFields.empty() && detailFields.empty()) << "no link without master fields";
  detail->SetMasterFields("transp");
  master->Close();
  EXPECT_EQ(Ids(*detail).size(), 7u);
  EXPECT_EQ(DatabaseErrorOf([&] {
              datalayer::TDataSource own(nullptr);
              own.SetDataSet(detail.get());
              detail->SetMasterSource(&own);
            }),
            "Circular data links are not allowed");
}

// After the master moved, a locate (a filter of its own) and a filter set
// on the detail table find the new master's records: the table keeps as
// many record slots, so nothing but the move tells its range is another.
TEST_F(FiltersRanges, ALocateOrFilterAfterTheMasterMovedFindsTheNewMastersRecords) {
  auto [master, source, detail] = OpenMasterDetail(6, {100, 101, 102});
  EXPECT_TRUE(detail->Locate("idx", Variant(6), {}));
  master->Next();
  EXPECT_TRUE(detail->Locate("idx", Variant(4), {}));
  EXPECT_EQ(detail->FieldByName("idx")->AsInteger(), 4);
  detail->SetFilterText("tempo > 0");
  detail->SetFiltered(true);
  EXPECT_EQ(Ids(*detail), (std::vector<int>{1, 4}));
  detail->SetFiltered(false);
  master->Next();
  detail->SetFiltered(true);
  EXPECT_EQ(Ids(*detail), (std::vector<int>{2, 5}));
}

// An AND chain whose lead condition an index answers is walked once on that
// index, the other conditions decided on each entry's key where the key
// holds their fields exactly (transp and tempo in indice1 and indice2), by
// the evaluator on the records elsewhere. Each case takes the same records
// as the copy of the table without indexes, which evaluates every record:
// nulls, negative values, operators over the key's fields, conditions on
// fields outside the key and the lead condition placed anywhere.
TEST_F(FiltersRanges, AnAndChainOnAnIndexTakesWhatEvaluationTakes) {
  MakeGiriAndPlainCopy();
  // Laps 3-7 and 10-12 lie in the window; transp is 100 + idx mod 3 up to 9.
  const std::string window = "data >= '2026-05-01 10:03:00' AND data < '2026-05-01 10:08:00'";
  struct Case {
    std::string Filter;
    std::vector<int> Ids;
  };
  const Case cases[] = {
      {window + " AND transp = 101", {4, 7}},
      {"transp = 101 AND " + window, {4, 7}},
      {"transp = 101 AND data >= '2026-05-01 10:03:00' AND tempo > 0 AND data < '2026-05-01 10:08:00'", {4, 7}},
      // Evaluation takes lap 10's null transp as other than 101.
      {window + " AND transp <> 101", {3, 5, 6, 10, 11, 12}},
      {window + " AND transp > -5 AND transp < 100", {11, 12}},
      {window + " AND transp < 0", {11}},
      {window + " AND transp + 1 = 102", {4, 7}},
      {window + " AND NOT (transp = 101)", {3, 5, 6, 10, 11, 12}},
      {window + " AND (transp = 100 OR transp = -3)", {3, 6, 11}},
      {window + " AND tipo = 0", {3, 4, 5, 6, 7, 10, 11}},
      {window + " AND cognome = 'Rossi'", {4}},
      {"tempo >= 30002 AND tempo <= 30011 AND transp = 102", {2, 5, 8}},
      {"tempo >= 30002 AND transp >= 101 AND tempo <= 30012 AND transp <= 102", {2, 4, 5, 7, 8}},
      {"tempo > 30009 AND transp = 5", {12}},
      // Key conditions first, then the records of the keys that passed for
      // the fields outside the key: the null transp, the other tipo.
      {window + " AND transp = 101 AND tipo = 0", {4, 7}},
      {"tipo = 1 AND transp = 5 AND " + window, {12}},
      {window + " AND tipo = 0 AND transp <> 101", {3, 5, 6, 10, 11}},
      {window + " AND tipo = 0 AND transp + 1 = 102 AND cognome = 'Rossi'", {4}},
      {window + " AND (tipo = 1 OR cognome = 'Rossi') AND transp >= 5", {4, 12}},
      {window + " AND tipo <> 0 AND transp IS NULL", {}},
      {window + " AND tipo = 0 AND transp IS NULL", {10}},
      // A timestamp outside the walked key, and one an index answers too.
      {"tempo >= 30004 AND transp = 101 AND data < '2026-05-01 10:08:00'", {4, 7}},
      {"tempo >= 30004 AND transp = 101 AND CAST(data AS DATE) = '2026-05-01'", {4, 7}},
      {"tempo >= 30004 AND transp <> 101 AND data - 60000 >= '2026-05-01 10:06:00' AND tipo = 0", {8, 9}},
  };
  for (const Case& c : cases) {
    auto indexed = Table("girifree");
    auto plain = Table("plain");
    for (TOstrakTable* t : {indexed.get(), plain.get()}) {
      t->Open();
      t->SetFilter(c.Filter);
      t->SetFiltered(true);
    }
    EXPECT_EQ(Ids(*indexed), c.Ids) << c.Filter;
    EXPECT_EQ(Ids(*plain), c.Ids) << c.Filter;
    // The count comes from the filter's set, not from records read again.
    EXPECT_EQ(indexed->RecordCount(), static_cast<int>(c.Ids.size())) << c.Filter;
  }
}

// The pit's repeat check, prepared once and run with one set of parameters
// after another: the window's parameter expression, the key's transp and
// tipo read from the records of the keys that passed take what the table
// without indexes takes, at the window's edge and with null parameters;
// another session's and another process's writes between two runs (a tipo
// changed in the record alone, a row added) show in the next run.
TEST_F(FiltersRanges, APreparedWindowOnAnIndexTakesWhatEvaluationTakes) {
  MakeGiriAndPlainCopy();
  const auto prepared = [&](const std::string& table) {
    auto q = Query("SELECT idx, transp, data, tipo FROM " + table +
                   " WHERE transp = :Ptransp AND tipo = :Ptipo AND data > (CAST(:Pdata AS TIMESTAMP) - 5000)");
    q->Prepare();
    return q;
  };
  auto indexed = prepared("girifree");
  auto plain = prepared("plain");
  struct Case {
    std::optional<int> Transp, Tipo;
    std::string Data;
    std::vector<int> Ids;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const std::string what = std::to_string(c.Transp.value_or(-999)) + " " + std::to_string(c.Tipo.value_or(-999)) +
                               " " + c.Data;
      for (TOstrakQuery* q : {indexed.get(), plain.get()}) {
        q->Close();
        if (c.Transp)
          q->ParamByName("Ptransp")->SetAsInteger(*c.Transp);
        else
          q->ParamByName("Ptransp")->Clear();
        if (c.Tipo)
          q->ParamByName("Ptipo")->SetAsInteger(*c.Tipo);
        else
          q->ParamByName("Ptipo")->Clear();
        q->ParamByName("Pdata")->SetAsString(c.Data);
        q->Open();
        EXPECT_EQ(Ids(*q), c.Ids) << what << (q == indexed.get() ? " indexed" : " plain");
      }
    }
  };
  check({
      {101, 0, "2026-05-01 10:04:03", {4, 7}},
      {101, 0, "2026-05-01 10:07:04", {7}},
      {101, 0, "2026-05-01 10:07:05", {}},  // lap 7 is 5 s before: not after
      {5, 1, "2026-05-01 10:07:33", {12}},
      {5, 0, "2026-05-01 10:07:33", {}},
      {-3, 0, "2026-05-01 10:00:00", {11}},
      {std::nullopt, 0, "2026-05-01 10:00:00", {10}},  // a null parameter equals the null transp
      {101, std::nullopt, "2026-05-01 10:00:00", {}},
  });
  TOstrakSession* other = MakeSession("Other");
  TOstrakDatabase* otherDb = MakeDatabase(other, "KorvexOther", folder_.Path());
  for (const char* table : {"girifree", "plain"}) {
    const std::string t = table;
    otherDb->Execute("UPDATE " + t + " SET tipo = 1 WHERE idx = 7");
  }
  check({
      {101, 1, "2026-05-01 10:07:04", {7}},
      {101, 0, "2026-05-01 10:07:04", {}},
      {101, 0, "2026-05-01 10:04:03", {4}},
  });
  for (const char* table : {"girifree", "plain"}) {
    const std::string t = table;
    SqlInOtherProcess("INSERT INTO " + t +
                      " (transp, tempo, data, tipo) VALUES (101, 30013, '2026-05-01 10:07:02', 1)");
    SqlInOtherProcess("UPDATE " + t + " SET tipo = 1 WHERE idx = 4");
  }
  check({
      {101, 1, "2026-05-01 10:07:04", {7, 13}},
      {101, 0, "2026-05-01 10:04:03", {}},
      {101, 1, "2026-05-01 10:04:03", {4, 7, 13}},
  });
}

// A filter text is taken whole: a zero byte inside it is refused at its
// place, as a statement's is, instead of cutting the text there and
// filtering by its start; the filter that was set stays.
TEST_F(FiltersRanges, AZeroByteInsideAFilterTextRefusesIt) {
  using namespace std::string_literals;
  MakeGiri(6);
  auto t = Table("girifree");
  t->Open();
  t->SetFilter("transp = 100");
  t->SetFiltered(true);
  EXPECT_EQ(Ids(*t), (std::vector<int>{3, 6}));
  for (const std::string& text : {"transp = 101\0 OR transp > 0"s, "\0transp = 101"s, "cognome = 'Ro\0ssi'"s}) {
    EXPECT_EQ(DatabaseErrorOf([&] { t->SetFilter(text); }), "engine 10051") << text;
    EXPECT_EQ(t->Filter(), "transp = 100");
    EXPECT_EQ(Ids(*t), (std::vector<int>{3, 6}));
  }
  try {
    t->SetFilter("transp = 101\0 OR transp > 0"s);
  } catch (const ostrak::EOstrakEngineError& e) {
    EXPECT_EQ(e.Line, 1u);
    EXPECT_EQ(e.Column, 13u) << "the zero byte's place";
  }
  t->SetFilter("transp = 101\0\0"s);  // zero bytes that only end the text
  EXPECT_EQ(Ids(*t), (std::vector<int>{1, 4}));
  t->SetFiltered(false);
  t->SetFilter("transp = 102\0 OR transp > 0"s);  // stored, refused when it is built
  EXPECT_EQ(DatabaseErrorOf([&] { (void)t->FindFirst(); }), "engine 10051");
}

}  // namespace

// Bad input through a table and a query: every row ends in a clear error
// (a database error, an engine error or a conversion error naming what was
// wrong) and leaves the dataset browsing with its filter, range and index.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using datalayer::Variant;

// The kind of error and its text; a crash or a foreign exception fails.
std::string DataSetErrorOf(const std::function<void()>& action) {
  // The first handler that fits wins, so the three known kinds stand before std::exception, which
  // would otherwise report them as foreign. Engine errors are reduced to their code, such as
  // "engine 10051", and conversion errors get a "convert: " prefix, so a row can expect the kind
  // without the full text.
  try {
    action();
  } catch (const ostrak::EOstrakEngineError& e) {
    return "engine " + std::to_string(e.ErrorCode);
  } catch (const platform::EConvertError& e) {
    return std::string("convert: ") + e.what();
  } catch (const platform::EDatabaseError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "foreign exception: " << e.what();
    return "foreign";
  }
  // An action that raises nothing yields an empty text.
  return {};
}

// One bad input: what to call and how the error must begin. The action takes the common base, so
// the same rows run on a table and a query; rows for a table only cast back.
struct Row {
  const char* name;
  std::function<void(TOstrakDBDataSet&)> action;
  const char* error;  // a prefix of the expected text
};

std::string ManyNames(const char* name, int count) {
  std::string names;
  // No separator before the first name: "idx" and 3 give "idx;idx;idx".
  for (int i = 0; i < count; ++i) names += std::string(i ? ";" : "") + name;
  return names;
}

class DataSetBadInput : public ktest::DataSetTest {
 protected:
  void SetUp() override { MakeGiri(6); }

  // Runs each row on `d` and checks what it leaves behind.
  void RunRows(TOstrakDBDataSet& d, const std::vector<Row>& rows) {
    // Taken once before the first row and compared after each one, so damage shows under the name
    // of the row that did it and not at the end.
    const std::string filter = d.Filter();
    const bool filtered = d.Filtered();
    const int count = d.RecordCount();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string error = DataSetErrorOf([&] { row.action(d); });
      // Compares only as many characters as the row expects. An empty expectation fits every
      // outcome, even no error; such rows check the kind of exception and the state left behind.
      EXPECT_EQ(error.substr(0, std::string(row.error).size()), row.error) << error;
      // A row that fails after Edit or SetRangeStart leaves its state open; Cancel must bring the
      // dataset back to browsing.
      if (d.State() != datalayer::dsBrowse) d.Cancel();
      EXPECT_EQ(d.State(), datalayer::dsBrowse);
      EXPECT_EQ(d.Filter(), filter);
      EXPECT_EQ(d.Filtered(), filtered);
      EXPECT_EQ(d.RecordCount(), count);
    }
  }
};

std::vector<Row> CommonRows(bool editable) {
  // A read-only dataset must refuse at Edit(), before the bad value is looked at, so the edit rows
  // then expect the same text.
  const char* const edited = editable ? "convert: " : "Cannot modify a read-only dataset";
  // The length keeps the NUL and the x after it; without it the string would end at "id". The
  // lambdas copy nul because they run after this function returns.
  const std::string nul("id\0x", 4);
  return {
      {"locate: empty list", [](auto& d) { d.Locate("", Variant(1), {}); }, "No fields specified for locate"},
      {"locate: ;;", [](auto& d) { d.Locate(";;", Variant(1), {}); }, "No fields specified for locate"},
      {"locate: unknown", [](auto& d) { d.Locate("nothere", Variant(1), {}); }, "Field 'nothere' not found"},
      {"locate: 129 names", [](auto& d) { d.Locate(ManyNames("idx", 129), Variant(1), {}); },
       "Too many fields for locate"},
      {"locate: NUL", [nul](auto& d) { d.Locate(nul, Variant(1), {}); }, "Field 'id"},
      {"locate: fewer values", [](auto& d) { d.Locate("idx;tempo", Variant(1), {}); }, "Locate of 2 fields"},
      {"locate: more values",
       [](auto& d) { d.Locate("idx", Variant::FromArray({Variant(1), Variant(2)}), {}); }, "Locate of 1 fields"},
      {"locate: text into a number", [](auto& d) { d.Locate("idx", Variant("uno"), {}); }, "convert: "},
      {"locate: NaN into a number",
       [](auto& d) { d.Locate("tempo", Variant(std::numeric_limits<double>::quiet_NaN()), {}); }, "convert: "},
      {"locate: memo", [](auto& d) { d.Locate("note", Variant("x"), {}); }, "Blob field 'note' not allowed"},
      {"lookup: unknown result", [](auto& d) { d.Lookup("idx", Variant(1), "nothere"); }, "Field 'nothere' not found"},
      {"lookup: empty keys", [](auto& d) { d.Lookup("", Variant(1), "idx"); }, "No fields specified for locate"},
      {"field by name: empty", [](auto& d) { d.FieldByName(""); }, "Field '' not found"},
      {"field by name: NUL", [nul](auto& d) { d.FieldByName(nul); }, "Field 'id"},
      {"edit: text into an integer",
       [](auto& d) {
         d.Edit();
         d.FieldByName("tempo")->SetAsString("12a");
       },
       edited},
      {"edit: text into a timestamp",
       [](auto& d) {
         d.Edit();
         d.FieldByName("data")->SetAsString("32/13/2026 25:61");
       },
       edited},
      {"edit: out of range smallint",
       [](auto& d) {
         d.Edit();
         // 70000 is above 32767, the largest signed 16-bit value; the error must name the value
         // and the field.
         d.FieldByName("tipo")->SetAsInteger(70000);
       },
       editable ? "convert: 70000 is not a valid value for field 'tipo'" : edited},
      {"edit: NaN into an integer",
       [](auto& d) {
         d.Edit();
         d.FieldByName("tempo")->SetAsFloat(std::numeric_limits<double>::quiet_NaN());
       },
       edited},
      {"filter: syntax", [](auto& d) { d.SetFilter("tempo > > 1"); }, "engine 10051"},
      {"filter: unknown column", [](auto& d) { d.SetFilter("nothere = 1"); }, "engine "},
      {"filter: deep nesting", [](auto& d) { d.SetFilter(std::string(5000, '(') + "1=1" + std::string(5000, ')')); },
       "engine "},
      {"filter: huge", [](auto& d) { d.SetFilter("tempo IN (" + ManyNames("1", 200000).replace(0, 0, "") + ")"); },
       ""},
      {"find first: bad filter text",
       [](auto& d) {
         d.SetFilter("x");
         d.SetFilter("tempo > > 1");
       },
       "engine 10051"},
      {"recno: zero", [](auto& d) { d.SetRecNo(0); }, ""},
      {"recno: negative", [](auto& d) { d.SetRecNo(-5); }, ""},
      {"recno: past the end", [](auto& d) { d.SetRecNo(1000); }, ""},
  };
}

TEST_F(DataSetBadInput, Table) {
  auto t = Table("girifree", "indice2");
  t->Open();
  t->SetFilter("tempo > 0");
  t->SetFiltered(true);
  t->SetRangeStart();
  // In this state the assignment sets the range's lower bound, not a record. No upper bound is
  // given, so ApplyRange keeps the rows from 30002 up: 5 remain, starting at idx 2.
  t->FieldByName("tempo")->SetAsInteger(30002);
  t->ApplyRange();
  std::vector<Row> rows = CommonRows(true);
  // Eight characters with the NUL among them; the error text shows it as a question mark.
  const std::string nul("ind\0ice1", 8);
  const std::vector<Row> tableRows = {
      {"index names: empty list", [](auto& d) { static_cast<TOstrakTable&>(d).SetIndexFieldNames(";;"); },
       "No index for fields ';;'"},
      {"index names: unknown", [](auto& d) { static_cast<TOstrakTable&>(d).SetIndexFieldNames("nothere"); },
       "No index for fields 'nothere'"},
      {"index names: 129", [](auto& d) { static_cast<TOstrakTable&>(d).SetIndexFieldNames(ManyNames("tempo", 129)); },
       "No index for fields"},
      {"index name: unknown", [](auto& d) { static_cast<TOstrakTable&>(d).SetIndexName("nothere"); },
       "Index 'nothere' not found"},
      {"index name: NUL", [nul](auto& d) { static_cast<TOstrakTable&>(d).SetIndexName(nul); }, "Index 'ind?ice1'"},
      {"master fields: unknown", [](auto& d) { static_cast<TOstrakTable&>(d).SetMasterFields("nothere"); }, ""},
      {"table name while open", [](auto& d) { static_cast<TOstrakTable&>(d).SetTableName("altro"); },
       "Cannot perform this operation on an open dataset"},
      {"range: text into the key",
       [](auto& d) {
         d.SetRangeStart();
         // Fails while the range is being set; after the Cancel in RunRows the applied range must
         // still hold, which the record count shows.
         d.FieldByName("tempo")->SetAsString("veloce");
       },
       "convert: "},
      {"range: a field outside the key",
       [](auto& d) {
         d.SetRangeEnd();
         // cognome is not part of indice2, so it can't bound a range on it.
         d.FieldByName("cognome")->SetAsString("x");
       },
       "Field 'cognome' is not in the current index"},
  };
  rows.insert(rows.end(), tableRows.begin(), tableRows.end());
  const int before = t->RecordCount();
  EXPECT_EQ(before, 5);
  RunRows(*t, rows);
  EXPECT_EQ(t->IndexName(), "indice2");
  // The first row is still idx 2, so the range holds the same start as before the bad rows and not
  // only the same count.
  t->First();
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 2);
  // The table still edits.
  t->Edit();
  t->FieldByName("cognome")->SetAsString(std::string(100, 'x'));  // cut to the size
  t->Post();
  EXPECT_EQ(t->FieldByName("cognome")->AsString(), std::string(30, 'x'));
}

TEST_F(DataSetBadInput, TableNames) {
  auto t = std::make_unique<TOstrakTable>(nullptr);
  EXPECT_EQ(DataSetErrorOf([&] { t->Open(); }), "Missing table name");
  EXPECT_EQ(DataSetErrorOf([&] { t->SetTableName(std::string("a\0b", 3)); }), "Table name 'a?b' is not valid");
  EXPECT_EQ(DataSetErrorOf([&] { t->SetTableName("/"); }), "Table name '/' is not valid");
  t->SetSessionName("Korvex");
  t->SetDatabaseName("Korvex");
  t->SetTableName("nosuch");
  // The names are accepted when set and fail only when the table is opened; a failed Open must
  // leave the table closed with no database flags set.
  EXPECT_EQ(DataSetErrorOf([&] { t->Open(); }).substr(0, 7), "engine ");
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(t->DatabaseFlags(), 0);
  // Setting an unknown session is not an error by itself; Open looks it up.
  t->SetSessionName("NoSession");
  EXPECT_EQ(DataSetErrorOf([&] { t->Open(); }), "Session name 'NoSession' is not valid");
  EXPECT_EQ(t->DatabaseFlags(), 0);
}

TEST_F(DataSetBadInput, Query) {
  // Selects each column that the common rows name, apart from those meant to be unknown.
  auto q = Query("SELECT idx, transp, tempo, data, tipo, nome, cognome, note FROM girifree WHERE tempo > :P");
  q->ParamByName("P")->SetAsInteger(30001);
  q->Open();
  q->SetFilter("tempo > 0");
  q->SetFiltered(true);
  RunRows(*q, CommonRows(false));

  struct ScriptRow {
    const char* sql;
    const char* error;
  };
  const ScriptRow scripts[] = {
      {"SELECT idx FROM girifree;\nSELECT idx FRM girifree", "line 2, column"},
      {"SELECT idx FROM nowhere", "engine "},
      {";;;", "No SQL statement available"},
      {"SELECT idx FROM girifree WHERE idx = :Unset", "Field 'Unset' is of an unknown type"},
      {"SELECT idx FROM girifree WHERE idx = :", "engine "},
  };
  for (const ScriptRow& row : scripts) {
    SCOPED_TRACE(row.sql);
    auto s = Query(row.sql);
    std::string error;
    try {
      s->Open();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Here the text comes from what() and not from DataSetErrorOf, so "engine " only marks the
    // rows that look for the engine's own heading.
    if (std::string(row.error).rfind("engine ", 0) == 0) {
      EXPECT_NE(error.find("OSTRAK Engine Error"), std::string::npos) << error;
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    EXPECT_FALSE(s->Active());
    EXPECT_EQ(s->DatabaseFlags(), 0);
  }
  EXPECT_EQ(DataSetErrorOf([&] { q->ParamByName("nothere"); }), "Parameter 'nothere' not found");
}

}  // namespace

// Transfers of a table: delimited text in and out by field list, the table
// as a stream, their progress events, and the names refused up front.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dbengine/components/DataSetTestSupport.h"

namespace {

using namespace ostraktb;
using ktest::DatabaseErrorOf;

// Text files are written to and read from the test's own folder, and Count checks the result
// through a query, apart from the table component under test.
class Transfers : public ktest::DataSetTest {
 protected:
  std::string File(const std::string& name) { return folder_.Path(name); }
  // The stream is a temporary that closes at the end of the statement, so the whole text is in the
  // file before an import opens it.
  void WriteText(const std::string& name, const std::string& text) { std::ofstream(File(name)) << text; }
  // A missing file gives an empty string, the same as an empty one, so a comparison with the
  // expected text fails instead of the helper.
  std::string ReadText(const std::string& name) {
    std::stringstream text;
    text << std::ifstream(File(name)).rdbuf();
    return text.str();
  }
  int Count(const std::string& table) {
    auto q = Query("SELECT COUNT(*) FROM " + table);
    q->Open();
    return q->Fields()[0]->AsInteger();
  }
};

TEST_F(Transfers, ImportFillsTheListedFieldsInListOrder) {
  MakeGiri(0);
  WriteText("in.txt", "31000,101,Rossi\r\n32000,102,Verdi\r\n");
  // Opened by indice2, which starts with tempo, so the first record is the one with 31000.
  auto t = Table("girifree", "indice2");
  t->Open();
  t->ImportTable(File("in.txt"), ',', {"tempo", "transp", "cognome"}, "", "", '.', false);
  ASSERT_EQ(t->RecordCount(), 2);  // the open table sees the rows at once
  t->First();
  EXPECT_EQ(t->FieldByName("tempo")->AsInteger(), 31000);
  EXPECT_EQ(t->FieldByName("transp")->AsInteger(), 101);
  EXPECT_EQ(t->FieldByName("cognome")->AsString(), "Rossi");
  // The list leaves idx out, so the engine numbers the row itself.
  EXPECT_EQ(t->FieldByName("idx")->AsInteger(), 1);
}

TEST_F(Transfers, ListsNamingWhatTheTableLacksAreRefusedBeforeAnyRow) {
  MakeGiri(0);
  WriteText("in.txt", "1,2\r\n");
  auto t = Table("girifree");
  struct Case {
    std::vector<std::string> fields;
    std::string error;
  };
  // Each list fails in its own way: an unknown name, an empty one, a name with a zero byte inside
  // (length 8 keeps it, the message shows a question mark), and 1025 entries, one over the limit.
  const std::vector<Case> cases = {
      {{"tempo", "nope"}, "Field 'nope' not found"},
      {{"tempo", ""}, "Field '' not found"},
      {{"tempo", std::string("transp\0x", 8)}, "Field 'transp?x' not found"},
      {std::vector<std::string>(1025, "tempo"), "Too many fields: at most 1024"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DatabaseErrorOf([&] { t->ImportTable(File("in.txt"), ',', c.fields, "", "", '.', false); }), c.error);
    EXPECT_EQ(t->Database(), nullptr) << "the temporary cursor's flag is cleared";
  }
  // Export reports an unknown field with an engine error, not with the message that import gives.
  EXPECT_EQ(DatabaseErrorOf([&] { t->ExportTable(File("out.txt"), ',', {"nope"}, "", "", '.', true); }),
            "engine 9985");
  EXPECT_EQ(Count("girifree"), 0);
}

TEST_F(Transfers, ExportWritesTheHeaderAndListedFieldsAndReportsProgress) {
  MakeGiri(3);
  auto t = Table("girifree");
  std::vector<uint16_t> progress;
  // The handler must be called with the component itself as the sender, not with the cursor that
  // does the work.
  t->OnExportProgress = [&](datalayer::TObject* sender, uint16_t percent) {
    EXPECT_EQ(sender, t.get());
    progress.push_back(percent);
  };
  t->ExportTable(File("out.txt"), ';', {"transp", "idx"}, "", "", '.', true);  // closed: a temporary cursor
  // Columns follow the list, not the table: transp comes before idx. The last parameter, true here
  // and false in the export below, asks for the header line.
  EXPECT_EQ(ReadText("out.txt"), "transp;idx\r\n101;1\r\n102;2\r\n100;3\r\n");
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(t->Database(), nullptr);
  // Moves to record 2 first, so that an export which left the cursor at the start or the end would
  // show. The cursor's progress callback must be unset again as well.
  t->Open();
  t->Next();
  t->ExportTable(File("all.txt"), ',', {}, "", "", '.', false);
  EXPECT_EQ(t->RecNo(), 2) << "the open table keeps its record";
  EXPECT_EQ(t->Cursor()->ProgressCallback.Code, nullptr);
  const std::string all = ReadText("all.txt");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
}

TEST_F(Transfers, AFilteredStreamLoadsOnlyItsRecords) {
  // Of nine records, idx 1, 4 and 7 have transp 101, so three must arrive in the copy.
  MakeGiri(9);
  Sql("CREATE TABLE copia (idx AUTOINC, transp INTEGER, tempo INTEGER, data TIMESTAMP, tipo SMALLINT, "
      "nome VARCHAR(30), cognome VARCHAR(30), note MEMO, PRIMARY KEY (idx))");
  auto source = Table("girifree");
  source->SetFilter("transp = 101");
  source->SetFiltered(true);
  source->Open();
  datalayer::TMemoryStream stream;
  // Old bytes in the stream must not survive: SaveToStream has to replace them, or the load below
  // would start with them.
  stream.Write("stale", 5);
  source->SaveToStream(stream);
  EXPECT_EQ(source->State(), datalayer::dsBrowse);

  auto target = Table("copia");
  int loads = 0;
  target->OnLoadFromStreamProgress = [&](datalayer::TObject*, uint16_t) { ++loads; };
  target->LoadFromStream(stream);  // closed: a temporary cursor
  EXPECT_EQ(Count("copia"), 3);
  auto check = Query("SELECT COUNT(*) FROM copia WHERE transp = 101");
  check->Open();
  EXPECT_EQ(check->Fields()[0]->AsInteger(), 3);
  EXPECT_GT(loads, 0);

  // The query streams its result cursor, open only.
  auto q = Query("SELECT * FROM girifree WHERE transp = 100");
  // Unlike a table, a closed query has no cursor to fall back on and refuses; once open, it writes
  // its result.
  datalayer::TMemoryStream result;
  EXPECT_EQ(DatabaseErrorOf([&] { q->SaveToStream(result); }), "Cannot perform this operation on a closed dataset");
  q->Open();
  q->SaveToStream(result);
  EXPECT_GT(result.Size(), 0);
}

}  // namespace

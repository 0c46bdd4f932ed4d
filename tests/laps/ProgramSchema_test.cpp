// The schema procedure on the real engine: the eight tables from an empty
// folder, a second run that leaves the lap table's files alone, upgrades of
// older tables, and its two failure paths.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include "dbengine/cursor/Cursor.h"
#include "laps/ProgramQueries.h"
#include "platform/SettingKeys.h"
#include "tests/laps/DataBTestSupport.h"

namespace laps_test {
namespace {

// Runs the data module's schema procedure on a real engine and reads the outcome back from the
// tables and files it leaves. Each test brings up db_ through Start or by hand, and the helpers
// then open tables by name in the "Korvex" session and database, or compare snapshots of the data
// folder. Tests that replace tables or run CreateTables again call CloseAll first, so the module's
// own datasets are not open meanwhile. The last two tests make one step fail, with an unusable
// table name or a held table, and check what is reported or left out.
class ProgramSchema : public DataBTest {
 protected:
  ProgramSchema() { UseFakeServer(); }

  static std::unique_ptr<ostraktb::TOstrakTable> Table(const std::string& name) {
    auto t = std::make_unique<ostraktb::TOstrakTable>(nullptr);
    t->SetSessionName("Korvex");
    t->SetDatabaseName("Korvex");
    t->SetTableName(name);
    return t;
  }
  std::vector<std::string> Columns(const std::string& table) {
    // The owner stays in scope to the end because t is only a reference into it.
    auto owned = Table(table);
    ostraktb::TOstrakTable& t = *owned;
    t.InitFieldDefs();
    std::vector<std::string> names;
    // Names are kept in definition order, so comparing the result with a list checks the order of
    // the columns as well as their presence.
    for (int i = 0; i < t.FieldDefs().Count(); ++i) names.push_back(t.FieldDefs().Items(i)->Name());
    return names;
  }
  std::vector<std::string> Indexes(const std::string& table) {
    auto owned = Table(table);
    ostraktb::TOstrakTable& t = *owned;
    // Unlike Columns, this opens the table before it asks for the definitions.
    t.Open();
    t.UpdateTableIndexDefs();
    std::vector<std::string> names;
    for (int i = 0; i < t.OstrakIndexDefs().Count(); ++i) names.push_back(t.OstrakIndexDefs().Items(i)->Name());
    return names;
  }
  std::pair<int, int> Version(const std::string& table) {
    // The cursor works on the module's own database handle, so db_ must be set up before this is
    // called.
    std::unique_ptr<ostrak::TOstrakCursor> c(ostrak::TOstrakCursor::Create(db_->DBDatabase1->Handle(), false));
    c->SetTableName(table);
    return {c->GetUserMajorVersion(), c->GetUserMinorVersion()};
  }
  void CloseAll() {
    // The cast yields null for components that are not datasets, and those are skipped.
    for (int i = 0; i < db_->ComponentCount(); ++i)
      if (auto* d = dynamic_cast<datalayer::TDataSet*>(db_->Components(i))) d->Close();
  }
  // name -> (inode, size, mtime) of every file of the data folder.
  std::map<std::string, std::tuple<ino_t, off_t, long>> Files() {
    // The inode tells a file that was replaced from one left in place, even when the new file has
    // the same size.
    std::map<std::string, std::tuple<ino_t, off_t, long>> files;
    DIR* d = ::opendir(DataFolder().c_str());
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      // The name is appended without a separator, which relies on DataFolder() ending in a slash.
      // S_ISREG drops "." and "..". The time is kept in nanoseconds, so 2 s and 5 ns become
      // 2000000005 and a rewrite within the same second still shows.
      if (::stat((DataFolder() + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files[e->d_name] = {st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec};
    }
    ::closedir(d);
    return files;
  }
};

TEST_F(ProgramSchema, EmptyFolderGetsTheEightTables) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(NoticeTexts().empty());
  using V = std::vector<std::string>;
  EXPECT_EQ(Columns("girifree"),
            (V{"idx", "transp", "tempo", "interm1", "interm2", "interm3", "data", "flStampa", "tTransp", "hits",
               "strength", "battlow", "trVolt", "trTemp", "tipo", "nGiro", "nome", "cognome", "categ", "pagato"}));
  EXPECT_EQ(Columns("garafree"), (V{"idx", "transp", "tempo", "tTotale", "best", "data", "tTransp", "battlow",
                                    "nGiro", "hits", "strength", "trVolt", "trTemp", "nome", "cognome", "categ"}));
  EXPECT_EQ(Columns("giriGaraFree"), (V{"transp", "nGiro", "tempo"}));
  EXPECT_EQ(Columns("blacklist"), (V{"transp"}));
  EXPECT_EQ(Columns("impostaFree"), (V{"campo", "valore", "tag"}));
  EXPECT_EQ(Columns("nomi"), (V{"idx", "transp", "transp2", "nome", "cognome", "cat", "pagato"}));
  EXPECT_EQ(Columns("cat"), (V{"num", "descriz"}));
  EXPECT_EQ(Columns("linkTransp"), (V{"nomeid", "transp"}));
  CloseAll();
  auto has = [](const V& v, const char* name) { return std::find(v.begin(), v.end(), name) != v.end(); };
  const V lapIndexes = Indexes("girifree"), raceIndexes = Indexes("garafree"), settingIndexes = Indexes("impostaFree");
  EXPECT_TRUE(has(lapIndexes, "indice1") && has(lapIndexes, "indice2"));
  EXPECT_TRUE(has(raceIndexes, "indice1") && has(raceIndexes, "idTempo") && has(raceIndexes, "idGiri"));
  EXPECT_TRUE(has(settingIndexes, "indice1"));
  // The settings table impostaFree is not among the names whose version is checked.
  for (const char* t : {"girifree", "garafree", "giriGaraFree", "blacklist", "nomi", "cat", "linkTransp"})
    EXPECT_EQ(Version(t), std::make_pair(1, 0)) << t;
  // The lap page's query shows its fixed columns.
  db_->Q_selGiri->ParamByName("Ptransp")->SetAsInteger(-1);
  db_->Q_selGiri->ParamByName("Pdata")->SetAsDate(0);
  // Clearing after the date is set makes the query run with Pdata empty instead of with date 0.
  db_->Q_selGiri->ParamByName("Pdata")->Clear();
  db_->Q_selGiri->Open();
  EXPECT_NE(db_->Q_selGiri->FindField("tGiro"), nullptr);
  EXPECT_NE(db_->Q_selGiri->FindField("pitIN"), nullptr);
  // The table has a pagato column, as the list above shows, but the query's result must not carry
  // it.
  EXPECT_EQ(db_->Q_selGiri->FindField("pagato"), nullptr);
}

TEST_F(ProgramSchema, SecondRunLeavesTheLapTableAlone) {
  ASSERT_TRUE(Start());
  CloseAll();
  const auto before = Files();
  db_->CreateTables();
  // Map equality also fails for a file added or removed, and it covers every regular file in the
  // folder, not just those of the lap table.
  EXPECT_EQ(Files(), before);
}

TEST_F(ProgramSchema, OlderTablesAreUpgradedAndKeepTheirRows) {
  ASSERT_TRUE(Start());
  CloseAll();
  Sql("DROP TABLE girifree");
  // This form has 11 of the 20 columns: interm3, trVolt, trTemp, tipo, nGiro, nome, cognome, categ
  // and pagato are missing, and so are both named indexes.
  Sql("CREATE TABLE girifree (idx AUTOINC, transp INTEGER, tempo TIME, interm1 TIME, interm2 TIME, "
      "data TIMESTAMP, flStampa BOOLEAN, tTransp TIME, hits INTEGER, strength INTEGER, battlow BOOLEAN, "
      "PRIMARY KEY (idx) COMPRESS NONE)");
  Sql("INSERT INTO girifree (transp, tempo) VALUES (7, '00:01:02.345')");
  Sql("INSERT INTO girifree (transp, tempo) VALUES (8, '00:01:03.000')");
  Sql("DROP TABLE garafree");
  // Here 13 of the 16 columns exist; nome, cognome and categ have to be added.
  Sql("CREATE TABLE garafree (idx AUTOINC, transp INTEGER, tempo TIME, tTotale TIME, best TIME, "
      "data TIMESTAMP, tTransp TIME, battlow BOOLEAN, nGiro INTEGER, hits INTEGER, strength INTEGER, "
      "trVolt FLOAT, trTemp FLOAT, PRIMARY KEY (idx) COMPRESS NONE)");
  // Only one of the three race indexes is there, so the upgrade has to add idTempo and idGiri
  // beside an index that already exists.
  Sql("CREATE INDEX indice1 ON garafree (transp) COMPRESS NONE");
  db_->CreateTables();
  const auto lapColumns = Columns("girifree");
  EXPECT_EQ(lapColumns.size(), 20u);
  EXPECT_EQ(lapColumns.back(), "pagato");
  EXPECT_EQ(Version("girifree"), std::make_pair(1, 0));
  EXPECT_EQ(Columns("garafree").back(), "categ");
  db_->Q_contaGiri->Open();
  // Both rows inserted before the upgrade, for transponders 7 and 8, must still be counted.
  EXPECT_EQ(db_->Q_contaGiri->RecordCount(), 2);
  db_->Q_contaGiri->Close();
  const auto raceIndexes = Indexes("garafree");
  for (const char* name : {"indice1", "idTempo", "idGiri"})
    EXPECT_NE(std::find(raceIndexes.begin(), raceIndexes.end(), name), raceIndexes.end()) << name;
}

TEST_F(ProgramSchema, FailingCreateIsShownWithItsStatement) {
  // The module is put together by hand because the table name has to be changed after construction
  // and before DataBCreate runs the schema.
  scope_ = std::make_unique<ostraktb::TOstrakEngineScope>(store_.get());
  InstallFakeServer();
  db_ = std::make_unique<laps::TDataB>(*store_, notifier_);
  db_->giri->SetTableName("bad name");  // no statement can name it
  // A failed CREATE is reported through the notifier, while the call itself still returns true.
  EXPECT_TRUE(db_->DataBCreate());
  // The expected statement is built with the same bad name, so that its text matches the one
  // shown; entry 2 is the lap table's.
  const std::string laps = laps::SchemaStatements("bad name", "garafree", "giriGaraFree").creates[2];
  const auto texts = NoticeTexts();
  // This has to stop the test, since texts[0] is read next.
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "Database creation error!!\n'" + DataFolder() + "'\n" + laps);
}

TEST_F(ProgramSchema, FailingFirstIndexSkipsTheOthers) {
  const laps::TSchemaStatements schema = laps::SchemaStatements("girifree", "garafree", "giriGaraFree");
  // Start has not run yet, so the folder for the held table must be made here.
  std::filesystem::create_directories(DataFolder());
  // The holder lives to the end of the test, so girifree stays held while Start creates the other
  // tables and tries the indexes.
  TableHolder holder(DataFolder(), "girifree", schema.creates[2]);
  ASSERT_TRUE(holder.Holding());
  EXPECT_TRUE(Start());
  CloseAll();
  const auto raceIndexes = Indexes("garafree");
  // The table itself exists, since Indexes could open it; only its index is missing. The same goes
  // for the settings table below.
  EXPECT_EQ(std::find(raceIndexes.begin(), raceIndexes.end(), "idTempo"), raceIndexes.end());
  const auto settingIndexes = Indexes("impostaFree");
  EXPECT_EQ(std::find(settingIndexes.begin(), settingIndexes.end(), "indice1"), settingIndexes.end());
}

}  // namespace
}  // namespace laps_test

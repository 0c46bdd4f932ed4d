// The program's queries: the archive redirection and the per-copy renaming
// of their texts, and what the queries answer on small fixtures.
#include "laps/ProgramQueries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/DateTime.h"
#include "platform/SettingKeys.h"
#include "platform/WallClock.h"
#include "tests/laps/DataBTestSupport.h"

namespace laps_test {
namespace {

// Checks the program's SQL both as text and as running queries. The plain tests take statements by
// name, pass them through the folder redirection and the lap table renaming, and compare the
// strings. The fixture tests start the data module, insert a few rows, set the parameters and look
// at what the query returns or deletes. Settings such as the archive folder must be stored before
// Start(), while rows go in after it.
std::string QueryText(const char* name) { return laps::ProgramQueryText(name); }

TEST(ProgramQueries, ArchiveRedirection) {
  // Only the first name may change: the match needs the double quotes, the exact case and the
  // whole name, so bare nomi, "Nomi" and "nomix" stay.
  const std::string sql = "SELECT * FROM \"nomi\" N, nomi, \"Nomi\", \"nomix\"\n";
  struct Case {
    std::string folder;
    // Empty when the folder cannot stand inside a quoted name, as with a line break or a NUL byte.
    std::optional<std::string> expected;
  };
  // A quote in the folder is doubled, so the DELETE text below stays part of one table name
  // instead of ending it. A trailing slash is kept, which gives "//nomi". The NUL case passes its
  // length, 6, because a plain literal would stop at "/nul".
  for (const Case& c : {
           Case{"/srv/k5", "SELECT * FROM \"/srv/k5/nomi\" N, nomi, \"Nomi\", \"nomix\"\n"},
           Case{"/home/u/.local/share/Tarnquil/Korvex5/",
                "SELECT * FROM \"/home/u/.local/share/Tarnquil/Korvex5//nomi\" N, nomi, \"Nomi\", \"nomix\"\n"},
           Case{"/a\"b", "SELECT * FROM \"/a\"\"b/nomi\" N, nomi, \"Nomi\", \"nomix\"\n"},
           Case{"/x\" N; DELETE FROM girifree; --",
                "SELECT * FROM \"/x\"\" N; DELETE FROM girifree; --/nomi\" N, nomi, \"Nomi\", \"nomix\"\n"},
           Case{"/line\nbreak", std::nullopt},
           Case{std::string("/nul\0x", 6), std::nullopt}}) {
    EXPECT_EQ(laps::RedirectQuotedTable(sql, "nomi", c.folder), c.expected) << c.folder;
  }
  // In the driver query every quoted driver table moves; the driver table of
  // the check query too; nothing else does.
  std::string drivers = QueryText("Q_nomeTransp");
  // Each pass works on the result of the one before, so all three tables end up redirected in one
  // text.
  for (const char* t : {"nomi", "cat", "linkTransp"}) drivers = *laps::RedirectQuotedTable(drivers, t, "/A");
  EXPECT_EQ(drivers.find("\"nomi\""), std::string::npos);
  EXPECT_NE(drivers.find("FROM \"/A/nomi\" N\nLEFT OUTER JOIN \"/A/cat\" C"), std::string::npos);
  EXPECT_NE(drivers.find("\"/A/linkTransp\" L"), std::string::npos);
  EXPECT_EQ(*laps::RedirectQuotedTable(QueryText("Q_verDBnomi"), "nomi", "/A"), "SELECT * FROM \"/A/nomi\"\nTOP 1\n\n");
  // Q_addNome must come back unchanged: its text has no quoted "nomi" to move.
  EXPECT_EQ(*laps::RedirectQuotedTable(QueryText("Q_addNome"), "nomi", "/A"), QueryText("Q_addNome"));
}

TEST(ProgramQueries, PerCopyRenaming) {
  // A table of its own needs both the flag and a server name that differs from the program's. The
  // comparison minds case, so "revazede" counts as another server and gives girifree plus the
  // number, girifree7.
  EXPECT_EQ(laps::PerCopyLapTable(true, "RevaZEDE", "RevaZEDE", 7), std::nullopt);
  EXPECT_EQ(laps::PerCopyLapTable(false, "OTHER", "RevaZEDE", 7), std::nullopt);
  EXPECT_EQ(laps::PerCopyLapTable(true, "revazede", "RevaZEDE", 7), "girifree7");
  const std::string table = *laps::PerCopyLapTable(true, "OTHER", "RevaZEDE", 7);
  int renamed = 0;
  for (const laps::TProgramQuery& q : laps::ProgramQueries()) {
    const std::string before = q.sql, after = laps::RenameLapTable(before, table);
    size_t count = 0;
    // Every occurrence counts, those in SQL comments too; equal counts before and after mean that
    // none was skipped.
    for (size_t at = 0; (at = before.find("girifree", at)) != std::string::npos; ++at) ++count;
    size_t renamedCount = 0;
    for (size_t at = 0; (at = after.find("girifree7", at)) != std::string::npos; ++at) ++renamedCount;
    EXPECT_EQ(renamedCount, count) << q.name;
    // Adds one per query that names the table, however often it does.
    renamed += count > 0;
  }
  // A query added or removed that names girifree changes this number.
  EXPECT_EQ(renamed, 15);
  EXPECT_NE(laps::RenameLapTable(QueryText("Q_selGiri"), table).find("/* SELECT G.*, N.nome, N.cognome, C.descriz FROM girifree7 G"),
            std::string::npos);
  // The match is case-sensitive, and the similar table names stay as they are.
  EXPECT_EQ(laps::RenameLapTable("garafree giriGaraFree GIRIFREE", table), "garafree giriGaraFree GIRIFREE");
}

class ProgramQueriesOnData : public DataBTest {
 protected:
  // Done in the constructor, so it is in place before a test calls Start().
  ProgramQueriesOnData() { UseFakeServer(); }
  // data goes into the statement as it stands, so callers pass it already in single quotes, as
  // Timestamp() returns it. The other texts get their quotes here and must not contain one.
  void Lap(int transp, int tipo, const std::string& data, const std::string& tempo = "00:00:30.000",
           const std::string& categ = "", const std::string& cognome = "") {
    Sql("INSERT INTO girifree (transp, tipo, data, tempo, categ, cognome, nome) VALUES (" +
        std::to_string(transp) + ", " + std::to_string(tipo) + ", " + data + ", '" + tempo + "', '" + categ +
        "', '" + cognome + "', '')");
  }
  // Gives a quoted SQL literal down to the millisecond, for instance '2026-05-01 10:00:00.000'.
  static std::string Timestamp(int64_t ms) {
    platform::DateParts d;
    platform::TimeParts t;
    platform::DecodeDate(platform::DateTimeFromMs(ms), d);
    platform::DecodeTime(platform::DateTimeFromMs(ms), t);
    char text[64];
    std::snprintf(text, sizeof text, "'%04d-%02d-%02d %02d:%02d:%02d.%03d'", d.year, d.month, d.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return text;
  }
  int Count(ostraktb::TOstrakQuery* q) {
    // The query may still be open from the start-up; closing it first makes Open() run it again
    // with the current parameters and rows.
    q->Close();
    q->Open();
    const int n = q->RecordCount();
    q->Close();
    return n;
  }
};

TEST_F(ProgramQueriesOnData, LastPitLooksFiveSecondsBack) {
  ASSERT_TRUE(Start());
  // Read once and used for both the rows and Pdata, so the ages below do not depend on how long
  // the test takes.
  const int64_t now = platform::LocalNowMs();
  // Of the four laps only this one counts: it is 3 s old, the next is 7 s old, the third has
  // another tipo and the last another transponder.
  Lap(5, 1, Timestamp(now - 3000));
  Lap(5, 1, Timestamp(now - 7000));
  Lap(5, 2, Timestamp(now - 1000));
  Lap(6, 1, Timestamp(now - 1000));
  auto* q = db_->Q_lastPit;
  q->ParamByName("Ptransp")->SetAsInteger(5);
  q->ParamByName("Ptipo")->SetAsInteger(1);
  q->ParamByName("Pdata")->SetAsDateTime(platform::DateTimeFromMs(now));
  EXPECT_EQ(Count(q), 1);
}

TEST_F(ProgramQueriesOnData, DeleteByDayAndUpToADay) {
  ASSERT_TRUE(Start());
  for (const char* day : {"'2026-05-01 10:00:00'", "'2026-05-02 10:00:00'", "'2026-05-03 10:00:00'",
                          "'2026-05-03 23:59:59'"})
    Lap(1, 0, day);
  auto* del = db_->Q_delGiri;
  // The idx range bounds a deletion's step: the last row of May 3 is outside.
  del->ParamByName("PminIdx")->SetAsInteger(1);
  del->ParamByName("PmaxIdx")->SetAsInteger(3);
  // Pdata picks a single day, Pdata2 everything up to a day. April 1 lies before all the rows, so
  // at first only the day match can delete: row 3 goes.
  del->ParamByName("Pdata")->SetAsDate(platform::EncodeDate(2026, 5, 3));
  del->ParamByName("Pdata2")->SetAsDate(platform::EncodeDate(2026, 4, 1));
  del->ExecSQL();
  EXPECT_EQ(del->RowsAffected(), 1);
  // The other parameters keep their values between runs. Row 4, at 23:59:59, now goes too, so the
  // day match reaches to the end of the day.
  del->ParamByName("PmaxIdx")->SetAsInteger(4);
  del->ExecSQL();
  EXPECT_EQ(del->RowsAffected(), 1);
  del->ParamByName("Pdata")->SetAsDate(0);
  // A null day matches no row, which leaves the work to Pdata2: the row of May 1 goes although its
  // time is 10:00, and May 2 stays.
  del->ParamByName("Pdata")->Clear();
  del->ParamByName("Pdata2")->SetAsDate(platform::EncodeDate(2026, 5, 1));
  del->ExecSQL();
  EXPECT_EQ(del->RowsAffected(), 1);
  EXPECT_EQ(Count(db_->Q_contaGiri), 1);
}

TEST_F(ProgramQueriesOnData, TodaysBestPerCategoryKeepsTies) {
  ASSERT_TRUE(Start());
  const std::string now = Timestamp(platform::LocalNowMs());
  Lap(1, 0, now, "00:00:30.000", "A", "Rossi");
  Lap(2, 0, now, "00:00:30.000", "A", "Verdi");
  Lap(3, 0, now, "00:00:31.000", "A", "Bianchi");
  Lap(4, 0, now, "00:00:29.000", "B", "Neri");
  // The fastest lap of category B, but from another day: without the limit to today it would push
  // out Neri's 29 s.
  Lap(5, 0, "'2020-01-01 10:00:00'", "00:00:20.000", "B", "Old");
  auto* q = db_->Q_loadRecord;
  // Opening the query creates tmp1 again, so the query is closed and the old table dropped before
  // it runs over the new laps.
  q->Close();
  db_->DropMemoryTable("tmp1");  // the start-up's run made it
  q->Open();
  std::vector<std::string> rows;
  for (q->First(); !q->Eof(); q->Next())
    rows.push_back(q->FieldByName("categ")->AsString() + " " + q->FieldByName("cognome")->AsString());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "B Neri");
  // Rossi and Verdi tie at 30 s and may come in either order, hence the set; Bianchi's 31 s is
  // left out.
  EXPECT_EQ(std::set<std::string>(rows.begin() + 1, rows.end()), (std::set<std::string>{"A Rossi", "A Verdi"}));
}

TEST_F(ProgramQueriesOnData, DriverQueryGivesEveryTransponderOfADriver) {
  ASSERT_TRUE(Start());
  Sql("INSERT INTO cat (descriz) VALUES ('Junior')");
  Sql("INSERT INTO nomi (transp, transp2, nome, cognome, cat) VALUES (10, 11, 'Ada', 'Rossi', 1)");
  // The 1 here and in cat above are the automatic numbers of the first rows in new tables.
  // Transponders 10 and 11 come from the driver's own row, 12 only through this link.
  Sql("INSERT INTO linkTransp (nomeid, transp) VALUES (1, 12)");
  auto* q = db_->Q_nomeTransp;
  q->Close();
  q->Open();
  std::set<int> transponders;
  for (q->First(); !q->Eof(); q->Next()) {
    transponders.insert(q->FieldByName("transp")->AsInteger());
    EXPECT_EQ(q->FieldByName("categoria")->AsString(), "Junior");
  }
  EXPECT_EQ(transponders, (std::set<int>{10, 11, 12}));
}

TEST_F(ProgramQueriesOnData, DriverArchiveInAFolderWithAQuote) {
  const std::string archive = home_.Path("arch\"ive");
  std::filesystem::create_directories(archive);
  {
    // The inner block ends the maker's life before Start() opens the same folder.
    TableHolder maker(archive, "nomi",
                      "CREATE TABLE nomi (idx AUTOINC, transp INTEGER, transp2 INTEGER, nome CHAR(20), "
                      "cognome CHAR(20), cat INTEGER, pagato BOOLEAN, freq1 INTEGER, PRIMARY KEY (idx));"
                      "CREATE TABLE cat (num AUTOINC, descriz CHAR(10));"
                      "CREATE TABLE linkTransp (nomeid INT, transp INTEGER);"
                      "INSERT INTO nomi (transp, nome, cognome) VALUES (77, 'Bea', 'Archivio')");
    ASSERT_TRUE(maker.Holding());
  }
  store_->SetString(platform::kPathDBKey, archive);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(NoticeTexts().empty());
  auto* q = db_->Q_nomeTransp;
  ASSERT_TRUE(q->Active());
  std::set<int> transponders;
  for (q->First(); !q->Eof(); q->Next()) transponders.insert(q->FieldByName("transp")->AsInteger());
  // Transponder 77 was stored only in the archive, so finding it shows that the query reads that
  // folder.
  EXPECT_TRUE(transponders.count(77));
  EXPECT_FALSE(db_->ownDriverArchive);  // the sibling program's table has freq1
}

// The driver query opens before the check of the driver table: an archive
// whose names table opens but whose link tables are missing fails the first
// and leaves the check closed (the archive counts as not this program's).
TEST_F(ProgramQueriesOnData, ADriverQueryThatFailsLeavesTheArchiveCheckClosed) {
  const std::string archive = home_.Path("names only");
  std::filesystem::create_directories(archive);
  {
    // Neither cat nor linkTransp is made here, and the driver query joins both.
    TableHolder maker(archive, "nomi",
                      "CREATE TABLE nomi (idx AUTOINC, transp INTEGER, transp2 INTEGER, nome CHAR(20), "
                      "cognome CHAR(20), cat INTEGER, pagato BOOLEAN, PRIMARY KEY (idx))");
    ASSERT_TRUE(maker.Holding());
  }
  store_->SetString(platform::kPathDBKey, archive);
  ASSERT_TRUE(Start());
  EXPECT_EQ(NoticeTexts(), (std::vector<std::string>{db_->Text("IDS_3") + "\n" + archive}));
  // The start-up goes on past the failed query: it returns true and the black list is open.
  EXPECT_TRUE(db_->blackList->Active());
  EXPECT_FALSE(db_->Q_nomeTransp->Active());
  EXPECT_FALSE(db_->Q_verDBnomi->Active());
  // This table has no freq1 column, so the false comes from the check left closed, not from what
  // the table holds.
  EXPECT_FALSE(db_->ownDriverArchive);
}

TEST_F(ProgramQueriesOnData, MissingOrUnquotableArchiveIsReported) {
  struct Case {
    std::string pathDB;
    bool warned;
  };
  // An empty path and "no" in either case mean that no archive is set, so they bring no notice.
  for (const Case& c : {Case{"", false}, Case{"no", false}, Case{"NO", false},
                        Case{home_.Path("none"), true}, Case{home_.Path("line\nbreak"), true}}) {
    if (c.pathDB.find('\n') != std::string::npos) {
      // The folder and a nomi.dat are really there, so the notice is due to the line break in the
      // name and not to a missing archive.
      std::filesystem::create_directories(c.pathDB);
      std::ofstream(c.pathDB + "/nomi.dat") << "x";
    }
    store_->SetString(platform::kPathDBKey, c.pathDB);
    // Notices add up over the passes, so each pass compares with the count before its own start.
    const size_t before = notifier_.Notices().size();
    ASSERT_TRUE(Start());
    const auto texts = NoticeTexts();
    if (!c.warned) {
      EXPECT_EQ(texts.size(), before) << c.pathDB;
    } else {
      ASSERT_EQ(texts.size(), before + 1) << c.pathDB;
      EXPECT_EQ(texts.back(), "\"" + c.pathDB + "\n" + db_->Text("IDS_1"));
    }
    // Even after a refused archive the driver query is open.
    EXPECT_TRUE(db_->Q_nomeTransp->Active()) << c.pathDB;
    // The module must be stopped here so that the next pass starts it afresh with its own path.
    StopModule();
  }
}

}  // namespace
}  // namespace laps_test

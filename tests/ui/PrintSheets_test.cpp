// The five prints a track hands out, from one afternoon of data, read back
// from their PDFs: the lap sheet, the slip, the best laps, today's drivers
// and the race result. With KORVEX_SHOTS set, each PDF is kept there for a
// person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>

#include "dbengine/components/Query.h"
#include "platform/SettingKeys.h"
#include "platform/report/ReportTemplate.h"
#include "tests/ui/PrintWindowFixture.h"

namespace uitest {
namespace {

class PrintSheets : public PrintWindowTest {
 protected:
  void SetUp() override {
    // A long track name heads every sheet.
    store_->SetString(platform::kClienteKey, "Kartodromo Internazionale di Castelletto");
    Open();
    // 7: Rossi Mario, its start row, four laps with splits, a spell in the pits.
    Row(7, "10:00:00", "00:00:00.000", 0, 0, "Rossi", "Mario");
    const char* laps[][4] = {{"10:00:44", "00:00:44.210", "00:00:15.100", "00:00:30.200"},
                             {"10:01:27", "00:00:43.905", "00:00:15.010", "00:00:29.950"},
                             {"10:02:12", "00:00:44.870", "00:00:15.320", "00:00:30.400"},
                             {"10:02:55", "00:00:43.120", "00:00:14.900", "00:00:29.700"}};
    for (int i = 0; i < 4; ++i)
      Row(7, laps[i][0], laps[i][1], i + 1, 0, "Rossi", "Mario", laps[i][2], laps[i][3], "00:00:38.000");
    Row(7, "10:05:00", "00:00:00.000", 0, 2, "Rossi", "Mario");  // pit out
    Row(7, "10:20:00", "00:00:00.000", 0, 1, "Rossi", "Mario");  // pit in
    // 9: no name at first, named during the day.
    Row(9, "10:00:05", "00:00:00.000", 0, 0, "", "");
    Row(9, "10:00:51", "00:00:46.300", 1, 0, "", "");
    Row(9, "10:01:38", "00:00:47.010", 2, 0, "Verdi", "Luca");
    // 12: a pit-in alone and a lap.
    Row(12, "10:03:00", "00:00:00.000", 0, 1, "Bianchi", "Anna");
    Row(12, "10:04:00", "00:00:45.500", 1, 0, "Bianchi", "Anna");
    // 15: the longest names the archive holds (20 characters each).
    Row(15, "10:06:00", "00:00:48.250", 1, 0, "Castellammaresinotti", "Giovannantoniomaria");
    // A race of two karts, the last row written at 10:40:10 after 5:10.000.
    Sql("INSERT INTO garafree (transp, tempo, tTotale, best, nGiro, nome, cognome, categ, data) VALUES "
        "(7, '00:00:43.500', '00:05:10.000', '00:00:43.100', 7, 'Mario', 'Rossi', 'Mini', " + Day1("10:40:10") + ")");
    Sql("INSERT INTO garafree (transp, tempo, tTotale, best, nGiro, nome, cognome, categ, data) VALUES "
        "(9, '00:00:46.000', '00:05:05.000', '00:00:45.900', 6, 'Luca', 'Verdi', 'Junior', " + Day1("10:40:05") + ")");
    for (int lap = 1; lap <= 3; ++lap)
      Sql("INSERT INTO giriGaraFree (transp, nGiro, tempo) VALUES (7, " + std::to_string(lap) + ", '00:00:44.000')");
  }

  // The best laps of the day, for the print dialog in best-laps mode.
  void OpenBestLaps() {
    ostraktb::TOstrakQuery& q = *db_->Q_migliori;
    q.Close();
    db_->DropMemoryTable("tmp");
    q.ParamByName("Pdata")->SetAsDate(43459.0);  // 25/12/2018
    q.ParamByName("Pminimo")->SetAsTimeMs(0);
    q.Open();
    form_->printMode = 1;
  }

  void Row(int transp, const char* time, const char* tempo, int nGiro, int tipo, const char* cognome,
           const char* nome, const char* i1 = "00:00:00.000", const char* i2 = "00:00:00.000",
           const char* i3 = "00:00:00.000") {
    Sql(std::string("INSERT INTO girifree (transp, tempo, interm1, interm2, interm3, data, flStampa, tipo, nGiro, "
                    "nome, cognome, categ) VALUES (") +
        std::to_string(transp) + ", '" + tempo + "', '" + i1 + "', '" + i2 + "', '" + i3 + "', " + Day1(time) +
        ", false, " + std::to_string(tipo) + ", " + std::to_string(nGiro) + ", '" + nome + "', '" + cognome +
        "', 'Mini')");
  }

  int IdxOf(int transp, int nGiro) {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetSessionName("Korvex");
    q.SetDatabaseName("Korvex");
    q.SetSQL("SELECT idx FROM girifree WHERE transp = " + std::to_string(transp) + " AND nGiro = " +
             std::to_string(nGiro));
    q.Open();
    return q.FieldByName("idx")->AsInteger();
  }

  // The text of the last print; its PDF kept as `name`.pdf when asked for.
  std::string Printed(const char* name) {
    EXPECT_FALSE(printers_.files.empty()) << (logs_.empty() ? "" : logs_.back());
    if (printers_.files.empty()) return {};
    const std::string& file = printers_.files.back();
    if (const char* folder = std::getenv("KORVEX_SHOTS"); folder != nullptr && *folder != '\0') {
      QDir().mkpath(folder);
      const QString to = QString(folder) + "/" + name + ".pdf";
      QFile::remove(to);
      QFile::copy(QString::fromStdString(file), to);
    }
    return PrintedText(printers_.files.size() - 1);
  }
};

TEST_F(PrintSheets, LapSheet) {
  db_->selection.idx = IdxOf(7, 2);
  form_->printMode = 0;
  form_->BBT_stampaClick();
  const std::string text = Printed("print-lap-sheet");
  EXPECT_NE(text.find("Rossi Mario"), std::string::npos) << text;
  EXPECT_NE(text.find("43.120"), std::string::npos) << text;
  EXPECT_NE(text.find("14.900"), std::string::npos) << text;
  // One spell on the track, from the pit-out to the pit-in.
  EXPECT_NE(text.find("10:05:00"), std::string::npos) << text;
  EXPECT_NE(text.find("00:15:00"), std::string::npos) << text;
}

TEST_F(PrintSheets, SlipLabelsEverySplit) {
  form_->PrintLaps(7, true, ui::TFormStampa::TOrigin::Scanner);
  const std::string text = Printed("print-slip");
  EXPECT_NE(text.find("Rossi Mario"), std::string::npos) << text;
  for (const char* label : {"Int. 1", "Int. 2", "Int. 3"}) EXPECT_NE(text.find(label), std::string::npos) << label;
  EXPECT_NE(text.find("29.700"), std::string::npos) << text;
  EXPECT_NE(text.find("38.000"), std::string::npos) << text;
  EXPECT_NE(text.find("Tempi del: 25/12/2018"), std::string::npos) << text;
}

// A pit-in alone makes no pit record: no line of dashes only.
TEST_F(PrintSheets, SlipOfALonePitInHasNoPitRecord) {
  form_->PrintLaps(12, true, ui::TFormStampa::TOrigin::Scanner);
  const std::string text = Printed("print-slip-lone-pit-in");
  EXPECT_NE(text.find("Bianchi Anna"), std::string::npos) << text;
  EXPECT_EQ(text.find("Out -"), std::string::npos) << text;
  EXPECT_EQ(text.find("In -"), std::string::npos) << text;
}

// The longest names and the track's name print whole on the slip.
TEST_F(PrintSheets, SlipOfTheLongestNames) {
  form_->PrintLaps(15, true, ui::TFormStampa::TOrigin::Scanner);
  const std::string text = Printed("print-slip-long-names");
  EXPECT_NE(text.find("Castellammaresinotti Giovannantoniomaria"), std::string::npos) << text;
  EXPECT_NE(text.find("Kartodromo Internazionale di Castelletto"), std::string::npos) << text;
}

TEST_F(PrintSheets, BestLaps) {
  OpenBestLaps();
  form_->BBT_stampaClick();
  const std::string text = Printed("print-best-laps");
  EXPECT_NE(text.find("Rossi Mario"), std::string::npos) << text;
  EXPECT_NE(text.find("43.120"), std::string::npos) << text;
  EXPECT_NE(text.find("Tempi del: 25/12/2018"), std::string::npos) << text;
}

// Today's drivers: each kart once (a kart named during the day by its new
// name), with its laps counted, not its start and pit rows.
TEST_F(PrintSheets, TodaysDriversCountLapsOncePerKart) {
  form_->PrintToday();
  const std::string text = Printed("print-today");
  EXPECT_NE(text.find("7 Rossi Mario Mini 4"), std::string::npos) << text;
  EXPECT_NE(text.find("9 Verdi Luca Mini 2"), std::string::npos) << text;
  EXPECT_NE(text.find("12 Bianchi Anna Mini 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("9 Mini"), std::string::npos) << text;  // no second, nameless line of 9
  // In the order the karts first came today.
  EXPECT_LT(text.find("7 Rossi"), text.find("9 Verdi"));
  EXPECT_LT(text.find("9 Verdi"), text.find("12 Bianchi"));
}

// The race result says when the race ran: its start, the last row's time
// less its race time.
TEST_F(PrintSheets, RaceResultIsDated) {
  form_->PrintRace(false);
  const std::string text = Printed("print-race");
  EXPECT_NE(text.find("Gara del 25/12/2018 ore 10:35"), std::string::npos) << text;
  EXPECT_NE(text.find("Rossi Mario"), std::string::npos) << text;
  EXPECT_NE(text.find("5:10.000"), std::string::npos) << text;
}

// Every print reaches the print system with a name of its own (whose, what
// and when), which a PDF queue names its file after. Before, the race and the
// best laps both went without a name, and the second file replaced the first.
TEST_F(PrintSheets, EveryPrintHasAJobNameOfItsOwn) {
  OpenBestLaps();
  form_->BBT_stampaClick();
  form_->PrintRace(false);
  form_->PrintToday();
  form_->PrintLaps(7, true, ui::TFormStampa::TOrigin::Scanner);
  clock_.Advance(1000);
  form_->PrintLaps(12, true, ui::TFormStampa::TOrigin::Scanner);
  const std::vector<std::string> want = {
      "migliori 2018-12-25 12h00m00s", "gara 2018-12-25 12h00m00s", "concorrenti di oggi 2018-12-25 12h00m00s",
      "Rossi - giri 2018-12-25 12h00m00s", "Bianchi - giri 2018-12-25 12h00m01s"};
  EXPECT_EQ(printers_.jobNames, want);
}

// The file a PDF queue makes of a job name: what follows the last dot is
// taken for an extension and cut, and every character but letters, digits,
// '-' and '_' becomes '_'.
std::string PdfQueueFileName(std::string job) {
  if (const size_t dot = job.rfind('.'); dot != std::string::npos) job.erase(dot);
  for (char& c : job)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return job + ".pdf";
}

// Prints of one kind and person, twice within one second, again a few
// seconds later, and of a driver whose name has a dot, each get a file of
// their own on a PDF queue. Before, the job names ended "12.00.00": the
// queue cut ".00", and every print of a minute replaced the one before.
TEST_F(PrintSheets, PrintsWithinASecondKeepTheirOwnFilesOnAPdfQueue) {
  OpenBestLaps();
  Sql("UPDATE girifree SET cognome = 'De S.' WHERE transp = 12");
  const auto printBoth = [&] {
    form_->BBT_stampaClick();
    Sql("UPDATE girifree SET flStampa = false");  // the slip again
    form_->PrintLaps(12, true, ui::TFormStampa::TOrigin::Scanner);
  };
  printBoth();
  printBoth();
  clock_.Advance(999);
  printBoth();
  clock_.Advance(4001);
  printBoth();
  ASSERT_EQ(printers_.jobNames.size(), 8u);
  std::set<std::string> files;
  for (const std::string& job : printers_.jobNames) {
    EXPECT_EQ(job.find('.'), std::string::npos) << job;
    files.insert(PdfQueueFileName(job));
  }
  EXPECT_EQ(files.size(), 8u) << ::testing::PrintToString(printers_.jobNames);
  EXPECT_EQ(printers_.jobNames[6], "migliori 2018-12-25 12h00m05s");
  EXPECT_EQ(printers_.jobNames[5], "De S_ - giri 2018-12-25 12h00m00s (3)");
}

// Every text of the five templates fits its box as the renderer draws it
// (its font, one line, half a millimetre inside each side): the fixed
// headings, and the longest names the archive holds (20 characters each) and
// a long track name where those are printed.
TEST(PrintTemplates, HeadingsAndLongestNamesFitTheirBoxes) {
  const std::string names = "Castellammaresinotti Giovannantoniomaria";
  const std::string track = "Kartodromo Internazionale di Castelletto";
  const std::pair<const char*, std::string> filled[] = {
      {"[nome.nome]", names},
      {"[cliente]", track},
      {"[gara.cognome] [gara.nome]", names},
      {"[nomiOggi.cognome] [nomiOggi.nome]", names},
      {"[migliori.nome]", names},
      {"[descrizione]", "Gara del 25/12/2018 ore 10:35"},
  };
  for (const char* file : {"Rgiri.fr3", "Rgiricont.fr3", "Rmigliori.fr3", "Rgara.fr3", "Roggi.fr3"}) {
    QFile f(QString(":/reports/") + file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file;
    const report::TTemplateResult t = report::ParseReportTemplate(f.readAll().toStdString(), "");
    ASSERT_TRUE(t.value) << file << ": " << t.error.Text();
    for (const report::TReportBand& band : t.value->bands) {
      for (const report::TReportObject& o : band.objects) {
        if (o.kind != report::TObjectKind::Text) continue;
        std::string text = o.text;
        for (const auto& [placeholder, value] : filled)
          if (text == placeholder) text = value;
        if (text.find('[') != std::string::npos) continue;  // a value of its own width
        QFont font(QString::fromStdString(o.font.family));
        font.setPixelSize(o.font.pixelSize);
        font.setBold(o.font.bold);
        const double room = (o.w - 1.0) * 96.0 / 25.4;
        const double width = QFontMetricsF(font).horizontalAdvance(QString::fromStdString(text));
        EXPECT_LE(width, room) << file << ": \"" << text << "\" needs " << width << " px, has " << room;
      }
    }
  }
}

}  // namespace
}  // namespace uitest

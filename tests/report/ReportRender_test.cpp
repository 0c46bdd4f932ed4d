// The five templates rendered by report-render from the sample data and from
// data built here, read back with poppler's tools: page sizes, texts, page
// breaks, the best-lap fill, barcodes and embedded fonts.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <fstream>

#include "tests/report/PdfTools.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestPaths.h"

namespace {

// Runs the report-render program as a child process and judges it by what it leaves behind: the
// PDF, its exit status and its stderr text. LapSheetData builds a data file in memory, the
// fixture's Write puts it in the temp folder, Render turns a template and data file into a PDF
// there, and the pdftest helpers read that PDF back as text, page sizes, pixels or barcodes. The
// expected positions and sizes are worked out by hand from the template layouts in millimetres, so
// a layout change in a template has to be followed here. Both the built tool and the source tree
// must be in place.
std::string Source(const std::string& name) { return std::string(korvextest::SourceDir()) + "/" + name; }
std::string TemplatePath(const std::string& name) { return Source("ui/reports/" + name + ".fr3"); }
std::string SamplePath() { return Source("ui/reports/sample.json"); }

// gtest builds a new fixture object for each TEST_F, so the folder and the output counter start
// afresh and tests cannot see each other's files.
class ReportRender : public ::testing::Test {
 protected:
  // Renders and returns the PDF's path; fails the test on a non-zero exit.
  std::string Render(const std::string& templatePath, const std::string& dataPath) {
    // The counter is raised first, so a test's outputs are out1.pdf, out2.pdf and so on, and a
    // later render cannot pass by reading an earlier PDF.
    const std::string out = dir_.Path("out" + std::to_string(++n_) + ".pdf");
    const std::string command = std::string(korvextest::BinaryDir()) + "/tools/report-render/report-render --template '" +
                                templatePath + "' --data '" + dataPath + "' --out '" + out + "' 2>" + dir_.Path("err");
    // EXPECT rather than ASSERT, because ASSERT needs a void function. The path is returned even
    // after a failure, so the caller carries on and may report follow-on failures.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }
  std::string Write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before the tool opens it. Writing the same name again replaces the file.
    std::ofstream(dir_.Path(name)) << text;
    return dir_.Path(name);
  }
  korvextest::TempFolder dir_;
  int n_ = 0;
};

// A point is 1/72 inch and an inch is 25.4 mm, so 80 mm of roll width comes to 226.77 points.
constexpr double kPtPerMm = 72.0 / 25.4;

TEST_F(ReportRender, PageSizesAndTexts) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;  // each appears once, blanks normalised
  } cases[] = {
      {"Rgiri",
       {"Pista Esempio Tempi del: 25/12/2018", "Transponder 1234567 Rossi Mario",
        "Giro Ora Tempo Interm. 1 Interm. 2 Interm. 3", "3 10:01:30 0:44.210 15.014",
        "1 10:00:00 0:45.123 15.000 30.000",
        "Uscita 10:05:00 Entrata 10:20:00 Parziale 00:15:00 Totale 00:15:00 900 s", "Korvex Free 1.0.0.1"}},
      {"Rgiricont", {"Pista Esempio", "Tempi del: 25/12/2018", "Rossi Mario", "1234567", "Migliore: 0:44.210 Giri: 6"}},
      {"Rmigliori",
       {"Giri migliori", "1234567 10:02:15 Rossi Mario 0:44.210 Senior", "7654321 11:12:05 Bianchi Luca 0:45.002 Junior"}},
      // Position by row; the preset best (23:59:59.999) prints empty.
      {"Rgara", {"1 1234567 Rossi Mario 10 7:32.300 44.890 44.210 Senior", "2 7654321 Bianchi Luca 9 7:31.100 50.012 Junior"}},
      {"Roggi", {"Concorrenti di oggi", "1234567 Rossi Mario Senior 12", "7654321 Bianchi Luca Junior 8"}},
  };
  for (const auto& c : cases) {
    const std::string pdf = Render(TemplatePath(c.name), SamplePath());
    const auto sizes = pdftest::PageSizes(pdf);
    // Stops here unless there is exactly one page, since sizes[0] below and the text check look at
    // the first page only.
    ASSERT_EQ(sizes.size(), 1u) << c.name;
    if (std::string(c.name) == "Rgiricont") {
      EXPECT_NEAR(sizes[0].first, 226.77, 0.01);
      // Margins 4 + 6, title 12, driver 40, six laps of 10, two pit records of 10, summary 8.
      EXPECT_NEAR(sizes[0].second, 150 * kPtPerMm, 0.01);
    } else {
      // A4, 210 x 297 mm, in points.
      EXPECT_NEAR(sizes[0].first, 595.276, 0.001) << c.name;
      EXPECT_NEAR(sizes[0].second, 841.89, 0.001) << c.name;
    }
    const std::string text = pdftest::PageTexts(pdf).at(0);
    // Exactly one match is asked for, so a band printed twice fails just as a missing one does.
    // The page text goes into the message because the blanks are already normalised there.
    for (const char* line : c.lines) EXPECT_EQ(pdftest::Count(text, line), 1) << c.name << ": " << line << "\n" << text;
    EXPECT_TRUE(pdftest::FontsEmbedded(pdf)) << c.name;
  }
}

// Days as a serial number with the time of day as the fraction: 43459 is 25/12/2018, and 43459 +
// 36000/86400 is 10:00:00 that day.
QJsonObject DateTime(double days) { return QJsonObject{{"dateTime", days}}; }

// A lap sheet of `laps` rows, lap 37 the best.
std::string LapSheetData(int laps, const std::string& descrizione) {
  // Laps are 50 seconds apart, from 10:00:50 for lap 1 to 11:40:00 for lap 120. The lap time is
  // made up from the number, so lap 37 shows 0:47.037 while lap 10 shows a shorter 0:40.010; only
  // the flmeglio flag marks 37 as best.
  QJsonArray rows;
  for (int i = 1; i <= laps; ++i)
    rows.append(QJsonObject{{"ngiro", i},
                            {"data", DateTime(43459 + (36000 + i * 50) / 86400.0)},
                            {"flmeglio", i == 37},
                            {"tgiro", QString("0:%1.%2").arg(40 + i % 10).arg(i, 3, 10, QChar('0'))},
                            {"interm1", ""}, {"interm2", ""}, {"interm3", ""}});
  QJsonObject data{{"variables", QJsonObject{{"cliente", "Pista"}, {"descrizione", QString::fromStdString(descrizione)}}},
                   {"dataSets", QJsonObject{{"nome", QJsonArray{QJsonObject{{"transp", "99"}, {"nome", "Verdi"}}}},
                                            {"giri", rows}}}};
  return QJsonDocument(data).toJson().toStdString();
}

TEST_F(ReportRender, RowsCrossPageBreaksOnceAndTheHeaderRepeats) {
  const std::string pdf = Render(TemplatePath("Rgiri"), Write("laps.json", LapSheetData(120, "\"Tempi del: 25/12/2018\"")));
  const auto pages = pdftest::PageTexts(pdf);
  // 120 rows of 6 mm are 720 mm, more than two A4 heights of 297 mm, so at least two page breaks
  // fall among the rows.
  ASSERT_GE(pages.size(), 3u);
  std::string all;
  for (const auto& page : pages) {
    EXPECT_EQ(pdftest::Count(page, "Pista Tempi del: 25/12/2018"), 1) << page;
    all += page;
  }
  for (int i = 1; i <= 120; ++i) {
    // The newline ties the number to the start of a line and the blank ends it, so lap 1 matches
    // neither lap 21 nor lap 12. Every page text ends in a newline, so a row at the top of a page
    // would match too.
    const std::string lap = "\n" + std::to_string(i) + " 1";  // the time of day, 10:.. or 11:..
    EXPECT_EQ(pdftest::Count(all, lap), 1) << "lap " << i;
  }
  for (const auto& size : pdftest::PageSizes(pdf)) EXPECT_NEAR(size.second, 841.89, 0.001);
}

TEST_F(ReportRender, BestLapFillOnItsRowOnly) {
  const std::string pdf = Render(TemplatePath("Rgiri"), Write("laps.json", LapSheetData(40, "")));
  const QImage page = pdftest::PageImage(pdf, 1, dir_.Path("page"));
  ASSERT_FALSE(page.isNull());
  // Pixels per millimetre at the 96 dpi PageImage renders with; the two must stay equal.
  const double px = 96 / 25.4;
  // The lap time cell: x from 60 mm (margin 10, lap 20, time of day 30), rows
  // of 6 mm below the header (16) and the driver band (30).
  for (int lap = 1; lap <= 40; ++lap) {
    // Probes 2 mm into the cell and 1 mm below the row's top. Lap 37 gives x = 62 mm, pixel 234,
    // and y = 273 mm, pixel 1031. The point has to miss the digits, as a text pixel would fail the
    // exact white comparison.
    const int x = static_cast<int>((10 + 50 + 2) * px);
    const int y = static_cast<int>((10 + 16 + 30 + (lap - 1) * 6 + 1) * px);
    const QColor c = page.pixelColor(x, y);
    if (lap == 37) {
      EXPECT_NEAR(c.red(), 0xFF, 8);
      EXPECT_NEAR(c.green(), 0xD9, 8);
      EXPECT_NEAR(c.blue(), 0x66, 8);
    } else {
      EXPECT_EQ(c, QColor(Qt::white)) << "lap " << lap;
    }
  }
}

TEST_F(ReportRender, VariablesAreTextOneQuoteLevelRemoved) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"\"Tempi del: 25/12/2018\"", "Tempi del: 25/12/2018"},
      {"\"Say \"\"hi\"\"\"", "Say \"hi\""},
      {"[cliente] <b>x</b>", "[cliente] <b>x</b>"},  // substituted once, never evaluated or marked up
  };
  for (const auto& c : cases) {
    const std::string pdf = Render(TemplatePath("Rgiri"), Write("v.json", LapSheetData(1, c.value)));
    // The newline after the value makes it end the line, so a quote left over at either end breaks
    // the match. In the second case the outer pair goes and each doubled quote becomes one.
    EXPECT_EQ(pdftest::Count(pdftest::PageTexts(pdf).at(0), "Pista " + c.shown + "\n"), 1) << c.value;
  }
}

TEST_F(ReportRender, BarcodesReadBackAsTheirTransponders) {
  if (!pdftest::HaveTool("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  auto codes = pdftest::Barcodes(Render(TemplatePath("Roggi"), SamplePath()), dir_.Path("z"));
  // Sorted because the order in which zbarimg reports the codes is not part of what is tested.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"1234567", "7654321"}));
  EXPECT_EQ(pdftest::Barcodes(Render(TemplatePath("Rgiricont"), SamplePath()), dir_.Path("z")),
            std::vector<std::string>{"1234567"});
}

TEST_F(ReportRender, ToolFailsOnBrokenInput) {
  // Called directly, since Render expects exit status 0 and these runs must fail.
  const std::string tool = std::string(korvextest::BinaryDir()) + "/tools/report-render/report-render";
  const std::string broken = Write("broken.fr3", R"({"bands": [{"kind": "data", "dataSet": "giri", "objects": [{"type": "text", "x": -1}]}]})");
  struct Case {
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {"--template '" + broken + "' --data '" + SamplePath() + "' --out '" + dir_.Path("x.pdf") + "'", 1,
       "bands[0].objects[0].x: out of range"},
      {"--template '" + TemplatePath("Rgiri") + "' --data '" + Write("d.json", "{\"rows\": 1}") + "' --out x", 1, "unknown key"},
      {"--template x", 2, "usage"},
  };
  for (const auto& c : cases) {
    int status = 0;
    // The order of the redirections matters: stderr is first sent to the pipe, then stdout is
    // dropped. The other way round both would be dropped and no message could be read.
    const std::string err = pdftest::Run(tool + " " + c.args + " 2>&1 >/dev/null", &status);
    // pclose returns a wait status, not the exit code, so it has to be unpacked before comparing
    // with 1 for bad input or 2 for bad usage.
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace

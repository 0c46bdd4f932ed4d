// The report data sets: the pairing of pit rows as a table, and every field
// as a template prints it, through a test template over the real engine.
#include "ui/PrintDataSets.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dbengine/components/Query.h"
#include "tests/ui/PrintWindowFixture.h"

namespace uitest {
namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 43459LL * 86400000;  // 25/12/2018, ms since the epoch

class VectorPitRows : public ui::IPitRows {
 public:
  explicit VectorPitRows(std::vector<ui::TPitRow> rows) : rows_(std::move(rows)) {}
  bool Empty() override { return rows_.empty(); }
  bool AtEnd() override { return pos_ >= rows_.size(); }
  ui::TPitRow Row() override { return rows_[pos_]; }
  void Next() override { ++pos_; }

 private:
  std::vector<ui::TPitRow> rows_;
  size_t pos_ = 0;
};

ui::TPitRow In(int h, int m) { return {1, kDay + h * kHour + m * 60000}; }
ui::TPitRow Out(int h, int m) { return {2, kDay + h * kHour + m * 60000}; }

std::string Field(const ui::TPrintState& s, const char* name) {
  const report::TReportValue v = ui::PitValue(s, name);
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

// Each record as "pitout pitin parz totale totsec".
std::vector<std::string> Records(std::vector<ui::TPitRow> rows) {
  VectorPitRows source(std::move(rows));
  ui::TPrintState s;
  std::vector<std::string> out;
  ui::FirstPitPair(s, source);
  for (int guard = 0; !s.pitEof && guard < 20; ++guard) {
    out.push_back(Field(s, "pitout") + " " + Field(s, "pitin") + " " + Field(s, "parz") + " " + Field(s, "totale") +
                  " " + Field(s, "totsec"));
    ui::NextPitPair(s, source);
  }
  return out;
}

TEST(PitPairs, SpellsOnTheTrack) {
  struct Case {
    const char* what;
    std::vector<ui::TPitRow> rows;
    std::vector<std::string> records;
  } cases[] = {
      {"leading pit-in skipped",
       {In(10, 0), Out(10, 5), In(10, 20), Out(10, 30), In(10, 40)},
       {"10:05:00 10:20:00 00:15:00 00:15:00 900", "10:30:00 10:40:00 00:10:00 00:25:00 1500"}},
      {"trailing pit-out",
       {Out(10, 5), In(10, 20), Out(10, 30)},
       {"10:05:00 10:20:00 00:15:00 00:15:00 900", "10:30:00 - - 00:15:00 900"}},
      {"no pit rows", {}, {}},
      {"a lone pit-in makes no record", {In(10, 0)}, {}},
      {"a lone pit-out", {Out(10, 0)}, {"10:00:00 - - - -"}},
      // A missed pit-in: no part is made of a pit-in without its own pit-out.
      {"out, out, in, out, in",
       {Out(10, 0), Out(10, 5), In(10, 20), Out(10, 30), In(10, 40)},
       {"10:05:00 - - - -", "10:30:00 10:20:00 - - -", "- 10:40:00 - - -"}},
      {"in, in after a record",
       {Out(10, 0), In(10, 10), In(10, 20), In(10, 30)},
       {"10:00:00 10:10:00 00:10:00 00:10:00 600", "- 10:30:00 - 00:10:00 600"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Records(c.rows), c.records) << c.what;
}

// A slip template that prints every field of every data set, one per line.
const char* kFieldsTemplate = R"({"page": {"size": "roll", "width": 200},
 "bands": [
  {"kind": "data", "dataSet": "nome", "height": 6, "objects": [{"type": "text", "w": 180, "h": 6,
    "text": "N|[nome.transp]|[nome.nome]|[nome.tmeglio]|[nome.meglio]|[nome.giri]|[nome.unknown]|"}]},
  {"kind": "data", "dataSet": "giri", "height": 6, "objects": [{"type": "text", "w": 180, "h": 6,
    "text": "G|[giri.ngiro]|[giri.flmeglio]|[giri.TGIRO]|[giri.interm1]|[giri.interm2]|[giri.other]|"}]}]})";

class ReportFields : public PrintWindowTest {
 protected:
  void WriteTemplates() {
    std::ofstream(reportFolder_.Path("Rgiricont.fr3")) << kFieldsTemplate;
  }
  std::string Slip(int transp) {
    const size_t before = printers_.files.size();
    form_->PrintLaps(transp, true, ui::TFormStampa::TOrigin::Scanner);
    EXPECT_EQ(printers_.files.size(), before + 1) << (logs_.empty() ? "" : logs_.back());
    return PrintedText(printers_.files.size() - 1);
  }
};

TEST_F(ReportFields, LapFieldsAsPrinted) {
  Open();
  WriteTemplates();
  db_->tMinimo = 20;
  Lap(7, Day2("10:00:00"), "00:00:19.990", 1, "Rossi", "Mario", 0, "00:00:05.000");
  Lap(7, Day2("10:01:00"), "00:00:20.000", 2, "Rossi", "Mario", 0, "00:00:00.000");
  Lap(7, Day2("10:02:00"), "00:00:21.500", 3, "Rossi", "Mario", 0, "00:00:07.250");
  form_->RAB_tutti->setChecked(true);
  // The best lap counts every lap over a second, cut or not; a split of 0 is empty.
  EXPECT_EQ(Slip(7),
            "N|7|Rossi Mario|0:19.990|0:19.990|3||\n"
            "G|1|True|cut|cut|cut||\n"
            "G|2|False|20.000||||\n"
            "G|3|False|21.500|07.250|||\n");

  // Black-listed: every lap field but the number, the time of day and the flag says "no".
  Sql("INSERT INTO blacklist (transp) VALUES (7)");
  db_->blackList->Close();
  db_->blackList->Open();
  EXPECT_EQ(Slip(7),
            "N|7|Rossi Mario|0:19.990|no|3||\n"
            "G|1|True|no|no|no||\n"
            "G|2|False|no|no|no||\n"
            "G|3|False|no|no|no||\n");
}

TEST_F(ReportFields, DriverWithoutLapsAndEngineTextAsDrawn) {
  Open();
  WriteTemplates();
  // Pit rows only: one name row, no lap row.
  Pit(9, Day2("10:00:00"), 2);
  EXPECT_EQ(Slip(9), "N|9| |0:00.000|0:00.000|0||\n");
  // A name stored in the engine's 8-bit text (0xE8) draws as UTF-8.
  Lap(4, Day2("11:00:00"), "00:00:30.000", 1, "Nicol\xE8", "Jos\xE8");
  EXPECT_EQ(Slip(4).rfind("N|4|Nicol\xC3\xA8 Jos\xC3\xA8|0:30.000|", 0), 0u);
}

TEST_F(ReportFields, BestLapsAskTransponderBeforeNameAndCategory) {
  Open();
  Sql("INSERT INTO girifree (transp, tempo, data, categ, cognome, nome) VALUES "
      "(3, '00:00:41.000', '2018-12-26 10:00:00', 'Kid', 'Bassi', 'Ugo')");
  Sql("INSERT INTO girifree (transp, tempo, data, categ, cognome, nome) VALUES "
      "(6, '00:00:40.000', '2018-12-26 10:01:00', 'Senior', 'Conti', 'Pia')");
  std::ofstream(reportFolder_.Path("Rmigliori.fr3")) << R"({"page": {"size": "roll", "width": 200},
   "bands": [{"kind": "data", "dataSet": "migliori", "height": 6, "objects": [{"type": "text", "w": 180, "h": 6,
     "text": "[migliori.transp]|[migliori.nome]|[migliori.categ]|[migliori.tMeglio]|[migliori.data]|[descrizione]"}]}]})";
  db_->DropMemoryTable("tmp");
  db_->Q_migliori->ParamByName("Pminimo")->SetAsTime(0);
  db_->Q_migliori->ParamByName("Pdata")->SetAsDateTime(43460);
  db_->Q_migliori->Open();
  form_->printMode = 1;
  form_->BBT_stampaClick();
  ASSERT_EQ(printers_.files.size(), 1u) << (logs_.empty() ? "" : logs_.back());
  EXPECT_EQ(printers_.files[0], printFolder_.Path("sheets-1.pdf"));
  EXPECT_EQ(PrintedText(0),
            "6|Conti Pia|Senior|40.000|26/12/2018 10:01:00|Tempi del: 26/12/2018\n"
            "3|Bassi Ugo|Kid|41.000|26/12/2018 10:00:00|Tempi del: 26/12/2018\n");
  db_->Q_migliori->Close();
}

}  // namespace
}  // namespace uitest

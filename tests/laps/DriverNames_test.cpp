// Selecting a lap row's driver and typing a driver's name: the split at the
// last ";", the duplicate question, update against insert, a failed
// selection, and a database error shown rather than thrown.
#include "laps/DriverNames.h"

#include <gtest/gtest.h>

#include "tests/laps/LapEngineTestSupport.h"

namespace laps_test {
namespace {

class DriverNamesTest : public LapEngineTest {
 protected:
  void SetUp() override {
    StartEngine();
    names_ = std::make_unique<laps::DriverNames>(*db_, window_, *texts_);
  }
  // The archive's rows of `transp` as "cognome|nome".
  std::vector<std::string> Archive(int32_t transp) {
    auto query = OpenQuery("SELECT idx, cognome, nome FROM nomi WHERE transp = " + std::to_string(transp) +
                           " ORDER BY idx");
    ostraktb::TOstrakQuery& q = *query;
    std::vector<std::string> rows;
    for (q.First(); !q.Eof(); q.Next())
      rows.push_back(q.FieldByName("cognome")->AsString() + "|" + q.FieldByName("nome")->AsString());
    return rows;
  }
  std::unique_ptr<laps::DriverNames> names_;
};

TEST_F(DriverNamesTest, EntrySplitsAtTheLastSemicolon) {
  struct Case {
    int32_t transp;
    const char* typed;
    const char* stored;
  };
  const Case cases[] = {
      {1, "ABC;DEF", "ABC|DEF"},
      {2, "ABC", "ABC|"},
      {3, "ABC;DEF;GH", "ABC;DEF|GH"},
      {4, "  ROSSI;Ada  ", "ROSSI|Ada"},
      {5, "UNCOGNOMELUNGHISSIMOOLTREVENTI;Nome", "UNCOGNOMELUNGHISSIMO|Nome"},
  };
  for (const Case& c : cases) {
    window_.inputAnswer = c.typed;
    names_->EditDriverName(c.transp);
    EXPECT_EQ(Archive(c.transp), std::vector<std::string>{c.stored}) << c.typed;
  }
  EXPECT_EQ(window_.inputs[0], "Transponder: 1|Cognome e Nome concorrente?");
  EXPECT_TRUE(window_.errors.empty());
  // Cancel changes nothing.
  window_.inputAnswer.reset();
  names_->EditDriverName(9);
  EXPECT_TRUE(Archive(9).empty());
}

TEST_F(DriverNamesTest, UpdateInsertAndDuplicates) {
  window_.inputAnswer = "ROSSI;Ada";
  names_->EditDriverName(10);
  window_.inputAnswer = "BIANCHI;Bo";
  names_->EditDriverName(10);  // known: updated
  EXPECT_EQ(Archive(10), std::vector<std::string>{"BIANCHI|Bo"});
  // The same driver for another transponder, answered No: nothing changes.
  window_.answerYes = false;
  window_.inputAnswer = "bianchi;BO";
  names_->EditDriverName(11);
  EXPECT_EQ(window_.questions, std::vector<std::string>{"Concorrente gi\xE0 inserito! Continuare?"});
  EXPECT_TRUE(Archive(11).empty());
  window_.answerYes = true;
  names_->EditDriverName(11);
  EXPECT_EQ(Archive(11), std::vector<std::string>{"bianchi|BO"});
  // The archive is read again: a lap now carries the name.
  Pass(1, 11, 1000);
  EXPECT_EQ(LapRows().back().cognome, "bianchi");
}

TEST_F(DriverNamesTest, DatabaseErrorIsShown) {
  db_->Q_addNome->SetSQL("INSERT INTO nessuna (nome) VALUES (:Pnome, :Pcognome, :Ptransp)\n");
  window_.inputAnswer = "X";
  names_->EditDriverName(12);
  ASSERT_EQ(window_.errors.size(), 1u);
}

TEST_F(DriverNamesTest, Selection) {
  window_.inputAnswer = "ABC;DEF";
  names_->EditDriverName(12);
  Pass(1, 12, 1000);
  auto grid = OpenQuery("SELECT idx, transp FROM girifree");
  names_->ShowSelectedDriver(*grid);
  EXPECT_EQ(window_.selection, "n. 12  ABC DEF");
  EXPECT_TRUE(window_.printEnabled);
  EXPECT_EQ(db_->selection.idx, grid->FieldByName("idx")->AsInteger());
  // A grid without the columns: the selection fails whole.
  names_->ShowSelectedDriver(*OpenQuery("SELECT descriz FROM cat"));
  EXPECT_EQ(db_->selection.idx, -1);
  EXPECT_EQ(db_->selection.transp, -1);
  EXPECT_EQ(window_.selection, "n. -1   ");
}

}  // namespace
}  // namespace laps_test

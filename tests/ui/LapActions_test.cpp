// The operator's actions on the data module over the real engine, with the
// real lap engine, decoder board and driver names, scripted prompts and a
// recording window, host, print window and feed: the menus' opening rule, the
// black list, a transponder's laps, the manual pit rows, the search, print,
// lap deletion, settings and the decoders' restart.
#include "ui/LapActions.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <atomic>
#include <functional>
#include <iterator>

#include "laps/DecoderBoard.h"
#include "laps/DriverNames.h"
#include "laps/LapBroadcast.h"
#include "laps/LapEngine.h"
#include "laps/LapFormat.h"
#include "laps/LapWindow.h"
#include "laps/MainTexts.h"
#include "laps/ProgramQueries.h"
#include "platform/DateTime.h"
#include "platform/MessageTarget.h"
#include "platform/SettingKeys.h"
#include "platform/TextEncoding.h"
#include "platform/WallClock.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/laps/LapEngineTestSupport.h"
#include "tests/support/readers/FakeReader.h"
#include "tests/support/readers/P3Fakes.h"
#include "tests/ui/ScriptedPrompts.h"
#include "ui/PrintWindow.h"

namespace {

using platform::TAnswer;

class RecordingPrint : public ui::PrintWindow {
 public:
  explicit RecordingPrint(std::vector<std::string>& log) : log_(log) {}
  void PrintRace(bool) override {}
  void ShowModal(int printMode) override { log_.push_back("modal " + std::to_string(printMode)); }
  void PrintToday() override { log_.push_back("today"); }
  void SetReportFiles(const std::string&) override {}
  void EditReportTemplate(const std::string&, const std::string&) override {}
  platform::MessageTarget& Target() override { return target; }
  platform::MessageTarget target{[](uint32_t, platform::WParam, platform::LParam) {}};

 private:
  std::vector<std::string>& log_;
};

class RecordingHost : public ui::TLapActionsHost {
 public:
  explicit RecordingHost(std::vector<std::string>& log) : log_(log) {}
  std::string CurrentPage() const override { return page; }
  void SetBestLapsSourceEnabled(bool enabled) override { log_.push_back(enabled ? "source on" : "source off"); }
  int ShowLapDeletion() override { return deletionResult; }
  int ShowSettings() override { return settingsResult; }
  bool ShowPitDialog(int64_t& whenMs) override {
    whenMs = pitMs;
    return pitOk;
  }
  bool TypedToEngine(const QString& typed, std::string& out) override {
    return platform::Utf8ToCp1252(typed.toStdString(), out);
  }

  std::string page = "PAG_tutti";
  int deletionResult = 7, settingsResult = 2;
  int64_t pitMs = 0;
  bool pitOk = true;

 private:
  std::vector<std::string>& log_;
};

// A P3 decoder's answer to every request: a record of its type with `clock`
// in field 1 (a time reply to the time request, texts of a sort to the rest).
p3test::FakeTcpDecoder::Responder AnswerEveryRequest(uint64_t clock) {
  return [clock](const decoders::P3Record& req) {
    return std::vector<p3test::Bytes>{p3test::Frame(decoders::P3BodyBuilder(req.Type()).U64(1, clock))};
  };
}

p3test::Bytes P3Passing(uint32_t number, uint32_t transponder, uint64_t clock) {
  return p3test::Frame(decoders::P3BodyBuilder(1).U32(1, number).U32(3, transponder).U64(4, clock));
}

class LapActionsTest : public laps_test::DataBTest {
 protected:
  LapActionsTest() : clock_(DayMs() + 10 * 3600000LL), scopedClock_(&clock_) { UseFakeServer(); }
  ~LapActionsTest() override {
    actions_.reset();
    board_.reset();  // its readers may still hand passings to the engine
    engine_.reset();
    readertest::FakeReader::Reset();
  }
  static int64_t DayMs() { return static_cast<int64_t>(platform::EncodeDate(2026, 5, 1)) * 86400000LL; }
  // `makers`: the readers' maker table (empty: the program's).
  void Open(std::span<const decoders::TReaderMakerRow> makers = {}) {
    ASSERT_TRUE(Start());
    feed_ = std::make_unique<laps_test::RecordingBroadcast>(db_->lapRing);
    board_ = std::make_unique<laps::DecoderBoard>(*db_, *store_, notifier_, window_, target_, texts_,
                                                  makers.empty() ? decoders::DefaultReaderMakers() : makers);
    engine_ = std::make_unique<laps::LapEngine>(*db_, window_, *feed_, *board_, texts_);
    names_ = std::make_unique<laps::DriverNames>(*db_, window_, texts_);
    actions_ = std::make_unique<ui::TLapActions>(
        ui::TLapActionsParts{*db_, prompts_, window_, *names_, *board_, host_, lang_, feed_.get(), &print_});
  }
  void Lap(int transp, int tipo = 0, const char* surname = "") {
    Sql("INSERT INTO girifree (transp, nGiro, data, tipo, cognome) VALUES (" + std::to_string(transp) +
        ", 1, '2026-05-01 09:00:00', " + std::to_string(tipo) + ", '" + surname + "')");
  }
  int Count(const std::string& where) {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetDatabaseName(db_->DBDatabase1->DatabaseName());
    q.SetSessionName(db_->DBSession1->SessionName());
    q.SetSQL("SELECT COUNT(*) AS n FROM " + where);
    q.Open();
    return q.FieldByName("n")->AsInteger();
  }
  void Passing(uint32_t transp, int second) {
    decoders::TPassingRecord r{};
    r.role = 1;
    r.transponder = transp;
    r.minutes = 1;
    r.seconds = static_cast<uint16_t>(second);
    r.passingNumber = 0xFFFFFFFF;
    r.hits = r.strength = 0xFFFFFFFF;
    engine_->ProcessPassing(r);
  }
  void Reopen() {
    db_->giri->Refresh();
    db_->blackList->Refresh();
  }
  // Opens with P3 decoders, the finish line on `before` and timing, then
  // moves it to `after` as a settings restart does.
  void MoveFinishLine(p3test::FakeTcpDecoder& before, p3test::FakeTcpDecoder& after) {
    store_->SetInt(platform::kTipoTranspKey, 4);
    store_->SetString("porta1", before.HostText());
    Open();
    board_->StartDecoders();
    ASSERT_TRUE(board_->HasDecoder(1));
    board_->Decoders()[0]->StartTiming();
    store_->SetString("porta1", after.HostText());
    actions_->RestartDecoders();
  }

  platform::FakeWallClock clock_;
  platform::ScopedWallClock scopedClock_;
  laps::TLangDispatcher lang_;
  laps::TsiLang texts_{lang_, laps::MainWindowTexts()};
  laps_test::FakeLapWindow window_;
  std::unique_ptr<laps_test::RecordingBroadcast> feed_;
  std::vector<std::string> log_;
  RecordingPrint print_{log_};
  RecordingHost host_{log_};
  uitest::ScriptedPrompts prompts_;
  // Decoder messages reach the lap engine, as in the main window.
  platform::MessageTarget target_{[this](uint32_t msg, platform::WParam w, platform::LParam l) {
    if (msg == decoders::WM_DECODER && engine_) engine_->OnDecoderMessage(w, l);
  }};
  std::unique_ptr<laps::DecoderBoard> board_;
  std::unique_ptr<laps::LapEngine> engine_;
  std::unique_ptr<laps::DriverNames> names_;
  std::unique_ptr<ui::TLapActions> actions_;
};

TEST_F(LapActionsTest, MenusOpenOnlyOnATransponderRow) {
  Open();
  EXPECT_FALSE(actions_->LMDPopupMenu1BeforePopup());  // empty grid
  Lap(0);
  Reopen();
  db_->giri->First();
  EXPECT_FALSE(actions_->LMDPopupMenu1BeforePopup());  // transponder 0
  Sql("DELETE FROM girifree");
  Lap(12, 1);
  Lap(13, 0);
  Reopen();
  db_->ownDriverArchive = true;
  db_->selection.transp = 0;
  ASSERT_TRUE(db_->giri->Locate("transp", datalayer::Variant(12), {}));
  EXPECT_TRUE(actions_->LMDPopupMenu1BeforePopup());
  EXPECT_FALSE(actions_->ACT_nome->isEnabled());  // no selection
  EXPECT_FALSE(actions_->ACT_pitIn->isVisible());  // no pit decoder, no manpit
  EXPECT_FALSE(actions_->ACT_cancellaPit->isVisible());
  // A pit-in decoder (the keyboard reader) and manual pit entries.
  store_->SetInt(platform::kTipoTranspKey, 0);
  store_->SetString(platform::PortSettingKey(4), "x");
  board_->StartDecoders();
  actions_->LMDPopupMenu1BeforePopup();
  EXPECT_FALSE(actions_->ACT_pitIn->isVisible());  // not without manpit
  db_->manpit = true;
  actions_->LMDPopupMenu1BeforePopup();
  EXPECT_TRUE(actions_->ACT_pitIn->isVisible());
  EXPECT_FALSE(actions_->ACT_pitOut->isVisible());
  EXPECT_TRUE(actions_->ACT_cancellaPit->isVisible());
  EXPECT_TRUE(actions_->ACT_cancellaPit->isEnabled());  // a pit row
  db_->selection.transp = 12;
  db_->ownDriverArchive = false;
  actions_->LMDPopupMenu1BeforePopup();
  EXPECT_FALSE(actions_->ACT_nome->isEnabled());  // not the own archive
  db_->ownDriverArchive = true;
  ASSERT_TRUE(db_->giri->Locate("transp", datalayer::Variant(13), {}));
  actions_->LMDPopupMenu1BeforePopup();
  EXPECT_TRUE(actions_->ACT_nome->isEnabled());
  EXPECT_FALSE(actions_->ACT_cancellaPit->isEnabled());  // a lap row
  EXPECT_EQ(actions_->Disabilita1->text(), "Disabilita");
}

TEST_F(LapActionsTest, BlackListAndTheLapEngine) {
  Open();
  // No selection: nothing asked, nothing done.
  db_->selection.transp = 0;
  actions_->Disabilita1Click();
  actions_->Abilita1Click();
  actions_->CancellaGiri1Click();
  EXPECT_TRUE(prompts_.boxes.empty());
  // Disabling twice leaves one row and no box; the table is not left pending.
  db_->selection.transp = 7;
  db_->selection.surname = "Rossi";
  prompts_.answers = {TAnswer::Ok, TAnswer::Ok};
  actions_->Disabilita1Click();
  actions_->Disabilita1Click();
  EXPECT_EQ(Count("blacklist"), 1);
  EXPECT_EQ(prompts_.boxes.size(), 2u);
  EXPECT_EQ(prompts_.boxes[0].text, "Confermi la disabilitazione del n.: 7 (Rossi )?");
  EXPECT_EQ(db_->blackList->State(), datalayer::dsBrowse);
  // Passings still stored, and sent unless disabled.
  const int rows = Count("girifree");
  Passing(8, 1);
  Passing(7, 2);
  EXPECT_EQ(Count("girifree"), rows + 2);
  ASSERT_EQ(feed_->sent.size(), 1u);
  EXPECT_EQ(feed_->sent[0].transp, 8u);
  // Enable, then enable all on an empty list.
  prompts_.answers = {TAnswer::Cancel, TAnswer::Ok};
  actions_->Abilita1Click();
  EXPECT_EQ(Count("blacklist"), 1);
  actions_->Abilita1Click();
  EXPECT_EQ(Count("blacklist"), 0);
  prompts_.answers = {TAnswer::Ok};
  actions_->RiabilitaTutti1Click();
  EXPECT_EQ(Count("blacklist"), 0);
  EXPECT_TRUE(db_->blackList->Active());
}

TEST_F(LapActionsTest, DeleteATranspondersLaps) {
  Open();
  Lap(5);
  Lap(5);
  Lap(6);
  db_->LoadLapCounts(-1);
  db_->selection.transp = 5;
  prompts_.answers = {TAnswer::Ok};
  actions_->CancellaGiri1Click();
  EXPECT_EQ(Count("girifree WHERE transp = 5"), 0);
  EXPECT_EQ(Count("girifree WHERE transp = 6"), 1);
  for (const auto& e : db_->practiceStates)
    if (e.transp == 5) {
      EXPECT_EQ(e.lapCount, 0);
    }
}

// The operator clears a rental kart's laps between sessions while the kart is
// already out again: the question named the laps stored when it was asked;
// the new session's laps that come while it is open stay with their numbers,
// and the next lap goes on from them, timed. Before, they were deleted too.
TEST_F(LapActionsTest, LapsThatArriveWhileDeleteLapsAsksSurvive) {
  Open();
  for (int second : {1, 11, 21}) Passing(101, second);  // laps 1 and 2
  Passing(102, 5);
  db_->selection.transp = 101;
  prompts_.answers = {TAnswer::Ok};
  prompts_.onShow = [&] {
    prompts_.onShow = nullptr;
    Passing(101, 31);  // laps 3 and 4 come meanwhile
    Passing(101, 41);
  };
  actions_->CancellaGiri1Click();
  EXPECT_EQ(Count("girifree WHERE transp = 101"), 2);
  EXPECT_EQ(Count("girifree WHERE transp = 101 AND nGiro IN (3, 4)"), 2);
  EXPECT_EQ(Count("girifree WHERE transp = 102"), 1);
  Passing(101, 51);
  EXPECT_EQ(Count("girifree WHERE transp = 101 AND nGiro = 5 AND tempo = CAST('00:00:10' AS TIME)"), 1);
}

// A kart's laps go four at a time, and a passing of another kart is stored
// in the pause after the first step. When the next step fails, the laps of
// the first stay deleted and a box says how many went. Before, the laps went
// in one statement and its failure was dropped without a word.
TEST_F(LapActionsTest, DeleteLapsInStepsAndAFailureSaysHowManyWent) {
  Open();
  db_->lapDeletionSteps = laps::TLapDeletionSteps{4, 4, 4, 100, 1};
  for (int lap = 0; lap < 12; ++lap) Lap(5);
  Lap(6);
  db_->LoadLapCounts(-1);
  db_->selection.transp = 5;
  prompts_.answers = {TAnswer::Ok};
  prompts_.onShow = [&] {
    prompts_.onShow = nullptr;
    // Runs in the first pause between steps.
    QTimer::singleShot(0, [&] {
      Passing(7, 1);
      db_->Q_delGiriTransp->SetSQL(
          "DELETE FROM nosuchtable\nWHERE transp = :Ptransp AND idx >= :PminIdx AND idx <= :PmaxIdx\n");
    });
  };
  actions_->CancellaGiri1Click();
  db_->Q_delGiriTransp->SetSQL(laps::ProgramQueryText("Q_delGiriTransp"));
  EXPECT_EQ(Count("girifree WHERE transp = 5"), 8);
  EXPECT_EQ(Count("girifree WHERE transp = 6"), 1);
  EXPECT_EQ(Count("girifree WHERE transp = 7"), 1);
  ASSERT_EQ(prompts_.boxes.size(), 2u);
  EXPECT_EQ(prompts_.boxes[1].kind, platform::NoticeKind::Error);
  EXPECT_TRUE(prompts_.boxes[1].text.startsWith(
      "Errore durante la cancellazione dei giri del n.: 5\nGiri cancellati prima dell'errore: 4\n"))
      << prompts_.boxes[1].text.toStdString();
}

TEST_F(LapActionsTest, ManualPitRows) {
  Open();
  host_.pitMs = DayMs() + (9 * 3600 + 30 * 60 + 5) * 1000LL;
  // No selection (or a failed one): nothing.
  for (int32_t none : {0, -1}) {
    db_->selection.transp = none;
    actions_->ACT_pitInExecute(1);
  }
  EXPECT_TRUE(prompts_.boxes.empty());
  EXPECT_EQ(Count("girifree"), 0);
  // A pit IN row.
  db_->selection.transp = 21;
  prompts_.answers = {TAnswer::Ok};
  actions_->ACT_pitInExecute(1);
  ASSERT_EQ(prompts_.boxes.size(), 1u);
  EXPECT_TRUE(prompts_.boxes[0].text.startsWith("21\nConfermi l'inserimento di un Pit IN alle ore: "));
  EXPECT_EQ(Count("girifree WHERE transp = 21 AND tipo = 1 AND hits = -1 AND strength = -1 AND flStampa = FALSE"), 1);
  // A post that fails: the box, and no pending row left behind.
  db_->giri->BeforePost = [](datalayer::TDataSet*) { throw std::runtime_error("refused"); };
  prompts_.answers = {TAnswer::Ok};
  actions_->ACT_pitInExecute(2);
  db_->giri->BeforePost = nullptr;
  ASSERT_EQ(prompts_.boxes.size(), 3u);
  EXPECT_EQ(prompts_.boxes[2].kind, platform::NoticeKind::Error);
  EXPECT_EQ(prompts_.boxes[2].text, "Errore inserimento dati Pit!\nrefused");
  EXPECT_EQ(db_->giri->State(), datalayer::dsBrowse);
  const int rows = Count("girifree");
  Passing(30, 1);
  EXPECT_EQ(Count("girifree"), rows + 1);
  // The pit deletion names the row it deletes, not the selection.
  Reopen();
  ASSERT_TRUE(db_->giri->Locate("transp", datalayer::Variant(21), {}));
  db_->selection.transp = 99;
  prompts_.answers = {TAnswer::Ok};
  actions_->ACT_cancellaPitExecute();
  EXPECT_EQ(prompts_.boxes.back().text, "21\nConfermi la cancellazione del Pit IN?");
  EXPECT_EQ(Count("girifree WHERE transp = 21"), 0);
}

// Every action that asks before it changes data, with passings of another
// kart delivered while its question is open (as the box's own loop delivers
// them, each new lap the lap table's current row): it changes what it named
// and nothing else, and the lap table is back on the operator's row after.
TEST_F(LapActionsTest, AQuestionKeepsWhatItNamedWhilePassingsArrive) {
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* changed;  // the rows the action changes as asked
  };
  Open();
  int second = 0;
  const auto passing = [&] { Passing(102, ++second); };
  const Case cases[] = {
      {"pit deletion", [&] { actions_->ACT_cancellaPitExecute(); }, "girifree WHERE transp = 101 AND tipo = 2"},
      {"disable", [&] { actions_->Disabilita1Click(); }, "blacklist WHERE transp = 101"},
      {"delete laps", [&] { actions_->CancellaGiri1Click(); }, "girifree WHERE transp = 101"},
      {"manual pit IN", [&] { actions_->ACT_pitInExecute(1); }, "girifree WHERE transp = 101 AND tipo = 1"},
  };
  const int expected[] = {0, 1, 0, 1};  // rows of `changed` afterwards
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM girifree");
    Sql("DELETE FROM blacklist");
    Lap(101);
    Lap(101, 2);  // 101's pit OUT
    Lap(102);
    Reopen();
    ASSERT_TRUE(db_->giri->Locate("tipo", datalayer::Variant(2), {}));
    const int32_t namedIdx = db_->giri->FieldByName("idx")->AsInteger();
    db_->selection.transp = 101;
    db_->selection.idx = namedIdx;
    const int before102 = Count("girifree WHERE transp = 102");
    prompts_.boxes.clear();
    prompts_.answers = {TAnswer::Ok, TAnswer::Ok};
    int delivered = 0;
    prompts_.onShow = [&] {
      passing();
      passing();
      delivered += 2;
    };
    c.act();
    prompts_.onShow = nullptr;
    ASSERT_GE(delivered, 2);
    const QString asked = prompts_.boxes.front().text;
    EXPECT_TRUE(asked.contains("101") && !asked.contains("102")) << asked.toStdString();
    EXPECT_EQ(Count(c.changed), expected[i]);
    EXPECT_EQ(Count("girifree WHERE transp = 102"), before102 + delivered);
    EXPECT_EQ(Count("blacklist WHERE transp = 102"), 0);
    EXPECT_EQ(db_->selection.transp, 101);
    // The lap table is back on the operator's row when it is still there.
    if (Count("girifree WHERE idx = " + std::to_string(namedIdx)) == 1) {
      EXPECT_EQ(db_->giri->FieldByName("idx")->AsInteger(), namedIdx);
    }
  }
}

// The row a pit deletion named went while its question was open (another
// copy deleted it): the operator is told, and nothing is deleted.
TEST_F(LapActionsTest, APitRowGoneWhileAskedIsReportedAndNothingIsDeleted) {
  Open();
  Lap(101, 1);
  Lap(102);
  Reopen();
  ASSERT_TRUE(db_->giri->Locate("transp", datalayer::Variant(101), {}));
  prompts_.answers = {TAnswer::Ok};
  prompts_.onShow = [&] {
    Sql("DELETE FROM girifree WHERE transp = 101");
    db_->giri->Refresh();
    Passing(102, 3);
    prompts_.onShow = nullptr;
  };
  actions_->ACT_cancellaPitExecute();
  ASSERT_EQ(prompts_.boxes.size(), 2u);
  EXPECT_EQ(prompts_.boxes[1].kind, platform::NoticeKind::Information);
  EXPECT_TRUE(prompts_.boxes[1].text.startsWith("La riga indicata non c'"));
  EXPECT_EQ(Count("girifree WHERE transp = 102"), 2);
}

TEST_F(LapActionsTest, Search) {
  Open();
  Lap(12, 0, "Rossi");
  clock_.Advance(1000);
  Sql("INSERT INTO girifree (transp, nGiro, data, cognome, nome) VALUES (12, 2, '2026-05-01 09:05:00', 'Rossi', 'Mario')");
  Sql("INSERT INTO girifree (transp, nGiro, data, cognome) VALUES (40, 1, '2026-05-01 09:01:00', 'Rossi')");
  Reopen();
  struct Case {
    const char* typed;
    int32_t transp;  // 0: not found
    const char* box;
  };
  const Case cases[] = {
      {"12", 12, nullptr},         {"rossi", 12, nullptr},
      {"ROSSI", 12, nullptr},      {"0", 0, "Cognome non trovato"},
      {"-5", 0, "Cognome non trovato"}, {"77", 0, "Transponder non trovato"},
      {"Bianchi", 0, "Cognome non trovato"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    db_->selection.transp = -1;
    window_.printEnabled = false;
    prompts_.boxes.clear();
    prompts_.typed = {QString(c.typed)};
    actions_->BBT_cercaClick();
    if (c.transp != 0) {
      EXPECT_EQ(db_->selection.transp, c.transp);
      EXPECT_TRUE(window_.printEnabled);
      EXPECT_EQ(db_->giri->FieldByName("nGiro")->AsInteger(), 2);  // the newest row
      EXPECT_TRUE(prompts_.boxes.empty());
    } else {
      ASSERT_EQ(prompts_.boxes.size(), 1u);
      EXPECT_EQ(prompts_.boxes[0].text, c.box);
    }
  }
  // Text the engine cannot hold searches nothing; Cancel does nothing.
  prompts_.boxes.clear();
  prompts_.typed = {QString::fromUtf8("\xC4\x89"), std::nullopt};
  actions_->BBT_cercaClick();
  actions_->BBT_cercaClick();
  EXPECT_TRUE(prompts_.boxes.empty());
  EXPECT_EQ(laps::SearchNumber("0012"), 12);
  EXPECT_EQ(laps::SearchNumber("12a"), -1);
  EXPECT_EQ(laps::SearchNumber(""), -1);
}

// A settings OK that restarts the decoders: the loops that did not change
// keep their decoder, and the laps running on the finish line go on; when
// the finish line changed, each kart starts a new lap there. Lap numbers go
// on from the lap table either way. Before, every decoder was made again and
// every kart renumbered from lap 1 without its running lap.
TEST_F(LapActionsTest, ASettingsRestartKeepsLapNumbersAndRunningLaps) {
  const decoders::TReaderMakerRow makers[] = {readertest::FakeReader::MakerRow(2)};
  store_->SetInt(platform::kTipoTranspKey, 2);
  Open(makers);
  const struct {
    const char* what;
    const char* changedKey;  // the port the operator changed
    bool finishKept;
    int32_t laps[2];  // of the two passings after the restart
  } cases[] = {
      {"pit-in port", "porta4", true, {3, 4}},
      {"finish line port", "porta1", false, {0, 3}},  // a new lap starts, numbered on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_->SetString("porta1", "1");
    store_->SetString("porta4", "4");
    board_->StartDecoders();
    Sql("DELETE FROM girifree");
    db_->LoadLapCounts(-1);
    for (int second : {1, 11, 21}) Passing(101, second);  // laps 1 and 2; the third runs
    // A reader made again is told by the maker's record, not by its address:
    // a new one often takes the freed one's place.
    const size_t madeBefore = readertest::FakeReader::MadeArgs().size();
    store_->SetString(c.changedKey, "7");
    actions_->RestartDecoders();
    ASSERT_TRUE(board_->HasDecoder(1) && board_->HasDecoder(4));
    std::vector<int> madeAgain;
    const auto made = readertest::FakeReader::MadeArgs();
    for (size_t i = madeBefore; i < made.size(); ++i) madeAgain.push_back(made[i].portRole);
    EXPECT_EQ(madeAgain, std::vector<int>{c.finishKept ? 4 : 1});  // the other loop stays
    EXPECT_EQ(readertest::FakeReader::OfRole(c.finishKept ? 4 : 1)->startTimingCalls, 1);
    Passing(101, 31);
    Passing(101, 41);
    EXPECT_EQ(Count("girifree WHERE transp = 101 AND nGiro = " + std::to_string(c.laps[0])),
              c.finishKept ? 1 : 2);  // the day's first crossing is a lap 0 too
    EXPECT_EQ(Count("girifree WHERE transp = 101 AND nGiro = " + std::to_string(c.laps[1]) +
                    " AND tempo = CAST('00:00:10' AS TIME)"),
              1);
  }
}

// The finish line moved to another P3 decoder: the new one synchronises and
// streams at once, seconds before its timing is started after the others'
// start-up exchanges; every passing it sends is stored. Before, those of the
// gap were dropped without a trace.
TEST_F(LapActionsTest, PassingsOfADecoderMadeAgainAreAllStored) {
  // Both answer every request with a record of its type (a time reply to
  // the time request, texts of a sort to the others).
  p3test::FakeTcpDecoder before, after;
  const uint64_t clock = 7000000000ull;
  std::atomic<bool> streamed{false};
  before.SetResponder(AnswerEveryRequest(clock));
  after.SetResponder([&](const decoders::P3Record& req) {
    std::vector<p3test::Bytes> out = AnswerEveryRequest(clock)(req);
    if (req.Type() == 36 && !streamed.exchange(true))  // right behind its first time reply
      for (uint32_t k = 1; k <= 5; ++k) out.push_back(P3Passing(k, 300 + k, clock + k * 1000000ull));
    return out;
  });
  MoveFinishLine(before, after);
  target_.WaitUntil([&] { return Count("girifree WHERE transp > 300") == 5; }, 10000);
  EXPECT_EQ(Count("girifree WHERE transp > 300"), 5);
  EXPECT_EQ(board_->Decoders()[0]->GetCounters().dropped, 0u);
}

TEST_F(LapActionsTest, PrintDeleteAndSettings) {
  Open();
  for (const char* page : {"PAG_migliori", "PAG_oggi", "PAG_tutti"}) {
    host_.page = page;
    actions_->ACT_stampaExecute();
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"source off", "modal 1", "source on", "today", "modal 0"}));
  // Lap deletion: 6 rebuilds and sends the best laps, 7 does nothing.
  host_.deletionResult = 7;
  actions_->BUT_cancellaClick();
  EXPECT_TRUE(feed_->records.empty());
  host_.deletionResult = 6;
  actions_->BUT_cancellaClick();
  EXPECT_EQ(feed_->records, (std::vector<int>{-1}));
  // Settings: Cancel keeps the decoders; OK restarts them only from deferred work.
  db_->practiceStates[0].transp = 5;
  host_.settingsResult = 2;
  actions_->BBT_setupClick();
  EXPECT_TRUE(window_.deferred.empty());
  db_->client = true;
  host_.settingsResult = 1;
  actions_->BBT_setupClick();
  EXPECT_TRUE(window_.deferred.empty());
  db_->client = false;
  actions_->BBT_setupClick();
  ASSERT_EQ(window_.deferred.size(), 1u);
  EXPECT_EQ(db_->practiceStates[0].transp, 5u);
  window_.RunDeferred();
  EXPECT_EQ(db_->practiceStates[0].transp, 0u);
  EXPECT_EQ(board_->Stats().destroyRefused, 0u);
}

// The finish line moved to another P3 decoder, which reports crossings
// stamped before its first time reply right behind it (0.4 ms and 50 ms
// before, as at every start) and one more after its timing started: all are
// stored, and the kart's next crossing times its lap. Before, each was
// dropped as "at or before the time base", and that next lap had no time.
TEST_F(LapActionsTest, PassingsStampedBeforeANewDecodersFirstTimeReplyAreStored) {
  const uint64_t clock = 7000000000ull;
  p3test::FakeTcpDecoder before, after;
  std::atomic<bool> streamed{false};
  before.SetResponder(AnswerEveryRequest(clock));
  after.SetResponder([&](const decoders::P3Record& req) {
    std::vector<p3test::Bytes> out = AnswerEveryRequest(clock)(req);
    if (req.Type() == 36 && !streamed.exchange(true)) {
      out.push_back(P3Passing(1, 301, clock - 400));
      out.push_back(P3Passing(2, 302, clock - 50000));
    }
    return out;
  });
  MoveFinishLine(before, after);
  after.Send(P3Passing(3, 303, clock - 20000));
  after.Send(P3Passing(4, 301, clock - 400 + 30000000));
  target_.WaitUntil([&] { return Count("girifree WHERE transp > 300") == 4; }, 10000);
  EXPECT_EQ(Count("girifree WHERE transp > 300"), 4);
  EXPECT_EQ(Count("girifree WHERE transp = 301 AND tempo = CAST('00:00:30' AS TIME)"), 1);
  EXPECT_EQ(board_->Decoders()[0]->GetCounters().dropped, 0u);
}

// A port change frees the old finish and pit-in decoders with passings in
// their hands: the finish one blocked handing one over, with more read
// behind it and more unread on its line; the pit-in one holding those that
// came before its timing started. All are stored before the new decoders
// start. Before, the stop cancelled the hand-over and closed the line with
// what was unread, and the held passings went with the reader, with no count
// and no log.
TEST_F(LapActionsTest, APortChangeStoresThePassingsInTheOldDecodersHands) {
  const uint64_t clock = 7000000000ull;
  p3test::FakeTcpDecoder finishBefore, pitBefore, finishAfter, pitAfter;
  for (p3test::FakeTcpDecoder* f : {&finishBefore, &pitBefore, &finishAfter, &pitAfter})
    f->SetResponder(AnswerEveryRequest(clock));
  store_->SetInt(platform::kTipoTranspKey, 4);
  store_->SetString("porta1", finishBefore.HostText());
  store_->SetString("porta4", pitBefore.HostText());
  Open();
  board_->StartDecoders();
  ASSERT_TRUE(board_->HasDecoder(1) && board_->HasDecoder(4));
  board_->Decoders()[0]->StartTiming();  // the pit-in one holds what comes

  window_.panels.erase(4);
  p3test::Bytes pit;
  for (uint32_t k = 1; k <= 3; ++k) {
    const p3test::Bytes f = P3Passing(k, 2000 + k, clock + k * 1000000ull);
    pit.insert(pit.end(), f.begin(), f.end());
  }
  const p3test::Bytes status = p3test::Frame(decoders::P3BodyBuilder(2).U32(1, 12));
  pit.insert(pit.end(), status.begin(), status.end());
  ASSERT_TRUE(pitBefore.Send(pit));
  // Its status comes after the passings: they are held by then.
  ASSERT_TRUE(target_.WaitUntil([&] { return window_.panels.count(4) > 0; }, 10000));

  // 60 passings of 45 bytes: more than the reader takes in one read.
  p3test::Bytes burst;
  for (uint32_t k = 1; k <= 60; ++k) {
    const p3test::Bytes f = P3Passing(k, 1000 + k, clock + k * 1000000ull);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(finishBefore.Send(burst));
  const std::string finishRows = "girifree WHERE transp > 1000 AND transp < 2000";
  ASSERT_TRUE(target_.WaitUntil([&] { return Count(finishRows) == 1; }, 10000));
  pollfd next{target_.WakeFd(), POLLIN, 0};  // the second waits to be handed over
  ASSERT_EQ(poll(&next, 1, 5000), 1);

  store_->SetString("porta1", finishAfter.HostText());
  store_->SetString("porta4", pitAfter.HostText());
  actions_->RestartDecoders();
  EXPECT_EQ(Count(finishRows), 60);
  EXPECT_EQ(Count("girifree WHERE transp > 2000 AND tipo = 1"), 3);
  EXPECT_EQ(board_->Stats().destroyRefused, 0u);
}

}  // namespace

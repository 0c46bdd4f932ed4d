// The operator at a live track, through the widgets a hand touches: a right
// click on a lap row opens the grid's menu, an entry is chosen with the
// mouse, and the reader thread delivers passings of another kart while the
// menu and the question are open. What the action named is what changes; the
// operator's row stays selected. Also: a failed start-up offers the settings
// dialog before the program ends.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMenu>
#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

#include "dbengine/components/Query.h"
#include "platform/SettingKeys.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/UserInput.h"
#include "ui/FormImposta.h"
#include "ui/LapGrid.h"
#include "ui/OperatorActions.h"

namespace uitest {
namespace {

using platform::TAnswer;

class OperatorWindowTest : public MainWindowTest {
 protected:
  ~OperatorWindowTest() override { ops_.reset(); }

  // A finish-line reader and both pit readers, manual pit entries allowed;
  // `rows` are written before the window opens.
  void Open(const std::vector<std::string>& rows) {
    Set("tipoTransp", "2");
    for (int role : {1, 4, 5}) Set("porta" + std::to_string(role), std::to_string(role));
    store_->SetBool(platform::kManpitKey, true);
    ASSERT_TRUE(Start());
    for (const std::string& r : rows)
      Sql("INSERT INTO girifree (transp, tempo, data, flStampa, tipo, nGiro, hits, strength) VALUES (" + r + ")");
    db_->giri->Refresh();
    db_->ownDriverArchive = true;
    MakeWindow();
    ops_ = std::make_unique<ui::TOperatorActions>(
        ui::TOperatorParts{*window_, *db_, *store_, prompts_, targets_, *lang_, nullptr, &print_});
    window_->resize(1024, 700);
    window_->show();
    QCoreApplication::processEvents();
    grid_ = window_->Grid(1);
    ASSERT_EQ(MadeReaders().size(), 3u);
  }

  // A passing of `transp` at the finish line, from the reader's own thread;
  // the window thread's loop turns until the lap engine has handled it.
  void Deliver(uint32_t transp) {
    ms_ += 61000;
    std::atomic<bool> done{false};
    std::thread reader([&, ms = ms_] {
      MadeReaders()[0]->Pass(transp, ms);
      done = true;
    });
    PumpUntil([&] { return done.load(); });
    reader.join();
  }

  QString Cell(int row, const char* key) {
    return grid_->model()->index(row, grid_->ColumnOf(key)).data().toString();
  }
  int RowOf(const QString& transp, const QString& pit) {
    for (int r = 0; r < grid_->model()->rowCount(); ++r)
      if (Cell(r, "transp") == transp && Cell(r, "tipo") == pit) return r;
    return -1;
  }
  // The transponder and pit kind of the row the grid shows selected.
  QString Selected() {
    const QModelIndexList rows = grid_->selectionModel()->selectedRows();
    if (rows.size() != 1) return "none";
    return Cell(rows[0].row(), "transp") + " " + Cell(rows[0].row(), "tipo");
  }

  // A right click on a row: the press selects it, the context request opens
  // the grid's menu.
  void RightClick(int row) {
    const QPoint at = grid_->visualRect(grid_->model()->index(row, grid_->ColumnOf("transp"))).center();
    Press(grid_->viewport(), at, Qt::RightButton);
    Release(grid_->viewport(), at, Qt::RightButton);
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, grid_->viewport()->mapToGlobal(at));
    QApplication::sendEvent(grid_->viewport(), &menuEvent);
  }
  // A click on a menu entry, the hand moving there first.
  void Choose(QMenu* menu, QAction* entry) {
    ASSERT_TRUE(menu->isVisible());
    ASSERT_TRUE(entry->isVisible() && entry->isEnabled()) << entry->objectName().toStdString();
    const QPoint at = menu->actionGeometry(entry).center();
    MoveTo(menu, at);
    Press(menu, at);
    Release(menu, at);
  }
  int Count(const std::string& where) {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetSessionName("Korvex");
    q.SetDatabaseName("Korvex");
    q.SetSQL("SELECT COUNT(*) AS n FROM " + where);
    q.Open();
    return q.FieldByName("n")->AsInteger();
  }

  std::unique_ptr<ui::TOperatorActions> ops_;
  ui::LapGrid* grid_ = nullptr;
  uint32_t ms_ = 3600000;
};

const std::vector<std::string> kRows = {
    "101, '00:00:44.100', '2026-01-01 09:00:00', false, 0, 1, 50, 120",
    "101, '00:00:00.000', '2026-01-01 09:01:00', false, 2, 0, -1, -1",  // 101's pit OUT
    "102, '00:00:42.900', '2026-01-01 09:02:00', false, 0, 1, 50, 120",
};

// The deletion of 101's pit OUT, with 102 crossing while the menu is open and
// again while the question is: 101's pit row goes, every row of 102 stays.
TEST_F(OperatorWindowTest, PitDeletionFromTheMenuDeletesTheRowItNamed) {
  Open(kRows);
  const int pit = RowOf("101", "OUT");
  ASSERT_GE(pit, 0);
  RightClick(pit);
  EXPECT_EQ(db_->selection.transp, 101);
  QMenu* menu = ops_->Actions().LMDPopupMenu1();
  ASSERT_TRUE(menu->isVisible());
  Deliver(102);
  EXPECT_EQ(Selected(), "101 OUT");  // the new lap did not move the selection
  prompts_.answers = {TAnswer::Ok};
  prompts_.onShow = [&] {
    Deliver(102);
    EXPECT_EQ(Selected(), "101 OUT");
  };
  Choose(menu, ops_->Actions().ACT_cancellaPit);
  prompts_.onShow = nullptr;
  ASSERT_EQ(prompts_.boxes.size(), 1u);
  EXPECT_EQ(prompts_.boxes[0].text, "101\nConfermi la cancellazione del Pit OUT?");
  EXPECT_EQ(Count("girifree WHERE transp = 101 AND tipo = 2"), 0);
  EXPECT_EQ(Count("girifree WHERE transp = 101"), 1);
  EXPECT_EQ(Count("girifree WHERE transp = 102"), 3);
  EXPECT_EQ(Count("girifree WHERE transp = 102 AND tempo = '00:00:42.900'"), 1);
}

// The name entry with 102 crossing while its box is open: the selection stays
// on 101 with the names just typed, so the next action aims at 101 too.
TEST_F(OperatorWindowTest, NameEntryKeepsTheSelectionForTheNextAction) {
  Open(kRows);
  const int lap = RowOf("101", "");
  ASSERT_GE(lap, 0);
  RightClick(lap);
  prompts_.typed = {QString("Rossi;Mario")};
  prompts_.onInput = [&] { Deliver(102); };
  Choose(ops_->Actions().LMDPopupMenu1(), ops_->Actions().ACT_nome);
  prompts_.onInput = nullptr;
  ASSERT_EQ(prompts_.inputs.size(), 1u);
  EXPECT_EQ(prompts_.inputs[0].caption, "Transponder: 101");
  EXPECT_EQ(db_->selection.transp, 101);
  EXPECT_EQ(window_->StatusText(2), "n. 101  Rossi Mario");
  EXPECT_EQ(Selected(), "101 ");
  // The next disable, from the menu on the selected row, is 101's.
  prompts_.answers = {TAnswer::Ok};
  prompts_.onShow = [&] { Deliver(102); };
  RightClick(RowOf("101", ""));
  Choose(ops_->Actions().LMDPopupMenu1(), ops_->Actions().Disabilita1);
  prompts_.onShow = nullptr;
  EXPECT_EQ(prompts_.boxes.back().text, "Confermi la disabilitazione del n.: 101 (Rossi Mario)?");
  EXPECT_EQ(Count("blacklist WHERE transp = 101"), 1);
  EXPECT_EQ(Count("blacklist"), 1);
}

// The race grid's name entry names the kart whose row the menu opened on,
// though race passings move the race table to other karts' rows meanwhile.
TEST_F(OperatorWindowTest, RaceMenuNamesTheRowItOpenedOn) {
  Open({});
  window_->ACT_garaExecute();
  MadeReaders()[0]->Pass(0xFFFFFFFFu, 3600000);  // the start signal
  Deliver(101);
  Deliver(102);
  window_->ShowPage("PAG_gara");
  grid_ = window_->Grid(6);
  int row = -1;
  for (int r = 0; r < grid_->model()->rowCount(); ++r)
    if (Cell(r, "transp") == "101") row = r;
  ASSERT_GE(row, 0);
  RightClick(row);
  QMenu* menu = ops_->Actions().LMDPopupMenu3();
  ASSERT_TRUE(menu->isVisible());
  Deliver(102);  // 102's race row is written: the race table moves there
  prompts_.typed = {QString("Bianchi;Anna")};
  prompts_.onInput = [&] { Deliver(102); };
  Choose(menu, ops_->Actions().MenuItem5);
  prompts_.onInput = nullptr;
  ASSERT_EQ(prompts_.inputs.size(), 1u);
  EXPECT_EQ(prompts_.inputs[0].caption, "Transponder: 101");
  prompts_.answers = {TAnswer::Yes};
  window_->ACT_garaExecute();
}

// A lap table that cannot be read fails the start-up: the warning, then the
// settings dialog (the archive path can be corrected there), then the end.
TEST_F(OperatorWindowTest, FailedStartUpOffersTheSettingsBeforeTheEnd) {
  ASSERT_TRUE(Start());
  MakeWindow();
  ops_ = std::make_unique<ui::TOperatorActions>(
      ui::TOperatorParts{*window_, *db_, *store_, prompts_, targets_, *lang_, nullptr, &print_});
  db_->giri->Close();
  bool settingsShown = false;
  size_t boxesBefore = 99;
  QObject scope;  // the check must not outlive the locals it reaches
  QTimer::singleShot(0, &scope, [&] {
    auto* dialog = dynamic_cast<ui::TFormImposta*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    settingsShown = true;
    boxesBefore = prompts_.boxes.size();
    dialog->EDI_archivi->setText(QString::fromStdString(home_.Path("data2")));
    dialog->BBT_ok->click();
  });
  window_->FormShow();
  EXPECT_TRUE(window_->startupFailed());
  EXPECT_TRUE(settingsShown);
  EXPECT_EQ(boxesBefore, 1u);  // the warning came first
  EXPECT_EQ(prompts_.boxes[0].text, "Verificare il percorso degli archivi");
  EXPECT_EQ(store_->GetString(platform::kPathDBKey, ""), home_.Path("data2"));
  EXPECT_EQ(RunLoop(), 0);
}

}  // namespace
}  // namespace uitest

// The main window as a whole over a real data module: start-up on a master
// and a client copy, the live all-laps grid fed by a reader thread, the stop
// on the way out, persistence, and outside text shown literally.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>
#include <thread>

#include "laps/DecoderBoard.h"
#include "laps/LapEngine.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ModelSignals.h"
#include "ui/AntennaPanelWidget.h"
#include "ui/LapGrid.h"
#include "ui/RaceBar.h"

namespace uitest {
namespace {

using platform::TAnswer;

TEST_F(MainWindowTest, MasterStartsItsDecodersAndPublishesThem) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  Set("porta4", "4");
  MakeWindow();
  ASSERT_EQ(MadeReaders().size(), 2u);
  const char* expected[] = {"1", "0", "0", "1", "0"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(db_->ReadSetting("ser" + std::to_string(i), "?"), expected[i]) << i;
  EXPECT_EQ(db_->ReadSetting("typeD", "?"), "2");
  EXPECT_EQ(window_->windowTitle(), "Korvex Splindar");
  EXPECT_TRUE(window_->Pages()->isTabVisible(5));
  EXPECT_FALSE(window_->AntennaPanel(1)->isHidden());
  EXPECT_TRUE(window_->AntennaPanel(2)->isHidden());
  // A loop's panel shows with its first status; one without a decoder stays hidden.
  EXPECT_TRUE(window_->AntennaPanel(4)->isHidden());
  EXPECT_EQ(window_->StatusText(4), db_->localServer ? "RevaZEDE" : "");
  EXPECT_EQ(window_->LAB_stato()->Text(), "-");
}

TEST_F(MainWindowTest, ClientCopyReadsTheMastersSetUpAndStartsNothing) {
  struct Case {
    const char* typeD;  // nullptr: none stored
    int expected;
  } cases[] = {{nullptr, 0}, {"x", 3}, {"4", 4}};
  for (const Case& c : cases) {
    Set("client", "true");
    Set("porta1", "1");
    Set("tipoTransp", "2");
    ASSERT_TRUE(Start());
    db_->WriteSetting("ser2", "1");
    if (c.typeD) db_->WriteSetting("typeD", c.typeD);
    MakeWindow();
    EXPECT_TRUE(MadeReaders().empty());
    EXPECT_EQ(window_->Board().masterDecoderType(), c.expected);
    EXPECT_EQ(window_->Board().masterPorts(), (std::array<bool, 5>{false, false, true, false, false}));
    EXPECT_EQ(window_->windowTitle(), "Korvex Splindar - Client");
    EXPECT_FALSE(window_->Pages()->isTabVisible(5));
    for (int role = 1; role <= 5; ++role) EXPECT_TRUE(window_->AntennaPanel(role)->isHidden());
    EXPECT_EQ(window_->StatusText(4), db_->localServer ? "RevaZEDE" : "Client");
    window_->FormClose();
    EXPECT_FALSE(window_->Stopped());  // a client copy stops nothing
    window_.reset();
    Stop();
  }
}

// Passings from a reader thread become rows at the top of the shown all-laps
// grid, one insert each, without a model reset.
TEST_F(MainWindowTest, LivePassingsInsertRowsAtTheTop) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  MakeWindow();
  window_->show();
  ASSERT_EQ(MadeReaders().size(), 1u);
  ui::LapGrid* all = window_->Grid(1);
  const int before = all->model()->rowCount();
  uitest::ModelSignals seen(all->Model());
  std::atomic<int> handled{0};
  std::thread reader([&] {
    for (uint32_t i = 0; i < 3; ++i)
      if (MadeReaders()[0]->Pass(4711, 10000 + i * 61000)) ++handled;
  });
  PumpUntil([&] { return handled.load() == 3; });
  reader.join();
  EXPECT_EQ(all->model()->rowCount(), before + 3);
  EXPECT_EQ(seen.inserts, 3);
  EXPECT_EQ(seen.resets, 0);
  const int transp = all->ColumnOf("transp");
  EXPECT_EQ(all->model()->index(0, transp).data().toString(), "4711");
  window_->FormClose();
  EXPECT_TRUE(window_->Stopped());
}

// Passings back to back change the window far more often than it repaints:
// a change soon after a repaint waits for the grids' gap, and that one
// repaint shows every change made meanwhile.
TEST_F(MainWindowTest, ChangesSoonAfterARepaintShowTogetherOnceTheGapHasPassed) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  MakeWindow();
  window_->show();
  ASSERT_TRUE(window_->AntennaPanel(1)->isVisible());
  struct Paints : QObject {
    QElapsedTimer clock;
    std::vector<std::pair<qint64, QObject*>> seen;  // when, what
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Paint) seen.emplace_back(clock.elapsed(), watched);
      return false;
    }
  } paints;
  paints.clock.start();
  QLabel* transp = window_->AntennaPanel(1)->Transp();
  QLabel* count = window_->findChild<QLabel*>("StatusBar1_0");
  ASSERT_NE(count, nullptr);
  for (QObject* label : {static_cast<QObject*>(transp), static_cast<QObject*>(count)}) label->installEventFilter(&paints);
  const auto paintedAt = [&](QObject* label) {
    for (const auto& [at, what] : paints.seen)
      if (what == label) return at;
    return qint64{-1};
  };
  PumpUntil([&] { return paintedAt(transp) >= 0; });  // shown
  paints.seen.clear();
  window_->SetTransponderLabel(1, "101");
  PumpUntil([&] { return paintedAt(transp) >= 0; });
  const qint64 first = paintedAt(transp);
  paints.seen.clear();
  window_->SetTransponderLabel(1, "202");
  window_->ShowStatusText(0, "Laps: 7");
  PumpUntil([&] { return paintedAt(transp) >= 0 && paintedAt(count) >= 0; });
  // The gap runs from one repaint's start to the next; a label is painted a
  // little after its repaint starts, later in a repaint that has more to
  // draw, so paint to paint may come out a few ms short on a busy machine.
  constexpr qint64 kLabelPlaceInARepaintMs = 3;
  EXPECT_GE(paintedAt(transp) - first, ui::LapGrid::kRepaintGapMs - kLabelPlaceInARepaintMs);
  EXPECT_GE(paintedAt(count) - first, ui::LapGrid::kRepaintGapMs - kLabelPlaceInARepaintMs);
  EXPECT_EQ(transp->text(), "202");
  EXPECT_EQ(window_->StatusText(0), "Laps: 7");
}

// A lap table that cannot be read fails the start-up: the warning, the rest
// of the show handler, and an end that waits for the loop.
TEST_F(MainWindowTest, FailedStartUpWarnsAndEndsAtTheLoop) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  Set("pubblic", "1");
  MakeWindow();
  db_->giri->Close();
  window_->FormShow();
  EXPECT_TRUE(window_->startupFailed());
  ASSERT_FALSE(prompts_.boxes.empty());
  EXPECT_EQ(prompts_.boxes[0].text, "Verificare il percorso degli archivi");
  EXPECT_FALSE(window_->findChild<QPushButton*>("BUT_cancella")->isEnabled());
  EXPECT_FALSE(window_->findChild<QPushButton*>("BBT_setup")->isEnabled());
  EXPECT_EQ(MadeReaders()[0]->startTimingCalls, 1);  // the rest still ran
  EXPECT_EQ(RunLoop(), 0);
}

// The lap count shows from the start, also with one row (nothing to scroll).
TEST_F(MainWindowTest, LapCountShowsFromTheStart) {
  ASSERT_TRUE(Start());
  Sql("INSERT INTO girifree (transp, nGiro, data) VALUES (7, 1, '2025-12-09 09:00:00')");
  db_->giri->Refresh();
  MakeWindow();
  window_->FormShow();
  EXPECT_EQ(window_->StatusText(0), "Laps: 1");
}

// The window comes back where its frame was and at its size: the frame's
// place and the inside's size are kept, not a geometry that a start moves
// down by the frame.
TEST_F(MainWindowTest, WindowPlaceSurvivesRestarts) {
  MakeWindow();
  window_->resize(880, 620);
  window_->move(40, 30);
  window_->show();
  const QPoint place = window_->pos();
  const QSize size = window_->size();
  for (int start = 0; start < 3; ++start) {
    window_->SaveState();
    window_.reset();
    MakeWindow();
    window_->show();
    EXPECT_EQ(window_->pos(), place) << start;
    EXPECT_EQ(window_->size(), size) << start;
  }
  QSettings saved(QString::fromStdString(home_.Path("layout.ini")), QSettings::IniFormat);
  EXPECT_TRUE(saved.contains("FORM_nomi/pos"));
  EXPECT_FALSE(saved.contains("FORM_nomi/geometry"));
}

// A long address in an antenna panel is cut at the panel's edge; the
// captions keep their room.
TEST_F(MainWindowTest, AntennaCaptionsKeepTheirRoom) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  MakeWindow();
  window_->show();
  laps::AntennaPanel p;
  p.satelliteVisible = true;  // a decoder whose clock follows the satellites
  p.noise = "12";
  window_->SetAntennaPanel(1, p);
  window_->SetAddressLabel(1, "192.168.100.200:5403");
  QCoreApplication::processEvents();
  for (QLabel* label : window_->AntennaPanel(1)->findChildren<QLabel*>()) {
    if (!label->text().endsWith(':')) continue;
    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
  }
}

// The port of a loop reads whole in its panel: a decoder's address with its
// port number, a device path. Before, "127.0.0.1:54031" showed as
// "127.0.0.1:5".
TEST_F(MainWindowTest, APortReadsWholeInItsPanel) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  MakeWindow();
  window_->show();
  QLabel* addr = window_->AntennaPanel(1)->Addr();
  for (const char* port : {"127.0.0.1:54031", "192.168.100.200", "Com. /dev/ttyUSB0", "192.168.1.20:5403"}) {
    window_->SetAddressLabel(1, port);
    QCoreApplication::processEvents();
    EXPECT_GE(addr->width(), addr->fontMetrics().horizontalAdvance(addr->text())) << port;
    EXPECT_LE(addr->mapTo(window_->AntennaPanel(1), QPoint(addr->width(), 0)).x(),
              window_->AntennaPanel(1)->width()) << port;
    EXPECT_EQ(addr->toolTip(), port);
  }
}

TEST_F(MainWindowTest, CloseAsksAndStopsOnlyOnYes) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  MakeWindow();
  window_->show();
  prompts_.answers = {TAnswer::No};
  window_->close();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->Stopped());
  EXPECT_TRUE(window_->Board().HasDecoder(1));
  ASSERT_EQ(prompts_.boxes.size(), 1u);
  EXPECT_EQ(prompts_.boxes[0].text, "Confermi l'uscita dal programma?");
  prompts_.answers = {TAnswer::Yes};
  window_->close();
  EXPECT_TRUE(window_->Stopped());
  EXPECT_FALSE(window_->Board().HasDecoder(1));
  EXPECT_EQ(RunLoop(), 0);  // the close ends the application's loop
}

// A close that comes while a message is being handled stops nothing until
// the handling returned; then the stop runs once.
TEST_F(MainWindowTest, StopInsideAHandlerWaitsForItsEnd) {
  Set("tipoTransp", "2");
  Set("porta1", "1");
  MakeWindow();
  bool stoppedInside = true;
  auto probe = targets_.MakeTarget([&](uint32_t, platform::WParam, platform::LParam) {
    window_->FormClose();
    stoppedInside = window_->Stopped();
  });
  probe->Post(1, 0, 0);
  PumpUntil([&] { return window_->Stopped(); });
  EXPECT_FALSE(stoppedInside);
  EXPECT_FALSE(window_->Board().HasDecoder(1));
}

TEST_F(MainWindowTest, PersistedControlsAndGridLayoutSurviveARestart) {
  MakeWindow();
  window_->CHB("CHB_stampaAuto")->setChecked(false);
  window_->CHB("CHB_pagato")->setChecked(true);
  window_->EDI("EDI_chiusura")->setValue(20);
  window_->EDI("EDI_tDurata")->setValue(12);
  QHeaderView* header = window_->Grid(1)->horizontalHeader();
  header->moveSection(4, 3);
  window_->Grid(1)->setColumnHidden(window_->Grid(1)->ColumnOf("categ"), true);
  window_->resize(900, 640);
  window_->SaveState();
  window_.reset();
  MakeWindow();
  window_->FormShow();
  EXPECT_FALSE(window_->CHB("CHB_stampaAuto")->isChecked());
  EXPECT_TRUE(window_->CHB("CHB_pagato")->isChecked());
  EXPECT_EQ(window_->EDI("EDI_chiusura")->value(), 20);
  EXPECT_EQ(window_->EDI("EDI_tDurata")->value(), 12);
  // The optional columns follow the decoders afterwards; the rest as left.
  EXPECT_EQ(window_->Grid(1)->horizontalHeader()->visualIndex(4), 3);
  EXPECT_EQ(window_->Grid(1)->horizontalHeader()->visualIndex(3), 4);
  EXPECT_TRUE(window_->Grid(1)->isColumnHidden(window_->Grid(1)->ColumnOf("categ")));
  EXPECT_EQ(window_->size(), QSize(900, 640));
}

// Text from a decoder or the archive is shown as it is, never as markup.
TEST_F(MainWindowTest, OutsideTextShowsLiterally) {
  const std::string markup = "<b>x</b><img src=\"file:///etc/hostname\">";
  MakeWindow();
  window_->SetSelectionText("n. 1  " + markup + " Rossi");
  QLabel* panel2 = window_->findChild<QLabel*>("StatusBar1_2");
  ASSERT_NE(panel2, nullptr);
  EXPECT_EQ(panel2->textFormat(), Qt::PlainText);
  EXPECT_EQ(panel2->text().toStdString(), "n. 1  " + markup + " Rossi");
  laps::AntennaPanel p;
  p.hint = markup;
  p.noise = markup;
  window_->SetAntennaPanel(1, p);
  EXPECT_EQ(window_->AntennaPanel(1)->toolTip(), QString::fromStdString(markup).toHtmlEscaped());
  EXPECT_EQ(window_->AntennaPanel(1)->Noise()->textFormat(), Qt::PlainText);
  window_->ShowWarning(markup);
  ASSERT_FALSE(prompts_.boxes.empty());
  EXPECT_EQ(prompts_.boxes.back().text.toStdString(), markup);
}

TEST_F(MainWindowTest, TypedTextEngineCannotHoldIsRefused) {
  MakeWindow();
  prompts_.typed = {QString::fromUtf8("Ros\xE2\x98\x83i")};  // a snowman
  std::string value = "old";
  EXPECT_FALSE(window_->InputBox("Nome", "Nome?", value));
  EXPECT_EQ(value, "old");
  ASSERT_FALSE(prompts_.boxes.empty());
  EXPECT_TRUE(prompts_.boxes.back().text.contains(QString::fromUtf8("\xE2\x98\x83")));
  prompts_.typed = {QString::fromUtf8("Citt\xC3\xA0")};
  EXPECT_TRUE(window_->InputBox("Nome", "Nome?", value));
  EXPECT_EQ(value, "Citt\xE0");
}

}  // namespace
}  // namespace uitest

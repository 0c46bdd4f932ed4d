// The operator's windows inside the program, made as the program makes them:
// the grids' menus show with their texts, and every dialog the right panel
// and the menus open shows and closes: lap deletion, settings (its decoder
// search answered by a P3 decoder on loopback), the scanner port from the
// settings, the pit time. Cancelled, none of them changes a lap.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "platform/SettingKeys.h"
#include "tests/support/readers/P3Fakes.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ScreenShots.h"
#include "ui/DiscoveryTree.h"
#include "ui/FormCancella.h"
#include "ui/FormImposta.h"
#include "ui/LapGrid.h"
#include "ui/OperatorActions.h"
#include "ui/PitManDialog.h"
#include "ui/ScannerPortDialog.h"

namespace {

class ProgramDialogs : public uitest::MainWindowTest {
 protected:
  ~ProgramDialogs() override { actions_.reset(); }

  // A finish-line reader and both pit readers, manual pit entries allowed;
  // `fill` writes rows once the data module runs, before the window opens.
  void Open(const std::function<void()>& fill) {
    Set("tipoTransp", "2");
    for (int role : {1, 4, 5}) Set("porta" + std::to_string(role), std::to_string(role));
    store_->SetBool(platform::kManpitKey, true);
    store_->SetString(platform::kP3BroadcastAddressKey, "127.0.0.1");
    store_->SetString(platform::kP3DiscoveryPortKey, std::to_string(p3_.Port()));
    store_->SetString(platform::kP3DiscoveryLocalPortKey, std::to_string(p3test::FreeUdpPort()));
    ASSERT_TRUE(Start());
    fill();
    MakeWindow();
    actions_ = std::make_unique<ui::TOperatorActions>(
        ui::TOperatorParts{*window_, *db_, *store_, prompts_, targets_, *lang_, nullptr, &print_});
    window_->resize(1024, 700);
    window_->show();
  }

  int Laps() {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetSessionName("Korvex");
    q.SetDatabaseName("Korvex");
    q.SetSQL("SELECT COUNT(*) AS n FROM girifree");
    q.Open();
    return q.FieldByName("n")->AsInteger();
  }

  // Runs `open`, which shows a modal dialog of type D; `inside` runs in it,
  // then it is pictured as `shot` and closed. True when such a dialog showed.
  template <class D>
  bool InModal(const char* shot, const std::function<void()>& open, const std::function<void(D&)>& inside = {}) {
    bool shown = false;
    QObject scope;  // the check must not outlive the locals it reaches
    QTimer::singleShot(0, &scope, [&] {
      auto* dialog = dynamic_cast<D*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      shown = true;
      if (inside) inside(*dialog);
      uitest::SaveShot(*dialog, shot);
      dialog->reject();
    });
    open();
    return shown;
  }

  // The texts of the visible entries of the menu the grid's context request
  // opens on its first row; the menu is pictured and closed.
  QStringList MenuOn(ui::LapGrid* grid, QMenu* menu, const char* shot) {
    const QRect row = grid->visualRect(grid->model()->index(0, 1));
    emit grid->customContextMenuRequested(row.center());
    QStringList texts;
    if (!menu->isVisible()) return texts;
    for (QAction* a : menu->actions())
      if (a->isVisible() && !a->isSeparator()) texts << a->text();
    uitest::SaveShot(*menu, shot);
    menu->close();
    return texts;
  }

  p3test::FakeUdpDecoder p3_;
  std::unique_ptr<ui::TOperatorActions> actions_;
};

TEST_F(ProgramDialogs, MenusShowTheirTextsAndDialogsOpenAndClose) {
  Open([&] {
    Sql("INSERT INTO girifree (transp, tempo, interm1, data, flStampa, tipo, nGiro, nome, cognome) "
        "VALUES (7, '00:00:44.200', '00:00:00.000', '2025-12-09 09:00:00', false, 0, 1, 'Mario', 'Rossi')");
    Sql("INSERT INTO blacklist (transp) VALUES (9)");
    db_->giri->Refresh();
    db_->blackList->Refresh();
  });
  ASSERT_EQ(uitest::MadeReaders().size(), 3u);
  ASSERT_EQ(window_->Grid(1)->model()->rowCount(), 1);
  QCoreApplication::processEvents();
  uitest::SaveShot(*window_, "main-window");
  const int laps = Laps();

  // The all-laps grid's menu, the pit entries shown for the pit readers.
  ui::TLapActions& a = actions_->Actions();
  EXPECT_EQ(MenuOn(window_->Grid(1), a.LMDPopupMenu1(), "menu-all-laps"),
            (QStringList{"Disabilita", "Abilita", "Cancella Giri", "Inserimento Nome", "Inserimento Pit IN",
                         "Inserimento Pit OUT", "Cancellazione Pit"}));
  window_->ShowPage("PAG_blackList");
  EXPECT_EQ(MenuOn(window_->Grid(5), a.LMDPopupMenu2(), "menu-black-list"),
            (QStringList{"Riabilita", "Riabilita Tutti"}));
  window_->ShowPage("PAG_tutti");

  // The right panel's delete button: the lap-deletion dialog.
  EXPECT_TRUE(InModal<ui::TFormCancella>("dialog-lap-deletion",
                                         [&] { window_->findChild<QPushButton*>("BUT_cancella")->click(); }));

  // The settings button: the settings dialog, its search for P3 decoders
  // answered on loopback, and from it the scanner port dialog.
  p3_.SetResponder([](const decoders::P3Record& r) -> std::vector<p3test::Bytes> {
    if (r.Type() != 3) return {};
    const uint8_t mac[4] = {0x56, 0x34, 0x12, 0x00};
    decoders::P3BodyBuilder v(3);
    p3test::Text(v, 2, "Finish <b>line</b>");
    p3test::Text(v, 3, "1.7");
    v.U32(4, 951782400).Bytes(0x81, mac, 4);
    return {p3test::Frame(v)};
  });
  bool portDialog = false;
  QString found;
  EXPECT_TRUE(InModal<ui::TFormImposta>(
      "dialog-settings", [&] { window_->findChild<QPushButton*>("BBT_setup")->click(); },
      [&](ui::TFormImposta& settings) {
        settings.CBX_transponder->setCurrentIndex(settings.CBX_transponder->findData(4));
        settings.CBX_porta1DblClick();
        if (!p3_.WaitReceived(3)) return;
        uitest::PumpUntil([&] { return p3_.Answered() >= 3; });
        ticks_.Advance(3001);
        uitest::PumpUntil([&] { return settings.TRV_trova->topLevelItemCount() > 0; });
        found = settings.TRV_trova->topLevelItem(0)->text(0);
        settings.TRV_trova->expandAll();
        portDialog = InModal<ui::TScannerPortDialog>("dialog-scanner-port", [&] { settings.Button1->click(); });
      }));
  EXPECT_EQ(found, "\"Finish <b>line</b>\" - IP:");
  EXPECT_TRUE(portDialog);

  // The pit entry of the menu: the pit-time dialog; cancelled, nothing stored.
  db_->selection.transp = 7;
  EXPECT_TRUE(InModal<ui::TDLG_pitMan>("dialog-pit-time", [&] { a.ACT_pitIn->trigger(); }));

  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(Laps(), laps);
  EXPECT_TRUE(prompts_.boxes.empty()) << prompts_.boxes[0].text.toStdString();
}

}  // namespace

// The operator's side wired to a real main window: the scanner opens from
// "comScanner" and posts to the print window's target, the grids get their
// menus, the buttons open their dialogs, and a language change reaches the
// window and the menus.
#include "ui/OperatorActions.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "platform/PseudoTerminal.h"
#include "platform/SettingKeys.h"
#include "tests/ui/MainWindowFixture.h"
#include "ui/BarcodeScanner.h"
#include "ui/LapGrid.h"
#include "ui/MainWindow.h"

namespace {

class OperatorActionsTest : public uitest::MainWindowTest {
 protected:
  ~OperatorActionsTest() override { ops_.reset(); }
  void MakeAll() {
    MakeWindow();
    ops_ = std::make_unique<ui::TOperatorActions>(
        ui::TOperatorParts{*window_, *db_, *store_, prompts_, targets_, *lang_, nullptr, &print_});
  }
  std::unique_ptr<ui::TOperatorActions> ops_;
};

TEST_F(OperatorActionsTest, WiredToTheWindow) {
  platform::PseudoTerminal pty;
  Set(platform::ComDeviceKey(4), pty.SlavePath());
  Set(platform::kComScannerKey, "4");
  MakeAll();
  EXPECT_TRUE(ops_->Scanner().IsOpen());
  EXPECT_EQ(ops_->Scanner().Port(), 4);
  for (int grid : {1, 5, 6}) EXPECT_EQ(window_->Grid(grid)->contextMenuPolicy(), Qt::CustomContextMenu) << grid;
  EXPECT_EQ(ops_->CurrentPage(), "PAG_tutti");
  // The delete button opens the lap-deletion dialog; closed, nothing follows.
  int shown = 0;
  QObject scope;  // the check must not outlive the locals it reaches
  QTimer::singleShot(0, &scope, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      ++shown;
      modal->close();
    }
  });
  window_->findChild<QPushButton*>("BUT_cancella")->click();
  EXPECT_EQ(shown, 1);
  // The language reaches the menus.
  ops_->SetActiveLanguage(2);
  EXPECT_EQ(lang_->Language(), 2);
  EXPECT_EQ(ops_->Actions().Disabilita1->text(), "Disable");
}

// A notice of the data module follows a language switch and reads whole,
// the window at its narrowest. Before, it stayed in the start-up language
// and was cut at the status bar's edge.
TEST_F(OperatorActionsTest, NoticesFollowTheLanguageAndReadWhole) {
  MakeAll();
  window_->show();
  window_->resize(window_->minimumSize());
  db_->ShowNotice("IDS_4", false);
  auto* notice = window_->findChild<QLabel*>("StatusBar1_5");
  ASSERT_NE(notice, nullptr);
  const struct {
    int language;
    const char* text;
  } cases[] = {
      {2, "This copy is not following its master: the laps shown may be out of date"},
      {1, "La copia non segue il master: i giri mostrati possono non essere aggiornati"},
  };
  for (const auto& c : cases) {
    ops_->SetActiveLanguage(c.language);
    QCoreApplication::processEvents();
    EXPECT_EQ(notice->text().toStdString(), c.text);
    ASSERT_TRUE(notice->isVisible());
    const QRect room = notice->contentsRect();
    const QRect needed =
        notice->fontMetrics().boundingRect(QRect(0, 0, room.width(), 10000), Qt::TextWordWrap, notice->text());
    EXPECT_LE(needed.width(), room.width()) << c.text;
    EXPECT_LE(needed.height(), room.height()) << c.text;
    EXPECT_LE(notice->mapTo(window_.get(), QPoint(notice->width(), 0)).x(), window_->width());
  }
  db_->ShowNotice("", false);
  EXPECT_FALSE(notice->isVisible());
}

}  // namespace

// The program's entry, in the order the program has always started:
//  1. the application object and the start tick;
//  2. the single-instance guard, before anything opens a table or a port
//     (a second copy shows the text, raises the first and returns 0);
//  3. the start-up window, shown and painted;
//  4. the data module (its failure ends with exit code 1), the lap feed, the
//     main window (its creation starts the decoders, whose start-up waits
//     repaint the start-up window), the print window, then the dialogs and
//     actions that print through it;
//  5. the rest of the start-up window's 3000 ms, slept without the loop;
//  6. the main window shown (its show handler runs once, before the loop)
//     and the loop; every way out (confirmed close, start-up failure,
//     SIGTERM/SIGINT) ends with the one stop: feed, then decoders by role.
// Objects go in reverse order of creation, the data module last. An exception
// while the windows are made is shown and the entry returns 0.
#include <unistd.h>

#include <QLabel>
#include <QStatusBar>
#include <exception>
#include <memory>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/server/ServerManager.h"
#include "laps/DataB.h"
#include "laps/DataFolders.h"
#include "laps/DataNet.h"
#include "platform/TextEncoding.h"
#include "platform/TickSource.h"
#include "platform/settings/SettingsStore.h"
#include "ui/FormStampa.h"
#include "ui/GuiTargets.h"
#include "ui/InstanceGuard.h"
#include "ui/KorvexApplication.h"
#include "ui/MainWindow.h"
#include "ui/OperatorActions.h"
#include "ui/Prompts.h"
#include "ui/QtTexts.h"
#include "ui/StartSplash.h"

namespace {

// The guard's lock lives in the data folder; without one, beside the settings.
std::string LockFolder(const platform::SettingsStore& settings) {
  const std::string data = laps::DataFolder();
  if (!data.empty()) return data;
  const std::string& path = settings.Path();
  return path.substr(0, path.find_last_of('/'));
}

void SleepRestOfSplash(uint32_t startTick) {
  const uint32_t rest = ui::SplashRestMs(startTick, platform::Ticks().Now());
  if (rest > 0) usleep(rest * 1000u);
}

int RunWindows(ui::KorvexApplication& app, ui::Prompts& prompts, platform::SettingsStore& settings,
               ui::InstanceGuard& guard, ui::TfStartApp& splash, uint32_t startTick) {
  laps::TLangDispatcher lang = laps::TLangDispatcher::FromSettings(settings);
  ui::TQtTexts qtTexts;  // the settings dialog applies the language again when it is made
  qtTexts.Apply(lang.Language());

  ui::GuiTargets targets;
  ostraktb::TOstrakEngineScope engineScope(&settings);
  // A copy keeping its data here serves it to the other copies.
  ostrak::InstallServerManagerFactory(engineScope.Instance().Manager());
  laps::TDataB DataB(settings, prompts);
  if (!DataB.DataBCreate()) return 1;
  laps::TDataNet DataNet(DataB, settings);
  std::unique_ptr<ui::TFormMain> FormMain;
  std::unique_ptr<ui::TFormStampa> FormStampa;
  std::unique_ptr<ui::TOperatorActions> operatorActions;
  try {
    FormMain = std::make_unique<ui::TFormMain>(
        ui::TFormMainParts{DataB, settings, prompts, targets, lang, &DataNet});
    FormMain->FormCreate();
    FormStampa = std::make_unique<ui::TFormStampa>(DataB, targets, prompts, settings, lang, FormMain.get());
    FormStampa->ShowStatusText = [&FormMain](const std::string& text, int ms) {
      FormMain->statusBar()->showMessage(QString::fromStdString(text), ms);
    };
    FormMain->SetPrintWindow(FormStampa.get());
    // A local database server that could not start or listen stays in view
    // (the log file has it too); plain text, as it may quote the system.
    if (!DataB.serverStatusText.empty()) {
      auto* serverNote = new QLabel(QString::fromStdString(DataB.serverStatusText));
      serverNote->setTextFormat(Qt::PlainText);
      serverNote->setObjectName("ServerStatus");
      FormMain->statusBar()->addPermanentWidget(serverNote);
    }
    operatorActions = std::make_unique<ui::TOperatorActions>(
        ui::TOperatorParts{*FormMain, DataB, settings, prompts, targets, lang, &DataNet, FormStampa.get(), &qtTexts});
  } catch (const std::exception& e) {
    prompts.Show(platform::NoticeKind::Error,
                 QString::fromStdString(platform::Cp1252ToUtf8(e.what())), platform::TButtons::Ok);
    return 0;
  }
  ui::QtPrompts* qtPrompts = dynamic_cast<ui::QtPrompts*>(&prompts);
  if (qtPrompts) qtPrompts->SetParent(FormMain.get());
  QObject::connect(&guard, &ui::InstanceGuard::raiseRequested, FormMain.get(), [&] {
    FormMain->showNormal();
    FormMain->raise();
    FormMain->activateWindow();
  });
  SleepRestOfSplash(startTick);
  splash.close();
  app.QuitOnTermSignals();
  FormMain->show();
  app.exec();
  // Every way out but the confirmed close (which stopped already) stops here,
  // outside any handler.
  FormMain->SaveState();
  FormMain->FormClose();
  targets.RunDeferred();
  if (qtPrompts) qtPrompts->SetParent(nullptr);
  operatorActions.reset();
  FormMain->SetPrintWindow(nullptr);
  FormStampa.reset();
  FormMain.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ui::KorvexApplication app(argc, argv);
  const uint32_t startTick = platform::Ticks().Now();
  ui::QtPrompts prompts;
  app.SetPrompts(&prompts);
  platform::SettingsStore settings(platform::SettingsStore::DefaultPath());
  if (!settings.LoadError().empty())
    prompts.Notify(platform::NoticeKind::Error, settings.LoadError());

  ui::InstanceGuard guard;
  if (guard.Acquire(LockFolder(settings)) == ui::InstanceGuard::Result::kAlreadyRunning) {
    prompts.Show(platform::NoticeKind::Information, ui::InstanceGuard::AlreadyStartedText(),
                 platform::TButtons::Ok);
    return 0;
  }
  ui::TfStartApp splash;
  splash.ShowNow();
  try {
    return RunWindows(app, prompts, settings, guard, splash, startTick);
  } catch (const std::exception& e) {
    prompts.Show(platform::NoticeKind::Error,
                 QString::fromStdString(platform::Cp1252ToUtf8(e.what())), platform::TButtons::Ok);
    return 0;
  }
}

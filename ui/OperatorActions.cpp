// See OperatorActions.h.
#include "ui/OperatorActions.h"

#include <QAction>
#include <QPushButton>
#include <QTabWidget>

#include "laps/DataNet.h"
#include "laps/DriverNames.h"
#include "laps/MainTexts.h"
#include "platform/SettingKeys.h"
#include "platform/settings/SettingsStore.h"
#include "ui/BarcodeScanner.h"
#include "ui/FormCancella.h"
#include "ui/LapGrid.h"
#include "ui/MainWindow.h"
#include "ui/PitManDialog.h"
#include "ui/PrintWindow.h"
#include "ui/QtTexts.h"
#include "ui/Prompts.h"

namespace ui {

// Builds the helpers behind the window's operator controls and acts as the host they call back
// into. A button click goes to TLapActions, which holds this object as its host and can ask it for
// a dialog, the current page or a typed text in the engine's form. The constructor follows
// dependencies: names_ must exist before actions_, which is given a reference to it, and the
// buttons are wired once actions_ exists. A language change enters at SetActiveLanguage and is
// passed on from there.
TOperatorActions::TOperatorActions(const TOperatorParts& parts)
    : main_(parts.main),
      lang_(parts.lang),
      print_(parts.print),
      qtTexts_(parts.qtTexts),
      mainTexts_(parts.lang, laps::MainWindowTexts()) {
  scanner_ = std::make_unique<TBarcodeScanner>(&parts.settings);
  // Target and port are set before Open, so the scanner has both when it starts; without a print
  // window no target is set.
  if (print_ != nullptr) scanner_->SetPrintTarget(&print_->Target());
  scanner_->SetPort(parts.settings.GetInt(platform::kComScannerKey, 0));
  if (scanner_->Port() > 0) scanner_->Open();  // a scanner that cannot be opened stays silent
  names_ = std::make_unique<laps::DriverNames>(parts.data.Module(), main_, mainTexts_);
  cancella_ = std::make_unique<TFormCancella>(parts.data, parts.prompts, &main_);
  pitMan_ = std::make_unique<TDLG_pitMan>(&main_);
  // The settings dialog gets this host while actions_ is still null, so a host method reachable
  // from it must test actions_ before using it.
  imposta_ = std::make_unique<TFormImposta>(parts.data, parts.settings, parts.prompts, *this, parts.targets, &main_);
  actions_ = std::make_unique<TLapActions>(TLapActionsParts{parts.data, parts.prompts, main_, *names_, main_.Board(),
                                                            *this, lang_, parts.net, print_});
  actions_->AttachMenus(main_.Grid(1), main_.Grid(5), main_.Grid(6));
  WireButtons();
  // The window keeps a callback that captures this object; the destructor has to take it back.
  main_.SetStartupSettings([this] { imposta_->exec(); });
}

// The window outlives this object. Clearing the callback first keeps the window from calling into
// a destroyed settings dialog.
TOperatorActions::~TOperatorActions() { main_.SetStartupSettings(nullptr); }

// Looks each control up by object name and skips one that is not found, so a renamed control loses
// its action without an error. With the actions object as context, Qt drops these connections when
// it is destroyed.
void TOperatorActions::WireButtons() {
  TLapActions* a = actions_.get();
  const auto button = [this](const char* name) { return main_.findChild<QPushButton*>(name); };
  if (QPushButton* b = button("BUT_cancella")) QObject::connect(b, &QPushButton::clicked, a, [a] { a->BUT_cancellaClick(); });
  if (QPushButton* b = button("BBT_cerca")) QObject::connect(b, &QPushButton::clicked, a, [a] { a->BBT_cercaClick(); });
  if (QPushButton* b = button("BBT_setup")) QObject::connect(b, &QPushButton::clicked, a, [a] { a->BBT_setupClick(); });
  if (QAction* print = main_.findChild<QAction*>("ACT_stampa"))
    QObject::connect(print, &QAction::triggered, a, [a] { a->ACT_stampaExecute(); });
}

// With no current page the result is an empty string, which makes RacePageShown false.
std::string TOperatorActions::CurrentPage() const {
  const QWidget* page = main_.Pages()->currentWidget();
  return page != nullptr ? page->objectName().toStdString() : std::string();
}

void TOperatorActions::SetBestLapsSourceEnabled(bool enabled) {
  if (datalayer::TDataSource* source = main_.Grid(4)->Model().DataSource()) source->SetEnabled(enabled);
}

int TOperatorActions::ShowLapDeletion() { return cancella_->exec(); }

// The lap length and the minimum lap time change what cells show.
int TOperatorActions::ShowSettings() {
  // exec returns only when the dialog closes, so the redraw sees the settings as they were left.
  // It runs whatever the result, also after a cancel.
  const int result = imposta_->exec();
  for (int n = 1; n <= 6; ++n) main_.Grid(n)->Model().RedrawAll();
  return result;
}

// On a cancel whenMs keeps the caller's value; it is written only when the dialog was accepted.
bool TOperatorActions::ShowPitDialog(int64_t& whenMs) {
  if (pitMan_->exec() != QDialog::Accepted) return false;
  whenMs = pitMan_->ChosenMs();
  return true;
}

bool TOperatorActions::TypedToEngine(const QString& typed, std::string& out) {
  return main_.TypedToEngine(typed, out);
}

// The dispatcher changes first, because the steps after it take their texts from the new language.
// Qt's texts get the language read back from the dispatcher, not the argument.
void TOperatorActions::SetActiveLanguage(int language) {
  lang_.SetLanguage(language);
  if (qtTexts_ != nullptr) qtTexts_->Apply(lang_.Language());
  main_.ApplyLanguage();
  if (actions_) actions_->ApplyLanguage();
  if (print_ != nullptr) print_->ApplyLanguage();
}

void TOperatorActions::SetReportFiles(const std::string& folder) {
  if (print_ != nullptr) print_->SetReportFiles(folder);
}

void TOperatorActions::EditReportTemplate(const std::string& report, const std::string& folder) {
  if (print_ != nullptr) print_->EditReportTemplate(report, folder);
}

}  // namespace ui

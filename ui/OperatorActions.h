// The main window's operator side, wired once the window exists: the lap
// grids' menus and the right panel's buttons (TLapActions), the barcode
// scanner, the lap-deletion, settings and pit-time dialogs. It is the host
// both the actions and the settings dialog see; the window itself is not
// changed, its controls are found by their names.
//
// Invariants: made after TFormMain::FormCreate and freed before the window;
// the scanner opens only when "comScanner" > 0, silently when it cannot.
#pragma once

#include <memory>
#include <string>

#include "laps/Translations.h"
#include "ui/FormImposta.h"
#include "ui/LapActions.h"

namespace laps {
class DriverNames;
class LapData;
class TDataNet;
}  // namespace laps

namespace platform {
class SettingsStore;
}

namespace ui {

class GuiTargets;
class PrintWindow;
class Prompts;
class TBarcodeScanner;
class TDLG_pitMan;
class TFormCancella;
class TFormMain;
class TQtTexts;

struct TOperatorParts {
  TFormMain& main;
  laps::LapData& data;
  platform::SettingsStore& settings;
  Prompts& prompts;
  GuiTargets& targets;
  laps::TLangDispatcher& lang;
  laps::TDataNet* net = nullptr;
  PrintWindow* print = nullptr;
  TQtTexts* qtTexts = nullptr;  // null: Qt's own texts are left as they are
};

class TOperatorActions : public TLapActionsHost, public TImpostaHost {
 public:
  explicit TOperatorActions(const TOperatorParts& parts);
  ~TOperatorActions() override;

  TLapActions& Actions() { return *actions_; }
  TFormImposta& FormImposta() { return *imposta_; }

  // TLapActionsHost.
  std::string CurrentPage() const override;
  void SetBestLapsSourceEnabled(bool enabled) override;
  int ShowLapDeletion() override;
  int ShowSettings() override;
  bool ShowPitDialog(int64_t& whenMs) override;
  bool TypedToEngine(const QString& typed, std::string& out) override;

  // TImpostaHost.
  const laps::TLangDispatcher& Languages() const override { return lang_; }
  // The whole program: the windows' own texts, the print window's, Qt's.
  void SetActiveLanguage(int language) override;
  bool RacePageShown() const override { return CurrentPage() == "PAG_gara"; }
  TBarcodeScanner& Scanner() override { return *scanner_; }
  void SetReportFiles(const std::string& folder) override;
  void EditReportTemplate(const std::string& report, const std::string& folder) override;

 private:
  void WireButtons();

  TFormMain& main_;
  laps::TLangDispatcher& lang_;
  PrintWindow* print_;
  TQtTexts* qtTexts_;
  laps::TsiLang mainTexts_;
  std::unique_ptr<TBarcodeScanner> scanner_;
  std::unique_ptr<laps::DriverNames> names_;
  std::unique_ptr<TFormCancella> cancella_;
  std::unique_ptr<TDLG_pitMan> pitMan_;
  std::unique_ptr<TFormImposta> imposta_;
  std::unique_ptr<TLapActions> actions_;
};

}  // namespace ui

// The print window: every printed output of the program. A small dialog (the
// options column only) for the lap and best-laps reports, and the same object
// printing unseen: the race result, today's drivers and the slip of a
// transponder the barcode scanner reads (message 1026 on its own target).
//
// Invariants:
// - Every report is prepared whole before it is previewed or printed, so
//   passings stored meanwhile never enter it.
// - A lap report by transponder marks printed only the rows it selected:
//   its own transponder, day and highest lap-table idx, kept per run, so a
//   print run while its preview is open changes nothing of it.
// - A print that fails says so (a box, or the status bar for the scanner) in
//   the program's language and is logged; a missing template is no failure.
// - A slip the scanner asks for never opens the preview: nobody at the
//   kiosk is there to close it, and every later scan would wait.
// - With "pubblic" 2 the choice of rows and of the continuous form stays
//   fixed (not printed, continuous form) and the preview off, whatever the
//   dialog shows.
// - Its texts follow the program's language at once (ApplyLanguage).
// - Printing a race or handling 1026 never runs inside a message handler or a
//   reader wait: it is deferred to the event loop.
// Window thread only; the data module outlives the window.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "laps/Translations.h"
#include "platform/report/Report.h"
#include "ui/PrintDataSets.h"
#include "ui/PrintWindow.h"

class QCheckBox;
class QGroupBox;
class QPushButton;
class QRadioButton;

namespace laps {
class LapData;
}
namespace platform {
class SettingsStore;
class MessageTarget;
}
namespace ostraktb {
class TOstrakQuery;
}

namespace ui {

// A lap report's selection on `lapTable`, without its ORDER BY (the dialog's
// sort choice is appended to it).
std::string LapSheetSelection(const std::string& lapTable);

class GuiTargets;
class GuiTarget;
class Prompts;
class TTemplatePreview;

class TFormStampa : public QDialog, public PrintWindow {
 public:
  // The status bar time of a failed scanner print.
  static constexpr int kStatusMs = 10000;

  // `lang` is the program's language, which the window follows.
  TFormStampa(laps::LapData& db, GuiTargets& targets, Prompts& prompts, platform::SettingsStore& settings,
              const laps::TLangDispatcher& lang, QWidget* parent = nullptr);
  ~TFormStampa() override;

  // 0 lap report, 1 best-laps report; set before the dialog shows.
  int32_t printMode = 0;

  void PrintRace(bool preview) override;
  void ShowModal(int mode) override;
  // Where a lap print was started: the dialog, or the scanner.
  enum class TOrigin { Dialog, Scanner };
  void PrintLaps(int32_t value, bool byTransponder, TOrigin origin = TOrigin::Dialog);
  void PrintToday() override;
  void BBT_stampaClick();
  void SetReportFiles(const std::string& folder) override;
  void EditReportTemplate(const std::string& report, const std::string& folder) override;
  void EditReportTemplate(report::TReport& report, const std::string& folder);

  // The scanner's way in: laps::WM_PRINTTRANSPONDER, WParam 1 with the
  // transponder in LParam.
  platform::MessageTarget& Target() override;
  void ApplyLanguage() override;
  // Status bar panel of the main window: text and how long it stays.
  std::function<void(const std::string& text, int ms)> ShowStatusText;
  std::function<void(const std::string&)> Log;

  QPushButton* BBT_stampa;
  QRadioButton *RAB_tutti, *RAB_noStampati;
  QGroupBox* GroupBox1;
  QRadioButton *RAB_migliore, *RAB_vecchio, *RAB_recente;
  QCheckBox *CHB_anteprima, *CHB_termica;

  report::TReport FRX_giri, FRX_termica, FRX_migliori, FRX_gara, FRX_oggi;
  TPrintState state;
  TTemplatePreview* DesignPreview() const { return designPreview_.get(); }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct TMarkScope;
  void FormCreate();
  void MakeQueries();
  // "" on success, else the failure (already logged).
  std::string RunReport(report::TReport& report, const std::string& name, bool preview,
                        const std::string& printer, const TMarkScope* mark);
  std::string PrintLapsSteps(int32_t value, bool byTransponder, TOrigin origin);
  std::string PrintJobName(const char* kind, const std::string& whose = "");
  void MarkPrinted(const TMarkScope& mark);
  void OnPrintTransponder(uint32_t w, intptr_t l);
  void PrintRaceNow(bool preview);
  void ShowError(const char* key, const std::string& failure);
  std::string Text(const char* key) const { return siLang_.GetText(key); }
  // The date-time in the picture of `key`, quoted as a text constant.
  std::string QuotedDate(double date, const char* key = "IDS_3") const;
  double RaceDay();
  bool NoStampati() const;
  bool Termica() const;
  bool Preview() const;

  laps::LapData& db_;
  GuiTargets& targets_;
  Prompts& prompts_;
  platform::SettingsStore& settings_;
  const laps::TLangDispatcher& lang_;
  laps::TsiLang siLang_;
  int pubblic_ = 0;
  std::unique_ptr<GuiTarget> target_;
  std::unique_ptr<ostraktb::TOstrakQuery> QP_gen, QP_findIdx, Q_findNome, Q_meglio, Q_pit, Q_oggi, Q_giriGara,
      Q_ultimoGara;
  std::string selStampaSql_;
  std::unique_ptr<TTemplatePreview> designPreview_;
  // The stamp of the last job name, and how many jobs had each name with it.
  std::string lastJobStamp_;
  std::map<std::string, int> jobsThisSecond_;
};

}  // namespace ui

// The settings dialog: decoder type and the port (or address) and X2 name of
// each timing loop, the driver archive and data server, the master address,
// minimum lap time, track length, printers, report folder, language and the
// barcode scanner's port; and the search for P3 decoders on the network.
//
// Invariants:
// - Keys are written exactly as the key table names them, as integer, text or
//   boolean; values stay UTF-8.
// - The dialog ends with 1 (OK) only when a decoder setting changed, else
//   with 2 (Cancel); the close box gives 2.
// - The decoder type is chosen and saved by its item data (the type value),
//   never by the row's position.
// - A port field "has a selected entry" only while its text equals that
//   entry's text: typing over an entry makes the field a typed value.
// - The archive folder is refused at OK when it could not be spliced into the
//   program's SQL or held as engine text.
// - Decoder texts of the search are plain text (DiscoveryTree); the search's
//   tree closes on a double click anywhere on it, a row or not.
// - The master address (and its caption) shows only on a client copy; a
//   field hidden there takes its caption with it.
#pragma once

#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "decoders/Decoder.h"
#include "laps/LapData.h"
#include "laps/Translations.h"
#include "platform/settings/SettingsStore.h"
#include "ui/DiscoveryTree.h"
#include "ui/ScannerPortDialog.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ui {

class GuiTargets;
class GuiTarget;
class Prompts;
class TBarcodeScanner;

// What the dialog needs of the rest of the program.
class TImpostaHost {
 public:
  virtual ~TImpostaHost() = default;
  virtual const laps::TLangDispatcher& Languages() const = 0;
  // Sets the whole program's language; every open window re-applies its texts.
  virtual void SetActiveLanguage(int language) = 0;
  virtual bool RacePageShown() const = 0;  // the main window shows its race page
  virtual TBarcodeScanner& Scanner() = 0;
  // The print window: the report folder ("" follows "pathStampe") and the
  // designer on one report ("FRX_giri", "FRX_termica", "FRX_gara",
  // "FRX_migliori", "FRX_oggi").
  virtual void SetReportFiles(const std::string& folder) = 0;
  virtual void EditReportTemplate(const std::string& report, const std::string& folder) = 0;
};

class TFormImposta : public QDialog {
 public:
  static constexpr int kOk = 1;
  static constexpr int kCancel = 2;
  static constexpr int kDiscoveryType = 4;
  static constexpr int kX2Type = 6;

  // Runs FormCreate. `targets` makes the dialog's message target for the search.
  TFormImposta(laps::LapData& data, platform::SettingsStore& settings, Prompts& prompts, TImpostaHost& host,
               GuiTargets& targets, QWidget* parent = nullptr,
               std::span<const decoders::TReaderMakerRow> makers = decoders::DefaultReaderMakers());
  ~TFormImposta() override;

  void FormCreate();
  void FormShow();
  void FormHide();
  void BBT_okClick();
  void FillDecoderTypes();
  void CBX_transponderChange();
  void CBX_linguaChange();
  void ApplyVisibility();
  void RAB_localeClick();
  void EDI_X2_1Change(int field);
  void EDI_prnClickBtn(QLineEdit* field);
  void Button1Click();
  void Button1MouseDown();
  void CBX_porta1DblClick();
  void TRV_trovaDblClick();
  void OnDiscoveryMessage(uint32_t msg, platform::WParam w, platform::LParam l);
  void done(int result) override;

  // Seams over the platform's dialogs (tests replace them): the printer
  // chosen (nothing: cancelled), the scanner port chosen, and the folder
  // where the search's serial ports are listed from.
  std::function<std::optional<std::string>(const std::string& current)> choosePrinter;
  std::function<std::optional<TScannerChoice>(int current)> configureScannerPort;
  std::string sysRoot = "/sys/class/tty";
  DeviceExists deviceExists = SystemDeviceExists();

  // The controls.
  QLabel* LAB_tipo = nullptr;
  QComboBox* CBX_transponder = nullptr;
  std::array<QLabel*, 5> LAB_porta{};
  std::array<QComboBox*, 5> CBX_porta{};
  std::array<QLineEdit*, 5> EDI_X2{};
  QLineEdit *EDI_archivi = nullptr, *EDI_addrServer = nullptr, *EDI_istanza = nullptr, *EDI_master = nullptr,
            *EDI_minimo = nullptr, *EDI_lunghezza = nullptr;
  QLineEdit *EDI_stampe = nullptr, *EDI_prn = nullptr, *EDI_prnTerm = nullptr, *EDI_prnGara = nullptr;
  QRadioButton *RAB_locale = nullptr, *RAB_remoto = nullptr;
  QComboBox* CBX_lingua = nullptr;
  QLabel* LAB_scanner = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* BBT_ok = nullptr;
  TDiscoveryTree* TRV_trova = nullptr;
  std::array<QAction*, 5> reportEntries{};  // PersonalizzaStampa1 .. PersonalizzastampagiriOggi1
  std::unique_ptr<decoders::TStringList> portList;
  std::unique_ptr<decoders::TDecoder> DiscoveryDecoder;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void ApplyTexts();
  std::string Text(const char* key) const;
  void LoadFields();
  void LoadPorts();
  int ChosenType() const;
  bool HasSelectedEntry(int role) const;
  // The number of the port list's entry chosen for `role` (0 without one);
  // a device that no setting names yet gets it written as comDevice<n>.
  int ChosenPortNumber(int role);
  bool ArchiveFolderUsable() const;
  // Sets `changed` (whether the decoders must restart) before writing.
  void SaveSettings(bool& changed);
  void ShowScannerLabel();
  std::optional<std::string> QtChoosePrinter(const std::string& current);

  laps::LapData& data_;
  platform::SettingsStore& settings_;
  Prompts& prompts_;
  TImpostaHost& host_;
  laps::TsiLang texts_;
  std::unique_ptr<GuiTarget> target_;
  std::span<const decoders::TReaderMakerRow> makers_;
  std::vector<QWidget*> portRow_;  // labels and fields hidden on a client copy
};

// The dialog's translated texts.
std::span<const laps::TTranslatedText> ImpostaTexts();

}  // namespace ui

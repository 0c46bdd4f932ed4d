// See FormImposta.h. The load and the save follow the dialog's numbered
// steps; the load is one guarded block ("Error loading serial port"), the
// save keeps what it wrote before a failure and still closes with the
// decoder-change result it had found.
#include "ui/FormImposta.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include "decoders/SerX2.h"
#include "laps/ProgramQueries.h"
#include "platform/SettingKeys.h"
#include "platform/TextEncoding.h"
#include "ui/BarcodeScanner.h"
#include "ui/GuiTargets.h"
#include "ui/Prompts.h"
#include "ui/TextFormat.h"

namespace ui {
namespace {

// The decoder types in display order (TranX, 5, before P3, 4).
constexpr int kTypeOrder[] = {1, 2, 3, 5, 4, 6, 7, 8};
// The order is tied to the language numbers, which start at 1: index 0 is language 1, Italiano,
// and index 1 is language 2. The stored setting holds the number, not the index.
constexpr const char* kLanguageNames[] = {"Italiano", "English"};
constexpr int kLanguageCount = 2;
// Runs parallel to kReportEntries: menu entry i takes its caption from that table and edits the
// report named here. The third entry, PersGara1, opens FRX_gara. Reordering one table means
// reordering the other.
constexpr const char* kReports[] = {"FRX_giri", "FRX_termica", "FRX_gara", "FRX_migliori", "FRX_oggi"};
constexpr const char* kReportEntries[] = {"PersonalizzaStampa1", "PersonalizzaStampaGiriContinuo1", "PersGara1",
                                          "PersonalizzastampagiriMigliori1", "PersonalizzastampagiriOggi1"};
constexpr int kPortListWidth = 300;

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string S(const QString& text) { return text.toStdString(); }

// A field read as a whole number, 0 when empty or not one.
int WholeNumber(const QLineEdit* field) {
  // `toInt` also fails on a value too large for an int, so that reads as 0 as well.
  bool ok = false;
  const int value = field->text().trimmed().toInt(&ok);
  return ok ? value : 0;
}

// "0" shows as an empty field.
QString NumberField(int value) { return value == 0 ? QString() : QString::number(value); }

// Builds a folder edit with its browse button in one grid cell and returns the edit. The button's
// handler keeps a plain pointer to the edit, which is valid because both belong to `parent`.
QLineEdit* FolderField(QWidget* parent, QGridLayout* grid, int row, int column) {
  auto* edit = new QLineEdit(parent);
  auto* browse = new QToolButton(parent);
  browse->setText("...");
  QObject::connect(browse, &QToolButton::clicked, parent, [parent, edit] {
    const QString folder = QFileDialog::getExistingDirectory(parent, QString(), edit->text());
    // A cancelled folder dialog returns an empty string, and the field then keeps its text.
    if (!folder.isEmpty()) edit->setText(folder);
  });
  auto* row_ = new QHBoxLayout;
  row_->addWidget(edit);
  row_->addWidget(browse);
  grid->addLayout(row_, row, column);
  return edit;
}

}  // namespace

// The order of the steps matters. The message target must exist before FormCreate, which passes it
// to the discovery decoder, and BuildControls must run before FormCreate fills the controls. The
// two chooser hooks capture `this`, so they read `sysRoot` and `deviceExists` when called, not
// now.
TFormImposta::TFormImposta(laps::LapData& data, platform::SettingsStore& settings, Prompts& prompts,
                           TImpostaHost& host, GuiTargets& targets, QWidget* parent,
                           std::span<const decoders::TReaderMakerRow> makers)
    : QDialog(parent),
      data_(data),
      settings_(settings),
      prompts_(prompts),
      host_(host),
      texts_(host.Languages(), ImpostaTexts()),
      makers_(makers) {
  choosePrinter = [this](const std::string& current) { return QtChoosePrinter(current); };
  configureScannerPort = [this](int current) -> std::optional<TScannerChoice> {
    TScannerPortDialog dialog(settings_, current, sysRoot, deviceExists, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Choice();
  };
  target_ = targets.MakeTarget(
      [this](uint32_t msg, platform::WParam w, platform::LParam l) { OnDiscoveryMessage(msg, w, l); });
  BuildControls();
  FormCreate();
}

TFormImposta::~TFormImposta() {
  DiscoveryDecoder.reset();  // its reader stops before the target goes
}

std::string TFormImposta::Text(const char* key) const { return texts_.GetText(key); }

void TFormImposta::BuildControls() {
  // CustomizeWindowHint drops the default window buttons, leaving the title and the close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* grid = new QGridLayout(this);
  // The next free grid row. It moves on with the last widget of a row, so whatever is placed
  // beside a field made by `addField` uses `row - 1`.
  int row = 0;
  LAB_tipo = new QLabel(this);
  CBX_transponder = new QComboBox(this);
  grid->addWidget(LAB_tipo, row, 0);
  grid->addWidget(CBX_transponder, row++, 1);
  // `activated` fires for the user's choice, not when code sets the index. FormShow therefore
  // calls CBX_transponderChange itself after filling the list.
  connect(CBX_transponder, &QComboBox::activated, this, [this] { CBX_transponderChange(); });
  for (int i = 0; i < 5; ++i) {
    LAB_porta[i] = new QLabel(this);
    CBX_porta[i] = new QComboBox(this);
    // Free text is allowed beside the listed ports. NoInsert keeps typed text out of the list,
    // whose indexes are used to look up `portList`.
    CBX_porta[i]->setEditable(true);
    CBX_porta[i]->setInsertPolicy(QComboBox::NoInsert);
    CBX_porta[i]->view()->setMinimumWidth(kPortListWidth);
    // A double click lands on the inner line edit, not on the combo box, so the filter has to sit
    // there to start the decoder search.
    CBX_porta[i]->lineEdit()->installEventFilter(this);
    EDI_X2[i] = new QLineEdit(this);
    EDI_X2[i]->setMaxLength(12);
    // `textChanged` also fires when LoadPorts sets the name, so the colour is right without a
    // separate call.
    connect(EDI_X2[i], &QLineEdit::textChanged, this, [this, i] { EDI_X2_1Change(i + 1); });
    grid->addWidget(LAB_porta[i], row, 0);
    grid->addWidget(CBX_porta[i], row, 1);
    grid->addWidget(EDI_X2[i], row++, 2);
    portRow_.push_back(LAB_porta[i]);
  }
  TRV_trova = new TDiscoveryTree(this);
  TRV_trova->setFixedSize(269, 168);
  TRV_trova->hide();
  // Shares grid rows 1 to 5 with the port fields instead of having rows of its own, and so lies
  // over them when shown.
  grid->addWidget(TRV_trova, 1, 1, 5, 2, Qt::AlignTop | Qt::AlignLeft);

  auto addField = [&](const char* labelKey, int maxLength) {
    auto* label = new QLabel(this);
    // The object name doubles as the text key: ApplyTexts finds the caption's text by it, and
    // ApplyVisibility and RAB_localeClick find the label by it. Renaming one breaks all of these.
    label->setObjectName(labelKey);
    auto* edit = new QLineEdit(this);
    if (maxLength > 0) edit->setMaxLength(maxLength);
    grid->addWidget(label, row, 0);
    grid->addWidget(edit, row++, 1);
    return edit;
  };
  auto* archiveLabel = new QLabel(this);
  archiveLabel->setObjectName("LAB_archivi");
  grid->addWidget(archiveLabel, row, 0);
  EDI_archivi = FolderField(this, grid, row, 1);
  RAB_locale = new QRadioButton(this);
  grid->addWidget(RAB_locale, row++, 2);
  EDI_addrServer = addField("LAB_addrServer", 21);
  RAB_remoto = new QRadioButton(this);
  grid->addWidget(RAB_remoto, row - 1, 2);
  // The two radio buttons share a parent and so exclude each other. `clicked` does not fire for
  // `setChecked`, which is why LoadFields calls RAB_localeClick by hand.
  connect(RAB_locale, &QRadioButton::clicked, this, [this] { RAB_localeClick(); });
  connect(RAB_remoto, &QRadioButton::clicked, this, [this] { RAB_localeClick(); });
  EDI_istanza = addField("LAB_istanza", 2);
  EDI_master = addField("LAB_master", 21);
  // Only a client copy has a master to name.
  EDI_master->hide();
  findChild<QLabel*>("LAB_master")->hide();
  EDI_minimo = addField("LAB_minimo", 2);
  EDI_lunghezza = addField("LAB_lunghezza", 5);
  // Two guards for digits: the event filter stops single keys, and the validator also covers
  // pasted text.
  for (QLineEdit* digits : {EDI_minimo, EDI_istanza, EDI_lunghezza}) {
    digits->installEventFilter(this);
    digits->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), digits));
  }
  auto* reportsLabel = new QLabel(this);
  reportsLabel->setObjectName("LAB_stampe");
  grid->addWidget(reportsLabel, row, 0);
  EDI_stampe = FolderField(this, grid, row++, 1);
  // Replaces the edit's standard context menu with the report menu built below.
  EDI_stampe->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* reportMenu = new QMenu(this);
  for (int i = 0; i < 5; ++i) {
    reportEntries[i] = reportMenu->addAction(QString());
    // The folder is read when the entry is chosen, so an edit not yet saved already counts.
    connect(reportEntries[i], &QAction::triggered, this,
            [this, i] { host_.EditReportTemplate(kReports[i], S(EDI_stampe->text())); });
  }
  connect(EDI_stampe, &QLineEdit::customContextMenuRequested, this,
          [this, reportMenu](const QPoint& at) { reportMenu->popup(EDI_stampe->mapToGlobal(at)); });
  // Walks over the addresses of the three members so that each can be assigned in turn.
  for (QLineEdit** printer : {&EDI_prn, &EDI_prnTerm, &EDI_prnGara}) {
    const char* key = printer == &EDI_prn ? "LAB_prn" : printer == &EDI_prnTerm ? "LAB_prnTerm" : "LAB_prnGara";
    *printer = addField(key, 0);
    // The handler must capture the widget itself: `printer` is the loop's own variable and is gone
    // by the time of a click.
    QLineEdit* field = *printer;
    auto* choose = new QToolButton(this);
    choose->setText("...");
    connect(choose, &QToolButton::clicked, this, [this, field] { EDI_prnClickBtn(field); });
    grid->addWidget(choose, row - 1, 2);
  }
  auto* languageLabel = new QLabel(this);
  languageLabel->setObjectName("LAB_lingua");
  CBX_lingua = new QComboBox(this);
  grid->addWidget(languageLabel, row, 0);
  grid->addWidget(CBX_lingua, row++, 1);
  connect(CBX_lingua, &QComboBox::activated, this, [this] { CBX_linguaChange(); });
  LAB_scanner = new QLabel(this);
  Button1 = new QPushButton(this);
  Button1->installEventFilter(this);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  grid->addWidget(LAB_scanner, row, 0);
  grid->addWidget(Button1, row++, 1);
  BBT_ok = new QPushButton(this);
  connect(BBT_ok, &QPushButton::clicked, this, [this] { BBT_okClick(); });
  grid->addWidget(BBT_ok, row, 2);
  // Widgets created later are stacked above earlier ones, so the tree is brought to the top once
  // all of them exist.
  TRV_trova->raise();
  // A double click anywhere on the tree closes it, on a row or not: with no
  // decoder found it has no row, and it covers the port fields.
  TRV_trova->viewport()->installEventFilter(this);
}

// Sets the captions and tool tips in the active language, and runs again after each language
// change. Labels with an object name are handled in one pass; the type and port labels have none
// and are set by key.
void TFormImposta::ApplyTexts() {
  const auto set = [this](QWidget* w, const char* key) {
    if (auto* label = qobject_cast<QLabel*>(w)) label->setText(Q(platform::Cp1252ToUtf8(Text(key))));
  };
  setWindowTitle(Q(platform::Cp1252ToUtf8(Text("caption"))));
  set(LAB_tipo, "LAB_tipo");
  for (QLabel* label : findChildren<QLabel*>())
    if (!label->objectName().isEmpty()) set(label, label->objectName().toUtf8().constData());
  for (int i = 0; i < 5; ++i) {
    set(LAB_porta[i], ("LAB_porta" + std::to_string(i + 1)).c_str());
    CBX_porta[i]->setToolTip(Q(Text("HINT_porta")));
    EDI_X2[i]->setToolTip(Q(Text("HINT_X2")));
  }
  EDI_archivi->setToolTip(Q(Text("HINT_archivi")));
  RAB_locale->setText(Q(Text("RAB_attiva")));
  RAB_remoto->setText(Q(Text("RAB_attiva")));
  EDI_istanza->setToolTip(Q(Text("HINT_istanza")));
  EDI_master->setToolTip(Q(Text("HINT_master")));
  EDI_minimo->setToolTip(Q(Text("HINT_minimo")));
  EDI_lunghezza->setToolTip(Q(Text("HINT_lunghezza")));
  EDI_stampe->setToolTip(Q(Text("HINT_stampe")));
  Button1->setText(Q(Text("Button1")));
  Button1->setToolTip(Q(Text("HINT_Button1")));
  BBT_ok->setText(Q(Text("BBT_ok")));
  BBT_ok->setToolTip(Q(Text("HINT_ok")));
  for (int i = 0; i < 5; ++i) reportEntries[i]->setText(Q(Text(kReportEntries[i])));
}

void TFormImposta::FormCreate() {
  TRV_trova->setFixedSize(269, 168);
  for (const char* name : kLanguageNames) CBX_lingua->addItem(name);
  int language = settings_.GetInt(platform::kLinguaKey, 1);
  // A stored number outside 1 to 2 falls back to 1: a setting of 0 or 7 gives Italiano. The check
  // against the list's count keeps the index below valid.
  if (language < 1 || language > kLanguageCount || language > CBX_lingua->count()) language = 1;
  host_.SetActiveLanguage(language);
  // The list follows the language the host reports, not the number just asked for.
  CBX_lingua->setCurrentIndex(host_.Languages().Language() - 1);
  ApplyTexts();
  LAB_scanner->setText(Q(Text("LAB_scanner")));
  FillDecoderTypes();
  const decoders::TX2Login login = decoders::ReadX2Login(&settings_);
  decoders::TReaderEnv env{&settings_, &prompts_, nullptr};
  // Created once for the dialog's life. The search itself is started by CBX_porta1DblClick, and
  // its results arrive through `target_` in OnDiscoveryMessage.
  DiscoveryDecoder = std::make_unique<decoders::TDecoder>(target_.get(), "", -1, kDiscoveryType, 0, "",
                                                          login.user, login.password, env, makers_);
}

// Refills the list in display order with the type number as item data, since index and type
// differ: index 3 holds type 5 and index 4 type 4. Afterwards the stored type is selected.
void TFormImposta::FillDecoderTypes() {
  CBX_transponder->clear();
  for (const int type : kTypeOrder)
    CBX_transponder->addItem(Q(Text(("DEC_" + std::to_string(type)).c_str())), type);
  const int stored = settings_.GetInt(platform::kTipoTranspKey, platform::kTipoTranspDefault);
  CBX_transponder->setCurrentIndex(CBX_transponder->findData(stored));  // -1: none
}

// Gives the type number kept with the selected entry, or 0 when nothing is selected, as happens
// when the stored type is not in the list.
int TFormImposta::ChosenType() const {
  const int index = CBX_transponder->currentIndex();
  return index >= 0 ? CBX_transponder->itemData(index).toInt() : 0;
}

void TFormImposta::CBX_transponderChange() {
  // This may show the name fields again, so ApplyVisibility has to follow to hide them in a client
  // copy.
  for (QLineEdit* name : EDI_X2) name->setVisible(ChosenType() == kX2Type);
  ApplyVisibility();
}

// In a client copy, hides the decoder controls and the minimum time and shows the master address;
// in other copies it changes nothing. It must run after any step that shows one of those fields.
void TFormImposta::ApplyVisibility() {
  if (!data_.Settings().client) return;
  LAB_tipo->hide();
  CBX_transponder->hide();
  for (QWidget* w : portRow_) w->hide();
  for (QComboBox* port : CBX_porta) port->hide();
  for (QLineEdit* name : EDI_X2) name->hide();
  EDI_minimo->hide();
  EDI_master->show();
  // Each field's caption goes and comes with it.
  findChild<QLabel*>("LAB_minimo")->hide();
  findChild<QLabel*>("LAB_master")->show();
}

// Locks whichever of folder and server address does not apply, and shows the instance number for a
// remote archive. The locked field keeps its text.
void TFormImposta::RAB_localeClick() {
  const bool local = RAB_locale->isChecked();
  EDI_archivi->setEnabled(local);
  EDI_addrServer->setEnabled(!local);
  EDI_istanza->setVisible(!local);
  // The field's caption goes and comes with it.
  if (auto* caption = findChild<QLabel*>("LAB_istanza")) caption->setVisible(!local);
}

// `field` counts from 1 to 5, as the setting keys do, while the array starts at 0. A name equal to
// that field's default is drawn grey, any other black.
void TFormImposta::EDI_X2_1Change(int field) {
  QLineEdit* edit = EDI_X2[field - 1];
  QPalette palette = edit->palette();
  const bool isDefault = S(edit->text()) == platform::DefaultDecoderName(field);
  palette.setColor(QPalette::Text, isDefault ? QColor(192, 192, 192) : QColor(Qt::black));
  edit->setPalette(palette);
}

void TFormImposta::showEvent(QShowEvent* event) {
  // Spontaneous events come from the window system, for instance when a minimised window is
  // restored. Loading again then would throw away what the user has typed.
  if (!event->spontaneous()) FormShow();
  QDialog::showEvent(event);
}

void TFormImposta::hideEvent(QHideEvent* event) {
  // Minimising must not run FormHide: it drops `portList`, and without the list ChosenPortNumber
  // returns 0 for every role.
  if (!event->spontaneous()) FormHide();
  QDialog::hideEvent(event);
}

// Reloads everything from the settings on each showing, so edits left from a cancelled one
// disappear. The types are filled before CBX_transponderChange, which reads the selected one. An
// exception skips the remaining loads, but ApplyVisibility stands outside the block and still
// runs.
void TFormImposta::FormShow() {
  try {
    portList = std::make_unique<decoders::TStringList>();
    ShowScannerLabel();
    FillDecoderTypes();
    CBX_transponderChange();
    LoadFields();
    LoadPorts();
  } catch (const std::exception&) {
    prompts_.Notify(platform::NoticeKind::Error, "Error loading serial port");
  }
  ApplyVisibility();
  BBT_ok->setFocus();
}

void TFormImposta::ShowScannerLabel() {
  // Port 0 means no scanner: it shows a dash, while 3 shows COM3.
  const int number = host_.Scanner().Port();
  LAB_scanner->setText(Q(platform::Cp1252ToUtf8(Text("IDS_1"))) +
                       (number != 0 ? QString(" COM%1").arg(number) : QString(" -")));
}

void TFormImposta::LoadFields() {
  const laps::TDataBSettings& s = data_.Settings();
  EDI_archivi->setText(Q(s.pathDB));
  EDI_stampe->setText(Q(s.pathStampe));
  RAB_locale->setChecked(!s.ArchRemoto);
  RAB_remoto->setChecked(s.ArchRemoto);
  // Needed because `setChecked` above does not emit `clicked`; it brings the enabled fields into
  // line with the loaded choice.
  RAB_localeClick();
  // Zero shows as empty, and WholeNumber reads empty back as 0, so an untouched field is saved
  // unchanged.
  EDI_minimo->setText(NumberField(s.tMinimo));
  EDI_addrServer->setText(Q(data_.ServerAddress()));
  EDI_istanza->setText(NumberField(s.istanza));
  EDI_master->setText(Q(s.addrMaster));
  EDI_lunghezza->setText(NumberField(s.lunghezza));
  CBX_lingua->setCurrentIndex(host_.Languages().Language() - 1);
  EDI_prn->setText(Q(s.stampante));
  EDI_prnTerm->setText(Q(s.stampanteT));
  EDI_prnGara->setText(Q(s.stampanteGara));
  EDI_prnGara->setEnabled(host_.RacePageShown());
}

// Works in three passes: note each role's stored text, fill all five lists from one port scan,
// then put each field back to its setting.
void TFormImposta::LoadPorts() {
  std::array<QString, 5> texts;
  for (int i = 0; i < 5; ++i) {
    CBX_porta[i]->clear();
    texts[i] = Q(settings_.GetString(platform::PortSettingKey(i + 1), ""));
    EDI_X2[i]->setText(Q(settings_.GetString(platform::DecoderNameKey(i + 1), platform::DefaultDecoderName(i + 1))));
  }
  decoders::ListSerialPorts(*portList, &settings_, sysRoot, "/dev", deviceExists);
  for (const std::string& entry : *portList) {
    // An entry is split at its first semicolon: the part before it is read as the port number, the
    // rest is what the list shows.
    const size_t semicolon = entry.find(';');
    if (semicolon == std::string::npos) continue;
    for (QComboBox* port : CBX_porta) port->addItem(Q(platform::Cp1252ToUtf8(entry.substr(semicolon + 1))));
  }
  // Filling a list selects its first entry; the field shows its setting
  // unless an entry has the stored number.
  for (int i = 0; i < 5; ++i) {
    CBX_porta[i]->setCurrentIndex(-1);
    // The stored text goes in first, so a setting that matches no listed port stays visible. A
    // match below replaces it with the entry's own text.
    CBX_porta[i]->setEditText(texts[i]);
    // A stored number of 0 skips the search. With 3 stored, an entry is selected if the part
    // before its semicolon also reads as 3.
    const int stored = decoders::PortNumberFromText(settings_.GetString(platform::PortSettingKey(i + 1), "0"));
    for (size_t e = 0; e < portList->size() && stored != 0; ++e) {
      const std::string& entry = (*portList)[e];
      const size_t semicolon = entry.find(';');
      if (semicolon != std::string::npos && decoders::PortNumberFromText(entry.substr(0, semicolon)) == stored)
        CBX_porta[i]->setCurrentIndex(static_cast<int>(e));
    }
  }
}

// An editable combo box can keep its old index while the user types over the text. The entry
// therefore counts as chosen only if the text still equals it. `role` runs from 1 to 5.
bool TFormImposta::HasSelectedEntry(int role) const {
  const QComboBox* port = CBX_porta[role - 1];
  const int index = port->currentIndex();
  return index >= 0 && port->currentText() == port->itemText(index);
}

// Returns the number to store for a role, or 0 when no listed entry yields one; SaveSettings then
// stores the field's text instead. An entry with both a number and a device path gets its number
// from PortNumberForDevice, others keep their own.
int TFormImposta::ChosenPortNumber(int role) {
  if (!HasSelectedEntry(role) || !portList) return 0;
  const size_t index = static_cast<size_t>(CBX_porta[role - 1]->currentIndex());
  if (index >= portList->size()) return 0;
  const decoders::TPortEntry entry = decoders::ParsePortEntry((*portList)[index]);
  if (entry.number == 0 || entry.path.empty()) return entry.number;
  return PortNumberForDevice(entry.path, settings_, deviceExists, entry.number);
}

bool TFormImposta::ArchiveFolderUsable() const {
  const std::string folder = S(EDI_archivi->text());
  std::string engineText;
  // The folder must be accepted by QuoteTableName and must convert to code page 1252. The
  // converted text itself is not used.
  return laps::QuoteTableName(folder).has_value() && platform::Utf8ToCp1252(folder, engineText);
}

void TFormImposta::BBT_okClick() {
  // A remote archive does not save the folder, so it is checked for a local one alone. On refusal
  // nothing has been written and the dialog stays open at the field.
  if (RAB_locale->isChecked() && !ArchiveFolderUsable()) {
    prompts_.Notify(platform::NoticeKind::Warning, Text("ERR_archivi"));
    EDI_archivi->setFocus();
    return;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Passed by reference, not returned, so its value survives an exception thrown during the
  // writes.
  bool decodersChanged = false;
  try {
    SaveSettings(decodersChanged);
  } catch (const std::exception&) {
    // What was written stays written; the dialog still ends with what it
    // found out about the decoders (known before the first write).
  }
  // Override cursors are stacked, so the one set above needs exactly one restore, after success
  // and failure alike.
  QApplication::restoreOverrideCursor();
  done(decodersChanged ? kOk : kCancel);
}

// Reads the controls, compares them with the stored values, then writes. The comparisons must come
// first: once the new values are stored, no change could be seen.
void TFormImposta::SaveSettings(bool& changed) {
  std::array<int, 5> ports{};
  for (int role = 1; role <= 5; ++role) ports[role - 1] = ChosenPortNumber(role);
  const int type = ChosenType();
  const int istanza = WholeNumber(EDI_istanza);
  const int lunghezza = WholeNumber(EDI_lunghezza);
  // The range is 0 to 59: 75 is saved as 59 and an empty field as 0.
  const int tMinimo = std::clamp(WholeNumber(EDI_minimo), 0, 59);
  const bool remote = RAB_remoto->isChecked();
  const std::string master = S(EDI_master->text());
  // A working copy: it still holds the old values for the comparison below and is then overwritten
  // and applied as a whole.
  laps::TDataBSettings dialog = data_.Settings();
  // The folder counts for a local archive and the instance number for a remote one; a switch
  // between the two or a new master counts either way. Changing the instance from 2 to 3 gives the
  // notice when remote, but not when local.
  const bool restartNeeded = (!remote && S(EDI_archivi->text()) != dialog.pathDB) || remote != dialog.ArchRemoto ||
                             master != dialog.addrMaster || (remote && istanza != dialog.istanza);
  if (restartNeeded) prompts_.Notify(platform::NoticeKind::Information, Text("IDS_2"));
  changed = type != settings_.GetInt(platform::kTipoTranspKey, platform::kTipoTranspDefault);
  for (int role = 1; role <= 5; ++role) {
    const std::optional<std::string> stored = settings_.Get(platform::PortSettingKey(role));
    const int n = ports[role - 1];
    if (n != 0) {
      // A missing setting counts as -1, so choosing port 3 for the first time is a change, while 3
      // against a stored 3 is not.
      changed = changed || n != (stored ? decoders::PortNumberFromText(*stored) : -1);
    } else {
      // Without a number, the texts are compared. A setting never stored equals an empty field, so
      // leaving it empty is no change.
      changed = changed || S(CBX_porta[role - 1]->currentText()) != stored.value_or("");
    }
  }
  dialog.lunghezza = lunghezza;
  dialog.tMinimo = tMinimo;
  dialog.istanza = istanza;
  dialog.addrMaster = master;
  dialog.ArchRemoto = remote;
  dialog.stampante = S(EDI_prn->text());
  dialog.stampanteT = S(EDI_prnTerm->text());
  dialog.stampanteGara = S(EDI_prnGara->text());
  dialog.pathStampe = S(EDI_stampe->text());
  // The applied copy still carries the old `pathDB`; a new folder goes to the settings store
  // alone, further down.
  data_.ApplySettings(dialog);
  settings_.SetInt(platform::kTipoTranspKey, type);
  for (int role = 1; role <= 5; ++role) {
    const int n = ports[role - 1];
    // Number and free text share one key: a listed port 3 is stored as "3", typed text as it
    // stands. LoadPorts copes with both.
    settings_.SetString(platform::PortSettingKey(role), n != 0 ? std::to_string(n) : S(CBX_porta[role - 1]->currentText()));
  }
  settings_.SetInt(platform::kTMinimoKey, tMinimo);
  // For a remote archive the folder field is locked and was not checked, so the stored folder is
  // left alone.
  if (!remote) settings_.SetString(platform::kPathDBKey, S(EDI_archivi->text()));
  settings_.SetBool(platform::kArchRemotoKey, remote);
  settings_.SetString(platform::kAddrServerKey, S(EDI_addrServer->text()));
  settings_.SetInt(platform::kIstanzaKey, istanza);
  settings_.SetString(platform::kAddrMasterKey, master);
  settings_.SetInt(platform::kLunghezzaKey, lunghezza);
  for (int role = 1; role <= 5; ++role) settings_.SetString(platform::DecoderNameKey(role), S(EDI_X2[role - 1]->text()));
  settings_.SetString(platform::kStampanteKey, dialog.stampante);
  settings_.SetString(platform::kStampanteTKey, dialog.stampanteT);
  settings_.SetString(platform::kStampanteGaraKey, dialog.stampanteGara);
  // Taken from the host, because CBX_linguaChange made the language active as soon as it was
  // picked.
  settings_.SetInt(platform::kLinguaKey, host_.Languages().Language());
  settings_.SetString(platform::kPathStampeKey, dialog.pathStampe);
  host_.SetReportFiles("");
}

// Any code other than kOk becomes kCancel. BBT_okClick passes kOk just when the decoder type or a
// port changed, so saving nothing but a new printer also ends with kCancel.
void TFormImposta::done(int result) {
  QDialog::done(result == kOk ? kOk : kCancel);  // the close box and Escape give Cancel
}

// Returning true swallows the event; the rest goes on to the base class.
bool TFormImposta::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress &&
      (watched == EDI_minimo || watched == EDI_istanza || watched == EDI_lunghezza)) {
    // Keys such as the arrows carry no text and pass, so the cursor still moves.
    const QString text = static_cast<QKeyEvent*>(event)->text();
    // Control characters (backspace and the like) and digits pass.
    if (!text.isEmpty() && text[0] >= ' ' && !text[0].isDigit()) return true;
  }
  if (event->type() == QEvent::MouseButtonDblClick) {
    // Not swallowed, so the edit still handles the double click itself after the search has
    // started.
    for (QComboBox* port : CBX_porta)
      if (watched == port->lineEdit()) CBX_porta1DblClick();
    if (watched == TRV_trova->viewport()) {
      TRV_trovaDblClick();
      return true;
    }
  }
  // A right press on the scanner button offers to remove the scanner. It is swallowed here and
  // does not reach the button.
  if (watched == Button1 && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
    Button1MouseDown();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TFormImposta::CBX_linguaChange() {
  const int index = CBX_lingua->currentIndex();
  if (index < 0) return;
  // The language must be active before the next two calls, since both fetch their texts in it.
  host_.SetActiveLanguage(index + 1);
  ApplyTexts();
  FillDecoderTypes();
}

void TFormImposta::EDI_prnClickBtn(QLineEdit* field) {
  // No value means the choice was cancelled or no printer exists; the field then stays as it was.
  if (const std::optional<std::string> chosen = choosePrinter(S(field->text()))) field->setText(Q(*chosen));
}

std::optional<std::string> TFormImposta::QtChoosePrinter(const std::string& current) {
  if (QPrinterInfo::availablePrinterNames().isEmpty()) {
    prompts_.Notify(platform::NoticeKind::Warning, Text("ERR_stampanti"));
    return std::nullopt;
  }
  QPrinterInfo info = QPrinterInfo::printerInfo(Q(current));
  // An empty or unknown printer name gives a null info, and the dialog then starts from the
  // default printer.
  if (info.isNull()) info = QPrinterInfo::defaultPrinter();
  QPrinter printer(info);
  QPrintDialog dialog(&printer, this);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return S(printer.printerName());
}

void TFormImposta::Button1Click() {
  TBarcodeScanner& scanner = host_.Scanner();
  try {
    // The port is released before the dialog, and the call at the end opens it again whether the
    // choice was accepted, cancelled or ended in a caught exception.
    scanner.Close();
    if (const std::optional<TScannerChoice> choice = configureScannerPort(scanner.Port())) {
      int number = choice->number;
      // A choice with a device path needs a number from PortNumberForDevice. If that gives 0, the
      // user is warned and the old port stays.
      if (!choice->path.empty()) {
        number = PortNumberForDevice(choice->path, settings_, deviceExists, choice->number);
        if (number == 0)
          prompts_.Notify(platform::NoticeKind::Warning,
                          S(FormatText(Q(Text("ERR_porta")), {Q(platform::Utf8ToCp1252Lossy(choice->path))})));
      }
      // A 0 without a path is a real choice, no scanner, and is stored; a 0 with a path means the
      // lookup failed and is not.
      if (number != 0 || choice->path.empty()) {
        scanner.SetPort(number);
        settings_.SetInt(platform::kComScannerKey, number);
      }
    }
  } catch (const std::exception&) {
    // As the port pack's dialog did: a failure leaves the old port, reopened below.
  }
  scanner.Open();
}

void TFormImposta::Button1MouseDown() {
  if (prompts_.Ask(platform::NoticeKind::Warning, Text("IDS_4"), platform::TButtons::YesNo) !=
      platform::TAnswer::Yes)
    return;
  TBarcodeScanner& scanner = host_.Scanner();
  // Closed while it still has its old port, then set to 0. Unlike Button1Click, nothing is opened
  // again afterwards.
  scanner.Close();
  scanner.SetPort(0);
  settings_.SetInt(platform::kComScannerKey, 0);
  LAB_scanner->setText(Q(platform::Cp1252ToUtf8(Text("IDS_1"))) + " -");
}

// Starts a search, but just while the discovery type is the one selected. Old results are cleared
// and the empty tree shown first, so the user sees it open even if no decoder answers.
void TFormImposta::CBX_porta1DblClick() {
  if (ChosenType() != kDiscoveryType) return;
  TRV_trova->ClearNodes();
  TRV_trova->show();
  TRV_trova->raise();
  if (DiscoveryDecoder) DiscoveryDecoder->DiscoverDecoders();
}

// Hides the tree without emptying it; the next search clears the rows.
void TFormImposta::TRV_trovaDblClick() { TRV_trova->hide(); }

void TFormImposta::OnDiscoveryMessage(uint32_t msg, platform::WParam w, platform::LParam l) {
  // `l` carries a pointer to the reader's list of lines, so other messages and a null pointer must
  // be turned away before it is read.
  if (msg != decoders::WM_DECODER || w != decoders::dmkDiscovery || l == 0) return;
  TLocalAddresses local;
  // Fetched anew for each result, so the addresses match the network as it is now.
  GetLocalAddresses(local);
  // The reader's list lives only during this call.
  const decoders::TStringList lines = *reinterpret_cast<const decoders::TStringList*>(l);
  // Replaces all rows, so the tree shows the lines of the latest message and does not add to
  // earlier ones.
  TRV_trova->ShowNodes(BuildDiscoveryNodes(lines, local));
}

void TFormImposta::FormHide() {
  TRV_trova->hide();
  // The list lasts for one showing. BBT_okClick saves before `done` hides the dialog, so the list
  // is still there when the ports are read.
  portList.reset();
  host_.SetReportFiles("");
}

}  // namespace ui

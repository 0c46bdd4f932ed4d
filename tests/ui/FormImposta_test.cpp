// The settings dialog on the data module over the real engine, with a fake
// sysfs root for the serial ports, scripted prompts and a recording host:
// what is shown and saved for each case, when the decoders restart, the
// restart notice, digits-only fields, the X2 name colour, the scanner port,
// the archive folder check, the language switch and the decoder search.
#include "ui/FormImposta.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>
#include <map>
#include <fstream>

#include "platform/NetworkAdapters.h"
#include "platform/SettingKeys.h"
#include "platform/TickSource.h"
#include "tests/support/readers/P3Fakes.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/ui/PumpUntil.h"
#include "tests/ui/ScreenShots.h"
#include "tests/ui/ScriptedPrompts.h"
#include "tests/ui/UserInput.h"
#include "ui/BarcodeScanner.h"
#include "ui/GuiTargets.h"

namespace {

namespace fs = std::filesystem;
using platform::TAnswer;

// Records what the dialog asks of its host so a test can compare whole call lists afterwards. Open
// builds a new one each time, so the lists hold only the calls of the current dialog, those made
// in its constructor included.
class FakeHost : public ui::TImpostaHost {
 public:
  // The scanner works on the same settings store as the dialog, so the store must outlive the
  // host.
  explicit FakeHost(const platform::SettingsSource* settings) : scanner(settings) {}
  const laps::TLangDispatcher& Languages() const override { return languages; }
  // Switches the real dispatcher as well as recording the call, because the dialog takes its texts
  // from Languages() and the tests check titles and entries after a switch.
  void SetActiveLanguage(int language) override {
    languages.SetLanguage(language);
    languageCalls.push_back(language);
  }
  bool RacePageShown() const override { return racePage; }
  // Throws once scannerFails is set. The flag can only be set after Open has built both host and
  // dialog, so the failure strikes during show and not in the constructor.
  ui::TBarcodeScanner& Scanner() override {
    if (scannerFails) throw std::runtime_error("no scanner");
    return scanner;
  }
  void SetReportFiles(const std::string& folder) override { reportFiles.push_back(folder); }
  // Report and folder are joined by a space, so one string checks both: report FRX_gara with
  // folder /typed is recorded as "FRX_gara /typed".
  void EditReportTemplate(const std::string& report, const std::string& folder) override {
    designed.push_back(report + " " + folder);
  }

  laps::TLangDispatcher languages;
  std::vector<int> languageCalls;
  bool racePage = false;
  bool scannerFails = false;
  ui::TBarcodeScanner scanner;
  std::vector<std::string> reportFiles, designed;
};

// Keeps one settings store through a test while Open replaces the data module, host and dialog
// around it. A test therefore stores its settings, calls Open, and then reads back what the dialog
// wrote. The prompts also live through the whole test, so their boxes pile up until a test clears
// them.
class FormImpostaTest : public laps_test::DataBTest {
 protected:
  FormImpostaTest() {
    UseFakeServer();
    sysRoot_ = home_.Path("sys");
    fs::create_directories(sysRoot_ + "/class/tty");
    // The search never leaves this machine.
    store_->SetString(platform::kP3BroadcastAddressKey, "127.0.0.1");
    // The ports are picked at run time and stored as text, so no fixed port number has to be free
    // on the machine that runs the tests.
    store_->SetString(platform::kP3DiscoveryPortKey, std::to_string(p3test::FreeUdpPort()));
    store_->SetString(platform::kP3DiscoveryLocalPortKey, std::to_string(p3test::FreeUdpPort()));
  }
  // The dialog refers to the host, so it goes first; both are gone before the base class takes
  // down the data module and the store they use.
  ~FormImpostaTest() override {
    dialog_.reset();
    host_.reset();
  }
  // A serial port with hardware: ttyS<k> names port k+1.
  void AddSerialPort(int k) {
    // With k = 2 this builds class/tty/ttyS2, whose device link leads to devices/ttyS2 with a
    // driver link of its own. The dialog then lists the port as number 3, /dev/ttyS2.
    const std::string name = "ttyS" + std::to_string(k);
    const fs::path dev = fs::path(sysRoot_) / "devices" / name;
    fs::create_directories(dev);
    fs::create_directories(fs::path(sysRoot_) / "drivers/serial8250");
    fs::create_directory_symlink(fs::path(sysRoot_) / "drivers/serial8250", dev / "driver");
    const fs::path tty = fs::path(sysRoot_) / "class/tty" / name;
    fs::create_directories(tty);
    fs::create_directory_symlink(dev, tty / "device");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the dialog reads the tree.
    std::ofstream(tty / "type") << "4\n";
  }
  // Starts again from the stored settings. The old dialog and host must go before Stop, since they
  // refer to the data module it ends. The new dialog is built but not shown, so a test can still
  // replace its hooks or add ports.
  void Open() {
    dialog_.reset();
    host_.reset();
    Stop();
    ASSERT_TRUE(Start());
    host_ = std::make_unique<FakeHost>(store_.get());
    dialog_ = std::make_unique<ui::TFormImposta>(*db_, *store_, prompts_, *host_, targets_);
    // Must be set before the first show, because the port list is read from this folder then.
    dialog_->sysRoot = sysRoot_ + "/class/tty";
  }
  // Shows the dialog, lets `edit` change it, presses OK; the result.
  int ShowAndOk(const std::function<void(ui::TFormImposta&)>& edit = {}) {
    // Calling show on a dialog that is already visible changes nothing, so a test may show it
    // first, check the fields, and then come here to edit and confirm. The result is 1 when a port
    // or the decoder type was saved with a new value, and 2 otherwise.
    dialog_->show();
    if (edit) edit(*dialog_);
    dialog_->BBT_ok->click();
    EXPECT_FALSE(dialog_->isVisible());
    return dialog_->result();
  }
  std::string Stored(const std::string& key) { return store_->Get(key).value_or("<none>"); }
  std::vector<QString> BoxTexts() const {
    std::vector<QString> out;
    for (const auto& b : prompts_.boxes) out.push_back(b.text);
    return out;
  }

  std::string sysRoot_;
  ui::GuiTargets targets_;
  uitest::ScriptedPrompts prompts_;
  // The dialog is declared after everything it refers to, so members destroyed in reverse order
  // would also take it down first.
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<ui::TFormImposta> dialog_;
};

// Each case stores its settings, opens the dialog, checks the first port as shown, edits, presses
// OK and compares the stored values. A second OK without an edit must then give 2 and leave the
// same values, which proves that what was saved reads back as unchanged.
TEST_F(FormImpostaTest, PortsTypesAndNumbers) {
  struct Case {
    const char* name;
    bool port3Present;
    std::map<std::string, std::string> stored;
    std::function<void(ui::TFormImposta&)> edit;
    QString shownPort1;
    std::map<std::string, std::string> saved;
    int result;
  };
  // Declared outside the table because the "type by value" case captures it by reference and runs
  // later, inside the loop.
  const auto typeIndex = [](ui::TFormImposta& d) { return d.CBX_transponder->currentIndex(); };
  // A chosen entry is saved by its number, so /dev/ttyS2 becomes 3, while typed text that is no
  // entry is saved as typed, even when it begins like one. A minimum time of 75 is cut to 59 and
  // an empty length is saved as 0. The type list is not in value order: index 3 saves type 5.
  const Case cases[] = {
      {"port 3 present", true, {{"porta1", "3"}}, {}, "/dev/ttyS2", {{"porta1", "3"}}, 2},
      {"port 3 missing", false, {{"porta1", "3"}}, {}, "3", {{"porta1", "3"}}, 2},
      {"typed address", true, {{"porta1", "3"}},
       [](ui::TFormImposta& d) { d.CBX_porta[0]->setEditText("192.168.0.10"); }, "/dev/ttyS2",
       {{"porta1", "192.168.0.10"}}, 1},
      {"typed over an entry", true, {{"porta1", "3"}},
       [](ui::TFormImposta& d) { d.CBX_porta[0]->setEditText("/dev/ttyS2x"); }, "/dev/ttyS2",
       {{"porta1", "/dev/ttyS2x"}}, 1},
      {"entry chosen", true, {{"porta2", "/dev/ttyS2"}},
       [](ui::TFormImposta& d) { d.CBX_porta[1]->setCurrentIndex(0); }, "", {{"porta2", "3"}}, 1},
      {"minimum time", false, {{"tMinimo", "5"}},
       [](ui::TFormImposta& d) { d.EDI_minimo->setText("75"); d.EDI_lunghezza->setText(""); }, "",
       {{"tMinimo", "59"}, {"lunghezza", "0"}}, 2},
      {"unknown type", false, {{"tipoTransp", "9"}}, {}, "", {{"tipoTransp", "0"}}, 1},
      {"type by value", false, {{"tipoTransp", "4"}},
       [&](ui::TFormImposta& d) { EXPECT_EQ(typeIndex(d), 4); d.CBX_transponder->setCurrentIndex(3); }, "",
       {{"tipoTransp", "5"}}, 1},
      {"printers only", false, {},
       [](ui::TFormImposta& d) { d.EDI_prn->setText("P1"); d.EDI_stampe->setText("/r"); }, "",
       {{"stampante", "P1"}, {"pathStampe", "/r"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt for each case, or port 3 of the first case would still be there for
    // "port 3 missing".
    fs::remove_all(sysRoot_);
    fs::create_directories(sysRoot_ + "/class/tty");
    if (c.port3Present) AddSerialPort(2);
    // What earlier cases saved is still in the store. The ports and the type are reset first and
    // the case's own values written over them, so this order matters.
    for (int role = 1; role <= 5; ++role) store_->SetString(platform::PortSettingKey(role), "");
    store_->SetInt(platform::kTipoTranspKey, 3);
    for (const auto& [key, value] : c.stored) store_->SetString(key, value);
    Open();
    dialog_->show();
    EXPECT_EQ(dialog_->CBX_porta[0]->currentText(), c.shownPort1);
    // Type 9 matches no entry, so the box has no selection. OK then writes 0, which differs from
    // the stored 9, and the result is 1 although nobody edited anything.
    if (c.stored.count("tipoTransp") && c.stored.at("tipoTransp") == "9") {
      EXPECT_EQ(typeIndex(*dialog_), -1);
    }
    EXPECT_EQ(ShowAndOk(c.edit), c.result);
    for (const auto& [key, value] : c.saved) EXPECT_EQ(Stored(key), value) << key;
    EXPECT_EQ(host_->reportFiles.back(), "");
    // Saved again unchanged, nothing restarts.
    EXPECT_EQ(ShowAndOk(), 2);
    for (const auto& [key, value] : c.saved) EXPECT_EQ(Stored(key), value) << key;
  }
  // The last case: printers and report folder are in use at once.
  EXPECT_EQ(db_->stampante, "P1");
  // The data module here is the one the last case opened; the new values reached it without
  // another Open.
  EXPECT_EQ(db_->pathStampe, "/r");
  dialog_->show();
  // The empty length was saved as 0, and a stored 0 is shown as an empty field again.
  EXPECT_EQ(dialog_->EDI_lunghezza->text(), "");
}

// The notice is due when the archive folder, the local or remote choice, or the master address
// changes, and for the instance number only when the archive is remote.
TEST_F(FormImpostaTest, RestartNoticeConditions) {
  struct Case {
    const char* name;
    std::function<void(ui::TFormImposta&)> edit;
    bool notice;
  };
  const Case cases[] = {
      {"nothing", [](ui::TFormImposta&) {}, false},
      {"archive folder", [](ui::TFormImposta& d) { d.EDI_archivi->setText("/elsewhere"); }, true},
      {"archive remote", [](ui::TFormImposta& d) { d.RAB_remoto->click(); }, true},
      {"master", [](ui::TFormImposta& d) { d.EDI_master->setText("10.0.0.1"); }, true},
      {"instance while local", [](ui::TFormImposta& d) { d.EDI_istanza->setText("3"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OK saves the edits and the store survives Open, so without this reset the folder typed in
    // one case would be the starting value of the next.
    store_->SetBool(platform::kArchRemotoKey, false);
    store_->SetString(platform::kPathDBKey, "");
    store_->SetString(platform::kAddrMasterKey, "");
    Open();
    prompts_.boxes.clear();
    ShowAndOk(c.edit);
    // Only the first box is compared, and the emptiness test must come before the access to it.
    const bool shown = !prompts_.boxes.empty() &&
                       prompts_.boxes[0].text == "Riavviare il programma per attivare il nuovo percorso";
    EXPECT_EQ(shown, c.notice);
  }
  // The instance counts while the archive is remote.
  for (const char* instance : {"0", "3"}) {
    store_->SetBool(platform::kArchRemotoKey, false);
    store_->SetInt(platform::kIstanzaKey, 0);
    Open();
    // Set on the running module after Open, so the module itself starts from a local setting.
    // Instance 0 equals the stored 0 and brings no box, while 3 differs and brings one.
    db_->ArchRemoto = true;
    prompts_.boxes.clear();
    ShowAndOk([instance](ui::TFormImposta& d) { d.EDI_istanza->setText(instance); });
    EXPECT_EQ(prompts_.boxes.size(), instance[0] == '3' ? 1u : 0u) << instance;
  }
}

// Uses a single dialog from start to end, so later steps build on the state earlier ones leave.
TEST_F(FormImpostaTest, FieldRules) {
  Open();
  dialog_->show();
  // Digits only: typed and pasted.
  QLineEdit* minimo = dialog_->EDI_minimo;
  minimo->setFocus();
  const std::pair<int, QString> keys[] = {{Qt::Key_4, "4"}, {Qt::Key_A, "a"}, {Qt::Key_Minus, "-"}, {Qt::Key_2, "2"}};
  for (const auto& [code, key] : keys) {
    // sendEvent delivers the key at once, so the field is up to date when the loop ends: of 4, a,
    // - and 2 only the digits stay, giving 42.
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, key);
    QApplication::sendEvent(minimo, &press);
  }
  EXPECT_EQ(minimo->text(), "42");
  // Backspace arrives with the text "\b", which is no digit, yet the filter has to let it through:
  // 42 becomes 4.
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, "\b");
  QApplication::sendEvent(minimo, &back);
  EXPECT_EQ(minimo->text(), "4");
  QApplication::clipboard()->setText("1a");
  minimo->paste();
  // Checks only that the letter does not get in; whether the pasted 1 arrives is left open.
  EXPECT_FALSE(minimo->text().contains('a')) << minimo->text().toStdString();
  EXPECT_EQ(dialog_->EDI_lunghezza->maxLength(), 5);
  EXPECT_EQ(dialog_->EDI_istanza->maxLength(), 2);
  // The X2 name turns grey while it is the default.
  const auto colour = [&](int i) { return dialog_->EDI_X2[i]->palette().color(QPalette::Text); };
  dialog_->EDI_X2[1]->setText("XX");
  EXPECT_EQ(colour(1), QColor(Qt::black));
  // I1 is the default for index 1, so typing it turns the text from black to grey.
  dialog_->EDI_X2[1]->setText("I1");
  EXPECT_EQ(colour(1), QColor(192, 192, 192));
  // The X2 names show only for the X2 type.
  dialog_->CBX_transponder->setCurrentIndex(dialog_->CBX_transponder->findData(6));
  // The handler is called directly, so the check does not rest on which combo box signal a change
  // made in code sends. The entry is looked up by its value, since index and value differ.
  dialog_->CBX_transponderChange();
  EXPECT_FALSE(dialog_->EDI_X2[0]->isHidden());
  dialog_->CBX_transponder->setCurrentIndex(dialog_->CBX_transponder->findData(3));
  dialog_->CBX_transponderChange();
  EXPECT_TRUE(dialog_->EDI_X2[0]->isHidden());
  // The instance number, caption included, only for a remote archive.
  auto* instanceCaption = dialog_->findChild<QLabel*>("LAB_istanza");
  // The label is found by its object name, so a renamed label stops the test here instead of
  // crashing it below.
  ASSERT_NE(instanceCaption, nullptr);
  // Remote comes first and local second, so the loop covers both showing the field and hiding it
  // again.
  for (QRadioButton* choice : {dialog_->RAB_remoto, dialog_->RAB_locale}) {
    choice->click();
    const bool remote = choice == dialog_->RAB_remoto;
    EXPECT_EQ(dialog_->EDI_istanza->isHidden(), !remote);
    EXPECT_EQ(instanceCaption->isHidden(), !remote);
  }
  // The race printer only on the race page.
  EXPECT_FALSE(dialog_->EDI_prnGara->isEnabled());
  dialog_->reject();
  EXPECT_EQ(dialog_->result(), 2);
  // The host is asked for the race page on show, so the dialog is closed first and shown again to
  // pick up the change.
  host_->racePage = true;
  dialog_->show();
  EXPECT_TRUE(dialog_->EDI_prnGara->isEnabled());
  // A printer chosen, and one cancelled.
  dialog_->choosePrinter = [](const std::string& current) -> std::optional<std::string> {
    return current == "A" ? std::optional<std::string>("B") : std::nullopt;
  };
  dialog_->EDI_prn->setText("A");
  dialog_->EDI_prnClickBtn(dialog_->EDI_prn);
  EXPECT_EQ(dialog_->EDI_prn->text(), "B");
  dialog_->EDI_prnClickBtn(dialog_->EDI_prn);
  EXPECT_EQ(dialog_->EDI_prn->text(), "B");
  // The report designer gets its report and the folder as typed.
  dialog_->EDI_stampe->setText("/typed");
  dialog_->reportEntries[2]->trigger();
  EXPECT_EQ(host_->designed, (std::vector<std::string>{"FRX_gara /typed"}));
  dialog_->close();
  EXPECT_EQ(dialog_->result(), 2);
  // The port list exists only while the dialog is open; closing releases it.
  EXPECT_EQ(dialog_->portList, nullptr);
}

TEST_F(FormImpostaTest, ArchiveFolderCheck) {
  struct Case {
    std::string folder;
    bool kept;
  };
  // The tab and U+0109, which lies outside Latin-1, are refused; double quotes and U+00E9, which
  // lies inside it, are accepted.
  const Case cases[] = {{"/data/a\tb", false}, {"/data/\xC4\x89", false}, {"/data/\"x\"", true}, {"/data/caf\xC3\xA9", true}};
  Open();
  for (const Case& c : cases) {
    prompts_.boxes.clear();
    dialog_->show();
    dialog_->EDI_archivi->setText(QString::fromStdString(c.folder));
    dialog_->BBT_ok->click();
    // A refused folder leaves the dialog open and the setting unwritten. The boxes are counted
    // only for refused folders, because an accepted new folder may bring the restart notice.
    EXPECT_EQ(dialog_->isVisible(), !c.kept) << c.folder;
    EXPECT_EQ(Stored(platform::kPathDBKey) == c.folder, c.kept) << c.folder;
    if (!c.kept) {
      ASSERT_EQ(prompts_.boxes.size(), 1u);
      EXPECT_TRUE(prompts_.boxes[0].text.startsWith("Percorso Archivio Piloti non valido"));
      // The dialog is still open after a refusal and has to be closed for the next case to begin
      // with a fresh show.
      dialog_->reject();
    }
  }
}

TEST_F(FormImpostaTest, ClientCopyHidesDecoderControlsAndStillWritesThem) {
  // Must be stored before Open, as the data module and the dialog start from it.
  store_->SetBool(platform::kClientKey, true);
  store_->SetString("porta2", "7");
  store_->SetInt(platform::kTipoTranspKey, 8);
  Open();
  dialog_->show();
  EXPECT_TRUE(dialog_->CBX_transponder->isHidden());
  EXPECT_TRUE(dialog_->CBX_porta[0]->isHidden());
  EXPECT_TRUE(dialog_->EDI_minimo->isHidden());
  EXPECT_FALSE(dialog_->EDI_master->isHidden());
  // Captions go and come with their fields.
  EXPECT_TRUE(dialog_->findChild<QLabel*>("LAB_minimo")->isHidden());
  EXPECT_FALSE(dialog_->findChild<QLabel*>("LAB_master")->isHidden());
  // OK writes the hidden fields too, so they must have been loaded with the stored values.
  // Otherwise port 7 or type 8 would be overwritten by a copy that cannot even show them.
  EXPECT_EQ(ShowAndOk(), 2);
  EXPECT_EQ(Stored("porta2"), "7");
  EXPECT_EQ(Stored(platform::kTipoTranspKey), "8");
}

// A copy that is not a client has no master to name: the field and its
// caption stay hidden, so no edit there asks for a restart.
TEST_F(FormImpostaTest, MasterAddressOnlyOnAClientCopy) {
  Open();
  dialog_->show();
  EXPECT_TRUE(dialog_->EDI_master->isHidden());
  EXPECT_TRUE(dialog_->findChild<QLabel*>("LAB_master")->isHidden());
  EXPECT_FALSE(dialog_->EDI_minimo->isHidden());
  EXPECT_FALSE(dialog_->findChild<QLabel*>("LAB_minimo")->isHidden());
  EXPECT_EQ(ShowAndOk(), 2);
  EXPECT_TRUE(prompts_.boxes.empty());
}

TEST_F(FormImpostaTest, FailingLoadIsReported) {
  Open();
  // Set after Open, which would replace the host and with it the flag.
  host_->scannerFails = true;
  dialog_->show();
  // The exception must not leave show; the user gets exactly one box.
  EXPECT_EQ(BoxTexts(), (std::vector<QString>{"Error loading serial port"}));
}

TEST_F(FormImpostaTest, ScannerPort) {
  Open();
  AddSerialPort(0);
  // Replaces the look into the real /dev, so which numbers count as taken does not depend on the
  // machine.
  dialog_->deviceExists = [this](const std::string& path) { return path == "/dev/ttyS0"; };
  store_->SetString(platform::ComDeviceKey(2), "/dev/ttyUSB9");
  dialog_->show();
  EXPECT_EQ(dialog_->LAB_scanner->text(), "Porta scanner: -");
  // A device path takes the lowest free number: 1 is ttyS0's, 2 is set.
  std::vector<int> offered;
  // Number 0 with a path means that the path decides the number. The hook also notes the port it
  // was offered, which is 0 at first and 3 on the second click.
  dialog_->configureScannerPort = [&](int current) -> std::optional<ui::TScannerChoice> {
    offered.push_back(current);
    return ui::TScannerChoice{0, "/dev/ttyACM0"};
  };
  dialog_->Button1Click();
  EXPECT_EQ(Stored(platform::ComDeviceKey(3)), "/dev/ttyACM0");
  EXPECT_EQ(Stored(platform::kComScannerKey), "3");
  EXPECT_EQ(host_->scanner.Port(), 3);
  dialog_->Button1Click();  // the same path keeps its number
  EXPECT_EQ(Stored(platform::kComScannerKey), "3");
  // A second number for the same path would have been written here.
  EXPECT_EQ(Stored(platform::ComDeviceKey(4)), "<none>");
  EXPECT_EQ(offered, (std::vector<int>{0, 3}));
  // Cancelled: the port stays.
  dialog_->configureScannerPort = [](int) { return std::nullopt; };
  dialog_->Button1Click();
  EXPECT_EQ(host_->scanner.Port(), 3);
  dialog_->reject();
  dialog_->show();
  EXPECT_EQ(dialog_->LAB_scanner->text(), "Porta scanner: COM3");
  // Right button: No keeps, Yes clears.
  prompts_.answers = {TAnswer::No, TAnswer::Yes};
  dialog_->Button1MouseDown();
  EXPECT_EQ(Stored(platform::kComScannerKey), "3");
  dialog_->Button1MouseDown();
  EXPECT_EQ(Stored(platform::kComScannerKey), "0");
  EXPECT_EQ(host_->scanner.Port(), 0);
  EXPECT_EQ(dialog_->LAB_scanner->text(), "Porta scanner: -");
  EXPECT_EQ(prompts_.boxes.back().text, "Confermi l'azzeramento della porta?");
  // No number left.
  for (int n = 1; n <= ui::kMaxPortNumber; ++n) store_->SetString(platform::ComDeviceKey(n), "/dev/x" + std::to_string(n));
  EXPECT_EQ(ui::PortNumberForDevice("/dev/new", *store_, dialog_->deviceExists), 0);
  EXPECT_EQ(ui::PortNumberForDevice("/dev/x7", *store_, dialog_->deviceExists), 7);
}

// USB adapters that no setting names are listed with free numbers; the one
// chosen keeps the number it was shown with, written as comDevice<n> on OK,
// and so does one chosen as the scanner's port.
TEST_F(FormImpostaTest, UnnamedUsbAdaptersKeepTheNumberTheyAreListedWith) {
  AddSerialPort(0);
  // These adapters have a device folder but neither the driver link nor the type file that
  // AddSerialPort writes, and they must be listed all the same.
  for (const char* name : {"ttyUSB0", "ttyUSB1"}) {
    const fs::path dev = fs::path(sysRoot_) / "devices" / name;
    fs::create_directories(dev);
    const fs::path tty = fs::path(sysRoot_) / "class/tty" / name;
    fs::create_directories(tty);
    fs::create_directory_symlink(dev, tty / "device");
  }
  Open();
  dialog_->deviceExists = [](const std::string& path) { return path == "/dev/ttyS0"; };
  dialog_->show();
  // Each entry is number;path. ttyS0 holds 1, and the two adapters get the next free numbers, 2
  // and 3, although no setting names them yet.
  EXPECT_EQ(*dialog_->portList, (decoders::TStringList{"1;/dev/ttyS0", "2;/dev/ttyUSB0", "3;/dev/ttyUSB1"}));
  dialog_->CBX_porta[0]->setCurrentIndex(2);
  dialog_->BBT_ok->click();
  EXPECT_EQ(Stored(platform::PortSettingKey(1)), "3");
  EXPECT_EQ(Stored(platform::ComDeviceKey(3)), "/dev/ttyUSB1");
  // Being listed is not enough: the adapter that was not chosen gets no setting.
  EXPECT_EQ(Stored(platform::ComDeviceKey(2)), "<none>");
  dialog_->show();
  // The stored 3 is turned back into a path through the comDevice setting written on OK.
  EXPECT_EQ(dialog_->CBX_porta[0]->currentText(), "/dev/ttyUSB1");
  dialog_->configureScannerPort = [](int) { return ui::TScannerChoice{2, "/dev/ttyUSB0"}; };
  // The scanner's choice is stored at once, without OK, and takes the number 2 from the list
  // together with its path.
  dialog_->Button1Click();
  EXPECT_EQ(Stored(platform::kComScannerKey), "2");
  EXPECT_EQ(Stored(platform::ComDeviceKey(2)), "/dev/ttyUSB0");
}

TEST_F(FormImpostaTest, LanguageSwitch) {
  store_->SetInt(platform::kLinguaKey, 2);
  Open();
  // The dialog has not been shown yet, so the language is set in its constructor, and just once.
  EXPECT_EQ(host_->languageCalls, (std::vector<int>{2}));
  EXPECT_EQ(dialog_->windowTitle(), "Parameters setup");
  dialog_->show();
  EXPECT_EQ(dialog_->CBX_transponder->itemText(0), "Compatible no timer");
  // An unsaved type goes back to the stored one.
  dialog_->CBX_transponder->setCurrentIndex(dialog_->CBX_transponder->findData(7));
  dialog_->CBX_lingua->setCurrentIndex(0);
  dialog_->CBX_linguaChange();
  EXPECT_EQ(host_->languages.Language(), 1);
  EXPECT_EQ(dialog_->windowTitle(), "Impostazioni");
  EXPECT_EQ(dialog_->CBX_transponder->itemText(0), "Compatibile no timer");
  EXPECT_EQ(dialog_->CBX_transponder->currentData().toInt(), 3);
  // A new language is saved on OK but does not count as a change for the decoders.
  EXPECT_EQ(ShowAndOk(), 2);
  EXPECT_EQ(Stored(platform::kLinguaKey), "1");
  // An invalid stored language is Italian.
  store_->SetInt(platform::kLinguaKey, 5);
  Open();
  EXPECT_EQ(host_->languageCalls, (std::vector<int>{1}));
}

// ---------------------------------------------------------------- discovery

class DiscoveryTest : public FormImpostaTest {
 protected:
  // Three lines with the same MAC describe one decoder and must end up as one row. The description
  // contains markup and doubled quotes, so a view that treated it as rich text would not show it
  // as written.
  std::vector<std::string> Lines(const std::string& ip) {
    const std::string mac = "MAC: 00-04-B7-12-34-56; ";
    return {mac + "Desc: \"<img src=\"\"file:///etc/hostname\"\"> clLime IP: <B>x\"; Ver: \"1\"; Rel: 2",
            mac + "Name: \"SF\"; Index: 1",
            mac + "Active IP: " + ip + "; Active Subnet: 255.255.255.0; Obtained: DHCP"};
  }
  // The colour at the top and bottom of the first row's left end.
  std::pair<QColor, QColor> RowColours() {
    // The item's rectangle is in viewport coordinates, so the viewport is grabbed and not the
    // whole tree. One pixel near the top and one near the bottom are enough to tell a vertical
    // gradient from a flat fill.
    ui::TDiscoveryTree* tree = dialog_->TRV_trova;
    const QRect r = tree->visualItemRect(tree->topLevelItem(0));
    const QImage image = tree->viewport()->grab().toImage();
    return {image.pixelColor(r.left() + 1, r.top() + 1), image.pixelColor(r.left() + 1, r.bottom() - 1)};
  }
};

TEST_F(DiscoveryTest, TreeFromTheListAsPlainText) {
  platform::SetAdapterSource([] { return std::vector<platform::NetworkAdapter>{{"eth0", "192.168.1.2", "255.255.255.0"}}; });
  Open();
  dialog_->show();
  dialog_->CBX_transponder->setCurrentIndex(dialog_->CBX_transponder->findData(3));
  dialog_->CBX_porta1DblClick();
  EXPECT_TRUE(dialog_->TRV_trova->isHidden());  // another type: no search
  dialog_->CBX_transponder->setCurrentIndex(dialog_->CBX_transponder->findData(4));
  dialog_->CBX_porta1DblClick();
  EXPECT_FALSE(dialog_->TRV_trova->isHidden());

  for (const bool local : {true, false}) {
    const decoders::TStringList list = Lines(local ? "192.168.1.50" : "10.0.0.5");
    // The message carries a bare pointer to the list. The handler is called directly, so the list
    // on the stack outlives both calls.
    dialog_->OnDiscoveryMessage(decoders::WM_DECODER, decoders::dmkStatus, reinterpret_cast<platform::LParam>(&list));
    dialog_->OnDiscoveryMessage(decoders::WM_DECODER, decoders::dmkDiscovery, reinterpret_cast<platform::LParam>(&list));
    ui::TDiscoveryTree* tree = dialog_->TRV_trova;
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->text(0),
              QString("\"<img src=\"\"file:///etc/hostname\"\"> clLime IP: <B>x\" - IP:") +
                  (local ? "192.168.1.50" : "10.0.0.5"));
    // The MAC only joins the lines and is no child. Desc, Ver and Rel come from the first line,
    // Name and Index from the second, and the address, subnet and Obtained from the third, which
    // makes 8 with Name at index 3.
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 8);
    EXPECT_EQ(tree->topLevelItem(0)->child(3)->text(1), "\"SF\"");
    const auto [top, bottom] = RowColours();
    // A decoder in the own network runs from bright to darker green, one outside it from yellow at
    // the top to red at the bottom.
    if (local) {
      EXPECT_GT(top.green(), 200);
      EXPECT_LT(top.red(), 60);
      EXPECT_LT(bottom.red(), 60);
      EXPECT_LT(bottom.green(), top.green());
    } else {
      EXPECT_GT(top.red(), 200);
      EXPECT_GT(top.green(), 200);
      EXPECT_GT(bottom.red(), 200);
      EXPECT_LT(bottom.green(), 100);
    }
  }
  dialog_->TRV_trovaDblClick();
  EXPECT_TRUE(dialog_->TRV_trova->isHidden());
  // The adapter source is not part of the fixture, so it is put back for the tests that follow.
  platform::SetAdapterSource({});
}

// The search started and closed by the hand: a double click in a port
// field opens the tree over the port fields; no decoder answers, so the tree
// has no row, and a double click anywhere on it closes it again, the port
// fields and their edits as they were.
TEST_F(DiscoveryTest, AnEmptyTreeClosesOnADoubleClickAnywhere) {
  Open();
  dialog_->resize(700, 600);
  dialog_->show();
  dialog_->CBX_transponder->setCurrentIndex(dialog_->CBX_transponder->findData(4));
  // An edit that is not saved, to show that opening and closing the tree does not reload the port
  // fields.
  dialog_->CBX_porta[1]->setEditText("10.0.0.9");
  // An editable combo box receives the mouse in its inner line edit, so the double click has to
  // work from there.
  QLineEdit* port = dialog_->CBX_porta[0]->lineEdit();
  uitest::DoubleClick(port, port->rect().center());
  ui::TDiscoveryTree* tree = dialog_->TRV_trova;
  ASSERT_TRUE(tree->isVisible());
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  uitest::SaveShot(*dialog_, "settings-tree-open");
  uitest::DoubleClick(tree->viewport(), tree->viewport()->rect().center());
  EXPECT_FALSE(tree->isVisible());
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(dialog_->CBX_porta[1]->currentText(), "10.0.0.9");
  uitest::SaveShot(*dialog_, "settings-tree-closed");
  // With a decoder's row, a double click on the row closes it too.
  platform::SetAdapterSource([] { return std::vector<platform::NetworkAdapter>{}; });
  uitest::DoubleClick(port, port->rect().center());
  ASSERT_TRUE(tree->isVisible());
  const decoders::TStringList list = Lines("192.168.1.50");
  dialog_->OnDiscoveryMessage(decoders::WM_DECODER, decoders::dmkDiscovery, reinterpret_cast<platform::LParam>(&list));
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  uitest::DoubleClick(tree->viewport(), tree->visualItemRect(tree->topLevelItem(0)).center());
  EXPECT_FALSE(tree->isVisible());
  platform::SetAdapterSource({});
  dialog_->reject();
}

// Runs the whole search over a real socket: the dialog asks, the fake decoder answers, and the row
// appears once the wait is over on the fake clock.
TEST_F(DiscoveryTest, EndToEndOnLoopback) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource scopedClock(&clock);
  p3test::FakeUdpDecoder fake;
  fake.SetResponder([](const decoders::P3Record& r) -> std::vector<p3test::Bytes> {
    // An empty result means no answer, so only requests of type 3 are replied to.
    if (r.Type() != 3) return {};
    const uint8_t mac[4] = {0x56, 0x34, 0x12, 0x00};
    decoders::P3BodyBuilder v(3);
    p3test::Text(v, 2, "Finish");
    p3test::Text(v, 3, "1.7");
    v.U32(4, 951782400).Bytes(0x81, mac, 4);
    return {p3test::Frame(v)};
  });
  store_->SetString(platform::kP3BroadcastAddressKey, "127.0.0.1");
  // Replaces the port set by the fixture with the one the fake decoder listens on, and has to come
  // before Open.
  store_->SetString(platform::kP3DiscoveryPortKey, std::to_string(fake.Port()));
  store_->SetString(platform::kP3DiscoveryLocalPortKey, std::to_string(p3test::FreeUdpPort()));
  Open();
  dialog_->show();
  dialog_->CBX_transponder->setCurrentIndex(dialog_->CBX_transponder->findData(4));
  dialog_->CBX_porta1DblClick();
  ASSERT_TRUE(fake.WaitReceived(3));
  // The event loop must run here so that the dialog can take part in the exchange; all three
  // answers are out before the clock moves.
  uitest::PumpUntil([&] { return fake.Answered() >= 3; });
  // The fake clock moves only when told to, so a wait measured on it cannot end before this step,
  // however slowly the test runs.
  clock.Advance(3001);
  uitest::PumpUntil([&] { return dialog_->TRV_trova->topLevelItemCount() > 0; });
  ASSERT_EQ(dialog_->TRV_trova->topLevelItemCount(), 1);
  // The reply names no network address, so the row's text ends after "IP:".
  EXPECT_EQ(dialog_->TRV_trova->topLevelItem(0)->text(0), "\"Finish\" - IP:");
}

}  // namespace

// The print window. The order of a lap report (PrintLapsSteps):
//  1 transponder and day: by transponder the day of its latest row, by lap
//    the row's transponder and every day (0);
//  2 the driver's name row;
//  3 the selection, sorted by the dialog's choice, and the highest idx of the
//    lap table at that moment (the limit of the marking);
//  4 nothing to print: no lap and no pit row of this transponder (the pit
//    query is opened for it first, never left from the previous report);
//  5 the surname prompt (by lap, own archive, no usable name);
//  6-9 report, printer, job name (whose, kind and when), `descrizione`, and
//    the run.
#include "ui/FormStampa.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QAbstractButton>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dbengine/components/Query.h"
#include "laps/LapData.h"
#include "laps/LapFormat.h"
#include "laps/NetMessages.h"
#include "laps/ProgramQueries.h"
#include "platform/DateTime.h"
#include "platform/SettingKeys.h"
#include "platform/TextEncoding.h"
#include "platform/WallClock.h"
#include "platform/settings/SettingsStore.h"
#include "ui/GuiTargets.h"
#include "ui/PrintFailureText.h"
#include "ui/Prompts.h"
#include "ui/ReportFormat.h"
#include "ui/TemplatePreview.h"
#include "ui/TextFormat.h"
#include "ui/WaitCursor.h"

namespace ui {
namespace {

// Prints the lap sheets, best laps, race and today's drivers, from the dialog, from a scanned
// transponder or on a direct call. The print methods open their queries and fill the shared
// `state`, then hand one of five report objects to RunReport, which loads the template, wraps the
// queries as report data sets and runs it. Failures travel back as text, where an empty string
// means nothing to report, and the outermost method shows them. QP_gen is reused for several
// statements within one lap print, so its steps must keep their order. Work that could open a
// window inside a message handler is deferred through the GUI targets.
const laps::TTranslatedText kStampaTexts[] = {
    {"IDS_1", "Inserimento Dati", "Input data"},
    {"IDS_2", "Cognome del pilota?", "Family name of driver?"},
    {"IDS_3", "'Tempi del:' dd/mm/yyyy", "'Time of:' dd/mm/yyyy"},
    {"IDS_4", "Non ci sono giri da stampare!", "There are no laps to print!"},
    {"IDS_5", "Errore nella stampa giri!", "Error in printing laps!"},
    {"IDS_6", "Errore nella stampa della gara!", "Error in printing race!"},
    {"IDS_7", "Nessun concorrente selezionato!", "No driver selected!"},
    {"IDS_8", "Errore nella preparazione della stampa!", "Error in printing preparation!"},
    {"IDS_9", "Non ci sono concorrenti da stampare!", "There are no drivers to print!"},
    {"IDS_10", "'Gara del' dd/mm/yyyy 'ore' hh:nn", "'Race of' dd/mm/yyyy hh:nn"},
};

// Captions of the dialog, Italian and English.
struct Caption {
  // Must equal the object name of the dialog or of one of its widgets; ApplyLanguage finds the
  // target by it and skips a name without a match.
  const char* name;
  const char* italian;
  // Used as it stands: unlike the message texts of the settings dialog, an empty string here would
  // not fall back to the Italian one.
  const char* english;
};
constexpr Caption kCaptions[] = {
    {"FormStampa", "Stampa", "Print"},
    {"BBT_stampa", "&Stampa", "Print"},
    {"RAB_tutti", "Tutti i giri", "All laps"},
    {"RAB_noStampati", "solo Non stampati", "only Not printed"},
    {"GroupBox1", "Ordinamento", "Sorting"},
    {"RAB_migliore", "giro migliore", "best lap"},
    {"RAB_vecchio", "dal + vecchio", "from the old one"},
    {"RAB_recente", "dal + recente", "from the latest"},
    {"CHB_anteprima", "Anteprima", "Preview"},
    {"CHB_termica", "Modulo Continuo", "Continuous Module"},
};

// Three of the conditions can be switched off by their parameter: transponder -1 takes all
// transponders, the day 1899-12-30 (date value 0) takes all days, and PnoStampati = false takes
// printed laps as well. Rows without a lap time are left out in any case. The text ends without an
// ORDER BY, because PrintLapsSteps appends the one chosen in the dialog.
const char kSelStampa[] =
    "SELECT *, tempo AS tGiro FROM girifree G\n"
    "WHERE (G.transp = :Ptransp OR :Ptransp = -1) AND\n"
    "(G.tempo > '00:00:00.000') AND ((CAST( G.data AS DATE) = :Pdata) OR :Pdata = '1899-12-30')\n"
    "AND (flStampa <> :PnoStampati OR :PnoStampati = false)\n"
    "GROUP BY idx\n"
    "\n";
const char kFindIdx[] = "SELECT * FROM girifree\nWHERE idx = :Pidx\n";
// Looks only at rows that carry a name or a surname, so a transponder whose other rows are
// nameless still gets its driver. An empty result means that no row names it.
const char kFindNome[] =
    "SELECT cognome, nome, transp FROM girifree\n"
    "WHERE transp = :Ptransp AND (nome <> '' OR cognome <> '')\n"
    "TOP 1\n";
// Times of one second or less do not count as a best lap. The printed flag is not tested, so the
// best time may belong to a lap that a sheet of unprinted laps leaves out.
const char kMeglio[] =
    "SELECT MIN(tempo) as meglio FROM girifree\n"
    "WHERE (transp = :Ptransp OR :Ptransp = -1) AND (CAST( data AS DATE) = :Pdata OR :Pdata = '1899-12-30')\n"
    "AND tempo > '00:00:01.000'\n";
// Rows with tipo above 0 are the pit rows; the printed flag is filtered in the same way as in the
// lap selection, so both parts of a sheet follow one choice.
const char kPit[] =
    "SELECT * FROM girifree\n"
    "WHERE transp = :Ptransp AND tipo > 0 AND (flStampa <> :PnoStampati OR :PnoStampati = false)\n"
    "ORDER BY data ASC\n";
// Today's drivers: one row per transponder, its laps counted (rows with a
// lap time; its start and pit rows are no laps), with the names of its
// latest row (a kart named during the day is listed once, by its new name),
// in the order they first came today. Today is the wall clock's day, given
// as a parameter.
const char kOggi[] =
    "SELECT transp, SUM(IF(tipo = 0 AND tempo > '00:00:00.000' THEN 1 ELSE 0)) AS giri, MIN(data) AS primo,\n"
    "MAX(idx) AS ultimo INTO Memory\\oggi FROM girifree\n"
    "WHERE CAST(data AS DATE) = :Poggi\n"
    "GROUP BY transp;\n"
    "SELECT O.giri AS totale, O.primo, G.* FROM girifree G\n"
    "JOIN Memory\\oggi O ON G.idx = O.ultimo\n"
    "ORDER BY primo\n";
// The outer join keeps the laps of a transponder that has no row in garafree, with empty name
// fields. Sorting by transponder keeps the rows of one driver together.
const char kGiriGara[] =
    "SELECT GI.*, GA.nome, GA.cognome, GA.categ FROM giriGaraFree GI\n"
    "LEFT OUTER JOIN garafree GA ON GA.transp = GI.transp\n"
    "WHERE nGiro > 0\n"
    "ORDER BY transp ASC\n";
// The race row written last: its wall-clock time less its race time is
// when the race started.
const char kUltimoGara[] = "SELECT data, tTotale FROM %s WHERE data IS NOT NULL ORDER BY data DESC TOP 1\n";

// Reads a template or sample compiled into the program's resources. A name that cannot be opened
// gives an empty string and no error, so a misspelt file name shows up only later, as an empty
// template.
std::string BuiltIn(const char* file) {
  QFile f(QString(":/reports/") + file);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// Keeps a grid's model from reading a data set while a report walks it.
struct ControlsDisabled {
  // Accepts null, which makes the guard do nothing; RunReport relies on this for the reports that
  // walk neither the race nor the best laps. Enabling in the destructor also covers a report that
  // throws.
  explicit ControlsDisabled(datalayer::TDataSet* d) : d_(d) {
    if (d_) d_->DisableControls();
  }
  ~ControlsDisabled() {
    if (d_) d_->EnableControls();
  }
  datalayer::TDataSet* d_;
};

// Tells a surname that is merely a number from a real one: "12" gives true, while "0" and an empty
// text give false.
bool WholeNumberAboveZero(const std::string& text) {
  int32_t v = 0;
  return laps::ParseWholeNumber(text, v) && v > 0;
}

}  // namespace

// The result is an unfinished statement in the sense that it has no sort order; it ends in a
// newline so that an ORDER BY can be appended directly.
std::string LapSheetSelection(const std::string& lapTable) { return laps::RenameLapTable(kSelStampa, lapTable); }

// A print job's name: whose report (when it has someone), what kind, and
// when it was printed, so that a queue naming its files after the jobs never
// gives two prints one file. Such a queue takes what follows the last dot for
// an extension and cuts it, and replaces '/', ':' and the like: so the name
// has no dot at all (the time reads 12h05m09s, a dot in a name becomes '_'),
// and a second job of the same name within one second is numbered.
std::string TFormStampa::PrintJobName(const char* kind, const std::string& whose) {
  const double now = platform::DateTimeFromMs(platform::LocalNowMs());
  platform::DateParts d;
  platform::TimeParts t;
  platform::DecodeDate(now, d);
  platform::DecodeTime(now, t);
  // The stamp takes 20 characters, as in "2024-05-07 12h05m09s", so the buffer has room to spare.
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02dh%02dm%02ds", d.year, d.month, d.day, t.hour, t.minute,
                t.second);
  std::string name = (whose.empty() ? std::string(kind) : whose + " - " + kind) + " " + stamp;
  // Done before the name is counted, so that "A.B" and "A_B", which end up as the same name, also
  // share one counter.
  std::replace(name.begin(), name.end(), '.', '_');
  // The counters matter only within one second; clearing them when the stamp changes keeps the map
  // from growing over a long run.
  if (stamp != lastJobStamp_) {
    lastJobStamp_ = stamp;
    jobsThisSecond_.clear();
  }
  // A name seen for the first time starts at 0 and stays unnumbered. The second job of the same
  // second finds 1 and gets " (2)", the third gets " (3)". The suffix is added after counting, so
  // the key stays the plain name.
  const int seen = jobsThisSecond_[name]++;
  if (seen > 0) name += " (" + std::to_string(seen + 1) + ")";
  return name;
}

// What a lap report by transponder may mark printed.
struct TFormStampa::TMarkScope {
  int32_t transp = 0;
  // A whole day without a time part, or 0 when the report covered every day.
  double day = 0;
  // Highest idx of the lap table when the selection was opened, so that laps arriving during the
  // print are not taken for printed ones. It is 0 when the caller of RunReport passed no scope.
  int32_t maxIdx = 0;
};

// The order in the body matters: the widgets get their object names before ApplyLanguage looks
// them up, and the queries and check boxes exist before FormCreate runs. `siLang_` is built from
// the member `lang_`, so `lang_` has to be declared before it in the class.
TFormStampa::TFormStampa(laps::LapData& db, GuiTargets& targets, Prompts& prompts, platform::SettingsStore& settings,
                         const laps::TLangDispatcher& lang, QWidget* parent)
    : QDialog(parent),
      FRX_giri(BuiltIn("Rgiri.fr3")),
      FRX_termica(BuiltIn("Rgiricont.fr3")),
      FRX_migliori(BuiltIn("Rmigliori.fr3")),
      FRX_gara(BuiltIn("Rgara.fr3")),
      FRX_oggi(BuiltIn("Roggi.fr3")),
      db_(db),
      targets_(targets),
      prompts_(prompts),
      settings_(settings),
      lang_(lang),
      siLang_(lang_, kStampaTexts) {
  // Default sink, standard error; it is a replaceable function, and the print methods call it
  // without testing it, so it must not be left empty.
  Log = [](const std::string& line) { std::fprintf(stderr, "korvex: %s\n", line.c_str()); };
  setObjectName("FormStampa");
  auto* layout = new QVBoxLayout(this);
  BBT_stampa = new QPushButton(this);
  BBT_stampa->setDefault(true);
  RAB_tutti = new QRadioButton(this);
  RAB_noStampati = new QRadioButton(this);
  RAB_noStampati->setChecked(true);
  // Radio buttons exclude each other among children of one parent. Giving the three sort buttons
  // this box as parent keeps them apart from RAB_tutti and RAB_noStampati, so a choice in one set
  // does not clear the other.
  GroupBox1 = new QGroupBox(this);
  auto* group = new QVBoxLayout(GroupBox1);
  RAB_migliore = new QRadioButton(GroupBox1);
  RAB_vecchio = new QRadioButton(GroupBox1);
  RAB_vecchio->setChecked(true);
  RAB_recente = new QRadioButton(GroupBox1);
  for (QRadioButton* r : {RAB_migliore, RAB_vecchio, RAB_recente}) group->addWidget(r);
  CHB_anteprima = new QCheckBox(this);
  CHB_termica = new QCheckBox(this);
  const std::pair<QWidget*, const char*> named[] = {
      {BBT_stampa, "BBT_stampa"},       {RAB_tutti, "RAB_tutti"},         {RAB_noStampati, "RAB_noStampati"},
      {GroupBox1, "GroupBox1"},         {RAB_migliore, "RAB_migliore"},   {RAB_vecchio, "RAB_vecchio"},
      {RAB_recente, "RAB_recente"},     {CHB_anteprima, "CHB_anteprima"}, {CHB_termica, "CHB_termica"}};
  for (const auto& [w, name] : named) w->setObjectName(name);
  for (QWidget* w : std::initializer_list<QWidget*>{BBT_stampa, RAB_tutti, RAB_noStampati, GroupBox1, CHB_anteprima, CHB_termica})
    layout->addWidget(w);
  connect(BBT_stampa, &QPushButton::clicked, this, [this] { BBT_stampaClick(); });
  ApplyLanguage();
  // Other messages are ignored. The handler only passes the request on, and OnPrintTransponder
  // defers the actual print.
  target_ = targets_.MakeTarget([this](uint32_t msg, platform::WParam w, platform::LParam l) {
    if (msg == laps::WM_PRINTTRANSPONDER) OnPrintTransponder(static_cast<uint32_t>(w), static_cast<intptr_t>(l));
  });
  MakeQueries();
  FormCreate();
}

// Push buttons, radio buttons and check boxes are all QAbstractButton, so one lookup serves them;
// a QGroupBox is not, and needs its own lookup and setTitle. Can be called again after a language
// change, as it sets the texts and width afresh.
void TFormStampa::ApplyLanguage() {
  const bool english = lang_.Language() == laps::TLangDispatcher::kEnglish;
  for (const Caption& c : kCaptions) {
    const QString text = QString::fromUtf8(english ? c.english : c.italian);
    if (objectName() == c.name) {
      setWindowTitle(text);
    } else if (auto* button = findChild<QAbstractButton*>(c.name)) {
      button->setText(text);
    } else if (auto* box = findChild<QGroupBox*>(c.name)) {
      box->setTitle(text);
    }
  }
  // Only the options column shows: 156 pixels, or what the widest caption of
  // this language needs.
  setFixedWidth(std::max(156, sizeHint().width()));
}

TFormStampa::~TFormStampa() = default;

platform::MessageTarget& TFormStampa::Target() { return *target_; }

// The lap and race table names are built into the statements at this point, so the queries keep
// the names that were valid when it ran. QP_gen starts without a statement because each lap print
// gives it its own.
void TFormStampa::MakeQueries() {
  const std::string table = db_.LapTableName();
  auto make = [&](const char* name, const char* sql) {
    auto q = std::make_unique<ostraktb::TOstrakQuery>(nullptr);
    q->SetName(name);
    q->SetSessionName("Korvex");
    q->SetDatabaseName("Korvex");
    q->SetSQL(laps::RenameLapTable(sql, table));
    return q;
  };
  QP_gen = make("QP_gen", "");
  QP_findIdx = make("QP_findIdx", kFindIdx);
  Q_findNome = make("Q_findNome", kFindNome);
  Q_meglio = make("Q_meglio", kMeglio);
  Q_pit = make("Q_pit", kPit);
  Q_oggi = make("Q_oggi", kOggi);
  Q_giriGara = make("Q_giriGara", kGiriGara);
  Q_ultimoGara = make("Q_ultimoGara", "");
  char sql[160];
  // The fixed text takes 75 characters, which leaves 84 for the race table's name; snprintf would
  // cut a longer one and with it the end of the statement.
  std::snprintf(sql, sizeof sql, kUltimoGara, db_.RaceTableName().c_str());
  Q_ultimoGara->SetSQL(sql);
  selStampaSql_ = LapSheetSelection(table);
}

// With the setting at 2, the kiosk mode, the options are fixed and disabled. NoStampati, Termica
// and Preview test the same value themselves, so the check boxes set here only show what those
// methods enforce.
void TFormStampa::FormCreate() {
  pubblic_ = settings_.GetInt(platform::kPubblicKey, 0);
  if (pubblic_ == 2) {
    RAB_noStampati->setChecked(true);
    CHB_termica->setChecked(true);
    // A preview at the kiosk would wait for a click nobody makes.
    CHB_anteprima->setChecked(false);
    for (QWidget* w : std::initializer_list<QWidget*>{RAB_tutti, RAB_noStampati, CHB_termica, CHB_anteprima})
      w->setEnabled(false);
  }
  SetReportFiles("");
}

// Sorting, the printed filter and the roll form apply to lap sheets only, so they are disabled in
// the other modes. The preview box is left alone, since the best laps report uses it too. Reads
// printMode, which ShowModal sets before the window opens.
void TFormStampa::showEvent(QShowEvent* event) {
  const bool laps = printMode == 0;
  for (QWidget* w : std::initializer_list<QWidget*>{RAB_migliore, RAB_vecchio, RAB_recente}) w->setEnabled(laps);
  // The kiosk's restriction is not the dialog's to lift.
  if (pubblic_ != 2)
    for (QWidget* w : std::initializer_list<QWidget*>{RAB_tutti, RAB_noStampati, CHB_termica}) w->setEnabled(laps);
  QDialog::showEvent(event);
}

// These three are the values to use when printing, not the widgets: the kiosk mode decides first,
// and only without it does the user's choice count.
bool TFormStampa::NoStampati() const { return pubblic_ == 2 || RAB_noStampati->isChecked(); }
bool TFormStampa::Preview() const { return pubblic_ != 2 && CHB_anteprima->isChecked(); }
bool TFormStampa::Termica() const { return pubblic_ == 2 || CHB_termica->isChecked(); }

// The folder is the argument if given, else the one in the settings, else a default below the
// user's documents. A missing final slash is added, so "/a" gives "/a/Rgiri.fr3". If no documents
// folder is known either, the names stay relative to the working directory. All five reports
// change together.
void TFormStampa::SetReportFiles(const std::string& folder) {
  std::string dir = !folder.empty() ? folder : db_.Settings().pathStampe;
  if (dir.empty()) {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!docs.isEmpty()) dir = docs.toStdString() + "/Tarnquil/KorvexFREE/";
  } else if (dir.back() != '/') {
    dir += '/';
  }
  FRX_giri.FileName = dir + "Rgiri.fr3";
  FRX_termica.FileName = dir + "Rgiricont.fr3";
  FRX_migliori.FileName = dir + "Rmigliori.fr3";
  FRX_gara.FileName = dir + "Rgara.fr3";
  FRX_oggi.FileName = dir + "Roggi.fr3";
}

// Returns an empty string on success, otherwise the reason. `state` and the queries a report needs
// must be ready before the call, because the data sets built here read from them during the run.
std::string TFormStampa::RunReport(report::TReport& report, const std::string& name, bool preview,
                                   const std::string& printer, const TMarkScope* mark) {
  WaitCursor hourglass;
  // Loading a template keeps the variables set before (they are the report's, not the file's).
  std::string failure = report.LoadFromFile();
  if (!failure.empty()) failure = TemplateFailure(failure);
  report.Name = name;
  report.Printer = printer;
  // Copied by value: the callback is stored in the report and outlives this call, while `mark`
  // points to a local of the caller.
  const TMarkScope scope = mark ? *mark : TMarkScope{state.transp, state.printDate, 0};
  const bool marks = &report == &FRX_giri || &report == &FRX_termica;
  // Assigned on every run, so a report that marks nothing also drops any callback it had. Marking
  // hangs on the print itself, not on the end of Run, which may have been just a preview.
  report.OnAfterPrint = marks ? std::function<void()>([this, scope] { MarkPrinted(scope); }) : nullptr;
  if (failure.empty()) {
    datalayer::TDataSet* blackList = db_.Source(laps::TLapGrid::kBlackList);
    datalayer::TDataSet& best = *db_.Source(laps::TLapGrid::kBestLaps);
    datalayer::TDataSet& race = *db_.Source(laps::TLapGrid::kRace);
    // These wrappers live on the stack and are valid only during Run below; the report must not
    // use them afterwards.
    TNameDataSet nome(state, *QP_gen, *Q_meglio, *Q_findNome, blackList);
    TLapsDataSet giri(state, *QP_gen, blackList);
    TBestLapsDataSet migliori(state, best, blackList);
    TPitDataSet giriPIT(state, *Q_pit);
    TBoundDataSet gara(race, false), giriGara(*Q_giriGara, true), nomiOggi(*Q_oggi, false);
    report::TReportSources sources;
    sources.dataSets = {{"nome", &nome},       {"giri", &giri}, {"migliori", &migliori}, {"giriPIT", &giriPIT},
                        {"gara", &gara},       {"giriGara", &giriGara}, {"nomiOggi", &nomiOggi}};
    sources.variables = {{"cliente", settings_.GetString(platform::kClienteKey, "")}, {"versione", db_.VersionText()}};
    sources.format = ProgramReportFormat;
    // Only the race and best laps reports walk a data set that also feeds a grid. For the others
    // this stays null and the guard does nothing.
    datalayer::TDataSet* walked = nullptr;
    if (&report == &FRX_gara) walked = &race;
    if (&report == &FRX_migliori) walked = &best;
    ControlsDisabled walking(walked);
    // An exception becomes a failure text, so it takes the same path as an ordinary failure:
    // closing, logging and return to the caller.
    try {
      failure = report.Run(sources, preview, this);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The race laps query is closed after success and failure alike. An error in closing is
    // dropped so that it cannot replace the result of the print.
    try {
      Q_giriGara->Close();
    } catch (const std::exception&) {
    }
  }
  if (!failure.empty())
    Log("print failed: report \"" + report.FileName + "\" (" + name + "), printer \"" + printer + "\": " + failure);
  return failure;
}

// Runs when the paper is already out, so an error is only logged; letting it escape would report a
// completed print as failed.
void TFormStampa::MarkPrinted(const TMarkScope& mark) {
  try {
    db_.MarkLapsPrinted(mark.transp, mark.day, mark.maxIdx);
  } catch (const std::exception& e) {
    Log(std::string("marking printed laps failed: ") + e.what());
  }
}

// Formats the date by the translated pattern under `key` and returns it as a quoted literal. With
// the English IDS_3, 7 May 2024 gives "Time of: 07/05/2024", quotes included. A quote inside the
// text is doubled, or it would end the literal early.
std::string TFormStampa::QuotedDate(double date, const char* key) const {
  const QString text = FormatDateTime(QString::fromStdString(Text(key)), platform::MsFromDateTime(date));
  std::string quoted = "\"";
  for (char c : text.toStdString()) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// `value` is a transponder when byTransponder is set, otherwise the idx of a lap row. An empty
// failure also covers a cancelled prompt and an empty selection, so nothing more is shown then.
void TFormStampa::PrintLaps(int32_t value, bool byTransponder, TOrigin origin) {
  std::string failure;
  try {
    failure = PrintLapsSteps(value, byTransponder, origin);
  } catch (const std::exception& e) {
    failure = e.what();
    // Only exceptions are logged here, since RunReport has already logged the failures it returns.
    Log("lap print failed: " + failure);
  }
  if (failure.empty()) return;
  // A scan has nobody at the dialog to answer a message box, so the failure goes to the status
  // text for a limited time, with the number that was scanned.
  if (origin == TOrigin::Scanner) {
    if (ShowStatusText) ShowStatusText(Text("IDS_5") + " " + std::to_string(value), kStatusMs);
  } else {
    ShowError("IDS_8", failure);
  }
}

std::string TFormStampa::PrintLapsSteps(int32_t value, bool byTransponder, TOrigin origin) {
  // 1
  if (byTransponder) {
    // `state` is what the report's data sets read later, so each field has to be set anew in every
    // print or the previous driver's value would remain.
    state.transp = value;
    QP_gen->Close();
    QP_gen->SetSQL(laps::RenameLapTable("SELECT data from girifree WHERE transp = " + std::to_string(value) +
                                            " ORDER BY data DESC TOP 1",
                                        db_.LapTableName()));
    QP_gen->Open();
    // The day of the latest row: the statements compare it with CAST(data AS DATE).
    state.printDate = QP_gen->IsEmpty() ? 0 : std::floor(QP_gen->FieldByName("data")->AsDateTime());
    // QP_gen must be closed before step 3 gives it another statement.
    QP_gen->Close();
  } else {
    QP_findIdx->Close();
    QP_findIdx->ParamByName("Pidx")->SetAsInteger(value);
    QP_findIdx->Open();
    // A lap row that no longer exists gives transponder 0.
    state.transp = QP_findIdx->IsEmpty() ? 0 : QP_findIdx->FieldByName("transp")->AsInteger();
    state.printDate = 0;
    QP_findIdx->Close();
  }
  // 2
  Q_findNome->Close();
  Q_findNome->ParamByName("Ptransp")->SetAsInteger(state.transp);
  // Stays open on purpose: step 7 takes the surname from it and RunReport hands it to the name
  // data set.
  Q_findNome->Open();
  // 3
  QP_gen->Close();
  // For laps of 21.4, 20.9 and 22.0 seconds driven in that order, the best-lap choice prints 20.9,
  // 21.4, 22.0, the oldest-first choice 21.4, 20.9, 22.0 and the latest-first choice 22.0, 20.9,
  // 21.4.
  const char* order = RAB_migliore->isChecked() ? "ORDER BY tempo ASC"
                      : RAB_vecchio->isChecked() ? "ORDER BY data ASC"
                                                 : "ORDER BY data DESC";
  QP_gen->SetSQL(selStampaSql_ + order + "\n");
  // Stored once for the whole print, so the lap and pit queries cannot differ if the option
  // changes meanwhile.
  state.noStampati = NoStampati();
  QP_gen->ParamByName("Ptransp")->SetAsInteger(state.transp);
  // A printDate of 0 is 1899-12-30, the value the statement takes as every day.
  QP_gen->ParamByName("Pdata")->SetAsDateTime(state.printDate);
  QP_gen->ParamByName("PnoStampati")->SetAsBoolean(state.noStampati);
  QP_gen->Open();
  // Taken before the surname prompt and the print, both of which may last while new laps arrive.
  const TMarkScope mark{state.transp, state.printDate, db_.HighestLapIdx()};
  state.nameDone = false;
  state.tMinimo = db_.Settings().tMinimo;
  // 4
  TPitDataSet::OpenPitQuery(*Q_pit, state);
  // A driver with pit rows but no timed lap still gets a sheet. With neither, a print by lap tells
  // the user, while one by transponder ends silently.
  if (QP_gen->IsEmpty() && Q_pit->IsEmpty()) {
    if (!byTransponder) prompts_.Show(platform::NoticeKind::Warning, QString::fromStdString(Text("IDS_4")), platform::TButtons::Ok);
    return "";
  }
  // 5
  state.typedSurname.clear();
  if (!byTransponder && db_.OwnDriverArchive() && !QP_gen->IsEmpty()) {
    QP_gen->First();
    const std::string surname = QP_gen->FieldByName("cognome")->AsString();
    const std::string name = QP_gen->FieldByName("nome")->AsString();
    // Asks for "" or "12" as surname with no first name; "Rossi" alone, or "12" with a first name,
    // counts as named. Cancelling ends the print with nothing printed or marked.
    if ((surname.empty() || WholeNumberAboveZero(surname)) && name.empty()) {
      QString typed;
      if (!prompts_.InputQuery(QString::fromStdString(Text("IDS_1")), QString::fromStdString(Text("IDS_2")), typed))
        return "";
      state.typedSurname = typed.toStdString();
    }
  }
  // 6
  const bool roll = Termica() || byTransponder;
  report::TReport& report = roll ? FRX_termica : FRX_giri;
  const std::string& printer = roll ? db_.Settings().stampanteT : db_.Settings().stampante;
  // 7
  std::string name = Q_findNome->IsEmpty() ? "" : platform::Cp1252ToUtf8(Q_findNome->FieldByName("cognome")->AsString());
  if (name.empty()) name = state.typedSurname;
  if (name.empty()) name = std::to_string(state.transp);
  // 8
  report.SetVariable("descrizione", state.printDate == 0 ? "" : QuotedDate(state.printDate));
  // 9
  const bool preview = origin == TOrigin::Dialog && Preview();
  // Only a print by transponder passes its scope. A print by lap lets RunReport build one from
  // `state`, with maxIdx 0.
  return RunReport(report, PrintJobName("giri", name), preview, printer, byTransponder ? &mark : nullptr);
}

// In mode 1 prints the best laps, otherwise the sheet of the driver selected in the lap table.
// Also called for a print message whose w is not 1.
void TFormStampa::BBT_stampaClick() {
  WaitCursor hourglass;
  try {
    if (printMode == 1) {
      datalayer::TDataSet& best = *db_.Source(laps::TLapGrid::kBestLaps);
      // An inactive or empty best laps set gives 0, and the report then carries no date.
      const double day = best.Active() && !best.IsEmpty() ? best.FieldByName("data")->AsDateTime() : 0;
      FRX_migliori.SetVariable("descrizione", day == 0 ? "" : QuotedDate(day));
      const std::string failure = RunReport(FRX_migliori, PrintJobName("migliori"), Preview(), db_.Settings().stampante, nullptr);
      if (!failure.empty()) ShowError("IDS_8", failure);
    } else {
      const int32_t selectedIdx = db_.Selection().idx;
      if (selectedIdx == 0) {
        prompts_.Show(platform::NoticeKind::Information, QString::fromStdString(Text("IDS_7")), platform::TButtons::Ok);
        // Returns before accept(), so the dialog stays open for the user to select a driver. After
        // a print, failed or not, it closes.
        return;
      }
      PrintLaps(selectedIdx, false, TOrigin::Dialog);
    }
  } catch (const std::exception& e) {
    ShowError("IDS_8", e.what());
  }
  accept();
}

// While the targets are busy the print is put off, with `preview` captured by value because the
// call has returned by then.
void TFormStampa::PrintRace(bool preview) {
  if (targets_.Busy()) {
    targets_.Defer([this, preview] { PrintRaceNow(preview); });
    return;
  }
  PrintRaceNow(preview);
}

// When the race ran: its start on the wall clock, or now before any row.
double TFormStampa::RaceDay() {
  int64_t start = 0;
  try {
    Q_ultimoGara->Close();
    Q_ultimoGara->Open();
    if (!Q_ultimoGara->IsEmpty()) {
      const datalayer::TField* total = Q_ultimoGara->FieldByName("tTotale");
      // A last row written at 15:12:30 with a total of 12 min 30 s gives a start of 15:00:00. A
      // null total counts as zero, leaving the row's own time.
      start = platform::MsFromDateTime(Q_ultimoGara->FieldByName("data")->AsDateTime()) -
              (total->IsNull() ? 0 : total->AsMilliseconds());
    }
    Q_ultimoGara->Close();
  } catch (const std::exception& e) {
    // Costs only the exact date: `start` is still 0 or already computed, and the race is printed
    // all the same.
    Log(std::string("the race's start could not be read: ") + e.what());
  }
  return platform::DateTimeFromMs(start > 0 ? start : platform::LocalNowMs());
}

void TFormStampa::PrintRaceNow(bool preview) {
  std::string failure;
  try {
    FRX_gara.SetVariable("descrizione", QuotedDate(RaceDay(), "IDS_10"));
    failure = RunReport(FRX_gara, PrintJobName("gara"), preview, db_.Settings().stampanteGara, nullptr);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) ShowError("IDS_6", failure);
}

void TFormStampa::PrintToday() {
  std::string failure;
  try {
    Q_oggi->Close();
    // The statement creates this table through its INTO, so the one from an earlier print has to
    // go first, and the query reading it must be closed before that.
    db_.DropMemoryTable("oggi");
    const int64_t now = platform::LocalNowMs();
    // The remainder is the time since midnight: at 01:00 it is 3,600,000 ms, and subtracting it
    // leaves the start of the local day, which is what the statement's date comparison needs.
    Q_oggi->ParamByName("Poggi")->SetAsDateTime(platform::DateTimeFromMs(now - now % platform::kMillisecondsPerDay));
    Q_oggi->Open();
    if (Q_oggi->IsEmpty()) {
      Q_oggi->Close();
      prompts_.Show(platform::NoticeKind::Warning, QString::fromStdString(Text("IDS_9")), platform::TButtons::Ok);
      return;
    }
    failure = RunReport(FRX_oggi, PrintJobName("concorrenti di oggi"), Preview(), db_.Settings().stampante, nullptr);
    Q_oggi->Close();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) ShowError("IDS_8", failure);
}

// With w = 1, l carries the transponder to print; any other w acts like a click on the print
// button. Both values are captured by value for the deferred call.
void TFormStampa::OnPrintTransponder(uint32_t w, intptr_t l) {
  // Never inside the handler or a reader wait: the print may open a preview.
  targets_.Defer([this, w, l] {
    if (w == 1) PrintLaps(static_cast<int32_t>(l), true, TOrigin::Scanner);
    else BBT_stampaClick();
  });
}

// Shows the translated heading for `key` on the first line and the cause below it, in the
// program's current language.
void TFormStampa::ShowError(const char* key, const std::string& failure) {
  prompts_.Show(platform::NoticeKind::Error,
                QString::fromStdString(Text(key)) + "\n" + PrintFailureText(failure, lang_.Language()),
                platform::TButtons::Ok);
}

// The mode must be set before exec(), because showEvent enables the options by it. Mode 1 prints
// the best laps and 0 the lap sheets.
void TFormStampa::ShowModal(int mode) {
  printMode = mode;
  exec();
}

// Picks the report object by its name; an unknown name does nothing.
void TFormStampa::EditReportTemplate(const std::string& report, const std::string& folder) {
  const std::pair<const char*, report::TReport*> reports[] = {
      {"FRX_giri", &FRX_giri}, {"FRX_termica", &FRX_termica}, {"FRX_migliori", &FRX_migliori},
      {"FRX_gara", &FRX_gara}, {"FRX_oggi", &FRX_oggi}};
  for (const auto& [name, r] : reports)
    if (report == name) return EditReportTemplate(*r, folder);
}

// Also moves all five reports to `folder`, and that stays in force for later prints. The window
// gets both the file's path and the built-in template of the same report.
void TFormStampa::EditReportTemplate(report::TReport& report, const std::string& folder) {
  SetReportFiles(folder);
  const QString file = QString::fromStdString(report.FileName);
  std::string builtIn;
  if (&report == &FRX_giri) builtIn = BuiltIn("Rgiri.fr3");
  else if (&report == &FRX_termica) builtIn = BuiltIn("Rgiricont.fr3");
  else if (&report == &FRX_migliori) builtIn = BuiltIn("Rmigliori.fr3");
  else if (&report == &FRX_gara) builtIn = BuiltIn("Rgara.fr3");
  else builtIn = BuiltIn("Roggi.fr3");
  // The member keeps the window alive after this method returns, since show() does not wait.
  // Opening another one destroys the window before it.
  designPreview_ = std::make_unique<TTemplatePreview>(file, builtIn, BuiltIn("sample.json"), lang_.Language());
  designPreview_->show();
}

}  // namespace ui

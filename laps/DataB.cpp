// The data module's life: the components and their design values, and the
// start-up and shutdown. The start-up's steps, in order:
//  1-4  state fields, folders, "lunghezza" and "tMinimo" (failures ignored);
//  5-12 one guarded section: settings; the local database server (its own
//       guard, after which a failed server leaves a client engine, so the
//       copy still works on its local data); the session and the database,
//       local or remote; the per-copy lap table; the schema. A failure shows
//       "Database creation error" (local data) or ends the program after
//       "Server connection error" and the question of IDS_2 (remote data);
//  13   optimising the lap table (a failure is logged: another copy may hold
//       the table), then opening the tables (a failure shows IDS_3);
//  14-15 category list and version texts.
#include "laps/DataB.h"

#include <QDir>
#include <QTcpSocket>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>

#include "laps/LapFormat.h"
#include "laps/LocalServer.h"
#include "laps/ProgramQueries.h"
#include "laps/VersionText.h"
#include "platform/Exceptions.h"
#include "platform/SettingKeys.h"
#include "platform/TextEncoding.h"
#include "platform/TrimBlanks.h"

namespace laps {

using namespace ostraktb;

namespace {

const TTranslatedText kTexts[] = {
    {"IDS_1", "Percorso archivio piloti non valido!", "Drivers archive path not valid!"},
    {"IDS_2",
     "Confermi la cancellazione dell'indirizzo del DBServer?\n"
     "Il programma ripartira' con il DB locale.",
     "Confirm deletion of DBServer address?\nThe program will resume with the local DB."},
    {"IDS_3", "Errore nell'apertura del database concorrenti!", "Error opening drivers database!"},
    {"IDS_4", "La copia non segue il master: i giri mostrati possono non essere aggiornati",
     "This copy is not following its master: the laps shown may be out of date"},
    {"IDS_5", "La copia segue di nuovo il master", "This copy follows its master again"},
    {"IDS_6", "Autenticazione dei decoder P3 non configurata (p3AuthKey, p3ProgramId)",
     "P3 decoder authentication is not configured (p3AuthKey, p3ProgramId)"},
};

// The engine's table caches, per table file. The engine's defaults (32 KB of
// records, 64 KB of index pages) hold a few hundred laps: every lookup in a
// season's lap table (about 10^5 laps, 18 MB of records and 5 MB of index)
// went to the file, and a DELETE of old laps committed every 370 rows (its
// interim commit interval follows the data cache). 32 MB each holds such a
// table whole; smaller tables only ever take what they read. The counts are
// lifted with the sizes (one buffer per 64 bytes), so the bytes decide.
constexpr int32_t kTableCacheBytes = 32 << 20;
constexpr int32_t kTableCacheBuffers = kTableCacheBytes / 64;

const char kNoDataLocation[] =
    "The system gives no data folder (neither XDG_DATA_HOME nor HOME is set).";

// Text for the engine (Windows-1252); `what` names the value in the error.
std::string ForEngine(const std::string& utf8, const std::string& what) {
  std::string out;
  if (!platform::Utf8ToCp1252(utf8, out))
    throw platform::Exception(what + " holds characters the database cannot store");
  return out;
}

bool MakeFolder(const std::string& folder) { return QDir().mkpath(QString::fromStdString(folder)); }

}  // namespace

TDataB::TDataB(platform::SettingsStore& settings, platform::UserNotifier& notifier)
    : datalayer::TComponent(nullptr),
      settings_(settings),
      notifier_(notifier),
      LangDisp1(TLangDispatcher::FromSettings(settings)),
      siLang(LangDisp1, kTexts) {
  Log = [](const std::string& line) { std::fprintf(stderr, "korvex: %s\n", line.c_str()); };

  OstrakEngine1 = new TOstrakEngine(this);
  TOstrakEngineInstance& engine = OstrakEngine1->Instance();
  if (!engine.Active()) {
    engine.SetEngineType(etClient);
    engine.SetServerText(&TOstrakEngineSettings::ServerName, kServerName);
    engine.SetServerText(&TOstrakEngineSettings::ServerDescription, "OSTRAK Database Server");
    // Beside the settings file, outside every database folder.
    engine.SetServerText(&TOstrakEngineSettings::ServerConfigFileName,
                         QFileInfo(QString::fromStdString(settings.Path())).absolutePath().toStdString() +
                             "/dbsrvr.scf");
    engine.SetLockFileName("ostrak.lck");
    engine.SetMaxTableDataBufferSize(kTableCacheBytes);
    engine.SetMaxTableDataBufferCount(kTableCacheBuffers);
    engine.SetMaxTableIndexBufferSize(kTableCacheBytes);
    engine.SetMaxTableIndexBufferCount(kTableCacheBuffers);
    engine.SetTableWriteLockTimeout(kTableWriteWaitSeconds);
  }

  DBSession1 = new TOstrakSession(this);
  DBSession1->SetSessionName("Korvex");
  DBSession1->SetRemoteAddress("127.0.0.1");
  DBSession1->SetRemoteUser(kServerUser);

  DBDatabase1 = new TOstrakDatabase(this);
  DBDatabase1->SetSessionName("Korvex");
  DBDatabase1->SetDatabaseName("Korvex");
  DBDatabase1->SetRemoteDatabase(kServerDatabase);

  giri = MakeTable("giri", "girifree", "indice1");
  giri->SetFilter("pagato = true");  // filtering stays off
  giri->AfterOpen = giri->AfterScroll = giri->AfterRefresh = giri->AfterDelete =
      [this](datalayer::TDataSet* d) { giriAfterScroll(d); };
  giri->AfterPost = [this](datalayer::TDataSet* d) { giriAfterPost(d); };
  gara = MakeTable("gara", "garafree", "idTempo");
  giriGara = MakeTable("giriGara", "giriGaraFree", "");
  blackList = MakeTable("blackList", "blacklist", "");

  const std::pair<const char*, TOstrakQuery**> queries[] = {
      {"Q_crea", &Q_crea},           {"Q_gen", &Q_gen},
      {"Q_selGiri", &Q_selGiri},     {"Q_selGiriOggi", &Q_selGiriOggi},
      {"Q_meglio", &Q_meglio},       {"Q_migliori", &Q_migliori},
      {"Q_selMigliori", &Q_selMigliori}, {"Q_loadGiri", &Q_loadGiri},
      {"Q_findIdx", &Q_findIdx},     {"Q_findTransp", &Q_findTransp},
      {"Q_findNome", &Q_findNome},   {"Q_delGiri", &Q_delGiri},
      {"Q_delGiriTransp", &Q_delGiriTransp}, {"Q_contaGiri", &Q_contaGiri},
      {"Q_lastPit", &Q_lastPit},     {"QP_setStampati", &QP_setStampati},
      {"Q_loadRecord", &Q_loadRecord}, {"Q_nomeTransp", &Q_nomeTransp},
      {"Q_verDBnomi", &Q_verDBnomi}, {"Q_modNome", &Q_modNome},
      {"Q_addNome", &Q_addNome},     {"Q_selImpo", &Q_selImpo},
      {"Q_insImpo", &Q_insImpo},     {"Q_modImpo", &Q_modImpo}};
  for (const auto& [name, member] : queries) *member = MakeQuery(name, ProgramQueryText(name));
  AddSelGiriFields();
  Q_selGiri->AfterScroll = Q_selGiri->AfterRefresh = [this](datalayer::TDataSet* d) { giriAfterScroll(d); };
  const auto progress = [this](datalayer::TObject* s, uint16_t p, bool& abort) {
    Q_loadGiriQueryProgress(s, p, abort);
  };
  Q_loadGiri->OnQueryProgress = progress;
  Q_migliori->OnQueryProgress = progress;
}

TDataB::~TDataB() {
  DataBDestroy();
  // The datasets close before the database and the session they use.
  for (int i = 0; i < ComponentCount(); ++i) {
    if (auto* d = dynamic_cast<datalayer::TDataSet*>(Components(i))) {
      try {
        d->Close();
      } catch (...) {  // shutdown failures are ignored
      }
    }
  }
  try {
    DBSession1->SetActive(false);
  } catch (...) {  // shutdown failures are ignored
  }
}

TOstrakQuery* TDataB::MakeQuery(const char* name, const std::string& sql) {
  auto* q = new TOstrakQuery(this);
  q->SetName(name);
  q->SetSessionName("Korvex");
  q->SetDatabaseName("Korvex");
  q->SetSQL(sql);
  return q;
}

TOstrakTable* TDataB::MakeTable(const char* name, const char* tableName, const char* indexName) {
  auto* t = new TOstrakTable(this);
  t->SetName(name);
  t->SetSessionName("Korvex");
  t->SetDatabaseName("Korvex");
  t->SetTableName(tableName);
  if (*indexName) t->SetIndexName(indexName);
  return t;
}

TDataB::TWritesTryOnce::TWritesTryOnce(TDataB& data) {
  ostrak::TOstrakDatabaseManager* database = data.DBDatabase1 ? data.DBDatabase1->Handle() : nullptr;
  if (database == nullptr || !database->LockManager) return;
  locks_ = database->LockManager.get();
  before_ = locks_->TableWriteWaitMs;
  locks_->TableWriteWaitMs = 0;
}

TDataB::TWritesTryOnce::~TWritesTryOnce() {
  if (locks_ != nullptr) locks_->TableWriteWaitMs = before_;
}

void TDataB::LogLine(const std::string& line) {
  if (Log) Log(line);
}

bool TDataB::DataBCreate() {
  masterLapWindow = nullptr;
  lastGridRefreshTick = 0;
  lapRowRole = 1;
  DBSession1->SetActive(false);
  DetermineFolders(settings_, *this);
  noDataLocation_ = dataFolder.empty();
  if (!programLog) {
    programLog = std::make_shared<TProgramLog>(ProgramLogFolder());
    Log = [previous = Log, log = programLog](const std::string& line) {
      if (previous) previous(line);
      log->Write(line);
    };
  }

  try {
    ReadDataBSettings(settings_, *this);
    localServer = !ArchRemoto;
    DBSession1->SetRemotePassword(ForEngine(SiteUserPassword(settings_), "The setting dbUserPassword"));
    if (localServer) StartLocalServer();
    if (!ArchRemoto) {
      SetUpLocalData();
    } else {
      SetUpRemoteData();
    }
    // The session keeps its own private folder: none is given here.
    DBDatabase1->SetConnected(true);
    RenameLapTableForThisCopy();
    if (!(client && !localServer)) CreateTables();
  } catch (const std::exception& e) {
    if (ArchRemoto) {
      LogLine(std::string("database server connection failed: ") + e.what());
      notifier_.Notify(platform::NoticeKind::Error,
                       "Server connection error!!\nAddress: " + DBSession1->RemoteAddress());
      if (notifier_.Ask(platform::NoticeKind::Information, Text("IDS_2"), platform::TButtons::YesNo) ==
          platform::TAnswer::Yes)
        settings_.SetBool(platform::kArchRemotoKey, false);
      return false;
    }
    ShowSetUpFailure(e);
  }

  OpenTables();
  categoryRecords = std::make_unique<TCategoryRecords>();
  try {
    LoadCategoryRecords();
  } catch (const std::exception& e) {
    LogLine(std::string("today's category records could not be loaded: ") + e.what());
  }
  const TVersionTexts v = SplitFileVersion(FileVersion());
  versionText = v.versionText;
  buildText = v.buildText;
  return true;
}

void TDataB::ShowSetUpFailure(const std::exception& e) {
  std::string text = "Database creation error!!\n'" + dataFolder + "'\n" + platform::Cp1252ToUtf8(Q_crea->SQLText());
  // Without a data location there is no folder to name: say why instead.
  if (noDataLocation_) text += std::string(e.what()) + "\n";
  notifier_.Notify(platform::NoticeKind::Error, text);
}

// The server is set up before it listens: on the loopback address while the
// site's secrets are the built-in ones (LocalServer.h), never with an admin
// listener, and only once its user and "Admin" have no published password.
// Its warnings and errors go to the program's log file.
void TDataB::StartLocalServer() {
  try {
    if (noDataLocation_) throw platform::Exception(kNoDataLocation);
    if (!MakeFolder(dataFolder)) throw platform::Exception("The data folder cannot be created");
    OstrakEngine1->SetActive(false);
    TOstrakEngineInstance& engine = OstrakEngine1->Instance();
    engine.SetEngineType(etServer);
    const TLocalServerListen listen = LocalServerListen(settings_);
    if (!listen.Note.empty()) ProgramLogLine(listen.Note);
    engine.SetServerText(&TOstrakEngineSettings::ServerMainAddress, listen.Address);
    // "Admin" of a configuration made now has it from the first; one made
    // earlier is given it below.
    std::optional<std::string> admin = AdminPasswordAtStart(settings_);
    if (admin) {
      *admin = ForEngine(*admin, "The setting ServerDefaultAdminPassword");
      engine.SetServerText(&TOstrakEngineSettings::ServerDefaultAdminPassword, *admin);
    }
    engine.SetServerListenAtStart(false);
    engine.SetEvent(&TOstrakEngineEvents::OnServerLogEvent,
                    TServerLogEvent([log = programLog](TOstrakEngineInstance*, const ostrak::TLogRecord& record) {
                      if (KeepServerLogEntry(record)) WriteProgramLog(log.get(), ServerLogLine(record));
                    }));
    OstrakEngine1->SetActive(true);
    datalayer::TStringList names;
    OstrakEngine1->GetServerDatabaseNames(names);
    if (names.IndexOf(kServerDatabase) < 0)
      OstrakEngine1->AddServerDatabase(kServerDatabase, "", ForEngine(dataFolder, "The data folder"));
    names.Clear();
    OstrakEngine1->GetServerUserNames(names);
    const std::string userPassword = ForEngine(SiteUserPassword(settings_), "The setting dbUserPassword");
    if (names.IndexOf(kServerUser) < 0) {
      OstrakEngine1->AddServerUser(kServerUser, userPassword, "", false, kServerUserConnections);
      OstrakEngine1->AddServerDatabaseUser(kServerDatabase, kServerUser, kServerUserRights);
    } else if (SiteSecretsSet(settings_)) {
      // A user made while the password was the built-in one must not keep
      // it once the server is reached from other machines.
      OstrakEngine1->SetServerUserPassword(kServerUser, userPassword);
    }
    // Nor may the built-in administrator, who has every right there.
    if (admin && names.IndexOf(platform::kDbDefaultAdminName) >= 0)
      OstrakEngine1->SetServerUserPassword(platform::kDbDefaultAdminName, *admin);
    engine.StartMainServer();
  } catch (const std::exception& e) {
    notifier_.Notify(platform::NoticeKind::Error, std::string("Local serverDB error!!\n") + e.what());
    ServerFailed(e.what());
    // A server engine that did not start would try the server again when
    // the local session starts it: run it as a plain local engine instead.
    if (!OstrakEngine1->Active()) OstrakEngine1->Instance().SetEngineType(etClient);
  }
}

void TDataB::ServerFailed(const std::string& message) {
  serverStatusText = "Local serverDB error: " + message;
  ProgramLogLine(serverStatusText);
}

void TDataB::ProgramLogLine(const std::string& line) { WriteProgramLog(programLog.get(), line); }

void TDataB::SetUpLocalData() {
  DBSession1->SetSessionType(stLocal);
  if (noDataLocation_) throw platform::Exception(kNoDataLocation);
  if (!MakeFolder(dataFolder)) throw platform::Exception("The data folder cannot be created");
  DBDatabase1->SetDirectory(ForEngine(dataFolder, "The data folder"));
  RedirectDriverArchive();
}

void TDataB::RedirectDriverArchive() {
  std::string folder;
  const bool storable = platform::Utf8ToCp1252(archiveFolder, folder);
  const bool quotable = storable && QuoteTableName(folder).has_value();
  if (quotable && QFileInfo(QString::fromStdString(archiveFolder + "/nomi.dat")).isFile()) {
    std::string drivers = Q_nomeTransp->SQLText();
    for (const char* table : {"nomi", "cat", "linkTransp"}) drivers = *RedirectQuotedTable(drivers, table, folder);
    Q_nomeTransp->SetSQL(drivers);
    Q_verDBnomi->SetSQL(*RedirectQuotedTable(Q_verDBnomi->SQLText(), "nomi", folder));
    return;
  }
  const std::string again = settings_.GetString(platform::kPathDBKey, "");
  if (!again.empty() && !PathDBIs(again, "no"))
    notifier_.Notify(platform::NoticeKind::Error, "\"" + archiveFolder + "\n" + Text("IDS_1"));
}

void TDataB::SetUpRemoteData() {
  const THostPort address =
      ParseHostPort(settings_.GetString(platform::kAddrServerKey, platform::kAddrServerDefault));
  DBSession1->SetRemoteHost(address.hostName);
  DBSession1->SetRemoteAddress(address.ipAddress);
  DBSession1->SetSessionType(stRemote);
  // With the site's own secrets the master's server listens beyond loopback:
  // the session is enciphered with the site's key, so nothing it reads or
  // writes crosses the network in the clear. With the built-in ones the
  // server stays on loopback, and the key is published anyway.
  DBSession1->SetRemoteEncryption(SiteSecretsSet(settings_));
  if (address.port > 0) DBSession1->SetRemotePort(address.port);
  DBDatabase1->SetRemoteDatabase(kServerDatabase);
  try {
    DBDatabase1->SetConnected(true);
  } catch (const std::exception&) {  // tried again, and reported, right after
  }
}

void TDataB::RenameLapTableForThisCopy() {
  if (!ArchRemoto) return;
  const auto table =
      PerCopyLapTable(true, DBSession1->GetRemoteServerName(), kServerName, ReadIstanza(settings_));
  if (!table) return;
  giri->SetTableName(*table);
  for (int i = 0; i < ComponentCount(); ++i) {
    if (std::string(Components(i)->ClassName()) != "TOstrakQuery") continue;
    auto* q = static_cast<TOstrakQuery*>(Components(i));
    q->SetSQL(RenameLapTable(q->SQLText(), *table));
  }
}

void TDataB::OpenTables() {
  try {
    giri->OptimizeTable("indice1", true);
  } catch (const std::exception& e) {
    // Another copy sharing the lap table keeps it open: the rewrite waits
    // for a start that has the table to itself.
    LogLine(std::string("the lap table was not optimised: ") + e.what());
  }
  try {
    for (datalayer::TDataSet* d : std::initializer_list<datalayer::TDataSet*>{giri, gara, giriGara, blackList})
      d->Open();
    ReopenDrivers();
    Q_verDBnomi->Open();
    ownDriverArchive = Q_verDBnomi->FindField("freq1") == nullptr;
  } catch (const std::exception& e) {
    LogLine(std::string("opening the tables failed: ") + e.what());
    notifier_.Notify(platform::NoticeKind::Error, Text("IDS_3") + "\n" + archiveFolder);
  }
}

void TDataB::ReopenDrivers() {
  driversByTransp_.clear();
  Q_nomeTransp->Close();
  Q_nomeTransp->Open();
  IndexDrivers();
}

void TDataB::IndexDrivers() {
  TOstrakQuery& q = *Q_nomeTransp;
  datalayer::TField* transp = q.FieldByName("transp");
  datalayer::TField* nome = q.FieldByName("nome");
  datalayer::TField* cognome = q.FieldByName("cognome");
  datalayer::TField* categoria = q.FieldByName("categoria");
  datalayer::TField* pagato = q.FieldByName("pagato");
  for (q.First(); !q.Eof(); q.Next()) {
    if (transp->IsNull()) continue;  // a driver without a linked transponder
    driversByTransp_.try_emplace(transp->AsInteger(), DriverEntry{nome->AsString(), cognome->AsString(),
                                                                 categoria->AsString(), pagato->AsBoolean()});
  }
  q.First();
}

const DriverEntry* TDataB::FindDriver(int32_t transp) const {
  if (!Q_nomeTransp->Active()) return nullptr;
  const auto it = driversByTransp_.find(transp);
  return it == driversByTransp_.end() ? nullptr : &it->second;
}

void TDataB::DataBDestroy() {
  try {
    DBDatabase1->SetConnected(false);
  } catch (...) {  // shutdown failures are ignored
  }
  CloseMasterLink();
  if (categoryRecords) {
    ClearCategoryRecords();
    categoryRecords.reset();
  }
}

void TDataB::giriAfterScroll(datalayer::TDataSet*) { ShowLapCount(); }

void TDataB::giriAfterPost(datalayer::TDataSet*) { ShowLapCount(); }

void TDataB::ShowNotice(const std::string& key, bool log) {
  noticeKey_ = key;
  const std::string text = key.empty() ? std::string() : Text(key.c_str());
  if (view_) view_->ShowStatusText(kNoticePanel, text);
  if (log && !text.empty()) LogLine(text);
}

void TDataB::SetLanguage(int language) {
  LangDisp1.SetLanguage(language);
  if (!noticeKey_.empty()) ShowNotice(noticeKey_, false);
}

void TDataB::ShowLapCount() {
  if (view_ && giri->Active()) view_->ShowStatusText(0, "Laps: " + std::to_string(giri->RecordCount()));
}

void TDataB::Q_loadGiriQueryProgress(datalayer::TObject*, uint16_t percent, bool&) {
  if (!view_) return;
  view_->SetWaitCursor(true);
  view_->ShowProgress(2, percent);
}

void TDataB::FineProgress() {
  if (!view_) return;
  view_->SetWaitCursor(false);
  view_->HideProgress();
}

}  // namespace laps

namespace laps {

// The lap page's query shows a fixed set of columns: every column of the
// lap table but `pagato`, the lap time again as `tGiro`, and two calculated
// pit times that no handler fills.
void TDataB::AddSelGiriFields() {
  using namespace datalayer;
  const auto add = [this](TField* f, const char* name, int size = 0) {
    if (size) f->SetSize(size);
    f->SetFieldName(name);
    f->SetDataSet(Q_selGiri);
    return f;
  };
  add(new TAutoIncField(this), "idx");
  add(new TIntegerField(this), "transp");
  for (const char* name : {"tempo", "interm1", "interm2", "interm3"}) add(new TTimeField(this), name);
  add(new TDateTimeField(this), "data");
  add(new TBooleanField(this), "flStampa");
  add(new TTimeField(this), "tTransp");
  add(new TIntegerField(this), "hits");
  add(new TIntegerField(this), "strength");
  add(new TBooleanField(this), "battlow");
  add(new TFloatField(this), "trVolt");
  add(new TFloatField(this), "trTemp");
  add(new TSmallintField(this), "tipo");
  add(new TIntegerField(this), "nGiro");
  add(new TStringField(this), "nome", 20);
  add(new TStringField(this), "cognome", 20);
  add(new TStringField(this), "categ", 10);
  add(new TTimeField(this), "tGiro");
  for (const char* name : {"pitIN", "pitOUT"}) {
    TField* f = new TDateTimeField(this);
    f->SetFieldKind(fkCalculated);
    add(f, name);
  }
}

}  // namespace laps

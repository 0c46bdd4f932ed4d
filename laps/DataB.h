// The program's data module: the engine's components (engine, session,
// database, the program's tables and named queries), the settings read at
// start-up, the data folders, and the lap state the lap engine and the
// windows share.
//
// Invariants:
// - `DataBCreate` decides once between local data (this copy runs the
//   database server on its data folder) and remote data; every failure ends
//   with its own message, and a result of false means the program ends at
//   once with exit code 1.
// - The engine scope is made before the module and destroyed after it; the
//   settings store and the notifier outlive it.
// - Secrets read from the store go only to the engine components, never to
//   the log, the notifier or the view.
// - Window thread only, except `categoryRecords` (its own lock).
// The windows see it through its face, LapData.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "dbengine/components/Database.h"
#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/Query.h"
#include "dbengine/components/Session.h"
#include "dbengine/components/Table.h"
#include "laps/DataBSettings.h"
#include "laps/DataBView.h"
#include "laps/DriverEntry.h"
#include "laps/LapData.h"
#include "laps/LapDeletion.h"
#include "laps/LapRing.h"
#include "laps/LapState.h"
#include "laps/MasterLink.h"
#include "laps/ProgramLog.h"
#include "laps/Translations.h"
#include "platform/MessageTarget.h"
#include "platform/UserNotifier.h"
#include "platform/settings/SettingsStore.h"

class QTcpSocket;

namespace laps {

class TDataB : public datalayer::TComponent, public TDataBSettings, public LapData {
 public:
  static constexpr const char* kServerDatabase = "Korvex5";
  static constexpr const char* kServerUser = "usr_korvex";
  // Read, insert, update, delete, create and alter.
  static constexpr uint32_t kServerUserRights = 0x003F;
  static constexpr uint16_t kServerUserConnections = 100;
  // How long a write waits for a table another session holds (the engine's
  // TableWriteLockTimeout, 90 s by default): the lap engine stores passings
  // on the window thread, which must stay live, and tries a held passing
  // again later instead (LapEngine). The program's own long writes, the
  // deletions of many laps, hold the lap table one short step at a time.
  static constexpr uint16_t kTableWriteWaitSeconds = 1;
  // While one lives, the module's writes to a local table try once and never
  // wait for another session (the lap engine's retries of held passings, on
  // the window thread); a server's data waits as its server says.
  class TWritesTryOnce {
   public:
    explicit TWritesTryOnce(TDataB& data);
    ~TWritesTryOnce();
    TWritesTryOnce(const TWritesTryOnce&) = delete;
    TWritesTryOnce& operator=(const TWritesTryOnce&) = delete;

   private:
    ostrak::TOstrakDatabaseLockManager* locks_ = nullptr;
    int64_t before_ = -1;
  };

  TDataB(platform::SettingsStore& settings, platform::UserNotifier& notifier);
  ~TDataB() override;
  const char* ClassName() const override { return "TDataB"; }

  // Start-up; false: the program ends at once with exit code 1.
  bool DataBCreate();
  // Shutdown; failures are ignored.
  void DataBDestroy();

  // Creates and upgrades the program's tables through Q_crea.
  void CreateTables();

  // Closes and opens Q_nomeTransp and indexes its rows by transponder; what
  // Open throws passes through, with the index left empty. Every reopen of
  // the query goes through here, so the index follows the query.
  void ReopenDrivers();
  // The first row of `transp` in Q_nomeTransp's order, as a Locate would find
  // it; null while the query is closed. A passing looks its driver up here:
  // a Locate on the query's result reads every row, far too slow per passing.
  const DriverEntry* FindDriver(int32_t transp) const;

  // Practice lap counts from the lap table: -1 reloads them all, starting
  // every transponder afresh; 0 reloads them keeping running laps (after a
  // deletion by date, or a restart of unchanged timing loops); any other
  // value reloads that transponder's count alone.
  void LoadLapCounts(int32_t mode) override;
  // The lap table's highest idx now (0 when empty): the rows a question
  // names are those up to it.
  int32_t HighestLapIdx() override;
  // The deletions of many laps run in steps (TLapDeletion), so that another
  // copy's timing gets the lap table between them; `progress` hears each
  // step's share done. Neither raises: the result says how many rows went
  // and why it stopped early, and the practice counts are reloaded after a
  // failure too, since the rows of the steps before it are gone (on a copy
  // that times, not on a client copy).
  // The rows of day `day` (`onlyThatDay`) or of it and every day before,
  // among those stored when it starts; then LoadLapCounts(0).
  TLapDeletionResult DeleteLapsByDate(bool onlyThatDay, double day,
                                      const std::function<void(int percent)>& progress = {}) override;
  // The rows of `transp` up to `upToIdx` (those a question named, not those
  // that came while it was open); then that transponder's count.
  TLapDeletionResult DeleteTransponderLaps(int32_t transp, int32_t upToIdx,
                                           const std::function<void(int percent)>& progress = {}) override;
  // How the deletions step (tests make the steps small).
  TLapDeletionSteps lapDeletionSteps;
  void ClearCategoryRecords() override;
  // Adds today's best lap per category (the caller clears first).
  void LoadCategoryRecords() override;

  // Drops a result table of the in-memory database (Memory\\tmp1) if it
  // exists: the engine never puts a SELECT ... INTO result over an existing
  // table, and Q_loadRecord and Q_migliori make theirs at every run. The
  // query that made it must be closed first.
  void DropMemoryTable(const std::string& name) override;

  // The settings table shared between copies; neither raises.
  void WriteSetting(const std::string& key, const std::string& value) override;
  std::string ReadSetting(const std::string& key, const std::string& def) override;

  // The window's face (LapData.h); the verbs in DataBActions.cpp, the
  // grids' sources and page queries in DataBPages.cpp.
  TDataB& Module() override { return *this; }
  uint32_t& LastGridRefreshTick() override { return lastGridRefreshTick; }
  const TDataBSettings& Settings() const override { return *this; }
  void ApplySettings(const TDataBSettings& dialog) override;
  std::string ServerAddress() const override;
  bool LocalServer() const override { return localServer; }
  bool OwnDriverArchive() const override { return ownDriverArchive; }
  const std::string& VersionText() const override { return versionText; }
  const std::string& BuildText() const override { return buildText; }
  std::string LapTableName() const override;
  std::string RaceTableName() const override;
  const TSelection& Selection() const override { return selection; }
  void Select(int32_t idx, int32_t transp) override;
  datalayer::TDataSet* Source(TLapGrid grid) override;
  void StartLapTable() override;
  void OpenPage(TLapGrid page) override;
  void ClosePage(TLapGrid page) override;
  int64_t BestLapOf(TLapGrid page) override;
  void SetPageOrder(TLapGrid page, const std::string& field, bool descending) override;
  void SetRaceOrder(bool byLaps) override;
  bool AddToBlackList(int32_t transp) override;
  bool RemoveFromBlackList(int32_t transp) override;
  void ClearBlackList() override;
  void AddManualPit(int32_t transp, int64_t whenMs, int kind) override;
  TRowChange DeletePitRow(const TNamedRow& row) override;
  std::optional<TFoundLap> FindLap(const std::string& text) override;
  void MarkLapsPrinted(int32_t transp, double day, int32_t upToIdx) override;

  // Dataset events.
  void giriAfterScroll(datalayer::TDataSet* dataSet);
  void giriAfterPost(datalayer::TDataSet* dataSet);
  void Q_loadGiriQueryProgress(datalayer::TObject* sender, uint16_t percent, bool& abort);
  void FineProgress();

  void SetView(IDataBView* view) override { view_ = view; }
  // One line per event worth keeping (never a secret); stderr by default.
  // The decoder readers log through it from their own threads: a sink must
  // be safe to call from any thread.
  std::function<void(const std::string&)> Log;

  // The module's translated texts.
  std::string Text(const char* key) const { return siLang.GetText(key); }
  // The language the forms' tables are read in.
  const TLangDispatcher& Languages() const { return LangDisp1; }

  // Components (owned by the module).
  ostraktb::TOstrakEngine* OstrakEngine1;
  ostraktb::TOstrakSession* DBSession1;
  ostraktb::TOstrakDatabase* DBDatabase1;
  ostraktb::TOstrakTable *giri, *gara, *giriGara, *blackList;
  ostraktb::TOstrakQuery *Q_crea, *Q_gen, *Q_selGiri, *Q_selGiriOggi, *Q_meglio, *Q_migliori,
      *Q_selMigliori, *Q_loadGiri, *Q_findIdx, *Q_findTransp, *Q_findNome, *Q_delGiri,
      *Q_delGiriTransp, *Q_contaGiri, *Q_lastPit, *QP_setStampati, *Q_loadRecord, *Q_nomeTransp,
      *Q_verDBnomi, *Q_modNome, *Q_addNome, *Q_selImpo, *Q_insImpo, *Q_modImpo;
  // The master link of a client copy (DataBMasterLink.cpp), on the window
  // thread. Only when `client` is set and `address` (a host name or address,
  // no port) is not empty: stores `window` as masterLapWindow and connects
  // to address:masterLinkOptions.port. WM_NETSTATUS (1 up / 0 down,
  // kNetMasterLink) is posted when the link state changes; WM_MASTERLAP for
  // each read that holds a lap block. A failed attempt or a closed link tries
  // again after masterLinkOptions.retryMs, until DataBDestroy. The
  // handlers' `error` is 0 for none, else 1 + the QAbstractSocket error.
  void ConnectMaster(platform::MessageTarget* window, const std::string& address) override;
  void WSocketMasterDataAvailable(int error);
  void WSocketMasterSessionConnected(int error);
  void WSocketMasterSessionClosed(int error);
  TMasterLinkOptions masterLinkOptions;

  // A client copy follows its master while its master link is up and its
  // database session answers. When the link goes down, or the window's
  // refresh of the master's laps fails, the notice panel says the copy does
  // not follow its master (IDS_4, logged too). Once the link has held again
  // (up for masterLinkOptions.heldMs) the module checks its data: a session
  // the server no longer knows (the master restarted) is reconnected
  // (ReconnectDatabase); a check that fails is tried again after
  // masterLinkOptions.retryMs while the link is up. Back in step, the
  // notice is cleared and IDS_5 logged.
  bool FollowsMaster() const { return masterLink_.following; }
  // The window's refresh of the master's laps failed with `reason`.
  void MasterDataFailed(const std::string& reason) override;
  // Reconnects the database session and reopens the module's datasets
  // that were open, in the start-up's order, their parameters as they
  // were. What the engine raises passes through; the datasets not reopened
  // then stay closed, and the next call reopens them too.
  void ReconnectDatabase();

  // The notice panel (kNoticePanel): the text of `key` shown, cleared when
  // the key is empty; logged too when `log` is set. It follows SetLanguage.
  void ShowNotice(const std::string& key, bool log = true);
  // The program's language changed: texts from now on, and the notice
  // shown, are in `language`.
  void SetLanguage(int language) override;
  // The master link (made when it connects).
  std::unique_ptr<QTcpSocket> WSocketMaster;

  // Lap state.
  TTranspLapStates practiceStates{};
  TTranspLapStates raceStates{};
  std::unique_ptr<TCategoryRecords> categoryRecords;
  LapRing lapRing{};
  int32_t lapRingIndex = 0;
  int32_t lapRowRole = 1;
  platform::MessageTarget* masterLapWindow = nullptr;
  uint32_t lastGridRefreshTick = 0;
  TSelection selection;
  bool ownDriverArchive = false;
  bool localServer = false;
  std::string versionText, buildText;
  // Set when the local database server could not start or listen: the text
  // the main window's status bar keeps showing (it is in the log file too).
  std::string serverStatusText;
  // The program's log file (ProgramLog.h), made at start-up; the server's
  // log handler holds it too, as the engine outlives the module.
  std::shared_ptr<TProgramLog> programLog;

 private:
  void IndexDrivers();
  // SELECT `aggregate`(idx) of the lap table; 0 when it is empty.
  int32_t LapIdxBound(const char* aggregate);
  // The practice entries cleared and the stored counts read by Q_contaGiri
  // (the start-up reload).
  TTranspLapStates::Counts CountsAtOnce();
  // The stored counts (of `onlyTransp` alone unless 0), read in steps of idx
  // between which passings are stored; in transponder order.
  TTranspLapStates::Counts CountsInSteps(uint32_t onlyTransp);
  // Runs `statement` (its other parameters set) in steps over the rows from
  // the lowest idx up to `upToIdx`.
  TLapDeletionResult DeleteLapsInSteps(ostraktb::TOstrakQuery& statement, int32_t upToIdx,
                                       const std::function<void(int percent)>& progress);
  std::unordered_map<int32_t, DriverEntry> driversByTransp_;
  // The driver and today pages' own SQL text, before an order rewrote it.
  std::unordered_map<const ostraktb::TOstrakQuery*, std::string> pageSql_;

  ostraktb::TOstrakQuery* MakeQuery(const char* name, const std::string& sql);
  ostraktb::TOstrakTable* MakeTable(const char* name, const char* tableName, const char* indexName);
  void AddSelGiriFields();
  void StartLocalServer();
  void ServerFailed(const std::string& message);
  // To the program's log file and standard error, not to Log: lines of the
  // server's own.
  void ProgramLogLine(const std::string& line);
  void SetUpLocalData();
  void RedirectDriverArchive();
  void SetUpRemoteData();
  void RenameLapTableForThisCopy();
  void OpenTables();
  void ShowSetUpFailure(const std::exception& e);
  bool UpgradeNeeded(const std::string& table, const std::vector<std::string>& columns);
  void ExecCrea(const std::string& statement);
  void ShowLapCount();
  void LogLine(const std::string& line);
  void StartMasterAttempt();
  void MasterLinkLost();
  void PostMasterLink(TMasterLinkState::Link state);
  void CloseMasterLink();
  void NotFollowingMaster(const std::string& why);
  void ScheduleMasterCheck(int32_t delayMs);
  void CheckMasterData();
  bool MasterDataAnswers();

  platform::SettingsStore& settings_;
  platform::UserNotifier& notifier_;
  IDataBView* view_ = nullptr;
  TLangDispatcher LangDisp1;
  TsiLang siLang;
  std::string noticeKey_;  // the notice shown, empty for none
  bool noDataLocation_ = false;
  TMasterLinkState masterLink_;
  // Datasets ReconnectDatabase closed and has yet to reopen.
  std::vector<datalayer::TDataSet*> toReopen_;
};

}  // namespace laps

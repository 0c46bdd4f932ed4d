// The data module as the main window and its dialogs see it: the datasets the
// lap grids show, the page queries, the operator's data actions as verbs that
// name their rows by identity, the settings read at start-up and the
// selection. TDataB implements it; a window includes this header, never the
// module's.
//
// Invariants:
// - A verb changes exactly what its arguments name: a transponder's rows up
//   to an idx read when the operator was asked, a lap-table row by its idx
//   with the transponder and kind the operator saw, or a day's rows (those
//   stored when the deletion starts, as one run of its statement would
//   take). Rows stored after the idx named (passings delivered while a
//   question was open) are never touched, and a named row that is gone by
//   then changes nothing.
// - No verb leaves a dataset in insert or edit state: a row that fails is
//   cancelled before the failure goes on.
// - The window reads and moves the grids' sources as its grids do (their
//   rows, the current row, a reread); it never changes their data, a query's
//   parameters, text or open state, nor the race table's order: verbs do.
// - Window thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "laps/DataBSettings.h"
#include "laps/DataBView.h"
#include "laps/LapDeletion.h"

namespace datalayer {
class TDataSet;
}

namespace platform {
class MessageTarget;
}

namespace laps {

class TDataB;

// The six lap grids of the main window, by their numbers there.
enum class TLapGrid { kAllLaps = 1, kDriverLaps, kTodayLaps, kBestLaps, kBlackList, kRace };

// A lap-table row by its identity: what an action named before it asked.
struct TNamedRow {
  int32_t idx = 0;
  int32_t transp = 0;
  int32_t tipo = 0;  // 0 a lap, 1 pit IN, 2 pit OUT
};

// The operator's selected row and driver. A failed selection has idx and
// transp -1 and no names.
struct TSelection {
  int32_t idx = 0;
  int32_t transp = 0;
  std::string surname, name;
};

// A lap the search found: the transponder's newest row.
struct TFoundLap {
  int32_t idx = 0;
  int32_t transp = 0;
  std::string surname, name;
};

// What a verb on one named row did.
enum class TRowChange { kDone, kGone, kFailed };

class LapData {
 public:
  // This copy's own engine server name: a remote server of the same name is
  // another copy of this program.
  static constexpr const char* kServerName = "RevaZEDE";

  virtual ~LapData() = default;

  // The module itself, for the lap engine, decoder board and driver names a
  // window makes over it; the window never reads it.
  virtual TDataB& Module() = 0;

  // The window's part.
  virtual void SetView(IDataBView* view) = 0;
  virtual void SetLanguage(int language) = 0;
  // A client copy's link to its master, posting to `window`; the window's
  // refresh of the master's laps failed.
  virtual void ConnectMaster(platform::MessageTarget* window, const std::string& address) = 0;
  virtual void MasterDataFailed(const std::string& reason) = 0;
  // When the all-laps grid was last refreshed for the master's laps
  // (TNetStatusHandlers); the module resets it at each start-up.
  virtual uint32_t& LastGridRefreshTick() = 0;

  // What the module read and found at start-up.
  virtual const TDataBSettings& Settings() const = 0;
  // The settings dialog's values of the fields it shows (lunghezza, tMinimo,
  // istanza, addrMaster, ArchRemoto, the printers and pathStampe); the rest
  // wait for the next start.
  virtual void ApplySettings(const TDataBSettings& dialog) = 0;
  // The database server's address as typed (its host name when it had one).
  virtual std::string ServerAddress() const = 0;
  virtual bool LocalServer() const = 0;
  virtual bool OwnDriverArchive() const = 0;
  virtual const std::string& VersionText() const = 0;
  virtual const std::string& BuildText() const = 0;
  // The tables' names in SQL: the lap table is this copy's own on a shared
  // database server.
  virtual std::string LapTableName() const = 0;
  virtual std::string RaceTableName() const = 0;

  // The selection: `transp` at lap-table row `idx`, with the archive's names
  // for it. Nothing else changes it but the driver names' row selection.
  virtual const TSelection& Selection() const = 0;
  virtual void Select(int32_t idx, int32_t transp) = 0;

  // The dataset each grid shows (owned by the module).
  virtual datalayer::TDataSet* Source(TLapGrid grid) = 0;
  // The window's first show: the lap count in status panel 0 and the
  // practice lap counts loaded afresh.
  virtual void StartLapTable() = 0;
  // The page queries, each closed, given its parameters and opened: the
  // driver page (the selection's transponder, every day; a failed selection
  // shows no rows), today's page (every transponder, today), the best laps
  // (of the selected row's day while that row is there, else of today, laps
  // under tMinimo left out). Raise what the engine raises.
  virtual void OpenPage(TLapGrid page) = 0;
  virtual void ClosePage(TLapGrid page) = 0;
  // The best lap time among the rows the driver or today page shows now
  // (0: none); raises what the engine raises.
  virtual int64_t BestLapOf(TLapGrid page) = 0;
  // The driver or today page ordered by `field`, descending or not ("idx"
  // or empty: the query's own order), its parameters kept, reopened.
  virtual void SetPageOrder(TLapGrid page, const std::string& field, bool descending) = 0;
  // The race table by laps (most first) or by best lap.
  virtual void SetRaceOrder(bool byLaps) = 0;

  // Verbs. The black list: false when nothing changed (already listed, not
  // listed, or the table refused); the list is left as it is then.
  virtual bool AddToBlackList(int32_t transp) = 0;
  virtual bool RemoveFromBlackList(int32_t transp) = 0;
  // Every row of the black list; a list another copy holds stays. Never raises.
  virtual void ClearBlackList() = 0;
  // The lap table's highest idx now (0 when empty): what a question names.
  virtual int32_t HighestLapIdx() = 0;
  // A transponder's rows up to `upToIdx`, or those of day `day`
  // (`onlyThatDay`) or of it and every day before among the rows stored when
  // the deletion starts; in steps, so another copy's timing goes on between
  // them, `progress` hearing each step's share. Neither raises: the result
  // says how many rows went and why it stopped early; the practice lap
  // counts follow the rows left.
  virtual TLapDeletionResult DeleteTransponderLaps(int32_t transp, int32_t upToIdx,
                                                   const std::function<void(int percent)>& progress = {}) = 0;
  virtual TLapDeletionResult DeleteLapsByDate(bool onlyThatDay, double day,
                                              const std::function<void(int percent)>& progress = {}) = 0;
  // A manual pit row (`kind` 1 IN, 2 OUT) of `transp` at wall-clock `whenMs`;
  // raises what the engine raises, the row cancelled.
  virtual void AddManualPit(int32_t transp, int64_t whenMs, int kind) = 0;
  // Deletes the pit row `row` names when it is still there with the same
  // transponder and kind (kGone otherwise). The lap table's current row may
  // move: the window puts it back on the operator's row.
  virtual TRowChange DeletePitRow(const TNamedRow& row) = 0;
  // The search: a number above 0 is a transponder, other text a surname
  // (any letter case); the newest row that has it. Nothing when not found
  // or unreadable.
  virtual std::optional<TFoundLap> FindLap(const std::string& text) = 0;
  // Marks printed the rows of `transp` of day `day` up to `upToIdx` (those a
  // lap report selected); raises what the engine raises.
  virtual void MarkLapsPrinted(int32_t transp, double day, int32_t upToIdx) = 0;
  // Practice lap counts from the lap table: -1 all afresh, 0 keeping running
  // laps, a transponder its own count.
  virtual void LoadLapCounts(int32_t mode) = 0;
  // Today's best lap per category, cleared and loaded again.
  virtual void ClearCategoryRecords() = 0;
  virtual void LoadCategoryRecords() = 0;
  // Drops a SELECT ... INTO result of the in-memory database.
  virtual void DropMemoryTable(const std::string& name) = 0;
  // The settings table shared between copies; neither raises.
  virtual void WriteSetting(const std::string& key, const std::string& value) = 0;
  virtual std::string ReadSetting(const std::string& key, const std::string& def) = 0;
};

}  // namespace laps

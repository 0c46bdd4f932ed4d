// Linking a transponder to a driver of the archive: selecting a lap row makes
// its transponder and driver the current selection, and the name entry
// updates or adds the archive row of a transponder.
//
// Invariants:
// - The selection is whole or failed: after a failure its idx and transp
//   are -1 and both names empty.
// - A database error of the name entry is shown in an error box; nothing
//   escapes to the event loop. Names are cut to the archive's column size.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/components/datalayer/DataSet.h"
#include "laps/LapWindow.h"
#include "laps/Translations.h"

namespace laps {

class TDataB;

class DriverNames {
 public:
  DriverNames(TDataB& data, LapWindow& window, const TsiLang& texts)
      : data_(data), window_(window), texts_(texts) {}

  // `grid` is the dataset behind the lap grid, on the row selected.
  void ShowSelectedDriver(datalayer::TDataSet& grid);
  void EditDriverName(int32_t transponder);

 private:
  bool ConfirmDuplicate(const std::string& surname, const std::string& name);
  void StoreName(int32_t transponder, const std::string& surname, const std::string& name);

  TDataB& data_;
  LapWindow& window_;
  const TsiLang& texts_;
};

}  // namespace laps

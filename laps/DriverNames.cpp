// Driver selection and name entry; see DriverNames.h. The entry is split at
// its last ";" (surname before, name after); a transponder the archive knows
// only through its second number or a link updates no row, as the update
// matches `transp` alone.
#include "laps/DriverNames.h"

#include <cstdio>
#include <exception>

#include "laps/DataB.h"
#include "platform/TrimBlanks.h"

namespace laps {

namespace {

// The archive's name columns are CHAR(20).
constexpr size_t kNameColumnSize = 20;

std::string Cut(const std::string& text) { return text.substr(0, kNameColumnSize); }

}  // namespace


void DriverNames::ShowSelectedDriver(datalayer::TDataSet& grid) {
  if (data_.client) {
    try {
      data_.ReopenDrivers();  // names entered on the master
    } catch (const std::exception&) {  // a closed archive gives empty names below
    }
  }
  try {
    data_.Select(grid.FieldByName("idx")->AsInteger(), grid.FieldByName("transp")->AsInteger());
  } catch (const std::exception&) {
    data_.selection = TSelection{-1, -1, {}, {}};
  }
  const TSelection& selected = data_.selection;
  char number[32];
  std::snprintf(number, sizeof number, "n. %d  ", selected.transp);
  window_.SetSelectionText(number + selected.surname + " " + selected.name);
  window_.SetPrintActionEnabled(true);
}

void DriverNames::EditDriverName(int32_t transponder) {
  std::string entry;
  if (!window_.InputBox("Transponder: " + std::to_string(transponder), texts_.GetText("IDS_10"), entry))
    return;
  const std::string text(platform::TrimBlanks(entry));
  const size_t split = text.rfind(';');
  const std::string surname = split == std::string::npos ? text : text.substr(0, split);
  const std::string name = split == std::string::npos ? "" : text.substr(split + 1);
  try {
    if (!ConfirmDuplicate(surname, name)) return;
    StoreName(transponder, surname, name);
    data_.ReopenDrivers();
  } catch (const std::exception& e) {
    window_.ShowError(e.what());
  }
}

bool DriverNames::ConfirmDuplicate(const std::string& surname, const std::string& name) {
  if (surname.empty() && name.empty()) return true;
  ostraktb::TOstrakQuery& q = *data_.Q_nomeTransp;
  if (!q.Active()) return true;
  const auto key = datalayer::Variant::FromArray({datalayer::Variant(surname), datalayer::Variant(name)});
  if (!q.Locate("cognome;nome", key, {datalayer::loCaseInsensitive})) return true;
  return window_.AskYesNo(texts_.GetText("IDS_11"));
}

void DriverNames::StoreName(int32_t transponder, const std::string& surname, const std::string& name) {
  const bool known = data_.FindDriver(transponder) != nullptr;
  ostraktb::TOstrakQuery& change = known ? *data_.Q_modNome : *data_.Q_addNome;
  change.ParamByName("Pnome")->SetAsString(Cut(name));
  change.ParamByName("Pcognome")->SetAsString(Cut(surname));
  change.ParamByName("Ptransp")->SetAsInteger(transponder);
  change.ExecSQL();
}

}  // namespace laps

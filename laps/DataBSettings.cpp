/*
 * Fills one TDataBSettings from a settings source through two calls that can run in either order,
 * since the plain values and the folders share no field.
 */
#include "laps/DataBSettings.h"

#include <algorithm>

#include "laps/DataFolders.h"
#include "platform/SettingKeys.h"

namespace laps {

bool PathDBIs(const std::string& pathDB, std::string_view word) {
  // The four-iterator form compares lengths too, so "defaults" does not match "default"; the
  // unsigned char casts keep bytes above 127 valid for tolower.
  return std::equal(pathDB.begin(), pathDB.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

int32_t ReadIstanza(const platform::SettingsSource& s) {
  const int32_t value = s.GetInt(platform::kIstanzaKey, 0);
  // A negative copy number would read as a subtraction in the renamed SQL.
  if (value >= 0) return value;
  s.ReportWrongForm(platform::kIstanzaKey);
  return 0;
}

void ReadDataBSettings(const platform::SettingsSource& s, TDataBSettings& out) {
  // The struct's present value is the default here and for tMinimo, so a caller can preset both; a
  // stored tMinimo of 75 becomes 59.
  out.lunghezza = s.GetInt(platform::kLunghezzaKey, out.lunghezza);
  out.tMinimo = std::clamp(s.GetInt(platform::kTMinimoKey, out.tMinimo), 0, 59);
  out.ArchRemoto = s.GetBool(platform::kArchRemotoKey, false);
  out.client = s.GetBool(platform::kClientKey, false);
  out.manpit = s.GetBool(platform::kManpitKey, false);
  out.pathStampe = s.GetString(platform::kPathStampeKey, "");
  out.addrMaster = s.GetString(platform::kAddrMasterKey, "");
  out.istanza = ReadIstanza(s);
  out.stampante = s.GetString(platform::kStampanteKey, "");
  out.stampanteT = s.GetString(platform::kStampanteTKey, "");
  out.stampanteGara = s.GetString(platform::kStampanteGaraKey, "");
}

void DetermineFolders(const platform::SettingsSource& s, TDataBSettings& out) {
  out.dataFolder = DataFolder();
  out.pathDB = s.GetString(platform::kPathDBKey, "");
  out.archiveFolder = out.pathDB;
  if (out.pathDB.empty() || PathDBIs(out.pathDB, "default")) {
    const std::string def = DefaultArchiveFolder();
    // When the system gives no data location, archiveFolder keeps pathDB as written: empty, or the
    // word "default" itself.
    if (!def.empty()) out.archiveFolder = def;
  }
}

}  // namespace laps

// The settings the data module reads once at start-up, and its folders.
// Each field has the name of its key; the settings dialog writes both the
// store and these fields. A value of the wrong form reads as its default
// (and is reported by the store's reading rule); "tMinimo" is clamped to
// 0..59 and a negative "istanza" is a wrong form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SettingsSource.h"

namespace laps {

struct TDataBSettings {
  std::string pathDB;
  int32_t lunghezza = 0;
  int32_t tMinimo = 0;
  bool ArchRemoto = false;
  bool client = false;
  bool manpit = false;
  std::string pathStampe;
  std::string addrMaster;
  int32_t istanza = 0;
  std::string stampante, stampanteT, stampanteGara;

  // The data folder (empty: the system gives no data location) and the
  // driver archive folder: "pathDB", or the default archive folder when it
  // is empty or "default" in any case. UTF-8; the XDG folders end in "/".
  std::string dataFolder;
  std::string archiveFolder;
};

// "pathDB" equals `word` ("default", "no") in any letter case.
bool PathDBIs(const std::string& pathDB, std::string_view word);

// The copy number, read again where the lap table is named.
int32_t ReadIstanza(const platform::SettingsSource& settings);

void ReadDataBSettings(const platform::SettingsSource& settings, TDataBSettings& out);
void DetermineFolders(const platform::SettingsSource& settings, TDataBSettings& out);

}  // namespace laps

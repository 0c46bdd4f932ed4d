// Where the program's own database server listens, decided from the settings
// before it starts: a server whose user password or connection key is still
// the built-in, published one listens on the loopback address only, so no
// other machine can use those; once the site has set both (the same on all
// its copies) it listens where "dbServerAddress" says, every address when
// that is empty. The program opens no admin listener.
#pragma once

#include <string>

#include "platform/SettingsSource.h"

namespace laps {

struct TLocalServerListen {
  std::string Address;  // empty: every address
  // Why the setting was not followed; empty when it was.
  std::string Note;
};

TLocalServerListen LocalServerListen(const platform::SettingsSource& settings);

// Whether the site replaced both built-in secrets of its database server.
bool SiteSecretsSet(const platform::SettingsSource& settings);

}  // namespace laps

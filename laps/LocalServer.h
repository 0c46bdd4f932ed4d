// Where the program's own database server listens, decided from the settings
// before it starts: a server whose user password or connection key is still
// the built-in, published one (or unset: empty or blank) listens on the
// loopback address only, so no other machine can use those; once the site
// has set both (the same on all its copies) it listens where
// "dbServerAddress" says, every address when that is empty. The program opens
// no admin listener.
//
// Once the server is reached from other machines, nobody may log in with a
// published password: its user takes the site's password, and the built-in
// administrator "Admin", which copies never use, takes the site's
// ServerDefaultAdminPassword or else a random one no one knows.
#pragma once

#include <optional>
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

// The password of the server user every copy logs in with.
std::string SiteUserPassword(const platform::SettingsSource& settings);

// What "Admin" takes at this start of the server: nothing while the server
// stays on loopback; else ServerDefaultAdminPassword when the site set its
// own, a new random password otherwise.
std::optional<std::string> AdminPasswordAtStart(const platform::SettingsSource& settings);

}  // namespace laps

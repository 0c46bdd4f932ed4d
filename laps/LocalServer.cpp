// The program's database server's address (see LocalServer.h).
#include "laps/LocalServer.h"

#include "platform/SettingKeys.h"
#include "platform/TrimBlanks.h"

namespace laps {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

bool IsLoopbackAddress(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "localhost";
}

}  // namespace

bool SiteSecretsSet(const platform::SettingsSource& settings) {
  return settings.GetString(platform::kDbUserPasswordKey, platform::kDbDefaultUserPassword) !=
             platform::kDbDefaultUserPassword &&
         settings.GetString(platform::kDbEncryptionPasswordKey, platform::kDbDefaultPassword) !=
             platform::kDbDefaultPassword;
}

TLocalServerListen LocalServerListen(const platform::SettingsSource& settings) {
  const std::string wanted(platform::TrimBlanks(settings.GetString(platform::kDbServerAddressKey, "")));
  if (SiteSecretsSet(settings)) return {wanted, {}};
  TLocalServerListen listen{kLoopback, {}};
  if (!IsLoopbackAddress(wanted))
    listen.Note = "the database server listens on " + std::string(kLoopback) + " only (not on " +
                  (wanted.empty() ? std::string("every address") : wanted) +
                  ") while dbUserPassword or dbEncryptionPassword has its built-in value";
  return listen;
}

}  // namespace laps

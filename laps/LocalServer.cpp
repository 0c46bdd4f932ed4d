// The program's database server's address and passwords (see LocalServer.h).
#include "laps/LocalServer.h"

#include "dbengine/os/OsLayer.h"
#include "platform/Exceptions.h"
#include "platform/SettingKeys.h"
#include "platform/TrimBlanks.h"

namespace laps {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Compares text only and resolves nothing; the answer decides whether a note is due, not where the
// server listens. An empty address is not loopback, since it stands for every address.
bool IsLoopbackAddress(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "localhost";
}

// 122 random bits from the kernel's source, as a GUID's text.
std::string RandomPassword() {
  std::string text = ostrak::OsNewGuidString();
  // An empty text means the GUID could not be made; throwing here keeps "Admin" from being given
  // an empty password.
  if (text.empty()) throw platform::Exception("The system gives no random bytes for a password");
  return text;
}

}  // namespace

bool SiteSecretsSet(const platform::SettingsSource& settings) {
  // The built-in value is also the fallback, so a secret that is not set compares equal to it and
  // counts as not replaced. Both must differ.
  return SiteUserPassword(settings) != platform::kDbDefaultUserPassword &&
         settings.GetSecret(platform::kDbEncryptionPasswordKey, platform::kDbDefaultPassword) !=
             platform::kDbDefaultPassword;
}

std::string SiteUserPassword(const platform::SettingsSource& settings) {
  return settings.GetSecret(platform::kDbUserPasswordKey, platform::kDbDefaultUserPassword);
}

std::optional<std::string> AdminPasswordAtStart(const platform::SettingsSource& settings) {
  if (!SiteSecretsSet(settings)) return std::nullopt;
  const std::string site =
      settings.GetSecret(platform::kServerDefaultAdminPasswordKey, platform::kDbDefaultAdminPassword);
  // The random password is returned and not stored here, so two calls give two different ones.
  return site != platform::kDbDefaultAdminPassword ? site : RandomPassword();
}

TLocalServerListen LocalServerListen(const platform::SettingsSource& settings) {
  const std::string wanted(platform::TrimBlanks(settings.GetString(platform::kDbServerAddressKey, "")));
  if (SiteSecretsSet(settings)) return {wanted, {}};
  TLocalServerListen listen{kLoopback, {}};
  if (!IsLoopbackAddress(wanted))
    listen.Note = "the database server listens on " + std::string(kLoopback) + " only (not on " +
                  (wanted.empty() ? std::string("every address") : wanted) +
                  ") while dbUserPassword or dbEncryptionPassword has its built-in value or is empty";
  return listen;
}

}  // namespace laps

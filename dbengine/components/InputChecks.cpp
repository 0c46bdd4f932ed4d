// Checks of user texts (see InputChecks.h).
#include "dbengine/components/InputChecks.h"

#include <filesystem>
#include <system_error>

#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/os/StringHelpers.h"

namespace ostraktb {

// The error_code overload does not throw on a failed query, so an unreadable path gets the same
// message as a missing one.
void CheckExistingFolder(const std::string& path, const char* what, const datalayer::TComponent* component) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error))
    datalayer::DatabaseErrorFmt("%s '%s' does not exist", {what, Shown(path)}, component);
}

std::string Shown(std::string_view text) {
  std::string shown(text);
  // Where char is signed, a UTF-8 byte such as 0xC3 is -61; without the cast it would become "?".
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return shown;
}

std::string NormalizedPath(const std::string& path) {
  std::string result;
  ostrak::NormalizePathDelimiters(path, result);
  return result;
}

}  // namespace ostraktb

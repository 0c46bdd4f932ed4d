// Checks of texts the program's users give the components: folders that must
// exist, and names shown in messages.
#pragma once

#include <string>
#include <string_view>

namespace datalayer {
class TComponent;
}

namespace ostraktb {

// Raises "<what> '<path>' does not exist" unless the path names a folder.
void CheckExistingFolder(const std::string& path, const char* what, const datalayer::TComponent* component);
// The text with control characters (NUL included) shown as "?", so that a
// message carries the whole name.
std::string Shown(std::string_view text);
// The path with the engine's path delimiters.
std::string NormalizedPath(const std::string& path);

}  // namespace ostraktb

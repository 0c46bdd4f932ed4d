// Where the program keeps its data: the data folder of its own tables and
// the default folder of the driver archive (the sibling race program's data
// folder), both under the user's XDG data folder, each with a trailing "/".
// An empty result means the system gives no data location.
#pragma once

#include <string>

namespace laps {

// <XDG data>/Tarnquil/KorvexSplindar/
std::string DataFolder();
// <XDG data>/Tarnquil/Korvex5/
std::string DefaultArchiveFolder();

}  // namespace laps

// The date and time form of maintenance logs (backup, restore, repair,
// upgrade): the local time as "yyyy-mm-dd hh:nn:ss".
#pragma once

#include <string>

namespace ostrak {

std::string LocalTimeText();

}  // namespace ostrak

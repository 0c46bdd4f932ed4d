// The maintenance logs' time text (see LocalTimeText.h).
#include "dbengine/storage/LocalTimeText.h"

#include <ctime>

namespace ostrak {

std::string LocalTimeText() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace ostrak

// A driver as the driver query names a transponder: what a lap row and a
// broadcast lap carry of the driver.
#pragma once

#include <string>

namespace laps {

struct DriverEntry {
  std::string nome, cognome, categoria;
  bool pagato = false;
};

}  // namespace laps

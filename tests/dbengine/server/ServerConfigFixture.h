// Fixtures of the configuration tests: a started engine, a fresh folder, a
// configuration over a file in it whose log entries are recorded, and the
// independent file writer and reader (fixtures/config_file.py).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbengine/server/ServerConfiguration.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {

struct ConfigLogEntry {
  uint8_t Type = 0;
  uint8_t Category = 0;
  std::string Text;
};

class ConfigTest : public ::testing::Test {
 protected:
  // A configuration over `fileName` in the folder, not yet loaded.
  std::unique_ptr<TOstrakServerConfiguration> Make(const std::string& fileName = "dbsrvr.scf",
                                                   const std::string& adminPassword = "QXTolve");
  // The same, loaded; the load's result must be `loads`.
  std::unique_ptr<TOstrakServerConfiguration> Loaded(bool loads = true, const std::string& fileName = "dbsrvr.scf");
  // Log entries whose text begins with `prefix`.
  size_t Logged(const std::string& prefix) const;

  // Runs fixtures/config_file.py with the arguments; false when it fails.
  static bool RunPython(const std::string& arguments);
  // Writes the description (JSON) beside the file and the file of its
  // "version" built by the independent writer.
  bool WriteWithPython(const std::string& json, const std::string& fileName = "dbsrvr.scf");
  // The plain body of a packed file, decrypted by openssl, inflated by Python.
  std::vector<uint8_t> BodyByPython(const std::string& fileName, const std::string& password = "quinbarrows");
  // The current-layout body the independent writer builds for the description.
  std::vector<uint8_t> ExpectedBody(const std::string& json);

  StartedEngine engine_;
  TempFolder dir_;
  std::vector<ConfigLogEntry> log_;
};

// True when `needle` occurs in `bytes`.
bool Contains(const std::vector<uint8_t>& bytes, const std::string& needle);

}  // namespace ostrak::testing

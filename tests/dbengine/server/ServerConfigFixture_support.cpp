/*
 * Builds configurations over files in the test's folder and runs a Python script on the same file
 * format, so that tests can compare two implementations. Make gives the configuration a callback
 * that fills log_, which Logged then counts. The Python helpers exchange data through files in
 * that folder, and their callers see a failed run as false or as an empty body.
 */
#include "tests/dbengine/server/ServerConfigFixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/support/TestPaths.h"

namespace ostrak::testing {

std::unique_ptr<TOstrakServerConfiguration> ConfigTest::Make(const std::string& fileName,
                                                             const std::string& adminPassword) {
  // The callback holds this, so the configuration must not outlive the fixture.
  auto config = std::make_unique<TOstrakServerConfiguration>(
      engine_.Engine,
      [this](uint8_t type, uint8_t category, const std::string& text) { log_.push_back({type, category, text}); },
      adminPassword);
  config->SetConfigFileName(dir_.File(fileName));
  return config;
}

std::unique_ptr<TOstrakServerConfiguration> ConfigTest::Loaded(bool loads, const std::string& fileName) {
  auto config = Make(fileName);
  EXPECT_EQ(config->LoadServerConfiguration(), loads);
  return config;
}

size_t ConfigTest::Logged(const std::string& prefix) const {
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const ConfigLogEntry& e) {
    return e.Category == ConfigLogCategory && e.Text.rfind(prefix, 0) == 0;
  }));
}

bool ConfigTest::RunPython(const std::string& arguments) {
  const std::string command = std::string("python3 ") + KORVEX_SOURCE_DIR +
                              "/tests/dbengine/server/fixtures/config_file.py " + arguments;
  return std::system(command.c_str()) == 0;
}

bool ConfigTest::WriteWithPython(const std::string& json, const std::string& fileName) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(dir_.File("description.json")) << json;
  return RunPython("write " + dir_.File("description.json") + " " + dir_.File(fileName));
}

std::vector<uint8_t> ConfigTest::BodyByPython(const std::string& fileName, const std::string& password) {
  if (!RunPython("read " + password + " " + dir_.File(fileName) + " " + dir_.File("read.body"))) return {};
  return dir_.Read("read.body");
}

std::vector<uint8_t> ConfigTest::ExpectedBody(const std::string& json) {
  std::ofstream(dir_.File("expected.json")) << json;
  if (!RunPython("body " + dir_.File("expected.json") + " " + dir_.File("expected.body"))) return {};
  return dir_.Read("expected.body");
}

bool Contains(const std::vector<uint8_t>& bytes, const std::string& needle) {
  // With empty bytes the answer is false even for an empty needle.
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

}  // namespace ostrak::testing

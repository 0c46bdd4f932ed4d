// Helpers of the engine tests: a registered engine manager, a private
// temporary folder, and the engine error code an action raises.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "tests/support/TempFolder.h"

namespace ostrak_test {

using korvextest::TempFolder;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { ostrak::RegisterEngineManager(&manager_); }
  ~EngineTest() override { ostrak::RegisterEngineManager(nullptr); }

  ostrak::TOstrakEngineManager manager_;
};

// The engine error code `action` raises, 0 when it raises none.
template <class F>
uint16_t ErrorCodeOf(F&& action) {
  try {
    action();
  } catch (const ostrak::EOstrakEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

template <class F>
std::string ErrorTableOf(F&& action) {
  try {
    action();
  } catch (const ostrak::EOstrakEngineError& e) {
    return e.TableName;
  }
  return {};
}

}  // namespace ostrak_test

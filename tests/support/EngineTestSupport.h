// Helpers of the engine tests: a registered engine manager, a private
// temporary folder, and the engine error code an action raises.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"

namespace ostrak_test {

// A folder of its own, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/e3test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string Path(const std::string& name = {}) const {
    return name.empty() ? path_ : path_ + "/" + name;
  }

 private:
  std::string path_;
};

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

// A folder of its own under /tmp for one test, removed with everything in it.
// Header only, so test folders that link no engine can use it.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace korvextest {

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
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string Path(const std::string& name = {}) const {
    return name.empty() ? path_ : path_ + "/" + name;
  }

 private:
  std::string path_;
};

}  // namespace korvextest

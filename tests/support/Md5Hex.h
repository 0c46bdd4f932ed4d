// The MD5 digest of some bytes as 32 lower-case hex digits, as the tests
// compare stored password hashes and file contents.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "dbengine/util/Md5.h"

namespace ostrak::testing {

inline std::string Md5Hex(std::string_view bytes) {
  TOstrakMD5Digest digest{};
  MD5DigestOfBuffer(bytes.data(), bytes.size(), digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace ostrak::testing

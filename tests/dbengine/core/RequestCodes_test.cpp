/*
 * Pins the lookup from request codes to their names in two ways: readable spot checks first, then
 * a sweep of the 16-bit code space reduced to a count and an MD5 digest. Both rest on one rule: a
 * code without a name gives an empty string. Adding, renaming or moving a code breaks the second
 * test until its count or digest is updated.
 */
#include "dbengine/core/RequestCodes.h"

#include <gtest/gtest.h>

#include <string>

#include "dbengine/util/Md5.h"

namespace ostrak {
namespace {

TEST(RequestCodes, NamesOfListedCodesOnly) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "REQUEST_CONNECTPARAMS"}, {1, "REQUEST_PING"}, {2, ""}, {41, "REQUEST_DELALLMEMTABLES"},
      {451, "REQUEST_TABLESIZE"}, {460, ""}, {780, "REQUEST_CALLBACKRESPONSE"}, {840, ""},
      {991, "REQUEST_GETPROCUSER"}, {1251, "REQUEST_PROCEDURE"}, {1260, ""},
      {1360, "REQUEST_DELETERECORDBLOCK"}, {1361, ""}, {65535, ""}};
  for (const auto& [code, name] : cases) EXPECT_EQ(GetRequestName(code), name) << code;
  EXPECT_EQ(REQUEST_CALLBACKRESPONSE, 780);
}

TEST(RequestCodes, WholeTableIsPinned) {
  // Count and digest of every "code=name\n" line over all 16-bit codes; the
  // digest was taken from the protocol's list when the table was written.
  size_t count = 0;
  std::string lines;
  // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and never end the
  // loop.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    const std::string name = GetRequestName(uint16_t(code));
    if (name.empty()) continue;
    ++count;
    // Code 1 adds "1=REQUEST_PING" and a newline; the ascending order is part of what the digest
    // fixes.
    lines += std::to_string(code) + "=" + name + "\n";
  }
  EXPECT_EQ(count, 153u);
  EXPECT_EQ(count, kRequestCodeCount);
  TOstrakMD5Digest digest{};
  MD5DigestOfStr(lines, digest);
  const TOstrakMD5Digest want = {0x3d, 0xd7, 0x9b, 0x7e, 0x6d, 0x4b, 0xf9, 0xb0,
                                 0x49, 0xb2, 0x3c, 0x9f, 0x15, 0x9e, 0x80, 0x23};
  EXPECT_TRUE(SameMD5Digest(digest, want));
}

}  // namespace
}  // namespace ostrak

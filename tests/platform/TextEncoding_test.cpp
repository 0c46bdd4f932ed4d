/*
 * Checks conversion between Windows-1252 and UTF-8: a strict form that reports whether the text
 * fits, and a lossy one that puts '?' where it does not.
 */
#include "platform/TextEncoding.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextEncoding, EveryByteRoundTrips) {
  std::string all;
  // Includes the five bytes to which Windows-1252 assigns no character, such as 0x81; they must
  // survive the round trip too. NUL is left out.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string back;
  ASSERT_TRUE(Utf8ToCp1252(Cp1252ToUtf8(all), back));
  EXPECT_EQ(back, all);
  EXPECT_EQ(Cp1252ToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(TextEncoding, TextWindows1252CannotHold) {
  struct Case {
    const char* utf8;
    const char* lossy;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},  // held: strict and lossy agree
      {"a\xE2\x86\x92z", "a?z"},                      // an arrow: no such character
      {"a\xF0\x9F\x98\x80z", "a????z"},               // four-byte sequence
      {"a\xC0\xAFz", "a?z"},                          // overlong
      {"a\xC3", "a?"},                                // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToCp1252Lossy(c.utf8), c.lossy);
    std::string out;
    // The strict result is derived from the lossy text: a '?' there means refusal. So no input in
    // the table may contain a '?' of its own.
    EXPECT_EQ(Utf8ToCp1252(c.utf8, out), std::string(c.lossy).find('?') == std::string::npos);
  }
}

}  // namespace
}  // namespace platform

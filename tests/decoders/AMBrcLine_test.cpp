// AMBrc line framing, fields and command framing, without a port.
#include "decoders/AMBrcLine.h"

#include <gtest/gtest.h>

#include <string>

namespace decoders::ambrc {
namespace {

TEST(AMBrcLine, FramingAndCrcParts) {
  // A line needs the leading \x01 and the closing \r\n, and both are stripped. The two rejected
  // inputs lack the \x01 and the \r.
  EXPECT_EQ(LineText("\x01$\tx\r\n"), std::optional<std::string_view>("$\tx"));
  EXPECT_FALSE(LineText("$\t\r\n"));
  EXPECT_FALSE(LineText("\x01$\t\n"));

  CrcParts p = SplitCrc("$\t7\t0\txC412");
  EXPECT_TRUE(p.present);
  // The covered part runs up to and including the last tab; the x after it belongs to neither
  // part.
  EXPECT_EQ(p.covered, "$\t7\t0\t");
  EXPECT_EQ(p.crcText, "C412");
  EXPECT_FALSE(SplitCrc("$7").present);
  const std::string tabLast = "$\t7\t";  // the CRC text would lie past the end
  p = SplitCrc(tabLast);
  EXPECT_TRUE(p.present);
  EXPECT_TRUE(p.crcText.empty());
  // An empty CRC text must not pass as the number 0.
  EXPECT_FALSE(CrcTextMatches(0, p.crcText));

  // The text is compared as upper-case hex without leading zeros, so 0x0A2B matches "A2B" but not
  // "0A2B".
  EXPECT_TRUE(CrcTextMatches(0x1A2B, "1A2B"));
  EXPECT_FALSE(CrcTextMatches(0x1A2B, "1a2b"));
  EXPECT_FALSE(CrcTextMatches(0x0A2B, "0A2B"));
  EXPECT_TRUE(CrcTextMatches(0x0A2B, "A2B"));
}

TEST(AMBrcLine, FieldsStopAtTheLastTab) {
  const Fields f("@\t0\t1\t1234\t162.345\t5\t80\t1\tx6880");
  EXPECT_EQ(f.Kind(), '@');
  EXPECT_EQ(f.Text(1), "0");
  EXPECT_EQ(f.Text(7), "1");
  EXPECT_EQ(f.Text(8), "");  // "x6880" is never a field
  // The decimal is read in thousandths: 162.345 becomes 162345.
  EXPECT_EQ(f.Value(4), std::optional<int64_t>(162345));
  EXPECT_EQ(f.Value(3), std::optional<int64_t>(1234));
  // A field past the end counts as 0, not as malformed.
  EXPECT_EQ(f.Value(9), std::optional<int64_t>(0));
  EXPECT_EQ(Fields("$").Text(1), "");
  EXPECT_EQ(Fields("").Kind(), 0);
}

TEST(AMBrcLine, Passing) {
  const auto p = ParsePassing(Fields("@\t0\t1\t1234\t162.345\t5\t80\t1\tx6880"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->passingNumber, 1u);
  EXPECT_EQ(p->transponder, 1234u);
  EXPECT_EQ(p->decoderTime, 162345);
  EXPECT_EQ(p->hits, 5u);
  EXPECT_EQ(p->strength, 80u);
  EXPECT_EQ(p->flags, 1u);
  // A decimal without a point is milliseconds.
  EXPECT_EQ(ParsePassing(Fields("@\t0\t1\t1234\t12\t5\t80\t1\t"))->decoderTime, 12);
}

TEST(AMBrcLine, BadPassingsAreDropped) {
  const char* bad[] = {
      "@\t0\t1\tabc\t162.345\t5\t80\t1\t",  // transponder is no number: 0
      "@\t0\t1\t\t162.345\t5\t80\t1\t",     // empty transponder
      "@\t0\t1\t0\t162.345\t5\t80\t1\t",
      "@\t0\t1\t-4\t162.345\t5\t80\t1\t",
      "@\t0\t1\t4294967297\t162.345\t5\t80\t1\t",  // would wrap onto kart 1
      "@\t0\t1\t1234\t1.2.3\t5\t80\t1\t",          // malformed decimal
      "@\t0\t1\t1234\t1.x\t5\t80\t1\t",
      "@\t0\t1\t1234\t99999999999999999.0\t5\t80\t1\t",  // beyond int64 ms
  };
  // The last entry times 1000 is about 1e20, above the int64 limit of about 9.2e18. 4294967297 is
  // 2^32 + 1, which cut to 32 bits would be 1.
  for (const char* line : bad) EXPECT_FALSE(ParsePassing(Fields(line))) << line;
}

TEST(AMBrcLine, Records) {
  auto r = ParseRecord(Fields("$\t263\t0\t10\t100.000\t"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decoderId, 263);
  EXPECT_EQ(r->recordKind, kRecordClock);
  EXPECT_EQ(r->value, 100000);
  r = ParseRecord(Fields("$\t7\t0\t33\tV1.2.3\tAMBrc\t\tlater\txABC"));
  ASSERT_TRUE(r);
  // Three fields are joined with spaces. The third is empty, which leaves the trailing space, and
  // "later" is not taken in.
  EXPECT_EQ(r->version, "V1.2.3 AMBrc ");
  // One malformed number, whether value or decoder id, rejects the whole record.
  EXPECT_FALSE(ParseRecord(Fields("$\t7\t0\t10\t1.2.3\t")));
  EXPECT_FALSE(ParseRecord(Fields("$\t7.x\t0\t33\tV1\t")));
  EXPECT_EQ(ParseStatus(Fields("#\t1\t2\t37\t"))->noise, 37);
  // A number beyond 32 bits yields -1 instead of a wrapped value.
  EXPECT_EQ(ParseStatus(Fields("#\t1\t2\t99999999999\t"))->noise, -1);
}

TEST(AMBrcLine, Command) {
  EXPECT_EQ(CommandBody(7, "10"), "?;7;0;10;");
  // Semicolons inside the command pass through unchanged and so add further fields.
  EXPECT_EQ(CommandBody(255, "37;0"), "?;255;0;37;0;");
  EXPECT_EQ(CommandLine("?;7;0;10;", 0x7477), "\x01?;7;0;10;x7477\r\n");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x01
  // escape.
  EXPECT_EQ(CommandLine("b", 0x00AB),
            "\x01"
            "bxAB\r\n");
}

}  // namespace
}  // namespace decoders::ambrc

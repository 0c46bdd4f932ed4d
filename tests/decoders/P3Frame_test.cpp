// The P3 frame codec: assembly, escaping, checksum and the bounded field walk.
#include "decoders/P3Frame.h"

#include <gtest/gtest.h>

#include "decoders/P3Texts.h"
#include "tests/support/readers/P3Fakes.h"

using decoders::P3BodyBuilder;
using decoders::P3FrameAssembler;
using decoders::P3ParseStatus;
using decoders::P3Record;
using p3test::Bytes;
using p3test::Frame;

namespace {

// Feeds bytes and collects completed records and overflows.
struct Assembled {
  std::vector<Bytes> records;
  int overflows = 0;
};
Assembled Assemble(P3FrameAssembler& a, const Bytes& in) {
  Assembled out;
  for (uint8_t b : in) {
    switch (a.Feed(b)) {
      case P3FrameAssembler::Result::kRecord:
        out.records.push_back(a.Record());
        break;
      case P3FrameAssembler::Result::kOverflow:
        ++out.overflows;
        break;
      default:
        break;
    }
  }
  return out;
}

P3ParseStatus ParseBytes(const Bytes& b, P3Record& r) {
  return r.Parse(b.data(), b.size(), p3test::CrcFn());
}

// The frame with its escaping removed, for building broken frames by hand.
Bytes Plain(const Bytes& escaped) {
  Bytes out;
  EXPECT_TRUE(decoders::UnescapeP3Frame(escaped.data(), escaped.size(), out));
  return out;
}
// Recomputes the CRC of a plain frame and escapes it again.
Bytes Reframe(Bytes plain) {
  plain[4] = plain[5] = 0;
  const uint16_t c = p3test::Crc(plain.data(), plain.size());
  plain[4] = c & 0xFF;
  plain[5] = c >> 8;
  Bytes out{0x8E};
  for (size_t i = 1; i + 1 < plain.size(); ++i) {
    if (plain[i] >= 0x8D && plain[i] <= 0x8F)
      out.push_back(0x8D), out.push_back(plain[i] + 0x20);
    else
      out.push_back(plain[i]);
  }
  out.push_back(0x8F);
  return out;
}

}  // namespace

// Golden request frames; CRCs computed independently with
// binascii.crc_hqx(M[:-2], 0x1D0F) ^ (M[-2] << 8 | M[-1]).
TEST(P3Frame, RequestsMatchGoldenBytes) {
  struct Case {
    const char* name;
    P3BodyBuilder body;
    Bytes golden;
  };
  const Case cases[] = {
      {"time",
       P3BodyBuilder(0x24).Empty(4).Empty(1),
       {0x8E, 0x02, 0x00, 0x00, 0x64, 0x34, 0x00, 0x00, 0x24, 0x00, 0x04, 0x00, 0x01, 0x00, 0x8F}},
      {"version",
       P3BodyBuilder(3).Empty(1).Empty(2).Empty(3).Empty(4),
       {0x8E, 0x02, 0x00, 0x00, 0xA1, 0x2E, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03,
        0x00, 0x04, 0x00, 0x8F}},
      {"name",
       P3BodyBuilder(0x4A).Empty(1).Empty(2).Empty(4).Empty(7),
       {0x8E, 0x02, 0x00, 0x00, 0x57, 0x06, 0x00, 0x00, 0x4A, 0x00, 0x01, 0x00, 0x02, 0x00, 0x04,
        0x00, 0x07, 0x00, 0x8F}},
      {"challenge",
       P3BodyBuilder(0x1C).Empty(1),
       {0x8E, 0x02, 0x00, 0x00, 0xFA, 0x0A, 0x00, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x8F}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p3test::Hex(Frame(c.body)), p3test::Hex(c.golden)) << c.name;
}

TEST(P3Frame, EscapesOnlyInsideAndRoundTrips) {
  // Values holding the three special bytes, in numbers and texts.
  P3BodyBuilder b(1);
  b.U32(1, 0x8F8E8D01).U64(4, 0x8D8E8F0000000001ull);
  p3test::Text(b, 10, std::string("\x8E\x8D\x8F", 3));
  const Bytes f = Frame(b);
  ASSERT_EQ(f.front(), 0x8E);
  ASSERT_EQ(f.back(), 0x8F);
  for (size_t i = 1; i + 1 < f.size(); ++i) {
    EXPECT_NE(f[i], 0x8E) << i;
    EXPECT_NE(f[i], 0x8F) << i;
    if (f[i] == 0x8D) {
      EXPECT_GE(f[i + 1], 0xAD) << i;
      ++i;
    }
  }
  P3Record r;
  ASSERT_EQ(ParseBytes(f, r), P3ParseStatus::kOk);
  EXPECT_EQ(r.Type(), 1);
  EXPECT_EQ(r.NumberOr(1, 0), 0x8F8E8D01u);
  EXPECT_EQ(r.NumberOr(4, 0), 0x8D8E8F0000000001ull);
  EXPECT_EQ(r.TextOf(10), std::string("\x8E\x8D\x8F", 3));
  ASSERT_EQ(r.Fields().size(), 3u);
}

TEST(P3Frame, ChecksumHoldingSpecialBytesIsEscaped) {
  // Search a body whose CRC holds 0x8E or 0x8F in a byte.
  bool found = false;
  for (uint32_t v = 0; v < 100000 && !found; ++v) {
    const Bytes body = P3BodyBuilder(2).U32(1, v).Body();
    Bytes plain{0x8E, 2, 0, 0, 0, 0, 0, 0};
    plain.insert(plain.end(), body.begin(), body.end());
    plain.push_back(0x8F);
    const uint16_t c = p3test::Crc(plain.data(), plain.size());
    const uint8_t lo = c & 0xFF, hi = c >> 8;
    if (lo != 0x8E && lo != 0x8F && hi != 0x8E && hi != 0x8F) continue;
    found = true;
    const Bytes f = Frame(body);
    EXPECT_EQ(f[4], lo >= 0x8D && lo <= 0x8F ? 0x8D : lo);
    for (size_t i = 1; i + 1 < f.size(); ++i) EXPECT_TRUE(f[i] != 0x8E && f[i] != 0x8F);
    P3Record r;
    EXPECT_EQ(ParseBytes(f, r), P3ParseStatus::kOk);
    EXPECT_EQ(r.NumberOr(1, 0), v);
  }
  EXPECT_TRUE(found);
}

TEST(P3Frame, UnescapeTakesAnyEscapedByte) {
  Bytes out;
  const Bytes in{0x8E, 0x8D, 0xAA, 0x8D, 0x10, 0x8F};
  ASSERT_TRUE(decoders::UnescapeP3Frame(in.data(), in.size(), out));
  EXPECT_EQ(p3test::Hex(out), p3test::Hex({0x8E, 0x8A, 0xF0, 0x8F}));
  const Bytes dangling{0x8E, 0x01, 0x8D, 0x8F};
  EXPECT_FALSE(decoders::UnescapeP3Frame(dangling.data(), dangling.size(), out));
}

TEST(P3Frame, MalformedFramesAreReported) {
  const Bytes good = Frame(P3BodyBuilder(1).U32(1, 7).U32(3, 42));
  Bytes plain = Plain(good);

  Bytes tooShort = Reframe(Bytes{0x8E, 2, 0, 0, 0, 0, 0, 0, 1, 0x8F});  // 10 bytes
  Bytes pastEnd = plain;
  pastEnd[pastEnd.size() - 6] = 9;  // field 3 claims 9 bytes, 4 remain
  Bytes wideHuge = Bytes{0x8E, 2, 0, 0, 0, 0, 1, 0, 1, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0x8F};
  Bytes wideTagOnly = Bytes{0x8E, 2, 0, 0, 0, 0, 1, 0, 1, 0, 3, 0xFF, 0x8F};
  Bytes badCrc = good;
  badCrc[12] ^= 0x01;  // a value byte of field 1

  struct Case {
    const char* name;
    Bytes frame;
    P3ParseStatus want;
  };
  const Case cases[] = {
      {"fewer than 11 bytes", tooShort, P3ParseStatus::kTooShort},
      {"field past the end", Reframe(pastEnd), P3ParseStatus::kFieldPastEnd},
      {"4-byte length 0xFFFFFFFF", Reframe(wideHuge), P3ParseStatus::kFieldPastEnd},
      {"length cut by the end", Reframe(wideTagOnly), P3ParseStatus::kFieldPastEnd},
      {"escape before the end byte", Bytes{0x8E, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0x8D, 0x8F},
       P3ParseStatus::kNotFramed},
      {"no end byte", Bytes{0x8E, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0}, P3ParseStatus::kNotFramed},
      {"checksum", badCrc, P3ParseStatus::kBadChecksum},
  };
  for (const auto& c : cases) {
    P3Record r;
    EXPECT_EQ(ParseBytes(c.frame, r), c.want) << c.name;
  }
}

// The length field: 0 (not given, as this program's own requests send it),
// or the frame's length unescaped or as on the line; any other claim is
// refused even under a matching checksum.
TEST(P3Frame, TheLengthFieldMustAgreeWithTheFrame) {
  // 0x8E in the transponder number: one escape, so the two lengths differ.
  const Bytes escaped = Frame(P3BodyBuilder(1).U32(1, 7).U32(3, 0x8E).U64(4, 5000000));
  const Bytes plain = Plain(escaped);
  ASSERT_EQ(escaped.size(), plain.size() + 1);
  const auto withLength = [&](size_t length) {
    Bytes b = plain;
    b[2] = static_cast<uint8_t>(length & 0xFF);
    b[3] = static_cast<uint8_t>(length >> 8);
    return Reframe(b);
  };
  const struct {
    const char* name;
    size_t length;
    P3ParseStatus want;
  } cases[] = {
      {"not given", 0, P3ParseStatus::kOk},
      {"the unescaped length", plain.size(), P3ParseStatus::kOk},
      {"the length on the line", plain.size() + 1, P3ParseStatus::kOk},
      {"one short", plain.size() - 1, P3ParseStatus::kBadLength},
      {"one more than on the line", plain.size() + 2, P3ParseStatus::kBadLength},
      {"65535", 65535, P3ParseStatus::kBadLength},
  };
  for (const auto& c : cases) {
    P3Record r;
    EXPECT_EQ(ParseBytes(withLength(c.length), r), c.want) << c.name;
  }
}

TEST(P3Frame, WideLengthsAndLongNumbers) {
  // Flags bit 0: 4-byte lengths. A 9-byte number reads its first 8 bytes.
  Bytes plain{0x8E, 2, 0, 0, 0, 0, 1, 0, 1, 0, 1, 9, 0, 0,    0,    1,
              2,    3, 4, 5, 6, 7, 8, 9, 3, 2, 0, 0, 0, 0x34, 0x12, 0x8F};
  P3Record r;
  ASSERT_EQ(ParseBytes(Reframe(plain), r), P3ParseStatus::kOk);
  EXPECT_EQ(r.NumberOr(1, 0), 0x0807060504030201ull);
  EXPECT_EQ(r.NumberOr(3, 0), 0x1234u);
  // A tag byte 0x8F (escaped on the line) ends the walk.
  Bytes stop{0x8E, 2, 0, 0, 0, 0, 0, 0, 1, 0, 3, 1, 5, 0x8F, 4, 1, 6, 0x8F};
  ASSERT_EQ(ParseBytes(Reframe(stop), r), P3ParseStatus::kOk);
  EXPECT_EQ(r.NumberOr(3, 0), 5u);
  EXPECT_EQ(r.Find(4), nullptr);
  // A text ends at its first NUL and never leaves its field.
  P3BodyBuilder t(3);
  p3test::Text(t, 2, std::string("AB\0CD", 5));
  p3test::Text(t, 3, "XYZ");
  ASSERT_EQ(ParseBytes(Frame(t), r), P3ParseStatus::kOk);
  EXPECT_EQ(r.TextOf(2), "AB");
  EXPECT_EQ(r.TextOf(3), "XYZ");
}

TEST(P3Frame, AssemblerResynchronises) {
  const Bytes a = Frame(P3BodyBuilder(1).U32(3, 1));
  const Bytes b = Frame(P3BodyBuilder(2).U32(1, 2));
  P3FrameAssembler asm1;

  // Junk before 0x8E, two records in one read, a stray end byte between.
  Bytes stream{0x00, 0x8F, 0x41};
  stream.insert(stream.end(), a.begin(), a.end());
  stream.push_back(0x8F);
  stream.insert(stream.end(), b.begin(), b.end());
  auto out = Assemble(asm1, stream);
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(out.records[0], a);
  EXPECT_EQ(out.records[1], b);

  // A record split across reads.
  P3FrameAssembler asm2;
  EXPECT_TRUE(Assemble(asm2, Bytes(a.begin(), a.begin() + 5)).records.empty());
  out = Assemble(asm2, Bytes(a.begin() + 5, a.end()));
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0], a);

  // A restart inside a record drops the unfinished part.
  P3FrameAssembler asm3;
  Bytes restarted(a.begin(), a.begin() + 6);
  restarted.resize(6 + b.size());
  std::copy(b.begin(), b.end(), restarted.begin() + 6);
  out = Assemble(asm3, restarted);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0], b);

  // Overflow: 2000 bytes without an end, then a good record.
  P3FrameAssembler asm4;
  Bytes junk{0x8E};
  junk.resize(2500, 0x11);
  junk.insert(junk.end(), a.begin(), a.end());
  out = Assemble(asm4, junk);
  EXPECT_EQ(out.overflows, 1);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0], a);
}

TEST(P3Texts, DatesAndRawText) {
  EXPECT_EQ(decoders::P3ShortDate(0), "01/01/1970");
  EXPECT_EQ(decoders::P3ShortDate(951782400), "29/02/2000");
  EXPECT_EQ(decoders::P3ShortDate(1700000000), "14/11/2023");
  EXPECT_FALSE(decoders::P3ShortDate(UINT64_MAX).empty());

  P3BodyBuilder b(1);
  b.U32(1, 12);
  p3test::Text(b, 10, "AB-7");
  P3Record r;
  ASSERT_EQ(ParseBytes(Frame(b), r), P3ParseStatus::kOk);
  EXPECT_EQ(decoders::FormatP3RawFields(r), "<1 = 12,\"\x0C\"><10 = 925712961,\"AB-7\">");
}

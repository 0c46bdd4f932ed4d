// The expression node: value buffer, parameters, comparison, field transfer
// and the wire record, including every way a peer's record can be wrong.
#include "dbengine/expr/ExprToken.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <vector>

#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/util/Bcd.h"
#include "tests/dbengine/expr/ExprTestSupport.h"
#include "tests/dbengine/expr/FailingNew.h"

namespace {

using namespace ostrak;
using exprtest::CatchEngineError;

// Exercises a single node without a parser: its buffer, its parameter slots, comparison, Assign,
// field transfer and the byte record. Nodes are stack objects linked by raw pointers, so tests
// that attach children also detach them before the nodes go out of scope. Bytes spells a record
// out item by item, and GoldenAbc is the reference that WriteRecord must reproduce and the reader
// tests then cut short or damage. The allocation test runs Assign again and again, with a later
// failure each time, until one run completes.
TEST(ExprToken, ValueBufferKeepsItsSpecifiedCapacities) {
  TOstrakExprToken t;
  // 1024 is both the starting capacity and the floor: a size of 2000 grows the buffer to exactly
  // that, and going back to 10 returns to 1024, not to 10.
  EXPECT_EQ(t.ValueCapacity, 1024);
  t.SetDataSize(2000);
  EXPECT_EQ(t.ValueCapacity, 2000);
  EXPECT_EQ(t.DataSize, 2000);
  t.SetDataSize(10);
  EXPECT_EQ(t.ValueCapacity, 1024);
  t.ResizeValueBuffer(5000);
  t.ResizeValueBuffer(3000);  // larger sizes never shrink
  EXPECT_EQ(t.ValueCapacity, 5000);
  EXPECT_THROW(t.SetDataSize(-1), std::invalid_argument);
  // The rejected negative size must leave the earlier size of 10 in place.
  EXPECT_EQ(t.DataSize, 10);
}

TEST(ExprToken, FullCapacityTextStaysTerminated) {
  TOstrakExprToken t;
  // Fills the whole capacity, leaving no room inside it for a terminator.
  std::memset(t.Value, 'x', 1024);
  EXPECT_EQ(std::strlen(t.Value), 1024u);  // the hidden byte ends it
}

TEST(ExprToken, ParamsGrowWithNilSlots) {
  TOstrakExprToken t, p;
  EXPECT_EQ(t.GetParam(0), nullptr);
  // Setting slot 3 of an empty list makes four slots, with 0 to 2 null.
  t.SetParam(3, &p);
  ASSERT_EQ(t.ParamCount(), 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.GetParam(i), nullptr);
  EXPECT_EQ(t.GetParam(3), &p);
  // An index past the end answers null instead of throwing.
  EXPECT_EQ(t.GetParam(4), nullptr);
  t.Params->Clear();  // children are never the node's to free
}

TEST(ExprToken, ValueEqualsByType) {
  TOstrakExprToken t;
  t.DataType = dtTime;
  t.SetDataSize(4);
  const int32_t ms = 5000;
  std::memcpy(t.Value, &ms, 4);
  EXPECT_FALSE(t.ValueEquals(&ms, 4));  // Time never compares equal here

  t.DataType = dtBoolean;
  t.SetDataSize(2);
  // Booleans compare by truth, not by bits: 1 and 0xFFFF both count as true, so they are equal,
  // while 0 is not.
  const uint16_t one = 1, minusOne = 0xFFFF, zero = 0;
  std::memcpy(t.Value, &one, 2);
  EXPECT_TRUE(t.ValueEquals(&minusOne, 2));
  EXPECT_FALSE(t.ValueEquals(&zero, 2));

  t.DataType = dtString;
  t.SetDataSize(4);
  std::memcpy(t.Value, "abc", 4);
  EXPECT_TRUE(t.ValueEquals("abc", 4));
  // The first three bytes agree, but a length of 3 against the stored 4 is enough to differ.
  EXPECT_FALSE(t.ValueEquals("abc", 3));

  t.DataType = dtBCD;
  t.SetDataSize(34);
  // Both hold 1.5, one with two decimals and one with four, so equality has to go by number and
  // not by the 34 raw bytes.
  TBcd a, b;
  CurrToBcdScaled(2, a, 15000);  // 1.50
  CurrToBcdScaled(4, b, 15000);  // 1.5000
  std::memcpy(t.Value, &a, 34);
  EXPECT_TRUE(t.ValueEquals(&b, 34));
}

TEST(ExprToken, SameAsIgnoresLetterCaseButComparesWholeValues) {
  TOstrakExprToken a, b;
  a.Kind = b.Kind = tkColumn;
  a.ColumnName = "Laps";
  b.ColumnName = "LAPS";
  EXPECT_TRUE(a.SameAs(b));

  // Two long constants differing only past 65535 bytes.
  TOstrakExprToken c, d;
  for (TOstrakExprToken* t : {&c, &d}) {
    t->Kind = tkConstant;
    t->DataType = dtString;
    // A length kept in 16 bits would wrap 70001 to 4465, and a comparison over that many bytes
    // would miss the change made at offset 69000.
    t->SetDataSize(70001);
    std::memset(t->Value, 'a', 70000);
  }
  EXPECT_TRUE(c.SameAs(d));
  d.Value[69000] = 'b';
  EXPECT_FALSE(c.SameAs(d));
}

TEST(ExprToken, AssignSharesChildrenAndCopiesValue) {
  TOstrakExprToken src, child, dst;
  src.Name = "x";
  src.Kind = tkFunction;
  src.Line = 3;
  // A size above the 1024 floor, with a mark in the last byte, shows that the buffer grows and is
  // copied to its very end.
  src.SetDataSize(3000);
  src.Value[2999] = 7;
  src.AddParam(&child);
  src.EstimatedRecordCount = 11;
  src.FilterWord2 = 22;
  src.EstimatedCost = 33;
  src.NestingDepth = 44;
  dst.Assign(src);
  EXPECT_EQ(dst.Name, "x");
  EXPECT_EQ(dst.Line, 0);  // positions stay
  EXPECT_EQ(dst.ValueCapacity, 3000);
  EXPECT_EQ(dst.Value[2999], 7);
  // The same pointer, not a clone: after Assign both nodes refer to one child.
  EXPECT_EQ(dst.GetParam(0), &child);
  EXPECT_EQ(dst.EstimatedRecordCount, 11u);
  // Of the four planning values this one is left out of the copy: the source has 22, the
  // destination keeps 0.
  EXPECT_EQ(dst.FilterWord2, 0u);
  EXPECT_EQ(dst.EstimatedCost, 33u);
  EXPECT_EQ(dst.NestingDepth, 44u);
  src.Params->Clear();
  dst.Params->Clear();
}

TEST(ExprToken, AssignChangesNothingWhenAnAllocationFails) {
  // A destination that took the source's children before failing would have
  // them freed with it: Assign either completes or leaves the node as it was.
  TOstrakExprToken left, right, p0, p1, p2;
  TOstrakExprToken src;
  // A hundred characters do not fit a string's inline storage, so copying each name has to
  // allocate and adds a point of failure.
  src.Name = std::string(100, 'n');
  src.ColumnName = std::string(100, 'c');
  src.Kind = tkFunction;
  src.Left = &left;
  src.Right = &right;
  for (TOstrakExprToken* p : {&p0, &p1, &p2}) src.AddParam(p);
  src.SetValue("abc", 4);
  bool finished = false;
  // Each pass lets a later allocation fail, until a pass meets no failure at all. The bound of 100
  // only keeps a broken Assign from looping forever; the check on finished after the loop reports
  // that case.
  for (long n = 1; !finished && n < 100; ++n) {
    TOstrakExprToken dst;
    dst.Name = "old";
    {
      // Lives in its own block so that it is gone before the expectations below, which may
      // allocate themselves.
      exprtest::FailingNew failing(n);
      try {
        dst.Assign(src);
      } catch (const std::bad_alloc&) {
      }
      // Asks the failure injector rather than relying on the exception, so a failure swallowed
      // inside Assign would not pass for a completed run.
      finished = !failing.Failed();
    }
    if (finished) {
      EXPECT_EQ(dst.Left, &left);
      EXPECT_EQ(dst.ParamCount(), 3);
      EXPECT_STREQ(static_cast<const TOstrakExprToken&>(dst).Value, "abc");
    } else {
      // After a failure the destination must still have its old name and no children at all.
      EXPECT_EQ(dst.Name, "old") << n;
      EXPECT_EQ(dst.Left, nullptr) << n;
      EXPECT_EQ(dst.Right, nullptr) << n;
      EXPECT_EQ(dst.ParamCount(), 0) << n;
    }
    // The children outlive dst and serve the next pass, so dst lets go of them before it is
    // destroyed.
    dst.Left = dst.Right = nullptr;
    dst.Params->Clear();
  }
  EXPECT_TRUE(finished);
  src.Left = src.Right = nullptr;
  src.Params->Clear();
}

TEST(ExprToken, BitmapIsCreatedOnce) {
  TOstrakExprToken t;
  EXPECT_TRUE(t.CreateBitmap());
  // The result tells whether this call made the bitmap; with one already there it is false.
  EXPECT_FALSE(t.CreateBitmap());
  t.FreeBitmap();
  EXPECT_EQ(t.Bitmap, nullptr);
}

TEST(ExprToken, LongTextTravelsAsHandleReference) {
  TOstrakExprToken t;
  t.DataType = dtString;
  // A string of 600 bytes is described as a memo blob, and its field shrinks to 8 bytes: a 4-byte
  // length followed by a 4-byte handle that the transfer object resolves.
  t.SetDataSize(600);
  std::memset(t.Value, 'q', 599);
  EXPECT_EQ(t.GetFieldDataType(), dtBlob);
  EXPECT_EQ(t.GetFieldSubType(), stMemo);
  EXPECT_EQ(t.GetFieldDataSize(), 8);
  TOstrakFieldTransfer transfer;
  uint8_t slot[8];
  t.GetFieldValue(slot, transfer);
  uint32_t length = 0, handle = 0;
  std::memcpy(&length, slot, 4);
  std::memcpy(&handle, slot + 4, 4);
  EXPECT_EQ(length, 600u);  // a plain string keeps its whole size
  const auto* entry = transfer.Resolve(handle);
  ASSERT_NE(entry, nullptr);
  // The entry points at the node's own buffer, so the node has to stay alive and unchanged until
  // the transfer has been used.
  EXPECT_EQ(entry->Data, t.Value);
  // Neither 0 nor a handle that was not handed out may resolve.
  EXPECT_EQ(transfer.Resolve(0), nullptr);
  EXPECT_EQ(transfer.Resolve(handle + 1), nullptr);

  TOstrakExprToken memo;
  memo.DataType = dtBlob;
  memo.SubType = stMemo;
  memo.SetDataSize(10);
  memo.GetFieldValue(slot, transfer);
  std::memcpy(&length, slot, 4);
  EXPECT_EQ(length, 9u);  // a memo's terminator does not travel

  TOstrakExprToken small;
  small.DataType = dtInteger;
  small.SetDataSize(4);
  const int32_t v = 42;
  std::memcpy(small.Value, &v, 4);
  int32_t out = 0;
  // A short value is written straight into the field, with no handle in between.
  small.GetFieldValue(&out, transfer);
  EXPECT_EQ(out, 42);
}

// Record bytes written out item by item.
class Bytes {
 public:
  // Every item is a 4-byte length and then its data, so Item({0, 0}) yields 02 00 00 00 00 00.
  Bytes& Item(std::initializer_list<uint8_t> data) {
    U32(static_cast<uint32_t>(data.size()));
    b_.insert(b_.end(), data);
    return *this;
  }
  Bytes& Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& U32Item(uint32_t v) {
    U32(4);
    U32(v);
    return *this;
  }
  // Read at the end of a call chain on a temporary. The chain returns a reference, so callers must
  // copy the vector, as they do here; a reference to it would dangle.
  std::vector<uint8_t> b_;

 private:
  void U32(uint32_t v) {
    // Lowest byte first whatever the host's byte order: 600 becomes 58 02 00 00.
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

// The constant 'abc' as 19 items and 120 bytes. The name comes first and the kind second; the
// DataSize of 4 stands directly before the value it measures, and the third of the four closing
// numbers is the parameter count.
std::vector<uint8_t> GoldenAbc() {
  return Bytes()
      .Text("'abc'")
      .Item({6})
      .Item({0})
      .Item({0})
      .Text("")
      .Item({0, 0})
      .U32Item(4)
      .Item({'a', 'b', 'c', 0})
      .Item({0})
      .U32Item(0)
      .Item({0})
      .Item({0})
      .Item({1})
      .Item({0})
      .Item({0})
      .U32Item(0)
      .U32Item(0)
      .U32Item(0)
      .U32Item(0)
      .b_;
}

TEST(ExprToken, RecordOfStringConstantMatchesGoldenBytes) {
  TOstrakExprToken t;
  t.Name = "'abc'";
  t.Kind = tkConstant;
  t.DataType = dtString;
  t.SetDataSize(4);
  std::memcpy(t.Value, "abc", 4);
  std::vector<uint8_t> buffer;
  const int32_t end = t.WriteRecord(buffer, 0);
  EXPECT_EQ(buffer, GoldenAbc());
  // WriteRecord returns the offset just past the record, which equals the buffer size only because
  // writing began at 0. GetRecordSize must predict the same number.
  EXPECT_EQ(end, static_cast<int32_t>(buffer.size()));
  EXPECT_EQ(t.GetRecordSize(), end);

  TOstrakExprToken back;
  EXPECT_EQ(back.ReadRecord(buffer.data(), end, 0), end);
  EXPECT_TRUE(back.SameAs(t));
  EXPECT_EQ(back.Name, "'abc'");
  EXPECT_STREQ(back.Value, "abc");
}

TEST(ExprToken, RecordOfColumnNodeRoundTrips) {
  const std::vector<uint8_t> golden = Bytes()
                                          .Text("Qty")
                                          .Item({5})
                                          .Item({0})
                                          .Item({2})
                                          .Text("Qty")
                                          .Item({3, 0})
                                          .U32Item(4)
                                          .Item({0, 0, 0, 0})
                                          .Item({0})
                                          .U32Item(7)
                                          .Item({1})
                                          .Item({9})
                                          .Item({6})
                                          .Item({0})
                                          .Item({0})
                                          .U32Item(0)
                                          .U32Item(0)
                                          .U32Item(0)
                                          .U32Item(0)
                                          .b_;
  TOstrakExprToken t;
  t.Name = "Qty";
  t.Kind = tkColumn;
  t.OptimizeState = 2;
  t.ColumnName = "Qty";
  t.FieldNumber = 3;
  t.DataType = dtInteger;
  t.SetDataSize(4);
  t.MaxCompareLength = 7;
  t.CaseInsensitive = true;
  t.ExtraOption = 9;
  // Starting at 5 proves that offsets are honoured: the filler bytes are skipped in the
  // comparison, and the returned end counts from the start of the buffer.
  std::vector<uint8_t> buffer(5, 0xEE);  // written after other bytes
  const int32_t end = t.WriteRecord(buffer, 5);
  ASSERT_EQ(std::vector<uint8_t>(buffer.begin() + 5, buffer.end()), golden);

  TOstrakExprToken back;
  EXPECT_EQ(back.ReadRecord(buffer.data(), end, 5), end);
  EXPECT_TRUE(back.SameAs(t));
  EXPECT_EQ(back.FieldNumber, 3);
  EXPECT_EQ(back.OptimizeState, 2);
  EXPECT_EQ(back.ParamCount(), 0);
}

TEST(ExprToken, RecordReaderRejectsEveryTruncation) {
  const std::vector<uint8_t> good = GoldenAbc();
  // Tries all 120 proper prefixes of the record, from no bytes at all to one byte short.
  for (size_t n = 0; n < good.size(); ++n) {
    TOstrakExprToken t;
    const auto c = CatchEngineError([&] { t.ReadRecord(good.data(), static_cast<int32_t>(n), 0); });
    EXPECT_TRUE(c.Raised) << n;
    EXPECT_EQ(c.Code, ExprRecordErrorCode);
    EXPECT_EQ(t.DataSize, 0);  // nothing changed
  }
}

TEST(ExprToken, RecordReaderRejectsBadLengthsBeforeAllocating) {
  struct Case {
    const char* What;
    std::vector<uint8_t> Bytes;
  };
  auto withKindWidth2 = GoldenAbc();
  // Item 2 (Kind) claims 2 bytes.
  withKindWidth2[9] = 2;
  // Still positive as a signed 32-bit number, so a sign check alone does not stop it; it has to be
  // compared with the bytes that remain.
  auto hugeSize = Bytes().Text("x").Item({6}).Item({0}).Item({0}).Text("").Item({0, 0}).U32Item(0x7FFFFFF0).b_;
  // Read as a signed 32-bit number this is -1.
  auto negativeSize = Bytes().Text("x").Item({6}).Item({0}).Item({0}).Text("").Item({0, 0}).U32Item(0xFFFFFFFF).b_;
  // DataSize promises 4 bytes, but the value item carries 2.
  auto valueLengthDiffers =
      Bytes().Text("x").Item({6}).Item({0}).Item({0}).Text("").Item({0, 0}).U32Item(4).Item({'a', 0}).b_;
  // Well formed up to the parameter count, so the reader gets through all earlier items before it
  // meets the huge number.
  auto hugeCount = Bytes()
                       .Text("f")
                       .Item({8})
                       .Item({0})
                       .Item({0})
                       .Text("")
                       .Item({0, 0})
                       .U32Item(0)
                       .Item({})
                       .Item({0})
                       .U32Item(0)
                       .Item({0})
                       .Item({0})
                       .Item({0})
                       .Item({0})
                       .Item({0})
                       .U32Item(0)
                       .U32Item(0)
                       .U32Item(0x40000000)
                       .U32Item(0)
                       .b_;
  auto hugeName = Bytes().U32Item(0).b_;
  // With byte 3 set as well, the length of the first text reads 0x7F0000FF in a buffer of 8 bytes.
  hugeName[0] = 0xFF;
  hugeName[3] = 0x7F;
  const Case cases[] = {{"fixed item of wrong width", withKindWidth2},
                        {"DataSize past the buffer", hugeSize},
                        {"DataSize above 2^31", negativeSize},
                        {"value item not DataSize long", valueLengthDiffers},
                        {"parameter count past the buffer", hugeCount},
                        {"text length past the buffer", hugeName}};
  for (const Case& c : cases) {
    TOstrakExprToken t;
    const auto caught = CatchEngineError(
        [&] { t.ReadRecord(c.Bytes.data(), static_cast<int32_t>(c.Bytes.size()), 0); });
    EXPECT_TRUE(caught.Raised) << c.What;
    EXPECT_EQ(caught.Code, ExprRecordErrorCode) << c.What;
    EXPECT_EQ(t.ParamCount(), 0) << c.What;
  }
}

TEST(ExprToken, RecordValueReadsBackTerminated) {
  // Raw bytes without a zero: the byte after the value ends them.
  TOstrakExprToken t;
  t.Kind = tkConstant;
  t.DataType = dtBytes;
  t.SetDataSize(3);
  std::memcpy(t.Value, "xyz", 3);
  std::vector<uint8_t> buffer;
  const int32_t end = t.WriteRecord(buffer, 0);
  TOstrakExprToken back;
  back.SetDataSize(10);
  // Leaves old text behind on purpose: unless reading puts a zero at offset 3, the remaining Q
  // bytes would lengthen the string beyond 3.
  std::memset(back.Value, 'Q', 10);
  back.ReadRecord(buffer.data(), end, 0);
  EXPECT_EQ(std::strlen(back.Value), 3u);
}

}  // namespace

// The node's value buffer: its contract capacity stays what callers see while
// only written bytes are allocated.
#include "dbengine/expr/ExprValue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbengine/expr/ExprToken.h"
#include "tests/dbengine/expr/ExprTestSupport.h"

namespace {

using namespace ostrak;

const char* Read(const TOstrakExprToken& t) { return t.Value; }

TEST(ExprValue, BytesAreAllocatedAsTheyAreWritten) {
  TOstrakExprToken t;
  EXPECT_EQ(t.ValueCapacity, 1024);
  EXPECT_EQ(t.Value.Held(), 0);
  t.SetDataSize(8);  // sized, nothing written
  EXPECT_EQ(t.Value.Held(), 0);
  ASSERT_NE(Read(t), nullptr);
  for (int i = 0; i <= 1024; ++i) ASSERT_EQ(Read(t)[i], 0) << i;

  // A small value holds only a small block, and reads back.
  const int64_t v = -42;
  t.SetValue(&v, 8);
  EXPECT_EQ(t.DataSize, 8);
  EXPECT_EQ(t.ValueCapacity, 1024);
  EXPECT_EQ(t.Value.Held(), TOstrakExprValue::kMinReadable);
  int64_t back = 0;
  std::memcpy(&back, Read(t), 8);
  EXPECT_EQ(back, v);

  // Writable access reaches the whole capacity, keeping the value.
  char* p = t.Value;
  EXPECT_EQ(t.Value.Held(), 1024);
  std::memcpy(&back, p, 8);
  EXPECT_EQ(back, v);
  for (int i = 8; i <= 1024; ++i) ASSERT_EQ(p[i], 0) << i;
  p[1023] = 'z';
  EXPECT_EQ(Read(t)[1023], 'z');

  // Larger capacities are held whole at once; shrinking back cuts them.
  t.SetDataSize(3000);
  EXPECT_EQ(t.Value.Held(), 3000);
  t.SetDataSize(10);
  EXPECT_EQ(t.ValueCapacity, 1024);
  EXPECT_EQ(t.Value.Held(), 1024);
  t.ResizeValueBuffer(0);
  EXPECT_EQ(Read(t), nullptr);
  EXPECT_EQ(static_cast<char*>(t.Value), nullptr);
}

TEST(ExprValue, ACopyHoldsWhatTheSourceHolds) {
  TOstrakExprToken small, big, copy;
  small.DataType = dtString;
  small.SetValue("abc", 4);
  copy.AssignValue(small);
  EXPECT_EQ(copy.Value.Held(), small.Value.Held());
  EXPECT_STREQ(Read(copy), "abc");
  EXPECT_EQ(copy.ValueCapacity, 1024);

  big.SetDataSize(5000);
  static_cast<char*>(big.Value)[4999] = 9;
  copy.AssignValue(big);
  EXPECT_EQ(copy.ValueCapacity, 5000);
  EXPECT_EQ(Read(copy)[4999], 9);
  copy.AssignValue(small);  // exactly the source's capacity again
  EXPECT_EQ(copy.ValueCapacity, 1024);
  EXPECT_STREQ(Read(copy), "abc");

  // A record read back holds only its value bytes.
  std::vector<uint8_t> record;
  const int32_t end = small.WriteRecord(record, 0);
  TOstrakExprToken back;
  ASSERT_EQ(back.ReadRecord(record.data(), end, 0), end);
  EXPECT_EQ(back.Value.Held(), TOstrakExprValue::kMinReadable);
  EXPECT_STREQ(Read(back), "abc");
}

TEST(ExprValue, AParsedTreeHoldsOnlyItsConstants) {
  auto tree = exprtest::ParseVerify("Qty IN (1, 2, 3) AND Name = 'abc' OR Active AND Speed > 1.5");
  std::vector<const TOstrakExprToken*> pending{tree.get()};
  int constants = 0;
  while (!pending.empty()) {
    const TOstrakExprToken* t = pending.back();
    pending.pop_back();
    EXPECT_EQ(t->ValueCapacity, 1024) << t->Name;
    if (t->Kind == tkConstant) {
      ++constants;
      EXPECT_EQ(t->Value.Held(), TOstrakExprValue::kMinReadable) << t->Name;
    } else {
      EXPECT_EQ(t->Value.Held(), 0) << t->Name;
    }
    if (t->Left != nullptr) pending.push_back(t->Left);
    if (t->Right != nullptr) pending.push_back(t->Right);
    for (int32_t i = 0; i < t->ParamCount(); ++i) pending.push_back(t->GetParam(i));
  }
  EXPECT_EQ(constants, 6);  // 1, 2, 3, 'abc', TRUE, 1.5
}

}  // namespace

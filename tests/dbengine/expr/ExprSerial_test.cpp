// Serialised trees: the layout to the byte, round trips, the older kind
// numbering, and trees from a peer: malformed buffers and malformed trees
// each end in their error without a leak, good trees are resolved again by
// the receiver before use.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprSerial.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace ostrak;
using namespace exprtest;

// Renders each byte as two uppercase digits, high nibble first, so 0xE3 becomes "E3" and a
// mismatch can be read against the expected record.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The returned count must equal the buffer's size, so a loader that stops short of the last record
// fails here even when the tree looks right. The loaded root passes to the Tree, which owns it
// from then on.
Tree Load(const std::vector<uint8_t>& bytes) {
  TOstrakExprToken* root = nullptr;
  EXPECT_EQ(LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), root), static_cast<int32_t>(bytes.size()));
  return Tree(root);
}

// A = 1 built field by field, and its bytes item by item (length, content).
TEST(ExprSerial, GoldenBytesOfAEquals1) {
  // Built by hand rather than parsed, so the expected bytes depend only on the fields set below.
  // The children's Parent is not set here; the loader has to supply it on the way back.
  auto* eq = new TOstrakExprToken();
  Tree tree(eq);
  eq->Name = "=";
  eq->Kind = tkBinaryOp;
  eq->Code = opEQ;
  eq->DataType = dtBoolean;
  eq->SetDataSize(2);
  eq->Left = new TOstrakExprToken();
  eq->Left->Name = "A";
  eq->Left->Kind = tkColumn;
  eq->Left->ColumnName = "A";
  eq->Right = new TOstrakExprToken();
  eq->Right->Name = "1";
  eq->Right->Kind = tkConstant;
  eq->Right->DataType = dtInteger;
  const int32_t one = 1;
  eq->Right->SetValue(&one, 4);
  // Each item is a 4-byte little-endian length followed by its content. The items of "=" add up to
  // 114 bytes, hence the left offset 0x72. A's record is 113 bytes: one more for its column name,
  // two fewer for its empty value. The right record therefore starts at 114 + 113 = 227, or 0xE3.
  const std::string record =
      // "=": name, kind 2, code 3, optimise 0, no column name, field 0, size 2, value, not null,
      // compare length 0, case 0, option 0, type 4, subtype 0, scale 0, left at 114, right at 227,
      // no parameters.
      "010000003D" "0100000002" "0100000003" "0100000000" "00000000" "020000000000" "0400000002000000"
      "020000000000" "0100000000" "0400000000000000" "0100000000" "0100000000" "0100000004" "0100000000"
      "0100000000" "0400000072000000" "04000000E3000000" "0400000000000000" "0400000000000000"
      // A: kind 5, column name A, size 0, type 0.
      "0100000041" "0100000005" "0100000000" "0100000000" "0100000041" "020000000000" "0400000000000000"
      "00000000" "0100000000" "0400000000000000" "0100000000" "0100000000" "0100000000" "0100000000"
      "0100000000" "0400000000000000" "0400000000000000" "0400000000000000" "0400000000000000"
      // 1: kind 6, size 4, value 1, type 6.
      "0100000031" "0100000006" "0100000000" "0100000000" "00000000" "020000000000" "0400000004000000"
      "0400000001000000" "0100000000" "0400000000000000" "0100000000" "0100000000" "0100000006" "0100000000"
      "0100000000" "0400000000000000" "0400000000000000" "0400000000000000" "0400000000000000";
  const std::vector<uint8_t> bytes = SaveExprTree(tree.get());
  EXPECT_EQ(Hex(bytes), record);
  // Saving writes the offsets back into the tokens of the tree it was given, which is why they can
  // be read from eq afterwards.
  EXPECT_EQ(eq->LeftOffset, 114);
  EXPECT_EQ(eq->RightOffset, 227);
  Tree back = Load(bytes);
  EXPECT_TRUE(ExprTreesEqual(back.get(), tree.get()));
  // No item of the record carries the parent, so the loader has to rebuild this link itself.
  EXPECT_EQ(back->Left->Parent, back.get());
  EXPECT_TRUE(SaveExprTree(nullptr).empty());
  // A second, non-owning pointer to the same root. A null buffer must give 0 bytes read and leave
  // the caller's root as it was, whatever length is claimed.
  TOstrakExprToken* untouched = tree.get();
  EXPECT_EQ(LoadExprTree(nullptr, 10, untouched), 0);
  EXPECT_EQ(untouched, tree.get());
}

TEST(ExprSerial, LayoutOfConstantsAndParameters) {
  Tree constant = ParseExpression("'abc'");
  const std::vector<uint8_t> one = SaveExprTree(constant.get());
  EXPECT_EQ(static_cast<int32_t>(one.size()), constant->GetRecordSize());
  EXPECT_EQ(constant->LeftOffset + constant->RightOffset + constant->ParamsOffset, 0);
  Tree function = ParseExpression("REPLACE('a' WITH 'b' IN Name)");
  const std::vector<uint8_t> three = SaveExprTree(function.get());
  // With neither a left nor a right operand, the parameters start directly behind the function's
  // own record. GetRecordSize covers that one record, not the subtree.
  EXPECT_EQ(function->ParamsOffset, function->GetRecordSize());
  EXPECT_EQ(function->LeftOffset, 0);
  // The three parameters are leaves stored back to back, so adding their record sizes to the first
  // offset must land exactly on the end of the buffer.
  int32_t next = function->ParamsOffset;
  for (int32_t i = 0; i < 3; ++i) next += function->GetParam(i)->GetRecordSize();
  EXPECT_EQ(next, static_cast<int32_t>(three.size()));
}

std::vector<std::string> CorpusTrees() {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/tests/dbengine/expr/fixtures/expressions.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // Lines that fail to parse or verify are left out here, so the fixture may also hold
    // expressions that are meant to raise.
    if (!CatchEngineError([&] { ParseVerify(line); }).Raised) out.push_back(line);
  }
  return out;
}

TEST(ExprSerial, RoundTripsAndOlderKinds) {
  int count = 0;
  for (const std::string& text : CorpusTrees()) {
    SCOPED_TRACE(text);
    Tree tree = ParseVerify(text);
    const std::vector<uint8_t> bytes = SaveExprTree(tree.get());
    Tree back = Load(bytes);
    EXPECT_TRUE(ExprTreesEqual(back.get(), tree.get()));
    // Older peers: kinds renumbered on the way out and back.
    DowngradeExprTokenKinds(tree.get());
    // The tree was renumbered in place, so these bytes carry the older kinds. The loader accepts
    // them as they are and does not convert; the receiver has to call the upgrade itself.
    Tree old = Load(SaveExprTree(tree.get()));
    UpgradeExprTokenKinds(old.get());
    // Undoes the in-place downgrade of the source tree. Both upgraded trees are then compared with
    // back, which was loaded before the renumbering and kept the current kinds throughout.
    UpgradeExprTokenKinds(tree.get());
    EXPECT_TRUE(ExprTreesEqual(old.get(), back.get()));
    EXPECT_TRUE(ExprTreesEqual(tree.get(), back.get()));
    ++count;
  }
  // Guards against an empty run: a fixture that cannot be opened yields no lines, and the loop
  // above would then pass without testing anything.
  EXPECT_GT(count, 50);
  // The renumbering itself, kind by kind.
  TOstrakExprToken t;
  // The two tables pair up by index. The numberings overlap, so a tree must be converted exactly
  // once: a column, 5, is sent as 4 and upgraded to 5, but a second upgrade would make it 6, a
  // constant.
  const uint8_t current[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t older[] = {1, 2, 3, 12, 4, 5, 6, 10};
  for (size_t i = 0; i < sizeof current; ++i) {
    t.Kind = current[i];
    DowngradeExprTokenKinds(&t);
    EXPECT_EQ(t.Kind, older[i]);
    UpgradeExprTokenKinds(&t);
    EXPECT_EQ(t.Kind, current[i]);
  }
  // The boundary itself counts as current: 40499 is the last number treated as older.
  EXPECT_TRUE(IsOlderExprPeer(40499));
  EXPECT_FALSE(IsOlderExprPeer(40500));
}

TEST(ExprSerial, EmptyParameterSlotCannotBeSent) {
  Tree tree = ParseExpression("ABS(Qty)");
  tree->SetParam(1, nullptr);
  // The sender detects this while saving, so it surfaces as an internal error, not as the 15002
  // that a receiver raises for bad bytes.
  const Caught c = CatchEngineError([&] { SaveExprTree(tree.get()); });
  EXPECT_EQ(c.Code, 11950);
  EXPECT_EQ(c.Message.rfind("Internal error:", 0), 0u);
}

// Overwrites four bytes in place, in the machine's byte order. memcpy is used because the position
// need not be aligned; the caller must keep at + 4 within the buffer.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Buffers that no sender writes: each refused with 15002, nothing leaked.
TEST(ExprSerial, MalformedBuffersRaise15002) {
  Tree tree = ParseVerify("Qty > 1 AND Name LIKE 'R%' OR UPPER(Code) IN ('AB', 'CD')");
  const std::vector<uint8_t> good = SaveExprTree(tree.get());
  // Refusal means all three: an error was raised, its code is 15002, and root is still null, so
  // the caller is not handed a partly built tree.
  auto refused = [](const std::vector<uint8_t>& bytes) {
    TOstrakExprToken* root = nullptr;
    const Caught c =
        CatchEngineError([&] { LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), root); });
    return c.Raised && c.Code == 15002 && root == nullptr;
  };
  // Tries each proper prefix. Each cut is copied into a vector of its own, so a read past the cut
  // leaves the allocation, where a sanitizer can notice it.
  for (size_t n = 1; n < good.size(); ++n) {
    ASSERT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))))
        << "cut at " << n;
  }
  // The root's items: DataSize at 4+1+5+5+5+4 = 24 (after the 4-byte length),
  // the parameter count at the record's end - 16.
  std::vector<uint8_t> bytes = good;
  PutU32(bytes, 24 + 4, 0x7FFFFFFF);
  EXPECT_TRUE(refused(bytes)) << "huge DataSize";
  const int32_t rootSize = tree->GetRecordSize();
  bytes = good;
  // The root's record ends in two 8-byte items, the parameter count and then the parameter offset,
  // with their contents at -12 and -4. The offset is made nonzero too, so that the count is what
  // gets refused and not a missing offset.
  PutU32(bytes, static_cast<size_t>(rootSize) - 12, 0x10000000);
  PutU32(bytes, static_cast<size_t>(rootSize) - 4, 1);
  EXPECT_TRUE(refused(bytes)) << "huge parameter count";
  // Starting again from the good bytes keeps each case to its own defect.
  bytes = good;
  PutU32(bytes, static_cast<size_t>(rootSize) - 12, 2);  // parameters without their offset
  EXPECT_TRUE(refused(bytes)) << "count without offset";
  bytes = good;
  PutU32(bytes, 10, 7);  // the kind item's length
  EXPECT_TRUE(refused(bytes)) << "fixed item of another width";
  // Depth: 1000 levels load, 1001 do not.
  for (int levels : {MaxExprNesting, MaxExprNesting + 1}) {
    TOstrakExprToken* root = new TOstrakExprToken();
    // The constant has no type or value, and still loads: the loader judges layout and depth,
    // while the meaning of a tree is left to CheckLoadedExprTree.
    root->Kind = tkConstant;
    // Grows the chain upwards from the leaf, one sign per pass. The leaf is level 1, so levels - 1
    // passes give exactly the wanted height.
    for (int i = 1; i < levels; ++i) {
      auto* up = new TOstrakExprToken();
      up->Kind = tkUnaryOp;
      up->Code = opNeg;
      up->Left = root;
      root->Parent = up;
      root = up;
    }
    // Saving has to succeed for the tree one level too deep as well, since the limit under test is
    // the loader's.
    const std::vector<uint8_t> deep = SaveExprTree(root);
    FreeExprTree(root);
    if (levels == MaxExprNesting) {
      Tree loaded = Load(deep);
      EXPECT_NE(loaded, nullptr);
    } else {
      EXPECT_TRUE(refused(deep)) << "depth " << levels;
    }
  }
}

// Loads a sent tree and checks it as a filter receiver does.
Caught CheckSent(TOstrakExprToken* sent, Tree* received = nullptr, bool booleanRoot = true) {
  const std::vector<uint8_t> bytes = SaveExprTree(sent);
  TOstrakExprToken* root = nullptr;
  // Runs outside the catch below: a spoiled tree must still have a sound layout, so that the error
  // reported comes from the check and not from loading.
  LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), root);
  TOstrakExprVerifier verifier(nullptr);
  SetUpFilterVerifier(verifier);
  const Caught c = CatchEngineError([&] { CheckLoadedExprTree(root, verifier, booleanRoot); });
  if (c.Raised) {
    EXPECT_EQ(root, nullptr) << "a refused tree is freed";
  }
  if (received != nullptr) {
    received->reset(root);
  } else {
    // After a refusal the check has already freed the tree and set root to null, so this call then
    // receives null.
    FreeExprTree(root);
  }
  return c;
}

// Searches the node itself, then left, right and the parameters, and returns the first match or
// null. The result still belongs to the tree, so it must not be freed.
TOstrakExprToken* Find(TOstrakExprToken* t, uint8_t kind) {
  if (t == nullptr || t->Kind == kind) return t;
  if (TOstrakExprToken* l = Find(t->Left, kind)) return l;
  if (TOstrakExprToken* r = Find(t->Right, kind)) return r;
  for (int32_t i = 0; i < t->ParamCount(); ++i) {
    if (TOstrakExprToken* p = Find(t->GetParam(i), kind)) return p;
  }
  return nullptr;
}

// Trees the parser and verifier never make, each refused by the check.
TEST(ExprSerial, MalformedTreesAreRefused) {
  const struct {
    const char* Filter;
    void (*Spoil)(TOstrakExprToken*);
    const char* Message;
  } cases[] = {
      {"Qty = 1", [](TOstrakExprToken* t) { t->Kind = 7; }, "unknown token kind"},
      {"Qty = 1", [](TOstrakExprToken* t) { t->Code = 99; }, "unknown operator"},
      {"ABS(Qty) = 1", [](TOstrakExprToken* t) { t->Left->Code = 104; }, "unknown function"},
      {"Qty = 1", [](TOstrakExprToken* t) { t->Right->DataType = 13; }, "unknown data type"},
      {"Qty = 1", [](TOstrakExprToken* t) { t->Right->SubType = stMemo; }, "unknown data type"},
      {"Qty IN (1, 2)", [](TOstrakExprToken* t) { t->Code = opInSelect; }, "IN sub-query"},
      {"Qty NOT IN (1, 2)", [](TOstrakExprToken* t) { t->Code = opNotInSelect; }, "IN sub-query"},
      {"Qty = 1", [](TOstrakExprToken* t) {
         // Detached before it is freed; otherwise the tree would still point at the token and free
         // it a second time. The cases that drop a parameter shrink the list first for the same
         // reason.
         TOstrakExprToken* right = t->Right;
         t->Right = nullptr;
         FreeExprTree(right);
       }, "wrong operands"},
      {"NOT Active", [](TOstrakExprToken* t) { t->Right = ParseExpression("1").release(); }, "wrong operands"},
      {"Qty BETWEEN 1 AND 2", [](TOstrakExprToken* t) {
         TOstrakExprToken* p = t->GetParam(2);
         t->Params->SetCount(2);
         FreeExprTree(p);
       }, "wrong parameters"},
      {"CASE WHEN Active THEN 1 ELSE 2 END = 1", [](TOstrakExprToken* t) {
         // The THEN list has a second entry although there is only one WHEN. Cutting it to one
         // leaves it out of step with the other list.
         TOstrakExprToken* thens = t->Left->GetParam(1);
         TOstrakExprToken* extra = thens->GetParam(1);
         thens->Params->SetCount(1);
         FreeExprTree(extra);
       }, "uneven CASE lists"},
      {"Qty = 1", [](TOstrakExprToken* t) {
         // Two bytes under a type that stays dtInteger, whose values take four.
         const int16_t small = 1;
         t->Right->SetValue(&small, 2);
       }, "constant of the wrong size"},
      {"Name = 'abc'", [](TOstrakExprToken* t) { static_cast<char*>(t->Right->Value)[3] = 'd'; },
       "text constant without its terminator"},
      {"Amount = 1.25", [](TOstrakExprToken* t) {
         TOstrakExprToken* k = t->Right;
         k->DataType = dtBCD;
         // The size is correct, so the check gets as far as the content, where the byte 0xFF holds
         // two nibbles of 15, beyond any decimal digit.
         k->SetDataSize(BcdValueSize);
         char* v = k->Value;
         std::memset(v, 0, BcdValueSize);
         v[0] = 4;
         v[2] = static_cast<char>(0xFF);
       }, "malformed BCD constant"},
      {"Qty = 1", [](TOstrakExprToken* t) { t->Left->ColumnName = "Nope"; }, "Expected column name"},
      {"Qty = 1", [](TOstrakExprToken* t) { t->Left->ColumnName = "*"; }, "invalid column"},
      {"Bonus(Qty, Name) = 1", [](TOstrakExprToken* t) { t->Left->Name = "Nope"; }, "unknown function Nope"},
      {"Bonus(Qty, Name) = 1", [](TOstrakExprToken* t) {
         TOstrakExprToken* p = t->Left->GetParam(1);
         t->Left->Params->SetCount(1);
         FreeExprTree(p);
       }, "wrong parameters"},
      {"ABS(Qty) = 1", [](TOstrakExprToken* t) { t->Left->Code = fnSum; }, "aggregate function"},
      {"Qty = 1", [](TOstrakExprToken* t) {
         t->Kind = tkCompareOp;
       }, "compare operator without a text constant"},
      {"Name = 'x'", [](TOstrakExprToken* t) {
         // The right side stays a text constant, which satisfies the previous case's rule, so only
         // the numeric column can cause the refusal.
         t->Kind = tkCompareOp;
         t->Left->ColumnName = "Qty";
       }, "compare operator on a value that is no text"},
      {"Qty + 1", [](TOstrakExprToken*) {}, "filter expression must be a boolean expression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Filter);
    // Parsed but not verified, so the verifier first sees the tree on the receiving side, after it
    // was spoiled.
    Tree tree = ParseExpression(c.Filter);
    c.Spoil(tree.get());
    const Caught caught = CheckSent(tree.get());
    EXPECT_TRUE(caught.Raised);
    // A tree that loads but makes no sense gets the filter's error code, unlike damaged bytes,
    // which give 15002.
    EXPECT_EQ(caught.Code, 10051);
    EXPECT_NE(caught.Message.find(c.Message), std::string::npos) << caught.Message;
  }
}

// The receiver resolves columns by name, never by what was sent, and uses
// rewritten trees (compare operators, the NULLIF slot) as they arrive.
TEST(ExprSerial, ReceiverResolvesColumnsAgain) {
  Tree tree = ParseVerify("Qty > 1 AND Name LIKE 'R%' AND NULLIF(Small, 3) IS NOT NULL");
  Tree rewritten(RewriteExprTree(tree.get(), 0, false, true, LapReader()));
  ASSERT_NE(Find(rewritten.get(), tkCompareOp), nullptr);
  // Taken before the column is falsified, as the reference for the rows the receiver must find.
  const std::vector<bool> expected = FilterRows(rewritten.get());
  // A sender's idea of the column: another field, type and size.
  TOstrakExprToken* sentQty = Find(rewritten.get(), tkColumn);
  sentQty->FieldNumber = 3;
  sentQty->DataType = dtString;
  sentQty->SetDataSize(900);
  Tree received;
  const Caught c = CheckSent(rewritten.get(), &received);
  ASSERT_FALSE(c.Raised) << c.Message;
  // The received tree has the same shape, so the same search reaches the counterpart of the token
  // changed above.
  TOstrakExprToken* qty = Find(received.get(), tkColumn);
  EXPECT_EQ(qty->FieldNumber, 2);
  EXPECT_EQ(qty->DataType, dtInteger);
  EXPECT_EQ(qty->DataSize, 4);
  EXPECT_EQ(FilterRows(received.get()), expected);
  // Functions whose type the parser sets get the receiver's type back.
  Tree clock = ParseVerify("CURRENT_DATE > LapDate");
  // Only the type is falsified. A function has no column to look up, so the receiver must derive
  // the type again from the function itself.
  clock->Left->DataType = dtBCD;
  Tree typed;
  ASSERT_FALSE(CheckSent(clock.get(), &typed).Raised);
  EXPECT_EQ(typed->Left->DataType, dtDate);
  EXPECT_EQ(typed->Left->DataSize, 4);
  // Which rows match depends on the current date, so the result is dropped; the evaluation only
  // has to run through.
  FilterRows(typed.get());
  // Without a resolver a tree with columns is refused.
  const std::vector<uint8_t> bytes = SaveExprTree(rewritten.get());
  TOstrakExprToken* root = nullptr;
  LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), root);
  TOstrakExprVerifier bare(nullptr);
  // Nothing but the error code is set up, so the verifier has no means of finding Qty.
  bare.ErrorCode = 10051;
  EXPECT_TRUE(CatchEngineError([&] { CheckLoadedExprTree(root, bare, true); }).Raised);
  EXPECT_EQ(root, nullptr);
}

// Every routine handles a tree of exactly the nesting limit.
TEST(ExprSerial, TreeAtTheNestingLimit) {
  std::string text = "Qty";
  // Qty is one level, each of the 998 additions puts another on top, and the comparison is the
  // last: 1 + 998 + 1 = 1000.
  for (int i = 0; i < MaxExprNesting - 2; ++i) text += " + 1";
  text += " > 0";
  Tree tree = ParseVerify(text);
  Tree rewritten(RewriteExprTree(tree.get(), 0, false, true, LapReader()));
  Tree received;
  ASSERT_FALSE(CheckSent(rewritten.get(), &received).Raised);
  DowngradeExprTokenKinds(received.get());
  UpgradeExprTokenKinds(received.get());
  // The received tree went through rewriting, sending, checking and both renumberings, and must
  // still select the same rows as the tree first parsed.
  EXPECT_EQ(FilterRows(received.get()), FilterRows(tree.get()));
}

}  // namespace

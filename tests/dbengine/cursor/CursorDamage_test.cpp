// Damaged index pages steer no walk astray: a looping leaf chain, a child of
// the wrong kind, a node that names itself, a child past the file's end and
// a free-page head that names a live page and keys-below counts that do not
// add up all raise 8965, promptly and before anything is written.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"

namespace ostrak::testing {
namespace {

constexpr uint32_t kDamagedPageSize = 1024;
constexpr uint64_t kDamagedPagesAt = 25088;

class CursorDamage : public DatabaseTest {
 protected:
  struct Shape {
    uint32_t Root = 0;
    std::vector<uint32_t> Leaves;  // of index 1, in key order
  };

  // A table of laps whose index 1 has a root node over several leaves.
  Shape Make(const std::string& name) {
    MakeLapTable(*db.Db, name, 150);
    auto c = OpenCursor(*db.Db, name, true);
    CoreOf(*c).SelectIndex(1);
    PartsOf(*c).view.RebuildRangeAndFilter();
    Shape shape;
    shape.Root = c->GetIndexRootPage();
    c->SetToBegin();
    for (;;) {
      const uint32_t leaf = PartsOf(*c).position.HeldLeaf()->Number;
      if (shape.Leaves.empty() || shape.Leaves.back() != leaf) shape.Leaves.push_back(leaf);
      PartsOf(*c).position.MoveBy(1);
      if (c->IsEof()) break;
    }
    return shape;
  }
  void Patch(const std::string& table, uint64_t offset, uint32_t value, int width = 4) {
    std::fstream f(folder.File(table + ".idx"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    for (int i = 0; i < width; ++i) f.put(static_cast<char>(value >> (8 * i)));
  }
  static uint64_t PageAt(uint32_t page) { return kDamagedPagesAt + uint64_t{kDamagedPageSize} * (page - 1); }
  std::unique_ptr<TOstrakCursor> OnIndex1(const std::string& name) {
    auto c = OpenCursor(*db.Db, name);
    CoreOf(*c).SelectIndex(1);
    return c;
  }
  // Walks forward over the whole index: the code it raises, 0 when none.
  static uint16_t WalkAll(TOstrakCursor& c) {
    return EngineErrorOf([&] {
      PartsOf(c).view.RebuildRangeAndFilter();
      c.SetToBegin();
      for (int guard = 0; guard < 100000 && !c.IsEof(); ++guard) PartsOf(c).position.MoveBy(1);
    });
  }
};

TEST_F(CursorDamage, ALoopingLeafChainIsRefused) {
  const auto started = std::chrono::steady_clock::now();
  for (bool self : {false, true}) {
    const std::string name = self ? "self" : "loop";
    const Shape shape = Make(name);
    ASSERT_GE(shape.Leaves.size(), 3u);
    const uint32_t last = shape.Leaves.back();
    Patch(name, PageAt(last) + 7, self ? last : shape.Leaves.front());
    auto c = OnIndex1(name);
    EXPECT_EQ(WalkAll(*c), OSTRAK_INDEXCORRUPT) << name;
    EXPECT_EQ(EngineErrorOf([&] {
                c->SetToEnd();
                PartsOf(*c).position.MoveBy(INT32_MAX);
              }),
              OSTRAK_INDEXCORRUPT);
  }
  // Only a hang bound: the walks take about 13 s on a busy machine under the
  // sanitizers; a chain followed for ever would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150));
}

TEST_F(CursorDamage, AChildOfTheWrongKindIsRefused) {
  struct Case {
    const char* Name;
    uint8_t LeafType;        // written into the first leaf's type byte
    bool PointAtSelf;        // the root's first child names the root
    uint32_t ChildPastEnd;   // the root's first child, past the file
  } cases[] = {
      {"rootleaf", kPageRootLeaf, false, 0},
      {"rootnode", kPageRootNode, false, 0},
      {"selfref", kPageLeaf, true, 0},
      {"pastend", kPageLeaf, false, 5000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    const Shape shape = Make(k.Name);
    if (k.LeafType != kPageLeaf) Patch(k.Name, PageAt(shape.Leaves.front()), k.LeafType, 1);
    const uint32_t keySize = 22;  // name: flag + 21 bytes
    const uint64_t firstChild = PageAt(shape.Root) + 13 + keySize;
    if (k.PointAtSelf) Patch(k.Name, firstChild, shape.Root);
    if (k.ChildPastEnd != 0) Patch(k.Name, firstChild, k.ChildPastEnd);
    auto c = OnIndex1(k.Name);
    EXPECT_EQ(WalkAll(*c), OSTRAK_INDEXCORRUPT);
  }
}

TEST_F(CursorDamage, ANodeNamingItselfEndsAtTheDepthLimit) {
  const Shape shape = Make("deep");
  // The root's first child becomes a node whose only child is itself.
  const uint32_t leaf = shape.Leaves.front();
  Patch("deep", PageAt(leaf), kPageNode, 1);
  Patch("deep", PageAt(leaf) + 1, 1, 2);
  Patch("deep", PageAt(leaf) + 13 + 22, leaf);
  auto c = OnIndex1("deep");
  EXPECT_EQ(WalkAll(*c), OSTRAK_INDEXCORRUPT);
}

TEST_F(CursorDamage, AFreeHeadNamingALivePageIsNotReused) {
  const Shape shape = Make("head");
  const uint32_t live = shape.Leaves[1];
  Patch("head", 25, live);  // the index header's free-page head
  auto c = OpenCursor(*db.Db, "head", true);
  CoreOf(*c).SelectIndex(1);
  TOstrakIndexTree::TPageRef page;
  ASSERT_TRUE(PartsOf(*c).tree.FetchPage(CoreOf(*c).Index, live, page));
  const uint16_t entries = page->GetEntryCount();
  page.Release();
  uint16_t code = 0;
  for (uint32_t n = 0; n < 200 && code == 0; ++n) {
    std::vector<uint8_t> record(c->GetRecordSize()), key(c->KeySize());
    SetValue(*c, record.data(), 2, LapName(1) + std::to_string(n));
    c->BuildKeyFromRecord(record.data(), key.data());
    code = EngineErrorOf(
        [&] { PartsOf(*c).tree.InsertKey(CoreOf(*c).CurrentIndex(), key.data(), 1); });
  }
  EXPECT_EQ(code, OSTRAK_INDEXCORRUPT) << "the first split needs a page";
  ASSERT_TRUE(PartsOf(*c).tree.FetchPage(CoreOf(*c).Index, live, page));
  EXPECT_EQ(page->GetEntryCount(), entries) << "the live page was not taken";
}

// A record number is found by the keys-below counts: counts that do not add
// up to the table's records would land on another record without a word.
TEST_F(CursorDamage, KeysBelowCountsThatDoNotAddUpAreRefused) {
  const Shape shape = Make("counts");
  {
    auto c = OpenCursor(*db.Db, "counts", true);
    CoreOf(*c).SelectIndex(1);
    TOstrakIndexTree::TPageRef root;
    ASSERT_TRUE(PartsOf(*c).tree.FetchPage(CoreOf(*c).Index, shape.Root, root));
    ASSERT_GT(root->GetEntryCount(), 1u);
    root->SetEntryKeyCount(1, root->GetEntryKeyCount(1) + 7);
    root.Release();
    PartsOf(*c).table.FlushBuffers(true, false, false, true, false);
  }
  auto c = OnIndex1("counts");
  for (int32_t recNo : {1, 75, 150}) {
    SCOPED_TRACE(recNo);
    EXPECT_EQ(EngineErrorOf([&] { c->SetToRecNo(recNo); }), OSTRAK_INDEXCORRUPT);
  }
}

}  // namespace
}  // namespace ostrak::testing

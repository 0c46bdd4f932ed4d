// The index B-tree against a model: seeded runs of InsertKey, DeleteKey and
// ReplaceKey on a real index, checked against a std::map from key to record
// number after every batch and again after flush, close and reopen (which
// catches pages never marked changed). Configurations cover page sizes,
// unique and non-unique keys, every compression mode with keys that compress
// very differently, descending fields, no key statistics, and key sizes from
// 5 to the limit (node capacities 2 and 3).
//
// CI runs fixed seeds. KORVEX_BTREE_LONG=<n> runs n seeds per configuration
// with ten times the operations, starting at KORVEX_BTREE_SEED (default 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

enum class Style { Number, Prefix, Short, Random };
enum class Order { Ascending, Descending, Random };

struct Config {
  const char* Name;
  uint32_t PageSize;
  bool Unique;
  uint8_t Compression;
  bool Descending;
  bool NoKeyStats;
  uint16_t TextSize;  // 0: the key is the integer field alone
  Style KeyStyle;
  Order FillOrder;
  uint32_t Ops;
};

const Config kConfigs[] = {
    {"int_key5", 1024, true, 0, false, false, 0, Style::Number, Order::Ascending, 12000},
    {"int_key5_descending", 1024, true, 0, true, false, 0, Style::Number, Order::Ascending, 12000},
    {"int_key9_nonunique", 4096, false, 2, false, false, 0, Style::Number, Order::Random, 12000},
    {"prefix_dup_bytes", 1024, true, 1, false, false, 30, Style::Prefix, Order::Ascending, 12000},
    {"short_trailing_nonunique", 1024, false, 2, false, false, 40, Style::Short, Order::Descending, 12000},
    {"random_full_descending", 4096, true, 3, true, false, 60, Style::Random, Order::Random, 12000},
    {"prefix_full_nonunique_16k", 16384, false, 3, false, false, 200, Style::Prefix, Order::Random, 6000},
    {"node_capacity_2", 1024, true, 0, false, false, 330, Style::Random, Order::Random, 3000},
    {"node_capacity_3", 1024, false, 3, true, false, 239, Style::Prefix, Order::Ascending, 4000},
    {"no_key_statistics", 1024, true, 0, false, true, 20, Style::Random, Order::Random, 8000},
    {"key_limit_16k", 16384, false, 0, false, false, 4099, Style::Short, Order::Random, 1000},
};

void PrintTo(const Config& config, std::ostream* out) { *out << config.Name; }

struct KeyLess {
  TOstrakCursor** cursor;
  bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
    return (*cursor)->CompareKeys(a.data(), b.data(), static_cast<uint16_t>(a.size())) < 0;
  }
};

class BTreeModel {
 public:
  BTreeModel(TOstrakDatabaseManager& db, const Config& config, uint32_t seed)
      : db_(db), config_(config), random_(seed), model_(KeyLess{&raw_}) {
    TableShape tableShape;
    tableShape.PageSize = config.PageSize;
    tableShape.Fields = {{"n", kTypeInteger}};
    IndexShape index{"tree", {1}, {static_cast<uint8_t>(config.Descending)}, config.Unique};
    if (config.TextSize > 0) {
      tableShape.Fields.push_back({"s", kTypeString, config.TextSize});
      index.Fields = {2, 1};
      index.Descending = {static_cast<uint8_t>(config.Descending), static_cast<uint8_t>(config.Descending)};
    }
    index.Compression = config.Compression;
    index.NoKeyStats = config.NoKeyStats;
    tableShape.Secondary = {index};
    table_ = std::string("tree_") + config.Name;
    CreateTestTable(db_, table_, tableShape);
    Reopen();
    // A few records, so that every record number the tree holds names one.
    TableFiller fill(*cursor_);
    fill.WithKeys = false;
    for (int i = 0; i < kRecords; ++i) {
      std::vector<FieldValue> values{int64_t{i}};
      if (config.TextSize > 0) values.emplace_back(std::string("r"));
      fill.Append(values);
    }
    CoreOf(*cursor_).SelectIndex(1);
  }

  void Reopen() {
    cursor_.reset();
    cursor_ = OpenCursor(db_, table_, true);
    raw_ = cursor_.get();
    CoreOf(*cursor_).SelectIndex(1);
  }

  std::vector<uint8_t> KeyOf(uint32_t id) {
    std::vector<uint8_t> record(cursor_->GetRecordSize());
    SetValue(*cursor_, record.data(), 1, int64_t{static_cast<int32_t>(id)});
    if (config_.TextSize > 0) SetValue(*cursor_, record.data(), 2, TextOf(id));
    TOstrakCursor::SetRecordID(record.data(), id * 2654435761u);
    std::vector<uint8_t> key(cursor_->KeySize());
    cursor_->BuildKeyFromRecord(record.data(), key.data());
    return key;
  }

  std::string TextOf(uint32_t id) const {
    const uint32_t width = std::min<uint32_t>(config_.TextSize, 4000);
    switch (config_.KeyStyle) {
      case Style::Prefix: {
        // A long shared head, the number at the end: duplicate bytes compress.
        const std::string digits = std::to_string(id);
        const size_t head = std::min<size_t>(width, 80);
        std::string text = "kart-lap-";
        if (text.size() + digits.size() < head) text += std::string(head - text.size() - digits.size(), '0');
        return (text + digits).substr(0, width);
      }
      case Style::Short:
        return std::to_string(id % 97);
      case Style::Random: {
        uint64_t x = id * 0x9E3779B97F4A7C15ull + 1;
        auto next = [&x] {
          x ^= x >> 33;
          x *= 0xFF51AFD7ED558CCDull;
          x ^= x >> 29;
          return static_cast<uint32_t>(x);
        };
        std::string text(1 + next() % width, ' ');
        for (char& c : text) c = static_cast<char>('a' + next() % 26);
        return text;
      }
      case Style::Number:
        break;
    }
    return {};
  }

  uint32_t RecordFor(uint32_t id) const { return id % kRecords + 1; }

  void Insert(uint32_t id) {
    auto key = KeyOf(id);
    if (model_.count(key) != 0) return;
    PartsOf(*cursor_).tree.InsertKey(CoreOf(*cursor_).CurrentIndex(), key.data(), RecordFor(id));
    model_[key] = RecordFor(id);
    ids_.insert(id);
  }

  void Delete(uint32_t id) {
    auto key = KeyOf(id);
    PartsOf(*cursor_).tree.DeleteKey(CoreOf(*cursor_).CurrentIndex(), key.data());
    model_.erase(key);
    ids_.erase(id);
  }

  void Replace(uint32_t oldId, uint32_t newId) {
    auto oldKey = KeyOf(oldId), newKey = KeyOf(newId);
    if (model_.count(newKey) != 0) return;
    PartsOf(*cursor_).tree.ReplaceKey(CoreOf(*cursor_).CurrentIndex(), oldKey.data(), newKey.data(),
                                      RecordFor(newId));
    model_.erase(oldKey);
    model_[newKey] = RecordFor(newId);
    ids_.erase(oldId);
    ids_.insert(newId);
  }

  uint32_t AnyId() {
    auto it = ids_.lower_bound(static_cast<uint32_t>(random_() % kIdSpace));
    if (it == ids_.end()) it = ids_.begin();
    return *it;
  }

  void Run() {
    const uint32_t ops = config_.Ops * LongFactor();
    const uint32_t batch = std::max<uint32_t>(ops / 24, 50);
    const uint32_t fill = ops / 3;
    uint32_t done = 0;
    // Fill as laps arrive: in order, in reverse, or at random.
    for (uint32_t i = 0; i < fill; ++i) {
      uint32_t id = config_.FillOrder == Order::Ascending    ? i * 3
                    : config_.FillOrder == Order::Descending ? (fill - i) * 3
                                                             : static_cast<uint32_t>(random_() % kIdSpace);
      Insert(id);
      if (++done % batch == 0) Check("fill");
    }
    CheckOrderedFill();
    CheckRandomFill();
    // Mixed changes.
    while (done < ops - fill / 2) {
      const uint32_t what = random_() % 10;
      if (what < 4 || ids_.empty())
        Insert(static_cast<uint32_t>(random_() % kIdSpace));
      else if (what < 8)
        Delete(AnyId());
      else
        Replace(AnyId(), static_cast<uint32_t>(random_() % kIdSpace));
      if (++done % batch == 0) Check("mixed");
    }
    CheckAfterReopen();
    CheckAbsentKeyDelete();
    // Runs in key order, as a DELETE takes its rows: each descent can start
    // where the one before went, up the keys and down them.
    DeleteRun(true, ids_.size() / 4, batch);
    DeleteRun(false, ids_.size() / 3, batch);
    // Empty it, then fill again: freed pages come back before the file grows.
    std::vector<uint32_t> all(ids_.begin(), ids_.end());
    std::shuffle(all.begin(), all.end(), random_);
    for (uint32_t id : all) {
      Delete(id);
      // The last keys of a tree take it through every shape down to empty:
      // check each of them.
      if (++done % batch == 0 || model_.size() <= 48) Check("emptying");
    }
    Check("empty");
    EXPECT_EQ(cursor_->GetIndexRootPage(), 0u);
    const uint32_t pages = cursor_->Table()->GetIndexPageCount();
    const uint32_t head = cursor_->GetNextFreeIndexPage();
    Insert(7);
    if (pages > 0) {
      EXPECT_EQ(cursor_->GetIndexRootPage(), head) << "the free head is reused";
      EXPECT_EQ(cursor_->Table()->GetIndexPageCount(), pages) << "the file does not grow";
    }
    for (uint32_t i = 0; i < fill / 2; ++i) Insert(static_cast<uint32_t>(random_() % kIdSpace));
    Check("refill");
    CheckAfterReopen();
  }

  // `count` keys that follow each other in the index, from a random one up
  // (or down), deleted one by one.
  void DeleteRun(bool up, size_t count, uint32_t batch) {
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> keyed;
    for (uint32_t id : ids_) keyed.emplace_back(KeyOf(id), id);
    std::sort(keyed.begin(), keyed.end(),
              [&](const auto& a, const auto& b) { return model_.key_comp()(a.first, b.first); });
    if (keyed.empty() || count == 0) return;
    if (!up) std::reverse(keyed.begin(), keyed.end());
    const size_t first = random_() % keyed.size();
    const size_t end = std::min(keyed.size(), first + count);
    for (size_t i = first; i < end; ++i) {
      Delete(keyed[i].second);
      if ((i - first + 1) % batch == 0) Check(up ? "run up" : "run down");
    }
    Check(up ? "run up" : "run down");
  }

  // Keys put in key order at one end of the index leave every leaf behind
  // them full: only the leaf at that end has room.
  void CheckOrderedFill() {
    if (config_.Compression != 0 || config_.KeyStyle != Style::Number || config_.FillOrder == Order::Random) return;
    Check("ordered fill");
    if (levels_.empty()) return;
    const bool atRightEnd = (config_.FillOrder == Order::Ascending) != config_.Descending;
    const std::vector<uint32_t>& leaves = levels_.back();
    ASSERT_GT(leaves.size(), 2u);
    for (size_t i = 0; i < leaves.size(); ++i) {
      if (atRightEnd ? i + 1 == leaves.size() : i == 0) continue;
      TOstrakIndexTree::TPageRef page;
      ASSERT_TRUE(PartsOf(*cursor_).tree.FetchPage(CoreOf(*cursor_).Index, leaves[i], page));
      EXPECT_EQ(page->GetEntryCount(), page->GetMaxEntries()) << "leaf " << i + 1 << " of " << leaves.size();
    }
  }

  // Keys put at random leave leaves that are on average well above half
  // full: an overfull leaf evens out with a neighbour that has room before
  // it splits.
  void CheckRandomFill() {
    if (config_.Compression != 0 || config_.FillOrder != Order::Random) return;
    Check("random fill");
    if (levels_.size() < 2) return;
    uint64_t entries = 0, capacity = 0;
    for (uint32_t number : levels_.back()) {
      TOstrakIndexTree::TPageRef page;
      ASSERT_TRUE(PartsOf(*cursor_).tree.FetchPage(CoreOf(*cursor_).Index, number, page));
      entries += page->GetEntryCount();
      capacity += page->GetMaxEntries();
    }
    // Half-and-half splits alone leave about 70 %.
    EXPECT_GE(static_cast<double>(entries) / static_cast<double>(capacity), 0.8);
  }

  void CheckAbsentKeyDelete() {
    uint32_t id = 1;
    while (ids_.count(id) != 0) id += 2;
    const auto key = KeyOf(id);
    const uint32_t root = cursor_->GetIndexRootPage();
    const uint32_t pages = cursor_->Table()->GetIndexPageCount();
    EXPECT_EQ(EngineErrorOf([&] {
                PartsOf(*cursor_).tree.DeleteKey(CoreOf(*cursor_).CurrentIndex(), key.data());
              }),
              OSTRAK_INDEXCORRUPT);
    EXPECT_EQ(cursor_->GetIndexRootPage(), root);
    EXPECT_EQ(cursor_->Table()->GetIndexPageCount(), pages);
    Check("absent delete");
  }

  void CheckAfterReopen() {
    PartsOf(*cursor_).table.FlushBuffers(true, false, true, true, false);
    Reopen();
    Check("reopened");
  }

  // Everything the tree must be, page by page.
  void Check(const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> expected(model_.begin(), model_.end());
    seen_.assign(cursor_->Table()->GetIndexPageCount() + 1, 0);
    levels_.clear();
    leafDepth_ = 0;
    const uint32_t root = cursor_->GetIndexRootPage();
    uint64_t total = 0;
    if (root != 0) {
      total = CheckPage(root, nullptr, 1);
      if (!config_.NoKeyStats) {
        EXPECT_EQ(total, model_.size());
      }
    }
    CheckLevels();
    CheckFreeList();
    for (uint32_t p = 1; p < seen_.size(); ++p) EXPECT_EQ(seen_[p], 1) << "page " << p;
    // The leaf level both ways gives exactly the model.
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> forward, backward;
    if (!levels_.empty()) {
      for (uint32_t page : levels_.back()) AppendLeaf(page, forward);
      for (auto it = levels_.back().rbegin(); it != levels_.back().rend(); ++it) {
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> entries;
        AppendLeaf(*it, entries);
        backward.insert(backward.end(), entries.rbegin(), entries.rend());
      }
    }
    ASSERT_EQ(forward.size(), expected.size());
    EXPECT_TRUE(forward == expected);
    std::reverse(backward.begin(), backward.end());
    EXPECT_TRUE(backward == expected);
    if (root != 0) {
      EXPECT_TRUE(PartsOf(*cursor_).tree.VerifyIndexSubtree(
          CoreOf(*cursor_).CurrentIndex(), root, nullptr, static_cast<uint32_t>(model_.size())));
    }
    // Sampled lookups.
    for (int i = 0; i < 6 && !expected.empty(); ++i) {
      const size_t k = random_() % expected.size();
      EXPECT_TRUE(PartsOf(*cursor_).tree.VerifyKeyPath(
          CoreOf(*cursor_).CurrentIndex(), expected[k].first.data(), expected[k].second));
      EXPECT_TRUE(PartsOf(*cursor_).tree.KeyExists(CoreOf(*cursor_).CurrentIndex(),
                                                   expected[k].first.data()));
      if (!config_.NoKeyStats) {
        PartsOf(*cursor_).table.SetTableRecordCount(static_cast<uint32_t>(expected.size()));
        PartsOf(*cursor_).view.RebuildRangeAndFilter();
        PartsOf(*cursor_).position.SeekSequenceNumber(static_cast<int32_t>(k + 1));
        ASSERT_NE(PartsOf(*cursor_).position.GetCurrentEntryKey(), nullptr);
        EXPECT_EQ(cursor_->CompareKeys(PartsOf(*cursor_).position.GetCurrentEntryKey(), expected[k].first.data(),
                                       cursor_->KeySize()),
                  0);
        EXPECT_EQ(cursor_->GetRecNo(), k + 1);
      }
    }
    const auto absent = KeyOf(kIdSpace + 1 + static_cast<uint32_t>(random_() % 1000));
    EXPECT_FALSE(PartsOf(*cursor_).tree.KeyExists(CoreOf(*cursor_).CurrentIndex(), absent.data()));
  }

  void AppendLeaf(uint32_t number, std::vector<std::pair<std::vector<uint8_t>, uint32_t>>& out) {
    TOstrakIndexTree::TPageRef page;
    ASSERT_TRUE(PartsOf(*cursor_).tree.FetchPage(CoreOf(*cursor_).Index, number, page));
    for (uint32_t i = 1; i <= page->GetEntryCount(); ++i)
      out.emplace_back(std::vector<uint8_t>(page->GetEntryKey(i), page->GetEntryKey(i) + cursor_->KeySize()),
                       page->GetEntryPointer(i));
  }

  // Checks a subtree; returns its number of leaf entries.
  uint64_t CheckPage(uint32_t number, const uint8_t* separator, uint32_t depth) {
    EXPECT_LE(depth, kMaxPathDepth);
    if (number < 1 || number >= seen_.size() || depth > kMaxPathDepth) {
      ADD_FAILURE() << "page number " << number;
      return 0;
    }
    ++seen_[number];
    if (levels_.size() < depth) levels_.resize(depth);
    levels_[depth - 1].push_back(number);
    TOstrakIndexTree::TPageRef page;
    EXPECT_TRUE(PartsOf(*cursor_).tree.FetchPage(CoreOf(*cursor_).Index, number, page));
    if (!page) return 0;
    const uint8_t type = page->GetPageType();
    const uint32_t n = page->GetEntryCount();
    EXPECT_GT(n, 0u) << "page " << number;
    if (n == 0) return 0;
    if (depth == 1) {
      EXPECT_TRUE(type == kPageRootNode || type == kPageRootLeaf);
      if (type == kPageRootNode) {
        EXPECT_GE(n, 2u) << "a root node holds two entries at least";
      }
    } else {
      EXPECT_TRUE(type == kPageNode || type == kPageLeaf) << "type " << int(type);
      if (type == kPageNode) {
        EXPECT_GE(n, page->GetMaxEntries() / 2) << "page " << number;
      }
    }
    EXPECT_FALSE(page->IsFull()) << "page " << number;
    if (page->Compression() != 0 && (type == kPageLeaf || type == kPageRootLeaf)) {
      auto copy = PartsOf(*cursor_).tree.AllocIndexPageBuffer(CoreOf(*cursor_).Index);
      copy->Assign(*page);
      copy->ComputeUsedBytes();
      EXPECT_EQ(copy->GetUsedBytes(), page->GetUsedBytes()) << "page " << number;
    }
    const uint16_t size = cursor_->KeySize();
    if (separator != nullptr) {
      EXPECT_EQ(cursor_->CompareKeys(page->GetEntryKey(1), separator, size), 0);
    }
    for (uint32_t i = 1; i < n; ++i)
      EXPECT_EQ(cursor_->CompareKeys(page->GetEntryKey(i), page->GetEntryKey(i + 1), size), -1);
    if (type == kPageLeaf || type == kPageRootLeaf) {
      if (leafDepth_ == 0) leafDepth_ = depth;
      EXPECT_EQ(leafDepth_, depth) << "leaves sit at one depth";
      return n;
    }
    struct Child {
      std::vector<uint8_t> Key;
      uint32_t Page, Count;
    };
    std::vector<Child> children;
    for (uint32_t i = 1; i <= n; ++i)
      children.push_back({std::vector<uint8_t>(page->GetEntryKey(i), page->GetEntryKey(i) + size),
                          page->GetEntryPointer(i), page->GetEntryKeyCount(i)});
    page.Release();
    uint64_t total = 0;
    for (const Child& c : children) {
      const uint64_t below = CheckPage(c.Page, c.Key.data(), depth + 1);
      if (!config_.NoKeyStats) {
        EXPECT_EQ(c.Count, below) << "keys below page " << c.Page;
      }
      total += below;
    }
    return total;
  }

  // Each level is a chain in key order with 0 at both ends.
  void CheckLevels() {
    for (const auto& level : levels_) {
      for (size_t i = 0; i < level.size(); ++i) {
        TOstrakIndexTree::TPageRef page;
        ASSERT_TRUE(PartsOf(*cursor_).tree.FetchPage(CoreOf(*cursor_).Index, level[i], page));
        EXPECT_EQ(page->GetPrevPage(), i == 0 ? 0u : level[i - 1]);
        EXPECT_EQ(page->GetNextPage(), i + 1 == level.size() ? 0u : level[i + 1]);
      }
    }
  }

  void CheckFreeList() {
    const uint32_t count = cursor_->Table()->GetIndexPageCount();
    uint32_t page = cursor_->GetNextFreeIndexPage();
    uint32_t steps = 0;
    while (page != count + 1 && page != 0) {
      ASSERT_LE(page, count);
      ASSERT_LE(++steps, count) << "the free list loops";
      ++seen_[page];
      TOstrakIndexTree::TPageRef free;
      ASSERT_TRUE(PartsOf(*cursor_).tree.FetchPage(CoreOf(*cursor_).Index, page, free));
      EXPECT_EQ(free->GetEntryCount(), 0u);
      page = free->GetNextPage();
    }
  }

  static uint32_t LongFactor() {
    const char* runs = std::getenv("KORVEX_BTREE_LONG");
    return runs != nullptr && std::atoi(runs) > 0 ? 10 : 1;
  }

  static constexpr int kRecords = 8;
  static constexpr uint32_t kIdSpace = 1u << 20;

 private:
  TOstrakDatabaseManager& db_;
  Config config_;
  std::mt19937 random_;
  TOstrakCursor* raw_ = nullptr;
  std::map<std::vector<uint8_t>, uint32_t, KeyLess> model_;
  std::set<uint32_t> ids_;
  std::unique_ptr<TOstrakCursor> cursor_;
  std::string table_;
  std::vector<int> seen_;
  std::vector<std::vector<uint32_t>> levels_;
  uint32_t leafDepth_ = 0;
};

class IndexBTree : public DatabaseTest, public ::testing::WithParamInterface<Config> {};

TEST_P(IndexBTree, MatchesTheModel) {
  const char* runs = std::getenv("KORVEX_BTREE_LONG");
  const char* first = std::getenv("KORVEX_BTREE_SEED");
  const uint32_t count = runs != nullptr && std::atoi(runs) > 0 ? static_cast<uint32_t>(std::atoi(runs)) : 1;
  const uint32_t start = first != nullptr ? static_cast<uint32_t>(std::atoi(first)) : 1;
  for (uint32_t seed = start; seed < start + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORVEX_BTREE_SEED=" + std::to_string(seed) +
                 " KORVEX_BTREE_LONG=1 repeats it)");
    TestDatabase database(engine, folder.Path());
    {
      BTreeModel model(*database.Db, GetParam(), seed);
      model.Run();
    }
    if (HasFailure()) break;
    database.Db->DeleteTable(std::string("tree_") + GetParam().Name);
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, IndexBTree, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.Name); });

// Keys appended past the end of an index take a descent of their own down
// the last entries (an exclusive cursor). The same appends through the
// general descent must leave the same files, byte for byte: trees several
// levels deep that split many times, keys now and then below the end (the
// right-end descent gives way and comes back), a second index whose keys go
// anywhere, a third whose keys go to its left end, and appends that fail
// part way through (a change unit put back) and are not retried.
class RightEndAppends : public DatabaseTest {
 protected:
  using Images = std::array<std::vector<uint8_t>, 2>;

  Images Build(bool rightEnd) {
    TableShape shape;
    shape.Fields = {{"n", kTypeInteger}, {"s", kTypeString, 12}};
    IndexShape primary{"", {1}, {}, true};
    primary.Compression = 3;
    shape.Primary = primary;
    IndexShape byText{"byText", {2}, {}, false};
    byText.Compression = 1;
    IndexShape byNDown{"byNDown", {1}, {1}, false};
    shape.Secondary = {byText, byNDown};
    CreateTestTable(*db.Db, "laps", shape);
    Images images;
    {
      std::unique_ptr<TOstrakCursor> c = OpenCursor(*db.Db, "laps", true);
      PartsOf(*c).tree.AllowRightEndDescent(rightEnd);
      int faultsLeft = 0;
      c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint point) {
        if (point == TOstrakTableManager::TFaultPoint::IndexPage && faultsLeft > 0 && --faultsLeft == 0)
          throw std::runtime_error("page fetch failed");
      };
      uint32_t failed = 0;
      for (int32_t i = 1; i <= 12000; ++i) {
        // Mostly ascending; every 613th key falls below the end.
        const int32_t n = i % 613 == 0 ? 2 * (i - 600) + 1 : 2 * i;
        std::vector<uint8_t> record =
            NewRecord(*c, {int64_t{n}, std::string("t") + std::to_string((i * 7919) % 1000)});
        // Some appends fail at a fetch a little way into their key inserts.
        if (i % 1499 == 0) faultsLeft = 2 + i % 7;
        try {
          c->AppendRecord(record.data(), false, true, false, false, false);
        } catch (const std::runtime_error&) {
          ++failed;
        }
        faultsLeft = 0;
      }
      EXPECT_EQ(failed, 8u);
      c->Table()->FaultHook = nullptr;
      EXPECT_TRUE(IndexesVerify(*c));
      EXPECT_EQ(c->GetTableRecordCount(), 12000u - failed);
      // Deep and split many times.
      EXPECT_GT(c->Table()->GetIndexPageCount(), 300u);
      c->Close();
      TOstrakTableManager* t = Open("laps");
      images = {TableFileImage(folder.File("laps.dat"), t->GetDataFileSize(), 0),
                TableFileImage(folder.File("laps.idx"), t->GetIndexFileSize(), 1)};
      CloseIt(t);
    }
    db->DeleteTable("laps");
    return images;
  }
};

TEST_F(RightEndAppends, LeaveTheBytesOfTheGeneralDescent) {
  const Images general = Build(false);
  const Images rightEnd = Build(true);
  EXPECT_TRUE(general[0] == rightEnd[0]) << "data file";
  EXPECT_TRUE(general[1] == rightEnd[1]) << "index file";
  EXPECT_GT(general[1].size(), 300u * 1024u);
}

// Held appends (a query's private result: exclusive, inside a change unit of
// the caller's, committed every so many rows) whose keys wait for the end of
// the unit and go in as runs: the table's files must hold the bytes the
// general descent leaves, one key per row. Keys mostly ascending, some below
// the end; a compressed primary index alone (its keys wait) and beside a
// second index (they do not: both take pages of the same file, whose order
// the bytes show). Part way, one unit fails after keys were held and is put
// back as a query's failure puts it back (rollback, then the table emptied);
// the appends start again.
class HeldAppends : public DatabaseTest {
 protected:
  using Images = std::array<std::vector<uint8_t>, 2>;

  Images Build(bool runs, bool secondIndex) {
    TableShape shape;
    shape.Fields = {{"n", kTypeInteger}, {"s", kTypeString, 12}};
    IndexShape primary{"", {1}, {}, true};
    primary.Compression = 3;
    shape.Primary = primary;
    if (secondIndex) shape.Secondary = {IndexShape{"byText", {2}, {}, false}};
    CreateTestTable(*db.Db, "result", shape);
    Images images;
    {
      std::unique_ptr<TOstrakCursor> c = OpenCursor(*db.Db, "result", true);
      // Off: every key goes in with its row (a record trigger could look at
      // the table) and takes the general descent.
      PartsOf(*c).tree.AllowRightEndDescent(runs);
      if (!runs) engine.RecordTriggerHandler = [](uint8_t, TOstrakEngineSession*, TOstrakDatabaseManager*,
                                                  TOstrakCursor*, int32_t, void*, void*) {};
      TOstrakTableManager& t = *c->Table();
      bool failNext = false;
      t.FaultHook = [&](TOstrakTableManager::TFaultPoint point) {
        if (point == TOstrakTableManager::TFaultPoint::IndexPage && failNext) {
          failNext = false;
          throw std::runtime_error("page fetch failed");
        }
      };
      auto append = [&](int32_t first, int32_t last) {
        EXPECT_TRUE(t.BeginChange());
        for (int32_t i = first; i <= last; ++i) {
          const int32_t n = i % 613 == 0 ? 2 * (i - 600) + 1 : 2 * i;
          std::vector<uint8_t> record =
              NewRecord(*c, {int64_t{n}, std::string("t") + std::to_string((i * 7919) % 1000)});
          c->AppendHeldRecord(record.data(), true, true);
          if (i % 1024 == 0) {
            c->FinishHeldAppends();
            t.CommitChange();
            EXPECT_TRUE(t.BeginChange());
          }
        }
        c->FinishHeldAppends();
        t.CommitChange();
      };
      // A failed first try: the keys of 700 rows wait, then a page fetch
      // fails as they go in; the caller puts the unit back and empties.
      EXPECT_TRUE(t.BeginChange());
      for (int32_t i = 1; i <= 700; ++i) {
        std::vector<uint8_t> record = NewRecord(*c, {int64_t{3 * i}, std::string("x")});
        c->AppendHeldRecord(record.data(), true, true);
      }
      failNext = true;
      bool failed = false;
      try {
        c->FinishHeldAppends();
      } catch (const std::runtime_error&) {
        failed = true;
      }
      // Keys waited only for the one index alone.
      EXPECT_EQ(failed, runs && !secondIndex);
      failNext = false;
      t.RollbackChange();
      c->EmptyTable();
      // A unit left half way: rolled back and emptied with keys waiting.
      EXPECT_TRUE(t.BeginChange());
      for (int32_t i = 1; i <= 300; ++i) {
        std::vector<uint8_t> record = NewRecord(*c, {int64_t{5 * i}, std::string("y")});
        c->AppendHeldRecord(record.data(), true, true);
      }
      t.RollbackChange();
      c->EmptyTable();
      append(1, 12000);
      t.FaultHook = nullptr;
      engine.RecordTriggerHandler = nullptr;
      EXPECT_TRUE(IndexesVerify(*c));
      EXPECT_EQ(c->GetTableRecordCount(), 12000u);
      EXPECT_GT(t.GetIndexPageCount(), secondIndex ? 200u : 100u);
      c->Close();
      TOstrakTableManager* opened = Open("result");
      images = {TableFileImage(folder.File("result.dat"), opened->GetDataFileSize(), 0),
                TableFileImage(folder.File("result.idx"), opened->GetIndexFileSize(), 1)};
      CloseIt(opened);
    }
    db->DeleteTable("result");
    return images;
  }
};

TEST_F(HeldAppends, LeaveTheBytesOfOneKeyPerRow) {
  for (const bool secondIndex : {false, true}) {
    SCOPED_TRACE(secondIndex ? "two indexes" : "one index");
    const Images general = Build(false, secondIndex);
    const Images runs = Build(true, secondIndex);
    EXPECT_TRUE(general[0] == runs[0]) << "data file";
    EXPECT_TRUE(general[1] == runs[1]) << "index file";
  }
}

}  // namespace
}  // namespace ostrak::testing

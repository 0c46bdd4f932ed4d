// Index pages: golden compressed images, round trips, incremental used
// bytes, capacities and damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/storage/IndexPage.h"
#include "tests/support/TableFilesSupport.h"

namespace ostrak {
namespace {

// The index file of a small table with page size P; its corruption error is
// 8965. Pages bind to explicit options with Bind.
struct PageOwner {
  explicit PageOwner(uint32_t pageSize = 1024) : t(pageSize) { t.Create({test::Field("A", kTypeInteger)}); }
  operator TOstrakIndexFile&() { return *t.Index; }
  test::TestTable t;
};

struct Env {
  test::EngineScope engine;
};

// Builds a leaf from sorted keys through InsertEntry and CompressEntry.
void Fill(TOstrakPage& p, const std::vector<std::vector<uint8_t>>& keys) {
  p.SetPageType(kPageRootLeaf);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t pos = static_cast<uint32_t>(i);
    p.InsertEntry(keys[i].data(), pos);
    p.SetEntryPointer(pos, static_cast<uint32_t>(100 + i));
    p.CompressEntry(pos, true, false);
  }
}

std::vector<uint8_t> Image(TOstrakPage& p) {
  std::vector<uint8_t> image(p.PageOwner().GetPageSize(), 0xEE);
  p.WriteTo(image.data());
  return image;
}

TEST(IndexPages, DuplicateByteExample) {
  Env env;
  PageOwner owner;
  TOstrakPage p(owner);
  p.Bind(3, true, 1, false);
  Fill(p, {{1, 2, 3}, {1, 2, 4}});
  const std::vector<uint8_t> image = Image(p);
  const uint8_t want[] = {3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14, 0,       // header: 2 entries, 8 + 6 used
                          0, 1, 2, 3, 100, 0, 0, 0,                      // d 0, whole key, ptr
                          2, 4, 101, 0, 0, 0};                           // d 2, tail 04, ptr
  EXPECT_EQ(0, std::memcmp(image.data(), want, sizeof want));
  EXPECT_TRUE(std::all_of(image.begin() + sizeof want, image.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(p.GetUsedBytes(), 14);
}

TEST(IndexPages, TrailingByteKeepsTheRecordIdSuffix) {
  Env env;
  PageOwner owner;
  TOstrakPage p(owner);
  p.Bind(9, false, 2, false);
  Fill(p, {{1, 7, 0, 0, 0, 0xA, 0xB, 0xC, 0xD}});
  const std::vector<uint8_t> image = Image(p);
  const uint8_t want[] = {3, 1, 7, 0xA, 0xB, 0xC, 0xD, 100, 0, 0, 0};
  EXPECT_EQ(image[13], 3);
  EXPECT_EQ(0, std::memcmp(image.data() + 13, want, sizeof want));
  EXPECT_EQ(p.GetUsedBytes(), 9 - 3 + 5);
}

TEST(IndexPages, DuplicateCountIsCappedAt254) {
  Env env;
  PageOwner owner(4096);
  TOstrakPage p(owner);
  p.Bind(300, true, 1, false);
  std::vector<uint8_t> a(300, 5), b(300, 5);
  b[299] = 6;
  Fill(p, {a, b});
  EXPECT_EQ(p.GetEntryDup(2), 254);
  const std::vector<uint8_t> image = Image(p);
  EXPECT_EQ(image[13 + 1 + 300 + 4], 254);
  TOstrakPage q(owner);
  q.Bind(300, true, 1, false);
  q.ReadFrom(std::vector<uint8_t>(image).data());
  EXPECT_EQ(0, std::memcmp(q.GetEntryKey(2), b.data(), 300));
}

TEST(IndexPages, EmptyParameterPageKeepsItsDataArea) {
  Env env;
  PageOwner owner;
  TOstrakPage p(owner);
  p.Bind(68, false, 3, true);
  p.SetPageType(kPageTextParams);
  p.ResizeToPage();
  EXPECT_EQ(p.DataSize(), 1011u);
  std::vector<uint8_t> image = Image(p);
  image[13] = 42;
  image[1023] = 43;
  TOstrakPage q(owner);
  q.Bind(68, false, 3, true);
  q.ReadFrom(image.data());
  ASSERT_EQ(q.DataSize(), 1011u);
  EXPECT_EQ(q.Data[0], 42);
  EXPECT_EQ(q.Data[1010], 43);
}

// Random sorted keys, every mode and key size: compress then expand gives the
// same entries, and the used bytes are what was written.
TEST(IndexPages, RoundTripProperty) {
  Env env;
  std::mt19937 rng(7);
  for (uint8_t mode = 0; mode <= 3; ++mode) {
    for (bool unique : {true, false}) {
      for (uint16_t k : {1, 4, 5, 6, 9, 68, 300}) {
        if (!unique && k < 5) continue;  // a non-unique key carries its 4-byte suffix
        PageOwner owner(4096);
        TOstrakPage p(owner);
        p.Bind(k, unique, mode, false);
        std::vector<std::vector<uint8_t>> keys;
        const size_t n = std::min<size_t>(4000 / (k + 10), 40);
        for (size_t i = 0; i < n; ++i) {
          std::vector<uint8_t> key(k, 0);
          const size_t len = rng() % (k + 1);
          for (size_t j = 0; j < len; ++j) key[j] = static_cast<uint8_t>(rng() % 3);
          if (!unique) SetLE32(&key[k - 4], static_cast<uint32_t>(rng()));
          keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        Fill(p, keys);
        const int32_t incremental = p.GetUsedBytes();
        p.ComputeUsedBytes();
        ASSERT_EQ(p.GetUsedBytes(), incremental);
        std::vector<uint8_t> image = Image(p);
        if (mode != 0) {
          // Used bytes equal the bytes written: the rest of the page is zero.
          EXPECT_TRUE(std::all_of(image.begin() + 13 + incremental, image.end(), [](uint8_t b) { return b == 0; }));
        }
        TOstrakPage q(owner);
        q.Bind(k, unique, mode, false);
        q.ReadFrom(image.data());
        ASSERT_EQ(q.GetEntryCount(), keys.size());
        for (uint32_t i = 1; i <= keys.size(); ++i) {
          ASSERT_EQ(0, std::memcmp(q.GetEntryKey(i), keys[i - 1].data(), k)) << int(mode) << unique << k << " " << i;
          ASSERT_EQ(q.GetEntryPointer(i), 99 + i);
        }
      }
    }
  }
}

// Pages of fixed-size entries (nodes with and without key counts, leaves
// without compression) write each entry's key, pointer and count one after
// the other and zeros after the last, for every entry size around the 8-,
// 16- and 32-byte steps; read back they hold the same entries. A page whose
// entries do not fit its U bytes is refused, not cut.
TEST(IndexPages, FixedSizeEntriesAreWrittenBackToBack) {
  Env env;
  std::mt19937 rng(23);
  struct Case {
    uint8_t type;
    bool noKeyStats;
  } kinds[] = {{kPageRootNode, false}, {kPageNode, true}, {kPageLeaf, false}, {kPageRootLeaf, true}};
  for (const Case& kind : kinds) {
    const bool node = kind.type == kPageRootNode || kind.type == kPageNode;
    for (uint16_t k : {1, 3, 4, 5, 7, 8, 11, 12, 13, 14, 18, 20, 24, 25, 28, 29, 40}) {
      PageOwner owner(1024);
      TOstrakPage p(owner);
      p.Bind(k, true, 0, kind.noKeyStats);
      p.SetPageType(kind.type);
      const size_t each = k + 4u + (node && !kind.noKeyStats ? 4u : 0u);
      const uint32_t n = std::min<uint32_t>(p.GetMaxEntries(), 37);
      std::vector<uint8_t> want(1024, 0);
      want[0] = kind.type;
      SetLE16(&want[1], static_cast<uint16_t>(n));
      for (uint32_t i = 1; i <= n; ++i) {
        std::vector<uint8_t> key(k);
        for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
        uint32_t pos = i - 1;
        p.InsertEntry(key.data(), pos);
        const uint32_t pointer = static_cast<uint32_t>(rng()), count = static_cast<uint32_t>(rng());
        p.SetEntryPointer(pos, pointer);
        p.SetEntryKeyCount(pos, count);
        uint8_t* at = &want[13 + (i - 1) * each];
        std::memcpy(at, key.data(), k);
        SetLE32(at + k, pointer);
        if (each == k + 8u) SetLE32(at + k + 4, count);
      }
      const std::vector<uint8_t> image = Image(p);
      ASSERT_EQ(image, want) << int(kind.type) << " " << kind.noKeyStats << " k " << k;
      TOstrakPage q(owner);
      q.Bind(k, true, 0, kind.noKeyStats);
      q.ReadFrom(image.data());
      ASSERT_EQ(q.GetEntryCount(), n);
      for (uint32_t i = 1; i <= n; ++i) {
        ASSERT_EQ(0, std::memcmp(q.GetEntryKey(i), p.GetEntryKey(i), k)) << k << " " << i;
        ASSERT_EQ(q.GetEntryPointer(i), p.GetEntryPointer(i));
        ASSERT_EQ(q.GetEntryKeyCount(i), p.GetEntryKeyCount(i));
      }
      // Entries up to one past what U holds: the last write is refused.
      const uint32_t full = 1011u / static_cast<uint32_t>(each);
      for (uint32_t i = n + 1; i <= full + 1; ++i) {
        std::vector<uint8_t> key(k, 0);
        uint32_t pos = i - 1;
        p.InsertEntry(key.data(), pos);
      }
      EXPECT_EQ(test::ErrorOf([&] { Image(p); }), OSTRAK_INDEXCORRUPT) << k;
    }
  }
}

// Inserting and deleting at random positions keeps the incremental used bytes
// equal to a full recount.
TEST(IndexPages, IncrementalUsedBytesFollowInsertsAndDeletes) {
  Env env;
  std::mt19937 rng(11);
  for (uint8_t mode = 1; mode <= 3; ++mode) {
    for (bool unique : {true, false}) {
      PageOwner owner(4096);
      TOstrakPage p(owner);
      const uint16_t k = 12;
      p.Bind(k, unique, mode, false);
      p.SetPageType(kPageLeaf);
      std::vector<std::vector<uint8_t>> keys;
      for (int step = 0; step < 300; ++step) {
        if (keys.empty() || rng() % 3 != 0) {
          std::vector<uint8_t> key(k, 0);
          for (size_t j = 0; j < rng() % k; ++j) key[j] = static_cast<uint8_t>(rng() % 2);
          if (!unique) SetLE32(&key[k - 4], static_cast<uint32_t>(step));
          auto at = std::lower_bound(keys.begin(), keys.end(), key);
          uint32_t pos = static_cast<uint32_t>(at - keys.begin());
          keys.insert(at, key);
          p.InsertEntry(key.data(), pos);
          p.CompressEntry(pos, true, false);
        } else {
          uint32_t pos = static_cast<uint32_t>(rng() % keys.size()) + 1;
          p.CompressEntry(pos, false, false);
          p.DeleteEntry(pos);
          keys.erase(keys.begin() + (pos - 1 + (pos == keys.size() ? 0 : 0)));
        }
        const int32_t incremental = p.GetUsedBytes();
        p.ComputeUsedBytes();
        ASSERT_EQ(p.GetUsedBytes(), incremental) << int(mode) << " step " << step;
      }
    }
  }
}

TEST(IndexPages, DeleteLeavesThePositionOnTheNewLast) {
  Env env;
  PageOwner owner;
  TOstrakPage p(owner);
  p.Bind(4, true, 0, false);
  Fill(p, {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}});
  uint32_t pos = 3;
  p.DeleteEntry(pos);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(p.GetEntryCount(), 2);
}

TEST(IndexPages, CapacitiesAndFullness) {
  Env env;
  PageOwner owner;  // U = 1011
  TOstrakPage p(owner);
  p.Bind(9, true, 0, false);
  p.SetPageType(kPageNode);
  EXPECT_EQ(p.GetMaxEntries(), 1011u / 17);
  p.Bind(9, true, 0, true);
  EXPECT_EQ(p.GetMaxEntries(), 1011u / 13);  // no key statistics: 4 bytes less
  p.SetPageType(kPageLeaf);
  EXPECT_EQ(p.GetMaxEntries(), 1011u / 13);
  p.SetEntryCount(77);
  EXPECT_FALSE(p.IsFull());
  p.SetEntryCount(78);
  EXPECT_TRUE(p.IsFull());

  // A compressed leaf may hold more entries than its capacity while its bytes fit.
  TOstrakPage c(owner);
  c.Bind(9, true, 1, false);
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 150; ++i) keys.push_back({0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i)});
  Fill(c, keys);
  EXPECT_GT(c.GetEntryCount(), c.GetMaxEntries());
  EXPECT_LE(c.GetUsedBytes(), 1011);
  EXPECT_FALSE(c.IsFull());
  keys.clear();
  for (int i = 0; i < 200; ++i) keys.push_back({static_cast<uint8_t>(i), 1, 1, 1, 1, 1, 1, 1, 1});
  TOstrakPage d(owner);
  d.Bind(9, true, 1, false);
  Fill(d, keys);
  EXPECT_TRUE(d.IsFull());
}

// A page shape the page tests run over: its kind, key length, uniqueness,
// compression mode, whether nodes keep key counts, and whether the page
// carries stale dup bytes.
struct PageCase {
  const char* what;
  uint8_t type;
  uint16_t k;
  bool unique;
  uint8_t mode;
  bool noKeyStats;
  bool staleDups = false;
};

// A buffer the cache hands out again still holds the bytes of the page it
// held before (up to its allocation): cleared, then read or filled, it holds
// the same entries as a new page and writes the same image.
TEST(IndexPages, ReusedBufferReadsAndFillsLikeANewOne) {
  Env env;
  const PageCase cases[] = {
      {"node with key counts", kPageNode, 9, true, 0, false},
      {"node without key counts", kPageRootNode, 9, false, 0, true},
      {"plain leaf", kPageLeaf, 12, false, 0, false},
      {"leaf, duplicate bytes", kPageLeaf, 12, true, 1, false},
      {"leaf, trailing bytes", kPageRootLeaf, 12, false, 2, false},
      {"leaf, both", kPageLeaf, 12, false, 3, false},
      {"unique leaf, both", kPageLeaf, 6, true, 3, false},
  };
  PageOwner owner(4096);
  std::mt19937 rng(5);
  for (const PageCase& c : cases) {
    std::vector<std::vector<uint8_t>> keys;
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> key(c.k, 0);
      for (size_t j = 0; j < rng() % c.k; ++j) key[j] = static_cast<uint8_t>(rng() % 3);
      if (!c.unique) SetLE32(&key[c.k - 4], static_cast<uint32_t>(i));
      keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    auto build = [&](TOstrakPage& p) {
      p.Bind(c.k, c.unique, c.mode, c.noKeyStats);
      p.SetPageType(c.type);
      for (size_t i = 0; i < keys.size(); ++i) {
        uint32_t pos = static_cast<uint32_t>(i);
        p.InsertEntry(keys[i].data(), pos);
        p.SetEntryPointer(pos, static_cast<uint32_t>(100 + i));
        p.SetEntryKeyCount(pos, static_cast<uint32_t>(7 + i));
        p.CompressEntry(pos, true, false);
      }
    };
    // A buffer full of 0xFF bytes in every part of every entry, then cleared.
    auto reused = [&](TOstrakPage& p) {
      p.Bind(40, true, 0, false);
      p.SetPageType(kPageNode);
      const std::vector<uint8_t> ones(40, 0xFF);
      for (uint32_t i = 0; i < 90; ++i) {
        uint32_t pos = i;
        p.InsertEntry(ones.data(), pos);
        p.SetEntryPointer(pos, 0xFFFFFFFF);
        p.SetEntryKeyCount(pos, 0xFFFFFFFF);
        p.SetEntryDup(pos, 0xFF);
        p.SetEntryTrail(pos, 0xFF);
      }
      p.Clear(static_cast<uint8_t>(kPhysicalOrder));
    };
    TOstrakPage fresh(owner);
    build(fresh);
    const std::vector<uint8_t> image = Image(fresh);

    TOstrakPage readNew(owner), readReused(owner);
    readNew.Bind(c.k, c.unique, c.mode, c.noKeyStats);
    readNew.ReadFrom(image.data());
    reused(readReused);
    readReused.Bind(c.k, c.unique, c.mode, c.noKeyStats);
    readReused.ReadFrom(image.data());
    ASSERT_EQ(readReused.DataSize(), readNew.DataSize()) << c.what;
    EXPECT_EQ(0, std::memcmp(readReused.Data.data(), readNew.Data.data(), readNew.DataSize())) << c.what;
    EXPECT_EQ(Image(readReused), image) << c.what;
    // Entries added after the read come into view as zeros on both.
    for (TOstrakPage* p : {&readNew, &readReused}) {
      uint32_t pos = p->GetEntryCount();
      p->InsertEntry(keys.back().data(), pos);
    }
    EXPECT_EQ(0, std::memcmp(readReused.Data.data(), readNew.Data.data(), readNew.DataSize())) << c.what;

    TOstrakPage filled(owner);
    reused(filled);
    build(filled);
    ASSERT_EQ(filled.DataSize(), fresh.DataSize()) << c.what;
    EXPECT_EQ(0, std::memcmp(filled.Data.data(), fresh.Data.data(), fresh.DataSize())) << c.what;
    EXPECT_EQ(Image(filled), image) << c.what;
  }
}

// Damaged images raise 8965 and never read outside the page.
TEST(IndexPages, DamagedImagesAreRefused) {
  Env env;
  struct Case {
    const char* what;
    uint16_t k;
    bool unique;
    uint8_t mode;
    std::vector<uint8_t> image;  // header and entries
  } cases[] = {
      {"d > k", 3, true, 1, {3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 9, 9, 9, 9, 4, 4}},
      {"t > k", 3, true, 2, {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}},
      {"t > k - 4 (mode 2)", 9, false, 2, {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}},
      {"d + t > k - 4 (mode 3)", 9, false, 3,
       {3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1, 1, 2, 4}},
      {"count overruns U", 4, true, 0, {3, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type 9", 4, true, 0, {9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"compression 7", 4, true, 7, {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"entries run past U", 4, true, 1, {3, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a damaged key size with many entries", 60000, true, 1, {3, 0xB8, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    PageOwner owner(64);
    TOstrakPage p(owner);
    p.Bind(c.k, c.unique, c.mode, false);
    std::vector<uint8_t> image = c.image;
    image.resize(64, 0);
    if (std::string(c.what) == "entries run past U") std::fill(image.begin() + 13, image.end(), 0);
    EXPECT_EQ(test::ErrorOf([&] { p.ReadFrom(image.data()); }), OSTRAK_INDEXCORRUPT) << c.what;
  }
}

// A split moves the upper half of a page's entries in one block and then
// recompresses both halves in one pass: the pages must end as copying the
// entries one at a time and recompressing entry by entry leaves them, in
// memory (pointers, key counts, dup and trail bytes), in used bytes and in
// image. One page of each kind carries stale dup bytes (shorter than the
// common prefix), which the recompression must settle as before.
// PutLeafEntry joins an insert's three steps (the entry, its record number,
// its compression upkeep): the page's bytes, count, used bytes and image come
// out as the steps leave them, for keys put at either end and between, in
// every compression and with repeated prefixes and zero tails. Any page it
// does not serve is left as it was.
TEST(IndexPages, PutLeafEntryEqualsTheInsertStepsItJoins) {
  Env env;
  std::mt19937 rng(5);
  for (uint8_t mode = 0; mode <= 3; ++mode) {
    for (bool unique : {true, false}) {
      SCOPED_TRACE(std::to_string(mode) + (unique ? " unique" : " repeated"));
      PageOwner owner(4096);
      TOstrakPage steps(owner), joined(owner);
      const uint16_t k = 10;
      for (TOstrakPage* p : {&steps, &joined}) {
        p->Bind(k, unique, mode, false);
        p->SetPageType(kPageLeaf);
      }
      std::vector<std::vector<uint8_t>> keys;
      for (uint32_t step = 0; step < 150; ++step) {
        std::vector<uint8_t> key(k, 0);
        for (size_t j = 0; j < rng() % k; ++j) key[j] = static_cast<uint8_t>(rng() % 2);
        if (!unique) SetLE32(&key[k - 4], step % 7 == 0 ? 0 : step);
        // Past the end most of the time, as appends in key order go.
        if (step % 4 != 0 && !keys.empty()) {
          key = keys.back();
          key[0] = static_cast<uint8_t>(key[0] + 1);
        }
        const auto at = std::upper_bound(keys.begin(), keys.end(), key);
        const uint32_t position = static_cast<uint32_t>(at - keys.begin());
        keys.insert(at, key);
        uint32_t pos = position;
        steps.InsertEntry(key.data(), pos);
        steps.SetEntryPointer(pos, 1000 + step);
        steps.CompressEntry(pos, true, false);
        const std::vector<uint8_t> before(joined.Data.begin(), joined.Data.begin() + joined.DataSize());
        const uint32_t put = joined.PutLeafEntry(key.data(), position, 1000 + step);
        if (mode == 0) {
          // An uncompressed leaf keeps the plain steps.
          ASSERT_EQ(put, 0u);
          ASSERT_EQ(std::vector<uint8_t>(joined.Data.begin(), joined.Data.begin() + joined.DataSize()), before);
          pos = position;
          joined.InsertEntry(key.data(), pos);
          joined.SetEntryPointer(pos, 1000 + step);
          joined.CompressEntry(pos, true, false);
        } else {
          ASSERT_EQ(put, pos) << "step " << step;
        }
        ASSERT_EQ(joined.GetEntryCount(), steps.GetEntryCount());
        ASSERT_EQ(joined.GetUsedBytes(), steps.GetUsedBytes()) << "step " << step;
        ASSERT_EQ(joined.DataSize(), steps.DataSize());
        ASSERT_EQ(0, std::memcmp(joined.Data.data(), steps.Data.data(), steps.DataSize())) << "step " << step;
      }
      EXPECT_EQ(Image(joined), Image(steps));
    }
  }
  // A node is left to the steps.
  PageOwner owner(4096);
  TOstrakPage node(owner);
  node.Bind(6, true, 3, false);
  node.SetPageType(kPageNode);
  const uint8_t key[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(node.PutLeafEntry(key, 0, 9), 0u);
  EXPECT_EQ(node.GetEntryCount(), 0);
}

TEST(IndexPages, SplitStepsEqualEntryByEntryCopies) {
  Env env;
  const PageCase cases[] = {
      {"node with key counts", kPageNode, 9, true, 0, false, false},
      {"node without key counts", kPageNode, 9, false, 0, true, false},
      {"plain leaf", kPageLeaf, 12, false, 0, false, false},
      {"leaf, duplicate bytes", kPageLeaf, 12, true, 1, false, false},
      {"leaf, trailing bytes", kPageLeaf, 12, false, 2, false, false},
      {"leaf, both", kPageLeaf, 12, false, 3, false, false},
      {"unique leaf, both", kPageLeaf, 6, true, 3, false, false},
      {"leaf, duplicate bytes, stale", kPageLeaf, 12, true, 1, false, true},
      {"leaf, both, stale", kPageLeaf, 12, false, 3, false, true},
  };
  PageOwner owner(4096);
  std::mt19937 rng(11);
  for (const PageCase& c : cases) {
    for (uint32_t n : {1u, 2u, 7u, 60u}) {
      std::vector<std::vector<uint8_t>> keys;
      for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> key(c.k, 0);
        for (size_t j = 0; j < rng() % c.k; ++j) key[j] = static_cast<uint8_t>(rng() % 3);
        if (!c.unique) SetLE32(&key[c.k - 4], i);
        keys.push_back(key);
      }
      std::sort(keys.begin(), keys.end());
      auto build = [&](TOstrakPage& p) {
        p.Bind(c.k, c.unique, c.mode, c.noKeyStats);
        p.SetPageType(c.type);
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t pos = i;
          p.InsertEntry(keys[i].data(), pos);
          p.SetEntryPointer(pos, 100 + i);
          p.SetEntryKeyCount(pos, 7 + i);
          p.CompressEntry(pos, true, false);
          if (c.staleDups && i % 3 == 2) p.SetEntryDup(pos, 0);
        }
      };
      auto fresh = [&](TOstrakPage& p) {
        p.Bind(c.k, c.unique, c.mode, c.noKeyStats);
        p.SetPageType(c.type);
      };
      auto recompress = [&](TOstrakPage& p) {
        if (c.type == kPageLeaf && c.mode != 0) {
          for (uint32_t i = 1; i <= p.GetEntryCount(); ++i) {
            const uint8_t d = c.mode == 2 ? 0 : p.CommonEntryPrefix(i - 1, i);
            p.SetEntryDup(i, d);
            if (c.mode != 1) p.SetEntryTrail(i, p.CountEntryTrail(i, d));
          }
        }
        p.ComputeUsedBytes();
      };
      const uint32_t keep = n - n / 2;
      TOstrakPage oldOne(owner), newOne(owner), oldBulk(owner), newBulk(owner);
      build(oldOne);
      build(oldBulk);
      fresh(newOne);
      fresh(newBulk);
      for (uint32_t i = keep + 1; i <= n; ++i) {
        uint32_t pos = newOne.GetEntryCount();
        newOne.InsertEntry(oldOne.GetEntryKey(i), pos);
        newOne.SetEntryPointer(pos, oldOne.GetEntryPointer(i));
        newOne.SetEntryKeyCount(pos, oldOne.GetEntryKeyCount(i));
        newOne.SetEntryDup(pos, oldOne.GetEntryDup(i));
        newOne.SetEntryTrail(pos, oldOne.GetEntryTrail(i));
      }
      oldOne.SetEntryCount(static_cast<uint16_t>(keep));
      recompress(newOne);
      recompress(oldOne);
      newBulk.AppendEntries(oldBulk, keep + 1, n - keep);
      oldBulk.SetEntryCount(static_cast<uint16_t>(keep));
      newBulk.Recompress();
      oldBulk.Recompress();
      for (auto [one, bulk, half] : {std::tuple{&oldOne, &oldBulk, "lower"}, std::tuple{&newOne, &newBulk, "upper"}}) {
        const std::string what = std::string(c.what) + ", " + std::to_string(n) + " entries, " + half + " half";
        ASSERT_EQ(bulk->GetEntryCount(), one->GetEntryCount()) << what;
        ASSERT_EQ(bulk->DataSize(), one->DataSize()) << what;
        EXPECT_EQ(0, std::memcmp(bulk->Data.data(), one->Data.data(), one->DataSize())) << what;
        EXPECT_EQ(bulk->GetUsedBytes(), one->GetUsedBytes()) << what;
        EXPECT_EQ(Image(*bulk), Image(*one)) << what;
      }
    }
  }
}

}  // namespace
}  // namespace ostrak

// The full-text parameters in the index file: stored across pages with every
// item whole on one page, read back, the engine's defaults without a chain,
// one read per cursor, and damaged chains refused.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"

namespace ostrak::testing {
namespace {

// Checks the stored form of the stop words and the two character sets by reading and patching the
// bytes of laps.idx. The header names the first page of a chain; each page has its type at byte 0,
// the next page's number at byte 7 and its data from byte 13. Store writes when its cursor closes
// on return, so the file is read only after that, and Loaded opens a new cursor to see what the
// file holds. The damage test breaks one good image in several ways.
constexpr uint32_t kPage = 1024;
// What a page holds after its 13-byte header: 1011 bytes.
constexpr uint32_t kWritable = kPage - 13;
// Where page 1 starts in the file.
constexpr uint64_t kPagesAt = 25088;

class FullTextParams : public DatabaseTest {
 protected:
  void SetUp() override { MakeLapTable(*db.Db, "laps", 3, kPage); }
  std::vector<uint8_t> IndexFile() { return folder.Read("laps.idx"); }
  // The header has one 32-bit number per index slot from byte 162; 0 means that no parameters are
  // stored.
  static uint32_t Root(const std::vector<uint8_t>& file) { return GetLE32(file.data() + 162 + 4 * kTextIndexSlot); }
  // Pages count from 1, so page 3 starts at 25088 + 2 * 1024 = 27136. Page 0 means none and must
  // not be passed.
  static uint64_t PageAt(uint32_t page) { return kPagesAt + uint64_t{kPage} * (page - 1); }
  void Patch(uint64_t offset, uint32_t value, int width = 4) {
    // Opening for both reading and writing keeps the rest of the file; writing alone would empty
    // it.
    std::fstream f(folder.File("laps.idx"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    // Low byte first, as the file stores its numbers; a width of 1 changes just a type byte.
    for (int i = 0; i < width; ++i) f.put(static_cast<char>(value >> (8 * i)));
  }
  // Stores stop words (and sets of one character each) through a cursor.
  void Store(const std::vector<std::string>& words) {
    auto c = OpenCursor(*db.Db, "laps");
    TOstrakLocaleStringList list;
    for (const std::string& w : words) list.Add(w);
    TOstrakCharSet space{}, include{};
    space.Include(' ');
    include.Include('x');
    c->SetTextIndexParams(&list, space, include);
  }
  std::vector<std::string> Loaded() {
    auto c = OpenCursor(*db.Db, "laps");
    const TOstrakLocaleStringList& list = c->GetTextIndexStopWords();
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
    return out;
  }
};

TEST_F(FullTextParams, StopWordsSpillOntoASecondPageItemByItem) {
  // 39 words of 24 letters: each takes 4 + 24 bytes, more than the first
  // page's 1011 bytes hold.
  std::vector<std::string> words;
  // In the list's (sorted) order.
  for (int i = 0; i < 39; ++i) words.push_back(std::string(1, static_cast<char>('a' + i / 26)) +
                                               std::string(1, static_cast<char>('a' + i % 26)) + std::string(22, 'w'));
  // The count and 35 words take 4 + 35 * 28 = 984 bytes. The 36th word's length still fits, up to
  // 988, but its 24 letters would end at 1012, one past the page, so they start the second page.
  Store(words);
  const std::vector<uint8_t> file = IndexFile();
  const uint32_t first = Root(file);
  ASSERT_NE(first, 0u);
  const uint8_t* page = file.data() + PageAt(first);
  EXPECT_EQ(page[0], kPageTextParams);
  const uint32_t second = GetLE32(page + 7);
  ASSERT_NE(second, 0u) << "a second page in the chain";
  // Read the stream back by the layout rule: every u32 and every run of
  // bytes whole on one page.
  const uint8_t* data = page + 13;
  uint32_t at = 0;
  bool onSecond = false;
  // Moves to the second page when n more bytes do not fit; a run that ends exactly at 1011 stays.
  // Needing a third page is a failure.
  auto room = [&](uint32_t n) {
    if (at + n <= kWritable) return;
    ASSERT_FALSE(onSecond);
    data = file.data() + PageAt(second) + 13;
    EXPECT_EQ(file[PageAt(second)], kPageTextParams);
    onSecond = true;
    at = 0;
  };
  auto u32 = [&] {
    room(4);
    const uint32_t v = GetLE32(data + at);
    at += 4;
    return v;
  };
  ASSERT_EQ(u32(), 39u);
  for (int i = 0; i < 39; ++i) {
    const uint32_t length = u32();
    ASSERT_EQ(length, 24u);
    // Asked apart from the length, since a length can end one page and its bytes begin the next.
    room(length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + at), length), words[static_cast<size_t>(i)]);
    at += length;
  }
  EXPECT_TRUE(onSecond);
  for (uint8_t member : {static_cast<uint8_t>(' '), static_cast<uint8_t>('x')}) {
    ASSERT_EQ(u32(), 32u);
    room(32);
    // A set is 32 bytes, one bit per character, lowest bit first: a space (32) is bit 0 of byte 4
    // and "x" (120) bit 0 of byte 15.
    EXPECT_EQ(data[at + member / 8], 1u << (member % 8));
    at += 32;
  }
  EXPECT_EQ(Loaded(), words);
}

TEST_F(FullTextParams, DefaultsWithoutAChainAndOneReadPerCursor) {
  ASSERT_EQ(Root(IndexFile()), 0u);
  auto c = OpenCursor(*db.Db, "laps");
  int fetches = 0;
  // The hook is called at the table's fault points; here it throws nothing and just counts.
  c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint) { ++fetches; };
  EXPECT_EQ(c->GetTextIndexStopWords().Count(), 22);
  TOstrakCharSet space{}, include{};
  c->GetTextIndexSpaceChars(space);
  c->GetTextIndexIncludeChars(include);
  EXPECT_TRUE(space.Contains(' ') && space.Contains('-'));
  EXPECT_TRUE(include.Contains('k') && !include.Contains('-'));
  c.reset();
  EXPECT_EQ(Root(IndexFile()), 0u) << "what was read is not written back";
  // Set (as creating a table does) and stored at close.
  TOstrakLocaleStringList defaults;
  TOstrakCharSet s{}, i{};
  engine.GetDefaultTextIndexParams(defaults, s, i);
  c = OpenCursor(*db.Db, "laps");
  // Giving the defaults explicitly still counts as a change, so this time closing writes a chain.
  c->SetTextIndexParams(&defaults, s, i);
  c.reset();
  ASSERT_NE(Root(IndexFile()), 0u);
  c = OpenCursor(*db.Db, "laps");
  fetches = 0;
  c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint) { ++fetches; };
  EXPECT_EQ(c->GetTextIndexStopWords().Count(), 22);
  const int afterFirst = fetches;
  EXPECT_GT(afterFirst, 0);
  c->LoadTextIndexParams();
  c->GetTextIndexStopWords();
  EXPECT_EQ(fetches, afterFirst) << "loaded once";
  // The counter is declared after the cursor and so is destroyed before it; a hook left in place
  // could use it while the cursor closes.
  c->Table()->FaultHook = nullptr;
}

TEST_F(FullTextParams, DamagedChainsAreRefused) {
  std::vector<std::string> words;
  // The number at the end keeps words apart once the letters repeat after 26. It makes ten words
  // 25 bytes long and the others 26.
  for (int i = 0; i < 39; ++i) words.push_back(std::string(24, static_cast<char>('a' + i % 26)) + std::to_string(i));
  Store(words);
  const std::vector<uint8_t> file = IndexFile();
  const uint32_t first = Root(file);
  const uint32_t second = GetLE32(file.data() + PageAt(first) + 7);
  struct Case {
    const char* what;
    uint64_t offset;
    uint32_t value;
    int width;
  };
  // Offsets are taken from the good image. On the first page the data starts with the count, and
  // the first word's length follows 4 bytes later.
  const std::vector<Case> cases = {
      {"page type not 4", PageAt(second), 1, 1},
      {"a length past the page", PageAt(first) + 13 + 4, kWritable + 1, 4},
      {"set length 33", 0, 33, 4},  // offset found below
      {"a negative count", PageAt(first) + 13, 0x80000000u, 4},
      {"a count no chain can hold", PageAt(first) + 13, 0x7FFFFFFFu, 4},
      {"a loop", PageAt(second) + 7, second, 4},
  };
  // The space set's length: where the stream's items put it.
  uint64_t setLength = 0;
  {
    uint64_t base = PageAt(first) + 13;
    uint32_t at = 0;
    // Follows the same page rule as the writer. The list sorts the words and this loop does not,
    // but the ten shorter ones land on the first page either way, so the offset agrees: 26 + 5 *
    // 30 = 176 bytes into the second page's data.
    auto room = [&](uint32_t n) {
      if (at + n > kWritable) {
        base = PageAt(second) + 13;
        at = 0;
      }
    };
    room(4);
    at += 4;
    for (const std::string& w : words) {
      room(4);
      at += 4;
      room(static_cast<uint32_t>(w.size()));
      at += static_cast<uint32_t>(w.size());
    }
    room(4);
    setLength = base + at;
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from the good image again. The stream is a temporary, closed at the end of
    // this statement, before Patch opens the file.
    std::ofstream(folder.File("laps.idx"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (std::string(k.what) == "a loop") {
      // The second page leads to itself, and the count asks for more words
      // than the stream holds.
      Patch(k.offset, k.value);
      // With the true count of 39 the reader would be done before it followed the link.
      Patch(PageAt(first) + 13, 600);
    } else {
      Patch(k.offset != 0 ? k.offset : setLength, k.value, k.width);
    }
    auto c = OpenCursor(*db.Db, "laps");
    EXPECT_EQ(EngineErrorOf([&] { c->LoadTextIndexParams(); }), OSTRAK_INDEXCORRUPT);
    // A failed read must not count as loaded, or the next call would hand out partly read
    // parameters instead of the error.
    EXPECT_FALSE(PartsOf(*c).text.ParamsLoaded());
    EXPECT_EQ(EngineErrorOf([&] { c->GetTextIndexStopWords(); }), OSTRAK_INDEXCORRUPT) << "read again";
  }
}

}  // namespace
}  // namespace ostrak::testing

// The full-text index: words as the splitter makes them, TEXTSEARCH and
// TEXTOCCURS, and slot 31's keys kept equal to a model of every record's
// distinct non-stop words through random appends, changes and deletions.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "dbengine/os/KeyEncoders.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// Puts a table with an integer, a string (field 2) and a memo (field 3) under a full-text index
// and drives it through one cursor, c, opened before each test. Searches, word splitting and
// record edits use the cursor's public calls; CoreOf and PartsOf reach below them to select
// indexes, walk pages and call the text part directly. The random test builds its model with the
// same splitter that Words wraps, so it checks how keys are maintained, while TheSplitter pins
// down the splitting itself.
class FullTextIndex : public DatabaseTest {
 protected:
  // Field numbers count from 1, so TextFields 2 and 3 are s and m. The random test's memos run to
  // 59 words and can outgrow one 256-byte block.
  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger}, {"s", kTypeString, 100}, {"m", kTypeBlob, 0, kSubTypeMemo}};
    tableShape.TextFields = {2, 3};
    tableShape.BlockSize = 256;
    CreateTestTable(*db.Db, "texts", tableShape);
    c = OpenCursor(*db.Db, "texts");
  }
  // TheSplitter sets a token filter on the engine and leaves it there; clearing it here also
  // covers a test that a fatal assertion ends early.
  void TearDown() override { engine.TextIndexTokenFilterHandler = nullptr; }
  bool Search(const std::string& words, const std::string& text) {
    return c->TextSearch("s", words.data(), static_cast<int32_t>(words.size()), text.data(),
                         static_cast<int32_t>(text.size()));
  }
  int32_t Occurs(const std::string& words, const std::string& text) {
    return c->TextOccurs("s", words.data(), static_cast<int32_t>(words.size()), text.data(),
                         static_cast<int32_t>(text.size()));
  }
  // Returns the words in the list's sorted order, not in the order of the text, so expected values
  // must be sorted too. Of words that differ only in case the first spelling stays.
  std::vector<std::string> Words(const std::string& text, bool wildcards = false) {
    TOstrakLocaleStringList list;
    c->SplitWords("texts", "s", text.data(), static_cast<int32_t>(text.size()), list, false, wildcards);
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
    return out;
  }
  // Slot 31's keys: field number, word, RecordID. The index has more
  // entries than the table has records, so its leaves are walked directly.
  std::set<std::tuple<uint16_t, std::string, uint32_t>> Keys() {
    std::set<std::tuple<uint16_t, std::string, uint32_t>> keys;
    // The selected index is state of the cursor. It is noted here and put back at the end, so that
    // a caller's position is not left on slot 31.
    const uint8_t own = c->IndexNumber();
    CoreOf(*c).SelectIndex(kTextIndexSlot);
    uint32_t page = c->GetIndexRootPage();
    TOstrakIndexTree::TPageRef ref;
    // The walk goes down through the first entry of each node to the leftmost leaf, then along the
    // leaves by their next-page links until 0. An empty index has root 0 and gives an empty set.
    while (page != 0) {
      EXPECT_TRUE(PartsOf(*c).tree.FetchPage(CoreOf(*c).Index, page, ref));
      if (ref->GetPageType() == kPageRootNode || ref->GetPageType() == kPageNode) {
        page = ref->GetEntryPointer(1);
        continue;
      }
      for (uint32_t i = 1; i <= ref->GetEntryCount(); ++i) {
        // Bytes 1 and 2 hold the field number, high byte first; the word fills bytes 3 to 63,
        // padded with zeros, and the RecordID starts at byte 64 (3 + 61).
        const uint8_t* k = ref->GetEntryKey(i);
        const std::string word(reinterpret_cast<const char*>(k + 3),
                               strnlen(reinterpret_cast<const char*>(k + 3), 61));
        // The RecordID is stored high byte first with its sign bit flipped, so that comparing
        // bytes orders it as a signed number: 5 is stored as 80 00 00 05, and the XOR gives 5
        // again.
        keys.emplace(static_cast<uint16_t>(k[1] << 8 | k[2]), word,
                     static_cast<uint32_t>(static_cast<int32_t>(GetBE32(k + 64) ^ 0x80000000u)));
      }
      page = ref->GetNextPage();
    }
    ref.Release();
    CoreOf(*c).SelectIndex(own);
    return keys;
  }
  static uint32_t GetBE32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 128 or more shifted by 24 would not fit
    // the int it is promoted to.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
  }
  std::unique_ptr<TOstrakCursor> c;
};

TEST_F(FullTextIndex, TheSplitter) {
  const std::string long70(70, 'k');
  EXPECT_EQ(Words("alpha, beta-gamma; " + long70), (std::vector<std::string>{"alpha", "beta", "gamma", long70.substr(0, 60)}));
  EXPECT_EQ(Words("al*pha be*"), (std::vector<std::string>{"al", "be", "pha"})) << "\"*\" ends words";
  EXPECT_EQ(Words("al*pha be*", true), (std::vector<std::string>{"al*pha", "be*"})) << "with wildcards it is kept";
  EXPECT_EQ(Words("Kart KART kart"), (std::vector<std::string>{"Kart"})) << "one entry per word, any case";
  // A character in neither set is dropped without ending the word.
  TOstrakLocaleStringList none;
  TOstrakCharSet space{}, include{};
  space.Include(' ');
  for (int ch = 'a'; ch <= 'z'; ++ch) include.Include(static_cast<uint8_t>(ch));
  // The hyphen is neither a space character nor an included one here, which is what joins
  // "kart-track" into one word below.
  c->SetTextIndexParams(&none, space, include);
  EXPECT_EQ(Words("kart-track go"), (std::vector<std::string>{"go", "karttrack"}));
  // A token filter that rejects words.
  engine.TextIndexTokenFilterHandler = [](const std::string&, const std::string&, const std::string& token,
                                          bool& include) { include = token.front() != 'x'; };
  EXPECT_EQ(Words("xray yankee xylo zulu"), (std::vector<std::string>{"yankee", "zulu"}));
  // The sets given above count as changed parameters, which a closing cursor would write to the
  // index file.
  PartsOf(*c).text.SetParamsChanged(false);  // nothing to store
}

TEST_F(FullTextIndex, SearchAndOccurrences) {
  const std::string text = "The kart passed the finish line; the KART stopped at the pit";
  EXPECT_TRUE(Search("finish kart", text)) << "any order, any case";
  EXPECT_TRUE(Search("the pit", text)) << "a stop word is always satisfied";
  EXPECT_TRUE(Search("when pit", text)) << "even one the text lacks";
  EXPECT_FALSE(Search("kart podium", text));
  EXPECT_TRUE(Search("", text));
  EXPECT_TRUE(Search("fin*", text));
  EXPECT_TRUE(Search("th*", text)) << "a prefix search even where the prefix is a stop word";
  EXPECT_FALSE(Search("podi*", text));
  EXPECT_EQ(Occurs("pa*", "pass pass pace"), 3) << "two words with the prefix, one twice";
  EXPECT_EQ(Occurs("kart", text), 2);
  EXPECT_EQ(Occurs("the", text), 0) << "stop words count nothing";
  // Counts add up over the words asked for: "kart" twice, in either case, and "pit" once.
  EXPECT_EQ(Occurs("kart pit", text), 3);
  const std::string long70(70, 'k');
  // The word asked for has 62 characters and the one in the text 70; they differ only after the
  // cut.
  EXPECT_TRUE(Search(long70.substr(0, 60) + "zz", long70)) << "both cut to 60 characters";
  // Through the evaluator's interface.
  IOstrakExprSource& source = *c;
  // This interface takes the field number as well as its name, each length before its pointer, and
  // the text before the words, the reverse of the cursor's own order.
  EXPECT_TRUE(source.TextSearch(2, "s", static_cast<int32_t>(text.size()), text.data(), 4, "kart"));
  EXPECT_EQ(source.TextOccurs(2, "s", static_cast<int32_t>(text.size()), text.data(), 4, "kart"), 2);
}

TEST_F(FullTextIndex, KeysFollowRandomEditsOfStringsAndMemos) {
  // "the" is a stop word, and "Kart" and "LAP" repeat other entries in another case, so many texts
  // have fewer keys than words.
  static const char* vocabulary[] = {"kart", "pit", "lap", "finish", "the", "and", "split", "tyre", "fuel", "flag",
                                     "Kart", "LAP", "podium", "a", "sector"};
  std::mt19937 random(31);
  auto text = [&](int words) {
    std::string t;
    for (int i = 0; i < words; ++i) t += std::string(vocabulary[random() % 15]) + (random() % 3 ? " " : ", ");
    return t;
  };
  struct Row {
    std::string s, m;
  };
  std::map<uint32_t, Row> rows;  // by physical record
  // The memo is cut to nothing before the new text goes in at offset 0; otherwise a shorter text
  // could leave the tail of the old one behind it.
  auto put = [&](std::vector<uint8_t>& r, const Row& row) {
    SetValue(*c, r.data(), 2, row.s);
    uint32_t size = 0;
    c->OpenBlob(3, r.data(), 2, false, true, size);
    c->TruncateBlob(3, r.data(), 0, false);
    c->PutBlob(3, r.data(), 0, row.m.data(), static_cast<uint32_t>(row.m.size()), false);
  };
  for (int step = 0; step < 160; ++step) {
    // Below five rows every step appends, which also keeps the modulo by rows.size() further down
    // from dividing by zero.
    const int op = rows.size() < 5 ? 0 : static_cast<int>(random() % 3);
    if (op == 0) {
      std::vector<uint8_t> r = NewRecord(*c, {int64_t{step}});
      // Five words take at most 40 characters with their separators, so the string always fits its
      // 100 and the model holds what is stored. One memo in four is empty outright.
      const Row row{text(1 + random() % 5), random() % 4 ? text(random() % 60) : ""};
      put(r, row);
      c->AppendRecord(r.data(), true, true, false, false, false);
      rows[TOstrakCursor::GetRecordPhysicalNo(r.data())] = row;
      continue;
    }
    auto it = rows.begin();
    std::advance(it, random() % rows.size());
    // The row is found by its physical number, so that order is selected first and the range
    // rebuilt for it before the seek.
    CoreOf(*c).SelectIndex(kPhysicalOrder);
    PartsOf(*c).view.RebuildRangeAndFilter();
    PartsOf(*c).position.SeekPhysicalRecordNumber(static_cast<int32_t>(it->first));
    PartsOf(*c).position.LoadCurrentRecord(kNoDirection);
    std::vector<uint8_t> r(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
    if (op == 1) {
      ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
      Row row = it->second;
      // Each text changes half the time, so about a quarter of the modifications write both back
      // unchanged and must leave the keys as they are.
      if (random() % 2) row.s = text(1 + random() % 5);
      if (random() % 2) row.m = text(random() % 60);
      put(r, row);
      c->ModifyRecord(r.data(), true, true, false);
      it->second = row;
    } else {
      c->DeleteRecord(r.data(), true);
      rows.erase(it);
    }
  }
  // The model: one key per distinct non-stop word of each text field.
  const TOstrakLocaleStringList& stop = c->GetTextIndexStopWords();
  std::set<std::tuple<uint16_t, std::string, uint32_t>> model;
  for (const auto& [number, row] : rows) {
    std::vector<uint8_t> r(c->GetRecordSize());
    CoreOf(*c).ReadRecordInto(number, r.data());
    // Keys carry the RecordID, while rows is keyed by physical number, so the ID has to come from
    // the stored record.
    const uint32_t id = TOstrakCursor::GetRecordID(r.data());
    for (const auto& [field, value] : {std::pair<uint16_t, const std::string*>{2, &row.s}, {3, &row.m}}) {
      for (std::string w : Words(*value)) {
        int at = 0;
        if (stop.Find(w, at)) continue;
        // Keys hold words in upper case. The cast to unsigned char is needed because toupper is
        // undefined for negative values.
        for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        model.emplace(field, w, id);
      }
    }
    // This looks at one live record at a time; only the comparison of whole sets below also finds
    // keys left behind by deleted rows.
    EXPECT_TRUE(PartsOf(*c).text.CheckRecordText(r.data(), number)) << number;
  }
  EXPECT_EQ(Keys(), model);
  // Two empty sets would be equal too and prove nothing.
  EXPECT_FALSE(model.empty());
}

TEST_F(FullTextIndex, ACommonWordKeepsItsKey) {
  AppendValues(*c, {int64_t{1}, "kart finish"});
  const uint32_t id = TOstrakCursor::GetRecordID(c->CurrentRecord());
  const uint32_t number = c->GetPhysicalRecNo();
  PartsOf(*c).table.WriteLock();
  const std::string before = "kart finish", after = "kart podium";
  // The new text comes before the old one. KART is in both and stays, FINISH goes and PODIUM is
  // added; the result tells whether there was anything to change. The stored record itself is not
  // touched.
  EXPECT_TRUE(PartsOf(*c).text.UpdateWords(2, "s", after.data(), 11, before.data(), 11, id, id, number));
  EXPECT_FALSE(PartsOf(*c).text.UpdateWords(2, "s", after.data(), 11, after.data(), 11, id, id, number)) << "nothing to do";
  PartsOf(*c).table.FlushBuffers(false, false, false, true, false);
  PartsOf(*c).table.WriteUnlock();
  EXPECT_EQ(Keys(), (std::set<std::tuple<uint16_t, std::string, uint32_t>>{{2, "KART", id}, {2, "PODIUM", id}}));
  // A key that should be there and is not: the index is damaged.
  PartsOf(*c).table.WriteLock();
  // With length 4 the new text is just "kart", and the old text claims a word, "lost", that was
  // never indexed.
  EXPECT_EQ(EngineErrorOf([&] { PartsOf(*c).text.UpdateWords(2, "s", after.data(), 4, "lost", 4, id, id, number); }),
            OSTRAK_INDEXCORRUPT);
  PartsOf(*c).table.WriteUnlock();
}

// Checking a record's words works on the full-text index and gives the
// cursor its own index back: the next step walks on in that order.
TEST_F(FullTextIndex, CheckingARecordsWordsKeepsTheCursorsIndex) {
  for (int64_t n = 1; n <= 3; ++n) AppendValues(*c, {n, "lap " + std::to_string(n)});
  c->SetToBegin();
  std::vector<uint8_t> r(c->GetRecordSize());
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  const uint8_t own = c->IndexNumber();
  EXPECT_TRUE(PartsOf(*c).text.CheckRecordText(r.data(), c->GetPhysicalRecNo()));
  EXPECT_EQ(c->IndexNumber(), own);
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  // Left on slot 31, the cursor would step from word to word instead of on to the second row.
  EXPECT_EQ(IntOf(*c, r.data(), 1), 2);
}

}  // namespace
}  // namespace ostrak::testing

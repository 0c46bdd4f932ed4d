// The locale string list: sorted without duplicates, adding many at once,
// locale order, and the pattern search.
#include "dbengine/util/LocaleStringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace ostrak {
namespace {

std::vector<std::string> Items(const TOstrakLocaleStringList& l) {
  std::vector<std::string> v;
  for (int i = 0; i < l.Count(); ++i) v.push_back(l.Strings(i));
  return v;
}

TEST(LocaleStringList, SortedWithoutDuplicates) {
  TOstrakLocaleStringList l;
  EXPECT_EQ(l.GetLocaleID(), 0u);
  EXPECT_EQ(l.Add("pear", 1), 0);
  EXPECT_EQ(l.Add("apple", 2), 0);
  EXPECT_EQ(l.Add("fig", 3), 1);
  EXPECT_EQ(l.Add("APPLE", 9), 0);  // equal ignoring case: the existing entry
  EXPECT_EQ(Items(l), (std::vector<std::string>{"apple", "fig", "pear"}));
  EXPECT_EQ(l.Objects(0), 2);
  l.SetObject(0, l.Objects(0) + 1);
  EXPECT_EQ(l.Objects(0), 3);

  int index = -1;
  EXPECT_TRUE(l.Find("FIG", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(l.Find("grape", index));
  EXPECT_EQ(index, 2);

  index = 0;
  EXPECT_TRUE(l.FindFrom("pe", index, 2));
  EXPECT_EQ(index, 2);
  index = 0;
  EXPECT_TRUE(l.FindFrom("fi", index, 2));
  EXPECT_EQ(index, 1);
  index = 2;
  EXPECT_FALSE(l.FindFrom("fi", index, 2));  // the search starts at the given index
  EXPECT_EQ(index, 2);

  TOstrakLocaleStringList copy;
  copy.Assign(l);
  EXPECT_TRUE(SameStringLists(0, &l, &copy));
  copy.Delete(1);
  EXPECT_FALSE(SameStringLists(0, &l, &copy));
  EXPECT_THROW(copy.Delete(5), platform::Exception);
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

// Adding many at once gives what adding them one by one gives: entries
// already present and first spellings stay; values merge only when asked.
TEST(LocaleStringList, AddAllMatchesAddingOneByOne) {
  const std::vector<TOstrakLocaleStringList::TEntry> batch = {
      {"kart", 1}, {"Pit", 2}, {"pit", 3}, {"KART", 4}, {"apex", 5}};
  TOstrakLocaleStringList kept, merged, oneByOne;
  for (TOstrakLocaleStringList* l : {&kept, &merged, &oneByOne}) l->Add("Kart", 10);
  kept.AddAll(batch);
  merged.AddAll(batch, [](intptr_t a, intptr_t b) { return a + b; });
  for (const auto& e : batch) oneByOne.Add(e.text, e.value);
  EXPECT_EQ(Items(kept), (std::vector<std::string>{"apex", "Kart", "Pit"}));
  EXPECT_EQ(Items(kept), Items(oneByOne));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kept.Objects(i), oneByOne.Objects(i)) << i;
  EXPECT_EQ(Items(merged), Items(kept));
  EXPECT_EQ(merged.Objects(1), 15);  // 10 + 1 + 4
  EXPECT_EQ(merged.Objects(2), 5);   // 2 + 3
}

TEST(LocaleStringList, LocaleOrderAndSort) {
  TOstrakLocaleStringList l;
  for (const char* s : {"Muffe", "M\xFCller", "Mueller", "Mzz"}) l.Add(s);
  // Locale 0: bytes, upper-case fold; 0xFC sorts after every ASCII letter.
  EXPECT_EQ(Items(l), (std::vector<std::string>{"Mueller", "Muffe", "Mzz", "M\xFCller"}));
  l.SetLocaleID(66567);  // no re-sort until asked
  EXPECT_EQ(l.Strings(3), "M\xFCller");
  l.Sort();
  EXPECT_EQ(Items(l), (std::vector<std::string>{"Mueller", "M\xFCller", "Muffe", "Mzz"}));
  int index;
  // Mueller and Müller are now equal; both stay, and a search lands on one.
  EXPECT_TRUE(l.Find("MUELLER", index));
  EXPECT_LE(index, 1);
  const int added = l.Add("m\xFC" "ller");
  EXPECT_LE(added, 1);
  EXPECT_EQ(l.Count(), 4);

  TOstrakLocaleStringList a, b;
  for (const char* s : {"x", "y"}) a.Add(s), b.Add(s);
  EXPECT_TRUE(SameStringLists(0, nullptr, nullptr));
  EXPECT_FALSE(SameStringLists(0, &a, nullptr));
  EXPECT_FALSE(SameStringLists(0, nullptr, &b));
  TOstrakLocaleStringList e1, e2;
  EXPECT_TRUE(SameStringLists(0, &e1, &e2));
}

// Taking another list's texts gives what adding them one by one gives, in
// order and without values, whether the source is already in the target's
// order, in another locale's, relabelled without a re-sort, or holding
// entries the target's locale counts as equal.
TEST(LocaleStringList, AssignTextsMatchesAddingOneByOne) {
  const std::vector<const char*> words = {"Muffe", "M\xFCller", "Mueller", "Mzz", "apex"};
  struct Case {
    const char* name;
    uint32_t sourceLocale, relabel, targetLocale;
    bool sort;
  };
  const Case cases[] = {
      {"same locale", 0, 0, 0, false},
      {"same locale 66567", 66567, 66567, 66567, false},
      {"other locale", 0, 0, 66567, false},
      {"relabelled, not re-sorted", 0, 66567, 66567, false},
      {"equal entries kept by a re-sort", 0, 66567, 66567, true},
  };
  for (const Case& c : cases) {
    TOstrakLocaleStringList source;
    source.SetLocaleID(c.sourceLocale);
    intptr_t value = 1;
    for (const char* w : words) source.Add(w, value++);
    source.SetLocaleID(c.relabel);
    if (c.sort) source.Sort();
    TOstrakLocaleStringList taken, oneByOne;
    for (TOstrakLocaleStringList* l : {&taken, &oneByOne}) {
      l->SetLocaleID(c.targetLocale);
      l->Add("stale", 7);
    }
    taken.AssignTexts(source);
    oneByOne.Clear();
    for (int i = 0; i < source.Count(); ++i) oneByOne.Add(source.Strings(i));
    EXPECT_EQ(Items(taken), Items(oneByOne)) << c.name;
    for (int i = 0; i < taken.Count(); ++i) EXPECT_EQ(taken.Objects(i), 0) << c.name << " " << i;
  }
  TOstrakLocaleStringList self;
  self.Add("b", 2);
  self.Add("a", 1);
  self.AssignTexts(self);
  EXPECT_EQ(Items(self), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(self.Objects(0) + self.Objects(1), 0);
}

TEST(LocaleStringList, FindPattern) {
  TOstrakLocaleStringList l;
  l.Add("ab*");
  l.Add("x");
  int index = -1;
  EXPECT_TRUE(l.FindPattern("abc", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(l.FindPattern("AB", index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(l.FindPattern("a", index));
  EXPECT_TRUE(l.FindPattern("x", index));
  EXPECT_EQ(index, 1);

  // Entries sharing the pattern's prefix used to lead the search past it.
  TOstrakLocaleStringList m;
  for (const char* s : {"ab*", "abc", "abz"}) m.Add(s);
  EXPECT_TRUE(m.FindPattern("abd", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(m.FindPattern("abz", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(m.FindPattern("aa", index));

  // A lone "*" matches only the same one-character text.
  TOstrakLocaleStringList star;
  star.Add("*");
  EXPECT_TRUE(star.FindPattern("*", index));
  EXPECT_FALSE(star.FindPattern("abc", index));
  EXPECT_FALSE(star.FindPattern("", index));
}

}  // namespace
}  // namespace ostrak

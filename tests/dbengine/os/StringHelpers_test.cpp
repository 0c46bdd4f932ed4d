// String, buffer and path helpers (both path delimiters) and destination
// capacities.
#include "dbengine/os/StringHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbengine/os/OsLocale.h"

namespace ostrak {
namespace {

TEST(StringHelpers, TokensAndSplitting) {
  // ExtractToken moves the text before the first separator into token and leaves the text after it
  // in s. With no separator found, the whole text is the token and s becomes empty.
  std::string s = "abc", token;
  ExtractToken(s, ",", token);
  EXPECT_EQ(token, "abc");
  EXPECT_EQ(s, "");
  s = "a,b";
  ExtractToken(s, ",", token);
  EXPECT_EQ(token, "a");
  EXPECT_EQ(s, "b");
  s = "a::b::c";
  ExtractToken(s, "::", token);
  EXPECT_EQ(token, "a");
  EXPECT_EQ(s, "b::c");
  // An empty separator never matches, so the text is taken whole.
  s = "a,b";
  ExtractToken(s, "", token);
  EXPECT_EQ(token, "a,b");
  EXPECT_EQ(s, "");

  // The old entry shows that SplitToStrings replaces the list instead of adding to it.
  std::vector<std::string> list = {"stale"};
  SplitToStrings("a,,b", ",", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  // Leading and inner separators produce empty items, but a trailing one does not: "a,b," gives
  // two items, while "a,,b" gives three.
  SplitToStrings("a,b,", ",", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  SplitToStrings(",a", ",", list);
  EXPECT_EQ(list, (std::vector<std::string>{"", "a"}));
  SplitToStrings("", ",", list);
  EXPECT_TRUE(list.empty());
}

TEST(StringHelpers, EngineStrings) {
  std::string r;
  PadLeft("7", 3, '0', r);
  EXPECT_EQ(r, "007");
  // Padding only lengthens: text already wider than the requested width is kept whole.
  PadLeft("1234", 3, '0', r);
  EXPECT_EQ(r, "1234");
  ReplicateStr("ab", 3, r);
  EXPECT_EQ(r, "ababab");
  ReplicateStr("ab", 0, r);
  EXPECT_EQ(r, "");
  LeftStr("abc", 2, r);
  EXPECT_EQ(r, "ab");
  LeftStr("abc", 9, r);
  EXPECT_EQ(r, "abc");
  LeftStr("abc", -1, r);
  EXPECT_EQ(r, "");
  RightStr("abc", 2, r);
  EXPECT_EQ(r, "bc");
  RightStr("abc", 9, r);
  EXPECT_EQ(r, "abc");
  // Positions count from 1, so start 2 with length 3 takes "bcd". A start of 0 acts like 1 without
  // shortening the count, and a length running past the end is cut there.
  MidStr("abcdef", 2, 3, r);
  EXPECT_EQ(r, "bcd");
  MidStr("abcdef", 0, 2, r);
  EXPECT_EQ(r, "ab");
  MidStr("abcdef", 5, 10, r);
  EXPECT_EQ(r, "ef");
  MidStr("abcdef", 7, 1, r);
  EXPECT_EQ(r, "");
  // Search results also count from 1, which leaves 0 free to mean not found.
  EXPECT_EQ(SubStrPos("b", "abcb"), 2);
  EXPECT_EQ(LastPos("b", "abcb"), 4);
  // LastPos accepts overlapping matches: "aa" occurs in "aaa" at 1 and at 2.
  EXPECT_EQ(LastPos("aa", "aaa"), 2);
  EXPECT_EQ(SubStrPos("x", "abc"), 0);
  EXPECT_EQ(LastPos("", "abc"), 0);
  RemoveLineBreaks("a\r\nb\nc\r", r);
  EXPECT_EQ(r, "abc");

  UndoubleQuoteChars('\'', "it''s", r);
  EXPECT_EQ(r, "it's");
  UndoubleQuoteChars('\'', "''''", r);
  EXPECT_EQ(r, "''");
  // Pairs collapse from left to right and an unpaired quote stays, so three quotes become two: one
  // from the pair and the odd one.
  UndoubleQuoteChars('\'', "'''", r);
  EXPECT_EQ(r, "''");
  UndoubleQuoteChars('"', "a\"\"b''c", r);
  EXPECT_EQ(r, "a\"b''c");
  // Quote character 0 collapses doubled quotes of both kinds. The two must be the same character,
  // so the mixed pair at the end is untouched.
  UndoubleQuoteChars(0, "a\"\"b''c'\"", r);
  EXPECT_EQ(r, "a\"b'c'\"");

  CharSet set;
  // A set drops duplicates and is written out in unsigned byte order, which puts 0xFF last.
  StrToCharSet("zaa\x01\xFF", set);
  CharSetToStr(set, r);
  EXPECT_EQ(r, "\x01" "az\xFF");
  // The explicit length keeps the leading zero character, where a plain literal would end at once.
  // The result also shows that the earlier members of the set are gone.
  StrToCharSet(std::string("\0a", 2), set);
  CharSetToStr(set, r);
  EXPECT_EQ(r, "a");  // character 0 is never written out
}

TEST(StringHelpers, ZeroTerminatedBuffers) {
  char t[] = "xxabcxx";
  StrTrimLeftChar(t, 'x');
  EXPECT_STREQ(t, "abcxx");
  StrTrimRightChar(t, 'x');
  EXPECT_STREQ(t, "abc");
  char u[] = "--a-b--";
  StrTrimChar(u, '-');
  EXPECT_STREQ(u, "a-b");
  char all[] = "xxx";
  StrTrimChar(all, 'x');
  EXPECT_STREQ(all, "");

  char d[32];
  EXPECT_TRUE(StrLeft("abc", 2, d, sizeof d));
  EXPECT_STREQ(d, "ab");
  EXPECT_TRUE(StrRight("abc", 2, d, sizeof d));
  EXPECT_STREQ(d, "bc");
  // A count beyond the text yields an empty string here, whereas RightStr returns the whole text.
  // The call still reports success.
  EXPECT_TRUE(StrRight("abc", 5, d, sizeof d));
  EXPECT_STREQ(d, "");
  // A count of 0 still writes one copy, unlike ReplicateStr, which returns an empty string.
  EXPECT_TRUE(StrRepeat("ab", 0, d, sizeof d));
  EXPECT_STREQ(d, "ab");
  EXPECT_TRUE(StrRepeat("ab", 3, d, sizeof d));
  EXPECT_STREQ(d, "ababab");
  EXPECT_EQ(StrPosIndex("cd", "abcdcd"), 3);
  EXPECT_EQ(StrPosIndex("x", "abc"), 0);
  // Matches counted here do not overlap: "aaaaa" holds two "aa" and one letter left over.
  EXPECT_EQ(StrCountOccurrences("aa", "aaaaa"), 2);
  EXPECT_EQ(StrCountOccurrences("", "abc"), 0);

  // Two matches become "b" and the last "a" stays, giving 3 characters; the terminator is not
  // counted.
  EXPECT_EQ(StrReplacedLength("aa", "b", "aaaaa"), 3u);
  EXPECT_TRUE(StrReplaceAll("aa", "b", "aaaaa", d, sizeof d));
  EXPECT_STREQ(d, "bba");
  // Replaced text is not scanned again, so a replacement that contains the search text does not
  // loop.
  EXPECT_TRUE(StrReplaceAll("x", "x", "axa", d, sizeof d));
  EXPECT_STREQ(d, "axa");
  EXPECT_EQ(StrReplacedLength("", "zz", "abc"), 3u);
  EXPECT_TRUE(StrReplaceAll("", "zz", "abc", d, sizeof d));
  EXPECT_STREQ(d, "abc");
}

// Every writing routine stops at the capacity, terminates, and reports the cut.
TEST(StringHelpers, DestinationCapacitiesAreRespected) {
  struct Call {
    const char* name;
    bool (*run)(char*, size_t);
    const char* full;
  } calls[] = {
      {"StrLeft", [](char* d, size_t n) { return StrLeft("abcdefgh", 6, d, n); }, "abcdef"},
      {"StrRight", [](char* d, size_t n) { return StrRight("abcdefgh", 6, d, n); }, "cdefgh"},
      {"StrRepeat", [](char* d, size_t n) { return StrRepeat("abc", 3, d, n); }, "abcabcabc"},
      {"StrReplaceAll", [](char* d, size_t n) { return StrReplaceAll("b", "XYZ", "abcb", d, n); },
       "aXYZcXYZ"},
  };
  for (const Call& c : calls) {
    const size_t full = std::strlen(c.full);
    for (size_t cap = 0; cap <= full + 2; ++cap) {
      // The eight extra bytes act as a guard zone: the routine is told only cap, so a changed '#'
      // beyond it reveals an overrun.
      std::vector<char> buf(cap + 8, '#');
      const bool ok = c.run(buf.data(), cap);
      // Success needs one byte more than the text for the terminator. "abcdef" fails at capacity
      // 6, leaving "abcde", and fits at 7.
      EXPECT_EQ(ok, cap > full) << c.name << " capacity " << cap;
      for (size_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << c.name << " " << cap;
      // With capacity 0 not even a terminator is written, so the buffer must not be read as a
      // string.
      if (cap > 0) {
        const size_t kept = std::min(full, cap - 1);
        EXPECT_EQ(std::string(buf.data()), std::string(c.full, kept)) << c.name << " " << cap;
      }
    }
  }
  // Sized as callers size it, StrReplaceAll always fits.
  std::mt19937 rng(4);
  for (int i = 0; i < 500; ++i) {
    std::string src;
    for (int n = int(rng() % 20); n > 0; --n) src += "ab"[rng() % 2];
    const char* olds[] = {"a", "ab", "ba", "bb"};
    const char* news[] = {"", "x", "xyz"};
    const char* o = olds[rng() % 4];
    const char* nw = news[rng() % 3];
    std::vector<char> dst(StrReplacedLength(o, nw, src.c_str()) + 1);
    ASSERT_TRUE(StrReplaceAll(o, nw, src.c_str(), dst.data(), dst.size()));
    // Equality proves the computed length is exact; a mere upper bound would pass the previous
    // check but fail here.
    ASSERT_EQ(std::strlen(dst.data()), dst.size() - 1);
  }
}

TEST(StringHelpers, PathsWithBothDelimiters) {
  using Fn = void (*)(std::string_view, std::string&);
  // The singular removers take one delimiter and the plural ones take a whole mixed run. Blanks
  // around a name go first, and a blank name stays empty instead of turning into a lone delimiter.
  struct Case {
    const char* name;
    Fn fn;
    const char* in;
    const char* out;
  } cases[] = {
      {"Normalize", NormalizePathDelimiters, "a\\b/c\\", "a/b/c/"},
      {"IncludeTrailing", IncludeTrailingPathDelimiter, "", ""},
      {"IncludeTrailing", IncludeTrailingPathDelimiter, "   ", ""},
      {"IncludeTrailing", IncludeTrailingPathDelimiter, " /data ", "/data/"},
      {"IncludeTrailing", IncludeTrailingPathDelimiter, "/data/", "/data/"},
      {"IncludeTrailing", IncludeTrailingPathDelimiter, "c:\\data\\", "c:\\data\\"},
      {"RemoveTrailing", RemoveTrailingPathDelimiter, " /data// ", "/data/"},
      {"RemoveTrailing", RemoveTrailingPathDelimiter, "c:\\data\\", "c:\\data"},
      {"RemoveLeading", RemoveLeadingPathDelimiter, "\\\\data", "\\data"},
      {"RemoveTrailings", RemoveTrailingPathDelimiters, "/data/\\/", "/data"},
      {"RemoveLeadings", RemoveLeadingPathDelimiters, "/\\/data/", "data/"},
      {"Trim", TrimPathDelimiters, "\\memory\\", "memory"},
      {"Trim", TrimPathDelimiters, " //a/b// ", "a/b"},
      {"Trim", TrimPathDelimiters, "/", ""},
  };
  for (const Case& c : cases) {
    // The old content must be gone even when the expected result is empty.
    std::string r = "stale";
    c.fn(c.in, r);
    EXPECT_EQ(r, c.out) << c.name << "(" << c.in << ")";
  }

  std::string r;
  // Only a dot after the last delimiter starts an extension, so the one in the directory name is
  // left alone.
  RemoveFileExt("C:\\data.old\\table", "", r);
  EXPECT_EQ(r, "C:\\data.old\\table");
  RemoveFileExt("/data.old/table", "", r);
  EXPECT_EQ(r, "/data.old/table");
  // A given extension is removed only if it matches, ignoring case; an empty one removes whatever
  // last extension there is.
  RemoveFileExt("table.DAT", ".dat", r);
  EXPECT_EQ(r, "table");
  RemoveFileExt("table.DAT", ".idx", r);
  EXPECT_EQ(r, "table.DAT");
  RemoveFileExt("/d/table.x.dat", "", r);
  EXPECT_EQ(r, "/d/table.x");
  // A matching old extension is swapped for the new one, while a different one is kept and the new
  // one added after it.
  AppendFileExt(" table.DAT ", ".dat", ".idx", r);
  EXPECT_EQ(r, "table.idx");
  AppendFileExt("table", ".dat", ".idx", r);
  EXPECT_EQ(r, "table.idx");
  AppendFileExt("table.old", ".dat", ".idx", r);
  EXPECT_EQ(r, "table.old.idx");
  ExtractBaseFileName("c:\\db\\Cust.DAT", ".dat", r);
  EXPECT_EQ(r, "Cust");
  ExtractBaseFileName("/db/cust.dat", "", r);
  EXPECT_EQ(r, "cust");
  // The drive colon ends the path part just as a slash does, and ".idx" does not match, so ".dat"
  // stays.
  ExtractBaseFileName("c:cust.dat", ".idx", r);
  EXPECT_EQ(r, "cust.dat");

  // A dot alone does not make a path; a colon or either slash does.
  EXPECT_FALSE(ContainsPath("customers"));
  EXPECT_FALSE(ContainsPath("Memory"));
  EXPECT_FALSE(ContainsPath("cust.dat"));
  EXPECT_TRUE(ContainsPath("c:customers"));
  EXPECT_TRUE(ContainsPath(".\\customers"));
  EXPECT_TRUE(ContainsPath("./customers"));
  EXPECT_TRUE(ContainsPath("data/customers"));
  EXPECT_TRUE(ContainsPath("Memory\\tmp"));

  EXPECT_TRUE(IsMemoryDatabaseName("\\memory\\"));
  EXPECT_TRUE(IsMemoryDatabaseName("/MEMORY/"));
  EXPECT_TRUE(IsMemoryDatabaseName("Memory"));
  EXPECT_FALSE(IsMemoryDatabaseName("Memory\\tmp"));
  EXPECT_FALSE(IsMemoryDatabaseName("Memory2"));
  // The answer of trimming the name with TrimPathDelimiters first, blanks
  // and delimiters mixed at either end.
  for (const char* name : {" / memory / ", "//Memory", " \\ /memory", "memory /x", "/ memory", "memory/ ", "",
                           "/", " ", " /", "mem ory", "\tmemory\t", "/ /memory/ /", "x/memory"}) {
    std::string trimmed;
    TrimPathDelimiters(name, trimmed);
    // The expected value is computed by the longer route, so this pins agreement between the two
    // for each name, not a fixed answer.
    EXPECT_EQ(IsMemoryDatabaseName(name), CompareTextIgnoreCase(trimmed, "Memory") == 0) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace ostrak

// The settings store: texts read back as written, also hand-edited ones the
// INI library would split or cut; the file's modes; a file that cannot be
// read is reported once and never written; the reading rule of the source.
#include "platform/settings/SettingsStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/TempFolder.h"

namespace {

using platform::SettingsStore;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are written before a store opens the path.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// If stat fails, the zeroed struct gives mode 0, which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Values with characters that INI syntax may treat specially: separators, quotes, backslashes,
// blanks at the ends, a leading @, an equals sign and text outside ASCII.
const std::vector<std::pair<std::string, std::string>> kAwkwardValues = {
    {"usbDecoder", "/dev/a;/dev/b,/dev/c"},
    {"pathDB", "C:\\corse\\\"archivio\""},
    {"addrMaster", "  blank at both ends "},
    {"stampante", "Città – ufficio €"},
    {"pathStampe", "@at the start"},
    {"addrServer", "a = b"},
    {"empty", ""}};

// Neither the folder nor the file is made by the test, so the store has to create both with
// private modes. Values are read twice, from the store that wrote them and from a second one.
TEST(SettingsStore, NewFileIsPrivateAndValuesReadBackAsWritten) {
  korvextest::TempFolder tmp;
  const std::string path = tmp.Path("Tarnquil/KorvexFree.ini");
  {
    SettingsStore store(path);
    EXPECT_EQ(store.LoadError(), "");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(tmp.Path("Tarnquil")), 0700u);
    for (const auto& [k, v] : kAwkwardValues) ASSERT_TRUE(store.SetString(k, v)) << k;
    ASSERT_TRUE(store.SetBool("ArchRemoto", true));
    ASSERT_TRUE(store.SetInt("istanza", -7));
    for (const auto& [k, v] : kAwkwardValues) EXPECT_EQ(store.Get(k), v) << k;
    // Checked again after the writes, because saving must not loosen the mode, for example by
    // putting a new file in the place of the first.
    EXPECT_EQ(ModeOf(path), 0600u);
  }
  // The first store is gone by now, so these answers can only come from the file.
  SettingsStore again(path);
  for (const auto& [k, v] : kAwkwardValues) EXPECT_EQ(again.Get(k), v) << k;
  EXPECT_EQ(again.Get("ArchRemoto"), "true");
  EXPECT_EQ(again.Get("istanza"), "-7");
  EXPECT_NE(ReadFile(path).find("ArchRemoto=true\n"), std::string::npos);
  // An absent key gives nullopt, which keeps it distinct from a key stored with an empty value.
  EXPECT_EQ(again.Get("missing"), std::nullopt);
}

TEST(SettingsStore, HandEditedValuesKeepTheirTextAcrossWrites) {
  korvextest::TempFolder tmp;
  const std::string path = tmp.Path("s.ini");
  // The last entry repeats a key inside a section. Get must answer with the entry above the first
  // section header, not with this later one.
  WriteFile(path,
            "usbDecoder=/dev/a;/dev/b,/dev/c\n"
            "; a comment\n"
            "stampante=Città, sala 2\n"
            "[Imposta]\n"
            "usbDecoder=not the root one\n");
  SettingsStore store(path);
  ASSERT_EQ(store.LoadError(), "");
  EXPECT_EQ(store.Get("usbDecoder"), "/dev/a;/dev/b,/dev/c");
  EXPECT_EQ(store.Get("stampante"), "Città, sala 2");
  // Writing an unrelated key is what puts the other values at risk: they must come through the
  // save uncut, which the second store checks from disk.
  ASSERT_TRUE(store.SetString("lingua", "2"));
  SettingsStore reread(path);
  EXPECT_EQ(reread.Get("usbDecoder"), "/dev/a;/dev/b,/dev/c");
  EXPECT_EQ(reread.Get("stampante"), "Città, sala 2");
  EXPECT_EQ(reread.Get("lingua"), "2");
}

TEST(SettingsStore, FileThatCannotBeReadIsReportedAndLeftAlone) {
  korvextest::TempFolder tmp;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The NUL case gives its length, 11 bytes, because a string built from the bare literal would
  // end at the NUL after 8.
  for (const Case& c : {Case{"not UTF-8", "pathDB=\xff\xfe\n"},
                        Case{"NUL byte", std::string("pathDB=a\0b\n", 11)},
                        Case{"open section", "[General\npathDB=x\n"},
                        Case{"line without =", "pathDB x\n"}}) {
    const std::string path = tmp.Path("bad.ini");
    WriteFile(path, c.bytes);
    SettingsStore store(path);
    EXPECT_NE(store.LoadError().find(path), std::string::npos) << c.name;
    EXPECT_EQ(store.Get("pathDB"), std::nullopt) << c.name;
    // A write must be refused here: saving would replace text that the store could not take in,
    // and the user would lose it. The next check compares the file byte for byte.
    EXPECT_FALSE(store.SetString("pathDB", "y")) << c.name;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
  }
  // A folder where the file should be cannot be read either (root reads
  // files whatever their mode, so modes would not show it).
  ::mkdir(tmp.Path("dir.ini").c_str(), 0700);
  SettingsStore store(tmp.Path("dir.ini"));
  EXPECT_NE(store.LoadError().find("dir.ini"), std::string::npos);
}

TEST(SettingsSource, ReadingRuleAndOneReportPerKey) {
  platform::MemorySettings s;
  std::vector<std::string> reported;
  s.SetWrongFormHook([&](const std::string& key) { reported.push_back(key); });
  struct IntCase {
    const char* value;
    int expected;
  };
  // The default, 5, is the expected result of no well-formed case, so a 5 always shows a fallback.
  // 2147483648 is one above the largest 32-bit value and falls back instead of wrapping.
  for (const IntCase& c : {IntCase{" 42 ", 42}, IntCase{"+7", 7}, IntCase{"-2147483648", INT32_MIN},
                           IntCase{"2147483648", 5}, IntCase{"+-1", 5}, IntCase{"x", 5},
                           IntCase{"", 5}, IntCase{"1.5", 5}}) {
    s.Set("n", c.value);
    EXPECT_EQ(s.GetInt("n", 5), c.expected) << c.value;
  }
  struct BoolCase {
    const char* value;
    bool def, expected;
  };
  // Each well-formed value has the opposite default, so returning the default would fail. The two
  // wrong forms expect their default, once false and once true.
  for (const BoolCase& c : {BoolCase{"TRUE", false, true}, BoolCase{"False", true, false},
                            BoolCase{"1", false, true}, BoolCase{"0", true, false},
                            BoolCase{"yes", false, false}, BoolCase{"no", true, true}}) {
    s.Set("b", c.value);
    EXPECT_EQ(s.GetBool("b", c.def), c.expected) << c.value;
  }
  // Key n had five wrong values and b two, yet each is reported once; setting a new value does not
  // make the key report again.
  EXPECT_EQ(reported, (std::vector<std::string>{"n", "b"}));
  EXPECT_EQ(s.WrongFormCount(), 2u);
  // An absent key takes the default without counting as a wrong form.
  EXPECT_EQ(s.GetInt("absent", 9), 9);
  EXPECT_EQ(s.WrongFormCount(), 2u);
}

}  // namespace

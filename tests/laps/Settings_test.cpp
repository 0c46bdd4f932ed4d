// The data module's settings: defaults, clamps and wrong forms, and the two
// folders under the XDG data folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "laps/DataBSettings.h"
#include "laps/DataFolders.h"
#include "platform/SettingKeys.h"
#include "tests/support/TempFolder.h"

namespace {

using laps::TDataBSettings;

// Feeds settings from memory to ReadDataBSettings and DetermineFolders and compares the structure
// they fill. Each case starts with a fresh store and result, so no value carries over from one to
// the next. The folder test also depends on XDG_DATA_HOME, which it sets before asking for any
// path.
TEST(Settings, DefaultsClampsAndWrongForms) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: not set
    int tMinimo, istanza;
    bool archRemoto;
    bool reported;
  };
  // Out of range and malformed are treated differently: tMinimo 75 becomes 59 and -3 becomes 0
  // without a report, while "x" gives 0 and is reported. For istanza, -3 counts as malformed, yet
  // a leading blank is accepted.
  for (const Case& c : {Case{"tMinimo", nullptr, 0, 0, false, false},
                        Case{"tMinimo", "75", 59, 0, false, false},
                        Case{"tMinimo", "-3", 0, 0, false, false},
                        Case{"tMinimo", "x", 0, 0, false, true},
                        Case{"istanza", "-3", 0, 0, false, true},
                        Case{"istanza", " 7", 0, 7, false, false},
                        Case{"ArchRemoto", "TRUE", 0, 0, true, false},
                        Case{"ArchRemoto", "1", 0, 0, true, false},
                        Case{"ArchRemoto", "yes", 0, 0, false, true}}) {
    platform::MemorySettings s;
    std::vector<std::string> reported;
    // The hook must be in place before the first read, or that read's report would be lost.
    s.SetWrongFormHook([&](const std::string& key) { reported.push_back(key); });
    if (c.value) s.Set(c.key, c.value);
    TDataBSettings out;
    laps::ReadDataBSettings(s, out);
    laps::ReadDataBSettings(s, out);  // a second read reports nothing new
    const std::string label = std::string(c.key) + "=" + (c.value ? c.value : "(none)");
    EXPECT_EQ(out.tMinimo, c.tMinimo) << label;
    EXPECT_EQ(out.istanza, c.istanza) << label;
    EXPECT_EQ(out.ArchRemoto, c.archRemoto) << label;
    // The whole list is compared, so a repeated report or one for another key fails too.
    EXPECT_EQ(reported, c.reported ? std::vector<std::string>{c.key} : std::vector<std::string>{})
        << label;
  }
  platform::MemorySettings empty;
  TDataBSettings out;
  laps::ReadDataBSettings(empty, out);
  EXPECT_EQ(out.lunghezza, 0);
  EXPECT_FALSE(out.client || out.manpit);
  // The joined text is empty only if all five parts are.
  EXPECT_EQ(out.pathStampe + out.addrMaster + out.stampante + out.stampanteT + out.stampanteGara, "");
}

TEST(Settings, FoldersLieUnderTheDataLocation) {
  korvextest::TempFolder tmp;
  setenv("XDG_DATA_HOME", tmp.Path("share").c_str(), 1);
  EXPECT_EQ(laps::DataFolder(), tmp.Path("share") + "/Tarnquil/KorvexSplindar/");
  EXPECT_EQ(laps::DefaultArchiveFolder(), tmp.Path("share") + "/Tarnquil/Korvex5/");
  struct Case {
    const char* pathDB;
    std::string archive;
  };
  // An empty value and "DEFAULT" select the default folder; other text is taken as it stands, with
  // no slash added to /srv/korvex5.
  for (const Case& c : {Case{"", laps::DefaultArchiveFolder()},
                        Case{"DEFAULT", laps::DefaultArchiveFolder()},
                        Case{"No", "No"},
                        Case{"/srv/korvex5", "/srv/korvex5"}}) {
    platform::MemorySettings s;
    s.Set(platform::kPathDBKey, c.pathDB);
    TDataBSettings out;
    laps::DetermineFolders(s, out);
    EXPECT_EQ(out.archiveFolder, c.archive) << c.pathDB;
    // pathDB keeps the text as set, even where archiveFolder was replaced by the default.
    EXPECT_EQ(out.pathDB, c.pathDB);
    EXPECT_EQ(out.dataFolder, laps::DataFolder());
  }
  EXPECT_TRUE(laps::PathDBIs("nO", "no"));
  // The whole word must match apart from case; a shared beginning is not enough.
  EXPECT_FALSE(laps::PathDBIs("none", "no"));
}

}  // namespace

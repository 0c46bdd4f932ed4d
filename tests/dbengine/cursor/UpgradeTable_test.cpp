// The upgrade of older tables: tables of versions 0, 3, 4 and 5 written by
// the test writer come out as current tables holding the writer's values
// (BLOBs with stamps 1 to 6, scaled decimals at their scale, defaults in the
// engine's text forms, a reserved name renamed, a non-unique primary kept as
// a secondary index) that verify as sound; current tables, damaged and
// encrypted older tables, a missing BLOB file, a looping chain and a failed
// swap leave the table as it was; the scrambled extents of the older formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "dbengine/cursor/maintenance/OldTableFormat.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/Bcd.h"
#include "platform/WinFile.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/OldTableWriter.h"
#include "tests/support/TestPaths.h"

namespace ostrak::testing {
namespace {

class UpgradeTable : public DatabaseTest {
 protected:
  // An empty BLOB image writes no file at all, which is how the missing BLOB file is staged.
  void Put(const OldFiles& files, bool withIndex = true) {
    folder.Write("old.dat", files.Data);
    if (withIndex) folder.Write("old.idx", files.Index);
    if (!files.Blob.empty()) folder.Write("old.blb", files.Blob);
  }
  // With a code pointer the caller judges the result; without one any code but 0 fails the test,
  // so a plain Upgrade() also checks for success.
  std::vector<std::string> Upgrade(uint16_t* code = nullptr) {
    std::vector<std::string> lines;
    auto c = NamedCursor(*db.Db, "old", true);
    CollectLog(*c, lines);
    const uint16_t result = EngineErrorOf([&] { c->UpgradeTable(false, false); });
    if (code != nullptr) *code = result;
    else EXPECT_EQ(result, 0);
    return lines;
  }
  bool Verify() {
    return NamedCursor(*db.Db, "old", true)->RepairTable(true, false, false, false, false);
  }
  std::vector<std::string> Files() { return FilesIn(folder.Path()); }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Marks a null, so that it differs from a BLOB without bytes.
  std::string Memo(TOstrakCursor& c, uint8_t* record, uint16_t field) {
    return IsNullOf(c, record, field) ? "<null>" : BlobText(c, record, field);
  }
  // Reads the decimal straight from the record, one byte past the field's offset to skip the null
  // flag. The 32 digits sit two to a byte, high half first, and are right-aligned: the low six
  // bits of SignSpecialPlaces tell how many of them follow the point, and bit 7 is the sign.
  static std::string BcdText(const uint8_t* record, const TOstrakFieldDesc& d) {
    TBcd bcd;
    std::memcpy(&bcd, record + d.Offset() + 1, sizeof bcd);
    std::string digits;
    for (int i = 0; i < 32; ++i) digits += static_cast<char>('0' + ((bcd.Fraction[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 15));
    const int scale = bcd.SignSpecialPlaces & 0x3F;
    digits.insert(digits.size() - static_cast<size_t>(scale), ".");
    // Drops leading zeros but keeps one before the point. For -0.05 the point stands at position
    // 30 and is the first character other than 0, so the smaller position is 29 and 0.05 is left;
    // for 123456789012345.67 it is 15, the first digit that counts.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.find('.') - 1));
    return ((bcd.SignSpecialPlaces & 0x80) != 0 ? "-" : "") + digits;
  }
};

// Version 0: two BLOB fields, three records, a scaled decimal of 17 digits
// at scale 2, an auto-increment field whose null flag is 0, Italian defaults
// and a reserved name.
OldTable VersionZero() {
  OldTable t;
  t.Version = 0;
  t.LanguageId = 0x0410;
  t.Counter = 3;
  t.Fields = {{"id", 6, 29},
              {"amount", 8, 0, 0, 2},
              {"memo", 3, 22},
              {"pic", 3, 26},
              {"recordid", 6},
              {"day", 2, 0, 0, 0, 0, 0, 0, "", "", "date"},
              {"stamp", 11, 0, 0, 0, 0, 0, 0, "", "", "Now"},
              {"since", 2, 0, 0, 0, 0, 0, 0, "01/02/2003", "31/12/2099", ""}};
  const auto row = [](int32_t id, int64_t scaled, const std::string& memo, const std::string& pic) {
    OldValue autoinc = OldValue::Int(id);
    autoinc.Null = false;
    std::vector<OldValue> r = {autoinc, OldValue::Scaled(scaled), OldValue::Of({memo.begin(), memo.end()}),
                               OldValue::Of({pic.begin(), pic.end()}), OldValue::Int(id * 10), {}, {}, {}};
    r[0].Bytes = OldValue::Int(id).Bytes;
    return r;
  };
  // The scaled amounts carry one digit more than the field's two places, and the upgrade cuts it
  // off without rounding: 123456789012345672 becomes 123456789012345.67, -52 becomes -0.05 and 7
  // becomes 0.00, not 0.01.
  t.Records = {row(1, 123456789012345672, std::string(100, 'a'), "p1"), row(2, -52, "b", std::string(60, 'q')),
               row(3, 7, "", "")};
  // Both BLOBs of the third record are null, yet they take stamps 5 and 6 in the upgraded table.
  t.Records[2][2].Null = true;
  t.Records[2][3].Null = true;
  t.Indexes = {{"", {1}, 1}};
  return t;
}

TEST_F(UpgradeTable, AVersionZeroTableBecomesCurrentWithTheWritersValues) {
  OldTable t = VersionZero();
  // The auto-increment null flag of the old format means nothing.
  Put(WriteOldTable(t));
  const std::vector<std::string> lines = Upgrade();
  EXPECT_EQ(lines.front(), "Upgrade of table old to version 4.00 started at T");
  EXPECT_TRUE(Has(lines, "Field name 'recordid' is a reserved field name and has been changed to '_recordid'"));
  EXPECT_TRUE(Has(lines, "3 records of old upgraded to latest table version 4.00"));
  // Part of a good upgrade here: the total starts out as 0 and is corrected, and the cursor below
  // then reports 3 records.
  EXPECT_TRUE(Has(lines, "Invalid total record count of 0, error fixed"));
  EXPECT_EQ(lines.back(), "Upgrade of table old to version 4.00 completed at T");
  for (const char* f : {"old.dup", "old.iup", "old.bup"}) EXPECT_TRUE(OsFileExists(folder.File(f))) << f;
  EXPECT_TRUE(Verify());

  auto c = OpenCursor(*db.Db, "old");
  EXPECT_EQ(c->GetTableRecordCount(), 3u);
  EXPECT_EQ(c->GetFieldDefs()[4].Name(), "_recordid");
  EXPECT_EQ(c->GetFieldDefs()[5].DefaultValue(), "CURRENT_DATE");
  EXPECT_EQ(c->GetFieldDefs()[6].DefaultValue(), "CURRENT_TIMESTAMP");
  // The old bounds are read day first, as Italian writes them: 01/02/2003 is 1 February.
  EXPECT_EQ(c->GetFieldDefs()[7].MinValue(), "2003-02-01");
  EXPECT_EQ(c->GetFieldDefs()[7].MaxValue(), "2099-12-31");
  std::vector<uint8_t> r(c->GetRecordSize());
  std::vector<std::string> amounts, memos, pics;
  std::vector<uint32_t> stamps;
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == 0) {
    EXPECT_FALSE(IsNullOf(*c, r.data(), 1)) << "auto-increment values are not null";
    amounts.push_back(BcdText(r.data(), c->GetFieldDefs()[1]));
    memos.push_back(Memo(*c, r.data(), 3));
    pics.push_back(Memo(*c, r.data(), 4));
    // The stamp lies 4 bytes into the value, which itself starts after the null flag. Fields 3 and
    // 4 are read in turn for each record, so the numbers 1 to 6 show that stamps are given record
    // by record, nulls included.
    for (uint16_t f : {3, 4}) stamps.push_back(GetLE32(r.data() + c->GetFieldDefs()[f - 1].Offset() + 5));
  }
  EXPECT_EQ(amounts, (std::vector<std::string>{"123456789012345.67", "-0.05", "0.00"}));
  EXPECT_EQ(memos, (std::vector<std::string>{std::string(100, 'a'), "b", "<null>"}));
  EXPECT_EQ(pics, (std::vector<std::string>{"p1", std::string(60, 'q'), "<null>"}));
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  TOstrakDataHeader h;
  c->Table()->GetDataHeader(h.Bytes.data());
  // Must match the highest stamp found in the records above.
  EXPECT_EQ(h.BlobStamp(), 6u);
  // The header holds 6 for the version that the log prints as 4.00.
  EXPECT_EQ(h.Version(), 6);
}

TEST_F(UpgradeTable, VersionsThreeFourAndFive) {
  struct Case {
    uint8_t Version;
    uint8_t ReplacePrimary;
    bool NonUniquePrimary;
  };
  // Version 3 has a plain unique primary, version 4 sets the flag that replaces the primary, and
  // version 5 has a primary that is not unique. Version 5 also differs in its decimals and carries
  // text index parameters.
  for (const Case& k : {Case{3, 0, false}, Case{4, 1, false}, Case{5, 0, true}}) {
    SCOPED_TRACE(int(k.Version));
    // Removes the upgraded table and the .dup, .iup and .bup files of the case before.
    for (const std::string& f : Files()) std::remove(folder.File(f).c_str());
    OldTable t;
    t.Version = k.Version;
    t.BlockSize = 1020;
    t.Counter = 2;
    t.BlobStamp = 2;
    t.ReplacePrimary = k.ReplacePrimary;
    t.Fields = {{"n", 6}, {"name", 1, 0, 12}, {"price", 8, 0, 0, 6, 6}, {"m", 3, 22}};
    OldValue price;
    if (k.Version == 5) {
      TBcd bcd;
      // The amount is given in ten-thousandths; at scale 6 it reads back as 1.234500.
      CurrToBcdScaled(6, bcd, 12345);  // 1.2345
      price = OldValue::Of(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&bcd), reinterpret_cast<uint8_t*>(&bcd) + 34));
    } else {
      // Seven decimals against a scale of six: the last digit is cut, as rounding would give
      // 1.234568.
      price = OldValue::Scaled(12345676);  // 1.234567 at scale 6
    }
    // Needs three blocks of 1006 usable bytes: 1006 + 1006 + 488 = 2500.
    const std::string big(2500, 'z');
    t.Records = {{OldValue::Int(1), OldValue::Text("one", 13), price, OldValue::Of({big.begin(), big.end()})},
                 {OldValue::Int(1), OldValue::Text("two", 13), price, {}}};
    // The last value of an index says whether it is unique. In version 5 the primary has a name,
    // so it moves to the secondary indexes as "ByN" and not under a made-up name.
    t.Indexes = {{k.NonUniquePrimary ? "ByN" : "", {1}, static_cast<uint8_t>(k.NonUniquePrimary ? 0 : 1)},
                 {"ByName", {2}, 0}};
    if (k.Version == 5) {
      // An out-of-order parameter chain (pages 3, 1, 2): three stop words
      // of 4000 characters, one page each, then the two character sets.
      t.TextFields = {2};
      t.TextPages.assign(3, std::vector<uint8_t>(4096, 0));
      // Offsets count from behind the first 13 bytes of each page.
      const auto put32 = [](std::vector<uint8_t>& page, size_t at, uint32_t v) { SetLE32(&page[13 + at], v); };
      put32(t.TextPages[0], 0, 3);
      // The parameters run as one stream through the pages: the word count, then the length and
      // text of each word. The first page holds 4 + 4 + 4000 bytes and then, at 4008, the length
      // of the word that opens the next page, so a reader has to carry on across a page end
      // between a length and its text.
      put32(t.TextPages[0], 4, 4000);
      std::fill(t.TextPages[0].begin() + 13 + 8, t.TextPages[0].begin() + 13 + 4008, 'a');
      put32(t.TextPages[0], 4008, 4000);
      std::fill(t.TextPages[1].begin() + 13, t.TextPages[1].begin() + 13 + 4000, 'b');
      put32(t.TextPages[1], 4000, 4000);
      std::fill(t.TextPages[2].begin() + 13, t.TextPages[2].begin() + 13 + 4000, 'c');
      // Each set is 32 bytes long, one bit per character with the lowest bit first: byte 4, bit 0
      // is character 4 * 8 + 0 = 32, and byte 6 covers 48 to 55. The second set starts at 4000 + 4
      // + 32 + 4 = 4040.
      put32(t.TextPages[2], 4000, 32);
      t.TextPages[2][13 + 4004 + 4] = 0x01;  // space set: character 32
      put32(t.TextPages[2], 4036, 32);
      t.TextPages[2][13 + 4040 + 6] = 0xFF;  // include set: characters 48-55
      // The chain starts at page 3. Reading the pages by number would begin with the text of the
      // second word, where the word count is expected.
      t.TextPageNumbers = {3, 1, 2};
    }
    Put(WriteOldTable(t));
    const std::vector<std::string> lines = Upgrade();
    if (k.NonUniquePrimary) {
      EXPECT_TRUE(Has(lines, "Primary index of old is not unique and has been moved to secondary index 'ByN'"));
    }
    EXPECT_TRUE(Verify());
    auto c = OpenCursor(*db.Db, "old");
    // A unique primary on n with two records of n = 1 keeps one of them; the
    // default RecordID index (3978 flag, or the moved primary) keeps both.
    const bool both = k.ReplacePrimary != 0 || k.NonUniquePrimary;
    EXPECT_EQ(c->GetTableRecordCount(), both ? 2u : 1u);
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    EXPECT_EQ(BcdText(r.data(), c->GetFieldDefs()[2]), k.Version == 5 ? "1.234500" : "1.234567");
    EXPECT_EQ(Memo(*c, r.data(), 4), big);
    EXPECT_EQ(c->GetBlobBlockSize(), 1024u);
    // The content is packed again into blocks of 1024 bytes (1006 usable):
    // blocks of 1020 bytes copied as they are would carry 4 zero bytes
    // each into the BLOB once the repair sets their used sizes.
    const std::vector<uint8_t> blob = folder.Read("old.blb");
    // The blocks start behind the first 512 bytes, and the BLOB needs three of them.
    ASSERT_GE(blob.size(), 512u + 3 * 1024);
    // The used size stands at byte 8 of a block; a full one holds 1024 - 18 = 1006 bytes.
    EXPECT_EQ(GetLE16(&blob[512 + 8]), 1006);
    EXPECT_EQ(GetLE16(&blob[512 + 2 * 1024 + 8]), 2500 - 2 * 1006);
    if (k.NonUniquePrimary) {
      // The default primary on RecordID takes place 0, and the moved one goes last, behind the
      // existing "ByName".
      EXPECT_EQ(c->GetIndexDef(0).FieldNumber(0), kRecordIDFieldNumber);
      EXPECT_EQ(c->GetIndexDef(2).Name(), "ByN");
    }
    if (k.Version == 5) {
      const TOstrakLocaleStringList& words = c->GetTextIndexStopWords();
      ASSERT_EQ(words.Count(), 3);
      EXPECT_EQ(words.Strings(0), std::string(4000, 'a'));
      EXPECT_EQ(words.Strings(2), std::string(4000, 'c'));
      // This line would mean that the parameters did not arrive in readable form.
      EXPECT_FALSE(Has(lines, "Invalid or corrupt text indexing parameters in index, error fixed"));
    }
  }
}

TEST_F(UpgradeTable, TablesThatCannotBeUpgradedStayAsTheyAre) {
  MakeTable(*db.Db, "old", false, 2);
  auto current = Files();
  const auto before = folder.Read("old.dat");
  // Upgrade without a code pointer also expects 0, so a current table is turned away by this log
  // line and not by an error.
  EXPECT_EQ(Upgrade(), (std::vector<std::string>{"old is already at the highest table version of 4.00, upgrade aborted"}));
  EXPECT_EQ(folder.Read("old.dat"), before);
  db->DeleteTable("old");

  struct Case {
    std::string Name;
    std::function<void(OldTable&, OldFiles&)> Damage;
    uint16_t Code;
  };
  // The positions are those of version 0: definitions of 265 bytes follow the 127-byte header, so
  // Data[127 + 265 + 88] lies in the second definition. Numbers are little-endian: 0xD0 and 0x07
  // make 0x07D0 = 2000 fields. Byte 13 of the index file counts the secondary indexes.
  const std::vector<Case> cases = {
      {"no fields", [](OldTable&, OldFiles& f) { f.Data[23] = 0; f.Data[24] = 0; }, OSTRAK_HEADERCORRUPT},
      {"2000 fields", [](OldTable&, OldFiles& f) { f.Data[23] = 0xD0; f.Data[24] = 0x07; }, OSTRAK_HEADERCORRUPT},
      {"block size 0", [](OldTable&, OldFiles& f) { std::fill(f.Data.begin() + 4, f.Data.begin() + 8, 0); },
       OSTRAK_HEADERCORRUPT},
      {"record of 5 bytes", [](OldTable&, OldFiles& f) { f.Data[21] = 5; f.Data[22] = 0; }, OSTRAK_HEADERCORRUPT},
      {"field past the record", [](OldTable&, OldFiles& f) { f.Data[127 + 265 + 88] = 200; }, OSTRAK_HEADERCORRUPT},
      {"17 key fields", [](OldTable&, OldFiles& f) { f.Index[14 + 35] = 17; }, OSTRAK_HEADERCORRUPT},
      {"31 secondary indexes", [](OldTable&, OldFiles& f) { f.Index[13] = 31; }, OSTRAK_HEADERCORRUPT},
      {"missing BLOB file", [](OldTable&, OldFiles& f) { f.Blob.clear(); }, OSTRAK_OSENOENT},
      {"encrypted", [](OldTable&, OldFiles& f) { f.Data[86] = 1; }, OSTRAK_OLDVERSION},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    for (const std::string& f : Files()) std::remove(folder.File(f).c_str());
    OldTable t = VersionZero();
    // The damage is done to the finished bytes, not to the OldTable, so all but the damaged spot
    // is as the writer makes it.
    OldFiles files = WriteOldTable(t);
    k.Damage(t, files);
    Put(files);
    // Listed after Put and compared after the upgrade, so a new, temporary or backup file shows as
    // a difference.
    const auto names = Files();
    uint16_t code = 0;
    const std::vector<std::string> lines = Upgrade(&code);
    EXPECT_EQ(code, k.Code);
    EXPECT_EQ(Files(), names) << "nothing written";
    EXPECT_EQ(folder.Read("old.dat"), files.Data);
    if (k.Code == OSTRAK_OLDVERSION) {
      EXPECT_TRUE(Has(lines, "old is encrypted by an older engine version and cannot be upgraded, upgrade aborted"));
    }
  }
  // The table left by the missing BLOB file upgrades once the file is back.
  for (const std::string& f : Files()) std::remove(folder.File(f).c_str());
  OldFiles files = WriteOldTable(VersionZero());
  // Stores the data and index files without the BLOB file. The refused upgrade leaves both usable,
  // so adding the missing file is enough for the next try.
  Put(OldFiles{files.Data, files.Index, {}});
  uint16_t code = 0;
  Upgrade(&code);
  EXPECT_EQ(code, OSTRAK_OSENOENT);
  folder.Write("old.blb", files.Blob);
  Upgrade();
  EXPECT_TRUE(Verify());
}

// Once the new files are written the index file is opened elsewhere, so
// the swap is refused after the data file moved: it moves back byte for
// byte, the new files go, and the table upgrades once the file is free.
TEST_F(UpgradeTable, AFailedSwapLeavesTheOldTableUpgradable) {
  Put(WriteOldTable(VersionZero()));
  // Keyed by file name with the full contents, so a lost, changed or extra file breaks the
  // comparison.
  std::map<std::string, std::vector<uint8_t>> before;
  for (const std::string& f : Files()) before[f] = folder.Read(f);
  struct Hold {
    std::string Path;
    // Stays -1 until the callback meets its line, which the check after the upgrade relies on.
    platform::WinHandle Reader = -1;
  } hold{folder.File("old.idx")};
  // Makes its own cursor, because Upgrade offers no way to set another log callback.
  auto c = NamedCursor(*db.Db, "old", true);
  // The last line before the swap: the old index file is closed by then.
  c->LogCallback = {reinterpret_cast<void*>(+[](void* d, const std::string& line) {
                      auto* h = static_cast<Hold*>(d);
                      if (line.find("BLOB blocks of old upgraded") != std::string::npos)
                        h->Reader = platform::WinOpenFile(h->Path, true, false);
                    }),
                    &hold};
  EXPECT_EQ(EngineErrorOf([&] { c->UpgradeTable(false, false); }), OSTRAK_OSEACCES);
  // Shows that the reader was really open, so the access error is that of the held file. If the
  // wording of the log line changes, the test stops here.
  ASSERT_GE(hold.Reader, 0);
  // Has to come before the next upgrade, which would otherwise be refused in the same way.
  platform::WinCloseFile(hold.Reader);
  std::map<std::string, std::vector<uint8_t>> after;
  for (const std::string& f : Files()) after[f] = folder.Read(f);
  EXPECT_EQ(after, before) << "the old files are back and no new or temporary file is left";

  Upgrade();
  EXPECT_TRUE(Verify());
  // The backups equal the files from before the failed attempt, so moving them away and back lost
  // nothing.
  EXPECT_EQ(folder.Read("old.dup"), before.at("old.dat"));
  EXPECT_EQ(folder.Read("old.iup"), before.at("old.idx"));
  EXPECT_EQ(folder.Read("old.bup"), before.at("old.blb"));
}

TEST_F(UpgradeTable, EncryptedTablesWithTheOlderSeeds) {
  // Test seeds stand in for the older engines' ones, which are not shipped.
  const TOstrakScrambleSeeds seeds{0x5A, 0xC3, 0x17, 0xE9};
  OldTable t;
  t.Version = 3;
  t.Encrypted = true;
  t.Password = "secret";
  t.Description = "hidden";
  // The writer gets the same seeds as the cursor further down; the two must agree for the table to
  // be readable.
  t.TextSeeds = std::make_pair(seeds.TextLow, seeds.TextHigh);
  t.DataSeeds = std::make_pair(seeds.DataLow, seeds.DataHigh);
  t.Counter = 2;
  t.Fields = {{"n", 6}, {"name", 1, 0, 12}, {"m", 3, 22}};
  t.Records = {{OldValue::Int(1), OldValue::Text("one", 13), OldValue::Of({'a', 'b', 'c'})},
               {OldValue::Int(2), OldValue::Text("two", 13), {}}};
  t.Indexes = {{"", {1}, 1}};
  const OldFiles files = WriteOldTable(t);
  Put(files);
  const auto upgrade = [&](uint16_t& code) {
    auto c = NamedCursor(*db.Db, "old", true);
    // Without seeds an encrypted table is refused with OSTRAK_OLDVERSION, as in the case list of
    // the test on refused tables; with them the upgrade gets as far as asking for the password.
    // The cursor holds a pointer, so the seeds must outlive the call.
    c->OldTableSeeds = &seeds;
    code = EngineErrorOf([&] { c->UpgradeTable(false, false); });
  };
  uint16_t code = 0;
  const auto names = Files();
  upgrade(code);
  EXPECT_EQ(code, OSTRAK_NOTSUFFTABLERIGHTS) << "the session lacks the password and nobody is asked";
  EXPECT_EQ(Files(), names);
  // The second try works on the same files, so the first one must not have changed them.
  db.Session->AddPassword("secret");
  upgrade(code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(Verify());
  auto c = OpenCursor(*db.Db, "old");
  EXPECT_TRUE(c->IsEncrypted());
  EXPECT_EQ(c->GetDescription(), "hidden");
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(TextOf(*c, r.data(), 2), "one");
  EXPECT_EQ(Memo(*c, r.data(), 3), "abc");
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(IntOf(*c, r.data(), 1), 2);
  const std::vector<uint8_t> stored = folder.Read("old.dat");
  EXPECT_EQ(std::search(stored.begin(), stored.end(), std::begin("two"), std::end("two") - 1), stored.end())
      << "the records are enciphered";
}

// The parameter pages link in a circle, so a reader that follows links until they end would never
// stop. The refusal has to come with no file added and the data file unchanged.
TEST_F(UpgradeTable, ALoopingParameterChainIsRefusedWithoutHanging) {
  OldTable t;
  t.Version = 5;
  t.Fields = {{"n", 6}};
  t.Records = {{OldValue::Int(1)}};
  t.Indexes = {{"", {1}, 1}};
  t.TextPages = {std::vector<uint8_t>(8, 1), std::vector<uint8_t>(8, 2)};
  t.CyclicChain = true;
  const OldFiles files = WriteOldTable(t);
  Put(files);
  const auto names = Files();
  uint16_t code = 0;
  Upgrade(&code);
  EXPECT_EQ(code, OSTRAK_HEADERCORRUPT);
  EXPECT_EQ(Files(), names);
  EXPECT_EQ(folder.Read("old.dat"), files.Data);
}

// Compares the files of the C++ writer with those of a Python script byte for byte, so a mistake
// in one of them alone is noticed. The table built here must match the script's: a change to
// either needs the same change in the other. The test needs python3 on the path.
TEST(OldTableFormats, TwoWritersAgreeOnEveryFamily) {
  TempFolder out;
  const std::string cmd = std::string("python3 ") + KORVEX_SOURCE_DIR +
                          "/tests/dbengine/cursor/fixtures/old_tables.py " + out.Path();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (uint8_t version : {0, 3, 4, 5}) {
    SCOPED_TRACE(int(version));
    OldTable t;
    t.Version = version;
    t.Counter = 2;
    t.BlobStamp = 2;
    t.Fields = {{"n", 6}, {"name", 1, 0, 8}, {"amount", 8, 0, 0, 2, 2}, {"memo", 3}};
    // Version 5 does not store decimals as scaled integers, so its amount is left as a default
    // value.
    const auto amount = [&](int64_t v) { return version == 5 ? OldValue{} : OldValue::Scaled(v); };
    const std::string memo(60, 'x');
    t.Records = {{OldValue::Int(1), OldValue::Text("one", 9), amount(123452), OldValue::Of({memo.begin(), memo.end()})},
                 {OldValue::Int(2), OldValue::Text("two", 9), amount(-72), {}}};
    t.Indexes = {{"", {1}, 1}};
    const OldFiles files = WriteOldTable(t);
    const std::string base = "v" + std::to_string(version);
    EXPECT_EQ(files.Data, out.Read(base + ".dat"));
    EXPECT_EQ(files.Index, out.Read(base + ".idx"));
    EXPECT_EQ(files.Blob, out.Read(base + ".blb"));
  }
}

TEST(OldTableFormats, ScrambledExtents) {
  struct Case {
    uint8_t Version;
    uint16_t Fields;
    uint32_t Length;
  };
  // Versions 0 and 3 keep the low 16 bits of the length: 248 * 265 = 65720 gives 184, and 86 * 768
  // = 66048 gives 512. Version 5 uses the full 196608. For version 4 the 7680 bytes fit in 16
  // bits, so this case does not tell the two rules apart.
  for (const Case& k : {Case{0, 248, 248 * 265 % 65536}, Case{3, 86, 86 * 768 % 65536}, Case{5, 256, 256 * 768},
                        Case{4, 10, 7680}}) {
    TOstrakOldTable t;
    t.Version = k.Version;
    t.FieldCount = k.Fields;
    EXPECT_EQ(t.FieldDefsScrambleLength(), k.Length) << int(k.Version);
  }
  // 256 definitions of 768 bytes: the low 16 bits of the length are 0.
  std::vector<uint8_t> defs(256 * 768, 0x42);
  // The length 196608 is 3 * 65536, so a run counted in 16 bits covers 0 bytes and the buffer must
  // stay untouched.
  TOstrakOldTable::Unscramble(defs.data(), 256 * 768, 0x12, 0x34);
  EXPECT_EQ(defs, std::vector<uint8_t>(256 * 768, 0x42));
  // A block: header and data are two runs, each starting from the seeds.
  TOstrakOldTable d;
  d.Version = 5;
  const TOstrakScrambleSeeds seeds{0, 0, 0x21, 0x43};
  // Both buffers start as the same zeros, so a difference between them can come only from where a
  // run begins.
  std::vector<uint8_t> block(64, 0), oneRun(64, 0);
  // The comparison run below uses 0x21 and 0x43, the data pair, which ties blocks to that pair and
  // not to the text pair.
  d.UnscrambleBlock(block.data(), 64, seeds);
  TOstrakOldTable::Unscramble(oneRun.data(), 64, 0x21, 0x43);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 18), std::vector<uint8_t>(oneRun.begin(), oneRun.begin() + 18));
  // Bytes 18 to 35 are the first of the block's data. In a single run over the block they would
  // match bytes 18 to 35 of oneRun, not its first 18.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 18, block.begin() + 36), std::vector<uint8_t>(oneRun.begin(), oneRun.begin() + 18))
      << "the data run starts afresh";
}

}  // namespace
}  // namespace ostrak::testing

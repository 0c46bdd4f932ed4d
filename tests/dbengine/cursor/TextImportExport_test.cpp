// Delimited text through the cursor: an export read back by an import gives
// the same records for every type but BLOBs; the import's messages with
// their line and column; the 65536-byte window; caller definitions that
// only name fields; file names of server sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/cursor/CursorTables.h"

namespace ostrak::testing {
namespace {

// Runs small tables through export to delimited text and import from it, and compares files,
// records and error details with exact expected values. The fixture's helpers hide the two ways
// the tests run: with a local cursor, which gets whole paths and reports record counts, and with a
// remote one, which gets bare file names and reports 0. Expected counts and file names therefore
// go through Reported and FileName. After a failed import the tests call Refresh before they count
// records, because an error brings no counts back to a remote cursor.
class TextImportExport : public DatabaseTest {
 protected:
  // n INTEGER, s STRING(10), d DATE.
  void MakeSmall(const std::string& name) {
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger}, {"s", kTypeString, 10}, {"d", kTypeDate}};
    CreateTestTable(*db.Db, name, tableShape);
  }
  // Collects pointers in field order, not copies, so the vector must not outlive the cursor.
  static std::vector<const TOstrakFieldDesc*> Defs(const TOstrakCursor& c) {
    std::vector<const TOstrakFieldDesc*> defs;
    for (const TOstrakFieldDesc& d : c.GetFieldDefs()) defs.push_back(&d);
    return defs;
  }
  // Copies by iterator pair, so a NUL or a lone CR in the text goes into the bytes as it stands;
  // the message cases need both.
  void WriteText(const std::string& name, const std::string& text) {
    folder.Write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::string ReadText(const std::string& name) {
    const std::vector<uint8_t> bytes = folder.Read(name);
    return std::string(bytes.begin(), bytes.end());
  }
  // The file as the cursor names it: a server takes names within its
  // database's folder only, a local cursor the whole path.
  std::string FileName(const std::string& file) const { return RemoteRerunAsked() ? file : folder.File(file); }
  // The count a transfer answers: a remote cursor's is 0 (its server's
  // answer carries none).
  static uint32_t Reported(uint32_t count) { return RemoteRerunAsked() ? 0 : count; }
  // With names set the column count goes in as 0 and the import takes its columns from the file's
  // first line; otherwise the values map to all the table's fields in order. The 1024 is the room
  // for header columns. Progress is asked for when a callback is set. Names defaults to false here
  // but to true in Export, so the file of a plain Export needs names set to be read back.
  uint32_t Import(TOstrakCursor& c, const std::string& file, bool names = false, char delimiter = ',') {
    const auto defs = Defs(c);
    return c.ImportTable(FileName(file), delimiter, names ? 0 : static_cast<uint16_t>(defs.size()),
                         defs.data(), 1024, "dd/mm/yyyy", "hh:nn:ss", '.', names,
                         c.ProgressCallback.Code != nullptr);
  }
  uint32_t Export(TOstrakCursor& c, const std::string& file, bool names = true, char delimiter = ',',
                  char decimal = '.') {
    const auto defs = Defs(c);
    return c.ExportTable(FileName(file), delimiter, static_cast<uint16_t>(defs.size()), defs.data(),
                         "dd/mm/yyyy", "hh:nn:ss", decimal, names, c.ProgressCallback.Code != nullptr);
  }
  // The import's error: code, message part, line and column.
  struct Failure {
    uint16_t Code = 0;
    std::string Message;
    uint32_t Line = 0, Column = 0;
  };
  // Gives code 0 and an empty message when nothing is thrown, so a test that expects an error
  // fails on the comparison. Exceptions of other types pass through to the test framework.
  Failure FailureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EOstrakEngineError& e) {
      return {e.ErrorCode, e.MessageText, e.Line, e.Column};
    }
    return {};
  }
  // Reads the whole view from its beginning into lines such as "1|it's|737456". The date shows as
  // its day number, and it is the one column whose null is marked.
  std::vector<std::string> Rows(TOstrakCursor& c) {
    std::vector<std::string> rows;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0)
      rows.push_back(std::to_string(IntOf(c, r.data(), 1)) + "|" + TextOf(c, r.data(), 2) + "|" +
                     (IsNullOf(c, r.data(), 3) ? std::string("null") : std::to_string(IntOf(c, r.data(), 3))));
    return rows;
  }
};

// Every stored field's bytes and null flag, field by field.
std::vector<std::vector<uint8_t>> FieldImages(TOstrakCursor& c) {
  std::vector<std::vector<uint8_t>> images;
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) {
    for (const TOstrakFieldDesc& d : c.GetFieldDefs()) {
      if (d.DataType() == kTypeBlob) continue;
      // Byte 0 holds 1 for a value and 0 for null; the field's own bytes follow from byte 1.
      std::vector<uint8_t> value(d.PhysicalSize() + 1u, 0);
      bool isNull = false;
      c.GetFieldValueByDef(d, r.data(), value.data() + 1, isNull);
      // Clears whatever was left in the buffer for a null, so that two nulls compare equal.
      if (isNull) std::fill(value.begin(), value.end(), 0);
      value[0] = isNull ? 0 : 1;
      images.push_back(value);
    }
  }
  return images;
}

// Both tables share one shape, so their images line up field by field. The decimal 123450 stands
// for 12.3450 in ten-thousandths and its field has two places, so 12.35 is written. The BLOB is
// null in both records, and FieldImages leaves it out.
TEST_F(TextImportExport, AnExportReadBackGivesTheSameValuesOfEveryType) {
  TableShape tableShape;
  tableShape.Fields = {{"s", kTypeString, 20},  {"d", kTypeDate},     {"b", kTypeBoolean}, {"si", kTypeSmallInt},
                 {"i", kTypeInteger},     {"f", kTypeFloat},    {"c", kTypeBcd, 0, 0, 2},
                 {"t", kTypeTime},        {"ts", kTypeTimestamp}, {"w", kTypeWord}, {"li", kTypeLargeInt},
                 {"m", kTypeBlob, 0, 22}};
  CreateTestTable(*db.Db, "all", tableShape);
  CreateTestTable(*db.Db, "back", tableShape);
  auto c = OpenCursor(*db.Db, "all");
  // 13/12/2025 is day 739598; 10:20:30 is 37230000 ms.
  AppendValues(*c, {std::string("it's \"q\", x"), int64_t{739598}, int64_t{1}, int64_t{-5}, int64_t{123456},
                    2.5, int64_t{123450}, int64_t{37230000}, 739598.0 * 86400000.0 + 37230000.0,
                    int64_t{65535}, int64_t{-9000000000}, std::monostate{}});
  // A record of twelve nulls must come out as eleven bare delimiters and read back as nulls, not
  // as zeros or empty strings.
  AppendValues(*c, {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                    std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                    std::monostate{}, std::monostate{}});
  std::vector<uint16_t> progress;
  // The unary plus turns the captureless lambda into a plain function pointer, which can be stored
  // in the untyped Code. The vector's address goes along as data and comes back as the first
  // argument, so the vector must live as long as the callback can be called.
  c->ProgressCallback = {reinterpret_cast<void*>(+[](void* data, uint16_t p) {
                           static_cast<std::vector<uint16_t>*>(data)->push_back(p);
                         }),
                         &progress};
  EXPECT_EQ(Export(*c, "all.txt"), Reported(2u));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(ReadText("all.txt"),
            "s,d,b,si,i,f,c,t,ts,w,li,m\r\n"
            "\"it's \"\"q\"\", x\",13/12/2025,True,-5,123456,2.5,12.35,10:20:30,13/12/2025 10:20:30,65535,"
            "-9000000000,\r\n"
            ",,,,,,,,,,,\r\n");

  auto back = OpenCursor(*db.Db, "back");
  // The header line picks the columns here. This cursor has no callback set, so the import runs
  // without progress.
  EXPECT_EQ(Import(*back, "all.txt", true), Reported(2u));
  EXPECT_EQ(FieldImages(*back), FieldImages(*c));
  EXPECT_EQ(back->GetTableRecordCount(), 2u);
}

// The largest doubles and the smallest denormal export as text that the
// import reads back to the very same values.
TEST_F(TextImportExport, FloatExtremesSurviveAnExportAndItsImport) {
  TableShape tableShape;
  tableShape.Fields = {{"f", kTypeFloat}};
  CreateTestTable(*db.Db, "wide", tableShape);
  CreateTestTable(*db.Db, "back", tableShape);
  auto c = OpenCursor(*db.Db, "wide");
  const double max = std::numeric_limits<double>::max();
  for (double v : {max, -max, std::numeric_limits<double>::denorm_min(), 2.5}) AppendValues(*c, {v});
  EXPECT_EQ(Export(*c, "wide.txt"), Reported(4u));
  // The denormal gets by with 15 digits: its neighbours are 0 and twice its value, so the rounded
  // text still reads back as the same double. The largest value needs its 17, because 15 digits
  // would round it up to 1.79769313486232E308, which is out of range.
  EXPECT_EQ(ReadText("wide.txt"),
            "f\r\n1.7976931348623157E308\r\n-1.7976931348623157E308\r\n4.94065645841247E-324\r\n2.5\r\n");
  auto back = OpenCursor(*db.Db, "back");
  EXPECT_EQ(Import(*back, "wide.txt", true), Reported(4u));
  // Compares stored bytes, so a difference in the last bit of a double fails.
  EXPECT_EQ(FieldImages(*back), FieldImages(*c));
}

// Strings are quoted whether they need it or not, numbers are not, and a null date leaves nothing
// after its delimiter.
TEST_F(TextImportExport, ExportWritesStringsQuotedAndLineBreaksInsideThemAsTheyAre) {
  MakeSmall("small");
  auto c = OpenCursor(*db.Db, "small");
  EXPECT_EQ(Export(*c, "empty.txt"), Reported(0u));
  EXPECT_EQ(ReadText("empty.txt"), "n,s,d\r\n") << "an empty view writes the header only";
  AppendValues(*c, {int64_t{1}, std::string("a\r\nb"), std::monostate{}});
  EXPECT_EQ(Export(*c, "one.txt", false, ';'), Reported(1u));
  EXPECT_EQ(ReadText("one.txt"), "1;\"a\r\nb\";\r\n");
  EXPECT_EQ(FailureOf([&] { c->ExportTable(FileName("x.txt"), ',', 0, nullptr, "", "", '.', true, false); })
                .Message,
            "No fields specified for export data");
}

// Columns count from 1 and point at the place where reading failed: in "1,x,01/02/2020,4" the date
// fills columns 5 to 14, the delimiter is column 15 and the surplus 4 is column 16. For a quote
// left open it is the opening quote, column 3 of "2,'abc". Appended is what the lines before the
// bad one have already added.
TEST_F(TextImportExport, ImportMessagesCarryTheLineAndColumnWithinTheWindow) {
  MakeSmall("small");
  struct Case {
    std::string Text;
    bool Names;
    std::string Message;
    uint32_t Line, Column, Appended;
  };
  // Built with an explicit length, because from the literal alone the string would end at its
  // first NUL and be empty. The message of its case shows an empty expression.
  const std::string nul("\0", 1);
  const std::vector<Case> cases = {
      {"1,x,01/02/2020\r\n2,'abc\r\n", false, "Expected ' but instead found 'abc in import data", 2, 3, 1},
      {"1,\"ab\r\n", false, "Expected \" but instead found \"ab in import data", 1, 3, 0},
      {"1,x,01/02/2020,4\r\n", false, "Invalid number of fields in import data", 1, 16, 0},
      {"1,x\r2\r\n", false, "Expected \n but instead found 2 in import data", 1, 5, 0},
      {"1,x\r", false, "Missing \n in import data", 1, 5, 0},
      {"abc,x\r\n", false, "Invalid expression abc found  in import data", 1, 1, 0},
      {"1,x,31/02/2020\r\n", false, "Invalid expression 31/02/2020 found  in import data", 1, 5, 0},
      {"1,x\r\n2," + nul + "y\r\n", false, "Invalid expression  found  in import data", 2, 3, 1},
      {"1\n,x\r\n", false, "Invalid expression \n found  in import data", 1, 2, 0},
      {"\r\n1,x\r\n", true, "No fields specified in import data", 1, 2, 0},
      {"n,s\r\n1,x,5\r\n", true, "Invalid number of fields in import data", 2, 5, 0},
  };
  int number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Text);
    const std::string table = "case" + std::to_string(++number);
    // A new table for each case lets Appended count from 0.
    MakeSmall(table);
    auto c = OpenCursor(*db.Db, table);
    WriteText("in.txt", k.Text);
    const Failure f = FailureOf([&] { Import(*c, "in.txt", k.Names); });
    EXPECT_EQ(f.Code, OSTRAK_IMPORTERROR);
    EXPECT_EQ(f.Message, k.Message);
    EXPECT_EQ(f.Line, k.Line);
    EXPECT_EQ(f.Column, k.Column);
    // An error carries no counts: a remote cursor reads them again.
    c->Refresh();
    EXPECT_EQ(c->GetTableRecordCount(), k.Appended) << "records before the error stay";
  }
  auto c = OpenCursor(*db.Db, "small");
  // Header names are looked up in the table, so the unknown zz gives a code other than
  // OSTRAK_IMPORTERROR.
  WriteText("in.txt", "n,zz\r\n");
  EXPECT_EQ(FailureOf([&] { Import(*c, "in.txt", true); }).Code, OSTRAK_OUTOFRANGE);
  // A count of 0 without names leaves the import no source for its columns.
  EXPECT_EQ(FailureOf([&] { c->ImportTable(FileName("in.txt"), ',', 0, nullptr, 1024, "", "", '.', false,
                                           false); })
                .Message,
            "No fields specified in import data");
  EXPECT_EQ(FailureOf([&] { Import(*c, "missing.txt"); }).Code, OSTRAK_OSENOENT);
}

// Seven lines give six records. 01/02/2020 is read day first: 1 February is day 737456, while 2
// January would be 737426. In the last line the first quote opens the value, the doubled pair
// gives one quote and the last one closes it.
TEST_F(TextImportExport, LinesValuesAndLineEnds) {
  MakeSmall("small");
  auto c = OpenCursor(*db.Db, "small");
  // An empty line is skipped, an empty middle value keeps the default, a
  // trailing delimiter is accepted, quotes doubled inside and outside
  // quoted values stand for one, a long value is cut, the last line needs
  // no line end, and an LF alone is data of its column.
  WriteText("in.txt", "1,'it''s',01/02/2020\r\n\r\n2,,\r\n3,a\"\"b,\r\n4," + std::string(600, 'z') +
                          "\r\n5,\n\r\n6,\"q\"\"\"");
  EXPECT_EQ(Import(*c, "in.txt"), Reported(6u));
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"1|it's|737456", "2||null", "3|a\"b|null",
                                                 "4|zzzzzzzzzz|null", "5|\n|null", "6|q\"|null"}));
}

TEST_F(TextImportExport, TheWindowMovesOnAtLineStarts) {
  MakeSmall("small");
  auto c = OpenCursor(*db.Db, "small", true);
  // Three lines of 30000 bytes: the third crosses the first window's end
  // and opens the second window, where the bad fourth line is line 2.
  const std::string wide(29990, 'w');
  std::string text;
  for (int i = 1; i <= 3; ++i) text += std::to_string(i) + "," + wide + "\r\n";
  WriteText("ok.txt", text);
  EXPECT_EQ(Import(*c, "ok.txt"), Reported(3u));
  WriteText("bad.txt", text + "x,y\r\n");
  const Failure f = FailureOf([&] { Import(*c, "bad.txt"); });
  EXPECT_EQ(f.Message, "Invalid expression x found  in import data");
  EXPECT_EQ(f.Line, 2u);
  c->Refresh();
  // Three records from ok.txt and three from bad.txt, whose good lines stay.
  EXPECT_EQ(c->GetTableRecordCount(), 6u);
  // A line longer than the window cannot be read.
  WriteText("long.txt", "1,x\r\n2," + std::string(70000, 'l') + "\r\n3,y\r\n");
  EXPECT_EQ(FailureOf([&] { Import(*c, "long.txt"); }).Code, OSTRAK_IMPORTERROR);
  c->Refresh();
  // The short first line of long.txt was added before the failure; the line after the long one is
  // not reached.
  EXPECT_EQ(c->GetTableRecordCount(), 7u);
}

TEST_F(TextImportExport, HeaderLinesAreBoundedByTheRoomGiven) {
  MakeSmall("small");
  auto c = OpenCursor(*db.Db, "small");
  // One name plus 1024 more makes 1025 columns, one above the room that Import passes and above a
  // server's room as well, so local and remote runs fail alike.
  std::string header = "n";
  for (int i = 1; i < 1025; ++i) header += ",n";
  WriteText("wide.txt", header + "\r\n1\r\n");
  EXPECT_EQ(FailureOf([&] { Import(*c, "wide.txt", true); }).Message, "Invalid number of fields in import data");
  WriteText("three.txt", "s,n\r\nx,1\r\n");
  // A server gives every import its own room (1023 columns).
  if (!RemoteRerunAsked()) {
    EXPECT_EQ(FailureOf([&] {
                c->ImportTable(FileName("three.txt"), ',', 0, nullptr, 1, "", "", '.', true, false);
              }).Message,
              "Invalid number of fields in import data");
  }
  // Room for exactly two columns is enough. The header sets the order, s before n, so x goes to s
  // and 1 to n, and d, which it does not name, stays null.
  EXPECT_EQ(c->ImportTable(FileName("three.txt"), ',', 0, nullptr, 2, "", "", '.', true, false),
            Reported(1u));
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"1|x|null"}));
}

// The table has three fields, so number 99 matches none of them: "N" is found by its name, without
// regard to case, while "nope" matches in neither way and gives OSTRAK_OUTOFRANGE.
TEST_F(TextImportExport, CallerDefinitionsOnlyNameTheirFields) {
  MakeSmall("small");
  auto c = OpenCursor(*db.Db, "small");
  AppendValues(*c, {int64_t{7}, std::string("seven"), std::monostate{}});
  // A copy of "s" whose offset and size point outside the record: the
  // table's definition is used.
  TOstrakFieldDesc hostile = c->GetFieldDefs()[1];
  hostile.SetOffset(65000);
  hostile.SetPhysicalSize(65535);
  TOstrakFieldDesc byName;
  byName.SetNumber(99);
  byName.SetName("N");
  TOstrakFieldDesc unknown;
  unknown.SetNumber(99);
  unknown.SetName("nope");
  const TOstrakFieldDesc* columns[] = {&byName, &hostile};
  EXPECT_EQ(c->ExportTable(FileName("out.txt"), ',', 2, columns, "", "", '.', false, false), Reported(1u));
  EXPECT_EQ(ReadText("out.txt"), "7,\"seven\"\r\n");
  // Reads the exported line back into the same table, hence two equal records.
  EXPECT_EQ(c->ImportTable(FileName("out.txt"), ',', 2, columns, 1024, "", "", '.', false, false),
            Reported(1u));
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"7|seven|null", "7|seven|null"}));
  const TOstrakFieldDesc* bad[] = {&unknown};
  // The refused export must leave out.txt as it was: the import with a skipped column further down
  // still reads its line.
  EXPECT_EQ(EngineErrorOf([&] { c->ExportTable(FileName("out.txt"), ',', 1, bad, "", "", '.', false, false); }),
            OSTRAK_OUTOFRANGE);
  EXPECT_EQ(EngineErrorOf([&] {
              c->ImportTable(FileName("out.txt"), ',', 1, bad, 1024, "", "", '.', false, false);
            }),
            OSTRAK_OUTOFRANGE);
  const TOstrakFieldDesc* skipped[] = {&byName, nullptr};
  EXPECT_EQ(c->ImportTable(FileName("out.txt"), ',', 2, skipped, 1024, "", "", '.', false, false),
            Reported(1u));
  EXPECT_EQ(Rows(*c).back(), "7||null") << "a nil entry skips its column";
}

TEST_F(TextImportExport, ServerSessionsKeepFilesInTheDatabaseFolder) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the test's own session plays the server";
  MakeSmall("small");
  auto c = OpenCursor(*db.Db, "small");
  AppendValues(*c, {int64_t{1}, std::string("a"), std::monostate{}});
  TempFolder outside;
  // Asserted, because without the link the checks on link.txt would prove nothing about links.
  ASSERT_EQ(symlink(outside.File("target.txt").c_str(), folder.File("link.txt").c_str()), 0);
  // Set after the table is made, opened and filled, so the transfers below are what runs under the
  // server's rules.
  engine.ServerEngine = true;
  ASSERT_TRUE(db.Session->IsServerSession());
  const auto defs = Defs(*c);
  const auto exportTo = [&](const std::string& path) {
    c->ExportTable(path, ',', 3, defs.data(), "", "", '.', false, false);
  };
  EXPECT_EQ(EngineErrorOf([&] { exportTo(outside.File("x.txt")); }), OSTRAK_OSEACCES);
  EXPECT_EQ(EngineErrorOf([&] { exportTo(folder.Path() + "../x.txt"); }), OSTRAK_OSEACCES);
  EXPECT_EQ(EngineErrorOf([&] { exportTo(folder.File("link.txt")); }), OSTRAK_OSEACCES);
  EXPECT_FALSE(OsFileExists(outside.File("target.txt"))) << "the link is not followed";
  // Import goes through FileName, which gives the whole path here, so this name is absolute and a
  // link at once.
  EXPECT_EQ(EngineErrorOf([&] { Import(*c, "link.txt"); }), OSTRAK_OSEACCES);
  // Names are relative to the database's folder: even an absolute name
  // inside it is refused, and a plain name lands there.
  EXPECT_EQ(EngineErrorOf([&] { exportTo(folder.File("in.txt")); }), OSTRAK_OSEACCES);
  EXPECT_EQ(EngineErrorOf([&] { exportTo("in.txt"); }), 0);
  EXPECT_TRUE(OsFileExists(folder.File("in.txt")));
  // Calls ImportTable directly, because Import would pass a whole path, which is refused. The
  // count is a plain 1, as the test is skipped for remote runs.
  EXPECT_EQ(c->ImportTable("in.txt", ',', static_cast<uint16_t>(defs.size()), defs.data(), 1024, "dd/mm/yyyy",
                           "hh:nn:ss", '.', false, false),
            1u);
}

}  // namespace
}  // namespace ostrak::testing

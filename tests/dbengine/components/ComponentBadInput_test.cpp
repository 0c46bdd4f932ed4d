// Bad input from users, one table per component: every row ends in its
// expected error ("" for none), never in a crash, a hang or a standard
// library exception.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "dbengine/components/CustomFunctions.h"
#include "dbengine/components/QueryParams.h"
#include "tests/dbengine/components/ComponentTestSupport.h"

namespace {

using namespace ostraktb;
using namespace datalayer;

// The error a call raises: a database error's text, "engine N", "convert",
// or "" for none. Anything else fails the test.
std::string ErrorOf(const std::function<void()>& call) {
  // The handlers are tried in order: an engine error is reported by its code before the
  // EDatabaseError handler could return its text. Anything not caught here escapes to the test
  // framework, which fails the test.
  try {
    call();
  } catch (const platform::EConvertError&) {
    return "convert";
  } catch (const ostrak::EOstrakEngineError& e) {
    return "engine " + std::to_string(e.ErrorCode);
  } catch (const platform::EDatabaseError& e) {
    return e.what();
  }
  return {};
}

const std::string kLong(300, 'n');
// The explicit length keeps the zero byte and the 'b' after it; built from the literal alone, the
// string would end at "a".
const std::string kNul("a\0b", 3);
// How a name with a control character shows in a message.
const std::string kNulShown("a?b");

// The tests share one pattern: a local table of rows, a loop that runs each through ErrorOf, and
// the row's index or name printed when a check fails. Most loops reuse objects, so a row must not
// depend on what an earlier one left behind.
class ComponentBadInput : public ktest::ComponentTest {};

TEST_F(ComponentBadInput, EngineNames) {
  TOstrakEngineInstance& e = Instance();
  // The returned call runs later, from the loop, so it holds its own copy of `v`; a reference to
  // the parameter would dangle by then.
  auto extension = [&](const std::string& v) { return [&e, v] { e.SetExtension(&TOstrakEngineSettings::TableBlobExtension, v); }; };
  struct Row {
    std::function<void()> call;
    std::string error;
  } rows[] = {
      {extension(""), "Table file extension '' is not valid"},
      {extension("a/b"), "Table file extension 'a/b' is not valid"},
      {extension("a\\b"), "Table file extension 'a\\b' is not valid"},
      {extension(kNul), "Table file extension '" + kNulShown + "' is not valid"},
      {extension(kLong), ""},
      {[&] { e.SetLockFileName(kLong); }, ""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(ErrorOf(rows[i].call), rows[i].error) << i;
  // The rows run in order on one instance, and kLong is the last extension set. It is stored with
  // a leading dot that the caller did not give.
  EXPECT_EQ(e.Settings().TableBlobExtension, "." + kLong);
}

TEST_F(ComponentBadInput, SessionNamesAndFolders) {
  // An ordinary file, for the case where the path exists but is no folder.
  const std::string file = folder_.Path("plain");
  std::ofstream(file) << "x";
  struct Row {
    std::string name, privateDir, error;
  } rows[] = {
      {"", "", "Session name is missing"},
      {kLong, "", ""},
      {"a/b\\c", "", ""},
      {"P1", folder_.Path("missing"), "Private directory '" + folder_.Path("missing") + "' does not exist"},
      {"P2", file, "Private directory '" + file + "' does not exist"},
  };
  for (const Row& r : rows) {
    TOstrakSession* s = MakeSession(r.name);
    // Set outside ErrorOf because a missing folder is accepted here and reported only when the
    // session is activated.
    s->SetPrivateDir(r.privateDir);
    EXPECT_EQ(ErrorOf([&] { s->SetActive(true); }), r.error) << r.name;
    EXPECT_EQ(s->Active(), r.error.empty());
    // Each session is closed again, including those that failed to open, so that the count of open
    // sessions at the end holds.
    s->SetActive(false);
  }
  TOstrakSession* s = MakeSession("Q");
  // A name or folder with a zero byte is refused by the setter itself, without waiting for
  // activation.
  EXPECT_EQ(ErrorOf([&] { s->SetSessionName(kNul); }), "Session name '" + kNulShown + "' is not valid");
  EXPECT_EQ(ErrorOf([&] { s->SetPrivateDir(kNul); }), "Private directory is not valid");
  EXPECT_EQ(Instance().Manager().Sessions.Count(), 1);  // "Default" alone is open
}

TEST_F(ComponentBadInput, DatabaseNamesAndFolders) {
  const std::string file = folder_.Path("plain");
  std::ofstream(file) << "x";
  TOstrakSession* s = MakeSession("Laps");
  struct Row {
    std::string name, directory, error;
  } rows[] = {
      {"", folder_.Path(), "Database name is missing"},
      {kLong, folder_.Path(), ""},
      {"d1", folder_.Path("missing"), "Directory '" + folder_.Path("missing") + "' does not exist"},
      {"d2", file, "Directory '" + file + "' does not exist"},
  };
  for (const Row& r : rows) {
    TOstrakDatabase* db = MakeDatabase(s, r.name, r.directory);
    // As with sessions, a missing name or a bad folder is reported on opening, not by the setters
    // that MakeDatabase calls.
    EXPECT_EQ(ErrorOf([&] { db->Open(); }), r.error) << r.name;
    EXPECT_EQ(db->Connected(), r.error.empty());
    db->Close();
  }
  TOstrakDatabase* db = MakeDatabase(s, "d3", "");
  EXPECT_EQ(ErrorOf([&] { db->SetDatabaseName(kNul); }), "Database name '" + kNulShown + "' is not valid");
  // The message shows the backslash as a slash. A session name may contain both characters, as the
  // row "a/b\c" of the session test shows.
  EXPECT_EQ(ErrorOf([&] { db->SetDatabaseName("a\\b"); }), "Database name 'a/b' is not valid");
  EXPECT_EQ(ErrorOf([&] { db->SetDirectory(kNul); }), "Directory '" + kNulShown + "' is not valid");
  EXPECT_EQ(ErrorOf([&] { db->SetRemoteDatabase(kNul); }), "Remote database '" + kNulShown + "' is not valid");
  EXPECT_EQ(ErrorOf([&] { db->SetSessionName("Nobody"); }), "");
  EXPECT_EQ(ErrorOf([&] { db->Open(); }), "");  // a session of that name is made for it
}

TEST_F(ComponentBadInput, ParameterValues) {
  TOstrakParams params;
  TOstrakParam* p = params.CreateParam(ftUnknown, "p");
  TOstrakParamRecord record;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Conversions fail on values outside the type: 1e10 for 16 bits, 1e30 for 64 bits, -1 for an
  // unsigned word, NaN for an integer. NaN is accepted as a float. The size limit catches 70000
  // bytes in an ftBytes value, while a string of 16 << 20 = 16777216 characters passes.
  struct Row {
    TFieldType type;
    Variant value;
    std::string error;
  } rows[] = {
      {ftInteger, Variant("12x"), "convert"},
      {ftInteger, Variant(nan), "convert"},
      {ftSmallint, Variant(1e10), "convert"},
      {ftLargeint, Variant(1e30), "convert"},
      {ftWord, Variant(-1), "convert"},
      {ftBoolean, Variant("maybe"), "convert"},
      {ftDate, Variant("no date"), "convert"},
      {ftDateTime, Variant(1e12), "convert"},
      {ftBCD, Variant(1e300), "convert"},
      {ftFloat, Variant(nan), ""},
      {ftString, Variant(std::string(600, 's')), ""},
      {ftString, Variant(std::string(16 << 20, 's')), ""},
      {ftMemo, Variant::FromBytes({0, 1, 2}), ""},
      {ftBytes, Variant::FromBytes(std::vector<uint8_t>(70000, 1)), "The values of the parameters are larger than 65535 bytes"},
      {ftGuid, Variant(std::string(600, 'g')), ""},
      {ftUnknown, Variant(), "Field 'p' is of an unknown type"},
      {ftVariant, Variant(1), "Field 'p' is of an unsupported type"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // One parameter serves every row, so type and value are both replaced. Neither setter may
    // raise; the errors come from BuildRecord, which does the converting.
    p->SetDataType(rows[i].type);
    p->SetValue(rows[i].value);
    EXPECT_EQ(ErrorOf([&] { params.BuildRecord(record); }), rows[i].error) << i;
  }
}

TEST_F(ComponentBadInput, SqlTexts) {
  std::string many = "SELECT ";
  // 1025 different markers, one more than the limit. The comma left at the end doesn't matter,
  // because the text is only split.
  for (int i = 0; i < 1025; ++i) many += ":p" + std::to_string(i) + ",";
  // An unclosed quote, bracket or comment swallows the marker after it, so those rows count no
  // parameter. A lone colon, or one before an unclosed quote or bracket, counts none either.
  struct Row {
    std::string text, error;
    int count;
  } rows[] = {
      {"SELECT 'open :a", "", 0},      {"SELECT \"open :a", "", 0},  {"SELECT [open :a", "", 0},
      {"SELECT /* open :a", "", 0},    {"SELECT :", "", 0},          {"SELECT :\"", "", 0},
      {"SELECT :[", "", 0},            {"SELECT ::INT", "", 1},      {"SELECT :" + kLong, "", 1},
      {"SELECT :\"" + kNul + "\"", "", 1},
      {many, "A statement has more than 1024 parameters", 0},
  };
  for (const Row& r : rows) {
    TOstrakParams params;
    TOstrakScriptPosition pos;
    EXPECT_EQ(ErrorOf([&] { params.SplitStatement(r.text, pos, true); }), r.error) << r.text.substr(0, 20);
    // The row with too many markers expects 0, so a refused statement must not leave a partial
    // list.
    EXPECT_EQ(params.Count(), r.count) << r.text.substr(0, 20);
    // The position reaches the end of the text in every row, the refused one included, so a script
    // reader can't stick at the same place.
    EXPECT_EQ(pos.Offset, r.text.size());
  }
}

TEST_F(ComponentBadInput, FunctionDefinitions) {
  TOstrakFunctions& functions = Instance().Functions();
  // Empty, overlong and zero-byte names all build a definition; only the types and the number of
  // parameters are refused here. 65 parameters is one over the limit.
  struct Row {
    std::string name;
    TFieldType result;
    std::vector<TFieldType> params;
    std::string error;
  } rows[] = {
      {"", ftInteger, {}, ""},
      {kLong, ftInteger, {}, ""},
      {kNul, ftInteger, {}, ""},
      {"F", ftUnknown, {}, "No function result type for function 'F'"},
      {"G", ftInteger, {ftVariant}, "Function parameter data type missing for function 'G'"},
      {"H", ftInteger, std::vector<TFieldType>(65, ftInteger), "Function 'H' has more than 64 parameters"},
  };
  for (const Row& r : rows) {
    // Emptied for each row, so that the collection holds just the function under test.
    functions.Clear();
    TOstrakFunction* f = functions.AddFunction(r.name, r.result);
    for (TFieldType t : r.params) f->Params().AddParam(t);
    EXPECT_EQ(ErrorOf([&] { functions.BuildDefinition(*f); }), r.error) << r.name.substr(0, 10);
  }
}

}  // namespace

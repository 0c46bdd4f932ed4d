// Custom functions: the collection rules, the definition records the engine
// registers, the result forms, and functions called from SQL.
#include "dbengine/components/CustomFunctions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "dbengine/components/QueryParams.h"
#include "dbengine/expr/EngineFunctionTable.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/util/Bcd.h"
#include "tests/dbengine/components/ComponentTestSupport.h"

namespace {

using namespace ostraktb;
using namespace datalayer;
using ktest::DatabaseErrorOf;
using Events = TOstrakEngineEvents;

// Follows a custom function from its declaration to its result. The collection turns each declared
// function into a binary record that the engine registers when it starts; CustomFunctionResult
// turns the Variant a handler returns into a block of the declared type, or into NULL. The first
// tests check the records and their limits, the next one the conversion alone, and the last ones
// the whole path from SQL through the event handler. Declarations must be finished before the
// engine is active.
class CustomFunctions : public ktest::ComponentTest {};

TEST_F(CustomFunctions, DefinitionRecordsReadBackThroughTheEngine) {
  TOstrakFunctions& functions = Instance().Functions();
  TOstrakFunction* f = functions.AddFunction("LapBonus", ftInteger);
  f->Params().AddParam(ftMemo);
  f->Params().AddParam(ftFixedChar);
  f->Params().AddParam(ftDateTime);
  // The record is read back by the engine's own decoder, so both sides must agree on its layout.
  const ostrak::TOstrakCustomFunctionInfo info =
      ostrak::TOstrakEngineFunctionTable::DecodeDefinition(functions.BuildDefinition(*f).data());
  EXPECT_EQ(info.Name, "LapBonus");
  EXPECT_EQ(info.ResultType, 6);
  // Parameters keep their order. The memo becomes type 3 with subtype 22, the fixed char type 1
  // with subtype 31, and the date and time type 11 with subtype 0.
  EXPECT_EQ(info.ParamTypes, (std::vector<uint8_t>{3, 1, 11}));
  EXPECT_EQ(info.ParamSubTypes, (std::vector<uint8_t>{22, 31, 0}));

  // Same-named functions share the first one's definition.
  TOstrakFunction* twin = functions.AddFunction("LAPBONUS", ftString);
  EXPECT_EQ(functions.Items(1), f);
  EXPECT_EQ(twin->ResultType(), ftString);
  // Adding the twin as ftString also changed `f`, which was declared ftInteger.
  EXPECT_EQ(f->ResultType(), ftString);
  EXPECT_EQ(functions.FunctionByName("lapbonus"), f);
  EXPECT_EQ(DatabaseErrorOf([&] { functions.FunctionByName("None"); }), "Function 'None' not found");

  // The engine registers them at its start and finds them by name.
  Instance().SetActive(true);
  // Both entries are registered, although they share one definition.
  ASSERT_EQ(Instance().Manager().CustomFunctionCount, 2);
  EXPECT_NE(Instance().Manager().FindCustomFunction("lapbonus"), nullptr);
  EXPECT_EQ(DatabaseErrorOf([&] { f->SetName("Other"); }), "Cannot perform this operation when the engine is active");
  EXPECT_EQ(DatabaseErrorOf([&] { f->SetResultType(ftFloat); }),
            "Cannot perform this operation when the engine is active");
  EXPECT_EQ(DatabaseErrorOf([&] { f->Params().Items(0)->SetDataType(ftBlob); }),
            "Cannot perform this operation when the engine is active");
  EXPECT_NO_THROW(f->SetName("LapBonus"));  // the same value changes nothing
}

TEST_F(CustomFunctions, DefinitionsThatDoNotFitAreRefused) {
  TOstrakFunctions& functions = Instance().Functions();
  TOstrakFunction* f = functions.AddFunction("NoType", ftUnknown);
  // Activation builds the definitions, so a missing result type stops the start and leaves the
  // engine inactive, with the function still open to change.
  EXPECT_EQ(DatabaseErrorOf([&] { Instance().SetActive(true); }), "No function result type for function 'NoType'");
  EXPECT_FALSE(Instance().Active());
  f->SetResultType(ftInteger);
  f->Params().AddParam(ftVariant);
  EXPECT_EQ(DatabaseErrorOf([&] { functions.BuildDefinition(*f); }),
            "Function parameter data type missing for function 'NoType'");
  f->Params().Clear();
  for (int i = 0; i < 65; ++i) f->Params().AddParam(ftInteger);
  EXPECT_EQ(DatabaseErrorOf([&] { functions.BuildDefinition(*f); }), "Function 'NoType' has more than 64 parameters");
  // Index 64 is the last of the 65, so exactly the permitted 64 remain.
  f->Params().Delete(64);
  // This byte of the record holds the number of parameters.
  EXPECT_EQ(functions.BuildDefinition(*f)[131], 64);
  f->SetName(std::string(200, 'L'));
  // The first byte is the length of the name. A name of 200 characters is cut to 128 rather than
  // refused.
  EXPECT_EQ(functions.BuildDefinition(*f)[0], 128);

  // More functions than the engine's slots: nothing is written.
  functions.AddFunction("Second", ftInteger);
  // Two functions are declared by now, against a single slot.
  uint8_t* slots[1] = {nullptr};
  EXPECT_EQ(DatabaseErrorOf([&] { functions.BuildDefinitions(slots, 1); }), "More than 1 custom functions are defined");
  EXPECT_EQ(slots[0], nullptr);
}

// A function's result in its declared type.
struct Result {
  // Stays true unless a block comes back, so NULL can be told from a value with no bytes.
  bool null = true;
  std::vector<uint8_t> bytes;
};

// Takes over the block that CustomFunctionResult allocates: its bytes are copied, then it is
// released with std::free. `size` starts at -1, so the check for 0 shows that a NULL result really
// sets it.
Result Convert(const Variant& v, uint8_t type, uint8_t subType = 0) {
  int32_t size = -1;
  void* block = CustomFunctionResult(v, type, subType, size);
  Result r;
  if (block != nullptr) {
    r.null = false;
    r.bytes.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    std::free(block);
  } else {
    EXPECT_EQ(size, 0);
  }
  return r;
}

// Text results end in a zero byte that counts towards their size, so 400 characters give 401
// bytes.
std::vector<uint8_t> TextBytes(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

TEST(CustomFunctionResults, FormsAndNulls) {
  const int32_t seven = 7;
  EXPECT_EQ(Convert(Variant(7), 6).bytes, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&seven),
                                                                reinterpret_cast<const uint8_t*>(&seven) + 4));
  EXPECT_EQ(Convert(Variant(int16_t{7}), 6).bytes.size(), 4u);  // converted to the declared type
  EXPECT_EQ(Convert(Variant(std::string(400, 'a')), 1).bytes, TextBytes(std::string(400, 'a')));
  EXPECT_EQ(Convert(Variant(std::string(600, 'a')), 1).bytes, TextBytes(std::string(600, 'a')));
  // With subtype 22 a BLOB result ends in a zero byte like a text; with subtype 0, on the next
  // line, it is just the 3 bytes.
  EXPECT_EQ(Convert(Variant(std::string(600, 'm')), 3, 22).bytes, TextBytes(std::string(600, 'm')));
  EXPECT_EQ(Convert(Variant(std::string(3, 'b')), 3, 0).bytes, std::vector<uint8_t>(3, 'b'));
  EXPECT_EQ(Convert(Variant(12), 1).bytes, TextBytes("12"));
  EXPECT_TRUE(Convert(Variant(12), 3).null);  // a BLOB takes only a text
  // Unsigned 16-bit and 32-bit values become NULL even for an integer function, while the signed
  // int16_t above converts. A handler must return a signed type or its result is lost.
  EXPECT_TRUE(Convert(Variant(uint16_t{5}), 6).null);
  EXPECT_TRUE(Convert(Variant(uint32_t{5}), 6).null);
  EXPECT_TRUE(Convert(Variant::Null(), 6).null);
  EXPECT_TRUE(Convert(Variant(), 1).null);
  EXPECT_TRUE(Convert(Variant::FromBytes({1}), 9).null);
  EXPECT_TRUE(Convert(Variant("twelve"), 6).null);  // a failed conversion
  // FromCurrency takes ten-thousandths, so 12345 stands for 1.2345.
  const Result bcd = Convert(Variant::FromCurrency(12345), 8);
  // An ASSERT, because the memcpy below reads 34 bytes and must not run on a shorter result.
  ASSERT_EQ(bcd.bytes.size(), 34u);
  ostrak::TBcd value;
  std::memcpy(&value, bcd.bytes.data(), 34);
  EXPECT_EQ(ostrak::BcdToCurrency(value), 12345);
  EXPECT_EQ(Convert(Variant(true), 4).bytes, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Convert(Variant(2.5), 7).bytes.size(), 8u);
  // 600 characters for a number or a date fit the scratch and give NULL.
  EXPECT_TRUE(Convert(Variant(std::string(600, '1')), 6).null);
  EXPECT_TRUE(Convert(Variant(std::string(600, 'x')), 6).null);
  EXPECT_TRUE(Convert(Variant(std::string(600, '1')), 2).null);
  EXPECT_TRUE(Convert(Variant(std::string(600, 'x')), 8).null);
}

// Functions called from SQL over the table the program's laps live in.
class CustomFunctionsInSql : public ktest::ComponentTest {
 protected:
  CustomFunctionsInSql() {
    // The functions are added before the database is opened, since an active engine refuses
    // changes to them.
    TOstrakFunctions& functions = Instance().Functions();
    const std::pair<const char*, TFieldType> declared[] = {
        {"MYINT", ftInteger}, {"MYSTR", ftString},   {"MYMEMO", ftMemo}, {"MYWORD", ftInteger},
        {"MYBCD", ftBCD},     {"MYBAD", ftInteger},  {"MYLONG", ftInteger}, {"MYDATE", ftDate}};
    for (auto [name, type] : declared) functions.AddFunction(name, type)->Params().AddParam(ftInteger);
    // One handler answers for all the functions and tells them apart by name. It gets `result`
    // empty and logs each call in seen_ as name and argument.
    Instance().SetEvent(&Events::OnCustomFunction,
                        TCustomFunctionEvent([this](TOstrakEngineInstance* sender, const std::string& name,
                                                    TOstrakParams& params, Variant& result) {
                          EXPECT_EQ(sender, &Instance());
                          EXPECT_TRUE(result.IsEmpty());
                          seen_.push_back(name + " " + params.Items(0)->AsString());
                          // The argument steers the result. MYSTR returns n * 100 characters, so 7
                          // - 3 = 4 gives 400. MYLONG returns x's for an odd number such as 7 and
                          // digits for an even one such as 8.
                          const int n = params.Items(0)->AsInteger();
                          if (name == "MYINT") result = Variant(n * 6);
                          else if (name == "MYSTR") result = Variant(std::string(static_cast<size_t>(n * 100), 's'));
                          else if (name == "MYMEMO") result = Variant(std::string(600, 'm'));
                          else if (name == "MYWORD") result = Variant(uint16_t{1});
                          else if (name == "MYBCD") result = Variant::FromCurrency(12345);
                          else if (name == "MYBAD") result = Variant("not a number");
                          else result = Variant(std::string(600, n % 2 ? 'x' : '1'));  // MYLONG, MYDATE
                        }));
    database_ = MakeDatabase(MakeSession("Laps"), "Karts", folder_.Path());
    database_->Open();
    Run("CREATE TABLE girifree (transp INTEGER, name VARCHAR(20))");
    Run("INSERT INTO girifree VALUES (7, 'a')");
  }

  // Runs a statement directly on the engine through the database handle, without a query
  // component, and returns the number of rows it changed.
  uint32_t Run(const std::string& sql) {
    ostrak::TOstrakStatementManager statement(database_->Handle());
    statement.Prepare(sql, 1, 1);
    ostrak::TOstrakCursor* result = nullptr;
    std::string plan;
    statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    return statement.RowsAffected;
  }
  // True when the row's value passes the condition.
  bool Holds(const std::string& condition) {
    // The table has one row, so a count of 1 means the condition was true. Only `name` is changed;
    // transp stays 7 for the next condition.
    return Run("UPDATE girifree SET name = 'hit' WHERE " + condition) == 1;
  }

  // Owned by the base fixture's list, which also destroys it.
  TOstrakDatabase* database_ = nullptr;
  std::vector<std::string> seen_;
};

TEST_F(CustomFunctionsInSql, ResultsOfEachType) {
  EXPECT_TRUE(Holds("MYINT(transp) = 42"));
  // One row and one use of the function give one call.
  EXPECT_EQ(seen_, std::vector<std::string>{"MYINT 7"});
  EXPECT_TRUE(Holds("MYSTR(transp - 3) = REPEAT('s', 400)"));
  EXPECT_TRUE(Holds("LENGTH(MYSTR(transp - 1)) = 600"));
  EXPECT_TRUE(Holds("LENGTH(MYMEMO(transp)) = 600"));
  EXPECT_TRUE(Holds("MYWORD(transp) IS NULL"));
  EXPECT_TRUE(Holds("MYBCD(transp) = 1.2345"));
  EXPECT_TRUE(Holds("MYBAD(transp) IS NULL"));
  EXPECT_TRUE(Holds("MYLONG(transp) IS NULL"));      // 600 x's for an integer
  EXPECT_TRUE(Holds("MYLONG(transp + 1) IS NULL"));  // 600 digits for an integer
  EXPECT_TRUE(Holds("MYDATE(transp) IS NULL"));
  // A NULL argument still reaches the handler, where AsInteger reads it as 0, and 0 * 6 is 0
  // rather than NULL.
  EXPECT_TRUE(Holds("MYINT(NULL) = 0"));
}

}  // namespace

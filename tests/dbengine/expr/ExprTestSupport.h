// Shared fixtures of the expression tests: the fake "laps" table, fake custom
// functions, a structural dump of trees and the capture of engine errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/expr/ExprHost.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"

namespace exprtest {

using ostrak::TOstrakExprToken;

struct TreeDeleter {
  void operator()(TOstrakExprToken* t) const { ostrak::FreeExprTree(t); }
};
using Tree = std::unique_ptr<TOstrakExprToken, TreeDeleter>;

struct Caught {
  bool Raised = false;
  uint16_t Code = 0;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
  std::string FullText;
};

// Runs `f`; an engine error is captured, anything else propagates.
Caught CatchEngineError(const std::function<void()>& f);

// The fake table: Qty Integer, Active Boolean, LapDate Date, Name VARCHAR(40)
// and one column of every other type.
bool ResolveLapsColumn(TOstrakExprToken& token);
// Column names of the fake table, "Name" first.
const std::vector<std::string>& LapsColumns();

class FakeFunctions : public ostrak::IOstrakFunctionTable {
 public:
  FakeFunctions();
  const ostrak::TOstrakCustomFunctionInfo* FindCustomFunction(std::string_view name) const override;

 private:
  std::vector<ostrak::TOstrakCustomFunctionInfo> functions_;
};
const FakeFunctions& Functions();

// A statement's parameter list: positions of "?" tokens, never owning them.
// Bind writes a value into every holder of a position, as a statement does.
class FakeHost : public ostrak::IOstrakExprHost {
 public:
  std::vector<std::vector<TOstrakExprToken*>> Positions;
  int SubQueries = 0;

  int32_t RegisterParameter(TOstrakExprToken* token) override;
  void RegisterParameterCopy(int32_t position, TOstrakExprToken* token) override;
  void UnregisterParameter(TOstrakExprToken* token) override;
  int32_t ParameterPosition(const TOstrakExprToken* token) const override;
  // Reads the tokens up to the closing parenthesis as the sub-query's text.
  void ParseInSubQuery(ostrak::TOstrakExprParser& parser, TOstrakExprToken& token) override;

  void BindBoolean(size_t position, bool value);
};

// Parser set up as a filter of table "laps" (10051, "filter expression").
void SetUpFilterParser(ostrak::TOstrakExprParser& parser);
void SetUpFilterVerifier(ostrak::TOstrakExprVerifier& verifier);

// Parses text (filter set-up) with the options; `rest` gets the raw text of
// the current token after the expression.
Tree Parse(const std::string& text, uint32_t options, std::string* rest = nullptr,
           ostrak::IOstrakExprHost* host = nullptr);
// Verifies a held tree; the verifier may put a new root above it.
void VerifyTree(ostrak::TOstrakExprVerifier& verifier, Tree& tree, bool booleanTests, bool nullAllowed);
// Parses and verifies as a filter (both flags true).
Tree ParseVerify(const std::string& text, uint32_t options = 4);

// "(OR a (AND b c))" style dump.
std::string Dump(const TOstrakExprToken* t);
// Nodes on the longest path from `t` down (0 for none).
int32_t Height(const TOstrakExprToken* t);

}  // namespace exprtest

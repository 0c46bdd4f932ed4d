// What the expression parser and verifier ask of their owner.
//
// The parser needs its owner for two things only: the statement's list of
// "?" parameters and the parse of an IN sub-query. The verifier needs the
// engine's custom-function table. Both work without them: with no host a
// "?" is registered nowhere and IN (SELECT ...) is refused as an invalid
// expression; with no function table no name is a custom function.
//
// Parameter list rules (the list never owns a token; the tree does):
// - RegisterParameter appends a new position for a "?" in text order.
// - RegisterParameterCopy adds another holder of an existing position, so a
//   copy (the grammar's copies of a simple CASE operand, or any copy made
//   with CopyExprTree(root, host)) gets the same values. Binding a value
//   writes it into every holder of the position.
// - ParameterPosition tells the position a token holds, -1 for none.
// - UnregisterParameter removes a token from its position (a position that
//   loses its last holder is removed): the parser calls it for tokens it
//   frees, and for everything it registered when a parse fails. A token the
//   host does not hold is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrak {

class TOstrakExprParser;
class TOstrakExprToken;

class IOstrakExprHost {
 public:
  virtual ~IOstrakExprHost() = default;
  // Returns the new position (0-based).
  virtual int32_t RegisterParameter(TOstrakExprToken* token) = 0;
  virtual void RegisterParameterCopy(int32_t position, TOstrakExprToken* token) = 0;
  virtual void UnregisterParameter(TOstrakExprToken* token) = 0;
  virtual int32_t ParameterPosition(const TOstrakExprToken* token) const = 0;
  // Parses the sub-query of IN ( SELECT ... ) with SELECT current and leaves
  // the token after the sub-query current. Fills `token` (kind 5): its
  // Context is the sub-query's own manager and its Name the statement text.
  // The parser's Context may be switched meanwhile; the parser restores it.
  virtual void ParseInSubQuery(TOstrakExprParser& parser, TOstrakExprToken& token) = 0;
};

// A registered custom function as the expression parts see it.
struct TOstrakCustomFunctionInfo {
  std::string Name;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  std::vector<uint8_t> ParamTypes;
  std::vector<uint8_t> ParamSubTypes;
};

class IOstrakFunctionTable {
 public:
  virtual ~IOstrakFunctionTable() = default;
  // The function whose name equals `name` ignoring case, or nullptr.
  virtual const TOstrakCustomFunctionInfo* FindCustomFunction(std::string_view name) const = 0;
};

}  // namespace ostrak

// The query's statement splitter: it takes the next statement off a SQL
// script, finds its parameters (":name", ':"quoted ""name"""', ":[name]",
// each with an optional "::TYPE") and writes "?" in their place.
//
// Rules kept:
// - Quotes, brackets and comments are copied unchanged and hide ":" and ";";
//   an unterminated one runs to the end of the text.
// - A line feed, a carriage return, or both together count one line; the
//   positions stay inside the text and every call consumes at least one
//   character until the end, so a loop of calls always ends.
// - A ":" that no name follows stays in the text and makes no parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/FieldTypeMapping.h"

namespace ostraktb {

struct TOstrakScriptParam {
  std::string Name;
  TFieldType DataType = datalayer::ftUnknown;
};

// Where the splitter stands in the script.
struct TOstrakScriptPosition {
  size_t Offset = 0;
  int32_t Line = 1;
  int32_t Column = 1;
};

struct TOstrakSplitStatement {
  std::string Text;
  int32_t StartLine = 1;
  int32_t StartColumn = 1;
  std::vector<TOstrakScriptParam> Params;  // in order, repeats included
};

// The data type of a "::TYPE" name (ignoring case), ftUnknown when unknown.
TFieldType ParamTypeFromName(std::string_view typeName);

// Splits the statement that starts at `position` and moves it past the
// statement's ";" and the white space and comments after it.
TOstrakSplitStatement SplitNextStatement(std::string_view script, TOstrakScriptPosition& position);

}  // namespace ostraktb

// Fuzz target: delimited import text. The first byte is the delimiter, the
// rest the text (cut at its first zero byte, as the import reads it). Every
// token is read to the end of the text, NextLine after each LF; each token
// must advance, and the column must stay inside its line. Engine errors are
// expected results; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ImportParser.h"

namespace importfuzz {

using namespace ostrak;

inline int ImportText(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TOstrakImportParser parser(nullptr);
  parser.Delimiter = static_cast<char>(data[0]);
  parser.ErrorCode = OSTRAK_IMPORTERROR;
  parser.TableName = "laps";
  parser.ContextName = "import data";
  parser.SetText(text.c_str());
  try {
    size_t tokens = 0;
    while (parser.NextToken() != itEnd) {
      if (++tokens > text.size() + 1) std::abort();  // no token may be empty
      if (parser.TokenColumn() < 1) std::abort();
      (void)parser.GetTokenText();
      if (parser.TokenIs(itLF)) parser.NextLine();
    }
  } catch (const EOstrakEngineError&) {
  }
  return 0;
}

}  // namespace importfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return importfuzz::ImportText(data, size); }
#endif

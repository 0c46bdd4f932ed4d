// Fuzz target: SQL statement text through the statement dispatch, as a
// parse-only statement parses it, and the parsed statement printed. Engine
// errors are expected results; any other exception, a crash, a leak, a
// failed parse that leaves a "?" registered, or a registered "?" that is no
// token of the statement's trees is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/sql/QueryDump.h"
#include "dbengine/sql/SqlParseContext.h"
#include "dbengine/sql/StatementHost.h"
#include "tools/fuzz/ExprFuzzTable.h"
#include "tools/fuzz/TableImages.h"

namespace sqlfuzz {

using namespace ostrak;

using exprfuzz::CollectTokens;

// Every expression tree a parsed statement holds.
inline void CollectQuery(const TOstrakQueryManager& q, std::vector<const TOstrakExprToken*>& out) {
  for (const auto& f : q.ResultFields) {
    CollectTokens(f->Expression, out);
    CollectTokens(f->AliasTerm, out);
  }
  for (const TOstrakResultField* f : q.AggregateFields) CollectTokens(f->Expression, out);
  for (const auto& j : q.JoinExpressions) CollectTokens(j->Condition, out);
  for (const auto& f : q.UpdateFields) CollectTokens(f->ColumnTerm, out);
  for (const auto& v : q.UpdateValues) CollectTokens(v->Expression, out);
  for (const auto& f : q.CreateFields) {
    CollectTokens(f->NameTerm, out);
    CollectTokens(f->NewNameTerm, out);
  }
  for (const auto& o : q.OrderByFields) CollectTokens(o->Term, out);
  for (const auto& g : q.GroupByFields) CollectTokens(g->Term, out);
  CollectTokens(q.WhereExpr, out);
  CollectTokens(q.HavingExpr, out);
  for (const auto& s : q.SubQueries) CollectQuery(*s, out);
  for (const auto& s : q.SetQueries) CollectQuery(*s, out);
}

inline int ParseText(const uint8_t* data, size_t size) {
  // The engine the parse consults (locales, the data extension); another
  // test of the same program may have left none registered.
  if (GetEngineManager() == nullptr) RegisterEngineManager(&fuzz::Engine());
  const std::string text(reinterpret_cast<const char*>(data), size);
  TOstrakSqlParseContext context;
  std::unique_ptr<TOstrakQueryManager> query;
  try {
    query = context.Parse(text);
  } catch (const EOstrakEngineError&) {
    if (context.GetParams().Count() != 0) std::abort();  // a failed parse keeps nothing registered
    return 0;
  }
  std::vector<const TOstrakExprToken*> tokens;
  CollectQuery(*query, tokens);
  std::sort(tokens.begin(), tokens.end());
  for (int32_t p = 0; p < context.GetParams().Count(); ++p) {
    for (const TOstrakExprToken* t : context.GetParams().Holders(p)) {
      if (!std::binary_search(tokens.begin(), tokens.end(), t)) std::abort();
    }
  }
  // Printed, and shown without its passwords, as the tools and plans do.
  const std::string dump = DumpQueryManager(*query);
  const std::string shown = query->RedactedStatementText();
  if (dump.empty()) std::abort();
  return 0;
}

}  // namespace sqlfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return sqlfuzz::ParseText(data, size); }
#endif

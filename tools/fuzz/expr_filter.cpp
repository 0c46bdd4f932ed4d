// Fuzz target: filter and SQL expression text. The first byte picks the
// grammar options (its low six bits), the rest is the text. The text is
// parsed with a parameter host, verified against a small table, copied, and
// the copy must equal the tree; both are printed, the root's record must read
// back equal, and every "?" the host still holds must be a constant of the
// tree, before and after verification. A copy made with the host registers
// one more holder for each of them, inside the copy. Engine errors are
// expected results; any other exception, a crash, a leak or a broken
// property is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprHost.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "tools/fuzz/ExprFuzzTable.h"
#include "dbengine/os/OsLocale.h"

namespace exprfuzz {

using namespace ostrak;

class Host : public IOstrakExprHost {
 public:
  std::vector<std::vector<TOstrakExprToken*>> Positions;
  int32_t RegisterParameter(TOstrakExprToken* token) override {
    Positions.push_back({token});
    return static_cast<int32_t>(Positions.size()) - 1;
  }
  void RegisterParameterCopy(int32_t position, TOstrakExprToken* token) override {
    if (position < 0 || static_cast<size_t>(position) >= Positions.size()) std::abort();
    Positions[static_cast<size_t>(position)].push_back(token);
  }
  void UnregisterParameter(TOstrakExprToken* token) override {
    for (auto it = Positions.begin(); it != Positions.end(); ++it) {
      it->erase(std::remove(it->begin(), it->end(), token), it->end());
      if (it->empty()) {
        Positions.erase(it);
        return;
      }
    }
  }
  int32_t ParameterPosition(const TOstrakExprToken* token) const override {
    for (size_t i = 0; i < Positions.size(); ++i) {
      if (std::find(Positions[i].begin(), Positions[i].end(), token) != Positions[i].end()) {
        return static_cast<int32_t>(i);
      }
    }
    return -1;
  }
  void ParseInSubQuery(TOstrakExprParser& parser, TOstrakExprToken& token) override {
    int depth = 0;
    std::string text;
    while (!parser.TokenIs(ptEnd) && !(depth == 0 && parser.TokenIs(')'))) {
      if (parser.TokenIs('(')) ++depth;
      if (parser.TokenIs(')')) --depth;
      text += parser.GetTokenRawText();
      parser.NextToken();
    }
    token.Name = text;
  }
};

// The holders of every position from `first[position]` on (all of them when
// `first` is empty) are constants of `tree`, and there are `count[position]`
// of them when `count` is given.
inline void HoldersAreConstantsOf(const Host& host, const TOstrakExprToken* tree, const std::vector<size_t>& first,
                                  const std::vector<size_t>& count) {
  std::vector<const TOstrakExprToken*> nodes;
  CollectTokens(tree, nodes);
  for (size_t p = 0; p < host.Positions.size(); ++p) {
    const auto& holders = host.Positions[p];
    const size_t from = first.empty() ? 0 : first[p];
    if (holders.size() <= from || (!count.empty() && holders.size() - from != count[p])) std::abort();
    for (size_t i = from; i < holders.size(); ++i) {
      const TOstrakExprToken* t = holders[i];
      if (t->Kind != tkConstant || std::find(nodes.begin(), nodes.end(), t) == nodes.end()) std::abort();
    }
  }
}

inline int FilterText(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t options = data[0] & 63u;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const Functions functions;
  Host host;
  TOstrakExprParser parser(nullptr);
  parser.ErrorCode = OSTRAK_INVALIDFILTER;
  parser.TableName = "laps";
  parser.ContextName = "filter expression";
  parser.Host = &host;
  parser.Functions = &functions;
  TOstrakExprVerifier verifier(nullptr);
  SetUpVerifier(verifier);

  TOstrakExprToken* tree = nullptr;
  try {
    parser.SetExpression(text, 1, 1);
    parser.NextToken();
    tree = parser.ParseExpression(options);
  } catch (const EOstrakEngineError&) {
    if (!host.Positions.empty()) std::abort();  // a failed parse keeps nothing registered
    return 0;
  }
  HoldersAreConstantsOf(host, tree, {}, {});
  try {
    verifier.Verify(tree, true, true);
  } catch (const EOstrakEngineError&) {
    FreeExprTree(tree);
    return 0;
  }
  HoldersAreConstantsOf(host, tree, {}, {});
  std::vector<size_t> before;
  for (const auto& holders : host.Positions) before.push_back(holders.size());
  TOstrakExprToken* copy = CopyExprTree(tree, host);
  if (!ExprTreesEqual(copy, tree)) std::abort();
  HoldersAreConstantsOf(host, copy, before, before);
  std::string a, b;
  ExprTreeToText(tree, a);
  ExprTreeToText(copy, b);
  if (a != b) std::abort();
  std::vector<uint8_t> record;
  const int32_t end = tree->WriteRecord(record, 0);
  // Room for the parameters' records, which a reader requires to follow.
  record.resize(record.size() + static_cast<size_t>(tree->ParamCount()) * MinExprRecordSize);
  TOstrakExprToken back;
  back.TableName = tree->TableName;  // the one compared field that does not travel
  if (back.ReadRecord(record.data(), static_cast<int32_t>(record.size()), 0) != end || !back.SameAs(*tree)) {
    std::abort();
  }
  FreeExprTree(copy);
  CheckRewriteAgrees(tree, (data[0] & 64u) != 0 ? 1033 : 0);
  FreeExprTree(tree);
  return 0;
}

}  // namespace exprfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return exprfuzz::FilterText(data, size); }
#endif

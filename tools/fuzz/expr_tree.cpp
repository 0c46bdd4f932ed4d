// Fuzz target: serialised expression trees as a peer sends them. The first
// byte picks the kind numbering (bit 0: an older peer's, upgraded after
// loading) and whether the root must be Boolean (bit 1); the rest is the
// buffer. A buffer that loads must save back to a tree equal to it; a tree
// the check accepts is evaluated on every row of the small table, and its
// rewritten copy must agree. Engine errors are expected results; any other
// exception, a crash, a leak or a broken property is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprSerial.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "tools/fuzz/ExprFuzzTable.h"

namespace exprfuzz {

inline int LoadedTree(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool older = (data[0] & 1u) != 0;
  const bool booleanRoot = (data[0] & 2u) != 0;
  TOstrakExprToken* tree = nullptr;
  try {
    LoadExprTree(data + 1, static_cast<int32_t>(size - 1), tree);
  } catch (const EOstrakEngineError& e) {
    if (e.ErrorCode != OSTRAK_UNCOMPRESS || tree != nullptr) std::abort();
    return 0;
  }
  if (tree == nullptr) return 0;  // nothing after the first byte
  // What loaded saves back to the same tree.
  try {
    const std::vector<uint8_t> again = SaveExprTree(tree);
    TOstrakExprToken* back = nullptr;
    LoadExprTree(again.data(), static_cast<int32_t>(again.size()), back);
    const bool equal = ExprTreesEqual(back, tree);
    FreeExprTree(back);
    if (!equal) std::abort();
  } catch (const EOstrakEngineError&) {
    std::abort();  // a loaded tree has no empty slot and fits its limits
  }
  if (older) UpgradeExprTokenKinds(tree);
  TOstrakExprVerifier verifier(nullptr);
  SetUpVerifier(verifier);
  try {
    CheckLoadedExprTree(tree, verifier, booleanRoot);
  } catch (const EOstrakEngineError&) {
    if (tree != nullptr) std::abort();  // a refused tree is freed
    return 0;
  }
  std::vector<std::string> values;
  RowValues(tree, 0, values);
  CheckRewriteAgrees(tree, 0);
  FreeExprTree(tree);
  return 0;
}

}  // namespace exprfuzz

#ifndef KORVEX_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return exprfuzz::LoadedTree(data, size); }
#endif

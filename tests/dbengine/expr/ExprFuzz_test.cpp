// The expression fuzz targets in the normal test run: every seed, then a
// bounded, repeatable run of mutations of the seeds (FuzzMutation.h).
#define KORVEX_FUZZ_NO_ENTRY
#include "tools/fuzz/expr_filter.cpp"
#include "tools/fuzz/expr_tree.cpp"
#include "tools/fuzz/import_lines.cpp"

#include <vector>

#include "tests/support/FuzzMutation.h"

namespace {

using namespace ostrak::testing::fuzzrun;

// Texts of the expression grammar; the first byte of a filter input is its
// options byte.
const std::vector<const char*> kFragments = {
    "(", ")", "'", "\"", "[", "]", "#", ".", ",", "*", "?", "|", "-", "+", "/", "<", ">", "=", "\r\n", " NOT ",
    " AND ", " OR ", " IN ", " LIKE ", " IS ", " NULL ", " CASE ", " WHEN ", " THEN ", " END ", "--", "/*", "*/",
    "1e", "9999999999999999999", "\xE9", "(SELECT ", " BETWEEN ", "REPEAT(Name,", "CAST(", " AS ", "Active", "Qty"};

TEST(ExprFuzz, FilterTextSeedsAndMutations) {
  RunTarget("expr_filter", MutationsPerSeed(100), exprfuzz::FilterText, kFragments, 1);
}

TEST(ExprFuzz, LoadedTreeSeedsAndMutations) {
  RunTarget("expr_tree", MutationsPerSeed(300), exprfuzz::LoadedTree, kFragments, 1);
}

TEST(ExprFuzz, ImportTextSeedsAndMutations) {
  RunTarget("import_lines", MutationsPerSeed(2000), importfuzz::ImportText, kFragments, 1);
}

}  // namespace

// Stack use of every routine that recurses over an expression at the
// nesting limit: the parser, the verifier, the evaluator, the rewriter, the
// printer, the comparisons and structural tests, and the wire format with
// its receiver's check. Server workers and filter threads may have less
// stack than the main thread, and a frame's size depends on the compiler,
// its optimisation and the sanitizers, so each routine runs on a thread with
// a small fixed stack, painted beforehand, and the deepest byte it touched
// is held against a budget.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprSerial.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"

namespace {

using namespace ostrak;
using namespace exprtest;

// The thread's stack: what a small worker may be given.
constexpr size_t kThreadStack = 4u << 20;

// Budgets at MaxExprNesting, for the test builds (Debug, AddressSanitizer
// and UndefinedBehaviorSanitizer), where frames are largest: a few times
// what the routines use there now, so that a frame grown by a cold path
// fails here under either compiler. Clang's unoptimised frames are about
// three times g++'s. The parser passes eight grammar levels per nested
// primary, the walks one or two routines per tree level.
struct Budget {
  size_t Evaluate;
  size_t Walk;
  size_t Parse;
};
#if defined(__clang__)
constexpr Budget kBudget{1536u << 10, 2048u << 10, 3072u << 10};
#else
constexpr Budget kBudget{512u << 10, 768u << 10, 1280u << 10};
#endif

constexpr uint64_t kPaint = 0x5A17C0DE5A17C0DEull;

// The sanitizer must not check these: they read and write the stack below
// the live frames.
__attribute__((noinline, no_sanitize("address"))) void Paint(uint64_t* low, uint64_t* high) {
  for (volatile uint64_t* p = low; p < high; ++p) *p = kPaint;
}

__attribute__((noinline, no_sanitize("address"))) const uint64_t* FirstTouched(const uint64_t* low,
                                                                                const uint64_t* high) {
  const volatile uint64_t* p = low;
  while (p < high && *p == kPaint) ++p;
  return const_cast<const uint64_t*>(p);
}

// The lowest usable word of this thread's stack (above its guard).
uint64_t* StackLow() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* addr = nullptr;
  size_t size = 0, guard = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uint64_t*>(static_cast<char*>(addr) + guard + 4096);
}

// Bytes of stack `f` uses below the caller's frame.
__attribute__((noinline)) size_t StackUse(const std::function<void()>& f) {
  uint64_t* low = StackLow();
  auto* here = static_cast<uint64_t*>(__builtin_frame_address(0));
  Paint(low, here - 512);
  f();
  const uint64_t* touched = FirstTouched(low, here);
  return static_cast<size_t>(reinterpret_cast<const char*>(here) - reinterpret_cast<const char*>(touched));
}

// Runs `f` on a new thread with a stack of `bytes`; its exception is
// raised again here.
void OnThread(size_t bytes, const std::function<void()>& f) {
  struct Job {
    const std::function<void()>* F;
    std::exception_ptr Error;
  } job{&f, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          (*j->F)();
        } catch (...) {
          j->Error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
  if (job.Error) std::rethrow_exception(job.Error);
}

// `wrapper` with "@" standing for what it wraps, applied `steps` times.
std::string Nest(const std::string& wrapper, const std::string& leaf, int steps) {
  const size_t at = wrapper.find('@');
  std::string text = leaf;
  for (int i = 0; i < steps; ++i) text = wrapper.substr(0, at) + text + wrapper.substr(at + 1);
  return text;
}

struct StackShape {
  const char* Wrapper;
  int Levels;        // tree levels one step adds (0: parentheses only)
  const char* Leaf;
  const char* Root;  // "@" is the nest
};

// One shape per route through the evaluator and the grammar: operators,
// signs, NOT, the choices, CAST, text and number functions, predicates.
const StackShape kShapes[] = {
    {"@ + 1", 1, "Qty", "@ > 0"},
    {"-(@)", 1, "Qty", "@ > 0"},
    {"(@)", 0, "Qty", "@ > 0"},
    {"NOT (@)", 1, "Active", "@"},
    {"(@) AND Active", 1, "Active", "@"},
    {"IF(Active THEN @ ELSE 0)", 1, "Qty", "@ > 0"},
    {"COALESCE(@, 0)", 1, "Qty", "@ > 0"},
    {"CASE WHEN Active THEN @ ELSE 0 END", 2, "Qty", "@ > 0"},
    {"CAST(@ AS INTEGER)", 1, "Qty", "@ > 0"},
    {"ROUND(@ TO 0)", 1, "Qty", "@ > 0"},
    {"SUBSTRING(@ FROM 1)", 1, "Name", "@ = 'x'"},
    {"IF(@ LIKE 'R%' THEN 'R' ELSE 'S')", 2, "Name", "@ = 'x'"},
    {"IF(@ IN (1, 2) THEN 1 ELSE 0)", 2, "Qty", "@ > 0"},
    {"IF(NOT (@ > 1) THEN 1 ELSE 0)", 3, "Qty", "@ > 0"},
};

std::string TextAtTheLimit(const StackShape& s) {
  // The leaf and the root take a level each; parentheses nest one primary
  // each, the leaf is one more.
  const int steps = s.Levels == 0 ? MaxExprNesting - 1 : (MaxExprNesting - 2) / s.Levels;
  return Nest(s.Root, Nest(s.Wrapper, s.Leaf, steps), 1);
}

struct Use {
  const char* Routine;
  size_t Bytes;
  size_t Budget;
};

// Every routine once, each measured; in the order a filter sent to a server
// meets them.
std::vector<Use> RoutinesAtTheLimit(const std::string& text) {
  std::vector<Use> uses;
  auto measure = [&](const char* routine, size_t budget, const std::function<void()>& f) {
    uses.push_back({routine, StackUse(f), budget});
  };
  Tree tree;
  measure("parse", kBudget.Parse, [&] { tree = Parse(text, 4); });
  measure("verify", kBudget.Walk, [&] {
    TOstrakExprVerifier verifier(nullptr);
    SetUpFilterVerifier(verifier);
    VerifyTree(verifier, tree, true, true);
  });
  bool holds = false;
  measure("evaluate", kBudget.Evaluate, [&] { holds = FilterHolds(tree.get(), LapRows().at(0)); });
  Tree rewritten;
  measure("rewrite", kBudget.Walk, [&] { rewritten.reset(RewriteExprTree(tree.get(), 0, false, true, LapReader())); });
  std::string printed;
  measure("print", kBudget.Walk, [&] { ExprTreeToText(tree.get(), printed); });
  measure("copy and compare", kBudget.Walk, [&] {
    Tree copy(CopyExprTree(tree.get()));
    EXPECT_TRUE(ExprTreesEqual(copy.get(), tree.get()));
  });
  measure("structural tests", kBudget.Walk, [&] {
    (void)ExprReferencesColumnOutsideAggregate(tree.get());
    (void)ExprContainsAggregate(tree.get());
    (void)FirstColumnToken(tree.get());
    (void)LastTokenInText(tree.get());
  });
  std::vector<uint8_t> bytes;
  measure("save", kBudget.Walk, [&] { bytes = SaveExprTree(rewritten.get()); });
  TOstrakExprToken* loaded = nullptr;
  measure("load", kBudget.Walk, [&] { LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), loaded); });
  Tree received(loaded);
  measure("renumber", kBudget.Walk, [&] {
    DowngradeExprTokenKinds(received.get());
    UpgradeExprTokenKinds(received.get());
  });
  measure("check", kBudget.Walk, [&] {
    TOstrakExprVerifier verifier(nullptr);
    SetUpFilterVerifier(verifier);
    TOstrakExprToken* root = received.release();
    CheckLoadedExprTree(root, verifier, true);
    received.reset(root);
  });
  bool receivedHolds = !holds;
  measure("evaluate received", kBudget.Evaluate,
          [&] { receivedHolds = FilterHolds(received.get(), LapRows().at(0)); });
  EXPECT_EQ(receivedHolds, holds);
  return uses;
}

TEST(ExprStack, EveryRoutineFitsItsBudgetAtTheLimit) {
  for (const StackShape& shape : kShapes) {
    const std::string text = TextAtTheLimit(shape);
    if (shape.Levels > 0) {
      ASSERT_GT(Height(ParseVerify(text).get()), MaxExprNesting - shape.Levels) << shape.Wrapper;
    }
    std::vector<Use> uses;
    OnThread(kThreadStack, [&] { uses = RoutinesAtTheLimit(text); });
    for (const Use& use : uses) {
      EXPECT_LE(use.Bytes, use.Budget) << use.Routine << " of " << shape.Wrapper << " nested to the limit uses "
                                       << use.Bytes / 1024 << " KB of stack";
    }
  }
}

}  // namespace

// Allocation failure on demand for the expression tests: while a FailingNew
// lives, the n-th operator new made on its thread throws std::bad_alloc (a
// nothrow new returns nullptr); the others succeed. Every operator new is
// counted per thread (AllocationsOnThisThread). The test program's
// operator new and delete are replaced for this (FailingNew_support.cpp);
// they use malloc and free, so the sanitizers still see every block.
#pragma once

namespace exprtest {

class FailingNew {
 public:
  explicit FailingNew(long n);
  ~FailingNew();
  FailingNew(const FailingNew&) = delete;
  FailingNew& operator=(const FailingNew&) = delete;
  // Whether the n-th allocation happened (and failed).
  bool Failed() const;
};

// The operator new calls made on this thread so far.
long AllocationsOnThisThread();

}  // namespace exprtest

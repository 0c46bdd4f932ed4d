// Replaced operator new and delete of the expression test program (see
// FailingNew.h). Only the plain forms are replaced; the aligned ones stay the
// library's and pair with their own deletes.
#include "tests/dbengine/expr/FailingNew.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long tCountdown = 0;  // 0: off
thread_local bool tFailed = false;
thread_local long tAllocations = 0;

void* Allocate(std::size_t size) {
  ++tAllocations;
  if (tCountdown > 0 && --tCountdown == 0) {
    tFailed = true;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace exprtest {

FailingNew::FailingNew(long n) {
  tCountdown = n;
  tFailed = false;
}

FailingNew::~FailingNew() { tCountdown = 0; }

bool FailingNew::Failed() const { return tFailed; }

long AllocationsOnThisThread() { return tAllocations; }

}  // namespace exprtest

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

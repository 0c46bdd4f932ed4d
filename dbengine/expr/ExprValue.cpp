// Value buffer allocated as it is written (see ExprValue.h).
#include "dbengine/expr/ExprValue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ostrak {

namespace {

// What an unwritten buffer reads as: the default capacity and its hidden zero
// byte, all zero. Larger capacities are always held whole.
constexpr int32_t kZeroBytes = 1024;
const char kZero[kZeroBytes + 1] = {};

// A block of `bytes` value bytes plus the hidden zero; throws when refused.
char* Allocate(char* old, int32_t bytes) {
  auto* p = static_cast<char*>(std::realloc(old, static_cast<size_t>(bytes) + 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

TOstrakExprValue::~TOstrakExprValue() { Free(); }

void TOstrakExprValue::Free() {
  std::free(data_);
  data_ = nullptr;
  held_ = 0;
}

TOstrakExprValue::operator char*() {
  if (capacity_ <= 0) return nullptr;
  Hold(capacity_);
  return data_;
}

TOstrakExprValue::operator const char*() const {
  if (capacity_ <= 0) return nullptr;
  return held_ > 0 ? data_ : kZero;
}

void TOstrakExprValue::Hold(int32_t bytes) {
  bytes = std::min(bytes, capacity_);
  if (bytes <= held_) return;
  char* p = Allocate(data_, bytes);
  std::memset(p + held_, 0, static_cast<size_t>(bytes - held_) + 1);
  data_ = p;
  held_ = bytes;
}

void TOstrakExprValue::SetCapacity(int32_t capacity) {
  if (capacity <= 0) {
    Free();
    capacity_ = 0;
    return;
  }
  if (held_ > capacity) {
    data_ = Allocate(data_, capacity);
    held_ = capacity;
    data_[held_] = 0;
  }
  capacity_ = capacity;
  if (capacity > kZeroBytes) Hold(capacity);
}

void TOstrakExprValue::Reach(int32_t bytes) {
  // An unwritten buffer reads as zeros up to its capacity already.
  if (held_ == 0 && capacity_ <= kZeroBytes) return;
  Hold(std::max(bytes, kMinReadable));
}

void TOstrakExprValue::Store(const void* data, int32_t size) {
  size = std::clamp(size, 0, capacity_);
  Hold(std::max(size, kMinReadable));
  if (size > 0) std::memcpy(data_, data, static_cast<size_t>(size));
  std::memset(data_ + size, 0, static_cast<size_t>(held_ - size));
}

void TOstrakExprValue::CopyFrom(const TOstrakExprValue& source) {
  if (&source == this) return;
  char* copy = nullptr;
  if (source.held_ > 0) {
    copy = Allocate(nullptr, source.held_);
    std::memcpy(copy, source.data_, static_cast<size_t>(source.held_) + 1);
  }
  Free();
  data_ = copy;
  held_ = source.held_;
  capacity_ = source.capacity_;
}

void TOstrakExprValue::CopyValueFrom(const TOstrakExprValue& source, int32_t size) {
  if (&source == this) return;
  if (capacity_ != source.capacity_) {
    CopyFrom(source);
    return;
  }
  size = std::clamp(size, 0, capacity_);
  if (size == 0 && held_ == 0 && source.held_ == 0) return;  // reads as zero already
  Hold(std::max(size, kMinReadable));
  // At least what every fixed-width read reaches: a value whose DataSize is
  // short of its type's width (a NOT of an untyped "?") keeps its bytes.
  const int32_t copied = std::max(size, std::min(kMinReadable, capacity_));
  const char* from = source;
  std::memcpy(data_, from, static_cast<size_t>(copied));
  if (copied == size) data_[size] = 0;
}

}  // namespace ostrak

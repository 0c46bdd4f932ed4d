// The value buffer of one expression node (the token's Value field).
//
// By contract a node's buffer holds ValueCapacity bytes (1024, or more when a
// larger size was asked for) plus one hidden zero byte. Most nodes of a parsed
// tree never hold a value, and a constant holds a few bytes, so the bytes are
// allocated as they are written:
// - The buffer reads as ValueCapacity bytes whose part past what is held is
//   zero. Nothing is held until the first write.
// - Writable access (a non-const token's Value used as char*) first allocates
//   the whole capacity, so a caller may write anywhere within ValueCapacity,
//   as the contract promises.
// - Read access (through a const token) gives the held bytes without
//   allocating: readable are DataSize bytes and the zero byte after them,
//   and at least kMinReadable bytes, enough for every fixed-width value. Code
//   that reads up to ValueCapacity uses the writable view.
// - Store() writes a value holding only its own bytes: a parsed integer
//   constant costs a small block instead of a kilobyte.
// - Capacity 0 means no buffer: both views give nullptr.
// The capacity lives in the owning token's ValueCapacity field; this object
// keeps a reference to it and is neither copied nor moved.
#pragma once

#include <cstdint>

namespace ostrak {

class TOstrakExprValue {
 public:
  // Bytes every read view can reach, held or not (the largest fixed-width
  // value is a 34-byte BCD).
  static constexpr int32_t kMinReadable = 39;

  explicit TOstrakExprValue(int32_t& capacity) : capacity_(capacity) {}
  ~TOstrakExprValue();
  TOstrakExprValue(const TOstrakExprValue&) = delete;
  TOstrakExprValue& operator=(const TOstrakExprValue&) = delete;

  // Writable view: the whole capacity, allocated on first use.
  operator char*();
  // Read view (see above); never allocates.
  operator const char*() const;

  // Bytes allocated for the value (0: none yet).
  int32_t Held() const { return held_; }
  // New capacity: 0 frees; a larger one keeps the bytes; a smaller one cuts
  // what is held to it. A capacity above what an unwritten buffer can show
  // (1024 bytes) is held whole at once.
  void SetCapacity(int32_t capacity);
  // Read views reach at least `bytes` (capped at the capacity) afterwards.
  void Reach(int32_t bytes);
  // The value becomes `size` bytes of `data` followed by zeros; only those
  // bytes (and at least kMinReadable) are held. size <= capacity.
  void Store(const void* data, int32_t size);
  // Same capacity (already set by the owner) and bytes as `source`, holding
  // what it holds. Strong guarantee: on failure nothing changed.
  void CopyFrom(const TOstrakExprValue& source);
  // The source's capacity and its first `size` bytes followed by a zero (at
  // least the kMinReadable bytes fixed-width reads reach); bytes past them
  // are not copied. Allocates nothing when this buffer has
  // the source's capacity and holds `size` bytes already (a node assigned
  // the same kind of value row after row). Strong guarantee.
  void CopyValueFrom(const TOstrakExprValue& source, int32_t size);

 private:
  void Hold(int32_t bytes);
  void Free();

  int32_t& capacity_;
  char* data_ = nullptr;  // held_ bytes and a zero byte, or nullptr
  int32_t held_ = 0;
};

}  // namespace ostrak

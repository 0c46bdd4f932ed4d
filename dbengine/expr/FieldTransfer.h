// Handles for values handed over by reference in a 32-bit field slot.
//
// A field value that is a BLOB, or a text longer than 512 characters, is
// passed in an 8-byte slot: a u32 length, then what was once a pointer. The
// pointer cannot fit on a 64-bit host, so the slot carries a u32 handle
// instead, and the receiver resolves it through the registry that issued it.
//
// Invariants:
// - Handles are 1, 2, 3 ... in order of registration; 0 means "no value".
// - A handle stays valid until Clear() or the registry's end; the registry
//   never owns the bytes, so the registered buffers must outlive its use.
// - One registry belongs to one call (a custom-function call, one record of
//   values); it is not shared between threads.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrak {

class TOstrakFieldTransfer {
 public:
  struct Entry {
    const void* Data = nullptr;
    uint32_t Length = 0;
  };

  // Registers `length` bytes at `data` and returns their handle.
  uint32_t Register(const void* data, uint32_t length);
  // The entry of a handle, or nullptr for 0 or an unknown handle.
  const Entry* Resolve(uint32_t handle) const;
  uint32_t Count() const { return static_cast<uint32_t>(entries_.size()); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace ostrak

// Handle registry of by-reference field values (see FieldTransfer.h).
#include "dbengine/expr/FieldTransfer.h"

#include <stdexcept>

namespace ostrak {

uint32_t TOstrakFieldTransfer::Register(const void* data, uint32_t length) {
  // The last handle issued is UINT32_MAX - 1, so the cast of the count below never wraps round to
  // 0.
  if (entries_.size() >= UINT32_MAX - 1) throw std::length_error("field transfer handles exhausted");
  entries_.push_back(Entry{data, length});
  return static_cast<uint32_t>(entries_.size());
}

const TOstrakFieldTransfer::Entry* TOstrakFieldTransfer::Resolve(uint32_t handle) const {
  if (handle == 0 || handle > entries_.size()) return nullptr;
  // Handles start at 1 because Register returns the count after appending; handle 1 is
  // entries_[0].
  return &entries_[handle - 1];
}

}  // namespace ostrak

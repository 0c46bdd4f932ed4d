/*
 * Resizes raw blocks through the caller's pointer and size, which change only once the new block
 * is in hand, and rounds counts up to a step within int32.
 */
#include "dbengine/os/OsBuffers.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace ostrak {

bool ReallocBuffer(int64_t newSize, void*& buffer, int64_t& size, bool allowShrink) {
  if (newSize <= 0) {
    if (size > 0 || buffer) std::free(buffer);
    buffer = nullptr;
    size = 0;
    return true;
  }
  if (newSize > size) {
    if (size == 0 || !buffer) {
      void* p = std::malloc(static_cast<size_t>(newSize));
      if (!p) return false;
      std::free(buffer);
      buffer = p;
    } else {
      void* p = std::realloc(buffer, static_cast<size_t>(newSize));
      if (!p) return false;
      // realloc leaves the added tail undefined: growing 16 to 24 must clear bytes 16 to 23.
      std::memset(static_cast<char*>(p) + size, 0, static_cast<size_t>(newSize - size));
      buffer = p;
    }
    size = newSize;
  } else if (newSize < size && allowShrink) {
    void* p = std::realloc(buffer, static_cast<size_t>(newSize));
    if (!p) return false;
    buffer = p;
    size = newSize;
  }
  return true;
}

int32_t RoundUpToMultiple(int32_t n, int32_t step) {
  if (step < 1) step = 1;
  int32_t rem = n % step;
  if (rem == 0) return n;
  // (n div step) * step + step, with div truncating as the callers expect.
  int64_t up = int64_t(n / step) * step + step;
  // With step 8, 2147483645 gives 2147483648, one past the int32 maximum, so a step comes off:
  // 2147483640.
  if (up > std::numeric_limits<int32_t>::max()) up = up - step;
  return static_cast<int32_t>(up);
}

}  // namespace ostrak

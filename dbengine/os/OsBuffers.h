// Raw buffer helpers of the engine's containers. Buffers are malloc blocks so
// that they can grow with realloc; `Size` always equals the block's real size.
#pragma once

#include <cstdint>

namespace ostrak {

// Grows (zeroing the added bytes), shrinks only when `allowShrink`, or frees
// when `newSize` <= 0. A buffer of size 0 is allocated fresh (content undefined).
// Returns false when memory runs out; the buffer is then unchanged.
bool ReallocBuffer(int64_t newSize, void*& buffer, int64_t& size, bool allowShrink);

// `n` rounded up to a multiple of `step` (step >= 1). Saturates at the largest
// multiple that fits instead of overflowing.
int32_t RoundUpToMultiple(int32_t n, int32_t step);

}  // namespace ostrak

// Fuzz target: zlib decompression of untrusted bytes (remote messages, backup
// blocks, BLOBs all reach DecompressBuffer). Whatever the input, the call
// ends quickly, frees everything it allocated, and never returns more than
// the caller's limit; failures leave the output empty; a result survives a
// compress/decompress round trip unchanged.
// Input layout: the first byte chooses the limit (byte x 4096, so 0 to about
// 1 MB), the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbengine/util/Compression.h"
#include "platform/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrak;
  size_t limit = size_t(1) << 20;
  if (size > 0) {
    limit = size_t(data[0]) << 12;
    ++data;
    --size;
  }
  void* out = nullptr;
  size_t outBytes = 0;
  try {
    DecompressBuffer(data, size, out, outBytes, limit);
  } catch (const platform::Exception&) {
    if (out != nullptr || outBytes != 0) std::abort();
    return 0;
  }
  if (outBytes > limit || (out == nullptr) != (outBytes == 0)) std::abort();

  void* packed = nullptr;
  size_t packedBytes = 0;
  CompressBuffer(out, outBytes, int(outBytes % 10), packed, packedBytes);
  void* again = nullptr;
  size_t againBytes = 0;
  DecompressBuffer(packed, packedBytes, again, againBytes, outBytes);
  if (againBytes != outBytes || (outBytes != 0 && std::memcmp(out, again, outBytes) != 0)) std::abort();
  FreeMemAndNil(again);
  FreeMemAndNil(packed);
  FreeMemAndNil(out);
  return 0;
}
